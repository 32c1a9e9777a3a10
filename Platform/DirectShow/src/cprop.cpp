// The property page base class.
#include <streams.h>

#include <cstring>
#include <string>

// Runs one dialog-based property page for a host, with the dialog template and title taken from
// the resources of the module that defines the page's class. The host gives the page a site and
// one object, activates it inside a parent window, and later asks it to apply changes. Window
// messages enter through the static DialogProc, which finds the page in the dialog's user data and
// passes them to the virtual OnReceiveMessage. A non-null m_hwnd marks an active page; Show, Move
// and Deactivate return E_UNEXPECTED without it.
CBasePropertyPage::CBasePropertyPage(LPCTSTR pName, LPUNKNOWN pUnk, int DialogId, int TitleId)
    : CUnknown(pName, pUnk), m_TitleId(TitleId), m_DialogId(DialogId) {}

CBasePropertyPage::~CBasePropertyPage() {
  // The derived part is already gone here, so messages sent during this call reach the base
  // OnReceiveMessage, not an override.
  if (m_hwnd) DestroyWindow(m_hwnd);
  if (m_pPageSite) m_pPageSite->Release();
}

STDMETHODIMP CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HMODULE CBasePropertyPage::ResourceModule() {
  // The page's class (its table of virtual functions) lives in the module
  // that defines it, with its resources.
  HMODULE module = nullptr;
  // The object's first word is its table pointer, and that address selects the module. No module
  // reference is taken, so there is nothing to free; on failure module stays null.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(*reinterpret_cast<void**>(static_cast<IPropertyPage*>(this))),
                     &module);
  return module;
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
  if (pPageSite) {
    // A site must be cleared with null before another is set, which keeps one Release for each
    // AddRef.
    if (m_pPageSite) return E_UNEXPECTED;
    m_pPageSite = pPageSite;
    m_pPageSite->AddRef();
  } else {
    if (!m_pPageSite) return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
  }
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
  if (cObjects == 1) {
    if (!ppUnk || !*ppUnk) return E_POINTER;
    if (m_bObjectSet) return E_UNEXPECTED;
    // Set before OnConnect, so the page already counts as connected during the call, and taken
    // back on failure so SetObjects can be tried again.
    m_bObjectSet = TRUE;
    HRESULT hr = OnConnect(*ppUnk);
    if (FAILED(hr)) m_bObjectSet = FALSE;
    return hr;
  }
  if (cObjects == 0) {
    if (!m_bObjectSet) return S_OK;
    m_bObjectSet = FALSE;
    return OnDisconnect();
  }
  return E_UNEXPECTED;  // one object at a time
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, LPCRECT prect, BOOL) {
  if (!prect) return E_POINTER;
  if (m_hwnd) return E_UNEXPECTED;
  HMODULE module = ResourceModule();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(m_DialogId), MAKEINTRESOURCEW(5) /* RT_DIALOG */);
  const void* tmpl = found ? LockResource(LoadResource(module, found)) : nullptr;
  if (!tmpl) return E_FAIL;
  HWND hwnd =
      CreateDialogIndirectParamW(reinterpret_cast<HINSTANCE>(module), static_cast<LPCDLGTEMPLATE>(tmpl),
                                 hwndParent, &CBasePropertyPage::DialogProc, reinterpret_cast<LPARAM>(this));
  if (!hwnd) return E_OUTOFMEMORY;
  // While WM_INITDIALOG runs, m_Dlg is set but m_hwnd is still null. It has to be set before Move
  // and Show below, which check it.
  m_hwnd = hwnd;
  OnActivate();
  Move(prect);
  return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
  if (!m_hwnd) return E_UNEXPECTED;
  OnDeactivate();
  HWND hwnd = m_hwnd;
  m_hwnd = nullptr;
  DestroyWindow(hwnd);
  m_Dlg = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
  if (!pPageInfo) return E_POINTER;
  HMODULE module = ResourceModule();
  WCHAR title[256] = {};
  int n = LoadStringW(reinterpret_cast<HINSTANCE>(module), UINT(m_TitleId), title, 256);
  // LoadStringW returns the length without the terminator: for a title of 5 characters bytes is
  // 12, 10 are copied and copy[5] is the zero. A missing string gives n = 0 and an empty title.
  size_t bytes = (size_t(n > 0 ? n : 0) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, title, bytes - sizeof(WCHAR));
  copy[bytes / sizeof(WCHAR) - 1] = 0;
  // The size of the dialog in pixels: made hidden once to measure it.
  SIZE size{0, 0};
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(m_DialogId), MAKEINTRESOURCEW(5) /* RT_DIALOG */);
  const void* tmpl = found ? LockResource(LoadResource(module, found)) : nullptr;
  // An unshown parent for the probe, since a template with the child style cannot be created
  // without one.
  HWND holder = tmpl ? CreateWindowExW(0, reinterpret_cast<LPCWSTR>(u"Static"), nullptr, WS_POPUP, 0, 0, 1, 1,
                                       nullptr, nullptr, nullptr, nullptr)
                     : nullptr;
  if (holder) {
    // The null dialog procedure keeps the probe away from DialogProc, so measuring leaves m_Dlg
    // alone. If a step here fails, the size stays 0 by 0 and the call still succeeds.
    HWND probe = CreateDialogIndirectParamW(reinterpret_cast<HINSTANCE>(module),
                                            static_cast<LPCDLGTEMPLATE>(tmpl), holder, nullptr, 0);
    if (probe) {
      RECT r{};
      GetWindowRect(probe, &r);
      size = SIZE{r.right - r.left, r.bottom - r.top};
      DestroyWindow(probe);
    }
    DestroyWindow(holder);
  }
  pPageInfo->cb = sizeof(PROPPAGEINFO);
  pPageInfo->pszTitle = copy;
  pPageInfo->size = size;
  pPageInfo->pszDocString = nullptr;
  pPageInfo->pszHelpFile = nullptr;
  pPageInfo->dwHelpContext = 0;
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow) {
  if (!m_hwnd) return E_UNEXPECTED;
  if (nCmdShow != SW_SHOW && nCmdShow != SW_SHOWNORMAL && nCmdShow != SW_HIDE) return E_INVALIDARG;
  ShowWindow(m_hwnd, int(nCmdShow));
  InvalidateRect(m_hwnd, nullptr, TRUE);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT prect) {
  if (!prect) return E_POINTER;
  if (!m_hwnd) return E_UNEXPECTED;
  MoveWindow(m_hwnd, prect->left, prect->top, prect->right - prect->left, prect->bottom - prect->top, TRUE);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Apply() {
  if (!m_bObjectSet || !m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  // A failed apply leaves the page dirty, so the next Apply tries again.
  if (SUCCEEDED(hr)) m_bDirty = FALSE;
  return hr;
}

void CBasePropertyPage::SetDirty() {
  m_bDirty = TRUE;
  if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

INT_PTR CALLBACK CBasePropertyPage::DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  CBasePropertyPage* page = nullptr;
  if (uMsg == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    page = reinterpret_cast<CBasePropertyPage*>(lParam);
    if (!page) return FALSE;
    page->m_Dlg = hwnd;
  } else {
    // Messages that arrive before WM_INITDIALOG find no page stored yet and are left to the
    // default handling.
    page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!page) return FALSE;
  }
  return page->OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}
