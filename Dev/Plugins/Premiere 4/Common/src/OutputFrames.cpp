/*
 * Prepares picture and sound data for an output card. It works out buffer counts and channel
 * masks, turns separate float channels into interleaved 16-bit samples, and decides how a frame
 * can reach the card's buffer. chooseFrameWrite makes that decision from sizes and format alone;
 * enlargeFrame does the copying for a narrower 32-bit frame.
 */
#include "OutputFrames.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "FrameFormats.h"

// The initial count is kept below n and the maximum is raised to at least n. With 8 card buffers
// of an ordinary type n is 4, so an initial count of 4 becomes 3 and a maximum of 3 becomes 4.
OutputBufferCounts outputBufferCounts(int cardType, int cardBuffers, OutputBufferCounts current) {
  const int n = cardType == kQuarterBufferCardType ? cardBuffers / 4 : cardBuffers / 2;
  OutputBufferCounts counts = current;
  if (counts.initial >= n) counts.initial = std::max(n - 1, 0);
  if (n > counts.maximum) counts.maximum = n;
  return counts;
}

// Sets one low bit per channel; counts without a case of their own, 2 among them, get the stereo
// mask.
uint32_t audioChannelMask(int channels) {
  switch (channels) {
    case 1:
      return 0x1;
    case 3:
      return 0x7;
    case 4:
      return 0xF;
    case 5:
      return 0x1F;
    case 6:
      return 0x3F;
    case 8:
      return 0xFF;
    default:
      return 0x3;
  }
}

// 1.0 gives 32767 and -1.0 gives -32767; -32768 is reached only by values below -1.0. The limits
// are tested before the cast because an out-of-range cast is undefined.
int16_t floatTo16(float value) {
  if (std::isnan(value)) return 0;
  const double scaled = std::round(double(value) * 32767.0);  // half away from zero
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return int16_t(scaled);
}

// The capacity counts 16-bit samples, not bytes. A null channel is skipped and leaves its places
// in the target as they were.
bool interleaveSamples(const float* const* buffers, int channels, int samples, int16_t* target,
                       size_t capacity) {
  if (buffers == nullptr || target == nullptr || channels <= 0 || samples < 0) return false;
  if (size_t(channels) * size_t(samples) > capacity) return false;
  for (int c = 0; c < channels; ++c) {
    const float* buffer = buffers[c];
    if (buffer == nullptr) continue;
    for (int s = 0; s < samples; ++s) target[size_t(c) + size_t(s) * size_t(channels)] = floatTo16(buffer[s]);
  }
  return true;
}

// The frameBytes parameter hides the function of that name, hence the :: in the call below.
FrameWrite chooseFrameWrite(int memoryFormat, int frameWidth, size_t frameBytes, int outputWidth,
                            int outputLines) {
  if (frameWidth <= 0 || outputWidth <= 0 || outputLines <= 0) return FrameWrite::Missing;
  if (frameWidth == outputWidth) {
    // The card reads a whole output frame in the frame's own format.
    const uint32_t needed = ::frameBytes(memoryFormat, outputWidth, outputLines);
    if (needed == 0) return FrameWrite::Missing;
    return frameBytes >= needed ? FrameWrite::Direct : FrameWrite::Missing;
  }
  if (memoryFormat == 6 && frameWidth < outputWidth) return FrameWrite::Enlarge;
  return FrameWrite::Missing;
}

namespace {

// Each pixel of a line repeated twice.
void doubleLine(const uint32_t* from, uint32_t* to, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const uint32_t p = from[x];
    to[2 * x] = p;
    to[2 * x + 1] = p;
  }
}

void repeatLine(const uint32_t* from, uint32_t* to, int pixels, int factor) {
  for (int x = 0; x < pixels; ++x)
    for (int k = 0; k < factor; ++k) to[x * factor + k] = from[x];
}

}  // namespace

bool enlargeFrame(const uint8_t* source, int frameWidth, int frameLines, size_t sourceRowBytes,
                  uint8_t* target, int outputWidth, int outputLines) {
  if (source == nullptr || target == nullptr || frameWidth <= 0 || frameLines <= 0 || outputWidth <= 0 ||
      outputLines <= 0 || sourceRowBytes < size_t(frameWidth) * 4)
    return false;
  // 960 pixels into 1920 give a factor of 2 and repeated pixels; 1280 into 1920 give a factor of 1
  // and a plain copy.
  const int factor = std::max(outputWidth / frameWidth, 1);
  const bool repeatPixels = factor > 1 && factor * frameWidth == outputWidth;
  const int copyPixels = repeatPixels ? frameWidth : std::min(frameWidth, outputWidth);
  const size_t rowBytes = size_t(outputWidth) * 4;
  for (int line = 0; line < frameLines; ++line) {
    const size_t first = size_t(line) * size_t(factor);
    if (first >= size_t(outputLines)) break;
    const auto* from = reinterpret_cast<const uint32_t*>(source + size_t(line) * sourceRowBytes);
    auto* row = reinterpret_cast<uint32_t*>(target + first * rowBytes);
    if (!repeatPixels)
      memcpy(row, from, size_t(copyPixels) * 4);
    else if (factor == 2)
      doubleLine(from, row, frameWidth);
    else
      repeatLine(from, row, frameWidth, factor);
    const size_t last = std::min(first + size_t(factor), size_t(outputLines));
    // The finished row is copied downwards, so pixels are repeated once per source line. The limit
    // on last keeps the copies inside the target.
    for (size_t copy = first + 1; copy < last; ++copy) memcpy(target + copy * rowBytes, row, rowBytes);
  }
  return true;
}
