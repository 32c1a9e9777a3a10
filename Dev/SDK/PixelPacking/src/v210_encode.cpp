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
  size_t groups;    // whole line
  int r, g, b;      // component byte offsets in a source pixel
  int record;
};

inline int Clamp10(int v) { return v < 0 ? 0 : (v > 1023 ? 1023 : v); }

inline const uint8_t* PixelPtr(const LineEnc& l, size_t i) { return l.src + 4 * (i < l.width ? i : l.width - 1); }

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
  const double (*prod)[256] = GetTables().v210Products[l.record];
  const uint8_t* p = PixelPtr(l, j);
  const uint8_t* n = j + 2 <= l.width - 1 ? PixelPtr(l, j + 2) : p;
  const int fr = (p[l.r] + ((p[l.r] + n[l.r]) >> 1)) >> 1;
  const int fg = (p[l.g] + ((p[l.g] + n[l.g]) >> 1)) >> 1;
  const int fb = (p[l.b] + ((p[l.b] + n[l.b]) >> 1)) >> 1;
  cb = Term(prod, 3, fr, fg, fb, 512.0);
  cr = Term(prod, 6, fr, fg, fb, 512.0);
}

inline int PixelLuma(const LineEnc& l, size_t i) {
  const double (*prod)[256] = GetTables().v210Products[l.record];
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
      for (int k = 0; k < 3; ++k) cbs[3 * gi + k] = static_cast<uint16_t>(cb[k]), crs[3 * gi + k] = static_cast<uint16_t>(cr[k]);
      continue;
    }
    uint8_t* o = l.dst + 16 * gi;
    StoreWord(o, Pack3(cb[0], y[0], cr[0]));
    StoreWord(o + 4, Pack3(y[1], cb[1], y[2]));
    StoreWord(o + 8, Pack3(cr[1], y[3], cb[2]));
    StoreWord(o + 12, Pack3(y[4], cr[2], y[5]));
  }
}

// AVX2: four groups (24 pixels, 12 chroma sites) at a time, in the same double
// arithmetic; groups whose pixels or neighbours reach the end of the line go to
// the reference.
__attribute__((target("avx2"))) inline __m256d TermAvx2(__m128i r, __m128i g, __m128i b, const double* c,
                                                         double offset) {
  const __m256d x = _mm256_mul_pd(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(r), _mm256_set1_pd(c[0])),
                                  _mm256_mul_pd(_mm256_cvtepi32_pd(g), _mm256_set1_pd(c[1]))),
                    _mm256_mul_pd(_mm256_cvtepi32_pd(b), _mm256_set1_pd(c[2]))),
      _mm256_set1_pd(4.0));
  return _mm256_add_pd(_mm256_add_pd(x, _mm256_set1_pd(offset)), _mm256_set1_pd(0.5));
}

__attribute__((target("avx2"))) inline __m128i ToSample(__m256d x) {
  const __m128i v = _mm256_cvttpd_epi32(x);
  return _mm_min_epi32(_mm_max_epi32(v, _mm_setzero_si128()), _mm_set1_epi32(1023));
}

__attribute__((target("avx2"))) inline __m128i Channel(__m128i px, int byteOffset) {
  return _mm_and_si128(_mm_srl_epi32(px, _mm_cvtsi32_si128(8 * byteOffset)), _mm_set1_epi32(0xFF));
}

// Pixels i, i + 2, i + 4, i + 6 of the source.
__attribute__((target("avx2"))) inline __m128i EvenPixels(const uint8_t* p) {
  const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(p));
  const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(p + 16));
  return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

__attribute__((target("avx2"))) size_t BulkAvx2(const LineEnc& l) {
  // Block b covers pixels 24b .. 24b + 23, takes pixel 24b + 24 as its last
  // neighbour and loads up to pixel 24b + 25.
  const size_t blocks = l.width >= 26 ? (l.width - 26) / 24 + 1 : 0;
  const V210Matrix& m = kV210Matrices[l.record];
  alignas(16) int32_t y[24], cb[12], cr[12];
  for (size_t bk = 0; bk < blocks; ++bk) {
    const uint8_t* s = l.src + 96 * bk;
    for (int q = 0; q < 6; ++q) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * q));
      const __m256d t = TermAvx2(Channel(px, l.r), Channel(px, l.g), Channel(px, l.b), m.c, m.yOffset);
      _mm_store_si128(reinterpret_cast<__m128i*>(y + 4 * q), ToSample(t));
    }
    for (int q = 0; q < 3; ++q) {
      const __m128i p = EvenPixels(s + 32 * q);
      const __m128i n = EvenPixels(s + 32 * q + 8);
      __m128i f[3];
      const int offs[3] = {l.r, l.g, l.b};
      for (int c = 0; c < 3; ++c) {
        const __m128i pc = Channel(p, offs[c]), nc = Channel(n, offs[c]);
        f[c] = _mm_srai_epi32(_mm_add_epi32(pc, _mm_srai_epi32(_mm_add_epi32(pc, nc), 1)), 1);
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(cb + 4 * q), ToSample(TermAvx2(f[0], f[1], f[2], m.c + 3, 512.0)));
      _mm_store_si128(reinterpret_cast<__m128i*>(cr + 4 * q), ToSample(TermAvx2(f[0], f[1], f[2], m.c + 6, 512.0)));
    }
    uint8_t* o = l.dst + 64 * bk;
    for (int gq = 0; gq < 4; ++gq) {
      const int32_t* yy = y + 6 * gq;
      const int32_t* bb = cb + 3 * gq;
      const int32_t* rr = cr + 3 * gq;
      StoreWord(o + 16 * gq, Pack3(bb[0], yy[0], rr[0]));
      StoreWord(o + 16 * gq + 4, Pack3(yy[1], bb[1], yy[2]));
      StoreWord(o + 16 * gq + 8, Pack3(rr[1], yy[3], bb[2]));
      StoreWord(o + 16 * gq + 12, Pack3(yy[4], rr[2], yy[5]));
    }
  }
  return 4 * blocks;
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
  l.record = width <= 720 ? (videoLevel ? kRecSdVideo : kRecSdStudio) : (videoLevel ? kRecHdVideo : kRecHdStudio);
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

size_t EncodeV210Samples(const uint8_t* src, unsigned long kind, unsigned long width, unsigned long videoLevel,
                         uint16_t* y, uint16_t* cb, uint16_t* cr) {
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
