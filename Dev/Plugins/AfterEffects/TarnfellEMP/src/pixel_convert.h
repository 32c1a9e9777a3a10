// The external monitor's pixel converters: host ARGB pixels (8 or 16 bits a
// channel, alpha first) into the card's frame-buffer formats.
//
// Each strip routine has a wide form (128-bit operations), a narrow form
// (64-bit operations) and a plain form; all three give the same bytes. The
// frame routines pick a form by the processor features of ProbeProcessor.
// Strip counts of any size are taken: the forms convert whole steps and
// finish the rest pixel by pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tfemp {

// Processor feature bits of the probe.
constexpr int kFeatureMmx = 1 << 0;
constexpr int kFeatureSse = 1 << 3;
constexpr int kFeatureSse2 = 1 << 4;

// CPUID's answer: bit 0 MMX, bits 1 and 2 EDX bits 31 and 30, bit 3 SSE,
// bit 4 SSE2. The environment variable TARNFELL_EMP_CPU ("sse2", "mmx" or
// "none") stands in for the processor's answer, so that each form can be
// run on one machine.
int ProbeProcessor();

// One channel of the host's 16-bit range (0 to 32768).
inline uint8_t Channel16To8(uint16_t v) {
  int c = (v >> 7) - (v >> 15);
  if (c < 0) c = 0;
  return uint8_t(c > 255 ? 255 : c);
}
inline uint32_t Channel16To10(uint16_t v) {
  int c = (v >> 5) - (v >> 15);
  return uint32_t(c < 0 ? 0 : c) & 0x3FF;
}

enum class Form { Plain, Narrow, Wide };

// count pixels of 16-bit ARGB into 8-bit ARGB (4 bytes a pixel).
void ConvertArgb16ToArgb8(Form form, uint8_t* dst, const uint8_t* src, size_t count);
// count pixels of 16-bit ARGB into 10-bit RGB words (R 22-31, G 12-21, B 2-11).
void ConvertArgb16ToDpx10(Form form, uint8_t* dst, const uint8_t* src, size_t count);
// count bytes (whole pixels) with the byte order of every 32-bit pixel reversed.
void SwapArgb8Bytes(Form form, uint8_t* dst, const uint8_t* src, size_t count);

// The form the features select: wide with SSE2, narrow with MMX, else plain.
Form FormFor(int features);

// Frame routines: the destination is packed (rows of width x 4 bytes).
void ConvertFrame16To8(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features);
void ConvertFrame16To10(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features);
void SwapFrame8(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes, int features);
// False when the rows are packed already (nothing copied: use the source);
// true when the rows were copied packed into the destination.
bool CopyFrame8(uint8_t* dst, const uint8_t* src, int rows, int width, int row_bytes);

}  // namespace tfemp
