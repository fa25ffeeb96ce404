// The response check and the controller error texts.
#include "driver/protocol/response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gate_line.h"

namespace qel {
namespace {

using test::LogLine;
using test::Visible;

// S and E are the STX and ETX control bytes. In the last case they wrap a framed "ERROR 13" block,
// and the check yields 0 and logs nothing because the text does not start with ERROR.
const std::string S = "\x02";
const std::string E = "\x03";

// The response check.
struct CheckCase {
  std::string text;
  // The number of bytes the check may look at. At 0 and 4 it sees fewer than the five letters of
  // ERROR, so it returns 0 and logs nothing; at 7 it cuts "ERROR 123" down to 1.
  uint16_t max;
  // The expected return, kept as 16 bits: "ERROR -1" gives 65535, 65536 gives 0, and 2^32 + 13
  // gives 13.
  uint16_t result;
  const char* logged;  // the copy in the message, or nullptr for no message
};

TEST(CheckResponseDataTest, Texts) {
  const std::string stx_block = S + "00ERROR 13\r" + E;
  const CheckCase cases[] = {
      {"ERROR 13\r", 9, 13, "ERROR 13"},
      {"ERROR 13\rmore", 13, 13, "ERROR 13"},
      {"ERROR13", 7, 13, "ERROR13"},
      {"ERROR", 5, 0, "ERROR"},
      {"ERROR 0", 7, 0, "ERROR 0"},
      {"ERRORabc", 8, 0, "ERRORabc"},
      {"ERROR \t+7", 9, 7, "ERROR <0x09>+7"},  // a control byte is named, never logged as it is
      {"Error 13", 8, 0, nullptr},
      {" ERROR 13", 9, 0, nullptr},
      {"\rERROR 13", 9, 0, nullptr},
      {"ERROR 13", 0, 0, nullptr},
      {"ERROR 13", 4, 0, nullptr},
      {"ERROR 123", 7, 1, "ERROR 1"},
      {"ERROR 13", 200, 13, "ERROR 13"},
      {"ERROR -1", 8, 65535, "ERROR -1"},
      {"ERROR 65536", 11, 0, "ERROR 65536"},
      {"ERROR 4294967309", 16, 13, "ERROR 4294967309"},  // 2^32 + 13: the low 16 bits, no clamp
      {stx_block, static_cast<uint16_t>(stx_block.size()), 0, nullptr},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(Visible(c.text) + " max " + std::to_string(c.max));
    // Clearing the log first means the size check counts only this call's message.
    test::ClearLog();
    // "$G" and 7 come back in the logged prefix as "Tag $G" and "QELPRV7".
    EXPECT_EQ(CheckResponseData(c.text.c_str(), c.max, "$G", 7), c.result);
    const std::vector<LogLine> log = test::LoggedLines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], (LogLine{32, std::string("QELPRV7: CheckResponseData() Error: Tag $G, ") +
                                         c.logged}));
    }
  }
}

TEST(CheckResponseDataTest, ShowsTheLineNumberUnsignedAndNeverCopiesMoreThanItHolds) {
  test::ClearLog();
  // Line number 65535 is logged as QELPRV65535, so it is printed unsigned.
  EXPECT_EQ(CheckResponseData("ERROR 41", 8, "@F", 65535), 41);
  const std::string long_text = "ERROR 9" + std::string(150, ' ');
  EXPECT_EQ(CheckResponseData(long_text.c_str(), 200, "@F", 0), 9);
  const std::vector<LogLine> log = test::LoggedLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "QELPRV65535: CheckResponseData() Error: Tag @F, ERROR 41");
  // The text is 157 bytes long and max allows 200, yet only its first 99 bytes reach the message.
  EXPECT_EQ(log[1].text, "QELPRV0: CheckResponseData() Error: Tag @F, " + long_text.substr(0, 99));
}

TEST(ControllerErrorTextTest, EveryRowAndTheDefault) {
  const std::pair<int, const char*> rows[] = {
      {-1, "QELPRV: Illegal header in PLC Response"},
      {13, "Invalid Gate Name"},
      {26, "Illegal Value"},
      {41, "Variable does not exist"},
      {82, "Read Only / Write Only gate"},
      {84, "Nonexistent process image point"},
      {86, "Module Trouble"},
      {87, "I/O Module Not Connected"},
      {89, "Illegal Parameter Name"},
      {0, "ERROR 0"},
      {1, "ERROR 1"},
      {14, "ERROR 14"},
      {88, "ERROR 88"},
      {90, "ERROR 90"},
      {-2, "ERROR -2"},
      {65535, "ERROR 65535"},
      {-2147483647 - 1, "ERROR -2147483648"},
  };
  for (const auto& [number, text] : rows) {
    char out[64];
    // Filling with '#' makes a missing terminator or a stray byte show up in the string
    // comparison.
    std::memset(out, '#', sizeof out);
    // The call returns the buffer it was given. Numbers outside the table, negatives included, are
    // written as "ERROR n".
    EXPECT_EQ(ControllerErrorText(number, out, sizeof out), out);
    EXPECT_STREQ(out, text) << number;
  }
}

TEST(ControllerErrorTextTest, StaysInsideTheCallersBuffer) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // With size 6, "Invalid Gate Name" becomes five characters plus a terminator, and out[6] keeps
  // its '#'.
  ControllerErrorText(13, out, 6);
  EXPECT_STREQ(out, "Inval");
  EXPECT_EQ(out[6], '#');
  ControllerErrorText(-100000, out, 6);
  EXPECT_STREQ(out, "ERROR");
  std::memset(out, '#', sizeof out);
  // With size 0 nothing is written, not even a terminator.
  ControllerErrorText(13, out, 0);
  EXPECT_EQ(out[0], '#');
}

TEST(ControllerErrorTextTest, ReportedNumbersAreSixteenBitsTwosComplement) {
  // The 16 bits are read as two's complement: 0xFFFF is -1 and 0x8000 is -32768.
  EXPECT_EQ(ControllerErrorNumber(0xFFFF), -1);
  EXPECT_EQ(ControllerErrorNumber(13), 13);
  EXPECT_EQ(ControllerErrorNumber(0x8000), -32768);
}

}  // namespace
}  // namespace qel
