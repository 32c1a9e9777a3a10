// Apartments, class objects through the registry, server modules, task memory.
#include <objbase.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "com_internal.h"

namespace tarn::com {

// Finds and creates in-process COM objects, with a per-thread apartment count, a table of loaded
// server modules and a table of class objects the process registered itself. CoCreateInstance gets
// its factory from CoGetClassObject, which looks among the registered objects first, then reads
// the server's path from the registry and loads it through LoadServer. Both fail on a thread that
// has not called CoInitializeEx. The two tables share one mutex.
std::u16string GuidText(REFGUID guid) {
  OLECHAR text[40];
  StringFromGUID2(guid, text, 40);
  return std::u16string(text);
}

// Asks for the size first, then reads into a buffer one character larger, so an odd byte count
// fits too. The stored text may or may not include its null, so trailing nulls are stripped: 10
// bytes holding 4 characters and a null give a 12-byte buffer, 5 characters read and 4 returned.
std::optional<std::u16string> ReadClassesRootText(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(path.c_str()), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  std::optional<std::u16string> text;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::u16string value(bytes / sizeof(OLECHAR) + 1, u'\0');
    DWORD size = DWORD(value.size() * sizeof(OLECHAR));
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size) ==
        ERROR_SUCCESS) {
      value.resize(size / sizeof(OLECHAR));
      while (!value.empty() && value.back() == u'\0') value.pop_back();
      text = std::move(value);
    }
  }
  RegCloseKey(key);
  return text;
}

}  // namespace tarn::com

