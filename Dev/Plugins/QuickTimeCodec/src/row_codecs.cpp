// Line converters of the three codec objects.
#include "row_codecs.h"

#include <algorithm>
#include <cstring>

#include "colour_tables.h"

namespace tfcodec {

namespace {

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline int Clamp8(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// One pixel from 10-bit samples through a matrix's tables, written as the kind asks.
inline void PutPixel(const DecodeTables& t, unsigned y, unsigned cb, unsigned cr, uint8_t* out,
                     PixelKind kind) {
  const int l = t.y[y] + 32;
  const int r = Clamp8((t.cr_r[cr] + l) >> 6);
  const int g = Clamp8((t.cb_g[cb] + t.cr_g[cr] + l) >> 6);
  const int b = Clamp8((t.cb_b[cb] + l) >> 6);
  if (kind == PixelKind::kB64a) {
    out[0] = out[1] = 0xFF;
    out[2] = out[3] = uint8_t(r);
    out[4] = out[5] = uint8_t(g);
    out[6] = out[7] = uint8_t(b);
  } else {
    out[0] = 0xFF, out[1] = uint8_t(r), out[2] = uint8_t(g), out[3] = uint8_t(b);
  }
}

// Samples of one line, Y per pixel and one Cb, Cr per pair.
struct LineSamples {
  uint16_t y[kMaxWidth + 48];
  uint16_t cb[(kMaxWidth + 48) / 2 + 1];
  uint16_t cr[(kMaxWidth + 48) / 2 + 1];
};

// Where each sample of a 'v210' group of four words goes: 0 Y, 1 Cb, 2 Cr, with
// its index within the group's 6 pixels or 3 pairs.
struct Slot {
  uint8_t kind, index;
};
constexpr Slot kV210Order[12] = {{1, 0}, {0, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 2},
                                 {2, 1}, {0, 3}, {1, 2}, {0, 4}, {2, 2}, {0, 5}};
// The same for the 16 samples of a 'DV10' group of 8 pixels.
constexpr Slot kDv10Order[16] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}, {0, 3}, {2, 1},
                                 {0, 4}, {1, 2}, {0, 5}, {2, 2}, {0, 6}, {1, 3}, {0, 7}, {2, 3}};

// 8-bit R, G, B of source pixel i (its last pixel past `count`).
struct Rgb {
  int r, g, b;
};
inline Rgb Pixel8(const uint8_t* src, int32_t i, int32_t count, PixelKind kind) {
  i = std::min(i, count - 1);
  if (kind == PixelKind::kB64a) {
    const uint8_t* p = src + size_t(i) * 8;
    return {p[3], p[5], p[7]};  // the high bytes of the little-endian words
  }
  const uint8_t* p = src + size_t(i) * 4;
  return {p[1], p[2], p[3]};
}
inline Rgb Pixel16(const uint8_t* src, int32_t i, int32_t count) {
  i = std::min(i, count - 1);
  const uint8_t* p = src + size_t(i) * 8;
  return {Load16(p + 2), Load16(p + 4), Load16(p + 6)};
}
inline Rgb Filter(Rgb cur, Rgb prev, Rgb next) {
  return {(cur.r + ((next.r + prev.r) >> 1)) >> 1, (cur.g + ((next.g + prev.g) >> 1)) >> 1,
          (cur.b + ((next.b + prev.b) >> 1)) >> 1};
}

}  // namespace

// ---- DV10 ----------------------------------------------------------------------------

void DV10Codec::DecodeLine(const uint8_t* src, uint8_t* dst, PixelKind kind, int32_t width) const {
  if (width <= 0 || width > kMaxWidth) return;
  const DecodeTables& t = Tables().rec601;
  const int32_t row = RowBytes(width), groups = (width + 7) / 8;
  LineSamples s;
  uint16_t last[3] = {64, 512, 512};
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* in = src + size_t(g) * 20;
    const int32_t avail = std::min<int32_t>(20, row - g * 20);
    for (int i = 0; i < 16; ++i) {
      const Slot slot = kDv10Order[i];
      uint16_t v = last[slot.kind];
      if (4 + i < avail) {
        // Pair k's low bits sit in byte k: Y(2k) bits 0-1, Cb 2-3, Y(2k+1) 4-5, Cr 6-7.
        const int low = (in[i / 4] >> (2 * (i % 4))) & 3;
        v = uint16_t(in[4 + i] << 2 | low);
        last[slot.kind] = v;
      }
      if (slot.kind == 0)
        s.y[g * 8 + slot.index] = v;
      else
        (slot.kind == 1 ? s.cb : s.cr)[g * 4 + slot.index] = v;
    }
  }
  const int32_t pairs = groups * 4;
  s.cb[pairs] = s.cr[pairs] = 512;  // the pair after the line's last group
  const int bpp = BytesPerPixel(kind);
  for (int32_t p = 0; p < width; ++p) {
    const int32_t k = p >> 1;
    unsigned cb = s.cb[k], cr = s.cr[k];
    if (p & 1) cb = (cb + s.cb[k + 1]) >> 1, cr = (cr + s.cr[k + 1]) >> 1;
    PutPixel(t, s.y[p], cb, cr, dst + size_t(p) * bpp, kind);
  }
}

