// The framework's message maps and command routing: commands from
// accelerators, menus and posts ask update-UI and are dropped while disabled;
// control notifications route with their code and never as commands; the
// frame routes on to the application; controls take their notifications and
// colours back by reflection; popup menus take their states from update-UI;
// handlers get the framework's parameters; deleting an object destroys its
// window.
#include <afxwin.h>

#include "data/test_resource.h"
#include "ui_fixture.h"

namespace {

// Runs real windows, menus and key presses through the message maps and checks which handler ran,
// in what order and with what arguments. Handlers of the frame, the field and the application
// append a line to one shared log, which a test clears before each step and compares as a whole,
// so an extra call fails as surely as a missing one. The routing fixture builds a frame with two
// child fields and pumps messages through the application's translation step. Later tests use
// windows of their own that record their parameters or count posted messages, and the last one
// exercises the string class alone.
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

constexpr UINT kMarkIn = 32816;   // a command, and the id of an edit field
constexpr UINT kMarkOut = 32817;  // the id of a field that takes its own notifications
constexpr UINT kAppOnly = 32865;  // handled by the application only
constexpr UINT kRangeFirst = 34001, kRangeLast = 34004;

// A field that keeps its change notifications (reflection) and colours.
class ReflectingField : public CWnd {
 public:
  // Null means the field has no opinion, and the colour request then goes on to the frame's
  // OnCtlColor.
  HBRUSH brush = nullptr;
  afx_msg void OnChange() { Log().push_back("field:change"); }
  // kind is the message's distance from WM_CTLCOLORMSGBOX (0x132): WM_CTLCOLOREDIT (0x133) logs as
  // 1 and WM_CTLCOLORSTATIC (0x138) as 6.
  afx_msg HBRUSH CtlColor(CDC*, UINT kind) {
    Log().push_back("field:color" + std::to_string(kind));
    return brush;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(ReflectingField, CWnd)
ON_CONTROL_REFLECT(EN_CHANGE, OnChange)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

class RouteFrame : public CFrameWnd {
 public:
  bool mark_in_enabled = true;
  bool copy_enabled = true;
  // Points at a flag that outlives the frame, because the frame frees itself and cannot be asked
  // afterwards.
  bool* deleted = nullptr;
  HBRUSH frame_brush = reinterpret_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
  ~RouteFrame() override {
    if (deleted) *deleted = true;
  }
  afx_msg void OnMarkIn() { Log().push_back("frame:mark-in"); }
  // Consulted before an accelerator, menu or posted command runs. A control's click does not ask
  // it, so OnMarkIn can still run while this disables the command.
  afx_msg void OnUpdateMarkIn(CCmdUI* ui) { ui->Enable(mark_in_enabled); }
  afx_msg void OnNameChange() { Log().push_back("frame:name-change"); }
  afx_msg void OnOutChange() { Log().push_back("frame:out-change"); }
  afx_msg void OnRange(UINT id) { Log().push_back("frame:range" + std::to_string(id)); }
  // Disables just the second id of the range, 34002, which shows that one handler can give
  // different answers for ids it shares.
  afx_msg void OnUpdateRange(CCmdUI* ui) { ui->Enable(ui->m_nID != kRangeFirst + 1); }
  // The state of Copy is decided here although the command itself is handled by the application,
  // so state and action may live in different objects on the route.
  afx_msg void OnUpdateCopy(CCmdUI* ui) {
    ui->Enable(copy_enabled);
    ui->SetCheck(1);
  }
  afx_msg void OnUpdateCut(CCmdUI* ui) { ui->Enable(TRUE); }
  afx_msg void OnCut() { Log().push_back("frame:cut"); }
  // Reached when the control's own reflection gives no brush, or when the control has no object to
  // reflect to. The log carries the kind and the control id, as in "frame:color6:32817", with -1
  // for a null window.
  afx_msg HBRUSH OnCtlColor(CDC*, CWnd* wnd, UINT kind) {
    Log().push_back("frame:color" + std::to_string(kind) + ":" +
                    std::to_string(wnd ? wnd->GetDlgCtrlID() : -1));
    return frame_brush;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(RouteFrame, CFrameWnd)
ON_COMMAND(kMarkIn, OnMarkIn)
ON_UPDATE_COMMAND_UI(kMarkIn, OnUpdateMarkIn)
ON_EN_CHANGE(kMarkIn, OnNameChange)
ON_EN_CHANGE(kMarkOut, OnOutChange)
ON_COMMAND_RANGE(kRangeFirst, kRangeLast, OnRange)
ON_UPDATE_COMMAND_UI_RANGE(kRangeFirst, kRangeLast, OnUpdateRange)
ON_UPDATE_COMMAND_UI(ID_EDIT_COPY, OnUpdateCopy)
ON_UPDATE_COMMAND_UI(ID_EDIT_CUT, OnUpdateCut)
ON_COMMAND(ID_EDIT_CUT, OnCut)
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

class RouteApp : public CWinApp {
 public:
  RouteApp() : CWinApp("Route") {}
  afx_msg void OnAppOnly() { Log().push_back("app:f5"); }
  afx_msg void OnCopy() { Log().push_back("app:copy"); }
  afx_msg void OnMarkIn() { Log().push_back("app:mark-in"); }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(RouteApp, CWinApp)
ON_COMMAND(kAppOnly, OnAppOnly)
ON_COMMAND(ID_EDIT_COPY, OnCopy)
ON_COMMAND(kMarkIn, OnMarkIn)  // never reached: the frame handles it first
END_MESSAGE_MAP()

class RoutingTest : public ui_test::UiTest {
 protected:
  // The log is static and survives from test to test, so it is emptied at the start, and again at
  // the end to drop whatever creation, focus and the first pump logged. The frame must come from
  // new, since it deletes itself when its window goes. Making it the main window is what causes
  // its end to post the quit that TearDown expects.
  void SetUp() override {
    UiTest::SetUp();
    Log().clear();
    frame = new RouteFrame;
    frame->deleted = &frame_deleted;
    ASSERT_TRUE(frame->Create(nullptr, "Route", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CRect(0, 0, 400, 300)));
    ASSERT_TRUE(frame->LoadAccelTable(MAKEINTRESOURCEA(IDR_ACCELERATORS)));
    app.m_pMainWnd = frame;
    // Fields of the frame: the name edit shares the mark-in command's id.
    name = CreateWindowExA(0, ui_test::kClass, "name", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, frame->m_hWnd,
                           reinterpret_cast<HMENU>(UINT_PTR(kMarkIn)), nullptr, nullptr);
    // Subclassing attaches the window to the field object; without it the reflection entries in
    // the field's map would not be reached.
    ASSERT_TRUE(field.SubclassWindow(
        CreateWindowExA(0, ui_test::kClass, "out", WS_CHILD | WS_VISIBLE, 0, 30, 100, 20, frame->m_hWnd,
                        reinterpret_cast<HMENU>(UINT_PTR(kMarkOut)), nullptr, nullptr)));
    // Key presses go to the window with the focus, so the accelerator cases need it on the frame.
    frame->SetFocus();
    Pump();
    Log().clear();
  }
  // The frame's window is destroyed while app and field still exist, because both are members that
  // go after this returns. The quit message is taken off the queue so that it cannot end a loop in
  // a later test.
  void TearDown() override {
    if (!frame_deleted) frame->DestroyWindow();
    EXPECT_TRUE(frame_deleted) << "a frame deletes itself with its window";
    Pump();
    MSG m;
    // The main window's end posted the loop's quit.
    EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    UiTest::TearDown();
  }
  void Pump() {
    // PreTranslateMessage is where a key press becomes its accelerator's command; returning true
    // tells the pump that the message is used up. A plain pump would leave the accelerator cases
    // with an empty log.
    tarn::ui::PumpUntilIdle([&](MSG& m) { return app.PreTranslateMessage(&m) != FALSE; });
  }

  RouteApp app;
  RouteFrame* frame = nullptr;
  bool frame_deleted = false;
  HWND name = nullptr;
  ReflectingField field;
};

// The three sources differ in how WM_COMMAND looks: a command has lParam 0, while a control's
// message carries its window in lParam and its code in the high word of wParam. BN_CLICKED is 0,
// so a click matches ON_COMMAND, but EN_CHANGE with the same id must reach ON_EN_CHANGE instead.
// For example, posting 34003 logs "frame:range34003", while 34002 is disabled by OnUpdateRange and
// logs nothing.
TEST_F(RoutingTest, CommandsAskUpdateUiAndNotificationsKeepTheirCode) {
  enum class From { Accelerator, Posted, Control };
  struct Case {
    const char* what;
    From from;
    // A virtual key code for the accelerator cases, a command or control id for the others.
    UINT id;
    UINT code;  // for controls
    bool mark_in_enabled;
    std::vector<std::string> expected;
  } cases[] = {
      {"accelerator, enabled", From::Accelerator, 'I', 0, true, {"frame:mark-in"}},
      {"accelerator, disabled: dropped", From::Accelerator, 'I', 0, false, {}},
      {"posted with lParam 0, enabled", From::Posted, kMarkIn, 0, true, {"frame:mark-in"}},
      {"posted with lParam 0, disabled: dropped", From::Posted, kMarkIn, 0, false, {}},
      {"a control's click routes even while the command is disabled",
       From::Control,
       kMarkIn,
       BN_CLICKED,
       false,
       {"frame:mark-in"}},
      {"an edit's change runs no command", From::Control, kMarkIn, EN_CHANGE, true, {"frame:name-change"}},
      {"an unhandled notification runs nothing", From::Control, kMarkIn, EN_KILLFOCUS, true, {}},
      {"frame, then the application", From::Accelerator, VK_F5, 0, true, {"app:f5"}},
      {"range", From::Posted, kRangeFirst + 2, 0, true, {"frame:range34003"}},
      {"range, disabled member", From::Posted, kRangeFirst + 1, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame->mark_in_enabled = c.mark_in_enabled;
    Log().clear();
    switch (c.from) {
      case From::Accelerator:
        tarn::ui::PressKeys({int(c.id)});
        break;
      case From::Posted:
        // Posted, so nothing happens until Pump runs; the control case below is sent and has been
        // handled when the call returns.
        frame->PostMessage(WM_COMMAND, c.id, 0);
        break;
      case From::Control:
        frame->SendMessage(WM_COMMAND, MAKEWPARAM(c.id, c.code), reinterpret_cast<LPARAM>(name));
        break;
    }
    Pump();
    EXPECT_EQ(Log(), c.expected);
  }
}

// Each colour case checks both the brush returned and the path taken. With a field brush the log
// ends at "field:color1"; with none, "field:color6" is followed by the frame's entry. The last
// case sets a field brush but asks about the name window, so the field must stay out of it.
TEST_F(RoutingTest, ControlsTakeTheirNotificationsAndColoursBack) {
  // The field reflects its change: the frame's handler for its id stays out.
  frame->SendMessage(WM_COMMAND, MAKEWPARAM(kMarkOut, EN_CHANGE), reinterpret_cast<LPARAM>(field.m_hWnd));
  EXPECT_EQ(Log(), std::vector<std::string>{"field:change"});

  // Colours: the field's own brush wins; without one the frame decides,
  // told the kind of control and which one.
  HDC dc = GetDC(field.m_hWnd);
  // A stock brush belongs to the system and needs no deleting.
  HBRUSH own = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  struct Case {
    HWND control;
    UINT msg;
    HBRUSH field_brush;
    HBRUSH expected;
    std::vector<std::string> log;
  } cases[] = {
      {field.m_hWnd, WM_CTLCOLOREDIT, own, own, {"field:color1"}},
      {field.m_hWnd, WM_CTLCOLORSTATIC, nullptr, frame->frame_brush, {"field:color6", "frame:color6:32817"}},
      {name, WM_CTLCOLORBTN, own, frame->frame_brush, {"frame:color3:32816"}},
  };
  for (const Case& c : cases) {
    field.brush = c.field_brush;
    Log().clear();
    LRESULT r = frame->SendMessage(c.msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(c.control));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(r), c.expected) << c.msg;
    EXPECT_EQ(Log(), c.log) << c.msg;
  }
  ReleaseDC(field.m_hWnd, dc);
}

// The chooser stands in for the user: it sees the menu after update-UI has set the states, notes
// three of them and picks an item. Copy is handled by the application but enabled by the frame,
// Cut overrides its template's gray, and item 33288 has no handler on the route and so ends up
// grayed.
TEST_F(RoutingTest, PopupMenusOfTheFrameTakeTheirStatesFromUpdateUi) {
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(IDR_CONTEXT));
  CMenu* popup = menu.GetSubMenu(0);
  ASSERT_NE(popup, nullptr);
  UINT copy = 0, cut = 0, del = 0;
  UINT choose = 0;
  // Captures by reference, so it picks the id the loop has just stored in choose. It must be
  // removed before these locals go out of scope, which the last line of the test does.
  tarn::ui::SetMenuChooser([&](HMENU m) {
    copy = GetMenuState(m, ID_EDIT_COPY, MF_BYCOMMAND);
    cut = GetMenuState(m, ID_EDIT_CUT, MF_BYCOMMAND);
    del = GetMenuState(m, 33288, MF_BYCOMMAND);
    return choose;
  });
  struct Case {
    bool copy_enabled;
    UINT choose;
    std::vector<std::string> log;
  } cases[] = {
      {true, ID_EDIT_COPY, {"app:copy"}},
      {false, ID_EDIT_COPY, {}},           // grayed by its handler: cannot be chosen
      {true, ID_EDIT_CUT, {"frame:cut"}},  // grayed in the template, enabled by its handler
  };
  for (const Case& c : cases) {
    frame->copy_enabled = c.copy_enabled;
    choose = c.choose;
    Log().clear();
    // Without TPM_RETURNCMD the choice arrives as a WM_COMMAND to the frame, and the pump that
    // follows lets it run before the log is read.
    popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, 10, 10, frame);
    Pump();
    EXPECT_EQ(Log(), c.log) << c.choose;
    EXPECT_EQ((copy & MF_GRAYED) != 0, !c.copy_enabled);
    EXPECT_TRUE(copy & MF_CHECKED) << "checked by its handler";
    EXPECT_FALSE(cut & MF_GRAYED);
    EXPECT_TRUE(del & MF_GRAYED) << "no handler anywhere: disabled";
  }
  tarn::ui::SetMenuChooser(nullptr);
}

// ---- handler signatures ---------------------------------------------------------
class SignatureWnd : public CWnd {
 public:
  // Registered message numbers are handed out at run time, so the map entry refers to this
  // variable rather than to a constant; it needs static storage.
  static UINT registered;
  std::vector<std::string> seen;
  // Returned from OnCreate: 0 lets creation go on, -1 refuses it.
  int create_result = 0;
  // Writes "name:a,b,c" with unused values as 0, so a timer with id 42 gives "timer:42,0,0". The
  // expected strings in the test depend on this exact form.
  void Add(const char* what, long long a, long long b = 0, long long c = 0) {
    seen.push_back(std::string(what) + ":" + std::to_string(a) + "," + std::to_string(b) + "," +
                   std::to_string(c));
  }
  afx_msg int OnCreate(LPCREATESTRUCT cs) {
    Add("create", cs->cx, cs->cy);
    return create_result;
  }
  afx_msg void OnTimer(UINT_PTR id) { Add("timer", static_cast<long long>(id)); }
  afx_msg void OnLButtonDown(UINT flags, CPoint p) { Add("ldown", flags, p.x, p.y); }
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p) { Add("ldbl", flags, p.x, p.y); }
  afx_msg void OnRButtonDown(UINT flags, CPoint p) { Add("rdown", flags, p.x, p.y); }
  afx_msg void OnMouseMove(UINT flags, CPoint p) { Add("move", flags, p.x, p.y); }
  // Three values fit in an entry, so the vertical position is left out. The TRUE returned here is
  // the result 1 expected by the test.
  afx_msg BOOL OnMouseWheel(UINT flags, short delta, CPoint p) {
    Add("wheel", flags, delta, p.x);
    return TRUE;
  }
  afx_msg void OnContextMenu(CWnd* wnd, CPoint p) { Add("context", wnd == this, p.x, p.y); }
  afx_msg void OnKeyDown(UINT ch, UINT repeat, UINT flags) { Add("keydown", ch, repeat, flags); }
  afx_msg void OnChar(UINT ch, UINT repeat, UINT flags) { Add("char", ch, repeat, flags); }
  afx_msg void OnSetFocus(CWnd* old) { Add("setfocus", old == nullptr); }
  afx_msg UINT OnGetDlgCode() { return DLGC_WANTARROWS | DLGC_WANTCHARS; }
  afx_msg void OnActivate(UINT state, CWnd*, BOOL minimized) { Add("activate", state, minimized); }
  afx_msg void OnSysCommand(UINT id, LPARAM l) { Add("syscommand", id, l); }
  afx_msg LRESULT OnRegistered(WPARAM w, LPARAM l) {
    Add("registered", static_cast<long long>(w), l);
    return 77;
  }
  afx_msg LRESULT OnUser(WPARAM w, LPARAM l) {
    Add("user", static_cast<long long>(w), l);
    return 5;
  }
  DECLARE_MESSAGE_MAP()
};
UINT SignatureWnd::registered = RegisterWindowMessageA("RoutingTestRegistered");
BEGIN_MESSAGE_MAP(SignatureWnd, CWnd)
ON_WM_CREATE()
ON_WM_TIMER()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONDBLCLK()
ON_WM_RBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_MOUSEWHEEL()
ON_WM_CONTEXTMENU()
ON_WM_KEYDOWN()
ON_WM_CHAR()
ON_WM_SETFOCUS()
ON_WM_GETDLGCODE()
ON_WM_ACTIVATE()
ON_WM_SYSCOMMAND()
ON_REGISTERED_MESSAGE(SignatureWnd::registered, OnRegistered)
ON_MESSAGE(WM_USER + 7, OnUser)
END_MESSAGE_MAP()

using AfxTest = ui_test::UiTest;

// Sends raw messages and checks how wParam and lParam are split up for the handler. MAKELPARAM(-3,
// 4) must come out as x = -3, so coordinates are signed, and the wheel's high word must read as
// -120 and not 65416. In the key case lParam splits into repeat count 3 and flags 0x14b, which is
// 331.
TEST_F(AfxTest, HandlersGetTheFrameworksParameters) {
  SignatureWnd wnd;
  ASSERT_TRUE(wnd.CreateEx(0, AfxRegisterWndClass(CS_DBLCLKS), "sig", WS_POPUP | WS_VISIBLE, 10, 20, 200, 100,
                           nullptr, nullptr));
  ASSERT_FALSE(wnd.seen.empty());
  // Just the first entry is compared, since showing the window may bring further messages after
  // creation.
  EXPECT_EQ(wnd.seen.front(), "create:200,100,0");
  struct Case {
    UINT msg;
    WPARAM w;
    LPARAM l;
    std::string seen;
    LRESULT result;
  } cases[] = {
      {WM_TIMER, 42, 0, "timer:42,0,0", 0},
      {WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 7), "ldown:1,5,7", 0},
      {WM_LBUTTONDBLCLK, MK_LBUTTON | MK_SHIFT, MAKELPARAM(1, 2), "ldbl:5,1,2", 0},
      {WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(-3, 4), "rdown:2,-3,4", 0},
      {WM_MOUSEMOVE, 0, MAKELPARAM(9, 8), "move:0,9,8", 0},
      {WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, WORD(-120)), MAKELPARAM(30, 40), "wheel:8,-120,30", 1},
      {WM_KEYDOWN, VK_LEFT, MAKELPARAM(3, 0x14b), "keydown:37,3,331", 0},
      {WM_CHAR, 'a', MAKELPARAM(1, 0x1e), "char:97,1,30", 0},
      {WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, 1), 0, "activate:2,1,0", 0},
      {WM_SYSCOMMAND, 16, 0, "syscommand:16,0,0", 0},
      {WM_USER + 7, 3, 4, "user:3,4,0", 5},
      {SignatureWnd::registered, 6, 9, "registered:6,9,0", 77},
  };
  for (const Case& c : cases) {
    wnd.seen.clear();
    EXPECT_EQ(wnd.SendMessage(c.msg, c.w, c.l), c.result) << c.seen;
    EXPECT_EQ(wnd.seen, std::vector<std::string>{c.seen});
  }
  wnd.seen.clear();
  // Kept out of the table because wParam has to be this window's handle; the leading 1 in the
  // entry says the handler was given this very object.
  wnd.SendMessage(WM_CONTEXTMENU, reinterpret_cast<WPARAM>(wnd.m_hWnd), MAKELPARAM(100, 50));
  EXPECT_EQ(wnd.seen, std::vector<std::string>{"context:1,100,50"});
  EXPECT_EQ(wnd.SendMessage(WM_GETDLGCODE), LRESULT(DLGC_WANTARROWS | DLGC_WANTCHARS));
  // Not in the map: the default procedure answers.
  wnd.SetWindowText("title");
  CString text;
  wnd.GetWindowText(text);
  EXPECT_EQ(text, "title");
}

