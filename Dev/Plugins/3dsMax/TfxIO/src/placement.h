// Placing a rendered image (8-bit R, G, B, alpha, rows top-down) into an
// output frame: scale to fit, or at its size with placement and offsets,
// the rest of the frame in the border colour.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tfxio {

// The shared configuration record, byte for byte as the file holds it.
struct TFXConfig {
  int32_t videoMode;
  uint32_t borderColour;  // 0x00BBGGRR
  uint32_t placement;     // bits 0-1: 0 centre, 1 left, 2 right; bits 2-3: 0 centre, 4 top, 8 bottom
  int32_t offsetX;
  int32_t offsetY;
  int32_t sizeMode;      // 0 unscaled, 1 scale to fit
  int32_t outputFields;  // 0 auto, 1 frame, 2 even field, 3 odd field
  int32_t viewChannels;  // 0 RGBA, 1 alpha
  int32_t keyOverLive;
  int32_t inputFields;  // 0 intact, 1 even, 2 odd, 3 even doubled, 4 odd doubled
  uint8_t configured;
  uint8_t padding[3];
};
static_assert(sizeof(TFXConfig) == 44);
static_assert(offsetof(TFXConfig, videoMode) == 0 && offsetof(TFXConfig, borderColour) == 4 &&
              offsetof(TFXConfig, placement) == 8 && offsetof(TFXConfig, offsetX) == 12 &&
              offsetof(TFXConfig, offsetY) == 16 && offsetof(TFXConfig, sizeMode) == 20 &&
              offsetof(TFXConfig, outputFields) == 24 && offsetof(TFXConfig, viewChannels) == 28 &&
              offsetof(TFXConfig, keyOverLive) == 32 && offsetof(TFXConfig, inputFields) == 36 &&
              offsetof(TFXConfig, configured) == 40);

// frame: W x H pixels of 4 bytes; image: w x h pixels of 4 bytes. An image of
// no pixels leaves the frame in the border colour.
void PlaceImage(uint8_t* frame, int W, int H, const uint8_t* image, int w, int h, const TFXConfig& config);

}  // namespace tfxio
