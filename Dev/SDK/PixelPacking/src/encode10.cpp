// 10-bit strip encoders: host pixels to 20-byte groups of 8 pixels.
// The lane kernels (encode_lanes.h) pass vectors by value between functions
// of no target of their own; they are always inlined into their width's
// encoder, so no call passes one and GCC's note on the vector ABI, given for
// them here and at the end of the file, does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstring>

#include "Pixpack.h"
#include "convert_common.h"
#include "encode_lanes.h"

namespace pixpack {
namespace {

struct Layout {
  int bytes;       // per source pixel
  int r, g, b;     // byte offsets of the components (the high byte of a 16-bit word)
  bool quickTime;  // the QuickTime chroma filter
};
constexpr Layout kLayouts[4] = {
    {4, 2, 1, 0, false},  // B, G, R, A
    {4, 1, 2, 3, true},   // A, R, G, B
    {8, 5, 3, 1, false},  // 16-bit B, G, R, A
    {8, 3, 5, 7, false},  // 16-bit A, R, G, B
};

struct Px {
  int r, g, b;
};

// Groups from `from` to the end of the line.
void ReferenceGroups(int variant, uint8_t* dst, const uint8_t* src, unsigned long width, size_t from) {
  const Layout& lay = kLayouts[variant];
  const EncodeSet& t = GetTables().x128;
  const size_t groups = Strip10Groups(width);
  // Pixels past the end of the line (the tail of the last group, and the P8
  // that its last chroma site filters with) repeat the line's last pixel.
  auto pixel = [&](size_t i) {
    const uint8_t* p = src + lay.bytes * (i < width ? i : width - 1);
    return Px{p[lay.r], p[lay.g], p[lay.b]};
  };
  auto filt = [](int s, int a, int b) { return (s + ((a + b) >> 1)) >> 1; };
  Px prev7 = from > 0 ? pixel(8 * from - 1) : Px{0, 0, 0};
  for (size_t gi = from; gi < groups; ++gi) {
    Px p[9];
    for (int k = 0; k < 9; ++k) p[k] = pixel(8 * gi + k);
    int s[16];
    for (int k = 0; k < 4; ++k) {
      const Px& y0 = p[2 * k];
      const Px& y1 = p[2 * k + 1];
      s[4 * k] = ((t.t[0][y0.r] + t.t[1][y0.g] + t.t[2][y0.b] + 16) >> 5) + 64;
      s[4 * k + 2] = ((t.t[0][y1.r] + t.t[1][y1.g] + t.t[2][y1.b] + 16) >> 5) + 64;
      const int site = 2 * k;
      int a = site + 2, b = site;  // site 0: P2 and P0
      if (k == 1) a = 2, b = 4;
      if (k == 2) a = 4, b = 6;
      if (k == 3) a = 6, b = lay.quickTime ? 7 : 8;
      const Px& ps = p[site];
      Px pb = p[b];
      if (k == 0 && lay.quickTime && gi > 0) pb = prev7;
      const Px& pa = p[a];
      const int fr = filt(ps.r, pa.r, pb.r), fg = filt(ps.g, pa.g, pb.g), fb = filt(ps.b, pa.b, pb.b);
      s[4 * k + 1] = ((t.t[3][fr] + t.t[4][fg] + t.t[5][fb] + 16) >> 5) + 512;
      s[4 * k + 3] = ((t.t[6][fr] + t.t[7][fg] + t.t[8][fb] + 16) >> 5) + 512;
    }
    prev7 = p[7];
    uint8_t* o = dst + 20 * gi;
    // Low bits: samples 0-3 in byte 3, 4-7 in byte 2, 8-11 in byte 1, 12-15 in byte 0.
    for (int q = 0; q < 4; ++q) {
      int low = 0;
      for (int j = 0; j < 4; ++j) low |= (s[4 * q + j] & 3) << (2 * j);
      o[3 - q] = static_cast<uint8_t>(low);
    }
    for (int k = 0; k < 16; ++k) o[4 + k] = static_cast<uint8_t>(s[k] >> 2);
  }
}

// The fast encoders work in 32-bit lanes, one pixel a lane, on whole groups
// inside the line. Pixels are first brought to four bytes (16-bit words to
// their high bytes), R, G and B at the layout's shifts. Each chroma site's
// filter is (P[site] + ((P[x] + P[y]) >> 1)) >> 1 per component; the lanes x
// and y name come from the step's pixels or from an extra pixel: the next
// group's first (for P8) or the group before's last (the QuickTime filter's P7).
struct Shifts {
  int r, g, b;
};
constexpr Shifts kShifts[4] = {{16, 8, 0}, {8, 16, 24}, {16, 8, 0}, {8, 16, 24}};

// A chroma site's filtered component: (P[site] + ((P[x] + P[y]) >> 1)) >> 1.
template <class W>
[[gnu::always_inline]] inline typename W::V SiteFilter(typename W::V px, typename W::V x, typename W::V y,
                                                       int shift) {
  const typename W::V pair = W::Srli(W::Add(LaneByte<W>(x, shift), LaneByte<W>(y, shift)), 1);
  return W::Srli(W::Add(LaneByte<W>(px, shift), pair), 1);
}

// Y, Cb and Cr of the lanes' pixels (the chroma of each from its filtered
// site), as the groups' high bytes (Y0 Cb Y1 Cr in each even lane) and the
// low bits (in the low byte of each even lane: Y0 bits 0-1, Cb 2-3, Y1 4-5,
// Cr 6-7).
template <class W>
struct GroupWords {
  typename W::V high, low;
};
template <class W>
[[gnu::always_inline]] inline GroupWords<W> EncodeLanes(typename W::V px, typename W::V x, typename W::V y,
                                                        const EncodeTerms<W>& c, const Shifts& sh) {
  using V = typename W::V;
  const V r = LaneByte<W>(px, sh.r), gr = LaneByte<W>(px, sh.g), b = LaneByte<W>(px, sh.b);
  const V fr = SiteFilter<W>(px, x, y, sh.r), fg = SiteFilter<W>(px, x, y, sh.g),
          fb = SiteFilter<W>(px, x, y, sh.b);
  const V yy = EncodeSum<W>(r, gr, b, c, 0, 16, 5, 64);
  const V cb = EncodeSum<W>(fr, fg, fb, c, 3, 16, 5, 512);
  const V cr = EncodeSum<W>(fr, fg, fb, c, 6, 16, 5, 512);
  const V three = W::Set1(3);
  const V high = W::Or(W::Or(W::Srli(yy, 2), W::Srli64(W::Srli(yy, 2), 16)),
                       W::Or(W::Slli(W::Srli(cb, 2), 8), W::Slli(W::Srli(cr, 2), 24)));
  const V y3 = W::And(yy, three);
  const V low = W::Or(W::Or(y3, W::Srli64(y3, 28)),
                      W::Or(W::Slli(W::And(cb, three), 2), W::Slli(W::And(cr, three), 6)));
  return {high, low};
}

// Eight pixels as four bytes each from the source at pixel i.
PIXPACK_AVX2 inline __m256i Load8(const uint8_t* src, size_t i, bool wide) {
  if (!wide) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
  const __m256i high = _mm256_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 5, 7,
                                        9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i a =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i)), high);
  const __m256i b =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i + 32)), high);
  return _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
}
PIXPACK_AVX2 inline uint32_t Load1(const uint8_t* src, size_t i, bool wide) {
  if (!wide) {
    uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    return v;
  }
  const uint8_t* p = src + 8 * i;
  return uint32_t(p[1]) | uint32_t(p[3]) << 8 | uint32_t(p[5]) << 16 | uint32_t(p[7]) << 24;
}

