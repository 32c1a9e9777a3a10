// The main dialog: the card list, the versions, the status line, the two
// progress bars, Update and Exit; and the About box of the system menu.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <memory>

#include "FlashJob.h"
#include "resource.h"

class CAboutDlg : public CDialog {
 public:
  CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

class CAurexFlashDlg : public CDialog {
 public:
  enum { IDD = IDD_AUREXFLASH_DIALOG };
  // `imageModule`: the module whose resources hold the image (null: the program's).
  explicit CAurexFlashDlg(HMODULE imageModule = nullptr, CWnd* parent = nullptr);
  ~CAurexFlashDlg() override;

  // The job of the last update (read by the timer; the worker writes it).
  const UpdateJob& Job() const { return m_job; }
  bool Updating() const { return m_worker != nullptr; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  void OnCancel() override;
  afx_msg void OnSysCommand(UINT id, LPARAM lParam);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnUpdate();
  afx_msg void OnSelchangeCard();
  afx_msg LRESULT OnFlashStatus(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  int ShowCardInfo(int card);
  void EnableButtons(BOOL update, BOOL exit);
  void RefuseUpdate(LPCSTR text);
  void EndWorker();

  HMODULE m_imageModule;
  CComboBox m_cards;
  CProgressCtrl m_progress, m_phases;
  std::unique_ptr<FPGAConfigController> m_controller;
  CString m_imageName;
  UpdateJob m_job;
  HANDLE m_worker = nullptr;
  LONG m_shownRange = 135;
};
