// Input: mouse hit-testing and double clicks on the virtual clock, the wheel,
// context menus, the simulated keyboard, the main window's accelerator table,
// keys reaching the focus untranslated, display keys through the layout,
// popup and system menus.
#include <X11/keysym.h>

#include "data/test_resource.h"
#include "ui_fixture.h"

using namespace ui_test;
using tarn::clock::kNsPerMs;

namespace {

// Keeps the events of one message in recorded order, so index 0 is the first one delivered. It
// returns copies, which lets a test filter the same list several times by different messages.
std::vector<Event> Of(const std::vector<Event>& events, UINT msg) {
  std::vector<Event> out;
  for (auto& e : events)
    if (e.msg == msg) out.push_back(e);
  return out;
}

}  // namespace

// The click point is given in the client area of top, and the window found there must get it in
// its own coordinates. Since inner starts at 50,50 inside right, which starts at x 100, the point
// 160,60 becomes 160-150, 60-50 = 10,10. The point 170,70 lies just past the far edges of inner
// and falls to right as 70,70.
TEST_F(UiTest, ClicksReachTheChildUnderThePointInItsCoordinates) {
  HWND top = Top("top", 100, 50, 300, 200);
  Child(top, "left", 1, 0, 0, 100, 200);
  HWND right = Child(top, "right", 2, 100, 0, 200, 200);
  Child(right, "inner", 3, 50, 50, 20, 20);
  tarn::ui::PumpUntilIdle();
  // The points 99,199 and 100,0 check both sides of the border between left and right: x 99 is the
  // last column of left, x 100 the first of right.
  struct Case {
    int x, y;
    const char* window;
    int cx, cy;
  } cases[] = {
      {10, 10, "left", 10, 10},   {99, 199, "left", 99, 199}, {100, 0, "right", 0, 0},
      {160, 60, "inner", 10, 10}, {170, 70, "right", 70, 70}, {299, 199, "right", 199, 199},
  };
  for (const Case& c : cases) {
    Rec().Clear();
    tarn::ui::Click(top, c.x, c.y);
    tarn::ui::PumpUntilIdle();
    auto downs = Of(Rec().Take(), WM_LBUTTONDOWN);
    ASSERT_EQ(downs.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(downs[0].window, c.window) << c.x << "," << c.y;
    EXPECT_EQ(GET_X_LPARAM(downs[0].lparam), c.cx);
    EXPECT_EQ(GET_Y_LPARAM(downs[0].lparam), c.cy);
    EXPECT_TRUE(downs[0].wparam & MK_LBUTTON);
    // The virtual clock moves only when told to, so without this step the clicks of successive
    // cases could share one moment. 1000 ms is well past the 500 ms that the double click test
    // still accepts.
    tarn::clock::Advance(1000 * kNsPerMs);  // no double clicks here
  }
}

TEST_F(UiTest, DoubleClicksNeedTheClassStyleAndTheDoubleClickTime) {
  // Static, so the class is registered once per process: a second RegisterClassA with the same
  // name would fail if the test ran again. The zeroed WNDCLASSA has no CS_DBLCLKS, and that is
  // what sets no_dbl apart from dbl.
  static bool plain = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "UiTestPlain";
    return RegisterClassA(&wc) != 0;
  }();
  ASSERT_TRUE(plain);
  HWND top = Top("top", 0, 0, 200, 100);
  HWND dbl = Child(top, "dbl", 1, 0, 0, 100, 100);
  // For a WS_CHILD window the menu argument carries the child's id, here 2.
  HWND no_dbl = CreateWindowExA(0, "UiTestPlain", "plain", WS_CHILD | WS_VISIBLE, 100, 0, 100, 100, top,
                                reinterpret_cast<HMENU>(2), nullptr, nullptr);
  tarn::ui::PumpUntilIdle();
  // The limits are inclusive in time: 500 ms between clicks still makes a double click and 501 ms
  // does not. Moving 5 pixels sideways breaks the pair even at 100 ms, and a window whose class
  // lacks the style gets plain clicks however fast they come.
  struct Case {
    HWND hwnd;
    int64_t gap_ms;
    int dx;
    bool expect_double;
  } cases[] = {
      {dbl, 100, 0, true},  {dbl, 500, 0, true},     {dbl, 501, 0, false},
      {dbl, 100, 5, false}, {no_dbl, 100, 0, false},
  };
  for (const Case& c : cases) {
    // Two seconds separate the cases, so the first click of one cannot pair with the last click of
    // the one before.
    tarn::clock::Advance(2000 * kNsPerMs);
    Rec().Clear();
    tarn::ui::Click(c.hwnd, 10, 10);
    tarn::clock::Advance(c.gap_ms * kNsPerMs);
    tarn::ui::Click(c.hwnd, 10 + c.dx, 10);
    tarn::ui::PumpUntilIdle();
    auto events = Rec().Take();
    EXPECT_EQ(Of(events, WM_LBUTTONDBLCLK).size(), c.expect_double ? 1u : 0u)
        << c.gap_ms << " ms, dx " << c.dx;
    // The double click message replaces the second button-down instead of joining it. A pair gives
    // one WM_LBUTTONDOWN and one WM_LBUTTONDBLCLK, two separate clicks give two WM_LBUTTONDOWN and
    // no double click.
    EXPECT_EQ(Of(events, WM_LBUTTONDOWN).size(), c.expect_double ? 1u : 2u);
  }
}

