// Command targets, message maps, windows and frames of the framework.
#include <afxwin.h>

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "user_internal.h"

namespace {

// Windows with a permanent object, for every thread (a window's object may be
// asked for from any thread).
std::mutex& PermanentLock() {
  // Function-local statics here and in Permanent() are built on first use, so a CWnd touched
  // during static initialisation in another file still finds them ready. The mutex is not
  // recursive: release it before any call that can send a message, because AfxWndProc takes it
  // again through FromHandlePermanent.
  static std::mutex m;
  return m;
}
// Read or change this map only while holding PermanentLock(). It does not own the objects; an
// entry leaves through Detach or the CWnd destructor.
std::unordered_map<HWND, CWnd*>& Permanent() {
  static std::unordered_map<HWND, CWnd*> map;
  return map;
}

struct CurrentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Messages being dispatched on this thread, innermost last. AfxWndProc pushes and pops; Default()
// reads the top to learn which message a handler is passing on.
thread_local std::vector<CurrentMessage> t_messages;
// The object waiting for the next window created on this thread, or null when none is.
thread_local CWnd* t_creating = nullptr;

// Gives the new window to the waiting object. The slot is cleared before subclassing so that one
// object claims one window; windows created with nothing waiting are left alone.
void CreationHook(HWND h) {
  CWnd* wnd = t_creating;
  if (!wnd) return;
  t_creating = nullptr;
  wnd->SubclassWindow(h);
}

// Answers whether a command is enabled, for commands without a control.
class CTestCmdUI : public CCmdUI {
 public:
  // Starts TRUE, so a command without an update handler counts as enabled.
  BOOL enabled = TRUE;
  void Enable(BOOL on) override {
    enabled = on;
    m_bEnableChanged = TRUE;
  }
  // An update handler may also set a check or text; there is no menu item or control to show it
  // here, so these do nothing.
  void SetCheck(int) override {}
  void SetRadio(BOOL) override {}
  void SetText(LPCTSTR) override {}
};

}  // namespace

// Temporary wrappers of windows nobody attached, per thread, freed when the
// thread idles or ends.
struct CWndTemp {
  std::unordered_map<HWND, std::unique_ptr<CWnd>> map;
  ~CWndTemp() { Clear(); }
  void Clear() {
    // With the handle cleared, the CWnd destructor returns at once and the real window, which the
    // wrapper does not own, stays open.
    for (auto& [h, w] : map) w->m_hWnd = nullptr;
    map.clear();
  }
  CWnd* Get(HWND h) {
    // Indexing adds an empty slot for an unknown handle, filled just below. The wrapper sits
    // behind a unique_ptr, so its address holds when the map grows, until Clear() frees it.
    auto& slot = map[h];
    if (!slot) {
      slot = std::make_unique<CWnd>();
      slot->m_hWnd = h;
      slot->temporary_ = true;
    }
    return slot.get();
  }
};
namespace {
thread_local CWndTemp t_temp_wnds;
}

void AfxClearTempWindows() { t_temp_wnds.Clear(); }

CWnd* tarn_afx::WndFromHandle(HWND h) { return CWnd::FromHandle(h); }

// The next window this thread makes belongs to `wnd` from its first message.
void AfxHookCreation(CWnd* wnd) {
  t_creating = wnd;
  tarn::ui::SetCreateHook(&CreationHook);
}
// Puts back the object that was waiting before, or null, so that a later unrelated window is not
// claimed by a leftover.
void AfxUnhookCreation(CWnd* outer) { t_creating = outer; }

// ---- command targets ---------------------------------------------------------
const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  // The all-zero entry ends the table: the search loops stop at a null pfn, so every map needs
  // one. The null base getter in the map ends the walk up the classes.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Searches the most derived class's map first, then each base, so a derived entry hides a base
// entry for the same message. The first match in table order wins.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map;
       map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->pRegistered) {
        // A registered message's number is known only at run time, so the entry points to the
        // variable holding it. The zero test keeps a variable that is still 0 from matching
        // message 0.
        if (*e->pRegistered == message && message != 0) return e;
        continue;
      }
      if (e->nMessage == message && e->nCode == code && id >= e->nID && id <= e->nLastID) return e;
    }
  }
  return nullptr;
}

