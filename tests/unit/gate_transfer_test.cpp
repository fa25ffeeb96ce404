// Gate reads and writes on the fake line, against a scripted controller that answers each request
// with its echo, a data block and, when told, a trailer; and the refused block transfers.
#include "driver/gate/transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/line/line_state.h"
#include "driver/protocol/scan.h"
#include "tests/support/gate_line.h"

namespace qel {
namespace {

using test::GateLine;
using test::LogLine;
using test::Op;
using test::Visible;

// S is the STX that opens a data block; E is the ETX that ends both the block and the trailer.
const std::string S = "\x02";
const std::string E = "\x03";
constexpr int32_t kLine = 65537;  // shown as 1 in the messages
constexpr uint32_t kPause = 250;  // the post-transaction pause the host set

// One answer of the controller: nothing, or the echo of the request and a data block, with or
// without a trailer. An echo given in the turn replaces the request's (empty: no echo at all);
// `before` goes on the line ahead of it (another gate's late answer, noise).
struct Turn {
  // True by default, so a value-initialised Turn, which is what Silent() returns, sends nothing at
  // all.
  bool silent = true;
  std::string block;
  // When set, "\r\n" and an ETX follow the block; a read accepts only answers that carry it, while
  // a write is confirmed without it.
  bool trailer = false;
  // nullopt echoes back exactly the bytes the driver wrote, an empty string sends no echo, and any
  // other text replaces the echo, for example a garbled or doubled one.
  std::optional<std::string> echo;
  std::string before;
};
Turn Silent() {
  return {};
}
// For example, Block("21.5") yields STX "0021.5" CR ETX, and with the trailer the controller
// answers a read with "$T1\r", that block, then "\r\n" and an ETX.
Turn Block(const std::string& payload, bool trailer = true) {
  return {false, S + "00" + payload + "\r" + E, trailer, std::nullopt, ""};
}
// Passes the block on as given, for blocks that lack the STX, the CR or part of the value.
Turn RawBlock(const std::string& block, bool trailer = true) {
  return {false, block, trailer, std::nullopt, ""};
}
// Echoed and After copy the turn and change one field, so they nest, as in After(noise,
// Echoed(echo, Block(...))).
Turn Echoed(std::string echo, Turn t) {
  t.echo = std::move(echo);
  return t;
}
Turn After(std::string before, Turn t) {
  t.before = std::move(before);
  return t;
}

// The level-32 lines that a missing character produces, using the fake platform's fixed texts.
const LogLine kRecv{32, test::kRecvFailed};
const LogLine kCharFail{32, test::kCharacterFailed};
// What a missing character logs: three failed tries, then the reader's message.
std::vector<LogLine> Missing() {
  return {kRecv, kRecv, kRecv, kCharFail};
}
// The controller's report as the log shows it: control bytes spelled out (<CR>).
LogLine Checked(const std::string& copy) {
  return {32, "QELPRV1: CheckResponseData() Error: Tag $T1, " + Visible(copy)};
}
// Level-8 line from the reply reader for bytes that are not this request's block; `held` is the
// reply buffer as the log shows it.
LogLine WrongResponse(const std::string& held) {
  return {8, "QELPRV: ReadReply() Wrong response has been received : Gate $T1, Received : " +
                 Visible(held)};
}
// Level-8 line for a block whose preceding echo is not this gate's request; an empty echo shows as
// "()".
LogLine WrongEcho(const std::string& echo) {
  return {8, "QELPRV: CheckResponseData() The response (" + Visible(echo) +
                 ") is not regarding the tag read ($T1)"};
}

class GateTransferTest : public ::testing::Test {
 protected:
  // value_ starts as kBefore and gate_.value points at it, so any store made by a read shows as a
  // change in those four bytes.
  GateTransferTest() : fx_(50, 10, kPause) {
    gate_.name = "$T1";
    std::memcpy(value_, kBefore, sizeof value_);
    gate_.value = value_;
  }

  // The queue and its index live in shared_ptrs so that the controller lambda owns them after
  // Script returns. The fake line calls the lambda with the bytes of each write, and each call
  // takes the next Turn, so turn N answers request N; once the turns run out, or on a silent turn,
  // nothing is sent.
  void Script(std::vector<Turn> turns) {
    auto queue = std::make_shared<std::vector<Turn>>(std::move(turns));
    auto next = std::make_shared<std::size_t>(0);
    fx_.line.SetController([queue, next](test::FakeLine& line, test::Handle h,
                                         const std::string& written) {
      if (*next >= queue->size()) return;
      const Turn& t = (*queue)[(*next)++];
      if (t.silent) return;
      // One Send carries the whole answer, noise first, then the echo, the block and the optional
      // trailer.
      line.Send(h, t.before + t.echo.value_or(written) + t.block + (t.trailer ? "\r\n" + E : ""));
    });
  }

  // Calls SingleRead or SingleWrite directly instead of going through QelMain; any command other
  // than kCmdSingleRead goes to SingleWrite.
  int32_t Run(int32_t command, int32_t type) {
    gate_.type = type;
    DriverRequest request{&fx_.work, command, line_, 0, &gate_};
    return command == kCmdSingleRead ? SingleRead(&request) : SingleWrite(&request);
  }

  // SetFloat fills all four bytes; SetWord fills only bytes 2 and 3, low byte first, which is
  // where these tests expect a word gate's value, while bytes 0 and 1 keep kBefore's 0xA1 0xB2.
  void SetFloat(float f) { std::memcpy(value_, &f, sizeof f); }
  void SetWord(uint16_t w) {
    value_[2] = static_cast<unsigned char>(w & 0xFF);
    value_[3] = static_cast<unsigned char>(w >> 8);
  }
  float Float() const {
    float f;
    std::memcpy(&f, value_, sizeof f);
    return f;
  }
  // True only when all four bytes still match kBefore.
  bool Untouched() const { return std::memcmp(value_, kBefore, sizeof value_) == 0; }

