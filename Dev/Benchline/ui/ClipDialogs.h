// Two small modal dialogs: the clip dialog asks for the name, reel and
// comment of a clip the application makes from other clips (its "..."
// button picks the clip file, and it can open that file dialog by itself
// when first shown); the tape-change dialog asks for a tape during a batch,
// with the choice to skip it.
#pragma once

#include <afxwin.h>

#include <string>

constexpr UINT IDD_CLIP_DIALOG = 181;
constexpr UINT IDD_INSERT_TAPE = 1075;
constexpr int IDC_CLIP_NAME = 1044;
constexpr int IDC_CLIP_BROWSE = 1045;
constexpr int IDC_CLIP_REEL = 1043;
constexpr int IDC_CLIP_COMMENT = 1042;
constexpr int IDC_TAPE_MESSAGE = 1086;

class CClipDialog : public CDialog {
 public:
  // Parent null: the main window.
  CClipDialog(bool browseOnOpen, const std::string& caption, CWnd* parent = nullptr);

  CString clipName;
  CString reelName;
  CString comment;

  bool browseOnOpen() const { return m_browseOnOpen; }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnBrowse();
  void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  bool m_browseOnOpen;
  std::string m_caption;
};

class CInsertTapeDialog : public CDialog {
 public:
  CInsertTapeDialog(const std::string& reel, CWnd* parent = nullptr);

  CString message;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};
