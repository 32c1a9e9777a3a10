// The X11 presenter under Xvfb (started here on a free display number; the
// test skips when Xvfb is not installed): the test dialog read back from the
// X server equals its reviewed headless picture, and a key and a click sent
// as X events arrive as the window layer's messages; the file dialogs are the
// layer's own there, used by keys sent as X events.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <afxdlgs.h>

#include "afx_clip_dialog.h"
#include "data/test_resource.h"
#include "tarn/paths.h"
#include "ui_fixture.h"

// X11 after the rest: its macros would clash with names above.
#include <X11/XKBlib.h>
#include "testing/x_display.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <commdlg.h>
#include <shlobj.h>
#undef None
#undef Status

namespace {

class XvfbTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    if (!testing_support::XDisplay::Installed())
      GTEST_SKIP() << "Xvfb is not installed; the X11 presenter test needs it";
    // The server chooses a free display itself, so that two tests starting
    // servers at once never meet on one display.
    if (!x_.Start()) GTEST_SKIP() << x_.Problem();
    display_ = x_.Connection();
    setenv("DISPLAY", x_.Name().c_str(), 1);
    UiTest::SetUp();
  }
  void TearDown() override {
    if (display_) {
      UiTest::TearDown();
      tarn::ui::StopPresenter();
    }
    display_ = nullptr;
    x_.Stop();
  }
  void Send(::Window xw, int type, unsigned detail, int x, int y) {
    XEvent e{};
    if (type == ButtonPress || type == ButtonRelease) {
      e.xbutton =
          XButtonEvent{type, 0, True, display_, xw,  DefaultRootWindow(display_), 0, CurrentTime, x, y,
                       x,    y, 0,    detail,   True};
    } else {
      e.xkey = XKeyEvent{type, 0, True, display_, xw,  DefaultRootWindow(display_), 0, CurrentTime, x, y,
                         x,    y, 0,    detail,   True};
    }
    XSendEvent(display_, xw, False, 0, &e);
    XSync(display_, False);
  }
  // Reads a window back from the X server.
  tarn::ui::Image FromServer(HWND h) {
    tarn::ui::Image out;
    ::Window xw = tarn::ui::PresenterWindow(h);
    RECT wr;
    if (!xw || !GetWindowRect(h, &wr)) return out;
    int w = wr.right - wr.left, hgt = wr.bottom - wr.top;
    XImage* img = XGetImage(display_, xw, 0, 0, unsigned(w), unsigned(hgt), AllPlanes, ZPixmap);
    if (!img) return out;
    out.width = w, out.height = hgt;
    for (int y = 0; y < hgt; ++y)
      for (int x = 0; x < w; ++x) out.pixels.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
  }
  void Key(::Window xw, KeySym sym) {
    KeyCode k = XKeysymToKeycode(display_, sym);
    Send(xw, KeyPress, k, 10, 10);
    Send(xw, KeyRelease, k, 10, 10);
    tarn::ui::FlushPresenter();
  }
  // Waits (a few seconds at most) for the user-interface thread to get somewhere.
  // Up to 20 s: a sanitizer's build on a busy machine draws and answers
  // several times slower than the plain one.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // From another thread: waits until the dialog's thread has painted all it
  // was asked to (no window of the dialog keeps an update region, and a
  // message sent to it comes back, so a paint under way has ended), then puts
  // what is drawn on the server.
  static bool WaitPainted(HWND dlg) {
    std::function<bool(HWND)> pending = [&](HWND w) {
      if (GetUpdateRect(w, nullptr, FALSE)) return true;
      for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (pending(c)) return true;
      return false;
    };
    bool done = WaitFor([&] {
      if (pending(dlg)) return false;
      SendMessageA(dlg, WM_NULL, 0, 0);
      return !pending(dlg);
    });
    tarn::ui::FlushPresenter();
    return done;
  }
  // Plays the user on another thread; a user who gives up (a failed
  // expectation) cancels, so that the dialog's thread is never left waiting.
  static void Drive(const std::function<void()>& user, const char* title) {
    user();
    // (The keys may still wait in the queue: only a dialog that stays open is
    // cancelled.) A person who stopped half way (a failed check) may leave a
    // box over the dialog, and a box without Cancel takes No: every window of
    // the title is ended, the topmost first, so the test fails instead of
    // waiting for ever.
    for (int round = 0; round < 10; ++round) {
      if (WaitFor([&] { return !FindWindowA(nullptr, title); })) return;
      HWND top = GetActiveWindow();
      HWND d = top && GetWindowTextLengthA(top) ? top : FindWindowA(nullptr, title);
      if (!d) d = FindWindowA(nullptr, title);
      if (!d) return;
      PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
      PostMessageA(d, WM_COMMAND, IDNO, 0);
    }
  }
  // The user through the XTEST extension, as the server's own devices: the
  // pointer moved to a screen point, buttons and keys pressed there (a key
  // goes to the window under the pointer, the server's focus following it).
  void PointerTo(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
    XSync(display_, False);
  }
  void PointerOver(HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    PointerTo((r.left + r.right) / 2, r.top + 4);
  }
  void ClickAt(int x, int y, unsigned button = 1) {
    PointerTo(x, y);
    XTestFakeButtonEvent(display_, button, True, 0);
    XTestFakeButtonEvent(display_, button, False, 0);
    XSync(display_, False);
    tarn::ui::FlushPresenter();
  }
  void Type(const std::vector<KeySym>& chord) {
    std::vector<KeyCode> codes;
    for (KeySym k : chord) codes.push_back(XKeysymToKeycode(display_, k));
    for (KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, 0);
    XSync(display_, False);
    tarn::ui::FlushPresenter();
  }
  // What a window manager sends when its user closes a window.
  void CloseByWindowManager(HWND h) {
    ::Window xw = tarn::ui::PresenterWindow(h);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xw;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, xw, False, NoEventMask, &e);
    XSync(display_, False);
    tarn::ui::FlushPresenter();
  }
  // The shown top-level window with this title once it is on the server,
  // painted and holding the focus; null after a few seconds without.
  HWND Shown(const char* title) {
    HWND h = nullptr;
    bool up = WaitFor([&] {
      h = FindWindowA(nullptr, title);
      tarn::ui::FlushPresenter();
      HWND f = GetFocus();
      return h && IsWindowVisible(h) && tarn::ui::PresenterWindow(h) && f && (f == h || IsChild(h, f));
    });
    if (!up || !WaitPainted(h)) return nullptr;
    return h;
  }
  static bool Centred(HWND h, HWND on) {
    RECT a, b;
    GetWindowRect(h, &a);
    GetWindowRect(on, &b);
    return std::abs((a.left + a.right) - (b.left + b.right)) <= 2 &&
           std::abs((a.top + a.bottom) - (b.top + b.bottom)) <= 2;
  }
  void KeepScreenshot(const tarn::ui::Image& image, const std::string& name) {
    std::string message;
    EXPECT_TRUE(tarn::ui::MatchesReference(image, std::string(TARN_MFC_TEST_DATA) + "/screenshots/" + name, 0,
                                           &message))
        << message;
  }
  testing_support::XDisplay x_;
  Display* display_ = nullptr;
};

