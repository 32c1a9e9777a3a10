// The About page every filter lists: the loaded library's file version, the
// driver version it was built for and its path.
#pragma once

#include <streams.h>

// {e2b77ce3-3897-45b7-bde5-b148a820bcbd}
inline constexpr CLSID CLSID_TarnfellAbout = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

class CAboutProperties : public CBasePropertyPage {
 public:
  CAboutProperties(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;
};
