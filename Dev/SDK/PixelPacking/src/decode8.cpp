// 8-bit 4:2:2 decoders: one 4-byte group per pixel pair, B, G, R, 255 out.
#include <immintrin.h>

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


// AVX-512 at full width: 64 pixels (32 pairs, 128 source bytes) a step.
//
// Each 16-bit table is split into its low and high bytes, so that one byte
// permute over two registers (128 entries) looks up 64 indices; the two halves
// of a 256-entry table are chosen by index bit 7. The low and high bytes
// interleave back into the table's words, and the sums, shift and clamp are
// the reference's: no sum leaves the 16-bit range (|sum| < 4400), so plain
// word adds, an arithmetic shift and the unsigned pack give its bytes.
//
// Pixel order inside a step: the byte lanes of an index vector are arranged
// so that the in-lane unpack to words yields pixels 0-31 (low unpack) and
// 32-63 (high unpack) in order, and the in-lane packs that follow leave each
// 128-bit lane with eight pixels' B and G (or R and 255), from which one byte
// permute per 16 pixels assembles B, G, R, 255.
struct alignas(64) SplitTables8 {
  // Y (with the rounding bias 4), Cb-to-B, Cb-to-G, Cr-to-R, Cr-to-G.
  uint8_t lo[5][256];
  uint8_t hi[5][256];
};
enum { kSplitY, kSplitCbB, kSplitCbG, kSplitCrR, kSplitCrG };

const SplitTables8& Split8() {
  static const SplitTables8 tables = [] {
    SplitTables8 t{};
    const DecodeSet8& s = GetTables().dec8;
    for (int k = 0; k < 256; ++k) {
      const int16_t v[5] = {static_cast<int16_t>(s.y[k] + 4), s.cbB[k], s.cbG[k], s.crR[k], s.crG[k]};
      for (int i = 0; i < 5; ++i) {
        t.lo[i][k] = static_cast<uint8_t>(v[i] & 0xFF);
        t.hi[i][k] = static_cast<uint8_t>((v[i] >> 8) & 0xFF);
      }
    }
    return t;
  }();
  return tables;
}

// Pixel of byte lane b of an index vector (see above).
constexpr int PixelOfLane(int b) { return (b & 8) ? 32 + 8 * (b >> 4) + (b & 7) : 8 * (b >> 4) + (b & 7); }

struct Indices8 {
  alignas(64) uint8_t y[64];      // Y byte of each lane's pixel in the 128 source bytes
  alignas(64) uint8_t sites[64];  // chroma sites: first chroma of pairs 0-31, then the second
  alignas(64) uint8_t first[64];  // first chroma of each lane's pixel from (sites, means)
  alignas(64) uint8_t second[64];
  alignas(64) uint8_t out[2][64];  // B, G, R, 255 of 16 pixels from (B G, R 255) packs
};

constexpr Indices8 MakeIndices8() {
  Indices8 x{};
  for (int b = 0; b < 64; ++b) {
    const int q = PixelOfLane(b);
    x.y[b] = static_cast<uint8_t>(2 * q + 1);
    x.sites[b] = static_cast<uint8_t>(b < 32 ? 4 * b : 4 * (b - 32) + 2);
    // even pixels take their pair's site, odd ones the mean with the next
    x.first[b] = static_cast<uint8_t>((q & 1 ? 64 : 0) + q / 2);
    x.second[b] = static_cast<uint8_t>((q & 1 ? 64 : 0) + 32 + q / 2);
  }
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 16; ++i) {
      const int p = 16 * h + i, lane = 16 * (p / 8) + p % 8;
      x.out[h][4 * i + 0] = static_cast<uint8_t>(lane);
      x.out[h][4 * i + 1] = static_cast<uint8_t>(lane + 8);
      x.out[h][4 * i + 2] = static_cast<uint8_t>(64 + lane);
      x.out[h][4 * i + 3] = static_cast<uint8_t>(64 + lane + 8);
    }
  return x;
}
constexpr Indices8 kIndices8 = MakeIndices8();

// 64 byte lookups into a 256-byte table; `high` holds the lanes with index bit 7.
PIXPACK_AVX512 inline __m512i Lookup256(const uint8_t* t, __m512i idx, __mmask64 high) {
  const __m512i a = _mm512_permutex2var_epi8(_mm512_load_si512(t), idx, _mm512_load_si512(t + 64));
  const __m512i b = _mm512_permutex2var_epi8(_mm512_load_si512(t + 128), idx, _mm512_load_si512(t + 192));
  return _mm512_mask_blend_epi8(high, a, b);
}

struct Words {
  __m512i lo, hi;  // pixels 0-31, 32-63
};
PIXPACK_AVX512 inline Words Term(const SplitTables8& t, int table, __m512i idx, __mmask64 high) {
  const __m512i l = Lookup256(t.lo[table], idx, high), h = Lookup256(t.hi[table], idx, high);
  return Words{_mm512_unpacklo_epi8(l, h), _mm512_unpackhi_epi8(l, h)};
}