TEST_F(UiTest, WheelGoesToTheFocusAndRightClicksAskForAContextMenu) {
  HWND top = Top("top", 0, 0, 200, 100);
  HWND a = Child(top, "a", 1, 0, 0, 100, 100);
  HWND b = Child(top, "b", 2, 100, 0, 100, 100);
  SetFocus(a);
  tarn::ui::PumpUntilIdle();
  Rec().Clear();
  // The wheel turns over b while a has the focus, so the two possible targets differ and the
  // window name below tells which one was chosen.
  tarn::ui::Wheel(b, 5, 5, -WHEEL_DELTA);
  tarn::ui::PumpUntilIdle();
  auto wheel = Of(Rec().Take(), WM_MOUSEWHEEL);
  // At least one, not exactly one: default handling passes an unhandled wheel message on to the
  // parent, so top may record it as well. Only the first receiver matters here.
  ASSERT_GE(wheel.size(), 1u);
  EXPECT_EQ(wheel[0].window, "a");
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wparam), -WHEEL_DELTA);

  // Unhandled by b, the context menu request passes to its parent, in screen
  // coordinates.
  tarn::ui::Click(b, 20, 30, tarn::ui::Button::Right);
  tarn::ui::PumpUntilIdle();
  auto menus = Of(Rec().Take(), WM_CONTEXTMENU);
  // The order shows the path: b is asked first, then top. The wparam stays b on the second
  // message, so the parent can still tell which child was clicked.
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[0].window, "b");
  EXPECT_EQ(menus[1].window, "top");
  EXPECT_EQ(reinterpret_cast<HWND>(menus[1].wparam), b);
  // The expected point is derived through b, whose 20,30 is 120,30 in the client area of top, and
  // then converted to the screen. A lparam left in client coordinates of b would not match.
  POINT p{20, 30};
  ClientToScreen(b, &p);
  EXPECT_EQ(GET_X_LPARAM(menus[0].lparam), p.x);
  EXPECT_EQ(GET_Y_LPARAM(menus[0].lparam), p.y);
}

