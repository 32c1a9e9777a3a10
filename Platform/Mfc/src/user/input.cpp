// Input state: activation, focus, capture, the simulated keyboard and cursor,
// accelerator tables, TranslateMessage and message boxes.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "tarn/ui_test.h"
#include "user_internal.h"

namespace tarn::ui {

// Keeps one shared record of the active window, focus, capture, cursor and keys, and runs the
// loops in which message boxes and dialogs wait. UserLock guards the record; activation, focus and
// capture calls change it under the lock, let go, then send the messages, so handlers see the new
// state. Modal boxes sit in a separate table with its own mutex, and an answer of 0 there means
// still open. A responder, the person at the display or a default supplies the answer, and
// RunModalLoop pumps messages until it is seen.
InputState& Input() {
  static InputState* s = new InputState;
  return *s;
}

namespace {

// Being an object of the handle table, it can be held by a shared pointer after its handle is
// removed, so a lookup in progress keeps its entries.
class AccelTable : public tarn::win32::Object {
 public:
  AccelTable() : tarn::win32::Object(tarn::win32::ObjectKind::Other) {}
  std::vector<ACCEL> entries;
};

// State shared by the modal boxes of different threads. m guards these fields and the writes to a
// box's answer. It is not recursive, so responders and the other functions that lock it must be
// called without it.
struct BoxTable {
  std::mutex m;
  std::function<int(const ModalBox&)> responder;
  // In the order they were opened; a box is taken out by MessageBoxW, RespondModal or
  // CloseModalDialog.
  std::vector<std::shared_ptr<ModalBox>> open;
  int unexpected = 0;
};
BoxTable& Boxes() {
  // Never freed, so a box opened while static objects are being destroyed at exit still finds the
  // table.
  static BoxTable* t = new BoxTable;
  return *t;
}

int DefaultAnswer(UINT type) {
  // The low four bits hold the button set; the icon bits above are masked off. MB_YESNO |
  // MB_ICONQUESTION is 0x24, which leaves 4, MB_YESNO, and gives IDNO.
  switch (type & 0xF) {
    case MB_OK:
      return IDOK;
    case MB_YESNO:
      return IDNO;
    default:
      return IDCANCEL;
  }
}

}  // namespace

void SetModalResponder(std::function<int(const ModalBox&)> responder) {
  std::lock_guard<std::mutex> g(Boxes().m);
  Boxes().responder = std::move(responder);
}

bool HasModalResponder() {
  std::lock_guard<std::mutex> g(Boxes().m);
  return bool(Boxes().responder);
}

int UnexpectedModalCount() {
  std::lock_guard<std::mutex> g(Boxes().m);
  return Boxes().unexpected;
}

void ResetUnexpectedModalCount() {
  std::lock_guard<std::mutex> g(Boxes().m);
  Boxes().unexpected = 0;
}

// A copy, so the caller can walk it and answer boxes without the lock; the shared pointers keep a
// box alive after its own call has returned.
std::vector<std::shared_ptr<ModalBox>> OpenModalBoxes() {
  std::lock_guard<std::mutex> g(Boxes().m);
  return Boxes().open;
}

// The first answer wins: a box that has one is left alone and false is returned. Storing 0 would
// leave the box open, so a responder's 0 is filtered out before this call.
bool AnswerModal(const std::shared_ptr<ModalBox>& box, int answer) {
  {
    std::lock_guard<std::mutex> g(Boxes().m);
    if (box->answer) return false;
    box->answer = answer;
  }
  // The box's thread may be asleep in RunModalLoop and has to be woken to notice the answer. This
  // happens after the table's lock is released.
  if (auto q = QueueOf(box->thread_id)) q->Wake();
  return true;
}

bool Answered(const ModalBox& box) {
  std::lock_guard<std::mutex> g(Boxes().m);
  return box.answer != 0;
}

void ReturnToOwner(HWND owner) {
  // Activation stays with the thread of the window (an owner on another
  // thread is not waited for).
  if (!owner || !IsWindow(owner) || GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId()) return;
  // The owner must be enabled again before this runs, or it is passed over. A window that has
  // become active meanwhile stays active.
  if (IsWindowEnabled(owner) && IsWindowVisible(owner) && !GetActiveWindow()) SetActiveWindow(owner);
}

// With a responder set, no presenter is started. Takes the box table's lock through
// HasModalResponder, so it must not be called with that lock held.
bool PersonAnswers() {
  if (HasModalResponder()) return false;
  StartPresenterIfDisplay();
  return PresenterRunning();
}

void LogUnattended(const std::string& kind, const std::string& caption, const std::string& text, int answer) {
  std::string line = kind + " \"" + caption + "\" answered " + std::to_string(answer) + " by default";
  if (!text.empty()) line += ": " + text;
  line += "\n";
  OutputDebugStringA(line.c_str());
}

// Returns false once ended() holds or dlg is gone, true if WM_QUIT came first. pre sees each other
// message before dispatch and returns true to swallow it. idle runs only when the queue is empty;
// true from it means it did something, so the end is checked again before sleeping.
bool RunModalLoop(HWND dlg, const std::function<bool()>& ended, const std::function<bool(MSG&)>& pre,
                  const std::function<bool()>& idle) {
  auto q = CurrentQueue();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(q->m);
      // Read before the checks below, so a wake that comes between them and WaitForMessages can be
      // told from an old one and is not slept through.
      seen = q->wake_seq;
    }
    if (ended() || (dlg && !IsWindow(dlg))) return false;
    MSG m;
    if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(m.wParam));  // kept for the outer loop
        return true;
      }
      if (pre && pre(m)) continue;
      // IsDialogMessageW dispatches what it accepts; only what it turns down, such as a message
      // for a window outside the dialog, is dispatched here.
      if (!dlg || !IsDialogMessageW(dlg, &m)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      continue;
    }
    if (idle && idle()) continue;
    WaitForMessages(*q, seen);  // timers due meanwhile included
  }
}