  // Writes, pauses and drains in order: "W" a request, "D" a drain, "s<ms>" a pause.
  std::string Trace() const {
    std::string out;
    for (const test::Call& c : fx_.line.Calls()) {
      if (c.op == Op::kWrite) out += "W ";
      if (c.op == Op::kRead && c.count == 500) out += "D ";
      if (c.op == Op::kSleep) out += "s" + std::to_string(c.count) + " ";
    }
    return out;
  }

  // The size check is an ASSERT, so a wrong count stops the test before the two lists are compared
  // entry by entry.
  void ExpectLog(const std::vector<LogLine>& expected) const {
    const std::vector<LogLine> log = test::LoggedLines();
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].level, expected[i].level) << i;
      EXPECT_EQ(log[i].text, expected[i].text) << i;
    }
  }

  // Every read and write ends with the post-transaction pause.
  void ExpectEndsWithPause() const {
    ASSERT_FALSE(fx_.line.Calls().empty());
    EXPECT_EQ(fx_.line.Calls().back().op, Op::kSleep);
    EXPECT_EQ(fx_.line.Calls().back().count, kPause);
  }

  // Four distinct bytes, so a store into any one byte of the area shows.
  static constexpr unsigned char kBefore[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  GateLine fx_;
  // ConfirmedValues changes it to 7, the line whose state that test resets and configures.
  int32_t line_ = kLine;
  GateTransfer gate_{};
  unsigned char value_[4];
};

TEST_F(GateTransferTest, AFirstTimeReadSendsOneRequestAndStoresTheValue) {
  Script({Block("21.5")});
  EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), kOk);
  // A read request is the gate name followed by one CR.
  EXPECT_EQ(fx_.Requests(), std::vector<std::string>{"$T1\r"});
  EXPECT_EQ(Float(), 21.5f);
  EXPECT_EQ(Trace(), "W s250 ");  // no repeat pause, no drain
  ExpectLog({});
  ExpectEndsWithPause();
}

// A port that takes nothing (flow control held, a stalled adapter): the request does not go out
// within the line's bound, 500 ms plus 3 ms a byte here, and the read or write ends at once with
// 2, since asking again would wait out the same bound.
TEST_F(GateTransferTest, StalledPortEndsTheCommandWithTwo) {
  fx_.line.Options("COM1").stall_writes = true;
  struct Case {
    int32_t command;
    std::vector<LogLine> log;
  };
  // The time limits in the messages are 500 ms plus 3 ms a byte: "$T1\r" is 4 bytes, so 500 + 12 =
  // 512, and "$T1=21.500000\r" is 14 bytes, so 500 + 42 = 542.
  const Case cases[] = {
      {kCmdSingleRead,
       {{32, "QELPRV: SendString() Write timed out: the port took 0 of 4 bytes in 512 ms"},
        {32, "QELPRV: SingleRead() Tag $T1: Read failed. rc = 2 "}}},
      {kCmdSingleWrite,
       {{32, "QELPRV: SendString() Write timed out: the port took 0 of 14 bytes in 542 ms"},
        {32, "QELPRV: Tag $T1: Write failed. rc = 2 "}}},
  };
  // Each command starts from an empty call list and log, with 21.5 as the value a write would
  // send.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fx_.line.ClearCalls();
    test::ClearLog();
    SetFloat(21.5f);
    EXPECT_EQ(Run(c.command, kTypeFloat), kFailed);
    // WriteHung flags a write that would have blocked with no limit, so the driver's own write has
    // to give up by itself.
    EXPECT_FALSE(fx_.line.WriteHung()) << "a write without a time limit";
    // One write and no reads: a stalled request is neither sent again nor waited on, but the pause
    // still ends the command.
    EXPECT_EQ(fx_.line.CallsOf(Op::kWrite).size(), 1u);
    EXPECT_TRUE(fx_.line.CallsOf(Op::kRead).empty());
    ExpectLog(c.log);
    ExpectEndsWithPause();
  }
}

// The pause comes from the work area, which the host may not have zeroed: it is held at one
// minute (0xFFFFFFFF would be an endless sleep on Windows).
TEST_F(GateTransferTest, PostTransactionPauseIsHeldAtOneMinute) {
  for (const uint32_t pause : {60000u, 60001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(pause);
    // The pause is stored straight into the work area's post_pause_ms, as a host that left garbage
    // there would leave it.
    fx_.work.post_pause_ms = pause;
    fx_.line.ClearCalls();
    Script({Block("21.5")});
    EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), kOk);
    // 60000 is kept as it is; 60001 and 0xFFFFFFFF both come out as 60000.
    EXPECT_EQ(fx_.line.Sleeps().back(), 60000u);
  }
}

// What is already waiting when a read or write begins (the answer to an earlier request that the
// driver gave up on) is thrown away before the request goes out, never taken for its answer.
TEST_F(GateTransferTest, InputWaitingBeforeTheRequestIsThrownAway) {
  // Runs once as a read and once as a write, and the late answer is queued afresh before each run.
  for (int32_t command : {kCmdSingleRead, kCmdSingleWrite}) {
    test::ClearLog();
    fx_.line.ClearCalls();
    SetFloat(1.0f);
    // Queued before the run: a complete late answer for $SP with its trailer. The first purge's
    // data must begin "$SP\r", so those bytes were discarded rather than parsed as this request's
    // reply.
    fx_.line.Send(fx_.line.LastHandle(), "$SP\r" + S + "0099.5\r" + E + "\r\n" + E);
    Script({Block(command == kCmdSingleRead ? "21.5" : "1.00")});
    EXPECT_EQ(Run(command, kTypeFloat), kOk) << command;
    if (command == kCmdSingleRead) {
      EXPECT_EQ(Float(), 21.5f);
    }
    ASSERT_FALSE(fx_.line.CallsOf(Op::kPurge).empty());
    EXPECT_EQ(fx_.line.CallsOf(Op::kPurge).front().data.substr(0, 4), "$SP\r");
    ExpectLog({});  // no warning about an echo of another gate
  }
}

