// The eight-channel level meter of the deck window: each channel a vertical
// bar from the skin, jumping up at once to a higher level and falling back
// about ten units per 100 ms (peak hold with decay). The audio worker hands
// levels over from its own thread; drawing and decay run on the
// user-interface thread.
#pragma once

#include <afxwin.h>

#include <atomic>

#include "SkinControls.h"

class CAudioView : public CWnd, public BitmapStates, public ControlMix {
 public:
  static constexpr int CHANNELS = 8;
  static const RECT CHANNEL_RECTS[CHANNELS];  // skin coordinates
  static const RECT METER_RECT;               // their union

  // Eight levels (0..100) whatever the count; raises the shown value of each
  // channel whose level is above it and posts "UpdateMes" with their mask.
  // Any thread.
  void setLevels(const UINT32* levels, int count);
  // Lights the channels of the mask fully, draws them, and lets them decay.
  void showChannelMask(UINT mask);
  void postUpdate(UINT mask);

  UINT32 shown(int channel) const { return m_shown[channel].load(); }
  // Bar height in pixels of a shown level.
  static int barHeight(UINT32 shown);

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnTimer(UINT_PTR id);
  LRESULT OnUpdate(WPARAM mask, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void drawChannel(CDC* dc, int channel);
  void drawMask(UINT mask);

  std::atomic<UINT32> m_levels[CHANNELS] = {};
  std::atomic<UINT32> m_shown[CHANNELS] = {};
  DWORD m_lastDecay = 0;
};