TEST_F(XvfbTest, TheTestDialogOnTheServerAndInputBack) {
  ClipDialog dlg;
  tarn::ui::Image from_server;
  std::string typed;
  UINT loop = 0;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    HWND name = GetDlgItem(b.window, IDC_NAME);
    SetFocus(name);
    tarn::ui::PumpUntilIdle();
    tarn::ui::FlushPresenter();
    EXPECT_TRUE(tarn::ui::PresenterRunning());
    ::Window xw = tarn::ui::PresenterWindow(b.window);
    EXPECT_NE(xw, 0u);
    if (!xw) return IDCANCEL;
    RECT wr;
    GetWindowRect(b.window, &wr);
    int w = wr.right - wr.left, h = wr.bottom - wr.top;
    XImage* img = XGetImage(display_, xw, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    EXPECT_NE(img, nullptr) << wr.left << "," << wr.top << " " << w << "x" << h;
    if (!img) return IDCANCEL;
    from_server.width = w, from_server.height = h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) from_server.pixels.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);

    // A key to the focused field, then a click on Loop, as X events.
    KeyCode q = XKeysymToKeycode(display_, XK_q);
    Send(xw, KeyPress, q, 10, 10);
    Send(xw, KeyRelease, q, 10, 10);
    RECT lr;
    GetWindowRect(GetDlgItem(b.window, IDC_LOOP), &lr);
    int x = lr.left - wr.left + 3, y = (lr.top + lr.bottom) / 2 - wr.top;
    Send(xw, ButtonPress, 1, x, y);
    Send(xw, ButtonRelease, 1, x, y);
    tarn::ui::FlushPresenter();
    tarn::ui::PumpUntilIdle();
    char buf[64] = {};
    GetWindowTextA(name, buf, sizeof buf);
    typed = buf;
    loop = IsDlgButtonChecked(b.window, IDC_LOOP);
    return IDCANCEL;
  });
  dlg.DoModal();
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      from_server, std::string(TARN_MFC_TEST_DATA) + "/screenshots/afx_test_dialog.png", 0, &message))
      << message;
  EXPECT_EQ(typed, "qclip");
  EXPECT_EQ(loop, UINT(BST_CHECKED));
}

