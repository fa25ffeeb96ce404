// The rate a UART really runs at, which the POSIX back-end checks beside the rate its driver
// reports: the UART's clock over a whole divisor. A pseudo-terminal has no clock and takes any
// rate. (The same checks on real 8250 and ftdi_sio ports run in the guest suites.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "driver/platform/posix_dcb.h"
#include "driver/platform/posix_linux.h"

namespace qel::platform {
namespace {

TEST(HardwareRate, UartRunsAtItsClockOverAWholeDivisor) {
  struct Case {
    uint32_t base, max_divisor, asked, runs;
    bool close;  // within the 2 % the back-end allows
  };
  constexpr uint32_t k16550 = 65535;  // the 16 bits of its divisor latch
  constexpr uint32_t kFtdi = 131071;  // 14 bits of 3 MHz and eighths: baud_base 24 MHz
  const Case cases[] = {
      {115200, k16550, 9600, 9600, true},
      {115200, k16550, 38400, 38400, true},
      {115200, k16550, 57600, 57600, true},
      {115200, k16550, 50000, 57600, false},  // +15 %
      {115200, k16550, 56000, 57600, false},  // +2.9 %
      {115200, k16550, 65535, 57600, false},  // -12 %
      {115200, k16550, 300, 300, true},
      {115200, k16550, 110, 110, true},
      {115200, k16550, 2, 2, true},   // divisor 57600
      {115200, k16550, 1, 0, false},  // divisor 115200: more than 16 bits
      {115200, k16550, 200000, 115200, false},
      {115200, k16550, 300000, 0, false},  // no divisor reaches it
      {921600, k16550, 56000, 57600, false},
      {24000000, kFtdi, 50000, 50000, true},
      {24000000, kFtdi, 65535, 65573, true},
      {24000000, kFtdi, 300, 300, true},
      {24000000, kFtdi, 184, 183, true},  // 183.996
      {24000000, kFtdi, 150, 0, false},   // below 183 baud
      {24000000, kFtdi, 110, 0, false},
  };
  for (const Case& c : cases) {
    const uint32_t runs = linux_tty::DividedSpeed(c.base, c.asked, c.max_divisor);
    EXPECT_EQ(runs, c.runs) << c.base << " asked " << c.asked;
    EXPECT_EQ(posix_dcb::SpeedCloseTo(runs, c.asked), c.close) << c.base << " asked " << c.asked;
  }
}

TEST(HardwareRate, PseudoTerminalSaysNothing) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  uint32_t runs = 0;
  EXPECT_FALSE(linux_tty::RunningSpeed(slave, 50000, &runs));
  EXPECT_TRUE(linux_tty::DriverAppliesDataBits(slave, 5));
  close(slave);
  close(master);
}

}  // namespace
}  // namespace qel::platform
