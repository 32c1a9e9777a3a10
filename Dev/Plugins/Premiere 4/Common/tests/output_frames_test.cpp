// The output engine's buffer counts, audio masks and conversion, and the
// host frames it writes directly, enlarges or refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "OutputFrames.h"

namespace {

TEST(PremiereOutput, BufferCountsByCardType) {
  struct Case {
    int cardType, cardBuffers;
    OutputBufferCounts before, after;
  };
  const Case cases[] = {
      {13, 6, {10, 50}, {0, 50}},   // 6 / 4 = 1
      {5, 6, {10, 50}, {2, 50}},    // 6 / 2 = 3
      {5, 40, {10, 50}, {10, 50}},  // 20 buffers: the initial count fits
      {5, 20, {10, 50}, {9, 50}},   // 10 buffers: one below
      {13, 240, {10, 50}, {10, 60}}, {5, 240, {10, 50}, {10, 120}},
      {5, 0, {10, 50}, {0, 50}},  // a card without buffers never gives a negative count
      {13, 3, {10, 50}, {0, 50}},
  };
  for (const Case& c : cases) {
    const OutputBufferCounts got = outputBufferCounts(c.cardType, c.cardBuffers, c.before);
    EXPECT_EQ(got.initial, c.after.initial) << c.cardType << " " << c.cardBuffers;
    EXPECT_EQ(got.maximum, c.after.maximum) << c.cardType << " " << c.cardBuffers;
  }
}

TEST(PremiereOutput, ChannelMasks) {
  const std::pair<int, uint32_t> cases[] = {{0, 0x3},  {1, 0x1}, {2, 0x3},  {3, 0x7},  {4, 0xF}, {5, 0x1F},
                                            {6, 0x3F}, {7, 0x3}, {8, 0xFF}, {16, 0x3}, {-1, 0x3}};
  for (const auto& [channels, mask] : cases) EXPECT_EQ(audioChannelMask(channels), mask) << channels;
}

TEST(PremiereOutput, FloatSamplesRoundAndSaturate) {
  const std::pair<float, int16_t> cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16384},  // 16383.5 away from zero
      {-0.5f, -16384},
      {1.5f, 32767},
      {-1.5f, -32768},
      {4.0f, 32767},  // over range: saturated
      {-1.00002f, -32768},
      {1e30f, 32767},
      {-1e30f, -32768},
      {0.25f, 8192},  // 8191.75
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::nanf(""), 0},
  };
  for (const auto& [value, sample] : cases) EXPECT_EQ(floatTo16(value), sample) << value;
}

TEST(PremiereOutput, InterleaveByChannelSkippingMissingBuffers) {
  const float left[3] = {0.0f, 0.5f, 2.0f};
  const float right[3] = {-1.0f, -0.25f, -3.0f};
  const float* buffers[3] = {left, nullptr, right};
  std::vector<int16_t> out(9, 77);
  ASSERT_TRUE(interleaveSamples(buffers, 3, 3, out.data(), out.size()));
  EXPECT_EQ(out, (std::vector<int16_t>{0, 77, -32767, 16384, 77, -8192, 32767, 77, -32768}));
  // Too many samples for the target: nothing written.
  std::vector<int16_t> small(8, 5);
  EXPECT_FALSE(interleaveSamples(buffers, 3, 3, small.data(), small.size()));
  EXPECT_EQ(small, std::vector<int16_t>(8, 5));
}

