/*
 * Maps sizes, rates and scans to card video modes and works out how many bytes a v210 line and
 * frame take. A mode is an index into one constant table, so the numbers videoModeForFormat
 * returns are the ones FormatOfMode and V210FrameBytes accept. Nothing here keeps state between
 * calls.
 */
#include "video_formats.h"

#include <windows.h>

namespace tfio {

namespace {

// The position is the mode number, and videoModeForFormat returns these positions as literals, so
// entries must not move. scan is counted differently here than in the options, where 1 is
// interlaced and 2 progressive.
constexpr ModeFormat kModes[] = {
    {720, 576, 2500, 0},   {720, 486, 2997, 0},   {1280, 720, 5994, 1},  {1280, 720, 6000, 1},
    {1920, 1080, 2397, 2}, {1920, 1080, 2400, 2}, {1920, 1080, 2397, 1}, {1920, 1080, 2400, 1},
    {1920, 1080, 5000, 0}, {1920, 1080, 5994, 0}, {1920, 1080, 6000, 0}, {1920, 1080, 2500, 1},
    {1920, 1080, 2997, 1}, {1920, 1080, 3000, 1}, {2048, 1556, 1498, 2}, {2048, 1556, 1500, 2},
};

}  // namespace

const ModeFormat* FormatOfMode(int mode) {
  return mode >= 0 && mode < int(sizeof kModes / sizeof kModes[0]) ? &kModes[mode] : nullptr;
}

int videoModeForFormat(int32_t rate, int32_t width, int32_t height, int32_t scan, bool segmented) {
  // Thousandths become hundredths with the last digit dropped: 23976 gives 2397 and 59940 gives
  // 5994, while 2400 passes unchanged.
  if (rate > 10000) rate /= 10;
  const bool progressive = scan == 2 && !segmented;
  if (width == 720 && (height == 486 || height == 480))
    return rate == 2997 || rate == 3000 ? 1 : kInvalidMode;
  if (width == 720 && height == 576) return rate == 25 || rate == 600 || rate == 2500 ? 0 : kInvalidMode;
  if (width == 1280 && height == 720) {
    if (rate == 60 || rate == 6000) return 3;
    return rate == 5994 ? 2 : kInvalidMode;
  }
  if (width == 1920 && height == 1080) {
    switch (rate) {
      case 24:
      case 2400:
        // Interlaced is not refused at 24: like segmented it takes mode 5.
        return progressive ? 7 : 5;
      case 25:
      case 2500:
        if (scan == 1) return 8;
        // There is no 25 fps segmented-frame mode; writing the 24 fps one would
        // mislabel the movie's rate.
        return progressive ? 11 : kInvalidMode;
      case 30:
      case 3000:
        return scan == 1 ? 10 : 13;
      case 2397:
      case 2398:
      case 23976:
        return progressive ? 6 : 4;
      case 2997:
        return scan == 1 ? 9 : 12;
      default:
        return kInvalidMode;
    }
  }
  return kInvalidMode;
}

bool SupportedSize(int32_t width, int32_t height) {
  return (width == 720 && (height == 480 || height == 486 || height == 576)) ||
         (width == 1280 && height == 720) || (width == 1920 && height == 1080);
}

bool defaultFormatForSize(int32_t width, int32_t height, int32_t* scan, int32_t* rate, bool* segmented) {
  if (!SupportedSize(width, height)) return false;
  *segmented = false;
  if (width == 720 && height == 576) {
    *scan = 1, *rate = 25000;
  } else if (width == 720) {
    *scan = 1, *rate = 29970;
  } else if (width == 1280) {
    *scan = 2, *rate = 59940;
  } else {
    *scan = 1, *rate = 23976;
  }
  return true;
}

// 1280 is not a multiple of 48, so it is padded to 1296, and 1296 x 8 / 3 = 3456; 720 and 1920
// need no padding.
uint32_t V210Pitch(int width) { return width == 1280 ? 3456 : uint32_t(width) * 8 / 3; }

uint32_t V210FrameBytes(int mode) {
  const ModeFormat* f = FormatOfMode(mode);
  if (!f || mode > 13) return 0;
  // 40 / 15 is 8 / 3, with the multiplication first to keep the division exact. 720 x 486 gives
  // 933,120 bytes, which 4096-byte pages round up to 933,888.
  const uint64_t bytes = uint64_t((f->width + 47) / 48 * 48) * uint64_t(f->height) * 40 / 15;
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  const uint64_t page = si.dwPageSize ? si.dwPageSize : 4096;
  return uint32_t((bytes + page - 1) / page * page);
}

}  // namespace tfio
