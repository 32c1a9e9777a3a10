/*
 * Turns the mouse's path around a dial into jog commands for the deck. Mouse moves merely set the
 * wanted angle; a 20 ms timer draws the knob towards it and sends the listeners a tick. JogControl
 * samples those ticks, averages the speed over five samples and passes it on at a limited rate.
 * Angles are in degrees and, as y grows downwards, 90 is the bottom of the dial.
 */
#include "Jog.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kPi = 3.141f;  // both ways between degrees and radians
constexpr UINT_PTR kTickTimer = 1;

DWORD msInHour(const SYSTEMTIME& t) {
  return DWORD(t.wMinute) * 60000 + DWORD(t.wSecond) * 1000 + t.wMilliseconds;
}
}  // namespace

float normalizeAngle(float degrees) {
  // The result is at least 0 and below 360, and a value that isn't finite becomes 0. 725 gives 5
  // and -30 gives 330; -360 comes out of the negative branch as 360, which the last line turns
  // into 0.
  if (!std::isfinite(degrees)) return 0.0f;
  if (degrees >= 360.0f) degrees -= 360.0f * std::floor(degrees / 360.0f);
  if (degrees < 0.0f) degrees += 360.0f * (std::floor(-degrees / 360.0f) + 1.0f);
  return degrees >= 360.0f ? 0.0f : degrees;
}

float angleDelta(float a, float b) {
  // The shorter way from b to a, signed: from 350 to 10 it is 20, from 10 to 350 it is -20.
  // Exactly half a turn counts as +180.
  float d = normalizeAngle(a - b);
  return d > 180.0f ? -(360.0f - d) : d;
}

