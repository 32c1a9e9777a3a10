// The dialog manager's keyboard handling: Tab and the arrows move the focus
// between controls, Enter and Escape press the default and cancel buttons,
// and a control keeps the keys it asks for with WM_GETDLGCODE.
#include <algorithm>

#include "user_internal.h"

namespace tarn::ui {
namespace {

bool Usable(HWND h) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(h);
  return w && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED);
}

DWORD Style(HWND h) { return DWORD(GetWindowLongW(h, GWL_STYLE)); }

// The dialog's controls in tab order. A shown child holding controls of its
// own (WS_EX_CONTROLPARENT, as a property page) stands for its controls, so
// the keys move through them as if they were the dialog's.
void AddControls(HWND parent, std::vector<HWND>* out, int depth) {
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if ((GetWindowLongW(c, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) && depth < 16) {
      if (Usable(c)) AddControls(c, out, depth + 1);
      continue;
    }
    out->push_back(c);
  }
}

std::vector<HWND> Controls(HWND dialog) {
  std::vector<HWND> out;
  AddControls(dialog, &out, 0);
  return out;
}

// The control of `all` that holds `h` (h itself or a window inside it).
HWND ControlOf(const std::vector<HWND>& all, HWND dialog, HWND h) {
  for (; h && h != dialog; h = GetParent(h))
    if (std::find(all.begin(), all.end(), h) != all.end()) return h;
  return nullptr;
}

}  // namespace
}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HWND WINAPI GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all = Controls(dialog);
  if (all.empty()) return nullptr;
  if (previous) std::reverse(all.begin(), all.end());
  auto it = std::find(all.begin(), all.end(), ControlOf(all, dialog, control));
  size_t start = it == all.end() ? all.size() - 1 : size_t(it - all.begin());
  for (size_t n = 1; n <= all.size(); ++n) {
    HWND c = all[(start + n) % all.size()];
    if ((Style(c) & WS_TABSTOP) && Usable(c)) return c;
  }
  return control;
}

HWND WINAPI GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all = Controls(dialog);
  auto it = std::find(all.begin(), all.end(), ControlOf(all, dialog, control));
  if (it == all.end()) return nullptr;
  // The group: from the control with WS_GROUP at or before it to the next one.
  size_t i = size_t(it - all.begin()), first = i, last = i;
  // A group ends where its parent's controls end.
  HWND parent = GetParent(all[i]);
  while (first > 0 && !(Style(all[first]) & WS_GROUP) && GetParent(all[first - 1]) == parent) --first;
  while (last + 1 < all.size() && !(Style(all[last + 1]) & WS_GROUP) && GetParent(all[last + 1]) == parent)
    ++last;
  size_t count = last - first + 1;
  for (size_t n = 1; n <= count; ++n) {
    size_t k = previous ? (i - first + count - n) % count : (i - first + n) % count;
    HWND c = all[first + k];
    if (Usable(c)) return c;
  }
  return control;
}

BOOL WINAPI IsDialogMessageW(HWND dialog, LPMSG msg) {
  if (!dialog || !msg || !IsWindow(dialog)) return FALSE;
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  if (msg->message == WM_KEYDOWN) {
    LRESULT code = SendMessageW(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) {
      switch (msg->wParam) {
        case VK_TAB:
          if (code & DLGC_WANTTAB) break;
          if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), GetKeyState(VK_SHIFT) < 0)) {
            SetFocus(next);
            // A field reached by Tab has its text selected.
            if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
              SendMessageW(next, EM_SETSEL, 0, -1);
          }
          return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
          if (code & DLGC_WANTARROWS) break;
          if (HWND next =
                  GetNextDlgGroupItem(dialog, GetFocus(), msg->wParam == VK_LEFT || msg->wParam == VK_UP)) {
            SetFocus(next);
            // An automatic radio button reached by the arrows is chosen.
            if ((SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
                (GetWindowLongW(next, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
              SendMessageW(next, BM_CLICK, 0, 0);
          }
          return TRUE;
        case VK_RETURN: {
          // The focused push button, else the dialog's default (IDOK unless set).
          int id = IDOK;
          HWND button = nullptr;
          if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
            button = msg->hwnd;
            id = GetDlgCtrlID(button);
          } else {
            LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
            if (HIWORD(def) == DC_HASDEFID) id = LOWORD(def);
            button = GetDlgItem(dialog, id);
          }
          if (button && !IsWindowEnabled(button)) return TRUE;
          SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
          return TRUE;
        }
        case VK_ESCAPE: {
          HWND cancel = GetDlgItem(dialog, IDCANCEL);
          if (cancel && !IsWindowEnabled(cancel)) return TRUE;
          SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                       reinterpret_cast<LPARAM>(cancel));
          return TRUE;
        }
      }
    }
  }
  TranslateMessage(msg);
  DispatchMessageW(msg);
  return TRUE;
}

BOOL WINAPI IsDialogMessageA(HWND dialog, LPMSG msg) { return IsDialogMessageW(dialog, msg); }

}  // extern "C"