// A refused creation must also leave the object detached, with no stale handle for its destructor
// to act on.
TEST_F(AfxTest, CreationRefusedByOnCreateFails) {
  SignatureWnd wnd;
  wnd.create_result = -1;
  EXPECT_FALSE(wnd.CreateEx(0, AfxRegisterWndClass(0), "no", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
  EXPECT_EQ(wnd.m_hWnd, nullptr);
}

class PostedWnd : public CWnd {
 public:
  // The counter belongs to the test, so it can still be read once the window object is deleted.
  int* got;
  explicit PostedWnd(int* g) : got(g) {}
  afx_msg LRESULT OnPing(WPARAM, LPARAM) {
    ++*got;
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(PostedWnd, CWnd)
ON_MESSAGE(WM_APP + 1, OnPing)
END_MESSAGE_MAP()

TEST_F(AfxTest, DeletingAnObjectDestroysItsWindowAndDropsWhatWasPosted) {
  int got = 0;
  auto* wnd = new PostedWnd(&got);
  ASSERT_TRUE(wnd->CreateEx(0, AfxRegisterWndClass(0), "posted", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                            nullptr));
  // Saved because the object is gone by the time the handle is checked.
  HWND h = wnd->m_hWnd;
  // Both messages are still queued when the object is deleted. The pump afterwards must not
  // deliver them to freed memory, hence the count of 0.
  wnd->PostMessage(WM_APP + 1);
  wnd->PostMessage(WM_APP + 1);
  delete wnd;
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(got, 0);

  // A window destroyed first leaves its object detached, and deleting it
  // afterwards is harmless.
  PostedWnd kept(&got);
  // May live on the stack, because a plain CWnd, unlike the frame, does not delete itself with its
  // window. Its delivered message, counted as 1, also shows that the 0 above came from the
  // deletion and not from a post that never works.
  ASSERT_TRUE(kept.CreateEx(0, AfxRegisterWndClass(0), "kept", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr));
  kept.PostMessage(WM_APP + 1);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(kept.DestroyWindow());
  EXPECT_EQ(kept.m_hWnd, nullptr);
}

// Covers the edges as well as plain use: Mid past the end gives an empty string, and Right with
// too large a count gives the whole string.
TEST(AfxStrings, CStringEditsAndFormats) {
  CString s("  Tape 01  ");
  s.Trim();
  EXPECT_EQ(s, "Tape 01");
  EXPECT_EQ(s.Left(4), "Tape");
  EXPECT_EQ(s.Mid(5), "01");
  EXPECT_EQ(s.Mid(50), "");
  EXPECT_EQ(s.Right(99), "Tape 01");
  EXPECT_EQ(s.Find("01"), 5);
  EXPECT_EQ(s.Find('x'), -1);
  EXPECT_EQ(s.ReverseFind('e'), 3);
  EXPECT_EQ(s.CompareNoCase("TAPE 01"), 0);
  CString f;
  // %I64d is the Microsoft form for a 64-bit integer, so the last argument has to be a long long.
  f.Format("%s:%02d:%I64d", "tc", 7, 1234567890123LL);
  EXPECT_EQ(f, "tc:07:1234567890123");
  CString path("C:\\clips\\a.avi");
  EXPECT_EQ(path.Replace("\\", "/"), 2);
  EXPECT_EQ(path, "C:/clips/a.avi");
  // Tokenize moves pos forward on each call and skips empty pieces, so "a;;b;c" gives three parts.
  // An empty result therefore means the end of the list.
  int pos = 0;
  CString list("a;;b;c"), tok;
  std::vector<std::string> parts;
  while (!(tok = list.Tokenize(";", pos)).IsEmpty()) parts.push_back(tok.GetString());
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
  // Makes room for 64 characters to be written directly. ReleaseBuffer then takes the length from
  // the terminating zero, giving 2; the string must not be used in between.
  char* buf = f.GetBuffer(64);
  strcpy(buf, "xy");
  f.ReleaseBuffer();
  EXPECT_EQ(f.GetLength(), 2);
}

}  // namespace
