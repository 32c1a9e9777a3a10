// The standard controls, plain look: buttons (push, default, check, radio,
// group box, owner-draw), edit fields, static text, combo boxes (drop-down
// lists, owner-draw fixed), list boxes (one selection, strings), progress
// bars and up-down controls. Each keeps its state with its
// window and tells its parent what happened by WM_COMMAND notifications.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "user_internal.h"

namespace tarn::ui {
namespace {

template <class T>
std::shared_ptr<T> StateOf(HWND h) {
  auto w = RefWindow(h);
  if (!w) return nullptr;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  if (!w->control) w->control = std::make_shared<T>();
  return std::static_pointer_cast<T>(w->control);
}

DWORD StyleOf(HWND h) { return DWORD(GetWindowLongW(h, GWL_STYLE)); }
int IdOf(HWND h) { return GetDlgCtrlID(h); }

void Notify(HWND h, int code) {
  HWND parent = GetParent(h);
  if (parent) SendMessageW(parent, WM_COMMAND, MAKEWPARAM(IdOf(h), code), reinterpret_cast<LPARAM>(h));
}

std::u16string TextOf(HWND h) {
  auto w = RefWindow(h);
  if (!w) return {};
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return w->text;
}

HFONT FontOf(HWND h) {
  HFONT f = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  return f ? f : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// The parent's brush and colours for the control (WM_CTLCOLOR*).
HBRUSH ParentColors(HWND h, HDC dc, UINT msg) {
  HWND parent = GetParent(h);
  HBRUSH b = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, msg, reinterpret_cast<WPARAM>(dc),
                                                            reinterpret_cast<LPARAM>(h)))
                    : nullptr;
  if (!b)
    b = reinterpret_cast<HBRUSH>(
        DefWindowProcW(h, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(h)));
  return b;
}

void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c) {
  HPEN pen = CreatePen(PS_SOLID, 1, c);
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  SelectObject(dc, old);
  DeleteObject(pen);
}

void Fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// ---- buttons -------------------------------------------------------------------------
struct ButtonState {
  UINT check = BST_UNCHECKED;
  bool pushed = false;
  bool focus = false;
  bool captured = false;
};

UINT ButtonType(HWND h) { return StyleOf(h) & BS_TYPEMASK; }
bool IsRadio(UINT type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }
bool IsCheck(UINT type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}

