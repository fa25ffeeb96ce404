// Bytes that the port received with a line error (parity, framing, overrun, break) are never a
// value, a confirmation or an error report: the reader rejects their block and reads on, the gate
// commands ask again. Driven through the fake platform, whose ports report errors as a UART does
// (a pseudo-terminal reports none).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/gate/transfer.h"
#include "driver/platform/platform.h"
#include "driver/protocol/reply.h"
#include "driver/serial/line_io.h"
#include "tests/support/gate_line.h"

namespace qel {
namespace {

using platform::kLineBreak;
using platform::kLineFraming;
using platform::kLineMarked;
using platform::kLineOverrun;
using platform::kLineParity;
using test::GateLine;
using test::Op;
using test::Visible;

const std::string S = "\x02";
const std::string E = "\x03";
constexpr int32_t kLine = 65537;

std::string LineError(const std::string& names) {
  return "QELPRV: ReadReply() Line error in the response (" + names + ") : Gate $T1";
}
std::string WrongResponse(const std::string& held) {
  return "QELPRV: ReadReply() Wrong response has been received : Gate $T1, Received : " +
         Visible(held);
}

TEST(LineErrorsTest, NamesOfTheErrors) {
  struct Case {
    uint32_t errors;
    const char* names;
  };
  const Case cases[] = {
      {0, ""},
      {kLineParity, "parity error"},
      {kLineFraming | kLineOverrun, "framing error, overrun"},
      {kLineParity | kLineFraming | kLineOverrun | kLineBreak | kLineMarked,
       "parity error, framing error, overrun, break, byte marked bad"},
  };
  for (const Case& c : cases) {
    char out[kLineErrorNamesSize];
    NameLineErrors(c.errors, out, sizeof out);
    EXPECT_STREQ(out, c.names);
  }
  char tiny[8];
  NameLineErrors(kLineParity | kLineFraming, tiny, sizeof tiny);  // cut, never overrun
  EXPECT_LT(std::strlen(tiny), sizeof tiny);
}

// One answer read by the reader: what arrives clean, what arrives with errors, in order.
struct Piece {
  std::string bytes;
  uint32_t errors = 0;  // kLine* of every byte of the piece
};

TEST(LineErrorsTest, ReaderRejectsABlockReceivedWithALineError) {
  const std::string good = S + "0021.5\r" + E;
  const std::string bad = S + "0029.5\r" + E;  // the same block as the UART got it wrong
  struct Case {
    const char* label;
    std::vector<Piece> input;
    uint32_t overrun_first;  // an error tied to no byte, reported before the answer
    bool port_tells;
    ReplyResult result;
    std::string buffer;  // from index 0
    uint16_t length;
    std::vector<std::string> log;  // the first lines; what the reader logs as it reads on
                                   // behind a rejected block is its own matter
    int line_errors;               // "Line error" lines in all
  };
  const Case cases[] = {
      {"a parity error in the block: rejected, the next block taken",
       {{"$T1\r"}, {bad, kLineParity}, {"\r\n" + E + "$T1\r" + good + "\r\n" + E}},
       0,
       true,
       kReplyAccepted,
       good,
       9,
       {LineError("parity error"), WrongResponse(bad)},
       1},
      {"an error in the echo spoils its block",
       {{"$T1", kLineFraming}, {"\r" + good + "\r\n" + E + "$T1\r" + good + "\r\n" + E}},
       0,
       true,
       kReplyAccepted,
       good,
       9,
       {LineError("framing error"), WrongResponse(good)},
       1},
      {"an overrun before the answer",
       {{"$T1\r" + good + "\r\n" + E + "$T1\r" + good + "\r\n" + E}},
       kLineOverrun,
       true,
       kReplyAccepted,
       good,
       9,
       {LineError("overrun"), WrongResponse(good)},
       1},
      {"an error in the trailer spoils nothing kept",
       {{"$T1\r" + good}, {"\r\n", kLineBreak | kLineMarked}, {E}},
       0,
       true,
       kReplyAccepted,
       good,
       9,
       {},
       0},
      {"a port that cannot tell: the block is taken",
       {{"$T1\r"}, {bad, kLineParity}, {"\r\n" + E}},
       0,
       false,
       kReplyAccepted,
       bad,
       9,
       {},
       0},
      {"three corrupt blocks: failed, no block kept",
       {{"$T1\r" + bad + "$T1\r" + bad + "$T1\r" + bad, kLineParity}},
       0,
       true,
       kReplyFailed,
       bad,
       0,
       {LineError("parity error"), WrongResponse(bad)},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GateLine fx(50, 7);
    fx.line.Options("COM1").reports_line_errors = c.port_tells;
    fx.line.ReportLineErrors(fx.port, c.overrun_first);
    for (const Piece& p : c.input) fx.line.SendWithErrors(fx.port, p.bytes, p.errors);
    char reply[kReplyBufferSize] = {};
    uint16_t length = 77;
    bool accepted = true;
    const ReplyLine line{fx.port, fx.work.reply_timeout, 7, static_cast<uint16_t>(kLine)};
    EXPECT_EQ(ReadReply(line, "$T1", reply, &length, &accepted, "$T1", 3), c.result);
    EXPECT_EQ(accepted, c.result == kReplyAccepted);
    EXPECT_EQ(Visible(std::string(reply, c.buffer.size())), Visible(c.buffer));
    EXPECT_EQ(length, c.length);
    const std::vector<test::LogLine> log = test::LoggedLines();
    ASSERT_GE(log.size(), c.log.size());
    int line_errors = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (i < c.log.size()) {
        EXPECT_EQ(log[i], (test::LogLine{8, c.log[i]})) << i;
      }
      if (log[i].text.find("Line error") != std::string::npos) ++line_errors;
    }
    EXPECT_EQ(line_errors, c.line_errors);
    // Every error reported has been taken: the next answer starts clean.
    EXPECT_EQ(TakeLineErrors(fx.port), 0u);
  }
}

// Throwing input away throws its errors away: they cannot spoil the next answer.
TEST(LineErrorsTest, DiscardAndDrainTakeTheErrorsOfWhatTheyThrowAway) {
  GateLine fx(50, 7);
  fx.line.SendWithErrors(fx.port, "noise", kLineFraming);
  DrainInput(fx.port, 50, 7);
  EXPECT_EQ(TakeLineErrors(fx.port), 0u);

  fx.line.SendWithErrors(fx.port, "noise", kLineFraming);
  fx.line.ReportLineErrors(fx.port, kLineOverrun);
  DiscardInput(fx.port);
  EXPECT_EQ(TakeLineErrors(fx.port), 0u);

  fx.line.ReportLineErrors(fx.port, kLineOverrun | kLineParity);
  EXPECT_EQ(TakeLineErrors(fx.port), kLineOverrun | kLineParity);
  EXPECT_EQ(TakeLineErrors(fx.port), 0u);
  EXPECT_EQ(TakeLineErrors(0), 0u);  // no port: nothing known
}

// Through the gate commands: each request's answer comes from the script; a turn with errors
// arrives as the UART got it. A corrupt answer is never stored, never confirms a write and never
// refuses one; the command asks again.
class LineErrorsGateTest : public ::testing::Test {
 protected:
  LineErrorsGateTest() : fx_(50, 10, 0) {
    gate_.name = "$T1";
    gate_.value = value_;
    std::memset(value_, 0xA5, sizeof value_);
  }

