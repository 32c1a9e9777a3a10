// The preview converter's conversions of one field (every second line) of a
// 1920 × 1080 and a 2048 × 1556 frame, each against FFmpeg doing the same
// field of the same frame in the same run:
//   V210        the field's lines through libavcodec's v210 decoder, then
//               swscale to uyvy422
//   10-bit RGB  swscale from x2rgb10le (FFmpeg's nearest layout) to bgr0
//   BGR         swscale from bgr24 to bgr0
// Reported: x_ffmpeg = converter time / FFmpeg time (goal: at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "PreviewConvert.h"
#include "loomset_defs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

struct FrameSize {
  int width, lines;
};
const FrameSize kSizes[] = {{1920, 1080}, {2048, 1556}};
const int kFormats[] = {MEM_FMT_V210, MEM_FMT_DPX, MEM_FMT_BGR};

double nsPerRun(const std::function<void()>& fn, int runs) {
  fn();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

// FFmpeg's conversion of the field of `frame`: a callable, or null when
// FFmpeg cannot be set up.
struct FfmpegField {
  ~FfmpegField() {
    if (sws) sws_freeContext(sws);
    if (decoded) av_frame_free(&decoded);
    if (packet) av_packet_free(&packet);
    if (codec) avcodec_free_context(&codec);
  }
  SwsContext* sws = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* decoded = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> field;  // the field's lines, for the decoder
};

// range(0): the format's index; range(1): the size's index.
void BM_PreviewField(benchmark::State& state) {
  const int format = kFormats[state.range(0)];
  const FrameSize size = kSizes[state.range(1)];
  const int p = size.width, rows = size.lines / 2;
  const size_t line = previewSourceLineBytes(format, p);
  std::vector<uint8_t> frame(line * size_t(size.lines));
  std::mt19937 random(1234);
  for (auto& b : frame) b = uint8_t(random());
  const int outBytes = format == MEM_FMT_V210 ? 2 : 4;
  const LONG pitch = LONG(p * outBytes);
  std::vector<uint8_t> out(size_t(pitch) * size_t(rows));

  FfmpegField ff;
  std::function<void()> reference;
  uint8_t* dst[4] = {out.data()};
  int dstStride[4] = {int(pitch)};
  if (format == MEM_FMT_V210) {
    ff.field.resize(line * size_t(rows));
    for (int i = 0; i < rows; ++i)
      std::memcpy(&ff.field[line * size_t(i)], &frame[line * size_t(2 * i)], line);
    const AVCodec* v210 = avcodec_find_decoder(AV_CODEC_ID_V210);
    ff.codec = v210 ? avcodec_alloc_context3(v210) : nullptr;
    if (!ff.codec) return state.SkipWithError("no v210 decoder");
    ff.codec->width = p;
    ff.codec->height = rows;
    ff.codec->thread_count = 1;
    if (avcodec_open2(ff.codec, v210, nullptr) < 0) return state.SkipWithError("v210 decoder did not open");
    ff.decoded = av_frame_alloc();
    ff.packet = av_packet_alloc();
    ff.sws = sws_getContext(p, rows, AV_PIX_FMT_YUV422P10LE, p, rows, AV_PIX_FMT_UYVY422, SWS_POINT, nullptr,
                            nullptr, nullptr);
    reference = [&] {
      ff.packet->data = ff.field.data();
      ff.packet->size = int(ff.field.size());
      avcodec_send_packet(ff.codec, ff.packet);
      avcodec_receive_frame(ff.codec, ff.decoded);
      sws_scale(ff.sws, ff.decoded->data, ff.decoded->linesize, 0, rows, dst, dstStride);
      av_frame_unref(ff.decoded);
    };
  } else {
    const AVPixelFormat from = format == MEM_FMT_DPX ? AV_PIX_FMT_X2RGB10LE : AV_PIX_FMT_BGR24;
    ff.sws = sws_getContext(p, rows, from, p, rows, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
    reference = [&] {
      const uint8_t* src[4] = {frame.data()};
      const int srcStride[4] = {int(2 * line)};  // every second line
      sws_scale(ff.sws, src, srcStride, 0, rows, dst, dstStride);
    };
  }
  if (!ff.sws) return state.SkipWithError("swscale context");
  auto ours = [&] { convertPreviewField(format, frame.data(), p, rows, out.data(), pitch, nullptr); };
  double oursNs = 0, refNs = 0;
  for (auto _ : state) {
    oursNs = nsPerRun(ours, 20);
    refNs = nsPerRun(reference, 20);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_ffmpeg"] = refNs > 0 ? oursNs / refNs : 0;
  state.counters["ms_ours"] = oursNs / 1e6;
  state.counters["ms_ffmpeg"] = refNs / 1e6;
  state.SetLabel(std::string(format == MEM_FMT_V210  ? "V210 "
                             : format == MEM_FMT_DPX ? "RGB10 "
                                                     : "BGR ") +
                 std::to_string(p) + "x" + std::to_string(size.lines));
}
BENCHMARK(BM_PreviewField)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
