// V210 decoder: 16-byte groups of 6 pixels to RGB through the 10-bit tables.
#include <algorithm>

#include "Pixpack.h"
#include "convert_common.h"

namespace pixpack {
namespace {

inline uint32_t Word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whole words a partial group needs for its first r pixels, and the samples
// of each kind that those words carry. Fields in stream order: Cb0 Y0 Cr0 | Y1
// Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5.
constexpr int kWordsFor[6] = {0, 1, 2, 3, 4, 4};
constexpr int kYIn[5] = {0, 1, 3, 4, 6};
constexpr int kCbIn[5] = {0, 1, 2, 3, 3};
constexpr int kCrIn[5] = {0, 1, 1, 2, 3};

struct LineV210 {
  const uint8_t* src;
  uint8_t* dst;
  unsigned long kind;
  int bytes;
  const DecodeSet10* set;
  const LaneSet10* lanes;
  size_t pixels;        // pixels to write
  size_t nY, nCb, nCr;  // samples present; later positions repeat the last
};

inline int YAt(const LineV210& l, size_t i) {
  i = std::min(i, l.nY - 1);
  const size_t f = 1 + 2 * (i % 6);
  return (Word(l.src + 16 * (i / 6) + 4 * (f / 3)) >> (10 * (f % 3))) & 0x3FF;
}
inline int ChromaAt(const LineV210& l, size_t c, size_t n, size_t field0) {
  c = std::min(c, n - 1);
  const size_t f = field0 + 4 * (c % 3);
  return (Word(l.src + 16 * (c / 3) + 4 * (f / 3)) >> (10 * (f % 3))) & 0x3FF;
}

void ReferencePixels(const LineV210& l, size_t from) {
  for (size_t i = from; i < l.pixels; ++i) {
    const size_t p = i / 2;
    int cb = ChromaAt(l, p, l.nCb, 0), cr = ChromaAt(l, p, l.nCr, 2);
    if (i & 1) {
      cb = (cb + ChromaAt(l, p + 1, l.nCb, 0)) >> 1;
      cr = (cr + ChromaAt(l, p + 1, l.nCr, 2)) >> 1;
    }
    WriteKind(l.dst + i * l.bytes, l.kind, ConvertPixel(*l.set, YAt(l, i), cb, cr, 32, 6));
  }
}

// Whole groups whose six pixels are written and whose next chroma site is present.
size_t BulkGroups(const LineV210& l) {
  const size_t byY = std::min(l.pixels, l.nY) / 6;
  const size_t c = std::min(l.nCb, l.nCr);
  const size_t byC = c >= 1 ? (c - 1) / 3 : 0;
  return std::min(byY, byC);
}

void LanePixels(const LineV210& l) {
  const LaneSet10& s = *l.lanes;
  const size_t groups = (l.kind == 3 || l.kind == 4) ? BulkGroups(l) : 0;
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* w = l.src + 16 * g;
    const uint32_t w0 = Word(w), w1 = Word(w + 4), w2 = Word(w + 8), w3 = Word(w + 12), n0 = Word(w + 16);
    const int cb0 = w0 & 0x3FF, y0 = (w0 >> 10) & 0x3FF, cr0 = (w0 >> 20) & 0x3FF;
    const int y1 = w1 & 0x3FF, cb1 = (w1 >> 10) & 0x3FF, y2 = (w1 >> 20) & 0x3FF;
    const int cr1 = w2 & 0x3FF, y3 = (w2 >> 10) & 0x3FF, cb2 = (w2 >> 20) & 0x3FF;
    const int y4 = w3 & 0x3FF, cr2 = (w3 >> 10) & 0x3FF, y5 = (w3 >> 20) & 0x3FF;
    const int cb3 = n0 & 0x3FF, cr3 = (n0 >> 20) & 0x3FF;
    uint8_t* out = l.dst + 24 * g;
    const int cb01 = (cb0 + cb1) >> 1, cr01 = (cr0 + cr1) >> 1, cb12 = (cb1 + cb2) >> 1,
              cr12 = (cr1 + cr2) >> 1;
    StoreFourBgra<6>(out, LanePair(s, y0, cb0, cr0, y1, cb01, cr01),
                     LanePair(s, y2, cb1, cr1, y3, cb12, cr12));
    StoreTwoBgra<6>(out + 16, LanePair(s, y4, cb2, cr2, y5, (cb2 + cb3) >> 1, (cr2 + cr3) >> 1));
  }
  ReferencePixels(l, 6 * groups);
}

}  // namespace

void DecodeV210(Isa isa, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long pitch,
                unsigned long width, unsigned long matrix) {
  const int bytes = KindBytes(kind, false);
  if (bytes == 0 || width == 0) return;
  const size_t w = width == 1280 ? 1296 : width;  // a 1280-pixel line is stored as 1296
  const int setId = w <= 720 ? (matrix ? kSdScaled : kSdStudio) : (matrix ? kHdScaled : kHdStudio);
  const Tables& t = GetTables();
  LineV210 l{src, dst, kind, bytes, &t.dec10[setId], &t.lanes10[setId], 0, 0, 0, 0};
  if (kind <= 2)
    l.pixels = std::min<size_t>(w, width);
  else
    l.pixels = std::min<size_t>(w, (pitch & ~3ul) / bytes);
  const size_t full = w / 6, extra = kWordsFor[w % 6];
  const size_t sites = (w + 1) / 2;
  l.nY = std::min(w, full * 6 + kYIn[extra]);
  l.nCb = std::min(sites, full * 3 + kCbIn[extra]);
  l.nCr = std::min(sites, full * 3 + kCrIn[extra]);
  if (isa == Isa::Reference)
    ReferencePixels(l, 0);
  else
    LanePixels(l);
}

}  // namespace pixpack

void DecompressStripV210(char* source, void* destination, unsigned long outputKind,
                         unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                         unsigned long unused) {
  pixpack::DecodeV210(pixpack::ActiveIsa(), reinterpret_cast<const uint8_t*>(source),
                      static_cast<uint8_t*>(destination), outputKind, destinationPitch, width, matrixFlag);
}
