// Object counting, reference counting with aggregation.
#include <streams.h>

namespace {
volatile LONG g_cActiveObjects = 0;
}

CBaseObject::CBaseObject(LPCTSTR pName) : m_pName(pName) { InterlockedIncrement(&g_cActiveObjects); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&g_cActiveObjects); }
LONG CBaseObject::ObjectsActive() { return __atomic_load_n(&g_cActiveObjects, __ATOMIC_SEQ_CST); }

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*)
    : CBaseObject(pName), m_pUnknown(pUnk ? pUnk : static_cast<LPUNKNOWN>(&m_inner)) {
  m_inner.self = this;
}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  LONG left = InterlockedDecrement(&m_cRef);
  if (left == 0) {
    // Held at one while the destructor runs, so that anything it does
    // through its own interfaces cannot destroy it a second time.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return ULONG(left > 0 ? left : 1);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}
