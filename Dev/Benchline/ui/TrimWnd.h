// The trim strip of the recorder window: the IN and OUT points of the active
// clip as two markers on a track over the clip's frames, moved by dragging,
// clicking, the arrow keys and the wheel. Changes go to the listeners as the
// frame slider's position events (161 while moving, 162 when a drag ends).
#pragma once

#include <afxwin.h>

#include "Events.h"
#include "FrameSlider.h"
#include "SkinControls.h"

class CTrimWnd : public CWnd, public Evoker, public ControlMix {
 public:
  enum Marker { SELECTED = 0, IN_MARKER = 1, OUT_MARKER = 2 };

  explicit CTrimWnd(CWnd* owner);

  // Background rectangle of the background picture, the two marker images'
  // places in the marker picture.
  void setSkin(const RECT& background, UINT backgroundPicture, const RECT& inMarker, const RECT& outMarker,
               UINT markerPicture);
  void setRange(INT64 length, INT64 step);
  // 1 IN, 2 OUT, 0 the selected marker; -1 for anything else.
  INT64 getMarker(int which) const;
  // Clamps to the clip and stores; 1 when a marker changed. Raises no event.
  int setInOut(INT64 in, INT64 out);
  // Moves one marker, pushing the other along; raises 161 when something
  // changed and the strip is enabled.
  int setMarker(INT64 frame, int which);

  INT64 length() const { return m_length; }
  INT64 step() const { return m_step; }
  int selected() const { return m_selected; }
  float pixelsPerFrame() const { return m_pixelsPerFrame; }
  bool dragging() const { return m_dragging; }
  // Where the markers were last drawn, client coordinates.
  const RECT& inHit() const { return m_inHit; }
  const RECT& outHit() const { return m_outHit; }
  int trackStart() const { return m_trackStart; }

  // Set by the owner: told (wParam 0, lParam 1) when a marker is grabbed.
  HWND notifyWindow = nullptr;
  UINT notifyMessage = 0;

 protected:
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  BOOL OnMouseWheel(UINT flags, short delta, CPoint point);
  void OnSetFocus(CWnd* old);
  void OnKillFocus(CWnd* next);
  UINT OnGetDlgCode();
  DECLARE_MESSAGE_MAP()

 private:
  int trackWidth() const;
  INT64 frameAt(CPoint point) const;
  void send(int kind, INT64 position);

  INT64 m_in = 0;
  INT64 m_out = 0;
  int m_selected = IN_MARKER;
  INT64 m_step = 0;
  float m_pixelsPerFrame = 0.0f;
  RECT m_background{};
  RECT m_inSource{};
  RECT m_outSource{};
  RECT m_inHit{};
  RECT m_outHit{};
  int m_trackStart = 0;
  int m_markerTop = 0;
  INT64 m_length = 1;
  bool m_dragging = false;
  POINT m_press{};
  HWND m_previousCapture = nullptr;
  CDC* m_markers = nullptr;
  CDC* m_backgroundPicture = nullptr;
};
