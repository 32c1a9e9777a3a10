#include <cmath>

#include "Export.h"

void alphaOverBlack(const uint8_t* source, uint8_t* destination, size_t pixels, int matrixRange) {
  if (matrixRange != 0 && matrixRange != 1) return;
  // A pixel equal to the previous one gets the previous answer.
  uint32_t lastIn = 0, lastOut = 0;
  bool cached = false;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* s = source + 4 * i;
    uint8_t* d = destination + 4 * i;
    const uint32_t in = uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
    if (!(cached && in == lastIn)) {
      const int a = s[3];
      uint32_t out = in;
      if (a != 255) {
        out = 0;
        for (int c = 0; c < 3; ++c) {
          const int v = s[c];
          const int blended = matrixRange == 0 ? ((v * 2 * a / 255) + 1) / 2 : (((v * 2 - 32) * a / 255) + 33) / 2;
          out |= uint32_t(blended & 0xFF) << (8 * c);
        }
      }
      lastIn = in;
      lastOut = out;
      cached = true;
    }
    d[0] = uint8_t(lastOut);
    d[1] = uint8_t(lastOut >> 8);
    d[2] = uint8_t(lastOut >> 16);
    d[3] = uint8_t(lastOut >> 24);
  }
}

int64_t defaultFrameTime(double x, int64_t ticksPerSecond, int64_t (*standard)(int rate, void* context),
                         void* context) {
  if ((x > 29.97 && x < 29.98) || x < 0.1 || x > 60) return standard(4, context);
  if (x > 23.97 && x < 23.98) return standard(1, context);
  if (x > 59.94 && x < 59.95) return standard(7, context);
  // In floating point: a rate below 1 would truncate to 0 and divide by it.
  return int64_t(std::llround(double(ticksPerSecond) / x));
}

int channelsOfType(int channelType) {
  switch (channelType) {
    case 1:
      return 1;
    case 3:
      return 6;
    case 4:
      return 16;
    default:
      return 2;
  }
}
