// V210 encoder: 32-bit RGB pixels to 16-byte groups of 6 pixels, computed in
// double precision per pixel. A line is written whole: ceil(width / 48) x 128
// bytes, pixels past the end of the line repeating its last pixel.
#include "intrinsics.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Pixpack.h"
#include "convert_common.h"

namespace pixpack {
namespace {

struct LineEnc {
  const uint8_t* src;
  uint8_t* dst;
  size_t width;
  size_t groups;  // whole line
  int r, g, b;    // component byte offsets in a source pixel
  int record;
};

inline int Clamp10(int v) { return v < 0 ? 0 : (v > 1023 ? 1023 : v); }

inline const uint8_t* PixelPtr(const LineEnc& l, size_t i) {
  return l.src + 4 * (i < l.width ? i : l.width - 1);
}

// ((R x c0 + G x c1) + B x c2) x 4 + offset + 0.5, cut toward zero; the
// products are the tables' (the same doubles as multiplying here).
inline int Term(const double (*prod)[256], int first, int r, int g, int b, double offset) {
  const double x = ((prod[first][r] + prod[first + 1][g]) + prod[first + 2][b]) * 4.0;
  return Clamp10(static_cast<int>(x + offset + 0.5));
}

inline uint32_t Pack3(int a, int b, int c) {
  return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 10) | (static_cast<uint32_t>(c) << 20);
}

inline void StoreWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

// One site's chroma: F = (P + ((P + N) >> 1)) >> 1 per component, N the pixel
// two to the right or the site's own pixel at the end of the line.
inline void SiteChroma(const LineEnc& l, size_t j, int& cb, int& cr) {
  const double(*prod)[256] = GetTables().v210Products[l.record];
  const uint8_t* p = PixelPtr(l, j);
  const uint8_t* n = j + 2 <= l.width - 1 ? PixelPtr(l, j + 2) : p;
  const int fr = (p[l.r] + ((p[l.r] + n[l.r]) >> 1)) >> 1;
  const int fg = (p[l.g] + ((p[l.g] + n[l.g]) >> 1)) >> 1;
  const int fb = (p[l.b] + ((p[l.b] + n[l.b]) >> 1)) >> 1;
  cb = Term(prod, 3, fr, fg, fb, 512.0);
  cr = Term(prod, 6, fr, fg, fb, 512.0);
}

inline int PixelLuma(const LineEnc& l, size_t i) {
  const double(*prod)[256] = GetTables().v210Products[l.record];
  const uint8_t* p = PixelPtr(l, i);
  return Term(prod, 0, p[l.r], p[l.g], p[l.b], kV210Matrices[l.record].yOffset);
}

void ReferenceGroups(const LineEnc& l, size_t from, uint16_t* ys, uint16_t* cbs, uint16_t* crs) {
  for (size_t gi = from; gi < l.groups; ++gi) {
    int y[6], cb[3], cr[3];
    for (int k = 0; k < 6; ++k) y[k] = PixelLuma(l, 6 * gi + k);
    for (int k = 0; k < 3; ++k) SiteChroma(l, 6 * gi + 2 * k, cb[k], cr[k]);
    if (ys) {
      for (int k = 0; k < 6; ++k) ys[6 * gi + k] = static_cast<uint16_t>(y[k]);
      for (int k = 0; k < 3; ++k)
        cbs[3 * gi + k] = static_cast<uint16_t>(cb[k]), crs[3 * gi + k] = static_cast<uint16_t>(cr[k]);
      continue;
    }
    uint8_t* o = l.dst + 16 * gi;
    StoreWord(o, Pack3(cb[0], y[0], cr[0]));
    StoreWord(o + 4, Pack3(y[1], cb[1], y[2]));
    StoreWord(o + 8, Pack3(cr[1], y[3], cb[2]));
    StoreWord(o + 12, Pack3(y[4], cr[2], y[5]));
  }
}

// AVX2: eight groups (48 pixels, 24 chroma sites) at a time in single
// precision, 8 lanes, as three fused multiply-adds on factors taken four times
// (exact in single precision) from the offset plus one half. The
// single-precision value lies within 2.5e-4 of the double one (the factors'
// rounding, at most 2^-24 of 4 x 255 x their sum, and three roundings of
// values below 2048, each at most 2^-14), so wherever it is more than kNear
// from an integer both cut to the same integer; the few lanes nearer than that
// are recomputed in double.
constexpr float kNear = 1.0f / 1024.0f;

__attribute__((target("avx2,fma"))) inline __m256 TermPs(__m256i r, __m256i g, __m256i b, const float* c4,
                                                         float offset) {
  const __m256 x = _mm256_fmadd_ps(_mm256_cvtepi32_ps(r), _mm256_set1_ps(c4[0]), _mm256_set1_ps(offset));
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(b), _mm256_set1_ps(c4[2]),
                         _mm256_fmadd_ps(_mm256_cvtepi32_ps(g), _mm256_set1_ps(c4[1]), x));
}

