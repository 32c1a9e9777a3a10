/*
 * Runs a real recorder window as a child of the fixture's host and checks how it answers posted
 * messages, slider events, typed text and changes of the global status. The usual path is to set
 * Status or Settings, post or send something, pump the message queue and then read the controls or
 * the commands the host recorded. Posted work shows no effect before the pump. Status and Settings
 * outlive each test, so the fixture puts them into a known state first and resets or restores them
 * afterwards.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CardAccess.h"
#include "Clip.h"
#include "ClipList.h"
#include "DeckProcess.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "MainWnd.h"
#include "Preview.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"
#include "TrimWnd.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

// Keeps the kind and position of each event. The cast is unchecked, so this listener may be
// attached only to a source whose events are PosInfo, as the slider's are here.
struct SliderEvents : Listener {
  std::vector<std::pair<int, INT64>> seen;
  void onEvent(Evoker::EventInfo* e) override {
    seen.emplace_back(e->kind, static_cast<CFrameSlider::PosInfo*>(e)->position);
  }
};

class RecorderTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    buildFormatTables({0, 1, 2, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
    // Code that asks MFC for the main window gets the host while a test runs.
    app.m_pMainWnd = &host;
    // A full copy is taken before the first setting is changed, and TearDown assigns it back.
    saved = std::make_unique<Settings>(Settings::instance());
    Settings::instance().TimeCodeMode = TC_MODE_25;
    Settings::instance().WideScreen = false;
    Settings::instance().ScratchDisk = "C:\\tmp\\";
    Status& status = Status::instance();
    status.operatingMode = 2;
    status.previewState = 2;
    status.trimMode = false;
    // Message boxes are answered with OK at once, so none can hold up a test.
    tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDOK; });
    recorder = std::make_unique<CRecorderWnd>();
    ASSERT_TRUE(
        recorder->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, &host, 1002));
    // As the application does at start-up.
    recorder->slider()->addListener(recorder.get());
    recorder->trim()->addListener(recorder.get());
    // Added after the recorder, this records what the slider reports, independently of how the
    // recorder reacts.
    recorder->slider()->addListener(&sliderEvents);
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // The global status must let go of the clip first, since the list and the clip it refers to
    // end with this test. The window goes next, while both still exist.
    Status::instance().setActiveClip(nullptr);
    Status::instance().operatingMode = 0;
    Status::instance().previewState = 0;
    Status::instance().trimMode = false;
    recorder.reset();
    list.clear();
    Settings::instance().assign(*saved);
    app.m_pMainWnd = nullptr;
    UiFixture::TearDown();
  }
  // A PAL clip of 250 frames from 10:00:00:00, made the active clip.
  Clip* activate(DWORD tracks = 0x3, bool offline = false) {
    clip = std::make_unique<Clip>();
    clip->clipPath.name = "take1";
    clip->videoPath.name = "take1.avi";
    clip->reel = "A001";
    clip->comment = "wide shot";
    clip->videoMode = 0;
    clip->timeCodeMode = TC_MODE_25;
    // Bit 0 stands for the video track and the bits above it for audio, so 0x3 is video with the
    // first audio track and 0x2 has no video.
    clip->trackMask = tracks;
    clip->inPoint.fromWord(0x10000000);
    // The words hold two decimal digits per byte: ten seconds after the in point, which is 250
    // frames at 25 per second.
    clip->outPoint.fromWord(0x10001000);
    if (offline) clip->status |= Clip::STATUS_OFFLINE;
    list.clear();
    // The active clip is the list's entry for the clip, not the clip itself.
    Status::instance().setActiveClip(list.addClip(clip.get()));
    // The refresh is only posted here; the pump that follows carries it out, so callers find the
    // controls up to date.
    recorder->postUpdate();
    tarn::ui::PumpUntilIdle();
    return clip.get();
  }
  // Delivers a frame as the preview would, with the position in the first parameter. Source 0 is a
  // played frame, source 1 one that the user has grabbed.
  void frame(WPARAM position, LPARAM source) {
    recorder->PostMessage(UIGlobals::instance().frameMessage(), position, source);
    tarn::ui::PumpUntilIdle();
  }
  std::string text(CWnd* w) {
    CString t;
    w->GetWindowText(t);
    return std::string(static_cast<LPCSTR>(t));
  }
  bool commandSeen(UINT id) {
    // Looks through everything the host has recorded since its list was last cleared, not just the
    // latest command.
    for (auto& c : host.commands)
      if (c.first == id) return true;
    return false;
  }

  CWinApp app;
  std::unique_ptr<Settings> saved;
  std::unique_ptr<CRecorderWnd> recorder;
  std::unique_ptr<Clip> clip;
  ClipList list;
  SliderEvents sliderEvents;
};

TEST_F(RecorderTest, FramesMoveTheSliderUnlessTheUserHoldsAPosition) {
  activate();
  recorder->slider()->setRange(250, 0, 1);
  struct Step {
    const char* what;
    int kind;  // 0: "Frame" with source 0, 1: "Frame" with source 1, 162: a release
    INT64 position;
    INT64 slider;
    bool hold;
    INT64 target;
  } steps[] = {
      {"a played frame moves the slider", 0, 10, 10, false, -1},
      {"the user grabs the thumb: hold", 1, 0, 10, true, -1},
      {"played frames no longer move it", 0, 11, 10, true, -1},
      {"released elsewhere: that frame is the target", 162, 40, 10, true, 40},
      {"frames before the target keep the hold", 0, 12, 10, true, 40},
      {"the target's frame clears hold and target", 0, 40, 10, false, -1},
      {"and the slider follows again", 0, 41, 41, false, -1},
      {"grab again", 1, 0, 41, true, -1},
      {"released on the frame shown: clear at once", 162, 0, 41, false, -1},
  };
  // The steps build on one another and must run in this order. Released at 40 while frame 10 is
  // shown, the recorder waits for 40. That frame clears the hold without moving the slider, which
  // still stands at 10 until frame 41 arrives.
  for (const Step& s : steps) {
    // A release reaches the recorder as a listener event and not as a window message, so it takes
    // effect without a pump.
    if (s.kind == 162) {
      CFrameSlider::PosInfo released(EVENT_SLIDER_RELEASED, s.position);
      recorder->onEvent(&released);
    } else {
      frame(WPARAM(s.position), s.kind);
    }
    EXPECT_EQ(recorder->slider()->position(), s.slider) << s.what;
    EXPECT_EQ(recorder->hold(), s.hold) << s.what;
    EXPECT_EQ(recorder->targetPosition(), s.target) << s.what;
  }
  EXPECT_EQ(recorder->timeCodeDisplay()->text(), "00:00:00:00") << "the last frame shown";
  frame(27, 0);
  // Frame 27 is one second and two frames at 25 per second. The display counts from zero, not from
  // the clip's in point of 10:00:00:00.
  EXPECT_EQ(recorder->timeCodeDisplay()->text(), "00:00:01:02");

  // Without a video track a grab does not hold.
  activate(0x2);
  // The same grab as above, now without video; the next played frame must move the slider at once.
  frame(5, 1);
  EXPECT_FALSE(recorder->hold());
  frame(6, 0);
  EXPECT_EQ(recorder->slider()->position(), 6);
}

TEST_F(RecorderTest, APositionChosenWhilePlayingStopsPlayAndIsReportedEvenOnTheLastFrame) {
  activate();
  // The slider already stands on 99, the last of 100 frames, so the event below brings no change
  // of position.
  recorder->slider()->setRange(100, 99, 1);
  Status::instance().previewState = 1;
  // Emptied so that anything setRange reported is not counted with the event under test.
  sliderEvents.seen.clear();
  CFrameSlider::PosInfo moved(EVENT_SLIDER_MOVED, 99);
  recorder->onEvent(&moved);
  EXPECT_TRUE(commandSeen(ID_STOP)) << "stop sent first";
  ASSERT_EQ(sliderEvents.seen.size(), 1u) << "one report, though the slider stood there";
  EXPECT_EQ(sliderEvents.seen[0], std::make_pair(int(EVENT_SLIDER_MOVED), INT64(99)));
}

TEST_F(RecorderTest, APositionInTrimModeShowsInTheSelectedMarkersField) {
  activate();
  Status::instance().trimMode = true;
  recorder->trim()->setRange(250, 1);
  // The marker that receives the position belongs to the trim window, which gets the focus before
  // the event is sent.
  recorder->trim()->SetFocus();
  tarn::ui::PumpUntilIdle();
  // Thirty frames are one second and five frames at 25 per second, which makes 10:00:01:05, or
  // 0x10000105 with two digits per byte.
  CFrameSlider::PosInfo moved(EVENT_SLIDER_MOVED, 30);
  recorder->onEvent(&moved);
  // IN marker selected: 10:00:00:00 + 30 frames.
  EXPECT_EQ(recorder->inField().getTimeCode(), 0x10000105u);
  EXPECT_EQ(recorder->outField().getTimeCode(), 0u);
}

TEST_F(RecorderTest, EnteredTimeCodesAreFixedForDropFrameAndApplied) {
  activate();
  Settings::instance().TimeCodeMode = TC_MODE_2997DF;
  // The entry fields' frame limits are brought into line with the changed mode before anything is
  // entered.
  recorder->updateTimeCodeLimits();
  const UINT tc = UIGlobals::instance().timeControlMessage();
  struct Case {
    CTimeCodeEdit* field;
    DWORD typed;
    DWORD shown;
    UINT command;
  } cases[] = {
      {&recorder->inField(), 0x00010000, 0x00010002, ID_APPLY_IN},    // a skipped label: ;02
      {&recorder->inField(), 0x00010001, 0x00010002, ID_APPLY_IN},    // not ;03
      {&recorder->outField(), 0x00100000, 0x00100000, ID_APPLY_OUT},  // the tenth minute keeps ;00
      {&recorder->outField(), 0x00010205, 0x00010205, ID_APPLY_OUT},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the count of one below also shows that writing back a
    // corrected label does not apply it a second time.
    host.commands.clear();
    c.field->setTimeCode(c.typed, true);  // as the field posts a finished entry
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(c.field->getTimeCode(), c.shown) << std::hex << c.typed;
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(host.commands[0].first, WPARAM(c.command));
    // After an entry has been applied, the keyboard focus is back on the preview.
    EXPECT_EQ(::GetFocus(), recorder->previewChild()->GetSafeHwnd());
  }
  // Tab applies and moves between the two fields.
  recorder->PostMessage(tc, TIMECONTROL_TAB, reinterpret_cast<LPARAM>(recorder->inField().GetSafeHwnd()));
  tarn::ui::PumpUntilIdle();
  HWND focus = ::GetFocus();
  // The focus may rest on the entry itself or on one of the digit fields inside it, so both are
  // accepted.
  EXPECT_TRUE(focus == recorder->outField().GetSafeHwnd() || ::IsChild(recorder->outField(), focus));
  recorder->PostMessage(tc, TIMECONTROL_TAB, reinterpret_cast<LPARAM>(recorder->outField().GetSafeHwnd()));
  tarn::ui::PumpUntilIdle();
  focus = ::GetFocus();
  EXPECT_TRUE(focus == recorder->inField().GetSafeHwnd() || ::IsChild(recorder->inField(), focus));
}

TEST_F(RecorderTest, TheEntriesFrameLimitFollowsTheTimeCodeMode) {
  struct Case {
    int mode;
    int limit;
  } cases[] = {{TC_MODE_25, 24}, {TC_MODE_2997DF, 29}, {TC_MODE_24, 23}, {TC_MODE_15, 14}, {TC_MODE_50, 24}};
  // Both entries must get the same limit. TC_MODE_50 gives 24, since its labels count frames in
  // pairs.
  for (const Case& c : cases) {
    Settings::instance().TimeCodeMode = c.mode;
    recorder->updateTimeCodeLimits();
    EXPECT_EQ(recorder->inField().field(CTimeCodeEdit::FRAMES).maximum(), c.limit) << c.mode;
    EXPECT_EQ(recorder->outField().field(CTimeCodeEdit::FRAMES).maximum(), c.limit) << c.mode;
  }
}

// Operating mode 1 is capture and 2 is playback, as the two mode buttons confirm. A clip can be
// edited only if it is offline, so not captured yet, and the recorder is in capture mode.
TEST_F(RecorderTest, TheTextFieldsAreEditableOnlyForACaptureTarget) {
  struct Case {
    int mode;
    bool offline;
    bool editable;
  } cases[] = {{1, true, true}, {1, false, false}, {2, true, false}, {2, false, false}};
  for (const Case& c : cases) {
    Status::instance().operatingMode = c.mode;
    // The mode is set before this call because the refresh it posts reads the mode.
    activate(0x3, c.offline);
    EXPECT_EQ(recorder->nameField()->enabled(), c.editable) << c.mode << c.offline;
    EXPECT_EQ(recorder->button(ID_PLAYBACK_MODE)->isChecked(), c.mode == 2);
    EXPECT_EQ(recorder->button(ID_CAPTURE_MODE)->isChecked(), c.mode == 1);
  }
  // The last case leaves the fields disabled; they show the clip's texts all the same.
  EXPECT_EQ(text(recorder->nameField()), "take1");
  EXPECT_EQ(text(recorder->reelField()), "A001");
  EXPECT_EQ(text(recorder->commentField()), "wide shot");
  // These follow from track mask 0x3: video and the first audio pair are lit, the other button is
  // not.
  EXPECT_TRUE(recorder->button(ID_VIDEO_TRACK)->isChecked());
  EXPECT_TRUE(recorder->button(ID_PAIR_12)->isChecked());
  EXPECT_FALSE(recorder->button(32835)->isChecked());

  // Return in the reel field takes the text; Escape gives the stored one back;
  // Return in an empty name field changes nothing.
  recorder->reelField()->SetWindowText("B002");
  // SendMessage returns after the notification has been handled, so the clip can be checked
  // without a pump.
  recorder->SendMessage(WM_COMMAND, EDIT_ACCEPTED,
                        reinterpret_cast<LPARAM>(recorder->reelField()->GetSafeHwnd()));
  EXPECT_EQ(clip->reel, "B002");
  recorder->commentField()->SetWindowText("close up");
  recorder->SendMessage(WM_COMMAND, EDIT_LEFT,
                        reinterpret_cast<LPARAM>(recorder->commentField()->GetSafeHwnd()));
  EXPECT_EQ(clip->comment, "wide shot");
  EXPECT_EQ(text(recorder->commentField()), "wide shot");
  recorder->nameField()->SetWindowText("");
  recorder->SendMessage(WM_COMMAND, EDIT_ACCEPTED,
                        reinterpret_cast<LPARAM>(recorder->nameField()->GetSafeHwnd()));
  EXPECT_EQ(text(recorder->nameField()), "take1");
  // A notification of the name field (it shares the mark-IN button's id) is
  // no command.
  recorder->reelField()->SetWindowText("C003");
  // C003 has been put in the field but not accepted. A refresh would write the stored B002 over
  // it, so finding C003 afterwards proves that none took place.
  recorder->SendMessage(WM_COMMAND, MAKEWPARAM(ID_NAME_FIELD, EN_CHANGE),
                        reinterpret_cast<LPARAM>(recorder->nameField()->GetSafeHwnd()));
  EXPECT_EQ(text(recorder->reelField()), "C003") << "no refresh either";
  EXPECT_FALSE(commandSeen(ID_NAME_FIELD));

  // In capture mode the display shows no time code.
  Status::instance().operatingMode = 1;
  // In playback this frame would read 00:00:01:00; capture mode must give dashes instead.
  recorder->showTimeCode(25, 0);
  recorder->postUpdate();
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(recorder->timeCodeDisplay()->text(), "--:--:--:--");
}

TEST_F(RecorderTest, UpdatesLightTheTransportAndClipBeginSetsTheRange) {
  // The state is a set of bits: 1 lights play, 2 stop and 4 capture now. State 6 is 2 plus 4 and
  // lights two buttons together.
  struct Case {
    INT32 state;
    bool play, stop, now;
  } cases[] = {
      {1, true, false, false}, {2, false, true, false}, {4, false, false, true}, {6, false, true, true}};
  for (const Case& c : cases) {
    Status::instance().previewState = c.state;
    recorder->postUpdate();
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(recorder->button(ID_PLAY)->isChecked(), c.play) << c.state;
    EXPECT_EQ(recorder->button(ID_STOP)->isChecked(), c.stop) << c.state;
    EXPECT_EQ(recorder->button(ID_CAPTURE_NOW)->isChecked(), c.now) << c.state;
  }
  // The message carries the number of frames in its first parameter.
  recorder->PostMessage(UIGlobals::instance().clipBeginMessage(), 375, 0);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(recorder->slider()->count(), 375) << "the frames of the clip that begins";
}

TEST_F(RecorderTest, TheFreeSpaceLineFollowsTheScratchDiskEverySecond) {
  // The line stays empty until the timer has fired for the first time.
  EXPECT_EQ(recorder->freeSpaceDisplay()->text(), "");
  // Moving the simulated clock one second on makes the timer due, and the pump then delivers it.
  tarn::clock::Advance(1'000'000'000);
  tarn::ui::PumpUntilIdle();
  // rfind with position 0 asks whether the text begins this way. The figure after it depends on
  // the machine and is not compared.
  EXPECT_EQ(recorder->freeSpaceDisplay()->text().rfind("Free space on disk C: ", 0), 0u)
      << recorder->freeSpaceDisplay()->text();
  // A drive that cannot be asked leaves the text.
  const std::string before = recorder->freeSpaceDisplay()->text();
  Settings::instance().ScratchDisk = "Q:\\no such drive\\";
  tarn::clock::Advance(1'000'000'000);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(recorder->freeSpaceDisplay()->text(), before);
}

TEST_F(RecorderTest, CloseIsRefusedWhileGuardedAndDigitFieldsTypeRatherThanCommand) {
  recorder->setCloseBlock(true);
  // Sent and not posted, so the window would already be gone on the next line if the close were
  // accepted.
  recorder->SendMessage(WM_CLOSE);
  EXPECT_NE(recorder->GetSafeHwnd(), nullptr);
  EXPECT_TRUE(::IsWindow(recorder->GetSafeHwnd()));
  // Windows in this set keep their key presses. A digit or letter typed there is entered as text
  // and does not start a command bound to that key.
  for (CTimeCodeEdit* f : {&recorder->inField(), &recorder->outField()})
    for (int i = 0; i < CTimeCodeEdit::FIELD_COUNT; ++i)
      EXPECT_TRUE(NoTranslateWindows::contains(&f->field(i)));
  for (CWnd* w : {static_cast<CWnd*>(recorder->nameField()), static_cast<CWnd*>(recorder->reelField()),
                  static_cast<CWnd*>(recorder->commentField())})
    EXPECT_TRUE(NoTranslateWindows::contains(w));
  recorder->setCloseBlock(false);
}

TEST_F(RecorderTest, ABatchEntryReachesTheSliderOnTheWindowsThread) {
  activate();
  auto* entry = list.at(0);
  // The two lengths differ widely, which shows that the slider's range is taken from the frame
  // count and not from the audio length.
  entry->length = 250;
  entry->audioLength = 480000;
  recorder->slider()->setRange(100, 30, 1);
  BatchGetClip::FocusClip focus(entry);
  // Called directly, as another thread would call it. The slider must not change before the
  // window's own queue is pumped.
  recorder->onEvent(&focus);
  EXPECT_EQ(recorder->slider()->count(), 100) << "posted, not done on the caller's thread";
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(recorder->slider()->count(), 250);
  // Only the range has grown; the position the slider had before is kept.
  EXPECT_EQ(recorder->slider()->position(), 30);
  EXPECT_EQ(entry->refCount(), 2) << "the list's and the active clip's: the posted one is given back";
}

TEST_F(RecorderTest, ScreenshotsInPlaybackAndCaptureMode) {
  recorder->setVideoMode(0, 3);
  // What the application enables in each mode.
  const UINT playback[] = {32818, 32819, 32822, 32823, 32824, 32864, 32865, 32866, 32832,
                           32833, 32914, 32915, 32916, 32917, 32919, 33292, 33293, 33294};
  const UINT capture[] = {32816, 32817, 32864, 32865, 32866, 32912, 32918, 32920, 32821,
                          32838, 32834, 32835, 32836, 32837, 33292, 33293, 33294};
  auto enableOnly = [&](const UINT* ids, size_t n) {
    // Goes through the whole button set and switches each one on or off, so nothing enabled for
    // the playback picture carries over into the capture picture.
    for (UINT id : {32816u, 32817u, 32914u, 32915u, 32916u, 32917u, 32912u, 32913u, 32918u, 32919u, 32920u,
                    32864u, 32865u, 32867u, 32824u, 32866u, 33292u, 33294u, 33293u, 32818u, 32819u, 32821u,
                    32822u, 32823u, 32832u, 32833u, 32838u, 32834u, 32835u, 32836u, 32837u})
      recorder->button(id)->setFlag(std::find(ids, ids + n, id) != ids + n);
  };

  Status::instance().operatingMode = 2;
  Status::instance().previewState = 2;
  activate(0x7);
  enableOnly(playback, std::size(playback));
  recorder->slider()->setRange(250, 0, 1);
  recorder->trim()->setRange(250, 1);
  // The in and out fields below are given the labels of these two markers: frame 20 is 10:00:00:20
  // and frame 200, eight seconds on, is 10:00:08:00.
  recorder->trim()->setInOut(20, 200);
  recorder->inField().setTimeCode(0x10000020, false);
  recorder->outField().setTimeCode(0x10000800, false);
  // A picture in the screen buffer: colour bars.
  IDirectDrawSurface7* screen = recorder->screenSurfaces()[0];
  const DWORD bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};
  for (int i = 0; i < 7; ++i) {
    // Both edges come from the same integer division, so neighbouring bars meet without a gap: the
    // first spans 0 to 57, the second 57 to 114, and the last ends at exactly 400.
    RECT r{i * 400 / 7, 0, (i + 1) * 400 / 7, 320};
    DDBLTFX fx{};
    fx.dwSize = sizeof fx;
    fx.dwFillColor = bars[i];
    screen->Blt(&r, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  }
  // Puts the slider on frame 120, which the time code display shows as 00:00:04:20.
  frame(120, 0);
  recorder->Invalidate(TRUE);
  // The child windows are redrawn along with the recorder, since the capture includes them.
  recorder->RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_ERASE);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(
      tarn::ui::MatchesReference(tarn::ui::CaptureClient(*recorder), reference("recorder_playback.png"), 2));

  Status::instance().operatingMode = 1;
  Status::instance().previewState = 0;
  // An offline clip in capture mode, so this picture shows the text fields open for editing.
  activate(0x3, true);
  enableOnly(capture, std::size(capture));
  recorder->slider()->setRange(1, 0, 1);
  recorder->RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_ERASE);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(
      tarn::ui::MatchesReference(tarn::ui::CaptureClient(*recorder), reference("recorder_capture.png"), 2));
}

}  // namespace
