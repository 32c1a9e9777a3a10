// The host's shuttle speed as a device mode and as the deck's speed code.
#include <math.h>

#include "DeviceState.h"

int16_t shuttleMode(int speed) {
  struct Band {
    int upTo;
    int16_t mode;
  };
  static const Band kBands[] = {{-81, 18}, {-41, 11}, {-21, 12}, {-1, 13}, {0, 4}, {20, 3}, {40, 2}, {80, 1}};
  for (const Band& b : kBands)
    if (speed <= b.upTo) return b.mode;
  return 17;
}

int shuttleCode(int speed) {
  if (speed == 0) return 0;
  return int((log10(fabs(double(speed)) / 50.0) + 2.0) * 32.0) & 0xFF;
}
