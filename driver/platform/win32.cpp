// The Win32 back-end: the real serial and file functions.
//
// Handles: the driver never sees a Win32 HANDLE. Every port opened here is registered in the
// shared port table (handles.h), which hands out a 32-bit id for it; each call leases the port by
// that id, so an id the table did not hand out, or one closed already, fails as an invalid handle
// does and never reaches CloseHandle. The same code serves 32-bit and 64-bit hosts, where a
// HANDLE is 8 bytes and would not fit the work area's 32-bit field.
//
// Failures: every Win32 call on a port that fails is logged with the port's name and the Windows
// error code ("QELPRV: WriteFile on COM5 failed, Windows error 22"), which the driver's results
// (0, 1, 2) cannot carry and which tells one adapter's fault from another's in the field.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/platform/com_names.h"
#include "driver/platform/handles.h"
#include "driver/platform/platform.h"
#include "driver/platform/tick_count.h"
#include "driver/platform/win32_calls.h"

namespace qel::platform {

namespace {

PortTable g_table;

constexpr Win32Calls kRealCalls{
    .create_file = CreateFileA, .write_file = WriteFile, .close_handle = CloseHandle};
std::atomic<const Win32Calls*> g_calls{&kRealCalls};

const Win32Calls& Calls() {
  return *g_calls.load(std::memory_order_acquire);
}

// Each open port's name as the host gave it, for the log (kept by slot; set before the port's id
// is published, and not changed while the port is open).
constexpr std::size_t kNameSize = 16;
char g_names[PortTable::kSlots][kNameSize];

void LogFailure(const char* call, const char* port, DWORD error) {
  err(kLogNotice, "QELPRV: %s on %s failed, Windows error %lu", call, LogText(port).c_str(),
      static_cast<unsigned long>(error));
}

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
  HANDLE h = Calls().create_file(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    LogFailure("CreateFile", name, GetLastError());
    return kInvalidHandle;
  }
  const uint32_t slot = g_table.Reserve();
  if (slot == PortTable::kNoSlot) {
    (void)Calls().close_handle(h);
    return kInvalidHandle;
  }
  std::snprintf(g_names[slot], kNameSize, "%s", name);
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

// A write that ran out of its write timeouts returns with what the port took (a short write).
// Several USB adapters' drivers end it with ERROR_SEM_TIMEOUT (or ERROR_TIMEOUT) instead: that
// is the same short write, never a device error (which the driver would retry).
bool Write(Handle h, const void* buf, uint32_t n, uint32_t* written) {
  *written = 0;
  Lease lease(h);
  if (!lease) return false;
  DWORD count = 0;
  if (!Calls().write_file(lease.win(), buf, n, &count, nullptr)) {
    const DWORD error = GetLastError();
    const char* port = g_names[lease.lease.slot()];
    if (error == ERROR_SEM_TIMEOUT || error == ERROR_TIMEOUT) {
      err(kLogNotice, "QELPRV: WriteFile on %s timed out, Windows error %lu", LogText(port).c_str(),
          static_cast<unsigned long>(error));
      *written = count < n ? count : n;
      return true;
    }
    LogFailure("WriteFile", port, error);
    return false;
  }
  *written = count;
  return true;
}

// CancelIoEx, where Windows has it (Vista on); looked up once, nullptr on XP and Server 2003.
using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
CancelIoExFn FindCancelIoEx() {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "CancelIoEx") : nullptr;
  return reinterpret_cast<CancelIoExFn>(reinterpret_cast<void*>(found));
}
const CancelIoExFn g_cancel_io_ex = FindCancelIoEx();

// Ends a read or write that waits on a port being closed: CancelIoEx ends another thread's
// synchronous ReadFile or WriteFile at once (Wine's does not). A cancel that comes before the
// call has begun finds nothing to end, so the port table calls this again until every call has
// left the port. Without CancelIoEx (XP) the call ends by its own timeout.
void Wake(uint32_t, PortTable::Native native) {
  if (g_cancel_io_ex != nullptr) (void)g_cancel_io_ex(reinterpret_cast<HANDLE>(native), nullptr);
}

bool Close(Handle h) {
  PortTable::Native native = 0;
  uint32_t slot = 0;
  if (!g_table.Retire(h, Wake, &native, &slot)) return false;
  const bool ok = Calls().close_handle(reinterpret_cast<HANDLE>(native)) != FALSE;
  if (!ok) LogFailure("CloseHandle", g_names[slot], GetLastError());
  g_table.Free(slot);
  return ok;
}

void Pause(uint32_t ms) {
  Sleep(ms);
}

bool PurgeInput(Handle h) {
  Lease lease(h);
  if (!lease) return false;
  const bool ok = PurgeComm(lease.win(), PURGE_RXCLEAR) != FALSE;
  // The errors of what was thrown away go with it.
  DWORD errors = 0;
  (void)ClearCommError(lease.win(), &errors, nullptr);
  return ok;
}

// ClearCommError: the errors since its last call, cleared; the port's input goes on (a port
// with fAbortOnError would stop until then; ours run without it).
bool TakeLineErrors(Handle h, uint32_t* errors) {
  *errors = 0;
  Lease lease(h);
  if (!lease) return false;
  DWORD e = 0;
  if (!ClearCommError(lease.win(), &e, nullptr)) return false;
  if ((e & CE_RXPARITY) != 0) *errors |= kLineParity;
  if ((e & CE_FRAME) != 0) *errors |= kLineFraming;
  if ((e & (CE_OVERRUN | CE_RXOVER)) != 0) *errors |= kLineOverrun;
  if ((e & CE_BREAK) != 0) *errors |= kLineBreak;
  return true;
}

// The operations whose failures are logged here, from the calling thread's last error as the
// call left it. A port that the table refused made no Win32 call and is not logged; nor is the
// null device "NUL", which has no line settings, timeouts or queues, so that every such call on it
// fails as expected.
template <typename... Args>
bool Logged(const char* call, bool (*op)(Handle, Args...), Handle h, Args... args) {
  SetLastError(ERROR_SUCCESS);
  if (op(h, args...)) return true;
  const DWORD error = GetLastError();
  if (error != ERROR_SUCCESS) {
    const PortTable::Lease lease(g_table, h);
    if (lease && std::strcmp(g_names[lease.slot()], "NUL") != 0) {
      LogFailure(call, g_names[lease.slot()], error);
    }
  }
  return false;
}

bool LoggedGetState(Handle h, Dcb* dcb) {
  return Logged("GetCommState", GetState, h, dcb);
}
bool LoggedSetState(Handle h, const Dcb* dcb) {
  return Logged("SetCommState", SetState, h, dcb);
}
bool LoggedGetTimeouts(Handle h, CommTimeouts* t) {
  return Logged("GetCommTimeouts", GetTimeouts, h, t);
}
bool LoggedSetTimeouts(Handle h, const CommTimeouts* t) {
  return Logged("SetCommTimeouts", SetTimeouts, h, t);
}
bool LoggedSetupQueues(Handle h, uint32_t in_queue, uint32_t out_queue) {
  return Logged("SetupComm", SetupQueues, h, in_queue, out_queue);
}
bool LoggedRead(Handle h, void* buf, uint32_t n, uint32_t* got) {
  return Logged("ReadFile", Read, h, buf, n, got);
}
bool LoggedPurgeInput(Handle h) {
  return Logged("PurgeComm", PurgeInput, h);
}

uint64_t NowMs() {
  return TickCount64Ms();  // GetTickCount64 is looked up: XP has none
}

// Each operation by its member name, so that two of the same type cannot change places.
constexpr Ops kWin32{.open = Open,
                     .get_comm_state = LoggedGetState,
                     .set_comm_state = LoggedSetState,
                     .get_comm_timeouts = LoggedGetTimeouts,
                     .set_comm_timeouts = LoggedSetTimeouts,
                     .setup_comm = LoggedSetupQueues,
                     .read = LoggedRead,
                     .write = Write,
                     .close = Close,
                     .sleep = Pause,
                     .purge_input = LoggedPurgeInput,
                     .take_line_errors = TakeLineErrors,
                     .open_file = FileOpen,
                     .read_file = FileRead,
                     .close_file = FileClose,
                     .now_ms = NowMs};

}  // namespace

const Ops& Native() {
  return kWin32;
}

void SetWin32Calls(const Win32Calls* calls) {
  g_calls.store(calls != nullptr ? calls : &kRealCalls, std::memory_order_release);
}

}  // namespace qel::platform
