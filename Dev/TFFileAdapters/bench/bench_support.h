// Helpers the adapter write benchmarks share: the folder they write to, the
// reference they are measured against, and per-frame time statistics.
//
// The reference is what `dd oflag=direct bs=<frame>` does: the same number of
// bytes as the adapter's files hold, written front to back into one file in
// frame-sized, 4096-byte aligned unbuffered writes. Both sides are timed by the
// wall clock from open to close, and their rates are bytes over that time.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

constexpr size_t kDirectAlign = 4096;

// Bytes of a file on disk; 0 when it cannot be asked.
inline uint64_t fileBytes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// The reference: `bytes` written to `path` in writes of `block` bytes (the last
// one rounded up to the alignment) from an aligned buffer of at least `block`
// bytes. Wall milliseconds from open to close, or -1 when a write fails.
inline double directWriteMs(const std::string& path, const uint8_t* buffer, size_t block, uint64_t bytes) {
  const auto t = Clock::now();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  bool ok = true;
  for (uint64_t done = 0; done < bytes && ok;) {
    const uint64_t left = bytes - done;
    const DWORD n = DWORD(left >= block ? block : (left + kDirectAlign - 1) / kDirectAlign * kDirectAlign);
    DWORD written = 0;
    ok = WriteFile(file, buffer, n, &written, nullptr) && written == n;
    done += n;
  }
  CloseHandle(file);
  const double ms = msSince(t);
  DeleteFileA(path.c_str());
  return ok ? ms : -1;
}

// Wall times of the adapter's and the reference's passes over the same bytes.
struct Passes {
  std::vector<double> adapterMs, directMs;
  uint64_t bytesPerPass = 0;
};

// Rates from wall time and their ratio (adapter over reference: 1 is as fast
// as the reference, below 1 slower), from the medians of the passes.
template <class State>
void reportRates(State& state, const Passes& p) {
  const double a = percentile(p.adapterMs, 0.5), d = percentile(p.directMs, 0.5);
  const double mb = double(p.bytesPerPass) / 1e6;
  state.counters["adapter_MBps"] = a > 0 ? mb / (a / 1000) : 0;
  state.counters["direct_MBps"] = d > 0 ? mb / (d / 1000) : 0;
  state.counters["x_direct"] = a > 0 ? d / a : 0;
}

}  // namespace tffa_bench
