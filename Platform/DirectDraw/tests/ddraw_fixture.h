// A DirectDraw device in the normal cooperative level, surfaces made and
// read through the interface, and swscale's conversion as the reference for
// the 4:2:2 formats.
#pragma once

#include <ddraw.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tarn/ddraw_test.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace ddraw_test {

enum class Kind { Display, YUY2, UYVY };

inline const char* Name(Kind k) { return k == Kind::Display ? "display" : k == Kind::YUY2 ? "YUY2" : "UYVY"; }

inline DDSURFACEDESC2 Describe(Kind kind, int width, int height) {
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  d.dwWidth = DWORD(width);
  d.dwHeight = DWORD(height);
  if (kind != Kind::Display) {
    d.dwFlags |= DDSD_PIXELFORMAT;
    d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
    d.ddpfPixelFormat.dwFourCC =
        kind == Kind::YUY2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : MAKEFOURCC('U', 'Y', 'V', 'Y');
  }
  return d;
}

// Rows of a surface as bytes, `row_bytes` of each, read through Lock.
inline std::vector<uint8_t> ReadRows(IDirectDrawSurface7* s, int row_bytes, int* width = nullptr,
                                     int* height = nullptr) {
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  std::vector<uint8_t> out;
  for (DWORD y = 0; y < d.dwHeight; ++y) {
    auto* row = static_cast<uint8_t*>(d.lpSurface) + ptrdiff_t(y) * d.lPitch;
    out.insert(out.end(), row, row + row_bytes);
  }
  if (width) *width = int(d.dwWidth);
  if (height) *height = int(d.dwHeight);
  EXPECT_EQ(s->Unlock(nullptr), DD_OK);
  return out;
}

inline void WriteRows(IDirectDrawSurface7* s, const std::vector<uint8_t>& bytes, int row_bytes) {
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  for (DWORD y = 0; y < d.dwHeight; ++y)
    memcpy(static_cast<uint8_t*>(d.lpSurface) + ptrdiff_t(y) * d.lPitch, bytes.data() + size_t(y) * row_bytes,
           size_t(row_bytes));
  ASSERT_EQ(s->Unlock(nullptr), DD_OK);
}

inline std::vector<uint32_t> ReadXrgb(IDirectDrawSurface7* s) {
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  std::vector<uint32_t> out(size_t(d.dwWidth) * d.dwHeight);
  for (DWORD y = 0; y < d.dwHeight; ++y)
    memcpy(&out[size_t(y) * d.dwWidth], static_cast<uint8_t*>(d.lpSurface) + ptrdiff_t(y) * d.lPitch,
           d.dwWidth * 4);
  EXPECT_EQ(s->Unlock(nullptr), DD_OK);
  for (auto& p : out) p &= 0xFFFFFF;
  return out;
}

// swscale's conversion of packed 4:2:2 rows to XRGB at the same size: BT.601,
// video range in, full range out, each pair's chroma for both its pixels.
// Its accurate full-chroma path is the reference: the fast path is off by up
// to 3 steps, and both wrap on codes outside the video range.
inline std::vector<uint32_t> Reference(Kind kind, const std::vector<uint8_t>& packed, int width, int height) {
  AVPixelFormat in = kind == Kind::YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422;
  SwsContext* c =
      sws_getContext(width, height, in, width, height, AV_PIX_FMT_BGR0,
                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(c, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  std::vector<uint32_t> out(size_t(width) * height);
  const uint8_t* src[4] = {packed.data(), nullptr, nullptr, nullptr};
  int src_stride[4] = {width * 2, 0, 0, 0};
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr, nullptr};
  int dst_stride[4] = {width * 4, 0, 0, 0};
  sws_scale(c, src, src_stride, 0, height, dst, dst_stride);
  sws_freeContext(c);
  for (auto& p : out) p &= 0xFFFFFF;
  return out;
}

// Random packed 4:2:2 bytes in the video range (Y 16..235, Cb/Cr 16..240).
template <class Rng>
std::vector<uint8_t> RandomPacked(Kind kind, int width, int height, Rng& rng) {
  std::vector<uint8_t> packed(size_t(width) * 2 * height);
  int luma = kind == Kind::YUY2 ? 0 : 1;  // byte parity of Y
  for (size_t i = 0; i < packed.size(); ++i)
    packed[i] = uint8_t(int(i % 2) == luma ? 16 + rng() % 220 : 16 + rng() % 225);
  return packed;
}

inline bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

class DirectDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_before_ = tarn::ddraw::LiveObjects();
    ASSERT_EQ(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd_), IID_IDirectDraw7, nullptr), DD_OK);
    ASSERT_EQ(dd_->SetCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
  }
  void TearDown() override {
    for (auto* s : surfaces_) s->Release();
    if (dd_) dd_->Release();
    tarn::ddraw::ClearFaults();
    tarn::ddraw::SetPitchPadding(0);
    EXPECT_EQ(tarn::ddraw::LiveObjects(), live_before_);
  }
  IDirectDrawSurface7* Make(Kind kind, int width, int height) {
    DDSURFACEDESC2 d = Describe(kind, width, height);
    IDirectDrawSurface7* s = nullptr;
    EXPECT_EQ(dd_->CreateSurface(&d, &s, nullptr), DD_OK) << Name(kind) << " " << width << "x" << height;
    if (s) surfaces_.push_back(s);
    return s;
  }

  IDirectDraw7* dd_ = nullptr;
  std::vector<IDirectDrawSurface7*> surfaces_;
  int live_before_ = 0;
};

}  // namespace ddraw_test
