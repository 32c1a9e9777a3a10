/*
 * Runs the modal card choice: the fields are filled on opening, OK keeps a number that is in
 * range, and the caller reads deviceNumber() after IDOK.
 */
#include "ConfigDialog.h"

#include <string>

LRESULT CPrRecorderConfigDlg::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow();
  SendDlgItemMessage(IDC_DEVICE_SPIN, UDM_SETRANGE32, 1, m_cardCount);
  SetDlgItemInt(IDC_DEVICE, UINT(m_deviceNumber), FALSE);
  return TRUE;
}

LRESULT CPrRecorderConfigDlg::OnOK(WORD, WORD, HWND, BOOL&) {
  BOOL translated = FALSE;
  const UINT chosen = GetDlgItemInt(IDC_DEVICE, &translated, FALSE);
  // A failed parse gives 0, which the lower bound rejects. With a card count of 0 no number
  // passes.
  if (chosen >= 1 && chosen <= UINT(m_cardCount)) {
    m_deviceNumber = int32_t(chosen);
    EndDialog(IDOK);
    return 0;
  }
  const std::string text = "Please select a device ID in range 1 to " + std::to_string(m_cardCount) + "\n";
  const std::u16string wide(text.begin(), text.end());
  MessageBox(reinterpret_cast<LPCWSTR>(wide.c_str()), reinterpret_cast<LPCWSTR>(u"Invalid Device ID"), MB_OK);
  return 0;
}

LRESULT CPrRecorderConfigDlg::OnCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}