// Finds the first WM_COMMAND entry with this code whose range holds the ID: an entry from 100 to
// 105 takes 103. With pHandlerInfo it only reports who would handle the command and runs nothing.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) {
  UINT code = UINT(nCode);
  for (const AFX_MSGMAP* map = GetMessageMap(); map;
       map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
      if (e->pRegistered || e->nMessage != WM_COMMAND || e->nCode != code || nID < e->nID || nID > e->nLastID)
        continue;
      if (pHandlerInfo) {
        pHandlerInfo->pTarget = this;
        pHandlerInfo->pEntry = e;
        return TRUE;
      }
      AFX_CALL call{WM_COMMAND, 0, 0, nID, code, pExtra};
      if (code == CN_UPDATE_COMMAND_UI) {
        auto* ui = static_cast<CCmdUI*>(pExtra);
        // Cleared before the call, so an update handler counts as final unless it sets the flag
        // itself. Then FALSE is returned and the caller may try another target, though the base
        // maps of this one are not searched further.
        ui->m_bContinueRouting = FALSE;
        e->pfn(this, call);
        return !ui->m_bContinueRouting;
      }
      e->pfn(this, call);
      return TRUE;
    }
  }
  return FALSE;
}

// ---- command UI --------------------------------------------------------------
void CCmdUI::Enable(BOOL on) {
  // Set before any return, since DoUpdate reads it to see whether a handler has already decided
  // the state.
  m_bEnableChanged = TRUE;
  if (m_pMenu) {
    if (m_pSubMenu) return;  // a popup's own item stays
    ::EnableMenuItem(m_pMenu->m_hMenu, m_nIndex,
                     MF_BYPOSITION | (on ? MF_ENABLED : (MF_DISABLED | MF_GRAYED)));
  } else if (m_pOther && m_pOther->m_hWnd) {
    // Focus moves to the next tab stop first, as a control disabled while it has the focus would
    // leave the keyboard with nowhere to go.
    if (!on && ::GetFocus() == m_pOther->m_hWnd) {
      HWND parent = ::GetParent(m_pOther->m_hWnd);
      if (parent) ::SetFocus(::GetNextDlgTabItem(parent, m_pOther->m_hWnd, FALSE));
    }
    ::EnableWindow(m_pOther->m_hWnd, on);
  }
}

void CCmdUI::SetCheck(int check) {
  if (m_pMenu) {
    if (m_pSubMenu) return;
    ::CheckMenuItem(m_pMenu->m_hMenu, m_nIndex, MF_BYPOSITION | (check ? MF_CHECKED : MF_UNCHECKED));
  } else if (m_pOther && m_pOther->m_hWnd) {
    ::SendMessageA(m_pOther->m_hWnd, 0x00F1 /* BM_SETCHECK */, WPARAM(check), 0);
  }
}

void CCmdUI::SetRadio(BOOL on) { SetCheck(on ? 1 : 0); }

void CCmdUI::SetText(LPCTSTR text) {
  if (m_pMenu) {
    if (m_pSubMenu) return;
    // The state is read before the item is deleted, and the new item goes in at the same position
    // with its grey and check marks. Positions of the other items do not shift, so a loop over
    // m_nIndex can go on.
    UINT state = ::GetMenuState(m_pMenu->m_hMenu, m_nIndex, MF_BYPOSITION);
    ::DeleteMenu(m_pMenu->m_hMenu, m_nIndex, MF_BYPOSITION);
    ::InsertMenuA(m_pMenu->m_hMenu, m_nIndex,
                  MF_BYPOSITION | MF_STRING | (state & (MF_GRAYED | MF_DISABLED | MF_CHECKED)), m_nID, text);
  } else if (m_pOther && m_pOther->m_hWnd) {
    ::SetWindowTextA(m_pOther->m_hWnd, text);
  }
}

