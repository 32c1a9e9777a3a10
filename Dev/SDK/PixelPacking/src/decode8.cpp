// 8-bit 4:2:2 decoders: one 4-byte group per pixel pair, B, G, R, 255 out.
#include "Pixpack.h"
#include "convert_common.h"
#include "float_kernel.h"

namespace pixpack {
namespace {

enum class Width { Full, Half, Quarter };

Width ScaleMode(unsigned long scale) {
  if (scale & 0xC3) return Width::Full;
  if (scale == 16) return Width::Quarter;
  return Width::Half;
}

struct Line8 {
  const uint8_t* src;
  uint8_t* dst;
  size_t pairs;   // pairs to read
  size_t step;    // source bytes per pair
  size_t pixels;  // pixels to write
  bool full;
  int cbPos, crPos;
};

Line8 Plan(int order, const uint8_t* src, uint8_t* dst, unsigned long width, unsigned long scale) {
  Line8 l{src, dst, width / 2 + (width & 1), 4, 0, false, order == 0 ? 0 : 2, order == 0 ? 2 : 0};
  switch (ScaleMode(scale)) {
    case Width::Full:
      l.full = true;
      l.pixels = width;  // an odd width ends on the first pixel of its last pair
      break;
    case Width::Half:
      l.pixels = l.pairs;
      break;
    case Width::Quarter:
      l.pairs /= 2;
      l.step = 8;
      l.pixels = l.pairs;
      break;
  }
  return l;
}

// Pairs [from, l.pairs) through the plain arithmetic.
void ReferencePairs(const Line8& l, size_t from) {
  const DecodeSet8& s = GetTables().dec8;
  for (size_t p = from; p < l.pairs; ++p) {
    const uint8_t* g = l.src + p * l.step;
    const int cb = g[l.cbPos], cr = g[l.crPos];
    if (l.full) {
      if (2 * p >= l.pixels) break;
      WriteKind(l.dst + 8 * p, 4, ConvertPixel(s, g[1], cb, cr, 4, 3));
      if (2 * p + 1 >= l.pixels) break;
      const bool last = p + 1 == l.pairs;
      const int ncb = last ? 128 : g[4 + l.cbPos], ncr = last ? 128 : g[4 + l.crPos];
      WriteKind(l.dst + 8 * p + 4, 4, ConvertPixel(s, g[3], (cb + ncb) >> 1, (cr + ncr) >> 1, 4, 3));
    } else {
      WriteKind(l.dst + 4 * p, 4, ConvertPixel(s, g[1], cb, cr, 4, 3));
    }
  }
}

// AVX2 without lookups at full width: four pairs (eight pixels) a step, over
// whole pairs that have a following pair. Returns the pairs done.
PIXPACK_AVX2 size_t FloatPairs(const Line8& l) {
  const FloatSet& set = GetTables().float8;
  if (!set.exact || !l.full) return 0;
  const size_t bulk = l.pixels / 2 > 0 ? (l.pixels / 2 < l.pairs ? l.pixels / 2 : l.pairs - 1) : 0;
  const FloatKernel kr = MakeKernel(set, 4, 3);
  const int cb = l.cbPos, cr = l.crPos;
  const __m128i ySel = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i cbSel =
      _mm_setr_epi8(cb, cb, cb + 4, cb + 4, cb + 8, cb + 8, cb + 12, cb + 12, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i crSel =
      _mm_setr_epi8(cr, cr, cr + 4, cr + 4, cr + 8, cr + 8, cr + 12, cr + 12, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t p = 0;
  for (; p + 4 <= bulk; p += 4) {
    const uint8_t* g = l.src + p * 4;
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 4));  // pairs p + 1 .. p + 4
    const __m256i y = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(here, ySel));
    const __m256i cbv = PixelChroma(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(here, cbSel)),
                                    _mm256_cvtepu8_epi32(_mm_shuffle_epi8(next, cbSel)));
    const __m256i crv = PixelChroma(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(here, crSel)),
                                    _mm256_cvtepu8_epi32(_mm_shuffle_epi8(next, crSel)));
    StoreEightBgra(kr, l.dst + 8 * p, y, cbv, crv);
  }
  return p;
}

// Lane form over whole pairs that have a following pair; the rest by reference.
void LanePairs(const Line8& l, size_t p) {
  const LaneSet8& s = GetTables().lanes8;
  if (l.full) {
    const size_t bulk = l.pixels / 2 > 0 ? (l.pixels / 2 < l.pairs ? l.pixels / 2 : l.pairs - 1) : 0;
    for (; p + 2 <= bulk; p += 2) {
      const uint8_t* g = l.src + p * 4;
      const int cb0 = g[l.cbPos], cr0 = g[l.crPos], cb1 = g[4 + l.cbPos], cr1 = g[4 + l.crPos];
      const int cb2 = g[8 + l.cbPos], cr2 = g[8 + l.crPos];
      const __m128i a = LanePair(s, g[1], cb0, cr0, g[3], (cb0 + cb1) >> 1, (cr0 + cr1) >> 1);
      const __m128i b = LanePair(s, g[5], cb1, cr1, g[7], (cb1 + cb2) >> 1, (cr1 + cr2) >> 1);
      StoreFourBgra<3>(l.dst + 8 * p, a, b);
    }
  } else {
    for (p = 0; p + 4 <= l.pairs; p += 4) {
      const uint8_t* g = l.src + p * l.step;
      const size_t st = l.step;
      const __m128i a =
          LanePair(s, g[1], g[l.cbPos], g[l.crPos], g[st + 1], g[st + l.cbPos], g[st + l.crPos]);
      const __m128i b = LanePair(s, g[2 * st + 1], g[2 * st + l.cbPos], g[2 * st + l.crPos], g[3 * st + 1],
                                 g[3 * st + l.cbPos], g[3 * st + l.crPos]);
      StoreFourBgra<3>(l.dst + 4 * p, a, b);
    }
  }
  ReferencePairs(l, p);
}

}  // namespace

void Decode8(Isa isa, int order, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
             unsigned long scale) {
  const Line8 l = Plan(order, src, dst, width, scale);
  if (isa == Isa::Reference)
    ReferencePairs(l, 0);
  else
    LanePairs(l, isa == Isa::Avx2 ? FloatPairs(l) : 0);
}

}  // namespace pixpack

using pixpack::ActiveIsa;

void DecompressStrip8Bit2VUY(char* source, void* destination, unsigned long outputKind,
                             unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                             unsigned long scaleFlags) {
  pixpack::Decode8(ActiveIsa(), 0, reinterpret_cast<const uint8_t*>(source),
                   static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}

void DecompressStrip8BitVUY(char* source, void* destination, unsigned long outputKind,
                            unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                            unsigned long scaleFlags) {
  pixpack::Decode8(ActiveIsa(), 1, reinterpret_cast<const uint8_t*>(source),
                   static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}

void DecompressStrip8Bit(char* source, void* destination, unsigned long outputKind,
                         unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                         unsigned long scaleFlags) {
  pixpack::Decode8(ActiveIsa(), 1, reinterpret_cast<const uint8_t*>(source),
                   static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}
