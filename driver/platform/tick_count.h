// A 64-bit millisecond count made from the 32-bit one that every Windows has (GetTickCount),
// for the Windows that lack GetTickCount64 (XP, Server 2003).
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::platform {

// The 64-bit count for the 32-bit reading `now`, given the last count handed out (kept in
// `last`, shared by all threads; 0 before the first). A reading counts from the last count by
// its distance ahead of that count's low half, taken modulo 2^32: so the 49.7-day wrap of the
// 32-bit count carries into the high half, as long as the clock is asked at least once in every
// 24 days (the thread library's waits ask far more often). A reading that is not ahead (another
// thread read the clock later but stored first) gets the last count: the count never runs
// backwards and never jumps a lap.
inline uint64_t ExtendTickCount(std::atomic<uint64_t>& last, uint32_t now) {
  uint64_t seen = last.load(std::memory_order_acquire);
  for (;;) {
    uint64_t count = 0;
    if (seen == 0) {
      count = now;  // the first reading
    } else {
      const auto ahead = static_cast<int32_t>(now - static_cast<uint32_t>(seen));
      if (ahead <= 0) return seen;
      count = seen + static_cast<uint64_t>(ahead);
    }
    if (last.compare_exchange_weak(seen, count, std::memory_order_acq_rel)) return count;
  }
}

#if defined(_WIN32)
// Milliseconds since Windows started, 64 bits on every Windows the DLL loads on: GetTickCount64
// where Windows has it, else the count above made from GetTickCount (win32_compat.cpp).
uint64_t TickCount64Ms();
#endif

}  // namespace qel::platform
