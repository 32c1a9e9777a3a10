// The layer's test sources: the live push source of stamped frames and a
// PCM source, each able to end its stream after a number of frames (video
// frames, or sample frames of sound), with the picture and the sound they
// deliver, so that a test can compute what a graph should have made of
// them.
#pragma once

#include <streams.h>

#include <cstdint>
#include <cstring>
#include <vector>

struct ITestSourceLimit : public IUnknown {
  // Ends the stream with end of stream after `frames` frames; 0 for none.
  // Taken at the next run.
  STDMETHOD(SetFrameLimit)(LONGLONG frames) = 0;
};
extern "C" const IID IID_ITestSourceLimit;
TARN_DEFINE_UUIDOF(ITestSourceLimit, IID_ITestSourceLimit)

namespace tarn::ds::test_media {

// Frame stamps: 16 bits of the frame number as blocks of 32 x 32 pixels in
// a row from (kStampX, kStampY) down from the top, white for 1.
inline constexpr int kStampBits = 16, kStampBlock = 32, kStampX = 32, kStampY = 32;

// Colour of pixel (x, y) from the top of frame n, as B, G, R.
inline void PixelOf(uint64_t n, int x, int y, int width, int height, uint8_t* bgr) {
  if (y >= kStampY && y < kStampY + kStampBlock && x >= kStampX && x < kStampX + kStampBits * kStampBlock) {
    int bit = (x - kStampX) / kStampBlock;
    uint8_t v = ((n >> bit) & 1) ? 235 : 16;
    bgr[0] = bgr[1] = bgr[2] = v;
    return;
  }
  // Smooth ramps and diagonal bands, the same in every frame.
  bgr[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
  bgr[1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
  bgr[2] = uint8_t(64 + ((x + y) % 256) / 2);
}

// Writes frame n's stamp (the blocks and the first eight bytes) over an
// RGB32 picture of frame n or of any other frame.
inline void StampRgb32(uint64_t n, int width, int height, uint8_t* out) {
  for (int y = kStampY; y < kStampY + kStampBlock && y < height; ++y) {
    uint8_t* row = out + size_t(height - 1 - y) * size_t(width) * 4;
    for (int x = kStampX; x < kStampX + kStampBits * kStampBlock && x < width; ++x) {
      PixelOf(n, x, y, width, height, row + 4 * x);
      row[4 * x + 3] = 0xFF;
    }
  }
  std::memcpy(out, &n, 8);
}

// Frame n of the push source in RGB32 (bottom-up, as its type says), with
// the frame number in its first eight bytes as well.
inline void DrawRgb32(uint64_t n, int width, int height, uint8_t* out) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out + size_t(height - 1 - y) * size_t(width) * 4;
    for (int x = 0; x < width; ++x) {
      PixelOf(n, x, y, width, height, row + 4 * x);
      row[4 * x + 3] = 0xFF;
    }
  }
  std::memcpy(out, &n, 8);
}

// The stamp read back from a top-down RGB24 picture; -1 when a block is
// neither black nor white enough.
inline int64_t ReadStamp(const uint8_t* rgb, int width) {
  int64_t n = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    int cx = kStampX + bit * kStampBlock + kStampBlock / 2, cy = kStampY + kStampBlock / 2;
    const uint8_t* p = rgb + (size_t(cy) * size_t(width) + size_t(cx)) * 3;
    int v = (p[0] + p[1] + p[2]) / 3;
    if (v > 180)
      n |= int64_t(1) << bit;
    else if (v > 70)
      return -1;
  }
  return n;
}

// Sample frame i of the PCM source (16-bit stereo): left and right.
inline int16_t ToneSample(int64_t i, int channel) {
  int64_t v = channel == 0 ? (i * 7919) % 60000 : (i * 104729 + 12345) % 60000;
  return int16_t(v - 30000);
}

}  // namespace tarn::ds::test_media
