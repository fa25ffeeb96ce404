// End to end: a controller that dies and comes back, on a line whose settings file lets it go
// off scan, and the line health gates that tell the host. The built module, driven only through
// QelMain, against the simulator on a pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prv2sim/fixture.h"
#include "tests/support/link_name.h"
#include "tests/support/module_host.h"
#include "tests/support/scoped_current_dir.h"

namespace qel::e2e {
namespace {

using test::HostLine;
using test::LoadedModule;
using test::LogLine;
using test::ValueArea;
using ::testing::Contains;

constexpr int32_t kLine = 7;

TEST(E2eOffScanTest, ADeadControllerGoesOffScanAndComesBack) {
  LoadedModule& module = LoadedModule::Built();
  const std::string link = test::ReserveLinkPath("qo");
  ASSERT_FALSE(link.empty()) << "no free link name under /tmp";
  prv2sim::EngineOptions options;
  options.link = link;
  prv2sim::InProcessSimulator sim(std::move(options));
  test::ScopedCurrentDir dir;
  dir.Write("QELPRV07.INT", "MSG_OFF_SCAN_COUNT = 1\nMSG_OFF_SCAN_PERIOD = 1500\n");
  HostLine line(module, kLine);
  ASSERT_EQ(line.Start(link, 100), kOk);
  EXPECT_THAT(module.Log(), Contains(LogLine{32, "QelPRV: MSG_OFF_SCAN_COUNT = 1"}));
  EXPECT_EQ(line.Define("@=STATE", kTypeWord), kOk);
  EXPECT_EQ(line.Define("$=MEAN_MS", kTypeFloat), kOk);

  auto health = [&line](const char* name) {
    ValueArea v = ValueArea::Word(0xBEEF);
    EXPECT_EQ(line.Read(name, kTypeWord, &v), kOk) << name;
    return v.AsWord();
  };
  float sp = 0;
  EXPECT_EQ(line.ReadFloat("$SP", &sp), kOk);
  EXPECT_EQ(health("@=STATE"), 0);
  float mean = -1;
  EXPECT_EQ(line.ReadFloat("$=MEAN_MS", &mean), kOk);
  EXPECT_GT(mean, 0.0f);
  EXPECT_LT(mean, 1000.0f);

  // The controller dies: one silent read (five requests) takes the line off scan; the next
  // reads and writes fail at once and never reach the line.
  sim.set_faults("silence");
  module.ClearLog();
  EXPECT_EQ(line.ReadFloat("$SP", &sp), kFailed);
  EXPECT_EQ(sim.counters().transactions, 6u);
  EXPECT_THAT(module.Log(),
              Contains(LogLine{32,
                               "QELPRV: Line 7 off scan after 1 silent requests in a row: reads "
                               "and writes fail at once for 1500 ms"}));
  module.ClearLog();
  for (int i = 0; i < 20; ++i) {
    uint16_t w = 0;
    EXPECT_EQ(line.ReadWord("@VLV", &w), kFailed);
    EXPECT_EQ(line.WriteWord("@FAN", 1), kFailed);
  }
  EXPECT_EQ(sim.counters().transactions, 6u);
  EXPECT_TRUE(module.Log().empty()) << "nothing logged per call while off scan";
  EXPECT_EQ(health("@=STATE"), 1);
  EXPECT_EQ(health("@=SKIPPED"), 40);
  EXPECT_EQ(health("@=READS"), 2);
  EXPECT_EQ(health("@=READ_FAILS"), 1);
  EXPECT_EQ(health("@=RETRIES"), 4);
  EXPECT_EQ(health("@=OFF_SCANS"), 1);
  EXPECT_EQ(line.WriteWord("@=STATE", 0), kRefused);

  // It comes back: after the period the next read is a probe of one request, and it is read.
  sim.set_faults("");
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  module.ClearLog();
  EXPECT_EQ(line.ReadFloat("$SP", &sp), kOk);
  EXPECT_FLOAT_EQ(sp, 21.0f);
  EXPECT_EQ(sim.counters().transactions, 7u);
  EXPECT_THAT(module.Log(), Contains(LogLine{32, "QELPRV: Line 7 back on scan"}));
  EXPECT_EQ(health("@=STATE"), 0);

  EXPECT_EQ(line.Stop(), kOk);
  EXPECT_EQ(health("@=STATE"), 2);  // no port
}

}  // namespace
}  // namespace qel::e2e