// The high bit of a key state means held down, the low bit is the toggle. No pump runs in this
// test, so SetKeyDown has to take effect at once, for GetKeyState as well as GetAsyncKeyState.
TEST_F(UiTest, KeyStateFollowsTheSimulatedKeyboard) {
  EXPECT_EQ(GetKeyState(VK_SHIFT) & 0x8000, 0);
  tarn::ui::SetKeyDown(VK_SHIFT, true);
  EXPECT_NE(GetKeyState(VK_SHIFT) & 0x8000, 0);
  EXPECT_NE(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
  tarn::ui::SetKeyDown(VK_SHIFT, false);
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
  // Remembers the toggle bit as found instead of assuming Caps Lock is off, so the check holds
  // from either starting state.
  SHORT caps = GetKeyState(VK_CAPITAL) & 1;
  tarn::ui::SetKeyDown(VK_CAPITAL, true);
  tarn::ui::SetKeyDown(VK_CAPITAL, false);
  EXPECT_NE(GetKeyState(VK_CAPITAL) & 1, caps) << "a press toggles";
  // A second press puts the toggle back where it was, since the keyboard state could otherwise
  // carry over and turn the letters of later tests into capitals.
  tarn::ui::SetKeyDown(VK_CAPITAL, true);
  tarn::ui::SetKeyDown(VK_CAPITAL, false);
}

// The main window's accelerator table, as the resource script compiles it.
struct AccelCase {
  // In the order they are pressed, modifiers first; the test releases them in reverse.
  std::vector<int> keys;
  WORD command;
};
// Several chords may share a command, as Shift+Delete and Ctrl+X both give 57635. The reverse
// matters too: V alone is 32838 but Ctrl+V is 57637, so an entry must match on its modifiers and
// not on the key alone.
static const std::vector<AccelCase> kMainAccelerators = {
    {{VK_DELETE}, 33288},
    {{VK_SHIFT, VK_DELETE}, 57635},
    {{VK_CONTROL, 'X'}, 57635},
    {{VK_CONTROL, 'C'}, 57634},
    {{VK_CONTROL, VK_INSERT}, 57634},
    {{VK_CONTROL, 'V'}, 57637},
    {{VK_SHIFT, VK_INSERT}, 57637},
    {{VK_MENU, VK_BACK}, 57643},
    {{VK_CONTROL, 'Z'}, 57643},
    {{VK_F2}, 33293},
    {{VK_F3}, 33294},
    {{VK_F4}, 32864},
    {{VK_F5}, 32865},
    {{VK_F6}, 57680},
    {{VK_SHIFT, VK_F6}, 57681},
    {{VK_CONTROL, 'G'}, 32920},
    {{VK_CONTROL, '1'}, 32834},
    {{VK_CONTROL, '3'}, 32835},
    {{VK_CONTROL, '5'}, 32836},
    {{VK_CONTROL, '7'}, 32837},
    {{VK_CONTROL, 'I'}, 32824},
    {{VK_CONTROL, 'M'}, 32866},
    {{VK_CONTROL, 'W'}, 32867},
    {{VK_CONTROL, 'P'}, 32818},
    {{VK_CONTROL, VK_RETURN}, 32821},
    {{VK_SPACE}, 32820},
    {{VK_CONTROL, VK_LEFT}, 32823},
    {{VK_CONTROL, VK_RIGHT}, 32822},
    {{'I'}, 32816},
    {{'O'}, 32817},
    {{'L'}, 32914},
    {{'V'}, 32838},
};

TEST_F(UiTest, MainAcceleratorTableSendsItsCommands) {
  // This count and the one read from the loaded table are pinned to the same number, so an entry
  // added to the resource or to the list alone fails here rather than going untested. With a null
  // buffer CopyAcceleratorTableA only returns the number of entries.
  ASSERT_EQ(kMainAccelerators.size(), 32u);
  HACCEL accel = LoadAcceleratorsA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_ACCELERATORS));
  ASSERT_TRUE(accel);
  EXPECT_EQ(CopyAcceleratorTableA(accel, nullptr, 0), 32);
  HWND main = Top("main", 0, 0, 300, 200);
  // The focus sits on a child, so the key messages are addressed to field. A command that arrives
  // at main therefore shows that the translation sends it to the window that owns the table.
  HWND field = Child(main, "field", 1, 0, 0, 100, 20);
  SetFocus(field);
  tarn::ui::PumpUntilIdle();
  // The application's loop: accelerators of the main window first.
  auto translate = [&](MSG& m) { return TranslateAcceleratorA(main, accel, &m) != 0; };
  for (const AccelCase& c : kMainAccelerators) {
    Rec().Clear();
    // The whole chord is pressed and released before the pump runs: for Shift+F6 the queue holds
    // Shift down, F6 down, F6 up, Shift up. The table can match only if the modifiers count as
    // they stood at that key, not as they stand once everything has been released.
    for (int k : c.keys) tarn::ui::KeyDown(k);
    for (auto k = c.keys.rbegin(); k != c.keys.rend(); ++k) tarn::ui::KeyUp(*k);
    // The callback returns true for a message that became a command. The check below that no
    // WM_CHAR was recorded shows that such a key is not typed into field as well, which matters
    // for plain I, O, L, V and Space.
    tarn::ui::PumpUntilIdle(translate);
    auto events = Rec().Take();
    auto commands = Of(events, WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u) << "command " << c.command;
    EXPECT_EQ(commands[0].window, "main");
    EXPECT_EQ(LOWORD(commands[0].wparam), c.command);
    EXPECT_EQ(HIWORD(commands[0].wparam), 1) << "from an accelerator";
    EXPECT_TRUE(Of(events, WM_CHAR).empty()) << "command " << c.command;
  }
  DestroyAcceleratorTable(accel);
}

