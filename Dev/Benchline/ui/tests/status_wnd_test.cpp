/*
 * Checks the text that the status panel builds for its columns, and then its painted look, against
 * a simulated card. The fixture attaches the card through the application's Status object. Each
 * case then writes the shared Settings and Status instances and the card's input signal, and asks
 * the panel class for the resulting string or paints a real panel. Because those two objects
 * outlive a test, the fixture copies the settings first and puts them back at the end.
 */
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "StatusWnd.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

// An in-memory card attached through the application's card status; the
// record and the card's input mode are then set by each case.
class StatusWndTest : public UiFixture {
 protected:
  // The simulated card and its device factory must be in place before any device is made. A
  // short-lived device attaches only to ask for a video mode, and it is detached and destroyed
  // before Status attaches for itself.
  void SetUp() override {
    UiFixture::SetUp();
    card = std::make_unique<tarn::VirtualCard>(bench.AddCard(25));
    installed = bench.Install();
    bench.SetAutoStep(true);
    saved = std::make_unique<Settings>(Settings::instance());
    Settings& s = Settings::instance();
    CLoomset4* d = bench.NewDevice();
    d->device_attach(1, 0);
    s.VideoMode = d->enum_video_mode(1, 1);
    d->device_detach();
    LoomsetDestroy(d);
    s.MemoryFormat = MEM_FMT_V210;
    s.DeviceId = 1;
    s.SingleLink = true;
    Status::instance().init(s);
    ASSERT_NE(Status::instance().flags & STATUS_CARD_ATTACHED, 0u);
    buildFormatTables({MEM_FMT_V210}, CAP_2K_MODES);
  }
  // The panel goes first because its parent is the host window, which belongs to the base fixture.
  // Status is closed while the simulated device factory is still installed.
  void TearDown() override {
    if (panel.GetSafeHwnd() != nullptr) panel.DestroyWindow();
    Status::instance().close();
    Settings::instance().assign(*saved);
    installed.reset();
    UiFixture::TearDown();
  }
  // The text comes from a static function fed with the two shared objects, so the column tests
  // need no window.
  std::string column(CStatusWnd::Column c) {
    return CStatusWnd::columnText(c, Settings::instance(), Status::instance());
  }

  // Declared first and so destroyed last, after the card and the factory that were obtained from
  // it.
  tarn::VirtualCardBench bench;
  std::unique_ptr<tarn::VirtualCard> card;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed;
  std::unique_ptr<Settings> saved;
  CStatusWnd panel;
};

TEST_F(StatusWndTest, SettingsAndDeckColumnsFollowTheRecord) {
  struct Case {
    int videoMode, fileFormat;
    bool scaling, singleLink;
    int tcSource, tcMode;
    bool bwf, routing;
    // Only the fixed parts of the text. The test adds the format name, scaling, link, offsets and
    // audio words from the other members.
    std::string left, middle;
  } cases[] = {
      {0, 2, false, true, 3, 3, true, true,
       "Video mode: PAL\nFile format: ", "use TC: AUTO \\ NDF\n"},  // 25 frames: NDF
      {1, 2, true, false, 1, 2, false, false, "Video mode: NTSC\nFile format: ", "use TC: LTC \\ DF\n"},
      {9, 2, false, true, 2, 6, true, false,
       "Video mode: 1080i, 59.94\nFile format: ", "use TC: VITC \\ DF\n"},
      {4, 2, false, true, 4, 4, false, true,
       "Video mode: 1080psf, 23.98\nFile format: ", "use TC: LTC Cable\n"},  // 24 frames: neither
      {999, 2, false, true, 0, 1, false, false,
       "unknown\nFile format: ", "use TC: \n"},  // no quoted name: whole; no row: no suffix
  };
  Settings& s = Settings::instance();
  Status::instance().audioChannels = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.videoMode);
    s.VideoMode = c.videoMode;
    s.FileFormat = c.fileFormat;
    s.Scaling = c.scaling;
    s.SingleLink = c.singleLink;
    s.TimeCodeSource = c.tcSource;
    s.TimeCodeMode = c.tcMode;
    s.AudoUseBWF = c.bwf;
    s.AudioUseExt = c.routing;
    s.DeckPort = "COM2";
    s.CaptureOffset = -2;
    s.PrintOffset = 3;
    // The name is taken from the application's own lookup, so this test checks where it stands in
    // the column and not its wording.
    std::string format;
    getFileFormatName(c.fileFormat, format);
    EXPECT_EQ(column(CStatusWnd::SETTINGS_COLUMN),
              c.left + format + "\nScaling: " + (c.scaling ? "SMTE" : "CGR") +
                  "\nConnection: " + (c.singleLink ? "Single Link" : "Dual Link") + "\n");
    // Offsets are printed as plain signed numbers, so a capture offset of -2 reads "capture - -2".
    EXPECT_EQ(column(CStatusWnd::DECK_COLUMN),
              "Port: COM2\n" + c.middle + "Offsets: capture - -2 print - 3\nAudio: 8 ch " +
                  (c.bwf ? "BWF chunk " : "") + (c.routing ? "Routing " : "") + "\n");
  }
}

