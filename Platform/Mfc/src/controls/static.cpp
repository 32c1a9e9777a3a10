// Static text, and icon and bitmap statics.
#include <algorithm>
#include <string>

#include "control_util.h"

namespace tarn::ui::controls {
namespace {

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
  // A text of 0xFFFF followed by 101 means resource number 101. Otherwise name points into text,
  // which must therefore live until the image is loaded.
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
    // When the bitmap cannot be loaded, w and ht stay 0 and the control keeps the size it was
    // given.
    if (st->bitmap && GetObjectW(st->bitmap, sizeof bm, &bm)) w = bm.bmWidth, ht = bm.bmHeight;
  }
  // The text was only the image's name, so it is cleared once used. Going to DefWindowProcW
  // directly skips the repaint that StaticProc does for WM_SETTEXT.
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
    // With no image loaded, only the background already painted by the caller is seen.
    return;
  }
  int x = rc.left, y = rc.top;
  // An image larger than the control gets a negative offset and is cut evenly on both sides: 32
  // pixels in 20 start at -6.
  if (style & SS_CENTERIMAGE) x = (rc.left + rc.right - w) / 2, y = (rc.top + rc.bottom - ht) / 2;
  if (kind == SS_ICON) {
    DrawIcon(dc, x, y, st->icon);
    return;
  }
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, st->bitmap);
  BitBlt(dc, x, y, w, ht, mem, 0, 0, SRCCOPY);
  // The bitmap has to leave the memory DC before the DC is deleted, since it is kept for later
  // paints and GDI will not delete a bitmap that is still selected.
  SelectObject(mem, old);
  DeleteDC(mem);
}

}  // namespace

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      UINT kind = StyleOf(h) & SS_TYPEMASK;
      // Done at creation because the name and the module to load from arrive in this message's
      // CREATESTRUCTW.
      if (kind == SS_ICON || kind == SS_BITMAP) LoadStaticImage(h, reinterpret_cast<CREATESTRUCTW*>(lp));
      return 0;
    }
    case WM_NCDESTROY: {
      auto w = RefWindow(h);
      std::shared_ptr<StaticState> st;
      if (w) {
        std::lock_guard<std::recursive_mutex> g(UserLock());
        // Reads the state directly, since StateOf would create one for a window that is just going
        // away.
        st = std::static_pointer_cast<StaticState>(w->control);
      }
      UINT kind = StyleOf(h) & SS_TYPEMASK;
      // Only the bitmap is owned by the control; the icon from LoadIconW is shared and left alone.
      if (st && (kind == SS_ICON || kind == SS_BITMAP) && st->bitmap) {
        DeleteObject(st->bitmap);
        st->bitmap = nullptr;
      }
      return DefWindowProcW(h, msg, wp, lp);
    }
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_NCHITTEST:
      // Without SS_NOTIFY the mouse passes through to the window beneath, so the static gets no
      // clicks.
      return (StyleOf(h) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_ENABLE:
    case WM_SETTEXT: {
      // The default handling runs first so that the repaint shows the new text or state.
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_ERASEBKGND:
      // WM_PAINT fills the whole client area itself.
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
        // Shrinks the area so that the image or text drawn next stays inside the sunken edge.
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
        // Set after ParentColors, so a disabled control is grey whatever text colour the parent
        // chose.
        if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        UINT fmt = kind == SS_CENTER ? DT_CENTER : kind == SS_RIGHT ? DT_RIGHT : DT_LEFT;
        // SS_WORDELLIPSIS has both bits of the ellipsis field set, so it serves as the mask here
        // and as one of the values below. Each ellipsis style forces a single line; without one,
        // text wraps unless the kind is SS_SIMPLE or SS_LEFTNOWORDWRAP.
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
        // DrawTextW centres vertically only with DT_SINGLELINE, so centred text is kept to one
        // line even where it would have wrapped.
        if (style & SS_CENTERIMAGE) fmt |= DT_VCENTER | DT_SINGLELINE;
        // Shows an ampersand as it is; otherwise it is dropped and the next character underlined.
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

}  // namespace tarn::ui::controls