// With a display and no responder, the file dialog and the folder browser are
// the layer's own dialog, shown by the presenter and used with the keyboard:
// the name field first, Tab to the folder's entries and the file types, the
// arrows through them (a type change told to the hook), Enter to choose, a
// folder's name opening it.
TEST_F(XvfbTest, TheFileDialogsWithADisplayAreTheLayersOwnAndTakeKeys) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("ui1b_x11_files_" + std::to_string(getpid()));
  fs::create_directories(root / "clips" / "sub");
  for (const char* name : {"a.avi", "b.mov", "notes.txt"})
    std::fclose(std::fopen((root / "clips" / name).c_str(), "w"));
  tarn::paths::SetDriveRoot('T', root.string());

  static std::vector<int> changes;
  changes.clear();
  auto hook = [](HWND, UINT msg, WPARAM, LPARAM l) -> UINT_PTR {
    auto* note = reinterpret_cast<OFNOTIFYA*>(l);
    if (msg == WM_NOTIFY && note->hdr.code == UINT(CDN_TYPECHANGE))
      changes.push_back(int(note->lpOFN->nFilterIndex));
    return 0;
  };
  char file[MAX_PATH] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = "Clips (*.avi;*.mov)\0*.avi;*.mov\0All files (*.*)\0*.*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = "T:\\clips";
  ofn.lpstrTitle = "Open clip";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER | OFN_ENABLEHOOK;
  ofn.lpfnHook = hook;
  // Placed by its owner, inside the X screen.
  HWND owner = Top("owner", 10, 10, 200, 100, WS_POPUP | WS_VISIBLE);
  ofn.hwndOwner = owner;

  tarn::ui::Image shown;
  std::string list_after_type;
  auto use_file_dialog = [&] {
    HWND dlg = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      dlg = FindWindowA(nullptr, "Open clip");
      tarn::ui::FlushPresenter();
      return dlg && tarn::ui::PresenterWindow(dlg) && GetFocus() == GetDlgItem(dlg, 1003);
    })) << "the dialog never showed with the name field focused";
    ::Window xw = tarn::ui::PresenterWindow(dlg);
    ASSERT_TRUE(WaitPainted(dlg)) << "the dialog's thread never finished painting";
    shown = FromServer(dlg);
    // Tab to the entries ([..], [sub], a.avi, b.mov): the fourth is b.mov.
    Key(xw, XK_Tab);
    ASSERT_TRUE(WaitFor([&] { return GetFocus() == GetDlgItem(dlg, 1002); }));
    for (int k = 0; k < 4; ++k) Key(xw, XK_Down);
    EXPECT_TRUE(WaitFor([&] {
      char buf[64] = {};
      GetDlgItemTextA(dlg, 1003, buf, sizeof buf);
      return std::string(buf) == "b.mov";
    }));
    // Tab to the types: All files lists notes.txt too.
    Key(xw, XK_Tab);
    ASSERT_TRUE(WaitFor([&] { return GetFocus() == GetDlgItem(dlg, 1004); }));
    Key(xw, XK_Down);
    EXPECT_TRUE(WaitFor([&] { return SendDlgItemMessageA(dlg, 1002, CB_GETCOUNT, 0, 0) == 5; }));
    Key(xw, XK_Return);
  };
  std::thread user([&] { Drive(use_file_dialog, "Open clip"); });
  BOOL ok = GetOpenFileNameA(&ofn);
  user.join();
  EXPECT_TRUE(ok);
  EXPECT_STREQ(file, "T:\\clips\\b.mov");
  EXPECT_EQ(ofn.nFilterIndex, 2u);
  EXPECT_EQ(changes, std::vector<int>{2});
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      shown, std::string(TARN_MFC_TEST_DATA) + "/screenshots/file_dialog.png", 0, &message))
      << message;

  // The folder browser: a folder's name typed, relative to the current folder, and Enter.
  char display_name[MAX_PATH] = "";
  BROWSEINFOA bi{};
  bi.pszDisplayName = display_name;
  bi.lpszTitle = "Pick a folder";
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  bi.hwndOwner = owner;
  auto use_picker = [&] {
    HWND dlg = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      dlg = FindWindowA(nullptr, "Browse For Folder");
      tarn::ui::FlushPresenter();
      return dlg && tarn::ui::PresenterWindow(dlg) && GetFocus() == GetDlgItem(dlg, 1003);
    }));
    ::Window xw = tarn::ui::PresenterWindow(dlg);
    // The field holds the current folder, selected: a name typed replaces it.
    for (KeySym k : {XK_s, XK_u, XK_b}) Key(xw, k);
    EXPECT_TRUE(WaitFor([&] {
      char buf[MAX_PATH] = {};
      GetDlgItemTextA(dlg, 1003, buf, sizeof buf);
      return std::string(buf) == "sub";
    })) <<
        [&] {
          char buf[MAX_PATH] = {};
          GetDlgItemTextA(dlg, 1003, buf, sizeof buf);
          return std::string(buf);
        }();
    Key(xw, XK_Return);
  };
  std::thread picker([&] { Drive(use_picker, "Browse For Folder"); });
  char cwd[MAX_PATH] = "";
  GetCurrentDirectoryA(MAX_PATH, cwd);
  SetCurrentDirectoryA("T:\\clips");
  PIDLIST_ABSOLUTE pidl = SHBrowseForFolderA(&bi);
  picker.join();
  char path[MAX_PATH] = "";
  ASSERT_NE(pidl, nullptr);
  EXPECT_TRUE(SHGetPathFromIDListA(pidl, path));
  EXPECT_STREQ(path, "T:\\clips\\sub");
  EXPECT_STREQ(display_name, "sub");
  CoTaskMemFree(pidl);
  SetCurrentDirectoryA(cwd);
  tarn::paths::SetDriveRoot('T', "");
  fs::remove_all(root);
}

