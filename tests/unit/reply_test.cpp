// The reply reader on the fake line: what the controller sends, and what the reader makes of it
// (result, reply buffer, reply length, log lines, read timeouts, pauses).
#include "driver/protocol/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gate_line.h"

namespace qel {
namespace {

using test::GateLine;
using test::kCharacterFailed;
using test::kRecvFailed;
using test::LogLine;
using test::Visible;

const std::string S = "\x02";
const std::string E = "\x03";
const std::string NUL(1, '\0');

constexpr int32_t kLine = 65537;      // its low 16 bits, 1, name the line in the messages
constexpr uint32_t kReply = 500;      // the work area's 50 ticks
constexpr int32_t kTrailerTicks = 7;  // the trailer timeout the caller passes
constexpr uint32_t kTrailer = 70;     // the same in milliseconds

// The log lines, given the bytes they show: those are written with their control bytes spelled
// out (<CR>), as the log must show them, and the lines are compared byte for byte.
std::string WrongEcho(const std::string& held, const std::string& gate) {
  return "QELPRV: CheckResponseData() The response (" + Visible(held) +
         ") is not regarding the tag read (" + Visible(gate) + ")";
}
std::string Rejected(const std::string& copy) {
  return "QELPRV1: CheckResponseData() Error: Tag $T1, " + Visible(copy);
}
std::string WrongResponse(const std::string& held) {
  return "QELPRV: ReadReply() Wrong response has been received : Gate $T1, Received : " +
         Visible(held);
}
// The line the reader reads from: the fixture's port and reply timeout, the given trailer
// timeout, and the line number as the gate layer passes it.
ReplyLine LineOf(const GateLine& fx, int32_t trailer_ticks = kTrailerTicks) {
  return ReplyLine{fx.work.port_handle, fx.work.reply_timeout, trailer_ticks,
                   static_cast<uint16_t>(kLine)};
}

const LogLine kCharFail{32, kCharacterFailed};
const LogLine kRecv{32, kRecvFailed};

struct ReplyCase {
  const char* label;
  std::string gate;
  std::string input;  // what the controller has sent when the reader starts
  ReplyResult result;
  std::string buffer;  // the reply buffer from index 0; every byte after it stays zero
  uint16_t length;
  std::vector<LogLine> log;
  std::vector<uint32_t> timeouts;  // read timeouts asked for, ms, in order
  std::vector<uint32_t> sleeps;
  uint32_t timeout_after;  // the read timeout left on the port
  bool closed = false;     // the line has no open port
};

std::vector<ReplyCase> Cases() {
  const std::string block = S + "007\r" + E;
  const std::string echo92 = "$T1" + std::string(88, 'x') + "\r";
  const std::string err13 = "ERROR 13" + E;
  return {
      {"echo, block and trailer",
       "$T1",
       "$T1\r" + S + "0021.5\r" + E + "\r\n" + E,
       kReplyAccepted,
       S + "0021.5\r" + E,
       9,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      // A late answer to an earlier request: the echo is another gate's complete request. Its
      // block is rejected, and so is its trailer, read on behind it, until this gate's own
      // answer comes (whose echo check then sees the old block at index 0 and warns).
      {"another gate's answer is rejected up to this gate's own",
       "$T1",
       "$X9\r" + S + "0099\r" + E + "\r\n" + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + E + "\r\n" + E + "$T1\r",
       6,
       {{8, WrongEcho("$X9\r", "$T1")},
        {8, WrongResponse(S + "0099\r" + E)},
        {8, WrongResponse(S + "0099\r" + E + "\r\n" + E)},
        {8, WrongEcho(S + "0099\r" + E + "\r\n" + E + "$T1\r", "$T1")}},
       {kReply, kReply, kReply, kTrailer, kReply},
       {},
       kReply},
      {"another gate's write echo after a CR LF, then silence: nothing accepted",
       "$T1",
       "\r\n@x9=5\r" + block,
       kReplyFailed,
       block + "5\r",
       6,
       {{8, WrongEcho("\r\n@x9=5\r", "$T1")},
        {8, WrongResponse(block + "5\r")},
        kRecv,
        kRecv,
        kRecv,
        kCharFail},
       {kReply, kReply},
       {50, 50},
       kReply},
      {"a garbled echo only warns; the block is accepted",
       "$T1",
       "?T1\r" + block + E,
       kReplyAccepted,
       block,
       6,
       {{8, WrongEcho("?T1\r", "$T1")}},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"this gate's own write echo in other letter case only warns",
       "$T1",
       "$t1=2.000000\r" + block + E,
       kReplyAccepted,
       block + "000000\r",
       6,
       {{8, WrongEcho("$t1=2.000000\r", "$T1")}},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"an empty gate name compares nothing",
       "",
       "$X9\r" + block + E,
       kReplyAccepted,
       block,
       6,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"two STX: the second restarts the store and sees the first at index 0",
       "$T1",
       "$T1\r" + S + "AB" + S + "CD" + E + E,
       kReplyAccepted,
       S + "CD" + E,
       4,
       {{8, WrongEcho(S + "AB\r", "$T1")}},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"no STX before the ETX: everything from the start is the block",
       "$T1",
       "$T1 21" + E + E,
       kReplyAccepted,
       "$T1 21" + E,
       7,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"three rejected blocks, stored one behind the other",
       "$T1",
       err13 + err13 + err13,
       kReplyFailed,
       err13 + err13 + err13,
       27,
       {{32, Rejected(err13)},
        {8, WrongResponse(err13)},
        {32, Rejected(err13 + err13)},
        {8, WrongResponse(err13 + err13)},
        {32, Rejected(err13 + err13 + err13)},
        {8, WrongResponse(err13 + err13 + err13)},
        {32, "QELPRV: ReadReply() Maximum retry count reached."}},
       {kReply, kReply, kReply},
       {},
       kReply},
      {"a rejected block, then silence: no retry-count message",
       "$T1",
       err13,
       kReplyFailed,
       err13,
       9,
       {{32, Rejected(err13)}, {8, WrongResponse(err13)}, kRecv, kRecv, kRecv, kCharFail},
       {kReply, kReply},
       {50, 50},
       kReply},
      {"a rejected block, then the right answer read on without a new request",
       "$T1",
       "ERROR 1" + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + "1" + E + "$T1\r",
       6,
       {{32, Rejected("ERROR 1" + E)},
        {8, WrongResponse("ERROR 1" + E)},
        {8, WrongEcho("ERROR 1" + E + "$T1\r", "$T1")}},
       {kReply, kReply, kTrailer, kReply},
       {},
       kReply},
      {"ETX as the 98th character: the 99th, in the trailer, ends the call",
       "$T1",
       echo92 + block + "\r\n" + E,
       kReplyFailed,
       block + std::string(85, 'x') + "\r",
       6,
       {{32, "QELPRV: ReadReply() 99 bytes read and ETX not found!"}},
       {kReply, kTrailer},
       {},
       kTrailer},
      {"the 99th character before any ETX: result 1, silent, nothing stored of it",
       "$T1",
       "$T1" + std::string(120, 'x'),
       kReplyTooLong,
       "$T1" + std::string(95, 'x'),
       0,
       {},
       {kReply},
       {},
       kReply},
      {"the 99th character after a rejected block keeps the count of its ETX",
       "$T1",
       "ERROR 5" + E + std::string(95, 'x'),
       kReplyTooLong,
       "ERROR 5" + E + std::string(90, 'x'),
       8,
       {{32, Rejected("ERROR 5" + E)}, {8, WrongResponse("ERROR 5" + E)}},
       {kReply, kReply},
       {},
       kReply},
      {"no trailer: three tries under the trailer timeout, the block kept",
       "$T1",
       "$T1\r" + block,
       kReplyFailed,
       block,
       6,
       {kRecv, kRecv, kRecv, kCharFail},
       {kReply, kTrailer},
       {50, 50},
       kTrailer},
      {"a NUL is stored like any other character; the messages end there",
       "$T1",
       "$X" + NUL + "Y\r" + S + "00" + NUL + "5\r" + E + E,
       kReplyAccepted,
       S + "00" + NUL + "5\r" + E,
       7,
       {{8, WrongEcho("$X", "$T1")}},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"a closed line: three tries of the first character",
       "$T1",
       "",
       kReplyFailed,
       "",
       0,
       {kRecv, kRecv, kRecv, kCharFail},
       {},
       {50, 50},
       0,
       true},
  };
}

// Which echoes belong to another request: the request text as sent is expected back, its name
// without regard to case.
TEST(ReadReplyTest, EchoesOfOtherRequests) {
  struct Case {
    std::string echo;
    std::string expected;
    bool other;
  };
  const Case cases[] = {
      {"$T1\r", "$T1", false},
      {"$t1\r", "$T1", false},  // a name in other letter case is the same gate
      {"\r\n$T1\r", "$T1", false},
      {"$T1=21.500000\r", "$T1=21.500000", false},
      {"$T1=5.000000\r", "$T1=21.500000", true},  // an earlier write of the same gate
      {"$T1=5.000000\r", "$T1", true},            // a write's answer to a read
      {"$T1\r", "$T1=21.500000", true},           // a read's answer to a write
      {"$X9\r", "$T1", true},
      {"\r\n@x9=5\r", "$T1", true},
      {"?T1\r", "$T1", false},                            // garbled: not a request
      {"$X\0Y\r", "$T1", false},                          // a control byte inside: garbled
      {"$X 9\r", "$T1", false},                           // a blank inside: garbled
      {"$X9", "$T1", false},                              // no CR before the STX: cut
      {"$" + std::string(31, 'X') + "\r", "$T1", false},  // a name longer than any gate's
      {"$T1\r", "", false},                               // an empty name compares nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        IsOtherRequestsEcho(c.echo.data(), c.echo.size(), c.expected.data(), c.expected.size()),
        c.other)
        << Visible(c.echo) << " for " << c.expected;
  }
}

TEST(ReadReplyTest, Answers) {
  for (const ReplyCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    GateLine fx(50, 7);
    if (c.closed) fx.work.port_handle = 0;
    if (!c.input.empty()) fx.line.Send(fx.port, c.input);

    char reply[kReplyBufferSize] = {};
    uint16_t length = 77;
    EXPECT_EQ(ReadReply(LineOf(fx), c.gate.c_str(), reply, &length), c.result);

    std::string expected = c.buffer;
    expected.resize(kReplyBufferSize, '\0');
    EXPECT_EQ(Visible(std::string(reply, kReplyBufferSize)), Visible(expected));
    EXPECT_EQ(length, c.length);
    const std::vector<LogLine> log = test::LoggedLines();
    ASSERT_EQ(log.size(), c.log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].level, c.log[i].level) << i;
      EXPECT_EQ(log[i].text, c.log[i].text) << i;
    }
    EXPECT_EQ(fx.TimeoutRequests(), c.timeouts);
    EXPECT_EQ(fx.line.Sleeps(), c.sleeps);
    if (!c.closed) {
      EXPECT_EQ(fx.TimeoutNow(), c.timeout_after);
    }
    EXPECT_TRUE(fx.line.CallsOf(test::Op::kWrite).empty()) << "the reader sends nothing";
  }
}

