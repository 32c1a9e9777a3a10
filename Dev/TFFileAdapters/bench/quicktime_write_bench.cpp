// 1080-line v210 frames with stereo audio written through the QuickTime
// adapter against `dd oflag=direct`-style writes of the same bytes
// (bench_support.h), to the same disk in the same run: rates from wall time,
// their ratio, and the adapter's p50 and p99 per frame. The folder is
// TFFA_BENCH_DIR, or /var/tmp (a real disk, not tmpfs, so that unbuffered
// writes reach the device).
#include <benchmark/benchmark.h>
#include <loomset_defs.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/quicktime/QTFileAdapter.h"
#include "bench_support.h"

using namespace tffa_bench;

namespace {

constexpr int kFramesPerPass = 100;     // 4 seconds: long enough that opening and closing do not dominate
constexpr int kMode = 8;                // 1920x1080 interlaced, 25 frames a second
constexpr int kSamplesPerFrame = 1920;  // 48000 / 25
constexpr size_t kAlign = 4096;

// Wall milliseconds of one pass through the adapter, or -1 on any failure;
// the file's size in `bytes`.
double adapterPass(const std::string& path, uint8_t* frame, int16_t* audio, std::vector<double>& frameMs,
                   uint64_t& bytes) {
  const auto start = Clock::now();
  CQTFileAdapter w;
  w.SetFileName(path.c_str());
  TFFA_QuickTimeInfo info;
  info.hasVideo = 1;
  info.video_mode = kMode;
  info.memory_format = MEM_FMT_V210;
  info.hasAudio = 1;
  info.bitsPerSample = 16;
  info.sampleRate = 48000;
  info.channels = 2;
  info.timeCode.hasTimeCodeTrack = 1;
  info.timeCode.start.mode = TC_MODE_25;
  if (w.SetFileInfo(info) != 1 || w.OpenWrite(0) != 1) return -1;
  for (int i = 0; i < kFramesPerPass; ++i) {
    TFFA_QTFrameInfo request;
    request.buffer = frame;
    const auto t = Clock::now();
    if (w.WriteVideoFrame(request) != 1 || w.WriteAudioSamples(0, audio, 0, kSamplesPerFrame) != 1) return -1;
    frameMs.push_back(msSince(t));
  }
  const bool ok = w.CloseWrite(0) == 1;
  const double ms = msSince(start);
  bytes = fileBytes(path);
  DeleteFileA(path.c_str());
  return ok ? ms : -1;
}

void BM_QuickTimeV210WithAudio_AdapterVsDirect(benchmark::State& state) {
  const std::string folder = benchFolder();
  const std::string stem = folder + "/tffa_qt_bench_" + std::to_string(GetCurrentProcessId());
  const size_t slot = size_t(LoomsetGolden(kMode, MEM_FMT_V210, UPD_FMT_FRAME));
  auto* frame = static_cast<uint8_t*>(std::aligned_alloc(kAlign, (slot + kAlign - 1) / kAlign * kAlign));
  for (size_t i = 0; i < slot; ++i) frame[i] = uint8_t(i * 31);
  std::vector<int16_t> audio(size_t(kSamplesPerFrame) * 2);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = int16_t(i * 13);
  Passes p;
  std::vector<double> frameMs, unused;
  bool ok = adapterPass(stem + ".mov", frame, audio.data(), unused, p.bytesPerPass) > 0;  // warm-up: the size
  bool directFirst = true;
  for (auto _ : state) {
    if (!ok) break;
    uint64_t b = 0;
    double a = -1, d = -1;
    if (directFirst) d = directWriteMs(stem + ".raw", frame, slot, p.bytesPerPass);
    a = adapterPass(stem + ".mov", frame, audio.data(), frameMs, b);
    if (!directFirst) d = directWriteMs(stem + ".raw", frame, slot, p.bytesPerPass);
    directFirst = !directFirst;
    ok = a > 0 && d > 0 && b == p.bytesPerPass;
    p.adapterMs.push_back(a);
    p.directMs.push_back(d);
  }
  if (!ok) state.SkipWithError(("writes failed in " + folder).c_str());
  std::free(frame);
  reportRates(state, p);
  state.counters["adapter_frame_p50_ms"] = percentile(frameMs, 0.50);
  state.counters["adapter_frame_p99_ms"] = percentile(frameMs, 0.99);
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(p.bytesPerPass));
}
BENCHMARK(BM_QuickTimeV210WithAudio_AdapterVsDirect)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
