// What the clip and media engine asks of the application's windows: the
// level meter, the frame slider, the tape prompt, the recorder window, the
// card names and the main window's title. The application installs its
// implementation at start-up; tests install stand-ins. Until one is
// installed the calls do nothing (the prompt answers "cancel", the names
// are generic).
#pragma once

#include <windows.h>

#include <string>

class AppServices {
 public:
  virtual ~AppServices() = default;
  // CAudioView::setLevels: eight levels 0 to 100; the count is not used.
  virtual void setLevels(const unsigned int levels[8], int count) = 0;
  // CFrameSlider::setRange: range, position (moved to without notifying) and
  // a further value kept by the slider.
  virtual void setSliderRange(INT64 frames, INT64 position, INT64 further) = 0;
  // CInsertTapeDialog: modal "Please insert tape: " prompt; 1 (IDOK) when
  // the user confirms.
  virtual int promptInsertTape(const std::string& reel) = 0;
  // CRecorderWnd::postUpdate.
  virtual void postRecorderUpdate() = 0;
  virtual std::string cardTypeDisplayName(int cardType) = 0;
  // HD sub-types 1 to 5.
  virtual std::string hdCardDisplayName(int subType) = 0;
  // The main window's title (Status::setTitle composes it). May be called
  // from any thread; it must not wait for the user-interface thread.
  virtual void setMainWindowTitle(const std::string& title) = 0;
};

// Installs the application's implementation (not owned; null removes it).
void setAppServices(AppServices* services);
AppServices* appServices();

// The calls through the installed implementation.
void uiSetLevels(const unsigned int levels[8], int count);
void uiSetSliderRange(INT64 frames, INT64 position, INT64 further);
int uiPromptInsertTape(const std::string& reel);
void uiPostRecorderUpdate();
std::string cardTypeDisplayName(int cardType);
std::string hdCardDisplayName(int subType);
void uiSetMainWindowTitle(const std::string& title);