// Returns TRUE without asking anyone when there is no ID or target. Otherwise the result says
// whether an update handler took the request, not whether the item ended up enabled.
BOOL CCmdUI::DoUpdate(CCmdTarget* target, BOOL bDisableIfNoHandler) {
  if (m_nID == 0 || !target) return TRUE;
  m_bEnableChanged = FALSE;
  BOOL handled = target->OnCmdMsg(m_nID, int(CN_UPDATE_COMMAND_UI), this, nullptr);
  if (!handled && bDisableIfNoHandler && !m_bEnableChanged) {
    // Passing info makes this second call a pure lookup: the command does not run, and the item is
    // enabled only if some target has a handler for it. A handler that called Enable but let
    // routing continue keeps its choice, by the test above.
    AFX_CMDHANDLERINFO info{};
    Enable(target->OnCmdMsg(m_nID, CN_COMMAND, this, &info));
  }
  return handled;
}

// ---- windows -----------------------------------------------------------------
const CWnd CWnd::wndTop(HWND_TOP);
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
  if (!m_hWnd || temporary_) return;
  HWND h = m_hWnd;
  {
    // The entry goes first, under a lock held only for this block. DestroyWindow below sends
    // messages, and AfxWndProc would block on a held lock; with the entry gone it finds no object
    // and uses the default procedure instead of calling into a half-destroyed one.
    std::lock_guard<std::mutex> g(PermanentLock());
    auto it = Permanent().find(h);
    if (it == Permanent().end() || it->second != this) return;
    Permanent().erase(it);
  }
  if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
  if (m_pfnSuper) ::SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_hWnd = nullptr;
  // The object is going: its window goes with it, and what was posted to it.
  if (::IsWindow(h)) ::DestroyWindow(h);
}

CWnd* PASCAL CWnd::FromHandlePermanent(HWND h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(PermanentLock());
  auto it = Permanent().find(h);
  return it == Permanent().end() ? nullptr : it->second;
}

// Never null for a non-null handle: a window without a permanent object gets a temporary wrapper
// belonging to the calling thread. Do not keep the result, as AfxClearTempWindows frees those
// wrappers.
CWnd* PASCAL CWnd::FromHandle(HWND h) {
  if (!h) return nullptr;
  if (CWnd* w = FromHandlePermanent(h)) return w;
  return t_temp_wnds.Get(h);
}

BOOL CWnd::Attach(HWND h) {
  if (!h || m_hWnd) return FALSE;
  std::lock_guard<std::mutex> g(PermanentLock());
  // emplace leaves an existing entry alone, so a window that already has an object is refused and
  // m_hWnd stays null.
  auto [it, added] = Permanent().emplace(h, this);
  if (!added) return FALSE;
  m_hWnd = h;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h) {
    std::lock_guard<std::mutex> g(PermanentLock());
    auto it = Permanent().find(h);
    if (it != Permanent().end() && it->second == this) Permanent().erase(it);
  }
  m_hWnd = nullptr;
  return h;
}

BOOL CWnd::SubclassWindow(HWND h) {
  if (!Attach(h)) return FALSE;
  auto old = reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(h, GWLP_WNDPROC));
  // Windows of classes from AfxRegisterWndClass already use AfxWndProc. Saving it as m_pfnSuper
  // would make DefWindowProc call back into this object without end, so m_pfnSuper stays null and
  // the system default is used.
  if (old != &AfxWndProc) {
    m_pfnSuper = old;
    ::SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
  }
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  HWND h = parent ? ::GetDlgItem(parent->m_hWnd, int(id)) : nullptr;
  return h ? SubclassWindow(h) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
  // The old procedure must go back before Detach, which clears m_hWnd.
  if (m_pfnSuper && m_hWnd) ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

BOOL CWnd::PreCreateWindow(CREATESTRUCT& cs) {
  if (!cs.lpszClass) cs.lpszClass = AfxRegisterWndClass(CS_DBLCLKS, ::LoadCursorA(nullptr, IDC_ARROW));
  return TRUE;
}

