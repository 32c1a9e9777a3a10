/*
 * Looks up video modes in a fixed table, by number or by size, rate and scan kind, and works out
 * frame sizes for memory formats. The match method walks the rows in their written order and
 * answers the first that fits, so that order decides between modes that differ only in scan kind.
 * A cursor kept by the caller lets repeated calls go on to further matches. The table is constant,
 * so pointers to its rows stay valid.
 */
#include <cmath>
#include <cstdint>

#include "TFFormatAdapter.h"
#include "VideoModeTable.h"

namespace {

// clang-format off
constexpr VideoModeInfo kModeRows[VideoModeTable::kRows] = {
  { 0,  720,  576, 0, 25.0,  25,    1,    1000, 25000, SCAN_INTERLACED,     0},
  { 1,  720,  486, 0, 29.97, 30000, 1001, 1001, 30000, SCAN_INTERLACED_525, 0},
  {17, 1280,  720, 0, 23.97, 24000, 1001, 1001, 24000, SCAN_PROGRESSIVE,    0},
  {18, 1280,  720, 0, 24.0,  24,    1,    1000, 24000, SCAN_PROGRESSIVE,    0},
  {16, 1280,  720, 0, 50.0,  50,    1,    1000, 50000, SCAN_PROGRESSIVE,    0},
  { 2, 1280,  720, 0, 59.94, 60000, 1001, 1001, 60000, SCAN_PROGRESSIVE,    0},
  { 3, 1280,  720, 0, 60.0,  60,    1,    1000, 60000, SCAN_PROGRESSIVE,    0},
  { 4, 1920, 1080, 0, 23.97, 24000, 1001, 1001, 24000, SCAN_SEGMENTED,      0},
  { 5, 1920, 1080, 0, 24.0,  24,    1,    1000, 24000, SCAN_SEGMENTED,      0},
  { 6, 1920, 1080, 0, 23.97, 24000, 1001, 1001, 24000, SCAN_PROGRESSIVE,    0},
  { 7, 1920, 1080, 0, 24.0,  24,    1,    1000, 24000, SCAN_PROGRESSIVE,    0},
  { 8, 1920, 1080, 0, 25.0,  25,    1,    1000, 25000, SCAN_INTERLACED,     0},
  { 9, 1920, 1080, 0, 29.97, 30000, 1001, 1001, 30000, SCAN_INTERLACED,     0},
  {10, 1920, 1080, 0, 30.0,  30,    1,    1000, 30000, SCAN_INTERLACED,     0},
  {11, 1920, 1080, 0, 25.0,  25,    1,    1000, 25000, SCAN_PROGRESSIVE,    0},
  {12, 1920, 1080, 0, 29.97, 30000, 1001, 1001, 30000, SCAN_PROGRESSIVE,    0},
  {13, 1920, 1080, 0, 30.0,  30,    1,    1000, 30000, SCAN_PROGRESSIVE,    0},
  {14, 2048, 1556, 0, 14.98, 15000, 1001, 1001, 15000, SCAN_SEGMENTED,      0},
  {15, 2048, 1556, 0, 15.0,  15,    1,    1000, 15000, SCAN_SEGMENTED,      0},
  {19, 2048, 1080, 0, 23.97, 24000, 1001, 1001, 24000, SCAN_SEGMENTED,      0},
  {21, 2048, 1080, 0, 23.97, 24000, 1001, 1001, 24000, SCAN_PROGRESSIVE,    0},
  {20, 2048, 1080, 0, 24.0,  24,    1,    1000, 24000, SCAN_SEGMENTED,      0},
  {22, 2048, 1080, 0, 24.0,  24,    1,    1000, 24000, SCAN_PROGRESSIVE,    0},
  {23, 1920, 1080, 0, 25.0,  25,    1,    1000, 25000, SCAN_SEGMENTED,      0},
  {24, 1920, 1080, 0, 29.97, 30000, 1001, 1001, 30000, SCAN_SEGMENTED,      0},
  {25, 1920, 1080, 0, 30.0,  30,    1,    1000, 30000, SCAN_SEGMENTED,      0},
};
// clang-format on

bool within(double a, double b) { return std::fabs(a - b) < 0.01; }

// The scan kind separates rows only for 1920/2048 wide film rates (progressive
// or segmented) and 1920 wide 25/29.97/30 (interlaced, progressive, segmented).
int scanFilter(int width, double fps, int scanKind) {
  // A rate of 23.976 still counts as 23.97, since the two differ by 0.006 and the tolerance is
  // 0.01. Interlaced, which no row here has, becomes -1, and match takes that as no filter rather
  // than no result.
  if ((width == 1920 || width == 2048) && (within(fps, 23.97) || within(fps, 24.0)))
    return (scanKind == SCAN_PROGRESSIVE || scanKind == SCAN_SEGMENTED) ? scanKind : -1;
  if (width == 1920 && (within(fps, 25.0) || within(fps, 29.97) || within(fps, 30.0)))
    return (scanKind == SCAN_INTERLACED || scanKind == SCAN_PROGRESSIVE || scanKind == SCAN_SEGMENTED)
               ? scanKind
               : -1;
  // Elsewhere the scan kind is ignored: 1280 by 720 at 50 finds its progressive row even when
  // interlaced is asked for.
  return -1;
}

}  // namespace

