/* qelprv.h: what a host needs to load the QELPRV driver module and call it.
 *
 * Plain C (C89 and later; also C++98 and later). The module (QELPRV.DLL on Windows,
 * libqelprv.so on Linux) exports one function, QelMain, which the host resolves by name and
 * calls once per command with a QelDriverRequest. Every record belongs to the host and is valid
 * only during the call that passes it; the driver keeps no pointer to any of them. All integers
 * are little-endian.
 *
 * Two layouts, chosen by the host's pointer width: on a 32-bit host (the 32-bit Windows DLL)
 * pointers are 4 bytes; on a 64-bit host (the 64-bit Windows DLL, the Linux module) every pointer
 * widens to 8 bytes, every other field keeps its width and order, and natural alignment applies.
 * The static assertions at the end pin every offset of both. docs/integration.md has a table of
 * each record: who reads and writes each field, and what it means.
 *
 * Calling convention: cdecl on 32-bit Windows; the platform's own C convention elsewhere
 * (Microsoft x64 on 64-bit Windows, System V AMD64 on Linux). QEL_CALL spells it, on QelMainFn
 * and on the log library's functions and sink alike.
 */
#ifndef QELPRV_H
#define QELPRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes: QelDriverRequest.command. */
enum QelCommand {
  QEL_CMD_LINE_START = 1,   /* arg: QelLineSetup */
  QEL_CMD_LINE_FLUSH = 2,   /* no arg */
  QEL_CMD_GATE_DEFINE = 3,  /* arg: QelGateDefinition */
  QEL_CMD_NOT_USED = 4,     /* answered with 1 at once */
  QEL_CMD_SINGLE_READ = 5,  /* arg: QelGateTransfer */
  QEL_CMD_BLOCK_READ = 6,   /* refused (1); arg: a pointer to the gate name at offset 0 */
  QEL_CMD_SINGLE_WRITE = 7, /* arg: QelGateTransfer */
  QEL_CMD_BLOCK_WRITE = 10, /* refused (1); arg: a pointer to the gate name at offset 0 */
  QEL_CMD_LINE_STOP = 11,   /* no arg */
  QEL_CMD_PORT_CLOSE = 12,  /* no arg */
  QEL_CMD_PORT_OPEN = 13,   /* no arg: reopens from the settings the work area recorded */
  QEL_CMD_DRIVER_INFO = 14, /* arg: QelDriverInfo, written */
  QEL_CMD_PORT_UPDATE = 15  /* arg: QelPortUpdate */
};

/* What QelMain returns. */
enum QelResult {
  QEL_OK = 0,      /* carried out */
  QEL_REFUSED = 1, /* refused by the driver, or rejected by the controller */
  QEL_FAILED = 2   /* failed: no answer, a port that will not open, ... */
};

/* Gate types: QelGateTransfer.type and QelGateDefinition.type. */
enum QelGateType {
  QEL_TYPE_FLOAT = 3, /* 32-bit IEEE-754 float in bytes 0..3 of the value area */
  QEL_TYPE_WORD = 6   /* 16-bit unsigned in bytes 2..3 of the value area (little-endian) */
};

/* Handshake flags of a port: how DTR and RTS are driven. A line start-up records 8 (DTR off,
 * RTS off); the flags are kept in the work area. */
enum QelHandshake {
  QEL_DTR_ENABLE = 0x0001,
  QEL_RTS_ENABLE = 0x0002,
  QEL_DTR_ENABLE_ALT = 0x0100,
  QEL_RTS_ENABLE_ALT = 0x0200,
  QEL_RTS_HANDSHAKE = 0x1000,
  QEL_RTS_TOGGLE = 0x2000,
  QEL_DTR_HANDSHAKE = 0x8000,
  QEL_LINE_START_HANDSHAKE = 8
};

#define QEL_PORT_NAME_SIZE 12 /* at most 11 characters and the NUL */
#define QEL_GATE_NAME_FIELD_SIZE 32
#define QEL_MAX_GATE_NAME 31
#define QEL_WORK_AREA_SIZE 80

/* Line parameters (8 bytes). Stop bits: 0 one, 1 one and a half, 2 two. Parity: 0 none, 1 odd,
 * 2 even, 3 mark, 4 space. Only the low byte of the last three counts. */
typedef struct QelLineParameters {
  uint16_t baud;
  uint16_t data_bits;
  uint16_t stop_bits;
  uint16_t parity;
} QelLineParameters;

