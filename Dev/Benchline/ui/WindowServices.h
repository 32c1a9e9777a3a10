// What the clip and media engine asks of the windows, answered by them: the
// deck window's meters, the recorder's position slider and update, the tape
// prompt and the main window's title. Engine threads may call every one;
// nothing here waits for the user-interface thread.
#pragma once

#include <afxwin.h>

#include <string>

#include "AppServices.h"

class CAudioView;
class CRecorderWnd;

class WindowServices : public AppServices {
 public:
  // Any of them may be null (the call then does nothing).
  WindowServices(CWnd* main, CRecorderWnd* recorder, CAudioView* meters)
      : m_main(main), m_recorder(recorder), m_meters(meters) {}

  void setLevels(const unsigned int levels[8], int count) override;
  // Posted to the recorder window: the slider changes on its own thread.
  void setSliderRange(INT64 frames, INT64 position, INT64 further) override;
  // The tape-change dialog, modal on the calling thread over the main window.
  int promptInsertTape(const std::string& reel) override;
  void postRecorderUpdate() override;
  std::string cardTypeDisplayName(int cardType) override;
  std::string hdCardDisplayName(int subType) override;
  void setMainWindowTitle(const std::string& title) override;

 private:
  CWnd* m_main;
  CRecorderWnd* m_recorder;
  CAudioView* m_meters;
};
