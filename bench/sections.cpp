/*
 * Runs each benchmark section against the loaded module and adds its printed rows, samples,
 * targets and problems to one Report. Every section builds controllers on fresh ptys, runs driver,
 * floor or pyserial clients against them, summarises wall and CPU times, hands each run to Check
 * and records a Row. Timeouts, Confirm and OffScan write QELPRVnn.INT settings files into a fresh
 * temporary directory and chdir into it while a line starts, because the line's start-up reads
 * that file from the working directory. The working directory belongs to the whole process, so
 * those starts happen on the calling thread before any client threads run.
 */
#include "bench/sections.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/clients.h"
#include "bench/pty_controller.h"
#include "bench/stats.h"

namespace qelbench {

// Splits o.n into o.rounds rounds and gives every client a share in each round, so a change in
// machine load falls on all of them alike.
void Loopback(const Options& o, const LoadedModule& m, Report& rep) {
  Run driver, floor, py;
  // For example, n 1000 and 4 rounds give 250 a round; with n below rounds it is 1, so the total
  // is rounds, not n.
  const int per_round = std::max(1, o.n / o.rounds);
  for (int r = 0; r < o.rounds; ++r) {
    {
      // Each block owns its controller, so the controller's thread and pty are gone before the
      // next client starts on a new one.
      PtyController c(Answer::kInstant, 0, o.value);
      driver.Append(RunDriver(o, m, c, per_round, o.warmup));
    }
    {
      PtyController c(Answer::kInstant, 0, o.value);
      floor.Append(RunFloor(o, c, per_round, o.warmup));
    }
    {
      PtyController c(Answer::kInstant, 0, o.value);
      py.Append(RunPyserial(o, c, 9600, per_round, o.warmup));
    }
  }
  PrintRowsHeader("loopback: gate reads answered at once (ratios to the floor)");
  // The floor's median and CPU divide every row, so the floor's own ratios come out at 1.
  const Stats fs = Summarise(floor.wall_us);
  const double fcpu = floor.cpu_per_txn();
  for (const Run* run : {&driver, &floor, &py}) {
    Check(rep, *run, "loopback", m.LastLine());
    Row row;
    row.section = "loopback";
    row.client = run->client;
    row.n = run->wall_us.size();
    row.wall = Summarise(run->wall_us);
    row.cpu_per_txn = run->cpu_per_txn();
    // Ratios go by the median; the note below compares the p99 values the same way.
    row.wall_ratio = row.wall.median / fs.median;
    row.cpu_ratio = row.cpu_per_txn / fcpu;
    row.note = "p99 x " + Fixed(row.wall.p99 / fs.p99, 2);
    PrintRow(row);
    rep.rows.push_back(row);
    // Only loopback keeps raw samples; they are what --samples writes.
    rep.samples.emplace_back(run->client, run->wall_us);
  }
  const Stats ds = Summarise(driver.wall_us);
  // Passes only when the driver's median wall time is no higher than the floor's.
  rep.targets.push_back({"loopback: driver wall (median) vs naive floor", "<= 1.00x",
                         Fixed(ds.median / fs.median, 3) + "x (" + Fixed(ds.median, 1) + " vs " +
                             Fixed(fs.median, 1) + " us)",
                         ds.median <= fs.median});
  const double dcpu = driver.cpu_per_txn();
  // For example, a floor at 10 us of CPU a transaction lets the driver spend at most 7 us.
  rep.targets.push_back(
      {"loopback: driver CPU vs naive floor CPU", "<= 0.70x",
       Fixed(dcpu / fcpu, 3) + "x (" + Fixed(dcpu, 1) + " vs " + Fixed(fcpu, 1) + " us)",
       dcpu <= 0.7 * fcpu});
}

// Repeats the loopback comparison at each baud in o.bauds with paced controllers, and measures
// wall time against the wire time of one read transaction instead of against the floor.
void Wire(const Options& o, const LoadedModule& m, Report& rep) {
  const std::size_t bytes = PtyController::ReadTransactionBytes(o.name, o.value);
  for (uint32_t baud : o.bauds) {
    // Ten bit times a byte (8N1). For example, 30 bytes at 9600 baud give 30 * 10 / 9600 s = 31250
    // us.
    const double wire_us = static_cast<double>(bytes) * 10.0 / baud * 1e6;
    // The clients take turns, a share of the transactions each round, so that a change in
    // the machine's load falls on all of them alike.
    Run driver, floor, py;
    // Warm-up is capped at 3 here, because each paced transaction takes line time.
    const int warm = std::min(o.warmup, 3);
    // Bounding rounds by paced_n keeps per_round at 1 or more. For example, paced_n 100 over 8
    // rounds runs 12 a round, 96 in all.
    const int rounds = std::max(1, std::min(o.rounds, o.paced_n));
    const int per_round = std::max(1, o.paced_n / rounds);
    for (int r = 0; r < rounds; ++r) {
      {
        PtyController c(Answer::kPaced, baud, o.value);
        driver.Append(RunDriver(o, m, c, per_round, warm));
      }
      {
        PtyController c(Answer::kPaced, baud, o.value);
        floor.Append(RunFloor(o, c, per_round, warm));
      }
      {
        PtyController c(Answer::kPaced, baud, o.value);
        py.Append(RunPyserial(o, c, baud, per_round, warm));
      }
    }
    char title[160];
    std::snprintf(title, sizeof title,
                  "wire: controller paced at %u baud 8N1, %zu bytes = %.1f us of wire a "
                  "transaction (wall_x to the wire, cpu_x to the floor)",
                  baud, bytes, wire_us);
    PrintRowsHeader(title);
    const double fcpu = floor.cpu_per_txn();
    for (const Run* run : {&driver, &floor, &py}) {
      Check(rep, *run, "wire " + std::to_string(baud), m.LastLine());
      Row row;
      row.section = "wire";
      row.client = run->client;
      row.baud = baud;
      row.n = run->wall_us.size();
      row.wall = Summarise(run->wall_us);
      row.cpu_per_txn = run->cpu_per_txn();
      // Here the wall ratio is to the wire time; only the CPU ratio still refers to the floor.
      row.wall_ratio = row.wall.median / wire_us;
      row.cpu_ratio = row.cpu_per_txn / fcpu;
      row.note = "wire " + Fixed(wire_us, 1) + " us, p99 x " + Fixed(row.wall.p99 / wire_us, 4);
      PrintRow(row);
      rep.rows.push_back(row);
    }
    // Targets exist only for 9600 baud; other rates give rows alone.
    if (baud == 9600) {
      const Stats ds = Summarise(driver.wall_us);
      rep.targets.push_back({"9600 baud: driver wall (median) vs wire time", "<= 1.01x",
                             Fixed(ds.median / wire_us, 4) + "x (" + Fixed(ds.median, 0) + " vs " +
                                 Fixed(wire_us, 0) + " us; p99 " + Fixed(ds.p99 / wire_us, 4) +
                                 "x)",
                             ds.median <= 1.01 * wire_us});
      const double dcpu = driver.cpu_per_txn();
      rep.targets.push_back(
          {"9600 baud: driver CPU vs naive floor CPU at the same pacing", "<= 1.00x",
           Fixed(dcpu / fcpu, 3) + "x (" + Fixed(dcpu, 0) + " vs " + Fixed(fcpu, 0) + " us)",
           dcpu <= fcpu});
    }
  }
}

namespace {

// Per-line tallies of one RunLines thread. tps() divides done by the seconds from first_start to
// last_end. For example, 30 transactions over 1.5e9 ns give 20 a second; the result is 0 when
// nothing was done or the span is not positive.
struct LineResult {
  uint64_t done = 0;
  uint64_t failures = 0;
  int64_t first_start = 0, last_end = 0;
  double cpu_us = 0;
  std::vector<double> wall_us;
  double tps() const {
    return done == 0 || last_end <= first_start
               ? 0
               : static_cast<double>(done) / (static_cast<double>(last_end - first_start) / 1e9);
  }
};

// Runs `count` lines at once for o.lines_seconds, each on its own thread, pty and paced
// controller; the client is the driver or the naive floor.
std::vector<LineResult> RunLines(const Options& o, const LoadedModule& m, int count, bool driver,
                                 uint64_t* logs) {
  // Controllers and client lines live in these vectors until the function returns, so every pty
  // stays open while the threads use it.
  std::vector<std::unique_ptr<PtyController>> controllers;
  std::vector<std::unique_ptr<DriverLine>> drivers;
  std::vector<std::unique_ptr<FloorLine>> floors;
  for (int i = 0; i < count; ++i) {
    controllers.push_back(std::make_unique<PtyController>(Answer::kPaced, 9600, o.value));
    if (driver) {
      drivers.push_back(
          std::make_unique<DriverLine>(m, i + 1, controllers.back()->port_name(), o.name));
      // One line that fails to start throws and ends the whole section.
      if (!drivers.back()->started())
        throw std::runtime_error("line start failed: " + m.LastLine());
    } else {
      // The floor opens the full /dev/pts path, while the driver above gets the pts/N port name.
      floors.push_back(std::make_unique<FloorLine>(controllers.back()->path()));
    }
  }
  // Pre-sized, so each thread writes only its own element and no lock is needed.
  std::vector<LineResult> results(static_cast<std::size_t>(count));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const float expected = ExpectedValue(o);
  const std::string request = o.name + "\r";
  const uint64_t logs0 = m.LineCount();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const auto k = static_cast<std::size_t>(i);
      LineResult& res = results[k];
      auto transaction = [&]() -> bool {
        if (!driver) return floors[k]->Transaction(request.data(), request.size());
        // A driver transaction counts as good only when the read returns kOk and the value equals
        // the expected float exactly.
        return drivers[k]->Read() == qel::kOk && drivers[k]->value() == expected;
      };
      (void)transaction();  // warm-up
      // Start barrier: every thread counts itself in, then sleeps in 100 us steps until the main
      // thread sets go, so all lines begin together.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      // Each thread takes its own deadline from the moment it sees go.
      const int64_t until = NowNs() + static_cast<int64_t>(o.lines_seconds * 1e9);
      const double cpu0 = ThreadCpuUs();
      res.first_start = NowNs();
      for (;;) {
        const int64_t t = NowNs();
        // The deadline is checked only before a transaction starts, so the last one may end after
        // until; last_end records that end, and tps() includes it.
        if (t >= until) break;
        const bool ok = transaction();
        res.last_end = NowNs();
        res.wall_us.push_back(static_cast<double>(res.last_end - t) / 1e3);
        ++res.done;
        // Failed transactions still count in done, and so in tps.
        if (!ok) ++res.failures;
      }
      res.cpu_us = ThreadCpuUs() - cpu0;
    });
  }
  while (ready.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  go.store(true);
  for (auto& t : threads) t.join();
  *logs = m.LineCount() - logs0;
  return results;
}

}  // namespace

