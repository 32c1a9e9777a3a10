// 8-bit 4:2:2 decoders: one 4-byte group per pixel pair, B, G, R, 255 out.
#include "intrinsics.h"

#include <algorithm>
#include <cstdlib>

#include "Pixpack.h"
#include "convert_common.h"
#include "decode8_avx512.h"

namespace pixpack {
namespace {

enum class Width { Full, Half, Quarter };

Width ScaleMode(unsigned long scale) {
  if (scale & 0xC3) return Width::Full;
  if (scale == 16) return Width::Quarter;
  return Width::Half;
}

struct Line8 {
  const uint8_t* src;
  uint8_t* dst;
  size_t pairs;   // pairs to read
  size_t step;    // source bytes per pair
  size_t pixels;  // pixels to write
  bool full;
  int cbPos, crPos;
};

Line8 Plan(int order, const uint8_t* src, uint8_t* dst, unsigned long width, unsigned long scale) {
  Line8 l{src, dst, width / 2 + (width & 1), 4, 0, false, order == 0 ? 0 : 2, order == 0 ? 2 : 0};
  switch (ScaleMode(scale)) {
    case Width::Full:
      l.full = true;
      l.pixels = width;  // an odd width ends on the first pixel of its last pair
      break;
    case Width::Half:
      l.pixels = l.pairs;
      break;
    case Width::Quarter:
      l.pairs /= 2;
      l.step = 8;
      l.pixels = l.pairs;
      break;
  }
  return l;
}

// Pairs [from, l.pairs) through the plain arithmetic.
void ReferencePairs(const Line8& l, size_t from) {
  const DecodeSet8& s = GetTables().dec8;
  for (size_t p = from; p < l.pairs; ++p) {
    const uint8_t* g = l.src + p * l.step;
    const int cb = g[l.cbPos], cr = g[l.crPos];
    if (l.full) {
      if (2 * p >= l.pixels) break;
      WriteKind(l.dst + 8 * p, 4, ConvertPixel(s, g[1], cb, cr, 4, 3));
      if (2 * p + 1 >= l.pixels) break;
      const bool last = p + 1 == l.pairs;
      const int ncb = last ? 128 : g[4 + l.cbPos], ncr = last ? 128 : g[4 + l.crPos];
      WriteKind(l.dst + 8 * p + 4, 4, ConvertPixel(s, g[3], (cb + ncb) >> 1, (cr + ncr) >> 1, 4, 3));
    } else {
      WriteKind(l.dst + 4 * p, 4, ConvertPixel(s, g[1], cb, cr, 4, 3));
    }
  }
}

// Lane form over whole pairs that have a following pair; the rest by reference.
void LanePairs(const Line8& l) {
  const LaneSet8& s = GetTables().lanes8;
  size_t p = 0;
  if (l.full) {
    const size_t bulk = l.pixels / 2 > 0 ? (l.pixels / 2 < l.pairs ? l.pixels / 2 : l.pairs - 1) : 0;
    for (; p + 2 <= bulk; p += 2) {
      const uint8_t* g = l.src + p * 4;
      const int cb0 = g[l.cbPos], cr0 = g[l.crPos], cb1 = g[4 + l.cbPos], cr1 = g[4 + l.crPos];
      const int cb2 = g[8 + l.cbPos], cr2 = g[8 + l.crPos];
      const __m128i a = LanePair(s, g[1], cb0, cr0, g[3], (cb0 + cb1) >> 1, (cr0 + cr1) >> 1);
      const __m128i b = LanePair(s, g[5], cb1, cr1, g[7], (cb1 + cb2) >> 1, (cr1 + cr2) >> 1);
      StoreFourBgra<3>(l.dst + 8 * p, a, b);
    }
  } else {
    for (; p + 4 <= l.pairs; p += 4) {
      const uint8_t* g = l.src + p * l.step;
      const size_t st = l.step;
      const __m128i a =
          LanePair(s, g[1], g[l.cbPos], g[l.crPos], g[st + 1], g[st + l.cbPos], g[st + l.crPos]);
      const __m128i b = LanePair(s, g[2 * st + 1], g[2 * st + l.cbPos], g[2 * st + l.crPos], g[3 * st + 1],
                                 g[3 * st + l.cbPos], g[3 * st + l.crPos]);
      StoreFourBgra<3>(l.dst + 4 * p, a, b);
    }
  }
  ReferencePairs(l, p);
}

// AVX-512: 64 pixels a step (at full width 32 pairs, 128 source bytes; at
// half or quarter width 64 or 128 groups).
//
// Each term is looked up with byte permutes: one permute over two registers
// covers 128 entries of a byte table, so a 256-entry table takes two, chosen
// by index bit 7. The luma term is split into its low and high bytes, which
// interleave back into words. Each chroma term T (a rounded multiple of k - 128)
// is written T(k) = c k + F(k) - K with an integer factor c near its slope, so
// that the remainder F fits a byte; one multiply-add of the byte pair (k, F(k))
// by (c, 1) gives the word T(k) + K. The green remainders of Cb and Cr add as
// bytes and join the pair (Cb, Cr) times their two factors. The offsets K cancel
// against the luma words (which carry the one of Cb-to-B) and a high byte
// joined to the green remainders, and a constant added to red. All of this is
// checked entry by entry when the tables are built; sums, shift and clamp are
// then the reference's: the true sums stay far inside 16 bits (|sum| < 4400),
// so word adds, an arithmetic shift and the unsigned pack give its bytes.
//
// Pixel order inside a step: lane p = 16 L + 4 m + i of an index vector holds
// pixel 16 m + 4 L + i. The in-lane unpacks to words and the packs back to
// bytes keep that order, and the in-lane interleaves of B with G and of R
// with 255, then of the two, leave pixels 16 m to 16 m + 15 in order in the
// m-th output register.
struct alignas(64) Tables8 {
  uint8_t yLo[256], yHi[256];                      // Y + 4 (the rounding bias) - K(Cb-to-B)
  uint8_t cbB[256], crR[256], cbG[256], crG[256];  // remainders F
  int8_t cCbB, cCrR, cCbG, cCrG;                   // integer factors c
  int8_t greenHigh;                                // high byte of the green remainder words
  int16_t redOffset;                               // K(Cb-to-B) - K(Cr-to-R)
  bool exact;                                      // every entry checked
};

struct Remainder {
  int c, k, range;  // factor, offset (minimum remainder 0), span of the remainders
};
// The factor near the table's slope with the narrowest span of T(k) - c k.
Remainder FitRemainder(const int16_t* t) {
  Remainder best{0, 0, 1 << 30};
  for (int c = -64; c <= 64; ++c) {
    int lo = 1 << 30, hi = -(1 << 30);
    for (int k = 0; k < 256; ++k) {
      const int v = t[k] - c * k;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    if (hi - lo < best.range) best = Remainder{c, -lo, hi - lo};
  }
  return best;
}

Tables8 BuildTables8(const DecodeSet8& s) {
  Tables8 t{};
  const Remainder b = FitRemainder(s.cbB), r = FitRemainder(s.crR), g1 = FitRemainder(s.cbG),
                  g2 = FitRemainder(s.crG);
  if (b.range > 255 || r.range > 255 || g1.range + g2.range > 255) return t;
  // Offsets: the green pair's total must equal the blue one modulo 256, so that
  // the difference is a whole high byte; both may grow while the remainders
  // (and the sum of the two green ones) still fit a byte.
  int kB = -1, kG1 = 0;
  for (int f = 0; f <= 255 - b.range && kB < 0; ++f)
    for (int e = 0; e <= 255 - g1.range - g2.range; ++e)
      if (((b.k + f) - (g1.k + e + g2.k)) % 256 == 0) {
        kB = b.k + f;
        kG1 = g1.k + e;
        break;
      }
  if (kB < 0) return t;
  const int high = (kB - kG1 - g2.k) / 256;
  const int redOffset = kB - r.k;
  if (high < -128 || high > 127 || redOffset < -32768 || redOffset > 32767) return t;
  auto byteOf = [](int v) { return static_cast<uint8_t>(v); };
  bool ok = true;
  for (int k = 0; k < 256; ++k) {
    const int y = s.y[k] + 4 - kB;
    ok &= y >= -32768 && y <= 32767;
    t.yLo[k] = byteOf(y & 0xFF);
    t.yHi[k] = byteOf((y >> 8) & 0xFF);
    const int fb = s.cbB[k] - b.c * k + kB, fr = s.crR[k] - r.c * k + r.k;
    const int f1 = s.cbG[k] - g1.c * k + kG1, f2 = s.crG[k] - g2.c * k + g2.k;
    ok &= fb >= 0 && fb <= 255 && fr >= 0 && fr <= 255 && f1 >= 0 && f2 >= 0;
    t.cbB[k] = byteOf(fb);
    t.crR[k] = byteOf(fr);
    t.cbG[k] = byteOf(f1);
    t.crG[k] = byteOf(f2);
  }
  // the green remainders of any Cb and Cr add within a byte
  int maxG1 = 0, maxG2 = 0;
  for (int k = 0; k < 256; ++k) {
    maxG1 = t.cbG[k] > maxG1 ? t.cbG[k] : maxG1;
    maxG2 = t.crG[k] > maxG2 ? t.crG[k] : maxG2;
  }
  ok &= maxG1 + maxG2 <= 255;
  // the factors are signed bytes, and no multiply-add saturates
  for (int c : {b.c, r.c, g1.c, g2.c}) ok &= c >= -128 && c <= 127;
  ok &= (std::abs(g1.c) + std::abs(g2.c)) * 255 < 32768;
  // and the reference's sums (which the word adds reproduce modulo 2^16) fit 16 bits
  auto span = [](const int16_t* v, int bias) {
    int m = 0;
    for (int k = 0; k < 256; ++k) m = std::max(m, std::abs(v[k] + bias));
    return m;
  };
  const int ySpan = span(s.y, 4);
  ok &= ySpan + span(s.cbB, 0) < 32768 && ySpan + span(s.crR, 0) < 32768 &&
        ySpan + span(s.cbG, 0) + span(s.crG, 0) < 32768;
  // the identities the kernel relies on, entry by entry
  for (int k = 0; k < 256 && ok; ++k) {
    const int y = static_cast<int16_t>(t.yLo[k] | t.yHi[k] << 8);
    ok &= y == s.y[k] + 4 - kB;
    ok &= b.c * k + t.cbB[k] == s.cbB[k] + kB;
    ok &= r.c * k + t.crR[k] == s.crR[k] + kB - redOffset;
    ok &= g1.c * k + t.cbG[k] + g2.c * k + t.crG[k] + 256 * high == s.cbG[k] + s.crG[k] + kB;
  }
  t.cCbB = static_cast<int8_t>(b.c);
  t.cCrR = static_cast<int8_t>(r.c);
  t.cCbG = static_cast<int8_t>(g1.c);
  t.cCrG = static_cast<int8_t>(g2.c);
  t.greenHigh = static_cast<int8_t>(high);
  t.redOffset = static_cast<int16_t>(redOffset);
  t.exact = ok;
  return t;
}

const Tables8& Split8() {
  static const Tables8 tables = BuildTables8(GetTables().dec8);
  return tables;
}

// Pixel of byte lane p of an index vector (see above).
constexpr int PixelOfLane(int p) { return 16 * ((p >> 2) & 3) + 4 * (p >> 4) + (p & 3); }

struct Indices8 {
  alignas(64) uint8_t y[64];      // Y byte of each lane's pixel in the 128 source bytes
  alignas(64) uint8_t sites[64];  // chroma sites: first chroma of pairs 0-31, then the second
  alignas(64) uint8_t first[64];  // first chroma of each lane's pixel from (sites, means)
  alignas(64) uint8_t second[64];
  // half and quarter width, from 256 bytes of 64 groups (two 128-byte halves
  // looked up alike, the upper one for pixels 32-63)
  alignas(64) uint8_t siteY[64];
  alignas(64) uint8_t siteFirst[64];
  alignas(64) uint8_t siteSecond[64];
  alignas(64) uint8_t quarter[64];  // the first four of every eight bytes of 128
  uint64_t upperPixels;
};

constexpr Indices8 MakeIndices8() {
  Indices8 x{};
  for (int p = 0; p < 64; ++p) {
    const int q = PixelOfLane(p);
    x.y[p] = static_cast<uint8_t>(2 * q + 1);
    x.sites[p] = static_cast<uint8_t>(p < 32 ? 4 * p : 4 * (p - 32) + 2);
    // even pixels take their pair's site, odd ones the mean with the next
    x.first[p] = static_cast<uint8_t>((q & 1 ? 64 : 0) + q / 2);
    x.second[p] = static_cast<uint8_t>((q & 1 ? 64 : 0) + 32 + q / 2);
    x.siteY[p] = static_cast<uint8_t>((4 * q + 1) & 127);
    x.siteFirst[p] = static_cast<uint8_t>((4 * q) & 127);
    x.siteSecond[p] = static_cast<uint8_t>((4 * q + 2) & 127);
    x.quarter[p] = static_cast<uint8_t>(8 * (p / 4) + p % 4);
    if (q >= 32) x.upperPixels |= uint64_t{1} << p;
  }
  return x;
}
constexpr Indices8 kIndices8 = MakeIndices8();

// 64 byte lookups into a 256-byte table: entries 0-127 and 128-255 each by
// one permute, chosen by index bit 7 (`high`).
PIXPACK_AVX512 inline __m512i Lookup256(const uint8_t* t, __m512i idx, __mmask64 high) {
  const __m512i lower = _mm512_permutex2var_epi8(_mm512_load_si512(t), idx, _mm512_load_si512(t + 64));
  const __m512i upper = _mm512_permutex2var_epi8(_mm512_load_si512(t + 128), idx, _mm512_load_si512(t + 192));
  return _mm512_mask_blend_epi8(high, lower, upper);
}

// A byte pair (a, b) in every 16-bit lane, a first.
PIXPACK_AVX512 inline __m512i BytePair(int8_t a, int8_t b) {
  return _mm512_set1_epi16(static_cast<int16_t>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b) << 8));
}
// (a + b) >> 3 in 16-bit lanes.
PIXPACK_AVX512 inline __m512i SumShift(__m512i a, __m512i b) {
  return _mm512_srai_epi16(_mm512_add_epi16(a, b), 3);
}

struct Kernel8 {
  const Tables8* t;
  __m512i yIdx, siteIdx, cbIdx, crIdx;
  __m512i blueF, redF, greenF, greenHigh, redOffset;
  __m512i one, opaque, beyond;
  // half and quarter width
  __m512i siteY, siteCb, siteCr, quarterIdx;
  __mmask64 upperPixels;
};

PIXPACK_AVX512 inline Kernel8 MakeKernel8(const Tables8& t, bool cbFirst) {
  const Indices8& x = kIndices8;
  // the first chroma of a group is Cb in order 0, Cr in order 1
  return Kernel8{&t,
                 _mm512_load_si512(x.y),
                 _mm512_load_si512(x.sites),
                 _mm512_load_si512(cbFirst ? x.first : x.second),
                 _mm512_load_si512(cbFirst ? x.second : x.first),
                 BytePair(t.cCbB, 1),
                 BytePair(t.cCrR, 1),
                 BytePair(t.cCbG, t.cCrG),
                 _mm512_set1_epi8(t.greenHigh),
                 _mm512_set1_epi16(t.redOffset),
                 _mm512_set1_epi8(1),
                 _mm512_set1_epi8(-1),
                 _mm512_set1_epi8(static_cast<char>(128)),
                 _mm512_load_si512(x.siteY),
                 _mm512_load_si512(cbFirst ? x.siteFirst : x.siteSecond),
                 _mm512_load_si512(cbFirst ? x.siteSecond : x.siteFirst),
                 _mm512_load_si512(x.quarter),
                 x.upperPixels};
}

// N steps of 64 pixels (32 pairs, 128 source bytes from g, 256 bytes out to d),
// written stage by stage across the steps so that their long dependency
// chains overlap. A step reads the pair after its last; with Final, the last
// step's pair after is the 128 the reference averages the line's last pair
// with, and its last 64 bytes are stored under lastMask.
template <int N, bool Final>
__attribute__((always_inline)) PIXPACK_AVX512 inline void ConvertStore8(const Kernel8& k,
                                                                        const __m512i (&y)[N],
                                                                        const __m512i (&cb)[N],
                                                                        const __m512i (&cr)[N], uint8_t* d,
                                                                        __mmask64 lastMask) {
  const Tables8& t = *k.t;
  __mmask64 yHigh[N], cbHigh[N], crHigh[N];
  for (int j = 0; j < N; ++j) {
    yHigh[j] = _mm512_movepi8_mask(y[j]);
    cbHigh[j] = _mm512_movepi8_mask(cb[j]);
    crHigh[j] = _mm512_movepi8_mask(cr[j]);
  }
  __m512i fb[N], fr[N], fg[N];
  for (int j = 0; j < N; ++j) {
    fb[j] = Lookup256(t.cbB, cb[j], cbHigh[j]);
    fr[j] = Lookup256(t.crR, cr[j], crHigh[j]);
    fg[j] = _mm512_add_epi8(Lookup256(t.cbG, cb[j], cbHigh[j]), Lookup256(t.crG, cr[j], crHigh[j]));
  }
  for (int j = 0; j < N; ++j) {
    const __m512i yl = Lookup256(t.yLo, y[j], yHigh[j]), yh = Lookup256(t.yHi, y[j], yHigh[j]);
    const __m512i y0 = _mm512_unpacklo_epi8(yl, yh), y1 = _mm512_unpackhi_epi8(yl, yh);
    const __m512i b0 = SumShift(y0, _mm512_maddubs_epi16(_mm512_unpacklo_epi8(cb[j], fb[j]), k.blueF));
    const __m512i b1 = SumShift(y1, _mm512_maddubs_epi16(_mm512_unpackhi_epi8(cb[j], fb[j]), k.blueF));
    const __m512i r0 = SumShift(_mm512_add_epi16(y0, k.redOffset),
                                _mm512_maddubs_epi16(_mm512_unpacklo_epi8(cr[j], fr[j]), k.redF));
    const __m512i r1 = SumShift(_mm512_add_epi16(y1, k.redOffset),
                                _mm512_maddubs_epi16(_mm512_unpackhi_epi8(cr[j], fr[j]), k.redF));
    const __m512i g0 = SumShift(_mm512_add_epi16(y0, _mm512_unpacklo_epi8(fg[j], k.greenHigh)),
                                _mm512_maddubs_epi16(_mm512_unpacklo_epi8(cb[j], cr[j]), k.greenF));
    const __m512i g1 = SumShift(_mm512_add_epi16(y1, _mm512_unpackhi_epi8(fg[j], k.greenHigh)),
                                _mm512_maddubs_epi16(_mm512_unpackhi_epi8(cb[j], cr[j]), k.greenF));
    const __m512i blue = _mm512_packus_epi16(b0, b1), green = _mm512_packus_epi16(g0, g1),
                  red = _mm512_packus_epi16(r0, r1);
    const __m512i bgLo = _mm512_unpacklo_epi8(blue, green), bgHi = _mm512_unpackhi_epi8(blue, green);
    const __m512i raLo = _mm512_unpacklo_epi8(red, k.opaque), raHi = _mm512_unpackhi_epi8(red, k.opaque);
    uint8_t* o = d + 256 * j;
    _mm512_storeu_si512(o, _mm512_unpacklo_epi16(bgLo, raLo));
    _mm512_storeu_si512(o + 64, _mm512_unpackhi_epi16(bgLo, raLo));
    _mm512_storeu_si512(o + 128, _mm512_unpacklo_epi16(bgHi, raHi));
    if (Final && j == N - 1)
      _mm512_mask_storeu_epi8(o + 192, lastMask, _mm512_unpackhi_epi16(bgHi, raHi));
    else
      _mm512_storeu_si512(o + 192, _mm512_unpackhi_epi16(bgHi, raHi));
  }
}

template <int N, bool Final>
__attribute__((always_inline)) PIXPACK_AVX512 inline void Steps8(const Kernel8& k, const uint8_t* g,
                                                                 uint8_t* d, __mmask64 lastMask) {
  const __mmask64 all = ~__mmask64{0};
  __m512i y[N], cb[N], cr[N];
  for (int j = 0; j < N; ++j) {
    const uint8_t* s = g + 128 * j;
    const __m512i c0 = _mm512_loadu_si512(s), c1 = _mm512_loadu_si512(s + 64);
    const __m512i n1 =
        Final && j == N - 1 ? _mm512_mask_loadu_epi8(k.beyond, all >> 4, s + 68) : _mm512_loadu_si512(s + 68);
    const __m512i sites = _mm512_permutex2var_epi8(c0, k.siteIdx, c1);
    const __m512i next = _mm512_permutex2var_epi8(_mm512_loadu_si512(s + 4), k.siteIdx, n1);
    // floor((a + b) / 2): the rounded-up mean less the odd bit
    const __m512i means =
        _mm512_sub_epi8(_mm512_avg_epu8(sites, next), _mm512_ternarylogic_epi32(sites, next, k.one, 0x28));
    y[j] = _mm512_permutex2var_epi8(c0, k.yIdx, c1);
    cb[j] = _mm512_permutex2var_epi8(sites, k.cbIdx, means);
    cr[j] = _mm512_permutex2var_epi8(sites, k.crIdx, means);
  }
  ConvertStore8<N, Final>(k, y, cb, cr, d, lastMask);
}

// N steps of 64 pixels at half or quarter width: each pixel is the first of
// its pair (or of every other pair), with that pair's chroma as it is; 4 or 8
// source bytes per pixel, 256 bytes out per step.
template <int N, int Step>
__attribute__((always_inline)) PIXPACK_AVX512 inline void SiteSteps8(const Kernel8& k, const uint8_t* g,
                                                                     uint8_t* d) {
  __m512i y[N], cb[N], cr[N];
  for (int j = 0; j < N; ++j) {
    const uint8_t* s = g + 64 * Step * j;
    __m512i c[4];  // 64 groups of four bytes (Cb Y0 Cr Y1 or Cr Y0 Cb Y1)
    for (int i = 0; i < 4; ++i) {
      if (Step == 4) {
        c[i] = _mm512_loadu_si512(s + 64 * i);
      } else {
        // the first four of every eight bytes
        c[i] = _mm512_permutex2var_epi8(_mm512_loadu_si512(s + 128 * i), k.quarterIdx,
                                        _mm512_loadu_si512(s + 128 * i + 64));
      }
    }
    y[j] = _mm512_mask_blend_epi8(k.upperPixels, _mm512_permutex2var_epi8(c[0], k.siteY, c[1]),
                                  _mm512_permutex2var_epi8(c[2], k.siteY, c[3]));
    cb[j] = _mm512_mask_blend_epi8(k.upperPixels, _mm512_permutex2var_epi8(c[0], k.siteCb, c[1]),
                                   _mm512_permutex2var_epi8(c[2], k.siteCb, c[3]));
    cr[j] = _mm512_mask_blend_epi8(k.upperPixels, _mm512_permutex2var_epi8(c[0], k.siteCr, c[1]),
                                   _mm512_permutex2var_epi8(c[2], k.siteCr, c[3]));
  }
  ConvertStore8<N, false>(k, y, cb, cr, d, 0);
}

// The steps of a full-width line of at least 32 pairs: N at a time while the
// pair after them exists, then N ending at the line's last pair (overlapping
// the ones before, whose bytes they write again unchanged); an odd width
// leaves the last pair's second pixel unwritten.
template <int N>
PIXPACK_AVX512 void FullLineSteps8(const Kernel8& k, const Line8& l) {
  size_t p = 0;
  for (; p + 32 * N + 1 <= l.pairs; p += 32 * N) Steps8<N, false>(k, l.src + 4 * p, l.dst + 8 * p, 0);
  p = l.pairs - 32 * N;
  const __mmask64 all = ~__mmask64{0};
  Steps8<N, true>(k, l.src + 4 * p, l.dst + 8 * p, l.pixels & 1 ? all >> 4 : all);
}

// The steps of a half- or quarter-width line of at least 64 pixels, N at a
// time, the last ones ending at its last pixel.
template <int N, int Step>
PIXPACK_AVX512 void SiteLineSteps8(const Kernel8& k, const Line8& l) {
  size_t p = 0;
  for (; p + 64 * N < l.pixels; p += 64 * N) SiteSteps8<N, Step>(k, l.src + Step * p, l.dst + 4 * p);
  p = l.pixels - 64 * N;
  SiteSteps8<N, Step>(k, l.src + Step * p, l.dst + 4 * p);
}

// A line, whole; false for a line this path does not take.
PIXPACK_AVX512 bool LineAvx512(const Line8& l) {
  if (!l.full) {
    if (l.pixels < 64) return false;
    const Tables8& t = Split8();
    if (!t.exact) return false;
    const Kernel8 k = MakeKernel8(t, l.cbPos == 0);
    if (l.step == 4)
      l.pixels >= 192 ? SiteLineSteps8<3, 4>(k, l) : SiteLineSteps8<1, 4>(k, l);
    else
      l.pixels >= 192 ? SiteLineSteps8<3, 8>(k, l) : SiteLineSteps8<1, 8>(k, l);
    return true;
  }
  if (l.pairs < 32) return false;
  const Tables8& t = Split8();
  if (!t.exact) return false;
  const Kernel8 k = MakeKernel8(t, l.cbPos == 0);
  if (l.pairs >= 96)
    FullLineSteps8<3>(k, l);
  else
    FullLineSteps8<1>(k, l);
  return true;
}
}  // namespace

bool Decode8Avx512TablesExact() { return Split8().exact; }

void Decode8(Isa isa, int order, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
             unsigned long scale) {
  const Line8 l = Plan(order, src, dst, width, scale);
  if (isa == Isa::Reference) {
    ReferencePairs(l, 0);
    return;
  }
  if (isa == Isa::Avx512 && LineAvx512(l)) return;
  LanePairs(l);
}

}  // namespace pixpack

using pixpack::ActiveIsa;

void DecompressStrip8Bit2VUY(char* source, void* destination, unsigned long outputKind,
                             unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                             unsigned long scaleFlags) {
  pixpack::Decode8(ActiveIsa(), 0, reinterpret_cast<const uint8_t*>(source),
                   static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}

void DecompressStrip8BitVUY(char* source, void* destination, unsigned long outputKind,
                            unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                            unsigned long scaleFlags) {
  pixpack::Decode8(ActiveIsa(), 1, reinterpret_cast<const uint8_t*>(source),
                   static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}

void DecompressStrip8Bit(char* source, void* destination, unsigned long outputKind,
                         unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                         unsigned long scaleFlags) {
  pixpack::Decode8(ActiveIsa(), 1, reinterpret_cast<const uint8_t*>(source),
                   static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}