TEST(ReadReplyTest, ReadsOneCharacterAtATimeAndStopsAtTheNinetyNinth) {
  GateLine fx(50, 7);
  fx.line.Send(fx.port, std::string(150, 'x'));
  char reply[kReplyBufferSize] = {};
  uint16_t length = 0;
  EXPECT_EQ(ReadReply(LineOf(fx), "$T1", reply, &length), kReplyTooLong);
  const std::vector<test::Call> reads = fx.line.CallsOf(test::Op::kRead);
  ASSERT_EQ(reads.size(), 99u);
  for (const test::Call& r : reads) EXPECT_EQ(r.count, 1u);
}

TEST(ReadReplyTest, AMissingTrailerCostsThreeTrailerTimeoutsAndTwoPauses) {
  GateLine fx(50, 7);
  fx.line.Send(fx.port, "$T1\r" + S + "007\r" + E);
  char reply[kReplyBufferSize] = {};
  uint16_t length = 0;
  const int64_t start = fx.line.Now();
  EXPECT_EQ(ReadReply(LineOf(fx), "$T1", reply, &length), kReplyFailed);
  const std::vector<uint32_t> under = fx.ReadTimeouts();
  ASSERT_EQ(under.size(), 13u);  // 10 characters of the answer, 3 tries of the trailer
  EXPECT_EQ(std::vector<uint32_t>(under.end() - 3, under.end()),
            (std::vector<uint32_t>{kTrailer, kTrailer, kTrailer}));
  EXPECT_GE(fx.line.Now() - start, 3 * int64_t{kTrailer} + 2 * 50);
}

// The trailer phase runs under the trailer timeout its caller passes (the gate layer takes the
// process-wide one once per call), whatever the process-wide value is by then.
TEST(ReadReplyTest, TheTrailerPhaseUsesTheTrailerTimeoutItIsGiven) {
  GateLine fx(50, 7);
  char reply[kReplyBufferSize] = {};
  uint16_t length = 0;
  SetTrailerTimeout(99);
  fx.line.Send(fx.port, "$T1\r" + S + "007\r" + E + E);
  EXPECT_EQ(ReadReply(LineOf(fx, 23), "$T1", reply, &length), kReplyAccepted);
  EXPECT_EQ(fx.TimeoutRequests(), (std::vector<uint32_t>{kReply, 230, kReply}));
}

}  // namespace
}  // namespace qel
