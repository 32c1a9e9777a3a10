// The deck window: the tape recorder's front panel at the bottom right of
// the main window. Its buttons post their commands to the main window; its
// lamps and lit buttons follow the deck state.
#pragma once

#include <afxwin.h>

#include "AudioView.h"
#include "DeckState.h"
#include "FrameSlider.h"
#include "Jog.h"
#include "SkinControls.h"
#include "TimeCodeEdit.h"

constexpr UINT ID_DECK_INTERFACE_READY = 33282;
constexpr UINT ID_DECK_STATE_SHOWN = 33280;

class CDeckWnd : public CWnd {
 public:
  static constexpr POINT ORIGIN{572, 695};
  enum ButtonIndex {
    PLAY,
    STOP,
    FF,
    REW,
    REC,
    EJECT,
    STANDBY,
    REMOTE,
    INSERT,
    ASSEMBLE,
    VIDEO,
    CH12,
    CH34,
    CH56,
    CH78,
    GOTO_TC,
    BUTTON_COUNT
  };
  ~CDeckWnd() override;

  void attachDeckState(DeckState* state);
  CBMPButton* button(ButtonIndex i) const { return m_buttons[i]; }
  CAudioView* meters() const { return m_meters; }
  CFrameSlider* shuttle() const { return m_shuttle; }
  CJog* jog() const { return m_jog; }
  CTimeCodeEdit& timeCodeField() { return m_timeCode; }
  // The field's highest frame number follows the settings' time-code mode.
  void updateFrameLimit();

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  LRESULT OnUpdate(WPARAM what, LPARAM l);
  LRESULT OnTimeControl(WPARAM code, LPARAM l);
  DECLARE_MESSAGE_MAP()

 private:
  void showState(LPARAM l);

  CTimeCodeEdit m_timeCode;
  CDC* m_background = nullptr;
  CBMPButton* m_buttons[BUTTON_COUNT] = {};
  CJog* m_jog = nullptr;
  CAudioView* m_meters = nullptr;
  CFrameSlider* m_shuttle = nullptr;
  DeckState* m_state = nullptr;  // the application's
};