BEGIN_MESSAGE_MAP(CJog, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_TIMER()
END_MESSAGE_MAP()

void CJog::setGeometry(const RECT& outer, const RECT& knobPicture) {
  m_outer = outer;
  m_knobPicture = knobPicture;
  int ow = outer.right - outer.left, oh = outer.bottom - outer.top;
  int kw = knobPicture.right - knobPicture.left, kh = knobPicture.bottom - knobPicture.top;
  m_centre = POINT{ow / 2, oh / 2};
  m_knobOffset = POINT{-kw / 2, -kh / 2};
  // Keeps the knob's path inside the dial: a dial of 123 and a knob of 24 give (-84 + 123) / 2 =
  // 19. The tighter direction wins.
  m_radius = std::min(((-kw) * 7 / 2 + ow) / 2, ((-kh) * 7 / 2 + oh) / 2);
}

void CJog::moveKnob(POINT position) {
  if (position.x == m_knob.x && position.y == m_knob.y) return;
  m_knob = position;
  if (GetSafeHwnd() == nullptr) return;
  Invalidate(FALSE);
  // OnPaint() draws the knob alone, so the parent must repaint the skin where the knob last stood;
  // m_knobRect is in its coordinates.
  if (CWnd* parent = GetParent()) parent->InvalidateRect(&m_knobRect, FALSE);
}

int CJog::OnCreate(LPCREATESTRUCT) {
  if (Default() == -1) return -1;
  moveKnob(POINT{0, m_radius});
  // Both angles match the bottom position set above, so the first tick doesn't move the knob by
  // itself.
  m_angle = m_knobAngle = 90.0f;
  return 0;
}

void CJog::OnPaint() {
  CPaintDC dc(this);
  int x = m_centre.x + m_knob.x + m_knobOffset.x;
  int y = m_centre.y + m_knob.y + m_knobOffset.y;
  int w = m_knobPicture.right - m_knobPicture.left, h = m_knobPicture.bottom - m_knobPicture.top;
  m_knobRect = RECT{x + m_outer.left, y + m_outer.top, x + m_outer.left + w, y + m_outer.top + h};
  if (m_litDC != nullptr) dc.BitBlt(x, y, w, h, m_litDC, m_knobPicture.left, m_knobPicture.top, SRCCOPY);
}

void CJog::send(int kind, float angle) {
  AngleInfo info(kind, angle);
  notify(&info);
}

void CJog::OnLButtonDown(UINT, CPoint point) {
  RECT knob = m_knobRect;
  ::OffsetRect(&knob, -m_outer.left, -m_outer.top);
  if (!::PtInRect(&knob, point)) return;
  m_previousCapture = ::SetCapture(GetSafeHwnd());
  m_tracking = true;
  // Ticks must come from a timer, since a mouse held still sends no moves but the speed still has
  // to fall.
  SetTimer(kTickTimer, 20, nullptr);
  send(EVENT_JOG_PRESS, m_angle);
}

void CJog::OnMouseMove(UINT, CPoint point) {
  if (!m_tracking) return;
  float dx = float(point.x - m_centre.x), dy = float(point.y - m_centre.y);
  float d = std::sqrt(dx * dx + dy * dy);
  // Close to the centre a tiny move would swing the angle widely, so it is ignored there; this
  // also rules out dividing by a zero distance.
  if (d > float(m_radius / 5)) {
    float r = float(m_radius);
    m_angle = normalizeAngle(std::atan2(dy * r / d, dx * r / d) * 180.0f / kPi);
  }
}

void CJog::OnTimer(UINT_PTR id) {
  if (id != kTickTimer || !m_tracking) return;
  // At most 15 degrees a tick, so a quarter turn of the mouse takes the knob six ticks. Listeners
  // get the mouse's angle, not that of the trailing knob.
  float delta = std::clamp(angleDelta(m_angle, m_knobAngle), -15.0f, 15.0f);
  m_knobAngle = normalizeAngle(m_knobAngle + delta);
  send(EVENT_JOG_TICK, m_angle);
  float k = m_knobAngle * kPi / 180.0f;
  moveKnob(POINT{int(std::cos(k) * float(m_radius)), int(std::sin(k) * float(m_radius))});
  // Paints the parent now instead of when the message queue runs empty, so the old knob picture
  // goes promptly.
  if (CWnd* parent = GetParent()) parent->UpdateWindow();
}

void CJog::OnLButtonUp(UINT, CPoint) {
  if (!m_tracking) return;
  KillTimer(kTickTimer);
  send(EVENT_JOG_RELEASE, 0.0f);
  ::ReleaseCapture();
  if (m_previousCapture != nullptr) ::SetCapture(m_previousCapture);
  m_previousCapture = nullptr;
  m_tracking = false;
}

void JogControl::onEvent(Evoker::EventInfo* event) {
  auto* info = static_cast<CJog::AngleInfo*>(event);
  switch (event->kind) {
    case EVENT_JOG_PRESS:
      m_lastAngle = info->angle;
      m_lastSample = msInHour(info->time);
      m_lastSpeed = 0;
      // Starting from five zeros makes the speed build up: the first sample counts for a fifth of
      // the average.
      m_speeds.assign(5, 0);
      break;
    case EVENT_JOG_TICK: {
      DWORD now = msInHour(info->time);
      DWORD elapsed = now - m_lastSample;
      if (elapsed >= 100) {
        // 0.72 degrees a millisecond is full scale: 36 degrees in 100 ms give about 32768. The
        // clamp keeps the size within the WORD passed to the deck.
        double speed = double(angleDelta(info->angle, m_lastAngle)) / double(elapsed) * 65536.0 / 0.72;
        int s = int(std::clamp(speed, -65535.0, 65535.0));
        m_speeds.push_back(s);
        if (m_speeds.size() > 5) m_speeds.pop_front();
        m_lastAngle = info->angle;
        m_lastSample = now;
      }
      // Leaves at least 200 ms between speed commands, though samples are still collected in
      // between.
      if (now - m_lastCommand < 200 || m_speeds.empty()) break;
      long long sum = 0;
      for (int s : m_speeds) sum += s;
      int average = int(sum / (long long)m_speeds.size());
      if (average != m_lastSpeed) {
        m_lastSpeed = average;
        if (m_deck != nullptr) {
          m_deck->jog(average < 0 ? 2 : 1, WORD(std::abs(average)));
          m_lastCommand = now;
        }
      }
      break;
    }
    case EVENT_JOG_RELEASE:
      // Sent at once, without waiting for the 200 ms spacing.
      if (m_deck != nullptr) m_deck->jog(1, BYTE(0), BYTE(0));
      break;
    default:
      break;
  }
}