// A combo box's dropped list is an X window of its own: a click on it,
// sent as X events, chooses the row under it and leaves the focus in the box.
TEST_F(XvfbTest, TheDroppedListTakesClicksFromTheServer) {
  HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(IDD_PICTURES), MAKEINTRESOURCEA(5));
  auto* tmpl = static_cast<LPCDLGTEMPLATE>(LockResource(LoadResource(nullptr, res)));
  HWND dlg = CreateDialogIndirectParamA(
      GetModuleHandleA(nullptr), tmpl, nullptr,
      [](HWND d, UINT msg, WPARAM, LPARAM) -> INT_PTR {
        if (msg != WM_INITDIALOG) return FALSE;
        for (const char* s : {"Clips", "Reels", "Tapes"})
          SendDlgItemMessageA(d, IDC_KIND, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        SendDlgItemMessageA(d, IDC_KIND, CB_SETCURSEL, 0, 0);
        return TRUE;
      },
      0);
  ASSERT_NE(dlg, nullptr);
  created_.push_back(dlg);
  SetWindowPos(dlg, nullptr, 20, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(dlg, SW_SHOW);
  HWND combo = GetDlgItem(dlg, IDC_KIND);
  SetFocus(combo);
  auto pump = [&] {
    tarn::ui::FlushPresenter();
    tarn::ui::PumpUntilIdle([&](MSG& m) { return IsDialogMessageW(dlg, &m) != FALSE; });
    tarn::ui::FlushPresenter();
  };
  pump();
  ::Window xd = tarn::ui::PresenterWindow(dlg);
  ASSERT_NE(xd, 0u);
  RECT dr, cr;
  GetWindowRect(dlg, &dr);
  GetWindowRect(combo, &cr);
  Send(xd, ButtonPress, 1, cr.left - dr.left + 5, cr.top - dr.top + 5);
  Send(xd, ButtonRelease, 1, cr.left - dr.left + 5, cr.top - dr.top + 5);
  pump();
  HWND list = FindWindowA("ComboLBox", nullptr);
  ASSERT_NE(list, nullptr) << "the click dropped the list";
  pump();
  ::Window xl = tarn::ui::PresenterWindow(list);
  ASSERT_NE(xl, 0u) << "the list is an X window";
  int ih = int(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0));
  Send(xl, ButtonPress, 1, 10, 1 + 2 * ih + ih / 2);
  Send(xl, ButtonRelease, 1, 10, 1 + 2 * ih + ih / 2);
  pump();
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
  EXPECT_EQ(GetFocus(), combo);
  DestroyWindow(dlg);
}