TEST_F(GateTransferTest, AReadWithoutAnswerTriesFiveTimesAndLeavesTheValueAlone) {
  // No turns: every request goes unanswered.
  Script({});
  EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), kFailed);
  EXPECT_EQ(fx_.Requests(), std::vector<std::string>(5, "$T1\r"));
  // Each attempt loses its first character (two pauses between three tries); the pause and the
  // drain come before every repeated request.
  EXPECT_EQ(Trace(),
            "W s50 s50 "
            "s50 D W s50 s50 "
            "s50 D W s50 s50 "
            "s50 D W s50 s50 "
            "s50 D W s50 s50 "
            "s250 ");
  // Each of the five attempts logs Missing(), and one line at the end reports rc = 2.
  std::vector<LogLine> expected;
  for (int i = 0; i < 5; ++i) {
    for (const LogLine& l : Missing()) expected.push_back(l);
  }
  expected.push_back({32, "QELPRV: SingleRead() Tag $T1: Read failed. rc = 2 "});
  ExpectLog(expected);
  EXPECT_TRUE(Untouched());
  ExpectEndsWithPause();
}

TEST_F(GateTransferTest, AReadTriesAgainUntilAnAnswerIsAccepted) {
  // The second answer has no trailer and counts as unanswered, since its part of the trace matches
  // the silent first one; only the third, which has a trailer, is taken, and it stores 8 in bytes
  // 2 and 3.
  Script({Silent(), Block("7", false), Block("8")});
  EXPECT_EQ(Run(kCmdSingleRead, kTypeWord), kOk);
  EXPECT_EQ(fx_.Requests().size(), 3u);
  EXPECT_EQ(value_[2], 8);
  EXPECT_EQ(value_[3], 0);
  EXPECT_EQ(Trace(), "W s50 s50 s50 D W s50 s50 s50 D W s250 ");
  ExpectEndsWithPause();
}

// `value` is the whole four-byte area expected afterwards, holding kBefore's bytes where nothing
// is stored.
struct ValueCase {
  int32_t type;
  Turn answer;
  int32_t result;
  std::vector<unsigned char> value;  // the value area afterwards
};

std::vector<unsigned char> FloatBytes(float f) {
  unsigned char b[4];
  std::memcpy(b, &f, 4);
  return {b[0], b[1], b[2], b[3]};
}
// Bytes 0 and 1 keep kBefore's values, and the word follows them, low byte first.
std::vector<unsigned char> WordBytes(uint16_t w) {
  return {0xA1, 0xB2, static_cast<unsigned char>(w & 0xFF), static_cast<unsigned char>(w >> 8)};
}
const std::vector<unsigned char> kUntouched{0xA1, 0xB2, 0xC3, 0xD4};

// Word texts wrap modulo 65536: "70000" stores 70000 - 65536 = 4464, "-1" stores 0xFFFF and
// "-65535" stores 1, and fractions are cut, so "12.7" gives 12. A float out of range, "1e39",
// stores infinity, and "-1e-50" stores -0.0. Leading blanks and a sign are read and trailing junk
// is ignored, so " +2.5e-1xyz" gives 0.25.
TEST_F(GateTransferTest, ValueTexts) {
  const float kInf = std::numeric_limits<float>::infinity();
  const ValueCase cases[] = {
      {kTypeFloat, Block("21.5"), kOk, FloatBytes(21.5f)},
      {kTypeFloat, Block("-1"), kOk, FloatBytes(-1.0f)},
      {kTypeFloat, Block("70000"), kOk, FloatBytes(70000.0f)},
      {kTypeFloat, Block("12.7"), kOk, FloatBytes(12.7f)},
      {kTypeFloat, Block(" +2.5e-1xyz"), kOk, FloatBytes(0.25f)},
      {kTypeFloat, Block("0.1"), kOk, FloatBytes(static_cast<float>(0.1))},
      {kTypeFloat, Block("1e39"), kOk, FloatBytes(kInf)},
      {kTypeFloat, Block("-1e-50"), kOk, FloatBytes(-0.0f)},
      {kTypeFloat, RawBlock(S + "0012" + E), kOk, FloatBytes(12.0f)},  // no CR before the ETX
      {kTypeWord, Block("21.5"), kOk, WordBytes(21)},
      {kTypeWord, Block("-1"), kOk, WordBytes(0xFFFF)},
      {kTypeWord, Block("70000"), kOk, WordBytes(4464)},
      {kTypeWord, Block("12.7"), kOk, WordBytes(12)},
      {kTypeWord, Block(" +42abc"), kOk, WordBytes(42)},
      {kTypeWord, Block("-65535"), kOk, WordBytes(1)},
      {5, Block("12"), kOk, kUntouched},  // other types: the exchange, nothing stored
      // No number in the value text: the attempt counts as unanswered.
      {kTypeFloat, Block("abc"), kFailed, kUntouched},
      {kTypeFloat, Block("-.e5"), kFailed, kUntouched},
      {kTypeWord, Block("abc"), kFailed, kUntouched},
      {kTypeWord, Block(""), kFailed, kUntouched},
      {kTypeWord, RawBlock(S + "0" + E), kFailed, kUntouched},  // three characters
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " block " + Visible(c.answer.block));
    std::memcpy(value_, kBefore, sizeof value_);
    fx_.line.ClearCalls();
    test::ClearLog();
    // Five copies of the same answer: a failing case meets it on every attempt and gives up after
    // five requests, while a passing case uses only the first.
    Script(std::vector<Turn>(5, c.answer));
    EXPECT_EQ(Run(kCmdSingleRead, c.type), c.result);
    EXPECT_EQ(std::vector<unsigned char>(value_, value_ + 4), c.value);
    EXPECT_EQ(fx_.Requests().size(), c.result == kOk ? 1u : 5u);
    if (c.result == kOk) {
      ExpectLog({});
    } else {
      ASSERT_FALSE(test::LoggedLines().empty());
      EXPECT_EQ(test::LoggedLines().back(),
                (LogLine{32, "QELPRV: SingleRead() Tag $T1: Read failed. rc = 2 "}));
    }
    ExpectEndsWithPause();
  }
}

