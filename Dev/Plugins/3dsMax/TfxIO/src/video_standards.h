// The video standards the device offers, and what the card detection found.
#pragma once

namespace tfxio {

struct VideoStandard {
  int mode;
  const char* name;
  int width, height;
  bool interlaced;
};
constexpr int kVideoStandardCount = 14;
extern const VideoStandard kVideoStandardTable[kVideoStandardCount];

// The row of a mode, or null.
const VideoStandard* StandardOf(int mode);
const char* StandardName(int mode);  // "Unknown" outside the table
bool Interlaced(int mode);

// The card detection, run once for the process on first use.
bool Supported(int mode);
const char* DetectedHardware();

}  // namespace tfxio
