/*
 * Creates the shared message ids, font and brush on first request and keeps them for the rest of
 * the run.
 */
#include "UIGlobals.h"

UIGlobals& UIGlobals::instance() {
  // Built on the first call, so initialisers of globals in other files can already use it.
  static UIGlobals globals;
  return globals;
}

UIGlobals::~UIGlobals() {
  delete m_font;
  delete m_blackBrush;
}

UINT UIGlobals::registerOnce(UINT& field, const char* name) {
  // Windows gives the same id for the same name, and 0 on failure, in which case the next call
  // tries again.
  if (field == 0) field = ::RegisterWindowMessageA(name);
  return field;
}

UINT UIGlobals::updateMessage() { return registerOnce(m_update, "UpdateMes"); }
UINT UIGlobals::frameMessage() { return registerOnce(m_frame, "Frame"); }
UINT UIGlobals::clipBeginMessage() { return registerOnce(m_clipBegin, "ClipBegin"); }
UINT UIGlobals::timeControlMessage() { return registerOnce(m_timeControl, "TimeControl"); }
UINT UIGlobals::notifyMessage() { return registerOnce(m_notify, "NotifyMes"); }

CFont* UIGlobals::font() {
  if (m_font == nullptr) {
    m_font = new CFont;
    m_font->CreateFont(12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
  }
  return m_font;
}

CBrush* UIGlobals::blackBrush() {
  if (m_blackBrush == nullptr) {
    m_blackBrush = new CBrush;
    m_blackBrush->CreateSolidBrush(RGB(0, 0, 0));
  }
  return m_blackBrush;
}
