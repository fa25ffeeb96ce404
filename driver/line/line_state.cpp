/*
 * Holds the fixed table of per-line slots: LineStateOf maps a line number to its slot or nullptr,
 * ResetLineState stores the defaults into every atomic, and ConfirmValues reads one setting.
 */
#include "driver/line/line_state.h"

namespace qel {

namespace {

// Zero-initialised at load time (constant initialisation: no constructor runs, no allocation).
LineState g_lines[kLineStateCount];

}  // namespace

LineState* LineStateOf(int32_t line) {
  // The numbers 256 and above, and any negative number, have no slot.
  if (line < 0 || line >= kLineStateCount) return nullptr;
  return &g_lines[line];
}

void ResetLineState(int32_t line) {
  LineState* state = LineStateOf(line);
  if (state == nullptr) return;
  constexpr auto kRelaxed = std::memory_order_relaxed;
  state->confirm_values.store(false, kRelaxed);
  state->off_scan_count.store(0, kRelaxed);
  state->off_scan_period_ms.store(kDefaultOffScanPeriodMs, kRelaxed);
  state->scan.store(kOnScan, kRelaxed);
  state->off_until_ms.store(0, kRelaxed);
  state->silent_run.store(0, kRelaxed);
  // answered_ms is 64-bit, so it cannot join this list of 32-bit counters and is cleared on its
  // own below.
  for (std::atomic<uint32_t>* counter :
       {&state->reads, &state->read_fails, &state->writes, &state->write_fails, &state->retries,
        &state->skipped, &state->off_scans, &state->last_ms, &state->answered}) {
    counter->store(0, kRelaxed);
  }
  state->answered_ms.store(0, kRelaxed);
}

bool ConfirmValues(int32_t line) {
  const LineState* state = LineStateOf(line);
  return state != nullptr && state->confirm_values.load(std::memory_order_relaxed);
}

}  // namespace qel