// With a display and no responder a message box is a window of the layer's
// own, centred on its owner, which it holds disabled; the person at the
// display answers it: Enter presses the default button (MB_DEFBUTTONn, the
// focused one after Tab), Escape and the window manager's close request
// answer Cancel where the box has it (OK where OK is its only button) and
// are ignored otherwise.
TEST_F(XvfbTest, AMessageBoxIsAnsweredByThePersonAtTheDisplay) {
  HWND owner = Top("owner", 300, 200, 600, 400, WS_POPUP | WS_VISIBLE);
  tarn::ui::PumpUntilIdle();
  enum Act { kKeys, kClose };
  struct Step {
    Act act;
    std::vector<KeySym> keys;
  };
  struct Case {
    const char* text;
    UINT type;
    std::vector<Step> steps;
    int answer;
    const char* screenshot;
  } cases[] = {
      {"The clip could not be opened.", MB_OK | MB_ICONEXCLAMATION, {{kKeys, {XK_Return}}}, IDOK,
       "message_box_ok.png"},
      {"Only OK: Escape answers OK.", MB_OK, {{kKeys, {XK_Escape}}}, IDOK, nullptr},
      {"Overwrite the clip?\nIts frames are lost.", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2,
       {{kKeys, {XK_Return}}}, IDNO, "message_box_yesno.png"},
      {"No Cancel: Escape and closing do nothing.", MB_YESNO,
       {{kKeys, {XK_Escape}}, {kClose, {}}, {kKeys, {XK_Return}}}, IDYES, nullptr},
      {"Tab goes to the next button.", MB_YESNOCANCEL, {{kKeys, {XK_Tab}}, {kKeys, {XK_Return}}}, IDNO, nullptr},
      {"Shift+Tab goes round to the last.", MB_YESNOCANCEL | MB_ICONHAND,
       {{kKeys, {XK_Shift_L, XK_Tab}}, {kKeys, {XK_Return}}}, IDCANCEL, nullptr},
      {"Escape cancels.", MB_OKCANCEL, {{kKeys, {XK_Escape}}}, IDCANCEL, nullptr},
      {"Closed by the window manager.", MB_RETRYCANCEL, {{kClose, {}}}, IDCANCEL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool centred = false, owner_disabled = false;
    tarn::ui::Image shown;
    auto user = [&] {
      HWND box = Shown("Arvenna");
      ASSERT_NE(box, nullptr) << "the box never showed";
      centred = Centred(box, owner);
      owner_disabled = !IsWindowEnabled(owner);
      if (c.screenshot) shown = FromServer(box);
      PointerOver(box);
      for (const Step& s : c.steps) {
        if (s.act == kClose)
          CloseByWindowManager(box);
        else
          Type(s.keys);
      }
    };
    std::thread person([&] { Drive(user, "Arvenna"); });
    int answer = MessageBoxA(owner, c.text, "Arvenna", c.type);
    person.join();
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(centred);
    EXPECT_TRUE(owner_disabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(FindWindowA(nullptr, "Arvenna"), nullptr);
    if (c.screenshot) KeepScreenshot(shown, c.screenshot);
  }
  EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 0);
}

// The clip dialog asking before it takes OK: a box over a dialog over the
// main window.
class AskingClipDialog : public ClipDialog {
 public:
  using ClipDialog::ClipDialog;
  void OnOK() override {
    if (::MessageBoxA(m_hWnd, "Keep the changes?", "Clip settings", MB_YESNO | MB_ICONQUESTION) == IDYES)
      ClipDialog::OnOK();
  }
};

// With a display and no responder a modal dialog stays open, centred on its
// owner, until the person at the display ends it: Enter takes OK (after
// asking, where the dialog asks: the box is modal over the dialog, which it
// disables), Escape and the window manager's close request cancel, Tab walks
// the fields in their order and what is typed is taken.
TEST_F(XvfbTest, AModalDialogAndABoxOverItAreAnsweredAtTheDisplay) {
  HWND main = Top("main", 200, 150, 900, 700, WS_POPUP | WS_VISIBLE);
  tarn::ui::PumpUntilIdle();
  enum Act { kKeys, kClose, kBoxKeys };
  struct Step {
    Act act;
    std::vector<KeySym> keys;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    INT_PTR result;
    const char* name;  // the name field's value after
    bool screenshot;
  } cases[] = {
      {"Escape cancels", {{kKeys, {XK_Escape}}}, IDCANCEL, "clip", true},
      {"closed by the window manager", {{kClose, {}}}, IDCANCEL, "clip", false},
      {"Tab to the name, typed, Enter, Yes",
       {{kKeys, {XK_Tab}}, {kKeys, {XK_Tab}}, {kKeys, {XK_x}}, {kKeys, {XK_Return}}, {kBoxKeys, {XK_Return}}},
       IDOK, "x", false},
      {"the box's No keeps the dialog, which Escape then cancels",
       {{kKeys, {XK_Return}}, {kBoxKeys, {XK_Escape}}, {kBoxKeys, {XK_Tab}}, {kBoxKeys, {XK_Return}},
        {kKeys, {XK_Escape}}},
       IDCANCEL, "clip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskingClipDialog dlg;
    CWnd frame;
    frame.Attach(main);
    dlg.m_pParentWnd = &frame;
    bool centred = false, box_centred = false, dialog_disabled = false;
    tarn::ui::Image shown;
    auto user = [&] {
      HWND d = Shown("Clip settings");
      ASSERT_NE(d, nullptr) << "the dialog never showed";
      centred = Centred(d, main);
      if (c.screenshot) shown = FromServer(d);
      PointerOver(d);
      for (const Step& s : c.steps) {
        if (s.act == kBoxKeys) {
          HWND box = nullptr;
          ASSERT_TRUE(WaitFor([&] {
            tarn::ui::FlushPresenter();
            box = GetActiveWindow();
            return box && box != d && GetWindow(box, GW_OWNER) == d && tarn::ui::PresenterWindow(box) &&
                   GetFocus() && IsChild(box, GetFocus());
          })) << "the box never showed over the dialog";
          box_centred = Centred(box, d);
          dialog_disabled = !IsWindowEnabled(d);
          PointerOver(box);
        } else {
          // Back in the dialog once a box over it has gone.
          ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(d) && GetFocus() && IsChild(d, GetFocus()); }));
        }
        if (s.act == kClose)
          CloseByWindowManager(d);
        else
          Type(s.keys);
      }
    };
    std::thread person([&] { Drive(user, "Clip settings"); });
    INT_PTR result = dlg.DoModal();
    person.join();
    frame.Detach();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(dlg.name), c.name);
    EXPECT_TRUE(centred);
    bool asked = false;
    for (const Step& s : c.steps) asked |= s.act == kBoxKeys;
    if (asked) {
      EXPECT_TRUE(box_centred);
      EXPECT_TRUE(dialog_disabled);
    }
    if (c.screenshot) KeepScreenshot(shown, "modal_dialog.png");
  }
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 0);
}

