// V210 decoder: 16-byte groups of 6 pixels to RGB through the 10-bit tables.
#include <algorithm>

#include "Pixpack.h"
#include "convert_common.h"
#include "split_kernel.h"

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
  const SplitSet* split;
  size_t pixels;        // pixels to write
  size_t nY, nCb, nCr;  // samples present; later positions repeat the last
  size_t srcBytes;      // source bytes holding them (whole words)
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

// AVX-512: 32 pixels a step. 96 pixels (16 groups, 256 bytes) make three
// steps whose fields sit at different places; each step reads one window of
// at most 100 bytes (its groups and the chroma site after its last pixel)
// through two 64-byte registers, moves each field's two bytes into a 16-bit
// lane with one byte permute and shifts it down.
struct V210Step {
  alignas(64) uint8_t y[64], sites[64], next[64];  // byte pairs: pixels' luma, sites 0-15 and 1-16 (Cb | Cr)
  alignas(64) uint16_t yShift[32], sitesShift[32], nextShift[32];
  int base, end;  // window in the 256 bytes (end may pass them by the next site)
};
struct V210Steps {
  V210Step step[3];
  alignas(64) uint16_t cbPixel[32], crPixel[32];  // pixel chroma from (sites, means of neighbours)
  alignas(64) uint16_t following[32];             // sites 1-16 from (this step's, the next step's)
  constexpr V210Steps() : step{}, cbPixel{}, crPixel{}, following{} {
    // Bit offset of field f (0-11 in stream order) of group g.
    auto bit = [](int g, int f) { return 128 * g + 32 * (f / 3) + 10 * (f % 3); };
    for (int t = 0; t < 3; ++t) {
      V210Step& s = step[t];
      int yBit[32], siteBit[32], nextBit[32];
      for (int i = 0; i < 32; ++i) {
        const int n = 32 * t + i, c = 16 * t + i % 16;
        yBit[i] = bit(n / 6, 1 + 2 * (n % 6));
        const int field0 = i < 16 ? 0 : 2;  // Cb or Cr
        siteBit[i] = bit(c / 3, field0 + 4 * (c % 3));
        nextBit[i] = bit((c + 1) / 3, field0 + 4 * ((c + 1) % 3));
      }
      s.base = 16 * ((32 * t) / 6);
      s.end = 0;
      for (int i = 0; i < 32; ++i)
        for (int b : {yBit[i], siteBit[i], nextBit[i]}) s.end = std::max(s.end, b / 8 + 2 - s.base);
      const int second = s.end - 64;  // the second register's first byte
      auto place = [&](uint8_t* idx, uint16_t* shift, const int* bits) {
        for (int i = 0; i < 32; ++i) {
          const int byte = bits[i] / 8 - s.base;
          for (int j = 0; j < 2; ++j)
            idx[2 * i + j] = static_cast<uint8_t>(byte + j < 64 ? byte + j : 64 + byte + j - second);
          shift[i] = static_cast<uint16_t>(bits[i] % 8);
        }
      };
      place(s.y, s.yShift, yBit);
      place(s.sites, s.sitesShift, siteBit);
      place(s.next, s.nextShift, nextBit);
    }
    for (int i = 0; i < 32; ++i) {
      cbPixel[i] = static_cast<uint16_t>((i & 1) ? 32 + i / 2 : i / 2);
      crPixel[i] = static_cast<uint16_t>((i & 1) ? 48 + i / 2 : 16 + i / 2);
      following[i] = static_cast<uint16_t>(i % 16 == 15 ? 32 + i - 15 : i + 1);
    }
  }
};
constexpr V210Steps kV210Steps{};

// A step's luma (garbage above bit 9) and its chroma sites 0-15 or 1-16.
PIXPACK_AVX512 inline __m512i StepLuma(const V210Step& s, __m512i lo, __m512i hi) {
  return _mm512_srlv_epi16(_mm512_permutex2var_epi8(lo, _mm512_load_si512(s.y), hi),
                           _mm512_load_si512(s.yShift));
}
PIXPACK_AVX512 inline __m512i StepSites(const uint8_t* idx, const uint16_t* shift, __m512i lo, __m512i hi) {
  return _mm512_and_si512(
      _mm512_srlv_epi16(_mm512_permutex2var_epi8(lo, _mm512_load_si512(idx), hi), _mm512_load_si512(shift)),
      _mm512_set1_epi16(0x3FF));
}

// The pixels' chroma: even pixels their site, odd ones the mean of theirs and the next.
PIXPACK_AVX512 inline void PixelChroma(__m512i sites, __m512i next, __m512i& cb, __m512i& cr) {
  const __m512i means = _mm512_srli_epi16(_mm512_add_epi16(sites, next), 1);
  cb = _mm512_permutex2var_epi16(sites, _mm512_load_si512(kV210Steps.cbPixel), means);
  cr = _mm512_permutex2var_epi16(sites, _mm512_load_si512(kV210Steps.crPixel), means);
}

