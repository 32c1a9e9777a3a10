// The message box shown at a display: a dialog of the layer's own with the
// box's icon, its text and its buttons, centred on its owner (or the screen).
// The default button (MB_DEFBUTTONn) has the focus and answers Enter; Tab
// and the arrows go from button to button; Escape and the close request
// answer Cancel where the box has one (OK where OK is its only button) and
// are ignored otherwise.
#include <algorithm>

#include "dialog_template.h"

namespace tarn::ui {
namespace {

enum : WORD { kIcon = 20, kText = 0xFFFF };

struct Choice {
  int id;
  const char* label;
};

std::vector<Choice> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE:
      return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL:
      return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO:
      return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL:
      return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
    case MB_CANCELTRYCONTINUE:
      return {{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"}};
    default:
      return {{IDOK, "OK"}};
  }
}

struct Run {
  const ModalBox* box = nullptr;
  std::vector<Choice> buttons;
  int result = 0;
  HWND focus = nullptr;  // the default button, focused once the box is shown
  bool Has(int id) const {
    return std::any_of(buttons.begin(), buttons.end(), [&](const Choice& c) { return c.id == id; });
  }
  // What Escape and a close request answer: Cancel, or OK alone; else none.
  int Dismissal() const {
    if (Has(IDCANCEL)) return IDCANCEL;
    return buttons.size() == 1 && buttons[0].id == IDOK ? IDOK : 0;
  }
};

// The icon, drawn as the platform's: a red disc with a cross (MB_ICONHAND),
// a blue disc with "?" or "i", a yellow triangle with "!".
void DrawBoxIcon(HDC dc, RECT r, UINT icon) {
  const int x = r.left, y = r.top, s = std::min(r.right - r.left, r.bottom - r.top);
  COLORREF fill = icon == MB_ICONHAND ? RGB(200, 30, 30) : icon == MB_ICONEXCLAMATION ? RGB(245, 200, 20)
                                                                                      : RGB(30, 90, 200);
  HBRUSH brush = CreateSolidBrush(fill);
  HPEN pen = CreatePen(PS_SOLID, 1, icon == MB_ICONEXCLAMATION ? RGB(120, 90, 0) : RGB(255, 255, 255));
  HGDIOBJ old_brush = SelectObject(dc, brush), old_pen = SelectObject(dc, pen);
  if (icon == MB_ICONEXCLAMATION) {
    POINT tri[] = {{x + s / 2, y + 1}, {x + s - 1, y + s - 2}, {x, y + s - 2}};
    Polygon(dc, tri, 3);
  } else {
    Ellipse(dc, x, y, x + s, y + s);
  }
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(brush);
  DeleteObject(pen);
  const char16_t* mark = icon == MB_ICONHAND ? u"\u00D7" : icon == MB_ICONQUESTION ? u"?"
                                                       : icon == MB_ICONEXCLAMATION ? u"!"
                                                                                    : u"i";
  HFONT font = CreateFontW(-(s * 2 / 3), 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  HGDIOBJ old_font = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, icon == MB_ICONEXCLAMATION ? RGB(0, 0, 0) : RGB(255, 255, 255));
  RECT t{x, y + (icon == MB_ICONEXCLAMATION ? s / 8 : 0), x + s, y + s};
  DrawTextW(dc, mark, -1, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old_font);
  DeleteObject(font);
}

// Lays the box out in pixels once its font is known: the icon at the left,
// the text beside it (wrapped at a width a screen can show), the buttons
// centred in a row below; then centres it on its owner.
void Layout(HWND dlg, const Run& run) {
  constexpr int kMargin = 12, kIconSize = 32, kButtonW = 75, kButtonH = 23, kGap = 6, kMaxText = 420;
  const UINT icon = run.box->type & MB_ICONMASK;
  std::u16string text = Widen(run.box->text);
  HDC dc = GetDC(dlg);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0)));
  RECT tr{0, 0, kMaxText, 0};
  DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old);
  ReleaseDC(dlg, dc);
  const int tw = std::max<int>(tr.right, 1), th = std::max<int>(tr.bottom, 1);
  const int text_x = kMargin + (icon ? kIconSize + kMargin : 0);
  const int top_h = std::max(th, icon ? kIconSize : 0);
  const int text_y = kMargin + (top_h - th) / 2;
  const int n = int(run.buttons.size());
  const int row_w = n * kButtonW + (n - 1) * kGap;
  const int client_w = std::max(text_x + tw + kMargin, row_w + 2 * kMargin);
  const int button_y = kMargin + top_h + kMargin + 4;
  const int client_h = button_y + kButtonH + kMargin;
  if (icon) SetWindowPos(GetDlgItem(dlg, kIcon), nullptr, kMargin, kMargin, kIconSize, kIconSize, SWP_NOZORDER);
  SetWindowPos(GetDlgItem(dlg, kText), nullptr, text_x, text_y, tw, th, SWP_NOZORDER);
  int bx = (client_w - row_w) / 2;
  for (const Choice& c : run.buttons) {
    SetWindowPos(GetDlgItem(dlg, c.id), nullptr, bx, button_y, kButtonW, kButtonH, SWP_NOZORDER);
    bx += kButtonW + kGap;
  }
  RECT wr{0, 0, client_w, client_h};
  AdjustWindowRectEx(&wr, DWORD(GetWindowLongW(dlg, GWL_STYLE)), FALSE, DWORD(GetWindowLongW(dlg, GWL_EXSTYLE)));
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (run.box->owner && IsWindowVisible(run.box->owner)) GetWindowRect(run.box->owner, &around);
  SetWindowPos(dlg, nullptr, std::max<int>(0, (around.left + around.right - w) / 2),
               std::max<int>(0, (around.top + around.bottom - h) / 2), w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* run = reinterpret_cast<Run*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      run = reinterpret_cast<Run*>(lp);
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      Layout(dlg, *run);
      // The default button: MB_DEFBUTTON1 to 4, the first where there are fewer.
      size_t def = (run->box->type & MB_DEFMASK) >> 8;
      if (def >= run->buttons.size()) def = 0;
      SendMessageW(dlg, DM_SETDEFID, WPARAM(run->buttons[def].id), 0);
      run->focus = GetDlgItem(dlg, run->buttons[def].id);
      SetFocus(run->focus);
      return FALSE;  // the focus is set
    }
    case WM_DRAWITEM: {
      auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
      if (!run || wp != kIcon) return FALSE;
      FillRect(dis->hDC, &dis->rcItem, GetSysColorBrush(COLOR_BTNFACE));
      DrawBoxIcon(dis->hDC, dis->rcItem, run->box->type & MB_ICONMASK);
      return TRUE;
    }
    case WM_COMMAND: {
      if (!run) return FALSE;
      int id = LOWORD(wp);
      if (HIWORD(wp) != BN_CLICKED && HIWORD(wp) != 0) return FALSE;
      if (id == IDCANCEL && !run->Has(IDCANCEL)) id = run->Dismissal();  // Escape
      if (id && run->Has(id)) run->result = id;
      return TRUE;
    }
    case WM_CLOSE:
      if (run && run->Dismissal()) run->result = run->Dismissal();
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int RunMessageBoxWindow(const std::shared_ptr<ModalBox>& box) {
  Run run;
  run.box = box.get();
  run.buttons = ButtonsOf(box->type);
  const UINT icon = box->type & MB_ICONMASK;
  // A box without Cancel cannot be closed from its title bar.
  DWORD style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | (run.Dismissal() ? WS_SYSMENU : 0);
  Template t(style, 100, 40, box->caption, WORD(run.buttons.size() + 1 + (icon ? 1 : 0)));
  if (icon) t.Item(kButton, "", kIcon, BS_OWNERDRAW | WS_DISABLED, 0, 0, 1, 1);
  t.Item(kStatic, box->text, kText, SS_LEFT | SS_NOPREFIX, 0, 0, 1, 1);
  bool first = true;
  for (const Choice& c : run.buttons) {
    t.Item(kButton, c.label, DWORD(c.id), BS_PUSHBUTTON | WS_TABSTOP | (first ? WS_GROUP : 0), 0, 0, 1, 1);
    first = false;
  }
  HWND dlg = CreateDialogChecked(nullptr, t.data().data(), t.data().size(), box->owner, Proc,
                                 reinterpret_cast<LPARAM>(&run));
  if (!dlg) return run.Dismissal() ? run.Dismissal() : run.buttons[0].id;
  ShowWindow(dlg, SW_SHOW);
  SetForegroundWindow(dlg);
  SetFocus(run.focus);
  UpdateWindow(dlg);
  const bool quit = RunModalLoop(dlg, [&] { return run.result != 0 || Answered(*box); });
  if (IsWindow(dlg)) DestroyWindow(dlg);
  if (run.result) return run.result;
  if (quit) return run.Dismissal() ? run.Dismissal() : run.buttons[0].id;
  return 0;  // answered from outside (AnswerModal)
}

}  // namespace tarn::ui
