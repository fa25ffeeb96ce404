// The POSIX back-end: serial ports through termios (Linux).
//
// This file holds the I/O: opening and closing, reading, writing, pausing. The translation of the
// line settings (Dcb) to termios and back is in posix_dcb.cpp.
//
// Port names: "NUL" is /dev/null, a name starting with "/" is a path, any other name is taken
// under /dev/ ("ttyUSB0", "ttyS0", "pts/3").
//
// Exclusive use: a port is opened with O_NONBLOCK (so a missing carrier never blocks the open),
// then locked with flock(LOCK_EX | LOCK_NB), which holds against this driver's other lines, other
// programs that lock the same way and root alike, and marked with TIOCEXCL, which keeps every
// later open out except root's. TIOCEXCL stays on a pseudo-terminal's slave side after its last
// close while the master is held, so it is cleared again before closing.
//
// Low latency: a USB adapter with a latency timer (FTDI) is asked at the open to pass received
// bytes on at once rather than after its timer (16 ms by default), and given back its setting at
// the close (posix_linux.h).
//
// The descriptor stays non-blocking: reads wait in ppoll() under a monotonic deadline and writes
// wait in ppoll() until the device takes more. A hang-up or device error ends a read at once.
//
// Handles: the shared port table (handles.h) hands out the ids and holds a lease for every call
// on a port. Closing retires the id (no new call gets in), wakes a read or write that waits on
// the port through the port's eventfd, waits for the leases to end and only then closes the
// descriptor. A descriptor is thus never closed (and its number never reused) under another
// thread's call, and an id the table did not hand out never reaches close().
//
// Input: each port keeps a small buffer of bytes already taken from the device. A read hands
// those out first and refills the buffer with whatever is waiting in one system call, so the
// driver's one-byte reads cost no system call while an answer is arriving. Order and timeouts
// are those of the device's own input queue; closing throws the buffer away.
//
// Line errors: where the port checks parity the kernel marks each byte received with a parity or
// framing error, or a break (PARMRK, posix_dcb.h). The marks are taken out as the bytes come from
// the device, and each byte of the buffer remembers whether it came marked; handing out such a
// byte records the error for take_line_errors, so an error is reported with the answer it
// spoiled and not before. Overruns (and the error kinds, for the log) come from the device's
// counters (TIOCGICOUNT) where it keeps them, compared with what they were at the last take.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "driver/platform/handles.h"
#include "driver/platform/platform.h"
#include "driver/platform/posix_dcb.h"
#include "driver/platform/posix_linux.h"

namespace qel::platform {

namespace {

constexpr uint32_t kInputSize = 256;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kMaxWaitSliceNs = 20 * kNsPerMs;  // longest single poll of a read
constexpr int64_t kNsPerSecond = 1000000000;

// What this back-end keeps for an open port, beside the descriptor in the port table; one per
// slot of the table. `wake` and `tty` are set before the port's id is published and stay as they
// are until it has been retired, so a lease holder reads them without a lock.
struct Port {
  int wake = -1;     // eventfd, signalled when the port is being closed
  bool tty = false;  // a terminal (every device but the null device, once configured)

  std::mutex m;  // guards the members up to `io`
  bool rs485_changed = false;
  linux_tty::Rs485Saved rs485_before{};
  linux_tty::LatencySaved latency_before{};  // an adapter's latency as found at the open
  CommTimeouts timeouts{};
  Dcb dcb{};  // the settings last applied, for the members termios has no place for

  std::mutex io;  // guards the input buffer and the line errors; one read at a time on a port
  unsigned char input[kInputSize];
  bool bad[kInputSize];  // input[i] came marked
  uint32_t head = 0;
  uint32_t tail = 0;
  std::atomic<bool> marked{false};     // the device marks bad bytes (PARMRK is on)
  uint8_t mark_state = 0;              // a mark cut at the end of the last read (posix_dcb::Unmark)
  uint32_t errors = 0;                 // kLine* of bytes handed out since the last take
  bool counted = false;                // the device keeps line error counters
  linux_tty::LineCounters counters{};  // as they were at the last take
};

PortTable g_table;
Port g_ports[PortTable::kSlots];

// A call's hold on an open port: the descriptor and this back-end's state of it.
struct Lease {
  explicit Lease(Handle h) : lease(g_table, h) {
    if (!lease) return;
    port = &g_ports[lease.slot()];
    fd = static_cast<int>(lease.native());
  }
  explicit operator bool() const { return static_cast<bool>(lease); }
  // An open port with line settings and timeouts: a terminal, not the null device.
  bool serial() const { return static_cast<bool>(lease) && port->tty; }

