// A 1080-line 10-bit DPX sequence written through the adapter (one file per
// frame from the pool of files opened ahead) against `dd oflag=direct`-style
// writes of the same bytes into one file (bench_support.h), to the same disk in
// the same run: rates from wall time, their ratio, and the adapter's p50 and
// p99 per frame. Also the pre-creation of 1000 frame files (created and sized)
// against creating 1000 empty files. The folder is TFFA_BENCH_DIR, or /var/tmp
// (a real disk, not tmpfs).
#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/dpx/DPXAdapter.h"
#include "bench_support.h"

using namespace tffa_bench;

namespace {

constexpr int kFrames = 30;
constexpr int kPreCreated = 1000;
constexpr DWORD kFileBytes = 2048 + 1920 * 1080 * 4;  // header and pixels

std::string folder() { return benchFolder() + "/tffa_dpx_bench_" + std::to_string(GetCurrentProcessId()); }

std::string frameName(const std::string& dir, const char* stem, int n) {
  char name[64];
  std::snprintf(name, sizeof name, "/%s.%07d.dpx", stem, n);
  return dir + name;
}

void setUpDpx(DPXAdapter& w, const std::string& dir, int expected) {
  w.SetFileName(frameName(dir, "clip", 0).c_str());
  TFFA_DPXFileInfo info;
  info.hasVideo = 1;
  info.video_mode = 11;  // 1920x1080, 25 frames progressive
  info.memory_format = 5;
  info.expectedFrames = expected;
  w.SetFileInfo(info);
}

void deleteFrames(const std::string& dir, const char* stem, int count) {
  for (int n = 0; n < count; ++n) DeleteFileA(frameName(dir, stem, n).c_str());
}

// Wall milliseconds of one pass through the adapter, or -1 on any failure;
// the bytes of all its files in `bytes`.
double adapterPass(const std::string& dir, uint8_t* buffer, std::vector<double>& frameMs, uint64_t& bytes) {
  const auto start = Clock::now();
  DPXAdapter w;
  setUpDpx(w, dir, 0);
  if (w.OpenWrite(0) != 1) return -1;
  for (int i = 0; i < kFrames; ++i) {
    TFFA_DPXFrameInfo frame;
    frame.buffer = buffer;
    frame.dataOffset = 2048;
    const auto t = Clock::now();
    if (w.WriteVideoFrame(frame) != 1) return -1;
    frameMs.push_back(msSince(t));
  }
  const bool ok = w.CloseWrite(0) == 1;
  const double ms = msSince(start);
  bytes = 0;
  for (int n = 0; n < kFrames; ++n) bytes += fileBytes(frameName(dir, "clip", n));
  deleteFrames(dir, "clip", kFrames);
  return ok ? ms : -1;
}

void BM_Dpx1080Sequence_AdapterVsDirect(benchmark::State& state) {
  const std::string dir = folder();
  CreateDirectoryA(dir.c_str(), nullptr);
  // The caller's buffer: header room, pixels, and a sector's fill after them.
  const size_t bufferBytes = (kFileBytes + 65536 + 4095) / 4096 * 4096;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, bufferBytes));
  for (size_t i = 0; i < bufferBytes; ++i) buffer[i] = uint8_t(i * 13);
  const size_t block = (kFileBytes + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  Passes p;
  std::vector<double> frameMs, unused;
  bool ok = adapterPass(dir, buffer, unused, p.bytesPerPass) > 0;  // warm-up: the files' size
  bool directFirst = true;
  for (auto _ : state) {
    if (!ok) break;
    uint64_t b = 0;
    double a = -1, d = -1;
    if (directFirst) d = directWriteMs(dir + "/direct.raw", buffer, block, p.bytesPerPass);
    a = adapterPass(dir, buffer, frameMs, b);
    if (!directFirst) d = directWriteMs(dir + "/direct.raw", buffer, block, p.bytesPerPass);
    directFirst = !directFirst;
    ok = a > 0 && d > 0 && b == p.bytesPerPass;
    p.adapterMs.push_back(a);
    p.directMs.push_back(d);
  }
  if (!ok) state.SkipWithError(("writes failed in " + dir).c_str());
  std::free(buffer);
  RemoveDirectoryA(dir.c_str());
  reportRates(state, p);
  state.counters["adapter_frame_p50_ms"] = percentile(frameMs, 0.50);
  state.counters["adapter_frame_p99_ms"] = percentile(frameMs, 0.99);
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(p.bytesPerPass));
}
BENCHMARK(BM_Dpx1080Sequence_AdapterVsDirect)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Pre-creation: every file of the sequence made and sized before the first
// frame, against making as many empty files.
void BM_Dpx1080PreCreate1000_AdapterVsEmptyFiles(benchmark::State& state) {
  const std::string dir = folder();
  CreateDirectoryA(dir.c_str(), nullptr);
  std::vector<double> adapter, raw;
  for (auto _ : state) {
    DPXAdapter w;
    setUpDpx(w, dir, kPreCreated);
    auto t = Clock::now();
    const bool ok = w.OpenWrite(0) == 1;
    adapter.push_back(msSince(t));
    w.CloseWrite(0);  // deletes them all: none was written
    t = Clock::now();
    for (int n = 0; n < kPreCreated; ++n) {
      HANDLE f = CreateFileA(frameName(dir, "empty", n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    }
    raw.push_back(msSince(t));
    deleteFrames(dir, "empty", kPreCreated);
    DeleteFileA(frameName(dir, "clip", 0).c_str());
    if (!ok) {
      state.SkipWithError(("pre-creation failed in " + dir).c_str());
      break;
    }
  }
  RemoveDirectoryA(dir.c_str());
  state.counters["precreate_ms_per_1000"] = mean(adapter);
  state.counters["empty_files_ms_per_1000"] = mean(raw);
  state.counters["ratio_mean"] = mean(raw) > 0 ? mean(adapter) / mean(raw) : 0;
}
BENCHMARK(BM_Dpx1080PreCreate1000_AdapterVsEmptyFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
