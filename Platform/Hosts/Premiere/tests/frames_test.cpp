// The host's frames and samples: deterministic, stamped with their time, and
// alike in two runs; samples beyond full range only on request.
#include <cstring>

#include "test_util.h"

namespace {

using prhost::Host;

// Raw bytes and samples of one run, kept whole so that two runs can be compared exactly.
struct Rendered {
  std::vector<uint8_t> bgra, v210;
  std::vector<float> left, right;
};

// Builds its own host each time, so two calls share no host state and equal results come from the
// rendering itself.
Rendered RenderOnce(bool overRange) {
  prhost::Options o;
  o.audioOverRange = overRange;
  Host host(o);
  Rendered out;
  const PrPlaymodRenderSuite* render = nullptr;
  const PrPlaymodAudioSuite* audio = nullptr;
  const PrPPixSuite* ppix = nullptr;
  EXPECT_EQ(host.AcquireSuite(kPrPlaymodRenderSuite, 3, reinterpret_cast<const void**>(&render)), 0);
  EXPECT_EQ(host.AcquireSuite(kPrPlaymodAudioSuite, 2, reinterpret_cast<const void**>(&audio)), 0);
  EXPECT_EQ(host.AcquireSuite(kPrPPixSuite, 1, reinterpret_cast<const void**>(&ppix)), 0);
  PrRect r{0, 0, 96, 8};
  // Frame 123 at 25 frames a second, which is 4.92 seconds. Multiplying before dividing keeps the
  // loss below one tick, and a time other than zero cannot be confused with blank memory in the
  // stamp check.
  const PrTicks time = 123 * prhost::kTicksPerSecond / 25;
  for (uint32_t f : {PrPixelFormat("bgra"), PrPixelFormat("v210")}) {
    // The list is in order of preference. The host does not give 2vuy, so it has to pass over the
    // first entry and settle on f.
    uint32_t formats[] = {PrPixelFormat("2vuy"), f};
    PrPixelsHandle pix = nullptr;
    EXPECT_EQ(render->renderFrame(1, time, &pix, formats, 2, &r, 0, 0, 2, -1, 0), 0);
    char* data = nullptr;
    int32_t rowBytes = 0;
    uint32_t format = 0;
    EXPECT_EQ(ppix->getPixels(pix, PrPixelsReadOnly, &data), 0);
    EXPECT_EQ(ppix->getRowBytes(pix, &rowBytes), 0);
    EXPECT_EQ(ppix->getPixelFormat(pix, &format), 0);
    EXPECT_EQ(format, f) << "the first format the host can give";
    // 96 pixels take 384 bytes in bgra. In v210 they are two groups of 48 pixels at 128 bytes
    // each, hence 256.
    EXPECT_EQ(rowBytes, f == PrPixelFormat("bgra") ? 96 * 4 : 256) << "v210 rows hold groups of 48 pixels";
    PrTicks stamp = 0;
    // Copied out because a char pointer promises no alignment for a 64-bit read.
    std::memcpy(&stamp, data, 8);
    EXPECT_EQ(stamp, time) << "the frame's time in its first bytes";
    (f == PrPixelFormat("bgra") ? out.bgra : out.v210).assign(data, data + rowBytes * 8);
    // Has to follow the assign above, which still reads the picture's memory.
    EXPECT_EQ(ppix->dispose(pix), 0);
  }
  PrPlayRange range{0, prhost::kTicksPerSecond, prhost::kTicksPerSecond / 2, 0};
  EXPECT_EQ(audio->start(1, &range, 1.0f, 0, 0), 0);
  out.left.resize(500);
  out.right.resize(500);
  // Taken after both resizes, as a later resize could move the samples and leave these pointers
  // dangling.
  float* channels[2] = {out.left.data(), out.right.data()};
  EXPECT_EQ(audio->getNextSamples(1, nullptr, channels, 500), 0);
  host.ReleaseSuite(kPrPlaymodRenderSuite, 3);
  host.ReleaseSuite(kPrPlaymodAudioSuite, 2);
  host.ReleaseSuite(kPrPPixSuite, 1);
  // Asked after the pictures are disposed of and the suites released, so that nothing this
  // function holds can count as a leftover.
  EXPECT_TRUE(host.Problems().empty());
  return out;
}

TEST(Frames, FramesAndSamplesAreAlikeInTwoRuns) {
  Rendered a = RenderOnce(false);
  Rendered b = RenderOnce(false);
  EXPECT_EQ(a.bgra, b.bgra);
  EXPECT_EQ(a.v210, b.v210);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_NE(a.left, a.right) << "each channel has its own signal";
  for (float v : a.left) EXPECT_LE(std::abs(v), 1.0f);
  Rendered loud = RenderOnce(true);
  float peak = 0;
  // The absolute value lets a negative peak count too.
  for (float v : loud.left) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 1.0f) << "over range on request";
}

TEST(Frames, BadRequestsAreRefusedWithoutAPicture) {
  Host host;
  const PrPlaymodRenderSuite* render = nullptr;
  ASSERT_EQ(host.AcquireSuite(kPrPlaymodRenderSuite, 3, reinterpret_cast<const void**>(&render)), 0);
  uint32_t only_2vuy[] = {PrPixelFormat("2vuy")};
  uint32_t bgra[] = {PrPixelFormat("bgra")};
  // `empty` has no width but a height of 16; `huge` is 100000 pixels wide.
  PrRect ok{0, 0, 16, 16}, empty{0, 0, 0, 16}, huge{0, 0, 100000, 16};
  // Pointer and count vary separately: one row has a valid list with count 0, another a null list
  // with count 1.
  struct Case {
    const char* what;
    const uint32_t* formats;
    int32_t count;
    const PrRect* rect;
  } cases[] = {{"no format the host gives", only_2vuy, 1, &ok},
               {"no formats", bgra, 0, &ok},
               {"a null list", nullptr, 1, &ok},
               {"an empty rectangle", bgra, 1, &empty},
               {"a huge rectangle", bgra, 1, &huge},
               {"no rectangle", bgra, 1, nullptr}};
  for (const Case& c : cases) {
    // Starts as a value other than null, so the check below shows that the refused call itself
    // cleared the handle.
    PrPixelsHandle pix = reinterpret_cast<PrPixelsHandle>(1);
    EXPECT_NE(render->renderFrame(1, 0, &pix, c.formats, c.count, c.rect, 0, 0, 0, -1, 0), 0) << c.what;
    EXPECT_EQ(pix, nullptr) << c.what;
  }
  const PrPPixSuite* ppix = nullptr;
  ASSERT_EQ(host.AcquireSuite(kPrPPixSuite, 1, reinterpret_cast<const void**>(&ppix)), 0);
  // The address of a local is a non-null handle that the host cannot have given out.
  int dummy = 0;
  EXPECT_NE(ppix->dispose(&dummy), 0) << "a picture the host never gave";
  host.ReleaseSuite(kPrPlaymodRenderSuite, 3);
  host.ReleaseSuite(kPrPPixSuite, 1);
  // Exactly one fault: the six refused requests above leave none, and only the foreign dispose is
  // recorded. The assertion also guards the index below.
  ASSERT_EQ(host.Faults().size(), 1u);
  EXPECT_NE(host.Faults()[0].find("PPix.dispose of a picture the host does not hold"), std::string::npos);
}

}  // namespace
