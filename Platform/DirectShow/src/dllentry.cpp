// The entry points of a filter module, built on the module's g_Templates:
// class objects, the unload check and self-registration. Linked into each
// filter module (the DirectShowEntry library), so that each answers for its
// own classes.
#include <streams.h>

#include <string>

#include "com_object.h"

namespace {

// Serves and registers the classes listed in g_Templates. A client's request goes through
// DllGetClassObject, which wraps the matching template in a class factory; the factory then calls
// the template's create function and queries the new object. Server locks counted here and the
// live object count together decide whether the module may unload. Registration walks the same
// table, writing registry keys for each class and a filter mapper entry for those with a setup
// record.
volatile LONG g_cServerLocks = 0;

class CClassFactory : public tarn::ds::SingleInterfaceObject<IClassFactory> {
 public:
  explicit CClassFactory(const CFactoryTemplate* t) : m_pTemplate(t) {}
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An outer object has to receive the inner object's own IUnknown, so aggregation with another
    // interface is refused.
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    CUnknown* object = m_pTemplate->CreateInstance(outer, &hr);
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // The non-delegating calls count on the object itself, where AddRef could go to the outer
    // object. This temporary reference covers the query; releasing it leaves the caller's
    // reference on success, or lets the object go on failure.
    object->NonDelegatingAddRef();
    // A constructor can report failure through hr and still return an object; the query is then
    // skipped and ppv stays null.
    if (SUCCEEDED(hr)) hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&g_cServerLocks);
    } else {
      InterlockedDecrement(&g_cServerLocks);
    }
    return S_OK;
  }

 private:
  const CFactoryTemplate* m_pTemplate;
};

// The classes' init routines run as the module loads and unloads.
struct ModuleInit {
  ModuleInit() {
    for (int i = 0; i < g_cTemplates; ++i) {
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
    }
  }
  ~ModuleInit() {
    for (int i = 0; i < g_cTemplates; ++i) {
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
    }
  }
};
// A static object ties the routines to the module's lifetime: TRUE is passed at construction,
// FALSE at destruction.
ModuleInit module_init;

std::u16string ThisModulePath() {
  HMODULE self = nullptr;
  // Its address lies in the module this code is linked into, so the lookup finds that module and
  // not the host program.
  static const int anchor = 0;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&anchor), &self)) {
    return {};
  }
  WCHAR path[4096];
  // A failure returns 0 and so gives an empty path, which AMovieDllRegisterServer2 turns into
  // E_FAIL.
  DWORD n = GetModuleFileNameW(self, path, 4096);
  return std::u16string(reinterpret_cast<const char16_t*>(path), n);
}

std::u16string Guid(REFGUID guid) {
  // The braced text form has 38 characters and a terminator, so 39 of the 40 are used.
  OLECHAR text[40];
  StringFromGUID2(guid, text, 40);
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

LONG SetText(HKEY key, const char16_t* name, const std::u16string& value) {
  // The byte count includes the terminator: "Both" is stored as (4 + 1) * 2 = 10 bytes. A null
  // name sets the key's default value.
  return RegSetValueExW(key, reinterpret_cast<LPCWSTR>(name), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()), DWORD((value.size() + 1) * 2));
}

HRESULT RegisterServerKeys(const CFactoryTemplate& t, const std::u16string& path) {
  std::u16string key_path = u"CLSID\\" + Guid(*t.m_ClsID);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(key_path.c_str()), 0, nullptr, 0,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return SELFREG_E_CLASS;
  }
  // rc keeps the first error and the later writes are skipped, while each key that was opened is
  // still closed.
  LONG rc =
      SetText(key, nullptr, t.m_Name ? std::u16string(reinterpret_cast<const char16_t*>(t.m_Name)) : u"");
  HKEY server = nullptr;
  if (rc == ERROR_SUCCESS)
    rc = RegCreateKeyExW(key, reinterpret_cast<LPCWSTR>(u"InprocServer32"), 0, nullptr, 0, KEY_WRITE, nullptr,
                         &server, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = SetText(server, nullptr, path);
    if (rc == ERROR_SUCCESS) rc = SetText(server, u"ThreadingModel", u"Both");
    RegCloseKey(server);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// Results are ignored, so removing a class that has no keys is not an error.
void RemoveServerKeys(const CFactoryTemplate& t) {
  std::u16string key_path = u"CLSID\\" + Guid(*t.m_ClsID);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(key_path.c_str()));
  RegDeleteKeyW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(key_path.c_str()));
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  if (!pv) return E_POINTER;
  *pv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    if (g_Templates[i].IsClassID(rClsID)) {
      *pv = static_cast<IClassFactory*>(new CClassFactory(&g_Templates[i]));
      return S_OK;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return g_cServerLocks == 0 && CBaseObject::ObjectsActive() == 0 ? S_OK : S_FALSE; }

// Server keys for every class; filters with a setup record are entered in
// the general filter category through the filter mapper. Unregistering
// removes both.
STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
  std::u16string path = ThisModulePath();
  if (path.empty()) return E_FAIL;
  // This may fail when the thread already has another apartment model; the work goes on in that
  // one. CoUninitialize below must balance successful calls only, S_FALSE included.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  // Without a mapper the loop does not run, even for classes that have no setup record. The first
  // registration failure ends it, and classes entered before that stay registered.
  for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) {
    const CFactoryTemplate& t = g_Templates[i];
    if (bRegister) {
      hr = RegisterServerKeys(t, path);
      const AMOVIESETUP_FILTER* setup = t.m_pAMovieSetup_Filter;
      if (SUCCEEDED(hr) && setup) {
        REGFILTER2 rf2{};
        // Version 1 selects the cPins and rgPins form of the structure.
        rf2.dwVersion = 1;
        rf2.dwMerit = setup->dwMerit;
        rf2.cPins = setup->nPins;
        rf2.rgPins = setup->lpPin;
        hr = mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                    nullptr, &rf2);
      }
    } else {
      if (t.m_pAMovieSetup_Filter) {
        mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *t.m_pAMovieSetup_Filter->clsID);
      }
      RemoveServerKeys(t);
    }
  }
  // The mapper must be released before CoUninitialize ends COM on this thread.
  if (mapper) mapper->Release();
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}