  PortTable::Lease lease;
  Port* port = nullptr;
  int fd = -1;
};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

timespec Span(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// Gives up the locks and the descriptor of a port that is not (or no longer) in the table.
void Release(int fd, bool tty) {
  if (tty) (void)::ioctl(fd, TIOCNXCL);
  (void)::close(fd);
}

Handle Open(const char* name) {
  char path[128];
  const bool null_device = std::strcmp(name, "NUL") == 0;
  int length = 0;
  if (null_device) {
    length = std::snprintf(path, sizeof path, "/dev/null");
  } else if (name[0] == '/') {
    length = std::snprintf(path, sizeof path, "%s", name);
  } else {
    length = std::snprintf(path, sizeof path, "/dev/%s", name);
  }
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return kInvalidHandle;

  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidHandle;
  const bool tty = isatty(fd) == 1;
  // The null device is shared by everybody; every other device is ours alone.
  if (!null_device) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      (void)::close(fd);
      return kInvalidHandle;
    }
    if (tty && ::ioctl(fd, TIOCEXCL) != 0) {
      (void)::close(fd);
      return kInvalidHandle;
    }
  }
  // A USB adapter passes received bytes on at once, not after its latency timer.
  linux_tty::LatencySaved latency{};
  if (tty && !null_device) linux_tty::LowLatency(fd, &latency);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    linux_tty::LatencyRestore(fd, latency);
    Release(fd, tty);
    return kInvalidHandle;
  }
  const uint32_t slot = g_table.Reserve();
  if (slot == PortTable::kNoSlot) {
    (void)::close(wake);
    linux_tty::LatencyRestore(fd, latency);
    Release(fd, tty);
    return kInvalidHandle;
  }
  Port& p = g_ports[slot];
  p.wake = wake;
  p.tty = tty;
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.rs485_changed = false;
    p.latency_before = latency;
    p.timeouts = CommTimeouts{0, 0, 0, 0, 0};
    p.dcb = Dcb{};
    p.dcb.fDtrControl = kDtrControlEnable;  // what opening a terminal does to the lines
    p.dcb.fRtsControl = kRtsControlEnable;
  }
  {
    std::lock_guard<std::mutex> io(p.io);
    p.head = p.tail = 0;
    p.marked = false;
    p.mark_state = 0;
    p.errors = 0;
    p.counted = tty && linux_tty::GetLineCounters(fd, &p.counters);
  }
  return g_table.Publish(slot, fd);
}

// Ends a read or write that waits on a port being closed.
void Wake(uint32_t slot, PortTable::Native) {
  const uint64_t one = 1;
  if (::write(g_ports[slot].wake, &one, sizeof one) < 0) {
    // The counter is far from full; a wake that is already due needs no second one.
  }
}

bool Close(Handle h) {
  PortTable::Native native = 0;
  uint32_t slot = 0;
  if (!g_table.Retire(h, Wake, &native, &slot)) return false;
  Port& p = g_ports[slot];
  const int fd = static_cast<int>(native);
  bool rs485_changed = false;
  linux_tty::Rs485Saved rs485_before{};
  linux_tty::LatencySaved latency_before{};
  {
    std::lock_guard<std::mutex> lock(p.m);
    rs485_changed = p.rs485_changed;
    rs485_before = p.rs485_before;
    latency_before = p.latency_before;
  }
  {
    std::lock_guard<std::mutex> io(p.io);
    p.head = 0;
    p.tail = 0;
  }
  if (rs485_changed) linux_tty::Rs485Restore(fd, rs485_before);
  linux_tty::LatencyRestore(fd, latency_before);
  if (p.tty) (void)::ioctl(fd, TIOCNXCL);
  // Linux closes the descriptor even when close() reports EINTR.
  const bool ok = ::close(fd) == 0 || errno == EINTR;
  (void)::close(p.wake);
  p.wake = -1;
  g_table.Free(slot);  // the slot may be reused now that the device is free
  return ok;
}

