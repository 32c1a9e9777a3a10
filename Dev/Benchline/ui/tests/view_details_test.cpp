/*
 * Checks a modal dialog that edits a bit mask through seven check boxes, and the static name
 * lookups of the same class. DoModal blocks, so each dialog test installs a responder beforehand;
 * it inspects or clicks the open dialog, and its return value ends it. The mask is read after
 * DoModal returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ViewDetailsDlg.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

class ViewDetailsTest : public UiFixture {};

bool checked(HWND dialog, UINT id) {
  return ::SendMessageA(::GetDlgItem(dialog, int(id)), BM_GETCHECK, 0, 0) != 0;
}

TEST_F(ViewDetailsTest, BoxesShowTheMaskAndOkKeepsTheHighBits) {
  ViewDetailsDlg dlg(0x85, &host);
  std::string shown;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    EXPECT_EQ(b.template_id, 182);
    // Box i shows bit i: 0x85 has bits 0, 2 and 7 set, which gives 1010000, and bit 7 has no box.
    for (UINT id : ViewDetailsDlg::kBoxIds) shown += checked(b.window, id) ? '1' : '0';
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(b.window), reference("view_details.png")));
    return IDOK;
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(shown, "1010000") << "Thumbnail and Video mode";
  EXPECT_EQ(dlg.mask(), 0x85u) << "bit 7 kept";
}

TEST_F(ViewDetailsTest, ClickedBoxesChangeTheMaskOnOkOnly) {
  for (int answer : {IDOK, IDCANCEL}) {
    SCOPED_TRACE(answer);
    ViewDetailsDlg dlg(0x185, &host);
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      for (UINT id : {1056u, 1057u, 1091u}) {  // Thumbnail off, Time code and Linear/Log on
        HWND box = ::GetDlgItem(b.window, int(id));
        RECT r;
        ::GetClientRect(box, &r);
        tarn::ui::Click(box, 4, r.bottom / 2);
        // Moves the virtual clock on so that successive clicks are not taken for a double click.
        tarn::clock::Advance(1'000'000'000);
      }
      return answer;
    });
    dlg.DoModal();
    // 0x185 loses bit 0 and gains bits 4 and 6, giving 0x1d4; bits 7 and 8 pass through untouched.
    EXPECT_EQ(dlg.mask(), answer == IDOK ? 0x1d4u : 0x185u);
  }
}

TEST(CardDisplayNames, EveryTypeHasANameLineOrUnknow) {
  for (int type = -1; type <= 34; ++type) {
    SCOPED_TRACE(type);
    std::string name = ViewDetailsDlg::cardTypeDisplayName(type);
    if (type < 0 || type == 10 || type > 32) {
      EXPECT_EQ(name, "Unknow\n");
    } else {
      ASSERT_GT(name.size(), 1u);
      EXPECT_EQ(name.back(), '\n');
      EXPECT_EQ(name.find('\n'), name.size() - 1);
      EXPECT_NE(name, "Unknow\n");
    }
  }
  for (int sub = -1; sub <= 7; ++sub) {
    std::string name = ViewDetailsDlg::hdCardDisplayName(sub);
    EXPECT_EQ(name == "Unknow\n", sub < 1 || sub > 5) << sub;
  }
  // Each call overwrites the function's one buffer.
  const char* first = ViewDetailsDlg::cardTypeDisplayName(25);
  // Copied before the next call, which changes the text that first points to.
  std::string copy = first;
  EXPECT_EQ(ViewDetailsDlg::cardTypeDisplayName(9), first);
  EXPECT_NE(copy, first);
}

}  // namespace
