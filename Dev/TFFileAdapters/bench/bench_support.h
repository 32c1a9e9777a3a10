// Helpers the adapter write benchmarks share: the folder they write to, and
// per-frame time statistics.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tffa_bench {

// TFFA_BENCH_DIR, or /var/tmp (a real disk, not tmpfs, so that unbuffered
// writes reach the device).
inline std::string benchFolder() {
  const char* dir = std::getenv("TFFA_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/var/tmp");
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

inline double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

using Clock = std::chrono::steady_clock;
inline double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace tffa_bench