  struct Turn {
    std::string block;
    uint32_t errors;  // of the block's bytes
  };
  void Script(std::vector<Turn> turns) {
    auto queue = std::make_shared<std::vector<Turn>>(std::move(turns));
    auto next = std::make_shared<std::size_t>(0);
    fx_.line.SetController(
        [queue, next](test::FakeLine& line, test::Handle h, const std::string& written) {
          if (*next >= queue->size()) return;
          const Turn& t = (*queue)[(*next)++];
          line.Send(h, written);
          line.SendWithErrors(h, t.block, t.errors);
          line.Send(h, "\r\n" + E);
        });
  }
  int32_t Run(int32_t command, int32_t type) {
    gate_.type = type;
    DriverRequest request{&fx_.work, command, kLine, 0, &gate_};
    return command == kCmdSingleRead ? SingleRead(&request) : SingleWrite(&request);
  }
  float Float() const {
    float f;
    std::memcpy(&f, value_, sizeof f);
    return f;
  }

  GateLine fx_;
  GateTransfer gate_{};
  unsigned char value_[4];
};

TEST_F(LineErrorsGateTest, ACorruptAnswerIsNeverAValueAConfirmationOrARefusal) {
  // A read: the corrupt value is not stored; the second request's clean answer is.
  Script({{S + "0029.5\r" + E, kLineParity}, {S + "0021.5\r" + E, 0}});
  EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), kOk);
  EXPECT_EQ(Float(), 21.5f);
  EXPECT_EQ(fx_.Requests().size(), 2u);

  // A read that only ever gets corrupt answers fails and stores nothing.
  fx_.line.ClearCalls();
  std::memset(value_, 0xA5, sizeof value_);
  Script({{S + "0029.5\r" + E, kLineFraming},
          {S + "0029.5\r" + E, kLineFraming},
          {S + "0029.5\r" + E, kLineFraming}});
  EXPECT_EQ(Run(kCmdSingleRead, kTypeFloat), kFailed);
  EXPECT_EQ(value_[0], 0xA5);
  EXPECT_EQ(value_[3], 0xA5);

  // A write: a corrupt error report does not refuse it, a corrupt confirmation does not confirm
  // it; the clean confirmation that follows does.
  fx_.line.ClearCalls();
  const float value = 21.5f;
  std::memcpy(value_, &value, sizeof value);
  const std::string report = S + "00ERROR 26\r" + E;
  Script({{report, kLineParity}, {S + "0021.5\r" + E, kLineMarked}, {S + "0021.5\r" + E, 0}});
  EXPECT_EQ(Run(kCmdSingleWrite, kTypeFloat), kOk);
  EXPECT_EQ(fx_.Requests().size(), 3u);

  // A write answered only with corrupt error reports fails: it is not reported as refused.
  fx_.line.ClearCalls();
  test::ClearLog();
  Script(std::vector<Turn>(5, Turn{report, kLineParity}));
  EXPECT_EQ(Run(kCmdSingleWrite, kTypeFloat), kFailed);
  for (const std::string& text : test::LoggedTexts()) {
    EXPECT_EQ(text.find("CheckResponseData() Error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qel
