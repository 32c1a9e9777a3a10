// Progress bars.
#include <algorithm>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

// Keeps a position within a range and paints it as the filled part of a sunken bar. ProgressProc
// answers changes of range, position and step with the old value, and holds the position between
// the two ends whenever range or position changes.
struct ProgressState {
  int low = 0, high = 100, pos = 0, step = 10;
};

}  // namespace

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
      // The ends are sorted because std::clamp needs its lower bound first, and a range may be
      // given backwards.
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
      // With range 0 to 100, position 95 and step 10, 105 wraps to 5.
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
      // An empty range would divide by zero, so it draws no bar, nor does a backward one.
      if (range > 0) {
        bool vertical = StyleOf(h) & PBS_VERTICAL;
        // Position 25 of 0 to 100 fills 50 of 200 pixels, from the left or, when vertical, from
        // the bottom. The product is taken in 64 bits so that a large position does not overflow.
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

}  // namespace tarn::ui::controls
