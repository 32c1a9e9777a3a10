/*
 * Mouse, keyboard and wheel input all end in setPosition(), which clamps the position, stores it
 * if told to and reports it to the listeners. A drag moves the thumb directly, while keys and the
 * wheel merely send a request, which takes effect when someone calls setPos(). Call setSkin()
 * before setRange(), since the scale comes from the track and thumb sizes, and set the starting
 * position after Create.
 */
#include "FrameSlider.h"

#include <cstdlib>

#include "BitmapCache.h"

BEGIN_MESSAGE_MAP(CFrameSlider, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_KEYDOWN()
ON_WM_KEYUP()
ON_WM_MOUSEWHEEL()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_GETDLGCODE()
END_MESSAGE_MAP()

void CFrameSlider::setSkin(const RECT& track, UINT trackPicture, const RECT& thumb, UINT thumbPicture,
                           bool horizontal) {
  m_track = track;
  m_thumb = thumb;
  m_horizontal = horizontal;
  // The thumb starts one thumb length inside the track; setRange() takes off two lengths, which
  // leaves the same margin at the far end.
  m_start = horizontal ? POINT{thumb.right - thumb.left, 0} : POINT{0, thumb.bottom - thumb.top};
  if (BitmapCache::Entry* e = BitmapCache::instance().get(trackPicture)) m_trackPicture = e->dc;
  if (BitmapCache::Entry* e = BitmapCache::instance().get(thumbPicture)) m_thumbPicture = e->dc;
}

void CFrameSlider::setRange(INT64 count, INT64 position, INT64 step) {
  if (!(count == m_count && count > 1) && GetSafeHwnd() != nullptr) Invalidate(TRUE);
  // Stored first because setPosition() below clamps against it. As an example, a track of 220 and
  // a thumb of 10 leave a travel of 200, so 101 positions get 2 pixels each.
  m_count = count;
  if (m_horizontal)
    m_travel = float((m_track.right - m_track.left) - 2 * (m_thumb.right - m_thumb.left));
  else
    m_travel = float((m_track.bottom - m_track.top) - 2 * (m_thumb.bottom - m_thumb.top));
  // One position or none has no scale: the thumb stays at the start (and is
  // not drawn) instead of being placed with an infinite or negative scale.
  float scale = count > 1 ? float(double(m_travel) / double(count - 1)) : 0.0f;
  m_scaleX = m_horizontal ? scale : 0.0f;
  m_scaleY = m_horizontal ? 0.0f : scale;
  setPosition(position, true, false, false);
  m_step = step;
}

bool CFrameSlider::setPosition(INT64 position, bool apply, bool notify, bool force) {
  // The upper limit goes first: a count of 0 gives -1 here, which the next line raises to 0.
  if (position >= m_count) position = m_count - 1;
  if (position < 0) position = 0;
  if (position == m_position && !force) return false;
  if (apply) {
    m_position = position;
    if (GetSafeHwnd() != nullptr) Invalidate(FALSE);
  }
  // A button press sets this flag, and it swallows one report: the first change of a drag moves
  // the thumb silently and later ones are sent. An unchanged position returns earlier and leaves
  // the flag set.
  if (m_suppress) {
    m_suppress = false;
  } else if (notify) {
    send(EVENT_SLIDER_MOVED, position);
  }
  return true;
}

void CFrameSlider::send(int kind, INT64 position) {
  PosInfo info(kind, position);
  notify(&info);
}

POINT CFrameSlider::thumbOffset() const {
  // The scale of the unused axis is 0, so one formula serves both directions.
  double p = double(m_position);
  return POINT{m_start.x + int(p * double(m_scaleX)), m_start.y + int(p * double(m_scaleY))};
}

INT64 CFrameSlider::positionAt(CPoint point) const {
  // The inverse of thumbOffset(), rounded to the nearest position: with a start of 10 and a scale
  // of 2, x = 51 gives 20.5 + 0.5 = 21. Points outside the track give values out of range, which
  // setPosition() clamps.
  if (m_horizontal) return m_scaleX > 0 ? INT64(double(point.x - m_start.x) / double(m_scaleX) + 0.5) : 0;
  return m_scaleY > 0 ? INT64(double(point.y - m_start.y) / double(m_scaleY) + 0.5) : 0;
}

int CFrameSlider::OnCreate(LPCREATESTRUCT cs) {
  int result = int(Default());
  setPlacement(cs);
  // Creation puts the slider at 0 whatever was set before.
  setPosition(0, true, true, false);
  m_moved = m_suppress = false;
  return result;
}

void CFrameSlider::OnPaint() {
  CPaintDC dc(this);
  int tw = m_track.right - m_track.left;
  int th = m_track.bottom - m_track.top;
  if (m_trackPicture != nullptr) dc.BitBlt(0, 0, tw, th, m_trackPicture, m_track.left, m_track.top, SRCCOPY);
  POINT d = thumbOffset();
  int w = m_thumb.right - m_thumb.left;
  int h = m_thumb.bottom - m_thumb.top;
  // Kept in skin coordinates and refreshed by painting, so a press is tested against the thumb as
  // last drawn.
  m_thumbHit = RECT{m_track.left + d.x, m_track.top + d.y, m_track.left + d.x + w, m_track.top + d.y + h};
  if (m_count > 1 && m_thumbPicture != nullptr)
    dc.BitBlt(d.x, d.y, w, h, m_thumbPicture, m_thumb.left, m_thumb.top, SRCCOPY);
  if (::GetFocus() == GetSafeHwnd()) drawFocusFrame(&dc, tw, th);
}

void CFrameSlider::OnLButtonDown(UINT, CPoint point) {
  if (!IsWindowEnabled()) return;
  if (::GetFocus() != GetSafeHwnd()) SetFocus();
  m_suppress = true;
  RECT hit = m_thumbHit;
  ::OffsetRect(&hit, -m_track.left, -m_track.top);
  if (::PtInRect(&hit, point)) {
    // The capture keeps the drag going outside the window; its former holder gets it back on
    // release.
    m_previousCapture = ::SetCapture(GetSafeHwnd());
    m_dragging = true;
    if (notifyWindow != nullptr) ::PostMessageA(notifyWindow, notifyMessage, 0, 1);
  } else {
    // Off the thumb, the press point is just remembered; OnLButtonUp() decides whether it was a
    // click.
    m_press = point;
    m_moved = false;
  }
}

void CFrameSlider::OnMouseMove(UINT, CPoint point) {
  if (!IsWindowEnabled()) return;
  if (m_dragging) setPosition(positionAt(point), true, true, false);
  m_moved = true;
}

void CFrameSlider::OnLButtonUp(UINT, CPoint point) {
  if (!IsWindowEnabled()) return;
  // Cleared before the position changes below, so they are reported.
  m_suppress = false;
  if (m_dragging) {
    ::ReleaseCapture();
    if (m_previousCapture != nullptr) ::SetCapture(m_previousCapture);
    m_previousCapture = nullptr;
    m_dragging = false;
    // Listeners get the return to home as a move first, then the release with the home position.
    if (springBack) setPosition(INT64(home), true, true, false);
    send(EVENT_SLIDER_RELEASED, m_position);
    Invalidate(TRUE);
  } else if (!springBack) {
    // A release less than 5 pixels from the press, x and y distances added, counts as a click and
    // jumps there: 2 + 2 does, 3 + 2 doesn't.
    if (std::abs(point.x - m_press.x) + std::abs(point.y - m_press.y) < 5)
      setPosition(positionAt(point), true, true, false);
  }
}

void CFrameSlider::OnKeyDown(UINT key, UINT, UINT) {
  if (!IsWindowEnabled()) return;
  Default();
  // A request without apply. It is forced, so a key pressed at the end of the range is still
  // reported; the wheel's isn't and stays silent there.
  if (key == VK_LEFT || key == VK_DOWN) setPosition(m_position - m_step, false, true, true);
  if (key == VK_UP || key == VK_RIGHT) setPosition(m_position + m_step, false, true, true);
  // Holding a key repeats at most about twenty times a second.
  ::Sleep(50);
}

void CFrameSlider::OnKeyUp(UINT, UINT, UINT) { Default(); }

BOOL CFrameSlider::OnMouseWheel(UINT, short delta, CPoint) {
  if (IsWindowEnabled())
    setPosition(delta <= 0 ? m_position - m_step : m_position + m_step, false, true, false);
  return BOOL(Default());
}

void CFrameSlider::OnSetFocus(CWnd*) {
  Default();
  Invalidate(TRUE);
}

void CFrameSlider::OnKillFocus(CWnd*) {
  Default();
  Invalidate(TRUE);
}

// Without this flag a dialog manager would use the arrow keys to move between controls.
UINT CFrameSlider::OnGetDlgCode() { return UINT(Default()) | DLGC_WANTARROWS; }
