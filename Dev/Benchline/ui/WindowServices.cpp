/*
 * Passes the engine's requests on to the window, dialog or static look-up that answers them; null
 * checks guard the stored window pointers before they are dereferenced.
 */
#include "WindowServices.h"

#include "AudioView.h"
#include "ClipDialogs.h"
#include "RecorderWnd.h"
#include "ViewDetailsDlg.h"

void WindowServices::setLevels(const unsigned int levels[8], int count) {
  if (m_meters == nullptr) return;
  // Eight entries are read whatever count says, so the caller's array must hold eight.
  UINT32 copy[8];
  for (int i = 0; i < 8; ++i) copy[i] = levels[i];
  m_meters->setLevels(copy, count);
}

void WindowServices::setSliderRange(INT64 frames, INT64 position, INT64 further) {
  if (m_recorder != nullptr) m_recorder->postSliderRange(frames, position, further);
}

int WindowServices::promptInsertTape(const std::string& reel) {
  CInsertTapeDialog dialog(reel, m_main);
  return int(dialog.DoModal());
}

void WindowServices::postRecorderUpdate() {
  if (m_recorder != nullptr) m_recorder->postUpdate();
}

// The returned string copies the text out of the look-up's reused buffer.
std::string WindowServices::cardTypeDisplayName(int cardType) {
  return ViewDetailsDlg::cardTypeDisplayName(cardType);
}

std::string WindowServices::hdCardDisplayName(int subType) {
  return ViewDetailsDlg::hdCardDisplayName(subType);
}

void WindowServices::setMainWindowTitle(const std::string& title) {
  // A window that is not yet created has no handle, and the title is dropped.
  if (m_main != nullptr && m_main->GetSafeHwnd() != nullptr) m_main->SetWindowText(title.c_str());
}
