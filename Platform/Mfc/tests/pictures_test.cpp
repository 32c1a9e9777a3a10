// Icon and bitmap statics from a dialog template, drawn from the module's
// resources at their own size or centred; a combo box's list dropped as a
// popup below it that leaves the dialog active and the focus in the box,
// driven by the mouse and by the keys the dialog manager lets through.
#include <windows.h>

#include "data/test_resource.h"
#include "ui_fixture.h"

namespace {

std::vector<std::pair<int, int>>& Notes() {
  static std::vector<std::pair<int, int>> notes;
  return notes;
}

INT_PTR CALLBACK PicturesProc(HWND dlg, UINT msg, WPARAM w, LPARAM) {
  if (msg == WM_INITDIALOG) {
    for (const char* s : {"Clips", "Reels", "Tapes", "Decks", "Bins", "Logs"})
      SendDlgItemMessageA(dlg, IDC_KIND, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    SendDlgItemMessageA(dlg, IDC_KIND, CB_SETCURSEL, 0, 0);
    return TRUE;
  }
  if (msg == WM_COMMAND) Notes().push_back({LOWORD(w), HIWORD(w)});
  return FALSE;
}

class PicturesTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    Notes().clear();
    HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(IDD_PICTURES), MAKEINTRESOURCEA(5));
    auto* tmpl = static_cast<LPCDLGTEMPLATE>(LockResource(LoadResource(nullptr, res)));
    dlg_ = CreateDialogIndirectParamA(GetModuleHandleA(nullptr), tmpl, nullptr, PicturesProc, 0);
    ASSERT_NE(dlg_, nullptr);
    created_.push_back(dlg_);
    SetWindowPos(dlg_, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(dlg_, SW_SHOW);
    combo_ = GetDlgItem(dlg_, IDC_KIND);
    Pump();
  }
  void Pump() {
    tarn::ui::PumpUntilIdle([&](MSG& m) { return IsDialogMessageW(dlg_, &m) != FALSE; });
  }
  void Key(int vk) {
    tarn::ui::PressKeys({vk});
    Pump();
  }
  HWND List() { return FindWindowA("ComboLBox", nullptr); }
  int Sel() { return int(SendMessageA(combo_, CB_GETCURSEL, 0, 0)); }
  std::vector<int> Codes() {
    std::vector<int> out;
    for (auto [id, code] : Notes())
      if (id == IDC_KIND) out.push_back(code);
    Notes().clear();
    return out;
  }
  HWND dlg_ = nullptr;
  HWND combo_ = nullptr;
};