// Stores the cut and clamped samples; returns a bit per lane too near an integer.
__attribute__((target("avx2,fma"))) inline int StoreSamples(__m256 t, int32_t* out) {
  const __m256 dist =
      _mm256_andnot_ps(_mm256_set1_ps(-0.0f),
                       _mm256_sub_ps(t, _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
  const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(t), _mm256_setzero_si256()),
                                     _mm256_set1_epi32(1023));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  return _mm256_movemask_ps(_mm256_cmp_ps(dist, _mm256_set1_ps(kNear), _CMP_LT_OQ));
}

__attribute__((target("avx2,fma"))) inline __m256i Channel8(__m256i px, int byteOffset) {
  return _mm256_and_si256(_mm256_srl_epi32(px, _mm_cvtsi32_si128(8 * byteOffset)), _mm256_set1_epi32(0xFF));
}

// Pixels i, i + 2, ..., i + 14 of the source.
__attribute__((target("avx2,fma"))) inline __m256i EvenPixels8(const uint8_t* p) {
  const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
  const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // 0 2 8 10 | 4 6 12 14
  return _mm256_permute4x64_epi64(_mm256_castps_si256(e), _MM_SHUFFLE(3, 1, 2, 0));
}

// Two groups' words from their samples: lane k of field f is the sample at
// bits 10f of word k. Luma comes from y[0..7] or (lanes marked) y[4..11].
struct PackField {
  int32_t yIdx[8], cIdx[8];
  int fromYHigh, fromCb, fromCr;  // lane masks
};
// Word k: fields a | b << 10 | c << 20.
//   a: Cb0 Y1 Cr1 Y4 Cb3 Y7 Cr4 Y10   b: Y0 Cb1 Y3 Cr2 Y6 Cb4 Y9 Cr5   c: Cr0 Y2 Cb2 Y5 Cr3 Y8 Cb5 Y11
constexpr PackField kPack[3] = {
    {{0, 1, 0, 4, 0, 7, 0, 6}, {0, 0, 1, 0, 3, 0, 4, 0}, 0x80, 0x11, 0x44},
    {{0, 0, 3, 0, 6, 0, 5, 0}, {0, 1, 0, 2, 0, 4, 0, 5}, 0x40, 0x22, 0x88},
    {{0, 2, 0, 5, 0, 4, 0, 7}, {0, 0, 2, 0, 3, 0, 5, 0}, 0xA0, 0x44, 0x11},
};

template <int F>
__attribute__((target("avx2,fma"))) inline __m256i PackFieldOf(__m256i yLow, __m256i yHigh, __m256i cb,
                                                               __m256i cr) {
  const PackField& f = kPack[F];
  // The blend masks as named constants: unoptimised builds take the
  // intrinsics' immediates only from constant expressions they can fold.
  constexpr int kFromYHigh = kPack[F].fromYHigh, kFromCb = kPack[F].fromCb, kFromCr = kPack[F].fromCr;
  const __m256i yi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.yIdx));
  const __m256i ci = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.cIdx));
  const __m256i yv = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(yLow, yi),
                                        _mm256_permutevar8x32_epi32(yHigh, yi), kFromYHigh);
  const __m256i withCb = _mm256_blend_epi32(yv, _mm256_permutevar8x32_epi32(cb, ci), kFromCb);
  return _mm256_blend_epi32(withCb, _mm256_permutevar8x32_epi32(cr, ci), kFromCr);
}

__attribute__((target("avx2,fma"))) inline void PackTwoGroups(uint8_t* out, const int32_t* y,
                                                              const int32_t* cb, const int32_t* cr) {
  const __m256i yLow = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i yHigh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 4));
  const __m256i cbv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb));
  const __m256i crv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr));
  const __m256i words =
      _mm256_or_si256(PackFieldOf<0>(yLow, yHigh, cbv, crv),
                      _mm256_or_si256(_mm256_slli_epi32(PackFieldOf<1>(yLow, yHigh, cbv, crv), 10),
                                      _mm256_slli_epi32(PackFieldOf<2>(yLow, yHigh, cbv, crv), 20)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words);
}