TEST_F(UiTest, UntranslatedKeysReachTheFocusAsTyping) {
  HWND main = Top("main", 0, 0, 300, 200);
  HWND field = Child(main, "field", 1, 0, 0, 100, 20);
  SetFocus(field);
  tarn::ui::PumpUntilIdle();
  struct Case {
    int vkey;
    WPARAM ch;  // 0: no character
  } cases[] = {{'I', 'i'},     {'O', 'o'}, {'V', 'v'},          {'L', 'l'},          {VK_SPACE, ' '},
               {VK_DELETE, 0}, {VK_F2, 0}, {VK_OEM_MINUS, '-'}, {VK_OEM_PERIOD, '.'}};
  for (const Case& c : cases) {
    Rec().Clear();
    tarn::ui::PressKeys({c.vkey});
    tarn::ui::PumpUntilIdle();  // no accelerator table in this loop
    auto events = Rec().Take();
    auto downs = Of(events, WM_KEYDOWN);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].window, "field");
    EXPECT_EQ(downs[0].wparam, WPARAM(c.vkey));
    auto chars = Of(events, WM_CHAR);
    if (c.ch) {
      ASSERT_EQ(chars.size(), 1u) << c.vkey;
      EXPECT_EQ(chars[0].wparam, c.ch);
      EXPECT_EQ(chars[0].window, "field");
    } else {
      EXPECT_TRUE(chars.empty()) << c.vkey;
    }
    EXPECT_TRUE(Of(events, WM_COMMAND).empty());
    EXPECT_EQ(Of(events, WM_KEYUP).size(), 1u);
  }
  // Shift makes capitals.
  Rec().Clear();
  // Keys in one PressKeys call are held together, so A is typed with Shift down. Shift itself
  // makes no character, hence exactly one WM_CHAR.
  tarn::ui::PressKeys({VK_SHIFT, 'A'});
  tarn::ui::PumpUntilIdle();
  auto chars = Of(Rec().Take(), WM_CHAR);
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].wparam, WPARAM('A'));
  // Keys typed faster than they are handled: each character comes right
  // after its own key, before the keys typed after it (once it came after
  // all of them, so a field saw Enter before the text typed ahead of it).
  Rec().Clear();
  // One call per key, so that they are typed one after another rather than as a chord. Nothing is
  // pumped in between, which leaves all three waiting in the queue.
  for (int k : {int('S'), int('U'), VK_RETURN}) tarn::ui::PressKeys({k});
  tarn::ui::PumpUntilIdle();
  // Writes the sequence as text, d for a key-down and c for a character, each with its wparam. S
  // is key 83 and gives the character s, 115; Enter is 13 for both. Key-up messages are left out,
  // so they do not blur the order.
  std::string order;
  for (auto& e : Rec().Take())
    if (e.msg == WM_KEYDOWN)
      order += "d" + std::to_string(e.wparam) + " ";
    else if (e.msg == WM_CHAR)
      order += "c" + std::to_string(e.wparam) + " ";
  EXPECT_EQ(order, "d83 c115 d85 c117 d13 c13 ");
}

TEST_F(UiTest, PopupMenusAnnounceThemselvesAndSendTheChosenCommand) {
  HWND top = Top("top", 0, 0, 300, 200);
  tarn::ui::PumpUntilIdle();
  HMENU menu = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_CONTEXT));
  HMENU popup = GetSubMenu(menu, 0);
  HMENU offered = nullptr;
  bool menu_window_open = false;
  UINT choose = ID_EDIT_COPY;
  // The chooser stands in for the user while TrackPopupMenu is running. It captures locals by
  // reference: changing choose later alters the next answer, and the chooser must be removed
  // before this test returns.
  tarn::ui::SetMenuChooser([&](HMENU m) {
    offered = m;
    // Looked up inside the callback because this is the only moment the menu is open. The name
    // #32768 is the system's window class for menus.
    menu_window_open = FindWindowA("#32768", nullptr) != nullptr;
    return choose;
  });
  Rec().Clear();
  // Without TPM_RETURNCMD the result only reports success and the command goes to top as a
  // message, so the pump has to run before the events are taken.
  ASSERT_TRUE(TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_RIGHTBUTTON, 50, 60, 0, top, nullptr));
  tarn::ui::PumpUntilIdle();
  auto events = Rec().Take();
  auto init = Of(events, WM_INITMENUPOPUP);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(reinterpret_cast<HMENU>(init[0].wparam), popup);
  EXPECT_EQ(offered, popup);
  EXPECT_TRUE(menu_window_open);
  EXPECT_EQ(FindWindowA("#32768", nullptr), nullptr) << "closed after the choice";
  auto commands = Of(events, WM_COMMAND);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(LOWORD(commands[0].wparam), ID_EDIT_COPY);

  // A grayed item cannot be chosen; TPM_RETURNCMD returns instead of posting.
  choose = ID_EDIT_CUT;
  // Cleared once for both calls below, so the later check covers them together: neither the
  // refused choice nor the returned one may also send WM_COMMAND.
  Rec().Clear();
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 50, 60, 0, top, nullptr), 0);
  choose = 33288;
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 50, 60, 0, top, nullptr), 33288);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(Of(Rec().Take(), WM_COMMAND).empty());
  // Removes the callback while the locals it refers to still exist.
  tarn::ui::SetMenuChooser(nullptr);
  // Destroys popup too, since it is a submenu of menu.
  DestroyMenu(menu);
}

