// The five registered window messages by which the windows and the worker
// threads tell each other about frames, clip starts, status changes and
// time-code entry, and the two drawing objects the skinned windows share.
#pragma once

#include <afxwin.h>

class UIGlobals {
 public:
  static UIGlobals& instance();
  UIGlobals(const UIGlobals&) = delete;
  UIGlobals& operator=(const UIGlobals&) = delete;
  ~UIGlobals();

  // Each registers its name on the first call and keeps the id.
  UINT updateMessage();       // "UpdateMes": posted, wParam = what changed
  UINT frameMessage();        // "Frame": posted, wParam = position, lParam 1 = user grab
  UINT clipBeginMessage();    // "ClipBegin": posted, wParam = clip number
  UINT timeControlMessage();  // "TimeControl": posted, 33284 complete / 33285 Tab
  UINT notifyMessage();       // "NotifyMes": sent by a digit field to its time-code edit

  // 12-pixel Arial and a black brush, created on first use; users never
  // delete them.
  CFont* font();
  CBrush* blackBrush();

 private:
  UIGlobals() = default;
  static UINT registerOnce(UINT& field, const char* name);

  CFont* m_font = nullptr;
  CBrush* m_blackBrush = nullptr;
  UINT m_update = 0;
  UINT m_frame = 0;
  UINT m_clipBegin = 0;
  UINT m_timeControl = 0;
  UINT m_notify = 0;
};

// wParam values of "TimeControl".
constexpr WPARAM TIMECONTROL_COMPLETE = 33284;
constexpr WPARAM TIMECONTROL_TAB = 33285;
