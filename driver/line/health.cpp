// The off-scan gate and the line counters.
//
// Threads: the host may run several threads on one line. Every field of the line's state is an
// atomic of its own; the scan state moves only by compare-and-swap, so that each move happens
// once however many threads meet:
//   on scan  -> off scan   the call whose silence makes the count (it logs the line);
//   off scan -> probing    the first call after the period (it is the probe); every other call
//                          in the meantime fails at once, as during the period;
//   probing  -> on scan    the probe that was answered (it logs the line);
//   probing  -> off scan   the probe that met silence: another period.
// The end of the period is stored before the state that makes it visible (release/acquire).
// The counters are relaxed: each is exact on its own, a reader may see one a call ahead of
// another.
#include "driver/line/health.h"

#include "driver/abi/log.h"
#include "driver/platform/platform.h"

namespace qel {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

uint64_t NowMs() {
  return platform::Current().now_ms();
}

uint32_t ClampMs(uint64_t ms) {
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

LineCall::LineCall(int32_t line, bool write)
    : state_(LineStateOf(line)), write_(write), line_(line) {
  if (state_ == nullptr) return;
  start_ms_ = NowMs();
  if (state_->off_scan_count.load(kRelaxed) <= 0) return;
  uint8_t scan = state_->scan.load(std::memory_order_acquire);
  if (scan == kOnScan) return;
  if (scan == kOffScan && start_ms_ >= state_->off_until_ms.load(kRelaxed) &&
      state_->scan.compare_exchange_strong(scan, kProbing, std::memory_order_acquire)) {
    probe_ = true;
    return;
  }
  if (scan == kOnScan) return;  // back on scan in the meantime
  skip_ = true;
  state_->skipped.fetch_add(1, kRelaxed);
}

void LineCall::Attempt(bool sent, uint16_t received) {
  ++attempts_;
  if (sent) sent_ = true;
  if (received != 0) heard_ = true;
}

void LineCall::End(Result result) {
  if (state_ == nullptr || skip_) return;
  LineState& s = *state_;
  const uint64_t now = NowMs();

  (write_ ? s.writes : s.reads).fetch_add(1, kRelaxed);
  if (result != kOk) (write_ ? s.write_fails : s.read_fails).fetch_add(1, kRelaxed);
  if (attempts_ > 1) s.retries.fetch_add(attempts_ - 1, kRelaxed);
  if (heard_ && (result == kOk || result == kRefused)) {
    const uint32_t ms = ClampMs(now - start_ms_);
    s.last_ms.store(ms, kRelaxed);
    s.answered_ms.fetch_add(ms, kRelaxed);
    s.answered.fetch_add(1, kRelaxed);
  }

  const bool silent = sent_ && !heard_;
  const int32_t count = s.off_scan_count.load(kRelaxed);
  const auto period = static_cast<uint64_t>(s.off_scan_period_ms.load(kRelaxed));
  if (probe_) {
    uint8_t probing = kProbing;
    if (heard_) {
      s.silent_run.store(0, kRelaxed);
      if (s.scan.compare_exchange_strong(probing, kOnScan, std::memory_order_release)) {
        err(kLogNotice, "QELPRV: Line %d back on scan", static_cast<int>(line_));
      }
    } else {
      // Silence, or a request that did not go out: another period, without a log line.
      s.off_until_ms.store(now + period, kRelaxed);
      (void)s.scan.compare_exchange_strong(probing, kOffScan, std::memory_order_release);
    }
    return;
  }
  if (heard_) {
    s.silent_run.store(0, kRelaxed);
    return;
  }
  if (!silent || count <= 0) return;
  const uint32_t run = s.silent_run.fetch_add(1, kRelaxed) + 1;
  if (run < static_cast<uint32_t>(count)) return;
  uint8_t on = kOnScan;
  s.off_until_ms.store(now + period, kRelaxed);
  if (s.scan.compare_exchange_strong(on, kOffScan, std::memory_order_release)) {
    s.off_scans.fetch_add(1, kRelaxed);
    s.silent_run.store(0, kRelaxed);
    err(kLogNotice,
        "QELPRV: Line %d off scan after %u silent requests in a row: reads and writes fail at "
        "once for %u ms",
        static_cast<int>(line_), static_cast<unsigned>(run), static_cast<unsigned>(period));
  }
}

}  // namespace qel
