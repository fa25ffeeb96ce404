// The 64-bit millisecond count that the Windows DLL makes from GetTickCount where Windows has no
// GetTickCount64 (XP): readings in, counts out, across the 32-bit wrap and between threads.
#include "driver/platform/tick_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qel::platform {
namespace {

TEST(TickCountTest, ReadingsBecomeACountThatNeverRunsBackwards) {
  // A machine up for 49 days when the clock is first asked: its count starts where it is.
  std::atomic<uint64_t> late{0};
  EXPECT_EQ(ExtendTickCount(late, 0xFFFFFF00u), 0xFFFFFF00u);
  EXPECT_EQ(ExtendTickCount(late, 0x100), (uint64_t{1} << 32) + 0x100);

  constexpr uint64_t kLap = uint64_t{1} << 32;
  struct Step {
    const char* what;
    uint32_t reading;
    uint64_t count;
  };
  const Step steps[] = {
      {"first reading", 1000, 1000},
      {"on", 5000, 5000},
      {"24 days in", 0x7FFFF000u, 0x7FFFF000u},
      {"36 days in", 0xC0000000u, 0xC0000000u},
      {"late in the first lap", 0xFFFFFF00u, 0xFFFFFF00u},
      {"wrapped", 0x10, kLap + 0x10},
      {"a reading from before the wrap, stored late", 0xFFFFFFF0u, kLap + 0x10},
      {"on in the second lap", 0x20, kLap + 0x20},
      {"24 days on", 0x20 + 0x7FFFFFF0u, kLap + 0x20 + 0x7FFFFFF0u},
      {"wrapped again", 0x5, 2 * kLap + 0x5},
  };
  std::atomic<uint64_t> last{0};
  for (const Step& s : steps) {
    EXPECT_EQ(ExtendTickCount(last, s.reading), s.count) << s.what;
  }
}

// Threads that read the clock in turn across a wrap: every count a thread sees is at least the
// one it saw before, and none lands a lap ahead.
TEST(TickCountTest, ThreadsAcrossAWrapAgree) {
  std::atomic<uint64_t> last{0xFFFFF000u};
  std::atomic<uint32_t> clock{0xFFFFF000u};
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t before = 0;
      for (int i = 0; i < 2000; ++i) {
        const uint32_t reading = clock.fetch_add(1);
        const uint64_t count = ExtendTickCount(last, reading);
        if (count < before || count > (uint64_t{1} << 32) + 0x2000) ++faults;
        before = count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(last.load(), (uint64_t{1} << 32) + 0xF3F) << "the last reading, 0xFFFFF000 + 7999";
}

}  // namespace
}  // namespace qel::platform
