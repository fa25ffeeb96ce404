/*
 * Explains in plain words why a serial port cannot be used, and watches a port for loss or
 * takeover. Each function has a Windows and a Linux body, chosen by _WIN32. WhyPortFails opens the
 * port itself and checks existence, kind, access and then the line settings, returning the first
 * problem or an empty string; SerialPorts supplies its list of ports on hand. IdentifyPort records
 * a port's device and owner once, and PortLost and TakenOver later test the port's name against
 * that record. PortCallFailed scans the driver's log lines for failed port calls.
 */
#include "tools/qelhost/diagnose.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#endif

namespace qelhost {

// True when a driver log line reports a failed ReadFile or WriteFile with a Windows error code.
// The code is the text after " failed, Windows error ", which is 23 characters long, hence code +
// 23. A line whose remaining text is exactly 995 is passed over, and a line without that phrase
// does not count.
bool PortCallFailed(const std::vector<std::string>& driver_lines) {
  for (const std::string& l : driver_lines) {
    for (const char* call : {"QELPRV: ReadFile on ", "QELPRV: WriteFile on "}) {
      const auto at = l.find(call);
      if (at == std::string::npos) continue;
      const auto code = l.find(" failed, Windows error ", at);
      // A call that a close cancelled (995) says nothing of the device.
      if (code != std::string::npos && l.compare(code + 23, std::string::npos, "995") != 0) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// Indexed by the stored parity code 0 .. 4: none, odd, even, mark, space.
const char kParityLetter[] = {'N', 'O', 'E', 'M', 'S'};

// "9600 baud 8N1"
std::string FormatOf(const LineOptions& line) {
  std::string text = std::to_string(line.baud) + " baud " + std::to_string(line.data_bits);
  text += line.parity < 5 ? kParityLetter[line.parity] : '?';
  // stop_bits holds the stored code, so 2 prints as 2, 1 as 1.5 and 0 as 1. A parity past 4 prints
  // as "?". Baud 19200, 7 bits, parity 2 and code 2 give "19200 baud 7E2".
  text += line.stop_bits == 2 ? "2" : line.stop_bits == 1 ? "1.5" : "1";
  return text;
}

// A suffix for not-found messages that starts with "; " so it reads on from the sentence before.
// It lists what SerialPorts finds at this moment, such as "; serial ports here: ttyS0, ttyUSB0".
std::string PortsHint() {
  const std::vector<std::string> ports = SerialPorts();
  if (ports.empty()) return "; this machine shows no serial port (is the adapter plugged in?)";
  std::string text = "; serial ports here: ";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i == 0 ? "" : ", ") + ports[i];
  return text;
}

}  // namespace

#if defined(_WIN32)

namespace {

std::string SystemText(DWORD error) {
  char text[256] = {};
  // Takes the system's text for ERROR into a 256-byte buffer and trims the trailing line break and
  // full stop FormatMessageA adds, then appends the number. When no text is found, the result is
  // just " (error N)".
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s + " (error " + std::to_string(error) + ")";
}

}  // namespace

std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports;
  std::vector<char> names(65536);
  // With no device name, QueryDosDeviceA fills NAMES with every DOS device name, each ending in a
  // NUL, with an empty name ending the list. The loop steps name by name and keeps only "COM"
  // followed by at least one character and nothing but digits: COM3 stays, COM and COMX go.
  const DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (DWORD i = 0; i < n && names[i] != '\0';
       i += static_cast<DWORD>(std::strlen(&names[i])) + 1) {
    const std::string name = &names[i];
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
      ports.push_back(name);
    }
  }
  // Shorter names sort first, so COM2 comes before COM10.
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return ports;
}

std::string WinPath(const std::string& port) {
  return port.rfind("\\\\.\\", 0) == 0 ? port : "\\\\.\\" + port;
}

// Windows has no latency-timer check here, so there is never a message.
std::string SlowPort(const std::string&) {
  return {};
}

// On Windows only whether a port was named is recorded; PortLost then probes by opening the port.
PortIdentity IdentifyPort(const std::string& port) {
  PortIdentity id;
  id.known = !port.empty();
  return id;
}

// There is no link or owner to compare on Windows, so no takeover is ever reported.
std::string TakenOver(const PortIdentity&, const std::string&, bool) {
  return {};
}

