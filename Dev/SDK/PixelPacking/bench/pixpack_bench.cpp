// Pixpack converters on whole frames (1080 lines) at the card widths, in
// pixels per second. Each benchmark also times, in the same run, the bandwidth
// roofline (memcpy moving the same input + output bytes) and, for the V210
// converters, FFmpeg's own v210 decoder or encoder on the same frame, and
// reports the ratios:
//   x_memcpy  converter time / memcpy time      (1.0 = at the roofline)
//   x_ffmpeg  converter time / FFmpeg v210 time (below 1.0 = faster than FFmpeg)
//   x_ffmpeg_bgra  converter time / FFmpeg doing the same job: its v210 decoder
//             followed by swscale to BGRA, or swscale from BGRA followed by its
//             v210 encoder
//   x_ffmpeg_sws  for the 8-bit and 10-bit strip encoders, converter time /
//             swscale converting the same frame from packed RGB to YUYV 4:2:2
//             or 10-bit planar 4:2:2
// FFmpeg runs single-threaded, each scaler with the flags found fastest for
// its conversion on this machine (tried on the frame first; named in the label).
// The variant argument 0 is the plain reference, 1 the variant chosen at load,
// 2 the AVX2 variant (for comparison where the processor has a wider one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "Pixpack.h"
#include "pixpack_internal.h"

#ifdef PIXPACK_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#endif

using namespace pixpack;

namespace {

constexpr int kLines = 1080;
const std::vector<int64_t> kWidths = {720, 1280, 1920, 2048};

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

double NsPerRun(const std::function<void()>& fn, int runs) {
  fn();  // warm
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

// Runs the frame conversion, the memcpy roofline for the same bytes and each
// reference one after the other in every iteration, so all see the same load,
// and reports pixels/s and the ratios of their summed times. The iteration's
// time is the converter's (manual time).
struct Reference {
  const char* counter;
  std::function<void()> run;
};
void RunFrame(benchmark::State& state, size_t inBytes, size_t outBytes, const std::function<void()>& frame,
              const std::vector<Reference>& references = {}) {
  using clock = std::chrono::steady_clock;
  const int64_t width = state.range(0);
  // memcpy moving the same traffic: (in + out) / 2 bytes read and written.
  const size_t half = (inBytes + outBytes) / 2;
  std::vector<uint8_t> a(half, 1), b(half, 2);
  for (const Reference& r : references) r.run();  // warm
  double ns = 0, copyNs = 0;
  std::vector<double> refNs(references.size(), 0.0);
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    frame();
    benchmark::ClobberMemory();
    auto t1 = clock::now();
    const double frameNs = std::chrono::duration<double, std::nano>(t1 - t0).count();
    ns += frameNs;
    // The benchmark's own time (and pixels/s) is the converter's alone.
    state.SetIterationTime(frameNs * 1e-9);
    std::memcpy(b.data(), a.data(), half);
    benchmark::ClobberMemory();
    t0 = clock::now();
    copyNs += std::chrono::duration<double, std::nano>(t0 - t1).count();
    for (size_t i = 0; i < references.size(); ++i) {
      references[i].run();
      benchmark::ClobberMemory();
      t1 = clock::now();
      refNs[i] += std::chrono::duration<double, std::nano>(t1 - t0).count();
      t0 = t1;
    }
    ++runs;
  }
  state.SetItemsProcessed(runs * width * kLines);
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(runs * width * kLines), benchmark::Counter::kIsRate);
  if (copyNs > 0) state.counters["x_memcpy"] = ns / copyNs;
  for (size_t i = 0; i < references.size(); ++i)
    if (refNs[i] > 0) state.counters[references[i].counter] = ns / refNs[i];
}

Isa VariantOf(benchmark::State& state) {
  switch (state.range(1)) {
    case 0:
      return Isa::Reference;
    case 2:
      return Isa::Avx2;
    default:
      return ActiveIsa();
  }
}

