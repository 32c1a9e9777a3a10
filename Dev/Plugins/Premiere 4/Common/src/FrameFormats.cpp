#include "FrameFormats.h"

#include <Pixpack.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "DebugLog.h"

uint32_t frameBytes(int memoryFormat, int pixels, int lines) {
  if (pixels <= 0 || lines <= 0) return 0;
  const uint64_t n = uint64_t(pixels) * uint64_t(lines);
  uint64_t bytes = 0;
  switch (memoryFormat) {
    case 0:
    case 4:
    case 5:
    case 6:
    case 7:
      bytes = n * 4;
      break;
    case 1:
      bytes = n * 5 / 2;
      break;
    case 2:
    case 8:
      bytes = n * 2;
      break;
    case 3:
    case 9:
      bytes = uint64_t(lines) * ((uint64_t(pixels) + 47) / 48 * 48) * 8 / 3;
      break;
    default:
      return 0;
  }
  return bytes > 0xFFFFFFFFull ? 0 : uint32_t(bytes);
}

uint32_t v210LineBytes(int lines, int width) { return frameBytes(3, width, lines); }

int memFormatFromFourCC(uint32_t code) {
  switch (code) {
    case fourCC('v', '2', '1', '0'):
    case fourCC('v', '2', '1', '1'):
      return 3;
    case fourCC('b', 'g', 'r', 'a'):
    case fourCC('v', 'u', 'y', 'a'):
      return 6;
    case fourCC('a', 'r', 'g', 'b'):
      return 0;
    default:
      logPrint("INVALID MEM FORMAT \n");
      return kInvalidMemFormat;
  }
}

namespace {

// Three 10-bit components in bits 31-22, 21-12 and 11-2 of a word, to one
// 8-bit pixel (bits 11-4, 21-14, 31-24; the fourth byte 0).
inline void unpackRgb10Word(uint32_t word, uint8_t* pixel) {
  pixel[0] = uint8_t(word >> 4);
  pixel[1] = uint8_t(word >> 14);
  pixel[2] = uint8_t(word >> 24);
  pixel[3] = 0;
}

inline uint32_t loadWord(const uint8_t* p, bool swapped) {
  if (swapped) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool hasConverter(int sourceFormat) {
  return sourceFormat == 3 || sourceFormat == 8 || sourceFormat == 5 || sourceFormat == 7;
}

}  // namespace

namespace {

// One source line of the strip into a row of 32-bit pixels.
void unpackLine(const StripDesc& strip, size_t line, uint8_t* row) {
  const auto* source = static_cast<const uint8_t*>(strip.source);
  const size_t width = size_t(strip.width);
  const size_t rowBytes = width * 4;
  switch (strip.sourceFormat) {
    case 3: {
      const uint8_t* from = source + line * v210LineBytes(1, strip.width);
      DecompressStripV210(const_cast<char*>(reinterpret_cast<const char*>(from)), row, 4, DWORD(rowBytes),
                          DWORD(width), strip.colourMatrix ? 1 : 0, 16);
      break;
    }
    case 8: {
      const uint8_t* from = source + line * width * 2;
      DecompressStrip8Bit2VUY(const_cast<char*>(reinterpret_cast<const char*>(from)), row, 4, 0, DWORD(width),
                              2, 2);
      break;
    }
    case 5:
    case 7: {
      const uint8_t* from = source + line * rowBytes;
      const bool swapped = strip.sourceFormat == 7;
      for (size_t x = 0; x < width; ++x) unpackRgb10Word(loadWord(from + x * 4, swapped), row + x * 4);
      break;
    }
    default:
      memcpy(row, source + line * rowBytes, rowBytes);
      break;
  }
}

// Every step-th pixel of every step-th line, each line unpacked whole into
// a scratch row (the converters work on whole lines) and then sampled.
bool unpackSampled(const StripDesc& strip, int step) {
  const size_t width = size_t(strip.width / step), lines = size_t(strip.lines / step);
  if (width == 0 || lines == 0) return false;
  const size_t half = size_t(step / 2);
  // A 32-bit source without a flip already lies bottom-up: its rows keep
  // their order.
  const bool keepOrder = !hasConverter(strip.sourceFormat) && !strip.flip;
  std::vector<uint32_t> scratch(size_t(strip.width));
  auto* target = static_cast<uint32_t*>(strip.target);
  for (size_t row = 0; row < lines; ++row) {
    const size_t line = row * size_t(step) + half;
    unpackLine(strip, line, reinterpret_cast<uint8_t*>(scratch.data()));
    uint32_t* out = target + (keepOrder ? row : lines - 1 - row) * width;
    for (size_t x = 0; x < width; ++x) out[x] = scratch[x * size_t(step) + half];
  }
  return true;
}

}  // namespace

bool unpacksSampled(int sourceFormat) {
  // Every source line is unpacked into a whole 32-bit row.
  return hasConverter(sourceFormat) || frameBytes(sourceFormat, 1, 1) == 4;
}

bool unpackStrip(const StripDesc& strip) {
  if (strip.source == nullptr || strip.target == nullptr || strip.width <= 0 || strip.lines <= 0)
    return false;
  auto* target = static_cast<uint8_t*>(strip.target);
  const size_t lines = size_t(strip.lines);
  const size_t rowBytes = size_t(strip.width) * 4;

  if (strip.step > 1 && strip.targetFormat != 3 && unpacksSampled(strip.sourceFormat))
    return unpackSampled(strip, strip.step);
  if (strip.targetFormat == 3 || (!hasConverter(strip.sourceFormat) && !strip.flip)) {
    // Only what both frames hold: a 2-byte or V210 source is smaller than a
    // 32-bit target of its size (and a V210 line can be larger).
    const uint32_t bytes = frameBytes(strip.targetFormat, strip.width, strip.lines);
    const uint32_t sourceBytes = frameBytes(strip.sourceFormat, strip.width, strip.lines);
    if (bytes == 0 || sourceBytes == 0) return false;
    memmove(target, strip.source, std::min(bytes, sourceBytes));
    return true;
  }

  for (size_t line = 0; line < lines; ++line) unpackLine(strip, line, target + (lines - 1 - line) * rowBytes);
  return true;
}