// Wine lets a second open of a COM port succeed, where Windows refuses it.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool PortLost(const PortIdentity& id, const std::string& port) {
  if (!id.known) return false;
  // The driver holds its port for exclusive use, so an open by qelhost is refused as busy while
  // the driver's handle is on the device. A port that opens is not the one the driver holds: the
  // adapter was pulled out and put back, and the driver's handle is on the device that went
  // (under Wine, which does not refuse a second open, that tells nothing).
  HANDLE h = CreateFileA(WinPath(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // The probe handle is closed at once, so the port is not kept from anyone.
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return !UnderWine();
  }
  // Any other refusal, busy or access denied included, is taken to mean the driver still holds the
  // port.
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_DEV_NOT_EXIST || error == ERROR_DEVICE_REMOVED;
}

std::string WhyPortFails(const LineOptions& line) {
  const std::string& port = line.port;
  const std::string path = WinPath(port);
  // Opens with share mode 0, as for exclusive use. Windows refuses a COM port another handle holds
  // with ERROR_ACCESS_DENIED, so that error is reported as busy, together with a sharing
  // violation.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return "no such port: " + port + PortsHint();
    }
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      return "busy: another program has " + port +
             " open (Windows gives a port to one program at a time); close it there";
    }
    return "cannot open " + port + ": " + SystemText(error);
  }
  std::string why;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // GetCommState fails on a handle that is no comm device, which separates serial ports from other
  // names that open. The stored parity and stop-bit codes are DCB values, so they go in unchanged.
  // SetCommState then refuses what the port cannot take, and an empty result means nothing was
  // found wrong.
  if (!GetCommState(h, &dcb)) {
    why = port + " is no serial port: " + SystemText(GetLastError());
  } else {
    dcb.BaudRate = line.baud;
    dcb.ByteSize = static_cast<BYTE>(line.data_bits);
    dcb.Parity = static_cast<BYTE>(line.parity);
    dcb.StopBits = static_cast<BYTE>(line.stop_bits);
    if (!SetCommState(h, &dcb)) {
      why = "the port refused the line settings " + FormatOf(line) + ": " +
            SystemText(GetLastError());
    }
  }
  CloseHandle(h);
  return why;
}

#else

namespace {

std::string Errno(int error) {
  return std::strerror(error);
}

// "crw-rw----"
std::string ModeText(const struct stat& st) {
  std::string text = S_ISCHR(st.st_mode) ? "c" : S_ISDIR(st.st_mode) ? "d" : "-";
  const char* const kBits = "rwxrwxrwx";
  // Shifting 0400 right by i walks the nine permission bits from owner read to others execute.
  // Mode 0660 on a character device gives crw-rw----.
  for (int i = 0; i < 9; ++i) text += (st.st_mode & (0400u >> i)) != 0 ? kBits[i] : '-';
  return text;
}

bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  // getgroups(0, nullptr) returns the number of supplementary groups and sizes the vector. The
  // effective group is tested first because that list need not contain it.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  // Falls back to the number when the group database has no entry.
  return g != nullptr ? g->gr_name : "group " + std::to_string(gid);
}

// The processes other than this one that hold the device open: "qelhost (pid 1234)".
std::string Holders(dev_t device) {
  std::string found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string self = std::to_string(getpid());
  // Scans every all-digit /proc entry except this process. stat follows each fd link to the file
  // it opens, and a character device with the same st_rdev marks the process. A process whose fd
  // folder cannot be opened is skipped without a word, so an empty result does not prove there is
  // no holder.
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool holds = false;
    while (const dirent* fd = readdir(dir)) {
      struct stat st {};
      if (fd->d_name[0] != '.' && stat((fds + "/" + fd->d_name).c_str(), &st) == 0 &&
          S_ISCHR(st.st_mode) && st.st_rdev == device) {
        holds = true;
        break;
      }
    }
    closedir(dir);
    if (!holds) continue;
    std::string name;
    // comm holds the command name; when it cannot be read, the process is named "a program".
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
    found +=
        (found.empty() ? "" : ", ") + (name.empty() ? "a program" : name) + " (pid " + pid + ")";
  }
  closedir(proc);
  return found;
}

