// Edit fields: one line of text, its selection and the caret.
#include <algorithm>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

// Runs a one-line edit field: EditProc turns messages into changes of the window's text and of the
// state kept with the window, then asks for a repaint. Typing, deleting and EM_REPLACESEL pass
// through ReplaceSelection, which applies the styles and the length limit, moves the caret and
// stores the result by SetEditText, which tells the parent EN_UPDATE before EN_CHANGE. PaintEdit
// draws from the same state and also adjusts the scroll offset to the caret, which the click
// handler then reads back.
struct EditState {
  int sel_start = 0;  // anchor
  int sel_end = 0;    // caret
  int scroll = 0;     // first visible pixel (ES_AUTOHSCROLL)
  bool focus = false;
  bool modified = false;
  int limit = 30000;
};

// Positions lie between characters, so len itself, the place after the last character, is valid.
int Clamp(int v, int len) { return std::clamp(v, 0, len); }

// Hands the text straight to DefWindowProcW: a WM_SETTEXT sent to the control would reach
// EditProc, which would reset the selection, scroll and modified flag of the edit in progress.
void SetEditText(HWND h, const std::u16string& text, bool notify) {
  DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateRect(h, nullptr, TRUE);
  if (notify) {
    // Set before the notifications, so that a parent asking EM_GETMODIFY from EN_CHANGE already
    // sees the edit.
    StateOf<EditState>(h)->modified = true;
    Notify(h, EN_UPDATE);
    Notify(h, EN_CHANGE);
  }
}

// Replaces the selection with `in`, as typing does; false when refused.
bool ReplaceSelection(HWND h, std::u16string in, bool typed) {
  DWORD style = StyleOf(h);
  auto st = StateOf<EditState>(h);
  std::u16string text = TextOf(h);
  int len = int(text.size());
  // The anchor may lie after the caret, so the ends are sorted first: anchor 5 and caret 2 give a
  // = 2 and b = 5.
  int a = Clamp(std::min(st->sel_start, st->sel_end), len),
      b = Clamp(std::max(st->sel_start, st->sel_end), len);
  // Read-only and digits-only bind typing alone; EM_REPLACESEL passes typed as false and gets past
  // both.
  if (typed && (style & ES_READONLY)) return false;
  // One character that is no digit refuses the whole insertion. Empty input passes, so deleting
  // still works.
  if (typed && (style & ES_NUMBER))
    for (char16_t c : in)
      if (c < u'0' || c > u'9') return false;
  if (style & ES_UPPERCASE)
    for (auto& c : in) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  if (style & ES_LOWERCASE)
    for (auto& c : in) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  // The limit counts what is left once the selection is gone. With 10 characters, 4 of them
  // selected, a limit of 8 and 5 coming in, 11 is too many, so only 8 - 6 = 2 are kept. The cut
  // insertion still returns true, so WM_CHAR does not beep.
  if (len - (b - a) + int(in.size()) > st->limit) {
    Notify(h, EN_MAXTEXT);
    in.resize(size_t(std::max(0, st->limit - (len - (b - a)))));
  }
  text.replace(size_t(a), size_t(b - a), in);
  // Uses the length after the cut, and is set before SetEditText because the parent may ask for
  // the selection while it is being notified.
  st->sel_start = st->sel_end = a + int(in.size());
  SetEditText(h, text, true);
  return true;
}

// Measures in the font already selected into dc, so callers must select the control's font first.
int TextWidth(HDC dc, const std::u16string& s, int n) {
  SIZE sz{};
  GetTextExtentPoint32W(dc, s.c_str(), std::clamp(n, 0, int(s.size())), &sz);
  return sz.cx;
}

