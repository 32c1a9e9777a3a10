// The video timing table, frame geometry and the progressive test.
#include "QuillPrivate.h"

namespace {
// Describes each video mode by one row of numbers and derives frame sizes from them. The rows can
// be copied into a card's context, and QuillTimingRow prefers that copy when there is a card,
// while fill_video_frame_info works from the constant table. Scan type and full line count come
// from separate switches that must agree with the rows. This constant fills the unused column and
// marks rows without a mode.
constexpr ULONG X = 0xFFFFFFFF;
// Stands in the word 1 flags of mode 0 alone, where QuillProgramRaster ORs it in as bit 31.
constexpr ULONG PAL = 0x80000000;
}  // namespace

// Columns: active pixels, blanking pixels, (unused), psf, progressive,
// fractional, 3 Gb/s, frames per second, active lines, (0), blanking lines,
// word 1 flags, word 2 low, word 2 flags, word 3 low, word 3 flags, mode.
const ULONG kQuillTiming[QUILL_MODE_COUNT][QUILL_TIMING_COLUMNS] = {
    {720, 144, X, 0, 0, 0, 0, 25, 288, 0, 22, PAL, 2, 0, 6, 0x8000, 0},
    {720, 138, X, 0, 0, 1, 0, 30, 243, 0, 17, 0, 2, 0x8000, 7, 0x8000, 1},
    {1280, 370, X, 0, 1, 1, 0, 60, 720, 0, 25, 0, 5, 0, 7, 0, 2},
    {1280, 370, X, 0, 1, 0, 0, 60, 720, 0, 25, 0, 5, 0, 7, 0, 3},
    {1920, 830, X, 1, 0, 1, 0, 24, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 4},
    {1920, 830, X, 1, 0, 0, 0, 24, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 5},
    {1920, 830, X, 0, 1, 1, 0, 24, 1080, 0, 41, 0, 4, 0, 7, 0, 6},
    {1920, 830, X, 0, 1, 0, 0, 24, 1080, 0, 41, 0, 4, 0, 7, 0, 7},
    {1920, 720, X, 0, 0, 0, 0, 25, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 8},
    {1920, 280, X, 0, 0, 1, 0, 30, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 9},
    {1920, 280, X, 0, 0, 0, 0, 30, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 10},
    {1920, 720, X, 0, 1, 0, 0, 25, 1080, 0, 41, 0, 4, 0, 7, 0, 11},
    {1920, 280, X, 0, 1, 1, 0, 30, 1080, 0, 41, 0, 4, 0, 7, 0, 12},
    {1920, 280, X, 0, 1, 0, 0, 30, 1080, 0, 41, 0, 4, 0, 7, 0, 13},
    {2048, 452, X, 0, 0, 1, 0, 15, 778, 0, 210, 0, 2, 0, 7, 0, 14},
    {2048, 452, X, 0, 0, 0, 0, 15, 778, 0, 210, 0, 2, 0, 7, 0, 15},
    {1280, 700, X, 0, 1, 0, 0, 50, 720, 0, 25, 0, 5, 0, 7, 0, 16},
    {1280, 2845, X, 0, 1, 1, 0, 24, 720, 0, 25, 0, 5, 0, 7, 0, 17},
    {1280, 2845, X, 0, 1, 0, 0, 24, 720, 0, 25, 0, 5, 0, 7, 0, 18},
    {2048, 702, X, 1, 0, 1, 0, 24, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 19},
    {2048, 702, X, 1, 0, 0, 0, 24, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 20},
    {2048, 702, X, 0, 1, 1, 0, 24, 1080, 0, 41, 0, 4, 0, 7, 0, 21},
    {2048, 702, X, 0, 1, 0, 0, 24, 1080, 0, 41, 0, 4, 0, 7, 0, 22},
    {1920, 720, X, 1, 0, 0, 0, 25, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 23},
    {1920, 280, X, 1, 0, 1, 0, 30, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 24},
    {1920, 280, X, 1, 0, 0, 0, 30, 540, 0, 20, 0, 2, 0x4000, 6, 0x4000, 25},
    {1920, 720, X, 0, 1, 0, 1, 50, 1080, 0, 41, 0, 4, 0, 7, 0, 26},
    {1920, 280, X, 0, 1, 1, 1, 60, 1080, 0, 41, 0, 4, 0, 7, 0, 27},
    {1920, 280, X, 0, 1, 0, 1, 60, 1080, 0, 41, 0, 4, 0, 7, 0, 28},
};

