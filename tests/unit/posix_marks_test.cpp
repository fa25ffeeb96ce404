// The POSIX back-end's unmarking of what a terminal with PARMRK delivers: 0xFF 0x00 x is a byte x
// received with a line error, 0xFF 0xFF a real 0xFF; a mark cut between two reads is finished by
// the next.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/platform/posix_dcb.h"
#include "tests/support/gate_line.h"

namespace qel::platform {
namespace {

TEST(PosixMarksTest, MarksAreTakenOutAndTheirBytesFlagged) {
  struct Case {
    std::vector<std::string> reads;  // what the terminal delivers, read by read
    std::string out;                 // the bytes handed out
    std::string bad;                 // per byte out: 'x' came marked, '.' did not
  };
  const Case cases[] = {
      {{"AB\r"}, "AB\r", "..."},
      {{std::string("A\xff\xff"
                    "B",
                    4)},
       "A\xff"
       "B",
       "..."},
      {{std::string("A\xff\x00"
                    "BC",
                    5)},
       "ABC",
       ".x."},
      {{std::string("\xff\x00\x00", 3)}, std::string(1, '\0'), "x"},  // a break
      {{std::string("\xff\x00\xff", 3)}, "\xff", "x"},                // a marked 0xFF
      // Cut after the 0xFF and after the 0x00 of a mark, and inside a doubled 0xFF.
      {{"A\xff", std::string("\x00"
                             "B",
                             2)},
       "AB",
       ".x"},
      {{std::string("A\xff\x00", 3), "BC"}, "ABC", ".x."},
      {{"A\xff",
        "\xff"
        "B"},
       "A\xff"
       "B",
       "..."},
      {{"\xff", "", "\xff"}, "\xff", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Visible(c.out));
    uint8_t state = 0;
    std::string out;
    std::string bad;
    for (const std::string& read : c.reads) {
      std::string bytes = read;
      bool flags[64] = {};
      bool any = false;
      const uint32_t n =
          posix_dcb::Unmark(reinterpret_cast<unsigned char*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()), &state, flags, &any);
      out += bytes.substr(0, n);
      bool seen = false;
      for (uint32_t i = 0; i < n; ++i) {
        bad += flags[i] ? 'x' : '.';
        seen = seen || flags[i];
      }
      EXPECT_EQ(any, seen);
    }
    EXPECT_EQ(test::Visible(out), test::Visible(c.out));
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(state, 0);
  }
}

TEST(PosixMarksTest, ParityCheckingTurnsMarkingOn) {
  for (const uint32_t parity_check : {0u, 1u}) {
    Dcb d{};
    d.BaudRate = 9600;
    d.ByteSize = 8;
    d.fParity = parity_check;
    termios t{};
    bool standard = false;
    ASSERT_TRUE(posix_dcb::ToTermios(d, &t, &standard));
    EXPECT_EQ((t.c_iflag & (INPCK | PARMRK)) != 0, parity_check != 0);
    EXPECT_EQ(t.c_iflag & (IGNPAR | ISTRIP | IGNBRK | BRKINT), 0u);  // a break comes marked
    EXPECT_EQ(posix_dcb::FromTermios(t, d).fParity, parity_check);
  }
}

}  // namespace
}  // namespace qel::platform
#endif
