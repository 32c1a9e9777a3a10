// AVX-512 decode kernel for the 10-bit sets: 32 pixels a step in 16-bit lanes,
// each table term taken from its split form (SplitTerm) with three 32-entry
// register lookups, then summed, shifted and clamped as the reference does.
#pragma once

#include "intrinsics.h"

#include "pixpack_internal.h"

namespace pixpack {

// For the functions that run the kernel over a line: GCC's scheduling before
// register allocation (off by default on x86), weighing register pressure.
// The interleaved steps hold more values than there are registers; scheduled
// this way they spill less and ran 2-7% faster.
#if defined(__GNUC__) && !defined(__clang__)
#define PIXPACK_SPLIT_SCHEDULE __attribute__((optimize("schedule-insns", "sched-pressure")))
#else
#define PIXPACK_SPLIT_SCHEDULE
#endif

// The kernel's constants come prepared at load (SplitKernelData), so that a
// call sets nothing up, in one of two forms: that block itself, read from
// memory where used (the 10-bit decoder: its loop then holds no table in a
// register and spills next to nothing, 3-8% faster than holding them all in
// registers), or SplitKernelLumaHeld, the luma lookups and the green bounds
// in registers and the chroma terms from memory (the V210 decoder, whose loop
// holds more of its own constants: all from memory measured 2-10% slower
// there at full HD widths, all held 0-6% slower).
struct SplitTermV {
  __m512i p, a, z;
};
struct SplitKernelLumaHeld {
  SplitTermV y;
  const SplitLanes &crR, &cbG, &crG, &cbB;
  __m512i cbGFrom1, crGFrom1, cbGFrom, crGFrom;
};

PIXPACK_AVX512 inline __m512i Lanes16(const int16_t (&v)[32]) { return _mm512_load_si512(v); }
PIXPACK_AVX512 inline __m512i Lanes16(__m512i v) { return v; }

// For a set with SplitSet::exact (bias 32, shift 6).
PIXPACK_AVX512 inline SplitKernelLumaHeld HoldLuma(const SplitKernelData& d) {
  return SplitKernelLumaHeld{SplitTermV{Lanes16(d.y.p), Lanes16(d.y.a), Lanes16(d.y.z)},
                             d.crR,
                             d.cbG,
                             d.crG,
                             d.cbB,
                             Lanes16(d.cbGFrom1),
                             Lanes16(d.crGFrom1),
                             Lanes16(d.cbGFrom),
                             Lanes16(d.crGFrom)};
}

// An arithmetic right shift by n. (An immediate shift: a multiply-high by
// 2^(16 - n) would hold one more constant in a register, and the kernel has
// none to spare.)
PIXPACK_AVX512 inline __m512i SraBy(__m512i v, int n) { return _mm512_srai_epi16(v, n); }

// The term of 32 indices k whose row indices (k >> 5) are h. Only the low
// five bits of k and of h are read, so bits above an index's ten may hold
// anything.
template <class Term>
PIXPACK_AVX512 inline __m512i SplitTermOf(const Term& t, __m512i k, __m512i h) {
  const __m512i s =
      _mm512_add_epi16(_mm512_permutexvar_epi16(h, Lanes16(t.a)), _mm512_permutexvar_epi16(k, Lanes16(t.z)));
  return _mm512_add_epi16(_mm512_permutexvar_epi16(h, Lanes16(t.p)), SraBy(s, 5));
}

// Byte c of pixel q in the pair of packed registers (br, ga) below.
struct SplitBgraOrder {
  alignas(64) uint8_t v[2][64];
  constexpr SplitBgraOrder() : v{} {
    for (int q = 0; q < 32; ++q) {
      const int lane = 16 * (q / 8) + q % 8;
      uint8_t* o = &v[q / 16][4 * (q % 16)];
      o[0] = static_cast<uint8_t>(lane);
      o[1] = static_cast<uint8_t>(64 + lane);
      o[2] = static_cast<uint8_t>(lane + 8);
      o[3] = 255;  // alpha: left from the index by a masked permute
    }
  }
};
inline constexpr SplitBgraOrder kSplitBgraOrder{};

// N x 32 pixels to N x 128 bytes of B, G, R, 255 (pixels 0-15 of set i in
// lo[i], 16-31 in hi[i]), the N sets' operations interleaved so that the
// processor has independent work beside each long-latency one.
// y: luma in bits 0-9 of each lane (higher bits ignored); cb, cr: the pixels'
// chroma indices, 0..1023.
// kr: SplitKernelData or SplitKernelLumaHeld.
template <int N, class Kernel>
PIXPACK_AVX512 inline void SplitBgra(const Kernel& kr, const __m512i (&y)[N], const __m512i (&cb)[N],
                                     const __m512i (&cr)[N], __m512i (&lo)[N], __m512i (&hi)[N]) {
  __m512i ty[N], hb[N], hr[N], r[N], b[N], g[N];
  for (int i = 0; i < N; ++i) ty[i] = SplitTermOf(kr.y, y[i], _mm512_srli_epi16(y[i], 5));
  for (int i = 0; i < N; ++i) hb[i] = _mm512_srli_epi16(cb[i], 5), hr[i] = _mm512_srli_epi16(cr[i], 5);
  // Red and green stay inside 16 bits (SplitSet::exact); blue may pass them
  // and saturates, which clamps alike.
  for (int i = 0; i < N; ++i) r[i] = _mm512_add_epi16(ty[i], SplitTermOf(kr.crR, cr[i], hr[i]));
  for (int i = 0; i < N; ++i) b[i] = _mm512_adds_epi16(ty[i], SplitTermOf(kr.cbB, cb[i], hb[i]));
  // The green terms' rounding step: + [k >= fixFrom] = min(max(k, fixFrom - 1),
  // fixFrom) - (fixFrom - 1), the constant in their row terms (their fixAdd
  // is 1, or 0 with fixFrom 1024, where it adds 0 for every k up to 1023).
  for (int i = 0; i < N; ++i) {
    const __m512i gb = _mm512_add_epi16(
        SplitTermOf(kr.cbG, cb[i], hb[i]),
        _mm512_min_epi16(_mm512_max_epi16(cb[i], Lanes16(kr.cbGFrom1)), Lanes16(kr.cbGFrom)));
    const __m512i gr = _mm512_add_epi16(
        SplitTermOf(kr.crG, cr[i], hr[i]),
        _mm512_min_epi16(_mm512_max_epi16(cr[i], Lanes16(kr.crGFrom1)), Lanes16(kr.crGFrom)));
    g[i] = _mm512_add_epi16(_mm512_add_epi16(ty[i], gb), gr);
  }
  // Per 128-bit lane: B0-7 R0-7 and G0-7 G0-7 of that lane's eight pixels;
  // the alpha bytes keep the order's 255 (no register holds a constant for them).
  constexpr __mmask64 kColour = 0x7777777777777777ull;
  for (int i = 0; i < N; ++i) {
    const __m512i br = _mm512_packus_epi16(SraBy(b[i], 6), SraBy(r[i], 6));
    const __m512i gs = SraBy(g[i], 6);
    const __m512i gg = _mm512_packus_epi16(gs, gs);
    lo[i] = _mm512_mask2_permutex2var_epi8(br, _mm512_load_si512(kSplitBgraOrder.v[0]), kColour, gg);
    hi[i] = _mm512_mask2_permutex2var_epi8(br, _mm512_load_si512(kSplitBgraOrder.v[1]), kColour, gg);
  }
}

// Up to 64 bytes from src where only `left` remain before a line's end: no
// byte past it is read (and no address past it formed).
PIXPACK_AVX512 inline __m512i SplitLoad(const uint8_t* src, size_t left) {
  if (left == 0) return _mm512_setzero_si512();
  return _mm512_maskz_loadu_epi8(left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1, src);
}

// The output of 32 pixels, or of the first `count` of them where fewer.
PIXPACK_AVX512 inline void SplitStore(uint8_t* out, __m512i lo, __m512i hi, size_t count) {
  if (count >= 32u) {
    _mm512_storeu_si512(out, lo);
    _mm512_storeu_si512(out + 64, hi);
  } else {
    const __mmask64 m0 = count >= 16u ? ~__mmask64{0} : (__mmask64{1} << (4 * count)) - 1;
    const __mmask64 m1 = count <= 16u ? 0 : (__mmask64{1} << (4 * (count - 16))) - 1;
    _mm512_mask_storeu_epi8(out, m0, lo);
    _mm512_mask_storeu_epi8(out + 64, m1, hi);
  }
}

}  // namespace pixpack
