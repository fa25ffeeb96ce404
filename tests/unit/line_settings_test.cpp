// The line settings file: its name from the line number, its lines and pieces, the one key and
// its number rules, the log lines and the trailer timeout they leave behind.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "driver/abi/records.h"
#include "driver/host/entry.h"
#include "driver/line/line_state.h"
#include "driver/line/settings.h"
#include "driver/line/trailer_timeout.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_current_dir.h"

namespace qel {
namespace {

using Texts = std::vector<std::string>;

const char kNotFound[] = "QelPRV : Init File QELPRV.INT not found !";
const char kAssuming[] =
    "QelPRV: Check for MSG_TRAILER_TIMEOUT = in your int file. Assuming MSG_TRAILER_TIMEOUT = 100";

std::string Accepted(int value) {
  return "QelPRV: MSG_TRAILER_TIMEOUT = " + std::to_string(value);
}
std::string Low(int line) {
  return "QelPRV: Illegal line " + std::to_string(line) + " in Int File";
}
std::string Bad(int line) {
  return "QELPRV> Illegal line " + std::to_string(line) + " in Int File";
}

class LineSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ClearLog(); }

  // Reads the settings of `line` with TrailerTimeout set to something no file gives first, so
  // the reset to 10 shows.
  void Read(int32_t line) {
    SetTrailerTimeout(7777);
    test::ClearLog();
    const DriverRequest request{nullptr, kCmdLineStart, line, 0, nullptr};
    ReadLineSettings(&request);
  }

  test::ScopedCurrentDir dir_;
};

