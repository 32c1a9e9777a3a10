// The deck window's jog wheel: a knob the user circles around its centre,
// reported as angles (141 grabbed, 143 every 20 ms while held, 142
// released); and the listener that turns the angle's rate of change into
// jog commands for the deck.
#pragma once

#include <afxwin.h>

#include <deque>

#include "DeckController.h"
#include "Events.h"
#include "SkinControls.h"

// Degrees into [0, 360).
float normalizeAngle(float degrees);
// a - b as a turn in (-180, 180].
float angleDelta(float a, float b);

class CJog : public CWnd, public Evoker, public BitmapStates {
 public:
  class AngleInfo : public Evoker::EventInfo {
   public:
    AngleInfo(int kind_, float angle_) : EventInfo(kind_), angle(angle_) { ::GetSystemTime(&time); }
    float angle;
    SYSTEMTIME time;
  };

  // The wheel's rectangle in the parent's client coordinates and the knob's
  // rectangle in the skin pictures.
  void setGeometry(const RECT& outer, const RECT& knobPicture);
  void moveKnob(POINT position);

  POINT centre() const { return m_centre; }
  int radius() const { return m_radius; }
  POINT knobPosition() const { return m_knob; }
  float angle() const { return m_angle; }
  float knobAngle() const { return m_knobAngle; }

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

 private:
  void send(int kind, float angle);

  POINT m_knob{};
  POINT m_knobOffset{};
  int m_radius = 0;
  RECT m_outer{};
  RECT m_knobPicture{};
  POINT m_centre{};
  float m_angle = 90.0f;
  float m_knobAngle = 90.0f;
  bool m_tracking = false;
  HWND m_previousCapture = nullptr;
  RECT m_knobRect{};
};

class JogControl : public Listener {
 public:
  explicit JogControl(VTRControllerV* deck) : m_deck(deck) {}
  void onEvent(Evoker::EventInfo* event) override;
  int lastSpeed() const { return m_lastSpeed; }

 private:
  float m_lastAngle = 0;
  int m_lastSpeed = 0;
  DWORD m_lastSample = 0;
  DWORD m_lastCommand = 0;
  VTRControllerV* m_deck;
  std::deque<int> m_speeds;
};
