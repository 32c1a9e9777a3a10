// Windows and messages: creation and destruction order, focus, capture,
// painting, posts to gone windows, registered messages, timers on the
// layer's virtual clock, geometry and subclassing.
#include "ui_fixture.h"

using namespace ui_test;
using tarn::clock::kNsPerMs;

// Registered during static initialisation, as the application's globals are.
static const UINT g_update_message = RegisterWindowMessageA("UpdateMes");

TEST_F(UiTest, CreationAndDestructionFollowTheWindowsOrder) {
  HWND top = Top("top", 10, 10, 200, 100);
  // Drops the messages of top's own creation, so the log starts with its first child.
  Rec().Clear();
  HWND a = Child(top, "a", 11, 0, 0, 50, 50);
  ASSERT_TRUE(a);
  HWND b = Child(top, "b", 12, 50, 0, 50, 50);
  ASSERT_TRUE(b);
  EXPECT_EQ(GetWindow(top, GW_CHILD), a) << "the first created child comes first";
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  using P = std::pair<std::string, UINT>;
  // WM_PARENTNOTIFY goes to top after the child's WM_CREATE, WM_SIZE and WM_MOVE and before the
  // child is shown. WM_MOVE is expected for "a" too, although it sits at 0, 0.
  const std::vector<P> creation = {
      {"a", WM_NCCREATE},       {"a", WM_CREATE},     {"a", WM_SIZE},           {"a", WM_MOVE},
      {"top", WM_PARENTNOTIFY}, {"a", WM_SHOWWINDOW}, {"b", WM_NCCREATE},       {"b", WM_CREATE},
      {"b", WM_SIZE},           {"b", WM_MOVE},       {"top", WM_PARENTNOTIFY}, {"b", WM_SHOWWINDOW},
  };
  EXPECT_EQ(Only(Rec().Take(), {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_PARENTNOTIFY, WM_SHOWWINDOW}),
            creation);

  Rec().Clear();
  ASSERT_TRUE(DestroyWindow(top));
  // WM_DESTROY from the window down, WM_NCDESTROY from the children up: the
  // children are gone before their parent.
  const std::vector<P> destruction = {{"top", WM_DESTROY}, {"a", WM_DESTROY},   {"b", WM_DESTROY},
                                      {"b", WM_NCDESTROY}, {"a", WM_NCDESTROY}, {"top", WM_NCDESTROY}};
  // The siblings get WM_DESTROY in creation order, a then b, and WM_NCDESTROY in reverse, b then
  // a; top is first in one pass and last in the other.
  EXPECT_EQ(Only(Rec().Take(), {WM_DESTROY, WM_NCDESTROY}), destruction);
  EXPECT_FALSE(IsWindow(top));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(IsWindow(b));
}

