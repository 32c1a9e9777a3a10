// Card video modes of the output module: the formats it writes, and the
// mapping from a composition's size and the chosen rate and scan.
#pragma once

#include <cstdint>

namespace tfio {

constexpr int kInvalidMode = -1;  // no card video mode

struct ModeFormat {
  int width, height;
  int rate100;  // frames a second x 100
  int scan;     // 0 interlaced, 1 progressive, 2 segmented frame
};
// The format of card video modes 0-15; null for any other.
const ModeFormat* FormatOfMode(int mode);

// The card video mode for a rate (thousandths, or hundredths when 10,000 or
// less), size, scan (1 interlaced, 2 progressive) and segmented flag.
int videoModeForFormat(int32_t rate, int32_t width, int32_t height, int32_t scan, bool segmented);

// The default scan, rate (thousandths) and segmented flag of a supported
// composition size; false for any other size.
bool defaultFormatForSize(int32_t width, int32_t height, int32_t* scan, int32_t* rate, bool* segmented);
bool SupportedSize(int32_t width, int32_t height);

// Bytes of one v210 frame of a mode as the wrapper stores it: pixels a line
// rounded up to 48, x 8 / 3, x lines, rounded up to the page size; 0 outside 0-13.
uint32_t V210FrameBytes(int mode);
// The v210 line pitch the module packs at.
uint32_t V210Pitch(int width);

}  // namespace tfio
