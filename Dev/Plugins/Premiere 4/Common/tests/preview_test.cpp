// The preview in the host's display window: the view rectangle, the two
// safe-area frames and the real-time indicator as the user sees them
// (reviewed screenshots), the work cycle's catching up with the card, and a
// card device that is not attached.
#include <gtest/gtest.h>
#include <prhost/host.h>
#include <tarn/clock.h>
#include <tarn/ui_test.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Preview.h"

namespace {

constexpr int kWidth = 720, kLines = 576;

// A tile's colour in a 4 x 4 chart: every tile its own.
uint32_t tileColour(int column, int row) {
  static const uint32_t kTiles[16] = {0x303030, 0x00C000, 0x0000C0, 0xC0C000, 0xC000C0, 0x00C0C0,
                                      0x808080, 0xFF8000, 0x8000FF, 0x00FF80, 0x804000, 0x004080,
                                      0x408000, 0xE0E0E0, 0xC00000, 0xFF0080};
  return kTiles[row * 4 + column];
}

// A 32-bit frame, rows bottom-up as the card's format-6 frames lie: a chart
// of 16 tiles counted from the top left of the picture.
struct ChartFrame {
  ChartFrame() {
    EXPECT_TRUE(res.allocate(size_t(kWidth) * kLines * 4));
    res.width = kWidth;
    res.lines = kLines;
    res.memoryFormat = 6;
    res.format6 = false;  // bottom-up already: no flip
    res.dataBytes = size_t(kWidth) * kLines * 4;
    auto* pixels = reinterpret_cast<uint32_t*>(res.buffer);
    for (int y = 0; y < kLines; ++y)
      for (int x = 0; x < kWidth; ++x)
        pixels[size_t(kLines - 1 - y) * kWidth + x] = tileColour(x * 4 / kWidth, y * 4 / kLines);
  }
  VideoRes res;
};

class PremierePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    display = {host.DisplayWindow(), 0, 0, 640, 360};
    clear();
  }
  // The display window's client area painted black.
  void clear() {
    HDC dc = GetDC(display.window);
    RECT r{0, 0, 640, 360};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    ReleaseDC(display.window, dc);
  }
  tarn::ui::Image shot() { return tarn::ui::CaptureClient(display.window); }
  static std::string reference(const char* name) { return std::string(PPRO_COMMON_SCREENSHOTS) + "/" + name; }

  prhost::Host host;
  PrDisplayRecord display{};
};

