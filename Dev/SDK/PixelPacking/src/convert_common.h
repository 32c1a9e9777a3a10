// Pixel helpers shared by the decoders: the reference arithmetic, the output
// kinds, and the lane (SSE2) form of the table sums.
#pragma once

#include <emmintrin.h>

#include <cstring>

#include "pixpack_internal.h"

namespace pixpack {

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct Rgb {
  int r, g, b;
};

// The table sums of one pixel: with scale 8 (8-bit set) bias 4 and shift 3,
// with scale 16 (10-bit sets) bias 32 and shift 6.
template <class Set>
inline Rgb ConvertPixel(const Set& s, int y, int cb, int cr, int bias, int shift) {
  const int yy = s.y[y] + bias;
  return Rgb{Clamp255((s.crR[cr] + yy) >> shift), Clamp255((s.cbG[cb] + s.crG[cr] + yy) >> shift),
             Clamp255((s.cbB[cb] + yy) >> shift)};
}

// Bytes one pixel takes in an output kind; 0 for kinds that write nothing.
inline int KindBytes(unsigned long kind, bool allowKind7) {
  switch (kind) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
    case 4:
    case 6:
      return 4;
    case 5:
      return 8;
    case 7:
      return allowKind7 ? 8 : 0;
    default:
      return 0;
  }
}

inline void WriteKind(uint8_t* out, unsigned long kind, Rgb p) {
  const uint8_t r = static_cast<uint8_t>(p.r), g = static_cast<uint8_t>(p.g), b = static_cast<uint8_t>(p.b);
  switch (kind) {
    case 1:
      out[0] = 0;
      break;
    case 2: {
      const uint16_t w = static_cast<uint16_t>(((r & 0xF8) << 7) | ((g & 0xF8) << 2) | (b >> 3));
      out[0] = static_cast<uint8_t>(w);
      out[1] = static_cast<uint8_t>(w >> 8);
      break;
    }
    case 3:
    case 4:
      out[0] = b, out[1] = g, out[2] = r, out[3] = 255;
      break;
    case 5:
      out[0] = r, out[1] = r, out[2] = 255, out[3] = 255, out[4] = b, out[5] = b, out[6] = g, out[7] = g;
      break;
    case 6:
      out[0] = 255, out[1] = r, out[2] = g, out[3] = b;
      break;
    case 7:
      out[0] = 255, out[1] = 255, out[2] = r, out[3] = r, out[4] = g, out[5] = g, out[6] = b, out[7] = b;
      break;
    default:
      break;
  }
}

// Lane form: the three entries of a pixel summed with saturation (the
// saturated lanes still shift beyond 255, so the clamp is unchanged).
template <class LaneSet>
inline __m128i LanePixel(const LaneSet& l, int y, int cb, int cr) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&l.y[y]));
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&l.cr[cr]));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&l.cb[cb]));
  return _mm_adds_epi16(_mm_adds_epi16(a, c), b);
}

// Two pixels at once, one per 64-bit half.
template <class LaneSet>
inline __m128i LanePair(const LaneSet& l, int y0, int cb0, int cr0, int y1, int cb1, int cr1) {
  auto two = [](const Lanes& lo, const Lanes& hi) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&lo));
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(a), reinterpret_cast<const double*>(&hi)));
  };
  return _mm_adds_epi16(_mm_adds_epi16(two(l.y[y0], l.y[y1]), two(l.cr[cr0], l.cr[cr1])),
                        two(l.cb[cb0], l.cb[cb1]));
}

// Four lane pixels (two per register) to 16 bytes of B, G, R, 255.
template <int Shift>
inline void StoreFourBgra(uint8_t* out, __m128i p01, __m128i p23) {
  const __m128i packed = _mm_packus_epi16(_mm_srai_epi16(p01, Shift), _mm_srai_epi16(p23, Shift));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}
template <int Shift>
inline void StoreTwoBgra(uint8_t* out, __m128i p01) {
  const __m128i packed = _mm_packus_epi16(_mm_srai_epi16(p01, Shift), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
}
inline __m128i Join(__m128i lo, __m128i hi) { return _mm_unpacklo_epi64(lo, hi); }

}  // namespace pixpack
