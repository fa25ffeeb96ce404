// Which names the Win32 back-end opens through the device path ("\\.\COM10"): the rule at its
// edges. (The rule is plain text work, so it is checked on every platform.)
#include "driver/platform/com_names.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(ComNamesTest, DevicePathFromComTenOn) {
  struct Case {
    const char* name;
    bool device_path;
  };
  const Case cases[] = {
      {"COM1", false},
      {"COM9", false},
      {"COM10", true},
      {"com12", true},
      {"CoM99", true},
      {"COM256", true},
      {"COM", false},
      {"COM0", false},
      {"COM09", false},
      {"COM010", true},
      {"COM1A", false},
      {"COMX", false},
      {"COM 10", false},
      {"CON", false},
      {"COM99999999999", true},  // no overflow
      {"\\\\.\\COM10", false},   // a device path already: as given
      {"", false},
      {"C", false},
      {"NUL", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHighComPort(c.name), c.device_path) << c.name;
}

}  // namespace
}  // namespace qel::platform