// Block b covers pixels 48b .. 48b + 47 (first = 48b), reads its pixels from s
// (50 of them: the last site's neighbour is pixel 48, and the loads reach 49)
// and writes its eight groups to o.
__attribute__((target("avx2,fma"))) void BlockAvx2(const LineEnc& l, const uint8_t* s, size_t first,
                                                   uint8_t* o, const float* c, float yOffset) {
  alignas(32) int32_t y[48], cb[32], cr[32];  // chroma padded for the packing loads
  for (int q = 0; q < 6; ++q) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * q));
    int hits =
        StoreSamples(TermPs(Channel8(px, l.r), Channel8(px, l.g), Channel8(px, l.b), c, yOffset), y + 8 * q);
    for (; hits; hits &= hits - 1) {
      const int lane = __builtin_ctz(hits);
      y[8 * q + lane] = PixelLuma(l, first + 8 * q + lane);
    }
  }
  for (int q = 0; q < 3; ++q) {
    const __m256i p = EvenPixels8(s + 64 * q);
    const __m256i n = EvenPixels8(s + 64 * q + 8);
    __m256i f[3];
    const int offs[3] = {l.r, l.g, l.b};
    for (int k = 0; k < 3; ++k) {
      const __m256i pc = Channel8(p, offs[k]), nc = Channel8(n, offs[k]);
      f[k] = _mm256_srai_epi32(_mm256_add_epi32(pc, _mm256_srai_epi32(_mm256_add_epi32(pc, nc), 1)), 1);
    }
    const int hits = StoreSamples(TermPs(f[0], f[1], f[2], c + 3, 512.5f), cb + 8 * q) |
                     StoreSamples(TermPs(f[0], f[1], f[2], c + 6, 512.5f), cr + 8 * q);
    for (int rest = hits; rest; rest &= rest - 1) {
      const int lane = __builtin_ctz(rest);
      int b, r;
      SiteChroma(l, first + 16 * q + 2 * lane, b, r);
      cb[8 * q + lane] = b;
      cr[8 * q + lane] = r;
    }
  }
  // At the end of the line the copy below repeats the last pixel, but the one
  // site with its own pixel as neighbour (the second-to-last pixel of an even
  // width) is not such a copy: that site is taken from the line.
  if (first + 50 > l.width && l.width >= 2 && l.width % 2 == 0 && l.width - 2 >= first) {
    const size_t k = (l.width - 2 - first) / 2;
    if (k < 24) {
      int b, r;
      SiteChroma(l, l.width - 2, b, r);
      cb[k] = b;
      cr[k] = r;
    }
  }
  for (int j = 0; j < 4; ++j) PackTwoGroups(o + 32 * j, y + 12 * j, cb + 6 * j, cr + 6 * j);
}

// The whole line: blocks with all 50 pixels in the line read it in place; the
// last ones read a copy that repeats the line's last pixel (as the line is
// padded when written).
__attribute__((target("avx2,fma"))) size_t BulkAvx2(const LineEnc& l) {
  const V210Matrix& m = kV210Matrices[l.record];
  float c[9];
  for (int i = 0; i < 9; ++i) c[i] = static_cast<float>(m.c[i]) * 4.0f;
  const float yOffset = static_cast<float>(m.yOffset) + 0.5f;
  const size_t blocks = l.groups / 8;
  for (size_t bk = 0; bk < blocks; ++bk) {
    const size_t first = 48 * bk;
    if (first + 50 <= l.width) {
      BlockAvx2(l, l.src + 4 * first, first, l.dst + 128 * bk, c, yOffset);
    } else {
      alignas(32) uint8_t copy[4 * 50];
      for (size_t i = 0; i < 50; ++i) std::memcpy(copy + 4 * i, PixelPtr(l, first + i), 4);
      BlockAvx2(l, copy, first, l.dst + 128 * bk, c, yOffset);
    }
  }
  return 8 * blocks;
}

// ---- AVX-512 ----
// Sixteen samples per op in 32-bit integer lanes, no conversions: a sample is
// the dot product of the pixel's four bytes with four signed 24-bit
// coefficients, C = round(4 c 2^S), as three byte dot products (vpdpbusd) on
// the high, middle and low coefficient bytes with the accumulator shifted
// left by 8 in between. The offset O needs no shifting in: the alpha byte is
// set to 255 as the pixels are loaded, and its three coefficient bytes give
// 255 K (K = -257 O modulo 2^16, the rest a multiple of 2^16 that starts the
// accumulator), so N = sum(v C) + O is exact modulo 2^32, and
//   A = N / 2^S - B = X + e + t,  X = 4 (c0 r + c1 g + c2 b) + offset + 0.5
// (X with the reference's double coefficients c, taken exactly), with
// e = sum(v (C / 2^S - 4 c)) in [Elo, Ehi] over v in [0, 255] (each term at
// most 255 x 2^-(S+1); the bounds are computed per form, exactly), t a
// constant shift chosen below, and B a bias (0, or 16 where the record's
// chroma reaches below 0 or above 1023) keeping N in [0, 2^32). S is 22 where
// the coefficients (below 2^23) and the samples (below 2^10) allow, else 21.
// A lane is near when the fraction of A is below W, a power of two from
// 2^-16 to 2^-12, the smallest that leaves room for t (N's fraction bits from
// log2(W 2^S) up all zero: one vptestmd). Elsewhere A lies in [k + W, k + 1),
// so X lies in [k + W - t - Ehi, k + 1 - t - Elo]; with t in
// [eps - Elo, W - Ehi - eps], eps = 2^-S, X is at least eps inside (k, k + 1).
// The reference's double sum lies within 1e-11 of X (three products below
// 256, two sums, the exact x 4 and two sums below 4096, each rounded to
// 2^-53 relative), so it cuts to k too, and the sample is k clamped (a
// negative k and a value in (-1, 0) both give 0). Near lanes (a W share of
// random samples, and every exact tie) are recomputed as the reference
// computes them: the iteration runs again (about 1% to 2% of iterations on
// random or smooth pictures), the same double operations in the same order
// on the lanes of each register that has any (the products double(v) x c are
// the tables' values, each operation is correctly rounded and none is
// fused), put back as (value + B) 2^S.
//
// Pixels are loaded with R, G and B complemented (v' = 255 - v) and the alpha
// byte 255, in one ternary logic op; every dot product takes v' with its
// coefficients negated and 255 sum(C) added to the offset. Chroma uses the
// site's filtered pixel F. With complements, ~floor((a + b) / 2) = avg(~a, ~b)
// (vpavgb rounds up), so ~F = avg(~P, avg(~P, ~N)) in two byte averages (the
// alpha byte stays 255).
//
// An iteration covers 96 pixels (two 48-pixel blocks, 256 bytes): six luma and
// three times two chroma dot products, the samples' high words picked into
// words (luma 32 per register; chroma Cb Cr interleaved, 16 sites), then each
// 16-word output register takes its 48 stream words (Cb Y Cr Y ...) in two
// word permutes as (a, b) pairs and c << 16, and a + 1024 b + (c << 20) in one
// vpdpwssd. The line's end reads only its own pixels (masked loads), the rest
// repeating the last pixel, with the one site whose neighbour is itself (the
// second-to-last pixel of an even width) given its own pixel.
#define PIXPACK_V210_512 __attribute__((target(PIXPACK_AVX512_TARGET ",avx512vnni")))

