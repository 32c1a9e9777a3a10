// 10-bit strip decoder: 20-byte groups of 8 pixels (16 samples) to RGB.
#include <algorithm>

#include "Pixpack.h"
#include "convert_common.h"
#include "float_kernel.h"
#include "split_kernel.h"

namespace pixpack {
namespace {

// Sample s of a group: its high 8 bits at byte 4 + s, its low 2 bits in byte
// s / 4 (decoder order), the first sample of a four in bits 0-1.
inline int Sample(const uint8_t* g, int s) { return (g[4 + s] << 2) | ((g[s >> 2] >> ((s & 3) * 2)) & 3); }

struct Group10 {
  int y[8], cb[5], cr[5];  // chroma site 4 is site 0 of the next group
};

inline void LoadGroup(const uint8_t* g, bool last, Group10& o) {
  for (int k = 0; k < 4; ++k) {
    o.y[2 * k] = Sample(g, 4 * k);
    o.cb[k] = Sample(g, 4 * k + 1);
    o.y[2 * k + 1] = Sample(g, 4 * k + 2);
    o.cr[k] = Sample(g, 4 * k + 3);
  }
  o.cb[4] = last ? 512 : Sample(g + 20, 1);
  o.cr[4] = last ? 512 : Sample(g + 20, 3);
}

struct Line10 {
  const uint8_t* src;
  uint8_t* dst;
  unsigned long kind;
  int bytes;  // per output pixel
  size_t groups;
  size_t pixels;  // output pixels
  bool full;
};

void ReferenceGroups(const Line10& l, size_t from) {
  const DecodeSet10& s = GetTables().dec10[kSdStudio];
  const size_t perGroup = l.full ? 8 : 4;
  Group10 g;
  for (size_t i = from; i < l.groups; ++i) {
    LoadGroup(l.src + 20 * i, i + 1 == l.groups, g);
    for (size_t j = 0; j < perGroup; ++j) {
      const size_t n = i * perGroup + j;
      if (n >= l.pixels) return;
      Rgb p;
      if (!l.full || (j & 1) == 0) {
        const int k = l.full ? static_cast<int>(j / 2) : static_cast<int>(j);
        p = ConvertPixel(s, g.y[2 * k], g.cb[k], g.cr[k], 32, 6);
      } else {
        const int k = static_cast<int>(j / 2);
        p = ConvertPixel(s, g.y[2 * k + 1], (g.cb[k] + g.cb[k + 1]) >> 1, (g.cr[k] + g.cr[k + 1]) >> 1, 32,
                         6);
      }
      WriteKind(l.dst + n * l.bytes, l.kind, p);
    }
  }
}

// Eight samples: high bytes picked by sel, shifted up, and their low bits.
PIXPACK_AVX2 inline __m256i Samples(__m128i high, __m128i sel, __m256i lowBits) {
  return _mm256_or_si256(_mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(high, sel)), 2), lowBits);
}

// AVX2 without lookups at full width: one group (eight pixels) a step, over
// groups that have a following group. Returns the groups done.
PIXPACK_AVX2 size_t FloatGroups(const Line10& l) {
  const FloatSet& set = GetTables().float10[kSdStudio];
  if (!set.exact || !l.full || !(l.kind == 3 || l.kind == 4)) return 0;
  const FloatKernel kr = MakeKernel(set, 32, 6);
  // Samples in the high bytes (from byte 4) and the low two bits (from byte 0):
  // Y are samples 0, 2, .., 14, Cb 1, 5, 9, 13 and Cr 3, 7, 11, 15, each chroma
  // site twice (one per pixel of its pair).
  const __m128i yHigh = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i cbHigh = _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i crHigh = _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i lowSel = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i yShift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i nextSite = _mm256_setr_epi32(0, 2, 2, 4, 4, 6, 6, 7);
  size_t i = 0;
  for (; i + 1 < l.groups && (i + 1) * 8 <= l.pixels; ++i) {
    const uint8_t* g = l.src + 20 * i;
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 4));
    const __m256i low =
        _mm256_cvtepu8_epi32(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)), lowSel));
    const __m256i y = Samples(high, yHigh, _mm256_and_si256(_mm256_srlv_epi32(low, yShift), three));
    const __m256i cbSites = Samples(high, cbHigh, _mm256_and_si256(_mm256_srli_epi32(low, 2), three));
    const __m256i crSites = Samples(high, crHigh, _mm256_srli_epi32(low, 6));
    // The next group's first site completes the last pair.
    const int cb4 = Sample(g + 20, 1), cr4 = Sample(g + 20, 3);
    const __m256i cbNext =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(cbSites, nextSite), _mm256_set1_epi32(cb4), 0x80);
    const __m256i crNext =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(crSites, nextSite), _mm256_set1_epi32(cr4), 0x80);
    StoreEightBgra(kr, l.dst + 32 * i, y, PixelChromaPaired(cbSites, cbNext),
                   PixelChromaPaired(crSites, crNext));
  }
  return i;
}

