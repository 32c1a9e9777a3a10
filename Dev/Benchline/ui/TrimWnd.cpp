/*
 * Shows and edits a clip's IN and OUT frames as two markers on a scaled track. setSkin fixes the
 * geometry and must come before setRange, which derives the pixels per frame from it. Mouse, keys
 * and wheel all end in setMarker, which pushes the other marker if needed, stores through setInOut
 * and tells the listeners; setInOut alone changes the markers silently. OnPaint also records where
 * the markers were drawn, and OnLButtonDown tests the pointer against those rectangles.
 */
#include "TrimWnd.h"

#include <cstdlib>

#include "BitmapCache.h"

BEGIN_MESSAGE_MAP(CTrimWnd, CWnd)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_KEYDOWN()
ON_WM_MOUSEWHEEL()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_GETDLGCODE()
END_MESSAGE_MAP()

CTrimWnd::CTrimWnd(CWnd* owner) { setOwner(owner); }

void CTrimWnd::setSkin(const RECT& background, UINT backgroundPicture, const RECT& inMarker,
                       const RECT& outMarker, UINT markerPicture) {
  m_background = background;
  m_inSource = inMarker;
  m_outSource = outMarker;
  // The IN marker lies left of its frame and the OUT marker right of it, so frame 0 sits one IN
  // width into the strip. With both on one frame they touch edge to edge and both can still be
  // grabbed.
  m_trackStart = inMarker.right - inMarker.left;
  m_markerTop = 0;
  if (BitmapCache::Entry* e = BitmapCache::instance().get(backgroundPicture)) m_backgroundPicture = e->dc;
  if (BitmapCache::Entry* e = BitmapCache::instance().get(markerPicture)) m_markers = e->dc;
}

int CTrimWnd::trackWidth() const {
  return (m_background.right - m_background.left) - (m_inSource.right - m_inSource.left) -
         (m_outSource.right - m_outSource.left);
}

void CTrimWnd::setRange(INT64 length, INT64 step) {
  // Compared before m_length is overwritten, or a change of length would go unnoticed.
  if ((length != m_length || m_length < 2) && GetSafeHwnd() != nullptr) Invalidate(FALSE);
  m_length = length;
  m_step = step;
  // A clip of one frame or none has no scale: nothing is drawn on it and the
  // pointer finds frame 0 (rather than an infinite or negative scale).
  m_pixelsPerFrame = length > 1 ? float(double(trackWidth()) / double(length - 1)) : 0.0f;
}

INT64 CTrimWnd::getMarker(int which) const {
  switch (which) {
    case SELECTED:
      return m_selected == IN_MARKER ? m_in : m_selected == OUT_MARKER ? m_out : -1;
    case IN_MARKER:
      return m_in;
    case OUT_MARKER:
      return m_out;
    default:
      return -1;
  }
}

int CTrimWnd::setInOut(INT64 in, INT64 out) {
  // The upper bound is applied first: with an empty clip it gives -1, which the next test lifts
  // back to 0.
  if (in >= m_length) in = m_length - 1;
  if (in < 0) in = 0;
  if (out >= m_length) out = m_length - 1;
  // An out point below zero is stored as the clip's length, one past the last frame: -1 in a clip
  // of 100 gives 100, while 250 gives 99.
  if (out < 0) out = m_length;
  bool changed = false;
  if (in != m_in) {
    m_in = in;
    changed = true;
  }
  if (out != m_out) {
    m_out = out;
    changed = true;
  }
  if (!changed) return 0;
  if (GetSafeHwnd() != nullptr) Invalidate(FALSE);
  return 1;
}

int CTrimWnd::setMarker(INT64 frame, int which) {
  if (which == SELECTED) which = m_selected;
  if (frame < 0) frame = 0;
  if (frame > m_length) frame = m_length;
  INT64 in = m_in;
  INT64 out = m_out;
  if (which == IN_MARKER) {
    in = frame;
    // IN never ends up behind OUT this way: with IN 10 and OUT 20, moving IN to 30 takes OUT to 30
    // as well.
    if (out < frame) out = frame;
  } else if (which == OUT_MARKER) {
    out = frame;
    if (in > frame) in = frame;
  } else {
    return 0;
  }
  int changed = setInOut(in, out);
  // The event carries the stored frame, not the requested one, since setInOut may have clamped it.
  if (changed == 1 && m_enabled) send(EVENT_SLIDER_MOVED, getMarker(which));
  return changed;
}

void CTrimWnd::send(int kind, INT64 position) {
  // The event lives on the stack, so a listener must not keep the pointer after the call.
  CFrameSlider::PosInfo info(kind, position);
  notify(&info);
}

