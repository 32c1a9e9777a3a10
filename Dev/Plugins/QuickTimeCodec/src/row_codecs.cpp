// Line converters of the three codec objects.
#include "row_codecs.h"

#include <emmintrin.h>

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
// Every sum the tables can give, shifted, lies within -1024..1023 (the
// widest, 709's Y plus Cb-to-B, stays within about -300..560).
struct ClampTable {
  uint8_t v[2048];
  constexpr ClampTable() : v() {
    for (int i = 0; i < 2048; ++i) v[i] = uint8_t(i - 1024 < 0 ? 0 : (i - 1024 > 255 ? 255 : i - 1024));
  }
};
constexpr ClampTable kClamp;
inline uint32_t Clamped(int shifted) { return kClamp.v[(shifted + 1024) & 2047]; }

template <PixelKind K>
inline void PutPixelAs(const DecodeTables& t, unsigned y, unsigned cb, unsigned cr, uint8_t* out) {
  const int l = t.y[y] + 32;
  const uint32_t r = Clamped((t.cr_r[cr] + l) >> 6);
  const uint32_t g = Clamped((t.cb_g[cb] + t.cr_g[cr] + l) >> 6);
  const uint32_t b = Clamped((t.cb_b[cb] + l) >> 6);
  if constexpr (K == PixelKind::kB64a) {
    const uint64_t v =
        0xFFFFull | uint64_t(r * 257) << 16 | uint64_t(g * 257) << 32 | uint64_t(b * 257) << 48;
    std::memcpy(out, &v, 8);
  } else {
    const uint32_t v = 0xFFu | r << 8 | g << 16 | b << 24;
    std::memcpy(out, &v, 4);
  }
}
inline void PutPixel(const DecodeTables& t, unsigned y, unsigned cb, unsigned cr, uint8_t* out,
                     PixelKind kind) {
  if (kind == PixelKind::kB64a)
    PutPixelAs<PixelKind::kB64a>(t, y, cb, cr, out);
  else
    PutPixelAs<PixelKind::kArgb32>(t, y, cb, cr, out);
}

// Samples of one line, Y per pixel and one Cb, Cr per pair.
struct LineSamples {
  uint16_t y[kMaxWidth + 48];
  uint16_t cb[(kMaxWidth + 48) / 2 + 1];
  uint16_t cr[(kMaxWidth + 48) / 2 + 1];
};

// The samples of a V210 line by their place in its 32-bit words: field f
// (bits 10f to 10f + 9) of word w in f[f][w]. A group of four words carries
// Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5.
struct V210Fields {
  uint16_t f[3][(kMaxWidth + 48) * 2 / 3 + 8];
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

// The red, green and blue sums (luma rounding included) of a run of pixels,
// before the shift.
constexpr int kRun = 96;  // pixels: four blocks
struct RunSums {
  alignas(16) int32_t r[kRun], g[kRun], b[kRun];
};

// The sums of the 12 pairs of block `block` (four groups), pixels from `at`
// in the run: even pixels take their pair's chroma, odd ones the rounded mean
// of it and the next pair's. The chroma after a block's last pair: the next
// block's first word while more than a word of the line remains, else the
// pair's own.
inline void BlockSums(const DecodeTables& t, const V210Fields& s, int32_t row, int32_t block, int at,
                      RunSums& o) {
  const bool own_last = !(row - (block + 1) * 64 > 4);
  const uint16_t *a = s.f[0], *b = s.f[1], *c = s.f[2];
  auto pair = [&](int i, unsigned y0, unsigned y1, unsigned cb, unsigned cr, unsigned ncb, unsigned ncr) {
    const unsigned mcb = (cb + ncb + 1) >> 1, mcr = (cr + ncr + 1) >> 1;
    const int32_t l0 = t.y[y0] + 32, l1 = t.y[y1] + 32;
    o.r[i] = t.cr_r[cr] + l0;
    o.g[i] = t.cb_g[cb] + t.cr_g[cr] + l0;
    o.b[i] = t.cb_b[cb] + l0;
    o.r[i + 1] = t.cr_r[mcr] + l1;
    o.g[i + 1] = t.cb_g[mcb] + t.cr_g[mcr] + l1;
    o.b[i + 1] = t.cb_b[mcb] + l1;
  };
  for (int q = 0; q < 4; ++q) {
    const int32_t w = (block * 4 + q) * 4;
    const unsigned cb0 = a[w], cr0 = c[w], cb1 = b[w + 1], cr1 = a[w + 2], cb2 = c[w + 2], cr2 = b[w + 3];
    const bool own = q == 3 && own_last;
    const unsigned ncb = own ? cb2 : a[w + 4], ncr = own ? cr2 : c[w + 4];
    const int i = at + 6 * q;
    pair(i, b[w], a[w + 1], cb0, cr0, cb1, cr1);
    pair(i + 2, c[w + 1], b[w + 2], cb1, cr1, cb2, cr2);
    pair(i + 4, a[w + 3], c[w + 3], cb2, cr2, ncb, ncr);
  }
}

// One channel of eight sums, shifted and clamped to 0..255 in the low 8 bytes:
// every shifted sum lies within 16 bits, so the two saturating packs clamp.
inline __m128i Channel8(const int32_t* v) {
  const __m128i a = _mm_srai_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(v)), 6);
  const __m128i b = _mm_srai_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(v + 4)), 6);
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128());
}