// One group a step.
PIXPACK_AVX2 size_t Avx2Groups(int variant, uint8_t* dst, const uint8_t* src, unsigned long width) {
  const LinearEncode& l = GetTables().linear128;
  if (!FastFormUsable(l)) return 0;
  const EncodeTerms<W256> c = MakeEncodeTerms<W256>(l);
  const Shifts sh = kShifts[variant];
  const bool wide = variant >= 2, quickTime = variant == 1;
  // Filter lanes: x, and y (the extra pixel in lane 8).
  const __m256i xIdx =
      quickTime ? _mm256_setr_epi32(2, 0, 2, 0, 4, 0, 6, 0) : _mm256_setr_epi32(0, 0, 2, 0, 4, 0, 6, 0);
  const __m256i yIdx =
      quickTime ? _mm256_setr_epi32(0, 0, 4, 0, 6, 0, 7, 0) : _mm256_setr_epi32(2, 0, 4, 0, 6, 0, 0, 0);
  const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i lowOrder = _mm256_setr_epi8(12, 8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 12,
                                            8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t g = 0;
  for (; 8 * g + 8 <= width; ++g) {
    const __m256i px = Load8(src, 8 * g, wide);
    // P8 (clamped to the line), or the QuickTime filter's P7 of the group
    // before (the group's own P0 for the first).
    const size_t extraAt = quickTime ? (g > 0 ? 8 * g - 1 : 0) : std::min<size_t>(8 * g + 8, width - 1);
    const __m256i extra = _mm256_set1_epi32(int(Load1(src, extraAt, wide)));
    const __m256i x = _mm256_permutevar8x32_epi32(px, xIdx);
    const __m256i ySites = _mm256_permutevar8x32_epi32(px, yIdx);
    const __m256i y =
        quickTime ? _mm256_blend_epi32(ySites, extra, 0x01) : _mm256_blend_epi32(ySites, extra, 0x40);
    const GroupWords<W256> words = EncodeLanes<W256>({px}, {x}, {y}, c, sh);
    const __m256i lowWord = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(words.low.v, evens), lowOrder);
    uint8_t* o = dst + 20 * g;
    const uint32_t word = uint32_t(_mm256_cvtsi256_si32(lowWord));
    std::memcpy(o, &word, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(words.high.v, evens)));
  }
  return g;
}