// Runs the dialog until it has a result or its window is gone; -1 is returned if no result was
// stored. An answer given to box is not returned directly but pressed as a button, so the dialog's
// own handler can act on it or refuse it.
INT_PTR RunModalDialog(HWND dlg, const std::shared_ptr<ModalBox>& box, const std::function<bool(MSG&)>& pre,
                       bool unicode) {
  INT_PTR result = -1;
  auto ended = [&] { return !IsWindow(dlg) || DialogEnded(dlg, &result); };
  auto press_answer = [&] {
    int answer = TakeModalAnswer(box);
    if (!answer) return false;
    Send(dlg, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, answer)),
         unicode);
    // The handler may have destroyed the window during Send, so that is asked first.
    if (IsWindow(dlg) && !DialogEnded(dlg, nullptr)) {
      // Still open (the press was refused): the responder looks again; one
      // that keeps pressing in vain ends it.
      if (box->round >= 20)
        EndDialog(dlg, IDCANCEL);
      else
        AskModalAgain(box);
    }
    return true;
  };
  // The loop gets no dialog window, so it does not call IsDialogMessageW itself; ended watches dlg
  // instead. WM_QUIT closes the dialog as cancelled.
  if (RunModalLoop(nullptr, ended, pre, press_answer)) {
    EndDialog(dlg, IDCANCEL);
    // Called for its side effect: DialogEnded stores the result in the captured variable.
    ended();
  }
  return result;
}

void SetRemoteSession(bool remote) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  Input().remote_session = remote;
}

// 0x80 marks a key as down and 1 is its toggle. From 0x00 a press gives 0x81, a repeated press
// changes nothing and the release gives 0x01; the next press and release give 0x80 and 0x00.
void SetKeyDown(int vkey, bool down) {
  // Locks are taken in the order UserLock, then the queue's mutex, as in GetKeyState; reversing it
  // in one place could deadlock.
  auto q = CurrentQueue();
  std::lock_guard<std::recursive_mutex> g(UserLock());
  uint8_t& k = Input().keys[vkey & 0xFF];
  if (down && !(k & 0x80)) k ^= 1;  // toggled on each press
  k = uint8_t(down ? (k | 0x80) : (k & ~0x80));
  // The calling thread sees the change at once.
  std::lock_guard<std::mutex> qg(q->m);
  std::copy(std::begin(Input().keys), std::end(Input().keys), q->keys.begin());
  q->has_keys = true;
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HWND WINAPI GetActiveWindow(void) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return Input().active;
}
HWND WINAPI GetForegroundWindow(void) { return GetActiveWindow(); }

