// Samples of embedded audio on each line of an SD frame: one table for 625
// lines (1920 samples) and two for 525 lines (1602 and 1601 samples), indexed by
// line number. A 525-line cadence of five frames carries 1602, 1601, 1602, 1601
// and 1602 samples.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "hanc_internal.h"

namespace {

template <size_t N>
constexpr std::array<uint32_t, N> MakeTable(std::initializer_list<uint32_t> silent,
                                            std::initializer_list<uint32_t> four) {
  std::array<uint32_t, N> t{};
  for (size_t line = 1; line < N; ++line) t[line] = 3;
  for (uint32_t line : silent) t[line] = 0;
  for (uint32_t line : four) t[line] = 4;
  return t;
}

// 621 lines with audio at 3 samples make 1863, and the 57 lines with a fourth sample bring that to
// 1920.
constexpr auto k625 = MakeTable<HANC_DISTRIBUTION_625_ENTRIES>(
    {7, 8, 320, 321},
    {5,   6,   19,  30,  41,  52,  63,  74,  85,  96,  107, 118, 129, 140, 151, 162, 173, 184, 195,
     206, 217, 228, 239, 250, 261, 272, 283, 294, 305, 322, 333, 344, 355, 366, 377, 388, 399, 410,
     421, 432, 443, 454, 465, 476, 487, 498, 509, 520, 531, 542, 553, 564, 575, 586, 597, 608, 619});

// 519 lines at 3 samples make 1557, and 45 extra samples give 1602.
constexpr auto k525_1602 = MakeTable<HANC_DISTRIBUTION_525_ENTRIES>(
    {7, 8, 9, 270, 271, 272}, {4,   10,  23,  29,  40,  51,  73,  84,  95,  106, 117, 128, 139, 161, 172,
                               183, 194, 205, 216, 227, 238, 249, 260, 267, 273, 291, 302, 324, 335, 346,
                               357, 368, 379, 390, 401, 423, 434, 445, 456, 467, 478, 489, 500, 511, 522});

constexpr auto k525_1601 = MakeTable<HANC_DISTRIBUTION_525_ENTRIES>(
    {7, 8, 9, 270, 271, 272}, {4,   10,  29,  40,  51,  73,  84,  95,  106, 117, 128, 139, 161, 172, 183,
                               194, 205, 216, 227, 238, 249, 260, 267, 273, 287, 302, 324, 335, 346, 357,
                               368, 379, 390, 401, 423, 434, 445, 456, 467, 478, 489, 500, 511, 522});

template <size_t N>
constexpr uint32_t Sum(const std::array<uint32_t, N>& t) {
  uint32_t s = 0;
  for (uint32_t v : t) s += v;
  return s;
}
static_assert(Sum(k625) == 1920);
static_assert(Sum(k525_1602) == 1602);
static_assert(Sum(k525_1601) == 1601);

}  // namespace

extern "C" TARNHANC_API const uint32_t* get_embed_audio_distribution_array(uint32_t standard,
                                                                           uint32_t frame_index) {
  // The frame index plays no part for 625 lines, since every frame has the same count.
  if (standard == HANC_STANDARD_625) return k625.data();
  if (standard != HANC_STANDARD_525) return nullptr;
  switch (frame_index) {
    case 0:
    case 2:
    case 4:
      return k525_1602.data();
    case 1:
    case 3:
      return k525_1601.data();
    default:
      // The index is not wrapped here: a caller counting frames must reduce it to 0-4 first, as 5
      // already gives null.
      return nullptr;
  }
}
