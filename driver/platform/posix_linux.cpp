// The kernel's own terminal structures; this file must not see glibc's <termios.h>.
#include "driver/platform/posix_linux.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qel::platform::linux_tty {

bool GetLineCounters(int fd, LineCounters* counters) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return false;
  counters->parity = static_cast<uint32_t>(c.parity);
  counters->framing = static_cast<uint32_t>(c.frame);
  counters->overrun = static_cast<uint32_t>(c.overrun) + static_cast<uint32_t>(c.buf_overrun);
  counters->brk = static_cast<uint32_t>(c.brk);
  return true;
}

bool SetSpeed(int fd, uint32_t baud) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = baud;
  t.c_ispeed = baud;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

bool GetSpeed(int fd, uint32_t* baud) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  *baud = t.c_ospeed;
  return true;
}

uint32_t DividedSpeed(uint32_t baud_base, uint32_t speed, uint32_t max_divisor) {
  if (speed == 0) return 0;
  const uint64_t divisor = (static_cast<uint64_t>(baud_base) + speed / 2) / speed;
  if (divisor == 0 || divisor > max_divisor) return 0;
  return static_cast<uint32_t>(baud_base / divisor);
}

bool RunningSpeed(int fd, uint32_t speed, uint32_t* running) {
  serial_struct ss{};
  if (speed == 0 || ::ioctl(fd, TIOCGSERIAL, &ss) != 0 || ss.baud_base <= 0) return false;
  *running = DividedSpeed(static_cast<uint32_t>(ss.baud_base), speed, MaxDivisor(fd));
  return true;
}

namespace {

// The path of a file of the device behind a terminal in sysfs ("driver", "latency_timer").
bool DeviceFile(int fd, const char* file, char* path, size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int n = std::snprintf(path, size, "/sys/dev/char/%u:%u/device/%s", major(st.st_rdev),
                              minor(st.st_rdev), file);
  return n > 0 && static_cast<size_t>(n) < size;
}

// The name of the kernel driver behind a terminal ("serial8250", "ftdi_sio"), from sysfs; false
// where it cannot be found (a pseudo-terminal has none).
bool DriverName(int fd, char* name, size_t size) {
  char link[80];
  if (!DeviceFile(fd, "driver", link, sizeof link)) return false;
  char target[256];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const char* last = std::strrchr(target, '/');
  const int m = std::snprintf(name, size, "%s", last != nullptr ? last + 1 : target);
  return m > 0 && static_cast<size_t>(m) < size;
}

}  // namespace

uint32_t MaxDivisor(int fd) {
  char name[32];
  if (DriverName(fd, name, sizeof name) && std::strcmp(name, "ftdi_sio") == 0) return 131071;
  return 65535;
}

bool DriverAppliesDataBits(int fd, uint32_t data_bits) {
  char name[32];
  if (!DriverName(fd, name, sizeof name)) return true;
  if (std::strcmp(name, "ftdi_sio") == 0) return data_bits == 7 || data_bits == 8;
  return true;
}

namespace {

constexpr int kLowLatency = ASYNC_LOW_LATENCY;  // the flag, as the int of serial_struct

bool WriteTimer(const char* path, int ms) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d\n", ms);
  const bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  return ok;
}

}  // namespace

int LatencyTimer(int fd) {
  char path[96];
  if (!DeviceFile(fd, "latency_timer", path, sizeof path)) return -1;
  const int file = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0) return -1;
  char text[16] = {};
  const ssize_t n = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
  int ms = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && ms < 1000; ++i) {
    ms = ms * 10 + (text[i] - '0');
  }
  return ms;
}

void LowLatency(int fd, LatencySaved* saved) {
  *saved = LatencySaved{};
  const int timer = LatencyTimer(fd);
  if (timer < 0) return;  // no adapter with a latency timer
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & kLowLatency) == 0) {
    ss.flags |= kLowLatency;
    saved->flag_set = ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
  }
  // ftdi_sio takes the flag as a timer of 1 ms (and shows it in sysfs); where a driver ignores
  // the flag, the timer itself, where this process may write it.
  char path[96];
  if (LatencyTimer(fd) > 1 && DeviceFile(fd, "latency_timer", path, sizeof path) &&
      WriteTimer(path, 1)) {
    saved->timer = timer;
  }
}

void LatencyRestore(int fd, const LatencySaved& saved) {
  if (saved.timer < 0 && !saved.flag_set) return;
  // An adapter that was pulled out is gone, and its sysfs name may stand for a new one by now.
  serial_struct now{};
  if (::ioctl(fd, TIOCGSERIAL, &now) != 0) return;
  char path[96];
  if (saved.timer >= 0 && DeviceFile(fd, "latency_timer", path, sizeof path)) {
    (void)WriteTimer(path, saved.timer);
  }
  if (saved.flag_set) {
    now.flags &= ~kLowLatency;
    (void)::ioctl(fd, TIOCSSERIAL, &now);
  }
}

static_assert(sizeof(serial_rs485) == sizeof(Rs485Saved));

Rs485 RtsWhileSending(int fd, bool* changed, Rs485Saved* before) {
  serial_rs485 conf{};
  *changed = false;
  if (::ioctl(fd, TIOCGRS485, &conf) != 0) return Rs485::kUnsupported;
  std::memcpy(before, &conf, sizeof conf);
  const auto wanted = [](const serial_rs485& c) {
    return (c.flags & SER_RS485_ENABLED) != 0 && (c.flags & SER_RS485_RTS_ON_SEND) != 0 &&
           (c.flags & SER_RS485_RTS_AFTER_SEND) == 0;
  };
  if (wanted(conf)) return Rs485::kOn;
  conf.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  conf.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
  *changed = true;
  if (::ioctl(fd, TIOCSRS485, &conf) != 0) return Rs485::kFailed;
  // The device may quietly keep another mode: only what it reports back counts.
  serial_rs485 now{};
  if (::ioctl(fd, TIOCGRS485, &now) != 0 || !wanted(now)) return Rs485::kFailed;
  return Rs485::kOn;
}

void Rs485Restore(int fd, const Rs485Saved& before) {
  serial_rs485 conf{};
  std::memcpy(&conf, &before, sizeof conf);
  (void)::ioctl(fd, TIOCSRS485, &conf);
}

}  // namespace qel::platform::linux_tty
