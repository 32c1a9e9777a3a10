// 1080-line v210 frames written through the AVI adapter against `dd
// oflag=direct`-style writes of the same bytes (bench_support.h), to the same
// disk in the same run: rates from wall time, their ratio, and the adapter's
// p50 and p99 per frame. The folder is TFFA_BENCH_DIR, or /var/tmp (a real
// disk, not tmpfs, so that unbuffered writes reach the device).
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../src/avi/AVIAdapter.h"
#include "bench_support.h"

using namespace tffa_bench;

namespace {

constexpr int kFramesPerPass = 100;  // 4 seconds: long enough that opening and closing do not dominate
constexpr int kRoom = AVIAdapter::kFrameHeaderRoom;
constexpr size_t kFrameBytes = 1080 * 5120;  // 1920 pixels: 40 blocks of 48, 128 bytes each

// Wall milliseconds of one pass through the adapter, or -1 on any failure;
// the file's size in `bytes`.
double adapterPass(const std::string& path, uint8_t* buffer, std::vector<double>& frameMs, uint64_t& bytes) {
  const auto start = Clock::now();
  AVIAdapter w;
  w.SetFileName(path.c_str());
  TFFA_AVIFileInfo info;
  info.hasVideo = 1;
  info.video_mode = 11;    // 1920x1080, 25 frames progressive
  info.memory_format = 3;  // v210
  info.expectedFrames = kFramesPerPass;
  if (w.SetFileInfo(info) != 1 || w.OpenWrite(0) != 1) return -1;
  for (int i = 0; i < kFramesPerPass; ++i) {
    TFFA_VideoFrameInfo frame(buffer, kRoom);
    const auto t = Clock::now();
    if (w.WriteVideoFrame(frame) != 1) return -1;
    frameMs.push_back(msSince(t));
  }
  const bool ok = w.CloseWrite(0) == 1;
  const double ms = msSince(start);
  bytes = fileBytes(path);
  DeleteFileA(path.c_str());
  return ok ? ms : -1;
}

void BM_V210FrameWrites_AdapterVsDirect(benchmark::State& state) {
  const std::string folder = benchFolder();
  const std::string stem = folder + "/tffa_bench_" + std::to_string(GetCurrentProcessId());
  // The caller's buffer: header room, frame, and a sector's fill after it.
  const size_t bytes = (kRoom + kFrameBytes + 2 * 65536 + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, bytes));
  for (size_t i = 0; i < bytes; ++i) buffer[i] = uint8_t(i * 31);
  Passes p;
  std::vector<double> frameMs, unused;
  bool ok = adapterPass(stem + ".avi", buffer, unused, p.bytesPerPass) > 0;  // warm-up: the file's size
  bool directFirst = true;
  for (auto _ : state) {
    if (!ok) break;
    uint64_t b = 0;
    double a = -1, d = -1;
    if (directFirst) d = directWriteMs(stem + ".raw", buffer, kFrameBytes, p.bytesPerPass);
    a = adapterPass(stem + ".avi", buffer, frameMs, b);
    if (!directFirst) d = directWriteMs(stem + ".raw", buffer, kFrameBytes, p.bytesPerPass);
    directFirst = !directFirst;
    ok = a > 0 && d > 0 && b == p.bytesPerPass;
    p.adapterMs.push_back(a);
    p.directMs.push_back(d);
  }
  if (!ok) state.SkipWithError(("writes failed in " + folder).c_str());
  std::free(buffer);
  reportRates(state, p);
  state.counters["adapter_frame_p50_ms"] = percentile(frameMs, 0.50);
  state.counters["adapter_frame_p99_ms"] = percentile(frameMs, 0.99);
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(p.bytesPerPass));
}
BENCHMARK(BM_V210FrameWrites_AdapterVsDirect)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