INT64 CTrimWnd::frameAt(CPoint point) const {
  if (m_pixelsPerFrame <= 0.0f) return 0;
  // Rounds to the nearest frame: with the track starting at 10 and 2 pixels per frame, x 31 gives
  // 10.5 and so frame 11. The result may lie outside the clip; setMarker clamps it.
  return INT64(double(point.x - m_trackStart) / double(m_pixelsPerFrame) + 0.5);
}

void CTrimWnd::OnPaint() {
  CPaintDC dc(this);
  const int w = m_background.right - m_background.left;
  const int h = m_background.bottom - m_background.top;
  if (m_backgroundPicture != nullptr)
    dc.BitBlt(0, 0, w, h, m_backgroundPicture, m_background.left, m_background.top, SRCCOPY);
  if (m_length < 2 || m_markers == nullptr) return;
  const int inW = m_inSource.right - m_inSource.left;
  const int inH = m_inSource.bottom - m_inSource.top;
  const int outW = m_outSource.right - m_outSource.left;
  const int outH = m_outSource.bottom - m_outSource.top;
  const int inX = int(double(m_in) * double(m_pixelsPerFrame));
  const int outX = m_trackStart + int(double(m_out) * double(m_pixelsPerFrame));
  dc.BitBlt(inX, m_markerTop, inW, inH, m_markers, m_inSource.left, m_inSource.top, SRCCOPY);
  dc.BitBlt(outX, m_markerTop, outW, outH, m_markers, m_outSource.left, m_outSource.top, SRCCOPY);
  m_inHit = RECT{inX, m_markerTop, inX + inW, m_markerTop + inH};
  m_outHit = RECT{outX, m_markerTop, outX + outW, m_markerTop + outH};
}

void CTrimWnd::OnLButtonDown(UINT, CPoint point) {
  if (!m_enabled) return;
  if (::GetFocus() != GetSafeHwnd()) SetFocus();
  const bool onIn = ::PtInRect(&m_inHit, point) != FALSE;
  const bool onOut = !onIn && ::PtInRect(&m_outHit, point) != FALSE;
  if (onIn || onOut) {
    // The window that had the mouse before is remembered and gets the capture back when the drag
    // ends.
    m_previousCapture = ::SetCapture(GetSafeHwnd());
    m_dragging = true;
    m_selected = onIn ? IN_MARKER : OUT_MARKER;
    if (notifyWindow != nullptr) ::PostMessageA(notifyWindow, notifyMessage, 0, 1);
  } else {
    // A press beside the markers moves nothing yet; the release decides whether it was a click.
    m_press = point;
  }
}

void CTrimWnd::OnMouseMove(UINT, CPoint point) {
  if (!m_enabled || !m_dragging) return;
  setMarker(frameAt(point), m_selected);
}

void CTrimWnd::OnLButtonUp(UINT, CPoint point) {
  if (!m_enabled) return;
  if (m_dragging) {
    ::ReleaseCapture();
    if (m_previousCapture != nullptr) ::SetCapture(m_previousCapture);
    m_previousCapture = nullptr;
    m_dragging = false;
    // Sent at the end of every drag, even when the marker did not move.
    send(EVENT_SLIDER_RELEASED, getMarker(SELECTED));
  } else if (std::abs(point.x - m_press.x) + std::abs(point.y - m_press.y) < 5) {
    // Less than 5 pixels of movement, both axes added, counts as a click and brings the selected
    // marker to the pointer.
    setMarker(frameAt(point), m_selected);
  }
}

void CTrimWnd::OnKeyDown(UINT key, UINT, UINT) {
  Default();
  if (!m_enabled) return;
  // Stepping past an end is harmless: from frame 3 with a step of 10, the -7 is clamped to 0.
  if (key == VK_LEFT || key == VK_DOWN) setMarker(getMarker(SELECTED) - m_step, SELECTED);
  if (key == VK_UP || key == VK_RIGHT) setMarker(getMarker(SELECTED) + m_step, SELECTED);
}

BOOL CTrimWnd::OnMouseWheel(UINT, short delta, CPoint) {
  // The wheel moves one frame per message, whatever the step or the size of delta.
  if (m_enabled) setMarker(getMarker(SELECTED) + (delta > 0 ? 1 : -1), SELECTED);
  return BOOL(Default());
}

void CTrimWnd::OnSetFocus(CWnd*) {
  Default();
  Invalidate(FALSE);
}

void CTrimWnd::OnKillFocus(CWnd*) {
  Default();
  Invalidate(FALSE);
}

UINT CTrimWnd::OnGetDlgCode() { return UINT(Default()) | DLGC_WANTARROWS; }
