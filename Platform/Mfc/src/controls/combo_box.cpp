// Combo boxes: drop-down lists, owner-draw fixed, and the list they drop.
#include <algorithm>
#include <cstring>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

// Runs a drop-down list control: a closed box that holds the items and selection, and a popup that
// shows them while dropped. The popup has no items of its own; its user data names the box, whose
// ComboState it reads to paint and to find the row under the mouse. Arrow keys in the box and
// clicks in the popup choose through ComboSelect, while ShowComboList opens and closes the popup
// and notifies the parent. WM_CREATE sets the row and list heights that the rest of the layout is
// computed from.
struct ComboItem {
  std::u16string text;
  ULONG_PTR data = 0;
};
// The selection and highlight are indexes into items, with -1 for none, so code that inserts or
// removes items has to move the selection along.
struct ComboState {
  std::vector<ComboItem> items;
  int sel = -1;
  // Height of one row in pixels; the closed box is sized 6 pixels taller.
  int item_height = 0;
  int list_height = 0;  // the template's height: the box and its dropped list
  bool focus = false;
  // Becomes true before the popup exists, so list can still be null while this is set.
  bool dropped = false;
  HWND list = nullptr;  // the dropped list, a popup window
  int hot = -1;         // the list's highlighted item
  int top = 0;          // the list's first shown item
};

bool OwnerDraw(DWORD style) { return style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE); }
// An owner-draw combo without CBS_HASSTRINGS stores only the caller's value in data, and its item
// text stays empty.
bool HasStrings(DWORD style) { return !OwnerDraw(style) || (style & CBS_HASSTRINGS); }

// Choosing the current item again does nothing, not even notify. User actions pass notify as true;
// CB_SETCURSEL and CB_SELECTSTRING pass false.
void ComboSelect(HWND h, int index, bool notify) {
  auto st = StateOf<ComboState>(h);
  if (index < -1 || index >= int(st->items.size()) || index == st->sel) return;
  st->sel = index;
  // Copies the chosen item's text into the window text, going straight to the default handler.
  if (HasStrings(StyleOf(h)) && index >= 0)
    DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(st->items[size_t(index)].text.c_str()));
  InvalidateRect(h, nullptr, TRUE);
  if (notify) Notify(h, CBN_SELCHANGE);
}

// ---- the dropped list: a popup below the box that takes no activation and
// leaves the focus with the box; the box's keys move through it.
LRESULT CALLBACK ComboListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// Gives null until ShowComboList has stored the box, hence the null checks in the mouse handlers.
HWND ComboOfList(HWND list) { return reinterpret_cast<HWND>(GetWindowLongPtrW(list, GWLP_USERDATA)); }

// Counts the rows that fit in the template height less the closed box and a 2-pixel border, capped
// by the item count. With heights 120 and 16 that is (120 - 22 - 2) / 16 = 6 rows, or 4 if there
// are four items. The result is at least 1, even for an empty list, and a zero row height doesn't
// divide by zero.
int ListRows(const ComboState& st) {
  int room = std::max(1, (st.list_height - (st.item_height + 6) - 2) / std::max(1, st.item_height));
  return std::max(1, std::min<int>(room, int(st.items.size())));
}

// Scrolls by the least amount that shows the highlight. With 4 rows, top 2 and hot 9, top becomes
// 9 - 4 + 1 = 6, showing items 6 to 9. The final clamp avoids blank rows after the last item.
void KeepHotShown(ComboState& st) {
  int rows = ListRows(st);
  if (st.hot >= 0 && st.hot < st.top) st.top = st.hot;
  if (st.hot >= st.top + rows) st.top = st.hot - rows + 1;
  st.top = std::clamp(st.top, 0, std::max(0, int(st.items.size()) - rows));
}

