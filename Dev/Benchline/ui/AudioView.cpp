/*
 * Keeps two values per channel, the level last handed in and the value on show, and draws bars by
 * copying strips from a normal and a lit skin picture. setLevels raises the shown value at once
 * and posts the mask of raised channels, so the drawing runs on the window's thread. The timer
 * lowers shown values towards the levels and posts a redraw of all eight. Both paths end in
 * drawMask, which also restarts the decay clock.
 */
#include "AudioView.h"

#include <algorithm>

#include "UIGlobals.h"

const RECT CAudioView::CHANNEL_RECTS[CAudioView::CHANNELS] = {
    {595, 752, 610, 884}, {617, 752, 630, 884}, {641, 752, 654, 884}, {662, 752, 675, 884},
    {688, 752, 701, 884}, {710, 752, 723, 884}, {736, 752, 749, 884}, {759, 752, 772, 884}};
const RECT CAudioView::METER_RECT = {595, 752, 772, 884};

namespace {
const UINT kUpdateMessage = UIGlobals::instance().updateMessage();
constexpr UINT_PTR kDecayTimer = 1;
}  // namespace

BEGIN_MESSAGE_MAP(CAudioView, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_TIMER()
ON_REGISTERED_MESSAGE(kUpdateMessage, OnUpdate)
END_MESSAGE_MAP()

int CAudioView::barHeight(UINT32 shown) {
  // The meter is 132 pixels high, so a unit is 1.32 pixels: 50 gives 66 and 99 gives 130, the
  // fraction being cut off.
  float perUnit = float(METER_RECT.bottom - METER_RECT.top) / 100.0f;
  return int(perUnit * float(shown));
}

void CAudioView::setLevels(const UINT32* levels, int) {
  UINT mask = 0;
  for (int i = 0; i < CHANNELS; ++i) {
    UINT32 level = std::min<UINT32>(levels[i], 100);
    if (level > m_shown[i].load()) {
      m_shown[i].store(level);
      mask |= 1u << i;
    }
    // The level is stored even when it is lower than the shown value; it is the floor at which the
    // timer's decay stops.
    m_levels[i].store(level);
  }
  if (mask != 0) postUpdate(mask);
}

void CAudioView::showChannelMask(UINT mask) {
  UINT32 levels[CHANNELS] = {};
  for (int i = 0; i < CHANNELS; ++i) levels[i] = (mask & (1u << i)) ? 99 : 0;
  setLevels(levels, CHANNELS);
  // Drawn directly, because the zero levels that follow would otherwise let decay start before the
  // lit bars were seen.
  drawMask(mask & 0xff);
  UINT32 zero[CHANNELS] = {};
  setLevels(zero, CHANNELS);
}

void CAudioView::postUpdate(UINT mask) {
  if (GetSafeHwnd() != nullptr) PostMessage(kUpdateMessage, WPARAM(mask), 0);
}

int CAudioView::OnCreate(LPCREATESTRUCT cs) {
  setPlacement(cs);
  if (Default() == -1) return -1;
  m_lastDecay = ::GetTickCount();
  SetTimer(kDecayTimer, 100, nullptr);
  return 0;
}

void CAudioView::drawChannel(CDC* dc, int channel) {
  if (channel < 0 || channel >= CHANNELS) return;
  const RECT& c = CHANNEL_RECTS[channel];
  int x = c.left - METER_RECT.left;
  int w = c.right - c.left;
  int h = c.bottom - c.top;
  int b = barHeight(m_shown[channel].load());
  // Each channel's strips are taken at its own place in the skin.
  if (m_normalDC != nullptr) dc->BitBlt(x, 0, w, h, m_normalDC, c.left, METER_RECT.top, SRCCOPY);
  if (m_litDC != nullptr && b > 0)
    dc->BitBlt(x, h - b, w, b, m_litDC, c.left, METER_RECT.bottom - b, SRCCOPY);
}

void CAudioView::drawMask(UINT mask) {
  if (GetSafeHwnd() == nullptr) return;
  CClientDC dc(this);
  for (int i = 0; i < CHANNELS; ++i) {
    if (mask & (1u << i)) drawChannel(&dc, i);
    m_lastDecay = ::GetTickCount();
  }
}

LRESULT CAudioView::OnUpdate(WPARAM mask, LPARAM) {
  drawMask(UINT(mask));
  return 0;
}

void CAudioView::OnPaint() {
  CPaintDC dc(this);
  int w = METER_RECT.right - METER_RECT.left;
  int h = METER_RECT.bottom - METER_RECT.top;
  if (m_normalDC != nullptr) dc.BitBlt(0, 0, w, h, m_normalDC, METER_RECT.left, METER_RECT.top, SRCCOPY);
  for (int i = 0; i < CHANNELS; ++i) drawChannel(&dc, i);
}

void CAudioView::OnTimer(UINT_PTR id) {
  Default();
  DWORD now = ::GetTickCount();
  // One unit per 10 ms. At 109 ms this is 10 and the tick is skipped with m_lastDecay untouched,
  // so the time carries over to the next tick; at 200 ms it is 20.
  DWORD decay = (now - m_lastDecay) * 10 / 100;
  if (id != kDecayTimer || decay <= 10) return;
  decay = std::min<DWORD>(decay, 100);
  m_lastDecay = now;
  bool changed = false;
  for (int i = 0; i < CHANNELS; ++i) {
    UINT32 shown = m_shown[i].load(), level = m_levels[i].load();
    if (shown > level) {
      m_shown[i].store(shown - std::min<UINT32>(shown - level, decay));
      changed = true;
    }
  }
  if (changed) postUpdate(0xff);
}