// For each line count in o.lines, runs the driver and then the floor, and compares the slowest
// line's rate with a lone line of the same client. lone holds each client's rate from its count-1
// run; it stays NaN until such a run has been made, and until then the ratio is NaN and the target
// comparison is false.
void Lines(const Options& o, const LoadedModule& m, Report& rep) {
  PrintRowsHeader(
      "lines: every line on its own thread, pty and controller, paced at 9600 baud (wall_x: the "
      "slowest line's transactions/s against a lone line of the same client)");
  double lone[2] = {NAN, NAN};
  std::vector<std::string> summary;
  for (int count : o.lines) {
    for (bool driver : {true, false}) {
      uint64_t logs = 0;
      const std::vector<LineResult> results = RunLines(o, m, count, driver, &logs);
      std::vector<double> tps, wall;
      Run all;
      all.client = driver ? "driver" : "floor";
      for (const auto& r : results) {
        tps.push_back(r.tps());
        wall.insert(wall.end(), r.wall_us.begin(), r.wall_us.end());
        all.failures += r.failures;
        all.cpu_us += r.cpu_us;
      }
      all.logs = logs;
      all.wall_us = wall;
      Check(rep, all, "lines " + std::to_string(count), m.LastLine());
      std::sort(tps.begin(), tps.end());
      // Index size/2 takes the upper middle when there is an even number of lines, for example the
      // third of four.
      const double median_tps = tps[tps.size() / 2];
      double& lone_tps = lone[driver ? 0 : 1];
      // With a single line, tps has one entry.
      if (count == 1) lone_tps = tps[0];
      Row row;
      row.section = "lines";
      row.client = all.client;
      row.baud = 9600;
      row.lines = count;
      row.n = wall.size();
      row.wall = Summarise(wall);
      row.cpu_per_txn = all.cpu_per_txn();
      row.wall_ratio = tps.front() / lone_tps;
      row.note = "tps min " + Fixed(tps.front(), 2) + " median " + Fixed(median_tps, 2) + " max " +
                 Fixed(tps.back(), 2) + " lone " + Fixed(lone_tps, 2);
      PrintRow(row);
      rep.rows.push_back(row);
      // A single target, for the driver at the last count in o.lines, provided that count is more
      // than one. For example, with a lone rate of 20/s, the slowest line needs 19/s.
      if (driver && count == o.lines.back() && count > 1) {
        rep.targets.push_back(
            {std::to_string(count) +
                 " lines at 9600 baud: slowest line's transactions/s vs a lone line",
             ">= 95 %",
             Fixed(100.0 * tps.front() / lone_tps, 1) + " % (" + Fixed(tps.front(), 2) + " vs " +
                 Fixed(lone_tps, 2) + " /s)",
             tps.front() >= 0.95 * lone_tps});
      }
    }
  }
}