BOOL CWnd::CreateEx(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU id_or_menu, LPVOID param) {
  if (m_hWnd) return FALSE;
  // Fields follow the order of CREATESTRUCT, with height before width and y before x.
  // PreCreateWindow may change any of them, and the call below uses the changed values.
  CREATESTRUCTA cs{param,       AfxGetInstanceHandle(),
                   id_or_menu,  parent,
                   height,      width,
                   y,           x,
                   LONG(style), window_name,
                   class_name,  ex_style};
  if (!PreCreateWindow(cs)) {
    // No window exists to send WM_NCDESTROY, so the final cleanup is run by hand. It may delete
    // this object, as CFrameWnd's does, so callers must not touch it after a failure.
    PostNcDestroy();
    return FALSE;
  }
  CWnd* outer = t_creating;
  t_creating = this;
  tarn::ui::SetCreateHook(&CreationHook);
  HWND h = ::CreateWindowExA(cs.dwExStyle, cs.lpszClass, cs.lpszName, DWORD(cs.style), cs.x, cs.y, cs.cx,
                             cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
  // Still waiting means that the hook never ran, for example because the class is unknown. Only
  // the pointer is compared: creation that fails after the hook may already have deleted this
  // object.
  if (t_creating == this) t_creating = outer;
  return h != nullptr;
}

BOOL CWnd::CreateEx(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id, LPVOID param) {
  // Turns edges into a size: left 10, top 20, right 110, bottom 70 gives position 10,20 and size
  // 100 by 50. The control ID travels in the menu argument, as Windows expects for child windows.
  return CreateEx(ex_style, class_name, window_name, style, rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top, parent ? parent->m_hWnd : nullptr,
                  reinterpret_cast<HMENU>(UINT_PTR(id)), param);
}

BOOL CWnd::Create(LPCSTR class_name, LPCSTR window_name, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                  void*) {
  return CreateEx(0, class_name, window_name, style | WS_CHILD, rect, parent, id);
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  HWND h = m_hWnd;
  // A frame deletes its object while its window goes: nothing of `this` is
  // touched after.
  if (temporary_) m_hWnd = nullptr;
  return ::DestroyWindow(h);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// A subclassed window goes on to the procedure it had before, so a system control keeps its
// behaviour; others go to the system default.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
  // Outside message dispatch there is nothing to pass on.
  if (t_messages.empty()) return 0;
  // Copied, not referenced: the default procedure can send further messages, which push onto the
  // vector and may move its storage.
  CurrentMessage m = t_messages.back();
  return DefWindowProc(m.message, m.wParam, m.lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  return result;
}

// TRUE means the message was handled and *result is the answer; FALSE sends it on to DefWindowProc
// in WindowProc.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  *result = 0;
  if (message == WM_COMMAND) return OnCommand(wParam, lParam);
  if (message == WM_NOTIFY) return OnNotify(wParam, lParam, result);
  if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
    // The control's own colours first, then the parent's handler.
    CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
    if (child && child != this && child->OnChildNotify(message, wParam, lParam, result)) return TRUE;
    // The separate colour messages share one WM_CTLCOLOR entry, and the kind is passed as an
    // offset: WM_CTLCOLORSTATIC (0x138) less WM_CTLCOLORMSGBOX (0x132) gives 6.
    const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_CTLCOLOR, 0, 0);
    if (!e) return FALSE;
    AFX_CALL call{message, wParam, lParam, 0, message - WM_CTLCOLORMSGBOX, nullptr};
    *result = e->pfn(this, call);
    return TRUE;
  }
  const AFX_MSGMAP_ENTRY* e = FindMessageEntry(message, 0, 0);
  // Reached only if this window has no handler of its own for these messages. WM_MEASUREITEM
  // carries no window handle, so the control is looked up by its ID.
  if (!e && (message == WM_DRAWITEM || message == WM_MEASUREITEM)) {
    // Owner-drawn controls draw and measure themselves (reflection).
    HWND control = nullptr;
    if (message == WM_DRAWITEM)
      control = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)->hwndItem;
    else
      control = ::GetDlgItem(m_hWnd, int(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)->CtlID));
    CWnd* child = FromHandlePermanent(control);
    return child && child != this && child->OnChildNotify(message, wParam, lParam, result);
  }
  if (!e) return FALSE;
  AFX_CALL call{message, wParam, lParam, 0, 0, nullptr};
  *result = e->pfn(this, call);
  return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  // For wParam 0x00010064 the ID is 100 and the notification code is 1.
  UINT id = LOWORD(wParam);
  HWND control = reinterpret_cast<HWND>(lParam);
  int code = HIWORD(wParam);
  if (!control) {
    // A menu, an accelerator or a posted command: not while it is disabled.
    CTestCmdUI state;
    state.m_nID = id;
    // Asks the update handlers first. If one disables the command, it is swallowed as handled and
    // its handler does not run.
    OnCmdMsg(id, int(CN_UPDATE_COMMAND_UI), &state, nullptr);
    if (!state.enabled) return TRUE;
    code = CN_COMMAND;
  } else {
    // A control's notification: the control may take it back (reflection).
    CWnd* child = FromHandlePermanent(control);
    LRESULT result = 0;
    if (child && child != this && child->OnChildNotify(WM_COMMAND, wParam, lParam, &result)) return TRUE;
  }
  return OnCmdMsg(id, code, nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }

// Runs on the control's object for a message its parent received. Entries are looked up at
// WM_REFLECT_BASE plus the message, so they cannot be confused with messages sent to the control
// itself. FALSE leaves the message to the parent.
BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_COMMAND) {
    // The code selects the entry and the ID is 0, since the control needs no ID to know itself.
    const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0);
    if (!e) return FALSE;
    AFX_CALL call{message, wParam, lParam, LOWORD(wParam), HIWORD(wParam), nullptr};
    e->pfn(this, call);
    if (result) *result = 0;
    return TRUE;
  }
  if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
    const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0);
    if (!e) return FALSE;
    AFX_CALL call{message, wParam, lParam, 0, message - WM_CTLCOLORMSGBOX, nullptr};
    LRESULT r = e->pfn(this, call);
    if (!r) return FALSE;  // no brush: the parent decides
    if (result) *result = r;
    return TRUE;
  }
  const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_REFLECT_BASE + message, 0, 0);
  if (!e) return FALSE;
  AFX_CALL call{message, wParam, lParam, 0, 0, nullptr};
  LRESULT r = e->pfn(this, call);
  if (result) *result = r;
  return TRUE;
}

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
  // Messages can still arrive after the object is detached or being destroyed; they get default
  // handling.
  if (!wnd) return ::DefWindowProcA(hwnd, message, wParam, lParam);
  t_messages.push_back({hwnd, message, wParam, lParam});
  LRESULT result = wnd->WindowProc(message, wParam, lParam);
  t_messages.pop_back();
  // A handler may have deleted the object during the call. Its destructor removes the map entry,
  // so this lookup tells whether wnd may still be used.
  if (message == WM_NCDESTROY && CWnd::FromHandlePermanent(hwnd) == wnd) {
    // The window is gone: the main window's end ends the thread's loop.
    CWinThread* thread = AfxGetThread();
    if (thread && thread->m_pMainWnd == wnd) {
      thread->m_pMainWnd = nullptr;
      ::PostQuitMessage(0);
    } else if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == wnd) {
      app->m_pMainWnd = nullptr;
    }
    wnd->m_pfnSuper = nullptr;
    // Detach comes before PostNcDestroy, which may delete the object: the destructor then sees no
    // handle and does not try to destroy the window again. Nothing may use wnd afterwards.
    wnd->Detach();
    wnd->PostNcDestroy();
  }
  return result;
}

LPCSTR AFXAPI AfxRegisterWndClass(UINT class_style, HCURSOR cursor, HBRUSH background, HICON icon) {
  static std::mutex m;
  static std::set<std::string> names;
  char name[128];
  // The name is built from all four arguments, so equal arguments share one class and different
  // ones never collide.
  snprintf(name, sizeof name, "Afx:%x:%p:%p:%p", class_style, static_cast<void*>(cursor),
           static_cast<void*>(background), static_cast<void*>(icon));
  std::lock_guard<std::mutex> g(m);
  auto it = names.find(name);
  if (it != names.end()) return it->c_str();
  WNDCLASSA wc{};
  wc.style = class_style;
  wc.lpfnWndProc = &AfxWndProc;
  wc.hInstance = AfxGetInstanceHandle();
  wc.hCursor = cursor;
  wc.hbrBackground = background;
  wc.hIcon = icon;
  wc.lpszClassName = name;
  WNDCLASSA existing;
  // A class already registered under this name is reused; null is returned only when registration
  // itself fails.
  if (!::GetClassInfoA(wc.hInstance, name, &existing) && !::RegisterClassA(&wc)) return nullptr;
  // Elements of a std::set do not move, so the returned pointer stays valid as more names are
  // added.
  return names.insert(name).first->c_str();
}

