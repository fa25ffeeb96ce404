// Dcb to termios and back, for the POSIX back-end (see posix_dcb.h).
#include "driver/platform/posix_dcb.h"

namespace qel::platform::posix_dcb {

namespace {

// The speed constants of termios that fit a 16-bit rate; B0 for any other rate.
speed_t StandardSpeed(uint32_t baud) {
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
    default:
      return B0;
  }
}

// The character format of termios for a Dcb, or false when termios has none for it (9 data
// bits, one and a half stop bits, an unknown parity).
bool Format(const Dcb& dcb, tcflag_t* cflag) {
  tcflag_t f = 0;
  switch (dcb.ByteSize) {
    case 5:
      f |= CS5;
      break;
    case 6:
      f |= CS6;
      break;
    case 7:
      f |= CS7;
      break;
    case 8:
      f |= CS8;
      break;
    default:
      return false;
  }
  switch (dcb.Parity) {
    case kNoParity:
      break;
    case kOddParity:
      f |= PARENB | PARODD;
      break;
    case kEvenParity:
      f |= PARENB;
      break;
    case kMarkParity:
      f |= PARENB | PARODD | CMSPAR;
      break;
    case kSpaceParity:
      f |= PARENB | CMSPAR;
      break;
    default:
      return false;
  }
  switch (dcb.StopBits) {
    case kOneStopBit:
      break;
    case kTwoStopBits:
      f |= CSTOPB;
      break;
    default:
      return false;
  }
  *cflag = f;
  return true;
}

}  // namespace

bool ToTermios(const Dcb& dcb, termios* t, bool* standard_speed) {
  tcflag_t format = 0;
  if (dcb.BaudRate == 0 || !Format(dcb, &format)) return false;
  cfmakeraw(t);  // no echo, no canonical input, no CR/LF translation, no signal characters
  t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | IMAXBEL);
  // Parity checking: bytes received with a parity or framing error (with any format, also 8N1)
  // and breaks arrive marked, never as plain bytes (see Unmark).
  if (dcb.fParity != 0) t->c_iflag |= INPCK | PARMRK;
  if (dcb.fOutX != 0) t->c_iflag |= IXON;
  if (dcb.fInX != 0) t->c_iflag |= IXOFF;
  if (dcb.fOutX != 0 || dcb.fInX != 0) {
    t->c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t->c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  }
  // HUPCL off: closing the port leaves the modem lines as they are.
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL);
  t->c_cflag |= CREAD | CLOCAL | format;
  if (dcb.fRtsControl == kRtsControlHandshake) t->c_cflag |= CRTSCTS;
  // One byte satisfies a read: with O_NONBLOCK an empty queue then reads as EAGAIN, and a read of
  // 0 bytes means a hang-up.
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  const speed_t standard = StandardSpeed(dcb.BaudRate);
  *standard_speed = standard != B0;
  if (*standard_speed) {
    cfsetispeed(t, standard);
    cfsetospeed(t, standard);
  }
  return true;
}

bool DeviceTook(const termios& now, const termios& wanted, bool modem) {
  const tcflag_t format_bits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  if (modem && (now.c_cflag & format_bits) != (wanted.c_cflag & format_bits)) return false;
  return (now.c_cflag & CRTSCTS) == (wanted.c_cflag & CRTSCTS);
}

uint32_t Unmark(unsigned char* bytes, uint32_t n, uint8_t* state, bool* bad, bool* any_bad) {
  // state: 0 plain bytes, 1 after a 0xFF, 2 after 0xFF 0x00. Each step writes at most as many
  // bytes as it has read, so the bytes are rewritten in place.
  uint32_t out = 0;
  bool any = false;
  const auto put = [&](unsigned char c, bool marked) {
    bytes[out] = c;
    if (bad != nullptr) bad[out] = marked;
    any = any || marked;
    ++out;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char c = bytes[i];
    switch (*state) {
      case 0:
        if (c == 0xFF) {
          *state = 1;
        } else {
          put(c, false);
        }
        break;
      case 1:
        if (c == 0xFF) {
          put(0xFF, false);  // a real 0xFF, doubled
          *state = 0;
        } else if (c == 0x00) {
          *state = 2;
        } else {
          put(c, true);  // no mark the kernel makes: taken as a bad byte
          *state = 0;
        }
        break;
      default:
        put(c, true);  // the byte that came with the error (0x00 for a break)
        *state = 0;
        break;
    }
  }
  if (any_bad != nullptr) *any_bad = any;
  return out;
}

bool SpeedCloseTo(uint32_t actual, uint32_t wanted) {
  // A UART talks to its peer within a few percent; a device that rejects a rate falls back to
  // another one far from it.
  const uint32_t diff = actual > wanted ? actual - wanted : wanted - actual;
  return static_cast<uint64_t>(diff) * 50 <= wanted;
}

Dcb FromTermios(const termios& t, const Dcb& base) {
  Dcb d = base;
  d.fBinary = 1;
  d.fParity = (t.c_iflag & INPCK) != 0 ? 1 : 0;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      d.ByteSize = 5;
      break;
    case CS6:
      d.ByteSize = 6;
      break;
    case CS7:
      d.ByteSize = 7;
      break;
    default:
      d.ByteSize = 8;
      break;
  }
  if ((t.c_cflag & PARENB) == 0) {
    d.Parity = kNoParity;
  } else if ((t.c_cflag & CMSPAR) != 0) {
    d.Parity = (t.c_cflag & PARODD) != 0 ? kMarkParity : kSpaceParity;
  } else {
    d.Parity = (t.c_cflag & PARODD) != 0 ? kOddParity : kEvenParity;
  }
  d.StopBits = (t.c_cflag & CSTOPB) != 0 ? kTwoStopBits : kOneStopBit;
  const bool crtscts = (t.c_cflag & CRTSCTS) != 0;
  d.fOutxCtsFlow = crtscts ? 1 : 0;
  if (crtscts) {
    d.fRtsControl = kRtsControlHandshake;
  } else if (d.fRtsControl == kRtsControlHandshake) {
    d.fRtsControl = kRtsControlEnable;
  }
  d.fOutX = (t.c_iflag & IXON) != 0 ? 1 : 0;
  d.fInX = (t.c_iflag & IXOFF) != 0 ? 1 : 0;
  d.XonChar = static_cast<char>(t.c_cc[VSTART]);
  d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
  return d;
}

}  // namespace qel::platform::posix_dcb