// Eight pixels from their sums at i in the run.
template <PixelKind K>
inline void StorePixels8(const RunSums& o, int i, uint8_t* dst) {
  const __m128i r = Channel8(o.r + i), g = Channel8(o.g + i), b = Channel8(o.b + i);
  const __m128i ones = _mm_set1_epi8(char(0xFF));
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  if constexpr (K == PixelKind::kB64a) {
    // 16-bit words A, R, G, B, each 8-bit value v as v x 257.
    const __m128i rr = _mm_unpacklo_epi8(r, r), gg = _mm_unpacklo_epi8(g, g), bb = _mm_unpacklo_epi8(b, b);
    const __m128i a_r_lo = _mm_unpacklo_epi16(ones, rr), a_r_hi = _mm_unpackhi_epi16(ones, rr);
    const __m128i g_b_lo = _mm_unpacklo_epi16(gg, bb), g_b_hi = _mm_unpackhi_epi16(gg, bb);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi32(a_r_lo, g_b_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(a_r_lo, g_b_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(a_r_hi, g_b_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(a_r_hi, g_b_hi));
  } else {
    const __m128i a_r = _mm_unpacklo_epi8(ones, r), g_b = _mm_unpacklo_epi8(g, b);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(a_r, g_b));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(a_r, g_b));
  }
}

// The pixels of a V210 line from its samples: the sums of a run of blocks
// (24 pixels, 64 bytes each) through the tables, then the run's pixels eight
// at a time (the sums are read back a run after they were written, so no
// load waits on the stores just made).
template <PixelKind K>
void V210Pixels(const DecodeTables& t, const V210Fields& s, int32_t row, int32_t out, uint8_t* dst) {
  constexpr int bpp = K == PixelKind::kB64a ? 8 : 4;
  RunSums sums;
  for (int32_t first = 0; first < out; first += kRun) {
    const int n = int(std::min<int32_t>(kRun, out - first));  // whole blocks: out is a multiple of 24
    for (int at = 0; at < n; at += 24) BlockSums(t, s, row, (first + at) / 24, at, sums);
    for (int i = 0; i < n; i += 8) StorePixels8<K>(sums, i, dst + size_t(first + i) * bpp);
  }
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
  V210Fields s;
  // Whole groups of four words first, two groups a step where it can, then
  // the line's last words one sample at a time; samples the line does not
  // hold repeat the last of their kind.
  const __m128i mask = _mm_set1_epi32(0x3FF);
  auto fields = [&](int32_t g, __m128i* f) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(g) * 16));
    f[0] = _mm_and_si128(w, mask);
    f[1] = _mm_and_si128(_mm_srli_epi32(w, 10), mask);
    f[2] = _mm_and_si128(_mm_srli_epi32(w, 20), mask);
  };
  int32_t g = 0;
  for (; (g + 2) * 4 <= words; g += 2) {
    __m128i x[3], y[3];
    fields(g, x), fields(g + 1, y);
    for (int f = 0; f < 3; ++f)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s.f[f] + g * 4), _mm_packs_epi32(x[f], y[f]));
  }
  if ((g + 1) * 4 <= words) {
    __m128i x[3];
    fields(g, x);
    for (int f = 0; f < 3; ++f)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(s.f[f] + g * 4), _mm_packs_epi32(x[f], x[f]));
    ++g;
  }
  uint16_t last[3] = {64, 512, 512};
  if (g > 0) last[0] = s.f[2][g * 4 - 1], last[1] = s.f[2][g * 4 - 2], last[2] = s.f[1][g * 4 - 1];
  for (int32_t sample = g * 12; sample < out * 2; ++sample) {
    const Slot slot = kV210Order[sample % 12];
    uint16_t v = last[slot.kind];
    if (sample < words * 3) {
      v = (Load32(src + size_t(sample / 3) * 4) >> (10 * (sample % 3))) & 0x3FF;
      last[slot.kind] = v;
    }
    s.f[sample % 3][sample / 3] = v;
  }
  if (kind == PixelKind::kB64a)
    V210Pixels<PixelKind::kB64a>(t, s, row, out, dst);
  else
    V210Pixels<PixelKind::kArgb32>(t, s, row, out, dst);
}

