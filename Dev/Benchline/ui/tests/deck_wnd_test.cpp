/*
 * Runs the whole deck panel as a child of the fixture's host window and checks what it shows and
 * what it sends back. Deck events enter a DeckState attached to the panel, and pumping the queue
 * lets lamps, time code field and meters catch up. Commands from the panel are collected in
 * host.commands, so a test pumps before it looks at either side.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DeckObserver.h"
#include "DeckWnd.h"
#include "MainWnd.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

class DeckWndTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    app.m_pMainWnd = &host;
    deck = std::make_unique<CDeckWnd>();
    ASSERT_TRUE(deck->Create(nullptr, "DeckWindow", WS_CHILD | WS_VISIBLE, DECK_WINDOW_RECT, &host, 1000));
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // The panel is a child of host, so it goes first, while the fixture's window still exists.
    deck.reset();
    app.m_pMainWnd = nullptr;
    UiFixture::TearDown();
  }
  // The lit buttons, as a string of their indexes' initials.
  std::string lit() {
    // Indexed by ButtonIndex, so the order must follow that enum and every button below
    // BUTTON_COUNT needs an entry.
    static const char* names[] = {"Play", "Stop", "FF",  "REW",  "REC",  "EJ",   "SB",   "RM",
                                  "INS",  "ASM",  "VID", "CH12", "CH34", "CH56", "CH78", "GTC"};
    std::string out;
    for (int i = 0; i < CDeckWnd::BUTTON_COUNT; ++i)
      if (deck->button(CDeckWnd::ButtonIndex(i))->isChecked())
        out += std::string(out.empty() ? "" : " ") + names[i];
    return out;
  }
  CWinApp app;
  std::unique_ptr<CDeckWnd> deck;
};

TEST_F(DeckWndTest, CreationAnnouncesThePanelAndStartsWithOnlyGotoEnabled) {
  ASSERT_FALSE(host.commands.empty());
  EXPECT_EQ(host.commands.front().first, WPARAM(ID_DECK_INTERFACE_READY));
  for (int i = 0; i < CDeckWnd::BUTTON_COUNT; ++i)
    EXPECT_EQ(deck->button(CDeckWnd::ButtonIndex(i))->IsWindowEnabled() != 0, i == CDeckWnd::GOTO_TC) << i;
  EXPECT_EQ(deck->shuttle()->position(), 50);
  EXPECT_TRUE(deck->shuttle()->springBack);
  EXPECT_EQ(deck->jog()->radius(), 19);
  EXPECT_EQ(deck->jog()->knobPosition().y, 19) << "the knob starts at the bottom";
}

TEST_F(DeckWndTest, LampsFollowTheStatusBytesAndTheEditPreset) {
  DeckState state;
  deck->attachDeckState(&state);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(lit(), "") << "REMOTE dark before the first status";
  struct Case {
    // In 0x0420, byte 0 is 0x20 and lights EJ, byte 1 is 0x04 and lights FF. RM is lit while bit 0
    // of byte 0 is clear, which is why only 0x0101 lacks it.
    DWORD status;  // bytes 0 and 1 in the low half
    // 0x10 lights VID, 0x40 INS and 0x20 ASM. A channel pair needs both of its bits, from 0x0300
    // for CH12 up to 0xC000 for CH78.
    DWORD preset;
    const char* lit;
  } cases[] = {
      {0x0000, 0x0000, "RM"},           {0x0101, 0x0000, "Play"},
      {0x2000, 0x0000, "Stop RM"},      {0x0420, 0x0000, "FF EJ RM"},
      {0x8800, 0x0000, "REW SB RM"},    {0x0300, 0x0000, "Play REC RM"},
      {0x0000, 0x0050, "RM INS VID"},   {0x0000, 0x0170, "RM ASM"},  // assemble suppresses the others
      {0x0000, 0xFF70, "RM ASM"},       {0x0000, 0x0300, "RM CH12"},
      {0x0000, 0x0100, "RM"},  // one bit of a pair is not enough
      {0x0000, 0xCC00, "RM CH34 CH78"}, {0x0000, 0x3040, "RM INS CH56"},
  };
  for (const Case& c : cases) {
    VTRObserver::StatusEvent status;
    status.status.status = c.status;
    VTRObserver::EditPresetEvent preset;
    preset.preset = c.preset;
    state.onEvent(&status);
    state.onEvent(&preset);
    // A case may repeat the preset or status of the one before, which posts nothing; the explicit
    // update refreshes the panel regardless.
    state.postUpdate();
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(lit(), c.lit) << std::hex << c.status << " " << c.preset;
  }
  EXPECT_EQ(host.commands.back().first, WPARAM(ID_DECK_STATE_SHOWN));

  // Playing with insert on video and the first two pairs.
  VTRObserver::StatusEvent status;
  status.status.status = 0x0100;
  VTRObserver::EditPresetEvent preset;
  preset.preset = 0x0F50;
  state.onEvent(&status);
  state.onEvent(&preset);
  VTRObserver::TimeCodeEvent tc;
  tc.timecode = 0x10002012;
  state.onEvent(&tc);
  tarn::ui::PumpUntilIdle();
  UINT32 levels[8] = {60, 55, 20, 25, 0, 0, 0, 0};
  // Meter levels do not pass through the DeckState but are set directly, so they need a pump of
  // their own before the capture.
  deck->meters()->setLevels(levels, 8);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureClient(*deck), reference("deck_window.png")));
}

}  // namespace

namespace {

TEST_F(DeckWndTest, TheTimeCodeFieldShowsTheDeckAndReturnGoesThere) {
  DeckState state;
  deck->attachDeckState(&state);
  VTRObserver::TimeCodeEvent tc;
  tc.timecode = 0x01234510;
  state.onEvent(&tc);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(deck->timeCodeField().getTimeCode(), 0x01234510u);

  // Typing there is typing, not accelerators: every digit field is in the set.
  CTimeEdit& hours = deck->timeCodeField().field(CTimeCodeEdit::HOURS);
  // The click puts the focus in the hours field, where the Return key further down has to arrive.
  tarn::ui::Click(hours, 2, 2);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(NoTranslateWindows::contains(CWnd::GetFocus()));
  for (int i = 0; i < CTimeCodeEdit::FIELD_COUNT; ++i)
    EXPECT_TRUE(NoTranslateWindows::contains(&deck->timeCodeField().field(i)));

  // With a deck connected the application has enabled the transport.
  deck->button(CDeckWnd::STOP)->setFlag(true);
  // Drops the commands sent since creation, so that whatever is found below was caused by the
  // Return key.
  host.commands.clear();
  tarn::ui::PressKeys({VK_RETURN});
  tarn::ui::PumpUntilIdle();
  // Return also moves the focus out of the field to the Stop button, which can take it only
  // because it was enabled above; the panel starts with it disabled.
  EXPECT_EQ(::GetFocus(), deck->button(CDeckWnd::STOP)->GetSafeHwnd());
  ASSERT_FALSE(host.commands.empty());
  EXPECT_EQ(host.commands.back().first, WPARAM(32785)) << "go to the entered time code";
}

}  // namespace