void DV10Codec::EncodeLine(uint8_t* dst, const uint8_t* src, int32_t width, PixelKind kind) const {
  if (width <= 0 || width > kMaxWidth) return;
  const ColourTables& t = Tables();
  const int32_t row = RowBytes(width), groups = (width + 7) / 8;
  auto px = [&](int32_t i) { return Pixel8(src, i, width, kind); };
  auto luma = [&](Rgb c) { return ((t.yr[c.r] + t.yg[c.g] + t.yb[c.b] + 16) >> 5) + 64; };
  Rgb carried = px(0);
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t base = g * 8;
    uint8_t out[20];
    // From 'b64a' the last pair looks ahead to the next group's first pixel
    // (within the line: the last group looks at its own pixel 7).
    const int32_t after = kind == PixelKind::kB64a && g + 1 < groups ? base + 8 : base + 7;
    const int32_t prev_of[4] = {-1, base + 2, base + 4, base + 6};
    const int32_t next_of[4] = {base + 2, base + 4, base + 6, after};
    for (int k = 0; k < 4; ++k) {
      const Rgb cur = px(base + 2 * k);
      const Rgb prev = k == 0 ? carried : px(prev_of[k]);
      const Rgb f = Filter(cur, prev, px(next_of[k]));
      const int y0 = luma(cur), y1 = luma(px(base + 2 * k + 1));
      const int cb = ((t.cbr[f.r] + t.cbg[f.g] + t.cbb[f.b] + 16) >> 5) + 512;
      const int cr = ((t.crr[f.r] + t.crg[f.g] + t.crb[f.b] + 16) >> 5) + 512;
      out[4 + 4 * k + 0] = uint8_t(y0 >> 2);
      out[4 + 4 * k + 1] = uint8_t(cb >> 2);
      out[4 + 4 * k + 2] = uint8_t(y1 >> 2);
      out[4 + 4 * k + 3] = uint8_t(cr >> 2);
      out[3 - k] = uint8_t((y0 & 3) | (cb & 3) << 2 | (y1 & 3) << 4 | (cr & 3) << 6);
    }
    carried = px(after);
    std::memcpy(dst + size_t(g) * 20, out, size_t(std::min<int32_t>(20, row - g * 20)));
  }
}

// ---- V210 ----------------------------------------------------------------------------

void V210Codec::DecodeLine(const uint8_t* src, uint8_t* dst, PixelKind kind, int32_t width) const {
  if (width <= 0 || width > kMaxWidth) return;
  const DecodeTables& t = width <= 720 ? Tables().rec601 : Tables().rec709;
  const int32_t row = RowBytes(width), words = row / 4, out = width + Padding(width);
  LineSamples s;
  // Whole groups of four words first, then the line's last words one sample
  // at a time; samples the line does not hold repeat the last of their kind.
  int32_t g = 0;
  for (; (g + 1) * 4 <= words; ++g) {
    const uint8_t* in = src + size_t(g) * 16;
    const uint32_t w0 = Load32(in), w1 = Load32(in + 4), w2 = Load32(in + 8), w3 = Load32(in + 12);
    uint16_t* y = s.y + g * 6;
    uint16_t* cb = s.cb + g * 3;
    uint16_t* cr = s.cr + g * 3;
    cb[0] = w0 & 0x3FF, y[0] = (w0 >> 10) & 0x3FF, cr[0] = (w0 >> 20) & 0x3FF;
    y[1] = w1 & 0x3FF, cb[1] = (w1 >> 10) & 0x3FF, y[2] = (w1 >> 20) & 0x3FF;
    cr[1] = w2 & 0x3FF, y[3] = (w2 >> 10) & 0x3FF, cb[2] = (w2 >> 20) & 0x3FF;
    y[4] = w3 & 0x3FF, cr[2] = (w3 >> 10) & 0x3FF, y[5] = (w3 >> 20) & 0x3FF;
  }
  uint16_t last[3] = {64, 512, 512};
  if (g > 0) last[0] = s.y[g * 6 - 1], last[1] = s.cb[g * 3 - 1], last[2] = s.cr[g * 3 - 1];
  for (int32_t sample = g * 12; sample < out * 2; ++sample) {
    const Slot slot = kV210Order[sample % 12];
    uint16_t v = last[slot.kind];
    if (sample < words * 3) {
      v = (Load32(src + size_t(sample / 3) * 4) >> (10 * (sample % 3))) & 0x3FF;
      last[slot.kind] = v;
    }
    const int32_t grp = sample / 12;
    if (slot.kind == 0)
      s.y[grp * 6 + slot.index] = v;
    else
      (slot.kind == 1 ? s.cb : s.cr)[grp * 3 + slot.index] = v;
  }
  const int bpp = BytesPerPixel(kind);
  for (int32_t block = 0; block * 24 < out; ++block) {
    // The chroma after a block's last pair: the next block's first word while
    // more than a word of the line remains, else the pair's own.
    const int32_t end_pair = block * 12 + 11;
    const bool next_block = row - (block + 1) * 64 > 4;
    for (int32_t k = block * 12; k <= end_pair; ++k) {
      const int32_t n = (k < end_pair || next_block) ? k + 1 : k;
      uint8_t* o = dst + size_t(2 * k) * bpp;
      PutPixel(t, s.y[2 * k], s.cb[k], s.cr[k], o, kind);
      PutPixel(t, s.y[2 * k + 1], (s.cb[k] + s.cb[n] + 1) >> 1, (s.cr[k] + s.cr[n] + 1) >> 1, o + bpp, kind);
    }
  }
}

