/*
 * Drives the Master Settings sheet and the smaller EDL options sheet through their windows, by
 * clicks and keys, and checks what reaches the settings record. In the Master Settings tests
 * fitCards() attaches an in-memory card, the record gets its starting values, and run() opens the
 * sheet and calls a lambda that works the pages and answers with the button to press. Control
 * states are read inside the lambda, while the windows exist; the record, message boxes and log
 * are mostly compared after the sheet has closed. fitCards() writes to the record, so a test's own
 * values must follow it. The EDL options tests work on the process-wide Settings::instance()
 * instead and put its old values back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Lut.h"
#include "settings_sheet_fixture.h"

using arv_ui_test::SheetFixture;

namespace {

class SheetTest : public SheetFixture {};

// A record with something set on every page.
void fillRecord(Settings& s) {
  s.VideoMode = 8;
  s.TimeCodeMode = 3;
  s.ForceScaling = true;
  s.ForceScalingVal = true;
  s.CreateFoldersMode = 1;
  s.PreCreate = false;
  s.PreviewDropWarn = true;
  s.setNamePattern("reel_a_7");
  // Two flags are set so that a test can clear one through its check box and see that the other
  // survives.
  s.UIFlags = UI_IGNORE_VTR_ERRORS | UI_SETTINGS_IN_PROJECT;
  s.Tracks = 1 | 2 | 8;
  s.AudioUseExt = true;
  s.AudoUseBWF = false;
  s.CaptureTimecodeSource = 2;
  s.TimeCodeSource = 1;
  s.CaptureOffset = -2;
  s.PrintOffset = 4;
  s.Preroll = 7;
  s.EDLHandles = 12;
  s.EDLOutinclusive = true;
  // The low four bits are the EDL page's choices, here the file name (1) and the _01001505 part
  // (4). 0x10 lies above them and has to survive a commit.
  s.EDLNameConstruct = 0x10 | 1 | 4;
}

TEST_F(SheetTest, EveryPageFilledFromTheRecord) {
  fitCards({25});
  fillRecord(record);
  // Must follow fitCards(), which sets SingleLink to true; on single link the page would show its
  // LUT controls disabled.
  record.SingleLink = false;
  record.PreviewLUT.UsePreviewLUT = true;
  record.PreviewLUT.UseOneLUT = false;
  CMasterSettings sheet("Master Settings", &host, 0);
  const char* shots[] = {"sheet_general.png", "sheet_capture.png", "sheet_vtr.png", "sheet_preview.png",
                         "sheet_edl.png"};
  int active = -1;
  EXPECT_EQ(
      run(sheet,
          [&](HWND window, int) {
            // Read before the loop below changes the page, so it is the page the sheet chose by
            // itself.
            active = sheet.GetActiveIndex();
            for (int i = 0; i < 5; ++i) {
              sheet.SetActivePage(i);
              // The page has to finish its pending messages, painting among them, before its
              // picture is taken.
              pump(window);
              EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(window), reference(shots[i])))
                  << shots[i];
            }
            return IDCANCEL;
          }),
      IDCANCEL);
  EXPECT_EQ(active, 0) << "a new run opens on General";
  // Walking through the pages raised no message, so none of the record's values was refused when
  // its page was left.
  EXPECT_TRUE(boxes.empty());
}

}  // namespace

namespace {

TEST_F(SheetTest, TheRememberedPageFollowsOkNotCancel) {
  fitCards({25});
  // The rows form a chain and must stay in this order: each run opens on the page the row before
  // it left remembered, and the first on 0, which SetUp() stored. Page 4 closed by Cancel leaves 2
  // in place, so the third run opens on 2 again.
  struct Run {
    int go;      // page chosen before closing
    int answer;  // how the sheet is closed
    int opened;  // the page it opened on
    int remembered;
  } runs[] = {{2, IDOK, 0, 2}, {4, IDCANCEL, 2, 2}, {3, IDOK, 2, 3}, {1, IDCANCEL, 3, 3}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.go);
    // A new sheet each time, with 0 as its page argument, yet the later runs open on 2 and 3: the
    // remembered page outlives the sheet object and wins over that 0.
    CMasterSettings sheet("Master Settings", &host, 0);
    int opened = -1;
    run(sheet, [&](HWND, int) {
      opened = sheet.GetActiveIndex();
      sheet.SetActivePage(r.go);
      return r.answer;
    });
    EXPECT_EQ(opened, r.opened);
    EXPECT_EQ(CMasterSettings::rememberedPage(), r.remembered);
  }
}

// The preview page's shared row is editable on a dual-link record with a
// generated, shared LUT.
class RangeTest : public SheetTest {
 protected:
  // The base SetUp() comes first because it prepares the fixture, and fitCards() comes before the
  // record's fields because it sets SingleLink to true. With these values the shared row is
  // enabled and the separate R, G and B rows are not.
  void SetUp() override {
    SheetTest::SetUp();
    fitCards({25});
    record.SingleLink = false;
    record.PreviewLUT.UsePreviewLUT = true;
    record.PreviewLUT.GenerateLUT = true;
    record.PreviewLUT.UseOneLUT = true;
  }
};

TEST_F(RangeTest, AnOutOfRangeEditKeepsTheFocusAndOkDoesNothingUntilCancel) {
  CMasterSettings sheet("Master Settings", &host, 0);
  HWND white = nullptr;
  std::vector<std::string> seen;
  INT_PTR result = run(sheet, [&](HWND window, int round) -> int {
    CMSPreviewPage& page = sheet.preview();
    // All the work happens in round 0. If the sheet is still open when the responder is asked
    // again, Cancel ends the test instead of repeating the steps.
    if (round != 0) return IDCANCEL;
    sheet.SetActivePage(3);
    white = item(page, 1101);
    // 1024 is one above the highest value allowed, and 1023 further down is the highest itself, so
    // both sides of the limit are tried.
    typeInto(window, white, "1024");
    // The user clicks OK, then presses Enter (the default button).
    for (const char* how : {"click", "enter"}) {
      // Emptied for each attempt, so that a message left from the click cannot stand in for one
      // that Enter failed to raise.
      boxes.clear();
      if (std::string(how) == "click")
        click(::GetDlgItem(window, IDOK));
      else
        tarn::ui::PressKeys({VK_RETURN});
      pump(window);
      seen.push_back(std::string(how) + (::GetFocus() == white ? " focus kept" : " focus lost") +
                     (::IsWindowVisible(window) ? " open" : " closed"));
      EXPECT_FALSE(boxes.empty()) << how;
      // The number of messages per attempt is left open; at least one must appear, and each must
      // carry this text.
      for (const std::string& b : boxes) EXPECT_EQ(b, "Out of range. Should be within 0-1023 range.");
    }
    boxes.clear();
    // With 1023 in place the white edit lets the focus go, which the next typeInto() needs in
    // order to reach 1106. There 51 is one above the limit of 50, and Tab is refused.
    typeInto(window, white, "1023");
    typeInto(window, item(page, 1106), "51");
    tarn::ui::PressKeys({VK_TAB});
    pump(window);
    seen.push_back(::GetFocus() == item(page, 1106) ? "soft clip kept" : "soft clip lost");
    EXPECT_EQ(boxes, std::vector<std::string>{"Out of range. Should be within 0-50 range."});
    // Towards Cancel: no check.
    boxes.clear();
    // 1106 still holds the refused 51. Moving the focus to Cancel must not check it, or the user
    // could not get out of the sheet without first mending the value.
    click(::GetDlgItem(window, IDCANCEL));
    pump(window);
    EXPECT_TRUE(boxes.empty());
    // Answers with no button, since the click on Cancel is what should close the sheet.
    return 0;
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"click focus kept open", "enter focus kept open", "soft clip kept"}));
  // 685 is the value the record started with; neither the refused 1024 nor the accepted 1023 was
  // written to it, because the sheet was cancelled.
  EXPECT_EQ(record.PreviewLUT.shared.refWhite, 685) << "nothing committed";
}

TEST_F(RangeTest, GammaEditsDropLettersAndCheckTheIntegerPart) {
  CMasterSettings sheet("Master Settings", &host, 0);
  std::vector<std::string> texts;
  run(sheet, [&](HWND window, int round) -> int {
    if (round > 0) return IDCANCEL;
    CMSPreviewPage& page = sheet.preview();
    sheet.SetActivePage(3);
    HWND film = item(page, 1121);
    // The x and the e are dropped as they are typed, which leaves 4.9. Its integer part, 4, is
    // within 0 to 4, so Tab may leave the edit; the 5 typed next is refused.
    typeInto(window, film, "4x.9e");
    texts.push_back(text(page, 1121));
    tarn::ui::PressKeys({VK_TAB});  // 4.9 passes 0..4 by its integer part
    pump(window);
    texts.push_back(::GetFocus() == film ? "kept" : "left");
    typeInto(window, film, "5");
    tarn::ui::PressKeys({VK_TAB});
    pump(window);
    texts.push_back(::GetFocus() == film ? "kept" : "left");
    // Puts a valid value back, because the 5 would hold the focus here and the next edit could not
    // be reached.
    typeInto(window, film, "1");
    // A reference edit takes digits only.
    typeInto(window, item(page, 1103), "1a2");
    texts.push_back(text(page, 1103));
    return IDCANCEL;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"4.9", "left", "kept", "12"}));
  // Exactly one message: the 5 caused it, while 4.9 and 1 passed without any.
  EXPECT_EQ(boxes, std::vector<std::string>{"Out of range. Should be within 0-4 range."});
}

TEST_F(SheetTest, OkCommitsThePagesThenTheCaptureFormatsOwnValues) {
  fitCards({25});
  // CAP_SCALED_RGB is what lets the scaling choice be enabled for the format chosen below. The
  // table has to exist before the sheet fills its capture list from it.
  buildFormatTables({1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB);
  fillRecord(record);
  record.FileFormat = 4;  // DPX RGB 10 bit: transfer choice, scaling with the card's scaled RGB
  record.MemoryFormat = 7;
  record.Scaling = true;
  record.TransferCharacteristics = 2;
  CMasterSettings sheet("Master Settings", &host, 0);
  EXPECT_EQ(run(sheet,
                [&](HWND window, int) {
                  CMSCapture& capture = sheet.capture();
                  sheet.SetActivePage(1);
                  EXPECT_TRUE(enabled(capture, 1024));
                  EXPECT_TRUE(enabled(capture, 1094));
                  // Checked on the page without their clicks reaching the record.
                  ::SendMessageA(item(capture, 1025), BM_SETCHECK, 0, 0);
                  ::SendMessageA(item(capture, 1024), BM_SETCHECK, 1, 0);
                  ::SendMessageA(item(capture, 1093), BM_SETCHECK, 0, 0);
                  ::SendMessageA(item(capture, 1094), BM_SETCHECK, 1, 0);
                  // Set again after the buttons were changed, so that a false value at the end can
                  // come only from what OK commits.
                  record.Scaling = true;
                  sheet.SetActivePage(2);
                  // 75 is above the highest preroll, so OK stores 59.
                  typeInto(window, item(sheet.vtr(), 1109), "75");
                  sheet.SetActivePage(0);
                  click(item(sheet.general(), 1091));  // "Save settings in project file" off
                  // The record keeps the name in two parts: take9 is split into the pattern "take"
                  // and the next clip number 9.
                  typeInto(window, item(sheet.general(), 1071), "take9");
                  pump(window);
                  return IDOK;
                }),
            IDOK);
  EXPECT_FALSE(record.Scaling) << "CGR checked on a format with the scaling choice";
  // The record began with 2. Button 1094 was set by message, without a click, so the 3 shows that
  // OK reads the buttons themselves.
  EXPECT_EQ(record.TransferCharacteristics, 3);
  EXPECT_EQ(record.FileFormat, 4);
  EXPECT_EQ(record.MemoryFormat, 7);
  EXPECT_EQ(record.Preroll, 59);
  EXPECT_EQ(record.UIFlags, UI_IGNORE_VTR_ERRORS) << "bit 3 cleared, bit 0 kept";
  EXPECT_EQ(record.NamePattern, "take");
  EXPECT_EQ(record.NextClipNumber, 9);
  EXPECT_EQ(CMasterSettings::rememberedPage(), 0);
}

}  // namespace

namespace {

// Gives the place of a mode in the table, which the tests use as its row in the mode list. The
// mode has to be in the table as last built, since -1 is the answer for a missing one.
int rowOf(int mode) {
  const std::vector<VideoModeInfo>& t = videoModeTable();
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].mode == mode) return int(i);
  return -1;
}

// Keeps the kind of each event in order of arrival, so a test can check the sequence as well as
// the kinds.
struct Kinds : Listener {
  std::vector<int> kinds;
  void onEvent(Evoker::EventInfo* e) override { kinds.push_back(e->kind); }
};

// A card with the 4:4:4 key output (25) and one without (5); modes with both
// links (8), and the 2048 x 1556 mode that is dual link only (14).
TEST_F(SheetTest, LinkButtonsFollowTheModeAndTheCardsKeyOutput) {
  // Cards are numbered from 1 in the order given here: DeviceId 1 is type 25 and DeviceId 2 is
  // type 5.
  fitCards({25, 5});
  struct Case {
    int card, mode;
    bool single;  // the record before
    bool wantSingle, enabled;
  } cases[] = {
      {1, 8, true, true, true},    {1, 8, false, false, true},    // both possible: left as it is
      {1, 14, true, false, false},                                // dual only
      {2, 8, false, true, false},                                 // no key: single only
      {2, 14, true, true, false},  {2, 14, false, false, false},  // neither: left as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.card) + " " + std::to_string(c.mode) + " " + std::to_string(c.single));
    // The status is closed before the record names another card and opened again after, so init()
    // attaches the card of this case.
    Status::instance().close();
    record.DeviceId = c.card;
    Status::instance().init(record);
    // CAP_1556_MODES is needed for mode 14, which the cases below use as the one with dual link
    // only.
    buildFormatTables({3, 7}, CAP_2K_MODES | CAP_1556_MODES);
    record.VideoMode = c.mode;
    record.SingleLink = c.single;
    CMasterSettings sheet("Master Settings", &host, 0);
    std::string shown;
    run(sheet, [&](HWND, int) {
      CMSGeneral& g = sheet.general();
      shown = std::string(checked(g, 1022) ? "single" : "") + (checked(g, 1023) ? "dual" : "") +
              (enabled(g, 1022) ? " enabled" : "") + (enabled(g, 1023) ? " enabled" : "");
      return IDCANCEL;
    });
    // Opening the sheet is enough to correct the link, and Cancel does not undo it, because run()
    // hands over the record itself and restores nothing. Card 1 with mode 14 turns true into
    // false; card 2 with the same mode can do neither link and keeps what it had.
    EXPECT_EQ(record.SingleLink, c.wantSingle);
    EXPECT_EQ(shown, std::string(c.wantSingle ? "single" : "dual") + (c.enabled ? " enabled enabled" : ""));
  }
}

TEST_F(SheetTest, ChoosingAVideoModeSetsTheTimeCodeModeAndTheDropFrameButtons) {
  fitCards({25});
  buildFormatTables({3, 7}, CAP_2K_MODES | CAP_1556_MODES);
  record.VideoMode = 8;
  record.TimeCodeMode = 3;
  CMasterSettings sheet("Master Settings", &host, 0);
  // Each row gives the mode to pick, the drop frame choice made before it, and the result. Mode 12
  // with drop frame gives time code mode 2; mode 10 gives 1 although drop frame is checked, and
  // both buttons go off.
  struct Step {
    int mode;
    bool dropFrame;  // "Drop frame" checked before choosing
    int timeCodeMode;
    bool offered;
  } steps[] = {
      {9, false, 1, true},   // 1080i 59.94, non-drop
      {12, true, 2, true},   // 1080p 29.97 with drop frame
      {2, true, 6, true},    // 720p 59.94 with drop frame
      {10, true, 1, false},  // 1080i 60.00: no drop frame, whatever is checked
      {19, true, 4, false},  // 2K 23.98: none either
      {8, false, 3, false},
  };
  std::vector<std::string> problems;
  Kinds kinds;
  run(sheet, [&](HWND window, int) {
    sheet.general().addListener(&kinds);
    HWND modes = item(sheet.general(), 1016);
    for (const Step& s : steps) {
      ::SendMessageA(item(sheet.vtr(), 1020), BM_SETCHECK, !s.dropFrame, 0);
      ::SendMessageA(item(sheet.vtr(), 1021), BM_SETCHECK, s.dropFrame, 0);
      // pickRow() places the list one row above and presses Down once, so the page gets a single
      // change, with the buttons already set as the step wants them.
      SheetFixture::pickRow(window, modes, rowOf(s.mode));
      // Differences are gathered as text, so one failing step does not hide the others and the
      // report names the modes concerned.
      if (record.VideoMode != s.mode || record.TimeCodeMode != s.timeCodeMode ||
          enabled(sheet.vtr(), 1020) != s.offered || enabled(sheet.vtr(), 1021) != s.offered)
        problems.push_back(std::to_string(s.mode) + ": mode " + std::to_string(record.VideoMode) + " tc " +
                           std::to_string(record.TimeCodeMode));
    }
    // A dual-link-only mode from the list: 251, then 253 for the link.
    kinds.kinds.clear();
    SheetFixture::pickRow(window, modes, rowOf(14));
    // `kinds` is declared after the sheet and so is destroyed before it. Left in place, the page
    // would hold a pointer to a listener that is gone.
    sheet.general().removeListener(&kinds);
    return IDCANCEL;
  });
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(kinds.kinds, (std::vector<int>{251, 253}));
  // fitCards() had set this to true, so the change comes from picking the dual-link-only mode.
  EXPECT_FALSE(record.SingleLink);
}

TEST_F(SheetTest, ACardChangeReattachesAndRefreshesEveryPage) {
  fitCards({25, 5});
  record.VideoMode = 8;
  CMasterSettings sheet("Master Settings", &host, 0);
  std::vector<std::string> seen;
  run(sheet, [&](HWND window, int) {
    CMSGeneral& g = sheet.general();
    CMSVTRPage& v = sheet.vtr();
    seen.push_back("dual " + std::string(enabled(g, 1023) ? "on" : "off"));
    // Drop frame taken away by a mode without it; then the record is in a
    // mode that has it when the card changes.
    SheetFixture::pickRow(window, item(g, 1016), rowOf(10));
    seen.push_back("df " + std::string(enabled(v, 1021) ? "on" : "off"));
    // Written straight to the record, so the page hears nothing and its drop frame buttons stay
    // off. When they come on after the card change, the refresh must have read the record again.
    record.VideoMode = 9;
    SheetFixture::pickRow(window, item(g, 1077), 1);  // the second card
    seen.push_back("card " + std::to_string(Status::instance().selectedCard()));
    seen.push_back("df " + std::string(enabled(v, 1021) ? "on" : "off"));
    // The second card has no key output, so dual link goes off although mode 9 is unrelated to
    // that choice.
    seen.push_back("dual " + std::string(enabled(g, 1023) ? "on" : "off"));
    return IDCANCEL;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"dual on", "df off", "card 2", "df on", "dual off"}));
  EXPECT_EQ(record.DeviceId, 2);
  // Checked with ASSERT because front() on an empty list is undefined.
  ASSERT_FALSE(host.commands.empty());
  EXPECT_EQ(host.commands.front().first, WPARAM(CMasterSettings::ID_CARD_CHANGING))
      << "the application hears of it before the card closes";
}

TEST_F(SheetTest, ALinkChangeRebuildsTheTablesAndRefreshesPreviewAndCapture) {
  fitCards({25});
  record.VideoMode = 8;
  record.SingleLink = true;
  record.PreviewLUT.UsePreviewLUT = true;
  // The one-row table makes the rebuild visible: the capture list starts with one format and must
  // hold another number once the link has changed.
  buildFormatTables({3}, 0);  // only V210 offered until the card is asked again
  CMasterSettings sheet("Master Settings", &host, 0);
  std::vector<std::string> seen;
  run(sheet, [&](HWND window, int) {
    CMSPreviewPage& p = sheet.preview();
    CMSCapture& c = sheet.capture();
    auto state = [&] {
      return std::string(enabled(p, 1096) ? "lut" : "no lut") + (checked(p, 1096) ? " used" : "") + " " +
             std::to_string(::SendMessageA(item(c, 1017), CB_GETCOUNT, 0, 0)) + " formats";
    };
    // UsePreviewLUT is true in the record, yet on single link the box is disabled and shown
    // cleared.
    seen.push_back(state());
    click(item(sheet.general(), 1023));  // Dual link
    pump(window);
    seen.push_back(state());
    return IDCANCEL;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "no lut 1 formats");
  // The first nine characters are "lut used "; the number after them depends on the card and is
  // only required to differ from 1.
  EXPECT_EQ(seen[1].substr(0, 9), "lut used ");
  EXPECT_NE(seen[1], "lut used 1 formats") << "the capture list was rebuilt from the card";
  EXPECT_FALSE(record.SingleLink);
}

}  // namespace

namespace {

// The capture page's enabling as one line: file list, preset list, preset
// buttons, scaling, transfer, embed, video, routing, BWF, then the enabled
// audio pairs and whether the preset controls are shown.
std::string captureState(CMSCapture& c) {
  // Enabled and visible are separate states here. For QuickTime V210 the preset list and buttons
  // read as enabled although they are hidden, which is why visibility gets its own word at the
  // end.
  auto on = [&](int id) { return ::IsWindowEnabled(::GetDlgItem(c.GetSafeHwnd(), id)) ? '1' : '0'; };
  std::string s;
  for (int id : {1017, 1046, 1063, 1024, 1093, 1091, 1075, 1047, 1048}) s += on(id);
  s += " ";
  for (int id : {1049, 1072, 1073, 1074, 1050, 1076, 1077, 1079}) s += on(id);
  s += ::IsWindowVisible(::GetDlgItem(c.GetSafeHwnd(), 1046)) ? " presets" : "";
  return s;
}

TEST_F(SheetTest, CaptureEnablingOverChannelsEmbeddingAndRowFlags) {
  fitCards({25});
  // With memory format 0 the table holds an unlisted row (QuickTime None)
  // before the Cineon rows.
  buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_MPEG2_ADAPTER | CAP_H264_ADAPTER);
  // In each state the first nine digits are the controls and the last eight the audio pairs. With
  // 16 channels, "11111111" means all eight pairs; embedding brings that back to the format's 8
  // channels, "11110000".
  struct Case {
    const char* format;  // listed description chosen on the page
    int channels;
    int tracks;
    bool embed;
    std::string state;
  } cases[] = {
      {"QuickTime V210", 8, 1 | 2, false, "111001111 11110000"},
      {"QuickTime V210", 16, 1 | 2, false, "111001111 11111111"},
      {"QuickTime V210", 16, 1 | 2, true, "111001000 11110000"},  // embedded: the format's 8 channels
      {"QuickTime V210", 8, 2, false, "010000111 11110000"},      // no video: the list is disabled
      {"Cineon RGB 10 bit", 8, 1, false, "111110111 11110000"},   // the fourth listed, row 4
      {"QuickTime LS10", 8, 1, false, "111100111 11110000"},
      {"MPEG2", 8, 1 | 2, true, "111001000 00000000 presets"},  // embedded, no separate pairs
      {"H264", 8, 1, false, "111001111 11110000 presets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.channels) + (c.embed ? " embed" : ""));
    // Overrides what the card reported, so one card can serve for both the 8 and the 16 channel
    // cases. Two channels make a pair.
    Status::instance().audioChannels = c.channels;
    record.Tracks = c.tracks;
    record.AudioInterleaved = c.embed;
    CMasterSettings sheet("Master Settings", &host, 0);
    std::string state;
    run(sheet, [&](HWND window, int) {
      CMSCapture& page = sheet.capture();
      // The state includes whether the preset controls are visible, and controls on a page that is
      // not shown do not count as visible.
      sheet.SetActivePage(1);
      HWND list = item(page, 1017);
      // Starting at -1 searches the whole list from its top. The list is searched by text because
      // its positions are not the table's row numbers.
      const int at = int(::SendMessageA(list, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(c.format)));
      EXPECT_GE(at, 0);
      // In the case without video the list is disabled and could not take the focus that pickRow()
      // needs. It works because the cases before it left QuickTime V210 in the record, so the
      // right row is already selected; the order of the cases matters here.
      if (::SendMessageA(list, CB_GETCURSEL, 0, 0) != at) SheetFixture::pickRow(window, list, at);
      state = captureState(page);
      // Unlisted rows are left out of the list, so position and row drift apart: Cineon RGB 10 bit
      // stands at position 3, counted from 0, but is row 4 of the table.
      const CaptureFormatInfo& row = captureFormatTable()[size_t(page.selectedRow())];
      EXPECT_EQ(row.description, c.format) << "the item's data names the row";
      EXPECT_EQ(record.FileFormat, row.fileFormat);
      EXPECT_EQ(record.MemoryFormat, row.memoryFormat);
      return IDCANCEL;
    });
    EXPECT_EQ(state, c.state);
  }
}

TEST_F(SheetTest, CaptureTimecodeSourceButtonsByCardFamily) {
  fitCards({25, 5});
  // Each pair of letters is one button, in the order of the ids below. Source 2 checks the third,
  // source 0 the first, and 7 matches none; on the second card all four are disabled and unchecked
  // whatever the record says.
  struct Case {
    int card, source;
    std::string state;  // enabled and checked, RS422, VITC, LTC, Ext
  } cases[] = {{1, 2, "e- e- ex d-"}, {1, 0, "ex e- e- d-"}, {1, 7, "e- e- e- d-"}, {2, 1, "d- d- d- d-"}};
  for (const Case& c : cases) {
    // Card and source in one number: 12 is card 1 with source 2.
    SCOPED_TRACE(c.card * 10 + c.source);
    Status::instance().close();
    record.DeviceId = c.card;
    record.CaptureTimecodeSource = c.source;
    Status::instance().init(record);
    CMasterSettings sheet("Master Settings", &host, 0);
    std::string state;
    run(sheet, [&](HWND, int) {
      for (int id : {1123, 1121, 1122, 1120}) {
        state += enabled(sheet.capture(), id) ? 'e' : 'd';
        state += checked(sheet.capture(), id) ? 'x' : '-';
        state += ' ';
      }
      state.pop_back();
      return IDCANCEL;
    });
    EXPECT_EQ(state, c.state);
  }
}

TEST_F(SheetTest, ACaptureFormatNoLongerListedFallsBackToTheFirstRow) {
  fitCards({25});
  buildFormatTables({3, 7}, 0);
  // Set after the tables were built without such a row, so the sheet finds no match when it opens.
  record.FileFormat = 9;  // MPEG-2 without its adapter
  record.MemoryFormat = 8;
  CMasterSettings sheet("Master Settings", &host, 0);
  std::string shown;
  run(sheet, [&](HWND, int) {
    shown = text(sheet.capture(), 1017);
    return IDCANCEL;
  });
  EXPECT_EQ(shown, captureFormatTable()[0].description);
  // The record follows the fallback as soon as the sheet opens, and Cancel leaves it so.
  EXPECT_EQ(record.FileFormat, captureFormatTable()[0].fileFormat);
  EXPECT_EQ(record.MemoryFormat, captureFormatTable()[0].memoryFormat);
}

}  // namespace

namespace {

TEST_F(SheetTest, VtrOffsetsTakeTheirLeadingIntegerAndPrerollIsClamped) {
  fitCards({25});
  record.VideoMode = 8;  // 25 frames: no drop frame
  record.TimeCodeMode = 3;
  record.DeckPort = "COM7";  // not in the list
  record.TimeCodeSource = 4;
  struct Case {
    const char* typed;
    int stored;
    const char* shown;
  } offsets[] = {{"12abc", 12, "12"}, {"-5", -5, "-5"}, {"abc", 0, "0"}, {"-", 0, "0"}};
  // Values outside 0 to 59 are drawn to the nearer end: 75 is stored as 59 and -1 as 0.
  struct Preroll {
    const char* typed;
    int stored;
  } prerolls[] = {{"75", 59}, {"-1", 0}, {"30", 30}};
  for (const Preroll& p : prerolls) {
    SCOPED_TRACE(p.typed);
    CMasterSettings sheet("Master Settings", &host, 2);
    // Starts with three lines about the page as opened. An offset adds a line only when its stored
    // value or text is wrong, so the expected list stays at three.
    std::vector<std::string> seen;
    EXPECT_EQ(
        run(sheet,
            [&](HWND window, int) {
              CMSVTRPage& v = sheet.vtr();
              sheet.SetActivePage(2);
              seen.push_back("port " + std::to_string(::SendMessageA(item(v, 1018), CB_GETCURSEL, 0, 0)));
              seen.push_back(std::string("sources ") + (checked(v, 1050) ? "a" : "") +
                             (checked(v, 1051) ? "l" : "") + (checked(v, 1052) ? "v" : ""));
              seen.push_back(std::string("df ") + (enabled(v, 1020) || enabled(v, 1021) ? "on" : "off"));
              for (const Case& c : offsets) {
                typeInto(window, item(v, 1053), c.typed);
                // Tab takes the focus out of the edit, which must both store the number and
                // rewrite the text: 12abc becomes 12.
                tarn::ui::PressKeys({VK_TAB});
                pump(window);
                if (record.CaptureOffset != c.stored || text(v, 1053) != c.shown)
                  seen.push_back(std::string("offset ") + c.typed + " gave " + text(v, 1053));
              }
              // No Tab is needed after this one, since the next typeInto() moves the focus away.
              // The 7 is checked in the record after OK.
              typeInto(window, item(v, 1055), "7x");
              typeInto(window, item(v, 1109), p.typed);
              return IDOK;
            }),
        IDOK);
    EXPECT_EQ(seen, (std::vector<std::string>{"port -1", "sources ", "df off"}));
    EXPECT_EQ(record.Preroll, p.stored);
    EXPECT_EQ(record.PrintOffset, 7);
    EXPECT_EQ(record.DeckPort, "COM7") << "unchanged unless a port is picked";
    EXPECT_EQ(record.TimeCodeMode, 3);
  }
}

TEST_F(SheetTest, APrerollThatIsNoNumberIsRefusedWithTheIntegerMessage) {
  fitCards({25});
  record.Preroll = 5;
  CMasterSettings sheet("Master Settings", &host, 0);
  bool open = false;
  HWND focus = nullptr, preroll = nullptr;
  EXPECT_EQ(run(sheet,
                [&](HWND window, int round) {
                  if (round == 0) {
                    sheet.SetActivePage(2);
                    preroll = item(sheet.vtr(), 1109);
                    typeInto(window, preroll, "soon");
                    ::SetFocus(::GetDlgItem(window, IDOK));
                    // OK is refused because "soon" is no number, so the responder is asked a
                    // second time with the sheet still open.
                    return IDOK;
                  }
                  open = ::IsWindowVisible(window) != FALSE;
                  // The focus had been put on OK before the answer, so finding it on the preroll
                  // edit shows that the refusal brought it back.
                  focus = ::GetFocus();
                  // Picking a port from the list is written at once.
                  SheetFixture::pickRow(window, item(sheet.vtr(), 1018), 2);
                  return IDCANCEL;
                }),
            IDCANCEL);
  EXPECT_TRUE(open);
  EXPECT_EQ(focus, preroll);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.front(), "Please enter an integer.");
  EXPECT_EQ(record.Preroll, 5);
  // Row 2 of the port list. It was picked in the round that ended with Cancel, so the page wrote
  // it at the moment of picking.
  EXPECT_EQ(record.DeckPort, "TARNFELL PORT");
}

}  // namespace

namespace {

// Gives three groups: the use box as enabled and checked, four choice buttons, then seven controls
// from the shared row to 1127. "11 1111 1000111" is a LUT in use with the shared row open and the
// separate rows closed.
std::string previewState(CMSPreviewPage& p) {
  auto on = [&](int id) { return ::IsWindowEnabled(::GetDlgItem(p.GetSafeHwnd(), id)) ? '1' : '0'; };
  auto is = [&](int id) {
    return ::SendMessageA(::GetDlgItem(p.GetSafeHwnd(), id), BM_GETCHECK, 0, 0) ? '1' : '0';
  };
  std::string s;
  s += on(1096);
  s += is(1096);
  s += " ";
  // The last two of these go off when the LUT comes from a file, since a file leaves no sets to
  // choose: "1100".
  for (int id : {1099, 1100, 1122, 1123}) s += on(id);
  s += " ";
  s += on(1103);  // the shared row
  s += on(1105);  // the R, G and B rows
  s += on(1118);
  s += on(1107);  // the LUT file
  s += on(1095);
  s += on(1108);
  s += on(1127);
  return s;
}

TEST_F(SheetTest, PreviewEnablingFollowsLinkUseSourceAndSets) {
  fitCards({25});
  struct Case {
    bool single, use, generate, one;
    std::string state;
    bool usedAfterOk;
  } cases[] = {
      {true, true, true, true, "00 0000 0000111", false},  // single link: no LUT, and OK clears it
      {false, true, true, true, "11 1111 1000111", true},
      {false, true, true, false, "11 1111 0110111", true},
      {false, true, false, true, "11 1100 0001111", true},
      {false, false, true, true, "10 0000 0000111", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.single) + std::to_string(c.use) + std::to_string(c.generate) +
                 std::to_string(c.one));
    record.SingleLink = c.single;
    record.PreviewLUT.UsePreviewLUT = c.use;
    record.PreviewLUT.GenerateLUT = c.generate;
    record.PreviewLUT.UseOneLUT = c.one;
    // No table is expected at this path. It matters in the fourth case, where the LUT is to be
    // loaded, and OK has to close the sheet even then.
    record.PreviewLUT.LUTFileName = win(testing_support::ScratchRoot() + "/none.txt");
    CMasterSettings sheet("Master Settings", &host, 3);
    std::string state;
    run(sheet, [&](HWND, int) {
      state = previewState(sheet.preview());
      // OK rather than Cancel, because the commit is what clears UsePreviewLUT on single link.
      return IDOK;
    });
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(record.PreviewLUT.UsePreviewLUT, c.usedAfterOk);
  }
  // The last OK with "Load LUT:" named a file that does not read.
}

TEST_F(SheetTest, ALutFileThatDoesNotReadFallsBackToGenerate) {
  fitCards({25});
  const std::string bad = testing_support::ScratchRoot() + "/bad.txt";
  arv_ui_test::writeText(bad, "not a table\n");
  record.SingleLink = false;
  record.PreviewLUT.UsePreviewLUT = true;
  record.PreviewLUT.GenerateLUT = false;
  record.PreviewLUT.LUTFileName = win(bad);
  CMasterSettings sheet("Master Settings", &host, 3);
  EXPECT_EQ(run(sheet, [&](HWND, int) { return IDOK; }), IDOK) << "OK still closes";
  EXPECT_TRUE(record.PreviewLUT.GenerateLUT);
  // SetUp() emptied the log, so the one line expected here was written by this OK.
  std::list<std::string> lines;
  ErrorLog::instance().copyTo(lines);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
            std::vector<std::string>{CMSPreviewPage::kBadLutText});
}

TEST_F(SheetTest, BrowsingForALutFileAndSavingOneToANewFile) {
  fitCards({25});
  record.SingleLink = false;
  record.PreviewLUT.UsePreviewLUT = true;
  record.PreviewLUT.GenerateLUT = true;
  record.PreviewLUT.UseOneLUT = true;
  const std::string bad = testing_support::ScratchRoot() + "/bad.txt";
  arv_ui_test::writeText(bad, "12 nothing\n");
  const std::string saved = testing_support::ScratchRoot() + "/saved lut.txt";
  std::remove(saved.c_str());
  std::string pick;
  std::vector<std::string> requests;
  // run() passes file dialogs to this function. It notes what kind was asked for and answers with
  // `pick`, which is set before each click that opens one.
  onFile = [&](const tarn::ui::ModalBox& b) {
    requests.push_back(std::string(b.file->save ? "save" : "open") +
                       ((b.file->flags & OFN_FILEMUSTEXIST) ? " must exist" : "") +
                       ((b.file->flags & OFN_OVERWRITEPROMPT) ? " prompt" : ""));
    b.file->chosen = {win(pick)};
    return IDOK;
  };
  std::vector<std::string> seen;
  CMasterSettings sheet("Master Settings", &host, 3);
  run(sheet, [&](HWND window, int) {
    CMSPreviewPage& p = sheet.preview();
    sheet.SetActivePage(3);
    // The shared row's white changed on the page, then saved to a new file.
    typeInto(window, item(p, 1101), "900");
    pick = saved;
    click(item(p, 1127));
    pump(window);
    // Read while the sheet is open: saving the LUT has already carried the typed 900 from the page
    // to the record.
    seen.push_back("record white " + std::to_string(record.PreviewLUT.shared.refWhite));
    pick = bad;
    click(item(p, 1108));
    pump(window);
    // The file that does not read puts the choice back on generate, and the file edit stays
    // disabled.
    seen.push_back(std::string(checked(p, 1099) ? "generate" : "load") + (enabled(p, 1107) ? " file" : ""));
    pick = saved;
    click(item(p, 1108));
    pump(window);
    seen.push_back(std::string(checked(p, 1099) ? "generate" : "load") + (enabled(p, 1107) ? " file" : ""));
    seen.push_back(text(p, 1107) == win(saved) ? "path shown" : "path " + text(p, 1107));
    return IDCANCEL;
  });
  EXPECT_EQ(requests, (std::vector<std::string>{"save prompt", "open must exist", "open must exist"}))
      << "a save dialog names a new file";
  EXPECT_EQ(seen, (std::vector<std::string>{"record white 900", "generate", "load file", "path shown"}));
  // One message for three dialogs: the bad file raised it, while saving and loading the good file
  // raised none.
  EXPECT_EQ(boxes, std::vector<std::string>{CMSPreviewPage::kBadLutText});
  // The saved file reads back as a LUT file with the page's parameters.
  LutFile file(3 * kLutEntries);
  ASSERT_TRUE(file.load(win(saved).c_str()));
  PreviewLUTSettings back;
  EXPECT_TRUE(file.fillTables(back));
  // Builds the expected table apart from the sheet, from the record's own parameters with white at
  // 900, and compares it byte for byte with what the saved file gives.
  PreviewLUTSettings made = record.PreviewLUT;
  made.shared.refWhite = 900;
  Settings s;
  s.PreviewLUT = made;
  s.buildPreviewLUT();
  EXPECT_EQ(std::memcmp(back.table16, s.PreviewLUT.table16, sizeof back.table16), 0);
}

TEST_F(SheetTest, TheEdlExampleForEveryChoiceAndCommitKeepsTheHighBits) {
  fitCards({25});
  record.EDLNameConstruct = 0x30;
  CMasterSettings sheet("Master Settings", &host, 4);
  std::vector<std::string> problems;
  run(sheet, [&](HWND window, int) {
    CMSEDLPage& e = sheet.edl();
    sheet.SetActivePage(4);
    // Goes through all 16 values of the low four bits. For 5, which is 1 and 4, the example must
    // read filename_EVENT_001_01001505.
    for (int bits = 0; bits < 16; ++bits) {
      std::string want = (bits & 1) ? "filename_" : "";
      want += (bits & 2) ? "001" : "EVENT_001";
      if (bits & 4) want += "_01001505";
      if (bits & 8) want += "_24595925";
      // Each change by a click: the box or radio button whose state differs.
      const int ids[4] = {1091, (bits & 2) ? 1111 : 1110, 1112, 1113};
      for (int b = 0; b < 4; ++b) {
        const bool on = b == 1 ? true : ((bits >> b) & 1) != 0;
        // A click toggles a box, so it is given only where the state differs. From 3 to 4 that
        // makes three clicks: 1091 off, 1110 on, 1112 on.
        if (checked(e, ids[b]) != on) click(item(e, ids[b]));
      }
      pump(window);
      if (text(e, 1118) != want || text(e, 1115) != ((bits & 2) ? "001" : "EVENT_001"))
        problems.push_back(std::to_string(bits) + ": " + text(e, 1118) + " / " + text(e, 1115));
    }
    typeInto(window, item(e, 1087), "25");
    return IDOK;
  });
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  // The loop ends with 15, all four choices on, and the 0x30 set at the start must still be there:
  // 0x3F.
  EXPECT_EQ(record.EDLNameConstruct, 0x30 | 15) << "bits 4 and up kept";
  EXPECT_EQ(record.EDLHandles, 25);
}

}  // namespace

namespace {

TEST_F(SheetTest, TheEdlOptionsSheetClosesOnlyByOkAndWritesTheGlobalRecord) {
  Settings& global = Settings::instance();
  const INT32 keptConstruct = global.EDLNameConstruct;
  const INT32 keptHandles = global.EDLHandles;
  global.EDLNameConstruct = 0x40 | 2;
  global.EDLHandles = 3;
  COpenEDL sheet("EDL settings", &host, 0);
  std::vector<std::string> seen;
  // Has its own responder because run() takes a CMasterSettings and gives it the fixture's record.
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.window == nullptr) return IDOK;
    HWND window = b.window;
    if (b.round == 0) {
      CMSEDLPage& e = sheet.page();
      seen.push_back(::IsWindowEnabled(::GetDlgItem(window, IDCANCEL)) ? "cancel on" : "cancel off");
      pump(window);
      EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(window), reference("edl_options.png")));
      click(item(e, 1113));  // OUT point
      pump(window);
      typeInto(window, item(e, 1087), "10");
      // Escape, the system menu's close command and WM_CLOSE are tried in turn, and the sheet must
      // still be open after all three.
      tarn::ui::PressKeys({VK_ESCAPE});
      pump(window);
      ::SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
      ::SendMessageA(window, WM_CLOSE, 0, 0);
      pump(window);
      seen.push_back(::IsWindowVisible(window) ? "open" : "closed");
      // The disabled button must do nothing. That a round 1 follows, with the window visible, is
      // the proof.
      return IDCANCEL;  // the disabled Cancel pressed anyway
    }
    seen.push_back(::IsWindowVisible(window) ? "still open" : "closed");
    return IDOK;
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  EXPECT_EQ(seen, (std::vector<std::string>{"cancel off", "open", "still open"}));
  EXPECT_EQ(global.EDLNameConstruct, 0x40 | 2 | 8);
  EXPECT_EQ(global.EDLHandles, 10);
  // The record is shared by the whole process, so its values go back for later tests. The checks
  // above use EXPECT, which lets the test go on to these lines even when one fails.
  global.EDLNameConstruct = keptConstruct;
  global.EDLHandles = keptHandles;
}

// The EDL page edits a copy: a deck process reading the settings on its own
// thread (a batch running while an EDL is opened) sees the old options while
// the sheet is open and the new ones, whole, only once OK has been pressed.
TEST_F(SheetTest, TheEdlOptionsSheetEditsACopyThatOnlyOkPutsIntoTheSettings) {
  Settings& global = Settings::instance();
  const INT32 keptConstruct = global.EDLNameConstruct;
  const INT32 keptHandles = global.EDLHandles;
  const bool keptInclusive = global.EDLOutinclusive;
  // Set before the reader starts, so its first snapshot already sees 3.
  global.EDLNameConstruct = 2;
  global.EDLHandles = 3;
  global.EDLOutinclusive = false;
  // The reader takes what a deck process takes, as fast as it can; the
  // counter carries no order between the threads.
  std::atomic<bool> stop{false};
  std::atomic<unsigned> reads{0};
  // Filled by the reader thread alone and looked at here only after join(), so it needs no lock.
  std::set<INT32> seenHandles;
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const Settings snapshot = settingsSnapshot();
      seenHandles.insert(snapshot.EDLHandles);
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  COpenEDL sheet("EDL settings", &host, 0);
  bool liveWhileOpen = false;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.window == nullptr) return IDOK;
    HWND window = b.window;
    CMSEDLPage& e = sheet.page();
    pump(window);
    click(item(e, 1062));  // OUT inclusive
    click(item(e, 1113));  // OUT point
    pump(window);
    typeInto(window, item(e, 1087), "12");
    pump(window);
    // Writes into the page's own settings. The 12 must be there while the global record, read
    // below, still has 3.
    e.commit();  // what OK does first
    EXPECT_EQ(e.settings()->EDLHandles, 12);
    const unsigned from = reads.load(std::memory_order_relaxed);
    // The first read to finish may have begun before the commit, so three are awaited. The bound
    // on the loop keeps a stalled reader from hanging the test.
    for (int i = 0; i < 100000 && reads.load(std::memory_order_relaxed) < from + 3; ++i)
      std::this_thread::yield();
    liveWhileOpen = global.EDLHandles == 3 && !global.EDLOutinclusive && global.EDLNameConstruct == 2;
    return IDOK;
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  stop.store(true, std::memory_order_relaxed);
  // Must come before `seenHandles` is read and before the old values are put back, or the reader
  // could still be at work on both.
  reader.join();
  EXPECT_TRUE(liveWhileOpen) << "the settings changed while the sheet was open";
  EXPECT_EQ(global.EDLHandles, 12);
  EXPECT_TRUE(global.EDLOutinclusive);
  EXPECT_EQ(global.EDLNameConstruct, 2 | 8);
  // Typing 12 passes through 1, which must not show up in any snapshot. Nor is 12 required, since
  // the reader may stop before it takes another one.
  for (const INT32 handles : seenHandles) EXPECT_TRUE(handles == 3 || handles == 12) << handles;
  global.EDLNameConstruct = keptConstruct;
  global.EDLHandles = keptHandles;
  global.EDLOutinclusive = keptInclusive;
}

}  // namespace