// A choice from the system menu arrives as WM_SYSCOMMAND instead of WM_COMMAND. Default handling
// then turns SC_CLOSE into WM_CLOSE, and WM_CLOSE into the destruction of the window, so the three
// messages must come in exactly that order.
TEST_F(UiTest, SystemMenuCloseRunsTheCloseMessage) {
  HWND top = Top("top", 0, 0, 300, 200, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU);
  tarn::ui::PumpUntilIdle();
  // FALSE asks for the window's own menu; TRUE would reset it to the default and return null.
  HMENU sys = GetSystemMenu(top, FALSE);
  ASSERT_TRUE(sys);
  tarn::ui::SetMenuChooser([](HMENU) { return UINT(SC_CLOSE); });
  Rec().Clear();
  TrackPopupMenu(sys, 0, 10, 10, 0, top, nullptr);
  tarn::ui::PumpUntilIdle();
  tarn::ui::SetMenuChooser(nullptr);
  auto order = Only(Rec().Take(), {WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY});
  std::vector<std::pair<std::string, UINT>> expected = {
      {"top", WM_SYSCOMMAND}, {"top", WM_CLOSE}, {"top", WM_DESTROY}};
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(IsWindow(top));
}

TEST_F(UiTest, TheWindowUnderTheMouseSetsItsClassCursor) {
  // Must stay above the registration, whose lambda reads this static when it fills in the class
  // cursor.
  static HCURSOR beam = LoadCursorA(nullptr, IDC_IBEAM);
  static bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "UiTestBeam";
    wc.hCursor = beam;
    return RegisterClassA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND top = Top("top", 0, 0, 200, 100);
  HWND field = CreateWindowExA(0, "UiTestBeam", "field", WS_CHILD | WS_VISIBLE, 100, 0, 100, 100, top,
                               reinterpret_cast<HMENU>(1), nullptr, nullptr);
  ASSERT_TRUE(field);
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
  // Sets a known cursor, so that unchanged has a definite meaning in the first check.
  SetCursor(arrow);
  tarn::ui::MouseMove(top, 10, 10);  // the recording class has no cursor: unchanged
  EXPECT_EQ(GetCursor(), arrow);
  // The point is in the client area of top, but x 150 lies inside field, which covers 100 to 199.
  // The cursor is checked before any pump, so the move itself has to set it.
  tarn::ui::MouseMove(top, 150, 10);
  EXPECT_EQ(GetCursor(), beam);
  // If both handles were equal, the two checks above would pass without proving that the cursor
  // changed.
  EXPECT_NE(beam, arrow);
  tarn::ui::PumpUntilIdle();
}