/* A port's name, parameters and handshake flags, as the work area records them (22 bytes). */
typedef struct QelPortSettings {
  char name[QEL_PORT_NAME_SIZE];
  QelLineParameters params;
  uint16_t handshake;
} QelPortSettings;

/* One per line, allocated by the host (80 bytes on every host), zeroed before the line's first
 * command and passed with every command of that line. The driver keeps the line's state here. */
typedef struct QelLineWorkArea {
  int32_t reply_timeout;  /* ticks of 10 ms; set by LineStart (at least 100) and PortUpdate */
  uint32_t port_handle;   /* the driver's own id of the open port; 0: none. Never an OS handle */
  uint32_t in_use;        /* copied from QelLineSetup.in_use */
  QelPortSettings port;   /* the port as last opened or updated */
  char gate_name[QEL_GATE_NAME_FIELD_SIZE]; /* last name given to GateDefine, upper-cased */
  uint8_t unused[10];
  uint32_t post_pause_ms; /* pause after every gate read and write (at most 60 000 is used) */
} QelLineWorkArea;

/* Passed to QelMain with every command (20 bytes on 32-bit hosts, 32 on 64-bit hosts). */
typedef struct QelDriverRequest {
  QelLineWorkArea* work;
  int32_t command;  /* enum QelCommand */
  int32_t line;     /* line number: names the settings file QELPRV<nn>.INT and log lines */
  int32_t not_read; /* not read by the driver */
  void* arg;        /* the command's argument record, or NULL */
} QelDriverRequest;

/* Argument of LineStart (28 bytes). */
typedef struct QelLineSetup {
  char port_name[QEL_PORT_NAME_SIZE];
  uint32_t in_use;       /* 0: the line is not used and no port is opened */
  int32_t reply_timeout; /* ticks; below 100 is raised to 100 */
  QelLineParameters params;
} QelLineSetup;

/* Argument of PortUpdate (24 bytes). */
typedef struct QelPortUpdate {
  char port_name[QEL_PORT_NAME_SIZE];
  int32_t reply_timeout; /* ticks; 0 keeps the current one */
  QelLineParameters params;
} QelPortUpdate;

/* Argument of SingleRead and SingleWrite (44 bytes on 32-bit hosts, 48 on 64-bit hosts). */
typedef struct QelGateTransfer {
  const char* name;  /* at most 31 characters and the NUL */
  uint8_t unused1[24];
  int32_t type;      /* enum QelGateType; a write looks only at its low 16 bits */
  uint8_t unused2[sizeof(void*) == 4 ? 8 : 4];
  void* value;       /* 4 bytes: written by a read that returns 0, read by a write */
} QelGateTransfer;

/* Argument of GateDefine (36 bytes on 32-bit hosts, 40 on 64-bit hosts). */
typedef struct QelGateDefinition {
  const char* name;  /* the gate name to check */
  int32_t value;     /* copied into copy once the name's first character is accepted */
  int32_t type;      /* the requested gate type */
  int32_t untouched; /* neither read nor written */
  int32_t zero1;     /* set to 0 */
  int32_t zero2;     /* set to 0 */
  int32_t copy;      /* copy of value */
  int32_t max;       /* set to 255 */
  int32_t bits;      /* set to the value's size in bits */
} QelGateDefinition;

/* Written by DriverInfo (32 bytes on 32-bit hosts, 48 on 64-bit hosts). The strings live as long
 * as the module is loaded. */
typedef struct QelDriverInfo {
  int32_t code;              /* 70 */
  const char* short_name;    /* "PRV - Landis & Staefa PRV2" */
  const char* banner;        /* CP437 text */
  int32_t work_area_size;    /* 80: the bytes of QelLineWorkArea */
  int32_t four;              /* 4 */
  QelLineParameters defaults; /* 9600 baud, 8 data bits, one stop bit, no parity */
  int32_t three;             /* 3 */
} QelDriverInfo;

/* The one export of the module. */
#if defined(_WIN32) && !defined(_WIN64)
#define QEL_CALL __cdecl
#else
#define QEL_CALL
#endif
typedef int(QEL_CALL* QelMainFn)(QelDriverRequest* request);
#define QEL_MAIN_NAME "QelMain"

