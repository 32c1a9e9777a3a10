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
// precision, 8 lanes. The single-precision value lies within 6.1e-4 of the
// double one (coefficient, product, sum and offset roundings, each bounded by
// half an ulp), so wherever it is more than kNear from an integer both cut to
// the same integer; the few lanes nearer than that are recomputed in double.
constexpr float kNear = 1.0f / 1024.0f;

__attribute__((target("avx2"))) inline __m256 TermPs(__m256i r, __m256i g, __m256i b, const float* c,
                                                     float offset) {
  const __m256 x =
      _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(r), _mm256_set1_ps(c[0])),
                                                _mm256_mul_ps(_mm256_cvtepi32_ps(g), _mm256_set1_ps(c[1]))),
                                  _mm256_mul_ps(_mm256_cvtepi32_ps(b), _mm256_set1_ps(c[2]))),
                    _mm256_set1_ps(4.0f));
  return _mm256_add_ps(_mm256_add_ps(x, _mm256_set1_ps(offset)), _mm256_set1_ps(0.5f));
}

// Stores the cut and clamped samples; returns a bit per lane too near an integer.
__attribute__((target("avx2"))) inline int StoreSamples(__m256 t, int32_t* out) {
  const __m256 dist =
      _mm256_andnot_ps(_mm256_set1_ps(-0.0f),
                       _mm256_sub_ps(t, _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
  const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(t), _mm256_setzero_si256()),
                                     _mm256_set1_epi32(1023));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  return _mm256_movemask_ps(_mm256_cmp_ps(dist, _mm256_set1_ps(kNear), _CMP_LT_OQ));
}

__attribute__((target("avx2"))) inline __m256i Channel8(__m256i px, int byteOffset) {
  return _mm256_and_si256(_mm256_srl_epi32(px, _mm_cvtsi32_si128(8 * byteOffset)), _mm256_set1_epi32(0xFF));
}

// Pixels i, i + 2, ..., i + 14 of the source.
__attribute__((target("avx2"))) inline __m256i EvenPixels8(const uint8_t* p) {
  const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
  const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // 0 2 8 10 | 4 6 12 14
  return _mm256_permute4x64_epi64(_mm256_castps_si256(e), _MM_SHUFFLE(3, 1, 2, 0));
}

__attribute__((target("avx2"))) size_t BulkAvx2(const LineEnc& l) {
  // Block b covers pixels 48b .. 48b + 47, takes pixel 48b + 48 as its last
  // neighbour and loads up to pixel 48b + 49.
  const size_t blocks = l.width >= 50 ? (l.width - 50) / 48 + 1 : 0;
  const V210Matrix& m = kV210Matrices[l.record];
  float c[9];
  for (int i = 0; i < 9; ++i) c[i] = static_cast<float>(m.c[i]);
  const float yOffset = static_cast<float>(m.yOffset);
  alignas(32) int32_t y[48], cb[24], cr[24];
  for (size_t bk = 0; bk < blocks; ++bk) {
    const uint8_t* s = l.src + 192 * bk;
    const size_t first = 48 * bk;
    for (int q = 0; q < 6; ++q) {
      const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * q));
      int hits = StoreSamples(TermPs(Channel8(px, l.r), Channel8(px, l.g), Channel8(px, l.b), c, yOffset),
                              y + 8 * q);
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
      const int hits = StoreSamples(TermPs(f[0], f[1], f[2], c + 3, 512.0f), cb + 8 * q) |
                       StoreSamples(TermPs(f[0], f[1], f[2], c + 6, 512.0f), cr + 8 * q);
      for (int rest = hits; rest; rest &= rest - 1) {
        const int lane = __builtin_ctz(rest);
        int b, r;
        SiteChroma(l, first + 16 * q + 2 * lane, b, r);
        cb[8 * q + lane] = b;
        cr[8 * q + lane] = r;
      }
    }
    uint8_t* o = l.dst + 128 * bk;
    for (int gq = 0; gq < 8; ++gq) {
      const int32_t* yy = y + 6 * gq;
      const int32_t* bb = cb + 3 * gq;
      const int32_t* rr = cr + 3 * gq;
      StoreWord(o + 16 * gq, Pack3(bb[0], yy[0], rr[0]));
      StoreWord(o + 16 * gq + 4, Pack3(yy[1], bb[1], yy[2]));
      StoreWord(o + 16 * gq + 8, Pack3(rr[1], yy[3], bb[2]));
      StoreWord(o + 16 * gq + 12, Pack3(yy[4], rr[2], yy[5]));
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
  const size_t done = isa == Isa::Avx2 ? BulkAvx2(l) : 0;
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