TEST_F(UiTest, DialogKeysMoveTheFocusAndPressButtonsUnlessAControlWantsThem) {
  // The creation order is the tab order. WS_GROUP on name and on ok starts two groups, so ok and
  // cancel form the group in which the arrow keys move.
  HWND dlg = Top("dlg", 0, 0, 300, 200);
  HWND name = Child(dlg, "name", 1044, 10, 10, 100, 20, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP);
  Child(dlg, "label", 1001, 10, 40, 100, 20, WS_CHILD | WS_VISIBLE);
  HWND notes = Child(dlg, "notes", 1042, 10, 70, 100, 40, WS_CHILD | WS_VISIBLE | WS_TABSTOP);
  Child(dlg, "off", 1003, 10, 120, 100, 20, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED);
  HWND ok = Child(dlg, "ok", IDOK, 200, 10, 60, 20, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP);
  HWND cancel = Child(dlg, "cancel", IDCANCEL, 200, 40, 60, 20, WS_CHILD | WS_VISIBLE | WS_TABSTOP);
  // Captured by reference by the DM_GETDEFID handler, so setting it before a key press changes the
  // dialog's default button for that press.
  LRESULT def_id = 0;
  // Answers for the controls what the dialog code asks before it handles a key. The wparam is the
  // virtual key in question, which lets notes claim Enter and still leave Tab to the dialog.
  Rec().handlers[WM_GETDLGCODE] = [&](HWND h, WPARAM key, LPARAM) -> LRESULT {
    if (h == name) return DLGC_WANTCHARS | DLGC_HASSETSEL;
    // A multi-line field keeps Enter for itself, not Tab.
    if (h == notes) return DLGC_WANTCHARS | (key == VK_RETURN ? DLGC_WANTALLKEYS : 0);
    if (h == ok) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
    if (h == cancel) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
    return 0;
  };
  Rec().handlers[DM_GETDEFID] = [&](HWND, WPARAM, LPARAM) -> LRESULT { return def_id; };
  auto dialog_loop = [&](MSG& m) { return IsDialogMessageA(dlg, &m) != 0; };
  SetFocus(name);
  tarn::ui::PumpUntilIdle(dialog_loop);

  // Tab skips controls without WS_TABSTOP and disabled ones, and wraps.
  struct Step {
    // The steps form a chain, each starting from the focus the last one left. From name, Tab
    // passes label to reach notes, passes the disabled off to reach ok, goes on to cancel and
    // wraps to name; Shift+Tab then goes back over the wrap to cancel.
    std::vector<int> keys;
    HWND focus;
  } tabs[] = {
      {{VK_TAB}, notes}, {{VK_TAB}, ok}, {{VK_TAB}, cancel}, {{VK_TAB}, name}, {{VK_SHIFT, VK_TAB}, cancel}};
  for (const Step& s : tabs) {
    for (int k : s.keys) tarn::ui::KeyDown(k);
    for (auto k = s.keys.rbegin(); k != s.keys.rend(); ++k) tarn::ui::KeyUp(*k);
    tarn::ui::PumpUntilIdle(dialog_loop);
    EXPECT_EQ(GetFocus(), s.focus);
  }
  // Arrows move inside the group of buttons.
  tarn::ui::PressKeys({VK_UP});
  tarn::ui::PumpUntilIdle(dialog_loop);
  EXPECT_EQ(GetFocus(), ok);

  struct Press {
    HWND focus;
    int vkey;
    // The answer to DM_GETDEFID. With 0 there is no default button and Enter falls back to IDOK.
    // MAKELONG(1002, DC_HASDEFID) names 1002 as the default, and that id comes back as the command
    // although no child here has it.
    LRESULT def;
    int command;  // 0: none, the control gets the key
  } presses[] = {
      {name, VK_RETURN, 0, IDOK},
      {name, VK_ESCAPE, 0, IDCANCEL},
      {name, VK_RETURN, MAKELONG(1002, DC_HASDEFID), 1002},
      {cancel, VK_RETURN, 0, IDCANCEL},  // a focused push button is pressed by Enter
      {notes, VK_RETURN, 0, 0},
  };
  for (const Press& p : presses) {
    SetFocus(p.focus);
    def_id = p.def;
    tarn::ui::PumpUntilIdle(dialog_loop);
    // Cleared only after the focus change has been pumped, so that the events taken below come
    // from the key press alone.
    Rec().Clear();
    tarn::ui::PressKeys({p.vkey});
    tarn::ui::PumpUntilIdle(dialog_loop);
    auto events = Rec().Take();
    std::vector<Event> commands;
    for (auto& e : events)
      if (e.msg == WM_COMMAND) commands.push_back(e);
    if (p.command) {
      ASSERT_EQ(commands.size(), 1u) << p.vkey;
      EXPECT_EQ(commands[0].window, "dlg");
      EXPECT_EQ(LOWORD(commands[0].wparam), p.command);
      EXPECT_EQ(HIWORD(commands[0].wparam), BN_CLICKED);
    } else {
      EXPECT_TRUE(commands.empty());
      // No command is not enough, because the key could have been lost. Enter must also arrive at
      // notes as the character \r.
      bool typed = false;
      for (auto& e : events)
        if (e.msg == WM_CHAR && e.window == "notes" && e.wparam == '\r') typed = true;
      EXPECT_TRUE(typed) << "the control that wants all keys gets Enter";
    }
  }
}