struct XSheetValues {
  CString name = "clip";
  int audio = 1;
};

class XNamePage : public CPropertyPage {
 public:
  explicit XNamePage(XSheetValues* v) : CPropertyPage(IDD_PAGE_GENERAL), name(v->name), v_(v) {}
  CString name;
  void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, IDC_NAME, name); }
  void OnOK() override { v_->name = name; }

 private:
  XSheetValues* v_;
};

class XAudioPage : public CPropertyPage {
 public:
  explicit XAudioPage(XSheetValues* v) : CPropertyPage(IDD_PAGE_AUDIO), audio(v->audio), v_(v) {}
  int audio;
  void DoDataExchange(CDataExchange* dx) override { DDX_Check(dx, IDC_AUDIO, audio); }
  void OnOK() override { v_->audio = audio; }

 private:
  XSheetValues* v_;
};

class XSheet : public CPropertySheet {
 public:
  XSheet(XSheetValues* v, CWnd* parent) : CPropertySheet("Capture settings", parent), name(v), audio(v) {
    AddPage(&name);
    AddPage(&audio);
  }
  XNamePage name;
  XAudioPage audio;
};

// A property sheet at the display: its pages reached by a click on their
// tab or by Ctrl+Tab, a change on a page applied by OK (Enter) and dropped
// by Cancel (Escape).
TEST_F(XvfbTest, APropertySheetsPagesAreReachedAndAppliedAtTheDisplay) {
  HWND main = Top("main", 200, 150, 900, 700, WS_POPUP | WS_VISIBLE);
  tarn::ui::PumpUntilIdle();
  struct Case {
    const char* what;
    bool by_click;
    KeySym last;
    INT_PTR result;
    int audio;
    bool screenshot;
  } cases[] = {
      {"the tab clicked, OK", true, XK_Return, IDOK, 0, true},
      {"Ctrl+Tab, OK", false, XK_Return, IDOK, 0, false},
      {"the tab clicked, Cancel", true, XK_Escape, IDCANCEL, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XSheetValues values;
    CWnd frame;
    frame.Attach(main);
    XSheet sheet(&values, &frame);
    bool centred = false;
    int page = -1;
    tarn::ui::Image shown;
    auto user = [&] {
      HWND d = Shown("Capture settings");
      ASSERT_NE(d, nullptr) << "the sheet never showed";
      centred = Centred(d, main);
      PointerOver(d);
      if (c.by_click) {
        // The second tab: right of the first ("General" and a margin of
        // 6 pixels each side), above the page.
        RECT pr;
        GetWindowRect(sheet.name.m_hWnd, &pr);
        HDC dc = GetDC(d);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(d, WM_GETFONT, 0, 0)));
        SIZE first{};
        GetTextExtentPoint32A(dc, "General", 7, &first);
        SelectObject(dc, old);
        ReleaseDC(d, dc);
        ClickAt(pr.left + first.cx + 12 + 10, pr.top - 5);
      } else {
        Type({XK_Control_L, XK_Tab});
      }
      // The sheet's members are the sheet thread's: the person sees its
      // windows only, through the layer's calls.
      HWND audio = nullptr;
      auto audioShown = [&] {
        for (HWND w = GetWindow(d, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT))
          if (GetDlgItem(w, IDC_AUDIO) && IsWindowVisible(w)) return (audio = w) != nullptr;
        return false;
      };
      ASSERT_TRUE(WaitFor(audioShown)) << "the second page never showed";
      page = 1;
      ASSERT_TRUE(WaitFor([&] { return GetFocus() == GetDlgItem(audio, IDC_AUDIO); }));
      Type({XK_space});
      ASSERT_TRUE(WaitFor([&] { return IsDlgButtonChecked(audio, IDC_AUDIO) == BST_UNCHECKED; }));
      if (c.screenshot) {
        WaitPainted(d);
        shown = FromServer(d);
      }
      PointerOver(d);
      Type({c.last});
    };
    std::thread person([&] { Drive(user, "Capture settings"); });
    INT_PTR result = sheet.DoModal();
    person.join();
    frame.Detach();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(page, 1);
    EXPECT_EQ(values.audio, c.audio);
    EXPECT_TRUE(centred);
    if (c.screenshot) KeepScreenshot(shown, "property_sheet.png");
  }
  EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 0);
}