// Returns the window active before. Null means that none was, or that hwnd is not a window. A
// child stands for its top-level window, and a null hwnd leaves nothing active.
HWND WINAPI SetActiveWindow(HWND hwnd) {
  HWND old;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    old = Input().active;
    if (old == hwnd) return old;
    if (hwnd) {
      auto w = RefWindowLocked(hwnd);
      if (!w) return nullptr;
      hwnd = TopLevelOf(w.get())->handle;
      if (hwnd == old) return old;
    }
    // Set before any message goes out. The lock ends here because a handler on another thread may
    // need it while this thread waits for that handler.
    Input().active = hwnd;
  }
  if (old && IsWindow(old)) {
    SendMessageW(old, WM_NCACTIVATE, FALSE, 0);
    SendMessageW(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(hwnd));
    RedrawWindow(old, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
  }
  if (hwnd) {
    SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), reinterpret_cast<LPARAM>(old));
    RedrawWindow(hwnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
  }
  return old;
}

BOOL WINAPI SetForegroundWindow(HWND hwnd) {
  // SetActiveWindow also returns null when nothing was active before; the second test tells that
  // success from a failure.
  return SetActiveWindow(hwnd) != nullptr || GetActiveWindow() == hwnd;
}

HWND WINAPI GetFocus(void) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return Input().focus;
}

// WM_KILLFOCUS names the window that gets the focus, WM_SETFOCUS the one that
// lost it; a handler of either may move the focus again.
HWND WINAPI SetFocus(HWND hwnd) {
  HWND old;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // An unknown or disabled window is refused and the focus stays where it is; null takes the
    // focus away from whoever has it.
    if (hwnd) {
      auto w = RefWindowLocked(hwnd);
      if (!w) return nullptr;
      if (w->style & WS_DISABLED) return nullptr;
    }
    old = Input().focus;
    if (old == hwnd) return old;
  }
  if (hwnd) {
    std::shared_ptr<Window> w = RefWindow(hwnd);
    HWND top;
    {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      top = TopLevelOf(w.get())->handle;
    }
    // Activation comes first because a WM_ACTIVATE handler may set the focus itself. If that
    // already put it on hwnd, the focus messages have been sent and must not be repeated.
    if (GetActiveWindow() != top) SetActiveWindow(top);
    if (GetFocus() == hwnd) return old;
  }
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // Read again, since activation may have moved the focus; WM_KILLFOCUS has to go to the window
    // that holds it now.
    old = Input().focus;
    Input().focus = hwnd;
  }
  if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  // The window may have moved the focus elsewhere meanwhile.
  if (hwnd && GetFocus() == hwnd && IsWindow(hwnd))
    SendMessageW(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND WINAPI GetCapture(void) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return Input().capture;
}

// Null clears the capture; an unknown window is refused and the present capture stays.
HWND WINAPI SetCapture(HWND hwnd) {
  HWND old;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    if (hwnd && !RefWindowLocked(hwnd)) return nullptr;
    old = Input().capture;
    Input().capture = hwnd;
  }
  // A window that captures again while holding the capture gets no message.
  if (old && old != hwnd && IsWindow(old))
    SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return old;
}

BOOL WINAPI ReleaseCapture(void) {
  HWND old;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    old = Input().capture;
    Input().capture = nullptr;
  }
  if (old && IsWindow(old)) SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

// The state as of the input message being handled (the simulated keyboard's
// own state before this thread has taken any).
SHORT WINAPI GetKeyState(int vkey) {
  auto q = CurrentQueue();
  std::lock_guard<std::recursive_mutex> g(UserLock());
  uint8_t k;
  {
    std::lock_guard<std::mutex> qg(q->m);
    k = q->has_keys ? q->keys[vkey & 0xFF] : Input().keys[vkey & 0xFF];
  }
  // 0x8000 makes the SHORT negative, so callers can test for < 0. A stored 0x81 comes back as
  // 0x8001, down and toggled.
  return SHORT(((k & 0x80) ? 0x8000 : 0) | (k & 1));
}

// Reads the shared keyboard, not the queue's snapshot, so it can differ from GetKeyState while
// earlier input is being handled. The toggle is not reported.
SHORT WINAPI GetAsyncKeyState(int vkey) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return (Input().keys[vkey & 0xFF] & 0x80) ? SHORT(0x8000) : 0;
}

