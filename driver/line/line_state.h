// The driver's own state of each line: the line's settings from its settings file beyond the
// trailer timeout, and (later) its counters.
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
// read sees the old or the new setting.
//
// Lines numbered outside 0 .. kLineStateCount - 1 have no slot: they keep the defaults (the
// driver then behaves exactly as without the keys), and a key that would change them is
// reported when the settings file is read.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

inline constexpr int32_t kLineStateCount = 256;

struct LineState {
  // MSG_CONFIRM_VALUES = 1: a read's value text must be a whole number, and a value that differs
  // from the one the host holds is stored only after two answers in a row agree.
  std::atomic<bool> confirm_values{false};
};

// The slot of a line, or nullptr for a line number outside the table.
LineState* LineStateOf(int32_t line);

// Back to the defaults (what a line without a settings file has). Nothing for a line outside.
void ResetLineState(int32_t line);

// Whether reads on the line confirm their values; false for a line outside the table.
bool ConfirmValues(int32_t line);

}  // namespace qel
