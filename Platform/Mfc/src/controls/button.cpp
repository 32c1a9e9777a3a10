// Buttons: push, default, check, radio, group box and owner-draw.
#include <algorithm>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

// Handles the messages of a button window and paints it from a small per-window state fetched with
// StateOf. Mouse release, the Space key and BM_CLICK all end in ButtonClicked, which changes the
// check mark by sending BM_SETCHECK back to the window and then notifies BN_CLICKED. Handlers only
// change state and invalidate; WM_PAINT later draws from state and style. The type is read from
// the style bits for each message, so BM_SETSTYLE can turn one kind of button into another while
// it lives.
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

// Automatic types change their mark before the notification, so a BN_CLICKED handler already reads
// the new state. BS_CHECKBOX, BS_3STATE and BS_RADIOBUTTON only notify, leaving the mark to the
// owner.
void ButtonClicked(HWND h) {
  UINT type = ButtonType(h);
  auto st = StateOf<ButtonState>(h);
  if (type == BS_AUTOCHECKBOX) {
    SendMessageW(h, BM_SETCHECK, st->check ? BST_UNCHECKED : BST_CHECKED, 0);
  } else if (type == BS_AUTO3STATE) {
    // Cycles unchecked (0), checked (1), indeterminate (2) and back: (2 + 1) % 3 = 0.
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
      // The group reaches back to the nearest sibling with WS_GROUP and forward to just before the
      // next one. With siblings A (WS_GROUP), B, C, D (WS_GROUP) and C clicked, first stops at A
      // and last stays at C.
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
    // The parent paints everything here, background included, because WM_ERASEBKGND erases
    // nothing.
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
  // Set after ParentColors, so the system colour replaces a text colour chosen there.
  SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  std::u16string text = TextOf(h);
  if (type == BS_GROUPBOX) {
    SIZE sz{};
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &sz);
    // The frame's top line runs through the middle of the caption: a caption 16 pixels high puts
    // it 8 pixels down.
    int y = sz.cy / 2;
    RECT frame{rc.left, rc.top + y, rc.right, rc.bottom};
    DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    if (!text.empty()) {
      // Wipes the frame line behind the caption, with 2 spare pixels on each side of the text.
      RECT tr{rc.left + 8, rc.top, rc.left + 12 + sz.cx, rc.top + sz.cy};
      FillRect(dc, &tr, bg ? bg : GetSysColorBrush(COLOR_BTNFACE));
      tr.left += 2;
      DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_LEFT | DT_TOP);
    }
    return;
  }
  if (IsCheck(type) || IsRadio(type)) {
    int box = 13;
    // Centres the box vertically: a client height of 21 gives top = (21 - 13) / 2 = 4.
    int top = (rc.bottom - rc.top - box) / 2;
    RECT b{rc.left, top, rc.left + box, top + box};
    if (IsRadio(type)) {
      HBRUSH white = CreateSolidBrush(GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
      HGDIOBJ ob = SelectObject(dc, white);
      HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
      HGDIOBJ op = SelectObject(dc, pen);
      Ellipse(dc, b.left, b.top, b.right, b.bottom);
      // The old pen and brush go back first, since a GDI object must not be deleted while selected
      // into a DC.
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
        // The tick is drawn twice, the second time one pixel lower, to make its strokes thicker.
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
      // The focus frame hugs the text but stops at the control's edge when the text is wider than
      // the room.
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
    // Moves the face inside the one-pixel black frame, so the fill and edge below don't cover it.
    InflateRect(&r, -1, -1);
  }
  Fill(dc, r, GetSysColor(COLOR_BTNFACE));
  RECT e = r;
  DrawEdge(dc, &e, st->pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
  RECT tr = r;
  if (st->pushed) OffsetRect(&tr, 1, 1);
  // BS_LEFT and BS_RIGHT place the text at that side (BS_CENTER is both bits).
  const LONG align = GetWindowLongW(h, GWL_STYLE) & BS_CENTER;
  // Stays centred when neither side bit is set, and also when both are.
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

}  // namespace

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  UINT type = ButtonType(h);
  switch (msg) {
    // Tells the dialog manager what kind of button this is, which it needs for moving the default
    // button and for arrow keys among radios.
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
      // Two-state types turn each nonzero value into BST_CHECKED, so 2 is stored as 1. Three-state
      // types keep the value as passed.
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
      // Replaces only the low 16 bits, which hold the button type and its options; window bits
      // such as WS_VISIBLE and WS_TABSTOP stay.
      SetWindowLongW(h, GWL_STYLE, LONG((s & ~0xFFFF) | (DWORD(wp) & 0xFFFF)));
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case BM_CLICK:
      if (!IsWindowEnabled(h)) return 0;
      ButtonClicked(h);
      return 0;
    case WM_LBUTTONDOWN:
    // A double click counts as another press, so the second of two quick clicks isn't lost.
    case WM_LBUTTONDBLCLK: {
      if (type == BS_GROUPBOX) return 0;
      auto st = StateOf<ButtonState>(h);
      SetFocus(h);
      // Capture brings the release here even when the pointer has left the button.
      SetCapture(h);
      st->captured = true;
      st->pushed = true;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONUP: {
      auto st = StateOf<ButtonState>(h);
      if (!st->captured) return 0;
      // State is cleared before ButtonClicked, because its notification runs the owner's code,
      // which may query or change this button.
      st->captured = false;
      bool was_pushed = st->pushed;
      st->pushed = false;
      ReleaseCapture();
      InvalidateRect(h, nullptr, TRUE);
      RECT rc;
      GetClientRect(h, &rc);
      // The coordinates are read as signed: under capture a release left of or above the window
      // gives negative values, which PtInRect then rejects.
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (was_pushed && PtInRect(&rc, p)) ButtonClicked(h);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_SPACE && type != BS_GROUPBOX) {
        // Key repeat just sets this again; the click comes once, on release.
        StateOf<ButtonState>(h)->pushed = true;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    case WM_KEYUP:
      // The pushed test ignores a Space release whose press went to another window.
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
      // The default handling runs first, so the repaint shows the new text.
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_ERASEBKGND:
      // Reports the background as erased; PaintButton fills what it needs, and a group box leaves
      // its inside untouched.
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

}  // namespace tarn::ui::controls
