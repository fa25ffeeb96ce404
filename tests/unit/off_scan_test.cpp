// A line's health on the fake line's virtual clock: the off-scan state machine around gate reads
// and writes, its settings-file keys, and the line health gates read through QelMain.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/gate/transfer.h"
#include "driver/host/entry.h"
#include "driver/line/commands.h"
#include "driver/line/health.h"
#include "driver/line/line_state.h"
#include "driver/line/settings.h"
#include "tests/support/gate_line.h"
#include "tests/support/scoped_current_dir.h"

namespace qel {
namespace {

using test::GateLine;
using test::Op;
using Texts = std::vector<std::string>;

const std::string S = "\x02";
const std::string E = "\x03";
constexpr int32_t kLineA = 3;
constexpr int32_t kLineB = 4;
constexpr int32_t kPeriod = 10000;

// What the controller does with the requests that reach it.
enum class Ctl { kDead, kAlive, kErrorReport, kGarbled };

std::string Off(int count) {
  return "QELPRV: Line 3 off scan after " + std::to_string(count) +
         " silent requests in a row: reads and writes fail at once for 10000 ms";
}
const std::string kBack = "QELPRV: Line 3 back on scan";

class OffScanTest : public ::testing::Test {
 protected:
  OffScanTest() : fx_(50, 10, 0) {
    ResetLineState(kLineA);
    ResetLineState(kLineB);
    std::memcpy(value_, kBefore, sizeof value_);
    fx_.line.SetController([this](test::FakeLine& line, test::Handle h, const std::string& w) {
      switch (ctl_) {
        case Ctl::kDead:
          return;
        case Ctl::kAlive:
          line.Send(h, w + S + "0021.5\r" + E + "\r\n" + E);
          return;
        case Ctl::kErrorReport:
          line.Send(h, w + S + "00ERROR 13\r" + E + "\r\n" + E);
          return;
        case Ctl::kGarbled:
          line.Send(h, "\x7f\x15?");  // a few bytes and no block: an answer all the same
          return;
      }
    });
  }
  ~OffScanTest() override {
    ResetLineState(kLineA);
    ResetLineState(kLineB);
  }

  static void Configure(int32_t line, int32_t count, int32_t period_ms = kPeriod) {
    LineState* s = LineStateOf(line);
    s->off_scan_count.store(count);
    s->off_scan_period_ms.store(period_ms);
  }

  int32_t Run(int32_t command, int32_t line, const char* name = "$T1", int32_t type = kTypeFloat) {
    GateTransfer gate{};
    gate.name = name;
    gate.type = type;
    gate.value = value_;
    DriverRequest request{&fx_.work, command, line, 0, &gate};
    return QelMain(&request);
  }

  float Float() const {
    float f;
    std::memcpy(&f, value_, sizeof f);
    return f;
  }
  uint16_t Word() const { return static_cast<uint16_t>(value_[2] | (value_[3] << 8)); }

  // The log lines about the line's scan state, in order.
  static Texts ScanLines() {
    Texts out;
    for (const std::string& t : test::LoggedTexts()) {
      if (t.rfind("QELPRV: Line ", 0) == 0) out.push_back(t);
    }
    return out;
  }