struct Form512 {
  uint32_t h, m, l;  // coefficient bytes, in source byte order (the alpha byte's: the offset's)
  uint32_t o2;       // the offset's rest, over 2^16 (initial accumulator)
  uint32_t near;     // fraction bits that are all zero in a near lane
};

struct Consts512 {
  Form512 y, cb, cr;
  int chromaBits;  // S of the chroma forms (luma: 21)
  bool clampChroma;
  bool ok;
};

constexpr int kLumaBits = 21;

// Builds one form with S = fracBits; false if the coefficients or the error
// bound do not fit.
bool BuildForm(const double* c, double offset, double bias, bool negate, const int (&pos)[3], int fracBits,
               Form512& f) {
  const double scale = std::ldexp(1.0, fracBits);
  long long coef[3];
  double elo = 0, ehi = 0;  // in 2^-S units, over v in [0, 255]
  for (int i = 0; i < 3; ++i) {
    const double exact = 4.0 * c[i] * scale;  // a power-of-two multiple: exact
    coef[i] = std::llround(exact);
    const double d = static_cast<double>(coef[i]) - exact;  // exact (Sterbenz)
    (d < 0 ? elo : ehi) += 255.0 * d;
  }
  // t (in units) in [1 - elo, W - ehi - 1]: eps = one unit; the smallest W that leaves room.
  const long long t = static_cast<long long>(std::ceil(1.0 - elo));
  int nearBits = fracBits - 16;
  while (static_cast<double>(t) > std::ldexp(1.0, nearBits) - ehi - 1.0)
    if (++nearBits > fracBits - 12) return false;
  long long o = std::llround((offset + 0.5 + bias) * scale) + t;  // (offset + 0.5 + bias) 2^S is an integer
  uint32_t bytes[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    long long x = negate ? -coef[i] : coef[i];
    if (negate) o += 255 * coef[i];
    const int lo = static_cast<int8_t>(x & 255);
    x = (x - lo) / 256;
    const int mid = static_cast<int8_t>(x & 255);
    x = (x - mid) / 256;
    if (x < -128 || x > 127) return false;
    const int digit[3] = {static_cast<int>(x), mid, lo};
    for (int k = 0; k < 3; ++k)
      bytes[k] |= static_cast<uint32_t>(static_cast<uint8_t>(digit[k])) << (8 * pos[i]);
  }
  // The alpha byte is 255 in every pixel the dot product sees, so its three
  // digits add 255 K, K = 65536 a2 + 256 a1 + a0: K = -257 o (the inverse of
  // 255 modulo 2^16) reduced to [-32768, 32768) makes o - 255 K a multiple of
  // 2^16, the initial accumulator's part.
  const int alpha = 6 - pos[0] - pos[1] - pos[2];
  long long kk = (-257 * (o & 0xFFFF)) & 0xFFFF;
  if (kk >= 32768) kk -= 65536;
  const long long ohi = (o - 255 * kk) / 65536;  // exact
  {
    long long x = kk;
    const int a0 = static_cast<int8_t>(x & 255);
    x = (x - a0) / 256;
    const int a1 = static_cast<int8_t>(x & 255);
    x = (x - a1) / 256;  // -1, 0 or 1
    const int digit[3] = {static_cast<int>(x), a1, a0};
    for (int k = 0; k < 3; ++k)
      bytes[k] |= static_cast<uint32_t>(static_cast<uint8_t>(digit[k])) << (8 * alpha);
  }
  f.h = bytes[0], f.m = bytes[1], f.l = bytes[2];
  f.o2 = static_cast<uint32_t>(static_cast<unsigned long long>(ohi));
  f.near = ((1u << fracBits) - 1) & ~((1u << nearBits) - 1);
  return true;
}