BOOL WINAPI GetCursorPos(LPPOINT point) {
  if (!point) return FALSE;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  *point = Input().cursor;
  return TRUE;
}

BOOL WINAPI SetCursorPos(int x, int y) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  Input().cursor = POINT{x, y};
  return TRUE;
}

HCURSOR WINAPI SetCursor(HCURSOR cursor) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  // After the swap the parameter holds the former shape.
  std::swap(Input().cursor_shape, cursor);
  return cursor;
}

HCURSOR WINAPI GetCursor(void) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return Input().cursor_shape;
}

// Returns the new count: from 0, hiding gives -1 and showing again gives 0.
int WINAPI ShowCursor(BOOL show) {
  static std::atomic<int> count{0};
  return show ? ++count : --count;
}

UINT WINAPI GetDoubleClickTime(void) { return 500; }

BOOL WINAPI TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  UINT vk = UINT(msg->wParam);
  // The key state as the message left it, and the character the display's
  // keyboard typed, else the layout's for the key.
  bool shift = GetKeyState(VK_SHIFT) & 0x8000, ctrl = GetKeyState(VK_CONTROL) & 0x8000;
  bool caps = GetKeyState(VK_CAPITAL) & 1, alt = GetKeyState(VK_MENU) & 0x8000;
  // With Ctrl or Alt held the layout decides: Ctrl+C gives 'C' - 'A' + 1 = 3.
  char16_t ch = ctrl || alt ? 0 : TypedCharOf(*msg);
  if (!ch) ch = LayoutChar(vk, shift, caps, ctrl);
  if (!ch) return FALSE;
  // Retrieved next, before any keys typed after this one.
  PostNext(msg->hwnd, msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR, ch, msg->lParam);
  return TRUE;
}

// The entries are copied, so the caller's array is not needed afterwards. A null array or a count
// below 1 sets the last error and returns null.
HACCEL WINAPI CreateAcceleratorTableW(LPACCEL accel, int count) {
  if (!accel || count <= 0) {
    SetLastError(87);
    return nullptr;
  }
  auto t = std::make_shared<AccelTable>();
  t->entries.assign(accel, accel + count);
  return static_cast<HACCEL>(tarn::win32::InsertObject(t));
}
HACCEL WINAPI CreateAcceleratorTableA(LPACCEL accel, int count) {
  return CreateAcceleratorTableW(accel, count);
}

// The cast yields null for a handle to another kind of object, which is therefore not removed.
BOOL WINAPI DestroyAcceleratorTable(HACCEL accel) {
  auto t = std::dynamic_pointer_cast<AccelTable>(tarn::win32::ReferenceObject(accel));
  if (!t) return FALSE;
  tarn::win32::RemoveHandle(accel);
  return TRUE;
}

// A null out asks for the number of entries, so that the caller can size its array.
int WINAPI CopyAcceleratorTableA(HACCEL accel, LPACCEL out, int count) {
  auto t = std::dynamic_pointer_cast<AccelTable>(tarn::win32::ReferenceObject(accel));
  if (!t) return 0;
  if (!out) return int(t->entries.size());
  int n = std::min<int>(count, int(t->entries.size()));
  std::copy_n(t->entries.begin(), n, out);
  return n;
}

// An entry matches a WM_KEYDOWN / WM_SYSKEYDOWN (virtual keys, with the exact
// shift state) or a WM_CHAR / WM_SYSCHAR (character entries).
int WINAPI TranslateAcceleratorW(HWND hwnd, HACCEL accel, LPMSG msg) {
  if (!hwnd || !msg) return 0;
  // Held to the end, so a command handler that destroys the table does not pull the entries away.
  auto t = std::dynamic_pointer_cast<AccelTable>(tarn::win32::ReferenceObject(accel));
  if (!t) return 0;
  UINT m = msg->message;
  if (m != WM_KEYDOWN && m != WM_SYSKEYDOWN && m != WM_CHAR && m != WM_SYSCHAR) return 0;
  BYTE state = 0;
  if (GetKeyState(VK_SHIFT) & 0x8000) state |= FSHIFT;
  if (GetKeyState(VK_CONTROL) & 0x8000) state |= FCONTROL;
  if ((GetKeyState(VK_MENU) & 0x8000) || m == WM_SYSKEYDOWN || m == WM_SYSCHAR) state |= FALT;
  for (const ACCEL& a : t->entries) {
    bool virt = a.fVirt & FVIRTKEY;
    if (virt) {
      if (m != WM_KEYDOWN && m != WM_SYSKEYDOWN) continue;
      if (a.key != WORD(msg->wParam)) continue;
      // Ctrl+S does not match while Shift is down too: the entry has FCONTROL, the state FSHIFT |
      // FCONTROL.
      if ((a.fVirt & (FSHIFT | FCONTROL | FALT)) != state) continue;
    } else {
      if (m != WM_CHAR && m != WM_SYSCHAR) continue;
      if (a.key != WORD(msg->wParam)) continue;
      // Shift is not compared because it has already shaped the character.
      if (bool(a.fVirt & FALT) != bool(state & FALT)) continue;
    }
    // The high word 1 marks the command as coming from an accelerator. The first match wins, and
    // the returned 1 tells the caller's loop not to dispatch the key.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(a.cmd, 1), 0);
    return 1;
  }
  return 0;
}
int WINAPI TranslateAcceleratorA(HWND hwnd, HACCEL accel, LPMSG msg) {
  return TranslateAcceleratorW(hwnd, accel, msg);
}

