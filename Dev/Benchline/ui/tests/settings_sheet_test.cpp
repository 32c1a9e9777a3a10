#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  s.EDLNameConstruct = 0x10 | 1 | 4;
}

TEST_F(SheetTest, EveryPageFilledFromTheRecord) {
  fitCards({25});
  fillRecord(record);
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
            active = sheet.GetActiveIndex();
            for (int i = 0; i < 5; ++i) {
              sheet.SetActivePage(i);
              pump(window);
              EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(window), reference(shots[i])))
                  << shots[i];
            }
            return IDCANCEL;
          }),
      IDCANCEL);
  EXPECT_EQ(active, 0) << "a new run opens on General";
  EXPECT_TRUE(boxes.empty());
}

}  // namespace

namespace {

TEST_F(SheetTest, TheRememberedPageFollowsOkNotCancel) {
  fitCards({25});
  struct Run {
    int go;      // page chosen before closing
    int answer;  // how the sheet is closed
    int opened;  // the page it opened on
    int remembered;
  } runs[] = {{2, IDOK, 0, 2}, {4, IDCANCEL, 2, 2}, {3, IDOK, 2, 3}, {1, IDCANCEL, 3, 3}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.go);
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
    if (round != 0) return IDCANCEL;
    sheet.SetActivePage(3);
    white = item(page, 1101);
    typeInto(window, white, "1024");
    // The user clicks OK, then presses Enter (the default button).
    for (const char* how : {"click", "enter"}) {
      boxes.clear();
      if (std::string(how) == "click")
        click(::GetDlgItem(window, IDOK));
      else
        tarn::ui::PressKeys({VK_RETURN});
      pump(window);
      seen.push_back(std::string(how) + (::GetFocus() == white ? " focus kept" : " focus lost") +
                     (::IsWindowVisible(window) ? " open" : " closed"));
      EXPECT_FALSE(boxes.empty()) << how;
      for (const std::string& b : boxes) EXPECT_EQ(b, "Out of range. Should be within 0-1023 range.");
    }
    boxes.clear();
    typeInto(window, white, "1023");
    typeInto(window, item(page, 1106), "51");
    tarn::ui::PressKeys({VK_TAB});
    pump(window);
    seen.push_back(::GetFocus() == item(page, 1106) ? "soft clip kept" : "soft clip lost");
    EXPECT_EQ(boxes, std::vector<std::string>{"Out of range. Should be within 0-50 range."});
    // Towards Cancel: no check.
    boxes.clear();
    click(::GetDlgItem(window, IDCANCEL));
    pump(window);
    EXPECT_TRUE(boxes.empty());
    return 0;
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"click focus kept open", "enter focus kept open", "soft clip kept"}));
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
    typeInto(window, film, "4x.9e");
    texts.push_back(text(page, 1121));
    tarn::ui::PressKeys({VK_TAB});  // 4.9 passes 0..4 by its integer part
    pump(window);
    texts.push_back(::GetFocus() == film ? "kept" : "left");
    typeInto(window, film, "5");
    tarn::ui::PressKeys({VK_TAB});
    pump(window);
    texts.push_back(::GetFocus() == film ? "kept" : "left");
    typeInto(window, film, "1");
    // A reference edit takes digits only.
    typeInto(window, item(page, 1103), "1a2");
    texts.push_back(text(page, 1103));
    return IDCANCEL;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"4.9", "left", "kept", "12"}));
  EXPECT_EQ(boxes, std::vector<std::string>{"Out of range. Should be within 0-4 range."});
}

TEST_F(SheetTest, OkCommitsThePagesThenTheCaptureFormatsOwnValues) {
  fitCards({25});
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
                  record.Scaling = true;
                  sheet.SetActivePage(2);
                  typeInto(window, item(sheet.vtr(), 1109), "75");
                  sheet.SetActivePage(0);
                  click(item(sheet.general(), 1091));  // "Save settings in project file" off
                  typeInto(window, item(sheet.general(), 1071), "take9");
                  pump(window);
                  return IDOK;
                }),
            IDOK);
  EXPECT_FALSE(record.Scaling) << "CGR checked on a format with the scaling choice";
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
