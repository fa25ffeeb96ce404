// Port ids: an id that the back-end did not hand out, or one it closed already, is refused by
// every operation and never reaches the OS close. Checked on the fake line and on this build's
// real back-end (POSIX natively, Win32 when this suite runs under Wine), with the OS object
// behind a foreign id checked to be still open afterwards.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/abi/records.h"
#include "driver/line/commands.h"
#include "driver/platform/handles.h"
#include "driver/platform/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

using platform::Handle;
using platform::Ops;

// An object of the OS that the driver did not open (a pipe, an event), whose raw value could
// stand in a work area the host did not zero.
class ForeignObject {
 public:
  ForeignObject() {
#if defined(_WIN32)
    handle_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
#else
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
#endif
  }
  ~ForeignObject() {
#if defined(_WIN32)
    if (handle_ != nullptr) CloseHandle(handle_);
#else
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
#endif
  }
  ForeignObject(const ForeignObject&) = delete;
  ForeignObject& operator=(const ForeignObject&) = delete;

  // Its raw value cut to the work area's 32 bits, as a careless back-end would have stored it.
  Handle AsId() const {
#if defined(_WIN32)
    return static_cast<Handle>(reinterpret_cast<uintptr_t>(handle_));
#else
    return static_cast<Handle>(fds_[0]);
#endif
  }
  bool StillOpen() const {
#if defined(_WIN32)
    DWORD flags = 0;
    return GetHandleInformation(handle_, &flags) != FALSE;
#else
    return ::fcntl(fds_[0], F_GETFD) != -1;
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE handle_ = nullptr;
#else
  int fds_[2] = {-1, -1};
#endif
};

// The operations that accepted the id; each must refuse it.
std::vector<std::string> Accepted(const Ops& ops, Handle id) {
  std::vector<std::string> out;
  platform::Dcb dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  platform::CommTimeouts timeouts{0, 0, 10, 0, 0};
  char buffer[4] = {};
  uint32_t count = 99;
  if (ops.get_comm_state(id, &dcb)) out.push_back("get_comm_state");
  if (ops.set_comm_state(id, &dcb)) out.push_back("set_comm_state");
  if (ops.get_comm_timeouts(id, &timeouts)) out.push_back("get_comm_timeouts");
  if (ops.set_comm_timeouts(id, &timeouts)) out.push_back("set_comm_timeouts");
  if (ops.setup_comm(id, 1024, 1024)) out.push_back("setup_comm");
  if (ops.read(id, buffer, sizeof buffer, &count) || count != 0) out.push_back("read");
  count = 99;
  if (ops.write(id, "x\r", 2, &count) || count != 0) out.push_back("write");
  if (ops.purge_input(id)) out.push_back("purge_input");
  if (ops.close(id)) out.push_back("close");
  return out;
}

struct Case {
  const char* what;
  Handle id;
};

// Ids that no back-end hands out: 0 (no port), the failed-open value, slot numbers 0 and 255 with
// generations that were never used.
constexpr Case kNeverHandedOut[] = {
    {"no port", 0},
    {"failed open", platform::kInvalidHandle},
    {"slot number 0", 0x00012300u},
    {"unused generation of slot 7", 0x00ABCD07u},
    {"last slot, highest generation", 0xFFFFFEFFu},
};

TEST(PortIds, RealBackEndRefusesIdsItDidNotHandOut) {
  const Ops& ops = platform::Native();
  for (const Case& c : kNeverHandedOut) {
    EXPECT_THAT(Accepted(ops, c.id), ::testing::IsEmpty()) << c.what;
  }

  // A closed id, and an old generation of a slot that now holds another port: the new port is
  // not touched through the old id.
  const Handle first = ops.open("NUL");
  ASSERT_NE(first, platform::kInvalidHandle);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(ops.close(first));
  EXPECT_THAT(Accepted(ops, first), ::testing::IsEmpty()) << "closed id";
  const Handle second = ops.open("NUL");
  ASSERT_NE(second, platform::kInvalidHandle);
  EXPECT_NE(second, first);
  EXPECT_THAT(Accepted(ops, first), ::testing::IsEmpty()) << "old generation";
  uint32_t written = 0;
  EXPECT_TRUE(ops.write(second, "x", 1, &written)) << "the new port was closed through the old id";
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(ops.close(second));

  // A raw OS handle of this process is not a port id: it is refused and stays open.
  ForeignObject foreign;
  ASSERT_TRUE(foreign.StillOpen());
  EXPECT_THAT(Accepted(ops, foreign.AsId()), ::testing::IsEmpty()) << "raw OS handle";
  EXPECT_TRUE(foreign.StillOpen()) << "a foreign OS object was closed";
}

// A line start-up on a work area the host did not zero: the stale value in the port-handle
// field is "replaced" by the new port, and the object it happens to name must survive that.
TEST(PortIds, LineStartOverAStaleWorkAreaClosesNothingOfTheHost) {
  platform::SetOverride(nullptr);
  test::ClearLog();
  ForeignObject foreign;
  ASSERT_TRUE(foreign.StillOpen());
  LineWorkArea work{};
  work.port_handle = foreign.AsId();
  LineSetup setup{};
  std::snprintf(setup.port_name, sizeof setup.port_name, "NUL");
  setup.in_use = 1;
  setup.reply_timeout = 100;
  setup.params = LineParameters{9600, 8, 0, 0};
  DriverRequest request{&work, 1, 1, 0, &setup};
  EXPECT_EQ(LineStart(&request), kOk);
  EXPECT_NE(work.port_handle, foreign.AsId());
  EXPECT_TRUE(foreign.StillOpen()) << "the line start-up closed an object of the host";
  request.command = 11;
  EXPECT_EQ(LineStop(&request), kOk);
  EXPECT_EQ(work.port_handle, 0u);
}

TEST(PortIds, FakeRefusesIdsItDidNotHandOut) {
  test::FakeLine line;
  line.AddDevice("COM1");
  const Ops& ops = platform::Current();
  for (const Case& c : kNeverHandedOut) {
    EXPECT_THAT(Accepted(ops, c.id), ::testing::IsEmpty()) << c.what;
  }
  const Handle h = ops.open("COM1");
  ASSERT_NE(h, platform::kInvalidHandle);
  ASSERT_TRUE(ops.close(h));
  EXPECT_THAT(Accepted(ops, h), ::testing::IsEmpty()) << "closed id";
}

// Every slot in turn, then none: the table is full at 255 ports and hands out a slot again once
// its port is closed, under a new generation.
TEST(PortIds, TableFillsUpAndReusesSlotsUnderNewGenerations) {
  platform::PortTable table;
  std::vector<Handle> ids;
  for (uint32_t i = 0; i < platform::PortTable::kSlots; ++i) {
    const uint32_t slot = table.Reserve();
    ASSERT_NE(slot, platform::PortTable::kNoSlot) << i;
    ids.push_back(table.Publish(slot, 1000 + i));
  }
  EXPECT_EQ(table.Reserve(), platform::PortTable::kNoSlot);
  platform::PortTable::Native native = 0;
  uint32_t slot = 0;
  ASSERT_TRUE(table.Retire(ids[10], nullptr, &native, &slot));
  EXPECT_EQ(native, 1010);
  EXPECT_FALSE(table.Retire(ids[10], nullptr, &native, &slot)) << "retired twice";
  table.Free(slot);
  const uint32_t again = table.Reserve();
  EXPECT_EQ(again, slot);
  const Handle reused = table.Publish(again, 2000);
  EXPECT_NE(reused, ids[10]);
  EXPECT_FALSE(platform::PortTable::Lease(table, ids[10])) << "the old id reaches the new port";
  const platform::PortTable::Lease lease(table, reused);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.native(), 2000);
}

