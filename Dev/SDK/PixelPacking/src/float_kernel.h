// AVX2 decode kernel without lookups: eight pixels' table terms computed from
// their indices by each table's arithmetic form (FloatTerm), which gives every
// entry exactly, then summed, shifted and clamped as the reference does.
#pragma once

#include "intrinsics.h"

#include "pixpack_internal.h"

#define PIXPACK_AVX2 __attribute__((target("avx2,fma")))

namespace pixpack {

// One index vector prepared for the terms that read it.
struct FloatIndex {
  __m256 k;               // k - base as float
  __m256i pair;           // k - base in the low half of each lane, 1 in the high half
  __m256 offPos, offNeg;  // the fma offsets for a positive and a negative factor
};

struct FloatTermV {
  __m256 cf;
  __m256i ci;  // (ci, -512 + bias) pairs for the multiply-add
};

struct FloatKernel {
  FloatTermV y, crR, cbG, crG, cbB;
  __m256i yBase, cBase;
  int shift;
};

PIXPACK_AVX2 inline FloatTermV MakeTerm(const FloatTerm& t, int bias) {
  return FloatTermV{_mm256_set1_ps(t.cf), _mm256_set1_epi32((t.ci & 0xFFFF) | ((bias - 512) << 16))};
}

// bias and shift as in the reference sums: 32 and 6 for the 10-bit sets, 4 and
// 3 for the 8-bit set. The luma term carries the bias.
PIXPACK_AVX2 inline FloatKernel MakeKernel(const FloatSet& s, int bias, int shift) {
  return FloatKernel{MakeTerm(s.y, bias),
                     MakeTerm(s.crR, 0),
                     MakeTerm(s.cbG, 0),
                     MakeTerm(s.crG, 0),
                     MakeTerm(s.cbB, 0),
                     _mm256_set1_epi32(s.y.base),
                     _mm256_set1_epi32(s.crR.base),
                     shift};
}

template <bool BothSigns>
PIXPACK_AVX2 inline FloatIndex PrepareIndex(__m256i k, __m256i base) {
  const __m256i kk = _mm256_sub_epi32(k, base);
  const __m256 low = _mm256_set1_ps(512.5f), high = _mm256_set1_ps(513.5f);
  FloatIndex i;
  i.k = _mm256_cvtepi32_ps(kk);
  i.pair = _mm256_blend_epi16(kk, _mm256_set1_epi32(0x10000), 0xAA);
  i.offPos = _mm256_blendv_ps(low, high, _mm256_castsi256_ps(kk));
  if (BothSigns)
    i.offNeg = _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_sub_epi32(_mm256_setzero_si256(), kk)));
  return i;
}

// ci x k' - 512 (+ bias) + trunc(fma(k', cf, off)), as FloatTermValue. The
// kernel serves sets whose factors have the usual signs (FloatSet::exact).
template <bool Negative>
PIXPACK_AVX2 inline __m256i TermOf(const FloatIndex& i, const FloatTermV& t) {
  const __m256i frac = _mm256_cvttps_epi32(_mm256_fmadd_ps(i.k, t.cf, Negative ? i.offNeg : i.offPos));
  return _mm256_add_epi32(_mm256_madd_epi16(i.pair, t.ci), frac);
}

// Eight pixels (32-bit indices) to 32 bytes of B, G, R, 255.
PIXPACK_AVX2 inline void StoreEightBgra(const FloatKernel& kr, uint8_t* out, __m256i y, __m256i cb,
                                        __m256i cr) {
  const FloatIndex iy = PrepareIndex<false>(y, kr.yBase);
  const FloatIndex ib = PrepareIndex<true>(cb, kr.cBase);
  const FloatIndex ir = PrepareIndex<true>(cr, kr.cBase);
  const __m256i ty = TermOf<false>(iy, kr.y);
  const __m128i shift = _mm_cvtsi32_si128(kr.shift);
  const __m256i r = _mm256_sra_epi32(_mm256_add_epi32(ty, TermOf<false>(ir, kr.crR)), shift);
  const __m256i g = _mm256_sra_epi32(
      _mm256_add_epi32(_mm256_add_epi32(ty, TermOf<true>(ib, kr.cbG)), TermOf<true>(ir, kr.crG)), shift);
  const __m256i b = _mm256_sra_epi32(_mm256_add_epi32(ty, TermOf<false>(ib, kr.cbB)), shift);
  const __m256i bg = _mm256_packs_epi32(b, g);
  const __m256i ra = _mm256_packs_epi32(r, _mm256_set1_epi32(255));
  const __m256i bytes = _mm256_packus_epi16(bg, ra);  // per half: B0-3 G0-3 R0-3 A0-3
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                         5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(bytes, order));
}

// The chroma index of eight pixels from the site of each (a: site j for pixels
// 2j and 2j + 1) and the site after it for the odd ones (b, which holds each
// even pixel's own site): even pixels take their site, odd ones the mean.
PIXPACK_AVX2 inline __m256i PixelChromaPaired(__m256i a, __m256i b) {
  return _mm256_srli_epi32(_mm256_add_epi32(a, b), 1);
}

}  // namespace pixpack