std::string Busy(const std::string& path, const struct stat& st) {
  const std::string holders = Holders(st.st_rdev);
  return "busy: " + path + " is held by " +
         (holders.empty() ? std::string("another program (the system does not show which)")
                          : holders) +
         "; stop it, or use another port";
}

std::string PermissionDenied(const std::string& path, const struct stat& st) {
  const std::string group = GroupName(st.st_gid);
  const std::string mode = ModeText(st);
  // Three cases are tried in order. If the group lacks read or write, only the owner can open the
  // device. If the group has both and the user is in it, the user is still refused. Otherwise the
  // user is not in the group, and the message gives the usermod advice.
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    return "permission denied: " + path + " (" + mode + ", group " + group +
           ") is open to its owner only; give it to a group you are in (a udev rule with "
           "GROUP=\"dialout\", MODE=\"0660\")";
  }
  if (InGroup(st.st_gid)) {
    return "permission denied: " + path + " (" + mode + ", group " + group +
           ") is not open to you although you are in " + group;
  }
  return "permission denied: " + path + " belongs to group " + group + " (" + mode +
         ") and you are not in it: sudo usermod -aG " + group + " \"$USER\", then log in again";
}

// The kernel driver behind an open terminal ("serial8250", "ftdi_sio"); empty where none shows.
std::string KernelDriver(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  // /sys/dev/char/MAJOR:MINOR/device/driver is a link to the driver's folder, and its last path
  // component is the driver's name. A link that cannot be read gives an empty name.
  const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev)) + "/device/driver";
  char target[256] = {};
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  const std::string path(target, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

// What the hardware does where the settings read back say otherwise: a UART runs at its clock
// over a whole divisor, and ftdi_sio keeps 5 data bits without applying them.
std::string HardwareRefuses(int fd, const LineOptions& line) {
  const std::string driver = KernelDriver(fd);
  serial_struct ss{};
  // Checked only where TIOCGSERIAL reports a base rate. The divisor is base/baud rounded to the
  // nearest whole number: base 115200 at 9600 baud gives (115200 + 4800) / 9600 = 12, which runs
  // exactly at 9600.
  if (line.baud > 0 && ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.baud_base > 0) {
    // A 16550's divisor latch has 16 bits; an FTDI adapter divides 3 MHz by 14 bits and eighths.
    const long long most = driver == "ftdi_sio" ? 131071 : 65535;
    const long long base = ss.baud_base;
    const long long divisor = (base + line.baud / 2) / line.baud;
    // The divisor is 0 only when the asked rate is more than twice the base.
    if (divisor == 0) {
      return "the port cannot run at " + std::to_string(line.baud) + " baud (its UART runs at " +
             std::to_string(base) + " baud at the most)";
    }
    // The lowest reachable rate is base/most + 1; with base 115200 and most 65535 that is 2.
    if (divisor > most) {
      return "the port cannot run at " + std::to_string(line.baud) + " baud (its UART divides " +
             std::to_string(base) + " by at most " + std::to_string(most) + ": " +
             std::to_string(base / most + 1) + " baud and up)";
    }
    const long long runs = base / divisor;
    // A rate more than 2% off is refused (the difference times 50 exceeds the asked rate).
    // Example: 7000 baud on base 115200 gives divisor 16 and a run rate of 7200. Since 200 * 50 =
    // 10000 > 7000, it is refused, and the message offers 6776, 7200 and 7680.
    if (std::llabs(runs - static_cast<long long>(line.baud)) * 50 > line.baud) {
      return "the port runs at " + std::to_string(runs) + " baud when asked for " +
             std::to_string(line.baud) + " (its UART divides " + std::to_string(base) +
             " by whole numbers; rates near it: " + std::to_string(base / (divisor + 1)) + ", " +
             std::to_string(runs) +
             (divisor > 1 ? ", " + std::to_string(base / (divisor - 1)) : std::string()) + ")";
    }
  }
  if (driver == "ftdi_sio" && line.data_bits != 7 && line.data_bits != 8) {
    return "the port does not take " + std::to_string(line.data_bits) +
           " data bits (an FTDI adapter has 7 or 8; ftdi_sio keeps the setting without "
           "applying it)";
  }
  return {};
}

// Tries the line's settings on an open port and says which one it does not keep.
std::string RefusedSetting(int fd, const LineOptions& line) {
  // Code 1 means 1.5 stop bits, which termios cannot express, so it is refused before the port is
  // touched.
  if (line.stop_bits == 1) {
    return "the line settings " + FormatOf(line) +
           " cannot be had: a Linux serial port has 1 or 2 stop bits, not 1.5";
  }
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return {};
  termios t = saved;
  // Starts from the port's settings made raw, clears the size, stop and parity bits, and sets the
  // ones asked for. Data bits outside 5..8 fall back to CS8, and a parity past 4 falls back to
  // none. kParity follows the stored codes; CMSPAR turns odd into mark and even into space.
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  static const tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= line.data_bits >= 5 && line.data_bits <= 8 ? kSize[line.data_bits - 5] : CS8;
  static const tcflag_t kParity[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR,
                                     PARENB | CMSPAR};
  t.c_cflag |= line.parity < 5 ? kParity[line.parity] : 0;
  if (line.stop_bits == 2) t.c_cflag |= CSTOPB;
  std::string why;
  termios got{};
  // The kernel may accept tcsetattr yet keep only some bits, so the settings are read back and
  // compared field by field, and the first mismatch is reported.
  if (tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &got) != 0) {
    why = "the port refused the line settings " + FormatOf(line) + " (" + Errno(errno) + ")";
  } else if ((got.c_cflag & CSIZE) != (t.c_cflag & CSIZE)) {
    why = "the port does not take " + std::to_string(line.data_bits) + " data bits";
  } else if ((got.c_cflag & (PARENB | PARODD | CMSPAR)) !=
             (t.c_cflag & (PARENB | PARODD | CMSPAR))) {
    why = "the port does not take the parity " + std::string(1, kParityLetter[line.parity]);
  } else if ((got.c_cflag & CSTOPB) != (t.c_cflag & CSTOPB)) {
    why = "the port does not take 2 stop bits";
  }
  // HardwareRefuses looks further only when the read-back agrees. Either way, the saved settings
  // are put back so the probe leaves the port as it found it.
  if (why.empty()) why = HardwareRefuses(fd, line);
  tcsetattr(fd, TCSANOW, &saved);
  return why;
}

}  // namespace

