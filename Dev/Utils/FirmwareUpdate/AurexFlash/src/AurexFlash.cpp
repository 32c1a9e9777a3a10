/*
 * Starts the program only when a card of a type it can update is present, then hands control to
 * the modal dialog until that closes.
 */
#include "AurexFlash.h"

#include <afxcmn.h>

#include "AurexFlashDlg.h"

int FindFlashCard() {
  CLoomset* probe = LoomsetFactory();
  if (!probe) return 0;
  int count = 0;
  probe->device_enumerate(&count);
  LoomsetDestroy(probe);
  for (int card = 1; card <= count; ++card) {
    CLoomset* device = LoomsetFactory();
    if (!device) continue;
    // Stays -1, which IsFlashCardType rejects, when the attach fails, so that card is skipped.
    int type = -1;
    if (device->device_attach(card, 0) == 0) {
      type = device->has_video_cardtype(card);
      device->device_detach();
    }
    LoomsetDestroy(device);
    if (IsFlashCardType(type)) return card;
  }
  return 0;
}

CAurexFlashApp::CAurexFlashApp(HMODULE imageModule) : CWinApp("AurexFlash"), m_imageModule(imageModule) {}

BOOL CAurexFlashApp::InitInstance() {
  if (!FindFlashCard()) return FALSE;  // nothing to update: no window at all
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CAurexFlashDlg dialog(m_imageModule);
  m_pMainWnd = &dialog;
  m_pDialog = &dialog;
  dialog.DoModal();
  m_pDialog = nullptr;
  m_pMainWnd = nullptr;
  // FALSE after a normal run too: MFC then exits without entering a second message loop.
  return FALSE;
}
