/*
 * Draws skinned buttons and edits by copying their part of a shared picture, and turns mouse and
 * key input into WM_COMMAND messages for an owner window. The rectangle taken at creation serves
 * both as the control's size and as its place in the picture, so the two must agree. A button
 * flips its look on press, follows the pointer while the mouse is captured, and settles on
 * release. An edit paints itself from the skin only while unfocused and leaves painting to the
 * native control otherwise. Text is laid over the picture by a shared helper.
 */
#include "SkinControls.h"

#include "BitmapCache.h"
#include "UIGlobals.h"

// ---- ControlMix ---------------------------------------------------------------

void ControlMix::setPlacement(const CREATESTRUCT* cs) {
  // Position and size become edges: x 10 with cx 30 gives left 10 and right 40.
  m_rect = RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
}

void ControlMix::setRect(const RECT* rect) { m_rect = *rect; }

void ControlMix::setOrigin(const POINT* origin) { m_origin = *origin; }

CWnd* ControlMix::getOwner() const { return m_owner != nullptr ? m_owner : AfxGetMainWnd(); }

// ---- BitmapStates -------------------------------------------------------------

void BitmapStates::setBitmaps(UINT litId, UINT normalId) {
  // The device context is borrowed from the cache entry, which must outlive this use. An id the
  // cache has no entry for leaves the earlier picture in place.
  if (BitmapCache::Entry* lit = BitmapCache::instance().get(litId)) m_litDC = lit->dc;
  if (BitmapCache::Entry* normal = BitmapCache::instance().get(normalId)) m_normalDC = normal->dc;
}

// ---- drawing helpers ----------------------------------------------------------

void drawFocusFrame(CDC* dc, int w, int h) {
  CPen pen(PS_SOLID, 1, RGB(100, 100, 100));
  CPen* old = dc->SelectObject(&pen);
  // The fifth point repeats the first to close the frame. For 20 x 10 the corners are (1,1),
  // (19,1), (19,9) and (1,9).
  const POINT points[] = {{1, 1}, {w - 1, 1}, {w - 1, h - 1}, {1, h - 1}, {1, 1}};
  dc->Polyline(points, 5);
  // The pen must be out of the device context before it is destroyed at the end of the function.
  dc->SelectObject(old);
}

void overlayText(CDC* dc, int w, int h, const std::string& text) {
  if (w <= 0 || h <= 0) return;
  CDC mem;
  mem.CreateCompatibleDC(dc);
  CBitmap bitmap;
  // The bitmap is made to match dc, not mem: a new memory context holds a monochrome bitmap, and a
  // match for that would have no colours.
  bitmap.CreateCompatibleBitmap(dc, w, h);
  CBitmap* oldBitmap = mem.SelectObject(&bitmap);
  mem.FillSolidRect(0, 0, w, h, RGB(0, 0, 0));
  mem.SetTextColor(RGB(255, 255, 255));
  mem.SetBkColor(RGB(0, 0, 0));
  // With this alignment, the point given to TextOut is the middle of the text's bottom edge.
  mem.SetTextAlign(TA_BOTTOM | TA_CENTER);
  CFont* oldFont = mem.SelectObject(UIGlobals::instance().font());
  mem.TextOut(w / 2, h, text.c_str(), int(text.size()));
  // SRCPAINT ORs the pixels: black leaves the picture as it is and white turns it white, so only
  // the letters show.
  dc->BitBlt(0, 0, w, h, &mem, 0, 0, SRCPAINT);
  mem.SelectObject(oldFont);
  // The bitmap is destroyed before mem, and GDI does not delete a bitmap that is still selected.
  mem.SelectObject(oldBitmap);
}

// ---- CBMPButton ---------------------------------------------------------------

