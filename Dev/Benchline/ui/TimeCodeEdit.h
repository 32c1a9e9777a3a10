// The skinned time-code entry: four two-digit fields (hours, minutes,
// seconds, frames) drawn from the digit strip, read and written as a packed
// BCD time code. A finished entry goes to the parent window as "TimeControl"
// (TIMECONTROL_COMPLETE, or TIMECONTROL_TAB for Tab); the fields tell the
// control about keys, clicks and completed entries with "NotifyMes".
#pragma once

#include <afxwin.h>

#include "SkinControls.h"

// "NotifyMes" wParam values, from a field to its time-code control.
constexpr WPARAM TIMEEDIT_KEY = 1;       // lParam: the key (Tab, Enter, Left, Right)
constexpr WPARAM TIMEEDIT_FOCUS = 2;     // lParam: the field's window
constexpr WPARAM TIMEEDIT_COMPLETE = 3;  // both digits typed

// One two-digit field.
class CTimeEdit : public CWnd {
 public:
  static constexpr UINT_PTR BLINK_TIMER = 1;
  static constexpr UINT BLINK_MS = 200;

  void setDigits(CDC* digits, int width, int height);
  void setNotifyMessage(UINT message) { m_notify = message; }
  void setMaximum(int maximum) { m_maximum = maximum; }
  int maximum() const { return m_maximum; }

  // From a BCD byte; a value above the maximum leaves the field as it is.
  void setBcd(BYTE bcd);
  BYTE bcd() const { return BYTE(((m_tens - '0') << 4) | (m_units - '0')); }
  int value() const { return (m_tens - '0') * 10 + (m_units - '0'); }
  bool shown() const { return m_visible; }
  int entryState() const { return m_state; }

 protected:
  void OnChar(UINT ch, UINT repeat, UINT flags);
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  void OnKeyUp(UINT key, UINT repeat, UINT flags);
  UINT OnGetDlgCode();
  void OnLButtonDown(UINT flags, CPoint point);
  void OnSetFocus(CWnd* old);
  void OnKillFocus(CWnd* next);
  void OnTimer(UINT_PTR id);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  DECLARE_MESSAGE_MAP()

 private:
  void show(int value);
  void tellParent(WPARAM what, LPARAM l);

  int m_maximum = 24;
  char m_tens = '0';
  char m_units = '0';
  int m_state = 2;  // 2: the next digit starts an entry; 1: one digit typed
  int m_blink = 0;
  bool m_visible = true;
  CDC* m_digits = nullptr;
  int m_width = 0;
  int m_height = 0;
  UINT m_notify = 0;
};

class CTimeCodeEdit : public CWnd, public ControlMix {
 public:
  enum Field { HOURS, MINUTES, SECONDS, FRAMES, FIELD_COUNT };
  static constexpr UINT FIRST_FIELD_ID = 1001;

  CTimeCodeEdit();

  // Set by the owner before creation.
  void setDigitBitmap(UINT id) { m_digitId = id; }
  // Set by the owner: the message the parent receives ("TimeControl").
  void setParentMessage(UINT message) { m_parentMessage = message; }
  // The control answers its fields only while editable.
  void setEditable(bool editable) { m_editable = editable; }
  bool editable() const { return m_editable; }

  // Hours in byte 3 … frames in byte 0, each byte two BCD digits.
  DWORD getTimeCode() const;
  // The word carries no flag bits. Fields whose byte is above their maximum
  // stay as they are; notify posts TIMECONTROL_COMPLETE to the parent.
  void setTimeCode(DWORD timecode, bool notify);
  // The frames field's maximum from the settings' time-code mode: a second's
  // labels less one (29 in the 30 and 60 modes, 24 in 25 and 50, 23 in 24,
  // 14 in 15); 24 when the mode is none of these.
  void updateFrameLimit();

  CTimeEdit& field(int i) { return m_fields[i]; }
  int currentField() const { return m_current; }

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnSetFocus(CWnd* old);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  LRESULT OnNotify(WPARAM what, LPARAM l);
  DECLARE_MESSAGE_MAP()

 private:
  void postToParent(WPARAM code);
  void focusCurrent();

  CTimeEdit m_fields[FIELD_COUNT];
  CTimeEdit* m_field[FIELD_COUNT];
  int m_current = HOURS;
  bool m_editable = false;
  UINT m_digitId = SKIN_DIGITS;
  int m_digitWidth = 0;
  int m_digitHeight = 0;
  UINT m_parentMessage = 0;
  CDC* m_digits = nullptr;
  CDC* m_background = nullptr;
};
