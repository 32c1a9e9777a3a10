// The presenter: what shows the top-level windows on a screen and brings the
// screen's input back as the window layer's. Headless, none runs and each
// window only draws into its memory surface; with DISPLAY set, the X11 driver
// (x11/x11_presenter.cpp) shows each one as an X window. The functions of
// user/presenter.cpp are the one place that picks the driver and reaches it.
#pragma once

#include <windows.h>

namespace tarn::ui {

class PresenterDriver {
 public:
  virtual ~PresenterDriver() = default;
  // Connects to `display` and starts showing; false when it cannot.
  virtual bool Start(const char* display) = 0;
  virtual bool Running() = 0;
  // Closes the driver's windows and its connection.
  virtual void Stop() = 0;
  // Waits until everything drawn so far is shown and the input received so
  // far is delivered.
  virtual void Flush() = 0;
  // The screen's window showing a top-level window (an X window's XID), or 0.
  virtual unsigned long WindowOf(HWND hwnd) = 0;
};

// The X11 driver, one per process.
PresenterDriver& X11Presenter();

}  // namespace tarn::ui
