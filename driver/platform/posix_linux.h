// Linux terminal interfaces that glibc's <termios.h> does not offer: any line speed (the
// termios2 interface with BOTHER), the RS-485 mode of a UART, and what the hardware really runs
// where the terminal settings say otherwise. They live in their own file because the kernel's
// terminal header clashes with glibc's.
#pragma once

#include <cstdint>

namespace qel::platform::linux_tty {

// Sets both line speeds to any rate in bit/s. False when the device will not take the call.
bool SetSpeed(int fd, uint32_t baud);

// The output speed in force, in bit/s, whatever way it was set.
bool GetSpeed(int fd, uint32_t* baud);

// The rate the hardware runs at when the driver reports `speed`, where the driver says how it
// gets there: a UART divides its clock (baud_base, from TIOCGSERIAL) by a whole number, so it
// runs at baud_base / round(baud_base / speed) whatever rate the settings show (a 16550 asked
// for 50000 runs at 57600 and the 8250 driver still reports 50000). 0 when no divisor its
// register holds reaches the rate (a 16550 at 1 baud; an FTDI adapter below 183 baud): the
// driver writes such a divisor cut short. False when the driver does not say (a
// pseudo-terminal, most USB adapters).
bool RunningSpeed(int fd, uint32_t speed, uint32_t* running);

// baud_base / round(baud_base / speed), or 0 when that divisor is 0 or above max_divisor: the
// rate of a UART with that clock asked for speed.
uint32_t DividedSpeed(uint32_t baud_base, uint32_t speed, uint32_t max_divisor);

// The largest divisor of a UART's clock (baud_base): 65535, the 16 bits of a 16550's divisor
// latch, or 131071 on an FTDI adapter (a 14-bit divisor of 3 MHz and eighths of it, baud_base
// 24 MHz).
uint32_t MaxDivisor(int fd);

// False when the port's kernel driver keeps a number of data bits in the settings without
// applying it: ftdi_sio keeps 5 and tells the chip 0 (FTDI chips have 7 or 8).
bool DriverAppliesDataBits(int fd, uint32_t data_bits);

// A USB adapter's latency timer: an FTDI chip holds received bytes up to its timer (16 ms by
// default) before it sends them on, about 16 ms on every answer. What LowLatency changed, for
// LatencyRestore to put back.
struct LatencySaved {
  int timer = -1;         // the timer found (ms), when it was lowered through sysfs; else -1
  bool flag_set = false;  // ASYNC_LOW_LATENCY was set through TIOCSSERIAL
};

// Asks a port with a latency timer (an FTDI adapter) for low latency: ASYNC_LOW_LATENCY through
// TIOCSSERIAL (which anybody may set, and which ftdi_sio takes as a timer of 1 ms), then, where
// the timer still reads above 1 ms, the timer in sysfs when this process may write it. Other
// ports are left as they are.
void LowLatency(int fd, LatencySaved* saved);

// Puts back what LowLatency changed.
void LatencyRestore(int fd, const LatencySaved& saved);

// The latency timer of the adapter behind fd in ms; -1 where it has none.
int LatencyTimer(int fd);

enum class Rs485 { kOn, kUnsupported, kFailed };

// The device's RS-485 settings as found, to be put back later.
struct Rs485Saved {
  uint32_t words[8];
};

// Switches the device to RS-485 mode with RTS raised only while bytes are sent. *changed tells
// whether anything was changed (then *before holds what to put back); a device already in that
// mode is left as it is.
Rs485 RtsWhileSending(int fd, bool* changed, Rs485Saved* before);

// Puts back the RS-485 settings found before.
void Rs485Restore(int fd, const Rs485Saved& before);

// The line error counters of a UART (TIOCGICOUNT), counted since the device was set up; an
// overrun of the driver's own buffer counts as an overrun. False when the device keeps none (a
// pseudo-terminal; some USB adapters).
struct LineCounters {
  uint32_t parity;
  uint32_t framing;
  uint32_t overrun;
  uint32_t brk;
};
bool GetLineCounters(int fd, LineCounters* counters);

}  // namespace qel::platform::linux_tty