// A slot's generation runs through all 24 bits and starts again at 1: the id at the top is
// neither the failed-open value nor 0 in its generation, and once the generation has wrapped the
// ids of the generation before are dead. One slot is reserved and freed 2^24 times on the way
// there: a few seconds, and the table stays as the back-ends use it.
TEST(PortIds, GenerationWrapsToOneAndTheOldIdsStayDead) {
  platform::PortTable table;
  platform::PortTable::Native native = 0;
  uint32_t slot = 0;
  // Slot 0 only: every other slot stays free, and Reserve takes the first free one.
  constexpr uint32_t kLastGeneration = 0xFFFFFE;
  for (uint32_t g = 1; g < kLastGeneration; ++g) {
    const uint32_t reserved = table.Reserve();
    if (reserved != 0) FAIL() << "slot " << reserved << " at generation " << g;
    table.Free(reserved);
  }
  const uint32_t top_slot = table.Reserve();
  ASSERT_EQ(top_slot, 0u);
  const Handle top = table.Publish(top_slot, 7);
  EXPECT_EQ(top, (kLastGeneration << 8) | 1u);
  EXPECT_NE(top, platform::kInvalidHandle);
  ASSERT_TRUE(table.Retire(top, nullptr, &native, &slot));
  table.Free(slot);

  const uint32_t wrapped_slot = table.Reserve();
  ASSERT_EQ(wrapped_slot, 0u);
  const Handle wrapped = table.Publish(wrapped_slot, 8);
  EXPECT_EQ(wrapped, (1u << 8) | 1u) << "the generation after the last is 1, never 0";
  EXPECT_FALSE(platform::PortTable::Lease(table, top)) << "the id before the wrap reaches the port";
  EXPECT_FALSE(table.Retire(top, nullptr, &native, &slot));
  const platform::PortTable::Lease lease(table, wrapped);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.native(), 8);
}

// Closing a port while another thread reads it, where the wake is a cancel that ends only a read
// that already waits (Windows' CancelIoEx): the first wake comes after the reader has taken its
// lease but before its read has begun, and ends nothing. The close must wake again until the read
// has left the port, never wait out the read's timeout (up to days for a host's reply timeout).
TEST(PortIds, CloseWakesAgainUntilAReadThatBeganLateHasEnded) {
  platform::PortTable table;
  test::BlockingRead read;
  const Handle id = table.Publish(table.Reserve(), reinterpret_cast<intptr_t>(&read));
  constexpr auto kReadTimeout = std::chrono::seconds(5);  // only reached when the close fails
  test::BlockingRead::End end = test::BlockingRead::End::kTimedOut;
  std::atomic<bool> leased{false};
  std::thread reader([&] {
    const platform::PortTable::Lease lease(table, id);
    leased = true;
    end = read.Run(/*cancels_before=*/1, kReadTimeout);
  });
  while (!leased) std::this_thread::yield();
  platform::PortTable::Native native = 0;
  uint32_t slot = 0;
  const auto wake = [](uint32_t, platform::PortTable::Native n) {
    (void)reinterpret_cast<test::BlockingRead*>(n)->Cancel();
  };
  EXPECT_TRUE(table.Retire(id, wake, &native, &slot));
  reader.join();
  EXPECT_EQ(end, test::BlockingRead::End::kCancelled) << "the close waited out the read";
  EXPECT_GE(read.Cancels(), 2);
  EXPECT_EQ(native, reinterpret_cast<intptr_t>(&read));
  EXPECT_FALSE(platform::PortTable::Lease(table, id)) << "a lease on a closing port";
  table.Free(slot);
}

}  // namespace
}  // namespace qel
