// Dialogs from templates run modally and driven by the modal responder: data
// exchange both ways and its refusal of text that does not parse, the
// dialog manager's keys, the owner-drawn combo box's DRAWITEMSTRUCT, the
// dialog's look, and a template that names an unknown control class.
#include <afxcmn.h>
#include <afxwin.h>
#include <commdlg.h>

#include <atomic>
#include <functional>
#include <thread>

#include "afx_clip_dialog.h"
#include "data/test_resource.h"
#include "tarn/debug_sink.h"
#include "ui_fixture.h"

namespace {

// Several tests install a responder that plays the user: it runs while a modal window is open,
// acts on the controls and returns the answer, with DoModal blocking the test meanwhile. If the
// dialog stays open after an answer, the responder is asked again past round 0, so one lambda can
// act first and look at the outcome later. What the checks need is copied to locals, as the window
// is gone once DoModal returns. The last test moves the prompt to a worker thread while the main
// thread pumps or waits.
constexpr int kStillOpen = 4242;  // the test ended a dialog its keys left open
constexpr int kProbe = 0x7777;    // a button no dialog has: "handle the queued input first"

class DialogTest : public ui_test::UiTest {
 protected:
  HWND Item(const tarn::ui::ModalBox& b, int id) { return GetDlgItem(b.window, id); }
  // Text of 256 characters or more comes back cut to fit the buffer with its terminating null.
  std::string Text(const tarn::ui::ModalBox& b, int id) {
    char buf[256] = {};
    GetDlgItemTextA(b.window, id, buf, sizeof buf);
    return buf;
  }
};

TEST_F(DialogTest, DataExchangeRoundTrip) {
  ClipDialog dlg;
  // Filled inside the responder with what the controls show before any input, which proves the
  // member-to-control half of the exchange; the members checked after DoModal prove the other
  // half.
  std::vector<std::string> loaded;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    EXPECT_EQ(b.template_id, IDD_TESTDLG);
    EXPECT_EQ(b.caption, "Clip settings");
    loaded = {Text(b, IDC_FRAMES),
              Text(b, IDC_GAIN),
              Text(b, IDC_NAME),
              std::to_string(IsDlgButtonChecked(b.window, IDC_AUDIO)),
              std::to_string(IsDlgButtonChecked(b.window, IDC_LOOP)),
              std::to_string(IsDlgButtonChecked(b.window, IDC_NTSC))};
    // The user types a new frame count over the selected text, ticks Loop,
    // picks PAL and the next deck.
    EXPECT_EQ(GetFocus(), Item(b, IDC_FRAMES)) << "the first tab stop has the focus";
    // The edit's "25" is selected when it has the focus at the start, so the first key replaces it
    // and the second appends: 25, 5, 50.
    tarn::ui::PressKeys({'5'});
    tarn::ui::PressKeys({'0'});
    RECT r;
    GetClientRect(Item(b, IDC_LOOP), &r);
    tarn::ui::Click(Item(b, IDC_LOOP), 3, r.bottom / 2);
    tarn::ui::Click(Item(b, IDC_PAL), 3, 3);
    // Taken before the focus is moved below (keys go where the focus is when
    // they are taken, and a click moves it).
    tarn::ui::PumpUntilIdle();
    SetFocus(Item(b, IDC_DECK));
    tarn::ui::PressKeys({VK_DOWN});
    // The blanks around the number are deliberate: the exchange must still read it as -0.25.
    SetDlgItemTextA(b.window, IDC_GAIN, " -0.25 ");
    SetDlgItemTextA(b.window, IDC_NAME, "reel 7");
    return IDOK;
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(loaded, (std::vector<std::string>{"25", "1.5", "clip", "1", "0", "1"}));
  EXPECT_EQ(dlg.frames, 50);
  EXPECT_DOUBLE_EQ(dlg.gain, -0.25);
  EXPECT_EQ(dlg.name, "reel 7");
  EXPECT_EQ(dlg.audio, 1);
  EXPECT_EQ(dlg.loop, 1);
  // The radio value is the index in the group that starts at IDC_PAL: PAL is 0, NTSC is 1, which
  // is why the initial 1 showed up as a checked NTSC.
  EXPECT_EQ(dlg.standard, 0);
  EXPECT_EQ(dlg.m_hWnd, nullptr) << "the object is free of its window after DoModal";
}

// Each case takes three calls of the responder: round 0 enters the bad text and answers OK, the
// refusal's message box is dismissed, and the dialog, still open, is then inspected and cancelled.
TEST_F(DialogTest, TextThatDoesNotParseIsRefusedWithABoxAndTheFocusBack) {
  struct Case {
    int id;
    const char* text;
    const char* message;
  } cases[] = {
      {IDC_FRAMES, "12x", "Please enter an integer."},
      {IDC_FRAMES, "99999999999", "Please enter an integer."},
      {IDC_FRAMES, "", "Please enter an integer."},
      {IDC_GAIN, "abc", "Please enter a number."},
      {IDC_GAIN, "1e999", "Please enter a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClipDialog dlg;
    std::vector<std::string> boxes;
    HWND focus_after = nullptr, field = nullptr;
    // The start begins at 1 so that an EM_GETSEL that wrote nothing fails the check for 0.
    DWORD sel_start = 1, sel_end = 0;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      // The message box has no window in its ModalBox, which is how it is told from the dialog
      // itself.
      if (!b.window) {  // the refusal's message box
        boxes.push_back(b.text);
        return IDOK;
      }
      if (b.round == 0) {
        field = Item(b, c.id);
        SetDlgItemTextA(b.window, c.id, c.text);
        return IDOK;
      }
      focus_after = GetFocus();
      SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&sel_start),
                   reinterpret_cast<LPARAM>(&sel_end));
      return IDCANCEL;
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(boxes, std::vector<std::string>{c.message});
    EXPECT_EQ(focus_after, field);
    EXPECT_EQ(sel_start, 0u);
    // The whole refused text must be selected, ready to be typed over: 0 to 3 for "12x", and 0 to
    // 0 for the empty text.
    EXPECT_EQ(sel_end, DWORD(strlen(c.text)));
    EXPECT_DOUBLE_EQ(dlg.gain, 1.5) << "the refused value is not taken";
  }
}