void QuillFillTimingTable(ULONG table[QUILL_TIMING_ROWS][QUILL_TIMING_COLUMNS]) {
  // Rows beyond the last mode get all ones in the first three columns and 0 elsewhere. Such an
  // active pixel count cannot equal the 13-bit value read from a raster register.
  for (ULONG row = 0; row < QUILL_TIMING_ROWS; ++row)
    for (ULONG col = 0; col < QUILL_TIMING_COLUMNS; ++col)
      table[row][col] = row < QUILL_MODE_COUNT ? kQuillTiming[row][col] : (col < 3 ? X : 0);
}

// Returns null for a mode outside the table, which callers must test. The context's copy has to be
// filled before this is called with a card.
const ULONG* QuillTimingRow(PQUILL_CARD card, ULONG mode) {
  if (mode >= QUILL_MODE_COUNT) return nullptr;
  if (card && card->Context) return card->Context->timing[mode];
  return kQuillTiming[mode];
}

// Lists exactly the modes whose progressive column is 1, so a new row needs a change here too.
// Segmented modes such as 4 and 23 answer FALSE, as does an invalid mode.
BOOLEAN QuillIsProgressiveMode(ULONG mode) {
  switch (mode) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 11:
    case 12:
    case 13:
    case 16:
    case 17:
    case 18:
    case 21:
    case 22:
    case 26:
    case 27:
    case 28:
      return TRUE;
    default:
      return FALSE;
  }
}

namespace {
// Full lines of a frame per mode.
ULONG FullLines(ULONG mode) {
  // The table's active lines are per field for interlaced and segmented modes, so they cannot be
  // used directly: mode 8 has 540 there and 1080 here.
  switch (mode) {
    case 0:
      return 576;
    case 1:
      return 486;
    case 2:
    case 3:
    case 16:
    case 17:
    case 18:
      return 720;
    case 14:
    case 15:
      return 1556;
    default:
      return 1080;
  }
}
// Widths are rounded up to a multiple of this many pixels, for formats packed in blocks.
constexpr ULONG kPixelGroup[QUILL_MEMORY_FORMAT_COUNT] = {1, 48, 1, 48, 1, 1, 1, 1, 1, 1};
// Bytes per pixel are 120 divided by this entry, which keeps fractions in whole numbers: 30 means
// 4 bytes, 48 means 2.5 and 45 means 8 bytes for 3 pixels.
constexpr ULONG kLineDivisor[QUILL_MEMORY_FORMAT_COUNT] = {30, 48, 60, 45, 30, 30, 30, 30, 60, 40};
}  // namespace

// Computes line, frame and buffer sizes. Unknown arguments leave a geometry of zeros, which
// callers may receive when no mode is recognised.
void fill_video_frame_info(ULONG mode, ULONG memoryFormat, ULONG updateFormat,
                           PQUILL_FRAME_GEOMETRY geometry) {
  if (!geometry) return;
  *geometry = {};
  if (mode >= QUILL_MODE_COUNT || memoryFormat >= QUILL_MEMORY_FORMAT_COUNT || updateFormat >= 4) return;
  const ULONG group = kPixelGroup[memoryFormat];
  // For format 3 a width of 1280 is rounded to 1296 and then takes 3456 bytes; 1920 is already a
  // multiple of 48 and takes 5120.
  const ULONG pixels = (kQuillTiming[mode][0] + group - 1) / group * group;
  const ULONG lineBytes = pixels * 120 / kLineDivisor[memoryFormat];
  ULONG lines = FullLines(mode);
  if (updateFormat == UPD_FMT_FIELD) lines /= 2;
  geometry->lines = lines;
  geometry->lineBytes = lineBytes;
  geometry->frameBytes = lines * lineBytes;
  // Modes 2048 pixels wide reserve 1556 lines whatever their own count, and field updates do not
  // halve that. At 4 bytes a pixel this is 8192 * 1556 = 12746752 bytes. Other widths reserve just
  // the frame, or the field.
  geometry->bufferBytes = kQuillTiming[mode][0] == 2048 ? lineBytes * 1556 : geometry->frameBytes;
  QuillTrace(QTRACE, "[%s] framesize %d lines/frame %d bytes/line %d buffersize %d\n",
             "fill_video_frame_info", geometry->frameBytes, lines, lineBytes, geometry->bufferBytes);
}
