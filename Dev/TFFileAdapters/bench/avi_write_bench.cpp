// 1080-line v210 frames written through the AVI adapter against raw
// unbuffered writes of the same bytes (the same sector-rounded chunk per frame)
// to the same disk, in the same run. Reports p50 and p99 per frame and the
// ratio of the means. The folder is TFFA_BENCH_DIR, or /var/tmp (a real disk,
// not tmpfs, so that unbuffered writes reach the device).
#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/avi/AVIAdapter.h"
#include "bench_support.h"

using namespace tffa_bench;

namespace {

constexpr int kFramesPerPass = 30;
constexpr int kRoom = AVIAdapter::kFrameHeaderRoom;
constexpr size_t kAlign = 4096;

// Per-frame times of one pass through the adapter; false on any failure.
bool adapterPass(const std::string& path, uint8_t* buffer, std::vector<double>& times) {
  AVIAdapter w;
  w.SetFileName(path.c_str());
  TFFA_AVIFileInfo info;
  info.hasVideo = 1;
  info.video_mode = 11;    // 1920x1080, 25 frames progressive
  info.memory_format = 3;  // v210
  info.expectedFrames = kFramesPerPass;
  if (w.SetFileInfo(info) != 1 || w.OpenWrite(0) != 1) return false;
  for (int i = 0; i < kFramesPerPass; ++i) {
    TFFA_VideoFrameInfo frame(buffer, kRoom);
    const auto t = Clock::now();
    if (w.WriteVideoFrame(frame) != 1) return false;
    times.push_back(msSince(t));
  }
  const bool ok = w.CloseWrite(0) == 1;
  DeleteFileA(path.c_str());
  return ok;
}

bool rawPass(const std::string& path, const uint8_t* buffer, DWORD chunk, std::vector<double>& times) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (int i = 0; i < kFramesPerPass && ok; ++i) {
    DWORD done = 0;
    const auto t = Clock::now();
    ok = WriteFile(file, buffer, chunk, &done, nullptr) && done == chunk;
    times.push_back(msSince(t));
  }
  CloseHandle(file);
  DeleteFileA(path.c_str());
  return ok;
}

void BM_V210FrameWrites_AdapterVsRaw(benchmark::State& state) {
  const std::string folder = benchFolder();
  const std::string adapterPath = folder + "/tffa_bench_" + std::to_string(GetCurrentProcessId()) + ".avi";
  const std::string rawPath = folder + "/tffa_bench_" + std::to_string(GetCurrentProcessId()) + ".raw";
  const size_t frameBytes = 1080 * 5120;  // 1920 pixels: 40 blocks of 48, 128 bytes each
  // The chunk the adapter writes per frame: header room, frame, fill to the next sector.
  const DWORD chunk = DWORD((kRoom + frameBytes + 512 - 1) / 512 * 512);
  const size_t bytes = kRoom + frameBytes + 2 * kAlign;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign));
  for (size_t i = 0; i < bytes; ++i) buffer[i] = uint8_t(i * 31);
  std::vector<double> adapter, raw;
  bool rawFirst = true;
  for (auto _ : state) {
    bool ok;
    if (rawFirst)
      ok = rawPass(rawPath, buffer, chunk, raw) && adapterPass(adapterPath, buffer, adapter);
    else
      ok = adapterPass(adapterPath, buffer, adapter) && rawPass(rawPath, buffer, chunk, raw);
    rawFirst = !rawFirst;
    if (!ok) {
      state.SkipWithError(("writes failed in " + folder).c_str());
      break;
    }
  }
  std::free(buffer);
  state.counters["adapter_p50_ms"] = percentile(adapter, 0.50);
  state.counters["adapter_p99_ms"] = percentile(adapter, 0.99);
  state.counters["raw_p50_ms"] = percentile(raw, 0.50);
  state.counters["raw_p99_ms"] = percentile(raw, 0.99);
  state.counters["ratio_mean"] = mean(raw) > 0 ? mean(adapter) / mean(raw) : 0;
  state.counters["ratio_p50"] =
      percentile(raw, 0.5) > 0 ? percentile(adapter, 0.5) / percentile(raw, 0.5) : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kFramesPerPass * int64_t(frameBytes));
}
BENCHMARK(BM_V210FrameWrites_AdapterVsRaw)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