// ---- window helpers ------------------------------------------------------------
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
  DWORD style = GetStyle();
  // Removal comes before addition, so a bit in both ends up set: style 5, remove 1, add 2 gives 6.
  // FALSE means nothing changed.
  DWORD changed = (style & ~remove) | add;
  if (changed == style) return FALSE;
  ::SetWindowLongA(m_hWnd, GWL_STYLE, LONG(changed));
  if (flags)
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                   SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
  return TRUE;
}

void CWnd::GetWindowText(CString& text) const {
  int n = ::GetWindowTextLengthA(m_hWnd);
  // The length leaves out the terminating null, hence the extra byte. The reported length may
  // exceed the real one, so the string is cut to what was actually copied.
  std::string s(size_t(n) + 1, '\0');
  n = ::GetWindowTextA(m_hWnd, s.data(), n + 1);
  s.resize(size_t(n));
  text = CString(s);
}

int CWnd::GetDlgItemText(int id, CString& text) const {
  HWND h = ::GetDlgItem(m_hWnd, id);
  if (!h) {
    text.Empty();
    return 0;
  }
  FromHandle(h)->GetWindowText(text);
  return text.GetLength();
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

CFont* CWnd::GetFont() const { return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))); }

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  // A null `after` is the same value as HWND_TOP, so the window goes to the top unless flags hold
  // SWP_NOZORDER.
  return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}

// A RECT is laid out as two POINTs, so both corners are converted in one call.
void CWnd::ClientToScreen(LPRECT r) const {
  ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(r), 2);
}
void CWnd::ScreenToClient(LPRECT r) const {
  ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(r), 2);
}

