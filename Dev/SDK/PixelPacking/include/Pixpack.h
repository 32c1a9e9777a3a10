// Pixpack: one-line (strip) converters between the card's YCbCr line formats
// and host RGB, and planar 4:2:x to packed 4:2:2 reorders.
//
// Every converter handles one line per call and returns nothing; a request it
// does not support writes nothing. The colour tables are built once per process
// while the library loads. Widths are in pixels, pitches in bytes.
//
// Output kinds (third argument of the decoders), bytes per pixel in memory order:
//   1: one zero byte            2: 16-bit 5-5-5 (little-endian)
//   3, 4: B, G, R, 255          5: R, R, 255, 255, B, B, G, G
//   6: 255, R, G, B             7: 255, 255, R, R, G, G, B, B (10-bit decoder only)
//   0 or above 7: nothing.      The 8-bit decoders always write kind 4.
//
// Scale flags (last argument of the 8-bit and 10-bit decoders): any of the bits
// 0x01, 0x02, 0x40, 0x80 converts every pixel; exactly 16 converts the first
// pixel of every second pair in the 8-bit decoders (quarter width) and of every
// pair in the 10-bit decoder; any other value the first pixel of every pair.
//
// V210 lines: a destination written by CompressStripV210 must hold the whole
// line, which is rounded up to 48 pixels: ceil(width / 48) x 128 bytes (1920 at
// 720, 3456 at 1280, 5120 at 1920, 5504 at 2048). DecompressStripV210 reads the
// whole 32-bit words that hold the line's pixels, never past that line size.
//
// 10-bit strip lines: whole 20-byte groups of 8 pixels, ceil(width / 8) x 20
// bytes (40 at 12, 60 at 20); the encoders complete the last group with the
// line's last pixel, and the decoder reads that many bytes.
#pragma once

#include <windows.h>

// 8-bit 4:2:2 (Cb, Y0, Cr, Y1) to RGB.
__declspec(dllexport) void DecompressStrip8Bit2VUY(char* source, void* destination, unsigned long outputKind,
                                                   unsigned long destinationPitch, unsigned long width,
                                                   unsigned long matrixFlag, unsigned long scaleFlags);
// 8-bit 4:2:2 (Cr, Y0, Cb, Y1) to RGB.
__declspec(dllexport) void DecompressStrip8BitVUY(char* source, void* destination, unsigned long outputKind,
                                                  unsigned long destinationPitch, unsigned long width,
                                                  unsigned long matrixFlag, unsigned long scaleFlags);
// 8-bit 4:2:2 with chroma in bytes 0 (Cr) and 2 (Cb); decoded as DecompressStrip8BitVUY.
__declspec(dllexport) void DecompressStrip8Bit(char* source, void* destination, unsigned long outputKind,
                                               unsigned long destinationPitch, unsigned long width,
                                               unsigned long matrixFlag, unsigned long scaleFlags);
// 10-bit strip format (20 bytes per 8 pixels) to RGB, BT.601 studio levels.
__declspec(dllexport) void DecompressStrip10Bit(char* source, void* destination, unsigned long outputKind,
                                                unsigned long destinationPitch, unsigned long width,
                                                unsigned long matrixFlag, unsigned long scaleFlags);
// V210 to RGB; the matrix flag selects the video-level (scaled) tables.
__declspec(dllexport) void DecompressStripV210(char* source, void* destination, unsigned long outputKind,
                                               unsigned long destinationPitch, unsigned long width,
                                               unsigned long matrixFlag, unsigned long unused);

// 32-bit A, R, G, B pixels to 8-bit 4:2:2 (Y0, Cb, Y1, Cr).
__declspec(dllexport) void CompressStrip8Bit(char* destination, void* source, unsigned long unused,
                                             unsigned long width);
// 32-bit B, G, R, A pixels to the 10-bit strip format.
__declspec(dllexport) void CompressStrip10Bit(char* destination, void* source, unsigned long unused,
                                              unsigned long width);
// 32-bit A, R, G, B pixels to the 10-bit strip format.
__declspec(dllexport) void CompressStrip10Bit_QuickTime(char* destination, void* source, unsigned long unused,
                                                        unsigned long width);
// 64-bit pixels (16-bit little-endian words B, G, R, A, or A, R, G, B when
// wordOrder is true; the high byte of each word is used) to the 10-bit strip format.
__declspec(dllexport) void CompressStrip16BitDV10Bit(char* destination, char* source, unsigned long unused,
                                                     unsigned long width, bool wordOrder);
// 32-bit pixels (source kind 4: B, G, R, A; 6: A, R, G, B) to V210. The flag
// selects video-level input (16..235) instead of full-range RGB.
__declspec(dllexport) void CompressStripV210(char* destination, void* source, unsigned long sourceKind,
                                             unsigned long width, unsigned long videoLevelFlag,
                                             unsigned long unused);

// Planar 4:2:2 (continuous planes, no source pitch) to packed Y0, U, Y1, V; the
// third plane is U (Cb), the second V (Cr).
__declspec(dllexport) void Planar422toYUY2(unsigned char* luma, unsigned char* second, unsigned char* third,
                                           unsigned char* destination, int width, int height, int unused,
                                           int destinationPitch);
__declspec(dllexport) void Planar422toYUY2_MMX(unsigned char* luma, unsigned char* second,
                                               unsigned char* third, unsigned char* destination, int width,
                                               int height, int unused, int destinationPitch);
// Planar 4:2:0 with field-interleaved chroma (chroma row 2j serves rows 4j and
// 4j + 2, row 2j + 1 serves rows 4j + 1 and 4j + 3) to packed Y0, U, Y1, V.
// Chroma rows are lumaPitch / 2 bytes apart; exactly height rows are written.
__declspec(dllexport) void I420toYUY2(unsigned char* luma, unsigned char* second, unsigned char* third,
                                      unsigned char* destination, int width, int height, int lumaPitch,
                                      int destinationPitch);
// Planar 4:2:0 (chroma row k serves rows 2k and 2k + 1) to packed U, Y0, V, Y1;
// output row r goes to destination + r x destinationPitch.
__declspec(dllexport) void I420_UYVY(unsigned char* luma, unsigned char* second, unsigned char* third,
                                     unsigned char* destination, int width, int height, int lumaPitch,
                                     int destinationPitch);

// Process attaches of the library (1 while it is loaded in this process).
extern __declspec(dllexport) short ProcessCount;
