/*
 * Checks how the level meter turns levels into bars and how the bars fall, first on the pure
 * height function and then on a real CAudioView child. setLevels posts a mask of the channels that
 * rose, and a pumped message loop delivers it. The fall runs on a test clock, so a test must both
 * advance that clock and pump before it can see a bar drop.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "AudioView.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

class AudioViewTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    view = std::make_unique<CAudioView>();
    view->setBitmaps(SKIN_LIT, SKIN_NORMAL);
    ASSERT_TRUE(
        view->Create(nullptr, "AudioView", WS_CHILD | WS_VISIBLE, CAudioView::METER_RECT, &host, 1003));
    view->setRect(&CAudioView::METER_RECT);
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // The view was created as a child of host, so it goes first.
    view.reset();
    UiFixture::TearDown();
  }
  // Counts the "UpdateMes" the view gets, with their masks.
  std::vector<WPARAM> pumpUpdates() {
    std::vector<WPARAM> masks;
    UINT update = UIGlobals::instance().updateMessage();
    tarn::ui::PumpUntilIdle([&](MSG& m) {
      if (m.message == update && m.hwnd == view->GetSafeHwnd()) masks.push_back(m.wParam);
      return false;
    });
    return masks;
  }
  void advance(int ms) {
    // The clock counts nanoseconds; pumping lets the view act on the new time.
    tarn::clock::Advance(int64_t(ms) * 1'000'000);
    pumpUpdates();
  }
  std::unique_ptr<CAudioView> view;
};

TEST(AudioViewGeometry, BarHeightsFollowTheLevel) {
  // 132 rows stand for level 100 and fractions are dropped: 99 * 132 / 100 = 130.68 gives 130.
  struct Case {
    UINT32 level;
    int height;
  } cases[] = {{0, 0}, {1, 1}, {50, 66}, {99, 130}, {100, 132}};
  for (const Case& c : cases) EXPECT_EQ(CAudioView::barHeight(c.level), c.height) << c.level;
}

TEST_F(AudioViewTest, OnlyRisingLevelsPostTheirChannels) {
  UINT32 first[8] = {50, 0, 10, 0, 0, 0, 0, 99};
  // Levels arrive from another thread here; the join makes the post complete before pumping.
  std::thread worker([&] { view->setLevels(first, 8); });
  worker.join();
  // Channels 0, 2 and 7 rose: 0x01 + 0x04 + 0x80 = 0x85.
  EXPECT_EQ(pumpUpdates(), std::vector<WPARAM>{0x85});
  UINT32 same[8] = {50, 0, 5, 0, 0, 0, 0, 99};
  view->setLevels(same, 8);
  EXPECT_TRUE(pumpUpdates().empty()) << "equal and lower levels post nothing";
  EXPECT_EQ(view->shown(2), 10u) << "lower levels never lower the bar at once";
  UINT32 louder[8] = {50, 0, 5, 0, 0, 0, 0, 250};
  view->setLevels(louder, 8);
  EXPECT_EQ(view->shown(7), 100u) << "levels above full are full";
}

TEST_F(AudioViewTest, PeaksFallAboutTenUnitsPer100MsOnTheClock) {
  view->showChannelMask(0x81);
  pumpUpdates();
  EXPECT_EQ(view->shown(0), 99u);
  EXPECT_EQ(view->shown(7), 99u);
  EXPECT_EQ(view->shown(3), 0u);
  advance(100);
  EXPECT_EQ(view->shown(0), 99u) << "ten units or less wait for the next tick";
  advance(100);
  // 200 ms take 20 units: 99 - 20 = 79.
  EXPECT_EQ(view->shown(0), 79u);
  advance(100);
  advance(100);
  EXPECT_EQ(view->shown(0), 59u);
  EXPECT_EQ(view->shown(7), 59u);
  // A long quiet gap takes at most 100 units at once.
  tarn::clock::Advance(5'000'000'000);
  pumpUpdates();
  EXPECT_EQ(view->shown(0), 0u);
}

TEST_F(AudioViewTest, TheMeterShowsEachChannelsBar) {
  UINT32 levels[8] = {0, 10, 25, 50, 70, 85, 99, 100};
  view->setLevels(levels, 8);
  pumpUpdates();
  view->Invalidate();
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image shot = tarn::ui::CaptureClient(*view);
  ASSERT_EQ(shot.width, 177);
  ASSERT_EQ(shot.height, 132);
  // Channel 4 (level 50): lit from row 132 - 66 down, unlit above.
  int x = 662 - 595 + 3;
  EXPECT_EQ(shot.At(x, 132 - 66), arv_ui_test::Rgb(skinPixel(SKIN_LIT, 662 + 3, 884 - 66)));
  EXPECT_EQ(shot.At(x, 132 - 67), arv_ui_test::Rgb(skinPixel(SKIN_NORMAL, 662 + 3, 752 + 132 - 67)));
  EXPECT_TRUE(tarn::ui::MatchesReference(shot, reference("audio_view.png")));
}

}  // namespace
