// The standard controls' own behaviour: an edit field's typing, selection
// and styles with its notifications; buttons' checks, radio groups and
// owner drawing; combo boxes without strings keep their data.
#include <afxwin.h>

#include "ui_fixture.h"

namespace {

using ui_test::Rec;

// Gives each test a fresh top-level parent whose messages the recorder collects; controls are made
// as its children, so their notifications can be read back through Notes().
class ControlsTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    parent_ = Top("parent", 0, 0, 400, 300);
  }
  // A child window's id travels in the menu parameter of CreateWindowEx, hence the cast. The id
  // comes back in the low word of WM_COMMAND, which is how Notes() tells the controls apart.
  HWND Make(const char* cls, const char* text, DWORD style, int id, int x = 10, int y = 10, int w = 120,
            int h = 20) {
    return CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent_,
                           reinterpret_cast<HMENU>(INT_PTR(id)), nullptr, nullptr);
  }
  // The parent's WM_COMMAND notifications: (id, code).
  std::vector<std::pair<int, int>> Notes() {
    std::vector<std::pair<int, int>> out;
    for (auto& e : Rec().Take())
      if (e.msg == WM_COMMAND && e.window == "parent") out.push_back({LOWORD(e.wparam), HIWORD(e.wparam)});
    return out;
  }
  std::string Text(HWND h) {
    // Zero-filled, so a window without text gives an empty string; longer text is cut at 127
    // characters.
    char buf[128] = {};
    GetWindowTextA(h, buf, sizeof buf);
    return buf;
  }
  void Type(const char* s) {
    // Sends WM_CHAR straight to the window with the focus, without key messages or translation.
    // The control under test must therefore have the focus first.
    for (; *s; ++s) SendMessageA(GetFocus(), WM_CHAR, WPARAM(*s), 1);
  }
  HWND parent_ = nullptr;
};

