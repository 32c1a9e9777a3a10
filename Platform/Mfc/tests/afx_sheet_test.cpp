// Property sheets: pages made on their first showing, in the order shown;
// a page that takes the focus back when its field is left holds OK off and
// nothing is committed; Cancel keeps the values; a sheet can take OK itself.
#include <afxdlgs.h>

#include "data/test_resource.h"
#include "ui_fixture.h"

namespace {

// The one event list that pages and sheets in this file append to, as "tag:event" in call order.
// The function-local static lives for the whole program, so entries left from one test would show
// up in the next unless the list is cleared.
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

// What the sheet edits; pages commit to it on OK only.
struct Settings {
  // These defaults are also the expected values after Cancel, so changing one means changing the
  // checks that compare with "clip", 10 and 1.
  CString name = "clip";
  int first_frame = 10;
  int audio = 1;
};

// Base of the three pages: it logs each framework callback under the page's tag, so a test can
// check the order of creation, activation and closing by comparing strings.
class Page : public CPropertyPage {
 public:
  Page(UINT id, const char* tag) : CPropertyPage(id), tag_(tag) {}
  BOOL OnInitDialog() override {
    // Logged before the base call, so the entry comes ahead of whatever the base's initialisation
    // sets off, such as the first data exchange.
    Log().push_back(tag_ + ":init");
    return CPropertyPage::OnInitDialog();
  }
  BOOL OnSetActive() override {
    Log().push_back(tag_ + ":set-active");
    // TRUE accepts the activation.
    return TRUE;
  }
  BOOL OnKillActive() override {
    Log().push_back(tag_ + ":kill-active");
    // The base version runs UpdateData(TRUE), which calls DoDataExchange to copy the controls into
    // the members. A failed validation makes it return FALSE, and the page then refuses to be
    // left.
    return CPropertyPage::OnKillActive();
  }
  void OnCancel() override { Log().push_back(tag_ + ":cancel"); }

 protected:
  std::string tag_;
};

class GeneralPage : public Page {
 public:
  // The page edits its own copy of the name. The shared Settings object is written in OnOK alone,
  // which is why leaving the page and then cancelling changes nothing.
  explicit GeneralPage(Settings* s) : Page(IDD_PAGE_GENERAL, "general"), name(s->name), s_(s) {}
  CString name;
  // Runs in both directions: member to field when the page is made, field to member when the page
  // is left or OK is pressed.
  void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, IDC_NAME, name); }
  void OnOK() override {
    Log().push_back("general:ok");
    s_->name = name;
  }

 private:
  Settings* s_;
};

// The first frame must lie in 0..100: leaving the field with another value
// says so and takes the focus back; leaving the page is refused.
class RangePage : public Page {
 public:
  // Takes its starting value from the settings; s must outlive the page, which keeps the pointer
  // for OnOK.
  explicit RangePage(Settings* s) : Page(IDD_PAGE_RANGE, "range"), first(s->first_frame), s_(s) {}
  int first;
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, IDC_FRAMES, first);
    // Must follow the DDX call for the same field, since a failed check puts the focus on the
    // control exchanged last. When saving, 500 brings up the range message and aborts the
    // exchange, so OnKillActive returns FALSE.
    DDV_MinMaxInt(dx, first, 0, 100);
  }
  // Runs on EN_KILLFOCUS and reads the field directly, not through the data exchange, so member
  // first is left alone. With "500" the text parses but v > 100, so the event is logged and the
  // focus returns; with "42" it returns early.
  afx_msg void OnFirstKillFocus() {
    BOOL ok = FALSE;
    // The final TRUE reads the text as signed, so "-5" arrives as -5 and fails the lower bound.
    // Text that is no number leaves ok FALSE and is treated like a value out of range.
    int v = int(GetDlgItemInt(m_hWnd, IDC_FRAMES, &ok, TRUE));
    if (ok && v >= 0 && v <= 100) return;
    Log().push_back("range:focus-back");
    GetDlgItem(IDC_FRAMES)->SetFocus();
  }
  void OnOK() override {
    Log().push_back("range:ok");
    s_->first_frame = first;
  }
  DECLARE_MESSAGE_MAP()

 private:
  Settings* s_;
};
// Naming Page as the base sends messages without an entry here on to the maps it inherits from
// CPropertyPage.
BEGIN_MESSAGE_MAP(RangePage, Page)
ON_EN_KILLFOCUS(IDC_FRAMES, OnFirstKillFocus)
END_MESSAGE_MAP()

class AudioPage : public Page {
 public:
  explicit AudioPage(Settings* s) : Page(IDD_PAGE_AUDIO, "audio"), audio(s->audio), s_(s) {}
  int audio;
  void DoDataExchange(CDataExchange* dx) override { DDX_Check(dx, IDC_AUDIO, audio); }
  void OnOK() override {
    Log().push_back("audio:ok");
    s_->audio = audio;
  }

 private:
  Settings* s_;
};

