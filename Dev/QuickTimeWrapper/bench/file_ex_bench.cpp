// Writing 1920 x 1080 v210 frames through TXFileEx (unbuffered, overlapped,
// on the 20-entry ring) against dd writing the same bytes with direct I/O,
// in the same run. The ratio counter is dd's time over ours (goal >= 0.9).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TXQTPremiere.h"

namespace {

// A v210 row of 1920 pixels is 40 groups of 128 bytes, 5120 bytes, and 1080 such rows make
// 5529600, or 1350 pages. The whole pages matter twice: aligned_alloc takes a size that is a
// multiple of its alignment, and unbuffered writes take whole sectors.
constexpr DWORD kFrameBytes = 5529600;  // 1920 x 1080 v210: whole 4096-byte pages
constexpr int kFrames = 60;

std::string target(const char* name) {
  const char* dir = std::getenv("TXQT_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/var/tmp") + "/" + name;
}

// conv=fsync makes dd flush before it exits, the counterpart of FlushFileBuffers on our side. The
// file is removed after the clock stops.
double ddSeconds(const std::string& path) {
  const std::string command = "dd if=/dev/zero of='" + path + "' bs=" + std::to_string(kFrameBytes) +
                              " count=" + std::to_string(kFrames) + " oflag=direct conv=fsync status=none";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  std::remove(path.c_str());
  return rc == 0 ? std::chrono::duration<double>(end - start).count() : -1;
}

void BM_TXFileExRingAgainstDd(benchmark::State& state) {
  auto* frame = static_cast<uint8_t*>(std::aligned_alloc(4096, kFrameBytes));
  std::memset(frame, 0x5A, kFrameBytes);
  const std::string path = target("txqt_bench.mov");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TXFileEx file;
    if (file.Open(path.c_str(), 0x1 | 0x2 | 0x4 | 0x100) != 0) {
      state.SkipWithError("cannot open the target file unbuffered");
      break;
    }
    for (int f = 0; f < kFrames; ++f) {
      // On an overlapped file the seek only notes the offset for the next transfer, so frame 2
      // goes to 11059200. One buffer can serve several writes in flight because they only read it.
      file.SeekData(int64_t(0), int64_t(f), int64_t(kFrameBytes), 0);
      if (file.WriteData(frame, kFrameBytes, 0) != 0) state.SkipWithError("write failed");
    }
    // The 60 writes pass three times round the ring. Each entry must be done (5031 means still in
    // flight) before the flush, since Close cancels whatever is pending.
    for (int i = 0; i < TXFileEx::kRingEntries; ++i)
      while (file.IOComplete(i) == 5031) Sleep(1);
    FlushFileBuffers(file.GetFileHandle());
    file.Close();
    const auto end = std::chrono::steady_clock::now();
    std::remove(path.c_str());
    ours += std::chrono::duration<double>(end - start).count();
    theirs += ddSeconds(target("txqt_bench_dd.bin"));
  }
  std::free(frame);
  state.counters["ratio_dd_over_ours"] = ours > 0 ? theirs / ours : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * kFrameBytes);
}

BENCHMARK(BM_TXFileExRingAgainstDd)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
