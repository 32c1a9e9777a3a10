// 8-bit 4:2:2 decoders: one 4-byte group per pixel pair, B, G, R, 255 out.
#include "Pixpack.h"
#include "convert_common.h"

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

// Lane form over whole pairs that have a following pair; the rest by reference.
void LanePairs(const Line8& l) {
  const LaneSet8& s = GetTables().lanes8;
  size_t p = 0;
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
    for (; p + 4 <= l.pairs; p += 4) {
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
    LanePairs(l);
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