// AVX-512 at full width: 32 pixels (four groups, 80 bytes) a step. Each
// step reads an 88-byte window (its groups and the first chroma samples of the
// next) through two 64-byte registers. A byte permute gathers, for every four
// samples, their high bytes and the bytes with their low bits into one
// 64-bit lane; a multishift then makes each sample's 16-bit lane its high byte
// over its two low bits (and six bits of no account), shifted down by six.
struct Step10 {
  alignas(64) uint8_t gather[3][64];  // luma, sites 0-15, sites 1-16 (Cb | Cr)
  alignas(64) uint8_t pick[3][64];
  alignas(64) uint16_t cbPixel[32], crPixel[32];  // pixel chroma from (sites, means of neighbours)
  alignas(64) uint16_t following[32];             // sites 1-16 from (this step's, the next step's)
  static constexpr int kSecond = 24;              // the second register's first byte
  constexpr Step10() : gather{}, pick{}, cbPixel{}, crPixel{}, following{} {
    for (int set = 0; set < 3; ++set)
      for (int q = 0; q < 8; ++q) {
        int lows[4] = {}, nLows = 0;
        for (int i = 0; i < 4; ++i) {
          const int lane = 4 * q + i;
          int g, sample;
          if (set == 0) {
            g = lane / 8, sample = 2 * (lane % 8);
          } else {
            const int site = lane % 16 + (set == 2 ? 1 : 0);
            g = site / 4, sample = 4 * (site % 4) + (lane < 16 ? 1 : 3);
          }
          const int high = 20 * g + 4 + sample, low = 20 * g + sample / 4;
          int at = 0;
          while (at < nLows && lows[at] != low) ++at;
          if (at == nLows) lows[nLows++] = low;
          gather[set][8 * q + i] = Byte(high);
          gather[set][8 * q + 4 + at] = Byte(low);
          pick[set][8 * q + 2 * i + 1] = static_cast<uint8_t>(8 * i);
          pick[set][8 * q + 2 * i] = static_cast<uint8_t>((8 * (4 + at) + 2 * (sample % 4) - 6) & 63);
        }
      }
    for (int i = 0; i < 32; ++i) {
      cbPixel[i] = static_cast<uint16_t>((i & 1) ? 32 + i / 2 : i / 2);
      crPixel[i] = static_cast<uint16_t>((i & 1) ? 48 + i / 2 : 16 + i / 2);
      following[i] = static_cast<uint16_t>(i % 16 == 15 ? 32 + i - 15 : i + 1);
    }
  }
  static constexpr uint8_t Byte(int b) { return static_cast<uint8_t>(b < 64 ? b : 64 + b - kSecond); }
};
constexpr Step10 kStep10{};

PIXPACK_AVX512 inline __m512i Samples10(__m512i lo, __m512i hi, int set) {
  const __m512i bytes = _mm512_permutex2var_epi8(lo, _mm512_load_si512(kStep10.gather[set]), hi);
  // (The zero-masked form: the plain one trips GCC 12's uninitialised-value warning.)
  return _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, _mm512_load_si512(kStep10.pick[set]), bytes);
}

struct Window10 {
  __m512i lo, hi;
};

PIXPACK_AVX512 inline Window10 LoadWindow10(const uint8_t* src) {
  return Window10{_mm512_loadu_si512(src), _mm512_loadu_si512(src + Step10::kSecond)};
}