#ifdef PIXPACK_HAVE_FFMPEG
// The swscale context for a conversion with its fastest flags on this
// machine: each scaler (point, fast bilinear, bilinear), with and without
// chroma taken at full input width, timed on the frame; the fastest kept.
SwsContext* FastestSws(int w, int h, AVPixelFormat from, AVPixelFormat to, const uint8_t* const* src,
                       const int* srcStride, uint8_t* const* dst, const int* dstStride, int* chosen) {
  SwsContext* best = nullptr;
  double bestNs = 0;
  for (int scaler : {SWS_POINT, SWS_FAST_BILINEAR, SWS_BILINEAR})
    for (int chroma : {0, SWS_FULL_CHR_H_INP}) {
      SwsContext* c = sws_getContext(w, h, from, w, h, to, scaler | chroma, nullptr, nullptr, nullptr);
      if (!c) continue;
      const double ns = NsPerRun([&] { sws_scale(c, src, srcStride, 0, h, dst, dstStride); }, 5);
      if (!best || ns < bestNs) {
        sws_freeContext(best);
        best = c, bestNs = ns, *chosen = scaler | chroma;
      } else {
        sws_freeContext(c);
      }
    }
  return best;
}

const char* SwsFlagsName(int flags) {
  const int scaler = flags & ~SWS_FULL_CHR_H_INP;
  const bool full = flags & SWS_FULL_CHR_H_INP;
  if (scaler == SWS_POINT) return full ? "sws point+full_chroma_input" : "sws point";
  if (scaler == SWS_FAST_BILINEAR) return full ? "sws fast_bilinear+full_chroma_input" : "sws fast_bilinear";
  return full ? "sws bilinear+full_chroma_input" : "sws bilinear";
}

// swscale alone converting a frame from packed RGB to the encoders' YCbCr
// (its nearest format), with its fastest flags, single thread.
class FfmpegSws {
 public:
  FfmpegSws(int w, int h, AVPixelFormat from, AVPixelFormat to) : w_(w), h_(h) {
    in_ = av_frame_alloc();
    out_ = av_frame_alloc();
    in_->format = from, in_->width = w, in_->height = h;
    out_->format = to, out_->width = w, out_->height = h;
    if (av_frame_get_buffer(in_, 64) < 0 || av_frame_get_buffer(out_, 64) < 0) return;
    std::mt19937 rng(9);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < in_->linesize[0]; ++x)
        in_->data[0][size_t(y) * in_->linesize[0] + x] = uint8_t(rng());
    sws_ = FastestSws(w, h, from, to, in_->data, in_->linesize, out_->data, out_->linesize, &flags_);
  }
  ~FfmpegSws() {
    sws_freeContext(sws_);
    av_frame_free(&in_);
    av_frame_free(&out_);
  }
  bool ok() const { return sws_ != nullptr; }
  const char* flags() const { return SwsFlagsName(flags_); }
  void Convert() { sws_scale(sws_, in_->data, in_->linesize, 0, h_, out_->data, out_->linesize); }

 private:
  int w_, h_, flags_ = 0;
  AVFrame* in_ = nullptr;
  AVFrame* out_ = nullptr;
  SwsContext* sws_ = nullptr;
};

