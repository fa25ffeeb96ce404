#include "driver/line/line_state.h"

namespace qel {

namespace {

// Zero-initialised at load time (constant initialisation: no constructor runs, no allocation).
LineState g_lines[kLineStateCount];

}  // namespace

LineState* LineStateOf(int32_t line) {
  if (line < 0 || line >= kLineStateCount) return nullptr;
  return &g_lines[line];
}

void ResetLineState(int32_t line) {
  LineState* state = LineStateOf(line);
  if (state == nullptr) return;
  state->confirm_values.store(false, std::memory_order_relaxed);
}

bool ConfirmValues(int32_t line) {
  const LineState* state = LineStateOf(line);
  return state != nullptr && state->confirm_values.load(std::memory_order_relaxed);
}

}  // namespace qel
