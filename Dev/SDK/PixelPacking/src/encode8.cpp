// 8-bit encoder: 32-bit A, R, G, B pixels to Y0, Cb, Y1, Cr.
// The lane kernels (encode_lanes.h) pass vectors by value between functions
// of no target of their own; they are always inlined into their width's
// encoder, so no call passes one and GCC's note on the vector ABI, given for
// them here and at the end of the file, does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "Pixpack.h"
#include "convert_common.h"
#include "encode_lanes.h"

namespace pixpack {
namespace {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Ycc {
  int y, cb, cr;
};

inline Ycc Convert(const EncodeSet& t, const uint8_t* px) {
  const int r = px[1], g = px[2], b = px[3];
  return Ycc{Clamp(((t.t[0][r] + t.t[1][g] + t.t[2][b] + 4) >> 3) + 16, 16, 235),
             Clamp(((t.t[3][r] + t.t[4][g] + t.t[5][b] + 4) >> 3) + 128, 16, 240),
             Clamp(((t.t[6][r] + t.t[7][g] + t.t[8][b] + 4) >> 3) + 128, 16, 240)};
}

// Pairs from `from` to the end of the line. Each pair's chroma is its first
// pixel's, filtered with the second pixels of the pair before and of its own
// pair (the first pair takes its own first pixel for the one before, the last
// pair 128 for its own second pixel).
void ReferencePairs(uint8_t* dst, const uint8_t* src, unsigned long width, size_t from) {
  const EncodeSet& t = GetTables().x8;
  const size_t pairs = width / 2 + (width & 1);
  int prevCb = 0, prevCr = 0;
  if (from > 0) {
    const Ycc p = Convert(t, src + 4 * (2 * from - 1));
    prevCb = p.cb, prevCr = p.cr;
  }
  for (size_t i = from; i < pairs; ++i) {
    const Ycc a = Convert(t, src + 8 * i);
    // An odd width has no pixel after its last one: that pair repeats it.
    const size_t bi = 2 * i + 1 < width ? 2 * i + 1 : width - 1;
    const Ycc b = Convert(t, src + 4 * bi);
    if (i == 0) prevCb = a.cb, prevCr = a.cr;
    const bool last = i + 1 == pairs;
    const int nextCb = last ? 128 : b.cb, nextCr = last ? 128 : b.cr;
    uint8_t* o = dst + 4 * i;
    o[0] = static_cast<uint8_t>(a.y);
    o[1] = static_cast<uint8_t>((a.cb + ((nextCb + prevCb) >> 1)) >> 1);
    o[2] = static_cast<uint8_t>(b.y);
    o[3] = static_cast<uint8_t>((a.cr + ((nextCr + prevCr) >> 1)) >> 1);
    prevCb = b.cb, prevCr = b.cr;
  }
}

// The fast encoders work in 32-bit lanes, one pixel a lane, pairs in lanes
// 2j and 2j + 1, over the pairs that have both pixels on the line and are not
// the last pair. Each pixel's Y, Cb and Cr are the reference's sums of table
// entries, the entries computed exactly from the arithmetic form.
// One of a pixel's Y, Cb and Cr, clamped to [lo, hi].
template <class W>
[[gnu::always_inline]] inline typename W::V ClampedSum(typename W::V r, typename W::V g, typename W::V b,
                                                       const EncodeTerms<W>& c, int i, int offset, int lo,
                                                       int hi) {
  return W::Min(W::Max(EncodeSum<W>(r, g, b, c, i, 4, 3, offset), W::Set1(lo)), W::Set1(hi));
}

// Y, Cb and Cr of each lane's A, R, G, B pixel.
template <class W>
struct PixelYcc {
  typename W::V y, cb, cr;
};
template <class W>
[[gnu::always_inline]] inline PixelYcc<W> EncodePixels(typename W::V px, const EncodeTerms<W>& c) {
  using V = typename W::V;
  const V r = LaneByte<W>(px, 8), g = LaneByte<W>(px, 16), b = W::Srli(px, 24);
  return {ClampedSum<W>(r, g, b, c, 0, 16, 16, 235), ClampedSum<W>(r, g, b, c, 3, 128, 16, 240),
          ClampedSum<W>(r, g, b, c, 6, 128, 16, 240)};
}

// Each pair's Y0 Cb Y1 Cr in its even lane, from the lanes' Y and filtered chroma.
template <class W>
[[gnu::always_inline]] inline typename W::V PairWords(typename W::V y, typename W::V cb, typename W::V cr) {
  return W::Or(W::Or(y, W::Srli64(y, 16)), W::Or(W::Slli(cb, 8), W::Slli(cr, 24)));
}

// Lane 2j: (c[2j] + ((c[2j + 1] + c[2j - 1]) >> 1)) >> 1, c[-1] being lane 7 of prev.
PIXPACK_AVX2 inline __m256i Filter8(__m256i c, __m256i prev) {
  const __m256i odd = _mm256_setr_epi32(7, 7, 1, 1, 3, 3, 5, 5);
  const __m256i before =
      _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c, odd), _mm256_permutevar8x32_epi32(prev, odd), 0x01);
  const __m256i after = _mm256_srli_epi64(c, 32);
  return _mm256_srli_epi32(_mm256_add_epi32(c, _mm256_srli_epi32(_mm256_add_epi32(after, before), 1)), 1);
}

