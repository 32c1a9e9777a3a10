// The standard controls, plain look: buttons (push, default, check, radio,
// group box, owner-draw), edit fields, static text, combo boxes (drop-down
// lists, owner-draw fixed), list boxes (one selection, strings), progress
// bars and up-down controls, one file each. Each keeps its state with its
// window and tells its parent what happened by WM_COMMAND notifications.
// Here: the window procedure of each class name, and the dialog item calls
// over the controls.
#include <string>

#include "control_util.h"

namespace tarn::ui {

WNDPROC ControlProcFor(const std::u16string& folded_name) {
  using namespace controls;
  if (folded_name == u"BUTTON") return ButtonProc;
  if (folded_name == u"STATIC") return StaticProc;
  if (folded_name == u"EDIT") return EditProc;
  if (folded_name == u"MSCTLS_PROGRESS32") return ProgressProc;
  if (folded_name == u"MSCTLS_UPDOWN32") return UpDownProc;
  if (folded_name == u"COMBOBOX") return ComboProc;
  if (folded_name == u"LISTBOX") return ListBoxProc;
  return nullptr;
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND b = GetDlgItem(dialog, id);
  if (!b) return FALSE;
  SendMessageW(b, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND dialog, int id) {
  HWND b = GetDlgItem(dialog, id);
  return b ? UINT(SendMessageW(b, BM_GETCHECK, 0, 0)) : 0;
}

BOOL WINAPI CheckRadioButton(HWND dialog, int first, int last, int check) {
  bool any = false;
  for (int id = first; id <= last; ++id) {
    HWND b = GetDlgItem(dialog, id);
    if (!b) continue;
    any = true;
    SendMessageW(b, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return any;
}

LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SendMessageW(c, msg, wparam, lparam) : 0;
}
LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SendMessageA(c, msg, wparam, lparam) : 0;
}

BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  char buf[16];
  if (is_signed)
    snprintf(buf, sizeof buf, "%d", int(value));
  else
    snprintf(buf, sizeof buf, "%u", value);
  return SetDlgItemTextA(dialog, id, buf);
}

UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  char buf[64] = {};
  if (translated) *translated = FALSE;
  if (!GetDlgItemTextA(dialog, id, buf, sizeof buf)) return 0;
  const char* p = buf;
  while (*p == ' ') ++p;
  bool neg = false;
  if (is_signed && (*p == '-' || *p == '+')) neg = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p++ - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  while (*p == ' ') ++p;
  if (*p) return 0;
  if (is_signed && v > (neg ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
  if (translated) *translated = TRUE;
  return neg ? UINT(-int64_t(v)) : UINT(v);
}

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) { return init != nullptr; }
void WINAPI InitCommonControls(void) {}

}  // extern "C"
