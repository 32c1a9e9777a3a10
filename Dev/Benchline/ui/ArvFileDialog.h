// The application's open and save dialog: its filter list assembled from a
// table of file kinds chosen by a bit mask, and the filter last chosen
// remembered in the registry for every later dialog, in this run and later.
#pragma once

#include <afxdlgs.h>

#include <string>

class CArvFileDialog : public CFileDialog {
 public:
  // Flag bits of the constructor.
  enum : DWORD { OPEN = 1, OVERWRITE_PROMPT = 2, MULTI_SELECT = 4 };
  // Kind bits of the filter table.
  enum : DWORD {
    KIND_ARVENNA = 1,
    KIND_VIDEO = 2,
    KIND_AUDIO = 4,
    KIND_BATCH = 8,
    KIND_EXPORT = 16,
    KIND_PROJECT = 32,
    KIND_EDL = 64,
    KIND_QUICKTIME = 512,
    KIND_CINEON = 1024,
    KIND_DPX = 2048,
    KIND_AVI = 4096,
    KIND_TGA = 8192,
    KIND_WAVE = 0x4000,
    KIND_MPEG = 0x8000,
    KIND_ALL = 0x20000,
  };

  CArvFileDialog(DWORD flags, CWnd* parent, DWORD kindMask, LPCSTR fileName, LPCSTR startFolder);
  ~CArvFileDialog() override;

  // The filter entries of the mask in table order, then one "|".
  static std::string filterString(DWORD kindMask);
  // One-based; read from the registry at the first construction in the run.
  static int rememberedIndex();
  void OnTypeChange() override;

 private:
  char* m_startFolder = nullptr;  // the dialog points at it
};