// Each row sets a start text and selection, types, then compares the text and the number of
// EN_CHANGE notifications. For the number field, "3a4" after "12" gives "1234" and two changes, as
// the refused letter reports none.
TEST_F(ControlsTest, EditTypingFollowsItsStyles) {
  struct Case {
    const char* what;
    DWORD style;
    const char* start;
    int sel_from, sel_to;
    const char* typed;
    const char* text;
    int changes;
  } cases[] = {
      {"typing replaces the selection", 0, "reel 12", 5, 7, "7", "reel 7", 1},
      {"typing at the caret", 0, "ab", 1, 1, "xy", "axyb", 2},
      {"backspace deletes before the caret", 0, "abc", 3, 3, "\b", "ab", 1},
      {"backspace deletes the selection", 0, "abcd", 1, 3, "\b", "ad", 1},
      {"a number field refuses letters", ES_NUMBER, "12", 2, 2, "3a4", "1234", 2},
      {"a read-only field takes nothing", ES_READONLY, "fixed", 0, 5, "x\b", "fixed", 0},
      {"upper case", ES_UPPERCASE, "", 0, 0, "ab", "AB", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND e = Make("Edit", c.start, c.style | ES_AUTOHSCROLL, 100);
    SetFocus(e);
    SendMessageA(e, EM_SETSEL, WPARAM(c.sel_from), LPARAM(c.sel_to));
    // Forgets the messages caused by creating, focusing and selecting, so that what is counted
    // comes from the typing.
    Rec().Clear();
    Type(c.typed);
    EXPECT_EQ(Text(e), c.text);
    int changes = 0;
    for (auto [id, code] : Notes()) changes += id == 100 && code == EN_CHANGE;
    EXPECT_EQ(changes, c.changes);
    // The next row makes its edit field with the same id at the same place, so this one has to go
    // first.
    DestroyWindow(e);
  }
}

TEST_F(ControlsTest, EditCaretSelectionAndFocusNotifications) {
  HWND e = Make("Edit", "one two", ES_AUTOHSCROLL, 100);
  HWND other = Make("Button", "b", BS_PUSHBUTTON, 101, 10, 40);
  Rec().Clear();
  SetFocus(e);
  // EM_GETSEL reports the lower end first, whichever end the caret is on.
  auto sel = [&] {
    DWORD a = 0, b = 0;
    SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return std::make_pair(int(a), int(b));
  };
  SendMessageA(e, EM_SETSEL, 0, -1);
  EXPECT_EQ(sel(), std::make_pair(0, 7)) << "-1 selects to the end";
  SendMessageA(e, WM_KEYDOWN, VK_END, 0);
  EXPECT_EQ(sel(), std::make_pair(7, 7));
  // Shift keeps the anchor at 7 while two Left keys move the caret to 5, giving the selection (5,
  // 7). The key state is set apart from the messages because WM_KEYDOWN itself carries no Shift
  // flag.
  tarn::ui::SetKeyDown(VK_SHIFT, true);
  SendMessageA(e, WM_KEYDOWN, VK_LEFT, 0);
  SendMessageA(e, WM_KEYDOWN, VK_LEFT, 0);
  tarn::ui::SetKeyDown(VK_SHIFT, false);
  EXPECT_EQ(sel(), std::make_pair(5, 7));
  // Removes the selected "wo" from "one two". Later, with the caret at the start and nothing
  // selected, Delete takes the single character after it, the "o".
  SendMessageA(e, WM_KEYDOWN, VK_DELETE, 0);
  EXPECT_EQ(Text(e), "one t");
  SendMessageA(e, WM_KEYDOWN, VK_HOME, 0);
  SendMessageA(e, WM_KEYDOWN, VK_DELETE, 0);
  EXPECT_EQ(Text(e), "ne t");
  SetFocus(other);
  auto notes = Notes();
  std::vector<int> codes;
  for (auto [id, code] : notes)
    if (id == 100) codes.push_back(code);
  // Two deletions give two pairs, EN_UPDATE before the redraw and EN_CHANGE after it. The caret
  // and selection moves between them send nothing.
  EXPECT_EQ(codes, (std::vector<int>{EN_SETFOCUS, EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE, EN_KILLFOCUS}));
  EXPECT_TRUE(SendMessageA(e, EM_GETMODIFY, 0, 0));
  SetWindowTextA(e, "set");
  EXPECT_FALSE(SendMessageA(e, EM_GETMODIFY, 0, 0)) << "text set by the program is not a user change";
}

TEST_F(ControlsTest, ButtonsCheckRadioGroupsAndClick) {
  HWND check = Make("Button", "c", BS_AUTOCHECKBOX | WS_TABSTOP, 200, 10, 10);
  // WS_GROUP opens a radio group that runs up to the next control with that style, so r1, r2 and
  // r3 exclude one another while r4 stands alone.
  HWND r1 = Make("Button", "r1", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 201, 10, 40);
  HWND r2 = Make("Button", "r2", BS_AUTORADIOBUTTON, 202, 10, 70);
  HWND r3 = Make("Button", "r3", BS_AUTORADIOBUTTON, 203, 10, 100);
  HWND r4 = Make("Button", "other group", BS_AUTORADIOBUTTON | WS_GROUP, 204, 10, 130);
  // Checked in advance so that each row can show that clicks in the first group leave the other
  // group's button on.
  SendMessageA(r4, BM_SETCHECK, BST_CHECKED, 0);
  tarn::ui::PumpUntilIdle();
  Rec().Clear();
  struct Click {
    HWND button;
    std::vector<UINT> checks;  // c, r1, r2, r3, other
  } clicks[] = {
      {check, {1, 0, 0, 0, 1}},
      {r2, {1, 0, 1, 0, 1}},
      {r3, {1, 0, 0, 1, 1}},
      {check, {0, 0, 0, 1, 1}},
  };
  // The state carries over from row to row: r3 takes the check from r2, and the second click on
  // the check box clears it without touching the radios.
  for (const Click& c : clicks) {
    tarn::ui::Click(c.button, 3, 3);
    tarn::ui::PumpUntilIdle();
    std::vector<UINT> now;
    for (HWND b : {check, r1, r2, r3, r4}) now.push_back(UINT(SendMessageA(b, BM_GETCHECK, 0, 0)));
    EXPECT_EQ(now, c.checks);
  }
  auto notes = Notes();
  // One notification per click: the radio button that loses its check does not report anything.
  EXPECT_EQ(notes.size(), 4u);
  for (auto [id, code] : notes) EXPECT_EQ(code, BN_CLICKED) << id;
  // CheckRadioButton sets a range; the checked automatic radio is the group's tab stop.
  EXPECT_TRUE(CheckRadioButton(parent_, 201, 203, 201));
  EXPECT_EQ(IsDlgButtonChecked(parent_, 201), UINT(BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(parent_, 203), UINT(BST_UNCHECKED));
  // The tab stop moves with the check: r3 was checked last by a click, and setting r1 takes the
  // style away from it again.
  EXPECT_TRUE(GetWindowLongA(r1, GWL_STYLE) & WS_TABSTOP);
  EXPECT_FALSE(GetWindowLongA(r3, GWL_STYLE) & WS_TABSTOP);
  // Released outside the button: no click.
  Rec().Clear();
  // The press lands on the check box but the release is over the parent's empty area, so the press
  // is abandoned.
  tarn::ui::MouseDown(check, 3, 3);
  tarn::ui::MouseUp(parent_, 300, 250);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(Notes().empty());
}

// A push button's text stands at the side its alignment style names.
TEST_F(ControlsTest, PushButtonTextFollowsItsAlignment) {
  struct Case {
    DWORD align;
    int first;  // leftmost text column, 0 when it is not checked
  } cases[] = {{BS_LEFT, 0}, {0, 0}, {BS_CENTER, 0}, {BS_RIGHT, 0}};
  int id = 300;
  for (Case& c : cases) {
    HWND b = Make("Button", "Ab", BS_PUSHBUTTON | c.align, id++, 10, 10, 160, 24);
    tarn::ui::PumpUntilIdle();
    tarn::ui::Image shot = tarn::ui::CaptureClient(b);
    // Taken near the top edge in the middle of the button, above the text, as the background to
    // compare with.
    const uint32_t face = shot.At(80, 3);
    c.first = -1;
    // Scans column by column from the left, inside the border, and stops at the first column
    // holding a pixel unlike the face. That column is stored in the case itself, hence the
    // non-const reference.
    for (int x = 3; x < shot.width - 3 && c.first < 0; ++x)
      for (int y = 4; y < shot.height - 4; ++y)
        if (shot.At(x, y) != face) {
          c.first = x;
          break;
        }
    DestroyWindow(b);
  }
  // The button is 160 wide, so left-aligned text starts within the first few columns, centred text
  // a little before column 80 and right-aligned text close to the far edge.
  EXPECT_LT(cases[0].first, 10) << "left";
  EXPECT_GT(cases[1].first, 60) << "centred by default";
  EXPECT_EQ(cases[2].first, cases[1].first);
  EXPECT_GT(cases[3].first, 130) << "right";
}

TEST_F(ControlsTest, OwnerDrawnButtonAsksItsParent) {
  std::vector<DRAWITEMSTRUCT> draws;
  Rec().handlers[WM_DRAWITEM] = [&](HWND, WPARAM, LPARAM l) -> LRESULT {
    // Copies the structure, since the pointer in lParam is good only while the message is being
    // handled.
    draws.push_back(*reinterpret_cast<DRAWITEMSTRUCT*>(l));
    return TRUE;
  };
  HWND b = Make("Button", "od", BS_OWNERDRAW, 300, 20, 30, 80, 24);
  // Focused before the queue is pumped, so that the last recorded drawing carries the focus state.
  SetFocus(b);
  tarn::ui::PumpUntilIdle();
  ASSERT_FALSE(draws.empty());
  // A reference into the vector: it must not be used after EnableWindow below, because a further
  // drawing may move the elements. The last check therefore calls back() again.
  const DRAWITEMSTRUCT& d = draws.back();
  EXPECT_EQ(d.CtlType, UINT(ODT_BUTTON));
  EXPECT_EQ(d.CtlID, 300u);
  EXPECT_EQ(d.hwndItem, b);
  EXPECT_TRUE(d.itemState & ODS_FOCUS);
  EXPECT_EQ(d.rcItem.right - d.rcItem.left, 80);
  EXPECT_EQ(d.rcItem.bottom - d.rcItem.top, 24);
  EnableWindow(b, FALSE);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(draws.back().itemState & ODS_DISABLED);
}

TEST_F(ControlsTest, ComboBoxesKeepItemsAndData) {
  HWND owner = Make("ComboBox", "", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED, 400, 10, 10, 150, 100);
  HWND strings = Make("ComboBox", "", CBS_DROPDOWNLIST | CBS_SORT, 401, 10, 50, 150, 100);
  // Without CBS_HASSTRINGS an owner-drawn box keeps the values as data.
  EXPECT_EQ(SendMessageA(owner, CB_ADDSTRING, 0, 0x51), 0);
  EXPECT_EQ(SendMessageA(owner, CB_ADDSTRING, 0, 0x52), 1);
  EXPECT_EQ(SendMessageA(owner, CB_GETITEMDATA, 1, 0), 0x52);
  // With no strings to compare, the search matches the item data itself, so 0x52 is found at index
  // 1.
  EXPECT_EQ(SendMessageA(owner, CB_FINDSTRINGEXACT, WPARAM(-1), 0x52), 1);
  for (const char* s : {"PAL", "HD 1080i", "NTSC"})
    SendMessageA(strings, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  char buf[32] = {};
  SendMessageA(strings, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(buf));
  EXPECT_STREQ(buf, "HD 1080i") << "sorted";
  // Matches a prefix without regard to case: in the sorted list HD 1080i, NTSC, PAL, "nt" finds
  // index 1.
  EXPECT_EQ(SendMessageA(strings, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>("nt")), 1);
  EXPECT_EQ(SendMessageA(strings, CB_GETCURSEL, 0, 0), 1);
  // An index past the three items fails and also clears the selection, which the next line sees as
  // -1.
  EXPECT_EQ(SendMessageA(strings, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(strings, CB_GETCURSEL, 0, 0), -1);
  EXPECT_EQ(SendMessageA(strings, CB_GETITEMDATA, 9, 0), CB_ERR);
  // The user's choice is told; the program's is not.
  SendMessageA(strings, CB_SETCURSEL, 0, 0);
  SetFocus(strings);
  Rec().Clear();
  // Moves the choice from index 0 to 1 as a user would. The recorder was cleared after the
  // program's own CB_SETCURSEL, so the notification found below belongs to this key.
  SendMessageA(strings, WM_KEYDOWN, VK_DOWN, 0);
  auto notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), std::make_pair(401, int(CBN_SELCHANGE))), notes.end());
  EXPECT_EQ(SendMessageA(strings, CB_GETCURSEL, 0, 0), 1);
}

}  // namespace
