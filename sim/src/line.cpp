/*
 * Opens the simulator's end of a serial line, either a new pseudo-terminal or an existing device,
 * in raw mode with a given speed and character format. LineEnd owns one descriptor: moves hand it
 * over and leave -1 behind, and close or the destructor release it. SymLink keeps a chosen path
 * pointing at the current line. It replaces the link in one rename and refuses to touch an entry
 * that is not this user's symbolic link. Once it has pointed the link, it also refuses to touch it
 * unless it still holds the target it wrote.
 */
#include "prv2sim/line.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace prv2sim {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Maps a whole baud number to its termios constant. Any other value, such as 1234, throws
// std::invalid_argument.
speed_t speed_of(unsigned baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      throw std::invalid_argument("baud rate not supported: " + std::to_string(baud));
  }
}

}  // namespace

std::optional<CharFormat> parse_char_format(std::string_view text) {
  // The text is data bits, a parity letter and stop bits: "8N1" and "7e1.5" pass, with parity
  // stored upper-case. "9N1", "8X1" and "8N3" give nullopt.
  if (text.size() < 3) return std::nullopt;
  CharFormat f;
  if (text[0] < '5' || text[0] > '8') return std::nullopt;
  f.data_bits = text[0] - '0';
  const char p = text[1];
  switch (p) {
    case 'N':
    case 'n':
      f.parity = 'N';
      break;
    case 'E':
    case 'e':
      f.parity = 'E';
      break;
    case 'O':
    case 'o':
      f.parity = 'O';
      break;
    case 'M':
    case 'm':
      f.parity = 'M';
      break;
    case 'S':
    case 's':
      f.parity = 'S';
      break;
    default:
      return std::nullopt;
  }
  const std::string_view stop = text.substr(2);
  if (stop == "1")
    f.stop_bits = 1.0;
  else if (stop == "1.5")
    f.stop_bits = 1.5;
  else if (stop == "2")
    f.stop_bits = 2.0;
  else
    return std::nullopt;
  return f;
}

void set_raw_mode(int fd, unsigned baud, const CharFormat& format) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw_errno("tcgetattr");
  cfmakeraw(&t);
  // Clearing software flow control and input parity checking makes XON/XOFF bytes plain data and
  // lets bytes with bad parity through unchecked.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, so the port works without carrier; CREAD enables the
  // receiver.
  t.c_cflag |= CLOCAL | CREAD;
  switch (format.data_bits) {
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
      break;
  }
  if (format.parity != 'N') t.c_cflag |= PARENB;
  if (format.parity == 'O' || format.parity == 'M') t.c_cflag |= PARODD;
  // Mark parity is PARENB with CMSPAR and PARODD; space parity is PARENB with CMSPAR alone.
  if (format.parity == 'M' || format.parity == 'S') t.c_cflag |= CMSPAR;
  // 1.5 stop bits also select CSTOPB, as termios has only one or two.
  if (format.stop_bits > 1.0) t.c_cflag |= CSTOPB;
  // With VMIN and VTIME both zero, read returns at once with whatever bytes are waiting, possibly
  // none.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // Zero keeps the current speed; the pseudo-terminal is set up this way.
  if (baud != 0) {
    const speed_t s = speed_of(baud);
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw_errno("tcsetattr");
}

LineEnd LineEnd::open_pty() {
  LineEnd line;
  // If any later step throws, the local line's destructor closes the master.
  line.fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd_ < 0) throw_errno("posix_openpt");
  if (grantpt(line.fd_) != 0) throw_errno("grantpt");
  if (unlockpt(line.fd_) != 0) throw_errno("unlockpt");
  char name[128];
  if (ptsname_r(line.fd_, name, sizeof name) != 0) throw_errno("ptsname_r");
  line.path_ = name;
  line.pty_ = true;
  // Raw mode is set on the slave side; it stays after the slave is closed, while the master
  // is open. Keeping no slave descriptor open lets the driver's close and reopen behave as on
  // a real port.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw_errno(std::string("open ") + name);
  try {
    set_raw_mode(slave, 0, CharFormat{});
  } catch (...) {
    ::close(slave);
    throw;
  }
  ::close(slave);
  return line;
}

