// qel_guest_probe: runs inside the test guest, on ports with real kernel drivers behind them
// (8250 on ttyS1, ftdi_sio on ttyUSB0). It applies line settings through the POSIX back-end of
// the driver, as the driver does, and prints on one line what the back-end said and what the
// kernel shows while the port is open: the rate in force, the character format, the modem lines,
// the UART's clock base and an adapter's latency timer. tests/guest/guest.py reads the lines.
//
//   qel_guest_probe set PORT BAUD FORMAT [DTR RTS]   FORMAT like 8N1, 7E2, 5M1; DTR and RTS are
//                                                    the control modes (0 off, 1 on, 2/3 flow)
//   qel_guest_probe excl PORT                        a second open of a port in use
//   qel_guest_probe hold PORT SECONDS                holds the port open through the back-end
//   qel_guest_probe flag PORT                        sets ASYNC_LOW_LATENCY alone (TIOCSSERIAL),
//                                                    to see what the kernel's driver does with it
//
// The kernel's terminal header is used for the reads (termios2), so glibc's <termios.h> is not.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "driver/platform/platform.h"

namespace {

using qel::platform::Dcb;
using qel::platform::Handle;
using qel::platform::kInvalidHandle;

std::string Path(const std::string& port) {
  return port[0] == '/' ? port : "/dev/" + port;
}

// The adapter's latency timer in ms, or -1 where the port has none.
int Latency(const std::string& port) {
  const std::string name = port.substr(port.rfind('/') + 1);
  std::ifstream f("/sys/bus/usb-serial/devices/" + name + "/latency_timer");
  int ms = -1;
  if (!(f >> ms)) return -1;
  return ms;
}

// What the kernel shows of an open port, through a descriptor of the probe's own. It is opened
// before the back-end opens the port, since every open of a terminal raises DTR and RTS.
std::string Shown(int fd, const std::string& port) {
  if (fd < 0) return "shown=none";
  termios2 t{};
  int bits = 0;
  serial_struct ss{};
  char text[256];
  const bool tc = ::ioctl(fd, TCGETS2, &t) == 0;
  const bool modem = ::ioctl(fd, TIOCMGET, &bits) == 0;
  const bool serial = ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
  static const char kSize[] = {'5', '6', '7', '8'};
  const char parity = (t.c_cflag & PARENB) == 0   ? 'N'
                      : (t.c_cflag & CMSPAR) != 0 ? ((t.c_cflag & PARODD) != 0 ? 'M' : 'S')
                      : (t.c_cflag & PARODD) != 0 ? 'O'
                                                  : 'E';
  std::snprintf(text, sizeof text,
                "speed=%u format=%c%c%c dtr=%d rts=%d base=%d low_latency=%d latency=%d",
                tc ? t.c_ospeed : 0, kSize[(t.c_cflag & CSIZE) >> 4], parity,
                (t.c_cflag & CSTOPB) != 0 ? '2' : '1', modem ? (bits & TIOCM_DTR) != 0 : -1,
                modem ? (bits & TIOCM_RTS) != 0 : -1, serial ? ss.baud_base : -1,
                serial ? (ss.flags & ASYNC_LOW_LATENCY) != 0 : -1, Latency(port));
  return text;
}

int Set(int argc, char** argv) {
  if (argc < 5 || std::strlen(argv[4]) != 3) return 64;
  const std::string port = argv[2];
  const char* format = argv[4];
  Dcb d{};
  d.DCBlength = sizeof d;
  d.BaudRate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  d.fBinary = 1;
  d.ByteSize = static_cast<uint8_t>(format[0] - '0');
  const char* parities = "NOEMS";
  const char* p = std::strchr(parities, format[1]);
  d.Parity = static_cast<uint8_t>(p != nullptr ? p - parities : 9);
  d.StopBits = format[2] == '2' ? qel::platform::kTwoStopBits : qel::platform::kOneStopBit;
  d.fDtrControl = argc > 5 ? std::atoi(argv[5]) & 3 : qel::platform::kDtrControlEnable;
  d.fRtsControl = argc > 6 ? std::atoi(argv[6]) & 3 : qel::platform::kRtsControlEnable;
  const auto& ops = qel::platform::Native();
  const int fd = ::open(Path(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const Handle h = ops.open(port.c_str());
  if (h == kInvalidHandle) {
    std::printf("PROBE set %s %u %s open=0\n", port.c_str(), d.BaudRate, format);
    return 1;
  }
  const bool ok = ops.set_comm_state(h, &d);
  const std::string open_state = Shown(fd, port);
  ops.close(h);
  if (fd >= 0) ::close(fd);
  std::printf("PROBE set %s %u %s open=1 ok=%d %s after_close_latency=%d\n", port.c_str(),
              d.BaudRate, format, ok ? 1 : 0, open_state.c_str(), Latency(port));
  return 0;
}

int Exclusive(int argc, char** argv) {
  if (argc < 3) return 64;
  const auto& ops = qel::platform::Native();
  const Handle first = ops.open(argv[2]);
  const Handle second = ops.open(argv[2]);
  std::printf("PROBE excl %s first=%d second=%d\n", argv[2], first != kInvalidHandle ? 1 : 0,
              second != kInvalidHandle ? 1 : 0);
  if (second != kInvalidHandle) ops.close(second);
  if (first != kInvalidHandle) ops.close(first);
  return 0;
}

int Hold(int argc, char** argv) {
  if (argc < 4) return 64;
  const auto& ops = qel::platform::Native();
  const Handle h = ops.open(argv[2]);
  std::printf("PROBE hold %s open=%d\n", argv[2], h != kInvalidHandle ? 1 : 0);
  std::fflush(stdout);
  ::sleep(static_cast<unsigned>(std::atoi(argv[3])));
  if (h != kInvalidHandle) ops.close(h);
  return 0;
}

int Flag(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string port = argv[2];
  const int fd = ::open(Path(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  serial_struct ss{};
  const bool got = fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
  ss.flags |= ASYNC_LOW_LATENCY;
  const bool set = got && ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
  const std::string shown = Shown(fd, port);
  ss.flags &= ~ASYNC_LOW_LATENCY;
  if (set) (void)::ioctl(fd, TIOCSSERIAL, &ss);
  if (fd >= 0) ::close(fd);
  std::printf("PROBE flag %s set=%d %s\n", port.c_str(), set ? 1 : 0, shown.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "set") == 0) return Set(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "excl") == 0) return Exclusive(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "flag") == 0) return Flag(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) return Hold(argc, argv);
  std::fprintf(stderr,
               "usage: qel_guest_probe set PORT BAUD FORMAT [DTR RTS] | excl PORT | hold PORT "
               "SECONDS | flag PORT\n");
  return 64;
}