// A read takes a value only from a block that begins with STX after this request's own echo.
// Everything else is unanswered (the read asks again, at most five times) and stores nothing;
// another gate's answer or error report before this one's is read past.
TEST_F(GateTransferTest, AReadTakesOnlyThisRequestsBlock) {
  struct Case {
    const char* label;
    std::vector<Turn> turns;
    int32_t result;
    std::size_t requests;
    std::vector<unsigned char> value;
  };
  // A complete value block for 99.5 that answers some earlier request; it must never be stored.
  const std::string late = S + "0099.5\r" + E;
  // The first six cases repeat one answer the read cannot accept five times: no STX, no echo, a
  // garbled or cut echo, or the echo of a write request, which begins with the gate name yet is
  // not the read request. After a garbled echo the read asks once more. The remaining cases put
  // noise, another gate's answer or error report, or a doubled echo ahead of a good answer, which
  // is then taken from the first request.
  const Case cases[] = {
      {"STX dropped, echo kept", std::vector<Turn>(5, RawBlock("0055.5\r" + E)), kFailed, 5,
       kUntouched},
      {"STX dropped and no echo", std::vector<Turn>(5, Echoed("", RawBlock("0055.5\r" + E))),
       kFailed, 5, kUntouched},
      {"no echo", std::vector<Turn>(5, Echoed("", Block("55.5"))), kFailed, 5, kUntouched},
      {"a garbled echo and a corrupted byte in the block",
       std::vector<Turn>(5, Echoed("$\xF8"
                                   "1\r",
                                   Block("2H.00"))),
       kFailed, 5, kUntouched},
      {"a cut echo", std::vector<Turn>(5, Echoed("T1\r", Block("55.5"))), kFailed, 5, kUntouched},
      {"the answer to a write of this gate",
       std::vector<Turn>(5, Echoed("$T1=5.000000\r", Block("5.00"))), kFailed, 5, kUntouched},
      {"a garbled echo, then a good answer",
       {Echoed("?T1\r", Block("55.5")), Block("21.5")},
       kOk,
       2,
       FloatBytes(21.5f)},
      {"another gate's late answer, then this one's",
       {After("$X9\r" + late + "\r\n" + E, Block("21.5"))},
       kOk,
       1,
       FloatBytes(21.5f)},
      {"a late answer cut by the discard, then this one's",
       {After("HER\r" + late + "AB" + E, Block("21.5"))},
       kOk,
       1,
       FloatBytes(21.5f)},
      {"noise before another gate's echo, then this one's",
       {After("~$OTHER\r" + late + "\r\n" + E, Block("21.5"))},
       kOk,
       1,
       FloatBytes(21.5f)},
      {"another gate's error report, then this one's answer",
       {After("$X9\r" + S + "00ERROR 13\r" + E + "\r\n" + E, Block("21.5"))},
       kOk,
       1,
       FloatBytes(21.5f)},
      {"noise before this one's echo", {After("~", Block("21.5"))}, kOk, 1, FloatBytes(21.5f)},
      {"an adapter's local echo before the controller's",
       {Echoed("$T1\r$T1\r", Block("21.5"))},
       kOk,
       1,
       FloatBytes(21.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::memcpy(value_, kBefore, sizeof value_);
    fx_.line.ClearCalls();
    test::ClearLog();
    Script(c.turns);
    EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), c.result);
    EXPECT_EQ(std::vector<unsigned char>(value_, value_ + 4), c.value);
    EXPECT_EQ(fx_.Requests().size(), c.requests);
    // No case may log a CheckResponseData error: a report in a block that does not answer this
    // request is never treated as this gate's report.
    for (const LogLine& l : test::LoggedLines()) {
      EXPECT_EQ(l.text.find("CheckResponseData() Error"), std::string::npos) << l.text;
    }
    if (c.result != kOk) {
      ASSERT_FALSE(test::LoggedLines().empty());
      EXPECT_EQ(test::LoggedLines().back(),
                (LogLine{32, "QELPRV: SingleRead() Tag $T1: Read failed. rc = 2 "}));
    }
    ExpectEndsWithPause();
  }
}

