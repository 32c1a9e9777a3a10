// ATL's window pieces: the window handle wrapper, message maps and the
// modal dialog class over a dialog template of the module's resources.
// Compiled into each module that uses them, like the rest of ATL here.
#pragma once

#include <atlbase.h>
#include <windows.h>

#pragma GCC visibility push(hidden)

// Wraps a window handle in thin calls, routes messages through a chain of tests built by macros,
// and ties a modal dialog to a C++ object. DoModal hands the object's address to the system;
// DialogProc stores it with the window on WM_INITDIALOG and from then on passes messages to
// ProcessWindowMessage, which the map macros write into the derived class. m_hWnd is set at
// WM_INITDIALOG and cleared at WM_NCDESTROY, so the wrapper calls reach the dialog only between
// the two. The handle is not owned: destroying a CWindow leaves the window alone.
class CWindow {
 public:
  CWindow(HWND hWnd = nullptr) : m_hWnd(hWnd) {}
  operator HWND() const { return m_hWnd; }

  BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  BOOL SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE) {
    return ::SetDlgItemInt(m_hWnd, id, value, isSigned);
  }
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const {
    return ::GetDlgItemInt(m_hWnd, id, translated, isSigned);
  }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendDlgItemMessageW(m_hWnd, id, message, wParam, lParam);
  }
  BOOL GetClientRect(LPRECT rect) const { return ::GetClientRect(m_hWnd, rect); }
  BOOL GetWindowRect(LPRECT rect) const { return ::GetWindowRect(m_hWnd, rect); }
  int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK) {
    return ::MessageBoxW(m_hWnd, text, caption, type);
  }
  // Centres the window over `center` (its owner when null; the screen
  // without one).
  BOOL CenterWindow(HWND center = nullptr) {
    if (!m_hWnd) return FALSE;
    // A child window has no owner, so GetParent is the second try before the screen is used.
    if (!center) center = ::GetWindow(m_hWnd, GW_OWNER);
    if (!center) center = ::GetParent(m_hWnd);
    RECT self{}, area{};
    ::GetWindowRect(m_hWnd, &self);
    if (center) {
      ::GetWindowRect(center, &area);
    } else {
      area = {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    }
    const int w = self.right - self.left, h = self.bottom - self.top;
    // Half the spare room goes on each side: a window 400 wide over an area from 100 to 1100 gets
    // 100 + (1000 - 400) / 2 = 400. A window wider than the area gets a negative share and sticks
    // out on both sides.
    const int x = area.left + ((area.right - area.left) - w) / 2;
    const int y = area.top + ((area.bottom - area.top) - h) / 2;
    return ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  HWND m_hWnd;
};

// The message map a window class declares with BEGIN_MSG_MAP ... END_MSG_MAP.
class CMessageMap {
 public:
  virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                    DWORD dwMsgMapID = 0) = 0;
};

// Opens a public section and leaves it open, so members declared after the map are public unless
// the class says otherwise.
#define BEGIN_MSG_MAP(theClass)                                                                           \
 public:                                                                                                  \
  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,         \
                            DWORD dwMsgMapID = 0) override {                                              \
    BOOL bHandled = TRUE;                                                                                 \
    (void)hWnd;                                                                                           \
    (void)dwMsgMapID;                                                                                     \
    (void)bHandled;
// Entries are tested in the order written. A handler that sets bHandled to FALSE lets the later
// entries see the message too, but the lResult it returned stays until another handler replaces
// it.
#define MESSAGE_HANDLER(msg, func)                          \
  if (uMsg == (msg)) {                                      \
    bHandled = TRUE;                                        \
    lResult = func(uMsg, wParam, lParam, bHandled);         \
    if (bHandled) return TRUE;                              \
  }
// Matches on the control or menu id alone; the notification code in the high word is passed to
// func, which must tell the codes apart if it matters.
#define COMMAND_ID_HANDLER(id, func)                                                     \
  if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                    \
    bHandled = TRUE;                                                                     \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
    if (bHandled) return TRUE;                                                           \
  }
#define END_MSG_MAP() \
  return FALSE;       \
  }

// A modal dialog over the module's dialog template T::IDD.
template <class T, class TBase = CWindow>
class CDialogImpl : public TBase, public CMessageMap {
 public:
  virtual ~CDialogImpl() = default;

  // The dialog procedure: the first message (WM_INITDIALOG) brings the
  // object; every message then goes through its message map.
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the object; messages sent earlier, such as WM_SETFONT,
    // therefore leave at the null test below without reaching the map.
    auto* self = reinterpret_cast<CDialogImpl*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
    if (uMsg == WM_INITDIALOG) {
      self = reinterpret_cast<CDialogImpl*>(lParam);
      ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
      if (self) self->m_hWnd = hWnd;
    }
    if (!self) return FALSE;
    LRESULT result = 0;
    const BOOL handled = self->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, result, 0);
    // The map has already seen this last message. OnFinalMessage comes after the handle is
    // cleared, and nothing here touches self after it.
    if (uMsg == WM_NCDESTROY) {
      self->m_hWnd = nullptr;
      self->OnFinalMessage(hWnd);
      return FALSE;
    }
    if (!handled) return FALSE;
    // The system reads this return value directly: nonzero lets it set the default focus, zero
    // means the handler has set it.
    if (uMsg == WM_INITDIALOG) return INT_PTR(result);
    ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
  }
  virtual void OnFinalMessage(HWND) {}

  // Blocks until EndDialog is called and returns the value given there, or -1 when the dialog
  // cannot be created. The object must live until then, since the window keeps its bare address.
  INT_PTR DoModal(HWND hWndParent = ::GetActiveWindow()) {
    return ::DialogBoxParamA(_Module.GetModuleInstance(), MAKEINTRESOURCEA(T::IDD), hWndParent, DialogProc,
                             reinterpret_cast<LPARAM>(this));
  }
  BOOL EndDialog(int result) { return ::EndDialog(this->m_hWnd, result); }
};

#pragma GCC visibility pop
