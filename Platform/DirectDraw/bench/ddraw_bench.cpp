// Blt from a 4:2:2 surface (YUY2 or UYVY) at a converter surface's size to a
// preview-sized XRGB surface, with and without the top-to-bottom mirror, as
// the preview converter draws each frame. In the same run swscale does the
// same job (point scaling, same formats and sizes, the mirror by a negative
// output stride, single thread), and the ratio is reported:
//   x_swscale  Blt time / swscale time (goal: at most 1.5)
#include <benchmark/benchmark.h>
#include <ddraw.h>

#include <chrono>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kDstW = 569, kDstH = 320;
const SIZE kSources[] = {{1920, 540}, {2048, 778}};

// Mean time of fn in nanoseconds. The first call is left out of the timing so that one-time setup
// and cold caches don't count; runs must be above zero.
double NsPerRun(const std::function<void()>& fn, int runs) {
  fn();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

// Without fourcc no pixel format is passed, which yields an XRGB surface, and yuy2 is ignored.
// Returns null on failure; otherwise the caller owns the reference.
IDirectDrawSurface7* Make(IDirectDraw7* dd, bool yuy2, bool fourcc, int w, int h) {
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  d.dwWidth = DWORD(w);
  d.dwHeight = DWORD(h);
  if (fourcc) {
    d.dwFlags |= DDSD_PIXELFORMAT;
    d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
    d.ddpfPixelFormat.dwFourCC = yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : MAKEFOURCC('U', 'Y', 'V', 'Y');
  }
  IDirectDrawSurface7* s = nullptr;
  dd->CreateSurface(&d, &s, nullptr);
  return s;
}

// range(0): 0 YUY2, 1 UYVY; range(1): source size index; range(2): mirror.
void BM_BltToPreview(benchmark::State& state) {
  const bool yuy2 = state.range(0) == 0;
  const SIZE src = kSources[state.range(1)];
  const bool mirror = state.range(2) != 0;
  IDirectDraw7* dd = nullptr;
  DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7, nullptr);
  // Has to come before Make, since CreateSurface refuses to work until a cooperative level is set.
  dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
  IDirectDrawSurface7* source = Make(dd, yuy2, true, src.cx, src.cy);
  IDirectDrawSurface7* preview = Make(dd, false, false, kDstW, kDstH);
  if (!source || !preview) {
    state.SkipWithError("surfaces not made");
    return;
  }
  std::vector<uint8_t> packed(size_t(src.cx) * 2 * src.cy);
  std::mt19937 rng(5);
  // Gives bytes from 16 to 235, within video range for luma and chroma alike. The fixed seed
  // repeats the same picture in each run.
  for (auto& b : packed) b = uint8_t(16 + rng() % 220);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  source->Lock(nullptr, &d, 0, nullptr);
  // packed has tight rows, but the surface may have padded ones, so the destination steps by
  // lPitch.
  for (int y = 0; y < src.cy; ++y)
    memcpy(static_cast<uint8_t*>(d.lpSurface) + ptrdiff_t(y) * d.lPitch, &packed[size_t(y) * src.cx * 2],
           size_t(src.cx) * 2);
  // Blt answers DDERR_SURFACEBUSY while its source is locked.
  source->Unlock(nullptr);
  DDBLTFX fx{};
  fx.dwSize = sizeof fx;
  fx.dwDDFX = DDBLTFX_MIRRORUPDOWN;
  RECT s{0, 0, src.cx, src.cy}, t{0, 0, kDstW, kDstH};

  // A separate clock around the loop makes the mean available below for the ratio.
  const auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    preview->Blt(&t, source, &s, mirror ? DDBLT_DDFX : 0, mirror ? &fx : nullptr);
    benchmark::ClobberMemory();
    ++runs;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    double(runs ? runs : 1);

  // BGR0 is the byte order of a little-endian 32-bit XRGB pixel, so both sides write the same
  // layout.
  SwsContext* c = sws_getContext(src.cx, src.cy, yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422, kDstW, kDstH,
                                 AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  // Range 0 in and 1 out means video range to full range, as Blt converts; 1 << 16 is a neutral
  // 1.0 for contrast and saturation.
  sws_setColorspaceDetails(c, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  std::vector<uint8_t> out(size_t(kDstW) * 4 * kDstH);
  const uint8_t* in[4] = {packed.data(), nullptr, nullptr, nullptr};
  int in_stride[4] = {int(src.cx) * 2, 0, 0, 0};
  // For the mirror, output starts at the last row, byte 319 * 2276 = 726044, and the negative
  // stride walks up to row 0.
  uint8_t* dst[4] = {mirror ? &out[size_t(kDstH - 1) * kDstW * 4] : out.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {mirror ? -kDstW * 4 : kDstW * 4, 0, 0, 0};
  // Keeps the reference between 3 and 50 runs: 1 becomes 3, and 1000 becomes 50.
  const int reps = int(std::min<int64_t>(std::max<int64_t>(runs, 3), 50));
  const double ref = NsPerRun(
      [&] {
        sws_scale(c, in, in_stride, 0, int(src.cy), dst, dst_stride);
        benchmark::ClobberMemory();
      },
      reps);
  sws_freeContext(c);
  state.counters["x_swscale"] = ns / ref;
  state.SetLabel(std::string(yuy2 ? "YUY2 " : "UYVY ") + std::to_string(src.cx) + "x" +
                 std::to_string(src.cy) + (mirror ? " mirrored" : ""));
  preview->Release();
  source->Release();
  dd->Release();
}
BENCHMARK(BM_BltToPreview)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
