// The monitor's 16-bit frame conversions of a 1920 x 1080 frame: the wide
// form against the plain form doing the same work in the same run. Counter
// x_reference = wide time / plain time (goal 0.35 or less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "pixel_convert.h"

namespace {

// Times a frame conversion twice in one run, first with the SSE2 feature bits and then with none,
// so the ratio compares two forms on the same machine and the same data. Run drives both passes
// over one Frames object and stores the ratio as a counter; the registered functions merely choose
// the converter.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWide = tfemp::kFeatureMmx | tfemp::kFeatureSse | tfemp::kFeatureSse2;
using Convert = void (*)(uint8_t*, const uint8_t*, int, int, int, int);

struct Frames {
  Frames() : src(size_t(kWidth) * kHeight * 8) {
    // A multiplicative hash of the index gives varied bytes that repeat from run to run.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t((i * 2654435761u) >> 24);
    // Page alignment lets the wide form use its streaming stores; 8294400 bytes are 2025 blocks of
    // 4096, a multiple as aligned_alloc wants.
    dst = static_cast<uint8_t*>(std::aligned_alloc(4096, size_t(kWidth) * kHeight * 4));
  }
  ~Frames() { std::free(dst); }
  std::vector<uint8_t> src;
  uint8_t* dst;
};

double NsPerFrame(Convert convert, Frames& f, int features, int runs) {
  // An untimed pass first, so that cold caches and untouched pages do not count.
  convert(f.dst, f.src.data(), kHeight, kWidth, kWidth * 8, features);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) convert(f.dst, f.src.data(), kHeight, kWidth, kWidth * 8, features);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void Run(benchmark::State& state, Convert convert) {
  Frames f;
  int64_t runs = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    convert(f.dst, f.src.data(), kHeight, kWidth, kWidth * 8, kWide);
    benchmark::DoNotOptimize(f.dst[0]);
    benchmark::ClobberMemory();
    ++runs;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(runs);
  // The plain form gets 3 to 30 runs: 1000 wide runs give 30, one gives 3.
  const double ref = NsPerFrame(convert, f, 0, int(std::min<int64_t>(std::max<int64_t>(runs, 3), 30)));
  state.counters["x_reference"] = ns / ref;
  state.SetBytesProcessed(runs * int64_t(f.src.size()));
}

void BM_ConvertFrame16To8(benchmark::State& s) { Run(s, tfemp::ConvertFrame16To8); }
void BM_ConvertFrame16To10(benchmark::State& s) { Run(s, tfemp::ConvertFrame16To10); }
BENCHMARK(BM_ConvertFrame16To8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertFrame16To10)->Unit(benchmark::kMicrosecond);

}  // namespace