// Keys typed ahead of a program busy elsewhere go where the focus is when
// the program takes each of them, as the keyboard's queue hands them out: a
// Tab and the text typed after it land in the next field, not in the field
// that had the focus when they were typed (under load a dialog once got a
// name typed into its number field, refused it with a box and waited).
TEST_F(UiTest, KeysTypedAheadGoToTheFocusWhenTheyAreTaken) {
  HWND dlg = Top("dlg", 0, 0, 300, 200);
  HWND name = Child(dlg, "name", 1044, 10, 10, 100, 20, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP);
  HWND notes = Child(dlg, "notes", 1042, 10, 70, 100, 40, WS_CHILD | WS_VISIBLE | WS_TABSTOP);
  Rec().handlers[WM_GETDLGCODE] = [&](HWND h, WPARAM, LPARAM) -> LRESULT {
    // Both fields ask for characters but not for Tab, so letters are typed into them while Tab
    // still moves the focus.
    return h == name || h == notes ? DLGC_WANTCHARS | DLGC_HASSETSEL : 0;
  };
  auto dialog_loop = [&](MSG& m) { return IsDialogMessageA(dlg, &m) != 0; };
  SetFocus(name);
  tarn::ui::PumpUntilIdle(dialog_loop);
  Rec().Clear();
  // All four keys are queued while name has the focus, and only then does the pump run. Keys bound
  // to a window at typing time would all end up in name.
  for (int k : {VK_TAB, int('X'), VK_TAB, int('Y')}) tarn::ui::PressKeys({k});
  tarn::ui::PumpUntilIdle(dialog_loop);
  std::string typed;
  for (auto& e : Rec().Take())
    if (e.msg == WM_CHAR) typed += e.window + ":" + char(e.wparam) + " ";
  // The first Tab is taken in name and moves to notes, which gets x. The second Tab wraps back to
  // name, the only other tab stop, which gets y and keeps the focus.
  EXPECT_EQ(typed, "notes:x name:y ");
  EXPECT_EQ(GetFocus(), name);
}

