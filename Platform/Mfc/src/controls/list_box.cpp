// List boxes: one selection, strings.
#include <algorithm>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

// Keeps a list of strings with at most one selected row, sel being -1 when there is none, and
// paints the rows from top downwards. Clicks, keys and LB_SETCURSEL go through ListSelect, which
// scrolls the row into view and tells the parent only of changes made by the user. Adding and
// deleting strings move sel themselves so that it stays on the same string. Painting, scrolling
// and finding the clicked row share the row height from ListItemHeight.
struct ListState {
  std::vector<std::u16string> items;
  int sel = -1;
  int top = 0;
  int item_height = 0;
  bool focus = false;
};

// Measures the font once and keeps the result, with 0 meaning not yet measured. A font 16 pixels
// high gives rows of 18.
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
  // -1 is let through, as it clears the selection; other indices outside the list change nothing.
  if (i < -1 || i >= int(st->items.size())) return;
  const bool changed = st->sel != i;
  st->sel = i;
  if (i >= 0) {
    RECT rc;
    GetClientRect(h, &rc);
    // The 4 is the two-pixel edge above and below. A client height of 100 with rows of 18 shows 96
    // / 18 = 5 whole rows, so selecting row 7 from top 0 moves top to 3. At least one row is
    // assumed, however small the box.
    const int visible = std::max(1, (rc.bottom - rc.top - 4) / ListItemHeight(h));
    if (i < st->top) st->top = i;
    if (i >= st->top + visible) st->top = i - visible + 1;
  }
  InvalidateRect(h, nullptr, TRUE);
  // Sent last, when selection and scroll are settled, because the parent may query the list from
  // its handler.
  if (notify && changed && (StyleOf(h) & LBS_NOTIFY)) Notify(h, LBN_SELCHANGE);
}

}  // namespace

LRESULT CALLBACK ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      StateOf<ListState>(h);
      return 0;
    case WM_SETFONT:
      DefWindowProcW(h, msg, wp, lp);
      // Makes ListItemHeight measure again with the new font at its next call.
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
      // For LB_INSERTSTRING a negative index appends, and one past the end is brought back to the
      // end.
      int at = msg == LB_INSERTSTRING && int(wp) >= 0 ? std::min<int>(int(wp), int(st->items.size()))
                                                      : int(st->items.size());
      // Only LB_ADDSTRING sorts. The new string goes after its equals, and the comparison is by
      // character code, so "Z" comes before "a".
      if (msg == LB_ADDSTRING && (StyleOf(h) & LBS_SORT)) {
        at = 0;
        while (at < int(st->items.size()) && st->items[size_t(at)] <= text) ++at;
      }
      st->items.insert(st->items.begin() + at, text);
      // A string put at or before the selected row pushes that row down, so the index follows it.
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
      // Clearing the selection with -1 also answers LB_ERR, as in Windows.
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
      // The caller's buffer must hold the length from LB_GETTEXTLEN plus one for the closing zero.
      std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lp));
      reinterpret_cast<LPWSTR>(lp)[t.size()] = 0;
      return LRESULT(t.size());
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      SetFocus(h);
      auto st = StateOf<ListState>(h);
      int y = int(short(HIWORD(lp)));
      // With top 3 and rows of 18, y = 40 gives 3 + 38 / 18 = row 5. The test for y >= 2 is needed
      // because a click on the upper edge would otherwise round to the first visible row.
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
      // With nothing selected i is -1, so both Up and Down arrive at row 0.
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
      // The last row may fit only in part; its rectangle is cut at the lower edge so that the
      // highlight does not cover the frame.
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

}  // namespace tarn::ui::controls
