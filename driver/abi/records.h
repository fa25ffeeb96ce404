// The records the host passes to QelMain.
//
// Every record is owned by the host and is valid only during the call that passes it. On a
// 32-bit host (the Win32 DLL) the offsets are exactly the documented ones; on a host with 8-byte
// pointers every pointer widens, every other field keeps its width and order, and natural
// alignment applies. LineWorkArea, LineSetup and PortUpdateRecord hold no pointers and are the
// same on both. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/abi/fields.h"
#include "include/qelprv.h"

namespace qel {

// Command codes, the slots of the command table.
enum CommandCode : int32_t {
  kCmdLineStart = 1,
  kCmdLineFlush = 2,
  kCmdGateDefine = 3,
  kCmdGateDefineAlt = 4,  // answered with 1 at once
  kCmdSingleRead = 5,
  kCmdBlockRead = 6,
  kCmdSingleWrite = 7,
  kCmdBlockWrite = 10,
  kCmdLineStop = 11,
  kCmdPortClose = 12,
  kCmdPortOpen = 13,
  kCmdDriverInfo = 14,
  kCmdPortUpdate = 15,
};

// Results of every command handler.
enum Result : int32_t {
  kOk = 0,       // carried out
  kRefused = 1,  // refused by the driver, or rejected by the controller
  kFailed = 2,   // failed
};

// Gate types.
enum GateType : int32_t {
  kTypeFloat = 3,  // 32-bit IEEE-754 float in bytes 0..3 of the value area
  kTypeWord = 6,   // 16-bit unsigned in bytes 2..3 of the value area; bytes 0..1 untouched
};

// The records themselves are those of the public header that hosts build with
// (include/qelprv.h), so that the two can never describe different bytes: the driver names them
// in its own namespace. The port's values (line parameters, port settings, handshake flags) and
// the field sizes are in fields.h.
// The per-line area the host allocates; the driver keeps all of a line's state here.
using LineWorkArea = ::QelLineWorkArea;
// Passed to QelMain with every command.
using DriverRequest = ::QelDriverRequest;
// Argument record of gate reads and writes (commands 5 and 7). The block transfers (6 and 10)
// read only the name pointer at offset 0.
using GateTransfer = ::QelGateTransfer;
// Argument record of the gate definition check (command 3).
using GateDefinition = ::QelGateDefinition;
// The driver's self-description (command 14).
using DriverInfo = ::QelDriverInfo;
// Argument record of the line start-up (command 1).
using LineSetup = ::QelLineSetup;
// Argument record of the port update (command 15).
using PortUpdateRecord = ::QelPortUpdate;

// Layouts shared by both hosts.
static_assert(sizeof(LineWorkArea) == 80);
static_assert(offsetof(LineWorkArea, reply_timeout) == 0);
static_assert(offsetof(LineWorkArea, port_handle) == 4);
static_assert(offsetof(LineWorkArea, in_use) == 8);
static_assert(offsetof(LineWorkArea, port) == 12);
static_assert(offsetof(LineWorkArea, gate_name) == 34);
static_assert(offsetof(LineWorkArea, unused) == 66);
static_assert(offsetof(LineWorkArea, post_pause_ms) == 76);
static_assert(sizeof(LineSetup) == 28);
static_assert(offsetof(LineSetup, in_use) == 12);
static_assert(offsetof(LineSetup, reply_timeout) == 16);
static_assert(offsetof(LineSetup, params) == 20);
static_assert(sizeof(PortUpdateRecord) == 24);
static_assert(offsetof(PortUpdateRecord, reply_timeout) == 12);
static_assert(offsetof(PortUpdateRecord, params) == 16);

#if UINTPTR_MAX == 0xFFFFFFFFu
// 32-bit host: the documented offsets.
static_assert(sizeof(void*) == 4);
static_assert(offsetof(DriverRequest, work) == 0);
static_assert(offsetof(DriverRequest, command) == 4);
static_assert(offsetof(DriverRequest, line) == 8);
static_assert(offsetof(DriverRequest, not_read) == 12);
static_assert(offsetof(DriverRequest, arg) == 16);
static_assert(sizeof(DriverRequest) == 20);
static_assert(offsetof(GateTransfer, name) == 0);
static_assert(offsetof(GateTransfer, unused1) == 4);
static_assert(offsetof(GateTransfer, type) == 28);
static_assert(offsetof(GateTransfer, unused2) == 32);
static_assert(offsetof(GateTransfer, value) == 40);
static_assert(sizeof(GateTransfer) == 44);
static_assert(offsetof(GateDefinition, name) == 0);
static_assert(offsetof(GateDefinition, value) == 4);
static_assert(offsetof(GateDefinition, type) == 8);
static_assert(offsetof(GateDefinition, untouched) == 12);
static_assert(offsetof(GateDefinition, zero1) == 16);
static_assert(offsetof(GateDefinition, zero2) == 20);
static_assert(offsetof(GateDefinition, copy) == 24);
static_assert(offsetof(GateDefinition, max) == 28);
static_assert(offsetof(GateDefinition, bits) == 32);
static_assert(sizeof(GateDefinition) == 36);
static_assert(offsetof(DriverInfo, code) == 0);
static_assert(offsetof(DriverInfo, short_name) == 4);
static_assert(offsetof(DriverInfo, banner) == 8);
static_assert(offsetof(DriverInfo, work_area_size) == 12);
static_assert(offsetof(DriverInfo, four) == 16);
static_assert(offsetof(DriverInfo, defaults) == 20);
static_assert(offsetof(DriverInfo, three) == 28);
static_assert(sizeof(DriverInfo) == 32);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// 64-bit host: pointers widen to 8 bytes, natural alignment.
static_assert(sizeof(void*) == 8);
static_assert(offsetof(DriverRequest, work) == 0);
static_assert(offsetof(DriverRequest, command) == 8);
static_assert(offsetof(DriverRequest, line) == 12);
static_assert(offsetof(DriverRequest, not_read) == 16);
static_assert(offsetof(DriverRequest, arg) == 24);
static_assert(sizeof(DriverRequest) == 32);
static_assert(offsetof(GateTransfer, name) == 0);
static_assert(offsetof(GateTransfer, unused1) == 8);
static_assert(offsetof(GateTransfer, type) == 32);
static_assert(offsetof(GateTransfer, unused2) == 36);
static_assert(offsetof(GateTransfer, value) == 40);
static_assert(sizeof(GateTransfer) == 48);
static_assert(offsetof(GateDefinition, name) == 0);
static_assert(offsetof(GateDefinition, value) == 8);
static_assert(offsetof(GateDefinition, type) == 12);
static_assert(offsetof(GateDefinition, untouched) == 16);
static_assert(offsetof(GateDefinition, zero1) == 20);
static_assert(offsetof(GateDefinition, zero2) == 24);
static_assert(offsetof(GateDefinition, copy) == 28);
static_assert(offsetof(GateDefinition, max) == 32);
static_assert(offsetof(GateDefinition, bits) == 36);
static_assert(sizeof(GateDefinition) == 40);
static_assert(offsetof(DriverInfo, code) == 0);
static_assert(offsetof(DriverInfo, short_name) == 8);
static_assert(offsetof(DriverInfo, banner) == 16);
static_assert(offsetof(DriverInfo, work_area_size) == 24);
static_assert(offsetof(DriverInfo, four) == 28);
static_assert(offsetof(DriverInfo, defaults) == 32);
static_assert(offsetof(DriverInfo, three) == 40);
static_assert(sizeof(DriverInfo) == 48);
#else
#error "unsupported pointer width"
#endif

}  // namespace qel

// The one exported entry point: cdecl, undecorated name "QelMain".
#if defined(_WIN32)
#define QEL_CDECL __cdecl
#define QEL_API
#else
#define QEL_CDECL
#define QEL_API __attribute__((visibility("default")))
#endif

extern "C" QEL_API int QEL_CDECL QelMain(qel::DriverRequest* request);

// What a host resolves from the loaded module: QelMainFn of the public header.
