/*
 * Bridges a real serial device and a pseudo-terminal that the driver opens through a short link,
 * and writes what passes as trace lines. Start opens the trace file, the device (locked,
 * exclusive, raw, in the line's format) and the pty, then starts Run on a thread with all signals
 * blocked. Run polls a wake pipe, the device and the pty master, and copies bytes both ways
 * through two bounded queues. Each read goes to Feed, which groups bytes into bursts that Flush
 * hands to Put. A lost device has its link pointed away and its line closed, and Run retries it
 * every kReopenMs; Stop wakes and joins the thread before closing anything.
 */
#include "tools/qelhost/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/qelhost/diagnose.h"
#include "tools/qelhost/driver_log.h"
#include "tools/qelhost/short_link.h"

namespace qelhost {

namespace {

// Bytes read from one side and not yet taken by the other: reading stops at this much.
constexpr std::size_t kMaxPending = 64 * 1024;
// How often a device that went away is looked for again.
constexpr int kReopenMs = 100;

std::string Errno(int error) {
  return std::strerror(error);
}

// Only the listed rates are accepted, so a rate above 57600, such as 115200, is refused.
bool SpeedOf(unsigned baud, speed_t* speed) {
  static const struct {
    unsigned baud;
    speed_t speed;
  } kSpeeds[] = {{50, B50},     {75, B75},       {110, B110},     {134, B134},
                 {150, B150},   {200, B200},     {300, B300},     {600, B600},
                 {1200, B1200}, {1800, B1800},   {2400, B2400},   {4800, B4800},
                 {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}};
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *speed = s.speed;
      return true;
    }
  }
  return false;
}

// Indexed by LineOptions::parity, with the same numbering the parity switch in OpenDevice uses: 0
// none, 1 odd, 2 even, 3 mark, 4 space.
const char kParityLetter[] = {'N', 'O', 'E', 'M', 'S'};

// "9600 baud 8N1"
std::string FormatOf(const LineOptions& line) {
  std::string text = std::to_string(line.baud) + " baud " + std::to_string(line.data_bits);
  text += line.parity < 5 ? kParityLetter[line.parity] : '?';
  // stop_bits 2 prints "2", 1 prints "1.5" and anything else prints "1"; 9600 baud, 8 data bits,
  // parity 0 and stop_bits 0 give "9600 baud 8N1".
  text += line.stop_bits == 2 ? "2" : line.stop_bits == 1 ? "1.5" : "1";
  return text;
}

}  // namespace

std::string TraceText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x02:
        out += "<STX>";
        break;
      case 0x03:
        out += "<ETX>";
        break;
      case 0x0D:
        out += "<CR>";
        break;
      case 0x0A:
        out += "<LF>";
        break;
      default:
        // Printable ASCII passes as is, except '<', which is coded like other bytes so that a
        // literal "<CR>" in the data cannot be confused with a named byte.
        if (c < 0x20 || c > 0x7E || c == '<') {
          char code[8];
          std::snprintf(code, sizeof code, "<0x%02X>", c);
          out += code;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Each byte becomes two uppercase hex digits, separated by single spaces: bytes 0x02 0x30 give "02
// 30".
std::string TraceHex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    char code[4];
    std::snprintf(code, sizeof code, "%02X", static_cast<unsigned char>(ch));
    if (!out.empty()) out += ' ';
    out += code;
  }
  return out;
}

WireTrace::~WireTrace() {
  Stop();
}