TEST_F(StatusWndTest, ProblemsColumnOverCardDeckAndInputMode) {
  struct Case {
    bool attached, deck;
    int record, input;
    // The expected lines come in a fixed order: card, input, deck. An empty string means that
    // nothing is wrong.
    std::string problems;
  } cases[] = {
      {true, true, 8, 8, ""},
      {true, true, 19, 4, ""},  // 2K 23.98 PsF on the 1080 PsF 23.98 signal
      {true, true, 20, 5, ""},
      {true, true, 21, 6, ""},
      {true, true, 22, 7, ""},
      {true, true, 19, 8, "Video IN: 1080i, 50\n"},
      {true, true, 4, 19, "Video IN: 2048, 23.98\n"},  // the pairs count one way only
      {true, false, 8, 9, "Video IN: 1080i, 59.94\nVTR is not connected\n"},
      {false, false, 8, 8, "Cannot attach card\nVideo IN: unknown\nVTR is not connected\n"},
  };
  Status& status = Status::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " on " + std::to_string(c.input));
    // Only the two tested bits are replaced and the other flags are kept. The simulated card
    // itself stays attached, so in the last case it is the cleared flag that turns the input into
    // "unknown", although record and input are both 8.
    status.flags = (status.flags & ~DWORD(STATUS_CARD_ATTACHED | STATUS_DECK_CONNECTED)) |
                   (c.attached ? DWORD(STATUS_CARD_ATTACHED) : 0) | (c.deck ? DWORD(STATUS_DECK_CONNECTED) : 0);
    Settings::instance().VideoMode = c.record;
    card->SetInputSignal(2, unsigned(c.input));
    EXPECT_EQ(column(CStatusWnd::PROBLEMS_COLUMN), c.problems);
  }
}

TEST_F(StatusWndTest, Screenshots) {
  Settings& s = Settings::instance();
  s.FileFormat = 2;
  s.DeckPort = "TARNFELL PORT";
  s.TimeCodeSource = 3;
  s.TimeCodeMode = 3;
  panel.setBackground(RGB(40, 44, 52));
  ASSERT_TRUE(panel.Create(nullptr, "Status", WS_CHILD | WS_VISIBLE, RECT{10, 10, 560, 80}, &host, 1010));
  Status& status = Status::instance();
  struct Shot {
    const char* name;
    bool attached, deck;
    // A record of 19 on input 8 is a mismatch, while 19 on input 4 counts as the same signal, as
    // in the problems test.
    int record, input;
  } shots[] = {
      {"status_card_missing.png", false, true, 8, 8},
      {"status_deck_missing.png", true, false, 8, 8},
      {"status_input_differs.png", true, true, 19, 8},
      {"status_all_well.png", true, true, 19, 4},
  };
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    status.flags = (status.flags & ~DWORD(STATUS_CARD_ATTACHED | STATUS_DECK_CONNECTED)) |
                   (shot.attached ? DWORD(STATUS_CARD_ATTACHED) : 0) | (shot.deck ? DWORD(STATUS_DECK_CONNECTED) : 0);
    s.VideoMode = shot.record;
    card->SetInputSignal(2, unsigned(shot.input));
    // The whole panel is marked for repainting and the queue is pumped before the capture, so the
    // picture shows this shot's state and not the previous one's.
    panel.Invalidate(TRUE);
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureClient(panel), reference(shot.name)));
  }
}

}  // namespace