void PaintEdit(HWND h, HDC dc) {
  DWORD style = StyleOf(h);
  auto st = StateOf<EditState>(h);
  RECT rc;
  GetClientRect(h, &rc);
  bool grey = (style & ES_READONLY) || !IsWindowEnabled(h);
  HBRUSH bg = ParentColors(h, dc, grey ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
  if (!bg) bg = GetSysColorBrush(grey ? COLOR_BTNFACE : COLOR_WINDOW);
  FillRect(dc, &rc, bg);
  if (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_CLIENTEDGE || (style & WS_BORDER)) {
    RECT e = rc;
    DrawEdge(dc, &e, EDGE_SUNKEN, BF_RECT);
    InflateRect(&rc, -2, -2);
  }
  // After the two-pixel edge this margin starts the text three pixels in, the same 3 that
  // WM_LBUTTONDOWN takes off.
  InflateRect(&rc, -1, 0);
  SelectObject(dc, FontOf(h));
  SetBkMode(dc, TRANSPARENT);
  // Comes after ParentColors so that grey wins over a text colour the parent has set.
  if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  std::u16string text = TextOf(h);
  // The mask keeps the length, so caret and selection indices still fit, and all measuring below
  // is done on asterisks.
  if (style & ES_PASSWORD) text.assign(text.size(), u'*');
  int len = int(text.size());
  int width = TextWidth(dc, text, len);
  int avail = rc.right - rc.left;
  int x0 = rc.left;
  UINT align = style & 3;
  if (align == ES_CENTER && width < avail)
    x0 += (avail - width) / 2;
  else if (align == ES_RIGHT && width < avail)
    x0 += avail - width;
  // Keeps the caret in view.
  int caret_x = TextWidth(dc, text, st->sel_end);
  if (style & ES_AUTOHSCROLL) {
    // With 100 pixels available and the caret at 130, scroll becomes 31 and the caret lands on 99,
    // the last visible column. The next line scrolls back when the caret lies left of the view.
    if (caret_x - st->scroll > avail - 1) st->scroll = caret_x - avail + 1;
    if (caret_x < st->scroll) st->scroll = caret_x;
  } else {
    st->scroll = 0;
  }
  x0 -= st->scroll;
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  int y0 = rc.top + std::max(0, (rc.bottom - rc.top - int(tm.tmHeight)) / 2);
  int save = SaveDC(dc);
  IntersectClipRect(dc, rc.left, rc.top, rc.right, rc.bottom);
  int a = std::min(st->sel_start, st->sel_end), b = std::max(st->sel_start, st->sel_end);
  a = Clamp(a, len), b = Clamp(b, len);
  if (st->focus && a != b) {
    // The whole text is drawn first, then the selected part again over its highlight; both are
    // measured from x0, so the characters line up.
    TextOutW(dc, x0, y0, text.c_str(), len);
    RECT sel{x0 + TextWidth(dc, text, a), y0, x0 + TextWidth(dc, text, b), y0 + int(tm.tmHeight)};
    Fill(dc, sel, GetSysColor(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    TextOutW(dc, sel.left, y0, text.c_str() + a, b - a);
  } else {
    TextOutW(dc, x0, y0, text.c_str(), len);
  }
  if (st->focus && !(style & ES_READONLY)) {
    int cx = x0 + caret_x;
    Line(dc, cx, y0, cx, y0 + int(tm.tmHeight), RGB(0, 0, 0));
  }
  RestoreDC(dc, save);
}

// Only the space separates words. In "ab  cd", going left from 6 stops at 4 and then at 0; going
// right from 0 skips the word and the spaces after it and stops at 4.
int MoveWord(const std::u16string& t, int pos, int dir) {
  int n = int(t.size());
  if (dir < 0) {
    while (pos > 0 && t[size_t(pos - 1)] == u' ') --pos;
    while (pos > 0 && t[size_t(pos - 1)] != u' ') --pos;
  } else {
    while (pos < n && t[size_t(pos)] != u' ') ++pos;
    while (pos < n && t[size_t(pos)] == u' ') ++pos;
  }
  return pos;
}

}  // namespace

LRESULT CALLBACK EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      if ((StyleOf(h) & ES_MULTILINE) && (StyleOf(h) & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_SETTEXT: {
      auto st = StateOf<EditState>(h);
      std::u16string t = lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp)) : u"";
      // Text set by the program starts afresh and counts as unmodified, unlike an edit through
      // ReplaceSelection.
      st->sel_start = st->sel_end = 0;
      st->scroll = 0;
      st->modified = false;
      DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, EN_UPDATE);
      Notify(h, EN_CHANGE);
      return TRUE;
    }
    case EM_GETSEL: {
      auto st = StateOf<EditState>(h);
      int a = std::min(st->sel_start, st->sel_end), b = std::max(st->sel_start, st->sel_end);
      // Both pointers are optional. The return value packs the ends into 16 bits each, so
      // positions above 65535 come whole only through the pointers.
      if (wp) *reinterpret_cast<DWORD*>(wp) = DWORD(a);
      if (lp) *reinterpret_cast<DWORD*>(lp) = DWORD(b);
      return MAKELRESULT(a, b);
    }
    case EM_SETSEL: {
      auto st = StateOf<EditState>(h);
      int len = int(TextOf(h).size());
      int a = int(wp), b = int(lp);
      // A negative start drops the selection and leaves the caret where it is; a negative end
      // means the end of the text, so 0 and -1 select everything.
      if (a < 0) {
        st->sel_start = st->sel_end = Clamp(st->sel_end, len);
      } else {
        if (b < 0 || b > len) b = len;
        st->sel_start = Clamp(a, len);
        st->sel_end = Clamp(b, len);
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case EM_REPLACESEL:
      ReplaceSelection(h, lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp)) : u"", false);
      return 0;
    case EM_GETMODIFY:
      return StateOf<EditState>(h)->modified;
    case EM_SETMODIFY:
      StateOf<EditState>(h)->modified = wp != 0;
      return 0;
    case EM_LIMITTEXT:
      // Zero asks for the largest limit. Text already in the field is not cut, as only
      // ReplaceSelection looks at the limit.
      StateOf<EditState>(h)->limit = wp ? int(std::min<WPARAM>(wp, 0x7FFFFFFE)) : 0x7FFFFFFE;
      return 0;
    case EM_GETLIMITTEXT:
      return StateOf<EditState>(h)->limit;
    case EM_SETREADONLY: {
      DWORD s = StyleOf(h);
      SetWindowLongW(h, GWL_STYLE, LONG(wp ? (s | ES_READONLY) : (s & ~ES_READONLY)));
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case WM_CHAR: {
      char16_t c = char16_t(wp);
      auto st = StateOf<EditState>(h);
      if (c == 8) {  // backspace
        if (StyleOf(h) & ES_READONLY) return 0;
        if (st->sel_start == st->sel_end) {
          if (st->sel_end == 0) return 0;
          // Selects the character before the caret, so that replacing the selection with nothing
          // deletes it.
          st->sel_start = st->sel_end - 1;
        }
        ReplaceSelection(h, u"", true);
        return 0;
      }
      if (c < 32) return 0;  // Enter, Tab, Escape and controls belong to the dialog
      if (!ReplaceSelection(h, std::u16string(1, c), true)) MessageBeep(0);
      return 0;
    }
    case WM_KEYDOWN: {
      auto st = StateOf<EditState>(h);
      std::u16string text = TextOf(h);
      int len = int(text.size());
      bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
      int pos = st->sel_end;
      switch (wp) {
        case VK_LEFT:
          pos = ctrl ? MoveWord(text, pos, -1) : std::max(0, pos - 1);
          // Without Shift, an arrow key closes a selection at its near end instead of stepping:
          // from 2 to 5, Left goes to 2 and Right to 5.
          if (!shift && st->sel_start != st->sel_end) pos = std::min(st->sel_start, st->sel_end);
          break;
        case VK_RIGHT:
          pos = ctrl ? MoveWord(text, pos, 1) : std::min(len, pos + 1);
          if (!shift && st->sel_start != st->sel_end) pos = std::max(st->sel_start, st->sel_end);
          break;
        case VK_HOME:
          pos = 0;
          break;
        case VK_END:
          pos = len;
          break;
        case VK_DELETE:
          if (StyleOf(h) & ES_READONLY) return 0;
          if (st->sel_start == st->sel_end) {
            if (pos >= len) return 0;
            st->sel_end = pos + 1;
          }
          ReplaceSelection(h, u"", true);
          return 0;
        default:
          return 0;
      }
      st->sel_end = pos;
      // With Shift the anchor stays behind, which is what extends the selection.
      if (!shift) st->sel_start = pos;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      auto st = StateOf<EditState>(h);
      std::u16string text = TextOf(h);
      HDC dc = GetDC(h);
      SelectObject(dc, FontOf(h));
      int x = GET_X_LPARAM(lp) + st->scroll - 3, best = 0;
      // Leaves best at the last character boundary at or left of the click: with boundaries at 0,
      // 10 and 20, x = 13 gives 1. A click before the text gives 0.
      for (int i = 0; i <= int(text.size()); ++i) {
        int w = TextWidth(dc, text, i);
        if (w <= x) best = i;
        int next = i < int(text.size()) ? TextWidth(dc, text, i + 1) : w;
        if (w <= x && x < (w + next) / 2) break;
      }
      ReleaseDC(h, dc);
      st->sel_start = st->sel_end = best;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_SETFOCUS:
      StateOf<EditState>(h)->focus = true;
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      StateOf<EditState>(h)->focus = false;
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, EN_KILLFOCUS);
      return 0;
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_ERASEBKGND:
      // PaintEdit fills the whole client area, so erasing first would only flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      PaintEdit(h, dc);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace tarn::ui::controls