Consts512 BuildConsts(int record, int kind) {
  const V210Matrix& m = kV210Matrices[record];
  const int pos[3] = {kind == 4 ? 2 : 1, kind == 4 ? 1 : 2, kind == 4 ? 0 : 3};  // R, G, B bytes
  auto range = [&](int first, double offset, double& lo, double& hi) {
    lo = hi = offset + 0.5;
    for (int i = 0; i < 3; ++i) (m.c[first + i] < 0 ? lo : hi) += 4.0 * 255.0 * m.c[first + i];
  };
  Consts512 k{};
  double lo, hi;
  range(0, m.yOffset, lo, hi);
  if (lo < 0.01 || hi > 1023.0) return k;  // luma is taken unclamped
  double clo, chi;
  range(3, 512.0, clo, chi);
  range(6, 512.0, lo, hi);
  clo = std::min(clo, lo), chi = std::max(chi, hi);
  k.clampChroma = clo < 0.01 || chi > 1023.0;
  const double bias = k.clampChroma ? 16.0 : 0.0;
  if (clo + bias < 0.01 || chi + bias > 2047.0) return k;
  auto chroma = [&](int bits) {
    return BuildForm(m.c + 3, 512.0, bias, true, pos, bits, k.cb) &&
           BuildForm(m.c + 6, 512.0, bias, true, pos, bits, k.cr);
  };
  k.chromaBits = chi + bias < 1023.0 && chroma(22) ? 22 : 21;
  k.ok = BuildForm(m.c, m.yOffset, 0.0, true, pos, kLumaBits, k.y) && (k.chromaBits == 22 || chroma(21));
  return k;
}

bool Avx512EncoderUsable() {
  static const bool usable = IsaSupported(Isa::Avx512) && __builtin_cpu_supports("avx512vnni");
  return usable;
}

struct Regs512 {
  __m512i y[5], cb[5], cr[5];  // h, m, l, o2, near
  __m512i alphaOnes;           // the alpha byte's bits
  __m512i even, yHigh, cInter, packAB0, packC0, packAB8, packC8, madd, sixteen, max10;
  __m128i chromaShift;  // of the chroma words: S - 16
  // For the exact recompute: channel shifts (R, G, B), the record.
  __m128i shift[3];
  const V210Matrix* matrix;
  int chromaBias, chromaBits;
};

PIXPACK_V210_512 inline void LoadForm(const Form512& f, __m512i* r) {
  const uint32_t v[5] = {f.h, f.m, f.l, f.o2, f.near};
  for (int i = 0; i < 5; ++i) r[i] = _mm512_set1_epi32(static_cast<int>(v[i]));
}

PIXPACK_V210_512 Regs512 MakeRegs(const Consts512& k, int record, int kind) {
  Regs512 r;
  LoadForm(k.y, r.y);
  LoadForm(k.cb, r.cb);
  LoadForm(k.cr, r.cr);
  alignas(64) int32_t even[16];
  alignas(64) int16_t yHigh[32], cInter[32], ab0[32], c0[32], ab8[32], c8[32];
  for (int i = 0; i < 16; ++i) even[i] = 2 * i;
  for (int i = 0; i < 32; ++i) {
    yHigh[i] = static_cast<int16_t>(2 * i + 1);
    cInter[i] = static_cast<int16_t>(i % 2 ? 32 + 2 * (i / 2) + 1 : 2 * (i / 2) + 1);
  }
  // Stream word w of a 24-pixel window starting at pixel o of (luma words,
  // chroma words): odd w is luma o + (w - 1) / 2, even w chroma word o + w / 2.
  auto stream = [](int w, int o) { return static_cast<int16_t>(w % 2 ? o + (w - 1) / 2 : 32 + o + w / 2); };
  for (int j = 0; j < 16; ++j) {
    ab0[2 * j] = stream(3 * j, 0), ab0[2 * j + 1] = stream(3 * j + 1, 0);
    ab8[2 * j] = stream(3 * j, 8), ab8[2 * j + 1] = stream(3 * j + 1, 8);
    c0[2 * j] = 0, c0[2 * j + 1] = stream(3 * j + 2, 0);
    c8[2 * j] = 0, c8[2 * j + 1] = stream(3 * j + 2, 8);
  }
  r.even = _mm512_load_si512(even);
  r.yHigh = _mm512_load_si512(yHigh);
  r.cInter = _mm512_load_si512(cInter);
  r.packAB0 = _mm512_load_si512(ab0);
  r.packC0 = _mm512_load_si512(c0);
  r.packAB8 = _mm512_load_si512(ab8);
  r.packC8 = _mm512_load_si512(c8);
  r.madd = _mm512_set1_epi32((1024 << 16) | 1);
  const uint32_t alphaByte = 255u << (8 * (kind == 4 ? 3 : 0));
  r.alphaOnes = _mm512_set1_epi32(static_cast<int>(alphaByte));
  r.sixteen = _mm512_set1_epi16(16);
  r.max10 = _mm512_set1_epi16(1023);
  r.chromaShift = _mm_cvtsi32_si128(k.chromaBits - 16);
  r.shift[0] = _mm_cvtsi32_si128(8 * (kind == 4 ? 2 : 1));
  r.shift[1] = _mm_cvtsi32_si128(8 * (kind == 4 ? 1 : 2));
  r.shift[2] = _mm_cvtsi32_si128(8 * (kind == 4 ? 0 : 3));
  r.matrix = &kV210Matrices[record];
  r.chromaBias = k.clampChroma ? 16 : 0;
  r.chromaBits = k.chromaBits;
  return r;
}