std::string SlowPort(const std::string& port) {
  struct stat st {};
  // Reads the latency_timer attribute of the device the name leads to. A missing file, an
  // unreadable value, or a timer of 1 ms or less gives no message.
  if (port.empty() || stat(DevicePath(port).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  const std::string file = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev)) + "/device/latency_timer";
  int ms = -1;
  if (!(std::ifstream(file) >> ms) || ms <= 1) return {};
  return "the adapter's latency timer stays at " + std::to_string(ms) +
         " ms (the driver could not lower it): every answer comes up to " + std::to_string(ms) +
         " ms late; a udev rule that writes 1 to " + file + " lets it run at the wire";
}

PortIdentity IdentifyPort(const std::string& port) {
  PortIdentity id;
  struct stat st {};
  // stat follows a link, so DEVICE is the device the name leads to at this moment. For a missing
  // name or one that is no character device, the record stays unknown and PortLost reports
  // nothing.
  if (!port.empty() && stat(DevicePath(port).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    id.known = true;
    id.device = st.st_rdev;
    id.owner = st.st_uid;
  }
  return id;
}

std::string TakenOver(const PortIdentity& id, const std::string& port, bool own_link) {
  const std::string path = DevicePath(port);
  const long long me = geteuid();
  // With OWN_LINK, the name is a link qelhost made. It must still exist, still be a link and still
  // belong to the effective user, and the device it leads to must belong to that user too. Without
  // OWN_LINK, the device must belong to the owner IdentifyPort recorded. A target that cannot be
  // stat'ed gives no message.
  if (own_link) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) return path + " is gone";
    if (!S_ISLNK(link.st_mode)) return path + " is no longer the link qelhost made";
    if (link.st_uid != me)
      return path + " is a link of user " + std::to_string(link.st_uid) + " now";
  } else if (!id.known) {
    return {};
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  if (!S_ISCHR(st.st_mode)) return path + " leads to something that is no device now";
  const long long owner = own_link ? me : id.owner;
  if (st.st_uid != owner) {
    return path + " leads to a device of user " + std::to_string(st.st_uid) + " now, not of user " +
           std::to_string(owner);
  }
  return {};
}

