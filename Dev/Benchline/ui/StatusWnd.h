// The bin window's status panel: the settings in use, and what is wrong with
// the card and the deck, in three columns of text. It only paints.
#pragma once

#include <afxwin.h>

#include <string>

class Settings;
class Status;

class CStatusWnd : public CWnd {
 public:
  enum Column { SETTINGS_COLUMN, DECK_COLUMN, PROBLEMS_COLUMN, COLUMN_COUNT };

  void setBackground(COLORREF colour) { m_background = colour; }
  COLORREF background() const { return m_background; }

  // The three columns' texts, each line ending in a newline.
  static std::string columnText(Column column, const Settings& settings, Status& status);

 protected:
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  DECLARE_MESSAGE_MAP()

 private:
  COLORREF m_background = 0;
};