PIXPACK_AVX2 size_t Avx2Pairs(uint8_t* dst, const uint8_t* src, unsigned long width) {
  const LinearEncode& l = GetTables().linear8;
  if (!FastFormUsable(l)) return 0;
  const EncodeTerms<W256> c = MakeEncodeTerms<W256>(l);
  const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const size_t pairs = width / 2 + (width & 1);
  __m256i prevCb = _mm256_setzero_si256(), prevCr = prevCb;
  size_t i = 0;
  for (; 2 * i + 8 <= width && i + 4 < pairs; i += 4) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i));
    const PixelYcc<W256> p = EncodePixels<W256>({px}, c);
    const __m256i y = p.y.v, cb = p.cb.v, cr = p.cr.v;
    if (i == 0) {  // the first pair filters with its own first pixel
      prevCb = _mm256_permutevar8x32_epi32(cb, _mm256_setzero_si256());
      prevCr = _mm256_permutevar8x32_epi32(cr, _mm256_setzero_si256());
    }
    const __m256i w = PairWords<W256>({y}, {Filter8(cb, prevCb)}, {Filter8(cr, prevCr)}).v;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(w, evens)));
    prevCb = cb, prevCr = cr;
  }
  return i;
}

PIXPACK_AVX512 inline __m512i Filter16(__m512i c, __m512i prev) {
  const __m512i odd = _mm512_setr_epi32(15, 15, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13);
  const __m512i before = _mm512_mask_permutexvar_epi32(_mm512_permutexvar_epi32(odd, c), 0x0001, odd, prev);
  const __m512i after = _mm512_srli_epi64(c, 32);
  return _mm512_srli_epi32(_mm512_add_epi32(c, _mm512_srli_epi32(_mm512_add_epi32(after, before), 1)), 1);
}

PIXPACK_AVX512 size_t Avx512Pairs(uint8_t* dst, const uint8_t* src, unsigned long width) {
  const LinearEncode& l = GetTables().linear8;
  if (!FastFormUsable(l)) return 0;
  const EncodeTerms<W512> c = MakeEncodeTerms<W512>(l);
  const size_t pairs = width / 2 + (width & 1);
  __m512i prevCb = _mm512_setzero_si512(), prevCr = prevCb;
  size_t i = 0;
  for (; 2 * i + 16 <= width && i + 8 < pairs; i += 8) {
    const __m512i px = _mm512_loadu_si512(src + 8 * i);
    const PixelYcc<W512> p = EncodePixels<W512>({px}, c);
    const __m512i y = p.y.v, cb = p.cb.v, cr = p.cr.v;
    if (i == 0) {  // the first pair filters with its own first pixel
      prevCb = _mm512_permutexvar_epi32(_mm512_setzero_si512(), cb);
      prevCr = _mm512_permutexvar_epi32(_mm512_setzero_si512(), cr);
    }
    const __m512i w = PairWords<W512>({y}, {Filter16(cb, prevCb)}, {Filter16(cr, prevCr)}).v;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm512_cvtepi64_epi32(w));
    prevCb = cb, prevCr = cr;
  }
  return i;
}

}  // namespace

void Encode8(Isa isa, uint8_t* dst, const uint8_t* src, unsigned long width) {
  if (width == 0) return;
  size_t done = 0;
  if (isa >= Isa::Avx512)
    done = Avx512Pairs(dst, src, width);
  else if (isa >= Isa::Avx2)
    done = Avx2Pairs(dst, src, width);
  ReferencePairs(dst, src, width, done);
}

}  // namespace pixpack

void CompressStrip8Bit(char* destination, void* source, unsigned long unused, unsigned long width) {
  pixpack::Encode8(pixpack::ActiveIsa(), reinterpret_cast<uint8_t*>(destination),
                   static_cast<const uint8_t*>(source), width);
}
