/*
 * Moves text between the dialogs' public strings and their controls through MFC data exchange:
 * strings set before DoModal() appear in the fields, and OK copies the fields back.
 */
#include "ClipDialogs.h"

#include <afxdlgs.h>

BEGIN_MESSAGE_MAP(CClipDialog, CDialog)
ON_BN_CLICKED(IDC_CLIP_BROWSE, OnBrowse)
ON_WM_PAINT()
END_MESSAGE_MAP()

CClipDialog::CClipDialog(bool browseOnOpen, const std::string& caption, CWnd* parent)
    : CDialog(IDD_CLIP_DIALOG, parent), m_browseOnOpen(browseOnOpen), m_caption(caption) {}

BOOL CClipDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(m_caption.c_str());
  return TRUE;
}

void CClipDialog::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Text(dx, IDC_CLIP_NAME, clipName);
  DDX_Text(dx, IDC_CLIP_REEL, reelName);
  DDX_Text(dx, IDC_CLIP_COMMENT, comment);
}

void CClipDialog::OnBrowse() {
  // Saves what was typed so far: the UpdateData(FALSE) below rewrites the three fields and would
  // otherwise wipe an unsaved reel name or comment.
  UpdateData(TRUE);
  // A save dialog: the clip file is a new one, so it need not exist; an
  // existing one is only overwritten when the user agrees.
  CFileDialog dialog(FALSE, "arv", nullptr, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_ENABLESIZING,
                     "Arvenna files (*.arv)|*.arv||", this);
  if (dialog.DoModal() != IDOK) return;
  clipName = dialog.GetPathName();
  UpdateData(FALSE);
}

void CClipDialog::OnPaint() {
  { CPaintDC dc(this); }
  // The paint context above has already validated the window, so no paint request stays pending
  // while the file dialog runs. The flag is cleared first because that dialog pumps messages, and
  // a repaint would open a second one.
  if (!m_browseOnOpen) return;
  m_browseOnOpen = false;
  OnBrowse();
}

CInsertTapeDialog::CInsertTapeDialog(const std::string& reel, CWnd* parent)
    : CDialog(IDD_INSERT_TAPE, parent), message(("Please insert tape: " + reel).c_str()) {}

void CInsertTapeDialog::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Text(dx, IDC_TAPE_MESSAGE, message);
}