bool WireTrace::Start(const std::string& port, const LineOptions& line, const TraceOptions& options,
                      std::string* error) {
  options_ = options;
  line_ = line;
  device_ = DevicePath(port);
  // stop_bits 1 means 1.5 stop bits (see FormatOf), which termios cannot set, so it is refused
  // before anything is opened.
  if (line.stop_bits == 1) {
    *error = "--trace: a Linux serial port has no 1.5 stop bits; use 1 or 2";
    return false;
  }
  // With "-", out_ stays null and Put sends lines to the driver log; any other name is opened for
  // appending and is closed by Stop.
  if (options.file != "-") {
    out_ = std::fopen(options.file.c_str(), "a");
    if (out_ == nullptr) {
      *error = "cannot open the trace file " + options.file + ": " + Errno(errno);
      return false;
    }
    own_out_ = true;
  }
  const unsigned bits =
      1u + line.data_bits + (line.parity != 0 ? 1u : 0u) + (line.stop_bits == 2 ? 2u : 1u);
  // A character is a start bit, the data bits, one parity bit if any, and 1 or 2 stop bits. For
  // 8N1 that is 10 bits, so at 9600 baud gap_ = 2*10/9600, about 2.08 ms. A baud of 0 is computed
  // as 9600 here.
  gap_ = 2.0 * bits / (line.baud != 0 ? line.baud : 9600);
  if (!OpenDevice(error) || !OpenPty(error)) {
    Stop();
    return false;
  }
  link_ = MakeShortLink(pty_path_, error);
  if (link_.empty() || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (!link_.empty()) *error = "--trace: no pipe: " + Errno(errno);
    Stop();
    return false;
  }
  start_ = std::chrono::steady_clock::now();
  Event("line up: " + device_ + " at " + FormatOf(line) + "; the driver's port is " + link_ + " (" +
        pty_path_ + ")");
  // The copying thread takes no signals: Ctrl-C stays with the thread that drives the line.
  sigset_t all;
  sigset_t old;
  // The thread inherits the mask in force when it is created, so the mask is set just around its
  // construction and the caller's mask is put back right after.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

std::string WireTrace::Stop() {
  if (thread_.joinable()) {
    // One byte on the wake pipe makes Run's poll report POLLIN on wake_[0], and Run returns. The
    // join must finish before Flush and CloseLine touch state the thread uses.
    const char stop = 1;
    if (::write(wake_[1], &stop, 1) < 0) {
      // The pipe cannot be full or closed while the thread runs.
    }
    thread_.join();
  }
  Flush();
  // The link goes before the pty: never a moment where it names a pty number that is free.
  if (!link_.empty() && LinkIsMine(link_)) ::unlink(link_.c_str());
  link_.clear();
  CloseLine();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Only the first write error is kept; a failing fclose counts only when nothing failed before.
  if (own_out_ && out_ != nullptr && std::fclose(out_) != 0 && write_error_ == 0) {
    write_error_ = errno;
  }
  out_ = nullptr;
  own_out_ = false;
  const int error = write_error_.exchange(0);
  if (error == 0) return {};
  return "cannot write the trace file " + options_.file + ": " + Errno(error);
}

bool WireTrace::OpenDevice(std::string* error) {
  // With O_NONBLOCK, Run's reads and writes return EAGAIN instead of waiting, which Drain and the
  // read checks rely on.
  const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "--trace: cannot open " + device_ + ": " + Errno(errno);
    return false;
  }
  const auto fail = [&](const std::string& why) {
    *error = "--trace: " + device_ + ": " + why;
    ::close(fd);
    return false;
  };
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail("not a serial port (" + Errno(errno) + ")");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(errno == EWOULDBLOCK ? "another program holds it (it has a lock on it)"
                                     : "cannot lock it: " + Errno(errno));
  }
  // No second program opens the device while qelhost copies its bytes.
  ::ioctl(fd, TIOCEXCL);
  speed_t speed = B9600;
  if (!SpeedOf(line_.baud, &speed)) {
    return fail(std::to_string(line_.baud) +
                " baud is no rate a Linux serial port takes (50 .. 57600, the usual steps)");
  }
  ::cfmakeraw(&t);
  // The format and flow-control bits are all cleared so that only the line's own settings apply.
  // CLOCAL ignores modem control lines and CREAD enables the receiver.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (line_.data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
  }
  switch (line_.parity) {
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    case 3:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (line_.stop_bits == 2) t.c_cflag |= CSTOPB;
  // With VMIN and VTIME at zero, read returns at once with whatever is there, once poll has said
  // the device is ready.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    return fail("refused the line settings " + FormatOf(line_) + " (" + Errno(errno) + ")");
  }
  ::tcflush(fd, TCIOFLUSH);
  device_fd_ = fd;
  return true;
}