// Owns its pages by value while the MFC base keeps pointers to them, so the pages live exactly as
// long as the sheet object.
class Sheet : public CPropertySheet {
 public:
  // The order of the AddPage calls fixes the indexes the tests use: 0 general, 1 range, 2 audio.
  explicit Sheet(Settings* s) : CPropertySheet("Capture settings"), general(s), range(s), audio(s) {
    AddPage(&general);
    AddPage(&range);
    AddPage(&audio);
  }
  bool take_ok = false;
  // The low word of w is the control's id. Returning TRUE marks the command as handled, so the
  // base never sees OK: no page's OnOK runs and the sheet stays open.
  BOOL OnCommand(WPARAM w, LPARAM l) override {
    if (take_ok && LOWORD(w) == IDOK) {
      Log().push_back("sheet:ok-taken");
      return TRUE;
    }
    return CPropertySheet::OnCommand(w, l);
  }
  GeneralPage general;
  RangePage range;
  AudioPage audio;
};

class SheetTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    Log().clear();
  }
};

TEST_F(SheetTest, PagesAreMadeWhenFirstShownInThatOrder) {
  Settings s;
  Sheet sheet(&s);
  std::vector<int> active;
  // The responder plays the user while DoModal is running: it acts on the open sheet, and the
  // value it returns is the button that answers it.
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    EXPECT_EQ(b.caption, "Capture settings");
    active.push_back(sheet.GetActiveIndex());
    // Jumps from page 0 straight to page 2, passing over the range page so that it has no reason
    // to be made.
    EXPECT_TRUE(sheet.SetActivePage(2));
    active.push_back(sheet.GetActiveIndex());
    EXPECT_TRUE(sheet.SetActivePage(&sheet.general));
    active.push_back(sheet.GetActiveIndex());
    return IDCANCEL;
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_EQ(active, (std::vector<int>{0, 2, 0}));
  // The general page is initialised once although it is shown twice, and Cancel reaches both made
  // pages, including the audio page that is hidden by then.
  EXPECT_EQ(Log(), (std::vector<std::string>{"general:init", "general:set-active", "general:kill-active",
                                             "audio:init", "audio:set-active", "audio:kill-active",
                                             "general:set-active", "general:cancel", "audio:cancel"}))
      << "the range page was never shown, so never made";
}

TEST_F(SheetTest, AFieldTakingTheFocusBackHoldsOkOffAndCancelKeepsTheValues) {
  Settings s;
  Sheet sheet(&s);
  std::vector<std::string> boxes;
  HWND field = nullptr, focus_after = nullptr;
  bool open_after_ok = false;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    // A call without a window is a message box, here the one raised by the range check. Its text
    // is kept for the comparison below and the box is answered with OK.
    if (!b.window) {
      boxes.push_back(b.text);
      return IDOK;
    }
    if (b.round == 0) {
      SetDlgItemTextA(sheet.general.m_hWnd, IDC_NAME, "changed");
      // Leaving the general page moves "changed" into its name member. Settings must still hold
      // "clip" at the end, as no OnOK has run.
      EXPECT_TRUE(sheet.SetActivePage(1));
      field = GetDlgItem(sheet.range.m_hWnd, IDC_FRAMES);
      SetFocus(field);
      SetWindowTextA(field, "500");
      // The user clicks OK: the field loses the focus and takes it back.
      RECT r;
      HWND ok = GetDlgItem(b.window, IDOK);
      GetClientRect(ok, &r);
      tarn::ui::Click(ok, r.right / 2, r.bottom / 2);
      // The click above was the answer, so this returns something that is neither IDOK nor
      // IDCANCEL. The sheet stays open and the responder is asked again, with a later round.
      return 0x7777;
    }
    open_after_ok = IsWindowVisible(b.window);
    focus_after = GetFocus();
    return IDCANCEL;
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_TRUE(open_after_ok) << "OK was refused";
  EXPECT_EQ(focus_after, field);
  // Exactly one box is expected: the focus handler shows none itself, and the text is MFC's
  // message for DDV_MinMaxInt.
  EXPECT_EQ(boxes, std::vector<std::string>{"Please enter an integer between 0 and 100."});
  // Searching for ":ok" covers the commit entry of whichever page might have written one.
  for (const std::string& e : Log()) EXPECT_EQ(e.find(":ok"), std::string::npos) << e << " committed";
  EXPECT_NE(std::find(Log().begin(), Log().end(), "range:focus-back"), Log().end());
  EXPECT_EQ(s.name, "clip");
  EXPECT_EQ(s.first_frame, 10);
  EXPECT_EQ(s.audio, 1);
}