// A row passes in one of two ways: its keys close the dialog with result, or the dialog survives
// them and is ended with kStillOpen, after which the focus is compared too.
TEST_F(DialogTest, DialogManagerKeys) {
  enum Setup { None, DisableCancel, DisableOk };
  struct Case {
    const char* what;
    UINT dialog;
    int focus;
    Setup setup;
    std::vector<int> keys;
    int result;
    int focus_after;  // with kStillOpen
  } cases[] = {
      {"tab moves on", IDD_TESTDLG, IDC_FRAMES, None, {VK_TAB}, kStillOpen, IDC_GAIN},
      {"shift-tab wraps back", IDD_TESTDLG, IDC_FRAMES, None, {VK_SHIFT, VK_TAB}, kStillOpen, IDCANCEL},
      {"tab into a radio group lands on the checked one",
       IDD_TESTDLG,
       IDC_LOOP,
       None,
       {VK_TAB},
       kStillOpen,
       IDC_NTSC},
      {"down arrow moves within the group", IDD_TESTDLG, IDC_NTSC, None, {VK_DOWN}, kStillOpen, IDC_HD},
      {"up arrow wraps within the group", IDD_TESTDLG, IDC_PAL, None, {VK_UP}, kStillOpen, IDC_HD},
      {"an edit keeps its arrows", IDD_TESTDLG, IDC_NAME, None, {VK_LEFT}, kStillOpen, IDC_NAME},
      {"a combo box keeps its arrows", IDD_TESTDLG, IDC_DECK, None, {VK_DOWN}, kStillOpen, IDC_DECK},
      {"enter presses the default button", IDD_TESTDLG, IDC_NAME, None, {VK_RETURN}, IDOK, 0},
      {"enter presses a focused push button", IDD_TESTDLG, IDCANCEL, None, {VK_RETURN}, IDCANCEL, 0},
      {"escape cancels", IDD_TESTDLG, IDC_NAME, None, {VK_ESCAPE}, IDCANCEL, 0},
      {"escape does nothing while Cancel is disabled",
       IDD_TESTDLG,
       IDC_NAME,
       DisableCancel,
       {VK_ESCAPE},
       kStillOpen,
       IDC_NAME},
      {"enter does nothing while the default is disabled",
       IDD_TESTDLG,
       IDC_NAME,
       DisableOk,
       {VK_RETURN},
       kStillOpen,
       IDC_NAME},
      {"enter without buttons still sends OK", IDD_NOBUTTONS, IDC_NAME, None, {VK_RETURN}, IDOK, 0},
      {"escape without buttons still sends Cancel", IDD_NOBUTTONS, IDC_NAME, None, {VK_ESCAPE}, IDCANCEL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClipDialog dlg(c.dialog);
    int focus_after = -1;
    bool hd_checked = false;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      if (b.round == 0) {
        SetFocus(Item(b, c.focus));
        if (c.setup == DisableCancel) EnableWindow(Item(b, IDCANCEL), FALSE);
        if (c.setup == DisableOk) EnableWindow(Item(b, IDOK), FALSE);
        // All keys go down before the first comes up, and they are released in reverse, so in
        // {VK_SHIFT, VK_TAB} Shift is still held when Tab arrives.
        for (int k : c.keys) tarn::ui::KeyDown(k);
        for (auto k = c.keys.rbegin(); k != c.keys.rend(); ++k) tarn::ui::KeyUp(*k);
        // No control has this id, so the answer closes nothing; the responder is called again only
        // if the keys left the dialog open.
        return kProbe;
      }
      focus_after = GetDlgCtrlID(GetFocus());
      hd_checked = IsDlgButtonChecked(b.window, IDC_HD) == BST_CHECKED;
      // The dialog is ended here directly, so the 0 returned next stands for no answer, and
      // DoModal gives 4242, which no button's id can be mistaken for.
      EndDialog(b.window, kStillOpen);
      return 0;
    });
    EXPECT_EQ(dlg.DoModal(), c.result);
    // When the keys close the dialog there is no second round, so focus_after keeps its -1 and is
    // not compared.
    if (c.result == kStillOpen) {
      EXPECT_EQ(focus_after, c.focus_after);
    }
    // Two rows end on HD, going down from NTSC and wrapping up from PAL; the arrow must check the
    // button as well as focus it.
    if (c.focus_after == IDC_HD) {
      EXPECT_TRUE(hd_checked) << "an automatic radio reached by arrows is chosen";
    }
  }
}