// Sixteen pixels as four bytes each from the source at pixel i.
PIXPACK_AVX512 inline __m512i Load16(const uint8_t* src, size_t i, bool wide) {
  if (!wide) return _mm512_loadu_si512(src + 4 * i);
  // The high byte of each 16-bit word into the low four bytes of each pixel.
  const __m512i high = _mm512_set1_epi64(0x0000000038281808LL);
  const __m256i a =
      _mm512_cvtepi64_epi32(_mm512_multishift_epi64_epi8(high, _mm512_loadu_si512(src + 8 * i)));
  const __m256i b =
      _mm512_cvtepi64_epi32(_mm512_multishift_epi64_epi8(high, _mm512_loadu_si512(src + 8 * i + 64)));
  return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

// Two groups a step.
PIXPACK_AVX512 size_t Avx512Groups(int variant, uint8_t* dst, const uint8_t* src, unsigned long width) {
  const LinearEncode& l = GetTables().linear128;
  if (!FastFormUsable(l)) return 0;
  const EncodeTerms<W512> c = MakeEncodeTerms<W512>(l);
  const Shifts sh = kShifts[variant];
  const bool wide = variant >= 2, quickTime = variant == 1;
  // Filter lanes over the step's pixels (0-15) and the extra pixel (16).
  const __m512i xIdx = quickTime ? _mm512_setr_epi32(2, 0, 2, 0, 4, 0, 6, 0, 10, 0, 10, 0, 12, 0, 14, 0)
                                 : _mm512_setr_epi32(0, 0, 2, 0, 4, 0, 6, 0, 8, 0, 10, 0, 12, 0, 14, 0);
  const __m512i yIdx = quickTime ? _mm512_setr_epi32(16, 0, 4, 0, 6, 0, 7, 0, 7, 0, 12, 0, 14, 0, 15, 0)
                                 : _mm512_setr_epi32(2, 0, 4, 0, 6, 0, 8, 0, 10, 0, 12, 0, 14, 0, 16, 0);
  // Output bytes of the two groups: per group the low-bit word (from the
  // second half), then the sixteen high bytes.
  alignas(64) static const uint8_t kOrder[64] = {32, 33, 34, 35, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                 10, 11, 12, 13, 14, 15, 48, 49, 50, 51, 16, 17, 18, 19,
                                                 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  const __m512i order = _mm512_load_si512(kOrder);
  const __m256i lowOrder = _mm256_setr_epi8(12, 8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 12,
                                            8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t g = 0;
  for (; 8 * g + 16 <= width; g += 2) {
    const __m512i px = Load16(src, 8 * g, wide);
    const size_t extraAt = quickTime ? (g > 0 ? 8 * g - 1 : 0) : std::min<size_t>(8 * g + 16, width - 1);
    const __m512i extra = _mm512_set1_epi32(int(Load1(src, extraAt, wide)));
    const __m512i x = _mm512_permutexvar_epi32(xIdx, px);
    const __m512i y = _mm512_permutex2var_epi32(px, yIdx, extra);
    const GroupWords<W512> words = EncodeLanes<W512>({px}, {x}, {y}, c, sh);
    const __m256i lowWords = _mm256_shuffle_epi8(_mm512_cvtepi64_epi32(words.low.v), lowOrder);
    const __m512i both =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(words.high.v)), lowWords, 1);
    _mm512_mask_storeu_epi8(dst + 20 * g, 0xFFFFFFFFFFull, _mm512_permutexvar_epi8(order, both));
  }
  return g;
}

}  // namespace

void Encode10(Isa isa, int variant, uint8_t* dst, const uint8_t* src, unsigned long width) {
  if (width == 0 || variant < 0 || variant > 3) return;
  size_t done = 0;
  if (isa >= Isa::Avx512)
    done = Avx512Groups(variant, dst, src, width);
  else if (isa >= Isa::Avx2)
    done = Avx2Groups(variant, dst, src, width);
  ReferenceGroups(variant, dst, src, width, done);
}

}  // namespace pixpack

void CompressStrip10Bit(char* destination, void* source, unsigned long unused, unsigned long width) {
  pixpack::Encode10(pixpack::ActiveIsa(), 0, reinterpret_cast<uint8_t*>(destination),
                    static_cast<const uint8_t*>(source), width);
}

void CompressStrip10Bit_QuickTime(char* destination, void* source, unsigned long unused,
                                  unsigned long width) {
  pixpack::Encode10(pixpack::ActiveIsa(), 1, reinterpret_cast<uint8_t*>(destination),
                    static_cast<const uint8_t*>(source), width);
}

void CompressStrip16BitDV10Bit(char* destination, char* source, unsigned long unused, unsigned long width,
                               bool wordOrder) {
  pixpack::Encode10(pixpack::ActiveIsa(), wordOrder ? 3 : 2, reinterpret_cast<uint8_t*>(destination),
                    reinterpret_cast<const uint8_t*>(source), width);
}
