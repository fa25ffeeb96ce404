/*
 * Summarises benchmark samples by sorting a copy and reading nearest-rank percentiles from it, and
 * reads the calling thread's CPU time from getrusage.
 */
#include "bench/stats.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qelbench {

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  // Nearest rank.
  std::size_t rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // A p of 0 gives rank 0, which is held at the first sample; p=99 over 10 samples gives
  // ceil(9.9)=10, the largest sample.
  if (rank < 1) rank = 1;
  return sorted[rank - 1];
}

Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) {
    s.median = s.p99 = s.max = s.min = s.mean = NAN;
    return s;
  }
  std::sort(v.begin(), v.end());
  s.median = Percentile(v, 50);
  s.p99 = Percentile(v, 99);
  s.max = v.back();
  s.min = v.front();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

double ThreadCpuUs() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

}  // namespace qelbench