/* The host runtime library's log service, which the module imports: err from SAPTOR.DLL on
 * Windows, err@SAPTOR_1 from libsaptor.so on Linux. A host that brings its own library exports
 * err there with this signature (printf rules; the driver passes a format and its arguments).
 * The stand-in library of the bench tools also offers SaptorSetSink. */
typedef void(QEL_CALL* SaptorSink)(void* context, int level, const char* message);
typedef void(QEL_CALL* SaptorSetSinkFn)(SaptorSink sink, void* context);
/* The functions themselves, for a host that links the log library. A host that includes the C
 * library's <err.h> (whose err(3) has another signature) defines QELPRV_NO_SAPTOR_DECLARATIONS
 * and reaches SaptorSetSink through dlsym or GetProcAddress with SaptorSetSinkFn. */
#ifndef QELPRV_NO_SAPTOR_DECLARATIONS
int QEL_CALL err(int level, const char* format, ...);
/* Stand-in library only: every message goes to sink (formatted, without a time stamp or line
 * break), on the thread that called QelMain, instead of stderr; NULL goes back to stderr. */
void QEL_CALL SaptorSetSink(SaptorSink sink, void* context);
#endif

#ifdef __cplusplus
}
#endif

/* Every offset, pinned for both layouts: static_assert in C++11 and later, _Static_assert in
 * C11 and later, and before them (C89, C99, C++98) an array type whose size turns negative when
 * the condition fails. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define QEL_STATIC_ASSERT(c, m) static_assert(c, m)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define QEL_ASSERT_NAME2(line) qel_static_assert_##line
#define QEL_ASSERT_NAME(line) QEL_ASSERT_NAME2(line)
#define QEL_STATIC_ASSERT(c, m) typedef char QEL_ASSERT_NAME(__LINE__)[(c) ? 1 : -1]
#endif
QEL_STATIC_ASSERT(sizeof(QelLineParameters) == 8, "QelLineParameters");
QEL_STATIC_ASSERT(sizeof(QelPortSettings) == 22, "QelPortSettings");
QEL_STATIC_ASSERT(offsetof(QelPortSettings, params) == 12, "QelPortSettings.params");
QEL_STATIC_ASSERT(offsetof(QelPortSettings, handshake) == 20, "QelPortSettings.handshake");
QEL_STATIC_ASSERT(sizeof(QelLineWorkArea) == 80, "QelLineWorkArea");
QEL_STATIC_ASSERT(offsetof(QelLineWorkArea, port_handle) == 4, "QelLineWorkArea.port_handle");
QEL_STATIC_ASSERT(offsetof(QelLineWorkArea, in_use) == 8, "QelLineWorkArea.in_use");
QEL_STATIC_ASSERT(offsetof(QelLineWorkArea, port) == 12, "QelLineWorkArea.port");
QEL_STATIC_ASSERT(offsetof(QelLineWorkArea, gate_name) == 34, "QelLineWorkArea.gate_name");
QEL_STATIC_ASSERT(offsetof(QelLineWorkArea, unused) == 66, "QelLineWorkArea.unused");
QEL_STATIC_ASSERT(offsetof(QelLineWorkArea, post_pause_ms) == 76, "QelLineWorkArea.pause");
QEL_STATIC_ASSERT(sizeof(QelLineSetup) == 28, "QelLineSetup");
QEL_STATIC_ASSERT(offsetof(QelLineSetup, in_use) == 12, "QelLineSetup.in_use");
QEL_STATIC_ASSERT(offsetof(QelLineSetup, reply_timeout) == 16, "QelLineSetup.reply_timeout");
QEL_STATIC_ASSERT(offsetof(QelLineSetup, params) == 20, "QelLineSetup.params");
QEL_STATIC_ASSERT(sizeof(QelPortUpdate) == 24, "QelPortUpdate");
QEL_STATIC_ASSERT(offsetof(QelPortUpdate, reply_timeout) == 12, "QelPortUpdate.reply_timeout");
QEL_STATIC_ASSERT(offsetof(QelPortUpdate, params) == 16, "QelPortUpdate.params");
/* The pointer width: C++98's <stdint.h> may leave UINTPTR_MAX out, so the compiler's own
 * macros come first. A wrong pick fails the size checks below. */
