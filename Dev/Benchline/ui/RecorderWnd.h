// The recorder window: the upper right of the main window, with everything
// about the active clip and the card: the video preview, the position slider
// and trim strip over the clip, the time code of the shown frame, the IN and
// OUT entries, the transport, capture, print, mode and track buttons, the
// clip's name, reel and comment, and the scratch disk's free space. It owns
// the card access object through which the application drives the engines.
// The preview's parts live in RecorderPreview.cpp.
#pragma once

#include <afxwin.h>
#include <ddraw.h>

#include <map>
#include <string>
#include <vector>

#include "Events.h"
#include "SkinControls.h"
#include "TimeCodeEdit.h"

class CardAp2DX;
class CFrameSlider;
class CTrimWnd;

// Ids of the recorder's children and the commands it sends.
enum : UINT {
  ID_RECORDER_SLIDER = 1000,
  ID_RECORDER_TIMECODE = 1001,
  ID_RECORDER_TRIM = 1002,
  ID_RECORDER_FREE_SPACE = 1003,
  ID_RECORDER_PREVIEW = 32830,
  ID_RECORDER_IN = 32828,
  ID_RECORDER_OUT = 32829,
  ID_NAME_FIELD = 32816,
  ID_REEL_FIELD = 32826,
  ID_COMMENT_FIELD = 32827,
  ID_PLAY = 32818,
  ID_STOP = 32819,
  ID_CAPTURE_NOW = 32821,
  ID_PLAYBACK_MODE = 32864,
  ID_CAPTURE_MODE = 32865,
  ID_WIDE_SCREEN = 32867,
  ID_VIDEO_TRACK = 32838,
  ID_PAIR_12 = 32834,
  ID_APPLY_IN = 34051,
  ID_APPLY_OUT = 34052,
};

class CRecorderWnd : public CWnd, public Listener, public ControlMix {
 public:
  static constexpr POINT ORIGIN{572, 0};
  // The preview child's placement area, skin coordinates.
  static constexpr RECT PREVIEW_AREA{697, 38, 1266, 358};

  // Becomes the one recorder window the preview and the engine reach.
  CRecorderWnd();
  ~CRecorderWnd() override;
  static CRecorderWnd* instance();

  void postUpdate();
  // The position slider's range from another thread: set on the window's
  // thread when the posted message arrives.
  void postSliderRange(INT64 frames, INT64 position, INT64 further);
  void setHoldPosition(bool hold) { m_hold = hold; }
  void showTimeCode(INT64 frame, int flag);
  // The frames limit of the IN and OUT entries from the settings' time-code
  // mode.
  void updateTimeCodeLimits();
  void refresh();
  void setVideoMode(int mode, int memoryFormat);
  void resizePreview();
  void releasePreview();
  void showPreviewError(HWND owner, HRESULT code, const char* text);

  void onEvent(Evoker::EventInfo* event) override;

  CardAp2DX* cardAccess() const { return m_card; }
  CTimeCodeEdit& inField() { return m_in; }
  CTimeCodeEdit& outField() { return m_out; }
  CFrameSlider* slider() const { return m_slider; }
  CTrimWnd* trim() const { return m_trim; }
  CWnd* previewChild() const { return m_preview; }
  CBMPTextButton* timeCodeDisplay() const { return m_timeCode; }
  CBMPTextButton* freeSpaceDisplay() const { return m_freeSpace; }
  CBMPEdit* nameField() const { return m_name; }
  CBMPEdit* reelField() const { return m_reel; }
  CBMPEdit* commentField() const { return m_comment; }
  // A button by its command id, null when there is none.
  CBMPButton* button(UINT id) const;
  const std::vector<IDirectDrawSurface7*>& screenSurfaces() const { return m_screens; }
  int videoMode() const { return m_videoMode; }
  INT64 targetPosition() const { return m_target; }
  INT64 shownPosition() const { return m_shown; }
  bool hold() const { return m_hold; }

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  void OnTimer(UINT_PTR id);
  void OnClose();
  LRESULT OnFrame(WPARAM w, LPARAM l);
  LRESULT OnClipBegin(WPARAM w, LPARAM l);
  LRESULT OnTimeControl(WPARAM w, LPARAM l);
  LRESULT OnUpdate(WPARAM w, LPARAM l);
  LRESULT OnBatchFocus(WPARAM w, LPARAM l);
  LRESULT OnSliderRange(WPARAM w, LPARAM l);
  BOOL OnCommand(WPARAM w, LPARAM l) override;
  DECLARE_MESSAGE_MAP()

 private:
  // Preview (RecorderPreview.cpp).
  bool initPreview();
  void placePreview();
  void releaseScreens();

  void createControls();
  void applyTimeCode(CTimeCodeEdit* field);
  void showFreeSpace();

  CardAp2DX* m_card = nullptr;
  CTimeCodeEdit m_in;
  CTimeCodeEdit m_out;
  int m_videoMode = -1;
  int m_memoryFormat = 0;
  BitmapStates m_skins;
  CFrameSlider* m_slider = nullptr;
  CBMPTextButton* m_timeCode = nullptr;
  CTrimWnd* m_trim = nullptr;
  CWnd* m_preview = nullptr;
  INT64 m_target = -1;
  INT64 m_shown = -1;
  bool m_hold = false;
  bool m_reporting = false;  // a forced slider report is on its way
  std::vector<IDirectDrawSurface7*> m_screens;
  std::map<UINT, CBMPButton*> m_buttons;
  CBMPEdit* m_name = nullptr;
  CBMPEdit* m_reel = nullptr;
  CBMPEdit* m_comment = nullptr;
  CBMPTextButton* m_freeSpace = nullptr;
  CDC* m_background = nullptr;
  std::vector<ControlMix*> m_controls;
};
