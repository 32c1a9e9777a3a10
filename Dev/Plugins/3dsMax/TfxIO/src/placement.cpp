// Placement of a rendered image into the output frame.
#include "placement.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tfxio {

namespace {

// Composes an output frame from a rendered image and a border colour. PlaceImage deals with empty
// sizes and then picks one of two routes: a nearest-pixel scaling that keeps the aspect ratio, or
// a copy at original size, cut to the frame. Both fill what the image leaves uncovered through the
// same border helpers, whose row and column ranges are inclusive.
void FillBorder(uint8_t* frame, int W, int x0, int x1, int y, uint32_t colour) {
  // Columns x0..x1 (inclusive) of line y.
  uint8_t* p = frame + (size_t(y) * size_t(W) + size_t(x0)) * 4;
  for (int x = x0; x <= x1; ++x, p += 4) std::memcpy(p, &colour, 4);
}

void FillRows(uint8_t* frame, int W, int y0, int y1, uint32_t colour) {
  for (int y = y0; y <= y1; ++y) FillBorder(frame, W, 0, W - 1, y, colour);
}

// A 1920x1080 image in a 720x576 frame goes by width: num / den = 1920 / 720, giving 720x405 with
// y0 = 85 and y1 = 490.
void ScaleToFit(uint8_t* frame, int W, int H, const uint8_t* image, int w, int h, uint32_t colour) {
  // s = the larger of h / H and w / W, kept as the fraction num / den so
  // that every quotient below is exact.
  const bool by_height = uint64_t(h) * uint64_t(W) >= uint64_t(w) * uint64_t(H);
  const uint64_t num = by_height ? uint64_t(h) : uint64_t(w), den = by_height ? uint64_t(H) : uint64_t(W);
  const int sw = int(uint64_t(w) * den / num), sh = int(uint64_t(h) * den / num);
  const int x0 = (W - sw) / 2, y0 = (H - sh) / 2, x1 = x0 + sw, y1 = y0 + sh;
  const uint64_t step = (uint64_t(65536) * den) / num;
  // Source pixels per frame pixel in 16.16 fixed point; in the 1920 to 720 case step is 24576 and
  // q is 174762, about 2.667.
  const uint64_t q = step ? (uint64_t(1) << 32) / step : 0;
  // Rows and columns x0..x1 and y0..y1, within the frame and the image.
  const int xe = std::min(x1, W - 1), ye = std::min(y1, H - 1);
  for (int y = std::max(y0, 0); y <= ye; ++y) {
    const uint64_t sy = (uint64_t(y - y0) * q) >> 16;
    if (sy >= uint64_t(h)) break;
    const uint8_t* src = image + size_t(sy) * size_t(w) * 4;
    uint8_t* dst = frame + size_t(y) * size_t(W) * 4;
    for (int x = std::max(x0, 0); x <= xe; ++x) {
      const uint64_t sx = (uint64_t(x - x0) * q) >> 16;
      if (sx >= uint64_t(w)) break;
      std::memcpy(dst + size_t(x) * 4, src + size_t(sx) * 4, 4);
    }
  }
  // Must follow the copy, whose inclusive loops can also write column x1 and row y1; the border
  // covers them again.
  if (x0 > 0)
    for (int y = 0; y < H; ++y) {
      FillBorder(frame, W, 0, x0 - 1, y, colour);
      if (x1 <= W - 1) FillBorder(frame, W, x1, W - 1, y, colour);
    }
  if (y0 > 0) {
    FillRows(frame, W, 0, y0 - 1, colour);
    if (y1 <= H - 1) FillRows(frame, W, y1, H - 1, colour);
  }
}

void Unscaled(uint8_t* frame, int W, int H, const uint8_t* image, int w, int h, const TFXConfig& c) {
  const uint32_t colour = c.borderColour;
  const long long horizontal = c.placement & 3, vertical = c.placement & 12;
  // Offsets count inwards from the chosen edge: W = 1920, w = 720, Right and offset 10 give x =
  // 1190. The wide type keeps large offsets from overflowing.
  const long long x = horizontal == 1 ? c.offsetX : horizontal == 2 ? (long long)W - w - c.offsetX : (W - w) >> 1;
  const long long y = vertical == 4 ? c.offsetY : vertical == 8 ? (long long)H - h - c.offsetY : (H - h) >> 1;
  const long long xr = w + x > W ? W - 1 : w + x - 1;
  const long long yb = h + y > H ? H - 1 : h + y - 1;
  // An image wholly off the frame: the frame is border.
  if (xr < 0 || yb < 0 || x >= W || y >= H) return FillRows(frame, W, 0, H - 1, colour);
  const int top = int(std::max(y, 0LL)), left = int(std::max(x, 0LL));
  if (y > 0) FillRows(frame, W, 0, int(y) - 1, colour);
  for (int row = top; row <= int(yb); ++row) {
    if (x > 0) FillBorder(frame, W, 0, int(x) - 1, row, colour);
    if (xr < W - 1) FillBorder(frame, W, int(xr) + 1, W - 1, row, colour);
  }
  if (yb < H - 1) FillRows(frame, W, int(yb) + 1, H - 1, colour);
  // A negative position skips the cut-off part of the image: x = -50 starts each row at source
  // column 50.
  const size_t sx = size_t(std::max(-x, 0LL)), sy = size_t(std::max(-y, 0LL));
  const size_t count = size_t(xr - left + 1);
  for (int row = top; row <= int(yb); ++row)
    std::memcpy(frame + (size_t(row) * size_t(W) + size_t(left)) * 4,
                image + ((sy + size_t(row - top)) * size_t(w) + sx) * 4, count * 4);
}

}  // namespace

// A sizeMode other than 1 is treated as unscaled.
void PlaceImage(uint8_t* frame, int W, int H, const uint8_t* image, int w, int h, const TFXConfig& config) {
  if (W <= 0 || H <= 0) return;
  if (w <= 0 || h <= 0 || !image) return FillRows(frame, W, 0, H - 1, config.borderColour);
  if (config.sizeMode == 1)
    ScaleToFit(frame, W, H, image, w, h, config.borderColour);
  else
    Unscaled(frame, W, H, image, w, h, config);
}

}  // namespace tfxio