void ButtonClicked(HWND h) {
  UINT type = ButtonType(h);
  auto st = StateOf<ButtonState>(h);
  if (type == BS_AUTOCHECKBOX) {
    SendMessageW(h, BM_SETCHECK, st->check ? BST_UNCHECKED : BST_CHECKED, 0);
  } else if (type == BS_AUTO3STATE) {
    SendMessageW(h, BM_SETCHECK, (st->check + 1) % 3, 0);
  } else if (type == BS_AUTORADIOBUTTON) {
    // Checks this one and clears the other automatic radios of its group.
    HWND parent = GetParent(h);
    HWND c = h;
    do {
      if (c != h && (StyleOf(c) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
        SendMessageW(c, BM_SETCHECK, BST_UNCHECKED, 0);
      c = GetNextDlgGroupItem(parent, c, FALSE);
    } while (c && c != h);
    // Disabled or hidden members are skipped by the group walk: clear those too.
    std::vector<HWND> all;
    for (HWND k = GetWindow(parent, GW_CHILD); k; k = GetWindow(k, GW_HWNDNEXT)) all.push_back(k);
    auto it = std::find(all.begin(), all.end(), h);
    if (it != all.end()) {
      size_t i = size_t(it - all.begin()), first = i, last = i;
      while (first > 0 && !(StyleOf(all[first]) & WS_GROUP)) --first;
      while (last + 1 < all.size() && !(StyleOf(all[last + 1]) & WS_GROUP)) ++last;
      for (size_t k = first; k <= last; ++k)
        if (all[k] != h && (StyleOf(all[k]) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
          SendMessageW(all[k], BM_SETCHECK, BST_UNCHECKED, 0);
    }
    SendMessageW(h, BM_SETCHECK, BST_CHECKED, 0);
  }
  Notify(h, BN_CLICKED);
}

void PaintButton(HWND h, HDC dc) {
  UINT type = ButtonType(h);
  auto st = StateOf<ButtonState>(h);
  RECT rc;
  GetClientRect(h, &rc);
  bool enabled = IsWindowEnabled(h);
  if (type == BS_OWNERDRAW) {
    DRAWITEMSTRUCT dis{ODT_BUTTON, UINT(IdOf(h)), 0, ODA_DRAWENTIRE, 0, h, dc, rc, 0};
    if (st->pushed) dis.itemState |= ODS_SELECTED;
    if (st->focus) dis.itemState |= ODS_FOCUS;
    if (!enabled) dis.itemState |= ODS_DISABLED;
    SendMessageW(GetParent(h), WM_DRAWITEM, WPARAM(IdOf(h)), reinterpret_cast<LPARAM>(&dis));
    return;
  }
  HBRUSH bg = ParentColors(
      h, dc,
      (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_USERBUTTON || type == BS_PUSHBOX)
          ? WM_CTLCOLORBTN
          : WM_CTLCOLORSTATIC);
  // A group box draws its frame and caption only: the controls inside show.
  if (type != BS_GROUPBOX) FillRect(dc, &rc, bg ? bg : GetSysColorBrush(COLOR_BTNFACE));
  SelectObject(dc, FontOf(h));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  std::u16string text = TextOf(h);
  if (type == BS_GROUPBOX) {
    SIZE sz{};
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &sz);
    int y = sz.cy / 2;
    RECT frame{rc.left, rc.top + y, rc.right, rc.bottom};
    DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    if (!text.empty()) {
      RECT tr{rc.left + 8, rc.top, rc.left + 12 + sz.cx, rc.top + sz.cy};
      FillRect(dc, &tr, bg ? bg : GetSysColorBrush(COLOR_BTNFACE));
      tr.left += 2;
      DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_LEFT | DT_TOP);
    }
    return;
  }
  if (IsCheck(type) || IsRadio(type)) {
    int box = 13;
    int top = (rc.bottom - rc.top - box) / 2;
    RECT b{rc.left, top, rc.left + box, top + box};
    if (IsRadio(type)) {
      HBRUSH white = CreateSolidBrush(GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
      HGDIOBJ ob = SelectObject(dc, white);
      HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
      HGDIOBJ op = SelectObject(dc, pen);
      Ellipse(dc, b.left, b.top, b.right, b.bottom);
      SelectObject(dc, op);
      SelectObject(dc, ob);
      DeleteObject(pen);
      DeleteObject(white);
      if (st->check) {
        HBRUSH dot = CreateSolidBrush(GetSysColor(COLOR_WINDOWTEXT));
        HGDIOBJ od = SelectObject(dc, dot);
        HGDIOBJ np = SelectObject(dc, GetStockObject(NULL_PEN));
        Ellipse(dc, b.left + 4, b.top + 4, b.right - 3, b.bottom - 3);
        SelectObject(dc, np);
        SelectObject(dc, od);
        DeleteObject(dot);
      }
    } else {
      Fill(dc, b, GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
      RECT e = b;
      DrawEdge(dc, &e, EDGE_SUNKEN, BF_RECT);
      if (st->check) {
        COLORREF c =
            GetSysColor(st->check == BST_INDETERMINATE || !enabled ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT);
        for (int k = 0; k < 2; ++k) {
          Line(dc, b.left + 3, b.top + 5 + k, b.left + 5, b.top + 7 + k, c);
          Line(dc, b.left + 5, b.top + 7 + k, b.left + 10, b.top + 2 + k, c);
        }
      }
    }
    RECT tr{rc.left + box + 4, rc.top, rc.right, rc.bottom};
    DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    if (st->focus) {
      RECT fr = tr;
      SIZE sz{};
      GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &sz);
      fr.right = std::min(tr.right, tr.left + sz.cx + 2);
      fr.left -= 1;
      DrawFocusRect(dc, &fr);
    }
    return;
  }
  // Push buttons: raised (sunken while pressed); the default one framed.
  RECT r = rc;
  bool is_default = type == BS_DEFPUSHBUTTON;
  if (is_default) {
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    FrameRect(dc, &r, black);
    InflateRect(&r, -1, -1);
  }
  Fill(dc, r, GetSysColor(COLOR_BTNFACE));
  RECT e = r;
  DrawEdge(dc, &e, st->pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
  RECT tr = r;
  if (st->pushed) OffsetRect(&tr, 1, 1);
  // BS_LEFT and BS_RIGHT place the text at that side (BS_CENTER is both bits).
  const LONG align = GetWindowLongW(h, GWL_STYLE) & BS_CENTER;
  UINT fmt = DT_CENTER;
  if (align == BS_LEFT) {
    fmt = DT_LEFT;
    tr.left += 4;
  } else if (align == BS_RIGHT) {
    fmt = DT_RIGHT;
    tr.right -= 4;
  }
  DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_VCENTER | fmt);
  if (st->focus) {
    RECT fr = r;
    InflateRect(&fr, -4, -4);
    DrawFocusRect(dc, &fr);
  }
}

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  UINT type = ButtonType(h);
  switch (msg) {
    case WM_GETDLGCODE:
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      if (IsRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON || type == BS_USERBUTTON || type == BS_PUSHBOX || type == BS_OWNERDRAW)
        return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      return DLGC_BUTTON;
    case BM_GETCHECK:
      return StateOf<ButtonState>(h)->check;
    case BM_SETCHECK: {
      auto st = StateOf<ButtonState>(h);
      UINT v = UINT(wp);
      if (IsRadio(type) || type == BS_CHECKBOX || type == BS_AUTOCHECKBOX)
        v = v ? BST_CHECKED : BST_UNCHECKED;
      if (!(IsRadio(type) || IsCheck(type))) return 0;
      if (st->check != v) {
        st->check = v;
        InvalidateRect(h, nullptr, TRUE);
      }
      // An automatic radio button that is checked is the group's tab stop.
      if (type == BS_AUTORADIOBUTTON) {
        DWORD s = StyleOf(h);
        SetWindowLongW(h, GWL_STYLE, LONG(v ? (s | WS_TABSTOP) : (s & ~WS_TABSTOP)));
      }
      return 0;
    }
    case BM_GETSTATE: {
      auto st = StateOf<ButtonState>(h);
      return st->check | (st->pushed ? BST_PUSHED : 0) | (st->focus ? BST_FOCUS : 0);
    }
    case BM_SETSTATE: {
      auto st = StateOf<ButtonState>(h);
      st->pushed = wp != 0;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case BM_SETSTYLE: {
      DWORD s = StyleOf(h);
      SetWindowLongW(h, GWL_STYLE, LONG((s & ~0xFFFF) | (DWORD(wp) & 0xFFFF)));
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case BM_CLICK:
      if (!IsWindowEnabled(h)) return 0;
      ButtonClicked(h);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (type == BS_GROUPBOX) return 0;
      auto st = StateOf<ButtonState>(h);
      SetFocus(h);
      SetCapture(h);
      st->captured = true;
      st->pushed = true;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONUP: {
      auto st = StateOf<ButtonState>(h);
      if (!st->captured) return 0;
      st->captured = false;
      bool was_pushed = st->pushed;
      st->pushed = false;
      ReleaseCapture();
      InvalidateRect(h, nullptr, TRUE);
      RECT rc;
      GetClientRect(h, &rc);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (was_pushed && PtInRect(&rc, p)) ButtonClicked(h);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_SPACE && type != BS_GROUPBOX) {
        StateOf<ButtonState>(h)->pushed = true;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE && StateOf<ButtonState>(h)->pushed) {
        StateOf<ButtonState>(h)->pushed = false;
        InvalidateRect(h, nullptr, TRUE);
        ButtonClicked(h);
      }
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      StateOf<ButtonState>(h)->focus = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_ENABLE:
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      PaintButton(h, dc);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// ---- static text ---------------------------------------------------------------------
// An icon or bitmap static names its image by its text (a resource name, or
// 0xFFFF and the number), loaded from the module that made the window.
struct StaticState {
  HICON icon = nullptr;      // shared: never destroyed here
  HBITMAP bitmap = nullptr;  // loaded for the window: deleted with it
};

void LoadStaticImage(HWND h, const CREATESTRUCTW* cs) {
  DWORD style = StyleOf(h);
  UINT kind = style & SS_TYPEMASK;
  std::u16string text = cs->lpszName ? std::u16string(cs->lpszName) : u"";
  LPCWSTR name = text.size() >= 2 && text[0] == 0xFFFF ? MAKEINTRESOURCEW(text[1]) : text.c_str();
  if (text.empty()) return;
  auto st = StateOf<StaticState>(h);
  int w = 0, ht = 0;
  if (kind == SS_ICON) {
    st->icon = LoadIconW(cs->hInstance, name);
    w = GetSystemMetrics(SM_CXICON), ht = GetSystemMetrics(SM_CYICON);
  } else {
    st->bitmap = LoadBitmapW(cs->hInstance, name);
    BITMAP bm{};
    if (st->bitmap && GetObjectW(st->bitmap, sizeof bm, &bm)) w = bm.bmWidth, ht = bm.bmHeight;
  }
  DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u""));
  // The control takes the image's size unless it centres the image in itself.
  if (w && ht && !(style & SS_CENTERIMAGE))
    SetWindowPos(h, nullptr, 0, 0, w, ht, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void PaintStaticImage(HWND h, HDC dc, RECT rc, UINT kind, DWORD style) {
  auto st = StateOf<StaticState>(h);
  int w = 0, ht = 0;
  if (kind == SS_ICON && st->icon) {
    w = GetSystemMetrics(SM_CXICON), ht = GetSystemMetrics(SM_CYICON);
  } else if (kind == SS_BITMAP && st->bitmap) {
    BITMAP bm{};
    GetObjectW(st->bitmap, sizeof bm, &bm);
    w = bm.bmWidth, ht = bm.bmHeight;
  } else {
    return;
  }
  int x = rc.left, y = rc.top;
  if (style & SS_CENTERIMAGE) x = (rc.left + rc.right - w) / 2, y = (rc.top + rc.bottom - ht) / 2;
  if (kind == SS_ICON) {
    DrawIcon(dc, x, y, st->icon);
    return;
  }
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, st->bitmap);
  BitBlt(dc, x, y, w, ht, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      UINT kind = StyleOf(h) & SS_TYPEMASK;
      if (kind == SS_ICON || kind == SS_BITMAP) LoadStaticImage(h, reinterpret_cast<CREATESTRUCTW*>(lp));
      return 0;
    }
    case WM_NCDESTROY: {
      auto w = RefWindow(h);
      std::shared_ptr<StaticState> st;
      if (w) {
        std::lock_guard<std::recursive_mutex> g(UserLock());
        st = std::static_pointer_cast<StaticState>(w->control);
      }
      UINT kind = StyleOf(h) & SS_TYPEMASK;
      if (st && (kind == SS_ICON || kind == SS_BITMAP) && st->bitmap) {
        DeleteObject(st->bitmap);
        st->bitmap = nullptr;
      }
      return DefWindowProcW(h, msg, wp, lp);
    }
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_NCHITTEST:
      return (StyleOf(h) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_ENABLE:
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      DWORD style = StyleOf(h);
      RECT rc;
      GetClientRect(h, &rc);
      HBRUSH bg = ParentColors(h, dc, WM_CTLCOLORSTATIC);
      FillRect(dc, &rc, bg ? bg : GetSysColorBrush(COLOR_BTNFACE));
      UINT kind = style & SS_TYPEMASK;
      if (style & SS_SUNKEN) {
        RECT e = rc;
        DrawEdge(dc, &e, BDR_SUNKENOUTER, BF_RECT);
        InflateRect(&rc, -1, -1);
      }
      if (kind == SS_ICON || kind == SS_BITMAP) {
        PaintStaticImage(h, dc, rc, kind, style);
      } else if (kind == SS_ETCHEDFRAME) {
        RECT e = rc;
        DrawEdge(dc, &e, EDGE_ETCHED, BF_RECT);
      } else if (kind == SS_BLACKRECT || kind == SS_GRAYRECT || kind == SS_WHITERECT) {
        Fill(dc, rc,
             kind == SS_BLACKRECT  ? RGB(0, 0, 0)
             : kind == SS_GRAYRECT ? RGB(128, 128, 128)
                                   : RGB(255, 255, 255));
      } else if (kind == SS_BLACKFRAME) {
        FrameRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      } else if (kind == SS_LEFT || kind == SS_CENTER || kind == SS_RIGHT || kind == SS_SIMPLE ||
                 kind == SS_LEFTNOWORDWRAP) {
        SelectObject(dc, FontOf(h));
        SetBkMode(dc, TRANSPARENT);
        if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        UINT fmt = kind == SS_CENTER ? DT_CENTER : kind == SS_RIGHT ? DT_RIGHT : DT_LEFT;
        UINT ellipsis = style & SS_WORDELLIPSIS;
        if (ellipsis == SS_ENDELLIPSIS)
          fmt |= DT_END_ELLIPSIS | DT_SINGLELINE;
        else if (ellipsis == SS_PATHELLIPSIS)
          fmt |= DT_PATH_ELLIPSIS | DT_SINGLELINE;
        else if (ellipsis == SS_WORDELLIPSIS)
          fmt |= DT_WORD_ELLIPSIS | DT_SINGLELINE;
        else if (kind != SS_SIMPLE && kind != SS_LEFTNOWORDWRAP)
          fmt |= DT_WORDBREAK;
        else
          fmt |= DT_SINGLELINE;
        if (style & SS_CENTERIMAGE) fmt |= DT_VCENTER | DT_SINGLELINE;
        if (style & SS_NOPREFIX) fmt |= DT_NOPREFIX;
        std::u16string text = TextOf(h);
        DrawTextW(dc, text.c_str(), int(text.size()), &rc, fmt);
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// ---- edit fields ---------------------------------------------------------------------
struct EditState {
  int sel_start = 0;  // anchor
  int sel_end = 0;    // caret
  int scroll = 0;     // first visible pixel (ES_AUTOHSCROLL)
  bool focus = false;
  bool modified = false;
  int limit = 30000;
};

int Clamp(int v, int len) { return std::clamp(v, 0, len); }

void SetEditText(HWND h, const std::u16string& text, bool notify) {
  DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateRect(h, nullptr, TRUE);
  if (notify) {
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
  int a = Clamp(std::min(st->sel_start, st->sel_end), len),
      b = Clamp(std::max(st->sel_start, st->sel_end), len);
  if (typed && (style & ES_READONLY)) return false;
  if (typed && (style & ES_NUMBER))
    for (char16_t c : in)
      if (c < u'0' || c > u'9') return false;
  if (style & ES_UPPERCASE)
    for (auto& c : in) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  if (style & ES_LOWERCASE)
    for (auto& c : in) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  if (len - (b - a) + int(in.size()) > st->limit) {
    Notify(h, EN_MAXTEXT);
    in.resize(size_t(std::max(0, st->limit - (len - (b - a)))));
  }
  text.replace(size_t(a), size_t(b - a), in);
  st->sel_start = st->sel_end = a + int(in.size());
  SetEditText(h, text, true);
  return true;
}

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
  InflateRect(&rc, -1, 0);
  SelectObject(dc, FontOf(h));
  SetBkMode(dc, TRANSPARENT);
  if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  std::u16string text = TextOf(h);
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
      if (wp) *reinterpret_cast<DWORD*>(wp) = DWORD(a);
      if (lp) *reinterpret_cast<DWORD*>(lp) = DWORD(b);
      return MAKELRESULT(a, b);
    }
    case EM_SETSEL: {
      auto st = StateOf<EditState>(h);
      int len = int(TextOf(h).size());
      int a = int(wp), b = int(lp);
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

// ---- combo boxes ---------------------------------------------------------------------
struct ComboItem {
  std::u16string text;
  ULONG_PTR data = 0;
};
struct ComboState {
  std::vector<ComboItem> items;
  int sel = -1;
  int item_height = 0;
  int list_height = 0;  // the template's height: the box and its dropped list
  bool focus = false;
  bool dropped = false;
  HWND list = nullptr;  // the dropped list, a popup window
  int hot = -1;         // the list's highlighted item
  int top = 0;          // the list's first shown item
};

bool OwnerDraw(DWORD style) { return style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE); }
bool HasStrings(DWORD style) { return !OwnerDraw(style) || (style & CBS_HASSTRINGS); }

void ComboSelect(HWND h, int index, bool notify) {
  auto st = StateOf<ComboState>(h);
  if (index < -1 || index >= int(st->items.size()) || index == st->sel) return;
  st->sel = index;
  if (HasStrings(StyleOf(h)) && index >= 0)
    DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(st->items[size_t(index)].text.c_str()));
  InvalidateRect(h, nullptr, TRUE);
  if (notify) Notify(h, CBN_SELCHANGE);
}

// ---- the dropped list: a popup below the box that takes no activation and
// leaves the focus with the box; the box's keys move through it.
LRESULT CALLBACK ComboListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

HWND ComboOfList(HWND list) { return reinterpret_cast<HWND>(GetWindowLongPtrW(list, GWLP_USERDATA)); }

int ListRows(const ComboState& st) {
  int room = std::max(1, (st.list_height - (st.item_height + 6) - 2) / std::max(1, st.item_height));
  return std::max(1, std::min<int>(room, int(st.items.size())));
}

void KeepHotShown(ComboState& st) {
  int rows = ListRows(st);
  if (st.hot >= 0 && st.hot < st.top) st.top = st.hot;
  if (st.hot >= st.top + rows) st.top = st.hot - rows + 1;
  st.top = std::clamp(st.top, 0, std::max(0, int(st.items.size()) - rows));
}

void ShowComboList(HWND h, bool show) {
  auto st = StateOf<ComboState>(h);
  if (show == st->dropped) return;
  if (!show) {
    st->dropped = false;
    HWND list = st->list;
    st->list = nullptr;
    if (list) DestroyWindow(list);
    Notify(h, CBN_CLOSEUP);
    return;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.style = CS_SAVEBITS;
    wc.lpfnWndProc = ComboListProc;
    wc.lpszClassName = u"ComboLBox";
    RegisterClassW(&wc);
  });
  st->dropped = true;
  Notify(h, CBN_DROPDOWN);
  if (!IsWindow(h) || !st->dropped) return;
  st->hot = st->sel;
  st->top = 0;
  KeepHotShown(*st);
  RECT r;
  GetWindowRect(h, &r);
  int height = ListRows(*st) * st->item_height + 2;
  HWND top = h;
  while (GetWindowLongW(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
  st->list = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, u"ComboLBox", u"", WS_POPUP,
                             r.left, r.bottom, r.right - r.left, height, top, nullptr, nullptr, nullptr);
  if (!st->list) {
    st->dropped = false;
    return;
  }
  SetWindowLongPtrW(st->list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(h));
  ShowWindow(st->list, SW_SHOWNA);
  UpdateWindow(st->list);
}

int ListItemAt(const ComboState& st, int y) {
  if (y < 1) return -1;
  int i = st.top + (y - 1) / std::max(1, st.item_height);
  return i < st.top + ListRows(st) && i < int(st.items.size()) ? i : -1;
}

void PaintComboList(HWND list, HDC dc) {
  HWND h = ComboOfList(list);
  auto st = StateOf<ComboState>(h);
  if (!st) return;
  DWORD style = StyleOf(h);
  RECT rc;
  GetClientRect(list, &rc);
  Fill(dc, rc, GetSysColor(COLOR_WINDOW));
  FrameRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  SelectObject(dc, FontOf(h));
  SetBkMode(dc, TRANSPARENT);
  int rows = ListRows(*st);
  for (int k = 0; k < rows && st->top + k < int(st->items.size()); ++k) {
    int i = st->top + k;
    RECT item{1, 1 + k * st->item_height, rc.right - 1, 1 + (k + 1) * st->item_height};
    bool hot = i == st->hot;
    if (OwnerDraw(style)) {
      DRAWITEMSTRUCT dis{ODT_COMBOBOX,
                         UINT(IdOf(h)),
                         UINT(i),
                         ODA_DRAWENTIRE,
                         hot ? UINT(ODS_SELECTED) : 0u,
                         h,
                         dc,
                         item,
                         st->items[size_t(i)].data};
      int save = SaveDC(dc);
      IntersectClipRect(dc, item.left, item.top, item.right, item.bottom);
      SendMessageW(GetParent(h), WM_DRAWITEM, WPARAM(IdOf(h)), reinterpret_cast<LPARAM>(&dis));
      RestoreDC(dc, save);
      continue;
    }
    if (hot) Fill(dc, item, GetSysColor(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(hot ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    RECT tr = item;
    tr.left += 2;
    const std::u16string& t = st->items[size_t(i)].text;
    DrawTextW(dc, t.c_str(), int(t.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
  }
}

LRESULT CALLBACK ComboListProc(HWND list, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // The list never takes the activation or the focus (a display's focus
    // events included): the box keeps both while it is down.
    case WM_ACTIVATE:
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_MOUSEMOVE: {
      HWND h = ComboOfList(list);
      auto st = h ? StateOf<ComboState>(h) : nullptr;
      if (!st) return 0;
      int i = ListItemAt(*st, GET_Y_LPARAM(lp));
      if (i >= 0 && i != st->hot) {
        st->hot = i;
        InvalidateRect(list, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      // A click chooses the item under it and closes the list.
      HWND h = ComboOfList(list);
      auto st = h ? StateOf<ComboState>(h) : nullptr;
      if (!st) return 0;
      int i = ListItemAt(*st, GET_Y_LPARAM(lp));
      if (i < 0) return 0;
      ComboSelect(h, i, true);
      Notify(h, CBN_SELENDOK);
      ShowComboList(h, false);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(list, &ps);
      PaintComboList(list, dc);
      EndPaint(list, &ps);
      return 0;
    }
  }
  return DefWindowProcW(list, msg, wp, lp);
}

void PaintCombo(HWND h, HDC dc) {
  auto st = StateOf<ComboState>(h);
  DWORD style = StyleOf(h);
  RECT rc;
  GetClientRect(h, &rc);
  bool enabled = IsWindowEnabled(h);
  HBRUSH bg = ParentColors(h, dc, WM_CTLCOLOREDIT);
  FillRect(dc, &rc, bg ? bg : GetSysColorBrush(COLOR_WINDOW));
  RECT e = rc;
  DrawEdge(dc, &e, EDGE_SUNKEN, BF_RECT);
  RECT inner = rc;
  InflateRect(&inner, -2, -2);
  int bw = GetSystemMetrics(SM_CXVSCROLL);
  RECT button{inner.right - bw, inner.top, inner.right, inner.bottom};
  Fill(dc, button, GetSysColor(COLOR_BTNFACE));
  RECT be = button;
  DrawEdge(dc, &be, EDGE_RAISED, BF_RECT);
  int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
  for (int k = 0; k < 4; ++k)
    Line(dc, cx - 3 + k, cy - 1 + k, cx + 4 - k, cy - 1 + k,
         GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  RECT item{inner.left, inner.top, button.left, inner.bottom};
  if (OwnerDraw(style)) {
    DRAWITEMSTRUCT dis{ODT_COMBOBOX,
                       UINT(IdOf(h)),
                       UINT(st->sel),
                       ODA_DRAWENTIRE,
                       ODS_COMBOBOXEDIT,
                       h,
                       dc,
                       item,
                       st->sel >= 0 ? st->items[size_t(st->sel)].data : 0};
    if (st->focus) dis.itemState |= ODS_FOCUS | ODS_SELECTED;
    if (!enabled) dis.itemState |= ODS_DISABLED;
    int save = SaveDC(dc);
    IntersectClipRect(dc, item.left, item.top, item.right, item.bottom);
    SendMessageW(GetParent(h), WM_DRAWITEM, WPARAM(IdOf(h)), reinterpret_cast<LPARAM>(&dis));
    RestoreDC(dc, save);
    return;
  }
  SelectObject(dc, FontOf(h));
  SetBkMode(dc, TRANSPARENT);
  if (st->focus) {
    Fill(dc, item, GetSysColor(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
  } else if (!enabled) {
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  }
  if (st->sel >= 0) {
    RECT tr = item;
    tr.left += 2;
    const std::u16string& t = st->items[size_t(st->sel)].text;
    DrawTextW(dc, t.c_str(), int(t.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
  }
}

LRESULT CALLBACK ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  DWORD style = StyleOf(h);
  switch (msg) {
    case WM_CREATE: {
      auto st = StateOf<ComboState>(h);
      HDC dc = GetDC(h);
      SelectObject(dc, FontOf(h));
      TEXTMETRICW tm{};
      GetTextMetricsW(dc, &tm);
      ReleaseDC(h, dc);
      st->item_height = int(tm.tmHeight) + 2;
      if (OwnerDraw(style)) {
        MEASUREITEMSTRUCT mis{ODT_COMBOBOX, UINT(IdOf(h)), 0, 0, UINT(st->item_height), 0};
        SendMessageW(GetParent(h), WM_MEASUREITEM, WPARAM(IdOf(h)), reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight) st->item_height = int(mis.itemHeight);
      }
      // The closed box shows one item; the template's height is the list's.
      RECT r;
      GetWindowRect(h, &r);
      st->list_height = r.bottom - r.top;
      SetWindowPos(h, nullptr, 0, 0, r.right - r.left, st->item_height + 6,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFONT: {
      DefWindowProcW(h, msg, wp, lp);
      if (!OwnerDraw(style)) {
        auto st = StateOf<ComboState>(h);
        HDC dc = GetDC(h);
        SelectObject(dc, FontOf(h));
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        ReleaseDC(h, dc);
        st->item_height = int(tm.tmHeight) + 2;
        RECT r;
        GetWindowRect(h, &r);
        SetWindowPos(h, nullptr, 0, 0, r.right - r.left, st->item_height + 6,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    }
    case WM_GETDLGCODE: {
      // While the list is down, Enter and Escape close it rather than the dialog.
      auto* m = reinterpret_cast<MSG*>(lp);
      if (m && m->message == WM_KEYDOWN && (wp == VK_RETURN || wp == VK_ESCAPE) &&
          StateOf<ComboState>(h)->dropped)
        return DLGC_WANTARROWS | DLGC_WANTCHARS | DLGC_WANTMESSAGE;
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      auto st = StateOf<ComboState>(h);
      ComboItem item;
      if (HasStrings(style))
        item.text = lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp)) : u"";
      else
        item.data = ULONG_PTR(lp);
      int at = msg == CB_INSERTSTRING && int(wp) >= 0 ? std::min<int>(int(wp), int(st->items.size()))
                                                      : int(st->items.size());
      if (msg == CB_ADDSTRING && (style & CBS_SORT) && HasStrings(style)) {
        at = 0;
        while (at < int(st->items.size()) && st->items[size_t(at)].text <= item.text) ++at;
      }
      st->items.insert(st->items.begin() + at, item);
      if (st->sel >= at) ++st->sel;
      return at;
    }
    case CB_DELETESTRING: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return CB_ERR;
      st->items.erase(st->items.begin() + i);
      if (st->sel == i)
        st->sel = -1;
      else if (st->sel > i)
        --st->sel;
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(st->items.size());
    }
    case CB_RESETCONTENT: {
      auto st = StateOf<ComboState>(h);
      st->items.clear();
      st->sel = -1;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case CB_GETCOUNT:
      return LRESULT(StateOf<ComboState>(h)->items.size());
    case CB_GETCURSEL:
      return StateOf<ComboState>(h)->sel;
    case CB_SETCURSEL: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) {
        st->sel = -1;
        InvalidateRect(h, nullptr, TRUE);
        return CB_ERR;
      }
      ComboSelect(h, i, false);
      return i;
    }
    case CB_GETITEMDATA: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return CB_ERR;
      return LRESULT(st->items[size_t(i)].data);
    }
    case CB_SETITEMDATA: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return CB_ERR;
      st->items[size_t(i)].data = ULONG_PTR(lp);
      return 0;
    }
    case CB_GETLBTEXTLEN: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return CB_ERR;
      return HasStrings(style) ? LRESULT(st->items[size_t(i)].text.size()) : LRESULT(sizeof(ULONG_PTR));
    }
    case CB_GETLBTEXT: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size()) || !lp) return CB_ERR;
      if (!HasStrings(style)) {
        std::memcpy(reinterpret_cast<void*>(lp), &st->items[size_t(i)].data, sizeof(ULONG_PTR));
        return sizeof(ULONG_PTR);
      }
      const std::u16string& t = st->items[size_t(i)].text;
      std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lp));
      reinterpret_cast<LPWSTR>(lp)[t.size()] = 0;
      return LRESULT(t.size());
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
      auto st = StateOf<ComboState>(h);
      int n = int(st->items.size());
      int start = int(wp);
      for (int k = 1; k <= n; ++k) {
        int i = (start + k + n) % n;
        if (start < 0) i = k - 1;
        const ComboItem& it = st->items[size_t(i)];
        bool match;
        if (!HasStrings(style)) {
          match = it.data == ULONG_PTR(lp);
        } else {
          std::u16string want = lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp)) : u"";
          std::u16string a = it.text, b = want;
          for (auto& c : a) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
          for (auto& c : b) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
          match = msg == CB_FINDSTRINGEXACT ? a == b : a.compare(0, b.size(), b) == 0;
        }
        if (match) {
          if (msg == CB_SELECTSTRING) ComboSelect(h, i, false);
          return i;
        }
      }
      return CB_ERR;
    }
    case CB_GETITEMHEIGHT:
      return StateOf<ComboState>(h)->item_height;
    case CB_SETITEMHEIGHT:
      StateOf<ComboState>(h)->item_height = int(lp);
      return 0;
    case CB_SHOWDROPDOWN:
      ShowComboList(h, wp != 0);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return StateOf<ComboState>(h)->dropped;
    case WM_KEYDOWN: {
      auto st = StateOf<ComboState>(h);
      if ((wp == VK_RETURN || wp == VK_ESCAPE) && st->dropped) {
        Notify(h, wp == VK_RETURN ? CBN_SELENDOK : CBN_SELENDCANCEL);
        ShowComboList(h, false);
        return 0;
      }
      int n = int(st->items.size());
      if (!n) return 0;
      int i = st->sel;
      switch (wp) {
        case VK_DOWN:
        case VK_RIGHT:
          i = std::min(n - 1, i + 1);
          break;
        case VK_UP:
        case VK_LEFT:
          i = std::max(0, i - 1);
          break;
        case VK_HOME:
          i = 0;
          break;
        case VK_END:
          i = n - 1;
          break;
        case VK_F4:
          SendMessageW(h, CB_SHOWDROPDOWN, !st->dropped, 0);
          return 0;
        default:
          return 0;
      }
      ComboSelect(h, i, true);
      if (st->dropped && st->list) {
        st->hot = st->sel;
        KeepHotShown(*st);
        InvalidateRect(st->list, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      auto st = StateOf<ComboState>(h);
      SendMessageW(h, CB_SHOWDROPDOWN, !st->dropped, 0);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      auto st = StateOf<ComboState>(h);
      st->focus = msg == WM_SETFOCUS;
      if (!st->focus && st->dropped) SendMessageW(h, CB_SHOWDROPDOWN, FALSE, 0);
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, st->focus ? CBN_SETFOCUS : CBN_KILLFOCUS);
      return 0;
    }
    case WM_DESTROY:
      if (HWND list = StateOf<ComboState>(h)->list) {
        StateOf<ComboState>(h)->list = nullptr;
        StateOf<ComboState>(h)->dropped = false;
        DestroyWindow(list);
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      PaintCombo(h, dc);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// ---- progress bars -------------------------------------------------------------------
struct ProgressState {
  int low = 0, high = 100, pos = 0, step = 10;
};

LRESULT CALLBACK ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      auto st = StateOf<ProgressState>(h);
      LRESULT old = MAKELRESULT(st->low, st->high);
      if (msg == PBM_SETRANGE)
        st->low = LOWORD(lp), st->high = HIWORD(lp);
      else
        st->low = int(wp), st->high = int(lp);
      st->pos = std::clamp(st->pos, std::min(st->low, st->high), std::max(st->low, st->high));
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_GETRANGE: {
      auto st = StateOf<ProgressState>(h);
      return wp ? st->low : st->high;
    }
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT: {
      auto st = StateOf<ProgressState>(h);
      int old = st->pos;
      int v = msg == PBM_SETPOS ? int(wp) : msg == PBM_DELTAPOS ? old + int(wp) : old + st->step;
      if (msg == PBM_STEPIT && v > st->high) v = st->low + (v - st->high);  // wraps as Windows' does
      st->pos = std::clamp(v, std::min(st->low, st->high), std::max(st->low, st->high));
      if (st->pos != old) InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_SETSTEP: {
      auto st = StateOf<ProgressState>(h);
      int old = st->step;
      st->step = int(wp);
      return old;
    }
    case PBM_GETPOS:
      return StateOf<ProgressState>(h)->pos;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      auto st = StateOf<ProgressState>(h);
      RECT rc;
      GetClientRect(h, &rc);
      Fill(dc, rc, GetSysColor(COLOR_BTNFACE));
      RECT e = rc;
      DrawEdge(dc, &e, BDR_SUNKENOUTER, BF_RECT);
      InflateRect(&rc, -1, -1);
      int range = st->high - st->low;
      if (range > 0) {
        bool vertical = StyleOf(h) & PBS_VERTICAL;
        RECT bar = rc;
        if (vertical)
          bar.top = rc.bottom - int(int64_t(rc.bottom - rc.top) * (st->pos - st->low) / range);
        else
          bar.right = rc.left + int(int64_t(rc.right - rc.left) * (st->pos - st->low) / range);
        Fill(dc, bar, GetSysColor(COLOR_HIGHLIGHT));
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// ---- list boxes ------------------------------------------------------------------------
struct ListState {
  std::vector<std::u16string> items;
  int sel = -1;
  int top = 0;
  int item_height = 0;
  bool focus = false;
};

int ListItemHeight(HWND h) {
  auto st = StateOf<ListState>(h);
  if (st->item_height > 0) return st->item_height;
  HDC dc = GetDC(h);
  SelectObject(dc, FontOf(h));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  ReleaseDC(h, dc);
  st->item_height = int(tm.tmHeight) + 2;
  return st->item_height;
}

void ListSelect(HWND h, int i, bool notify) {
  auto st = StateOf<ListState>(h);
  if (i < -1 || i >= int(st->items.size())) return;
  const bool changed = st->sel != i;
  st->sel = i;
  if (i >= 0) {
    RECT rc;
    GetClientRect(h, &rc);
    const int visible = std::max(1, (rc.bottom - rc.top - 4) / ListItemHeight(h));
    if (i < st->top) st->top = i;
    if (i >= st->top + visible) st->top = i - visible + 1;
  }
  InvalidateRect(h, nullptr, TRUE);
  if (notify && changed && (StyleOf(h) & LBS_NOTIFY)) Notify(h, LBN_SELCHANGE);
}

LRESULT CALLBACK ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      StateOf<ListState>(h);
      return 0;
    case WM_SETFONT:
      DefWindowProcW(h, msg, wp, lp);
      StateOf<ListState>(h)->item_height = 0;
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      StateOf<ListState>(h)->focus = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      auto st = StateOf<ListState>(h);
      std::u16string text = lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp)) : u"";
      int at = msg == LB_INSERTSTRING && int(wp) >= 0 ? std::min<int>(int(wp), int(st->items.size()))
                                                      : int(st->items.size());
      if (msg == LB_ADDSTRING && (StyleOf(h) & LBS_SORT)) {
        at = 0;
        while (at < int(st->items.size()) && st->items[size_t(at)] <= text) ++at;
      }
      st->items.insert(st->items.begin() + at, text);
      if (st->sel >= at) ++st->sel;
      InvalidateRect(h, nullptr, TRUE);
      return at;
    }
    case LB_DELETESTRING: {
      auto st = StateOf<ListState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return LB_ERR;
      st->items.erase(st->items.begin() + i);
      if (st->sel == i)
        st->sel = -1;
      else if (st->sel > i)
        --st->sel;
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(st->items.size());
    }
    case LB_RESETCONTENT: {
      auto st = StateOf<ListState>(h);
      st->items.clear();
      st->sel = -1;
      st->top = 0;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case LB_GETCOUNT:
      return LRESULT(StateOf<ListState>(h)->items.size());
    case LB_GETCURSEL:
      return StateOf<ListState>(h)->sel;
    case LB_SETCURSEL: {
      int i = int(wp);
      if (i < 0 || i >= int(StateOf<ListState>(h)->items.size())) {
        ListSelect(h, -1, false);
        return LB_ERR;
      }
      ListSelect(h, i, false);
      return i;
    }
    case LB_GETTEXTLEN: {
      auto st = StateOf<ListState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return LB_ERR;
      return LRESULT(st->items[size_t(i)].size());
    }
    case LB_GETTEXT: {
      auto st = StateOf<ListState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size()) || !lp) return LB_ERR;
      const std::u16string& t = st->items[size_t(i)];
      std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lp));
      reinterpret_cast<LPWSTR>(lp)[t.size()] = 0;
      return LRESULT(t.size());
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      SetFocus(h);
      auto st = StateOf<ListState>(h);
      int y = int(short(HIWORD(lp)));
      int i = st->top + (y - 2) / ListItemHeight(h);
      if (y >= 2 && i < int(st->items.size())) {
        ListSelect(h, i, true);
        if (msg == WM_LBUTTONDBLCLK && (StyleOf(h) & LBS_NOTIFY)) Notify(h, LBN_DBLCLK);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      auto st = StateOf<ListState>(h);
      int n = int(st->items.size());
      if (n == 0) return 0;
      int i = st->sel;
      if (wp == VK_UP)
        i = std::max(0, i - 1);
      else if (wp == VK_DOWN)
        i = std::min(n - 1, i + 1);
      else if (wp == VK_HOME)
        i = 0;
      else if (wp == VK_END)
        i = n - 1;
      else
        return 0;
      ListSelect(h, i, true);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      auto st = StateOf<ListState>(h);
      RECT rc;
      GetClientRect(h, &rc);
      const bool enabled = IsWindowEnabled(h);
      Fill(dc, rc, GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
      RECT edge = rc;
      DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
      SelectObject(dc, FontOf(h));
      SetBkMode(dc, TRANSPARENT);
      const int ih = ListItemHeight(h);
      for (int i = st->top, y = rc.top + 2; i < int(st->items.size()) && y < rc.bottom - 2; ++i, y += ih) {
        RECT item{rc.left + 2, y, rc.right - 2, std::min<int>(y + ih, rc.bottom - 2)};
        const bool selected = i == st->sel;
        if (selected) Fill(dc, item, GetSysColor(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(!enabled   ? COLOR_GRAYTEXT
                                     : selected ? COLOR_HIGHLIGHTTEXT
                                                : COLOR_WINDOWTEXT));
        RECT tr = item;
        tr.left += 2;
        const std::u16string& t = st->items[size_t(i)];
        DrawTextW(dc, t.c_str(), int(t.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
        if (selected && st->focus) DrawFocusRect(dc, &item);
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// ---- up-down controls -----------------------------------------------------------------
// The number lives in the control; with UDS_SETBUDDYINT every change is
// written into the buddy as text, and the buddy's text is read back before
// each step (the user may have typed). UDS_ARROWKEYS takes the buddy's Up
// and Down keys, by subclassing the buddy as Windows' control does.
struct UpDownState {
  int low = 100, high = 0, pos = 0;  // Windows' default range runs backwards
  HWND buddy = nullptr;
  bool buddyResolved = false;
};

struct BuddyLink {
  HWND updown;
  WNDPROC previous;
};
std::map<HWND, BuddyLink>& BuddyLinks() {
  static std::map<HWND, BuddyLink> links;
  return links;
}

void UpDownSetPos(HWND h, UpDownState& st, int value) {
  st.pos = value;
  if (st.buddy && (StyleOf(h) & UDS_SETBUDDYINT)) {
    const std::string digits = std::to_string(value);
    const std::u16string text(digits.begin(), digits.end());
    SetWindowTextW(st.buddy, reinterpret_cast<LPCWSTR>(text.c_str()));
  }
}

void UpDownReadBuddy(HWND h, UpDownState& st) {
  if (!st.buddy || !(StyleOf(h) & UDS_SETBUDDYINT)) return;
  const std::u16string text = TextOf(st.buddy);
  int64_t v = 0;
  bool digits = !text.empty();
  for (char16_t c : text) {
    if (c < u'0' || c > u'9' || v > 1000000000) {
      digits = false;
      break;
    }
    v = v * 10 + (c - u'0');
  }
  if (digits) st.pos = int(v);
}

// One step up (+1) or down (-1) within the range, wrapping under UDS_WRAP.
void UpDownStep(HWND h, int direction) {
  auto st = StateOf<UpDownState>(h);
  if (!st) return;
  UpDownReadBuddy(h, *st);
  const int lo = std::min(st->low, st->high), hi = std::max(st->low, st->high);
  const int step = st->low <= st->high ? direction : -direction;
  int v = st->pos + step;
  if (v > hi) v = (StyleOf(h) & UDS_WRAP) ? lo : hi;
  if (v < lo) v = (StyleOf(h) & UDS_WRAP) ? hi : lo;
  UpDownSetPos(h, *st, v);
}

LRESULT CALLBACK UpDownBuddyProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  BuddyLink link{};
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    auto it = BuddyLinks().find(h);
    if (it == BuddyLinks().end()) return DefWindowProcW(h, msg, wp, lp);
    link = it->second;
    if (msg == WM_NCDESTROY) BuddyLinks().erase(it);
  }
  if (msg == WM_KEYDOWN && (wp == VK_UP || wp == VK_DOWN) && IsWindow(link.updown)) {
    UpDownStep(link.updown, wp == VK_UP ? 1 : -1);
    return 0;
  }
  return CallWindowProcW(link.previous, h, msg, wp, lp);
}

void UpDownSetBuddy(HWND h, UpDownState& st, HWND buddy) {
  st.buddy = buddy;
  st.buddyResolved = true;
  if (!buddy || !(StyleOf(h) & UDS_ARROWKEYS)) return;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  if (BuddyLinks().count(buddy)) return;
  auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(buddy, GWLP_WNDPROC));
  BuddyLinks()[buddy] = {h, previous};
  SetWindowLongPtrW(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(UpDownBuddyProc));
}

void UpDownResolveBuddy(HWND h, UpDownState& st) {
  if (st.buddyResolved || !(StyleOf(h) & UDS_AUTOBUDDY)) return;
  if (HWND previous = GetWindow(h, GW_HWNDPREV)) UpDownSetBuddy(h, st, previous);
}

LRESULT CALLBACK UpDownProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case UDM_SETRANGE:
    case UDM_SETRANGE32: {
      auto st = StateOf<UpDownState>(h);
      UpDownResolveBuddy(h, *st);
      if (msg == UDM_SETRANGE)
        st->high = short(LOWORD(lp)), st->low = short(HIWORD(lp));
      else
        st->low = int(wp), st->high = int(lp);
      return 0;
    }
    case UDM_GETRANGE: {
      auto st = StateOf<UpDownState>(h);
      return MAKELRESULT(st->high, st->low);
    }
    case UDM_GETRANGE32: {
      auto st = StateOf<UpDownState>(h);
      if (wp) *reinterpret_cast<int*>(wp) = st->low;
      if (lp) *reinterpret_cast<int*>(lp) = st->high;
      return 0;
    }
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      auto st = StateOf<UpDownState>(h);
      UpDownResolveBuddy(h, *st);
      const int old = st->pos;
      const int lo = std::min(st->low, st->high), hi = std::max(st->low, st->high);
      UpDownSetPos(h, *st, std::clamp(msg == UDM_SETPOS ? int(short(LOWORD(lp))) : int(lp), lo, hi));
      return old;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
      auto st = StateOf<UpDownState>(h);
      UpDownResolveBuddy(h, *st);
      UpDownReadBuddy(h, *st);
      return msg == UDM_GETPOS ? LRESULT(uint16_t(st->pos)) : LRESULT(st->pos);
    }
    case UDM_SETBUDDY: {
      auto st = StateOf<UpDownState>(h);
      HWND old = st->buddy;
      UpDownSetBuddy(h, *st, reinterpret_cast<HWND>(wp));
      return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY: {
      auto st = StateOf<UpDownState>(h);
      UpDownResolveBuddy(h, *st);
      return reinterpret_cast<LRESULT>(st->buddy);
    }
    case WM_LBUTTONDOWN: {
      auto st = StateOf<UpDownState>(h);
      UpDownResolveBuddy(h, *st);
      RECT rc;
      GetClientRect(h, &rc);
      const int y = GET_Y_LPARAM(lp);
      UpDownStep(h, y < (rc.top + rc.bottom) / 2 ? 1 : -1);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT rc;
      GetClientRect(h, &rc);
      const int mid = (rc.top + rc.bottom) / 2;
      RECT halves[2] = {{rc.left, rc.top, rc.right, mid}, {rc.left, mid, rc.right, rc.bottom}};
      for (int i = 0; i < 2; ++i) {
        RECT r = halves[i];
        Fill(dc, r, GetSysColor(COLOR_BTNFACE));
        DrawEdge(dc, &r, EDGE_RAISED, BF_RECT);
        // A small solid triangle, pointing up in the upper half, down in the lower.
        const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        const int w = std::max(1, std::min((r.right - r.left) / 4, (r.bottom - r.top) / 3));
        POINT tri[3];
        if (i == 0)
          tri[0] = {cx - w, cy + w / 2}, tri[1] = {cx + w, cy + w / 2}, tri[2] = {cx, cy - w / 2 - 1};
        else
          tri[0] = {cx - w, cy - w / 2}, tri[1] = {cx + w, cy - w / 2}, tri[2] = {cx, cy + w / 2 + 1};
        HBRUSH brush = CreateSolidBrush(GetSysColor(COLOR_BTNTEXT));
        HGDIOBJ oldBrush = SelectObject(dc, brush);
        HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
        Polygon(dc, tri, 3);
        SelectObject(dc, oldPen);
        SelectObject(dc, oldBrush);
        DeleteObject(brush);
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

WNDPROC ControlProcFor(const std::u16string& folded_name) {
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
