// AVX-512 decode kernel for the 10-bit sets: 32 pixels a step in 16-bit lanes,
// each table term taken from its split form (SplitTerm) with three 32-entry
// register lookups, then summed, shifted and clamped as the reference does.
#pragma once

#include <immintrin.h>

#include "pixpack_internal.h"

namespace pixpack {

struct SplitTermV {
  __m512i p, a, z;
};

struct SplitKernel {
  SplitTermV y, crR, cbG, crG, cbB;  // y's row terms carry the rounding bias
  __m512i cbGFrom, cbGAdd, crGFrom, crGAdd;
};

PIXPACK_AVX512 inline SplitTermV MakeSplitTerm(const SplitTerm& t, int bias) {
  return SplitTermV{_mm512_add_epi16(_mm512_loadu_si512(t.p), _mm512_set1_epi16(static_cast<int16_t>(bias))),
                    _mm512_loadu_si512(t.a), _mm512_loadu_si512(t.z)};
}

// For a set with SplitSet::exact; the 10-bit sums' bias is 32 (shift 6).
PIXPACK_AVX512 inline SplitKernel MakeSplitKernel(const SplitSet& s) {
  // fixFrom is at most 1024 and the indices below it, so an unsigned compare
  // of 16-bit lanes finds the fixed entries.
  return SplitKernel{MakeSplitTerm(s.y, 32),
                     MakeSplitTerm(s.crR, 0),
                     MakeSplitTerm(s.cbG, 0),
                     MakeSplitTerm(s.crG, 0),
                     MakeSplitTerm(s.cbB, 0),
                     _mm512_set1_epi16(static_cast<int16_t>(s.cbG.fixFrom)),
                     _mm512_set1_epi16(static_cast<int16_t>(s.cbG.fixAdd)),
                     _mm512_set1_epi16(static_cast<int16_t>(s.crG.fixFrom)),
                     _mm512_set1_epi16(static_cast<int16_t>(s.crG.fixAdd))};
}

// The term of 32 indices k whose row indices (k >> 5) are h. Only the low
// five bits of k and of h are read, so bits above an index's ten may hold
// anything.
PIXPACK_AVX512 inline __m512i SplitTermOf(const SplitTermV& t, __m512i k, __m512i h) {
  const __m512i s = _mm512_add_epi16(_mm512_permutexvar_epi16(h, t.a), _mm512_permutexvar_epi16(k, t.z));
  return _mm512_add_epi16(_mm512_permutexvar_epi16(h, t.p), _mm512_srai_epi16(s, 5));
}

// Byte c of pixel q in the pair of packed registers (bg, ra) above.
struct SplitBgraOrder {
  alignas(64) uint8_t v[2][64];
  constexpr SplitBgraOrder() : v{} {
    for (int q = 0; q < 32; ++q) {
      const int lane = 16 * (q / 8) + q % 8;
      uint8_t* o = &v[q / 16][4 * (q % 16)];
      o[0] = static_cast<uint8_t>(lane);
      o[1] = static_cast<uint8_t>(lane + 8);
      o[2] = static_cast<uint8_t>(64 + lane);
      o[3] = static_cast<uint8_t>(64 + lane + 8);
    }
  }
};
inline constexpr SplitBgraOrder kSplitBgraOrder{};

// 32 pixels to 128 bytes of B, G, R, 255 (pixels 0-15 in lo, 16-31 in hi).
// y: luma in bits 0-9 of each lane (higher bits ignored); cb, cr: the pixels'
// chroma indices, 0..1023.
PIXPACK_AVX512 inline void SplitBgra32(const SplitKernel& kr, __m512i y, __m512i cb, __m512i cr, __m512i& lo,
                                       __m512i& hi) {
  const __m512i ty = SplitTermOf(kr.y, y, _mm512_srli_epi16(y, 5));
  const __m512i hb = _mm512_srli_epi16(cb, 5), hr = _mm512_srli_epi16(cr, 5);
  const __m512i r = _mm512_adds_epi16(ty, SplitTermOf(kr.crR, cr, hr));
  const __m512i b = _mm512_adds_epi16(ty, SplitTermOf(kr.cbB, cb, hb));
  __m512i gb = SplitTermOf(kr.cbG, cb, hb), gr = SplitTermOf(kr.crG, cr, hr);
  gb = _mm512_mask_add_epi16(gb, _mm512_cmpge_epu16_mask(cb, kr.cbGFrom), gb, kr.cbGAdd);
  gr = _mm512_mask_add_epi16(gr, _mm512_cmpge_epu16_mask(cr, kr.crGFrom), gr, kr.crGAdd);
  const __m512i g = _mm512_adds_epi16(_mm512_add_epi16(ty, gb), gr);
  // Per 128-bit lane: B0-7 G0-7 and R0-7 A0-7 of that lane's eight pixels.
  const __m512i bg = _mm512_packus_epi16(_mm512_srai_epi16(b, 6), _mm512_srai_epi16(g, 6));
  const __m512i ra = _mm512_packus_epi16(_mm512_srai_epi16(r, 6), _mm512_set1_epi16(255));
  const __m512i order0 = _mm512_load_si512(kSplitBgraOrder.v[0]);
  const __m512i order1 = _mm512_load_si512(kSplitBgraOrder.v[1]);
  lo = _mm512_permutex2var_epi8(bg, order0, ra);
  hi = _mm512_permutex2var_epi8(bg, order1, ra);
}

}  // namespace pixpack
