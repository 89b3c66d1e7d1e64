// Timing helpers shared by the C++ benchmarks.
#ifndef TARNVOLE_BENCH_TIMING_H
#define TARNVOLE_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <vector>

// Seconds that one call of f takes.
template <class Fn>
double seconds(Fn&& f) {
  const auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// The median of the timings (the upper one of an even count).
inline double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

#endif