LineEnd LineEnd::open_device(const std::string& path, unsigned baud, const CharFormat& format) {
  LineEnd line;
  line.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd_ < 0) throw_errno("open " + path);
  line.path_ = path;
  set_raw_mode(line.fd_, baud, format);
  // Discards bytes queued in either direction before the line was configured.
  tcflush(line.fd_, TCIOFLUSH);
  return line;
}

// Leaving -1 in the source keeps its destructor from closing the descriptor now owned here.
LineEnd::LineEnd(LineEnd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pty_(other.pty_), path_(std::move(other.path_)) {}

LineEnd& LineEnd::operator=(LineEnd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is released first. The self-check keeps a self-move from closing its own
    // line.
    close();
    fd_ = std::exchange(other.fd_, -1);
    pty_ = other.pty_;
    path_ = std::move(other.path_);
  }
  return *this;
}

LineEnd::~LineEnd() {
  close();
}

void LineEnd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Returns up to 32 characters from the 62-symbol alphabet; a larger count is cut to 32.
std::string random_letters(std::size_t count) {
  static const char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[32] = {};
  count = std::min(count, sizeof bytes);
  std::size_t got = 0;
  while (got < count) {
    // getrandom may deliver fewer bytes than asked or fail with EINTR; both cases just loop.
    const ssize_t n = ::getrandom(bytes + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      throw_errno("getrandom");
    }
  }
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += kLetters[bytes[i] % (sizeof kLetters - 1)];
  return text;
}

}  // namespace

void SymLink::point_to(const std::string& target) {
  // With no link path configured there is nothing to do.
  if (link_.empty()) return;
  struct stat st {};
  // A missing entry is fine. An existing one must be a symbolic link owned by the effective user,
  // so a regular file or another user's link is never replaced.
  if (lstat(link_.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      errno = EEXIST;
      throw_errno("refusing to replace " + link_ + ", which is not a symbolic link");
    }
    if (st.st_uid != geteuid()) {
      errno = EPERM;
      throw_errno("refusing to replace " + link_ + ", a link of user " + std::to_string(st.st_uid));
    }
  }
  if (!target_.empty()) {
    // Pointed before: it must still be this object's link.
    char buf[4096];
    const ssize_t n = ::readlink(link_.c_str(), buf, sizeof buf - 1);
    // This also fails when the link has been removed, because readlink then fails.
    if (n < 0 || std::string(buf, static_cast<std::size_t>(n)) != target_) {
      errno = EPERM;
      throw_errno("line taken over: " + link_ + " is no longer the link made for " + target_);
    }
  }
  // The new link's name is unpredictable, and made again while one of that name exists.
  const std::string folder = link_.substr(0, link_.rfind('/') + 1);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = folder + ".prv2sim-" + random_letters(12);
    if (::symlink(target.c_str(), tmp.c_str()) == 0) break;
    // The loop gives up after 101 name clashes, or at once on any other error.
    if (errno != EEXIST || attempt == 100) throw_errno("symlink " + tmp);
  }
  // rename swaps the old link for the new one in a single step, so the path always names one
  // target or the other.
  if (::rename(tmp.c_str(), link_.c_str()) != 0) {
    // errno is saved because unlink may overwrite it before the exception is built.
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("rename " + tmp + " to " + link_);
  }
  target_ = target;
}

void SymLink::remove() {
  if (link_.empty() || target_.empty()) return;
  char buf[4096];
  const ssize_t n = ::readlink(link_.c_str(), buf, sizeof buf - 1);
  // Only a link still pointing at this object's target is deleted; one replaced since is left
  // alone. target_ is cleared either way, so a second call does nothing.
  if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == target_) ::unlink(link_.c_str());
  target_.clear();
}

}  // namespace prv2sim
