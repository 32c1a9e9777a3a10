// A 1080-line 10-bit DPX sequence written through the adapter (one file per
// frame from the pool of files opened ahead) against raw unbuffered writes of
// the same bytes to files opened beforehand, in the same run: p50 and p99 per
// frame and the ratio of the means. Also the pre-creation of 1000 frame files
// (created and sized) against creating 1000 empty files. The folder is
// TFFA_BENCH_DIR, or /var/tmp (a real disk, not tmpfs).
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
constexpr DWORD kFileBytes = 2048 + 1920 * 1080 * 4;  // header and pixels: whole sectors already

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

bool adapterPass(const std::string& dir, uint8_t* buffer, std::vector<double>& times) {
  DPXAdapter w;
  setUpDpx(w, dir, 0);
  if (w.OpenWrite(0) != 1) return false;
  for (int i = 0; i < kFrames; ++i) {
    TFFA_DPXFrameInfo frame;
    frame.buffer = buffer;
    frame.dataOffset = 2048;
    const auto t = Clock::now();
    if (w.WriteVideoFrame(frame) != 1) return false;
    times.push_back(msSince(t));
  }
  const bool ok = w.CloseWrite(0) == 1;
  deleteFrames(dir, "clip", kFrames);
  return ok;
}

bool rawPass(const std::string& dir, const uint8_t* buffer, std::vector<double>& times) {
  std::vector<HANDLE> files;
  for (int i = 0; i < kFrames; ++i) {
    HANDLE f = CreateFileA(frameName(dir, "raw", i).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
    if (f == INVALID_HANDLE_VALUE) break;
    files.push_back(f);
  }
  bool ok = files.size() == size_t(kFrames);
  for (size_t i = 0; i < files.size() && ok; ++i) {
    DWORD done = 0;
    const auto t = Clock::now();
    ok = WriteFile(files[i], buffer, kFileBytes, &done, nullptr) && done == kFileBytes;
    times.push_back(msSince(t));
  }
  for (HANDLE f : files) CloseHandle(f);
  deleteFrames(dir, "raw", kFrames);
  return ok;
}

void BM_Dpx1080Sequence_AdapterVsRaw(benchmark::State& state) {
  const std::string dir = folder();
  CreateDirectoryA(dir.c_str(), nullptr);
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, (kFileBytes + 4095) / 4096 * 4096));
  for (DWORD i = 0; i < kFileBytes; ++i) buffer[i] = uint8_t(i * 13);
  std::vector<double> adapter, raw;
  bool rawFirst = true;
  for (auto _ : state) {
    const bool ok = rawFirst ? rawPass(dir, buffer, raw) && adapterPass(dir, buffer, adapter)
                             : adapterPass(dir, buffer, adapter) && rawPass(dir, buffer, raw);
    rawFirst = !rawFirst;
    if (!ok) {
      state.SkipWithError(("writes failed in " + dir).c_str());
      break;
    }
  }
  std::free(buffer);
  RemoveDirectoryA(dir.c_str());
  state.counters["adapter_p50_ms"] = percentile(adapter, 0.50);
  state.counters["adapter_p99_ms"] = percentile(adapter, 0.99);
  state.counters["raw_p50_ms"] = percentile(raw, 0.50);
  state.counters["raw_p99_ms"] = percentile(raw, 0.99);
  state.counters["ratio_mean"] = mean(raw) > 0 ? mean(adapter) / mean(raw) : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kFrames * int64_t(kFileBytes));
}
BENCHMARK(BM_Dpx1080Sequence_AdapterVsRaw)->Iterations(4)->Unit(benchmark::kMillisecond);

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