// K steps from pixel n (a multiple of 96) up to pixel `fast`, each step's
// sites 1-16 from its own window and no byte past the line's read. Returns
// the pixel after them.
template <int K>
PIXPACK_AVX512 size_t LastSteps(const SplitKernelLumaHeld& kr, const LineV210& l, size_t n, size_t fast) {
  __m512i y[K], cb[K], cr[K], lo[K], hi[K];
  for (int t = 0; t < K; ++t) {
    const V210Step& s = kV210Steps.step[t];
    const size_t base = n / 96 * 256 + s.base;
    lo[t] = hi[t] = _mm512_setzero_si512();
    if (n + 32 * t < fast) {  // the window starts inside the line
      const size_t second = base + s.end - 64;
      lo[t] = SplitLoad(l.src + base, l.srcBytes - base);
      if (second < l.srcBytes) hi[t] = SplitLoad(l.src + second, l.srcBytes - second);
    }
    y[t] = StepLuma(s, lo[t], hi[t]);
    PixelChroma(StepSites(s.sites, s.sitesShift, lo[t], hi[t]), StepSites(s.next, s.nextShift, lo[t], hi[t]),
                cb[t], cr[t]);
  }
  SplitBgra<K>(kr, y, cb, cr, lo, hi);
  for (int t = 0; t < K && n + 32 * t < fast; ++t)
    SplitStore(l.dst + 4 * (n + 32 * t), lo[t], hi[t], fast - n - 32 * t);
  return n + 32 * K;
}

// The pixels whose samples are all present (later ones repeat the last
// sample and are left to the reference); returns how many were written.
PIXPACK_SPLIT_SCHEDULE PIXPACK_AVX512 size_t SplitPixels(const LineV210& l) {
  if (!l.split->exact || !(l.kind == 3 || l.kind == 4)) return 0;
  const size_t sites = std::min(l.nCb, l.nCr);
  const size_t fast = std::min({l.pixels, l.nY, sites == 0 ? 0 : 2 * sites - 1});
  const SplitKernelLumaHeld kr = HoldLuma(l.split->kernel);
  size_t n = 0;
  // Whole 96-pixel stretches whose windows are all present.
  const size_t reach = static_cast<size_t>(kV210Steps.step[2].base + kV210Steps.step[2].end);
  for (; n + 96 <= fast && n / 96 * 256 + reach <= l.srcBytes; n += 96) {
    const uint8_t* src = l.src + n / 96 * 256;
    uint8_t* out = l.dst + 4 * n;
    // The three steps' operations interleaved; each step's sites 1-16 from
    // its own and the next step's sites but the last's.
    __m512i y[3], sites[3], cb[3], cr[3], lo[3], hi[3];
    for (int t = 0; t < 3; ++t) {
      const V210Step& s = kV210Steps.step[t];
      lo[t] = _mm512_loadu_si512(src + s.base);
      hi[t] = _mm512_loadu_si512(src + s.base + s.end - 64);
      y[t] = StepLuma(s, lo[t], hi[t]);
      sites[t] = StepSites(s.sites, s.sitesShift, lo[t], hi[t]);
    }
    const __m512i following = _mm512_load_si512(kV210Steps.following);
    const V210Step& last = kV210Steps.step[2];
    PixelChroma(sites[0], _mm512_permutex2var_epi16(sites[0], following, sites[1]), cb[0], cr[0]);
    PixelChroma(sites[1], _mm512_permutex2var_epi16(sites[1], following, sites[2]), cb[1], cr[1]);
    PixelChroma(sites[2], StepSites(last.next, last.nextShift, lo[2], hi[2]), cb[2], cr[2]);
    SplitBgra<3>(kr, y, cb, cr, lo, hi);
    for (int t = 0; t < 3; ++t) SplitStore(out + 128 * t, lo[t], hi[t], 32);
  }
  // The rest likewise, as few steps as it takes.
  while (n < fast) {
    const size_t steps = (fast - n + 31) / 32;
    if (steps >= 3)
      n = LastSteps<3>(kr, l, n, fast);
    else if (steps == 2)
      n = LastSteps<2>(kr, l, n, fast);
    else
      n = LastSteps<1>(kr, l, n, fast);
  }
  return fast;
}

}  // namespace

void DecodeV210(Isa isa, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long pitch,
                unsigned long width, unsigned long matrix) {
  const int bytes = KindBytes(kind, false);
  if (bytes == 0 || width == 0) return;
  const size_t w = width == 1280 ? 1296 : width;  // a 1280-pixel line is stored as 1296
  const int setId = w <= 720 ? (matrix ? kSdScaled : kSdStudio) : (matrix ? kHdScaled : kHdStudio);
  const Tables& t = GetTables();
  LineV210 l{src, dst, kind, bytes, &t.dec10[setId], &t.lanes10[setId], &t.split10[setId], 0, 0, 0, 0, 0};
  if (kind <= 2)
    l.pixels = std::min<size_t>(w, width);
  else
    l.pixels = std::min<size_t>(w, (pitch & ~3ul) / bytes);
  const size_t full = w / 6, extra = kWordsFor[w % 6];
  const size_t sites = (w + 1) / 2;
  l.nY = std::min(w, full * 6 + kYIn[extra]);
  l.nCb = std::min(sites, full * 3 + kCbIn[extra]);
  l.nCr = std::min(sites, full * 3 + kCrIn[extra]);
  l.srcBytes = 16 * full + 4 * extra;
  size_t done = 0;
  if (isa == Isa::Reference)
    ReferencePixels(l, 0);
  else if (isa >= Isa::Avx512 && (done = SplitPixels(l)) != 0)
    ReferencePixels(l, done);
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