bool HasModemLines(int fd) {
  int bits = 0;
  return ::ioctl(fd, TIOCMGET, &bits) == 0;
}

bool SetModemLine(int fd, int line, bool on) {
  return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

// What the hardware does where the settings the driver reports back say otherwise: the rate a
// UART runs at from its divisor, and a number of data bits a driver keeps without applying.
bool HardwareTakes(int fd, uint32_t reported_speed, const Dcb& dcb) {
  uint32_t running = 0;
  if (linux_tty::RunningSpeed(fd, reported_speed, &running) &&
      !posix_dcb::SpeedCloseTo(running, dcb.BaudRate)) {
    return false;
  }
  return linux_tty::DriverAppliesDataBits(fd, dcb.ByteSize);
}

// Everything SetState does once the port's own settings have been saved. False on a refusal.
bool ApplyState(Lease& lease, const Dcb& dcb) {
  const int fd = lease.fd;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  bool standard_speed = false;
  if (!posix_dcb::ToTermios(dcb, &t, &standard_speed)) return false;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  if (!standard_speed && !linux_tty::SetSpeed(fd, dcb.BaudRate)) return false;

  // tcsetattr() succeeds when any part of the settings was taken: only what the device reports
  // back counts. A line without modem-control lines (a pseudo-terminal) has no character format
  // of its own (the kernel keeps 8 data bits and no parity on it) and is taken as it is.
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  const bool modem = HasModemLines(fd);
  if (!posix_dcb::DeviceTook(now, t, modem)) return false;
  uint32_t speed = 0;
  if (!linux_tty::GetSpeed(fd, &speed) || !posix_dcb::SpeedCloseTo(speed, dcb.BaudRate)) {
    return false;
  }
  if (!HardwareTakes(fd, speed, dcb)) return false;
  if (!modem) return true;

  // DTR and RTS. Input flow control by DTR has no termios form: DTR is simply raised.
  if (!SetModemLine(fd, TIOCM_DTR, dcb.fDtrControl != kDtrControlDisable)) return false;
  switch (dcb.fRtsControl) {
    case kRtsControlToggle: {
      bool changed = false;
      linux_tty::Rs485Saved before{};
      const linux_tty::Rs485 rs485 = linux_tty::RtsWhileSending(fd, &changed, &before);
      if (changed) {
        Port& p = *lease.port;
        std::lock_guard<std::mutex> lock(p.m);
        if (!p.rs485_changed) p.rs485_before = before;  // the state found at the first change
        p.rs485_changed = true;
      }
      return rs485 == linux_tty::Rs485::kOn;
    }
    case kRtsControlHandshake:  // the device drives RTS under CRTSCTS; start with it raised
    case kRtsControlEnable:
      return SetModemLine(fd, TIOCM_RTS, true);
    default:
      return SetModemLine(fd, TIOCM_RTS, false);
  }
}

bool SetState(Handle h, const Dcb* dcb) {
  Lease lease(h);
  if (!lease.serial()) return false;
  termios before{};
  if (tcgetattr(lease.fd, &before) != 0) return false;
  if (!ApplyState(lease, *dcb)) {
    // A refused setting leaves the port as it was found, as far as termios can say.
    (void)tcsetattr(lease.fd, TCSANOW, &before);
    return false;
  }
  std::lock_guard<std::mutex> lock(lease.port->m);
  lease.port->dcb = *dcb;
  lease.port->marked = dcb->fParity != 0;  // as ToTermios set PARMRK
  return true;
}

bool GetState(Handle h, Dcb* dcb) {
  Lease lease(h);
  if (!lease.serial()) return false;
  termios t{};
  if (tcgetattr(lease.fd, &t) != 0) return false;
  Dcb applied{};
  {
    std::lock_guard<std::mutex> lock(lease.port->m);
    applied = lease.port->dcb;
  }
  Dcb d = posix_dcb::FromTermios(t, applied);
  d.DCBlength = dcb->DCBlength;
  uint32_t speed = 0;
  d.BaudRate = linux_tty::GetSpeed(lease.fd, &speed) ? speed : 0;
  *dcb = d;
  return true;
}

// The null device has no timeouts, as it has no line settings.
bool GetTimeouts(Handle h, CommTimeouts* t) {
  Lease lease(h);
  if (!lease.serial()) return false;
  std::lock_guard<std::mutex> lock(lease.port->m);
  *t = lease.port->timeouts;
  return true;
}

bool SetTimeouts(Handle h, const CommTimeouts* t) {
  Lease lease(h);
  if (!lease.serial()) return false;
  std::lock_guard<std::mutex> lock(lease.port->m);
  lease.port->timeouts = *t;
  return true;
}

// The kernel sizes a terminal's queues itself.
bool SetupQueues(Handle h, uint32_t, uint32_t) {
  return static_cast<bool>(Lease(h));
}

// Reads up to n bytes under the port's total read timeout (ReadTotalTimeoutConstant, taken as
// signed milliseconds; 0 or less returns at once with what is waiting).
bool Read(Handle h, void* buf, uint32_t n, uint32_t* got) {
  *got = 0;
  Lease lease(h);
  if (!lease) return false;
  Port& s = *lease.port;
  std::lock_guard<std::mutex> io(s.io);
  auto* out = static_cast<unsigned char*>(buf);
  int32_t total_ms = 0;
  {
    std::lock_guard<std::mutex> lock(s.m);
    total_ms = static_cast<int32_t>(s.timeouts.ReadTotalTimeoutConstant);
  }
  const int64_t deadline = total_ms > 0 ? NowNs() + total_ms * kNsPerMs : 0;
  for (;;) {
    // First what an earlier read took from the device.
    const uint32_t take = std::min(n - *got, s.tail - s.head);
    std::memcpy(out + *got, s.input + s.head, take);
    for (uint32_t i = s.head; i < s.head + take; ++i) {
      if (s.bad[i]) s.errors |= kLineMarked;
    }
    s.head += take;
    *got += take;
    if (s.head == s.tail) s.head = s.tail = 0;
    if (*got == n) return true;

    int64_t left = 0;
    if (total_ms > 0) left = std::max<int64_t>(deadline - NowNs(), 0);
    pollfd fds[2] = {{lease.fd, POLLIN, 0}, {lease.port->wake, POLLIN, 0}};
    // The kernel lets a poll wake up to a thousandth of its timeout late (1 ms on a one-second
    // read), so a long wait is made of short ones, each with little slack.
    const timespec span = Span(std::min(left, kMaxWaitSliceNs));
    const int ready = ::ppoll(fds, 2, &span, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return *got > 0;
    }
    if (ready == 0) {
      if (left > kMaxWaitSliceNs) continue;  // a slice ended, the timeout has not
      return true;                           // the timeout ran out
    }
    if (fds[1].revents != 0) return false;  // the port is being closed
    if ((fds[0].revents & POLLNVAL) != 0) return false;

    // Readable, or a hang-up or error that the read shows. Whatever is waiting comes in one call:
    // into the caller's buffer when it wants at least a buffer's worth, else into ours.
    const uint32_t want = n - *got;
    const bool direct = want >= kInputSize;
    const ssize_t r = ::read(lease.fd, direct ? out + *got : s.input, direct ? want : kInputSize);
    if (r > 0) {
      auto count = static_cast<uint32_t>(r);
      const bool marked = s.marked;
      if (direct) {
        bool any_bad = false;
        if (marked) count = posix_dcb::Unmark(out + *got, count, &s.mark_state, nullptr, &any_bad);
        if (any_bad) s.errors |= kLineMarked;
        *got += count;
      } else if (marked) {
        s.tail = posix_dcb::Unmark(s.input, count, &s.mark_state, s.bad, nullptr);
      } else {
        std::memset(s.bad, 0, count);
        s.tail = count;
      }
      continue;
    }
    if (r == 0 && !lease.port->tty) return true;  // the null device: nothing ever comes
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN && (fds[0].revents & (POLLHUP | POLLERR)) == 0) continue;
    // A hang-up (readable, yet 0 bytes or EIO) or a device error: no byte will come, so the read
    // ends now instead of polling a dead descriptor until its timeout. Bytes already read are
    // handed over; the next read fails.
    return *got > 0;
  }
}

