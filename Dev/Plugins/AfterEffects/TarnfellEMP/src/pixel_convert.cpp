// The pixel converters in their three forms, and the processor probe.
#include "pixel_convert.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <mmintrin.h>

#include <cstdlib>
#include <cstring>

namespace tfemp {

// Turns the host's pixels into the card's four-byte pixels. ProbeProcessor's feature bits lead
// FormFor to a wide, narrow or plain form; the frame functions walk the rows and call the strip
// converters, whose vector loops leave their remainder to the plain form, so the forms have to
// agree on every pixel. The probe first obeys TARNFELL_EMP_CPU (sse2, mmx or none); another value
// falls through to CPUID. Destination rows are packed, while source rows may carry padding.
int ProbeProcessor() {
  if (const char* forced = std::getenv("TARNFELL_EMP_CPU")) {
    if (std::strcmp(forced, "sse2") == 0) return kFeatureMmx | kFeatureSse | kFeatureSse2;
    if (std::strcmp(forced, "mmx") == 0) return kFeatureMmx;
    if (std::strcmp(forced, "none") == 0) return 0;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0 answers the highest leaf, and the feature bits are in leaf 1.
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1) return 0;
  __get_cpuid(1, &a, &b, &c, &d);
  int features = 0;
  if (d & (1u << 31)) features |= 1 << 1;
  if (d & (1u << 30)) features |= 1 << 2;
  // Nested so that SSE counts only with MMX and SSE2 only with both; FormFor can then test a
  // single bit.
  if (d & (1u << 23)) {
    features |= kFeatureMmx;
    if (d & (1u << 25)) {
      features |= kFeatureSse;
      if (d & (1u << 26)) features |= kFeatureSse2;
    }
  }
  return features;
}

Form FormFor(int features) {
  // The widest form is tested first, since a processor with SSE2 has the MMX bit set as well.
  if (features & kFeatureSse2) return Form::Wide;
  if (features & kFeatureMmx) return Form::Narrow;
  return Form::Plain;
}

namespace {

uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  // Copied byte by byte because the source address need not be aligned for a 16-bit read.
  std::memcpy(&v, p, 2);
  return v;
}

// ---- plain --------------------------------------------------------------------------
void Plain16To8(uint8_t* dst, const uint8_t* src, size_t count) {
  for (size_t i = 0; i < count * 4; ++i) dst[i] = Channel16To8(Load16(src + 2 * i));
}
void Plain16To10(uint8_t* dst, const uint8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i, src += 8, dst += 4) {
    // The first channel, bytes 0 and 1, is dropped. The next three take bits 22-31, 12-21 and
    // 2-11, and the low two bits stay 0.
    uint32_t w = Channel16To10(Load16(src + 2)) << 22 | Channel16To10(Load16(src + 4)) << 12 |
                 Channel16To10(Load16(src + 6)) << 2;
    std::memcpy(dst, &w, 4);
  }
}
void PlainSwap(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    // The four bytes are read before any is written, so a pixel may be swapped in place.
    uint8_t p[4] = {src[i + 3], src[i + 2], src[i + 1], src[i]};
    std::memcpy(dst + i, p, 4);
  }
}

// ---- wide: 128-bit --------------------------------------------------------------------
inline __m128i Wide8(__m128i v) { return _mm_subs_epu16(_mm_srli_epi16(v, 7), _mm_srli_epi16(v, 15)); }
inline __m128i Wide10(__m128i v) {
  // Maps 0..32768 to 0..1023: 16384 gives 512 and 32768 gives 1024 - 1 = 1023. The mask keeps
  // larger inputs from spilling into the neighbouring channel, though they wrap: 40000 gives 1249,
  // masked to 225.
  return _mm_and_si128(_mm_subs_epu16(_mm_srli_epi16(v, 5), _mm_srli_epi16(v, 15)), _mm_set1_epi16(0x3FF));
}
inline void WideStore(uint8_t* dst, __m128i v, bool aligned) {
  // The streaming store bypasses the caches and faults on an address that is not a multiple of 16.
  if (aligned)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}
