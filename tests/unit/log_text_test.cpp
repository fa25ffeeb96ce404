// Outside texts in log lines: control and high bytes named, printable ASCII as it came.
#include "driver/abi/log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/gate/transfer.h"
#include "tests/support/gate_line.h"

namespace qel {
namespace {

TEST(LogTextTest, ControlBytesAreNamed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"$SP", "$SP"},
      {"$SP\r", "$SP<CR>"},
      {"a\nb", "a<LF>b"},
      {"\x02"
       "00"
       "21.5\r\x03",
       "<STX>0021.5<CR><ETX>"},
      {"\x1b[2J\x7f\x01\x1f", "<0x1B>[2J<0x7F><0x01><0x1F>"},
      {"<CR> ~", "<CR> ~"},  // printable ASCII as it is
      // Every byte of 0x80 and above by its code: NEL and CSI break lines and start escapes.
      {"a\x85"
       "b\x9b"
       "2J\x80\xe4\xff",
       "a<0x85>b<0x9B>2J<0x80><0xE4><0xFF>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogText(c.in.c_str()).c_str(), c.out) << c.in;
  }
  // A counted text shows its NUL bytes; a plain one ends at the first.
  EXPECT_STREQ(LogText("a\0b", 3).c_str(), "a<NUL>b");
  EXPECT_STREQ(LogText("a\0b").c_str(), "a");
  // The longest text, every byte at its widest.
  const std::string wide(LogText::kMaxInput, '\x1b');
  EXPECT_EQ(std::string(LogText(wide.c_str()).c_str()).size(), LogText::kMaxInput * 6);
  EXPECT_STREQ(LogText(nullptr).c_str(), "");
}

// A gate name from the host with a line break in it: the refusal names the byte.
TEST(LogTextTest, HostNamesInFailureLinesAreShownSafely) {
  test::GateLine fx;
  float value = 0;
  GateTransfer gate{};
  gate.name = "$A\nB";
  gate.type = kTypeFloat;
  gate.value = &value;
  DriverRequest request{&fx.work, kCmdSingleRead, 1, 0, &gate};
  EXPECT_EQ(SingleRead(&request), kRefused);  // never sent: it would go out as two texts
  EXPECT_EQ(test::LoggedTexts().back(),
            "QELPRV: SingleRead() Tag $A<LF>B: refused: the name holds '=' or a control character");
}

}  // namespace
}  // namespace qel
