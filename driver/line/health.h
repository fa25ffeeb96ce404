// A line's health around each read and write of a controller gate: the off-scan gate before it,
// the counters and the off-scan state after it.
//
// Off scan (the keys MSG_OFF_SCAN_COUNT and MSG_OFF_SCAN_PERIOD of the line's settings file):
// after COUNT silent reads or writes in a row the line goes off scan for PERIOD ms. While off
// scan a read or write fails at once with 2, without the line and without a log line. The first
// request after the period is a probe of one attempt: any answer puts the line back on scan,
// silence starts another period. One log line when the line goes off scan, one when it comes
// back.
//
// Silence is the only thing that counts: requests went out and not one byte came back within the
// reply timeout at any attempt. A controller error report, a garbled answer or another gate's
// answer is an answer. A request that did not go out (a stalled port) is neither.
//
// Without the keys, or on a line outside the per-line table, LineCall never skips and never
// shortens a read or write: the line behaves exactly as without it.
#pragma once

#include <cstdint>

#include "driver/abi/records.h"
#include "driver/line/line_state.h"

namespace qel {

class LineCall {
 public:
  // Looks at the line's off-scan state (the request's line number) and takes the clock.
  LineCall(int32_t line, bool write);
  LineCall(const LineCall&) = delete;
  LineCall& operator=(const LineCall&) = delete;

  // The line is off scan: the call ends at once with 2, without the line.
  bool Skip() const { return skip_; }
  // The attempts to make: the usual ones, or one for a probe.
  int Attempts(int usual) const { return probe_ ? 1 : usual; }
  // After each attempt: whether its request went out, and how many bytes came back.
  void Attempt(bool sent, uint16_t received);
  // After the last attempt, before the post-transaction pause: counts the call and moves the
  // off-scan state. Not called for a skipped call.
  void End(Result result);

 private:
  LineState* state_;
  bool write_;
  bool skip_ = false;
  bool probe_ = false;
  bool sent_ = false;
  bool heard_ = false;
  uint32_t attempts_ = 0;
  uint64_t start_ms_ = 0;
  int32_t line_;
};

}  // namespace qel