const VideoModeInfo* VideoModeTable::rows() { return kModeRows; }

const VideoModeInfo* VideoModeTable::find(int videoMode) {
  for (const auto& row : kModeRows)
    if (row.videoMode == videoMode) return &row;
  return nullptr;
}

// A negative size or rate part, or an fps of zero or less, matches every row. For 1920 by 1080 at
// 25 with scanKind -1 the first hit is mode 8; further calls with the same cursor give 11, then
// 23, then null.
const VideoModeInfo* VideoModeTable::match(int width, int height, double fps, int rateNumerator,
                                           int rateDenominator, int scanKind, int* cursor) {
  const int start = cursor != nullptr ? *cursor : 0;
  // A hit on the last row leaves the cursor at kRows, which ends the walk here.
  if (start < 0 || start >= kRows) return nullptr;
  const int filter = scanFilter(width, fps, scanKind);
  for (int i = start; i < kRows; ++i) {
    const VideoModeInfo& row = kModeRows[i];
    if (width >= 0 && row.width != width) continue;
    if (height >= 0 && row.height != height) continue;
    if (fps > 0 && !(std::fabs(fps - row.framesPerSecond) < 0.01)) continue;
    if (rateDenominator >= 0 && row.rateDenominator != rateDenominator) continue;
    if (rateNumerator >= 0 && row.rateNumerator != rateNumerator) continue;
    if (filter >= 0 && row.scanKind != filter) continue;
    // The cursor moves only on a hit, so repeating a call that missed misses again.
    if (cursor != nullptr) *cursor = i + 1;
    return &row;
  }
  return nullptr;
}

int VideoModeTable::modeFor(int width, int height, double fps, int rateNumerator, int rateDenominator,
                            int scanKind, int* cursor) {
  const VideoModeInfo* row = match(width, height, fps, rateNumerator, rateDenominator, scanKind, cursor);
  return row != nullptr ? row->videoMode : TFFA_NO_VIDEO_MODE;
}

unsigned int frameBytesByMemoryFormat(int memoryFormat, int width, int lines) {
  if (width <= 0 || lines <= 0) return 0;
  // In 64 bits: a size past 32 bits is no frame of any format here.
  const uint64_t n = uint64_t(width) * uint64_t(lines);
  uint64_t bytes = 0;
  switch (memoryFormat) {
    case 0:
    case 4:
    case 5:
    case 6:
    case 7:
      bytes = 4 * n;
      break;
    case 1:
      bytes = 5 * n / 2;
      break;
    case 2:
    case 8:
      bytes = 2 * n;
      break;
    case 3:
      // Lines are padded to groups of 48 pixels, 128 bytes each, so the division by 3 is exact: a
      // width of 1280 becomes 1296, or 3456 bytes a line.
      bytes = uint64_t(lines) * ((uint64_t(width) + 47) / 48 * 48) * 8 / 3;
      break;
    case 9:
      bytes = 3 * n;  // packed 8-bit BGR
      break;
    default:
      return 0;
  }
  // Zero also reports a size that does not fit: 40000 by 40000 at four bytes a pixel is
  // 6400000000, past 32 bits.
  return bytes > 0xFFFFFFFFull ? 0 : unsigned(bytes);
}

// Any step works, not just powers of two: 5000 with step 4096 leaves 904, so 3192 is added to give
// 8192.
unsigned int roundUpToMultiple(unsigned int value, unsigned int step) {
  if (step == 0) return value;
  const unsigned int rest = value % step;
  return rest == 0 ? value : value + (step - rest);
}
