// Up-down controls and their buddy.
#include <algorithm>
#include <map>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

// The number lives in the control; with UDS_SETBUDDYINT every change is
// written into the buddy as text, and the buddy's text is read back before
// each step (the user may have typed). UDS_ARROWKEYS takes the buddy's Up
// and Down keys, by subclassing the buddy as Windows' control does.
struct UpDownState {
  int low = 100, high = 0, pos = 0;  // Windows' default range runs backwards
  HWND buddy = nullptr;
  bool buddyResolved = false;
};

// Ties a subclassed buddy to its up-down control and keeps the window procedure it had before,
// which still gets the messages not taken here.
struct BuddyLink {
  HWND updown;
  WNDPROC previous;
};
// Keyed by the buddy's handle. Callers hold UserLock for as long as they use the map or an
// iterator into it.
std::map<HWND, BuddyLink>& BuddyLinks() {
  static std::map<HWND, BuddyLink> links;
  return links;
}

// Does not check the range: callers pass a value already within it. The position is stored before
// the buddy's text, because setting that text may notify the parent, which may then ask for the
// position.
void UpDownSetPos(HWND h, UpDownState& st, int value) {
  st.pos = value;
  if (st.buddy && (StyleOf(h) & UDS_SETBUDDYINT)) {
    const std::string digits = std::to_string(value);
    const std::u16string text(digits.begin(), digits.end());
    SetWindowTextW(st.buddy, reinterpret_cast<LPCWSTR>(text.c_str()));
  }
}

// Takes the buddy's text only when it is all digits; empty text, a sign or a space leaves the
// position as it was. The number is not held to the range here: if 500 is typed in a range of 0 to
// 100, the next step brings it back.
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
  // In a backward range up means towards the smaller number: with low 100 and high 0, a step up
  // from 50 gives 49.
  const int step = st->low <= st->high ? direction : -direction;
  int v = st->pos + step;
  // In a range of 0 to 10, a step up from 10 gives 0 with UDS_WRAP and stays at 10 without it.
  if (v > hi) v = (StyleOf(h) & UDS_WRAP) ? lo : hi;
  if (v < lo) v = (StyleOf(h) & UDS_WRAP) ? hi : lo;
  UpDownSetPos(h, *st, v);
}

LRESULT CALLBACK UpDownBuddyProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The link is copied under the lock and used after its release, so the buddy's own procedure
  // does not run with this lock taken, and the copy still serves once WM_NCDESTROY has erased the
  // entry.
  BuddyLink link{};
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    auto it = BuddyLinks().find(h);
    if (it == BuddyLinks().end()) return DefWindowProcW(h, msg, wp, lp);
    link = it->second;
    if (msg == WM_NCDESTROY) BuddyLinks().erase(it);
  }
  // The up-down control may be gone before its buddy; the keys then go to the buddy's own
  // procedure.
  if (msg == WM_KEYDOWN && (wp == VK_UP || wp == VK_DOWN) && IsWindow(link.updown)) {
    UpDownStep(link.updown, wp == VK_UP ? 1 : -1);
    return 0;
  }
  return CallWindowProcW(link.previous, h, msg, wp, lp);
}

void UpDownSetBuddy(HWND h, UpDownState& st, HWND buddy) {
  st.buddy = buddy;
  // Set even for a null buddy, so a program that removes the buddy does not get one back through
  // UDS_AUTOBUDDY.
  st.buddyResolved = true;
  if (!buddy || !(StyleOf(h) & UDS_ARROWKEYS)) return;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  // Subclassing a buddy twice would record UpDownBuddyProc as its own previous procedure, and it
  // would then call itself without end.
  if (BuddyLinks().count(buddy)) return;
  auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(buddy, GWLP_WNDPROC));
  // Stored before the procedure is replaced, so the first message to arrive there finds its link.
  BuddyLinks()[buddy] = {h, previous};
  SetWindowLongPtrW(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(UpDownBuddyProc));
}

void UpDownResolveBuddy(HWND h, UpDownState& st) {
  // Looked up on use rather than at creation, and tried again until there is a window before this
  // one.
  if (st.buddyResolved || !(StyleOf(h) & UDS_AUTOBUDDY)) return;
  if (HWND previous = GetWindow(h, GW_HWNDPREV)) UpDownSetBuddy(h, st, previous);
}

}  // namespace

LRESULT CALLBACK UpDownProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case UDM_SETRANGE:
    case UDM_SETRANGE32: {
      auto st = StateOf<UpDownState>(h);
      UpDownResolveBuddy(h, *st);
      // UDM_SETRANGE packs the high end in the low word and the low end in the high word, both
      // signed 16-bit; the 32-bit form passes low in wp and high in lp.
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
      // UDM_GETPOS keeps the high word zero, so -1 comes back as 65535; the 32-bit form returns
      // the number itself.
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
        // Half the triangle's width, limited by both sides and never 0. A half of 16 by 12 pixels
        // gives 4: the upper triangle's base lies at y = 8 and its tip at y = 3.
        const int w = std::max(1, std::min((r.right - r.left) / 4, (r.bottom - r.top) / 3));
        POINT tri[3];
        if (i == 0)
          tri[0] = {cx - w, cy + w / 2}, tri[1] = {cx + w, cy + w / 2}, tri[2] = {cx, cy - w / 2 - 1};
        else
          tri[0] = {cx - w, cy - w / 2}, tri[1] = {cx + w, cy - w / 2}, tri[2] = {cx, cy + w / 2 + 1};
        HBRUSH brush = CreateSolidBrush(GetSysColor(COLOR_BTNTEXT));
        HGDIOBJ oldBrush = SelectObject(dc, brush);
        // Without an outline pen, the triangle is only its fill.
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

}  // namespace tarn::ui::controls