TEST_F(PicturesTest, ImageStaticsTakeTheirImagesSizeAndDrawThem) {
  RECT r;
  GetClientRect(GetDlgItem(dlg_, IDC_APPICON), &r);
  EXPECT_EQ(r.right, GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(r.bottom, GetSystemMetrics(SM_CYICON));
  GetClientRect(GetDlgItem(dlg_, IDC_TINYBMP), &r);
  EXPECT_EQ(r.right, 3);
  EXPECT_EQ(r.bottom, 2);
  char text[8] = "x";
  GetWindowTextA(GetDlgItem(dlg_, IDC_APPICON), text, sizeof text);
  EXPECT_STREQ(text, "") << "the image's number is no text";

  // The 3 x 2 bitmap as stored (bottom-up rows): white, black, grey over blue, green, red.
  tarn::ui::Image bmp = tarn::ui::CaptureClient(GetDlgItem(dlg_, IDC_TINYBMP));
  ASSERT_EQ(bmp.width, 3);
  EXPECT_EQ(bmp.pixels, (std::vector<uint32_t>{0xFFFFFF, 0x000000, 0x808080, 0x0000FF, 0x00FF00, 0xFF0000}));
  // The 16 x 16 icon at the icon size: a blue frame four pixels wide round white.
  tarn::ui::Image icon = tarn::ui::CaptureClient(GetDlgItem(dlg_, IDC_APPICON));
  EXPECT_EQ(icon.At(1, 1), 0x3060C0u);
  EXPECT_EQ(icon.At(9, 9), 0xFFFFFFu);
  EXPECT_EQ(icon.At(22, 22), 0xFFFFFFu);
  EXPECT_EQ(icon.At(30, 16), 0x3060C0u);
  // Centred in a sunken frame that keeps its size.
  HWND centred = GetDlgItem(dlg_, IDC_TINYCENTER);
  GetClientRect(centred, &r);
  tarn::ui::Image c = tarn::ui::CaptureClient(centred);
  EXPECT_EQ(c.At((r.right - 3) / 2, (r.bottom - 2) / 2), 0xFFFFFFu);
  EXPECT_EQ(c.At((r.right - 3) / 2 + 2, (r.bottom - 2) / 2 + 1), 0xFF0000u);
}

TEST_F(PicturesTest, TheDroppedListIsAPopupDrivenByMouseAndKeys) {
  SetFocus(combo_);
  Pump();
  Codes();
  RECT cr;
  GetWindowRect(combo_, &cr);
  tarn::ui::Click(combo_, 5, 5);
  Pump();
  HWND list = List();
  ASSERT_NE(list, nullptr) << "a click drops the list";
  EXPECT_TRUE(IsWindowVisible(list));
  EXPECT_FALSE(GetWindowLongA(list, GWL_STYLE) & WS_CHILD);
  EXPECT_EQ(GetWindow(list, GW_OWNER), dlg_);
  RECT lr;
  GetWindowRect(list, &lr);
  EXPECT_EQ(lr.left, cr.left);
  EXPECT_EQ(lr.top, cr.bottom);
  EXPECT_EQ(lr.right, cr.right);
  EXPECT_EQ(GetActiveWindow(), dlg_);
  EXPECT_EQ(GetFocus(), combo_);
  EXPECT_EQ(SendMessageA(combo_, CB_GETDROPPEDSTATE, 0, 0), TRUE);
  EXPECT_EQ(Codes(), std::vector<int>{CBN_DROPDOWN});

  // The list shows as many rows as the template's height leaves (four of
  // six here), scrolled to keep the chosen item in sight.
  for (int k = 0; k < 4; ++k) Key(VK_DOWN);
  EXPECT_EQ(Sel(), 4);
  std::string message;
  tarn::ui::Image desk = tarn::ui::CaptureDesktop();
  RECT dr;
  GetWindowRect(dlg_, &dr);
  EXPECT_TRUE(tarn::ui::MatchesReference(
      tarn::ui::Crop(desk, RECT{dr.left, dr.top, dr.right, std::max(dr.bottom, lr.bottom)}),
      std::string(TARN_MFC_TEST_DATA) + "/screenshots/pictures_dropped.png", 0, &message))
      << message;

  // Enter closes the list, not the dialog.
  Key(VK_RETURN);
  EXPECT_EQ(List(), nullptr);
  EXPECT_TRUE(IsWindow(dlg_));
  EXPECT_EQ(Codes(), (std::vector<int>{CBN_SELCHANGE, CBN_SELCHANGE, CBN_SELCHANGE, CBN_SELCHANGE,
                                       CBN_SELENDOK, CBN_CLOSEUP}));
  for (auto [id, code] : Notes()) EXPECT_NE(id, IDOK) << "Enter pressed the default button";

  // A click in the dropped list chooses the row under it.
  SendMessageA(combo_, CB_SETCURSEL, 0, 0);
  Key(VK_F4);
  list = List();
  ASSERT_NE(list, nullptr);
  int ih = int(SendMessageA(combo_, CB_GETITEMHEIGHT, 0, 0));
  tarn::ui::MouseMove(list, 10, 1 + ih + ih / 2);
  tarn::ui::Click(list, 10, 1 + ih + ih / 2);
  Pump();
  EXPECT_EQ(Sel(), 1);
  EXPECT_EQ(List(), nullptr);
  EXPECT_EQ(Codes(), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
  EXPECT_EQ(GetFocus(), combo_);

  // Escape closes it, leaving the dialog open; so does the focus leaving the box.
  Key(VK_F4);
  Key(VK_ESCAPE);
  EXPECT_EQ(List(), nullptr);
  EXPECT_TRUE(IsWindow(dlg_));
  EXPECT_EQ(Codes(), (std::vector<int>{CBN_DROPDOWN, CBN_SELENDCANCEL, CBN_CLOSEUP}));
  Key(VK_F4);
  SetFocus(GetDlgItem(dlg_, IDOK));
  Pump();
  EXPECT_EQ(List(), nullptr);
  // Destroying the dialog with the list down takes the list too.
  SetFocus(combo_);
  Key(VK_F4);
  ASSERT_NE(List(), nullptr);
  DestroyWindow(dlg_);
  EXPECT_EQ(List(), nullptr);
}

}  // namespace
