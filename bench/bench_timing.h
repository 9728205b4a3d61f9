// Timing helpers shared by the benchmarks: wall time of one run and the median of several.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel::bench {

using Stopwatch = std::chrono::steady_clock;

inline double ms_since(Stopwatch::time_point start) {
  return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

// The middle run of an odd count, the upper middle of an even one; 0 when nothing ran.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace quorvel::bench
