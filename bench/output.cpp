/*
 * Turns a Report into output: fixed-width section tables on standard output, a CSV of the rows, a
 * CSV of raw latency samples, and a Markdown table of the targets followed by the run's notes.
 * Check feeds a run's failures and log lines into the report's problems and notes.
 */
#include "bench/output.h"

#include <cstdio>
#include <stdexcept>

namespace qelbench {

std::string Fixed(double v, int decimals) {
  char b[64];
  // Fixed(3.14159, 2) gives "3.14".
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

void PrintRowsHeader(const char* title) {
  std::printf("\n== %s\n", title);
  // The column widths match PrintRow's format so values line up under their headers.
  std::printf("%-10s %6s %5s %7s %10s %10s %10s %10s %8s %8s  %s\n", "client", "baud", "lines", "n",
              "median_us", "p99_us", "max_us", "cpu_us", "wall_x", "cpu_x", "note");
}

void PrintRow(const Row& r) {
  std::printf("%-10s %6u %5d %7zu %10.1f %10.1f %10.1f %10.1f %8.3f %8.3f  %s\n", r.client.c_str(),
              r.baud, r.lines, r.n, r.wall.median, r.wall.p99, r.wall.max, r.cpu_per_txn,
              r.wall_ratio, r.cpu_ratio, r.note.c_str());
  // Flushed per row so each result appears as soon as it is measured, even when standard output is
  // a pipe and fully buffered.
  std::fflush(stdout);
}

void Check(Report& rep, const Run& run, const std::string& where, const std::string& last_log) {
  // Failed transactions go to problems, which mark the run in error; log lines only add a note.
  if (run.failures != 0) {
    rep.problems.push_back(where + ": " + run.client + " had " + std::to_string(run.failures) +
                           " failed transactions");
  }
  if (run.logs != 0) {
    // A retry or a timed-out read on what should be the happy path: the figures then measure
    // it, so say so, but the transactions did succeed.
    rep.notes.push_back(where + ": " + run.client + " logged " + std::to_string(run.logs) +
                        " lines during the measured transactions, the last: " + last_log);
  }
}

void WriteCsv(const std::string& path, const Report& rep) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::fprintf(f,
               "section,client,baud,lines,timeout_ticks,n,median_us,p99_us,max_us,min_us,"
               "cpu_us_per_txn,wall_ratio,cpu_ratio,note\n");
  for (const Row& r : rep.rows) {
    // The note is the last field and is wrapped in quotes so commas inside it stay in one field;
    // ratios get four decimals, times two.
    std::fprintf(f, "%s,%s,%u,%d,%d,%zu,%.2f,%.2f,%.2f,%.2f,%.2f,%.4f,%.4f,\"%s\"\n",
                 r.section.c_str(), r.client.c_str(), r.baud, r.lines, r.ticks, r.n, r.wall.median,
                 r.wall.p99, r.wall.max, r.wall.min, r.cpu_per_txn, r.wall_ratio, r.cpu_ratio,
                 r.note.c_str());
  }
  std::fclose(f);
}

void WriteSamples(const std::string& path, const Report& rep) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::fprintf(f, "client,wall_us\n");
  // One line per sample with the client repeated, so a client's samples follow its name in order.
  for (const auto& [client, values] : rep.samples) {
    for (double v : values) std::fprintf(f, "%s,%.3f\n", client.c_str(), v);
  }
  std::fclose(f);
}

std::string TargetsMarkdown(const Report& rep) {
  std::string s = "| Target | Goal | Measured | Met |\n|---|---|---|---|\n";
  for (const Target& t : rep.targets) {
    // An unmet target is shown in bold.
    s += "| " + t.what + " | " + t.target + " | " + t.measured + " | " +
         (t.met ? "yes" : "**no**") + " |\n";
  }
  if (!rep.notes.empty()) {
    s += "\nNotes of this run:\n\n";
    for (const auto& n : rep.notes) s += "- " + n + "\n";
  }
  return s;
}

}  // namespace qelbench
