/*
 * Shows three texts about the loaded library in a dialog, copying them from the shared g_tfLibrary
 * when the dialog is initialised.
 */
#include "AboutPage.h"

#include <new>

#include "../res/resource.h"
#include "LibraryState.h"

CAboutProperties::CAboutProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT*)
    : CBasePropertyPage(name, outer, IDD_ABOUT, IDS_ABOUT_TITLE) {}

CUnknown* WINAPI CAboutProperties::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  CUnknown* page = new (std::nothrow) CAboutProperties(TEXT("Tarnfell About"), outer, phr);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

INT_PTR CAboutProperties::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG: {
      struct Text {
        int id;
        const char* text;
      } texts[] = {{IDC_ABOUT_FILE_VERSION, g_tfLibrary.fileVersion.c_str()},
                   {IDC_ABOUT_PRODUCT_VERSION, g_tfLibrary.productVersion.c_str()},
                   {IDC_ABOUT_FILE, g_tfLibrary.modulePath}};
      // Controls that the dialog template lacks are skipped. The text pointers are borrowed from
      // g_tfLibrary and used only during this message.
      for (const Text& t : texts)
        if (GetDlgItem(hwnd, t.id)) SetDlgItemTextA(hwnd, t.id, t.text);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) EndDialog(hwnd, IDOK);
      return 0;
    default:
      return 0;
  }
}