// Measures how long a line flush on a silent controller runs past its trailer timeout, on
// timeout_threads lines at once. The settings file gets ticks * 10, read as milliseconds: 10 ticks
// means 100 ms, 100000 us. Overshoot is elapsed time minus the timeout, so a negative sample ended
// early.
void Timeouts(const Options& o, const LoadedModule& m, Report& rep) {
  PrintRowsHeader("timeouts: line flush on a silent line, overshoot beyond the trailer timeout");
  std::printf("%-10s %6s %7s %10s %10s %10s %10s %8s\n", "", "ticks", "n", "p50_us", "p99_us",
              "max_us", "min_us", "early");
  // Saved so that each chdir into the temporary directory can be undone.
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char dir_template[] = "/tmp/qelbench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) throw std::runtime_error("mkdtemp");
  const int threads_n = o.timeout_threads;
  for (int ticks : {10, 100}) {
    const int samples = ticks == 10 ? o.timeout_samples_10 : o.timeout_samples_100;
    // A tick value with no samples is skipped; its files are neither written nor used.
    if (samples <= 0) continue;
    // The line settings files set the trailer timeout, which the flush waits out.
    for (int i = 1; i <= threads_n; ++i) {
      char path[PATH_MAX];
      std::snprintf(path, sizeof path, "%s/QELPRV%02d.INT", dir, i);
      std::FILE* f = std::fopen(path, "w");
      if (f == nullptr) throw std::runtime_error("cannot write a line settings file");
      std::fprintf(f, "MSG_TRAILER_TIMEOUT = %d\n", ticks * 10);
      std::fclose(f);
    }
    // The lines are built inside dir, so their start-up finds QELPRV01.INT and so on; line i + 1
    // matches the %02d in the file name.
    if (chdir(dir) != 0) throw std::runtime_error("chdir");
    std::vector<std::unique_ptr<PtyController>> silent;
    std::vector<std::unique_ptr<DriverLine>> lines;
    for (int i = 0; i < threads_n; ++i) {
      silent.push_back(std::make_unique<PtyController>(Answer::kSilent, 0));
      lines.push_back(std::make_unique<DriverLine>(m, i + 1, silent.back()->port_name(), o.name));
    }
    if (chdir(cwd) != 0) throw std::runtime_error("chdir back");
    // Rounds up. For example, 1000 samples on 3 threads give 334 each, 1002 in all.
    const int per_thread = (samples + threads_n - 1) / threads_n;
    std::vector<std::vector<double>> over(static_cast<std::size_t>(threads_n));
    const uint64_t logs0 = m.LineCount();
    std::vector<std::thread> threads;
    const double timeout_us = ticks * 10.0 * 1000.0;
    for (int i = 0; i < threads_n; ++i) {
      // Each thread pushes only into its own over[i]; the samples are merged after the join.
      threads.emplace_back([&, i] {
        DriverLine& line = *lines[static_cast<std::size_t>(i)];
        for (int k = 0; k < per_thread; ++k) {
          const int64_t t = NowNs();
          (void)line.Flush();
          over[static_cast<std::size_t>(i)].push_back(static_cast<double>(NowNs() - t) / 1e3 -
                                                      timeout_us);
        }
      });
    }
    for (auto& t : threads) t.join();
    // The driver lines are released before the controllers that hold their ptys.
    lines.clear();
    silent.clear();
    std::vector<double> all;
    for (const auto& v : over) all.insert(all.end(), v.begin(), v.end());
    const Stats s = Summarise(all);
    // Flushes that returned before their timeout had passed.
    const auto early = std::count_if(all.begin(), all.end(), [](double x) { return x < 0; });
    Run run;
    run.client = "driver";
    // This run carries no wall samples and no failures, so Check sees only the number of log
    // lines.
    run.logs = m.LineCount() - logs0;
    Check(rep, run, "timeouts " + std::to_string(ticks), m.LastLine());
    std::printf("%-10s %6d %7zu %10.1f %10.1f %10.1f %10.1f %8ld\n", "driver", ticks, all.size(),
                s.median, s.p99, s.max, s.min, static_cast<long>(early));
    Row row;
    row.section = "timeouts";
    row.client = "driver";
    row.ticks = ticks;
    row.lines = threads_n;
    row.n = all.size();
    row.wall = s;
    row.note =
        "overshoot beyond " + std::to_string(ticks * 10) + " ms; early " + std::to_string(early);
    rep.rows.push_back(row);
    // The p99 overshoot must stay within 2000 us.
    rep.targets.push_back({"timeout " + std::to_string(ticks) + " ticks: p99 overshoot", "<= 2 ms",
                           Fixed(s.p99 / 1000.0, 3) + " ms (p50 " + Fixed(s.median / 1000.0, 3) +
                               ", max " + Fixed(s.max / 1000.0, 3) + ")",
                           s.p99 <= 2000.0});
    rep.targets.push_back({"timeout " + std::to_string(ticks) + " ticks: never early", "0 early",
                           std::to_string(early) + " early of " + std::to_string(all.size()) +
                               " (least overshoot " + Fixed(s.min, 1) + " us)",
                           early == 0});
  }
  // Removes every line's file, even for a tick value that was skipped; std::remove of a missing
  // file just returns an error, which is ignored.
  for (int i = 1; i <= threads_n; ++i) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/QELPRV%02d.INT", dir, i);
    std::remove(path);
  }
  // rmdir succeeds only once the directory is empty, hence the removals above.
  rmdir(dir);
}