TEST_F(SheetTest, OkCommitsTheMadePagesUnlessTheSheetTakesIt) {
  for (bool take : {true, false}) {
    SCOPED_TRACE(take);
    // SetUp runs once for the test, not once per pass, so the log has to be emptied here as well.
    Log().clear();
    Settings s;
    Sheet sheet(&s);
    sheet.take_ok = take;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      if (b.round == 0) {
        SetDlgItemTextA(sheet.general.m_hWnd, IDC_NAME, "reel 9");
        // Leaving the general page stores "reel 9" in its member; the range page is still showing
        // when OK is pressed.
        sheet.SetActivePage(1);
        SetDlgItemTextA(sheet.range.m_hWnd, IDC_FRAMES, "42");
        return IDOK;
      }
      return IDCANCEL;  // the sheet took OK: still open
    });
    INT_PTR r = sheet.DoModal();
    // With take set, the first answer, IDOK, is swallowed by Sheet::OnCommand, so the responder is
    // asked a second time and its IDCANCEL becomes the result. Without it, IDOK closes the sheet
    // in the first round.
    if (take) {
      EXPECT_EQ(r, IDCANCEL);
      EXPECT_EQ(Log().front(), "general:init");
      EXPECT_NE(std::find(Log().begin(), Log().end(), "sheet:ok-taken"), Log().end());
      EXPECT_EQ(s.first_frame, 10);
    } else {
      EXPECT_EQ(r, IDOK);
      EXPECT_EQ(s.name, "reel 9");
      EXPECT_EQ(s.first_frame, 42);
      EXPECT_EQ(std::find(Log().begin(), Log().end(), "audio:ok"), Log().end())
          << "never made, never committed";
    }
  }
}

// Tab and Shift+Tab walk the shown page's controls as if they were the
// sheet's, then the sheet's buttons (Apply, disabled, is passed over);
// hidden pages' controls are never reached.
TEST_F(SheetTest, TabWalksTheShownPageThenTheButtons) {
  Settings s;
  Sheet sheet(&s);
  struct Case {
    int page;
    bool back;
    std::vector<std::string> want;  // focus after each Tab, by control
  };
  // Each walk starts on the page's field. Forwards from page 0 the focus goes to OK, Cancel, back
  // round to the field, then OK again; with Shift held the same ring is walked the other way.
  const std::vector<Case> cases = {
      {0, false, {"ok", "cancel", "page", "ok"}},
      {0, true, {"cancel", "ok", "page", "cancel"}},
      {2, false, {"ok", "cancel", "page"}},
      {2, true, {"cancel", "ok", "page"}},
  };
  std::vector<std::vector<std::string>> got;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (!b.window) return IDOK;
    for (const Case& c : cases) {
      sheet.SetActivePage(c.page);
      CPropertyPage* page = sheet.GetActivePage();
      HWND first = GetDlgItem(page->m_hWnd, c.page == 0 ? IDC_NAME : IDC_AUDIO);
      SetFocus(first);
      std::vector<std::string> seen;
      for (size_t k = 0; k < c.want.size(); ++k) {
        if (c.back) tarn::ui::KeyDown(VK_SHIFT);
        tarn::ui::PressKeys({VK_TAB});
        if (c.back) tarn::ui::KeyUp(VK_SHIFT);
        // IsDialogMessageW is what turns Tab into a move of the focus, so the queued messages have
        // to pass through it with the sheet as the dialog.
        tarn::ui::PumpUntilIdle([&](MSG& m) { return IsDialogMessageW(b.window, &m) != FALSE; });
        HWND f = GetFocus();
        // The field itself is tested before IsChild, because it is a child of the page too and
        // would otherwise be reported as "page-other".
        seen.push_back(f == first                            ? "page"
                       : f == GetDlgItem(b.window, IDOK)     ? "ok"
                       : f == GetDlgItem(b.window, IDCANCEL) ? "cancel"
                       : IsChild(page->m_hWnd, f)            ? "page-other"
                                                             : "elsewhere");
      }
      got.push_back(seen);
    }
    return IDCANCEL;
  });
  sheet.DoModal();
  // Must stop the test on a mismatch, since the loop below indexes got by case number.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << "case " << i;
}

}  // namespace

// A sheet's own initialisation runs once its start page is made and before
// it shows: pages it activates there are made, and the last one stays shown.
TEST_F(SheetTest, TheSheetsInitialisationMayShowOtherPages) {
  class InitSheet : public Sheet {
   public:
    using Sheet::Sheet;
    BOOL OnInitDialog() override {
      Log().push_back("sheet:init");
      // Two activations in a row: the audio page is made and left again, then the range page is
      // made and stays current, which gives index 1 below.
      SetActivePage(2);
      SetActivePage(1);
      return TRUE;
    }
  };
  Settings s;
  InitSheet sheet(&s);
  int active = -1;
  bool visible_at_init = true;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    active = sheet.GetActiveIndex();
    visible_at_init = IsWindowVisible(b.window) != FALSE;
    return IDCANCEL;
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_EQ(active, 1);
  EXPECT_TRUE(visible_at_init);
  const std::vector<std::string> want = {"general:init",        "general:set-active", "sheet:init",
                                         "general:kill-active", "audio:init",         "audio:set-active",
                                         "audio:kill-active",   "range:init",         "range:set-active"};
  // Compares just the nine entries of the start-up; those written while the sheet is cancelled
  // come after them.
  EXPECT_EQ(std::vector<std::string>(Log().begin(), Log().begin() + long(want.size())), want);
}