// A message box: the owner is disabled while it is open and its loop keeps
// dispatching the thread's messages. With a display and no modal responder
// it is a window of the layer's own that the person at the display answers.
// Headless, the answer comes from the modal responder (tests), at once or
// later through AnswerModal; a box nobody expected is counted, answered with
// its default and written to the debug output.
int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  while (owner && (GetWindowLongW(owner, GWL_STYLE) & WS_CHILD)) owner = GetParent(owner);
  if (owner && !IsWindow(owner)) owner = nullptr;
  auto box = std::make_shared<ModalBox>();
  box->owner = owner;
  box->text = Narrow(text ? text : u"");
  box->caption = Narrow(caption ? caption : u"Error");
  box->type = type;
  box->thread_id = GetCurrentThreadId();
  const bool person = PersonAnswers();
  std::function<int(const ModalBox&)> responder;
  {
    std::lock_guard<std::mutex> g(Boxes().m);
    // Copied so it can be called without the lock: a responder may use OpenModalBoxes or
    // AnswerModal, which take the same mutex.
    responder = Boxes().responder;
    if (!responder && !person) {
      ++Boxes().unexpected;
      // Stored before the loop starts, so the loop ends at its first check.
      box->answer = DefaultAnswer(type);
    }
    Boxes().open.push_back(box);
  }
  if (!responder && !person) LogUnattended("message box", box->caption, box->text, box->answer);
  // Remembered so that an owner already disabled, as by an outer box, is not enabled when this one
  // closes.
  bool owner_was_enabled = owner && IsWindowEnabled(owner);
  if (owner_was_enabled) EnableWindow(owner, FALSE);
  if (person) {
    AnswerModal(box, RunMessageBoxWindow(box));
  } else if (responder) {
    // 0 means not decided yet; the loop below then waits for AnswerModal.
    int a = responder(*box);
    if (a) AnswerModal(box, a);
  }
  // True means WM_QUIT came first. AnswerModal keeps an answer that arrived in the meantime.
  if (RunModalLoop(nullptr, [&] { return Answered(*box); })) AnswerModal(box, DefaultAnswer(type));
  // Has to precede ReturnToOwner, which does not activate a disabled window.
  if (owner_was_enabled && IsWindow(owner)) EnableWindow(owner, TRUE);
  ReturnToOwner(owner);
  std::lock_guard<std::mutex> g(Boxes().m);
  auto& open = Boxes().open;
  open.erase(std::remove(open.begin(), open.end(), box), open.end());
  return box->answer;
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  std::u16string t = text ? Widen(text) : u"", c = caption ? Widen(caption) : u"Error";
  return MessageBoxW(owner, t.c_str(), c.c_str(), type);
}

BOOL WINAPI MessageBeep(UINT) { return TRUE; }
}  // extern "C"