// Pairs [0, done) of a full-width line with at least 33 pairs, each step
// reading the pair after its last; returns done (pairs - 1: the last pair,
// whose odd pixel averages with 128, is left to the caller).
PIXPACK_AVX512 size_t FullPairsAvx512(const Line8& l) {
  if (!l.full || l.pairs < 33) return 0;
  const SplitTables8& t = Split8();
  const Indices8& x = kIndices8;
  const __m512i yIdx = _mm512_load_si512(x.y), siteIdx = _mm512_load_si512(x.sites);
  // the first chroma of a group is Cb in order 0, Cr in order 1
  const bool cbFirst = l.cbPos == 0;
  const __m512i cbIdx = _mm512_load_si512(cbFirst ? x.first : x.second);
  const __m512i crIdx = _mm512_load_si512(cbFirst ? x.second : x.first);
  const __m512i out0 = _mm512_load_si512(x.out[0]), out1 = _mm512_load_si512(x.out[1]);
  const __m512i one = _mm512_set1_epi8(1), alpha = _mm512_set1_epi16(255);
  const size_t last = l.pairs - 33;  // the last step's first pair
  for (size_t p = 0;; p += 32) {
    if (p > last) p = last;  // the last step overlaps the one before, writing the same bytes
    const uint8_t* g = l.src + 4 * p;
    const __m512i c0 = _mm512_loadu_si512(g), c1 = _mm512_loadu_si512(g + 64);
    const __m512i n0 = _mm512_loadu_si512(g + 4), n1 = _mm512_loadu_si512(g + 68);
    const __m512i y = _mm512_permutex2var_epi8(c0, yIdx, c1);
    const __m512i sites = _mm512_permutex2var_epi8(c0, siteIdx, c1);
    const __m512i next = _mm512_permutex2var_epi8(n0, siteIdx, n1);
    // floor((a + b) / 2): the rounded-up mean less the odd bit
    const __m512i means =
        _mm512_sub_epi8(_mm512_avg_epu8(sites, next), _mm512_ternarylogic_epi32(sites, next, one, 0x28));
    const __m512i cb = _mm512_permutex2var_epi8(sites, cbIdx, means);
    const __m512i cr = _mm512_permutex2var_epi8(sites, crIdx, means);
    const __mmask64 yHigh = _mm512_movepi8_mask(y), cbHigh = _mm512_movepi8_mask(cb),
                    crHigh = _mm512_movepi8_mask(cr);
    const Words ty = Term(t, kSplitY, y, yHigh);
    __m512i bg[2], ra[2];
    {
      const Words tb = Term(t, kSplitCbB, cb, cbHigh), tr = Term(t, kSplitCrR, cr, crHigh);
      const __m512i b0 = _mm512_srai_epi16(_mm512_add_epi16(ty.lo, tb.lo), 3);
      const __m512i b1 = _mm512_srai_epi16(_mm512_add_epi16(ty.hi, tb.hi), 3);
      const __m512i r0 = _mm512_srai_epi16(_mm512_add_epi16(ty.lo, tr.lo), 3);
      const __m512i r1 = _mm512_srai_epi16(_mm512_add_epi16(ty.hi, tr.hi), 3);
      const Words gb = Term(t, kSplitCbG, cb, cbHigh), gr = Term(t, kSplitCrG, cr, crHigh);
      const __m512i g0 = _mm512_srai_epi16(_mm512_add_epi16(_mm512_add_epi16(ty.lo, gb.lo), gr.lo), 3);
      const __m512i g1 = _mm512_srai_epi16(_mm512_add_epi16(_mm512_add_epi16(ty.hi, gb.hi), gr.hi), 3);
      bg[0] = _mm512_packus_epi16(b0, g0);
      bg[1] = _mm512_packus_epi16(b1, g1);
      ra[0] = _mm512_packus_epi16(r0, alpha);
      ra[1] = _mm512_packus_epi16(r1, alpha);
    }
    uint8_t* d = l.dst + 8 * p;
    _mm512_storeu_si512(d, _mm512_permutex2var_epi8(bg[0], out0, ra[0]));
    _mm512_storeu_si512(d + 64, _mm512_permutex2var_epi8(bg[0], out1, ra[0]));
    _mm512_storeu_si512(d + 128, _mm512_permutex2var_epi8(bg[1], out0, ra[1]));
    _mm512_storeu_si512(d + 192, _mm512_permutex2var_epi8(bg[1], out1, ra[1]));
    if (p == last) break;
  }
  return l.pairs - 1;
}
}  // namespace

void Decode8(Isa isa, int order, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
             unsigned long scale) {
  const Line8 l = Plan(order, src, dst, width, scale);
  if (isa == Isa::Reference) {
    ReferencePairs(l, 0);
    return;
  }
  if (isa == Isa::Avx512) {
    const size_t done = FullPairsAvx512(l);
    if (done > 0) {
      ReferencePairs(l, done);
      return;
    }
  }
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