namespace {

// R, G, B of source pixel i: 8-bit from 32-bit ARGB, 16-bit from 'b64a'.
template <bool kWide>
inline Rgb SourcePixel(const uint8_t* src, int32_t i) {
  if constexpr (kWide) {
    const uint8_t* p = src + size_t(i) * 8;
    return {Load16(p + 2), Load16(p + 4), Load16(p + 6)};
  } else {
    const uint8_t* p = src + size_t(i) * 4;
    return {p[1], p[2], p[3]};
  }
}

// The components of a run of pixels and of their chroma sites (filtered),
// as 32-bit integers for the vector sums.
constexpr int kEncodeGroups = 16;  // groups of six pixels a run
struct EncodeRun {
  alignas(16) int32_t r[kEncodeGroups * 6], g[kEncodeGroups * 6], b[kEncodeGroups * 6];
  alignas(16) int32_t fr[kEncodeGroups * 3], fg[kEncodeGroups * 3], fb[kEncodeGroups * 3];
  alignas(16) int32_t y[kEncodeGroups * 6], cb[kEncodeGroups * 3], cr[kEncodeGroups * 3];
};

// Four lanes of 32-bit integers and of doubles (GCC vector extensions: two
// 128-bit registers of doubles on the baseline processor).
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

// (a x p + b x q) + c x s of four lanes, in the order and the double
// precision of the scalar form, then x 4 (and / 257 for 16-bit components)
// + offset, truncated and masked to 10 bits. The sums are positive, so
// truncating to a signed integer is the unsigned conversion.
template <bool kWide>
inline void Weighted4(const int32_t* p, const int32_t* q, const int32_t* r, double a, double b, double c,
                      double offset, int32_t* out) {
  Int4 x, y, z;
  std::memcpy(&x, p, 16), std::memcpy(&y, q, 16), std::memcpy(&z, r, 16);
  Double4 sum = (a * __builtin_convertvector(x, Double4) + b * __builtin_convertvector(y, Double4)) +
                c * __builtin_convertvector(z, Double4);
  sum = sum * 4.0;
  if constexpr (kWide) sum = sum * (1.0 / 257);
  const Int4 v = __builtin_convertvector(sum + offset, Int4) & 0x3FF;
  std::memcpy(out, &v, 16);
}

template <bool kWide>
void EncodeV210(uint8_t* dst, const uint8_t* src, int32_t count, int32_t row, const EncodeWeights& w) {
  const int32_t groups = (row + 15) / 16;
  EncodeRun run{};
  Rgb carried = SourcePixel<kWide>(src, 0);
  for (int32_t first = 0; first < groups; first += kEncodeGroups) {
    const int n = int(std::min<int32_t>(kEncodeGroups, groups - first));
    // Components, the line's last pixel standing in for those past it, and
    // the filtered chroma sites: pixel 0 against the last group's pixel 5
    // and pixel 2, pixel 2 against itself and pixel 4, pixel 4 against
    // itself and pixel 5.
    const int32_t at = first * 6, pixels = n * 6;
    int p = 0;
    if constexpr (!kWide) {  // whole ARGB pixels four at a time: bytes 1, 2 and 3 of each
      const __m128i byte = _mm_set1_epi32(0xFF);
      for (; p + 4 <= pixels && at + p + 4 <= count; p += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(at + p) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run.r + p), _mm_and_si128(_mm_srli_epi32(v, 8), byte));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run.g + p), _mm_and_si128(_mm_srli_epi32(v, 16), byte));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run.b + p), _mm_srli_epi32(v, 24));
      }
    }
    for (; p < pixels; ++p) {
      const Rgb c = SourcePixel<kWide>(src, std::min(at + p, count - 1));
      run.r[p] = c.r, run.g[p] = c.g, run.b[p] = c.b;
    }
    for (int q = 0; q < n; ++q) {
      const int32_t* r = run.r + q * 6;
      const int32_t* g = run.g + q * 6;
      const int32_t* b = run.b + q * 6;
      auto px = [&](int k) { return Rgb{r[k], g[k], b[k]}; };
      const Rgb f[3] = {Filter(px(0), carried, px(2)), Filter(px(2), px(2), px(4)),
                        Filter(px(4), px(4), px(5))};
      for (int k = 0; k < 3; ++k)
        run.fr[q * 3 + k] = f[k].r, run.fg[q * 3 + k] = f[k].g, run.fb[q * 3 + k] = f[k].b;
      carried = px(5);
    }
    // Luma of every pixel and chroma of every site, four at a time (lanes
    // past the run's n groups are computed and not used).
    for (int i = 0; i < n * 6; i += 4) {
      if constexpr (kWide)
        Weighted4<true>(run.r + i, run.b + i, run.g + i, w.y_r, w.y_b, w.y_g, 64.5, run.y + i);
      else
        Weighted4<false>(run.b + i, run.g + i, run.r + i, w.y_b, w.y_g, w.y_r, 64.5, run.y + i);
    }
    for (int i = 0; i < n * 3; i += 4) {
      Weighted4<kWide>(run.fb + i, run.fr + i, run.fg + i, w.cb_b, w.cb_r, w.cb_g, 512.5, run.cb + i);
      Weighted4<kWide>(run.fg + i, run.fb + i, run.fr + i, w.cr_g, w.cr_b, w.cr_r, 512.5, run.cr + i);
    }
    for (int q = 0; q < n; ++q) {
      const int32_t g = first + q;
      const int32_t* y = run.y + q * 6;
      const int32_t* cb = run.cb + q * 3;
      const int32_t* cr = run.cr + q * 3;
      const uint32_t words[4] = {
          uint32_t(cb[0] | y[0] << 10 | cr[0] << 20), uint32_t(y[1] | cb[1] << 10 | y[2] << 20),
          uint32_t(cr[1] | y[3] << 10 | cb[2] << 20), uint32_t(y[4] | cr[2] << 10 | y[5] << 20)};
      if (row - g * 16 >= 16) {
        std::memcpy(dst + size_t(g) * 16, words, 16);
      } else {
        uint8_t out[16];
        for (int i = 0; i < 4; ++i) Store32(out + 4 * i, words[i]);
        std::memcpy(dst + size_t(g) * 16, out, size_t(row - g * 16));
      }
    }
  }
}

}  // namespace

void V210Codec::EncodeLine(uint8_t* dst, const uint8_t* src, int32_t width, PixelKind kind) const {
  if (width <= 0 || width > kMaxWidth) return;
  const int32_t count = SourcePixels(width);
  const EncodeWeights& w = count <= 720 ? kWeights601 : kWeights709;
  if (kind == PixelKind::kB64a)
    EncodeV210<true>(dst, src, count, RowBytes(width), w);
  else
    EncodeV210<false>(dst, src, count, RowBytes(width), w);
}

// ---- RGB -------------------------------------------------------------------------------

void RGBCodec::DecodeLine(const uint8_t* src, uint8_t* dst, PixelKind, int32_t width) const {
  if (width > 0 && width <= kMaxWidth) std::memcpy(dst, src, size_t(width) * 4);
}
void RGBCodec::EncodeLine(uint8_t* dst, const uint8_t* src, int32_t width, PixelKind) const {
  if (width > 0 && width <= kMaxWidth) std::memcpy(dst, src, size_t(width) * 4);
}

}  // namespace tfcodec