void CWnd::CenterWindow(CWnd* alternate) {
  RECT me{}, around{};
  ::GetWindowRect(m_hWnd, &me);
  HWND other = alternate ? alternate->m_hWnd : ::GetWindow(m_hWnd, GW_OWNER);
  // A child is centred on its parent even when an alternate is given.
  if (GetStyle() & WS_CHILD) other = ::GetParent(m_hWnd);
  if (other) {
    ::GetWindowRect(other, &around);
  } else {
    around = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }
  int w = me.right - me.left, h = me.bottom - me.top;
  // Averages the edges less the size: edges 100 and 500 with width 200 give 200, leaving 100 on
  // each side.
  POINT p{(around.left + around.right - w) / 2, (around.top + around.bottom - h) / 2};
  // A child's position is counted from its parent's client area, while the figures so far are in
  // screen coordinates.
  if (GetStyle() & WS_CHILD) ::ScreenToClient(::GetParent(m_hWnd), &p);
  ::SetWindowPos(m_hWnd, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Climbs while the window has WS_CHILD, so it stops at a popup even if that has an owner.
CWnd* CWnd::GetTopLevelParent() const {
  HWND h = m_hWnd;
  while (h && (::GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) h = ::GetParent(h);
  return FromHandle(h);
}

CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
int CWnd::ReleaseDC(CDC* dc) { return dc ? ::ReleaseDC(m_hWnd, dc->m_hDC) : 0; }

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
  if (!caption) caption = AfxGetApp() && AfxGetApp()->m_pszAppName ? AfxGetApp()->m_pszAppName : "";
  return ::MessageBoxA(m_hWnd, text, caption, type);
}

// The base handlers ignore their arguments and pass on the message as it arrived, through
// Default(). An override that calls its base with changed arguments therefore does not change what
// the default procedure sees.
int CWnd::OnCreate(LPCREATESTRUCT) { return int(Default()); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnLButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDblClk(UINT, CPoint) { Default(); }
void CWnd::OnRButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnRButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnMouseMove(UINT, CPoint) { Default(); }
void CWnd::OnContextMenu(CWnd*, CPoint) { Default(); }
BOOL CWnd::OnMouseWheel(UINT, short, CPoint) { return BOOL(Default()); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyUp(UINT, UINT, UINT) { Default(); }
void CWnd::OnChar(UINT, UINT, UINT) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
UINT CWnd::OnGetDlgCode() { return UINT(Default()); }
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
void CWnd::OnActivate(UINT, CWnd*, BOOL) { Default(); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
BOOL CWnd::OnEraseBkgnd(CDC*) { return BOOL(Default()); }
void CWnd::OnInitMenuPopup(CMenu*, UINT, BOOL) { Default(); }

// ---- frames --------------------------------------------------------------------
const CRect CFrameWnd::rectDefault(CW_USEDEFAULT, CW_USEDEFAULT, 0, 0);

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
ON_WM_CLOSE()
ON_WM_INITMENUPOPUP()
END_MESSAGE_MAP()

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT& cs) {
  if (!cs.lpszClass)
    cs.lpszClass =
        AfxRegisterWndClass(CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, ::LoadCursorA(nullptr, IDC_ARROW),
                            reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  return TRUE;
}

BOOL CFrameWnd::Create(LPCSTR class_name, LPCSTR window_name, DWORD style, const RECT& rect, CWnd* parent,
                       LPCSTR menu_name, DWORD ex_style, void*) {
  HMENU menu = nullptr;
  // A named menu that cannot be loaded fails the call before any window is made.
  if (menu_name && !(menu = ::LoadMenuA(AfxGetResourceHandle(), menu_name))) return FALSE;
  int w = rect.right - rect.left, h = rect.bottom - rect.top;
  // With rectDefault the edges are markers, not coordinates, so their difference is no size; the
  // system picks the size as well.
  if (rect.left == CW_USEDEFAULT) w = h = CW_USEDEFAULT;
  if (!CreateEx(ex_style, class_name, window_name, style, rect.left, rect.top, w, h,
                parent ? parent->m_hWnd : nullptr, menu)) {
    // Works on the local handle only, as a failed CreateEx may already have deleted this frame.
    if (menu) ::DestroyMenu(menu);
    return FALSE;
  }
  return TRUE;
}

BOOL CFrameWnd::LoadAccelTable(LPCSTR name) {
  // A table is loaded once; a second call fails and keeps the first.
  if (m_hAccelTable) return FALSE;
  m_hAccelTable = ::LoadAcceleratorsA(AfxGetResourceHandle(), name);
  return m_hAccelTable != nullptr;
}

BOOL CFrameWnd::PreTranslateMessage(MSG* msg) {
  // Only keyboard messages are tried. A match makes the system send this frame the command, which
  // then takes the menu path of OnCommand.
  if (msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST && m_hAccelTable &&
      ::TranslateAcceleratorA(m_hWnd, m_hAccelTable, msg))
    return TRUE;
  return CWnd::PreTranslateMessage(msg);
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) {
  // The frame's own maps come first and the application second. This order serves update requests
  // and handler lookups too, so a menu item stays enabled when only the application handles it.
  if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo)) return TRUE;
  CWinApp* app = AfxGetApp();
  return app && app->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

// Frames must therefore be created with new, and no pointer to one may be used after its window is
// gone.
void CFrameWnd::PostNcDestroy() { delete this; }

void CFrameWnd::OnClose() { DestroyWindow(); }

void CFrameWnd::OnInitMenuPopup(CMenu* popup, UINT, BOOL system) {
  if (system || !popup) return;
  CCmdUI state;
  state.m_pMenu = popup;
  state.m_nIndexMax = popup->GetMenuItemCount();
  // Runs just before a popup opens, so each item shows its current state. m_nIndex is both the
  // loop counter and the position that the CCmdUI calls act on.
  for (state.m_nIndex = 0; state.m_nIndex < state.m_nIndexMax; ++state.m_nIndex) {
    UINT id = popup->GetMenuItemID(int(state.m_nIndex));
    if (id == 0 || id == UINT(-1)) continue;  // separators and popups
    state.m_nID = id;
    state.m_pSubMenu = nullptr;
    // Items without a handler are greyed only if m_bAutoMenuEnable is set and the ID is below
    // 0xF000; update handlers run for the rest as well.
    state.DoUpdate(this, m_bAutoMenuEnable && id < 0xF000);
  }
}
