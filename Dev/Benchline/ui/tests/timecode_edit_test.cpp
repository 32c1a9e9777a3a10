/*
 * Drives the time-code entry control with simulated keys, clicks and clock ticks. Keys go to the
 * focused one of four two-digit fields; a completed field passes the focus on, and completing the
 * frames posts a message to the parent, which records it for the tests. The frames limit follows
 * the shared time-code mode in Settings, so the fixture sets that before it creates the control.
 * Blinking runs on the virtual clock, so a test has to advance the clock and then pump messages to
 * see a change.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Settings.h"
#include "TimeCodeEdit.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

// The host as the deck window would be: it keeps the "TimeControl" messages
// its time-code field posts.
class TimeHost : public arv_ui_test::HostWnd {
 public:
  // The wParam of each message in order of arrival. Tests clear it when earlier steps should not
  // count.
  std::vector<WPARAM> posted;
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
    // The message number is fetched at run time, so it is compared here and cannot be a case
    // label. Other messages go on to the base host.
    if (msg == UIGlobals::instance().timeControlMessage()) {
      posted.push_back(w);
      EXPECT_EQ(l, reinterpret_cast<LPARAM>(edit)) << "lParam is the control";
      return 1;
    }
    return HostWnd::WindowProc(msg, w, l);
  }
  // Filled in by the fixture once the control exists. Until then it is null, and a message from
  // the control would fail the lParam check.
  HWND edit = nullptr;
};

class TimeCodeEditTest : public UiFixture {
 protected:
  // The deck window's go-to field, in skin coordinates.
  static constexpr RECT kField{800, 717, 1015, 752};
  // The parent is as large as the skin and the control sits at its skin position, so skin and
  // parent coordinates are the same here.
  void SetUp() override {
    UiFixture::SetUp();
    Settings::instance().TimeCodeMode = 3;
    ASSERT_TRUE(parent.CreateEx(0, AfxRegisterWndClass(0), "Deck", WS_CHILD | WS_VISIBLE, 0, 0, 1280, 930,
                                host.GetSafeHwnd(), nullptr));
    edit = std::make_unique<CTimeCodeEdit>();
    edit->setDigitBitmap(SKIN_DIGITS);
    edit->setEditable(true);
    POINT origin{kField.left, kField.top};
    edit->setOrigin(&origin);
    ASSERT_TRUE(edit->Create(nullptr, "TimeCode", WS_CHILD | WS_VISIBLE | WS_TABSTOP, kField, &parent, 1005));
    parent.edit = edit->GetSafeHwnd();
    tarn::ui::PumpUntilIdle();
  }
  // The control is destroyed before its parent, so its C++ object never outlives its window.
  void TearDown() override {
    edit.reset();
    parent.DestroyWindow();
    Settings::instance().TimeCodeMode = 0;
    UiFixture::TearDown();
  }
  // For digits and capital letters the virtual key code equals the character code, so '7' can be
  // sent as it is; lower-case letters would not work. Pumping after each key lets a focus change
  // take effect before the next digit, which entries that run across fields rely on.
  void type(const std::string& keys) {
    for (char c : keys) {
      int vk = c == '\b' ? VK_BACK : c;
      tarn::ui::KeyDown(vk);
      tarn::ui::KeyUp(vk);
      tarn::ui::PumpUntilIdle();
    }
  }
  void press(int vk) {
    tarn::ui::KeyDown(vk);
    tarn::ui::KeyUp(vk);
    tarn::ui::PumpUntilIdle();
  }
  // A fresh entry in field i: the focus leaves the control first, and the
  // click comes a second after any other (not a double click).
  void focusField(int i) {
    ::SetFocus(parent.GetSafeHwnd());
    tarn::clock::Advance(1'000'000'000);
    tarn::ui::PumpUntilIdle();
    tarn::ui::Click(edit->field(i), 3, 3);
    tarn::ui::PumpUntilIdle();
    ASSERT_EQ(::GetFocus(), edit->field(i).GetSafeHwnd());
  }
  HWND focused() const { return ::GetFocus(); }
  // Built from the field values and not from the painted digits, so a field hidden by the blink
  // still reads correctly. A value of 7 gives "07".
  std::string shown() {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      s += char('0' + edit->field(i).value() / 10);
      s += char('0' + edit->field(i).value() % 10);
      if (i < 3) s += ':';
    }
    return s;
  }

  TimeHost parent;
  std::unique_ptr<CTimeCodeEdit> edit;
};

TEST_F(TimeCodeEditTest, FieldsArePlacedFromTheDigitStrip) {
  // 215 x 35 with 15 x 29 digits: gap (215 - 120) / 5 = 19, top 3.
  for (int i = 0; i < 4; ++i) {
    CTimeEdit& f = edit->field(i);
    EXPECT_EQ(f.GetDlgCtrlID(), 1001 + i);
    RECT r;
    f.GetWindowRect(&r);
    edit->ScreenToClient(&r);
    // Each step is one field of two digits plus one gap, 30 + 19 = 49. The last field starts at
    // 166 and ends at 196, which leaves the same gap of 19 before the right edge at 215.
    EXPECT_EQ(r.left, 19 + i * 49) << i;
    EXPECT_EQ(r.top, 3);
    EXPECT_EQ(r.right - r.left, 30);
    EXPECT_EQ(r.bottom - r.top, 29);
  }
  EXPECT_EQ(edit->field(0).maximum(), 23);
  EXPECT_EQ(edit->field(1).maximum(), 59);
  EXPECT_EQ(edit->field(2).maximum(), 59);
  // 24 because the fixture chose mode 3, which has 25 frames a second.
  EXPECT_EQ(edit->field(3).maximum(), 24);
}

TEST_F(TimeCodeEditTest, TypingFillsFieldsMovesOnAndPostsTheCompletedEntry) {
  struct Case {
    int field;
    std::string keys;
    std::string shown;
    // In these cases 2 is the state of a field that has just received the focus and 1 the state
    // after a single digit. Backspace turns 1 into 2 and 2 into 1, and a key that is not a digit
    // leaves 2 as it is.
    int state;
    int current;  // the field that has the focus afterwards, -1 none
    std::vector<WPARAM> posted;
  } cases[] = {
      {0, "7", "07:00:00:00", 1, 0, {}},   {0, "75", "05:00:00:00", 1, 0, {}},  // 75 > 23: the 5 starts again
      {0, "23", "23:00:00:00", 2, 1, {}},                                       // complete: on to minutes
      {0, "7\b", "00:00:00:00", 2, 0, {}}, {0, "\b", "00:00:00:00", 1, 0, {}},
      {0, "X", "00:00:00:00", 2, 0, {}},   {1, "59", "00:59:00:00", 2, 2, {}},
      {1, "6", "00:06:00:00", 1, 1, {}},   {3, "12", "00:00:00:12", 2, -1, {TIMECONTROL_COMPLETE}},
      {3, "25", "00:00:00:05", 1, 3, {}},  // 25 frames at 25 fps does not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + " in field " + std::to_string(c.field));
    edit->setTimeCode(0, false);
    focusField(c.field);
    // Cleared after the click, so that only messages caused by the typing are compared.
    parent.posted.clear();
    type(c.keys);
    EXPECT_EQ(shown(), c.shown);
    if (c.current >= 0) {
      EXPECT_EQ(focused(), edit->field(c.current).GetSafeHwnd());
      EXPECT_EQ(edit->currentField(), c.current);
      // The state in the table is compared only where the focus stayed. A field the entry has
      // moved on to must be in state 2, ready for a first digit.
      EXPECT_EQ(edit->field(c.current).entryState(), c.current == c.field ? c.state : 2);
    } else {
      EXPECT_EQ(edit->currentField(), 0) << "after frames the entry starts again at hours";
      EXPECT_EQ(focused(), edit->field(3).GetSafeHwnd()) << "no field takes the focus";
    }
    EXPECT_EQ(parent.posted, c.posted);
  }
}

TEST_F(TimeCodeEditTest, ATypedTimeCodeRunsFieldToFieldAndPosts33284) {
  focusField(0);
  type("10203005");
  // Each field is one byte with its two decimal digits as hex digits, hours highest, so
  // 10:20:30:05 is 0x10203005.
  EXPECT_EQ(edit->getTimeCode(), 0x10203005u);
  EXPECT_EQ(parent.posted, std::vector<WPARAM>{TIMECONTROL_COMPLETE});
}

TEST_F(TimeCodeEditTest, KeysMoveBetweenFieldsAndReachTheParent) {
  focusField(1);
  press(VK_LEFT);
  EXPECT_EQ(focused(), edit->field(0).GetSafeHwnd());
  press(VK_LEFT);
  EXPECT_EQ(focused(), edit->field(3).GetSafeHwnd()) << "from hours round to frames";
  press(VK_RIGHT);
  EXPECT_EQ(focused(), edit->field(0).GetSafeHwnd());
  // Moving with the arrow keys stays inside the control, even when it wraps round. Tab and Return
  // are the keys passed to the parent.
  EXPECT_TRUE(parent.posted.empty());
  press(VK_TAB);
  press(VK_RETURN);
  EXPECT_EQ(parent.posted, (std::vector<WPARAM>{TIMECONTROL_TAB, TIMECONTROL_COMPLETE}));
  EXPECT_EQ(focused(), edit->field(0).GetSafeHwnd());
  // The control itself hands the focus to its current field.
  ::SetFocus(parent.GetSafeHwnd());
  edit->SetFocus();
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(focused(), edit->field(0).GetSafeHwnd());
}

TEST_F(TimeCodeEditTest, UpAndDownWrapAtEachModesFrameLimit) {
  // The frames field counts a second's labels less one in every mode.
  struct Case {
    int mode;
    int limit;
  } cases[] = {{0, 24}, {1, 29}, {2, 29}, {3, 24}, {4, 23}, {5, 29}, {6, 29}, {7, 24}, {8, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Settings::instance().TimeCodeMode = c.mode;
    // The limit is refreshed by this call after the mode in Settings has changed.
    edit->updateFrameLimit();
    EXPECT_EQ(edit->field(3).maximum(), c.limit);
    edit->setTimeCode(0, false);
    focusField(3);
    press(VK_DOWN);
    EXPECT_EQ(edit->field(3).value(), c.limit);
    press(VK_UP);
    EXPECT_EQ(edit->field(3).value(), 0);
    // Typing one above the limit starts again from its second digit.
    type(std::to_string(c.limit + 1));
    // With a limit of 24, "25" is too large, so the field keeps only the 5; with a limit of 29,
    // "30" leaves 0.
    EXPECT_EQ(edit->field(3).value(), (c.limit + 1) % 10);
  }
  focusField(0);
  press(VK_DOWN);
  EXPECT_EQ(edit->field(0).value(), 23);
  press(VK_UP);
  EXPECT_EQ(edit->field(0).value(), 0);
  // The list is not cleared anywhere in this test, so this covers the loop too: neither wrapping
  // nor a rejected second digit completes an entry.
  EXPECT_TRUE(parent.posted.empty());
}

TEST_F(TimeCodeEditTest, SetAndGetTimeCodeRoundTripAndSkipBytesAboveTheMaximum) {
  edit->setTimeCode(0x10203005, false);
  EXPECT_EQ(shown(), "10:20:30:05");
  EXPECT_EQ(edit->getTimeCode(), 0x10203005u);
  // Messages are posted, not sent, so the queue has to be pumped before an empty list proves
  // anything.
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(parent.posted.empty());
  // Frames 29 in a 25-frame mode and hours 24 do not exist: those fields stay.
  edit->setTimeCode(0x24212229, true);
  // Hours 24 exceeds 23 and frames 29 exceeds 24, so 10 and 05 remain while minutes and seconds
  // become 21 and 22. The message is still posted.
  EXPECT_EQ(shown(), "10:21:22:05");
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(parent.posted, std::vector<WPARAM>{TIMECONTROL_COMPLETE});
}

TEST_F(TimeCodeEditTest, AFocusedFieldIsHiddenOneTickInFiveAndTypingShowsItAgain) {
  focusField(2);
  CTimeEdit& f = edit->field(2);
  std::string seen;
  for (int tick = 0; tick < 11; ++tick) {
    // One 200 ms tick at a time, pumped each time, so each letter in the string stands for a
    // single tick. The pattern repeats every five ticks, or once a second.
    tarn::clock::Advance(200'000'000);
    tarn::ui::PumpUntilIdle();
    seen += f.shown() ? 'v' : '-';
  }
  EXPECT_EQ(seen, "-vvvv-vvvv-");
  // Hidden; a key restarts the visible phase: shown at the next tick and for
  // four ticks in all.
  EXPECT_FALSE(f.shown());
  type("4");
  seen.clear();
  for (int tick = 0; tick < 5; ++tick) {
    tarn::clock::Advance(200'000'000);
    tarn::ui::PumpUntilIdle();
    seen += f.shown() ? 'v' : '-';
  }
  EXPECT_EQ(seen, "vvvv-");
  // Leaving the field shows it and stops the blink.
  ::SetFocus(parent.GetSafeHwnd());
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(f.shown());
  tarn::clock::Advance(1'000'000'000);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(f.shown());
}

TEST_F(TimeCodeEditTest, NothingReachesTheParentWhileNotEditable) {
  // The field is focused while the control is still editable, because afterwards a click no longer
  // moves the entry. The keys that follow would otherwise complete the frames, post to the parent
  // or change the field.
  focusField(3);
  edit->setEditable(false);
  type("12");
  press(VK_TAB);
  press(VK_RETURN);
  press(VK_LEFT);
  EXPECT_EQ(focused(), edit->field(3).GetSafeHwnd());
  tarn::ui::Click(edit->field(0), 3, 3);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(focused(), edit->field(3).GetSafeHwnd()) << "a click does not move the entry";
  EXPECT_TRUE(parent.posted.empty());
}

TEST_F(TimeCodeEditTest, Screenshot) {
  edit->setTimeCode(0x10203005, false);
  focusField(1);
  tarn::clock::Advance(200'000'000);  // the first tick hides the minutes
  tarn::ui::PumpUntilIdle();
  // The picture depends on the blink phase, so the test stops here if the minutes are not hidden.
  ASSERT_FALSE(edit->field(1).shown());
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureClient(*edit), reference("timecode_edit.png")));
}

}  // namespace
