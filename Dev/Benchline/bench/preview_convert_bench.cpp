// The preview of one field (every second line) of a 1920 × 1080 and a
// 2048 × 1556 frame, as the preview converter draws it: the field converted
// into the surface of its memory format (UYVY, or B, G, R and a fourth byte)
// as far as the stretch samples it, then that surface stretched onto a
// window-sized XRGB screen buffer. Against FFmpeg doing the same conversion
// and scale of the same field, the two alternating in each iteration so both
// see the same load:
//   V210        the field's lines through libavcodec's v210 decoder, then
//               swscale (point, BT.601) scaling to the window and converting
//               to bgr0
//   2vuy        swscale (point, BT.601) from uyvy422 to bgr0 at the window's
//               size
//   10-bit RGB  swscale from x2rgb10le (FFmpeg's nearest layout) to bgr0 at
//               the window's size
//   BGR         swscale from bgr24 to bgr0 at the window's size
// Reported: x_ffmpeg = preview time / FFmpeg time (goal: at most 1), and
// x_ffmpeg_convert, the conversion alone (the surface's lock, convert and
// unlock) against the same FFmpeg time.
#include <benchmark/benchmark.h>
#include <ddraw.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "PreviewFields.h"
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
const int kFormats[] = {MEM_FMT_V210, MEM_FMT_DPX, MEM_FMT_BGR, MEM_FMT_2VUY};

// The window the preview is stretched to (the preview pane's size).
constexpr int kWindowW = 569, kWindowH = 320;

IDirectDrawSurface7* makeSurface(IDirectDraw7* dd, bool uyvy, int w, int h) {
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  d.dwWidth = DWORD(w);
  d.dwHeight = DWORD(h);
  if (uyvy) {
    d.dwFlags |= DDSD_PIXELFORMAT;
    d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
    d.ddpfPixelFormat.dwFourCC = MAKEFOURCC('U', 'Y', 'V', 'Y');
  }
  IDirectDrawSurface7* s = nullptr;
  dd->CreateSurface(&d, &s, nullptr);
  return s;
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
  // FFmpeg's picture at the window's size.
  std::vector<uint8_t> out(size_t(kWindowW) * 4 * kWindowH);

  FfmpegField ff;
  std::function<void()> reference;
  uint8_t* dst[4] = {out.data()};
  int dstStride[4] = {kWindowW * 4};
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
    ff.sws = sws_getContext(p, rows, AV_PIX_FMT_YUV422P10LE, kWindowW, kWindowH, AV_PIX_FMT_BGR0, SWS_POINT,
                            nullptr, nullptr, nullptr);
    if (ff.sws) {
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
      sws_setColorspaceDetails(ff.sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    reference = [&] {
      ff.packet->data = ff.field.data();
      ff.packet->size = int(ff.field.size());
      avcodec_send_packet(ff.codec, ff.packet);
      avcodec_receive_frame(ff.codec, ff.decoded);
      sws_scale(ff.sws, ff.decoded->data, ff.decoded->linesize, 0, rows, dst, dstStride);
      av_frame_unref(ff.decoded);
    };
  } else {
    const AVPixelFormat from = format == MEM_FMT_DPX    ? AV_PIX_FMT_X2RGB10LE
                               : format == MEM_FMT_2VUY ? AV_PIX_FMT_UYVY422
                                                        : AV_PIX_FMT_BGR24;
    ff.sws = sws_getContext(p, rows, from, kWindowW, kWindowH, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr,
                            nullptr);
    if (ff.sws && format == MEM_FMT_2VUY) {
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
      sws_setColorspaceDetails(ff.sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    reference = [&] {
      const uint8_t* src[4] = {frame.data()};
      const int srcStride[4] = {int(2 * line)};  // every second line
      sws_scale(ff.sws, src, srcStride, 0, rows, dst, dstStride);
    };
  }
  if (!ff.sws) return state.SkipWithError("swscale context");

  // The converter's surface and the window's screen buffer.
  IDirectDraw7* dd = nullptr;
  DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7, nullptr);
  if (!dd) return state.SkipWithError("no DirectDraw");
  dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
  IDirectDrawSurface7* surface = makeSurface(dd, previewSurfaceOf(format) == 2, p, rows);
  IDirectDrawSurface7* screen = makeSurface(dd, false, kWindowW, kWindowH);
  if (!surface || !screen) {
    if (surface) surface->Release();
    if (screen) screen->Release();
    dd->Release();
    return state.SkipWithError("surfaces not made");
  }
  auto convert = [&] {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    if (surface->Lock(nullptr, &d, 0, nullptr) != DD_OK) return;
    convertPreviewFieldShown(format, frame.data(), p, rows, static_cast<BYTE*>(d.lpSurface), d.lPitch, nullptr,
                             kWindowW, kWindowH);
    surface->Unlock(nullptr);
  };
  RECT from{0, 0, p, rows}, to{0, 0, kWindowW, kWindowH};
  auto stretch = [&] { screen->Blt(&to, surface, &from, 0, nullptr); };

  using clock = std::chrono::steady_clock;
  double convertNs = 0, stretchNs = 0, refNs = 0;
  convert(), stretch(), reference();  // warm
  for (auto _ : state) {
    const auto t0 = clock::now();
    convert();
    const auto t1 = clock::now();
    stretch();
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    reference();
    benchmark::ClobberMemory();
    const auto t3 = clock::now();
    convertNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    stretchNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    refNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  const double n = double(state.iterations());
  state.counters["x_ffmpeg"] = refNs > 0 ? (convertNs + stretchNs) / refNs : 0;
  state.counters["x_ffmpeg_convert"] = refNs > 0 ? convertNs / refNs : 0;
  state.counters["ms_ours"] = (convertNs + stretchNs) / n / 1e6;
  state.counters["ms_convert"] = convertNs / n / 1e6;
  state.counters["ms_stretch"] = stretchNs / n / 1e6;
  state.counters["ms_ffmpeg"] = refNs / n / 1e6;
  screen->Release();
  surface->Release();
  dd->Release();
  state.SetLabel(std::string(format == MEM_FMT_V210   ? "V210 "
                             : format == MEM_FMT_DPX  ? "RGB10 "
                             : format == MEM_FMT_2VUY ? "2vuy "
                                                      : "BGR ") +
                 std::to_string(p) + "x" + std::to_string(size.lines));
}
BENCHMARK(BM_PreviewField)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