TEST(PremiereOutput, HowHostFramesReachTheCard) {
  const size_t full6 = 1920 * 1080 * 4;
  struct Case {
    int format, width;
    size_t bytes;
    FrameWrite write;
  };
  const Case cases[] = {
      {6, 1920, full6, FrameWrite::Direct},
      {3, 1920, 5120 * 1080, FrameWrite::Direct},
      {3, 1920, 5120 * 1079, FrameWrite::Missing},  // fewer lines than the output: not read past
      {6, 1920, full6 - 4, FrameWrite::Missing},
      {6, 960, 960 * 540 * 4, FrameWrite::Enlarge},
      {6, 640, 640 * 360 * 4, FrameWrite::Enlarge},
      {3, 1280, 3456 * 720, FrameWrite::Missing},  // smaller, not 32-bit
      {0, 960, 960 * 540 * 4, FrameWrite::Missing},
      {6, 3840, 3840 * 2160 * 4, FrameWrite::Missing},  // larger than the output
      {6, 0, 0, FrameWrite::Missing},
      {12, 1920, full6, FrameWrite::Missing},  // a format without a size
  };
  for (const Case& c : cases)
    EXPECT_EQ(chooseFrameWrite(c.format, c.width, c.bytes, 1920, 1080), c.write)
        << c.format << " " << c.width;
}

// A frame whose pixel (x, y) is x | y << 16, with a guard past each row.
std::vector<uint32_t> stamped(int width, int lines, int rowPixels) {
  std::vector<uint32_t> frame(size_t(rowPixels) * lines, 0xDEADBEEF);
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < width; ++x) frame[size_t(y) * rowPixels + x] = uint32_t(x) | uint32_t(y) << 16;
  return frame;
}

TEST(PremiereOutput, EnlargeByWholeFactorsAndLineByLine) {
  struct Case {
    int width, lines, outWidth, outLines;
    int factor;   // lines per source line
    bool repeat;  // pixels repeated factor times
  };
  const Case cases[] = {
      {960, 540, 1920, 1080, 2, true},  {480, 270, 1920, 1080, 4, true}, {640, 360, 1280, 720, 2, true},
      {320, 180, 1280, 720, 4, true},   {360, 243, 720, 486, 2, true},   {640, 360, 1920, 1080, 3, true},
      {700, 500, 1920, 1080, 2, false},  // 2 x 700 falls short of 1920: copied once, lines doubled
      {960, 600, 1920, 1080, 2, true},   // more source lines than fit: the rest is never written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.lines) + " -> " +
                 std::to_string(c.outWidth));
    const int rowPixels = c.width + 3;  // the host's rows may be longer than the picture
    const std::vector<uint32_t> source = stamped(c.width, c.lines, rowPixels);
    std::vector<uint32_t> out(size_t(c.outWidth) * c.outLines + 16, 0x11111111);
    ASSERT_TRUE(enlargeFrame(reinterpret_cast<const uint8_t*>(source.data()), c.width, c.lines,
                             size_t(rowPixels) * 4, reinterpret_cast<uint8_t*>(out.data()), c.outWidth,
                             c.outLines));
    int wrong = 0;
    for (int y = 0; y < c.outLines && wrong < 5; ++y)
      for (int x = 0; x < c.outWidth && wrong < 5; ++x) {
        const int sy = y / c.factor;
        const int sx = c.repeat ? x / c.factor : x;
        uint32_t expected = 0x11111111;
        if (sy < c.lines && sx < c.width) expected = uint32_t(sx) | uint32_t(sy) << 16;
        if (out[size_t(y) * c.outWidth + x] != expected) {
          ++wrong;
          ADD_FAILURE() << "pixel " << x << "," << y;
        }
      }
    for (size_t i = size_t(c.outWidth) * c.outLines; i < out.size(); ++i) ASSERT_EQ(out[i], 0x11111111u);
  }
  uint32_t pixel = 0;
  EXPECT_FALSE(enlargeFrame(nullptr, 960, 540, 3840, reinterpret_cast<uint8_t*>(&pixel), 1920, 1080));
  EXPECT_FALSE(enlargeFrame(reinterpret_cast<uint8_t*>(&pixel), 960, 540, 100,
                            reinterpret_cast<uint8_t*>(&pixel), 1920,
                            1080));  // rows shorter than the picture
}

}  // namespace