TEST_F(DialogTest, OwnerDrawnComboGetsItsItemToDraw) {
  ClipDialog dlg;
  HWND combo = nullptr;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    combo = Item(b, IDC_DECK);
    // Drops the requests made while the dialog opened, so that those left come from the focus
    // change below.
    dlg.deck.draws.clear();
    SetFocus(combo);
    tarn::ui::PumpUntilIdle();
    return IDCANCEL;
  });
  dlg.DoModal();
  // Must stop the test when empty, since back() on an empty vector is undefined.
  ASSERT_FALSE(dlg.deck.draws.empty());
  const DRAWITEMSTRUCT& d = dlg.deck.draws.back();
  EXPECT_EQ(d.CtlType, UINT(ODT_COMBOBOX));
  EXPECT_EQ(d.CtlID, UINT(IDC_DECK));
  // OnInitDialog selected index 1 of 0x1001, 0x1002 and 0x1003, hence this id and the data 0x1002
  // below.
  EXPECT_EQ(d.itemID, 1u);
  EXPECT_EQ(d.itemData, 0x1002u) << "the item's data, not a string";
  EXPECT_EQ(d.itemAction, UINT(ODA_DRAWENTIRE));
  // The request is for the box's selection field, not for a row of the dropped list.
  EXPECT_TRUE(d.itemState & ODS_COMBOBOXEDIT);
  EXPECT_TRUE(d.itemState & ODS_FOCUS);
  EXPECT_EQ(d.hwndItem, combo);
  EXPECT_GT(d.rcItem.right - d.rcItem.left, 50);
  EXPECT_GT(d.rcItem.bottom - d.rcItem.top, 8);
}

TEST_F(DialogTest, TestDialogLooksAsReviewed) {
  ClipDialog dlg;
  tarn::ui::Image shot;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    // A fixed focus keeps the picture the same from run to run, and the pump lets pending painting
    // finish before the capture, which needs the window still open.
    SetFocus(Item(b, IDC_NAME));
    tarn::ui::PumpUntilIdle();
    shot = tarn::ui::CaptureWindow(b.window);
    return IDCANCEL;
  });
  dlg.DoModal();
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      shot, std::string(TARN_MFC_TEST_DATA) + "/screenshots/afx_test_dialog.png", 0, &message))
      << message;
}