// MSG_CONFIRM_VALUES = 1 on the line: a value text that is not one whole number is garbled, and
// a value other than the one held is stored only after two answers in a row agree on its text.
TEST_F(GateTransferTest, ConfirmedValues) {
  struct Case {
    const char* label;
    bool confirm;
    int32_t type;
    std::vector<unsigned char> held;
    std::vector<Turn> turns;
    int32_t result;
    std::size_t requests;
    std::vector<unsigned char> value;
    std::vector<LogLine> log;
    std::string trace = "";  // when given: the writes, pauses and drains
  };
  // The single line that ends every read that gives up.
  const LogLine failed{32, "QELPRV: SingleRead() Tag $T1: Read failed. rc = 2 "};
  const std::vector<unsigned char> held = FloatBytes(21.5f);
  // Answers must agree in text, not in value: "22.0" and then "22.00" disagree, and only the next
  // "22.00" agrees, after three requests. A silent attempt keeps the row going, but a garbled
  // "2H.0" breaks it. A text equal in value to the held value, such as " +21.50 ", is stored at
  // once. When no two agree, the log names the last text, 26. Words take no exponent, so "1e3" is
  // garbled, while "12.7" reads as the held 12.
  const Case cases[] = {
      {"the value held: stored at once", true, kTypeFloat, held, {Block("21.5")}, kOk, 1, held, {}},
      {"the value held in another text",
       true,
       kTypeFloat,
       held,
       {Block(" +21.50 ")},
       kOk,
       1,
       held,
       {}},
      // Asking again to confirm follows a whole answer: no pause, no drain before it.
      {"a new value, twice",
       true,
       kTypeFloat,
       held,
       {Block("22.0"), Block("22.0")},
       kOk,
       2,
       FloatBytes(22.0f),
       {},
       "W W s250 "},
      {"a new value, then another, twice",
       true,
       kTypeFloat,
       held,
       {Block("22.0"), Block("23.0"), Block("23.0")},
       kOk,
       3,
       FloatBytes(23.0f),
       {}},
      {"the same value in another text does not agree",
       true,
       kTypeFloat,
       held,
       {Block("22.0"), Block("22.00"), Block("22.00")},
       kOk,
       3,
       FloatBytes(22.0f),
       {}},
      {"an unanswered attempt does not break the row",
       true,
       kTypeFloat,
       held,
       {Block("22.0"), Silent(), Block("22.0")},
       kOk,
       3,
       FloatBytes(22.0f),
       Missing(),
       "W W s50 s50 s50 D W s250 "},
      {"a garbled answer breaks the row",
       true,
       kTypeFloat,
       held,
       {Block("22.0"), Block("2H.0"), Block("22.0"), Block("22.0")},
       kOk,
       4,
       FloatBytes(22.0f),
       {}},
      {"never two alike: 2, the area untouched, one line",
       true,
       kTypeFloat,
       held,
       {Block("22"), Block("23"), Block("24"), Block("25"), Block("26")},
       kFailed,
       5,
       held,
       {{32, "QELPRV: SingleRead() Tag $T1: no two answers in a row agreed on the new value 26"},
        failed}},
      {"garbled every time: 2, no agreement line",
       true,
       kTypeFloat,
       held,
       std::vector<Turn>(5, Block("2H.00")),
       kFailed,
       5,
       held,
       {failed}},
      {"an exponent",
       true,
       kTypeFloat,
       held,
       {Block("-1.5E+01"), Block("-1.5E+01")},
       kOk,
       2,
       FloatBytes(-15.0f),
       {}},
      {"garbled texts",
       true,
       kTypeFloat,
       held,
       {Block("1e"), Block("12 34"), Block("--1"), Block("."), Block("21.5x")},
       kFailed,
       5,
       held,
       {failed}},
      {"a word: a fraction as its conversion reads it",
       true,
       kTypeWord,
       WordBytes(12),
       {Block("12.7")},
       kOk,
       1,
       WordBytes(12),
       {}},
      {"a word: no exponent",
       true,
       kTypeWord,
       WordBytes(1),
       std::vector<Turn>(5, Block("1e3")),
       kFailed,
       5,
       WordBytes(1),
       {failed}},
      {"a word: a new value, twice",
       true,
       kTypeWord,
       WordBytes(35),
       {Block("36"), Block("36")},
       kOk,
       2,
       WordBytes(36),
       {}},
      {"without the setting: one answer, read as far as it is a number",
       false,
       kTypeFloat,
       held,
       {Block("2H.00")},
       kOk,
       1,
       FloatBytes(2.0f),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    line_ = 7;
    ResetLineState(7);
    LineStateOf(7)->confirm_values = c.confirm;
    std::memcpy(value_, c.held.data(), 4);
    fx_.line.ClearCalls();
    test::ClearLog();
    Script(c.turns);
    EXPECT_EQ(Run(kCmdSingleRead, c.type), c.result);
    EXPECT_EQ(std::vector<unsigned char>(value_, value_ + 4), c.value);
    EXPECT_EQ(fx_.Requests().size(), c.requests);
    ExpectLog(c.log);
    if (!c.trace.empty()) {
      EXPECT_EQ(Trace(), c.trace);
    }
    ExpectEndsWithPause();
  }
  ResetLineState(7);
}

TEST_F(GateTransferTest, AReadAnsweredWithAnErrorReportStoresNothingAndStops) {
  // Codes 13, 82 and -1 each have their own text; any other number is shown as "ERROR n", and a
  // bare "ERROR" is shown with the number 0.
  const std::pair<std::string, std::string> cases[] = {
      {"ERROR 13", "Invalid Gate Name"},
      {"ERROR 82", "Read Only / Write Only gate"},
      {"ERROR -1", "QELPRV: Illegal header in PLC Response"},
      {"ERROR 7", "ERROR 7"},
      {"ERROR", "ERROR 0"},
  };
  for (const auto& [report, text] : cases) {
    SCOPED_TRACE(report);
    std::memcpy(value_, kBefore, sizeof value_);
    fx_.line.ClearCalls();
    test::ClearLog();
    // The second turn is never asked for: a read stops at the first error report, after one
    // request, with kRefused.
    Script({Block(report), Block("21.5")});
    EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), kRefused);
    EXPECT_EQ(fx_.Requests().size(), 1u);
    EXPECT_TRUE(Untouched());
    ExpectLog({Checked(report),
               {32, "QELPRV: SingleRead() Tag $T1: Read failed. rc = 1 "},
               {32, "QELPRV: Tag $T1: " + text}});
    EXPECT_EQ(Trace(), "W s250 ");
  }
}

struct RequestCase {
  const char* name;
  int32_t type;
  float f;     // type 3
  uint16_t w;  // type 6
  std::string request;
};