// Counts heap allocations inside QelMain on one instant line. The first read and the first write
// are measured apart from the repeated ones, so one-time setup shows up on its own. The target
// needs a total of zero and a hook that is shown to count.
void Allocations(const Options& o, const LoadedModule& m, Report& rep) {
  std::printf("\n== alloc: heap allocations inside QelMain\n");
  const bool hook = AllocationHookWorks();
  std::printf("allocation hook sees malloc and operator new: %s\n", hook ? "yes" : "NO");
  if (!hook) rep.problems.push_back("alloc: the allocation hook does not count");
  PtyController c(Answer::kInstant, 0, o.value);
  DriverLine line(m, 1, c.port_name(), o.name);
  if (!line.started()) throw std::runtime_error("line start failed: " + m.LastLine());
  uint64_t first_read = 0, first_write = 0, reads = 0, writes = 0;
  int bad = 0;
  {
    // Each scope counts from its construction to count(); the braces keep the four counts apart.
    AllocationScope s;
    bad += line.Read() != qel::kOk;
    first_read = s.count();
  }
  {
    AllocationScope s;
    bad += line.Write(22.5f) != qel::kOk;
    first_write = s.count();
  }
  {
    AllocationScope s;
    for (int i = 0; i < o.alloc_reads; ++i) bad += line.Read() != qel::kOk;
    reads = s.count();
  }
  {
    AllocationScope s;
    for (int i = 0; i < o.alloc_writes; ++i) bad += line.Write(22.5f) != qel::kOk;
    writes = s.count();
  }
  if (bad != 0) rep.problems.push_back("alloc: " + std::to_string(bad) + " transactions failed");
  std::printf("%-34s %8s %12s\n", "", "calls", "allocations");
  std::printf("%-34s %8d %12llu\n", "first SingleRead", 1,
              static_cast<unsigned long long>(first_read));
  std::printf("%-34s %8d %12llu\n", "first SingleWrite", 1,
              static_cast<unsigned long long>(first_write));
  std::printf("%-34s %8d %12llu\n", "SingleRead", o.alloc_reads,
              static_cast<unsigned long long>(reads));
  std::printf("%-34s %8d %12llu\n", "SingleWrite (block, no trailer)", o.alloc_writes,
              static_cast<unsigned long long>(writes));
  Row row;
  row.section = "alloc";
  row.client = "driver";
  // The repeated reads and writes plus the two first transactions.
  row.n = static_cast<std::size_t>(o.alloc_reads + o.alloc_writes + 2);
  row.note = "allocations: first read " + std::to_string(first_read) + ", first write " +
             std::to_string(first_write) + ", reads " + std::to_string(reads) + ", writes " +
             std::to_string(writes);
  rep.rows.push_back(row);
  const uint64_t total = first_read + first_write + reads + writes;
  rep.targets.push_back({"heap allocations inside QelMain (reads and writes)", "0",
                         std::to_string(total) + " in " + std::to_string(row.n) +
                             " transactions (hook " + (hook ? "verified" : "NOT working") + ")",
                         total == 0 && hook});
}

