// The card choice of the DV record module: a number from 1 to the number of
// cards, typed or stepped with the arrows.
#pragma once

#include <atlwin.h>

#include "Recorder.h"

class __attribute__((visibility("hidden"))) CPrRecorderConfigDlg : public CDialogImpl<CPrRecorderConfigDlg>, public HostAllocated {
 public:
  enum { IDD = 104 };
  enum { IDC_DEVICE = 1011, IDC_DEVICE_SPIN = 1012 };

  CPrRecorderConfigDlg(int32_t deviceNumber, int32_t cardCount)
      : m_deviceNumber(deviceNumber), m_cardCount(cardCount) {}

  BEGIN_MSG_MAP(CPrRecorderConfigDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  COMMAND_ID_HANDLER(IDOK, OnOK)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  END_MSG_MAP()

  int32_t deviceNumber() const { return m_deviceNumber; }

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnOK(WORD, WORD, HWND, BOOL&);
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&);

  int32_t m_deviceNumber;
  int32_t m_cardCount;
};
