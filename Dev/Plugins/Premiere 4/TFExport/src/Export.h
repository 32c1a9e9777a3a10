// The exporter's pieces shared by its entry and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Alpha composited over black, row of `pixels` BGRA pixels: matrix range 0
// blends toward 0, 1 toward 16 (video level); other ranges leave the row.
void alphaOverBlack(const uint8_t* source, uint8_t* destination, size_t pixels, int matrixRange);

// Bytes of one V210 line of `width` pixels as the file adapters lay out
// V210 frames: whole groups of 48 pixels.
inline uint32_t v210Pitch(int width) { return uint32_t((width + 47) / 48) * 128u; }

// The default frame time in ticks for a source rate x; `standard` answers the
// time suite's ticks per frame of a standard rate (1 23.976, 4 29.97, 7
// 59.94).
int64_t defaultFrameTime(double x, int64_t ticksPerSecond, int64_t (*standard)(int rate, void* context),
                         void* context);

// The channel count of the host's audio channel type.
int channelsOfType(int channelType);