PIXPACK_V210_512 inline __attribute__((always_inline)) __m512i Dot512(__m512i px, const __m512i* f) {
  __m512i a = _mm512_dpbusd_epi32(f[3], px, f[0]);
  a = _mm512_slli_epi32(a, 8);
  a = _mm512_dpbusd_epi32(a, px, f[1]);
  a = _mm512_slli_epi32(a, 8);
  return _mm512_dpbusd_epi32(a, px, f[2]);
}

// R, G and B complemented, the alpha byte 255: alpha | ~v. The pixels are
// the first operand (the one overwritten), so they are loaded straight into
// the result register instead of a copy of the constant being made for each.
PIXPACK_V210_512 inline __attribute__((always_inline)) __m512i PreparePixels(__m512i v, __m512i alpha) {
  return _mm512_ternarylogic_epi32(v, alpha, alpha, 0xCF);
}

// The reference's samples for 8 pixels.
PIXPACK_V210_512 inline __m256i ExactHalf(__m256i r, __m256i g, __m256i b, const double* c, double offset) {
  constexpr int kCur = _MM_FROUND_CUR_DIRECTION;
  const __m512d pr = _mm512_mul_round_pd(_mm512_cvtepi32_pd(r), _mm512_set1_pd(c[0]), kCur);
  const __m512d pg = _mm512_mul_round_pd(_mm512_cvtepi32_pd(g), _mm512_set1_pd(c[1]), kCur);
  const __m512d pb = _mm512_mul_round_pd(_mm512_cvtepi32_pd(b), _mm512_set1_pd(c[2]), kCur);
  __m512d x = _mm512_add_round_pd(_mm512_add_round_pd(pr, pg, kCur), pb, kCur);
  x = _mm512_mul_round_pd(x, _mm512_set1_pd(4.0), kCur);
  x = _mm512_add_round_pd(_mm512_add_round_pd(x, _mm512_set1_pd(offset), kCur), _mm512_set1_pd(0.5), kCur);
  const __m256i v = _mm512_cvttpd_epi32(x);
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(1023));
}

// Lanes m of n replaced by the reference's samples of the pixels px (term
// `first` of the matrix), as (value + bias) << bits.
PIXPACK_V210_512 __attribute__((noinline, cold)) __m512i Exact512(const Regs512& r, __m512i n, __mmask16 m,
                                                                  __m512i px, int first, double offset,
                                                                  int bias, int bits) {
  const __m512i mask = _mm512_set1_epi32(255);
  const __m512i cr = _mm512_and_si512(_mm512_srl_epi32(px, r.shift[0]), mask);
  const __m512i cg = _mm512_and_si512(_mm512_srl_epi32(px, r.shift[1]), mask);
  const __m512i cb = _mm512_and_si512(_mm512_srl_epi32(px, r.shift[2]), mask);
  const double* c = r.matrix->c + first;
  const __m256i lo = ExactHalf(_mm512_castsi512_si256(cr), _mm512_castsi512_si256(cg),
                               _mm512_castsi512_si256(cb), c, offset);
  const __m256i hi = ExactHalf(_mm512_extracti64x4_epi64(cr, 1), _mm512_extracti64x4_epi64(cg, 1),
                               _mm512_extracti64x4_epi64(cb, 1), c, offset);
  const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  return _mm512_mask_mov_epi32(
      n, m, _mm512_sll_epi32(_mm512_add_epi32(v, _mm512_set1_epi32(bias)), _mm_cvtsi32_si128(bits)));
}

PIXPACK_V210_512 inline __attribute__((always_inline)) __m512i Pack512(__m512i yw, __m512i cw, __m512i ab,
                                                                       __m512i c, __m512i madd) {
  const __m512i pairs = _mm512_permutex2var_epi16(yw, ab, cw);
  const __m512i third = _mm512_maskz_permutex2var_epi16(0xAAAAAAAAu, yw, c, cw);
  return _mm512_dpwssd_epi32(_mm512_slli_epi32(third, 4), pairs, madd);
}

