/*
 * Checks skinned MFC controls and the process-wide objects they share, from registered messages,
 * font and brush through the bitmap cache to picture buttons, text buttons and edits. Window tests
 * run on UiFixture, whose host window is the controls' parent and owner and records the commands
 * they send. Simulated input and state changes are normally followed by pumping the message queue,
 * so that handlers and painting have run before anything is checked. Drawing is judged from
 * captured pixels, compared with the skin at the same position, with fixed colours or with a
 * stored reference picture.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <memory>

#include "BitmapCache.h"
#include "SkinControls.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::Rgb;
using arv_ui_test::UiFixture;

// ---- interface globals ----------------------------------------------------------

TEST(UIGlobalsTest, MessagesAreRegisteredOnceEachDistinctAndInTheRegisteredRange) {
  UIGlobals& g = UIGlobals::instance();
  UINT first[] = {g.updateMessage(), g.frameMessage(), g.clipBeginMessage(), g.timeControlMessage(),
                  g.notifyMessage()};
  // A second round of calls, so the loop can tell a remembered id from one that changes between
  // calls.
  UINT again[] = {g.updateMessage(), g.frameMessage(), g.clipBeginMessage(), g.timeControlMessage(),
                  g.notifyMessage()};
  const char* names[] = {"UpdateMes", "Frame", "ClipBegin", "TimeControl", "NotifyMes"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first[i], again[i]) << names[i];
    // RegisterWindowMessage hands out ids from 0xC000 to 0xFFFF and returns 0 on failure, so a
    // failed registration is caught here too.
    EXPECT_GE(first[i], 0xC000u) << names[i];
    // Registering the same string again yields the same id, which pins the exact spelling of each
    // name: a changed string would no longer match.
    EXPECT_EQ(first[i], RegisterWindowMessageA(names[i])) << "the same id any window of the process gets";
    // Comparing only with earlier entries covers each pair once.
    for (int j = 0; j < i; ++j) EXPECT_NE(first[i], first[j]) << names[i] << " and " << names[j];
  }
  EXPECT_EQ(&UIGlobals::instance(), &g);
}

TEST(UIGlobalsTest, TheSharedFontAndBrushAreMadeOnce) {
  UIGlobals& g = UIGlobals::instance();
  CFont* font = g.font();
  // Fatal, because the font is dereferenced further down.
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(g.font(), font);
  EXPECT_EQ(g.blackBrush(), g.blackBrush());
  LOGFONTA lf{};
  ASSERT_GT(font->GetLogFont(&lf), 0);
  // A positive lfHeight asks for a cell height; -12 would ask for a character height and give a
  // different size.
  EXPECT_EQ(lf.lfHeight, 12);
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);
  EXPECT_STREQ(lf.lfFaceName, "Arial");
  LOGBRUSH lb{};
  ASSERT_GT(g.blackBrush()->GetObject(sizeof lb, &lb), 0);
  EXPECT_EQ(lb.lbColor, RGB(0, 0, 0));
}

// ---- bitmap cache ------------------------------------------------------------------

TEST(BitmapCacheTest, NewIdsStartAt1000AndSkipIdsInUse) {
  BitmapCache cache;
  EXPECT_EQ(cache.newId(), 1000u);
  EXPECT_EQ(cache.newId(), 1001u);
  // A caller adds an entry under the counter's current value itself.
  EXPECT_TRUE(cache.add(1002, new BitmapCache::Entry));
  // The counter stands at 1002 after two ids, so with 1002 and 1003 both occupied the next call
  // has to step over two entries to reach 1004.
  EXPECT_TRUE(cache.add(1003, new BitmapCache::Entry));
  EXPECT_EQ(cache.newId(), 1004u);
  // A refused entry stays the caller's.
  auto refused = std::make_unique<BitmapCache::Entry>();
  // get() rather than release(): the unique_ptr keeps ownership and frees the entry, since a
  // refused add does not take it.
  EXPECT_FALSE(cache.add(1002, refused.get())) << "taken";
  // Id 1010 is free, so the null entry alone is the reason for the refusal.
  EXPECT_FALSE(cache.add(1010, nullptr));
  EXPECT_TRUE(cache.remove(1002));
  EXPECT_FALSE(cache.remove(1002));
  // 1002 is free again by now, yet the counter moves on from 1004, so an id that was given out or
  // removed does not come back through newId().
  EXPECT_EQ(cache.newId(), 1005u) << "the counter does not go back";
}

TEST_F(UiFixture, TheCacheLoadsTheSkinsOnceAndNothingForUnknownIds) {
  BitmapCache cache;
  EXPECT_EQ(cache.get(SKIN_LIT), nullptr) << "no reference context yet: nothing loads";
  CClientDC dc(&host);
  // SKIN_LIT was already asked for without a context and gave null; it must load now, so that
  // early miss may not be remembered.
  cache.setReferenceDC(&dc);
  struct Case {
    UINT id;
    int width, height;
  } cases[] = {{SKIN_LIT, 1280, 930}, {SKIN_NORMAL, 1280, 930}, {SKIN_DIGITS, 15, 290}};
  for (const Case& c : cases) {
    BitmapCache::Entry* e = cache.get(c.id);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->width, c.width) << c.id;
    EXPECT_EQ(e->height, c.height) << c.id;
    EXPECT_EQ(cache.get(c.id), e) << "decoded once";
  }
  EXPECT_EQ(cache.get(175), nullptr) << "no such picture";
  EXPECT_EQ(cache.get(171), nullptr) << "an icon is not a JPEG picture";
  // add() refuses an id that is taken, so success proves the failed get(175) left no placeholder
  // behind.
  EXPECT_TRUE(cache.add(175, new BitmapCache::Entry)) << "a failed load cached nothing";
}

// ---- buttons -------------------------------------------------------------------------

class ButtonTest : public UiFixture {
 protected:
  // The deck window's INSERT button and its REC lamp.
  static constexpr RECT kRect{868, 861, 925, 880};
  // Builds a button at r and returns a borrowed pointer; the buttons vector owns the object until
  // TearDown. The default id 32779 is the one the command checks expect.
  CBMPButton* make(int mode, UINT id = 32779, bool enabled = true, RECT r = kRect) {
    auto* b = new CBMPButton;
    buttons.emplace_back(b);
    b->setMode(mode);
    b->setOwner(&host);
    b->setBitmaps(SKIN_LIT, SKIN_NORMAL);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(b->Create(nullptr, "INSERT", WS_CHILD | WS_VISIBLE, r, &host, id));
    // r is in host coordinates and also locates the button's part of the full-size skin, which is
    // why the pixel tests add kRect.left and kRect.top.
    b->setRect(&r);
    b->setFlag(enabled);
    tarn::ui::PumpUntilIdle();
    return b;
  }
  void TearDown() override {
    // The buttons are children of host, so they go before the base fixture is torn down; left to
    // the member's destructor they would go after it.
    buttons.clear();
    UiFixture::TearDown();
  }
  std::vector<std::unique_ptr<CBMPButton>> buttons;
};

// Mode 2 is lit only while pressed with the pointer inside and ends dark. Mode 1 shows the
// opposite of its old state while pressed inside and keeps it only if released there: starting
// lit, press gives dark, out lit, in dark, release dark, with one command.
TEST_F(ButtonTest, PressDragOutAndBackInReleaseFollowTheMode) {
  enum Step { DOWN_IN, MOVE_OUT, MOVE_IN, UP_IN, UP_OUT };
  struct Case {
    const char* name;
    int mode;
    bool litBefore;
    std::vector<std::pair<Step, bool>> steps;  // the step and the lit state after it
    size_t commands;
    bool litAfter;
  } cases[] = {
      {"command: press, out, in, release",
       2,
       false,
       {{DOWN_IN, true}, {MOVE_OUT, false}, {MOVE_IN, true}, {UP_IN, false}},
       1,
       false},
      {"command: a lit button ignores presses", 2, true, {{DOWN_IN, true}, {UP_IN, true}}, 0, true},
      {"command: released outside",
       2,
       false,
       {{DOWN_IN, true}, {MOVE_OUT, false}, {UP_OUT, false}},
       0,
       false},
      {"toggle: click flips on", 1, false, {{DOWN_IN, true}, {UP_IN, true}}, 1, true},
      {"toggle: click flips off",
       1,
       true,
       {{DOWN_IN, false}, {MOVE_OUT, true}, {MOVE_IN, false}, {UP_IN, false}},
       1,
       false},
      {"toggle: released outside keeps the state",
       1,
       false,
       {{DOWN_IN, true}, {MOVE_OUT, false}, {UP_OUT, false}},
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // host serves all the cases, so commands from the previous one must not be counted.
    host.commands.clear();
    CBMPButton* b = make(c.mode);
    b->setChecked(c.litBefore);
    for (auto [step, lit] : c.steps) {
      switch (step) {
        case DOWN_IN:
          tarn::ui::MouseDown(*b, 10, 5);
          break;
        case MOVE_OUT:
          // Positions are relative to the button, which is 925 - 868 = 57 wide and 880 - 861 = 19
          // high, so x = 80 is outside while (10, 5) and (12, 6) are inside.
          tarn::ui::MouseMove(*b, 80, 5);
          break;
        case MOVE_IN:
          tarn::ui::MouseMove(*b, 12, 6);
          break;
        case UP_IN:
          tarn::ui::MouseUp(*b, 12, 6);
          break;
        case UP_OUT:
          tarn::ui::MouseUp(*b, 80, 5);
          break;
      }
      tarn::ui::PumpUntilIdle();
      EXPECT_EQ(b->isChecked(), lit) << "after step " << step;
    }
    EXPECT_EQ(b->isChecked(), c.litAfter);
    // Fatal, because commands[0] is read next.
    ASSERT_EQ(host.commands.size(), c.commands);
    if (c.commands != 0) {
      EXPECT_EQ(host.commands[0].first, WPARAM(32779));
      EXPECT_EQ(host.commands[0].second, LPARAM(0));
    }
    // Holds after every ending, including a release outside and an ignored press; a capture left
    // behind would keep drawing mouse input to this button.
    EXPECT_EQ(GetCapture(), nullptr);
    // Removes the window so the next case's button does not share its place; the C++ object stays
    // in buttons until TearDown.
    b->DestroyWindow();
  }
}

TEST_F(ButtonTest, ADisabledButtonTakesNoClicks) {
  CBMPButton* b = make(1, 32779, false);
  tarn::ui::Click(*b, 5, 5);
  tarn::ui::PumpUntilIdle();
  EXPECT_FALSE(b->isChecked());
  EXPECT_TRUE(host.commands.empty());
  EXPECT_FALSE(b->IsWindowEnabled());
  // The flag drives the window's own enabled state in both directions.
  b->setFlag(true);
  EXPECT_TRUE(b->IsWindowEnabled());
}

TEST_F(ButtonTest, DisabledCommandButtonsAreDarkenedToHalfAndLampsAreNot) {
  struct Case {
    UINT id;
    bool darkened;
  } cases[] = {{32769, true}, {32779, true}, {1000, false}, {1001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Mode and rectangle are the same for each case, so only the id can decide whether the
    // disabled button is darkened.
    CBMPButton* b = make(1, c.id, false);
    tarn::ui::Image shot = tarn::ui::CaptureClient(*b);
    ASSERT_EQ(shot.width, kRect.right - kRect.left);
    int worst = 0;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) {
        // Client pixel (0, 0) corresponds to skin pixel (868, 861).
        uint32_t skin = Rgb(skinPixel(SKIN_NORMAL, kRect.left + x, kRect.top + y));
        uint32_t got = shot.At(x, y);
        for (int shift : {0, 8, 16}) {
          int s = int((skin >> shift) & 0xff), g = int((got >> shift) & 0xff);
          int want = c.darkened ? s / 2 : s;
          worst = std::max(worst, std::abs(g - want));
        }
      }
    // Allows for rounding when halving: a channel of 201 gives 100 here, and 101 is accepted as
    // well.
    EXPECT_LE(worst, 1);
    b->DestroyWindow();
  }
}

TEST_F(ButtonTest, LitButtonsShowTheLitPicture) {
  CBMPButton* b = make(1);
  ASSERT_NE(b->litPicture(), nullptr);
  b->setChecked(true);
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image shot = tarn::ui::CaptureClient(*b);
  // The first pixel, one inside, and the last one of the 57 by 19 area.
  for (POINT p : {POINT{0, 0}, POINT{20, 9}, POINT{56, 18}})
    EXPECT_EQ(shot.At(p.x, p.y), Rgb(skinPixel(SKIN_LIT, kRect.left + p.x, kRect.top + p.y)));
}

// ---- text button and edit -----------------------------------------------------------------

TEST_F(UiFixture, TextButtonsAndEditsShowWhiteTextOverTheSkin) {
  auto time = std::make_unique<CBMPTextButton>();
  RECT tr{1064, 8, 1227, 25};
  time->setMode(2);
  time->setBitmaps(SKIN_LIT, SKIN_NORMAL);
  ASSERT_TRUE(time->Create(nullptr, "", WS_CHILD | WS_VISIBLE, tr, &host, 1001));
  time->setRect(&tr);
  EXPECT_TRUE(time->setText("--:--:--:--"));
  // The result tells whether the text changed, so repeating the same string gives false.
  EXPECT_FALSE(time->setText("--:--:--:--"));
  EXPECT_TRUE(time->setText("10:00:01:12"));

  auto name = std::make_unique<CBMPEdit>();
  RECT nr{802, 585, 1012, 601};
  ASSERT_TRUE(name->Create(WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, nr, &host, 32816));
  name->setRect(&nr);
  name->setSkin(SKIN_LIT);
  name->setFlag(true);
  name->setOwner(&host);
  name->SetWindowText("Reel 4 take 2");
  tarn::ui::PumpUntilIdle();

  tarn::ui::Image shot = tarn::ui::CaptureClient(host);
  int white = 0;
  tarn::ui::Image field = tarn::ui::Crop(shot, nr);
  // The mask drops the top byte, leaving only the three colour channels to compare.
  for (uint32_t p : field.pixels) white += (p & 0xffffff) == 0xffffff;
  EXPECT_GT(white, 10) << "the name as white text";
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::Crop(shot, RECT{690, 0, 1280, 700}),
                                         reference("text_controls.png")));

  // Return and Escape go to the owner on release, and leaving the field too.
  name->SetFocus();
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(name->focused());
  // Drops whatever was sent while the field was created, filled and focused, so only the keys and
  // the loss of focus are counted.
  host.commands.clear();
  tarn::ui::KeyDown(VK_RETURN);
  tarn::ui::KeyUp(VK_RETURN);
  tarn::ui::KeyDown(VK_ESCAPE);
  tarn::ui::KeyUp(VK_ESCAPE);
  tarn::ui::PumpUntilIdle();
  host.SetFocus();
  tarn::ui::PumpUntilIdle();
  EXPECT_FALSE(name->focused());
  char text[64] = {};
  name->GetWindowText(text, sizeof text);
  EXPECT_STREQ(text, "Reel 4 take 2") << "Return and Escape are not typed";
  LPARAM self = reinterpret_cast<LPARAM>(name->GetSafeHwnd());
  // In order: Return accepts, Escape leaves, and moving the focus to host leaves once more. Each
  // carries the edit's handle.
  std::vector<std::pair<WPARAM, LPARAM>> want = {{EDIT_ACCEPTED, self}, {EDIT_LEFT, self}, {EDIT_LEFT, self}};
  std::vector<std::pair<WPARAM, LPARAM>> got;
  // An edit's standard notifications reach the parent with a nonzero code in the high word, such
  // as EN_KILLFOCUS with 0x0200, while the control's own commands have zero there.
  for (auto c : host.commands)
    if (HIWORD(c.first) == 0) got.push_back(c);  // not the edit's own notifications
  EXPECT_EQ(got, want);
}

TEST_F(UiFixture, TheFocusFrameIsAGreyOnePixelLine) {
  CClientDC dc(&host);
  // A known black ground, so that the zero pixels below prove the frame left them untouched.
  dc.FillSolidRect(0, 0, 40, 20, RGB(0, 0, 0));
  drawFocusFrame(&dc, 40, 20);
  tarn::ui::Image shot = tarn::ui::CaptureClient(host);
  // The line starts at (1, 1), not at the corner, and its right and bottom edges lie on x = 39 and
  // y = 19, the last column and row of the 40 by 20 area.
  EXPECT_EQ(shot.At(1, 1), 0x646464u);
  EXPECT_EQ(shot.At(39, 10), 0x646464u);
  EXPECT_EQ(shot.At(20, 19), 0x646464u);
  EXPECT_EQ(shot.At(0, 0), 0u);
  EXPECT_EQ(shot.At(20, 10), 0u);
}

// The deck panel's buttons and shuttle in a mix of states: lit transport and
// edit buttons, disabled (darkened) ones, dark lamps.
TEST_F(ButtonTest, TheDeckPanelButtonsInTheirStates) {
  struct Face {
    const char* text;
    UINT id;
    RECT r;
    int mode;
    bool enabled, lit;
  } faces[] = {
      {"Play", 32769, {995, 785, 1024, 814}, 1, true, true},
      {"Stop", 32770, {908, 785, 946, 814}, 1, true, false},
      {"FF", 32771, {956, 785, 985, 814}, 1, false, false},
      {"REW", 32772, {837, 783, 871, 817}, 1, false, false},
      {"REC", 1000, {1036, 786, 1063, 813}, 1, false, true},
      {"EDJECT", 32773, {798, 785, 826, 813}, 1, true, false},
      {"STANDBY", 32775, {876, 788, 897, 810}, 1, true, true},
      {"REMOTE", 1001, {1249, 713, 1269, 734}, 1, false, false},
      {"INSERT", 32779, {868, 861, 925, 880}, 2, true, true},
      {"ASSEMBLE", 32778, {936, 861, 993, 880}, 2, true, false},
      {"VIDEO", 32780, {800, 861, 857, 880}, 1, true, true},
      {"CH12", 32781, {800, 886, 857, 905}, 1, true, true},
      {"CH34", 32782, {868, 886, 925, 905}, 1, true, false},
      {"CH56", 32783, {936, 886, 993, 905}, 1, false, false},
      {"CH78", 32784, {1006, 886, 1063, 905}, 1, false, false},
      {"GotoTC", 32785, {1029, 717, 1082, 735}, 2, true, false},
  };
  for (const Face& f : faces) {
    // None of these is destroyed inside the loop, so the whole panel is on host together when it
    // is captured.
    CBMPButton* b = make(f.mode, f.id, f.enabled, f.r);
    b->SetWindowText(f.text);
    b->setChecked(f.lit);
  }
  // make() pumped before the caption and lit state were set, so the final look still has to be
  // painted.
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image shot = tarn::ui::CaptureClient(host);
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::Crop(shot, RECT{572, 695, 1279, 929}),
                                         reference("deck_buttons.png")));
}
