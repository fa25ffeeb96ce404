// The driver's own state of each line: the line's settings from its settings file beyond the
// trailer timeout, its off-scan state and its counters (driver/line/health.h).
//
// One home for all of it: a fixed table of kLineStateCount slots, indexed by the request's line
// number (the number that names QELPRVnn.INT). Nothing of it lives in the host's work area.
// LineStart sets its line's slot anew (ResetLineState, then the settings file) before it opens
// the port; every other command only reads it.
//
// Threads: the host may run each line on a thread of its own, and start one line while another
// reads. Every member is an atomic of its own, read and written with relaxed order: a reader
// sees either the old or the new value of each setting, never a torn one, and no setting depends
// on another. A line is not read and started at the same time by a sound host; if one does, a
// read sees the old or the new setting. The off-scan state moves by compare-and-swap, so that of
// several threads on one line exactly one takes it off scan, one probes, one brings it back
// (driver/line/health.cpp says how).
//
// Lines numbered outside 0 .. kLineStateCount - 1 have no slot: they keep the defaults (the
// driver then behaves exactly as without the keys), and a key that would change them is
// reported when the settings file is read.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

inline constexpr int32_t kLineStateCount = 256;
inline constexpr int32_t kDefaultOffScanPeriodMs = 10000;

// Where a line stands with its off-scan setting.
enum ScanState : uint8_t {
  kOnScan = 0,   // requests go to the line
  kOffScan = 1,  // requests fail at once until off_until_ms
  kProbing = 2,  // the period is over and one request (the probe) is on the line
};

struct LineState {
  // MSG_CONFIRM_VALUES = 1: a read's value text must be a whole number, and a value that differs
  // from the one the host holds is stored only after two answers in a row agree.
  std::atomic<bool> confirm_values{false};

  // MSG_OFF_SCAN_COUNT: how many silent reads or writes in a row take the line off scan (0:
  // never); MSG_OFF_SCAN_PERIOD: for how long, in milliseconds.
  std::atomic<int32_t> off_scan_count{0};
  std::atomic<int32_t> off_scan_period_ms{kDefaultOffScanPeriodMs};

  // The off-scan state: where the line stands, until when a period lasts (the platform's
  // monotonic milliseconds), and the silent reads and writes in a row so far.
  std::atomic<uint8_t> scan{kOnScan};
  std::atomic<uint64_t> off_until_ms{0};
  std::atomic<uint32_t> silent_run{0};

  // Counters since the line's start: reads and writes of controller gates carried out on the
  // line and those of them that did not end with 0; repeated requests; reads and writes answered
  // at once while off scan; times the line went off scan; the time from the first request to the
  // end of the last read or write that got an answer, and the sum and count of those times.
  std::atomic<uint32_t> reads{0};
  std::atomic<uint32_t> read_fails{0};
  std::atomic<uint32_t> writes{0};
  std::atomic<uint32_t> write_fails{0};
  std::atomic<uint32_t> retries{0};
  std::atomic<uint32_t> skipped{0};
  std::atomic<uint32_t> off_scans{0};
  std::atomic<uint32_t> last_ms{0};
  std::atomic<uint64_t> answered_ms{0};
  std::atomic<uint32_t> answered{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uint8_t>::is_always_lock_free,
              "the per-line state takes no lock");

// The slot of a line, or nullptr for a line number outside the table.
LineState* LineStateOf(int32_t line);

// Back to the defaults (what a line without a settings file has). Nothing for a line outside.
void ResetLineState(int32_t line);

// Whether reads on the line confirm their values; false for a line outside the table.
bool ConfirmValues(int32_t line);

}  // namespace qel
