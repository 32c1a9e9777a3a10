/*
 * Drives a trim strip through real window messages and direct calls, and checks where its IN and
 * OUT markers end up. What the strip reports comes back two ways: events go to a recording
 * listener, and messages posted on a marker grab go to a parent window that stores them. The
 * fixture builds a disabled strip of length zero, so a test that needs a usable one sets a range
 * first, mostly through the clip helper. That helper drops earlier events, which leaves the
 * listener holding just what the test itself causes. Mouse input is queued, so results are checked
 * after pumping.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "TrimWnd.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

using Events = std::vector<std::pair<int, INT64>>;

// Keeps events in arrival order as kind and frame. The tests expect kind 161 for a marker that
// moved and 162 for the release that ends a drag.
struct Recorded : Listener {
  Events events;
  void onEvent(Evoker::EventInfo* e) override {
    // The cast is unchecked, so this listener suits only sources whose events are PosInfo objects.
    events.emplace_back(e->kind, static_cast<CFrameSlider::PosInfo*>(e)->position);
  }
};

// The host keeps the "Frame" messages the strip posts when a marker is
// grabbed.
class FrameHost : public arv_ui_test::HostWnd {
 public:
  std::vector<std::pair<WPARAM, LPARAM>> frames;
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
    if (msg == UIGlobals::instance().frameMessage()) {
      frames.emplace_back(w, l);
      return 0;
    }
    return HostWnd::WindowProc(msg, w, l);
  }
};

// The recorder window's strip, in skin coordinates: a 581-pixel background
// with two 12-pixel markers leaves a 557-pixel track.
class TrimWndTest : public UiFixture {
 protected:
  static constexpr RECT kStrip{691, 362, 1272, 386};
  static constexpr RECT kInMarker{691, 364, 703, 386};
  static constexpr RECT kOutMarker{1260, 362, 1272, 386};
  void SetUp() override {
    UiFixture::SetUp();
    ASSERT_TRUE(frameHost.CreateEx(0, AfxRegisterWndClass(0), "Recorder", WS_CHILD | WS_VISIBLE, 0, 0, 1280,
                                   930, host.GetSafeHwnd(), nullptr));
    trim = std::make_unique<CTrimWnd>(nullptr);
    trim->setSkin(kStrip, SKIN_NORMAL, kInMarker, kOutMarker, SKIN_LIT);
    ASSERT_TRUE(trim->Create(nullptr, "Trim", WS_CHILD | WS_VISIBLE | WS_TABSTOP, kStrip, &frameHost, 1002));
    trim->setRange(0, 1);
    trim->setInOut(0, -1);
    trim->setFlag(false);
    trim->notifyWindow = frameHost.GetSafeHwnd();
    trim->notifyMessage = UIGlobals::instance().frameMessage();
    // Attached after the initial calls, so nothing they raise is recorded.
    trim->addListener(&listener);
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // The strip goes first, while its parent window and the listener it was given still exist.
    // Left to member destruction, the listener would go before the strip, as it is declared later.
    trim.reset();
    frameHost.DestroyWindow();
    UiFixture::TearDown();
  }
  // A clip of `length` frames, IN and OUT set, the strip enabled and drawn.
  void clip(INT64 length, INT64 in, INT64 out, INT64 step = 1) {
    // The range comes before the markers because setInOut clamps to it; the other way round, the
    // points would be cut to the previous clip's length.
    trim->setRange(length, step);
    trim->setInOut(in, out);
    trim->setFlag(true);
    tarn::ui::PumpUntilIdle();
    listener.events.clear();
  }
  // The x of a frame on the track.
  int xOf(INT64 frame) const { return trim->trackStart() + int(double(frame) * trim->pixelsPerFrame()); }
  void later() { tarn::clock::Advance(1'000'000'000); }  // no double clicks

  FrameHost frameHost;
  std::unique_ptr<CTrimWnd> trim;
  Recorded listener;
};

TEST_F(TrimWndTest, SetInOutClampsToTheClip) {
  trim->setRange(100, 1);
  struct Case {
    INT64 in, out;
    int result;
    INT64 wantIn, wantOut;
  } cases[] = {
      {150, -1, 1, 99, 100},  // a negative OUT becomes the length itself
      {150, -1, 0, 99, 100},  // nothing changed
      {10, 20, 1, 10, 20},   {-5, 250, 1, 0, 99}, {0, 99, 0, 0, 99},
  };
  // The rows run on one strip and build on each other: the second returns 0 only because the first
  // already left 99 and 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + ", " + std::to_string(c.out));
    EXPECT_EQ(trim->setInOut(c.in, c.out), c.result);
    EXPECT_EQ(trim->getMarker(1), c.wantIn);
    EXPECT_EQ(trim->getMarker(2), c.wantOut);
  }
  EXPECT_TRUE(listener.events.empty()) << "setInOut raises no event";
  EXPECT_EQ(trim->getMarker(0), 0) << "IN is selected when built";
  EXPECT_EQ(trim->getMarker(3), -1);
  EXPECT_EQ(trim->getMarker(-1), -1);
}

// The rows again depend on their order. A push of the other marker adds no event of its own, and
// setting OUT does not select it: the row with marker 0 still moves IN.
TEST_F(TrimWndTest, SetMarkerPushesTheOtherMarkerAndReportsWhenEnabled) {
  struct Case {
    INT64 frame;
    int which;
    int result;
    INT64 in, out;
    Events sent;
  } cases[] = {
      {30, 1, 1, 30, 30, {{161, 30}}},  // IN past OUT takes OUT along
      {5, 2, 1, 5, 5, {{161, 5}}},      // OUT before IN takes IN along
      {5, 2, 0, 5, 5, {}},
      {-3, 1, 1, 0, 5, {{161, 0}}},
      {150, 2, 1, 0, 99, {{161, 99}}},  // the length, then the last frame
      {40, 0, 1, 40, 99, {{161, 40}}},  // the selected marker: IN
      {50, 3, 0, 40, 99, {}},
  };
  clip(100, 10, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame) + " on " + std::to_string(c.which));
    listener.events.clear();
    EXPECT_EQ(trim->setMarker(c.frame, c.which), c.result);
    EXPECT_EQ(trim->getMarker(1), c.in);
    EXPECT_EQ(trim->getMarker(2), c.out);
    EXPECT_EQ(listener.events, c.sent);
  }
  // Disabled: the markers still move for the program, silently.
  trim->setFlag(false);
  listener.events.clear();
  EXPECT_EQ(trim->setMarker(60, 2), 1);
  EXPECT_EQ(trim->getMarker(2), 60);
  EXPECT_TRUE(listener.events.empty());
}

TEST_F(TrimWndTest, DraggingAMarkerReportsMovesThenTheRelease) {
  clip(101, 10, 80);
  const float ppf = trim->pixelsPerFrame();
  // 101 frames have 100 gaps between them, so the track is divided by the length less one.
  EXPECT_NEAR(ppf, 557.0f / 100.0f, 1e-5);
  // The OUT marker lies right of its frame's x; grab it in its middle.
  RECT out = trim->outHit();
  EXPECT_EQ(out.left, xOf(80));
  tarn::ui::MouseDown(*trim, out.left + 6, 10);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(trim->dragging());
  EXPECT_EQ(::GetCapture(), trim->GetSafeHwnd());
  EXPECT_EQ(::GetFocus(), trim->GetSafeHwnd());
  EXPECT_EQ(trim->selected(), 2);
  EXPECT_EQ(frameHost.frames, (std::vector<std::pair<WPARAM, LPARAM>>{{0, 1}}));
  // The pointer's own x decides the frame, not its offset within the marker: the grab was 6 pixels
  // in, more than one frame, yet 50 is expected. Pumping between the moves lets each be reported
  // separately.
  tarn::ui::MouseMove(*trim, xOf(50), 10);
  tarn::ui::PumpUntilIdle();
  tarn::ui::MouseMove(*trim, xOf(5), 10);  // past IN: IN goes along
  tarn::ui::PumpUntilIdle();
  tarn::ui::MouseUp(*trim, xOf(5), 10);
  tarn::ui::PumpUntilIdle();
  EXPECT_FALSE(trim->dragging());
  EXPECT_EQ(::GetCapture(), nullptr);
  EXPECT_EQ(trim->getMarker(1), 5);
  EXPECT_EQ(trim->getMarker(2), 5);
  EXPECT_EQ(listener.events, (Events{{161, 50}, {161, 5}, {162, 5}}));
}

TEST_F(TrimWndTest, AClickOnTheTrackMovesTheSelectedMarkerAndADragOffTheMarkersNothing) {
  clip(101, 10, 80);
  // A press and release 4 pixels apart is a click: IN (selected) goes there.
  later();
  tarn::ui::MouseDown(*trim, xOf(40), 10);
  // The distance is 2 across plus 2 down. The release point sets the frame: xOf(40) lies 222
  // pixels into the track, and 224 / 5.57 = 40.2 gives frame 40.
  tarn::ui::MouseUp(*trim, xOf(40) + 2, 12);
  tarn::ui::PumpUntilIdle();
  const INT64 clicked =
      INT64(double(xOf(40) + 2 - trim->trackStart()) / double(trim->pixelsPerFrame()) + 0.5);
  EXPECT_EQ(trim->getMarker(1), clicked);
  EXPECT_EQ(listener.events, (Events{{161, clicked}}));
  // 5 pixels or more apart: nothing.
  listener.events.clear();
  later();
  tarn::ui::MouseDown(*trim, xOf(60), 10);
  tarn::ui::MouseMove(*trim, xOf(60) + 5, 10);
  tarn::ui::MouseUp(*trim, xOf(60) + 5, 10);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(trim->getMarker(1), clicked);
  EXPECT_EQ(trim->getMarker(2), 80);
  EXPECT_TRUE(listener.events.empty());
  EXPECT_TRUE(frameHost.frames.empty());
}

// With a step of 5 the keys go 10, 15, 20, 15, 10, while the wheel ignores the step. A wheel delta
// of zero counts as backwards, hence the final 9.
TEST_F(TrimWndTest, KeysMoveByTheStepAndTheWheelByOneFrame) {
  clip(101, 10, 80, 5);
  trim->SetFocus();
  struct Case {
    int key;  // 0: the wheel
    int delta;
    INT64 in;
  } cases[] = {{VK_RIGHT, 0, 15}, {VK_UP, 0, 20}, {VK_LEFT, 0, 15}, {VK_DOWN, 0, 10},
               {0, 120, 11},      {0, -120, 10},  {0, 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key * 1000 + c.delta);
    if (c.key != 0) {
      tarn::ui::KeyDown(c.key);
      tarn::ui::KeyUp(c.key);
    } else {
      tarn::ui::Wheel(*trim, 100, 10, c.delta);
    }
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(trim->getMarker(1), c.in);
  }
  // One event for each of the four key presses and three wheel turns; releasing a key adds none.
  EXPECT_EQ(listener.events.size(), 7u);
}

TEST_F(TrimWndTest, ADisabledStripIgnoresTheUser) {
  clip(101, 10, 80, 5);
  trim->setFlag(false);
  trim->SetFocus();
  RECT in = trim->inHit();
  later();
  tarn::ui::MouseDown(*trim, in.left + 6, 10);
  tarn::ui::MouseMove(*trim, xOf(50), 10);
  tarn::ui::MouseUp(*trim, xOf(50), 10);
  later();
  tarn::ui::Click(*trim, xOf(30), 10);
  tarn::ui::KeyDown(VK_RIGHT);
  tarn::ui::KeyUp(VK_RIGHT);
  tarn::ui::Wheel(*trim, 100, 10, 120);
  tarn::ui::PumpUntilIdle();
  EXPECT_FALSE(trim->dragging());
  EXPECT_EQ(trim->getMarker(1), 10);
  EXPECT_EQ(trim->getMarker(2), 80);
  EXPECT_TRUE(listener.events.empty());
  EXPECT_TRUE(frameHost.frames.empty());
  EXPECT_EQ(trim->setInOut(20, 30), 1) << "the program still sets the markers";
}

TEST_F(TrimWndTest, ClipsOfOneFrameOrNoneShowNoMarkers) {
  // Taken before clip() enables the strip, while its length is still zero, so it shows the plain
  // background to compare with.
  tarn::ui::Image bare = tarn::ui::CaptureClient(*trim);
  for (INT64 length : {0, 1}) {
    SCOPED_TRACE(length);
    clip(length, 0, -1);
    // With fewer than two frames there is no gap to measure, so the scale is zero, and the click
    // below must leave IN at 0.
    EXPECT_EQ(trim->pixelsPerFrame(), 0.0f);
    later();
    tarn::ui::Click(*trim, 300, 10);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(trim->getMarker(1), 0);
    tarn::ui::Image shot = tarn::ui::CaptureClient(*trim);
    EXPECT_EQ(shot.pixels, bare.pixels) << "the background only";
  }
}

TEST_F(TrimWndTest, Screenshot) {
  // At 5.57 pixels per frame the markers belong at 111 and 389 pixels from the track's start.
  clip(101, 20, 70);
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureClient(*trim), reference("trim_strip.png")));
}

}  // namespace