inline __m128i WideLoad(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

void Wide16To8(uint8_t* dst, const uint8_t* src, size_t count) {
  // Tested once; dst moves on by 32 bytes a step, so the answer holds for the whole loop.
  const bool aligned = (reinterpret_cast<uintptr_t>(dst) & 15) == 0;
  size_t steps = count / 8;
  for (size_t s = 0; s < steps; ++s, src += 64, dst += 32) {
    // A prefetch past the end of the source does not fault, so the last steps need no special
    // case.
    _mm_prefetch(reinterpret_cast<const char*>(src + 64), _MM_HINT_NTA);
    __m128i a = Wide8(WideLoad(src)), b = Wide8(WideLoad(src + 16));
    __m128i c = Wide8(WideLoad(src + 32)), d = Wide8(WideLoad(src + 48));
    WideStore(dst, _mm_packus_epi16(a, b), aligned);
    WideStore(dst + 16, _mm_packus_epi16(c, d), aligned);
  }
  // Streaming stores are weakly ordered; the fence makes them visible before the buffer is handed
  // to another thread.
  if (aligned && steps) _mm_sfence();
  // src and dst already stand behind the last full step: 1918 pixels make 239 steps and leave 6
  // here.
  Plain16To8(dst, src, count % 8);
}

// Two registers of two pixels each (lanes A|R<<16, G|B<<16) into four words.
inline __m128i WidePack10(__m128i x, __m128i y) {
  // Gathers the A|R lanes in the low half and the G|B lanes in the high half, so that the unpacks
  // below yield one register of each for four pixels.
  x = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));  // AR0 AR1 GB0 GB1
  y = _mm_shuffle_epi32(y, _MM_SHUFFLE(3, 1, 2, 0));
  __m128i ar = _mm_unpacklo_epi64(x, y), gb = _mm_unpackhi_epi64(x, y);
  // The right shift drops A and leaves R, which then moves to bits 22-31.
  __m128i r = _mm_slli_epi32(_mm_srli_epi32(ar, 16), 22);
  // The left shift pushes B out and puts G at bits 16-25; the right shift brings it to bits 12-21.
  __m128i g = _mm_srli_epi32(_mm_slli_epi32(gb, 16), 4);
  // B goes from bits 16-25 to 2-11 while G, below 1024, is shifted out entirely. With all three at
  // 1023 the word is 0xFFFFFFFC.
  __m128i b = _mm_srli_epi32(gb, 14);
  return _mm_or_si128(r, _mm_or_si128(g, b));
}

void Wide16To10(uint8_t* dst, const uint8_t* src, size_t count) {
  const bool aligned = (reinterpret_cast<uintptr_t>(dst) & 15) == 0;
  size_t steps = count / 4;
  for (size_t s = 0; s < steps; ++s, src += 32, dst += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(src + 64), _MM_HINT_NTA);
    WideStore(dst, WidePack10(Wide10(WideLoad(src)), Wide10(WideLoad(src + 16))), aligned);
  }
  if (aligned && steps) _mm_sfence();
  Plain16To10(dst, src, count % 4);
}

void WideSwap(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t steps = bytes / 16;
  for (size_t s = 0; s < steps; ++s, src += 16, dst += 16) {
    __m128i v = WideLoad(src);
    // Swaps the 16-bit halves of each pixel and the next line the bytes in each half: 1 2 3 4
    // becomes 3 4 1 2, then 4 3 2 1.
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  }
  PlainSwap(dst, src, bytes % 16);
}

