// 1080-line v210 frames with stereo audio written through the QuickTime
// adapter against raw unbuffered writes of the same bytes (the frame slot per
// frame, and the audio chunk block whenever half a second of audio has
// gathered) to the same disk, in the same run. Reports p50 and p99 per frame
// and the ratio of the means. The folder is TFFA_BENCH_DIR, or /var/tmp (a
// real disk, not tmpfs, so that unbuffered writes reach the device).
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

constexpr int kFramesPerPass = 30;
constexpr int kMode = 8;                // 1920x1080 interlaced, 25 frames a second
constexpr int kSamplesPerFrame = 1920;  // 48000 / 25
constexpr int kPerChunk = 24000;
constexpr size_t kAlign = 4096;

bool adapterPass(const std::string& path, uint8_t* frame, int16_t* audio, std::vector<double>& times) {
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
  if (w.SetFileInfo(info) != 1 || w.OpenWrite(0) != 1) return false;
  for (int i = 0; i < kFramesPerPass; ++i) {
    TFFA_QTFrameInfo request;
    request.buffer = frame;
    const auto t = Clock::now();
    if (w.WriteVideoFrame(request) != 1 || w.WriteAudioSamples(0, audio, 0, kSamplesPerFrame) != 1)
      return false;
    times.push_back(msSince(t));
  }
  const bool ok = w.CloseWrite(0) == 1;
  DeleteFileA(path.c_str());
  return ok;
}

bool rawPass(const std::string& path, const uint8_t* frame, DWORD slot, const uint8_t* block,
             DWORD blockBytes, std::vector<double>& times) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  int gathered = 0;
  for (int i = 0; i < kFramesPerPass && ok; ++i) {
    DWORD done = 0;
    const auto t = Clock::now();
    ok = WriteFile(file, frame, slot, &done, nullptr) && done == slot;
    gathered += kSamplesPerFrame;
    if (ok && gathered >= kPerChunk) {
      gathered -= kPerChunk;
      ok = WriteFile(file, block, blockBytes, &done, nullptr) && done == blockBytes;
    }
    times.push_back(msSince(t));
  }
  CloseHandle(file);
  DeleteFileA(path.c_str());
  return ok;
}

void BM_QuickTimeV210WithAudio_AdapterVsRaw(benchmark::State& state) {
  const std::string folder = benchFolder();
  const std::string adapterPath = folder + "/tffa_qt_bench_" + std::to_string(GetCurrentProcessId()) + ".mov";
  const std::string rawPath = folder + "/tffa_qt_bench_" + std::to_string(GetCurrentProcessId()) + ".raw";
  const DWORD slot = DWORD(LoomsetGolden(kMode, MEM_FMT_V210, UPD_FMT_FRAME));
  const DWORD blockBytes = DWORD((kPerChunk * 4 + 511) / 512 * 512);
  auto* frame = static_cast<uint8_t*>(std::aligned_alloc(kAlign, (slot + kAlign - 1) / kAlign * kAlign));
  auto* block =
      static_cast<uint8_t*>(std::aligned_alloc(kAlign, (blockBytes + kAlign - 1) / kAlign * kAlign));
  for (size_t i = 0; i < slot; ++i) frame[i] = uint8_t(i * 31);
  for (size_t i = 0; i < blockBytes; ++i) block[i] = uint8_t(i * 7);
  std::vector<int16_t> audio(size_t(kSamplesPerFrame) * 2);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = int16_t(i * 13);
  std::vector<double> adapter, raw;
  bool rawFirst = true;
  for (auto _ : state) {
    bool ok;
    if (rawFirst)
      ok = rawPass(rawPath, frame, slot, block, blockBytes, raw) &&
           adapterPass(adapterPath, frame, audio.data(), adapter);
    else
      ok = adapterPass(adapterPath, frame, audio.data(), adapter) &&
           rawPass(rawPath, frame, slot, block, blockBytes, raw);
    rawFirst = !rawFirst;
    if (!ok) {
      state.SkipWithError(("writes failed in " + folder).c_str());
      break;
    }
  }
  std::free(frame);
  std::free(block);
  state.counters["adapter_p50_ms"] = percentile(adapter, 0.50);
  state.counters["adapter_p99_ms"] = percentile(adapter, 0.99);
  state.counters["raw_p50_ms"] = percentile(raw, 0.50);
  state.counters["raw_p99_ms"] = percentile(raw, 0.99);
  state.counters["ratio_mean"] = mean(raw) > 0 ? mean(adapter) / mean(raw) : 0;
  state.counters["ratio_p50"] =
      percentile(raw, 0.5) > 0 ? percentile(adapter, 0.5) / percentile(raw, 0.5) : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kFramesPerPass * int64_t(slot));
}
BENCHMARK(BM_QuickTimeV210WithAudio_AdapterVsRaw)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
