#pragma once
// The figures of a benchmark that times a step over several rounds: the median and a line with
// the median and the spread.
#include <algorithm>
#include <cstdio>
#include <vector>

namespace korvane::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "WHAT median 2.008 s  (min 2.008, max 2.012, 3 rounds)"
inline void print_rounds(const char* what, const std::vector<double>& seconds) {
  const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
  std::printf("%-28s median %.3f s  (min %.3f, max %.3f, %zu rounds)\n", what, median(seconds), *lo, *hi,
              seconds.size());
}

}  // namespace korvane::bench
