// The firmware update program: it looks for a card of the newest family
// and, when there is one, runs the main dialog.
#pragma once

#include <afxwin.h>

class CAurexFlashDlg;

class CAurexFlashApp : public CWinApp {
 public:
  // `imageModule`: the module whose resources hold the image (null: the program's).
  explicit CAurexFlashApp(HMODULE imageModule = nullptr);
  BOOL InitInstance() override;

  // The main dialog while it runs.
  CAurexFlashDlg* m_pDialog = nullptr;

 private:
  HMODULE m_imageModule;
};

// The first card (1-based) of type 9 or 25 to 32, each asked through a
// device object of its own; 0 when there is none.
int FindFlashCard();
