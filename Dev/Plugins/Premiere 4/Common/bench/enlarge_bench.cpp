// The output engine's enlargement of a reduced host frame (960 x 540 BGRA to
// 1920 x 1080) against swscale's point scaling of the same frame, timed in the
// same run; x_swscale = our time / swscale's (goal: at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "OutputFrames.h"

#ifdef PPRO_HAVE_FFMPEG
extern "C" {
#include <libswscale/swscale.h>
}
#endif

namespace {

// Exactly twice the width and height, so enlargeFrame works with factor 1920 / 960 = 2 and repeats
// each pixel and each line twice.
constexpr int kWidth = 960, kLines = 540, kOutWidth = 1920, kOutLines = 1080;

// The library may call this several times while it settles on an iteration count; each call
// repeats the swscale part, which runs after the state loop and so stays out of the reported time.
void BM_EnlargeFactor2(benchmark::State& state) {
  // A fixed seed gives every run the same picture.
  std::mt19937 rng(7);
  std::vector<uint8_t> source(size_t(kWidth) * kLines * 4);
  for (auto& b : source) b = uint8_t(rng());
  std::vector<uint8_t> target(size_t(kOutWidth) * kOutLines * 4);
  const auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    enlargeFrame(source.data(), kWidth, kLines, size_t(kWidth) * 4, target.data(), kOutWidth, kOutLines);
    // Makes the compiler treat the target's bytes as read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
    ++runs;
  }
  const double ours =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(runs);
  state.counters["frames/s"] = benchmark::Counter(double(runs), benchmark::Counter::kIsRate);
#ifdef PPRO_HAVE_FFMPEG
  SwsContext* sws = sws_getContext(kWidth, kLines, AV_PIX_FMT_BGRA, kOutWidth, kOutLines, AV_PIX_FMT_BGRA,
                                   SWS_POINT, nullptr, nullptr, nullptr);
  // Without a context x_swscale is simply absent; frames/s is already set.
  if (sws == nullptr) return;
  const uint8_t* planes[4] = {source.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {kWidth * 4, 0, 0, 0};
  uint8_t* out[4] = {target.data(), nullptr, nullptr, nullptr};
  const int outStrides[4] = {kOutWidth * 4, 0, 0, 0};
  // Between 5 and 100 repetitions: 2 runs give 5, 3000 give 100.
  const int reps = int(std::min<int64_t>(std::max<int64_t>(runs, 5), 100));
  // Untimed, so first-call costs stay out of the mean.
  sws_scale(sws, planes, strides, 0, kLines, out, outStrides);  // warm
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    sws_scale(sws, planes, strides, 0, kLines, out, outStrides);
    benchmark::ClobberMemory();
  }
  const double theirs =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() / reps;
  sws_freeContext(sws);
  // Both are mean nanoseconds per frame, so 0.5 means half swscale's time.
  if (theirs > 0) state.counters["x_swscale"] = ours / theirs;
#endif
}
BENCHMARK(BM_EnlargeFactor2)->Unit(benchmark::kMicrosecond);

}  // namespace