// Asking for the state it is already in returns at once, without a notification.
void ShowComboList(HWND h, bool show) {
  auto st = StateOf<ComboState>(h);
  if (show == st->dropped) return;
  if (!show) {
    // The state is cleared before the popup is destroyed and the parent told, so a nested request
    // to close finds nothing left to do.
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
  // Set before notifying, so a nested request to open stops at the check above. The height is
  // computed only after the notification, so items the parent adds in CBN_DROPDOWN are counted.
  st->dropped = true;
  Notify(h, CBN_DROPDOWN);
  // The parent's handler may have destroyed the box or closed the list again.
  if (!IsWindow(h) || !st->dropped) return;
  st->hot = st->sel;
  st->top = 0;
  KeepHotShown(*st);
  RECT r;
  GetWindowRect(h, &r);
  // The extra 2 pixels are the one-pixel border at top and bottom.
  int height = ListRows(*st) * st->item_height + 2;
  // Climbs to the first window that isn't a child, as a popup is owned by a top-level window.
  HWND top = h;
  while (GetWindowLongW(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
  st->list = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, u"ComboLBox", u"", WS_POPUP,
                             r.left, r.bottom, r.right - r.left, height, top, nullptr, nullptr, nullptr);
  if (!st->list) {
    st->dropped = false;
    return;
  }
  // Must be stored before the popup is shown, because its painting and mouse handling find the box
  // through it.
  SetWindowLongPtrW(st->list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(h));
  // Shows the popup without activating it, so the box keeps the keyboard.
  ShowWindow(st->list, SW_SHOWNA);
  UpdateWindow(st->list);
}

// Turns a y position in the popup into an item index, or -1 on the border or below the last row.
// With rows 16 high and top 3, y = 20 gives 3 + (20 - 1) / 16 = 4.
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
      // The owner sees the box's id and handle, not the popup's, so one WM_DRAWITEM handler serves
      // both the list and the closed box.
      DRAWITEMSTRUCT dis{ODT_COMBOBOX,
                         UINT(IdOf(h)),
                         UINT(i),
                         ODA_DRAWENTIRE,
                         hot ? UINT(ODS_SELECTED) : 0u,
                         h,
                         dc,
                         item,
                         st->items[size_t(i)].data};
      // Saving and clipping keep the owner's drawing inside its row, and keep its font and colour
      // changes from reaching the next one.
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
    // DT_NOPREFIX shows an ampersand in an item as it is instead of underlining the next letter.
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
      // The click is still delivered, but doesn't activate the popup.
      return MA_NOACTIVATE;
    case WM_MOUSEMOVE: {
      HWND h = ComboOfList(list);
      auto st = h ? StateOf<ComboState>(h) : nullptr;
      if (!st) return 0;
      int i = ListItemAt(*st, GET_Y_LPARAM(lp));
      // Hovering moves only the highlight; the selection waits for the click. Off the rows, the
      // last highlight stays.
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
      // The parent hears CBN_SELCHANGE, then CBN_SELENDOK, then CBN_CLOSEUP. Clicking the item
      // already selected skips the first.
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
  // Leaves out the 2-pixel sunken edge on each side, so the item area is item_height + 2 high.
  InflateRect(&inner, -2, -2);
  int bw = GetSystemMetrics(SM_CXVSCROLL);
  RECT button{inner.right - bw, inner.top, inner.right, inner.bottom};
  Fill(dc, button, GetSysColor(COLOR_BTNFACE));
  RECT be = button;
  DrawEdge(dc, &be, EDGE_RAISED, BF_RECT);
  int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
  // Draws the arrow as four rows, each one pixel shorter at both ends: from cx - 3 to cx + 4 down
  // to cx to cx + 1.
  for (int k = 0; k < 4; ++k)
    Line(dc, cx - 3 + k, cy - 1 + k, cx + 4 - k, cy - 1 + k,
         GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  RECT item{inner.left, inner.top, button.left, inner.bottom};
  if (OwnerDraw(style)) {
    // With no selection the item number is -1 cast to unsigned and the data is 0, so the owner
    // must check for that before using it.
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
  // Focus takes precedence over the disabled look. With neither, the text keeps the colour the DC
  // has after ParentColors.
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

}  // namespace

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
        // The font-based height goes in as the default; an owner that leaves it alone or sets 0
        // keeps it.
        MEASUREITEMSTRUCT mis{ODT_COMBOBOX, UINT(IdOf(h)), 0, 0, UINT(st->item_height), 0};
        SendMessageW(GetParent(h), WM_MEASUREITEM, WPARAM(IdOf(h)), reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight) st->item_height = int(mis.itemHeight);
      }
      // The closed box shows one item; the template's height is the list's.
      RECT r;
      // The full height has to be read before SetWindowPos shrinks the window to the closed box.
      GetWindowRect(h, &r);
      st->list_height = r.bottom - r.top;
      SetWindowPos(h, nullptr, 0, 0, r.right - r.left, st->item_height + 6,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFONT: {
      DefWindowProcW(h, msg, wp, lp);
      // Owner-draw rows keep the height settled at creation, whatever the font.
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
      // DLGC_WANTMESSAGE makes the dialog manager pass this key on to WM_KEYDOWN below, instead of
      // pressing the default or cancel button.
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
      // An insert index past the end is cut to the end, and a negative one appends.
      int at = msg == CB_INSERTSTRING && int(wp) >= 0 ? std::min<int>(int(wp), int(st->items.size()))
                                                      : int(st->items.size());
      if (msg == CB_ADDSTRING && (style & CBS_SORT) && HasStrings(style)) {
        // Goes after equal texts: adding "b" to "a", "b", "b", "c" gives 3. The comparison is by
        // character code and so case-sensitive. CB_INSERTSTRING ignores the sort style.
        at = 0;
        while (at < int(st->items.size()) && st->items[size_t(at)].text <= item.text) ++at;
      }
      st->items.insert(st->items.begin() + at, item);
      // Keeps the same item selected when the new one lands at or before it: selection 2 with an
      // insert at 2 becomes 3.
      if (st->sel >= at) ++st->sel;
      return at;
    }
    case CB_DELETESTRING: {
      auto st = StateOf<ComboState>(h);
      int i = int(wp);
      if (i < 0 || i >= int(st->items.size())) return CB_ERR;
      st->items.erase(st->items.begin() + i);
      // Removing the selected item clears the selection; removing an earlier one shifts it down by
      // one. Neither notifies the parent.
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
      // An index out of range, -1 included, clears the selection and returns CB_ERR, so a caller
      // clearing on purpose gets that value too.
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
      // The length leaves out the terminating null, so a caller needs room for one character more.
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
        // The search begins after start and wraps round, trying start itself last: with 5 items
        // and start 3 the order is 4, 0, 1, 2, 3. A negative start searches from item 0.
        int i = (start + k + n) % n;
        if (start < 0) i = k - 1;
        const ComboItem& it = st->items[size_t(i)];
        bool match;
        if (!HasStrings(style)) {
          match = it.data == ULONG_PTR(lp);
        } else {
          std::u16string want = lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp)) : u"";
          std::u16string a = it.text, b = want;
          // Ignores case for the letters A to Z only; other characters must match exactly.
          for (auto& c : a) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
          for (auto& c : b) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
          // Except for CB_FINDSTRINGEXACT, a match at the start of the text is enough, so an empty
          // search text matches the first item tried.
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
          // With nothing selected i is -1, so Down chooses item 0; Up gives max(0, -2) = 0 as
          // well.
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
      // Checked after ComboSelect, since the parent's CBN_SELCHANGE handler may have closed the
      // list.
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
      // The popup never takes the focus, so losing it means the user went elsewhere. The list
      // closes first, and CBN_CLOSEUP arrives before CBN_KILLFOCUS.
      if (!st->focus && st->dropped) SendMessageW(h, CB_SHOWDROPDOWN, FALSE, 0);
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, st->focus ? CBN_SETFOCUS : CBN_KILLFOCUS);
      return 0;
    }
    case WM_DESTROY:
      // The popup belongs to the top-level window and would outlive the box, so it is destroyed
      // here, without a CBN_CLOSEUP.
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

}  // namespace tarn::ui::controls