BEGIN_MESSAGE_MAP(CBMPButton, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

int CBMPButton::OnCreate(LPCREATESTRUCT cs) {
  setPlacement(cs);
  m_lit = false;
  m_tracking = false;
  return int(Default());
}

bool CBMPButton::inside(CPoint point) const {
  RECT client;
  GetClientRect(&client);
  return ::PtInRect(&client, point) != FALSE;
}

void CBMPButton::setChecked(bool lit) {
  if (lit == m_lit) return;
  m_lit = lit;
  if (GetSafeHwnd() != nullptr) Invalidate(TRUE);
}

void CBMPButton::setFlag(bool enabled) {
  bool exists = GetSafeHwnd() != nullptr;
  // The comparison needs the old flag, so it comes before the assignment. Invalidate only queues
  // the repaint, which then sees the new flag.
  if (enabled != m_enabled && exists) Invalidate(FALSE);
  m_enabled = enabled;
  if (exists) EnableWindow(enabled);
}

void CBMPButton::OnLButtonDown(UINT, CPoint) {
  // A lit button that is not a toggle takes no press, nor does a disabled one. Tracking stays off,
  // so the later move and release are ignored too.
  if ((m_lit && m_mode != MODE_TOGGLE) || !m_enabled) {
    Default();
    return;
  }
  // The state before the press is kept so that dragging off the button or releasing outside can
  // restore it. The capture brings those messages here even when the pointer is elsewhere.
  m_litBeforePress = m_lit;
  m_lit = !m_lit;
  m_tracking = true;
  SetCapture();
  Invalidate(TRUE);
}

void CBMPButton::OnMouseMove(UINT, CPoint point) {
  if (!m_tracking) return;
  // A button that was dark shows lit while the pointer is inside and dark outside; for a toggle
  // that was lit it is the other way round.
  bool shown = inside(point) ? !m_litBeforePress : m_litBeforePress;
  if (shown != m_lit) {
    m_lit = shown;
    Invalidate(TRUE);
  }
}

void CBMPButton::OnLButtonUp(UINT, CPoint point) {
  if (!m_tracking) return;
  if (inside(point) && m_enabled) {
    // Posting lets this handler settle the state before the owner acts. A toggle then reports its
    // new state through isChecked, while a command button is dark again.
    if (CWnd* owner = getOwner()) owner->PostMessage(WM_COMMAND, WPARAM(GetDlgCtrlID()), 0);
    if (m_mode == MODE_COMMAND) m_lit = false;
  } else {
    // A release outside, or on a button disabled during the press, counts as cancelled and sends
    // nothing.
    m_lit = m_litBeforePress;
  }
  m_tracking = false;
  ::ReleaseCapture();
  Invalidate(TRUE);
}

void CBMPButton::OnPaint() {
  CPaintDC dc(this);
  draw(&dc, &dc.m_ps.rcPaint);
}

void CBMPButton::draw(CDC* dc, const RECT* clip) {
  if (::IsRectEmpty(clip)) return;
  int w = clip->right - clip->left;
  int h = clip->bottom - clip->top;
  // The clip is in client coordinates and the picture in skin coordinates, so the control's corner
  // is added: clip (5,5) in a button placed at (100,40) copies from (105,45).
  CDC* picture = m_lit ? m_litDC : m_normalDC;
  if (picture != nullptr)
    dc->BitBlt(clip->left, clip->top, w, h, picture, clip->left + m_rect.left, clip->top + m_rect.top,
               SRCCOPY);
  if (!m_enabled && UINT(GetDlgCtrlID()) >= FIRST_COMMAND_BUTTON_ID) {
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap black;
    black.CreateCompatibleBitmap(dc, w, h);
    CBitmap* old = mem.SelectObject(&black);
    mem.FillSolidRect(0, 0, w, h, RGB(0, 0, 0));
    // A constant alpha of 128 out of 255 lays black over the picture at about half strength, so a
    // channel of 200 drops to about 100.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 128, 0};
    ::AlphaBlend(dc->GetSafeHdc(), clip->left, clip->top, w, h, mem.GetSafeHdc(), 0, 0, w, h, blend);
    mem.SelectObject(old);
  }
}

// ---- CBMPTextButton -----------------------------------------------------------

bool CBMPTextButton::setText(const std::string& text) {
  if (text == m_text) return false;
  m_text = text;
  if (GetSafeHwnd() != nullptr) Invalidate(TRUE);
  return true;
}

void CBMPTextButton::draw(CDC* dc, const RECT* clip) {
  CBMPButton::draw(dc, clip);
  if (::IsRectEmpty(clip)) return;
  // The full control size is used rather than the clip, so the text stays in the same place during
  // a partial repaint.
  overlayText(dc, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top, m_text);
}

// ---- CBMPEdit -----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CBMPEdit, CEdit)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_KEYDOWN()
ON_WM_KEYUP()
ON_WM_GETDLGCODE()
END_MESSAGE_MAP()

void CBMPEdit::setSkin(UINT id) {
  if (BitmapCache::Entry* entry = BitmapCache::instance().get(id)) m_skin = entry->dc;
}

void CBMPEdit::setFlag(bool enabled) {
  m_enabled = enabled;
  if (GetSafeHwnd() != nullptr) EnableWindow(enabled);
}

int CBMPEdit::OnCreate(LPCREATESTRUCT cs) {
  setPlacement(cs);
  m_pressed = m_pressInside = m_focused = false;
  return int(Default());
}

void CBMPEdit::sendToOwner(WPARAM command) {
  // The message is sent, not posted, so the owner has finished with it before the calling handler
  // goes on. The edit's handle tells the owner which one it was.
  if (CWnd* owner = getOwner())
    owner->SendMessage(WM_COMMAND, command, reinterpret_cast<LPARAM>(GetSafeHwnd()));
}

void CBMPEdit::OnLButtonDown(UINT, CPoint) {
  m_pressed = m_pressInside = true;
  SetCapture();
  Default();
}

void CBMPEdit::OnLButtonUp(UINT, CPoint point) {
  m_pressed = false;
  ::ReleaseCapture();
  RECT client;
  GetClientRect(&client);
  // The focus is taken only when both press and release fall in the client area and the edit is
  // enabled.
  if (m_pressInside && ::PtInRect(&client, point) && m_enabled) {
    SetFocus();
    Invalidate(TRUE);
  }
  m_pressInside = false;
  Default();
}

void CBMPEdit::OnSetFocus(CWnd*) {
  Default();
  m_focused = true;
}

void CBMPEdit::OnKillFocus(CWnd*) {
  Default();
  // The flag is cleared before the repaint so that OnPaint draws the skin instead of the native
  // edit.
  m_focused = false;
  Invalidate(TRUE);
  sendToOwner(EDIT_LEFT);
}

void CBMPEdit::OnKeyDown(UINT key, UINT, UINT) {
  // Both keys are kept from the native edit here and act on release, in OnKeyUp.
  if (key == VK_ESCAPE || key == VK_RETURN) return;
  Default();
}

void CBMPEdit::OnKeyUp(UINT key, UINT, UINT) {
  if (key == VK_ESCAPE) {
    // Escape does not move the focus itself. If the owner moves it in response, OnKillFocus sends
    // EDIT_LEFT once more.
    sendToOwner(EDIT_LEFT);
    return;
  }
  if (key == VK_RETURN) {
    sendToOwner(EDIT_ACCEPTED);
    return;
  }
  Default();
}

// Without this flag, a dialog's keyboard handling would take Return and Escape before they reach
// the key handlers.
UINT CBMPEdit::OnGetDlgCode() { return UINT(Default()) | DLGC_WANTALLKEYS; }

void CBMPEdit::OnPaint() {
  // While focused, the native edit paints its own text and selection.
  if (m_focused) {
    Default();
    return;
  }
  CPaintDC dc(this);
  draw(&dc);
}

void CBMPEdit::draw(CDC* dc) {
  int w = m_rect.right - m_rect.left;
  int h = m_rect.bottom - m_rect.top;
  if (m_skin != nullptr) dc->BitBlt(0, 0, w, h, m_skin, m_rect.left, m_rect.top, SRCCOPY);
  // At most 511 characters are drawn, as the last place holds the terminating zero.
  char text[512] = {};
  GetWindowText(text, sizeof text);
  overlayText(dc, w, h, text);
}