// A popup menu at the display: its own window where it was asked for, an
// item chosen by a click or by the arrows and Enter (separators and grayed
// items passed over), dismissed by Escape or a click outside it.
TEST_F(XvfbTest, APopupMenuIsChosenFromAtTheDisplay) {
  HWND owner = Top("bin", 200, 150, 600, 400, WS_POPUP | WS_VISIBLE);
  tarn::ui::PumpUntilIdle();
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, 101, "&Open clip");
  AppendMenuA(menu, MF_STRING | MF_GRAYED, 102, "&Capture");
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, 103, "&Delete\tDel");
  AppendMenuA(menu, MF_STRING, 104, "&Properties");
  enum Act { kKeys, kClickItem, kClickOutside };
  struct Step {
    Act act;
    std::vector<KeySym> keys;
    int item = 0;  // by position
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    UINT chosen;
    bool screenshot;
  } cases[] = {
      {"a click on an item", {{kClickItem, {}, 3}}, 103, true},
      {"a click on a grayed item does nothing; Escape", {{kClickItem, {}, 1}, {kKeys, {XK_Escape}}}, 0, false},
      {"Down, Down past the grayed item and separator, Enter",
       {{kKeys, {XK_Down}}, {kKeys, {XK_Down}}, {kKeys, {XK_Return}}}, 103, false},
      {"Up from the top goes round to the last", {{kKeys, {XK_Up}}, {kKeys, {XK_Return}}}, 104, false},
      {"a click outside dismisses it", {{kClickOutside, {}, 0}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarn::ui::Image shown;
    auto user = [&] {
      HWND m = nullptr;
      ASSERT_TRUE(WaitFor([&] {
        m = FindWindowA("#32768", nullptr);
        tarn::ui::FlushPresenter();
        return m && IsWindowVisible(m) && tarn::ui::PresenterWindow(m);
      })) << "the menu never showed";
      ASSERT_TRUE(WaitPainted(m));
      RECT r;
      GetWindowRect(m, &r);
      EXPECT_EQ(r.left, 300);
      EXPECT_EQ(r.top, 250);
      // Keys go to the window under the pointer: the owner's, beside the menu.
      PointerTo(r.left - 50, r.top - 50);
      if (c.screenshot) shown = FromServer(m);
      for (const Step& s : c.steps) {
        if (s.act == kKeys) {
          Type(s.keys);
        } else if (s.act == kClickItem) {
          // Items are 20 pixels high below a 2-pixel border, a separator 9.
          int y = 2, i = 0;
          for (; i < s.item; ++i) y += GetMenuState(menu, UINT(i), MF_BYPOSITION) & MF_SEPARATOR ? 9 : 20;
          ClickAt(r.left + 30, r.top + y + 10);
        } else {
          ClickAt(r.right + 40, r.bottom + 40);
        }
      }
    };
    std::thread person([&] {
      user();
      if (!WaitFor([] { return !FindWindowA("#32768", nullptr); }))
        if (HWND m = FindWindowA("#32768", nullptr)) PostMessageA(m, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    UINT chosen = UINT(TrackPopupMenuEx(menu, TPM_RETURNCMD, 300, 250, owner, nullptr));
    person.join();
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(FindWindowA("#32768", nullptr), nullptr);
    if (c.screenshot) KeepScreenshot(shown, "popup_menu.png");
  }
  DestroyMenu(menu);
}

// Keys typed on the server's own keyboard (XTEST, Shift held where the US
// keymap needs it): every printable character arrives in an edit as itself,
// Caps Lock turns the letters, and Home, End, Delete, Backspace and the
// arrows edit the text.
TEST_F(XvfbTest, EveryPrintableCharacterTypedAtTheKeyboardArrivesAsItself) {
  int event, error, major, minor;
  ASSERT_TRUE(XTestQueryExtension(display_, &event, &error, &major, &minor)) << "the server has XTEST";
  HWND top = Top("typing", 20, 20, 420, 40);
  HWND edit = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 5, 5, 410, 24, top,
                              reinterpret_cast<HMENU>(1), nullptr, nullptr);
  ASSERT_NE(edit, nullptr);
  auto pump = [] {
    tarn::ui::FlushPresenter();
    tarn::ui::PumpUntilIdle();
  };
  UpdateWindow(top);
  ::Window xw = 0;
  ASSERT_TRUE(WaitFor([&] {
    pump();
    return (xw = tarn::ui::PresenterWindow(top)) != 0;
  })) << "the window never showed";
  XSetInputFocus(display_, xw, RevertToParent, CurrentTime);
  XSync(display_, False);
  pump();
  SetFocus(edit);
  pump();

  auto stroke = [&](KeySym sym, bool shift) {
    KeyCode k = XKeysymToKeycode(display_, sym), s = XKeysymToKeycode(display_, XK_Shift_L);
    ASSERT_NE(k, 0) << "no key types keysym " << sym;
    if (shift) XTestFakeKeyEvent(display_, s, True, CurrentTime);
    XTestFakeKeyEvent(display_, k, True, CurrentTime);
    XTestFakeKeyEvent(display_, k, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, s, False, CurrentTime);
  };
  std::string all;
  for (char c = 0x20; c < 0x7F; ++c) {
    KeySym sym = KeySym(static_cast<unsigned char>(c));  // Latin-1 keysyms are their characters
    KeyCode k = XKeysymToKeycode(display_, sym);
    stroke(sym, k && XkbKeycodeToKeysym(display_, k, 0, 0) != sym);
    all += c;
  }
  // Caps Lock on: a plain letter is a capital, a shifted one small.
  stroke(XK_Caps_Lock, false);
  stroke(XK_a, false);
  stroke(XK_b, true);
  stroke(XK_Caps_Lock, false);
  std::string want = all + "Ab";
  XSync(display_, False);
  std::string text;
  auto arrived = [&] {
    pump();
    char buf[256] = {};
    GetWindowTextA(edit, buf, sizeof buf);
    text = buf;
    return text == want;
  };
  EXPECT_TRUE(WaitFor(arrived)) << "typed:\n" << want << "\narrived:\n" << text;

  // Home and Delete take the leading blank, End and Backspace the last
  // letter, Left and Backspace the tilde before the capital.
  for (KeySym k : {XK_Home, XK_Delete, XK_End, XK_BackSpace, XK_Left, XK_BackSpace}) stroke(k, false);
  XSync(display_, False);
  want = all.substr(1, all.size() - 2) + "A";
  EXPECT_TRUE(WaitFor(arrived)) << "arrived: " << text;
  DestroyWindow(top);
}

}  // namespace