  static constexpr unsigned char kBefore[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  GateLine fx_;
  Ctl ctl_ = Ctl::kDead;
  unsigned char value_[4];
};

// One step of a line's life: what the controller does, how long the host waited before, the
// command, and what the host and the line see.
struct Step {
  const char* what;
  Ctl ctl;
  int64_t wait_ms;
  int32_t command;
  int32_t result;
  std::size_t requests;  // requests written on the line
  uint8_t scan;          // the line's state afterwards
  Texts scan_lines;      // the off-scan log lines of this step
};

TEST_F(OffScanTest, SilenceTakesTheLineOffScanAndAProbeBringsItBack) {
  Configure(kLineA, 2);
  const Step steps[] = {
      {"silent read: one in a row", Ctl::kDead, 0, kCmdSingleRead, kFailed, 5, kOnScan, {}},
      {"silent write: the count is reached",
       Ctl::kDead,
       0,
       kCmdSingleWrite,
       kFailed,
       5,
       kOffScan,
       {Off(2)}},
      {"off scan: 2 at once, no line", Ctl::kDead, 0, kCmdSingleRead, kFailed, 0, kOffScan, {}},
      {"a write too", Ctl::kAlive, 0, kCmdSingleWrite, kFailed, 0, kOffScan, {}},
      {"just before the period ends",
       Ctl::kAlive,
       kPeriod - 1,
       kCmdSingleRead,
       kFailed,
       0,
       kOffScan,
       {}},
      {"the period is over: an answered probe",
       Ctl::kAlive,
       1,
       kCmdSingleRead,
       kOk,
       1,
       kOnScan,
       {kBack}},
      {"silent read", Ctl::kDead, 0, kCmdSingleRead, kFailed, 5, kOnScan, {}},
      {"an error report is an answer",
       Ctl::kErrorReport,
       0,
       kCmdSingleRead,
       kRefused,
       1,
       kOnScan,
       {}},
      {"silent read: one in a row again", Ctl::kDead, 0, kCmdSingleRead, kFailed, 5, kOnScan, {}},
      {"a garbled answer is an answer", Ctl::kGarbled, 0, kCmdSingleRead, kFailed, 5, kOnScan, {}},
      {"silent write: one in a row again", Ctl::kDead, 0, kCmdSingleWrite, kFailed, 5, kOnScan, {}},
      {"silent read: off scan", Ctl::kDead, 0, kCmdSingleRead, kFailed, 5, kOffScan, {Off(2)}},
      {"a silent probe: another period",
       Ctl::kDead,
       kPeriod,
       kCmdSingleRead,
       kFailed,
       1,
       kOffScan,
       {}},
      {"in that period", Ctl::kAlive, kPeriod - 1, kCmdSingleWrite, kFailed, 0, kOffScan, {}},
      {"an error report answers a probe",
       Ctl::kErrorReport,
       1,
       kCmdSingleWrite,
       kRefused,
       1,
       kOnScan,
       {kBack}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fx_.line.Advance(s.wait_ms);
    fx_.line.ClearCalls();
    test::ClearLog();
    ctl_ = s.ctl;
    std::memcpy(value_, kBefore, sizeof value_);
    const float written = 1.0f;
    if (s.command == kCmdSingleWrite) std::memcpy(value_, &written, sizeof written);
    EXPECT_EQ(Run(s.command, kLineA), s.result);
    EXPECT_EQ(fx_.Requests().size(), s.requests);
    EXPECT_EQ(LineStateOf(kLineA)->scan.load(), s.scan);
    EXPECT_EQ(ScanLines(), s.scan_lines);
    if (s.requests == 0) {
      EXPECT_TRUE(fx_.line.Calls().empty()) << "no line, no pause";
      EXPECT_TRUE(test::LoggedTexts().empty()) << "nothing logged per call";
      EXPECT_EQ(std::memcmp(value_, s.command == kCmdSingleRead ? kBefore : value_, 4), 0);
    }
  }
  EXPECT_EQ(Float(), 1.0f);  // the last write's value area is only read
}

// A count of 1: the first silent read takes the line off scan, so a poll cycle over many gates
// of a dead controller costs one silent read; the rest fail at once.
TEST_F(OffScanTest, ACycleOverADeadControllerCostsOneSilentRead) {
  Configure(kLineA, 1);
  const int64_t start = fx_.line.Now();
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed);
  const int64_t one_read = fx_.line.Now() - start;
  for (int i = 0; i < 99; ++i) EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed);
  EXPECT_EQ(fx_.line.Now() - start, one_read);
  EXPECT_EQ(fx_.Requests().size(), 5u);
}

// Without the keys nothing changes: every silent read makes its five attempts.
TEST_F(OffScanTest, WithoutTheKeysEveryReadUsesTheLine) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed);
  EXPECT_EQ(fx_.Requests().size(), 15u);
  EXPECT_EQ(LineStateOf(kLineA)->scan.load(), kOnScan);
  EXPECT_TRUE(ScanLines().empty());
}

