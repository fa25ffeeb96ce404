// The Win32 back-end: the real serial and file functions.
//
// Handles: the driver never sees a Win32 HANDLE. Every port opened here is registered in the
// shared port table (handles.h), which hands out a 32-bit id for it; each call leases the port by
// that id, so an id the table did not hand out, or one closed already, fails as an invalid handle
// does and never reaches CloseHandle. The same code serves 32-bit and 64-bit hosts, where a
// HANDLE is 8 bytes and would not fit the work area's 32-bit field.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "driver/platform/com_names.h"
#include "driver/platform/handles.h"
#include "driver/platform/platform.h"

namespace qel::platform {

namespace {

PortTable g_table;

// A call's hold on an open port and its HANDLE.
struct Lease {
  explicit Lease(Handle h) : lease(g_table, h) {}
  explicit operator bool() const { return static_cast<bool>(lease); }
  HANDLE win() const { return reinterpret_cast<HANDLE>(lease.native()); }

  PortTable::Lease lease;
};

Handle Open(const char* name) {
  char path[32];
  const char* target = name;
  if (IsHighComPort(name) && std::strlen(name) < sizeof path - 4) {
    std::snprintf(path, sizeof path, "\\\\.\\%s", name);
    target = path;
  }
  HANDLE h = CreateFileA(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return kInvalidHandle;
  const uint32_t slot = g_table.Reserve();
  if (slot == PortTable::kNoSlot) {
    (void)CloseHandle(h);
    return kInvalidHandle;
  }
  return g_table.Publish(slot, reinterpret_cast<PortTable::Native>(h));
}

void FromWin(const DCB& w, Dcb* d) {
  d->DCBlength = w.DCBlength;
  d->BaudRate = w.BaudRate;
  d->fBinary = w.fBinary;
  d->fParity = w.fParity;
  d->fOutxCtsFlow = w.fOutxCtsFlow;
  d->fOutxDsrFlow = w.fOutxDsrFlow;
  d->fDtrControl = w.fDtrControl;
  d->fDsrSensitivity = w.fDsrSensitivity;
  d->fTXContinueOnXoff = w.fTXContinueOnXoff;
  d->fOutX = w.fOutX;
  d->fInX = w.fInX;
  d->fErrorChar = w.fErrorChar;
  d->fNull = w.fNull;
  d->fRtsControl = w.fRtsControl;
  d->fAbortOnError = w.fAbortOnError;
  d->fDummy2 = w.fDummy2;
  d->wReserved = w.wReserved;
  d->XonLim = w.XonLim;
  d->XoffLim = w.XoffLim;
  d->ByteSize = w.ByteSize;
  d->Parity = w.Parity;
  d->StopBits = w.StopBits;
  d->XonChar = w.XonChar;
  d->XoffChar = w.XoffChar;
  d->ErrorChar = w.ErrorChar;
  d->EofChar = w.EofChar;
  d->EvtChar = w.EvtChar;
  d->wReserved1 = w.wReserved1;
}

void ToWinDcb(const Dcb& d, DCB* w) {
  w->DCBlength = d.DCBlength;
  w->BaudRate = d.BaudRate;
  w->fBinary = d.fBinary;
  w->fParity = d.fParity;
  w->fOutxCtsFlow = d.fOutxCtsFlow;
  w->fOutxDsrFlow = d.fOutxDsrFlow;
  w->fDtrControl = d.fDtrControl;
  w->fDsrSensitivity = d.fDsrSensitivity;
  w->fTXContinueOnXoff = d.fTXContinueOnXoff;
  w->fOutX = d.fOutX;
  w->fInX = d.fInX;
  w->fErrorChar = d.fErrorChar;
  w->fNull = d.fNull;
  w->fRtsControl = d.fRtsControl;
  w->fAbortOnError = d.fAbortOnError;
  w->fDummy2 = d.fDummy2;
  w->wReserved = d.wReserved;
  w->XonLim = d.XonLim;
  w->XoffLim = d.XoffLim;
  w->ByteSize = d.ByteSize;
  w->Parity = d.Parity;
  w->StopBits = d.StopBits;
  w->XonChar = d.XonChar;
  w->XoffChar = d.XoffChar;
  w->ErrorChar = d.ErrorChar;
  w->EofChar = d.EofChar;
  w->EvtChar = d.EvtChar;
  w->wReserved1 = d.wReserved1;
}

bool GetState(Handle h, Dcb* dcb) {
  static_assert(sizeof(DCB) == sizeof(Dcb));
  Lease lease(h);
  if (!lease) return false;
  DCB w{};
  w.DCBlength = dcb->DCBlength;  // the caller's, 28
  if (!GetCommState(lease.win(), &w)) return false;
  FromWin(w, dcb);
  return true;
}

bool SetState(Handle h, const Dcb* dcb) {
  Lease lease(h);
  if (!lease) return false;
  DCB w{};
  ToWinDcb(*dcb, &w);
  return SetCommState(lease.win(), &w) != FALSE;
}

// A total read timeout of 0 or less (taken as signed milliseconds) returns at once with what is
// waiting: Windows says so with the MAXDWORD interval, since a constant of 0 would wait forever.
// Such a timeout reads back as 0 ms.
bool ReturnsAtOnce(uint32_t total_ms) {
  return static_cast<int32_t>(total_ms) <= 0;
}

bool GetTimeouts(Handle h, CommTimeouts* t) {
  Lease lease(h);
  if (!lease) return false;
  COMMTIMEOUTS w{};
  if (!GetCommTimeouts(lease.win(), &w)) return false;
  if (w.ReadIntervalTimeout == MAXDWORD && w.ReadTotalTimeoutMultiplier == 0 &&
      w.ReadTotalTimeoutConstant == 0) {
    w.ReadIntervalTimeout = 0;
  }
  *t = CommTimeouts{w.ReadIntervalTimeout, w.ReadTotalTimeoutMultiplier, w.ReadTotalTimeoutConstant,
                    w.WriteTotalTimeoutMultiplier, w.WriteTotalTimeoutConstant};
  return true;
}

bool SetTimeouts(Handle h, const CommTimeouts* t) {
  Lease lease(h);
  if (!lease) return false;
  COMMTIMEOUTS w{t->ReadIntervalTimeout, t->ReadTotalTimeoutMultiplier, t->ReadTotalTimeoutConstant,
                 t->WriteTotalTimeoutMultiplier, t->WriteTotalTimeoutConstant};
  if (w.ReadIntervalTimeout == 0 && w.ReadTotalTimeoutMultiplier == 0 &&
      ReturnsAtOnce(w.ReadTotalTimeoutConstant)) {
    w.ReadIntervalTimeout = MAXDWORD;
    w.ReadTotalTimeoutConstant = 0;
  }
  return SetCommTimeouts(lease.win(), &w) != FALSE;
}

bool SetupQueues(Handle h, uint32_t in_queue, uint32_t out_queue) {
  Lease lease(h);
  if (!lease) return false;
  return SetupComm(lease.win(), in_queue, out_queue) != FALSE;
}

bool Read(Handle h, void* buf, uint32_t n, uint32_t* got) {
  *got = 0;
  Lease lease(h);
  if (!lease) return false;
  DWORD count = 0;
  if (!ReadFile(lease.win(), buf, n, &count, nullptr)) return false;
  *got = count;
  return true;
}

bool Write(Handle h, const void* buf, uint32_t n, uint32_t* written) {
  *written = 0;
  Lease lease(h);
  if (!lease) return false;
  DWORD count = 0;
  if (!WriteFile(lease.win(), buf, n, &count, nullptr)) return false;
  *written = count;
  return true;
}

// Ends a read or write that waits on a port being closed (a read ends by its timeout anyway).
void Wake(uint32_t, PortTable::Native native) {
  (void)CancelIoEx(reinterpret_cast<HANDLE>(native), nullptr);
}

bool Close(Handle h) {
  PortTable::Native native = 0;
  uint32_t slot = 0;
  if (!g_table.Retire(h, Wake, &native, &slot)) return false;
  const bool ok = CloseHandle(reinterpret_cast<HANDLE>(native)) != FALSE;
  g_table.Free(slot);
  return ok;
}

void Pause(uint32_t ms) {
  Sleep(ms);
}

bool PurgeInput(Handle h) {
  Lease lease(h);
  if (!lease) return false;
  return PurgeComm(lease.win(), PURGE_RXCLEAR) != FALSE;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(GetTickCount64());
}

// Each operation by its member name, so that two of the same type cannot change places.
constexpr Ops kWin32{.open = Open,
                     .get_comm_state = GetState,
                     .set_comm_state = SetState,
                     .get_comm_timeouts = GetTimeouts,
                     .set_comm_timeouts = SetTimeouts,
                     .setup_comm = SetupQueues,
                     .read = Read,
                     .write = Write,
                     .close = Close,
                     .sleep = Pause,
                     .purge_input = PurgeInput,
                     .open_file = FileOpen,
                     .read_file = FileRead,
                     .close_file = FileClose,
                     .now_ms = NowMs};

}  // namespace

const Ops& Native() {
  return kWin32;
}

}  // namespace qel::platform