// One iteration: pixels s[0..95] and s[96] (the last site's neighbour), 256
// bytes to o. Returns whether any lane is near; kExact (a second run, rare)
// recomputes those lanes. Tail: only `avail` pixels are read, the rest take
// the value `fill`, and site `own` (if not negative) takes its own pixel as
// neighbour.
template <bool kClamp, bool kTail, bool kHalf, bool kExact>
PIXPACK_V210_512 inline __attribute__((always_inline)) bool Iter512(const Regs512& r, const uint8_t* s,
                                                                    uint8_t* o, size_t avail, __m512i fill,
                                                                    int own) {
  // kHalf: the line's last block alone (48 pixels, 128 bytes); the samples of
  // the pixels after it are not computed.
  constexpr int kLuma = kHalf ? 3 : 6, kUnits = kHalf ? 2 : 3;
  // The pixels as the dot products take them: R, G and B complemented, the
  // alpha byte 255 (one ternary logic op: alpha | ~v).
  const __m512i alpha = r.alphaOnes;
  auto prepare = [alpha](__m512i v) PIXPACK_V210_512 { return PreparePixels(v, alpha); };
  __m512i x[6], yv[6];
  __mmask16 clear = 0xFFFF;  // lanes clear of the boundaries, by masked tests
  for (int q = kLuma; q < 6; ++q) x[q] = prepare(fill), yv[q] = _mm512_setzero_si512();
  for (int q = 0; q < kLuma; ++q) {
    if constexpr (kTail) {
      const size_t n = avail > 16u * q ? std::min<size_t>(avail - 16u * q, 16) : 0;
      x[q] = prepare(n ? _mm512_mask_loadu_epi32(fill, static_cast<__mmask16>((1u << n) - 1), s + 64 * q)
                       : fill);
    } else {
      x[q] = prepare(_mm512_loadu_si512(s + 64 * q));
    }
    yv[q] = Dot512(x[q], r.y);
    if (!kExact) clear = _mm512_mask_test_epi32_mask(clear, yv[q], r.y[4]);
  }
  const __m512i ones = _mm512_set1_epi32(-1);
  if (kExact) {
    for (int q = 0; q < kLuma; ++q) {
      const __mmask16 m = _mm512_testn_epi32_mask(yv[q], r.y[4]);
      if (m) yv[q] = Exact512(r, yv[q], m, _mm512_xor_si512(x[q], ones), 0, r.matrix->yOffset, 0, kLumaBits);
    }
  }
  __m512i np[4];
  for (int u = 0; u < 3; ++u) np[u] = _mm512_permutex2var_epi32(x[2 * u], r.even, x[2 * u + 1]);
  if (!kTail || (!kHalf && avail > 96)) {
    int32_t next;  // pixel 96
    std::memcpy(&next, s + 384, 4);
    np[3] = prepare(_mm512_set1_epi32(next));
  } else {
    np[3] = prepare(fill);
  }
  __m512i cw[3];
  cw[2] = _mm512_setzero_si512();
  for (int u = 0; u < kUnits; ++u) {
    __m512i nn = _mm512_alignr_epi32(np[u + 1], np[u], 1);
    if constexpr (kTail) {
      if (own >= 16 * u && own < 16 * u + 16) nn = _mm512_mask_mov_epi32(nn, 1u << (own - 16 * u), np[u]);
    }
    const __m512i nf = _mm512_avg_epu8(np[u], _mm512_avg_epu8(np[u], nn));
    __m512i cb = Dot512(nf, r.cb), cr = Dot512(nf, r.cr);
    if (kExact) {
      const __mmask16 mb = _mm512_testn_epi32_mask(cb, r.cb[4]), mr = _mm512_testn_epi32_mask(cr, r.cr[4]);
      const __m512i f = _mm512_xor_si512(nf, ones);
      if (mb) cb = Exact512(r, cb, mb, f, 3, 512.0, r.chromaBias, r.chromaBits);
      if (mr) cr = Exact512(r, cr, mr, f, 6, 512.0, r.chromaBias, r.chromaBits);
    } else {
      clear = _mm512_mask_test_epi32_mask(_mm512_mask_test_epi32_mask(clear, cb, r.cb[4]), cr, r.cr[4]);
    }
    __m512i w = _mm512_srl_epi16(_mm512_permutex2var_epi16(cb, r.cInter, cr), r.chromaShift);
    if constexpr (kClamp) w = _mm512_min_epu16(_mm512_subs_epu16(w, r.sixteen), r.max10);
    cw[u] = w;
  }
  __m512i yw[3];
  for (int v = 0; v < kUnits; ++v)
    yw[v] = _mm512_srli_epi16(_mm512_permutex2var_epi16(yv[2 * v], r.yHigh, yv[2 * v + 1]), kLumaBits - 16);
  _mm512_storeu_si512(o, Pack512(yw[0], cw[0], r.packAB0, r.packC0, r.madd));
  _mm512_storeu_si512(o + 64, Pack512(_mm512_alignr_epi32(yw[1], yw[0], 12),
                                      _mm512_alignr_epi32(cw[1], cw[0], 12), r.packAB0, r.packC0, r.madd));
  if constexpr (!kHalf) {
    _mm512_storeu_si512(o + 128, Pack512(_mm512_alignr_epi32(yw[2], yw[1], 8),
                                         _mm512_alignr_epi32(cw[2], cw[1], 8), r.packAB0, r.packC0, r.madd));
    _mm512_storeu_si512(o + 192, Pack512(yw[2], cw[2], r.packAB8, r.packC8, r.madd));
  }
  return clear != 0xFFFF;
}

