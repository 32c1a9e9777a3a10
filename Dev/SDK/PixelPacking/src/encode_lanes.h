// What the fast 8-bit and 10-bit encoders share, at either vector width: the
// BT.601 sums of the encode tables computed in 32-bit lanes, one pixel a lane,
// from the tables' arithmetic form (LinearEncode).
//
// The kernels below are written once over a width, W256 (AVX2, eight lanes)
// or W512 (AVX-512, sixteen lanes). They carry no target of their own: they
// are inlined into the encoder of W's target, where W's operations (inline
// functions of that target) are inlined in turn, so each width compiles to
// its own instructions. They are never called across targets. The lanes
// travel between them as W::V, a struct around the vector: a bare vector
// wider than 128 bits passed to or returned from a function of no target is
// a change of calling convention that clang refuses at a call from a function
// of W's target, even one always inlined; a struct holding it is not.
#pragma once

// GCC 12's AVX-512 intrinsics start unmasked forms from an "undefined"
// register that its flow analysis reports as uninitialised once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "intrinsics.h"
#pragma GCC diagnostic pop

#include "float_kernel.h"
#include "pixpack_internal.h"

namespace pixpack {

// The fast encoders compute the table entries from their arithmetic form; they
// take the signs of the BT.601 factors (R and G negative in Cb, G and B in Cr).
inline bool FastFormUsable(const LinearEncode& l) {
  constexpr bool kNegative[9] = {false, false, false, true, true, false, false, true, true};
  if (!l.exact) return false;
  for (int i = 0; i < 9; ++i)
    if ((l.m[i] < 0) != kNegative[i]) return false;
  return true;
}

// 32-bit lane operations of one width.
struct W256 {
  struct V {
    __m256i v;
  };
  PIXPACK_AVX2 static V Set1(int v) { return {_mm256_set1_epi32(v)}; }
  PIXPACK_AVX2 static V Zero() { return {_mm256_setzero_si256()}; }
  PIXPACK_AVX2 static V Add(V a, V b) { return {_mm256_add_epi32(a.v, b.v)}; }
  PIXPACK_AVX2 static V Mullo(V a, V b) { return {_mm256_mullo_epi32(a.v, b.v)}; }
  PIXPACK_AVX2 static V Min(V a, V b) { return {_mm256_min_epi32(a.v, b.v)}; }
  PIXPACK_AVX2 static V Max(V a, V b) { return {_mm256_max_epi32(a.v, b.v)}; }
  PIXPACK_AVX2 static V And(V a, V b) { return {_mm256_and_si256(a.v, b.v)}; }
  PIXPACK_AVX2 static V Or(V a, V b) { return {_mm256_or_si256(a.v, b.v)}; }
  PIXPACK_AVX2 static V Srai(V a, int n) { return {_mm256_srai_epi32(a.v, n)}; }
  PIXPACK_AVX2 static V Srli(V a, int n) { return {_mm256_srli_epi32(a.v, n)}; }
  PIXPACK_AVX2 static V Slli(V a, int n) { return {_mm256_slli_epi32(a.v, n)}; }
  PIXPACK_AVX2 static V Srli64(V a, int n) { return {_mm256_srli_epi64(a.v, n)}; }
};
struct W512 {
  struct V {
    __m512i v;
  };
  PIXPACK_AVX512 static V Set1(int v) { return {_mm512_set1_epi32(v)}; }
  PIXPACK_AVX512 static V Zero() { return {_mm512_setzero_si512()}; }
  PIXPACK_AVX512 static V Add(V a, V b) { return {_mm512_add_epi32(a.v, b.v)}; }
  PIXPACK_AVX512 static V Mullo(V a, V b) { return {_mm512_mullo_epi32(a.v, b.v)}; }
  PIXPACK_AVX512 static V Min(V a, V b) { return {_mm512_min_epi32(a.v, b.v)}; }
  PIXPACK_AVX512 static V Max(V a, V b) { return {_mm512_max_epi32(a.v, b.v)}; }
  PIXPACK_AVX512 static V And(V a, V b) { return {_mm512_and_si512(a.v, b.v)}; }
  PIXPACK_AVX512 static V Or(V a, V b) { return {_mm512_or_si512(a.v, b.v)}; }
  PIXPACK_AVX512 static V Srai(V a, int n) { return {_mm512_srai_epi32(a.v, n)}; }
  PIXPACK_AVX512 static V Srli(V a, int n) { return {_mm512_srli_epi32(a.v, n)}; }
  PIXPACK_AVX512 static V Slli(V a, int n) { return {_mm512_slli_epi32(a.v, n)}; }
  PIXPACK_AVX512 static V Srli64(V a, int n) { return {_mm512_srli_epi64(a.v, n)}; }
};

// The nine factors and roundings of the arithmetic form, in every lane.
template <class W>
struct EncodeTerms {
  typename W::V m[9], r[9];
};
template <class W>
[[gnu::always_inline]] inline EncodeTerms<W> MakeEncodeTerms(const LinearEncode& l) {
  EncodeTerms<W> c;
  for (int i = 0; i < 9; ++i) c.m[i] = W::Set1(l.m[i]), c.r[i] = W::Set1(l.r[i]);
  return c;
}

// Table entry i of the component values in k.
template <class W>
[[gnu::always_inline]] inline typename W::V EncodeTerm(typename W::V k, const EncodeTerms<W>& c, int i) {
  const typename W::V v = W::Srai(W::Add(W::Mullo(k, c.m[i]), c.r[i]), 16);
  return (i == 3 || i == 4 || i == 7 || i == 8) ? W::Min(v, W::Zero()) : v;
}

// One sum of three entries, from entry `i` on: ((sum + round) >> shift) + offset.
template <class W>
[[gnu::always_inline]] inline typename W::V EncodeSum(typename W::V r, typename W::V g, typename W::V b,
                                                      const EncodeTerms<W>& c, int i, int round, int shift,
                                                      int offset) {
  const typename W::V s =
      W::Add(W::Add(EncodeTerm<W>(r, c, i), EncodeTerm<W>(g, c, i + 1)), EncodeTerm<W>(b, c, i + 2));
  return W::Add(W::Srai(W::Add(s, W::Set1(round)), shift), W::Set1(offset));
}

// The byte at `shift` of each lane.
template <class W>
[[gnu::always_inline]] inline typename W::V LaneByte(typename W::V px, int shift) {
  return W::And(W::Srli(px, shift), W::Set1(0xFF));
}

}  // namespace pixpack