// Four paced runs at 9600 baud: MSG_CONFIRM_VALUES off and on, each with a steady and a changing
// value. Requests per read are the controller's answered count over confirm_n. The target wants no
// extra requests for a steady value and at most one more a read for a changing one.
void Confirm(const Options& o, const LoadedModule& m, Report& rep) {
  std::printf(
      "\n== confirm: gate reads at 9600 baud 8N1, MSG_CONFIRM_VALUES off and on; the value "
      "steady (held in the area) or changing (another value in the area at every read)\n");
  std::printf("%-22s %-9s %6s %12s %12s %12s %12s\n", "", "value", "n", "requests/rd", "median_ms",
              "mean_ms", "p99_ms");
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
  char dir_template[] = "/tmp/qelbench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) throw std::runtime_error("mkdtemp");
  char path[PATH_MAX];
  std::snprintf(path, sizeof path, "%s/QELPRV01.INT", dir);
  // Indexed [confirm][changing], each bool taken as 0 or 1.
  double line_ms[2][2] = {};
  double requests[2][2] = {};
  for (const bool confirm : {false, true}) {
    // Without confirm, no file exists in the new directory, so the line starts with no settings
    // file.
    if (confirm) {
      std::FILE* f = std::fopen(path, "w");
      if (f == nullptr) throw std::runtime_error("cannot write a line settings file");
      std::fputs("MSG_CONFIRM_VALUES = 1\n", f);
      std::fclose(f);
    }
    for (const bool changing : {false, true}) {
      // A fresh controller for each run, so answered() counts only this run's requests.
      PtyController c(Answer::kPaced, 9600, o.value);
      if (chdir(dir) != 0) throw std::runtime_error("chdir");
      DriverLine line(m, 1, c.port_name(), o.name);  // the start-up reads the settings file
      if (chdir(cwd) != 0) throw std::runtime_error("chdir back");
      if (!line.started()) throw std::runtime_error("the driver did not start the line");
      const float expected = ExpectedValue(o);
      const uint64_t logs0 = m.LineCount();
      // Warm-up reads come before answered0 is taken, so their requests are not counted.
      for (int i = 0; i < std::min(o.warmup, 3); ++i) (void)line.Read();
      const uint64_t answered0 = c.answered();
      Run run;
      run.client = confirm ? "driver+confirm" : "driver";
      for (int i = 0; i < o.confirm_n; ++i) {
        // Puts -1, -2, ... into the area before each read; the read still has to produce the
        // controller's value.
        if (changing) line.Hold(-1.0f - static_cast<float>(i));
        const int64_t t = NowNs();
        const int rc = line.Read();
        run.wall_us.push_back(static_cast<double>(NowNs() - t) / 1e3);
        if (rc != qel::kOk || line.value() != expected) ++run.failures;
      }
      run.logs = m.LineCount() - logs0;
      Check(rep, run, std::string("confirm ") + (changing ? "changing" : "steady"), m.LastLine());
      const double per_read =
          static_cast<double>(c.answered() - answered0) / static_cast<double>(o.confirm_n);
      const Stats s = Summarise(run.wall_us);
      double sum = 0;
      for (double w : run.wall_us) sum += w;
      const double mean_ms = sum / static_cast<double>(run.wall_us.size()) / 1000.0;
      std::printf("%-22s %-9s %6d %12.2f %12.2f %12.2f %12.2f\n", run.client.c_str(),
                  changing ? "changing" : "steady", o.confirm_n, per_read, s.median / 1000.0,
                  mean_ms, s.p99 / 1000.0);
      // Kept for the targets, which compare each confirm-on figure with its confirm-off twin.
      requests[confirm][changing] = per_read;
      line_ms[confirm][changing] = mean_ms;
      Row row;
      row.section = "confirm";
      row.client = run.client;
      row.baud = 9600;
      row.n = run.wall_us.size();
      row.wall = s;
      row.note = std::string(changing ? "changing" : "steady") + " value; requests a read " +
                 Fixed(per_read, 2);
      rep.rows.push_back(row);
    }
  }
  // The single file serves both confirm runs and is removed only after them.
  std::remove(path);
  rmdir(dir);
  for (const bool changing : {false, true}) {
    const char* what = changing ? "changing" : "steady";
    rep.targets.push_back(
        {std::string("MSG_CONFIRM_VALUES = 1, ") + what + " value: extra requests a read",
         changing ? "<= 1" : "0",
         Fixed(requests[1][changing] - requests[0][changing], 2) + " (" +
             Fixed(requests[1][changing], 2) + " vs " + Fixed(requests[0][changing], 2) +
             "); line time " + Fixed(line_ms[1][changing], 1) + " vs " +
             Fixed(line_ms[0][changing], 1) + " ms a read",
         changing ? requests[1][changing] - requests[0][changing] <= 1.0
                  : requests[1][changing] == requests[0][changing]});
  }
}

}  // namespace qelbench