bool PortLost(const PortIdentity& id, const std::string& port) {
  if (!id.known) return false;
  const std::string path = DevicePath(port);
  struct stat now {};
  // The device went away, or the name stands for another device now (a link re-pointed).
  if (stat(path.c_str(), &now) != 0 || !S_ISCHR(now.st_mode) || now.st_rdev != id.device) {
    return true;
  }
  // The driver holds its port open and locked. A device that opens and locks for qelhost is
  // not the one the driver holds: it came back (an adapter put in again) after the driver's
  // copy was lost.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // An open refused with a gone-device error means the port is lost. Any other refusal, such as
  // busy or permission denied, is taken as the port still being held.
  if (fd < 0) return errno == ENOENT || errno == ENXIO || errno == ENODEV || errno == EIO;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing drops the lock, so the probe keeps nothing.
  close(fd);
  return free;
}

// ttyUSB0 gives /dev/ttyUSB0, pts/3 gives /dev/pts/3, and /tmp/qel1 stays as it is; NUL stands for
// /dev/null.
std::string DevicePath(const std::string& port) {
  if (port == "NUL") return "/dev/null";
  if (!port.empty() && port[0] == '/') return port;
  return "/dev/" + port;
}

std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports;
  DIR* dev = opendir("/dev");
  if (dev == nullptr) return ports;
  while (const dirent* entry = readdir(dev)) {
    const std::string name = entry->d_name;
    // Names in /dev are taken by prefix alone: USB, ACM, AMA and rfcomm ports.
    if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0 ||
        name.rfind("ttyAMA", 0) == 0 || name.rfind("rfcomm", 0) == 0) {
      ports.push_back(name);
    } else if (name.rfind("ttyS", 0) == 0) {
      // Every machine has ttyS0 .. ttyS31; only those with a UART behind them count.
      std::string type;
      // A ttyS port's sysfs type reads 0 when no UART is behind it. A type that cannot be read
      // also drops the port.
      std::getline(std::ifstream("/sys/class/tty/" + name + "/type"), type);
      if (!type.empty() && type != "0") ports.push_back(name);
    }
  }
  closedir(dev);
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::string WhyPortFails(const LineOptions& line) {
  const std::string path = DevicePath(line.port);
  struct stat st {};
  // Works from the name to the line: stat, the kind of file, open, the terminal check, the lock,
  // then the settings. It returns the first problem, and an empty result means nothing was found
  // wrong.
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    struct stat link {};
    // stat fails with ENOENT on a dangling link while lstat still sees the link, so the message
    // can name the missing target.
    if (error == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char target[256] = {};
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      return "the link " + path + " points to " + std::string(target, n > 0 ? n : 0) +
             ", which does not exist" + PortsHint();
    }
    if (error == ENOENT) return "no such device: " + path + PortsHint();
    return "cannot reach " + path + ": " + Errno(error);
  }
  if (S_ISDIR(st.st_mode)) return path + " is a folder, not a serial port";
  if (S_ISREG(st.st_mode)) return path + " is a regular file, not a serial port";
  if (!S_ISCHR(st.st_mode)) return path + " is not a device, so not a serial port";
  // O_NONBLOCK keeps open from waiting for carrier, and O_NOCTTY keeps the port from becoming the
  // controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) return PermissionDenied(path, st);
    if (error == EBUSY) return Busy(path, st);
    if (error == ENXIO || error == ENODEV || error == EIO) {
      return "the device behind " + path + " does not answer (" + Errno(error) +
             "): is the adapter plugged in, its driver loaded?" + PortsHint();
    }
    return "cannot open " + path + ": " + Errno(error);
  }
  std::string why;
  termios t{};
  // tcgetattr fails on a device that is no terminal. A failed non-blocking flock means another
  // process holds the lock, which is reported like EBUSY.
  if (tcgetattr(fd, &t) != 0) {
    why = path + " is not a serial port (a device that is no terminal)";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = Busy(path, st);
  } else {
    why = RefusedSetting(fd, line);
  }
  close(fd);
  return why;
}

#endif

}  // namespace qelhost
