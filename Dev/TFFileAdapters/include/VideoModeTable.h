// The card's video modes as a media file describes them, and small helpers
// the adapters share.
#pragma once

#include <windows.h>

// Scan kinds of a video mode.
enum VideoScanKind : int {
  SCAN_INTERLACED = 0,      // 625-line and 1080-line interlaced
  SCAN_INTERLACED_525 = 1,  // NTSC
  SCAN_PROGRESSIVE = 2,
  SCAN_SEGMENTED = 3,
};

struct VideoModeInfo {
  INT32 videoMode;
  INT32 width;
  INT32 height;
  INT32 reserved1;
  double framesPerSecond;  // two decimals: 29.97, 23.97, 59.94, 14.98
  INT32 rateNumerator;
  INT32 rateDenominator;
  INT32 frameDuration;  // 1000 or 1001
  INT32 timeScale;      // one frame lasts frameDuration / timeScale seconds
  INT32 scanKind;
  INT32 reserved2;
};
static_assert(sizeof(VideoModeInfo) == 48);

class VideoModeTable {
 public:
  static constexpr int kRows = 26;

  static const VideoModeInfo* rows();
  // The first row of `videoMode`, or null.
  static const VideoModeInfo* find(int videoMode);
  // The first row at or after *cursor that matches; the cursor then points
  // past it. Negative width, height, numerator, denominator and a rate of 0
  // or less match anything; the scan kind is a criterion only where modes of
  // one size and rate differ by it.
  static const VideoModeInfo* match(int width, int height, double fps, int rateNumerator, int rateDenominator,
                                    int scanKind, int* cursor);
  // The mode of the first match, or the invalid video mode (32).
  static int modeFor(int width, int height, double fps, int rateNumerator, int rateDenominator, int scanKind,
                     int* cursor);
};

// Bytes of `lines` lines of `width` pixels in a memory format (0 for formats
// without a layout here).
unsigned int frameBytesByMemoryFormat(int memoryFormat, int width, int lines);
// `value` rounded up to a multiple of `step` (a step of 0 leaves it).
unsigned int roundUpToMultiple(unsigned int value, unsigned int step);