TEST_F(LineSettingsTest, FileContentsGiveTheirLogLinesAndTrailerTimeout) {
  struct Case {
    const char* what;
    std::optional<std::string> contents;  // nothing: no file at all
    Texts log;
    int32_t ticks;
  };
  const std::string long_key_line = [] {
    // 300 characters and LF; the second piece begins exactly at character 256.
    std::string s = "MSG_TRAILER_TIMEOUT = 250";
    s.resize(255, ' ');
    s += "MSG_TRAILER_TIMEOUT = 400";
    s.resize(300, 'y');
    return s + "\n";
  }();
  const Case cases[] = {
      {"no file", std::nullopt, {kNotFound}, 10},
      {"empty file", "", {}, 10},
      {"250", "MSG_TRAILER_TIMEOUT = 250\n", {Accepted(250)}, 25},
      {"250 without blanks", "MSG_TRAILER_TIMEOUT=250\n", {Accepted(250)}, 25},
      {"250 with a word after it", "MSG_TRAILER_TIMEOUT = 250 ms\n", {Accepted(250)}, 25},
      {"250 with tabs and a sign", "MSG_TRAILER_TIMEOUT\t=\t+250ms\n", {Accepted(250)}, 25},
      {"last line without LF", "MSG_TRAILER_TIMEOUT = 250", {Accepted(250)}, 25},
      {"remainder dropped", "MSG_TRAILER_TIMEOUT = 199\n", {Accepted(199)}, 19},
      {"hexadecimal", "MSG_TRAILER_TIMEOUT = 0x12C\n", {Accepted(300)}, 30},
      {"signed hexadecimal", "MSG_TRAILER_TIMEOUT = +0X12c\n", {Accepted(300)}, 30},
      {"octal", "MSG_TRAILER_TIMEOUT = 0144\n", {Accepted(100)}, 10},
      {"largest value", "MSG_TRAILER_TIMEOUT = 2147483647\n", {Accepted(INT32_MAX)}, 214748364},
      {"99 on line 3 after 500",
       "MSG_TRAILER_TIMEOUT = 500\n\nMSG_TRAILER_TIMEOUT = 99\n",
       {Accepted(500), Low(3), kAssuming},
       10},
      {"0",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = 0\n",
       {Accepted(300), Low(2), kAssuming},
       10},
      {"-5",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = -5\n",
       {Accepted(300), Low(2), kAssuming},
       10},
      {"smallest value", "MSG_TRAILER_TIMEOUT = -2147483648\n", {Low(1), kAssuming}, 10},
      // "0x" with no hex digit after it and "08" read as octal 0, as the C library reads them.
      {"0x alone",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = 0x\n",
       {Accepted(300), Low(2), kAssuming},
       10},
      {"08",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = 08\n",
       {Accepted(300), Low(2), kAssuming},
       10},
      {"lower-case key",
       "MSG_TRAILER_TIMEOUT = 300\nmsg_trailer_timeout = 250\n",
       {Accepted(300), Bad(2)},
       30},
      {"leading blank", " MSG_TRAILER_TIMEOUT = 250\n", {Bad(1)}, 10},
      {"comment", "; trailer timeout in ms\n", {Bad(1)}, 10},
      {"line of blanks", "  \t \n", {Bad(1)}, 10},
      {"key without number",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT =\n",
       {Accepted(300), Bad(2)},
       30},
      {"sign without digits", "MSG_TRAILER_TIMEOUT = - 5\n", {Bad(1)}, 10},
      {"empty lines are counted", "\n\nbad\n", {Bad(3)}, 10},
      {"300 characters: two pieces, split after 255",
       long_key_line,
       {Accepted(250), Accepted(400)},
       40},
      {"300 characters: pieces numbered",
       std::string(300, 'x') + "\nbad\n",
       {Bad(1), Bad(2), Bad(3)},
       10},
      {"255 characters: the LF alone is an empty piece",
       std::string(255, 'x') + "\nbad\n",
       {Bad(1), Bad(3)},
       10},
      {"254 characters and CR LF: one piece",
       std::string(254, 'x') + "\r\nbad\n",
       {Bad(1), Bad(2)},
       10},
      {"two key lines: 200 then 500",
       "MSG_TRAILER_TIMEOUT = 200\nMSG_TRAILER_TIMEOUT = 500\n",
       {Accepted(200), Accepted(500)},
       50},
      {"two key lines: 500 then 50",
       "MSG_TRAILER_TIMEOUT = 500\nMSG_TRAILER_TIMEOUT = 50\n",
       {Accepted(500), Low(2), kAssuming},
       10},
      {"CR LF", "MSG_TRAILER_TIMEOUT = 250\r\n\r\nbad\r\n", {Accepted(250), Bad(3)}, 25},
      {"CR without LF stays in the line", "\rMSG_TRAILER_TIMEOUT = 250\n", {Bad(1)}, 10},
      // A Ctrl-Z ends the file, as Windows reads text: a DOS editor's last byte is no line, and
      // nothing after it is read.
      {"Ctrl-Z at the end", "MSG_TRAILER_TIMEOUT = 250\r\n\x1a", {Accepted(250)}, 25},
      {"Ctrl-Z ends the file",
       "MSG_TRAILER_TIMEOUT = 250\n\x1a"
       "MSG_TRAILER_TIMEOUT = 500\nbad\n",
       {Accepted(250)},
       25},
      {"Ctrl-Z inside a line ends it there",
       "MSG_TRAILER_TIMEOUT = 300\x1a"
       "0\n",
       {Accepted(300)},
       30},
      {"Ctrl-Z after a CR",
       "MSG_TRAILER_TIMEOUT = 250\r\x1a"
       "bad\n",
       {Accepted(250)},
       25},
      {"out of range",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = 2147483648\n",
       {Accepted(300), Bad(2)},
       30},
      {"out of range, hexadecimal",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = 0xFFFFFFFF\n",
       {Accepted(300), Bad(2)},
       30},
      {"out of range, negative",
       "MSG_TRAILER_TIMEOUT = 300\nMSG_TRAILER_TIMEOUT = -2147483649\n",
       {Accepted(300), Bad(2)},
       30},
      {"out of range, many digits",
       "MSG_TRAILER_TIMEOUT = 99999999999999999999999\n",
       {Bad(1)},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Remove("QELPRV01.INT");
    if (c.contents) dir_.Write("QELPRV01.INT", *c.contents);
    Read(1);
    EXPECT_EQ(test::LoggedTexts(), c.log);
    EXPECT_EQ(CurrentTrailerTimeout(), c.ticks);
    for (const test::LogLine& l : test::LoggedLines()) EXPECT_EQ(l.level, 32) << l.text;
  }
}

// Anything but a regular file under the name is never read (a FIFO would wait for a writer for
// ever, a device would never end): it counts as a missing file, with its own line. A link to a
// regular file is read as the file.
TEST_F(LineSettingsTest, OnlyARegularFileIsRead) {
  namespace fs = std::filesystem;
  const fs::path file = dir_.path() / "QELPRV01.INT";
  const std::string refused =
      "QelPRV : Init File QELPRV01.INT is not a regular file, taken as not found !";
  struct Case {
    const char* what;
    std::function<void()> make;
    Texts log;
    int32_t ticks;
  };
  const std::vector<Case> cases = {
    {"a folder", [&] { fs::create_directory(file); }, {refused}, 10},
#if !defined(_WIN32)
    {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.string().c_str(), 0600), 0); }, {refused}, 10},
    {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, {refused}, 10},
    {"a link to a folder", [&] { fs::create_directory_symlink(dir_.path(), file); }, {refused}, 10},
    {"a dangling link", [&] { fs::create_symlink("nowhere", file); }, {kNotFound}, 10},
    {"a link to a regular file",
     [&] {
       dir_.Write("real.ini", "MSG_TRAILER_TIMEOUT = 250\n");
       fs::create_symlink("real.ini", file);
     },
     {Accepted(250)},
     25},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(file, ec);
    c.make();
    Read(1);
    EXPECT_EQ(test::LoggedTexts(), c.log);
    EXPECT_EQ(CurrentTrailerTimeout(), c.ticks);
  }
  std::error_code ec;
  fs::remove_all(file, ec);
}