// A key from the display: the presenter's virtual key for what the X
// keyboard mapping says of the key, and the character TranslateMessage makes
// of it with Shift, Caps Lock and Ctrl as a US layout types them.
TEST_F(UiTest, DisplayKeysTypeWhatAUsLayoutTypes) {
  HWND main = Top("main", 0, 0, 300, 200);
  tarn::ui::PumpUntilIdle();
  auto set = [](int vk, bool on) {
    if (vk == VK_CAPITAL) {
      // Caps Lock is a toggle, so it is pressed only if its state differs from the one wanted;
      // pressing it regardless would switch it off when it is already on. The release that follows
      // does not change the toggle.
      if (bool(GetKeyState(VK_CAPITAL) & 1) != on) tarn::ui::SetKeyDown(VK_CAPITAL, true);
      tarn::ui::SetKeyDown(VK_CAPITAL, false);
    } else {
      tarn::ui::SetKeyDown(vk, on);
    }
  };
  auto typed = [&](int vk, bool shift, bool caps, bool ctrl) -> int {
    set(VK_SHIFT, shift), set(VK_CAPITAL, caps), set(VK_CONTROL, ctrl);
    // The key message is built by hand, so only the translation is tested and nothing has to go
    // through the queue first. TranslateMessage reads the modifiers from the keyboard state set
    // just above.
    MSG down{main, WM_KEYDOWN, WPARAM(vk), 1, 0, {}};
    TranslateMessage(&down);
    MSG m;
    // Zero stands for no character. Removing the message keeps it from being mistaken for the
    // result of the next call.
    int ch = PeekMessageW(&m, main, WM_CHAR, WM_CHAR, PM_REMOVE) ? int(m.wParam) : 0;
    set(VK_SHIFT, false), set(VK_CAPITAL, false), set(VK_CONTROL, false);
    return ch;
  };
  // Every printable character but the letters and digits: its key's plain
  // and shifted characters, and the Windows virtual key of that key.
  struct Pair {
    char plain, shifted;
    int vk;
  } pairs[] = {
      {'`', '~', 0xC0},  {'1', '!', '1'},  {'2', '@', '2'},   {'3', '#', '3'},  {'4', '$', '4'},
      {'5', '%', '5'},   {'6', '^', '6'},  {'7', '&', '7'},   {'8', '*', '8'},  {'9', '(', '9'},
      {'0', ')', '0'},   {'-', '_', 0xBD}, {'=', '+', 0xBB},  {'[', '{', 0xDB}, {']', '}', 0xDD},
      {'\\', '|', 0xDC}, {';', ':', 0xBA}, {'\'', '"', 0xDE}, {',', '<', 0xBC}, {'.', '>', 0xBE},
      {'/', '?', 0xBF},
  };
  std::string seen;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(1, p.plain) + p.shifted);
    // Latin-1 keysyms are their characters.
    std::string shifted(1, p.shifted);
    // The key is looked up once by its plain character and once by its shifted one, and both must
    // give the same virtual key: ; and : are both 0xBA. The character is then the work of
    // TranslateMessage and the Shift state.
    EXPECT_EQ(tarn::ui::VirtualKeyOfX(p.plain, p.plain, std::string(1, p.plain)), p.vk);
    EXPECT_EQ(tarn::ui::VirtualKeyOfX(p.plain, p.shifted, shifted), p.vk);
    EXPECT_EQ(typed(p.vk, false, false, false), p.plain);
    EXPECT_EQ(typed(p.vk, true, false, false), p.shifted);
    EXPECT_EQ(typed(p.vk, true, true, false), p.shifted) << "Caps Lock turns letters only";
    seen += p.plain, seen += p.shifted;
  }
  // 21 keys with two characters each. Together they are the ten digits and the 32 punctuation
  // marks of ASCII, so a pair dropped from the table is noticed.
  EXPECT_EQ(seen.size(), 42u);

  struct Case {
    // The key's keysym without modifiers, then the one it gives with them. Both are needed on the
    // keypad: XK_KP_End as base is 0x61 when the second is XK_KP_1, but VK_END when that is
    // XK_KP_End too.
    unsigned long base, keysym;
    // What the display typed for the key, which can differ from the expected character: Delete
    // comes with \x7f but must give no character. For a key with unknown keysyms the text decides,
    // as the colon on XK_dead_acute leads to 0xBA.
    const char* text;
    // Shift and Caps Lock cancel out on letters, so q with both stays q. Ctrl turns a key into its
    // control character where it has one: Q gives 0x11 and [ gives 0x1B, while minus gives
    // nothing.
    bool shift, caps, ctrl;
    int vk, ch;  // ch 0: no character
  } cases[] = {
      {XK_q, XK_q, "q", false, false, false, 'Q', 'q'},
      {XK_q, XK_Q, "Q", true, false, false, 'Q', 'Q'},
      {XK_q, XK_Q, "Q", false, true, false, 'Q', 'Q'},
      {XK_q, XK_q, "q", true, true, false, 'Q', 'q'},
      {XK_q, XK_q, "\x11", false, false, true, 'Q', 0x11},
      {XK_space, XK_space, " ", true, false, false, VK_SPACE, ' '},
      {XK_bracketleft, XK_bracketleft, "\x1b", false, false, true, 0xDB, 0x1B},
      {XK_minus, XK_minus, "", false, false, true, 0xBD, 0},
      {XK_BackSpace, XK_BackSpace, "\b", false, false, false, VK_BACK, 8},
      {XK_Tab, XK_Tab, "\t", false, false, false, VK_TAB, '\t'},
      {XK_Tab, XK_ISO_Left_Tab, "", true, false, false, VK_TAB, '\t'},
      {XK_Return, XK_Return, "\r", false, false, false, VK_RETURN, '\r'},
      {XK_Escape, XK_Escape, "\x1b", false, false, false, VK_ESCAPE, 0x1B},
      {XK_Delete, XK_Delete, "\x7f", false, false, false, VK_DELETE, 0},
      {XK_Left, XK_Left, "", false, false, false, VK_LEFT, 0},
      {XK_Right, XK_Right, "", true, false, false, VK_RIGHT, 0},
      {XK_Up, XK_Up, "", false, false, false, VK_UP, 0},
      {XK_Down, XK_Down, "", false, false, false, VK_DOWN, 0},
      {XK_Home, XK_Home, "", false, false, false, VK_HOME, 0},
      {XK_End, XK_End, "", false, false, false, VK_END, 0},
      {XK_Caps_Lock, XK_Caps_Lock, "", false, false, false, VK_CAPITAL, 0},
      // The keypad as Num Lock makes it.
      {XK_KP_End, XK_KP_1, "1", false, false, false, 0x61, '1'},
      {XK_KP_End, XK_KP_End, "", false, false, false, VK_END, 0},
      {XK_KP_Delete, XK_KP_Decimal, ".", false, false, false, VK_DECIMAL, '.'},
      {XK_KP_Add, XK_KP_Add, "+", false, false, false, VK_ADD, '+'},
      {XK_KP_Enter, XK_KP_Enter, "\r", false, false, false, VK_RETURN, '\r'},
      // A key the table does not know, by the text it typed.
      {XK_dead_acute, XK_colon, ":", true, false, false, 0xBA, ':'},
      {XK_odiaeresis, XK_odiaeresis, "\xf6", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " " + std::to_string(c.keysym) + (c.shift ? " shift" : "") +
                 (c.caps ? " caps" : "") + (c.ctrl ? " ctrl" : ""));
    int vk = tarn::ui::VirtualKeyOfX(c.base, c.keysym, c.text);
    EXPECT_EQ(vk, c.vk);
    // Zero means the key has no virtual key, as for XK_odiaeresis, so there is nothing to
    // translate.
    if (vk) {
      EXPECT_EQ(typed(vk, c.shift, c.caps, c.ctrl), c.ch);
    }
  }
}