// FFmpeg's v210 codec on one frame (single thread), decoding into or encoding
// from 10-bit planar 4:2:2.
class FfmpegV210 {
 public:
  FfmpegV210(int w, int h, bool encoder) : w_(w), h_(h) {
    const AVCodec* codec =
        encoder ? avcodec_find_encoder(AV_CODEC_ID_V210) : avcodec_find_decoder(AV_CODEC_ID_V210);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = w;
    ctx_->height = h;
    ctx_->thread_count = 1;
    ctx_->time_base = AVRational{1, 25};
    ctx_->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    if (encoder) {
      out_.resize(V210LineBytes(w) * h + AV_INPUT_BUFFER_PADDING_SIZE);
      ctx_->opaque = this;
      ctx_->get_encode_buffer = &FfmpegV210::EncodeBuffer;
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return;
    }
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    bgra_.resize(size_t(4) * w * h);
    if (encoder) {
      frame_->format = AV_PIX_FMT_YUV422P10LE;
      frame_->width = w;
      frame_->height = h;
      av_frame_get_buffer(frame_, 64);
      std::mt19937 rng(5);
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < h; ++y) {
          uint16_t* row =
              reinterpret_cast<uint16_t*>(frame_->data[p] + static_cast<size_t>(y) * frame_->linesize[p]);
          for (int x = 0; x < (p ? w / 2 : w); ++x) row[x] = static_cast<uint16_t>(64 + rng() % 877);
        }
    }
  }
  // The scaler with its fastest flags, timed on this frame (for the decoder,
  // on the codec's own output of `v210`).
  void ChooseScaler(bool encoder, const std::vector<uint8_t>& v210) {
    const AVPixelFormat planar = AV_PIX_FMT_YUV422P10LE, packed = AV_PIX_FMT_BGRA;
    uint8_t* bgra[4] = {bgra_.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {4 * w_, 0, 0, 0};
    if (encoder) {
      sws_ = FastestSws(w_, h_, packed, planar, bgra, stride, frame_->data, frame_->linesize, &flags_);
      return;
    }
    SetInput(v210);
    if (avcodec_send_packet(ctx_, pkt_) != 0 || avcodec_receive_frame(ctx_, frame_) != 0) return;
    sws_ = FastestSws(w_, h_, planar, packed, frame_->data, frame_->linesize, bgra, stride, &flags_);
    av_frame_unref(frame_);
  }
  const char* flags() const { return SwsFlagsName(flags_); }
  ~FfmpegV210() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  void SetInput(const std::vector<uint8_t>& v210) {
    av_packet_unref(pkt_);
    av_new_packet(pkt_, static_cast<int>(v210.size()));
    std::memcpy(pkt_->data, v210.data(), v210.size());
  }
  void Decode() {
    if (avcodec_send_packet(ctx_, pkt_) == 0 && avcodec_receive_frame(ctx_, frame_) == 0)
      av_frame_unref(frame_);
  }
  void Encode() {
    if (avcodec_send_frame(ctx_, frame_) == 0 && avcodec_receive_packet(ctx_, pkt_) == 0)
      av_packet_unref(pkt_);
  }
  bool scales() const { return sws_ != nullptr; }
  void DecodeToBgra() {
    if (avcodec_send_packet(ctx_, pkt_) == 0 && avcodec_receive_frame(ctx_, frame_) == 0) {
      uint8_t* dst[4] = {bgra_.data(), nullptr, nullptr, nullptr};
      const int stride[4] = {4 * w_, 0, 0, 0};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, h_, dst, stride);
      av_frame_unref(frame_);
    }
  }
  void EncodeFromBgra() {
    const uint8_t* src[4] = {bgra_.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {4 * w_, 0, 0, 0};
    sws_scale(sws_, src, stride, 0, h_, frame_->data, frame_->linesize);
    Encode();
  }

 private:
  static void NoFree(void*, uint8_t*) {}
  static int EncodeBuffer(AVCodecContext* ctx, AVPacket* pkt, int) {
    auto* self = static_cast<FfmpegV210*>(ctx->opaque);
    if (static_cast<size_t>(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE > self->out_.size())
      return AVERROR(ENOMEM);
    pkt->buf = av_buffer_create(self->out_.data(), static_cast<int>(self->out_.size()), &FfmpegV210::NoFree,
                                nullptr, 0);
    if (!pkt->buf) return AVERROR(ENOMEM);
    pkt->data = pkt->buf->data;
    return 0;
  }
  int w_, h_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  std::vector<uint8_t> out_;
  SwsContext* sws_ = nullptr;
  int flags_ = 0;
  std::vector<uint8_t> bgra_;
};
#endif

// ---- decoders ----

void BM_DecodeV210(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const size_t line = V210LineBytes(w);
  std::vector<uint8_t> src(line * kLines), dst(size_t(4) * w * kLines);
  // A real V210 frame: the encoder's output from random RGB.
  const std::vector<uint8_t> rgb = Random(size_t(4) * w, 1);
  for (int y = 0; y < kLines; ++y)
    CompressStripV210(reinterpret_cast<char*>(src.data() + y * line), const_cast<uint8_t*>(rgb.data()), 4, w,
                      0, 0);
  const Isa isa = VariantOf(state);
  auto frame = [&] {
    for (int y = 0; y < kLines; ++y)
      DecodeV210(isa, src.data() + y * line, dst.data() + size_t(4) * w * y, 4, 4ul * w, w, 0);
  };
#ifdef PIXPACK_HAVE_FFMPEG
  FfmpegV210 ff(w, kLines, false);
  if (ff.ok()) {
    ff.ChooseScaler(false, src);
    ff.SetInput(src);
    std::vector<Reference> refs{{"x_ffmpeg", [&] { ff.Decode(); }}};
    if (ff.scales()) {
      refs.push_back({"x_ffmpeg_bgra", [&] { ff.DecodeToBgra(); }});
      state.SetLabel(ff.flags());
    }
    RunFrame(state, src.size(), dst.size(), frame, refs);
    return;
  }
#endif
  RunFrame(state, src.size(), dst.size(), frame);
}

void BM_Decode2VUY(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<uint8_t> src = Random(size_t(2) * w * kLines, 2);
  std::vector<uint8_t> dst(size_t(4) * w * kLines);
  const Isa isa = VariantOf(state);
  RunFrame(state, src.size(), dst.size(), [&] {
    for (int y = 0; y < kLines; ++y)
      Decode8(isa, 0, src.data() + size_t(2) * w * y, dst.data() + size_t(4) * w * y, 4, w, 2);
  });
}

void BM_DecodeVUY(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<uint8_t> src = Random(size_t(2) * w * kLines, 3);
  std::vector<uint8_t> dst(size_t(4) * w * kLines);
  const Isa isa = VariantOf(state);
  RunFrame(state, src.size(), dst.size(), [&] {
    for (int y = 0; y < kLines; ++y)
      Decode8(isa, 1, src.data() + size_t(2) * w * y, dst.data() + size_t(4) * w * y, 4, w, 2);
  });
}

void BM_Decode10Bit(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const size_t line = size_t(w) / 8 * 20;
  const std::vector<uint8_t> src = Random(line * kLines, 4);
  std::vector<uint8_t> dst(size_t(4) * w * kLines);
  const Isa isa = VariantOf(state);
  RunFrame(state, src.size(), dst.size(), [&] {
    for (int y = 0; y < kLines; ++y)
      Decode10(isa, src.data() + line * y, dst.data() + size_t(4) * w * y, 4, w, 2);
  });
}

// ---- encoders ----

void BM_EncodeV210(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const size_t line = V210LineBytes(w);
  const std::vector<uint8_t> src = Random(size_t(4) * w * kLines, 5);
  std::vector<uint8_t> dst(line * kLines);
  const Isa isa = VariantOf(state);
  auto frame = [&] {
    for (int y = 0; y < kLines; ++y)
      EncodeV210(isa, dst.data() + line * y, src.data() + size_t(4) * w * y, 4, w, 0);
  };
#ifdef PIXPACK_HAVE_FFMPEG
  FfmpegV210 ff(w, kLines, true);
  if (ff.ok()) {
    ff.ChooseScaler(true, {});
    std::vector<Reference> refs{{"x_ffmpeg", [&] { ff.Encode(); }}};
    if (ff.scales()) {
      refs.push_back({"x_ffmpeg_bgra", [&] { ff.EncodeFromBgra(); }});
      state.SetLabel(ff.flags());
    }
    RunFrame(state, src.size(), dst.size(), frame, refs);
    return;
  }
#endif
  RunFrame(state, src.size(), dst.size(), frame);
}

void BM_Encode8Bit(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<uint8_t> src = Random(size_t(4) * w * kLines, 6);
  std::vector<uint8_t> dst(size_t(2) * w * kLines);
  const Isa isa = VariantOf(state);
  auto frame = [&] {
    for (int y = 0; y < kLines; ++y)
      Encode8(isa, dst.data() + size_t(2) * w * y, src.data() + size_t(4) * w * y, w);
  };
#ifdef PIXPACK_HAVE_FFMPEG
  // The same conversion: A, R, G, B to Y0, Cb, Y1, Cr.
  FfmpegSws ff(w, kLines, AV_PIX_FMT_ARGB, AV_PIX_FMT_YUYV422);
  if (ff.ok()) {
    state.SetLabel(ff.flags());
    RunFrame(state, src.size(), dst.size(), frame, {{"x_ffmpeg_sws", [&] { ff.Convert(); }}});
    return;
  }
#endif
  RunFrame(state, src.size(), dst.size(), frame);
}

void BM_Encode10Bit(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const size_t line = Strip10LineBytes(w);
  const std::vector<uint8_t> src = Random(size_t(4) * w * kLines, 7);
  std::vector<uint8_t> dst(line * kLines);
  const Isa isa = VariantOf(state);
  auto frame = [&] {
    for (int y = 0; y < kLines; ++y)
      Encode10(isa, 0, dst.data() + line * y, src.data() + size_t(4) * w * y, w);
  };
#ifdef PIXPACK_HAVE_FFMPEG
  // The same conversion to FFmpeg's nearest format: B, G, R, A to 10-bit
  // planar 4:2:2 (it has no packer for the strip format).
  FfmpegSws ff(w, kLines, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV422P10LE);
  if (ff.ok()) {
    state.SetLabel(ff.flags());
    RunFrame(state, src.size(), dst.size(), frame, {{"x_ffmpeg_sws", [&] { ff.Convert(); }}});
    return;
  }
#endif
  RunFrame(state, src.size(), dst.size(), frame);
}

// ---- planar ----

void BM_Planar422toYUY2(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<uint8_t> y = Random(size_t(w) * kLines, 8), u = Random(size_t(w / 2) * kLines, 9),
                             v = Random(size_t(w / 2) * kLines, 10);
  std::vector<uint8_t> dst(size_t(2) * w * kLines);
  const Isa isa = VariantOf(state);
  RunFrame(state, y.size() * 2, dst.size(),
           [&] { Planar422(isa, y.data(), v.data(), u.data(), dst.data(), w, kLines, 2 * w); });
}

void BM_I420toYUY2(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<uint8_t> y = Random(size_t(w) * kLines, 11), u = Random(size_t(w / 2) * kLines / 2, 12),
                             v = Random(size_t(w / 2) * kLines / 2, 13);
  std::vector<uint8_t> dst(size_t(2) * w * kLines);
  const Isa isa = VariantOf(state);
  RunFrame(state, y.size() * 3 / 2, dst.size(),
           [&] { I420Yuy2(isa, y.data(), v.data(), u.data(), dst.data(), w, kLines, w, 2 * w); });
}

void BM_I420_UYVY(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<uint8_t> y = Random(size_t(w) * kLines, 14), u = Random(size_t(w / 2) * kLines / 2, 15),
                             v = Random(size_t(w / 2) * kLines / 2, 16);
  std::vector<uint8_t> dst(size_t(2) * w * kLines);
  const Isa isa = VariantOf(state);
  RunFrame(state, y.size() * 3 / 2, dst.size(),
           [&] { I420Uyvy(isa, y.data(), v.data(), u.data(), dst.data(), w, kLines, w, 2 * w); });
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"width", "variant"});
  for (int64_t variant : {0, 1, 2}) {
    if (variant == 2 && (ActiveIsa() == Isa::Avx2 || !IsaSupported(Isa::Avx2))) continue;
    for (int64_t w : kWidths) b->Args({w, variant});
  }
  b->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_DecodeV210)->Apply(Args);
BENCHMARK(BM_EncodeV210)->Apply(Args);
BENCHMARK(BM_Decode2VUY)->Apply(Args);
BENCHMARK(BM_DecodeVUY)->Apply(Args);
BENCHMARK(BM_Decode10Bit)->Apply(Args);
BENCHMARK(BM_Encode8Bit)->Apply(Args);
BENCHMARK(BM_Encode10Bit)->Apply(Args);
BENCHMARK(BM_Planar422toYUY2)->Apply(Args);
BENCHMARK(BM_I420toYUY2)->Apply(Args);
BENCHMARK(BM_I420_UYVY)->Apply(Args);

}  // namespace