// ---- narrow: 64-bit -------------------------------------------------------------------
inline __m64 NarrowLoad(const uint8_t* p) {
  __m64 v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void NarrowStore(uint8_t* p, __m64 v) { std::memcpy(p, &v, 8); }
inline __m64 Narrow8(__m64 v) { return _mm_subs_pu16(_mm_srli_pi16(v, 7), _mm_srli_pi16(v, 15)); }
inline __m64 Narrow10(__m64 v) {
  return _mm_and_si64(_mm_subs_pu16(_mm_srli_pi16(v, 5), _mm_srli_pi16(v, 15)), _mm_set1_pi16(0x3FF));
}

void Narrow16To8(uint8_t* dst, const uint8_t* src, size_t count) {
  size_t steps = count / 2;
  for (size_t s = 0; s < steps; ++s, src += 16, dst += 8)
    NarrowStore(dst, _mm_packs_pu16(Narrow8(NarrowLoad(src)), Narrow8(NarrowLoad(src + 8))));
  // MMX registers overlap the x87 ones, so they are released before any x87 floating-point code
  // runs.
  _mm_empty();
  Plain16To8(dst, src, count % 2);
}

void Narrow16To10(uint8_t* dst, const uint8_t* src, size_t count) {
  size_t steps = count / 2;
  for (size_t s = 0; s < steps; ++s, src += 16, dst += 8) {
    __m64 p0 = Narrow10(NarrowLoad(src)), p1 = Narrow10(NarrowLoad(src + 8));
    // Pairs the A|R halves of both pixels and likewise the G|B halves; the shifts are then those
    // of WidePack10.
    __m64 ar = _mm_unpacklo_pi32(p0, p1), gb = _mm_unpackhi_pi32(p0, p1);
    __m64 r = _mm_slli_pi32(_mm_srli_pi32(ar, 16), 22);
    __m64 g = _mm_srli_pi32(_mm_slli_pi32(gb, 16), 4);
    __m64 b = _mm_srli_pi32(gb, 14);
    NarrowStore(dst, _mm_or_si64(r, _mm_or_si64(g, b)));
  }
  _mm_empty();
  Plain16To10(dst, src, count % 2);
}

void NarrowSwap(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t steps = bytes / 16;
  for (size_t s = 0; s < steps; ++s, src += 16, dst += 16) {
    // Two 8-byte halves make a 16-byte step, so the remainder is cut as in WideSwap.
    for (int half = 0; half < 2; ++half) {
      __m64 v = NarrowLoad(src + 8 * half);
      // With no 16-bit shuffle at hand, shifts swap the halves of each pixel, and then the bytes
      // within them.
      v = _mm_or_si64(_mm_slli_pi32(v, 16), _mm_srli_pi32(v, 16));
      v = _mm_or_si64(_mm_slli_pi16(v, 8), _mm_srli_pi16(v, 8));
      NarrowStore(dst + 8 * half, v);
    }
  }
  _mm_empty();
  PlainSwap(dst, src, bytes % 16);
}

}  // namespace

void ConvertArgb16ToArgb8(Form form, uint8_t* dst, const uint8_t* src, size_t count) {
  switch (form) {
    case Form::Wide: return Wide16To8(dst, src, count);
    case Form::Narrow: return Narrow16To8(dst, src, count);
    case Form::Plain: return Plain16To8(dst, src, count);
  }
}
void ConvertArgb16ToDpx10(Form form, uint8_t* dst, const uint8_t* src, size_t count) {
  switch (form) {
    case Form::Wide: return Wide16To10(dst, src, count);
    case Form::Narrow: return Narrow16To10(dst, src, count);
    case Form::Plain: return Plain16To10(dst, src, count);
  }
}
// Here count is in bytes, whereas the two converters above count pixels.
void SwapArgb8Bytes(Form form, uint8_t* dst, const uint8_t* src, size_t count) {
  switch (form) {
    case Form::Wide: return WideSwap(dst, src, count);
    case Form::Narrow: return NarrowSwap(dst, src, count);
    case Form::Plain: return PlainSwap(dst, src, count);
  }
}

namespace {
template <class Strip>
void Frame16(Strip strip, uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features) {
  if (rows <= 0 || width <= 0) return;
  const Form form = FormFor(features);
  const size_t w = size_t(width);
  // Without padding (1920 pixels in 15360 bytes) the frame is one run, so at most one remainder
  // goes to the plain form instead of one a row.
  if (size_t(row_bytes) == w * 8) return strip(form, dst, src, size_t(rows) * w);
  for (int r = 0; r < rows; ++r) strip(form, dst + size_t(r) * w * 4, src + size_t(r) * size_t(row_bytes), w);
}
}  // namespace

void ConvertFrame16To8(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features) {
  Frame16(ConvertArgb16ToArgb8, dst, src, rows, width, row_bytes, features);
}
void ConvertFrame16To10(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features) {
  Frame16(ConvertArgb16ToDpx10, dst, src, rows, width, row_bytes, features);
}

void SwapFrame8(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features) {
  if (rows <= 0 || width <= 0) return;
  const Form form = FormFor(features);
  // The stride is rounded down to whole pixels: 7682 bytes become 7680.
  const size_t line = size_t(width) * 4, stride = size_t(row_bytes) & ~size_t(3);
  for (int r = 0; r < rows; ++r) SwapArgb8Bytes(form, dst + size_t(r) * line, src + size_t(r) * stride, line);
}

bool CopyFrame8(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes) {
  const size_t line = size_t(width) * 4, stride = size_t(row_bytes) & ~size_t(3);
  // The comparison uses the unrounded row size. At a width of 1920, 7680 answers false with dst
  // untouched, while 7744 copies the rows and skips 64 bytes after each.
  if (size_t(row_bytes) == line) return false;
  for (int r = 0; r < rows; ++r) std::memcpy(dst + size_t(r) * line, src + size_t(r) * stride, line);
  return true;
}

}  // namespace tfemp
