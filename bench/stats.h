// The figures qelbench reports of a set of samples, and the CPU time of the calling thread.
#pragma once

#include <vector>

namespace qelbench {

struct Stats {
  double median = 0, p99 = 0, max = 0, min = 0, mean = 0;
};

// The nearest-rank percentile p (0..100] of sorted samples; NaN for none.
double Percentile(const std::vector<double>& sorted, double p);
// Median, 99th percentile, extremes and mean; all NaN for no samples.
Stats Summarise(std::vector<double> v);

// User and system time of the calling thread so far, in microseconds.
double ThreadCpuUs();

}  // namespace qelbench