TEST_F(UiTest, CreateStructCarriesTheArgumentsAndMinusOneFailsCreation) {
  int param = 7;
  CREATESTRUCTA seen{};
  std::string seen_name;  // the structure's text lives only during the call
  Rec().handlers[WM_CREATE] = [&](HWND, WPARAM, LPARAM l) -> LRESULT {
    // The structure is copied because it is gone once creation returns. The copied lpszName still
    // points at the caller's text, hence the separate string.
    seen = *reinterpret_cast<CREATESTRUCTA*>(l);
    seen_name = seen.lpszName ? seen.lpszName : "";
    return 0;
  };
  // Called directly, since Top passes neither an extended style nor a creation parameter.
  HWND top = CreateWindowExA(WS_EX_APPWINDOW, kClass, "made", WS_POPUP, 5, 6, 70, 80, nullptr, nullptr,
                             nullptr, &param);
  created_.push_back(top);
  ASSERT_TRUE(top);
  EXPECT_EQ(seen.lpCreateParams, &param);
  EXPECT_EQ(seen.x, 5);
  EXPECT_EQ(seen.y, 6);
  EXPECT_EQ(seen.cx, 70);
  EXPECT_EQ(seen.cy, 80);
  EXPECT_EQ(seen.dwExStyle, DWORD(WS_EX_APPWINDOW));
  EXPECT_EQ(seen_name, "made");

  // Replaced only now that top exists, so the refusal meets the child alone. On -1 the window is
  // torn down again and CreateWindowExA returns null.
  Rec().handlers[WM_CREATE] = [](HWND, WPARAM, LPARAM) -> LRESULT { return -1; };
  Rec().Clear();
  HWND failed = Child(top, "refused", 3, 0, 0, 10, 10);
  EXPECT_EQ(failed, nullptr);
  auto order = Only(Rec().Take(), {WM_CREATE, WM_DESTROY, WM_NCDESTROY});
  std::vector<std::pair<std::string, UINT>> expected = {
      {"refused", WM_CREATE}, {"refused", WM_DESTROY}, {"refused", WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  // The refused child must also have left its parent's list, where id 3 would otherwise still find
  // it.
  EXPECT_EQ(GetDlgItem(top, 3), nullptr);
}

TEST_F(UiTest, FocusChangesNameTheOtherWindowAndAHandlerMayTakeItBack) {
  HWND top = Top("top", 0, 0, 200, 100);
  HWND a = Child(top, "a", 1, 0, 0, 50, 50);
  HWND b = Child(top, "b", 2, 60, 0, 50, 50);
  SetFocus(a);
  // Cleared after a has the focus, so the log holds the single change from a to b.
  Rec().Clear();
  SetFocus(b);
  auto events = Rec().Take();
  auto moves = Only(events, {WM_KILLFOCUS, WM_SETFOCUS});
  std::vector<std::pair<std::string, UINT>> expected = {{"a", WM_KILLFOCUS}, {"b", WM_SETFOCUS}};
  ASSERT_EQ(moves, expected);
  // The wparam names the other side of the change: WM_KILLFOCUS carries the window gaining the
  // focus, WM_SETFOCUS the one losing it.
  for (auto& e : events) {
    if (e.msg == WM_KILLFOCUS) {
      EXPECT_EQ(reinterpret_cast<HWND>(e.wparam), b);
    }
    if (e.msg == WM_SETFOCUS) {
      EXPECT_EQ(reinterpret_cast<HWND>(e.wparam), a);
    }
  }

  // b refuses the focus from its WM_SETFOCUS handler and gives it back to a.
  SetFocus(a);
  // The inner SetFocus runs while b's WM_SETFOCUS is still being handled and sends its own pair of
  // messages. The test for b leaves a's WM_SETFOCUS without a further focus change.
  Rec().handlers[WM_SETFOCUS] = [&](HWND h, WPARAM w, LPARAM l) -> LRESULT {
    if (h == b) SetFocus(a);
    return 0;
  };
  Rec().Clear();
  SetFocus(b);
  // The recorder logs a message before it calls the handler, so b's WM_SETFOCUS stands ahead of
  // the pair sent from inside it.
  expected = {{"a", WM_KILLFOCUS}, {"b", WM_SETFOCUS}, {"b", WM_KILLFOCUS}, {"a", WM_SETFOCUS}};
  EXPECT_EQ(Only(Rec().Take(), {WM_KILLFOCUS, WM_SETFOCUS}), expected);
  EXPECT_EQ(GetFocus(), a);

  // A destroyed focus window leaves no focus behind.
  DestroyWindow(a);
  EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(UiTest, CaptureTakesTheMouseAndItsReleaseIsAnnounced) {
  HWND top = Top("top", 0, 0, 300, 100);
  HWND a = Child(top, "a", 1, 0, 0, 50, 50);
  HWND b = Child(top, "b", 2, 100, 0, 50, 50);
  tarn::ui::PumpUntilIdle();
  SetCapture(a);
  Rec().Clear();
  // b starts at x 100 in top and a at 0, so x 10 in b is 110 in a, beyond a's width of 50. Only
  // the capture brings the move to a.
  tarn::ui::MouseMove(b, 10, 10);  // over b, but a holds the capture
  tarn::ui::PumpUntilIdle();
  auto events = Rec().Take();
  ASSERT_EQ(Only(events, {WM_MOUSEMOVE}).size(), 1u);
  for (auto& e : events)
    if (e.msg == WM_MOUSEMOVE) {
      EXPECT_EQ(e.window, "a");
      EXPECT_EQ(GET_X_LPARAM(e.lparam), 110);  // in a's client coordinates
    }
  // Taking the capture for b tells a, and releasing it tells b. Both messages are sent, not
  // posted, so no pump is needed before the log is read.
  SetCapture(b);
  ReleaseCapture();
  events = Rec().Take();
  auto changed = Only(events, {WM_CAPTURECHANGED});
  std::vector<std::pair<std::string, UINT>> expected = {{"a", WM_CAPTURECHANGED}, {"b", WM_CAPTURECHANGED}};
  ASSERT_EQ(changed, expected);
  // The log was emptied by the Take above, so its first entry is a's message, whose lparam names
  // the new holder.
  EXPECT_EQ(reinterpret_cast<HWND>(events[0].lparam), b);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(UiTest, ManyInvalidationsMakeOnePaintOfTheirUnion) {
  HWND top = Top("top", 0, 0, 200, 100);
  // Lets the first paint of the new window pass before the handler starts to collect rectangles.
  tarn::ui::PumpUntilIdle();
  std::vector<RECT> painted;
  Rec().handlers[WM_PAINT] = [&](HWND h, WPARAM, LPARAM) -> LRESULT {
    PAINTSTRUCT ps;
    // BeginPaint empties the update region. Without it the region would stay and WM_PAINT would
    // keep coming, so the pump would not become idle.
    BeginPaint(h, &ps);
    painted.push_back(ps.rcPaint);
    EndPaint(h, &ps);
    return 0;
  };
  // The union takes left 10 from r1, top 5 and right 60 from r2, and bottom 45 from r3, so each
  // rectangle decides at least one edge.
  RECT r1{10, 10, 20, 20}, r2{50, 5, 60, 15}, r3{30, 40, 35, 45};
  InvalidateRect(top, &r1, FALSE);
  InvalidateRect(top, &r2, FALSE);
  InvalidateRect(top, &r3, TRUE);
  tarn::ui::PumpUntilIdle();
  ASSERT_EQ(painted.size(), 1u);
  EXPECT_EQ(painted[0].left, 10);
  EXPECT_EQ(painted[0].top, 5);
  EXPECT_EQ(painted[0].right, 60);
  EXPECT_EQ(painted[0].bottom, 45);
  // Posted messages come before the paint.
  painted.clear();
  InvalidateRect(top, nullptr, FALSE);
  // Posted after the invalidation and still expected first: WM_PAINT is made only when no posted
  // message waits.
  PostMessageA(top, WM_USER + 1, 0, 0);
  Rec().Clear();
  tarn::ui::PumpUntilIdle();
  auto order = Only(Rec().Take(), {WM_USER + 1, WM_PAINT});
  std::vector<std::pair<std::string, UINT>> expected = {{"top", WM_USER + 1}, {"top", WM_PAINT}};
  EXPECT_EQ(order, expected);
}

TEST_F(UiTest, PostsToADestroyedWindowAreDropped) {
  HWND top = Top("top", 0, 0, 100, 100);
  HWND other = Top("other", 0, 0, 100, 100);
  tarn::ui::PumpUntilIdle();
  // The posts to the two windows alternate. Destroying top must take 1 and 3 out of the queue and
  // leave 2 for other, while the post of 4 is refused at once.
  ASSERT_TRUE(PostMessageA(top, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageA(other, WM_USER + 1, 2, 0));
  ASSERT_TRUE(PostMessageA(top, WM_USER + 1, 3, 0));
  DestroyWindow(top);
  EXPECT_FALSE(PostMessageA(top, WM_USER + 1, 4, 0));
  Rec().Clear();
  tarn::ui::PumpUntilIdle();
  auto events = Rec().Take();
  auto users = Only(events, {WM_USER + 1});
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, "other");
}

TEST_F(UiTest, RegisteredMessagesShareIdsByName) {
  // Registered messages have ids from 0xC000 to 0xFFFF, apart from WM_USER and WM_APP numbers.
  EXPECT_GE(g_update_message, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageA("UpdateMes"), g_update_message);
  // The narrow and wide calls share one table, and names are compared without regard to case.
  EXPECT_EQ(RegisterWindowMessageW(u"updatemes"), g_update_message);
  UINT other = RegisterWindowMessageA("SomethingElse");
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(other, g_update_message);
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
}

TEST_F(UiTest, TimersFireOnTheVirtualClockAndAreReplacedById) {
  HWND top = Top("top", 0, 0, 100, 100);
  tarn::ui::PumpUntilIdle();
  // Take empties the log, so each call counts the WM_TIMER messages since the call before.
  auto timers = [] {
    int n = 0;
    for (auto& e : Rec().Take())
      if (e.msg == WM_TIMER) ++n;
    return n;
  };
  Rec().Clear();
  ASSERT_EQ(SetTimer(top, 7, 100, nullptr), 7u);
  // Stops 1 ms short of the period; the next step reaches 100 ms exactly.
  tarn::clock::Advance(99 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(timers(), 0);
  tarn::clock::Advance(1 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(timers(), 1);
  // A late queue sees one WM_TIMER, not one per period missed.
  tarn::clock::Advance(350 * kNsPerMs);
  // The clock has gone from 100 to 450 ms, past the ends of the periods at 200, 300 and 400.
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(timers(), 1);
  // The same id replaces the timer and its period.
  SetTimer(top, 7, 40, nullptr);
  // Set at 450 ms, the new timer is due at 490 and again at 530, which the two steps of 40 reach
  // exactly.
  tarn::clock::Advance(40 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(timers(), 1);
  tarn::clock::Advance(40 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(timers(), 1);
  EXPECT_TRUE(KillTimer(top, 7));
  tarn::clock::Advance(200 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(timers(), 0);

  // With a TIMERPROC the procedure runs instead of the window.
  static int calls = 0;
  // A TIMERPROC is a plain function pointer, so the lambda can capture nothing and reports through
  // statics. They outlive the test, hence the reset of calls below.
  static UINT_PTR seen_id = 0;
  calls = 0;
  SetTimer(top, 9, 20, [](HWND, UINT, UINT_PTR id, DWORD) {
    ++calls;
    seen_id = id;
  });
  tarn::clock::Advance(20 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_id, 9u);
  EXPECT_EQ(timers(), 0);
  // Destroying the window ends its timers.
  DestroyWindow(top);
  // 100 ms would be five periods of the 20 ms timer, yet calls must stay at 1.
  tarn::clock::Advance(100 * kNsPerMs);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST_F(UiTest, MainWindowClientAreaIsExactWhateverTheFrame) {
  // The main window's client area is the union of its children's rectangles.
  RECT r{0, 0, 1279, 930};
  DWORD style = WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // Grows the wanted client area to the whole window's rectangle. Its left and top may become
  // negative, so the size is taken below as a difference of edges.
  ASSERT_TRUE(AdjustWindowRect(&r, style, FALSE));
  // WS_CAPTION is left out here although the rectangle was computed with it: a window that is
  // neither popup nor child gets a caption anyway.
  HWND main = CreateWindowExA(WS_EX_APPWINDOW, kClass, "", WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0,
                              r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
  created_.push_back(main);
  RECT client;
  GetClientRect(main, &client);
  EXPECT_EQ(client.right, 1279);
  EXPECT_EQ(client.bottom, 930);
  HWND deck = Child(main, "DeckWindow", 1000, 572, 695, 1279 - 572, 929 - 695);
  EXPECT_EQ(GetDlgItem(main, 1000), deck);
  EXPECT_EQ(GetDlgCtrlID(deck), 1000);
  EXPECT_EQ(GetParent(deck), main);
  POINT p{0, 0};
  // The origin of deck and the point 572, 695 in main must be the same place on the screen,
  // wherever the frame puts main's client area.
  ClientToScreen(deck, &p);
  POINT q{572, 695};
  ClientToScreen(main, &q);
  EXPECT_EQ(p.x, q.x);
  EXPECT_EQ(p.y, q.y);
  ScreenToClient(main, &p);
  EXPECT_EQ(p.x, 572);
  EXPECT_EQ(p.y, 695);
  WINDOWPLACEMENT wp{sizeof wp};
  ASSERT_TRUE(GetWindowPlacement(deck, &wp));
  // For a child the normal position is in its parent's client coordinates, so it equals the x
  // passed at creation.
  EXPECT_EQ(wp.rcNormalPosition.left, 572);
  MoveWindow(deck, 600, 700, 100, 50, TRUE);
  GetWindowRect(deck, &r);
  EXPECT_EQ(r.right - r.left, 100);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
  tarn::ui::SetRemoteSession(true);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1);
  // The setting is not tied to a window, so it is put back for the tests that follow.
  tarn::ui::SetRemoteSession(false);
}

static WNDPROC g_old_proc;
static int g_subclass_calls;
static LRESULT CALLBACK Subclass(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 5) {
    ++g_subclass_calls;
    // The 40 is added to what the previous procedure returns, so the result shows that both ran:
    // 40 + 2 = 42.
    return 40 + CallWindowProcA(g_old_proc, h, m, w, l);
  }
  return CallWindowProcA(g_old_proc, h, m, w, l);
}

TEST_F(UiTest, SubclassingChainsToThePreviousProcedure) {
  HWND top = Top("top", 0, 0, 100, 100);
  Rec().handlers[WM_USER + 5] = [](HWND, WPARAM, LPARAM) -> LRESULT { return 2; };
  g_subclass_calls = 0;
  // Subclass calls through g_old_proc, so it has to hold the previous procedure before the next
  // message reaches top.
  g_old_proc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(top, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Subclass)));
  EXPECT_EQ(g_old_proc, RecordingProc);
  EXPECT_EQ(SendMessageA(top, WM_USER + 5, 0, 0), 42);
  EXPECT_EQ(g_subclass_calls, 1);
  SetWindowLongPtrA(top, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_old_proc));
  EXPECT_EQ(SendMessageA(top, WM_USER + 5, 0, 0), 2);
}

TEST_F(UiTest, TextAndFontGoThroughTheWindow) {
  HWND top = Top("first", 0, 0, 100, 100);
  EXPECT_TRUE(SetWindowTextA(top, "second"));
  char buf[32];
  EXPECT_EQ(GetWindowTextA(top, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(GetWindowTextLengthA(top), 6);
  // Room for three characters and the terminator, so "second" is cut to "sec".
  WCHAR wbuf[4];
  EXPECT_EQ(GetWindowTextW(top, wbuf, 4), 3);  // truncated, terminated
  EXPECT_EQ(std::u16string(wbuf), u"sec");
  HFONT f = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "MS Shell Dlg");
  SendMessageA(top, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(top, WM_GETFONT, 0, 0)), f);
  // WM_SETFONT does not hand over the font: the test still owns it and deletes it once the window
  // using it is gone.
  DestroyWindow(top);
  DeleteObject(f);
}

TEST_F(UiTest, QuitEndsTheLoopAfterThePostedMessages) {
  HWND top = Top("top", 0, 0, 50, 50);
  // Empties the queue first, so the next message GetMessageA finds is the one posted here.
  tarn::ui::PumpUntilIdle();
  PostMessageA(top, WM_USER + 9, 0, 0);
  PostQuitMessage(3);
  MSG m;
  ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, UINT(WM_USER + 9));
  // WM_QUIT is held back until the posted messages are taken. GetMessageA returns zero for it,
  // which ends a usual loop, and wParam carries the exit code 3.
  EXPECT_FALSE(GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, UINT(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "the quit is taken once";
}

static std::u16string g_wide_seen;
static LRESULT CALLBACK WideProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // The text is copied because the pointer is good only during the message; a null one cannot be
  // made into a string.
  if (m == WM_SETTEXT && l) g_wide_seen = reinterpret_cast<LPCWSTR>(l);
  return DefWindowProcW(h, m, w, l);
}

TEST_F(UiTest, TextMessagesAreConvertedBetweenNarrowAndWideWindows) {
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WideProc;
    wc.lpszClassName = u"UiTestWide";
    return RegisterClassW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND wide =
      CreateWindowExW(0, u"UiTestWide", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  created_.push_back(wide);
  HWND narrow = Top("narrow", 0, 0, 10, 10, WS_POPUP);
  // Narrow text to a wide window arrives as UTF-16, and back as UTF-8.
  SendMessageA(wide, WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>("Gr\xC3\xBC\xC3\x9F"
                                        "e A001"));
  EXPECT_EQ(g_wide_seen, u"Grüße A001");
  char buf[32];
  // Ten characters, but ü and ß take two bytes each in UTF-8, which makes 12.
  EXPECT_EQ(GetWindowTextA(wide, buf, sizeof buf), 12);
  // The literal is split because a hex escape takes in every hex digit after it, and the "e" is
  // one.
  EXPECT_STREQ(buf,
               "Gr\xC3\xBC\xC3\x9F"
               "e A001");
  // Five bytes hold G, r, the two bytes of ü and the terminator, so 4 is returned.
  EXPECT_EQ(SendMessageA(wide, WM_GETTEXT, 5, reinterpret_cast<LPARAM>(buf)), 4);  // truncated, terminated
  EXPECT_STREQ(buf, "Gr\xC3\xBC");
  // Wide text to a narrow window arrives as UTF-8.
  std::string seen;
  Rec().handlers[WM_SETTEXT] = [&](HWND h, WPARAM w, LPARAM l) -> LRESULT {
    seen = reinterpret_cast<const char*>(l);
    // Passed on so that the window really stores the text, which is read back below.
    return DefWindowProcA(h, WM_SETTEXT, w, l);
  };
  SendMessageW(narrow, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"Bänd"));
  EXPECT_EQ(seen, "B\xC3\xA4nd");
  WCHAR w[8];
  // Counted in UTF-16 units: 4 here, against 5 bytes in the narrow window.
  EXPECT_EQ(GetWindowTextW(narrow, w, 8), 4);
  EXPECT_EQ(std::u16string(w), u"Bänd");
}