// A file of any size costs a bounded start-up: at most 64 KiB of it are read, at most 20
// illegal lines are logged one by one and the rest in one line; every line still takes effect.
TEST_F(LineSettingsTest, ReadingAndReportingAreBounded) {
  const auto bad_lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "bad\n";
    return s;
  };
  const auto bad_log = [](int from, int to) {
    Texts t;
    for (int i = from; i <= to; ++i) t.push_back(Bad(i));
    return t;
  };
  const auto join = [](Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string cut_line = "QELPRV> Int File longer than 65536 bytes: the rest is not read";
  // Illegal lines (blanks and LF) of `size` bytes in all.
  const auto filler = [](std::size_t size) {
    std::string s;
    while (s.size() + 16 <= size) s += "               \n";
    if (s.size() < size) s += std::string(size - s.size() - 1, ' ') + "\n";
    return s;
  };
  const auto lines = [](const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  const std::string key = "MSG_TRAILER_TIMEOUT = 250\n";
  // The key line ends at 64 KiB exactly; or the limit falls inside it, after "MSG_TRAIL".
  const std::string to_limit = filler(65536 - key.size());
  const std::string past_limit = filler(65536 - 9);
  struct Case {
    const char* what;
    std::string contents;
    Texts log;
    int32_t ticks;
  };
  const Case cases[] = {
      {"20 illegal lines, all shown", bad_lines(20), bad_log(1, 20), 10},
      {"21 illegal lines", bad_lines(21),
       join(bad_log(1, 20), {"QELPRV> 1 more illegal lines in Int File not shown"}), 10},
      {"a value too low counts as one; a key line after the limit still applies",
       bad_lines(19) + "MSG_TRAILER_TIMEOUT = 50\nbad\nbad\nMSG_TRAILER_TIMEOUT = 300\n",
       join(join(bad_log(1, 19), {Low(20), kAssuming}),
            {Accepted(300), "QELPRV> 2 more illegal lines in Int File not shown"}),
       30},
      {"64 KiB exactly: all of it read", to_limit + key,
       join(bad_log(1, 20), {Accepted(250), "QELPRV> " + std::to_string(lines(to_limit) - 20) +
                                                " more illegal lines in Int File not shown"}),
       25},
      {"the rest after 64 KiB is not read", past_limit + key,
       join(bad_log(1, 20), {"QELPRV> " + std::to_string(lines(past_limit) + 1 - 20) +
                                 " more illegal lines in Int File not shown",
                             cut_line}),
       10},
      {"a megabyte of NUL bytes",
       std::string(1 << 20, '\0'),
       {Bad(1),  Bad(2),  Bad(3),
        Bad(4),  Bad(5),  Bad(6),
        Bad(7),  Bad(8),  Bad(9),
        Bad(10), Bad(11), Bad(12),
        Bad(13), Bad(14), Bad(15),
        Bad(16), Bad(17), Bad(18),
        Bad(19), Bad(20), "QELPRV> 238 more illegal lines in Int File not shown",
        cut_line},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("QELPRV01.INT", c.contents);
    Read(1);
    EXPECT_EQ(test::LoggedTexts(), c.log);
    EXPECT_EQ(CurrentTrailerTimeout(), c.ticks);
  }
}

TEST_F(LineSettingsTest, FileNameComesFromTheLineNumber) {
  struct Case {
    int32_t line;
    const char* file;  // the file that the line reads, or nullptr when it reads none
  };
  const Case cases[] = {
      {1, "QELPRV01.INT"},        {12, "QELPRV12.INT"}, {123, "QELPRV123.INT"},
      {0, "QELPRV00.INT"},        {-5, "QELPRV-5.INT"}, {99999, "QELPRV99999.INT"},
      {-9999, "QELPRV-9999.INT"}, {100000, nullptr},    {-10000, nullptr},
      {INT32_MAX, nullptr},       {INT32_MIN, nullptr},
  };
  // Files that a one-digit name, or a name for an out-of-range number, whole or cut to 15
  // characters, would open.
  const char* const decoys[] = {"QELPRV1.INT",     "QELPRV100000.INT",      "QELPRV-10000.INT",
                                "QELPRV100000.IN", "QELPRV-10000.IN",       "QELPRV2147483647.INT",
                                "QELPRV214748364", "QELPRV-2147483648.INT", "QELPRV-21474836"};
  for (const char* decoy : decoys) dir_.Write(decoy, "MSG_TRAILER_TIMEOUT = 9990\n");
  int value = 1000;
  for (const Case& c : cases) {
    if (c.file != nullptr)
      dir_.Write(c.file, "MSG_TRAILER_TIMEOUT = " + std::to_string(value) + "\n");
    SCOPED_TRACE(c.line);
    Read(c.line);
    if (c.file != nullptr) {
      EXPECT_EQ(test::LoggedTexts(), Texts{Accepted(value)});
      EXPECT_EQ(CurrentTrailerTimeout(), value / 10);
    } else {
      EXPECT_EQ(test::LoggedTexts(), Texts{kNotFound});
      EXPECT_EQ(CurrentTrailerTimeout(), 10);
    }
    value += 10;
  }
}

TEST_F(LineSettingsTest, TheLineStartedLastDecidesForAllLines) {
  test::FakeLine fake;
  dir_.Write("QELPRV01.INT", "MSG_TRAILER_TIMEOUT = 250\n");
  dir_.Write("QELPRV02.INT", "MSG_TRAILER_TIMEOUT = 500\n");
  LineWorkArea work1{}, work2{}, work3{};
  LineSetup idle{};  // in-use flag 0: no port, only the settings file
  const auto start = [&](LineWorkArea* work, int32_t line) {
    DriverRequest request{work, kCmdLineStart, line, 0, &idle};
    EXPECT_EQ(QelMain(&request), kOk);
    return CurrentTrailerTimeout();
  };
  EXPECT_EQ(start(&work1, 1), 25);
  EXPECT_EQ(start(&work2, 2), 50);
  EXPECT_EQ(start(&work3, 3), 10);  // no file: back to 10
  EXPECT_EQ(start(&work1, 1), 25);
  EXPECT_TRUE(fake.Calls().empty());
}

// MSG_CONFIRM_VALUES follows the file's rules: 0 or 1 as %i reads it, the last key line decides,
// anything else is an illegal line that changes nothing; the trailer timeout is not touched.
TEST_F(LineSettingsTest, ConfirmValuesKey) {
  struct Case {
    const char* what;
    std::optional<std::string> contents;
    Texts log;
    bool confirm;
  };
  const std::string on = "QelPRV: MSG_CONFIRM_VALUES = 1";
  const std::string off = "QelPRV: MSG_CONFIRM_VALUES = 0";
  const Case cases[] = {
      {"no file", std::nullopt, {kNotFound}, false},
      {"file without the key", "MSG_TRAILER_TIMEOUT = 250\n", {Accepted(250)}, false},
      {"1", "MSG_CONFIRM_VALUES = 1\n", {on}, true},
      {"1 without blanks, CR LF, a word after it", "MSG_CONFIRM_VALUES=1 yes\r\n", {on}, true},
      {"0x1", "MSG_CONFIRM_VALUES\t=\t0x1\n", {on}, true},
      {"last key line decides",
       "MSG_CONFIRM_VALUES = 1\nMSG_CONFIRM_VALUES = 0\n",
       {on, off},
       false},
      {"2 is illegal", "MSG_CONFIRM_VALUES = 1\nMSG_CONFIRM_VALUES = 2\n", {on, Bad(2)}, true},
      {"-1 is illegal", "MSG_CONFIRM_VALUES = -1\n", {Bad(1)}, false},
      {"no number", "MSG_CONFIRM_VALUES = yes\n", {Bad(1)}, false},
      {"lower case", "msg_confirm_values = 1\n", {Bad(1)}, false},
      {"longer key", "MSG_CONFIRM_VALUESS = 1\n", {Bad(1)}, false},
      {"beside the trailer timeout",
       "MSG_CONFIRM_VALUES = 1\nMSG_TRAILER_TIMEOUT = 300\n",
       {on, Accepted(300)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Remove("QELPRV01.INT");
    if (c.contents) dir_.Write("QELPRV01.INT", *c.contents);
    LineStateOf(1)->confirm_values = true;  // a start-up sets it anew
    Read(1);
    EXPECT_EQ(test::LoggedTexts(), c.log);
    EXPECT_EQ(ConfirmValues(1), c.confirm);
  }
}

// Each line has its own state, set anew by its own start-up only; a line outside the table keeps
// the defaults and says so.
TEST_F(LineSettingsTest, ConfirmValuesIsPerLine) {
  dir_.Write("QELPRV01.INT", "MSG_CONFIRM_VALUES = 1\n");
  dir_.Write("QELPRV255.INT", "MSG_CONFIRM_VALUES = 1\n");
  dir_.Write("QELPRV256.INT", "MSG_CONFIRM_VALUES = 1\n");
  dir_.Write("QELPRV-1.INT", "MSG_CONFIRM_VALUES = 1\n");
  Read(2);
  Read(1);
  Read(255);
  EXPECT_TRUE(ConfirmValues(1));
  EXPECT_FALSE(ConfirmValues(2));
  EXPECT_TRUE(ConfirmValues(255));
  Read(256);
  EXPECT_EQ(test::LoggedTexts(),
            Texts{"QelPRV: MSG_CONFIRM_VALUES ignored: line 256 is outside 0 to 255"});
  EXPECT_FALSE(ConfirmValues(256));
  Read(-1);
  EXPECT_EQ(test::LoggedTexts(),
            Texts{"QelPRV: MSG_CONFIRM_VALUES ignored: line -1 is outside 0 to 255"});
  EXPECT_EQ(LineStateOf(256), nullptr);
  EXPECT_EQ(LineStateOf(-1), nullptr);
  EXPECT_TRUE(ConfirmValues(1));  // other lines' start-ups leave line 1 alone
  dir_.Remove("QELPRV01.INT");
  Read(1);  // the file is gone: back to the default
  EXPECT_FALSE(ConfirmValues(1));
  EXPECT_TRUE(ConfirmValues(255));
  Read(255);
  dir_.Remove("QELPRV255.INT");
  Read(255);
  EXPECT_FALSE(ConfirmValues(255));
}

// The number rules of "MSG_TRAILER_TIMEOUT = %i", checked against what the C library's sscanf
// reads from the same lines; values beyond 32 bits are no value at all.
TEST(MatchTrailerTimeoutLineTest, ReadsIntegersAsTheCLibraryDoes) {
  struct Case {
    const char* line;
    std::optional<int32_t> value;
  };
  const Case cases[] = {
      {"MSG_TRAILER_TIMEOUT = 250\n", 250},
      {"MSG_TRAILER_TIMEOUT=250", 250},
      {"MSG_TRAILER_TIMEOUT \r\v\f= \t250", 250},
      {"MSG_TRAILER_TIMEOUT = 250ms", 250},
      {"MSG_TRAILER_TIMEOUT = 1.5", 1},
      {"MSG_TRAILER_TIMEOUT = 1e3", 1},
      {"MSG_TRAILER_TIMEOUT = 0x12C", 300},
      {"MSG_TRAILER_TIMEOUT = +0x12C", 300},
      {"MSG_TRAILER_TIMEOUT = -0x12C", -300},
      {"MSG_TRAILER_TIMEOUT = 0X7fffffff", INT32_MAX},
      {"MSG_TRAILER_TIMEOUT = 0144", 100},
      {"MSG_TRAILER_TIMEOUT = 017777777777", INT32_MAX},
      {"MSG_TRAILER_TIMEOUT = -020000000000", INT32_MIN},
      {"MSG_TRAILER_TIMEOUT = 08", 0},
      {"MSG_TRAILER_TIMEOUT = 0009", 0},
      {"MSG_TRAILER_TIMEOUT = 0x", 0},
      {"MSG_TRAILER_TIMEOUT = 0xg", 0},
      {"MSG_TRAILER_TIMEOUT = -0x", 0},
      {"MSG_TRAILER_TIMEOUT = 0x-5", 0},
      {"MSG_TRAILER_TIMEOUT = 0b101", 0},
      {"MSG_TRAILER_TIMEOUT = -2147483648", INT32_MIN},
      {"MSG_TRAILER_TIMEOUT = 2147483648", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = -2147483649", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = 020000000000", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = 0x80000000", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = 4294967296", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = +", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = +-5", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = - 5", std::nullopt},
      {"MSG_TRAILER_TIMEOUT = ms", std::nullopt},
      {"MSG_TRAILER_TIMEOUT =", std::nullopt},
      {"MSG_TRAILER_TIMEOUT == 250", std::nullopt},
      {"MSG_TRAILER_TIMEOUT 250", std::nullopt},
      {"MSG_TRAILER_TIMEOUTS = 250", std::nullopt},
      {"MSG_TRAILER_TIMEOU = 250", std::nullopt},
      {"Msg_Trailer_Timeout = 250", std::nullopt},
      {"\tMSG_TRAILER_TIMEOUT = 250", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    int32_t value = -777;
    const bool matched = MatchTrailerTimeoutLine(c.line, &value);
    EXPECT_EQ(matched, c.value.has_value()) << c.line;
    if (matched && c.value) {
      EXPECT_EQ(value, *c.value) << c.line;
    }
    // And the C library itself: where it reads a number that fits 32 bits, the same number and
    // the same verdict; where it reads none, no value either.
    long long library = 0;
    const int fields = std::sscanf(c.line, "MSG_TRAILER_TIMEOUT = %lli", &library);
    if (fields == 1 && library >= INT32_MIN && library <= INT32_MAX) {
      EXPECT_TRUE(matched) << c.line;
      EXPECT_EQ(value, library) << c.line;
    } else if (fields != 1) {
      EXPECT_FALSE(matched) << c.line;
    }
  }
}

}  // namespace
}  // namespace qel