// The same where the window may pass the line's end (at `left` bytes): no
// byte past it is read.
PIXPACK_AVX512 inline Window10 LoadWindow10(const uint8_t* src, size_t left) {
  if (left <= Step10::kSecond) return Window10{SplitLoad(src, left), _mm512_setzero_si512()};
  return Window10{SplitLoad(src, left), SplitLoad(src + Step10::kSecond, left - Step10::kSecond)};
}

PIXPACK_AVX512 inline __m512i Sites10(const Window10& w, int set) {
  return _mm512_srli_epi16(Samples10(w.lo, w.hi, set), 6);
}

// The pixels' chroma: even pixels their site, odd ones the mean of theirs and the next.
PIXPACK_AVX512 inline void PixelChroma10(__m512i sites, __m512i next, __m512i& cb, __m512i& cr) {
  const __m512i means = _mm512_srli_epi16(_mm512_add_epi16(sites, next), 1);
  cb = _mm512_permutex2var_epi16(sites, _mm512_load_si512(kStep10.cbPixel), means);
  cr = _mm512_permutex2var_epi16(sites, _mm512_load_si512(kStep10.crPixel), means);
}

// K steps from group g at the line's end, each step's sites 1-16 from its
// own window and no byte past the line read; the last group's last pixel
// takes its mean with 512 as the reference does. Returns the group after them.
template <int K>
PIXPACK_AVX512 size_t LastSteps(const SplitKernelData& kr, const Line10& l, size_t g) {
  __m512i y[K], cb[K], cr[K], lo[K], hi[K];
  for (int i = 0; i < K; ++i) {
    const size_t at = g + 4 * i;
    Window10 w{_mm512_setzero_si512(), _mm512_setzero_si512()};
    if (at < l.groups) w = LoadWindow10(l.src + 20 * at, 20 * (l.groups - at));
    __m512i next = Sites10(w, 2);
    if (at < l.groups && at + 4 >= l.groups) {
      const int j = static_cast<int>(l.groups - 1 - at);  // the last group in this step
      next = _mm512_mask_mov_epi16(next, (__mmask32{1} << (4 * j + 3)) | (__mmask32{1} << (16 + 4 * j + 3)),
                                   _mm512_set1_epi16(512));
    }
    y[i] = _mm512_srli_epi16(Samples10(w.lo, w.hi, 0), 6);
    PixelChroma10(Sites10(w, 1), next, cb[i], cr[i]);
  }
  SplitBgra<K>(kr, y, cb, cr, lo, hi);
  for (int i = 0; i < K && 8 * (g + 4 * i) < l.pixels; ++i)
    SplitStore(l.dst + 32 * (g + 4 * i), lo[i], hi[i], l.pixels - 8 * (g + 4 * i));
  return g + 4 * K;
}

// The whole line; returns false (nothing written) where this path does not
// apply.
PIXPACK_SPLIT_SCHEDULE PIXPACK_AVX512 bool SplitGroups(const Line10& l) {
  const SplitSet& set = GetTables().split10[kSdStudio];
  if (!set.exact || !l.full || !(l.kind == 3 || l.kind == 4)) return false;
  const size_t srcBytes = 20 * l.groups;
  const SplitKernelData& kr = set.kernel;
  // Four steps at a time, their operations interleaved (two measured 10-20%
  // slower, three about the same, five slower: the registers run out).
  constexpr int K = 4;
  // Steady state: each step's sites 1-16 from its own and the next step's
  // sites, which the next step then uses.
  size_t g = 0;
  if (20 * 4 * K + 88 <= srcBytes && l.pixels >= 32 * K) {
    Window10 w = LoadWindow10(l.src);
    __m512i sites = Sites10(w, 1);
    const __m512i following = _mm512_load_si512(kStep10.following);
    for (; 8 * g + 32 * K <= l.pixels && 20 * (g + 4 * K) + 88 <= srcBytes; g += 4 * K) {
      Window10 win[K + 1];
      __m512i sitesAt[K + 1], y[K], cb[K], cr[K], lo[K], hi[K];
      win[0] = w;
      sitesAt[0] = sites;
      for (int i = 1; i <= K; ++i) {
        win[i] = LoadWindow10(l.src + 20 * (g + 4 * i));
        sitesAt[i] = Sites10(win[i], 1);
      }
      for (int i = 0; i < K; ++i) y[i] = _mm512_srli_epi16(Samples10(win[i].lo, win[i].hi, 0), 6);
      for (int i = 0; i < K; ++i)
        PixelChroma10(sitesAt[i], _mm512_permutex2var_epi16(sitesAt[i], following, sitesAt[i + 1]), cb[i],
                      cr[i]);
      SplitBgra<K>(kr, y, cb, cr, lo, hi);
      for (int i = 0; i < K; ++i) SplitStore(l.dst + 32 * g + 128 * i, lo[i], hi[i], 32);
      w = win[K];
      sites = sitesAt[K];
    }
  }
  // The rest likewise, as few steps as it takes.
  while (8 * g < l.pixels) {
    const size_t steps = (l.pixels - 8 * g + 31) / 32;
    if (steps >= 3)
      g = LastSteps<3>(kr, l, g);
    else if (steps == 2)
      g = LastSteps<2>(kr, l, g);
    else
      g = LastSteps<1>(kr, l, g);
  }
  return true;
}

