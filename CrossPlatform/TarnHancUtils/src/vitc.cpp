// VITC (vertical interval time code) from a captured video line: 90 bits, nine
// groups of a sync pair (1, 0) and eight data bits, the last group the CRC. A
// bit cell is 7.5 samples of a 720-sample line, cut as 7 and 8 alternately.
#include <loomset_defs.h>

#include <cstdio>
#include <cstring>

#include "hanc_internal.h"

namespace {

constexpr uint32_t kV210LinePixels = 720;
constexpr uint32_t kV210LineBytes = 1920;
constexpr uint32_t kVitcBits = 90;
// The last line bit the 64-bit word takes: group 7's eighth data bit.
constexpr uint32_t kBitsNeeded = 10 * 7 + 2 + 7 + 1;

constexpr uint32_t CellWidth(uint32_t cell) { return (cell & 1u) ? 8 : 7; }

// Data bit d of the timecode word is line bit 10 * (d / 8) + 2 + d % 8.
uint64_t WordFromLineBits(const uint8_t* bits) {
  uint64_t tc = 0;
  for (uint32_t d = 0; d < 64; ++d) {
    if (bits[10 * (d / 8) + 2 + d % 8]) tc |= uint64_t(1) << d;
  }
  return tc;
}

void ReportNotFound() { std::fputs("Error in decoder \n", stdout); }

}  // namespace

extern "C" TARNHANC_API bool tarn_vitc_decoder_10bit_v210(const void* buffer, uint32_t buffer_bytes,
                                                          uint32_t line, uint64_t* timecode) {
  if (!buffer) return false;
  const uint64_t start = uint64_t(line) * kV210LineBytes;
  if (start + kV210LineBytes > buffer_bytes) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer) + start;

  uint32_t luma[kV210LinePixels];
  for (uint32_t g = 0; g < kV210LinePixels / 6; ++g) {
    uint32_t w[4];
    std::memcpy(w, bytes + g * 16u, sizeof w);
    for (uint32_t k = 0; k < 6; ++k) {
      luma[6 * g + k] = (w[hanc::kV210Luma[k].word] >> hanc::kV210Luma[k].shift) & 0x3FFu;
    }
  }
  uint32_t lo = 0x3FF, hi = 0;
  for (uint32_t v : luma) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const uint32_t threshold = 2 * (hi - lo) / 3;
  uint32_t first = kV210LinePixels;
  if (threshold > 0) {
    for (uint32_t i = 0; i < kV210LinePixels; ++i) {
      if (luma[i] >= threshold) {
        first = i;
        break;
      }
    }
  }
  if (first == kV210LinePixels) {  // a flat line has no VITC level either
    ReportNotFound();
    return false;
  }
  uint8_t bits[kVitcBits] = {};
  uint32_t n = 0;
  for (uint32_t pos = first; n < kVitcBits && pos + CellWidth(n) <= kV210LinePixels;
       pos += CellWidth(n), ++n) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < CellWidth(n); ++k) sum += luma[pos + k];
    bits[n] = sum / CellWidth(n) >= threshold;
  }
  if (n < kBitsNeeded) return false;  // the code runs off the line: not a whole VITC
  if (timecode) *timecode = WordFromLineBits(bits);
  return true;
}

extern "C" TARNHANC_API bool tarn_vitc_decoder_8bit_fmt(const void* buffer, uint32_t buffer_bytes,
                                                        uint32_t pixels_per_line, uint32_t memory_format,
                                                        uint32_t line, uint64_t* timecode) {
  uint32_t bpp;
  switch (memory_format) {
    case MEM_FMT_ARGB_PC:
      bpp = 4;
      break;
    case MEM_FMT_2VUY:
      bpp = 2;
      break;
    case MEM_FMT_BGR:
      bpp = 3;
      break;
    default:
      return false;
  }
  if (!buffer || pixels_per_line == 0) return false;
  const uint64_t line_bytes = uint64_t(pixels_per_line) * bpp;
  const uint64_t start = uint64_t(line) * line_bytes;
  if (start + line_bytes > buffer_bytes) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer) + start;
  const uint32_t width = pixels_per_line;
  auto level = [&](uint32_t i) { return bytes[uint64_t(i) * bpp + 1]; };

  uint32_t i = 0;
  while (i < width && level(i) < 100) ++i;
  if (i == width) {
    ReportNotFound();
    return false;
  }
  // The level of a 1: the first two equal neighbours after the rising edge.
  uint32_t j = i + 1;
  while (j + 1 < width && level(j) != level(j + 1)) ++j;
  if (j + 1 >= width) return false;
  const uint32_t one = level(j);
  // The cells start one pixel after the rising edge of the first sync bit
  // crosses half the 1 level. (Searching on from the flat top instead would put
  // the first pixel of every following 1 at the end of the cell before it.)
  uint32_t k = 0;
  while (k < width && level(k) < one / 2) ++k;
  const uint32_t cells_start = k + 1;
  if (cells_start >= width) return false;

  uint64_t tc = 0;
  uint32_t data_bits = 0;
  uint32_t pos = cells_start;
  for (uint32_t cell = 0; data_bits < 64 && pos + CellWidth(cell) <= width; pos += CellWidth(cell), ++cell) {
    if (cell < 2 || (cell - 2) % 10 >= 8) continue;  // sync pairs
    bool is_one = false;
    for (uint32_t k = 0; k < CellWidth(cell); ++k) is_one = is_one || level(pos + k) == one;
    if (is_one) tc |= uint64_t(1) << data_bits;
    ++data_bits;
  }
  if (data_bits < 64) return false;  // the code runs off the line: not a whole VITC
  if (timecode) *timecode = tc;
  return true;
}