TEST_F(DialogTest, InitialListItemsComeFromTheTemplate) {
  struct Case {
    UINT dialog;
    int control;
    std::vector<std::string> items;
    bool malformed;
  } cases[] = {
      {IDD_FLASH, 1006, {"1: Card A", "2: Card B"}, false},
      {IDD_NOBUTTONS, IDC_NAME, {}, true},  // a size past the data: nothing read past it
  };
  for (const Case& c : cases) {
    // A capture per case keeps one dialog's output from counting as the next one's "malformed"
    // message.
    tarn::debug::Capture debug;
    // A plain CDialog adds no items of its own, so whatever the list holds was put there by the
    // template.
    CDialog dlg(c.dialog);
    std::vector<std::string> items;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      HWND combo = GetDlgItem(b.window, c.control);
      int n = int(SendMessageA(combo, CB_GETCOUNT, 0, 0));
      for (int i = 0; i < n; ++i) {
        // CB_GETLBTEXT is given no buffer size, so items in these templates must stay under 64
        // characters.
        char buf[64] = {};
        SendMessageA(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf));
        items.push_back(buf);
      }
      return IDCANCEL;
    });
    // IDCANCEL rather than -1 shows that malformed list data costs only the items; the dialog
    // still opens.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(debug.Text().find("malformed") != std::string::npos, c.malformed) << debug.Text();
  }
}

// With nobody at a display and no responder, each modal window answered
// for nobody leaves one line in the debug output: what it is, its title,
// what it says and the answer taken.
TEST_F(DialogTest, AModalWindowAnsweredForNobodyLeavesALine) {
  struct Case {
    const char* what;
    // Run with no responder set, so the call must return by itself instead of waiting for input.
    std::function<INT_PTR()> open;
    INT_PTR answer;
    std::string line;
  } cases[] = {
      {"a dialog", [] { return ClipDialog().DoModal(); }, IDCANCEL,
       "dialog \"Clip settings\" answered 2 by default: Frames: Gain: "
       "C:\\clips\\reel 12\\a very long folder name\\and another long folder\\clip0001.avi\n"},
      {"a dialog of the platform's kind",
       [] {
         // The procedure handles nothing, so the answer comes from the default alone.
         return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_FLASH_ABOUT), nullptr,
                                [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
       },
       IDCANCEL, "dialog \"About\" answered 2 by default: Flasher Version 1.0\n"},
      {"a file dialog",
       [] {
         char file[MAX_PATH] = "";
         OPENFILENAMEA ofn{};
         ofn.lStructSize = sizeof ofn;
         ofn.lpstrFile = file;
         ofn.nMaxFile = sizeof file;
         ofn.lpstrTitle = "Import EDL";
         // Cancelling gives FALSE to the caller, while the debug line still reports the answer 2
         // that was taken.
         return INT_PTR(GetOpenFileNameA(&ofn));
       },
       FALSE, "file dialog \"Import EDL\" answered 2 by default\n"},
      {"a message box", [] { return INT_PTR(MessageBoxA(nullptr, "Disk full.", "Arvenna", MB_OKCANCEL)); },
       IDCANCEL, "message box \"Arvenna\" answered 2 by default: Disk full.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarn::debug::Capture debug;
    EXPECT_EQ(c.open(), c.answer);
    EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 1);
    // The count carries over between cases; without the reset the second case would see 2.
    tarn::ui::ResetUnexpectedModalCount();
    EXPECT_EQ(debug.Text(), c.line);
  }
}

// Two ways to fail before a window is usable: a template with an unknown control class, and an id
// without a template. Both must give -1, and neither may leave a modal box listed.
TEST_F(DialogTest, UnknownControlClassFailsTheDialog) {
  tarn::debug::Capture debug;
  ClipDialog dlg(IDD_BADCLASS);
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_NE(debug.Text().find("NoSuchControl32"), std::string::npos) << debug.Text();
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  ClipDialog missing(9999);
  EXPECT_EQ(missing.DoModal(), -1);
  EXPECT_TRUE(tarn::ui::OpenModalBoxes().empty());
}

}  // namespace

