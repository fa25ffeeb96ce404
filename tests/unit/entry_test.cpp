// The entry point and the command table: every code reaches its slot, codes without a handler
// and missing records are refused without calling through anything.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/abi/records.h"
#include "driver/host/entry.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

using test::FakeLine;

// Fixture: the log capture is cleared before each test, and the FakeLine member records every
// port, read, write and sleep call, so a test can prove that a refusal reached nothing by finding
// Calls() empty.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ClearLog(); }
  FakeLine line_;
};

TEST_F(EntryTest, CodesWithoutHandlerAreRefusedAndTouchNothing) {
  // 0, 8 and 9 are the table's empty slots, and the others lie outside the slots checked below,
  // the int32 extremes among them, so the entry point has to bound the code before it indexes
  // CommandTable.
  for (int32_t code : {0, 8, 9, -1, 16, 17, 1000, INT32_MIN, INT32_MAX}) {
    LineWorkArea work;
    // Filling the area with 0xA5 rather than zero lets the memcmp below catch any store into the
    // work area, even a store of zero.
    std::memset(&work, 0xA5, sizeof work);
    const LineWorkArea before = work;
    DriverRequest request{&work, code, 1, 0, nullptr};
    EXPECT_EQ(QelMain(&request), kRefused) << "code " << code;
    EXPECT_EQ(std::memcmp(&work, &before, sizeof work), 0) << "code " << code;
  }
  EXPECT_TRUE(line_.Calls().empty());
  EXPECT_TRUE(test::LoggedLines().empty());
}

TEST_F(EntryTest, NullRequestIsRefused) {
  EXPECT_EQ(QelMain(nullptr), kRefused);
}

TEST_F(EntryTest, TableHasHandlersExactlyInTheDocumentedSlots) {
  // Slots 0, 8 and 9 must be null and every other slot below kCommandSlots must hold a handler, so
  // adding or removing a handler anywhere fails here.
  for (int code = 0; code < kCommandSlots; ++code) {
    const bool empty = code == 0 || code == 8 || code == 9;
    EXPECT_EQ(CommandTable[code] == nullptr, empty) << "slot " << code;
  }
}

TEST_F(EntryTest, CommandFourAnswersOneAndReadsNothing) {
  // Garbage pointers: the handler must not look at them.
  DriverRequest request{reinterpret_cast<LineWorkArea*>(0x10), kCmdGateDefineAlt, 1, 0,
                        reinterpret_cast<void*>(0x20)};
  // Slot 4 holds a handler, yet it answers kRefused; 0x10 and 0x20 would fault if read, so a pass
  // shows that it touches neither record.
  EXPECT_EQ(QelMain(&request), kRefused);
  EXPECT_TRUE(line_.Calls().empty());
}

// A missing work area or argument record is never dereferenced: line commands answer 2, the
// others 1.
TEST_F(EntryTest, MissingRecordsAreNeverDereferenced) {
  struct Case {
    int32_t code;
    bool null_work;
    bool null_arg;
    int32_t expected;
  };
  LineWorkArea work{};
  const Case cases[] = {
      {kCmdLineStart, true, false, kFailed},    {kCmdLineStart, false, true, kFailed},
      {kCmdLineFlush, true, false, kFailed},    {kCmdLineStop, true, false, kFailed},
      {kCmdPortClose, true, false, kFailed},    {kCmdPortOpen, true, false, kFailed},
      {kCmdPortUpdate, true, false, kFailed},   {kCmdPortUpdate, false, true, kFailed},
      {kCmdGateDefine, true, false, kRefused},  {kCmdGateDefine, false, true, kRefused},
      {kCmdSingleRead, true, false, kRefused},  {kCmdSingleRead, false, true, kRefused},
      {kCmdSingleWrite, true, false, kRefused}, {kCmdSingleWrite, false, true, kRefused},
      {kCmdBlockRead, false, true, kRefused},   {kCmdBlockWrite, false, true, kRefused},
      {kCmdDriverInfo, false, true, kRefused},
  };
  LineSetup setup{};
  GateTransfer gate{};
  for (const Case& c : cases) {
    // Line start gets a LineSetup and every other code a zeroed GateTransfer, so in each case only
    // the null pointer under test is unusable.
    void* arg = c.code == kCmdLineStart ? static_cast<void*>(&setup) : static_cast<void*>(&gate);
    DriverRequest request{c.null_work ? nullptr : &work, c.code, 1, 0, c.null_arg ? nullptr : arg};
    EXPECT_EQ(QelMain(&request), c.expected) << "code " << c.code;
  }
  // No case may get as far as opening a port.
  EXPECT_EQ(line_.CallsOf(test::Op::kOpen).size(), 0u);
}

TEST_F(EntryTest, StopAndCloseBehaveAlikeOnALineWithoutPort) {
  // A zeroed work area holds no open port: stopping, closing or flushing it must succeed as a
  // no-op, with every byte unchanged, no line calls and no log lines.
  for (int32_t code : {kCmdLineStop, kCmdPortClose, kCmdLineFlush}) {
    LineWorkArea work{};
    const LineWorkArea before = work;
    DriverRequest request{&work, code, 1, 0, nullptr};
    EXPECT_EQ(QelMain(&request), kOk) << "code " << code;
    EXPECT_EQ(std::memcmp(&work, &before, sizeof work), 0);
  }
  EXPECT_TRUE(line_.Calls().empty());
  EXPECT_TRUE(test::LoggedLines().empty());
}

}  // namespace
}  // namespace qel