// Writes n bytes, waiting while the device takes them, under the port's write timeouts as
// Windows has them: WriteTotalTimeoutMultiplier ms per byte plus WriteTotalTimeoutConstant in
// all, both 0 for no limit. When the time runs out (flow control holds the line, the adapter
// stalls) the write returns with what the device took.
bool Write(Handle h, const void* buf, uint32_t n, uint32_t* written) {
  *written = 0;
  Lease lease(h);
  if (!lease) return false;
  int64_t total_ms = 0;
  {
    std::lock_guard<std::mutex> lock(lease.port->m);
    const CommTimeouts& t = lease.port->timeouts;
    total_ms =
        static_cast<int64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant;
  }
  const int64_t deadline = total_ms > 0 ? NowNs() + total_ms * kNsPerMs : 0;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  while (*written < n) {
    const ssize_t w = ::write(lease.fd, bytes + *written, n - *written);
    if (w > 0) {
      *written += static_cast<uint32_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{lease.fd, POLLOUT, 0}, {lease.port->wake, POLLIN, 0}};
    timespec span{};
    const timespec* wait = nullptr;  // no limit
    if (deadline != 0) {
      const int64_t left = deadline - NowNs();
      if (left <= 0) return true;  // the time ran out: a short write
      span = Span(std::min(left, kMaxWaitSliceNs));
      wait = &span;
    }
    const int ready = ::ppoll(fds, 2, wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;               // a slice ended; the deadline is checked above
    if (fds[1].revents != 0) return false;  // the port is being closed
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

void Pause(uint32_t ms) {
  // A pause of 0 gives up the rest of the time slice, as Sleep(0) does, without the timer
  // slack of a real sleep (about 100 us on every transaction).
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const int64_t end = static_cast<int64_t>(until.tv_sec) * kNsPerSecond + until.tv_nsec +
                      static_cast<int64_t>(ms) * kNsPerMs;
  until = Span(end);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Throws away what has arrived: the device's input queue and what an earlier read took from it.
bool PurgeInput(Handle h) {
  Lease lease(h);
  if (!lease) return false;
  Port& s = *lease.port;
  std::lock_guard<std::mutex> io(s.io);
  s.head = s.tail = 0;
  if (!lease.port->tty) return true;
  const bool ok = tcflush(lease.fd, TCIFLUSH) == 0;
  // The errors of what was thrown away go with it.
  s.mark_state = 0;
  s.errors = 0;
  if (s.counted) s.counted = linux_tty::GetLineCounters(lease.fd, &s.counters);
  return ok;
}

// The errors recorded for bytes handed out, and what the device's counters added since the last
// take. A counter that went down (the device was reset) counts as an error.
bool TakeLineErrors(Handle h, uint32_t* errors) {
  *errors = 0;
  Lease lease(h);
  if (!lease.serial()) return false;
  Port& s = *lease.port;
  std::lock_guard<std::mutex> io(s.io);
  uint32_t found = s.errors;
  s.errors = 0;
  linux_tty::LineCounters now{};
  if (s.counted && linux_tty::GetLineCounters(lease.fd, &now)) {
    if (now.parity != s.counters.parity) found |= kLineParity;
    if (now.framing != s.counters.framing) found |= kLineFraming;
    if (now.overrun != s.counters.overrun) found |= kLineOverrun;
    if (now.brk != s.counters.brk) found |= kLineBreak;
    s.counters = now;
  } else {
    s.counted = false;
  }
  *errors = found;
  return s.marked || s.counted;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(NowNs() / kNsPerMs);
}

// Each operation by its member name, so that two of the same type cannot change places.
constexpr Ops kPosix{.open = Open,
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
                     .take_line_errors = TakeLineErrors,
                     .open_file = FileOpen,
                     .read_file = FileRead,
                     .close_file = FileClose,
                     .now_ms = NowMs};

}  // namespace

const Ops& Native() {
  return kPosix;
}

}  // namespace qel::platform
