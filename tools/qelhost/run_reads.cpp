/*
 * Reads each gate once, or when polling for o.count cycles (0: without end) at the set interval.
 * Gates the session accepts keep a value area and a Reading across cycles. Each read updates the
 * value, its change time, the failure count, the trend and the line state, and is printed as a
 * CSV, JSON or plain row or redrawn in a live table. A lost line is reopened with a growing pause,
 * and the worst result is returned.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/qelhost/clock.h"
#include "tools/qelhost/driver_log.h"
#include "tools/qelhost/gate_value.h"
#include "tools/qelhost/report.h"
#include "tools/qelhost/session.h"
#include "tools/qelhost/subcommands.h"
#include "tools/qelhost/terminal.h"

namespace qelhost {

int RunReads(Options& o, bool poll) {
  Session s(o);
  if (const int rc = s.Load(); rc != 0) return rc;
  if (const int rc = s.StartLine(); rc != qel::kOk) return rc;

  struct Gate {
    std::string name;
    int32_t type;
    ValueArea area;  // the host's value area, kept from read to read
    Reading reading;
  };
  std::vector<Gate> gates;
  for (const std::string& name : s.Gates()) {
    if (g_interrupted) break;
    const int32_t type = TypeFor(name, o.type);
    // A gate the session does not accept gets no row at all.
    if (!s.Accept(name, type)) continue;
    Gate g{name, type, {}, {}};
    g.reading.gate = name;
    g.reading.type = type;
    gates.push_back(g);
  }
  if (gates.empty()) {
    Note("no gate to read");
    s.End();
    return s.outcome().code();
  }

  // JSON wins over CSV when both are asked for.
  const Format format = o.json ? Format::Json : o.csv ? Format::Csv : Format::Human;
  const bool live =
      poll && format == Format::Human && !o.plain && IsTerminal(stdout) && PrepareTerminal(true);
  if (!live) PrepareTerminal(false);
  LiveTable table;
  // The driver's log is given the table as its live area until the end of the poll.
  if (live) DriverLog::Get().SetLiveArea(&table);
  if (format == Format::Csv) std::printf("%s\n", CsvHeader().c_str());
  // A single read prints "name = value" lines and has no header.
  if (format == Format::Human && !live && poll) std::printf("%s\n", PlainHeader().c_str());

  const unsigned long cycles = poll ? o.count : 1;
  // The table, drawn again after every read. Once a first Ctrl-C has asked for a stop, its notice
  // (which the signal handler wrote below the table) stays under the title until qelhost ends.
  bool stop_notice_taken = false;
  const auto show = [&](unsigned long cycle) {
    // The handler's notice took two lines below the table, so the next Erase must move up past
    // them too.
    if (g_interrupt_shown != 0 && !stop_notice_taken) {
      table.Pushed(2);
      stop_notice_taken = true;
    }
    std::vector<Reading> rows;
    for (const Gate& g : gates) rows.push_back(g.reading);
    const std::string of = cycles == 0 ? "" : " of " + std::to_string(cycles);
    const std::string state = LineStateText(s.line().Health("@=STATE"));
    table.Show("qelhost poll: line " + std::to_string(o.line.line) + " on " + s.port() +
                   ", cycle " + std::to_string(cycle) + of + ", every " +
                   std::to_string(o.interval_ms) + " ms" + (state.empty() ? "" : "; " + state),
               rows, g_interrupted != 0 ? PendingStopNotice() : std::string());
  };
  // Drawn before any read: every row shows "-" because result is still -1.
  if (live) show(1);
  const auto interval = std::chrono::milliseconds(o.interval_ms);
  unsigned long done = 0;
  uint64_t reads = 0;
  uint64_t failures = 0;
  std::string line_state;  // as the last read left it
  // A lost line (a hang-up, an adapter pulled out) is closed and reopened as a host does, at
  // most once per cycle and with a growing pause between tries, until it opens again.
  bool lost = false;
  // The pause doubles after each failed reopen and is capped at 4 s: tries come at 0, 250, 750,
  // 1750, 3750 ms, then every 4 s.
  auto pause = std::chrono::milliseconds(250);
  auto next_try = std::chrono::steady_clock::now();
  for (unsigned long cycle = 1; cycles == 0 || cycle <= cycles; ++cycle) {
    const auto start = std::chrono::steady_clock::now();
    // Checked only at the start of a cycle, so an interval longer than the pause sets the pace of
    // the tries.
    if (lost && start >= next_try) {
      if (s.Reopen()) {
        Note("line back on " + s.port());
        lost = false;
        pause = std::chrono::milliseconds(250);
      } else if (s.taken_over()) {
        break;
      } else {
        next_try = start + pause;
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(4));
      }
    }
    for (Gate& g : gates) {
      CallResult result;
      Reading& r = g.reading;
      // Cleared so that a lost-line row does not show the previous read's timing.
      r.response_ms.reset();
      r.retries.reset();
      if (lost) {
        // The port is closed: no read until it opens again.
        result.rc = qel::kFailed;
        result.reason = "line lost";
        s.outcome().Add(result.rc);
      } else {
        // The driver's own count of repeated requests tells this read's retries.
        const std::optional<double> retries_before = s.line().Health("@=RETRIES");
        const auto began = std::chrono::steady_clock::now();
        result = s.Read(g.name, g.type, &g.area);
        r.response_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
        const std::optional<double> retries_after = s.line().Health("@=RETRIES");
        // For example, 7 before and 9 after gives 2; a missing answer or a count that went down
        // leaves retries empty.
        if (retries_before && retries_after && *retries_after >= *retries_before) {
          r.retries = static_cast<uint32_t>(*retries_after - *retries_before);
        }
      }
      const std::string state = LineStateText(s.line().Health("@=STATE"));
      // Without a title to show it in, a change of the line's state is a note.
      if (poll && !live && format == Format::Human && !state.empty() && !line_state.empty() &&
          state != line_state) {
        Note("line " + std::to_string(o.line.line) + " " + state);
      }
      // An empty answer keeps the last known state, so a gap does not make the next answer look
      // like a change.
      if (!state.empty()) line_state = state;
      r.line_state = state;
      const int rc = result.rc;
      r.time = WallClock::now();
      r.result = rc;
      r.cycle = cycle;
      r.fresh = rc == qel::kOk;
      r.reason = result.reason;
      ++r.reads;
      ++reads;
      if (rc == qel::kOk) {
        const double v = ValueOf(g.type, g.area);
        // NaN counts as equal to NaN, so a gate that keeps reading NaN is not marked changed every
        // cycle; the first value always sets changed.
        if (!r.value || !(*r.value == v || (std::isnan(*r.value) && std::isnan(v)))) {
          r.changed = r.time;
        }
        r.value = v;
        r.value_text = ValueText(g.type, v);
        r.value_time = r.time;
      } else {
        // Any result other than kOk counts here, including refused reads and reads skipped on a
        // lost line.
        ++r.failures;
        ++failures;
      }
      // A failed read adds nullopt, which the trend draws as its missing mark.
      Remember(r, rc == qel::kOk ? r.value : std::nullopt);
      if (format == Format::Csv) std::printf("%s\n", CsvRow(r).c_str());
      if (format == Format::Json) std::printf("%s\n", JsonRow(r).c_str());
      if (format == Format::Human && !live) {
        if (poll) {
          std::printf("%s\n", PlainRow(r).c_str());
        } else if (rc == qel::kOk) {
          std::printf("%s = %s (%s, %s)\n", Escaped(g.name).c_str(), r.value_text.c_str(),
                      TypeName(g.type), ResultName(rc));
        } else {
          std::printf("%s: %s (%d): %s\n", Escaped(g.name).c_str(), ResultName(rc), rc,
                      Escaped(r.reason).c_str());
        }
      }
      FlushOutput();
      if (live) show(cycle);
      // Only polling reacts to a lost line. With --no-reopen, lost stays false, so later reads
      // still go through s.Read.
      if (result.lost && poll && !lost) {
        if (o.no_reopen) {
          Note("line lost on " + s.port() + " (--no-reopen: it stays lost)");
        } else {
          Note("line lost on " + s.port() + "; reopening");
          lost = true;
          next_try = std::chrono::steady_clock::now();
        }
      }
      if (g_interrupted || s.taken_over()) break;
    }
    done = cycle;
    if (g_interrupted || s.taken_over() || (cycles != 0 && cycle == cycles)) break;
    // The interval is measured from the start of the cycle, so a cycle whose reads take longer
    // than the interval is followed at once by the next.
    const auto next = start + interval;
    // Sleeping in 50 ms slices notices a Ctrl-C within about 50 ms.
    while (!g_interrupted && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    if (g_interrupted) break;
  }
  if (live) {
    table.Finish();
    DriverLog::Get().SetLiveArea(nullptr);
  }
  if (poll) {
    // reads includes the reads skipped while the line was lost, and those are also counted as not
    // carried out.
    Note(std::to_string(done) + " cycle" + (done == 1 ? "" : "s") + ", " + std::to_string(reads) +
         " reads, " + std::to_string(failures) + " not carried out" +
         (g_interrupted ? " (interrupted)" : ""));
  }
  s.End();
  return s.outcome().code();
}

}  // namespace qelhost