// The same iteration again with its near lanes recomputed (rare).
template <bool kClamp, bool kTail, bool kHalf>
PIXPACK_V210_512 __attribute__((noinline, cold)) void Redo512(const Regs512& r, const uint8_t* s, uint8_t* o,
                                                              size_t avail, __m512i fill, int own) {
  Iter512<kClamp, kTail, kHalf, true>(r, s, o, avail, fill, own);
}

template <bool kClamp>
PIXPACK_V210_512 void Line512(const LineEnc& l, const Regs512& r, uint8_t* __restrict dst) {
  const size_t pixels = l.groups * 6;  // whole line, 48-pixel blocks
  size_t first = 0;
  const uint8_t* s = l.src;
  uint8_t* o = dst;  // stores through it leave the registers' table alone
  const __m512i none = _mm512_setzero_si512();
  for (; first + 98 <= l.width; first += 96, s += 384, o += 256)
    if (Iter512<kClamp, false, false, false>(r, s, o, 0, none, -1))
      Redo512<kClamp, false, false>(r, s, o, 0, none, -1);
  if (first >= pixels) return;
  int32_t last;
  std::memcpy(&last, l.src + 4 * (l.width - 1), 4);
  const __m512i fill = _mm512_set1_epi32(last);
  for (; first < pixels; first += 96, s += 384, o += 256) {
    const size_t avail = first < l.width ? l.width - first : 0;
    // The site at the second-to-last pixel of an even width has its own pixel
    // as neighbour, not the copy of the last pixel the fill gives it.
    const bool own = l.width % 2 == 0 && l.width - 2 >= first && l.width - 2 < first + 96;
    const int ownSite = own ? static_cast<int>((l.width - 2 - first) / 2) : -1;
    if (first + 48 < pixels) {
      if (Iter512<kClamp, true, false, false>(r, s, o, avail, fill, ownSite))
        Redo512<kClamp, true, false>(r, s, o, avail, fill, ownSite);
    } else if (Iter512<kClamp, true, true, false>(r, s, o, avail, fill, ownSite)) {
      Redo512<kClamp, true, true>(r, s, o, avail, fill, ownSite);
    }
  }
}

// The registers' contents for each record and source kind, built once.
struct Setup512 {
  Regs512 regs;
  bool ok, clampChroma;
};

PIXPACK_V210_512 const Setup512& GetSetup512(int record, unsigned long kind) {
  static const auto table = [] {
    std::array<Setup512, 8> t{};
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 2; ++k) {
        const Consts512 c = BuildConsts(r, k ? 6 : 4);
        t[2 * r + k].ok = c.ok;
        t[2 * r + k].clampChroma = c.clampChroma;
        if (c.ok) t[2 * r + k].regs = MakeRegs(c, r, k ? 6 : 4);
      }
    return t;
  }();
  return table[2 * record + (kind == 6 ? 1 : 0)];
}

PIXPACK_V210_512 bool LineAvx512(const LineEnc& l, unsigned long kind) {
  const Setup512& k = GetSetup512(l.record, kind);
  if (!k.ok) return false;
  if (k.clampChroma)
    Line512<true>(l, k.regs, l.dst);
  else
    Line512<false>(l, k.regs, l.dst);
  return true;
}

bool Plan(LineEnc& l, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
          unsigned long videoLevel) {
  if (width == 0) return false;
  if (kind == 4)
    l.r = 2, l.g = 1, l.b = 0;
  else if (kind == 6)
    l.r = 1, l.g = 2, l.b = 3;
  else
    return false;
  l.src = src;
  l.dst = dst;
  l.width = width;
  l.groups = V210LineBytes(width) / 16;
  l.record =
      width <= 720 ? (videoLevel ? kRecSdVideo : kRecSdStudio) : (videoLevel ? kRecHdVideo : kRecHdStudio);
  return true;
}

}  // namespace

void EncodeV210(Isa isa, uint8_t* dst, const uint8_t* src, unsigned long kind, unsigned long width,
                unsigned long videoLevel) {
  LineEnc l{};
  if (!Plan(l, src, dst, kind, width, videoLevel)) return;
  if (isa >= Isa::Avx512 && Avx512EncoderUsable() && LineAvx512(l, kind)) return;
  const size_t done = isa >= Isa::Avx2 ? BulkAvx2(l) : 0;
  ReferenceGroups(l, done, nullptr, nullptr, nullptr);
}

size_t EncodeV210Samples(const uint8_t* src, unsigned long kind, unsigned long width,
                         unsigned long videoLevel, uint16_t* y, uint16_t* cb, uint16_t* cr) {
  LineEnc l{};
  if (!Plan(l, src, nullptr, kind, width, videoLevel)) return 0;
  ReferenceGroups(l, 0, y, cb, cr);
  return l.groups * 6;
}

}  // namespace pixpack

void CompressStripV210(char* destination, void* source, unsigned long sourceKind, unsigned long width,
                       unsigned long videoLevelFlag, unsigned long unused) {
  pixpack::EncodeV210(pixpack::ActiveIsa(), reinterpret_cast<uint8_t*>(destination),
                      static_cast<const uint8_t*>(source), sourceKind, width, videoLevelFlag);
}
