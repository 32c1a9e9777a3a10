// Millisecond time from the performance counter.
#include <atomic>

#include "SdkLog.h"

namespace {
// Counts per second; zero until the first calibration.
std::atomic<LONGLONG> g_frequency{0};
}  // namespace

void qpcCalibrate() {
  LARGE_INTEGER frequency;
  frequency.QuadPart = 0;
  QueryPerformanceFrequency(&frequency);
  g_frequency.store(frequency.QuadPart, std::memory_order_relaxed);
}

__int64 qpcMilliseconds() {
  if (g_frequency.load(std::memory_order_relaxed) == 0) {
    qpcCalibrate();
  }
  LONGLONG frequency = g_frequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    return 0;
  }
  LARGE_INTEGER counter;
  counter.QuadPart = 0;
  QueryPerformanceCounter(&counter);
  long double ms = static_cast<long double>(counter.QuadPart) * 1000.0L / static_cast<long double>(frequency);
  return static_cast<__int64>(ms);
}