namespace {

// Carries the arguments to the worker and its result back. The test owns it on its stack, so it
// must outlive the thread, and result is read only after the thread's handle is signalled.
struct TapePrompt {
  HWND main = nullptr;
  const char* title = nullptr;
  INT_PTR result = 0;
  HWND owner_seen = nullptr;
};

UINT TapePromptThread(LPVOID param) {
  auto* p = static_cast<TapePrompt*>(param);
  // The batch thread retitles the main window and asks for the next tape.
  if (p->title) CWnd::FromHandle(p->main)->SetWindowText(p->title);
  // No parent is passed; the main window is expected to be found as the owner, which the test
  // checks.
  CDialog prompt(IDD_INSERTTAPE);
  p->result = prompt.DoModal();
  return 0;
}

// Supplies the application object whose m_pMainWnd gives a prompt without a parent its owner.
class TapeApp : public CWinApp {
 public:
  TapeApp() : CWinApp("Tape") {}
};

TEST_F(DialogTest, TapePromptOnAWorkerThreadOwnedByTheMainWindow) {
  TapeApp app;
  // Allocated with new and not deleted here, because a CFrameWnd deletes itself when its window is
  // destroyed.
  auto* frame = new CFrameWnd;
  ASSERT_TRUE(frame->Create(nullptr, "Main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CRect(0, 0, 500, 300)));
  app.m_pMainWnd = frame;
  tarn::ui::PumpUntilIdle();
  // Atomic because the test sets it while the responder reads it for a prompt running on another
  // thread.
  std::atomic<bool> answer_at_once{false};
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox&) { return answer_at_once ? IDOK : 0; });
  auto start = [&](TapePrompt* p) {
    // Started suspended so that auto-delete is off before the thread can finish; otherwise the
    // object could be gone when the test waits on m_hThread, and the later delete would free it
    // twice.
    CWinThread* t = AfxBeginThread(&TapePromptThread, p, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    t->m_bAutoDelete = FALSE;
    t->ResumeThread();
    return t;
  };

  // The user-interface thread keeps pumping while the prompt is open; the
  // main window is disabled meanwhile; the user answers.
  TapePrompt pumped{frame->m_hWnd};
  CWinThread* worker = start(&pumped);
  std::shared_ptr<tarn::ui::ModalBox> box;
  while (!box) {
    tarn::ui::PumpUntilIdle();
    // A box can be listed before its window exists, so the loop goes on until one has a window;
    // the shared pointer then keeps the box alive for the checks.
    for (auto& b : tarn::ui::OpenModalBoxes())
      if (b->window) box = b;
    std::this_thread::yield();
  }
  // The box is listed before the responder has seen it: its own fields tell.
  EXPECT_EQ(box->template_id, IDD_INSERTTAPE);
  EXPECT_EQ(box->owner, frame->m_hWnd);
  EXPECT_EQ(GetWindow(box->window, GW_OWNER), frame->m_hWnd);
  EXPECT_FALSE(frame->IsWindowEnabled()) << "the owner is disabled while the prompt is open";
  tarn::ui::AnswerModal(box, IDOK);
  // A zero timeout only polls, so messages are still handled between checks while the worker
  // closes its prompt and exits.
  while (WaitForSingleObject(worker->m_hThread, 0) != WAIT_OBJECT_0) {
    tarn::ui::PumpUntilIdle();
    std::this_thread::yield();
  }
  EXPECT_EQ(pumped.result, IDOK);
  delete worker;

  // The user-interface thread waits for the batch thread without limit: the
  // title, the prompt owned by its window and the owner's return all go on.
  answer_at_once = true;
  // With a title set, the worker first changes the text of a window that belongs to this thread,
  // which is blocked in the wait below.
  TapePrompt waited{frame->m_hWnd, "Batch: tape 2"};
  worker = start(&waited);
  EXPECT_EQ(WaitForSingleObject(worker->m_hThread, INFINITE), WAIT_OBJECT_0);
  delete worker;
  EXPECT_EQ(waited.result, IDOK);
  CString title;
  frame->GetWindowText(title);
  EXPECT_EQ(title, "Batch: tape 2");
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(frame->IsWindowEnabled());

  // Destroying the application's main window posts WM_QUIT; taking it off the queue here keeps it
  // from ending a message loop run later on this thread.
  frame->DestroyWindow();
  MSG m;
  EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

}  // namespace
