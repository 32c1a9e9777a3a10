// The skinned slider over 64-bit frame positions: the recorder's position
// slider and the deck window's shuttle lever. Position changes go to the
// listeners as PosInfo events (161 moved or requested, 162 released).
#pragma once

#include <afxwin.h>

#include "Events.h"
#include "SkinControls.h"

class CFrameSlider : public CWnd, public Evoker, public ControlMix {
 public:
  class PosInfo : public Evoker::EventInfo {
   public:
    PosInfo(int kind_, INT64 position_) : EventInfo(kind_), position(position_) {}
    INT64 position;
  };

  // Track rectangle (the visible track and the thumb together) and thumb
  // rectangle in skin coordinates, with the pictures they come from.
  void setSkin(const RECT& track, UINT trackPicture, const RECT& thumb, UINT thumbPicture, bool horizontal);
  void setRange(INT64 count, INT64 position, INT64 step);
  // Clamps; false when nothing changed and force is clear. Without apply the
  // slider stays where it is and only reports the request.
  bool setPosition(INT64 position, bool apply, bool notify, bool force);
  bool setPos(INT64 position, bool notify, bool force) { return setPosition(position, true, notify, force); }

  INT64 count() const { return m_count; }
  INT64 position() const { return m_position; }
  INT64 step() const { return m_step; }
  float scale() const { return m_horizontal ? m_scaleX : m_scaleY; }
  float travel() const { return m_travel; }
  // Where the thumb is drawn, client coordinates.
  POINT thumbOffset() const;

  // Set by the creator.
  HWND notifyWindow = nullptr;
  UINT notifyMessage = 0;
  bool springBack = false;
  int home = 0;

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  void OnKeyUp(UINT key, UINT repeat, UINT flags);
  BOOL OnMouseWheel(UINT flags, short delta, CPoint point);
  void OnSetFocus(CWnd* old);
  void OnKillFocus(CWnd* next);
  UINT OnGetDlgCode();
  DECLARE_MESSAGE_MAP()

 private:
  INT64 positionAt(CPoint point) const;
  void send(int kind, INT64 position);

  INT64 m_count = 1;
  INT64 m_position = 0;
  INT64 m_step = 1;
  bool m_horizontal = true;
  RECT m_track{};
  RECT m_thumb{};
  RECT m_thumbHit{};
  POINT m_start{};
  float m_scaleX = 1.0f;
  float m_scaleY = 1.0f;
  float m_travel = 1.0f;
  bool m_dragging = false;
  POINT m_press{};
  bool m_moved = false;
  bool m_suppress = false;
  HWND m_previousCapture = nullptr;
  CDC* m_thumbPicture = nullptr;
  CDC* m_trackPicture = nullptr;
};
