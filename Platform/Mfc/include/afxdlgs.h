// The framework's property sheets and pages.
#pragma once
#include <afxwin.h>

#include <vector>

#define PSH_NOAPPLYNOW 0x00000080
#define PSH_HASHELP 0x00000200
#define ID_APPLY_NOW 0x3021
#define PSBTN_OK 1
#define PSBTN_CANCEL 2
#define PSBTN_APPLYNOW 3

typedef struct _PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  LPCSTR pszCaption;
  UINT nPages;
  UINT nStartPage;
} PROPSHEETHEADERA, PROPSHEETHEADER;

class CPropertySheet;

// A page of a sheet: a child dialog made from its template the first time it
// is shown.
class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(UINT template_id, UINT caption_id = 0)
      : CDialog(template_id), caption_id_(caption_id) {}
  // Becoming the shown page; FALSE keeps the previous one.
  virtual BOOL OnSetActive() { return TRUE; }
  // Leaving (another page, OK, Apply): takes the controls' values; FALSE
  // keeps the page shown and refuses what was asked.
  virtual BOOL OnKillActive() { return UpdateData(TRUE); }
  // Committing the page (OK, Apply); the default ends nothing.
  void OnOK() override {}
  void OnCancel() override {}
  virtual BOOL OnApply() {
    OnOK();
    return TRUE;
  }
  void SetModified(BOOL changed = TRUE);
  void CancelToClose();
  CPropertySheet* GetSheet() const { return sheet_; }
  BOOL PreTranslateMessage(MSG*) override { return FALSE; }  // the sheet's dialog manager has the keys
  CString Title() const;

 private:
  friend class CPropertySheet;
  CPropertySheet* sheet_ = nullptr;
  UINT caption_id_ = 0;
  bool modified_ = false;
};

class CPropertySheet : public CWnd {
 public:
  explicit CPropertySheet(LPCSTR caption = nullptr, CWnd* parent = nullptr, UINT select = 0);
  explicit CPropertySheet(UINT caption_id, CWnd* parent = nullptr, UINT select = 0);

  PROPSHEETHEADER m_psh{};

  void AddPage(CPropertyPage* page);
  void RemovePage(int index);
  int GetPageCount() const { return int(pages_.size()); }
  CPropertyPage* GetPage(int index) const {
    return index >= 0 && index < int(pages_.size()) ? pages_[size_t(index)] : nullptr;
  }
  int GetPageIndex(CPropertyPage* page) const;
  // Shows a page (made on its first showing); FALSE when the shown page
  // refuses to be left.
  BOOL SetActivePage(int index);
  BOOL SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }
  int GetActiveIndex() const { return active_; }
  CPropertyPage* GetActivePage() const { return GetPage(active_); }
  void SetTitle(LPCSTR title);
  BOOL PressButton(int button);
  // Runs the sheet modally, owned by the parent or the main window: IDOK
  // after every made page took OK, IDCANCEL otherwise; -1 when it could not
  // be made.
  virtual INT_PTR DoModal();
  // The sheet and its start page are made; the sheet is not shown yet.
  virtual BOOL OnInitDialog() { return TRUE; }
  // OK, Cancel and Apply arrive here first; a sheet may take them.
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) override;

  afx_msg void OnPaint();
  afx_msg void OnLButtonDown(UINT flags, CPoint point);

 protected:
  CWnd* m_pParentWnd = nullptr;
  DECLARE_MESSAGE_MAP()

 private:
  friend class CPropertyPage;
  bool OnOkPressed();
  void OnCancelPressed();
  bool OnApplyPressed();
  RECT PageRect() const;
  RECT TabRect(int index) const;
  std::vector<CPropertyPage*> pages_;
  std::vector<bool> made_;
  int active_ = -1;
  UINT start_ = 0;
  CString title_;
  SIZE page_dlu_{0, 0};
  int tab_height_ = 0;
};

// ---- file dialogs ---------------------------------------------------------------
#include <commdlg.h>

typedef void* POSITION;

class CFileDialog : public CDialog {
 public:
  // The filter is "description|patterns|...|" ending with "||".
  explicit CFileDialog(BOOL open, LPCSTR default_ext = nullptr, LPCSTR file_name = nullptr,
                       DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR filter = nullptr,
                       CWnd* parent = nullptr, DWORD size = 0, BOOL vista_style = TRUE);

  OPENFILENAME m_ofn{};

  // IDOK with the choice in m_ofn, IDCANCEL when cancelled or refused.
  INT_PTR DoModal() override;
  CString GetPathName() const;
  CString GetFileName() const;
  CString GetFileExt() const;
  CString GetFileTitle() const;
  CString GetFolderPath() const;
  // The chosen paths one by one (several with OFN_ALLOWMULTISELECT).
  POSITION GetStartPosition() const;
  CString GetNextPathName(POSITION& pos) const;
  // The user switched the file type; m_ofn.nFilterIndex holds the new one.
  virtual void OnTypeChange() {}

 protected:
  BOOL m_bOpenFileDialog;
  CString m_strFilter;  // with \0 separators
  CString m_strDefExt;
  char m_szFileName[MAX_PATH] = {};
  char m_szFileTitle[64] = {};
};
