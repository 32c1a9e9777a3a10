// The real-time benchmark: 1080p59.94 V210 captured into a file and played
// back out through the engines on a card whose clock runs in real time,
// reporting drops and the CPU time per frame against the frame period. The
// card is VirtualCard, or the newest-family card of the real stack (driver,
// kernel layer and simulated card, whose own work the process's CPU time
// then includes).
#pragma once

#include <cstdint>

namespace stackrun {

struct BenchmarkSettings {
  uint32_t frames = 600;
  int mode = 27;           // 1080p59.94
  bool realStack = false;  // the newest-family card through its driver
};

// Prints its figures; false when a frame was dropped or the stack failed.
bool RunBenchmark(const BenchmarkSettings& settings);

}  // namespace stackrun