namespace {

using tarn::com::GuidText;
using tarn::com::ReadClassesRootText;

// count is the number of successful CoInitializeEx calls not yet undone; model has a meaning only
// while count is above zero.
struct Apartment {
  int count = 0;
  DWORD model = 0;
};
thread_local Apartment tls_apartment;

// Server modules loaded for class objects, one entry (one load reference) per
// module.
struct ServerModule {
  HMODULE module;
  // Null when the module does not export DllCanUnloadNow; CoFreeUnusedLibraries then keeps the
  // module loaded.
  HRESULT(WINAPI* can_unload)();
};
// Guards Modules, RegisteredClasses and next_class_cookie. It is not recursive, so nothing called
// while it is held may come back to a function that takes it.
std::mutex& ModulesLock() {
  static std::mutex lock;
  return lock;
}
std::vector<ServerModule>& Modules() {
  static std::vector<ServerModule> modules;
  return modules;
}

// Class objects registered by the process's own modules.
struct RegisteredClass {
  CLSID clsid;
  IUnknown* object;
  DWORD cookie;
};
std::vector<RegisteredClass>& RegisteredClasses() {
  static std::vector<RegisteredClass> classes;
  return classes;
}
DWORD next_class_cookie = 0;

typedef HRESULT(WINAPI* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(WINAPI* CanUnloadNowFunction)();

HRESULT LoadServer(const std::u16string& path, GetClassObjectFunction* get_class_object) {
  // Loading runs the module's start-up code, which may itself register class objects, so it
  // happens before the lock is taken.
  HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
  if (!module) return CO_E_DLLNOTFOUND;
  auto get = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  if (!get) {
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  std::lock_guard<std::mutex> hold(ModulesLock());
  for (const ServerModule& known : Modules()) {
    if (known.module == module) {
      FreeLibrary(module);  // the table keeps its one reference
      *get_class_object = get;
      return S_OK;
    }
  }
  Modules().push_back({module, reinterpret_cast<CanUnloadNowFunction>(
                                   reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))});
  *get_class_object = get;
  return S_OK;
}

}  // namespace

// The first call on a thread fixes the model until the count is back at zero. S_OK and S_FALSE
// each need a matching CoUninitialize; RPC_E_CHANGED_MODE adds nothing to the count.
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD co_init) {
  DWORD model = co_init & COINIT_APARTMENTTHREADED;
  Apartment& apartment = tls_apartment;
  if (apartment.count > 0) {
    if (apartment.model != model) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.model = model;
  apartment.count = 1;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  if (tls_apartment.count > 0) --tls_apartment.count;
}

HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD cls_context, COSERVERINFO*, REFIID riid,
                                LPVOID* object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (tls_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (!(cls_context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  IUnknown* registered = nullptr;
  {
    std::lock_guard<std::mutex> hold(ModulesLock());
    for (const RegisteredClass& entry : RegisteredClasses()) {
      if (entry.clsid == clsid) {
        registered = entry.object;
        // Taken under the lock, so a CoRevokeClassObject on another thread cannot drop the last
        // reference before the object is used.
        registered->AddRef();
        break;
      }
    }
  }
  if (registered) {
    HRESULT hr = registered->QueryInterface(riid, object);
    registered->Release();
    return hr;
  }
  std::optional<std::u16string> path =
      ReadClassesRootText(u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32");
  if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
  GetClassObjectFunction get = nullptr;
  HRESULT hr = LoadServer(*path, &get);
  if (FAILED(hr)) return hr;
  return get(clsid, riid, object);
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD cls_context, REFIID riid,
                                LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An aggregated object hands its outer object only its own IUnknown.
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr =
      CoGetClassObject(clsid, cls_context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, object);
  factory->Release();
  return hr;
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN object, DWORD cls_context, DWORD,
                                     LPDWORD cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  *cookie = 0;
  if (!(cls_context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(ModulesLock());
  DWORD next = ++next_class_cookie;
  // Zero is never handed out as a cookie: after 0xFFFFFFFF the counter wraps to 0 and steps on to
  // 1.
  if (next == 0) next = ++next_class_cookie;
  object->AddRef();
  RegisteredClasses().push_back({clsid, object, next});
  *cookie = next;
  return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> hold(ModulesLock());
    auto& classes = RegisteredClasses();
    for (auto it = classes.begin(); it != classes.end(); ++it) {
      if (it->cookie == cookie) {
        object = it->object;
        classes.erase(it);
        break;
      }
    }
  }
  if (!object) return E_INVALIDARG;
  // Done outside the lock, as this may be the last reference and the object's destructor may call
  // back into these functions.
  object->Release();
  return S_OK;
}

void WINAPI CoFreeUnusedLibraries(void) {
  std::vector<HMODULE> idle;
  {
    std::lock_guard<std::mutex> hold(ModulesLock());
    auto& modules = Modules();
    for (auto it = modules.begin(); it != modules.end();) {
      if (it->can_unload && it->can_unload() == S_OK) {
        idle.push_back(it->module);
        it = modules.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed outside the lock, so a module's unload code can call functions that take it, such as
  // CoRevokeClassObject.
  for (HMODULE module : idle) FreeLibrary(module);
}

// Zero is raised to one byte because malloc(0) may return null, which callers would take for a
// lack of memory.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T size) { return std::realloc(block, size ? size : 1); }
void WINAPI CoTaskMemFree(LPVOID block) { std::free(block); }

HRESULT WINAPI CLSIDFromProgID(LPCOLESTR prog_id, LPCLSID clsid) {
  if (!prog_id || !clsid) return E_INVALIDARG;
  std::optional<std::u16string> text = ReadClassesRootText(std::u16string(prog_id) + u"\\CLSID");
  if (!text || !tarn::com::ParseGuidText(text->c_str(), clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  if (tarn::com::ParseGuidText(text, clsid)) return S_OK;
  // Text that starts with a brace is tried only as a GUID; anything else is looked up as a ProgID.
  // *clsid stays unwritten when both fail.
  if (text[0] != u'{' && SUCCEEDED(CLSIDFromProgID(text, clsid))) return S_OK;
  return CO_E_CLASSSTRING;
}

// The caller releases the returned text with CoTaskMemFree; *prog_id is null on failure.
HRESULT WINAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id) {
  if (!prog_id) return E_INVALIDARG;
  *prog_id = nullptr;
  std::optional<std::u16string> text = ReadClassesRootText(u"CLSID\\" + GuidText(clsid) + u"\\ProgID");
  if (!text) return REGDB_E_CLASSNOTREG;
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text->size() + 1) * sizeof(OLECHAR)));
  if (!copy) return E_OUTOFMEMORY;
  std::char_traits<char16_t>::copy(copy, text->c_str(), text->size() + 1);
  *prog_id = copy;
  return S_OK;
}

HRESULT WINAPI OleRun(LPUNKNOWN object) { return object ? S_OK : E_INVALIDARG; }