bool WireTrace::OpenPty(std::string* error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    *error = "--trace: no pseudo-terminal for the driver: " + Errno(errno);
    if (master >= 0) ::close(master);
    return false;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave < 0 || ::tcgetattr(slave, &t) != 0) {
    *error = "--trace: cannot open the pseudo-terminal " + std::string(name) + ": " + Errno(errno);
    if (slave >= 0) ::close(slave);
    ::close(master);
    return false;
  }
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  master_fd_ = master;
  slave_fd_ = slave;
  pty_path_ = name;
  return true;
}

void WireTrace::CloseLine() {
  if (device_fd_ >= 0) {
    ::ioctl(device_fd_, TIOCNXCL);
    ::close(device_fd_);
  }
  // With the master closed the driver's reads and writes on the pty end: it sees the hang-up.
  if (slave_fd_ >= 0) ::close(slave_fd_);
  if (master_fd_ >= 0) ::close(master_fd_);
  device_fd_ = master_fd_ = slave_fd_ = -1;
  // Bytes still queued for either side are dropped together with the line they were meant for.
  to_device_.clear();
  to_driver_.clear();
}

double WireTrace::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// Writes until pending is empty or the fd would block. A full fd returns true and keeps the rest
// for the next POLLOUT; a zero write or any other error returns false.
bool WireTrace::Drain(int fd, std::string* pending) {
  while (!pending->empty()) {
    const ssize_t n = ::write(fd, pending->data(), pending->size());
    if (n > 0) {
      pending->erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

void WireTrace::Run() {
  char buffer[4096];
  for (;;) {
    // Slot 0 is the wake pipe. Slots 1 and 2 keep fd -1 while the device is down, and poll skips
    // them.
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (device_fd_ < 0) {
      timeout = kReopenMs;
    } else {
      // A side is read only while the queue it feeds is under kMaxPending, and is polled for
      // writing only when its own queue holds bytes, so neither queue grows without bound.
      fds[1] = {device_fd_,
                static_cast<short>((to_driver_.size() < kMaxPending ? POLLIN : 0) |
                                   (to_device_.empty() ? 0 : POLLOUT)),
                0};
      fds[2] = {master_fd_,
                static_cast<short>((to_device_.size() < kMaxPending ? POLLIN : 0) |
                                   (to_driver_.empty() ? 0 : POLLOUT)),
                0};
      if (burst_.open) {
        // While a burst is open, poll waits no longer than the time left until its gap expires,
        // rounded up to whole ms: 1.3 ms left gives a 2 ms wait.
        const double left = burst_.last + gap_ - Now();
        timeout = left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
      }
    }
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      Event("trace stopped: poll: " + Errno(errno));
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    // A burst whose gap passed during the wait is written now, even though no new byte came.
    if (burst_.open && Now() - burst_.last > gap_) Flush();

    if (device_fd_ < 0) {
      std::string why;
      if (OpenDevice(&why)) {
        // Only the link made by qelhost is pointed at the new pty.
        const std::string changed = LinkChanged(link_, LineDownTarget());
        if (!changed.empty()) {
          Event("line taken over: " + changed + "; the trace stops");
          CloseLine();
          return;
        }
        // OpenPty sets why when it fails, so an empty why means PointLink failed and errno tells
        // why. Either way the device is closed again and retried after kReopenMs.
        if (!OpenPty(&why) || !PointLink(link_, pty_path_)) {
          if (why.empty()) why = "cannot point " + link_ + " at the new pty: " + Errno(errno);
          Event("the device is back, but " + why);
          CloseLine();
        } else {
          Event("line back: " + device_ + "; the driver's port " + link_ + " is " + pty_path_ +
                " now");
        }
      }
      continue;
    }

    std::string lost;
    // POLLHUP and POLLERR also lead to a read, so that the read's result names the loss; a hang-up
    // whose read gives only EAGAIN is reported as "hung up".
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(device_fd_, buffer, sizeof buffer);
      if (n > 0) {
        // Bytes from the device are what the controller sent, so they are fed with to_controller
        // false (TX) and queued for the driver.
        Feed(false, buffer, static_cast<std::size_t>(n), Now());
        to_driver_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        lost = "the device closed";
      } else if (errno != EAGAIN && errno != EINTR) {
        lost = Errno(errno);
      } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
        lost = "hung up";
      }
    }
    if (lost.empty() && (fds[1].revents & POLLOUT) != 0 && !Drain(device_fd_, &to_device_)) {
      lost = "write: " + Errno(errno);
    }
    if (lost.empty() && (fds[2].revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
      if (n > 0) {
        Feed(true, buffer, static_cast<std::size_t>(n), Now());
        to_device_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // The result of Drain is not checked here; what cannot be written now stays in to_driver_ for
    // a later POLLOUT.
    if (lost.empty() && !to_driver_.empty()) Drain(master_fd_, &to_driver_);
    if (!lost.empty()) {
      Event("hangup: " + device_ + " is gone (" + lost + "); the driver's port " + link_ +
            " is closed until it is back");
      // The link leaves the pty before the pty goes, and stays: its name and the pty's number
      // are no one else's to take.
      if (!PointLink(link_, LineDownTarget())) {
        Event("cannot point " + link_ + " away from the old pty: " + Errno(errno) +
              "; the trace stops");
        CloseLine();
        return;
      }
      CloseLine();
    }
  }
}

void WireTrace::Feed(bool to_controller, const char* data, std::size_t size, double now) {
  // A change of direction, or a pause longer than gap_, ends the current burst before these bytes
  // are added.
  if (burst_.open && (burst_.to_controller != to_controller || now - burst_.last > gap_)) Flush();
  if (!burst_.open) {
    burst_.open = true;
    burst_.to_controller = to_controller;
    burst_.first = now;
    burst_.bytes.clear();
    // A request after an answer (or the first one) starts the next exchange.
    if (to_controller && answered_) ++transaction_;
    answered_ = !to_controller;
  }
  burst_.bytes.append(data, size);
  burst_.last = now;
}

void WireTrace::Flush() {
  if (!burst_.open) return;
  burst_.open = false;
  char head[64];
  std::snprintf(head, sizeof head, "%12.6f %s #%-4llu ", burst_.first,
                burst_.to_controller ? "RX" : "TX", transaction_);
  std::string line = head + TraceText(burst_.bytes);
  if (options_.hex) line += " | " + TraceHex(burst_.bytes);
  char tail[64];
  std::snprintf(tail, sizeof tail, "  (%zu B, %.1f ms)", burst_.bytes.size(),
                (burst_.last - burst_.first) * 1000.0);
  Put(line + tail);
}

void WireTrace::Event(const std::string& note) {
  Flush();
  char head[64];
  // Event lines carry the current time and "--" in place of a direction and number; the open burst
  // is flushed first, so lines stay in time order.
  std::snprintf(head, sizeof head, "%12.6f --      ", Now());
  Put(head + note);
}

void WireTrace::Put(const std::string& line) {
  if (out_ == nullptr) {
    DriverLog::Get().Raw(line);
    return;
  }
  // After the first failure no further lines are written. If errno is 0 at that point, EIO is
  // recorded so that the failure is still seen.
  if (write_error_ == 0 && (std::fputs(line.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF ||
                            std::fflush(out_) != 0)) {
    write_error_ = errno != 0 ? errno : EIO;
  }
}

}  // namespace qelhost
