// Frame sizes of the card's memory formats, the pixel-format mapping of host
// frames, and the unpacking of card frames into 32-bit bitmaps for display.
#pragma once

#include <windows.h>

#include <cstdint>

// Memory formats are the card's numbers (3 V210, 6 BGRA, 8 2VUY, ...).
constexpr int kInvalidMemFormat = 32;

// Bytes of a frame of `pixels` x `lines` in a memory format; 0 for other
// formats, non-positive sizes and sizes past 32 bits.
uint32_t frameBytes(int memoryFormat, int pixels, int lines);
// Bytes of `lines` V210 lines of `width` pixels; every line holds whole
// 48-pixel groups (1280 pixels take 1296).
uint32_t v210LineBytes(int lines, int width);

// A four-character pixel-format code as the host gives it: the little-endian
// word whose bytes in memory spell the characters.
constexpr uint32_t fourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
// 'v210'/'v211' -> 3, 'bgra'/'vuya' -> 6, 'argb' -> 0; any other code is
// logged and gives kInvalidMemFormat.
int memFormatFromFourCC(uint32_t code);

struct StripDesc {
  const void* source;
  void* target;
  int sourceFormat;
  int targetFormat;
  int width;
  int lines;
  bool flip;
  bool colourMatrix;
  // Above 1: only every step-th pixel of every step-th line is written, the
  // one in the middle of each step x step cell (a picture the size it is
  // shown at); the target then holds width / step x lines / step pixels.
  int step = 1;
};

// Unpacks a card frame into 32-bit pixels (B, G, R, 0/255), the source's first
// line becoming the target's last row. A V210 target, or a source without a
// converter and no flip, is copied as it is: the bytes of the smaller of the
// two frames (frameBytes of each format).
// False, with nothing written, for missing buffers or sizes. A step above 1
// is honoured for 32-bit targets only.
bool unpackStrip(const StripDesc& strip);
// True when unpackStrip honours a step for a source of this memory format.
bool unpacksSampled(int sourceFormat);
