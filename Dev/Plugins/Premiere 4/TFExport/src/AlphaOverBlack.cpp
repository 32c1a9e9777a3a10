#include <cmath>

#include "Export.h"

namespace {

// Each colour value blended under each alpha below 255, for both matrix
// ranges: range 0 towards 0, ((c * 2 * a / 255) + 1) / 2; range 1 towards
// 16, (((c * 2 - 32) * a / 255) + 33) / 2 (integer steps, truncating). Made
// once; a row then takes a lookup a colour instead of a division.
struct BlendTables {
  uint8_t value[2][255][256];
  BlendTables() {
    for (int a = 0; a < 255; ++a)
      for (int v = 0; v < 256; ++v) {
        value[0][a][v] = uint8_t(((v * 2 * a / 255) + 1) / 2);
        value[1][a][v] = uint8_t((((v * 2 - 32) * a / 255) + 33) / 2);
      }
  }
};

const BlendTables& blendTables() {
  static const BlendTables tables;
  return tables;
}

}  // namespace

void alphaOverBlack(const uint8_t* source, uint8_t* destination, size_t pixels, int matrixRange) {
  if (matrixRange != 0 && matrixRange != 1) return;
  const auto& blend = blendTables().value[matrixRange];
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* s = source + 4 * i;
    uint8_t* d = destination + 4 * i;
    const int a = s[3];
    if (a == 255) {  // opaque: unchanged
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    } else {
      d[0] = blend[a][s[0]];
      d[1] = blend[a][s[1]];
      d[2] = blend[a][s[2]];
      d[3] = 0;
    }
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