#if defined(__SIZEOF_POINTER__)
#define QEL_POINTER_BYTES __SIZEOF_POINTER__
#elif defined(_WIN64)
#define QEL_POINTER_BYTES 8
#elif defined(_WIN32)
#define QEL_POINTER_BYTES 4
#elif defined(UINTPTR_MAX) && UINTPTR_MAX == 0xFFFFFFFFu
#define QEL_POINTER_BYTES 4
#elif defined(UINTPTR_MAX) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define QEL_POINTER_BYTES 8
#else
#define QEL_POINTER_BYTES 0
#endif
#if QEL_POINTER_BYTES == 4
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, command) == 4, "QelDriverRequest.command");
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, line) == 8, "QelDriverRequest.line");
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, not_read) == 12, "QelDriverRequest.not_read");
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, arg) == 16, "QelDriverRequest.arg");
QEL_STATIC_ASSERT(sizeof(QelDriverRequest) == 20, "QelDriverRequest");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, unused1) == 4, "QelGateTransfer.unused1");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, type) == 28, "QelGateTransfer.type");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, unused2) == 32, "QelGateTransfer.unused2");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, value) == 40, "QelGateTransfer.value");
QEL_STATIC_ASSERT(sizeof(QelGateTransfer) == 44, "QelGateTransfer");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, value) == 4, "QelGateDefinition.value");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, type) == 8, "QelGateDefinition.type");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, untouched) == 12, "QelGateDefinition.untouched");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, zero1) == 16, "QelGateDefinition.zero1");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, zero2) == 20, "QelGateDefinition.zero2");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, copy) == 24, "QelGateDefinition.copy");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, max) == 28, "QelGateDefinition.max");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, bits) == 32, "QelGateDefinition.bits");
QEL_STATIC_ASSERT(sizeof(QelGateDefinition) == 36, "QelGateDefinition");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, short_name) == 4, "QelDriverInfo.short_name");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, banner) == 8, "QelDriverInfo.banner");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, work_area_size) == 12, "QelDriverInfo.work_area_size");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, four) == 16, "QelDriverInfo.four");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, defaults) == 20, "QelDriverInfo.defaults");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, three) == 28, "QelDriverInfo.three");
QEL_STATIC_ASSERT(sizeof(QelDriverInfo) == 32, "QelDriverInfo");
#elif QEL_POINTER_BYTES == 8
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, command) == 8, "QelDriverRequest.command");
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, line) == 12, "QelDriverRequest.line");
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, not_read) == 16, "QelDriverRequest.not_read");
QEL_STATIC_ASSERT(offsetof(QelDriverRequest, arg) == 24, "QelDriverRequest.arg");
QEL_STATIC_ASSERT(sizeof(QelDriverRequest) == 32, "QelDriverRequest");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, unused1) == 8, "QelGateTransfer.unused1");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, type) == 32, "QelGateTransfer.type");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, unused2) == 36, "QelGateTransfer.unused2");
QEL_STATIC_ASSERT(offsetof(QelGateTransfer, value) == 40, "QelGateTransfer.value");
QEL_STATIC_ASSERT(sizeof(QelGateTransfer) == 48, "QelGateTransfer");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, value) == 8, "QelGateDefinition.value");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, type) == 12, "QelGateDefinition.type");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, untouched) == 16, "QelGateDefinition.untouched");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, zero1) == 20, "QelGateDefinition.zero1");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, zero2) == 24, "QelGateDefinition.zero2");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, copy) == 28, "QelGateDefinition.copy");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, max) == 32, "QelGateDefinition.max");
QEL_STATIC_ASSERT(offsetof(QelGateDefinition, bits) == 36, "QelGateDefinition.bits");
QEL_STATIC_ASSERT(sizeof(QelGateDefinition) == 40, "QelGateDefinition");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, short_name) == 8, "QelDriverInfo.short_name");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, banner) == 16, "QelDriverInfo.banner");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, work_area_size) == 24, "QelDriverInfo.work_area_size");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, four) == 28, "QelDriverInfo.four");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, defaults) == 32, "QelDriverInfo.defaults");
QEL_STATIC_ASSERT(offsetof(QelDriverInfo, three) == 40, "QelDriverInfo.three");
QEL_STATIC_ASSERT(sizeof(QelDriverInfo) == 48, "QelDriverInfo");
#else
#error "qelprv.h: unsupported pointer width"
#endif
#undef QEL_STATIC_ASSERT
#undef QEL_POINTER_BYTES
#undef QEL_ASSERT_NAME
#undef QEL_ASSERT_NAME2

#endif /* QELPRV_H */