TEST_F(PremierePreview, ViewRectangleAndSafeAreasInTheDisplayWindow) {
  struct Case {
    const char* png;
    PrFloatRect view;
    int32_t safe[6];
    // Tiles seen at the window's four quarter centres (column, row).
    int tiles[4][2];
  } cases[] = {
      {"preview_whole.png", {0.0f, 0.0f, 1.0f, 1.0f}, {}, {{0, 0}, {3, 0}, {0, 3}, {3, 3}}},
      // The middle quarter of the picture over the whole window.
      {"preview_middle_quarter.png", {0.25f, 0.25f, 0.75f, 0.75f}, {}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
      {"preview_safe_areas.png", {0.0f, 0.0f, 1.0f, 1.0f}, {1, 10, 10, 1, 20, 20}, {{0, 0}, {3, 0}, {0, 3}, {3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png);
    clear();
    ChartFrame frame;
    Preview preview;
    ASSERT_TRUE(preview.enabled());
    preview.setDisplay(display);
    preview.setView(c.view);
    preview.setSafeAreas(c.safe);
    preview.previewDirect(&frame.res);
    const tarn::ui::Image image = shot();
    ASSERT_EQ(image.width, 640);
    const int at[4][2] = {{80, 45}, {560, 45}, {80, 315}, {560, 315}};
    for (int q = 0; q < 4; ++q)
      EXPECT_EQ(image.At(at[q][0], at[q][1]), tileColour(c.tiles[q][0], c.tiles[q][1])) << "quarter " << q;
    if (c.safe[0]) {
      // Down one column: the 10 % frame (5 % in from each edge) and the
      // 20 % frame inside it, each white with black one pixel outside.
      std::vector<int> white;
      for (int y = 0; y < image.height; ++y)
        if (image.At(300, y) == 0xFFFFFFu) white.push_back(y);
      ASSERT_EQ(white.size(), 4u);
      const int expected[4] = {18, 36, 360 - 36, 360 - 18};
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(white[size_t(k)], expected[k], 1) << k;
        EXPECT_EQ(image.At(300, white[size_t(k)] + (k < 2 ? -1 : 1)), 0x000000u) << k;
      }
    }
    EXPECT_TRUE(tarn::ui::MatchesReference(image, reference(c.png)));
  }
}

TEST_F(PremierePreview, RealTimeIndicatorGreenThenLatchedRed) {
  PreviewPlayback preview;
  ASSERT_TRUE(preview.enabled());
  preview.setup(host.StandardParms(), 1, nullptr);
  preview.setDisplay(display);
  PrPlayDisplayType type{};
  type.displayType = 9;
  preview.setDisplayType(&type);
  preview.setPlaying(true);
  ChartFrame frame;
  const int n = kWidth / 40;
  // The squares' colours in the bitmap: n rows down from the picture's top.
  auto squares = [&] {
    const auto* pixels = reinterpret_cast<const uint32_t*>(preview.bitmap().buffer);
    const size_t row = size_t(kLines - 2 * n);
    return std::pair{pixels[row * kWidth + size_t(n)] & 0xFFFFFF, pixels[row * kWidth + size_t(2 * n)] & 0xFFFFFF};
  };
  const uint32_t green = 0x00FF00, red = 0xFF0000;
  struct Step {
    uint32_t underruns;
    uint32_t left, right;
    const char* png;
  } steps[] = {
      {0, green, green, "preview_indicator_green.png"},
      {1, green, green, nullptr},  // one underrun in the first frames: allowed
      {1, green, green, nullptr},
      {1, green, green, nullptr},
      {1, green, green, nullptr},
      {1, green, green, nullptr},
      {3, red, red, "preview_indicator_red.png"},  // an underrun later on: latched
      {3, red, green, nullptr},                    // no new underrun: the left square stays red
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    frame.res.underruns = steps[i].underruns;
    clear();
    preview.convertFrame(&frame.res);
    preview.draw();
    EXPECT_EQ(squares(), std::pair(steps[i].left, steps[i].right));
    if (steps[i].png) {
      EXPECT_TRUE(tarn::ui::MatchesReference(shot(), reference(steps[i].png)));
    }
  }
  EXPECT_TRUE(preview.indicator().latched());
  // A new run starts green again; two underrun rises in the first frames turn both red.
  preview.start();
  preview.stop(true);
  for (uint32_t u : {5u, 7u}) {
    frame.res.underruns = u;
    preview.convertFrame(&frame.res);
  }
  EXPECT_EQ(squares(), std::pair(red, red));
  // The indicator is painted only while playing.
  preview.setPlaying(false);
  preview.start();
  preview.stop(true);
  preview.convertFrame(&frame.res);
  EXPECT_EQ(squares(), std::pair(tileColour(0, 0), tileColour(0, 0)));
}

TEST_F(PremierePreview, DisplayTypesAndTheHostsScopes) {
  PreviewPlayback preview;
  preview.setup(host.StandardParms(), 1, nullptr);
  preview.setDisplay(display);
  ChartFrame frame;
  preview.convertFrame(&frame.res);
  struct Case {
    int32_t type;
    bool scope;
    bool drawn;
  } cases[] = {{8, false, false}, {9, false, true}, {10, false, true}, {3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    clear();
    host.transcript().Clear();
    PrPlayDisplayType type{};
    type.displayType = c.type;
    preview.setDisplayType(&type);
    EXPECT_EQ(host.transcript().Text().find("ScopeRender.renderScope") != std::string::npos, c.scope);
    EXPECT_EQ(shot().At(80, 45) == tileColour(0, 0), c.drawn);
  }
}

// Frames queued for the preview, stamped with their presented counts.
struct Queued {
  explicit Queued(int count) {
    pool.initBuffers(size_t(kWidth) * kLines * 4, count);
    for (int i = 0; i < count; ++i) {
      VideoRes* r = pool.video(size_t(i));
      r->width = kWidth;
      r->lines = kLines;
      r->memoryFormat = 6;
      r->dataBytes = r->bufferBytes;
      std::memset(r->buffer, 0x40 * (i + 1), r->bufferBytes);
    }
  }
  VideoRes* take(int i, int64_t presented) {
    auto* r = static_cast<VideoRes*>(pool.videoSet().waitFree(0, 1));
    EXPECT_EQ(r, pool.video(size_t(i)));
    r->presented = presented;
    pool.shownQueue().push(r, 0);
    return r;
  }
  ResourceManager pool;
};

TEST_F(PremierePreview, TheWorkCycleDropsFramesTheCardHasLeftBehind) {
  PreviewPlayback preview;
  Queued q(3);
  preview.setOutput(&q.pool.shownQueue(), &q.pool.videoSet(), 0);  // no card: a 30 ms wait
  preview.setDisplay(display);
  PrPlayDisplayType type{};
  type.displayType = 9;
  preview.setDisplayType(&type);
  for (int i = 0; i < 3; ++i) q.take(i, 1 + i);
  preview.setTarget(11);  // ten frames past the oldest
  preview.workCycle();
  EXPECT_EQ(q.pool.shownQueue().size(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.pool.videoSet().useCount(q.pool.video(size_t(i))), 0) << i;
  // Only the newest was drawn.
  EXPECT_EQ(preview.bitmap().buffer[0], 0xC0);
  EXPECT_EQ(shot().At(0, 359) & 0xFF, 0xC0u);

  // A frame ahead of the card while stopping is given back undrawn.
  preview.markStopping();
  q.take(0, 20);
  preview.workCycle();
  EXPECT_EQ(q.pool.videoSet().useCount(q.pool.video(0)), 0);
  EXPECT_EQ(preview.bitmap().buffer[0], 0xC0);
}

TEST_F(PremierePreview, FramesAreUnpackedAtTheSizeTheDisplayShows) {
  // A 1080-line frame whose pixel (x, y) from the top is x + 4096 y.
  VideoRes hd;
  ASSERT_TRUE(hd.allocate(size_t(1920) * 1080 * 4));
  hd.width = 1920;
  hd.lines = 1080;
  hd.memoryFormat = 6;
  hd.dataBytes = hd.bufferBytes;
  auto* pixels = reinterpret_cast<uint32_t*>(hd.buffer);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) pixels[size_t(1079 - y) * 1920 + size_t(x)] = uint32_t(x + 4096 * y);
  struct Case {
    bool window;
    PrFloatRect view;
    int width, lines;
  } cases[] = {
      {true, {0.0f, 0.0f, 1.0f, 1.0f}, 640, 360},     // a third of the frame each way
      {true, {0.25f, 0.25f, 0.75f, 0.75f}, 1920, 1080},  // half the frame over the window: all of it
      {false, {0.0f, 0.0f, 1.0f, 1.0f}, 1920, 1080},  // no window: the whole frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.window ? "" : " without a window"));
    Preview preview;
    if (c.window) preview.setDisplay(display);
    preview.setView(c.view);
    preview.convertFrame(&hd);
    ASSERT_EQ(preview.bitmap().width, c.width);
    ASSERT_EQ(preview.bitmap().lines, c.lines);
    // The top left pixel shown is the middle of its cell of the frame.
    const int step = 1920 / c.width;
    const auto* bitmap = reinterpret_cast<const uint32_t*>(preview.bitmap().buffer);
    EXPECT_EQ(bitmap[size_t(c.lines - 1) * size_t(c.width)], uint32_t(step / 2 + 4096 * (step / 2)));
  }
}

TEST_F(PremierePreview, TheHostMovesTheDisplayWhileTheWorkerConverts) {
  // The host's thread sets the display and the view while the worker
  // unpacks frames at the size they are shown: under the thread sanitizer
  // an unguarded record shows as a race.
  ChartFrame frame;
  Preview preview;
  preview.setDisplay(display);
  std::thread host([&] {
    for (int i = 0; i < 20; ++i) {
      preview.setDisplay({display.window, 0, 0, i % 2 != 0 ? 320 : 640, i % 2 != 0 ? 180 : 360});
      preview.setView({0.0f, 0.0f, 1.0f, 1.0f});
    }
  });
  for (int i = 0; i < 20; ++i) {
    preview.convertFrame(&frame.res);
    // Whatever display was set last, the bitmap is one of the two sizes.
    const int width = preview.bitmap().width;
    EXPECT_TRUE(width == kWidth || width == kWidth / 2) << width;
  }
  host.join();
}

TEST_F(PremierePreview, AFrameNoDisplayShowsIsNotUnpacked) {
  PreviewPlayback preview;
  Queued q(1);
  preview.setOutput(&q.pool.shownQueue(), &q.pool.videoSet(), 0);  // no card: a 30 ms wait
  PrPlayDisplayType type{};
  type.displayType = 9;
  preview.setDisplayType(&type);
  q.take(0, 1);
  preview.setTarget(1);
  preview.workCycle();  // no display window yet
  EXPECT_EQ(q.pool.videoSet().useCount(q.pool.video(0)), 0);
  EXPECT_EQ(preview.bitmap().width, 0);
  preview.setDisplay(display);
  q.take(0, 2);  // the frame given back is the free one
  preview.setTarget(2);
  preview.workCycle();
  EXPECT_EQ(preview.bitmap().width, kWidth);
  EXPECT_EQ(preview.bitmap().buffer[0], 0x40);
}

TEST_F(PremierePreview, ADeviceThatIsNotAttachedWaitsOnTheLayersClock) {
  Preview preview;
  // A card number past the cards there are: the device object stays, no card attached.
  EXPECT_EQ(preview.openCard(64), 64);
  EXPECT_FALSE(preview.cardAttached());
  tarn::clock::UseVirtual();
  int fields = -1;
  std::thread waiter([&] { fields = preview.waitForSync(); });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(29 * tarn::clock::kNsPerMs);
  EXPECT_EQ(tarn::clock::SleeperCount(), 1u);  // still waiting
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  waiter.join();
  tarn::clock::UseReal();
  EXPECT_EQ(fields, 0);
  // A null frame for direct preview is logged and changes nothing.
  preview.previewDirect(nullptr);
}

}  // namespace