TEST_F(GateTransferTest, WriteRequestTexts) {
  const std::string name31 = "$" + std::string(30, 'N');
  // A write request is the name, '=' and the value, ended by a CR; words are written in decimal
  // and floats with six decimals, so 1e-7 prints as 0.000000 and -0.0 keeps its sign. The two
  // longest reach exactly 49 characters: 31 + 1 + 16 + 1 for 1e8, and 2 + 39 + 7 + 1 for the
  // largest float.
  const RequestCase cases[] = {
      {"$T1", kTypeWord, 0, 65535, "$T1=65535\r"},
      {"$T1", kTypeWord, 0, 0, "$T1=0\r"},
      {"$T1", 0x10006, 0, 42, "$T1=42\r"},  // only the low 16 bits of the type count
      {"$T1", kTypeFloat, 21.5f, 0, "$T1=21.500000\r"},
      {"$T1", kTypeFloat, -2.5f, 0, "$T1=-2.500000\r"},
      {"$T1", kTypeFloat, 0.1f, 0, "$T1=0.100000\r"},
      {"$T1", kTypeFloat, -0.0f, 0, "$T1=-0.000000\r"},
      {"$T1", kTypeFloat, 1e-7f, 0, "$T1=0.000000\r"},
      {"$T1", kTypeFloat, 1e9f, 0, "$T1=1000000000.000000\r"},
      {name31.c_str(), kTypeFloat, 1e8f, 0, name31 + "=100000000.000000\r"},  // 49 characters
      {"$", kTypeFloat, std::numeric_limits<float>::max(), 0,
       "$=340282346638528859811704183484516925440.000000\r"},  // 49 characters
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.request);
    fx_.line.ClearCalls();
    test::ClearLog();
    gate_.name = c.name;
    std::memcpy(value_, kBefore, sizeof value_);
    if (c.type == kTypeFloat) {
      SetFloat(c.f);
    } else {
      SetWord(c.w);
    }
    unsigned char before[4];
    std::memcpy(before, value_, 4);
    // A block without a trailer is answer enough for a write, so each case needs only one turn.
    Script({Block("ok", false)});
    EXPECT_EQ(Run(kCmdSingleWrite, c.type), kOk);
    EXPECT_EQ(fx_.Requests(), std::vector<std::string>{c.request});
    EXPECT_EQ(std::memcmp(value_, before, 4), 0) << "a write only reads the value area";
  }
}

struct WriteCase {
  const char* label;
  std::vector<Turn> turns;
  int32_t result;
  std::size_t requests;
  std::vector<LogLine> log;
};

// Join concatenates lists of expected log lines and Times repeats one list n times, to spell out
// the log attempt by attempt.
std::vector<LogLine> Join(std::initializer_list<std::vector<LogLine>> parts) {
  std::vector<LogLine> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<LogLine> Times(int n, const std::vector<LogLine>& lines) {
  std::vector<LogLine> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

TEST_F(GateTransferTest, WriteEndings) {
  const std::string kW = "$T1=21.500000\r";  // the request, echoed
  const LogLine failed1{32, "QELPRV: Tag $T1: Write failed. rc = 1 "};
  const LogLine failed2{32, "QELPRV: Tag $T1: Write failed. rc = 2 "};
  const LogLine illegal{32, "QELPRV: Tag $T1: Illegal Value"};
  // Unlike a read, a write answered with an error report asks again, up to five times. If no
  // answer is accepted, the result is kRefused with the report's text, e.g. 26 as "Illegal Value",
  // even when the later attempts go silent. A report whose number comes out 0 counts as accepted.
  const WriteCase cases[] = {
      {"a silent line: unanswered five times", std::vector<Turn>(5, Silent()), kFailed, 5,
       Join({Times(5, Missing()), {failed2}})},
      {"an accepted answer with its trailer confirms at once", {Block("21.50")}, kOk, 1, {}},
      {"an accepted answer without a trailer confirms at once",
       {Block("21.50", false)},
       kOk,
       1,
       Missing()},
      {"error reports with trailers", std::vector<Turn>(5, Block("ERROR 26")), kRefused, 5,
       Join({Times(5, {Checked("ERROR 26")}), {failed1, illegal}})},
      {"error reports without trailers", std::vector<Turn>(5, Block("ERROR 26", false)), kRefused,
       5, Join({Times(5, Join({Missing(), {Checked("ERROR 26")}})), {failed1, illegal}})},
      {"an error report, then an accepted answer",
       {Block("ERROR 26"), Block("21.50")},
       kOk,
       2,
       {Checked("ERROR 26")}},
      {"silence, then an accepted answer", {Silent(), Block("21.50")}, kOk, 2, Missing()},
      {"an error report, then silence: the report's result stays",
       {Block("ERROR 13"), Silent(), Silent(), Silent(), Silent()},
       kRefused,
       5,
       Join({{Checked("ERROR 13")},
             Times(4, Missing()),
             {failed1, {32, "QELPRV: Tag $T1: Invalid Gate Name"}}})},
      // A block without STX, or without this request's echo before it, is no answer of this
      // request: it never confirms the write, and an error report in it is never pinned on the
      // gate (no 1, no error text). The reader reads on behind it, then the line is silent.
      // (The reply buffer is not cleared between attempts, and the log line shows it up to its
      // first NUL: from the second attempt on, the trailer of the one before shows too.)
      {"an error report without STX, with trailer: unanswered, never pinned",
       std::vector<Turn>(5, RawBlock("ERROR 26\r" + E)), kFailed, 5,
       Join({{WrongResponse(kW + "ERROR 26\r" + E),
              WrongResponse(kW + "ERROR 26\r" + E + "\r\n" + E)},
             Missing(),
             Times(4, Join({{WrongResponse(kW + "ERROR 26\r" + E + "\r\n" + E),
                             WrongResponse(kW + "ERROR 26\r" + E + "\r\n" + E)},
                            Missing()})),
             {failed2}})},
      {"an error report without STX, without trailer: unanswered, never pinned",
       std::vector<Turn>(5, RawBlock("ERROR 26\r" + E, false)), kFailed, 5,
       Join({Times(5, Join({{WrongResponse(kW + "ERROR 26\r" + E)}, Missing()})), {failed2}})},
      {"an error report without echo or STX: unanswered, never pinned",
       std::vector<Turn>(5, Echoed("", RawBlock("ERROR 26\r" + E))), kFailed, 5,
       Join({{WrongResponse("ERROR 26\r" + E), WrongResponse("ERROR 26\r" + E + "\r\n" + E)},
             Missing(),
             Times(4, Join({{WrongResponse("ERROR 26\r" + E + "\r\n" + E),
                             WrongResponse("ERROR 26\r" + E + "\r\n" + E)},
                            Missing()})),
             {failed2}})},
      {"an error report with STX but without echo: unanswered, never pinned",
       std::vector<Turn>(5, Echoed("", Block("ERROR 26"))), kFailed, 5,
       Join({{WrongEcho(""), WrongResponse(S + "00ERROR 26\r" + E),
              WrongResponse(S + "00ERROR 26\r" + E + "\r\n" + E)},
             Missing(),
             Times(4, Join({{WrongEcho(""), WrongResponse(S + "00ERROR 26\r" + E + "\r\n" + E),
                             WrongResponse(S + "00ERROR 26\r" + E + "\r\n" + E)},
                            Missing()})),
             {failed2}})},
      {"another gate's error report, then this write's own answer",
       {After("$X9=1.000000\r" + S + "00ERROR 26\r" + E + "\r\n" + E, Block("21.50"))},
       kOk,
       1,
       {WrongEcho("$X9=1.000000\r"), WrongResponse(S + "00ERROR 26\r" + E),
        WrongResponse(S + "00ERROR 26\r" + E + "\r\n" + E)}},
      {"a value block without STX is no confirmation",
       {RawBlock("0021.50\r" + E), Block("21.50")},
       kOk,
       2,
       Join(
           {{WrongResponse(kW + "0021.50\r" + E), WrongResponse(kW + "0021.50\r" + E + "\r\n" + E)},
            Missing()})},
      {"an adapter's local echo before the controller's",
       {Echoed("$T1=21.500000\r$T1=21.500000\r", Block("21.50"))},
       kOk,
       1,
       {}},
      {"a report whose number comes out 0 is no error",
       {Block("ERROR 0")},
       kOk,
       1,
       {Checked("ERROR 0")}},
  };
  // Every case writes 21.5, so every request is the same text as kW.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    fx_.line.ClearCalls();
    test::ClearLog();
    SetFloat(21.5f);
    Script(c.turns);
    EXPECT_EQ(Run(kCmdSingleWrite, kTypeFloat), c.result);
    EXPECT_EQ(fx_.Requests(), std::vector<std::string>(c.requests, "$T1=21.500000\r"));
    ExpectLog(c.log);
    // Attempts follow one another with no pause and no drain of their own.
    for (const test::Call& call : fx_.line.CallsOf(Op::kRead)) EXPECT_EQ(call.count, 1u);
    const std::vector<uint32_t> sleeps = fx_.line.Sleeps();
    // Every sleep but the last is a 50 ms wait between tries; the last is the post-transaction
    // pause.
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 50u);
    ExpectEndsWithPause();
  }
}

