// What qelbench reports: a table per section on standard output, the targets, and the files of
// --csv, --samples and --targets (bench/report.py and bench/plot.py read them).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/clients.h"
#include "bench/stats.h"

namespace qelbench {

// A row of a section's table, and of the CSV file.
struct Row {
  std::string section, client;
  uint32_t baud = 0;
  int lines = 0;
  int ticks = 0;
  std::size_t n = 0;
  Stats wall;
  double cpu_per_txn = NAN;
  double wall_ratio = NAN;  // to the floor (loopback) or to the wire (wire)
  double cpu_ratio = NAN;   // to the floor
  std::string note;
};

struct Target {
  std::string what, target, measured;
  bool met;
};

struct Report {
  std::vector<Row> rows;
  std::vector<Target> targets;
  std::vector<std::pair<std::string, std::vector<double>>> samples;
  std::vector<std::string> problems;  // failed transactions: the run is in error
  std::vector<std::string> notes;
};

// v with this many decimals.
std::string Fixed(double v, int decimals);

void PrintRowsHeader(const char* title);
void PrintRow(const Row& r);

// A run's failed transactions are a problem of the report; its log lines a note, which quotes
// the last line the driver logged.
void Check(Report& rep, const Run& run, const std::string& where, const std::string& last_log);

void WriteCsv(const std::string& path, const Report& rep);
void WriteSamples(const std::string& path, const Report& rep);
std::string TargetsMarkdown(const Report& rep);

}  // namespace qelbench
