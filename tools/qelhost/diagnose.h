// Why a port will not start. After the driver's line start-up fails, qelhost looks at the port
// itself and says in one line what is wrong and what to do: no such device (and the serial
// ports it can see), permission denied (the device's group, and that the user is not in it),
// busy (the program that holds it, where the system shows it), not a serial port, or the line
// settings the port refused. The driver's own log lines stay as they are.
#pragma once

#include <string>
#include <vector>

#include "tools/qelhost/line.h"

namespace qelhost {

// The reason the port of LINE does not start, with what to do; empty when qelhost finds
// nothing wrong with it.
std::string WhyPortFails(const LineOptions& line);

// A warning about a port the driver holds open, or empty: a USB adapter whose latency timer
// stays above 1 ms (the driver could not lower it), which holds every answer back that long.
std::string SlowPort(const std::string& port);

// Which device the driver's port is, taken while it is open (on Linux its device number).
struct PortIdentity {
  bool known = false;
  unsigned long long device = 0;
  long long owner = -1;  // the user the device belongs to (Linux)
};
PortIdentity IdentifyPort(const std::string& port);

// Empty while PORT still leads to the line qelhost started: a device of the user it belonged
// to when it was opened, and for a link qelhost made (OWN_LINK), the link and the device this
// user's. Else what stands behind the name now: the line is taken over, and qelhost stops
// using it. A name that leads nowhere (a line that is down) is no takeover.
std::string TakenOver(const PortIdentity& id, const std::string& port, bool own_link);

// True when the port the driver holds open is lost: the device is gone, its name stands for
// another device now, or (Linux) it opens and locks for qelhost, which it would not while the
// driver held it. Then only closing and reopening the port helps.
bool PortLost(const PortIdentity& id, const std::string& port);

// True when the driver's log lines of a call show a read or write that failed on the device (the
// Windows back-end logs such a call with its error code: "QELPRV: ReadFile on COM5 failed,
// Windows error 22"). An adapter that some Windows drivers keep under its name while the driver
// holds the old handle refuses qelhost's open as busy, as a working port does; its failed calls
// tell it apart. A call cancelled by a close (error 995) does not count.
bool PortCallFailed(const std::vector<std::string>& driver_lines);

// The serial ports this machine shows (ttyUSB0, ttyACM0, ttyS0 with hardware, ...; COM3 on
// Windows), by the names the driver takes.
std::vector<std::string> SerialPorts();

#if !defined(_WIN32)
// The device a port name stands for, as the driver opens it: a name that starts with '/' is a
// path, NUL is /dev/null, any other name is taken under /dev/.
std::string DevicePath(const std::string& port);
#endif

}  // namespace qelhost
