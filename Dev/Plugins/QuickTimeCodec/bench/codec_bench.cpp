// The codec's V210 line converters on a 1920 x 1080 frame, against FFmpeg
// doing the same job in the same run: its v210 decoder followed by swscale to
// ARGB, or swscale from ARGB followed by its v210 encoder (single thread,
// swscale with the faster of its point and fast bilinear scalers). Counter
// x_ffmpeg = codec time / FFmpeg time (below 1.0: faster), the two timed
// alternately in one loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "row_codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kW = 1920, kH = 1080;
const tfcodec::V210Codec kV210;

double NsPerRun(const std::function<void()>& fn, int runs) {
  fn();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// FFmpeg's v210 codec with swscale between it and ARGB.
struct Ffmpeg {
  explicit Ffmpeg(bool encoder) : encoder(encoder) {
    const AVCodec* codec =
        encoder ? avcodec_find_encoder(AV_CODEC_ID_V210) : avcodec_find_decoder(AV_CODEC_ID_V210);
    ctx = avcodec_alloc_context3(codec);
    ctx->width = kW, ctx->height = kH, ctx->thread_count = 1, ctx->time_base = {1, 25};
    ctx->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    avcodec_open2(ctx, codec, nullptr);
    frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV422P10LE, frame->width = kW, frame->height = kH;
    av_frame_get_buffer(frame, 64);
    pkt = av_packet_alloc();
    argb = Random(size_t(kW) * kH * 4, 3);
    v210 = Random(size_t(kV210.RowBytes(kW)) * kH, 4);
    double best = 0;
    for (int flags : {SWS_POINT, SWS_FAST_BILINEAR}) {
      SwsContext* c = encoder ? sws_getContext(kW, kH, AV_PIX_FMT_ARGB, kW, kH, AV_PIX_FMT_YUV422P10LE, flags,
                                               nullptr, nullptr, nullptr)
                              : sws_getContext(kW, kH, AV_PIX_FMT_YUV422P10LE, kW, kH, AV_PIX_FMT_ARGB, flags,
                                               nullptr, nullptr, nullptr);
      std::swap(c, sws);
      const double ns = NsPerRun([&] { Run(); }, 3);
      if (!c || ns < best) {
        sws_freeContext(c);
        best = ns;
      } else {
        std::swap(c, sws);
        sws_freeContext(c);
      }
    }
  }
  ~Ffmpeg() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  void Run() {
    const int stride[4] = {kW * 4, 0, 0, 0};
    uint8_t* planes[4] = {argb.data(), nullptr, nullptr, nullptr};
    if (encoder) {
      sws_scale(sws, planes, stride, 0, kH, frame->data, frame->linesize);
      if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    } else {
      av_new_packet(pkt, int(v210.size()));
      std::memcpy(pkt->data, v210.data(), v210.size());
      if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
        sws_scale(sws, frame->data, frame->linesize, 0, kH, planes, stride);
        av_frame_unref(frame);
      }
      av_packet_unref(pkt);
    }
  }
  bool encoder;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> argb, v210;
};

// The codec's frame and FFmpeg's, one after the other in each iteration, so
// both see the same load; the ratio is of their sums over the run.
void Alternate(benchmark::State& state, Ffmpeg& ff, const std::function<void()>& frame) {
  using clock = std::chrono::steady_clock;
  double codecNs = 0, ffmpegNs = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    frame();
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    ff.Run();
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    codecNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ffmpegNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++runs;
  }
  state.counters["x_ffmpeg"] = ffmpegNs > 0 ? codecNs / ffmpegNs : 0;
  state.counters["codec_ms"] = runs ? codecNs / 1e6 / double(runs) : 0;
  state.counters["ffmpeg_ms"] = runs ? ffmpegNs / 1e6 / double(runs) : 0;
  state.SetItemsProcessed(runs * kW * kH);
}

void BM_V210DecodeFrame(benchmark::State& state) {
  Ffmpeg ff(false);
  const size_t row = size_t(kV210.RowBytes(kW));
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  Alternate(state, ff, [&] {
    for (int y = 0; y < kH; ++y)
      kV210.DecodeLine(ff.v210.data() + y * row, out.data() + size_t(y) * kW * 4, tfcodec::PixelKind::kArgb32,
                       kW);
  });
}
BENCHMARK(BM_V210DecodeFrame)->Unit(benchmark::kMillisecond);

void BM_V210EncodeFrame(benchmark::State& state) {
  Ffmpeg ff(true);
  const size_t row = size_t(kV210.RowBytes(kW));
  std::vector<uint8_t> out(row * kH);
  Alternate(state, ff, [&] {
    for (int y = 0; y < kH; ++y)
      kV210.EncodeLine(out.data() + y * row, ff.argb.data() + size_t(y) * kW * 4, kW,
                       tfcodec::PixelKind::kArgb32);
  });
}
BENCHMARK(BM_V210EncodeFrame)->Unit(benchmark::kMillisecond);

}  // namespace