void V210Codec::EncodeLine(uint8_t* dst, const uint8_t* src, int32_t width, PixelKind kind) const {
  if (width <= 0 || width > kMaxWidth) return;
  const int32_t count = SourcePixels(width);
  const EncodeWeights& w = count <= 720 ? kWeights601 : kWeights709;
  const int32_t row = RowBytes(width), groups = (row + 15) / 16;
  const bool wide = kind == PixelKind::kB64a;
  constexpr double kInv257 = 1.0 / 257;
  auto px = [&](int32_t i) { return wide ? Pixel16(src, i, count) : Pixel8(src, i, count, kind); };
  auto luma = [&](Rgb c) -> uint32_t {
    if (wide) return uint32_t((w.y_r * c.r + w.y_b * c.b + w.y_g * c.g) * 4 * kInv257 + 64.5) & 0x3FF;
    return uint32_t(4 * (w.y_b * c.b + w.y_g * c.g + w.y_r * c.r) + 64.5) & 0x3FF;
  };
  auto chroma = [&](Rgb f, uint32_t* cb, uint32_t* cr) {
    const double sb = w.cb_b * f.b + w.cb_r * f.r + w.cb_g * f.g;
    const double sr = w.cr_g * f.g + w.cr_b * f.b + w.cr_r * f.r;
    if (wide) {
      *cb = uint32_t(sb * 4 * kInv257 + 512.5) & 0x3FF;
      *cr = uint32_t(sr * 4 * kInv257 + 512.5) & 0x3FF;
    } else {
      *cb = uint32_t(4 * sb + 512.5) & 0x3FF;
      *cr = uint32_t(4 * sr + 512.5) & 0x3FF;
    }
  };
  Rgb carried = px(0);
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t base = g * 6;
    Rgb p[6];
    for (int i = 0; i < 6; ++i) p[i] = px(base + i);
    uint32_t y[6], cb[3], cr[3];
    for (int i = 0; i < 6; ++i) y[i] = luma(p[i]);
    chroma(Filter(p[0], carried, p[2]), &cb[0], &cr[0]);
    chroma(Filter(p[2], p[2], p[4]), &cb[1], &cr[1]);
    chroma(Filter(p[4], p[4], p[5]), &cb[2], &cr[2]);
    carried = p[5];
    uint8_t out[16];
    Store32(out, cb[0] | y[0] << 10 | cr[0] << 20);
    Store32(out + 4, y[1] | cb[1] << 10 | y[2] << 20);
    Store32(out + 8, cr[1] | y[3] << 10 | cb[2] << 20);
    Store32(out + 12, y[4] | cr[2] << 10 | y[5] << 20);
    std::memcpy(dst + size_t(g) * 16, out, size_t(std::min<int32_t>(16, row - g * 16)));
  }
}

// ---- RGB -------------------------------------------------------------------------------

void RGBCodec::DecodeLine(const uint8_t* src, uint8_t* dst, PixelKind, int32_t width) const {
  if (width > 0 && width <= kMaxWidth) std::memcpy(dst, src, size_t(width) * 4);
}
void RGBCodec::EncodeLine(uint8_t* dst, const uint8_t* src, int32_t width, PixelKind) const {
  if (width > 0 && width <= kMaxWidth) std::memcpy(dst, src, size_t(width) * 4);
}

}  // namespace tfcodec
