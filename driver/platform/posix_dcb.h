// The POSIX back-end's translation between the Win32-shaped line settings (Dcb) and termios. No
// device is touched here: posix.cpp reads and applies the termios and drives the modem lines.
#pragma once

#include <termios.h>

#include <cstdint>

#include "driver/platform/platform.h"

namespace qel::platform::posix_dcb {

// Sets t (as tcgetattr gave it) to the settings of dcb: raw input and output, the character
// format, XON/XOFF and CTS/RTS flow control, a read satisfied by one byte, and the speed where
// termios has a constant for it (*standard_speed; otherwise the caller sets the rate itself).
// False, t unchanged, when termios has no form for the settings (no rate, 9 data bits, one and a
// half stop bits, an unknown parity).
bool ToTermios(const Dcb& dcb, termios* t, bool* standard_speed);

// True when the settings the device reports back (now) hold what was asked (wanted): the
// character format (only on a device with modem-control lines; a pseudo-terminal keeps its own)
// and the CTS/RTS flow control.
bool DeviceTook(const termios& now, const termios& wanted, bool modem);

// Where a port checks parity (fParity), ToTermios has the kernel mark each byte received with a
// parity or framing error, or a break, as 0xFF 0x00 x (INPCK and PARMRK), and a real 0xFF then
// arrives as 0xFF 0xFF. Unmark takes the marks out of n bytes read, in place: x for a marked
// byte, 0xFF for a doubled one. A sequence cut at the end of one read is finished by the next
// through *state (0 at the start). bad (when given) receives, for each byte left, whether it came
// marked; *any_bad (when given) whether any did. Returns the count of bytes left.
uint32_t Unmark(unsigned char* bytes, uint32_t n, uint8_t* state, bool* bad, bool* any_bad);

// True when the rate a device runs at is close enough to the rate asked for.
bool SpeedCloseTo(uint32_t actual, uint32_t wanted);

// The Dcb that termios t describes, on top of base (the settings last applied, for the members
// termios has no place for). BaudRate is left as base has it: the rate is read apart.
Dcb FromTermios(const termios& t, const Dcb& base);

}  // namespace qel::platform::posix_dcb