void LaneGroups(const Line10& l, size_t i) {
  const LaneSet10& s = GetTables().lanes10[kSdStudio];
  if (l.kind == 3 || l.kind == 4) {
    const size_t perGroup = l.full ? 8 : 4;
    Group10 g;
    for (; i + 1 < l.groups && (i + 1) * perGroup <= l.pixels; ++i) {
      LoadGroup(l.src + 20 * i, false, g);
      uint8_t* out = l.dst + i * perGroup * 4;
      if (l.full) {
        for (int k = 0; k < 4; k += 2) {
          const __m128i a = LanePair(s, g.y[2 * k], g.cb[k], g.cr[k], g.y[2 * k + 1],
                                     (g.cb[k] + g.cb[k + 1]) >> 1, (g.cr[k] + g.cr[k + 1]) >> 1);
          const __m128i b = LanePair(s, g.y[2 * k + 2], g.cb[k + 1], g.cr[k + 1], g.y[2 * k + 3],
                                     (g.cb[k + 1] + g.cb[k + 2]) >> 1, (g.cr[k + 1] + g.cr[k + 2]) >> 1);
          StoreFourBgra<6>(out + 8 * k, a, b);
        }
      } else {
        const __m128i a = LanePair(s, g.y[0], g.cb[0], g.cr[0], g.y[2], g.cb[1], g.cr[1]);
        const __m128i b = LanePair(s, g.y[4], g.cb[2], g.cr[2], g.y[6], g.cb[3], g.cr[3]);
        StoreFourBgra<6>(out, a, b);
      }
    }
  }
  ReferenceGroups(l, i);
}

}  // namespace

void Decode10(Isa isa, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
              unsigned long scale) {
  const int bytes = KindBytes(kind, true);
  if (bytes == 0) return;
  Line10 l{src, dst, kind, bytes, Strip10Groups(width), 0, (scale & 0xC3) != 0};
  // Never more pixels than the line has: width at full width, one per pair otherwise.
  const size_t perGroup = l.full ? 8 : 4;
  const size_t limit = l.full ? width : (width + 1) / 2;
  l.pixels = l.groups * perGroup < limit ? l.groups * perGroup : limit;
  if (isa == Isa::Reference)
    ReferenceGroups(l, 0);
  else if (!(isa >= Isa::Avx512 && SplitGroups(l)))
    LaneGroups(l, isa >= Isa::Avx2 ? FloatGroups(l) : 0);
}

}  // namespace pixpack

void DecompressStrip10Bit(char* source, void* destination, unsigned long outputKind,
                          unsigned long destinationPitch, unsigned long width, unsigned long matrixFlag,
                          unsigned long scaleFlags) {
  pixpack::Decode10(pixpack::ActiveIsa(), reinterpret_cast<const uint8_t*>(source),
                    static_cast<uint8_t*>(destination), outputKind, width, scaleFlags);
}