TEST_F(OffScanTest, LinesAreApartAndLineStartSetsItsOwnBack) {
  test::ScopedCurrentDir dir;  // no settings files
  Configure(kLineA, 1);
  Configure(kLineB, 1);
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed);
  EXPECT_EQ(LineStateOf(kLineA)->scan.load(), kOffScan);
  ctl_ = Ctl::kAlive;
  fx_.line.ClearCalls();
  EXPECT_EQ(Run(kCmdSingleRead, kLineB), kOk) << "line B on the same port reads on";
  EXPECT_EQ(fx_.Requests().size(), 1u);
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed) << "line A stays off scan";
  EXPECT_EQ(fx_.Requests().size(), 1u);

  // The start-up of line B leaves line A off scan; line A's own start-up sets it all back.
  LineSetup setup{};
  DriverRequest start{&fx_.work, kCmdLineStart, kLineB, 0, &setup};
  EXPECT_EQ(QelMain(&start), kOk);
  EXPECT_EQ(LineStateOf(kLineA)->scan.load(), kOffScan);
  start.line = kLineA;
  EXPECT_EQ(QelMain(&start), kOk);
  const LineState& a = *LineStateOf(kLineA);
  EXPECT_EQ(a.scan.load(), kOnScan);
  EXPECT_EQ(a.off_scan_count.load(), 0);
  EXPECT_EQ(a.reads.load(), 0u);
  EXPECT_EQ(a.skipped.load(), 0u);
  fx_.line.ClearCalls();
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kOk);
  EXPECT_EQ(fx_.Requests().size(), 1u);
}