namespace tarn::ui {

namespace {
// What a dialog says: the texts of its static controls (a property sheet's
// shown page's included), one after another.
std::string DialogText(HWND dialog) {
  std::string out;
  std::function<void(HWND, int)> add = [&](HWND parent, int depth) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      if (!IsWindowVisible(c)) continue;
      char cls[32] = {};
      GetClassNameA(c, cls, sizeof cls);
      if (depth < 4 && (GetWindowLongW(c, GWL_EXSTYLE) & WS_EX_CONTROLPARENT)) add(c, depth + 1);
      if (strcasecmp(cls, "Static") != 0) continue;
      LONG kind = GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK;
      // Lets through the text kinds: the values up to SS_RIGHT and the two named ones. Icons and
      // frames are left out.
      if (kind > SS_RIGHT && kind != SS_SIMPLE && kind != SS_LEFTNOWORDWRAP) continue;
      // One place more for the terminator; the resize then cuts to what was copied.
      std::u16string t(size_t(GetWindowTextLengthW(c)) + 1, u'\0');
      t.resize(size_t(GetWindowTextW(c, t.data(), int(t.size()))));
      if (t.empty()) continue;
      if (!out.empty()) out += " ";
      out += Narrow(t);
    }
  };
  add(dialog, 0);
  return out;
}
}  // namespace

// Lists the dialog as an open box and asks for its first answer. The box stays listed until
// CloseModalDialog is called for it.
std::shared_ptr<ModalBox> OpenModalDialog(HWND dialog, HWND owner, int template_id) {
  auto box = std::make_shared<ModalBox>();
  box->owner = owner;
  box->window = dialog;
  box->template_id = template_id;
  box->text = Narrow(u"");
  {
    std::u16string caption(size_t(GetWindowTextLengthW(dialog)) + 1, u'\0');
    caption.resize(size_t(GetWindowTextW(dialog, caption.data(), int(caption.size()))));
    box->caption = Narrow(caption);
  }
  box->thread_id = GetCurrentThreadId();
  // The person at the display answers it through its own modal loop.
  const bool person = PersonAnswers();
  std::function<int(const ModalBox&)> responder;
  {
    std::lock_guard<std::mutex> g(Boxes().m);
    responder = Boxes().responder;
    if (!responder && !person) {
      ++Boxes().unexpected;
      // RunModalDialog finds this once the queue is empty and presses Cancel.
      box->answer = IDCANCEL;
    }
    Boxes().open.push_back(box);
  }
  if (!responder && !person) LogUnattended("dialog", box->caption, DialogText(dialog), IDCANCEL);
  if (responder) {
    int a = responder(*box);
    if (a) AnswerModal(box, a);
  }
  return box;
}

// round goes up before the responder is called, so it can tell a repeated question from the first.
// A returned 0 leaves the box waiting for AnswerModal.
int AskModalAgain(const std::shared_ptr<ModalBox>& box) {
  std::function<int(const ModalBox&)> responder;
  {
    std::lock_guard<std::mutex> g(Boxes().m);
    responder = Boxes().responder;
    ++box->round;
  }
  int a = responder ? responder(*box) : IDCANCEL;
  if (a) AnswerModal(box, a);
  return a;
}

// Reads and clears under one lock, so an answer is pressed once and AnswerModal can accept the
// next.
int TakeModalAnswer(const std::shared_ptr<ModalBox>& box) {
  std::lock_guard<std::mutex> g(Boxes().m);
  int a = box->answer;
  box->answer = 0;
  return a;
}

// Asks at once, without a loop: the box is listed only while the responder runs, and the answer is
// returned, not stored in it. Counting and logging are tied to round 0, so later rounds are not
// reported again.
int RespondModal(const std::shared_ptr<ModalBox>& box, int default_answer) {
  std::function<int(const ModalBox&)> responder;
  {
    std::lock_guard<std::mutex> g(Boxes().m);
    responder = Boxes().responder;
    if (!responder && box->round == 0) ++Boxes().unexpected;
    Boxes().open.push_back(box);
  }
  int a = responder ? responder(*box) : default_answer;
  if (!responder && box->round == 0)
    LogUnattended(box->file && box->file->folder ? "folder browser" : "file dialog", box->caption, "", a);
  std::lock_guard<std::mutex> g(Boxes().m);
  auto& open = Boxes().open;
  open.erase(std::remove(open.begin(), open.end(), box), open.end());
  return a;
}

void CloseModalDialog(const std::shared_ptr<ModalBox>& box) {
  std::lock_guard<std::mutex> g(Boxes().m);
  auto& open = Boxes().open;
  open.erase(std::remove(open.begin(), open.end(), box), open.end());
}

}  // namespace tarn::ui

extern "C" {}  // extern "C"
