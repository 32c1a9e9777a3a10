// V210 encoder: 32-bit RGB pixels to 16-byte groups of 6 pixels, computed in
// double precision per pixel. A line is written whole: ceil(width / 48) x 128
// bytes, pixels past the end of the line repeating its last pixel.
#include <immintrin.h>

#include <algorithm>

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
  const __m256i yi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.yIdx));
  const __m256i ci = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.cIdx));
  const __m256i yv = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(yLow, yi),
                                        _mm256_permutevar8x32_epi32(yHigh, yi), kPack[F].fromYHigh);
  const __m256i withCb = _mm256_blend_epi32(yv, _mm256_permutevar8x32_epi32(cb, ci), kPack[F].fromCb);
  return _mm256_blend_epi32(withCb, _mm256_permutevar8x32_epi32(cr, ci), kPack[F].fromCr);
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