TEST_F(OffScanTest, SettingsFileKeys) {
  test::ScopedCurrentDir dir;
  struct Case {
    const char* contents;
    Texts log;
    int32_t count;
    int32_t period;
  };
  const Case cases[] = {
      {"MSG_OFF_SCAN_COUNT = 3\nMSG_OFF_SCAN_PERIOD = 30000\n",
       {"QelPRV: MSG_OFF_SCAN_COUNT = 3", "QelPRV: MSG_OFF_SCAN_PERIOD = 30000"},
       3,
       30000},
      {"MSG_OFF_SCAN_COUNT=1\n", {"QelPRV: MSG_OFF_SCAN_COUNT = 1"}, 1, kDefaultOffScanPeriodMs},
      {"MSG_OFF_SCAN_COUNT = 0x3E8\nMSG_OFF_SCAN_PERIOD = 100\n",
       {"QelPRV: MSG_OFF_SCAN_COUNT = 1000", "QelPRV: MSG_OFF_SCAN_PERIOD = 100"},
       1000,
       100},
      {"MSG_OFF_SCAN_PERIOD = 3600000\n", {"QelPRV: MSG_OFF_SCAN_PERIOD = 3600000"}, 0, 3600000},
      {"MSG_OFF_SCAN_COUNT = 2\nMSG_OFF_SCAN_COUNT = 0\n",
       {"QelPRV: MSG_OFF_SCAN_COUNT = 2", "QelPRV: MSG_OFF_SCAN_COUNT = 0"},
       0,
       kDefaultOffScanPeriodMs},
      {"MSG_OFF_SCAN_COUNT = 1001\nMSG_OFF_SCAN_COUNT = -1\nMSG_OFF_SCAN_COUNT =\n"
       "MSG_OFF_SCAN_PERIOD = 99\nMSG_OFF_SCAN_PERIOD = 3600001\nmsg_off_scan_count = 1\n",
       {"QELPRV> Illegal line 1 in Int File", "QELPRV> Illegal line 2 in Int File",
        "QELPRV> Illegal line 3 in Int File", "QELPRV> Illegal line 4 in Int File",
        "QELPRV> Illegal line 5 in Int File", "QELPRV> Illegal line 6 in Int File"},
       0,
       kDefaultOffScanPeriodMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    dir.Write("QELPRV03.INT", c.contents);
    Configure(kLineA, 77, 77);  // what the start-up must set back first
    test::ClearLog();
    const DriverRequest request{nullptr, kCmdLineStart, kLineA, 0, nullptr};
    ReadLineSettings(&request);
    EXPECT_EQ(test::LoggedTexts(), c.log);
    EXPECT_EQ(LineStateOf(kLineA)->off_scan_count.load(), c.count);
    EXPECT_EQ(LineStateOf(kLineA)->off_scan_period_ms.load(), c.period);
  }
  dir.Write("QELPRV256.INT", "MSG_OFF_SCAN_COUNT = 1\nMSG_OFF_SCAN_PERIOD = 500\n");
  test::ClearLog();
  const DriverRequest outside{nullptr, kCmdLineStart, 256, 0, nullptr};
  ReadLineSettings(&outside);
  EXPECT_EQ(test::LoggedTexts(),
            (Texts{"QelPRV: MSG_OFF_SCAN_COUNT ignored: line 256 is outside 0 to 255",
                   "QelPRV: MSG_OFF_SCAN_PERIOD ignored: line 256 is outside 0 to 255"}));
}

// The health gates, read through QelMain: the line's state and counters, served without the
// line; writes refused.
TEST_F(OffScanTest, HealthGatesReportTheLine) {
  Configure(kLineA, 1);
  // One read answered at its third attempt (two silent ones before), one answered write, then
  // a dead controller: a silent read takes the line off scan, a second read is skipped.
  int turn = 0;
  fx_.line.SetController([&turn](test::FakeLine& line, test::Handle h, const std::string& w) {
    if (++turn == 3 || turn == 4) line.Send(h, w + S + "0021.5\r" + E + "\r\n" + E, 40);
  });
  const int64_t before = fx_.line.Now();
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kOk);
  const int64_t read_ms = fx_.line.Now() - before;
  EXPECT_EQ(Run(kCmdSingleWrite, kLineA), kOk);
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed);
  EXPECT_EQ(Run(kCmdSingleRead, kLineA), kFailed);
  fx_.line.ClearCalls();
  test::ClearLog();

  struct Case {
    const char* name;
    int32_t type;
    double value;
  };
  const Case cases[] = {
      {"@=STATE", kTypeWord, 1},
      {"$=state", kTypeFloat, 1},
      {"@=READS", kTypeWord, 2},
      {"@=READ_FAILS", kTypeWord, 1},
      {"@=WRITES", kTypeWord, 1},
      {"@=WRITE_FAILS", kTypeWord, 0},
      {"@=RETRIES", kTypeWord, 2 + 4},
      {"@=SKIPPED", kTypeWord, 1},
      {"@=OFF_SCANS", kTypeWord, 1},
      {"$=LAST_MS", kTypeFloat, 40},
      {"$=MEAN_MS", kTypeFloat, (static_cast<double>(read_ms) + 40) / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(value_, kBefore, sizeof value_);
    EXPECT_EQ(Run(kCmdSingleRead, kLineA, c.name, c.type), kOk);
    if (c.type == kTypeFloat) {
      EXPECT_EQ(Float(), static_cast<float>(c.value));
    } else {
      EXPECT_EQ(Word(), static_cast<uint16_t>(c.value));
      EXPECT_EQ(value_[0], kBefore[0]);
    }
  }
  EXPECT_TRUE(fx_.line.Calls().empty()) << "served without the line, no pause";
  EXPECT_TRUE(test::LoggedTexts().empty());

  // The definition check takes them by its usual rules.
  GateDefinition def{};
  def.name = "@=READS";
  def.type = kTypeWord;
  DriverRequest define{&fx_.work, kCmdGateDefine, kLineA, 0, &def};
  EXPECT_EQ(QelMain(&define), kOk);

  // No port: state 2. Writes, unknown names, other types and lines without a slot: refused.
  fx_.work.port_handle = 0;
  EXPECT_EQ(Run(kCmdSingleRead, kLineA, "@=STATE", kTypeWord), kOk);
  EXPECT_EQ(Word(), 2);
  struct Refusal {
    int32_t command;
    int32_t line;
    const char* name;
    int32_t type;
    std::string log;
  };
  const Refusal refusals[] = {
      {kCmdSingleWrite, kLineA, "@=STATE", kTypeWord,
       "QELPRV: SingleWrite() Tag @=STATE: refused: line health gates are read only"},
      {kCmdSingleRead, kLineA, "@=NOPE", kTypeWord,
       "QELPRV: SingleRead() Tag @=NOPE: refused: no such line health gate"},
      {kCmdSingleRead, kLineA, "@=READSX", kTypeWord,
       "QELPRV: SingleRead() Tag @=READSX: refused: no such line health gate"},
      {kCmdSingleRead, kLineA, "@=READS", 5,
       "QELPRV: SingleRead() Tag @=READS: refused: gate type 5 cannot be read"},
      {kCmdSingleRead, 256, "@=READS", kTypeWord,
       "QELPRV: SingleRead() Tag @=READS: refused: line 256 is outside 0 to 255"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.log);
    test::ClearLog();
    std::memcpy(value_, kBefore, sizeof value_);
    EXPECT_EQ(Run(r.command, r.line, r.name, r.type), kRefused);
    EXPECT_EQ(test::LoggedTexts(), Texts{r.log});
    EXPECT_EQ(std::memcmp(value_, kBefore, 4), 0);
  }
  EXPECT_TRUE(fx_.line.Calls().empty());
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Several threads on one line, silent and answered at random on a clock they all advance: the
// scan state moves by compare-and-swap, so exactly one call takes the line off scan (and logs
// it), at most one probe is on the line at a time, and every move back is the probe's. Run under
// ThreadSanitizer in the tsan preset.
std::atomic<uint64_t> g_clock{0};
uint64_t ClockMs() {
  return g_clock.fetch_add(1, std::memory_order_relaxed);
}

TEST(OffScanThreadsTest, OneLineOnManyThreadsMovesItsStateOnce) {
  platform::Ops ops = platform::Native();
  ops.now_ms = ClockMs;
  platform::SetOverride(&ops);
  constexpr int32_t kLine = 5;
  ResetLineState(kLine);
  LineState& s = *LineStateOf(kLine);
  s.off_scan_count.store(2);
  s.off_scan_period_ms.store(50);
  test::ClearLog();

  std::atomic<int> probing{0};
  std::atomic<int> most_probing{0};
  std::atomic<uint32_t> probes{0};
  std::atomic<uint32_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint32_t random = 12345u + static_cast<uint32_t>(t);
      for (int i = 0; i < 20000; ++i) {
        random = random * 1103515245u + 12345u;
        const bool answered = (random >> 16) % 4 == 0;
        LineCall call(kLine, (random >> 20) % 2 == 0);
        if (call.Skip()) continue;
        calls.fetch_add(1);
        const bool probe = call.Attempts(5) == 1;
        if (probe) {
          probes.fetch_add(1);
          const int now = probing.fetch_add(1) + 1;
          int seen = most_probing.load();
          while (now > seen && !most_probing.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();  // a probe on the line takes a while
        }
        call.Attempt(true, answered ? 7 : 0);
        if (probe) probing.fetch_sub(1);
        call.End(answered ? kOk : kFailed);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  platform::SetOverride(nullptr);

  uint32_t offs = 0;
  uint32_t backs = 0;
  for (const std::string& text : test::LoggedTexts()) {
    offs += text.rfind("QELPRV: Line 5 off scan after ", 0) == 0 ? 1 : 0;
    backs += text == "QELPRV: Line 5 back on scan" ? 1 : 0;
  }
  // How often depends on how the threads are scheduled: a loaded machine moves it fewer times.
  EXPECT_GE(offs, 2u) << "the run should move the line off scan and back more than once";
  EXPECT_EQ(offs, s.off_scans.load());
  EXPECT_TRUE(backs == offs || backs + 1 == offs) << backs << " backs, " << offs << " offs";
  EXPECT_EQ(most_probing.load(), 1);
  EXPECT_GE(probes.load(), backs);
  EXPECT_EQ(s.reads.load() + s.writes.load(), calls.load());
  EXPECT_EQ(s.skipped.load() + calls.load(), 8u * 20000u);
  ResetLineState(kLine);
}

}  // namespace
}  // namespace qel
