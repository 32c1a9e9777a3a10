/*
 * Exercises the slider in the shape of the deck's shuttle lever, from its pixel arithmetic to
 * mouse, wheel and keyboard input. Every test sets a range first, then acts on the slider and
 * compares its position with the events a listener recorded. Event kind 161 carries a new or
 * requested position and 162 the end of a drag. Position and events are checked separately because
 * a request can be reported without being applied.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "FrameSlider.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

struct Recorded : Listener {
  std::vector<std::pair<int, INT64>> events;
  void onEvent(Evoker::EventInfo* e) override {
    // The cast holds only for events that carry a PosInfo, so this listener belongs on a
    // CFrameSlider and nothing else.
    events.emplace_back(e->kind, static_cast<CFrameSlider::PosInfo*>(e)->position);
  }
};

using Events = std::vector<std::pair<int, INT64>>;

class SliderTest : public UiFixture {
 protected:
  // The deck window's shuttle lever.
  static constexpr RECT kTrack{1099, 879, 1246, 902};
  static constexpr RECT kThumb{1169, 879, 1176, 902};
  void SetUp() override {
    UiFixture::SetUp();
    slider = std::make_unique<CFrameSlider>();
    slider->setSkin(kTrack, SKIN_NORMAL, kThumb, SKIN_LIT, true);
    ASSERT_TRUE(slider->Create(nullptr, "Shuttle", WS_CHILD | WS_VISIBLE | WS_TABSTOP, kTrack, &host, 1004));
    slider->setRect(&kTrack);
    slider->setFlag(true);
    slider->addListener(&events);
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // Destroyed here, while the host window and the listener it points to are still alive.
    slider.reset();
    UiFixture::TearDown();
  }
  std::unique_ptr<CFrameSlider> slider;
  Recorded events;
};

TEST_F(SliderTest, A101PositionTrackPlacesTheThumbByItsScale) {
  slider->setRange(101, 50, 1);
  // The track is 147 wide and loses 7, the thumb's width, at each end: 133. Over the 100 steps
  // between 101 positions that is 1.33 pixels a step, so position 50 sits at 7 + 66.5, cut to 73.
  EXPECT_FLOAT_EQ(slider->travel(), 133.0f);
  EXPECT_NEAR(slider->scale(), 1.33f, 1e-6);
  EXPECT_EQ(slider->thumbOffset().x, 73);
  EXPECT_TRUE(events.events.empty()) << "a range change does not notify";
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image shot = tarn::ui::CaptureClient(*slider);
  // The thumb picture at x 73..79, the track either side.
  EXPECT_EQ(shot.At(75, 11), arv_ui_test::Rgb(skinPixel(SKIN_LIT, kThumb.left + 2, kThumb.top + 11)));
  EXPECT_EQ(shot.At(40, 11), arv_ui_test::Rgb(skinPixel(SKIN_NORMAL, kTrack.left + 40, kTrack.top + 11)));
}

TEST_F(SliderTest, SmallRangesClampToZeroAndHaveNoScale) {
  // One position has no steps to divide the travel by, and zero positions would give minus one.
  // Both pin the thumb to the left end at 7.
  for (INT64 count : {1, 0}) {
    SCOPED_TRACE(count);
    slider->setRange(count, 7, 1);
    EXPECT_EQ(slider->position(), 0);
    EXPECT_EQ(slider->scale(), 0.0f) << "not infinite or negative";
    EXPECT_EQ(slider->thumbOffset().x, 7);
    EXPECT_FALSE(slider->setPos(5, true, false));
    tarn::ui::PumpUntilIdle();
  }
  EXPECT_TRUE(events.events.empty());
}

TEST_F(SliderTest, SetPositionClampsAndReportsOnlyChangesUnlessForced) {
  slider->setRange(101, 10, 1);
  struct Case {
    INT64 ask;
    // apply stores the clamped position and notify reports it, independently of each other. The
    // rows build on one another: asking for -3 without apply reports 0 but leaves 100, so the next
    // row is still a change.
    bool apply, notify, force;
    bool result;
    INT64 position;
    Events sent;
  } cases[] = {
      {10, true, true, false, false, 10, {}},
      {10, true, true, true, true, 10, {{161, 10}}},
      {500, true, true, false, true, 100, {{161, 100}}},
      {-3, false, true, false, true, 100, {{161, 0}}},
      {-3, true, false, false, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask);
    events.events.clear();
    EXPECT_EQ(slider->setPosition(c.ask, c.apply, c.notify, c.force), c.result);
    EXPECT_EQ(slider->position(), c.position);
    EXPECT_EQ(events.events, c.sent);
  }
}

TEST_F(SliderTest, TheShuttleSpringsBackAndReportsTheRelease) {
  slider->setRange(101, 50, 1);
  slider->springBack = true;
  slider->home = 50;
  slider->notifyWindow = host.GetSafeHwnd();
  slider->notifyMessage = UIGlobals::instance().frameMessage();
  tarn::ui::PumpUntilIdle();
  // Grab the thumb (x 73..79), drag right twice, release.
  tarn::ui::MouseDown(*slider, 75, 10);
  tarn::ui::PumpUntilIdle();
  tarn::ui::MouseMove(*slider, 100, 10);
  tarn::ui::PumpUntilIdle();
  tarn::ui::MouseMove(*slider, 120, 10);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(slider->position(), INT64((120 - 7) / 1.33 + 0.5));
  tarn::ui::MouseUp(*slider, 120, 10);
  tarn::ui::PumpUntilIdle();
  INT64 under = INT64((120 - 7) / 1.33 + 0.5);
  // The position under the pointer is 113 / 1.33 + 0.5, cut to 85. On release the slider first
  // goes home to 50 and reports that, and only then sends 162, which already carries the home
  // position.
  Events want = {{161, under}, {161, 50}, {162, 50}};
  EXPECT_EQ(events.events, want) << "the first move after the press is not reported";
  EXPECT_EQ(slider->position(), 50);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(SliderTest, ClicksOnTheTrackMoveTheThumbUnlessThePointerWandered) {
  slider->setRange(101, 50, 1);
  tarn::ui::PumpUntilIdle();
  struct Case {
    int down, up;
    INT64 position;
  } cases[] = {{20, 22, INT64((22 - 7) / 1.33 + 0.5)}, {120, 126, INT64((22 - 7) / 1.33 + 0.5)}};
  // The first click moves 2 pixels and counts, giving 15 / 1.33 + 0.5, cut to 11. The second
  // wanders 6 pixels and is ignored, so it expects the 11 left by the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.down);
    tarn::ui::MouseDown(*slider, c.down, 10);
    tarn::ui::MouseMove(*slider, c.up, 10);
    tarn::ui::MouseUp(*slider, c.up, 10);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(slider->position(), c.position);
  }
}

TEST_F(SliderTest, KeysAndTheWheelOnlyRequest) {
  slider->setRange(101, 50, 5);
  slider->SetFocus();
  tarn::ui::PumpUntilIdle();
  // Every key-down rests 50 ms on the layer's clock; this thread lets the
  // time pass.
  std::atomic<bool> done{false};
  std::thread clock([&] {
    // The wait gives up after 20 ms without a sleeper, so the loop gets to see done and the join
    // below can return.
    while (!done)
      if (tarn::clock::WaitForSleepers(1, std::chrono::milliseconds(20))) tarn::clock::Advance(50'000'000);
  });
  int64_t start = tarn::clock::Now();
  tarn::ui::KeyDown(VK_RIGHT);
  tarn::ui::KeyUp(VK_RIGHT);
  tarn::ui::KeyDown(VK_DOWN);
  tarn::ui::KeyUp(VK_DOWN);
  tarn::ui::Wheel(*slider, 10, 10, 120);
  tarn::ui::Wheel(*slider, 10, 10, -120);
  tarn::ui::PumpUntilIdle();
  // Set only after the pump, since the key-downs handled there need the clock thread to move time
  // on.
  done = true;
  clock.join();
  EXPECT_GE(tarn::clock::Now() - start, 100'000'000) << "two key-downs rest 50 ms each";
  // Each request is 50 plus or minus the step of 5. None is applied, so they do not add up.
  Events want = {{161, 55}, {161, 45}, {161, 55}, {161, 45}};
  EXPECT_EQ(events.events, want);
  EXPECT_EQ(slider->position(), 50) << "the listener decides";
}

}  // namespace
