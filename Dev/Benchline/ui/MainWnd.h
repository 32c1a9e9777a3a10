// The application's single top-level window: a fixed-size frame whose client
// area the bin, recorder and deck windows tile, and the set of text fields
// in which keys are typing rather than accelerators.
#pragma once

#include <afxwin.h>

#include <set>

constexpr UINT IDR_MAINFRAME_ACCEL = 128;
constexpr UINT IDI_APPLICATION_ICON = 171;
constexpr UINT ID_APP_EXIT_COMMAND = 32777;

// Child places in the main window's client coordinates.
constexpr RECT BIN_WINDOW_RECT{0, 0, 572, 930};
constexpr RECT RECORDER_WINDOW_RECT{572, 0, 1279, 695};
constexpr RECT DECK_WINDOW_RECT{572, 695, 1279, 929};

class CMainWnd : public CFrameWnd {
 public:
  // Creates the frame at the origin, sized so that its client area is the
  // union of the three child rectangles, shows it, loads the accelerators
  // and makes it the application's main window. Null when creation fails.
  static CMainWnd* createMain();

 protected:
  void OnClose();
  DECLARE_MESSAGE_MAP()
};

// Windows whose keys bypass the accelerators while they have the focus.
class NoTranslateWindows {
 public:
  static void add(CWnd* wnd);
  static bool contains(CWnd* wnd);
  static void remove(CWnd* wnd);

 private:
  static std::set<CWnd*>& windows();
};
