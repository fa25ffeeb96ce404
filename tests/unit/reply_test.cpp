// The reply reader on the fake line: what the controller sends, and what the reader makes of it
// (result, reply buffer, reply length, log lines, read timeouts, pauses).
#include "driver/protocol/reply.h"

#include <gtest/gtest.h>

#include "driver/protocol/echo.h"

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

std::vector<LogLine> Join(std::initializer_list<std::vector<LogLine>> parts) {
  std::vector<LogLine> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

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
  const std::string err13 = "ERROR 13" + E;
  const std::string late = S + "0099.5\r" + E;
  // After a block that is not this request's, the rest of it up to an ETX is one more block
  // without STX, rejected as well; then silence ends the call after three tries.
  const std::vector<LogLine> then_silence = {kRecv, kRecv, kRecv, kCharFail};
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
      // What may stand before this request's echo: noise, CR/LF/NUL, an adapter's local echo;
      // and what may follow it before the STX: CR, LF, NUL.
      {"noise before the echo",
       "$T1",
       "~x$T1\r" + block + E,
       kReplyAccepted,
       block,
       6,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"an adapter's local echo, then the controller's",
       "$T1",
       "$T1\r$T1\r" + block + E,
       kReplyAccepted,
       block + "1\r",
       6,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"a terminal's CR LF and a NUL after the echo, the name in other letter case",
       "$T1",
       "$t1\r\n" + NUL + block + E,
       kReplyAccepted,
       block,
       6,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      // A late answer to an earlier request: its block is rejected, and so is its trailer, read
      // on behind it, until this gate's own answer comes.
      {"another gate's answer is rejected up to this gate's own",
       "$T1",
       "$X9\r" + S + "0099\r" + E + "\r\n" + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + E + "\r\n" + E + "$T1\r",
       6,
       {{8, WrongEcho("$X9\r", "$T1")},
        {8, WrongResponse(S + "0099\r" + E)},
        {8, WrongResponse(S + "0099\r" + E + "\r\n" + E)}},
       {kReply, kReply, kReply, kTrailer, kReply},
       {},
       kReply},
      {"a late answer cut by the discard: its tail is no echo",
       "$T1",
       "HER\r" + late + "AB" + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + "5\r" + E + "AB" + E + "$T1\r",
       6,
       {{8, WrongEcho("HER\r", "$T1")},
        {8, WrongResponse(late)},
        {8, WrongResponse(late + "AB" + E)}},
       {kReply, kReply, kReply, kTrailer, kReply},
       {},
       kReply},
      {"noise before another gate's echo",
       "$T1",
       "~$OTHER\r" + late + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + "5\r" + E + E + "$T1\r",
       6,
       {{8, WrongEcho("~$OTHER\r", "$T1")}, {8, WrongResponse(late)}, {8, WrongResponse(late + E)}},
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
      // Blocks that this request's echo does not stand before, each then followed by silence.
      {"a garbled echo",
       "$T1",
       "?T1\r" + block + E,
       kReplyFailed,
       block + E,
       7,
       Join({{{8, WrongEcho("?T1\r", "$T1")},
              {8, WrongResponse(block)},
              {8, WrongResponse(block + E)}},
             then_silence}),
       {kReply, kReply, kReply},
       {50, 50},
       kReply},
      {"a cut echo",
       "$T1",
       "T1\r" + block + E,
       kReplyFailed,
       block + E,
       7,
       Join({{{8, WrongEcho("T1\r", "$T1")},
              {8, WrongResponse(block)},
              {8, WrongResponse(block + E)}},
             then_silence}),
       {kReply, kReply, kReply},
       {50, 50},
       kReply},
      {"the echo with a byte after the name",
       "$T1",
       "$T1x\r" + block + E,
       kReplyFailed,
       block + E,
       7,
       Join({{{8, WrongEcho("$T1x\r", "$T1")},
              {8, WrongResponse(block)},
              {8, WrongResponse(block + E)}},
             then_silence}),
       {kReply, kReply, kReply},
       {50, 50},
       kReply},
      {"no echo at all",
       "$T1",
       block + E,
       kReplyFailed,
       block + E,
       7,
       Join({{{8, WrongEcho("", "$T1")}, {8, WrongResponse(block)}, {8, WrongResponse(block + E)}},
             then_silence}),
       {kReply, kReply, kReply},
       {50, 50},
       kReply},
      {"the echo, but no STX: the value from the fourth byte is never taken",
       "$T1",
       "$T1\r007\r" + E + E,
       kReplyFailed,
       "$T1\r007\r" + E + E,
       10,
       Join({{{8, WrongResponse("$T1\r007\r" + E)}, {8, WrongResponse("$T1\r007\r" + E + E)}},
             then_silence}),
       {kReply, kReply, kReply},
       {50, 50},
       kReply},
      {"a read's answer to a write of the same gate",
       "$T1",
       "$T1=5.000000\r" + block + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + E + "$T1\r0\r",
       6,
       {{8, WrongEcho("$T1=5.000000\r", "$T1")},
        {8, WrongResponse(block + "000000\r")},  // what the buffer holds behind the block
        {8, WrongResponse(block + E + "00000\r")}},
       {kReply, kReply, kReply, kTrailer, kReply},
       {},
       kReply},
      {"an empty gate name: every echo ends with it",
       "",
       "$X9\r" + block + E,
       kReplyAccepted,
       block,
       6,
       {},
       {kReply, kTrailer, kReply},
       {},
       kReply},
      {"two STX: the second's echo is the first's text",
       "$T1",
       "$T1\r" + S + "AB" + S + "CD" + E + E,
       kReplyFailed,
       S + "CD" + E + E,
       5,
       Join({{{8, WrongEcho(S + "AB", "$T1")},
              {8, WrongResponse(S + "CD" + E)},
              {8, WrongResponse(S + "CD" + E + E)}},
             then_silence}),
       {kReply, kReply, kReply},
       {50, 50},
       kReply},
      // Error reports without STX: rejected like any block without one, never checked, never
      // logged as this gate's.
      {"three rejected blocks, stored one behind the other",
       "$T1",
       err13 + err13 + err13,
       kReplyFailed,
       err13 + err13 + err13,
       27,
       {{8, WrongResponse(err13)},
        {8, WrongResponse(err13 + err13)},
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
       {{8, WrongResponse(err13)}, kRecv, kRecv, kRecv, kCharFail},
       {kReply, kReply},
       {50, 50},
       kReply},
      {"a rejected block, then the right answer read on without a new request",
       "$T1",
       "ERROR 1" + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + "1" + E + "$T1\r",
       6,
       {{8, WrongResponse("ERROR 1" + E)}},
       {kReply, kReply, kTrailer, kReply},
       {},
       kReply},
      {"ETX as the 98th character: the 99th, in the trailer, ends the call",
       "$T1",
       std::string(88, 'x') + "$T1\r" + block + "\r\n" + E,
       kReplyFailed,
       block + std::string(82, 'x') + "$T1\r",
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
       {{8, WrongResponse("ERROR 5" + E)}},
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
       "$X" + NUL + "Y\r" + S + "00" + NUL + "5\r" + E + "$T1\r" + block + E,
       kReplyAccepted,
       block + E + "$T1\r",
       6,
       {{8, WrongEcho("$X<NUL>Y\r", "$T1")}, {8, WrongResponse(S + "00")}},
       {kReply, kReply, kTrailer, kReply},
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

// The rule of which block answers a request, on the bytes before its STX.
TEST(EchoRuleTest, WhatEndsWithTheRequest) {
  struct Case {
    std::string before;
    std::string request;
    bool answers;
  };
  const Case cases[] = {
      {"$T1\r", "$T1", true},
      {"$t1\r", "$T1", true},  // the name without regard to letter case
      {"$T1\r\n", "$T1", true},
      {"$T1", "$T1", true},  // no CR: nothing to set aside
      {"$T1\r\0\n\r", "$T1", true},
      {"$T1\r$T1\r", "$T1", true},  // an adapter's local echo first
      {"\r\n~#$T1\r", "$T1", true},
      {"$T1=21.500000\r", "$T1=21.500000", true},
      {"$t1=21.500000\r", "$T1=21.500000", true},
      {"$T1=21.5\r", "$T1=21.500000", false},
      {"$T1=5.000000\r", "$T1=21.500000", false},  // an earlier write of the same gate
      {"$T1=21.500000\r", "$T1", false},           // a write's answer to a read
      {"$T1\r", "$T1=21.500000", false},           // a read's answer to a write
      {"$T1=1E\r", "$T1=1e", false},               // the value as sent, byte for byte
      {"$X9\r", "$T1", false},
      {"T1\r", "$T1", false},
      {"$T\r", "$T1", false},
      {"$T1x\r", "$T1", false},
      {"$T1 \r", "$T1", false},
      {"$T\x00"
       "1\r",
       "$T1", false},
      {"", "$T1", false},
      {"\r\n", "$T1", false},
      {"", "", true},  // an empty request text is ended by everything
      {"$X9\r", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        EchoAnswersRequest(c.before.data(), c.before.size(), c.request.data(), c.request.size()),
        c.answers)
        << Visible(c.before) << " for " << c.request;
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