// The defaults describe a valid float write of 1.0 to "$T1"; each case changes only the one input
// that makes it bad and gives the message it expects.
struct RefusalCase {
  const char* label;
  int32_t command;
  bool no_gate = false;
  bool no_name = false;
  bool long_name = false;
  bool no_work = false;
  bool no_value = false;
  int32_t type = kTypeFloat;
  float f = 1.0f;
  const char* name = "$T1";
  std::string message;
};

TEST_F(GateTransferTest, BadInputIsRefused) {
  // 32 characters and no terminator within them: nothing past the 32nd byte is read.
  std::unique_ptr<char[]> name32(new char[32]);
  std::memset(name32.get(), 'L', 32);
  name32[0] = '$';
  // A refusal message shows a long name as its first 31 characters followed by "...".
  const std::string shown31 = "$" + std::string(30, 'L');
  const std::string name31 = "$" + std::string(30, 'N');
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // Names are shown with control bytes spelled out, as <CR> and <0x7F>. A write of type 0x10006 is
  // taken as a word, yet 0x10005 is refused and printed whole, as 65541. The length refusals count
  // 31 + 1 + 17 + 1 = 50 characters for 1e9 and for -1e8, and 4 + 39 + 7 + 1 = 51 for "$T1" with
  // the largest float.
  const RefusalCase cases[] = {
      {.label = "read, no gate record",
       .command = kCmdSingleRead,
       .no_gate = true,
       .message = "QELPRV: SingleRead() refused: no gate record"},
      {.label = "read, no name",
       .command = kCmdSingleRead,
       .no_name = true,
       .message = "QELPRV: SingleRead() refused: no gate name"},
      {.label = "read, long name",
       .command = kCmdSingleRead,
       .long_name = true,
       .message = "QELPRV: SingleRead() Tag " + shown31 +
                  "...: refused: name longer than 31 "
                  "characters"},
      {.label = "read, no work area",
       .command = kCmdSingleRead,
       .no_work = true,
       .message = "QELPRV: SingleRead() Tag $T1: refused: no line work area"},
      {.label = "read, no value area",
       .command = kCmdSingleRead,
       .no_value = true,
       .message = "QELPRV: SingleRead() Tag $T1: refused: no value area"},
      {.label = "read, a name with '=' (the controller would take it for a write)",
       .command = kCmdSingleRead,
       .name = "$SP=99",
       .message = "QELPRV: SingleRead() Tag $SP=99: refused: the name holds '=' or a control "
                  "character"},
      {.label = "read, a name with a CR (two requests on the line)",
       .command = kCmdSingleRead,
       .name = "$T1\r@P1=0",
       .message = "QELPRV: SingleRead() Tag $T1<CR>@P1=0: refused: the name holds '=' or a "
                  "control character"},
      {.label = "write, no gate record",
       .command = kCmdSingleWrite,
       .no_gate = true,
       .message = "QELPRV: SingleWrite() refused: no gate record"},
      {.label = "write, no name",
       .command = kCmdSingleWrite,
       .no_name = true,
       .message = "QELPRV: SingleWrite() refused: no gate name"},
      {.label = "write, long name",
       .command = kCmdSingleWrite,
       .long_name = true,
       .message = "QELPRV: SingleWrite() Tag " + shown31 +
                  "...: refused: name longer than 31 "
                  "characters"},
      {.label = "write, no work area",
       .command = kCmdSingleWrite,
       .no_work = true,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: no line work area"},
      {.label = "write, no value area",
       .command = kCmdSingleWrite,
       .no_value = true,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: no value area"},
      {.label = "write, a name with '='",
       .command = kCmdSingleWrite,
       .name = "$SP=1",
       .message = "QELPRV: SingleWrite() Tag $SP=1: refused: the name holds '=' or a control "
                  "character"},
      {.label = "write, a name with a DEL",
       .command = kCmdSingleWrite,
       .name = "$S\x7FP",
       .message = "QELPRV: SingleWrite() Tag $S<0x7F>P: refused: the name holds '=' or a control "
                  "character"},
      {.label = "write, type 5",
       .command = kCmdSingleWrite,
       .type = 5,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: gate type 5 cannot be written"},
      {.label = "write, type 0x10005",
       .command = kCmdSingleWrite,
       .type = 0x10005,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: gate type 65541 cannot be written"},
      {.label = "write, infinity",
       .command = kCmdSingleWrite,
       .f = kInf,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: the value is not a finite number"},
      {.label = "write, -infinity",
       .command = kCmdSingleWrite,
       .f = -kInf,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: the value is not a finite number"},
      {.label = "write, NaN",
       .command = kCmdSingleWrite,
       .f = kNan,
       .message = "QELPRV: SingleWrite() Tag $T1: refused: the value is not a finite number"},
      {.label = "write, 50 characters",
       .command = kCmdSingleWrite,
       .f = 1e9f,
       .name = name31.c_str(),
       .message = "QELPRV: SingleWrite() Tag " + name31 +
                  ": refused: the request text would be longer than 49 characters"},
      {.label = "write, -1e8 with 31 characters",
       .command = kCmdSingleWrite,
       .f = -1e8f,
       .name = name31.c_str(),
       .message = "QELPRV: SingleWrite() Tag " + name31 +
                  ": refused: the request text would be longer than 49 characters"},
      {.label = "write, the largest float",
       .command = kCmdSingleWrite,
       .f = std::numeric_limits<float>::max(),
       .message = "QELPRV: SingleWrite() Tag $T1: refused: the request text would be longer "
                  "than 49 characters"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    fx_.line.ClearCalls();
    test::ClearLog();
    // Answers are scripted so that a request sent in error would be answered and carry on; the
    // check below wants no line call at all.
    Script({Block("21.5"), Block("21.5")});
    GateTransfer gate{};
    gate.name = c.no_name ? nullptr : c.long_name ? name32.get() : c.name;
    gate.type = c.type;
    gate.value = c.no_value ? nullptr : value_;
    std::memcpy(value_, kBefore, sizeof value_);
    // SetFloat writes f even for the other types; all that matters is that the area afterwards
    // matches `before`.
    SetFloat(c.f);
    unsigned char before[4];
    std::memcpy(before, value_, 4);
    DriverRequest request{c.no_work ? nullptr : &fx_.work, c.command, kLine, 0,
                          c.no_gate ? nullptr : &gate};
    const int32_t result =
        c.command == kCmdSingleRead ? SingleRead(&request) : SingleWrite(&request);
    EXPECT_EQ(result, kRefused);
    ExpectLog({{32, c.message}});
    EXPECT_TRUE(fx_.line.Calls().empty()) << "nothing sent, no pause";
    EXPECT_EQ(std::memcmp(value_, before, 4), 0);
  }
  // A null request is refused by both entry points.
  EXPECT_EQ(SingleRead(nullptr), kRefused);
  EXPECT_EQ(SingleWrite(nullptr), kRefused);
}

TEST_F(GateTransferTest, BlockTransfersAreRefused) {
  std::unique_ptr<char[]> name32(new char[32]);
  std::memset(name32.get(), 'B', 32);
  struct Case {
    void* arg;
    const char* shown;
  };
  GateTransfer named{};
  named.name = "$T1";
  GateTransfer long_named{};
  long_named.name = name32.get();
  GateTransfer unnamed{};
  const std::string b31(31, 'B');
  const std::string b31cut = b31 + "...";  // the marker of a name cut to 31 characters
  // The name is shown in quotes: cut to 31 characters followed by "..." when it is longer, and
  // empty when the record or its name is missing.
  const Case cases[] = {
      {&named, "$T1"}, {&long_named, b31cut.c_str()}, {&unnamed, ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    test::ClearLog();
    fx_.line.ClearCalls();
    DriverRequest request{&fx_.work, kCmdBlockRead, kLine, 0, c.arg};
    EXPECT_EQ(BlockRead(&request), kRefused);
    request.command = kCmdBlockWrite;
    // The same request is used for both calls, with only the command changed.
    EXPECT_EQ(BlockWrite(&request), kRefused);
    ExpectLog({{32, std::string("QELPR: BlockRead() not supported! Tag '") + c.shown + "'"},
               {32, std::string("QELPR: BlockWrite() not supported! Tag '") + c.shown + "'"}});
    EXPECT_TRUE(fx_.line.Calls().empty()) << "no line use, no post-transaction pause";
  }
}

TEST(CopyToCRTest, StopsAtTheCountOrTheFirstCR) {
  struct Case {
    std::string source;
    uint16_t count;
    std::string copied;
  };
  // Copying stops before the first CR or after count bytes, whichever comes first, and an embedded
  // NUL is copied like any other byte; out is zeroed first and compared in full, so every byte
  // past the copied ones must still be zero.
  const Case cases[] = {
      {"21.5\r\x03", 6, "21.5"},
      {"21.5", 2, "21"},
      {"\r12", 3, ""},
      {"", 0, ""},
      {std::string("ab\0cd", 5), 5, std::string("ab\0cd", 5)},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, 0, sizeof out);
    CopyToCR(c.source.data(), c.count, out);
    std::string expected = c.copied;
    expected.resize(sizeof out, '\0');
    EXPECT_EQ(std::string(out, sizeof out), expected) << Visible(c.source);
  }
}

}  // namespace
}  // namespace qel
