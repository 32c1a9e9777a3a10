// Scale to fit of a 1920 x 1080 render onto a 720 x 576 frame against
// swscale's point scaling of the same image in the same run. Counter
// x_swscale = placement time / swscale time (goal 1.5 or less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "placement.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

void BM_ScaleToFit1080On576(benchmark::State& state) {
  const int w = 1920, h = 1080, W = 720, H = 576;
  std::vector<uint8_t> image(size_t(w) * h * 4), frame(size_t(W) * H * 4), scaled(size_t(W) * 405 * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 131);
  tfxio::TFXConfig config{};
  config.sizeMode = 1;
  int64_t runs = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    tfxio::PlaceImage(frame.data(), W, H, image.data(), w, h, config);
    benchmark::ClobberMemory();
    ++runs;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(runs);
  SwsContext* sws =
      sws_getContext(w, h, AV_PIX_FMT_RGBA, W, 405, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {image.data()};
  int src_stride[1] = {w * 4};
  uint8_t* dst[1] = {scaled.data()};
  int dst_stride[1] = {W * 4};
  sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
  const int ref_runs = int(std::min<int64_t>(std::max<int64_t>(runs, 3), 50));
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < ref_runs; ++i) sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
  const double ref =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() / ref_runs;
  sws_freeContext(sws);
  state.counters["x_swscale"] = ns / ref;
}
BENCHMARK(BM_ScaleToFit1080On576)->Unit(benchmark::kMicrosecond);

}  // namespace