namespace qelbench {

namespace {

// Writes the line's settings file into dir; an empty text removes it.
void SettingsFile(const std::string& dir, int line, const std::string& text) {
  char path[PATH_MAX];
  std::snprintf(path, sizeof path, "%s/QELPRV%02d.INT", dir.c_str(), line);
  if (text.empty()) {
    // Removing a file that does not exist fails quietly, so an empty text also means there was
    // never a file.
    std::remove(path);
    return;
  }
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) throw std::runtime_error("cannot write a line settings file");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A started line of the module on the controller's pty, its settings file read from dir.
std::unique_ptr<qel::test::HostLine> StartIn(const LoadedModule& m, const std::string& dir,
                                             int line, const PtyController& c) {
  // The cwd is restored before rc is checked, so a failed start still leaves the process in its
  // former directory.
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir");
  auto host = std::make_unique<qel::test::HostLine>(m, line);
  const int rc = host->Start(c.port_name(), 100);
  if (chdir(cwd) != 0) throw std::runtime_error("chdir back");
  if (rc != qel::kOk) throw std::runtime_error("the line did not start");
  return host;
}

double MsSince(int64_t t0_ns) {
  return static_cast<double>(NowNs() - t0_ns) / 1e6;
}

}  // namespace

void OffScan(const Options& o, const LoadedModule& m, Report& rep) {
  constexpr int kGates = 100;
  constexpr int kLine = 9;
  std::printf("\n== offscan: a poll cycle over 100 gates of a silent controller\n");
  char dir_template[] = "/tmp/qelbench.XXXXXX";
  const char* made = mkdtemp(dir_template);
  if (made == nullptr) throw std::runtime_error("mkdtemp");
  const std::string dir = made;
  std::vector<std::string> names;
  for (int i = 1; i <= kGates; ++i) {
    // "$G" plus three digits plus the terminator is 6 chars, within 8.
    char name[8];
    std::snprintf(name, sizeof name, "$G%03d", i);
    names.push_back(name);
  }
  int wrong = 0;  // reads whose result was not the expected one

  // Without the keys: every read of a silent controller makes its five attempts. A whole cycle
  // would take about 27 minutes; a few reads give its time per gate.
  PtyController c(Answer::kInstant, 0, o.value);
  // The same instant controller serves both phases; only its mute flag changes.
  c.SetSilent(true);
  SettingsFile(dir, kLine, "");
  std::vector<double> silent_ms;
  {
    auto line = StartIn(m, dir, kLine, c);
    for (int i = 0; i < o.offscan_default_reads; ++i) {
      qel::test::ValueArea v;
      const int64_t t0 = NowNs();
      // Every result other than kFailed counts as wrong.
      wrong += line->Read(names[static_cast<std::size_t>(i)].c_str(), qel::kTypeFloat, &v) !=
               qel::kFailed;
      silent_ms.push_back(MsSince(t0));
    }
    (void)line->Stop();
  }
  const Stats ds = Summarise(silent_ms);
  // Mean ms a read times 100 gates, in seconds. For example, 1000 ms a read gives a 100 s cycle.
  const double default_cycle_s = ds.mean * kGates / 1000.0;

  // With the keys: one silent read takes the line off scan, the other 99 fail at once.
  SettingsFile(dir, kLine,
               "MSG_OFF_SCAN_COUNT = 1\nMSG_OFF_SCAN_PERIOD = " +
                   std::to_string(o.offscan_period_ms) + "\n");
  auto line = StartIn(m, dir, kLine, c);
  double first_ms = 0;
  double cycle_ms = 0;
  std::vector<double> back_ms;
  for (int trial = 0; trial < o.offscan_returns; ++trial) {
    // Mutes again each trial, because the trial before left the controller answering.
    c.SetSilent(true);
    const int64_t cycle0 = NowNs();
    int64_t off_at = 0;  // when the first read took the line off scan
    for (int i = 0; i < kGates; ++i) {
      qel::test::ValueArea v;
      wrong += line->Read(names[static_cast<std::size_t>(i)].c_str(), qel::kTypeFloat, &v) !=
               qel::kFailed;
      // Taken once the first read returns, which is counted as the moment the line went off scan.
      if (i == 0) off_at = NowNs();
      if (i == 0 && trial == 0) first_ms = MsSince(cycle0);
    }
    if (trial == 0) cycle_ms = MsSince(cycle0);
    // The controller comes back at another point of the period each time; the host keeps
    // polling (a read, then 10 ms) until a read is carried out again.
    const double come_back_ms =
        static_cast<double>(o.offscan_period_ms) * (trial + 1) / (o.offscan_returns + 1) -
        MsSince(off_at);
    if (come_back_ms > 0) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<int64_t>(come_back_ms * 1e3)));
    }
    c.SetSilent(false);
    const int64_t back0 = NowNs();
    for (int k = 0;; ++k) {
      qel::test::ValueArea v;
      // k % kGates cycles through the gate names while polling.
      if (line->Read(names[static_cast<std::size_t>(k % kGates)].c_str(), qel::kTypeFloat, &v) ==
          qel::kOk) {
        break;
      }
      // Gives up after four periods plus 20 s and counts the trial as wrong.
      if (MsSince(back0) > 4.0 * o.offscan_period_ms + 20000) {
        ++wrong;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Runs from the unmute to the return of the first kOk read, that read included.
    back_ms.push_back(MsSince(back0));
  }
  (void)line->Stop();
  line.reset();
  SettingsFile(dir, kLine, "");
  rmdir(dir.c_str());

  // The first read is excluded. For example, a 1200 ms cycle with a 1100 ms first read gives
  // 100/99, about 1.01 ms a gate.
  const double per_gate_ms = (cycle_ms - first_ms) / (kGates - 1);
  const Stats bs = Summarise(back_ms);
  std::printf("%-34s %12s %8s\n", "", "ms", "n");
  std::printf("%-34s %12.1f %8zu\n", "silent read, no keys", ds.mean, silent_ms.size());
  std::printf("%-34s %12.1f %8s\n", "cycle of 100, no keys (100 x)", default_cycle_s * 1000.0, "-");
  std::printf("%-34s %12.1f %8d\n", "cycle of 100, off scan", cycle_ms, 1);
  std::printf("%-34s %12.1f %8s\n", "  of which the first (silent) read", first_ms, "-");
  std::printf("%-34s %12.5f %8d\n", "  each further gate", per_gate_ms, kGates - 1);
  std::printf("%-34s %12.1f %8zu\n", "back on scan: mean", bs.mean, back_ms.size());
  std::printf("%-34s %12.1f %8s\n", "back on scan: max", bs.max, "-");

  // Silent reads log by design: only a wrong result is a problem of the run.
  Run run;
  run.client = "driver";
  // Only wrong results become failures; run.logs stays as constructed, so the expected log lines
  // from silent reads do not count against the run.
  run.failures = static_cast<uint64_t>(wrong);
  Check(rep, run, "offscan", m.LastLine());
  Row row;
  row.section = "offscan";
  row.client = "driver";
  row.n = static_cast<std::size_t>(kGates);
  // One sample, the off-scan cycle in microseconds.
  row.wall = Summarise({cycle_ms * 1000.0});
  row.note = "cycle of 100 silent gates with off scan; without: " + Fixed(default_cycle_s, 1) +
             " s (" + Fixed(ds.mean, 1) + " ms a read); back on scan in " + Fixed(bs.mean, 1) +
             " ms mean, " + Fixed(bs.max, 1) + " max (period " +
             std::to_string(o.offscan_period_ms) + " ms)";
  rep.rows.push_back(row);
  rep.targets.push_back({"offscan: cycle of 100 silent gates", "<= one silent read + 1 ms a gate",
                         Fixed(cycle_ms, 1) + " ms (first read " + Fixed(first_ms, 1) + ", then " +
                             Fixed(per_gate_ms * 1000.0, 2) +
                             " us a gate; without: " + Fixed(default_cycle_s, 1) + " s)",
                         per_gate_ms <= 1.0});
  // The worst return must come within the period plus 100 ms.
  rep.targets.push_back({"offscan: back on scan", "<= period + one answered read",
                         Fixed(bs.max, 1) + " ms max, " + Fixed(bs.mean, 1) + " mean (period " +
                             std::to_string(o.offscan_period_ms) + " ms)",
                         bs.max <= o.offscan_period_ms + 100.0});
}

}  // namespace qelbench
