// The ATL pieces servers and clients are written with: smart pointers, BSTR
// and VARIANT holders, thread models and the module object (class objects,
// lock count, self-registration from the module's registry scripts and type
// library). Everything here is compiled into each module that uses it, as a
// static library would be: a server declares its one module object
//
//   CComModule _Module;
//
// and passes its object map and resources to _Module.Init in DllMain.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "ole2.h"
#include "tarn/com_registry.h"

// A server's classes stay inside their module, as they do in a DLL.
#define ATL_NO_VTABLE __attribute__((visibility("hidden")))

// ---------------------------------------------------------------------------
// Smart pointers and holders.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  // Takes a reference of its own, so the caller still owes a Release for the one it came with.
  CComPtr(T* p) : p(p) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& other) : CComPtr(other.p) {}
  // Steals the reference and empties the source, so no count changes and the source's destructor
  // has nothing to release.
  CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~CComPtr() { Release(); }
  CComPtr& operator=(T* other) {
    // The new object is counted before the old one is let go. On self-assignment with a single
    // reference the count goes 1, 2, 1 instead of reaching 0 and destroying the object.
    if (other) other->AddRef();
    Release();
    p = other;
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != &other) {
      Release();
      p = other.p;
      other.p = nullptr;
    }
    return *this;
  }
  operator T*() const { return p; }
  T* operator->() const { return p; }
  T& operator*() const { return *p; }
  // Exposes the raw slot for out-parameters. Nothing is released here, so a held reference must be
  // dropped before a call overwrites the slot.
  T** operator&() { return &p; }
  bool operator!() const { return p == nullptr; }
  void Release() {
    // The member is cleared before the call because Release may destroy the object and run code
    // that comes back to this holder, which must then find it empty.
    T* old = p;
    p = nullptr;
    if (old) old->Release();
  }
  // Adopts a reference the caller already owns, without AddRef. Detach is the reverse: the caller
  // becomes responsible for the release.
  void Attach(T* other) {
    Release();
    p = other;
  }
  T* Detach() {
    T* old = p;
    p = nullptr;
    return old;
  }
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    return p ? p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out)) : E_POINTER;
  }
  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    // The out-pointer below is the member itself, so the old reference has to go before it is
    // overwritten.
    Release();
    return ::CoCreateInstance(clsid, outer, context, __uuidof(T), reinterpret_cast<void**>(&p));
  }
  HRESULT CoCreateInstance(LPCOLESTR prog_id, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    CLSID clsid;
    // A ProgID that cannot be resolved returns before the other overload's Release, so the pointer
    // held so far survives that failure.
    HRESULT hr = CLSIDFromProgID(prog_id, &clsid);
    return FAILED(hr) ? hr : CoCreateInstance(clsid, outer, context);
  }

  T* p = nullptr;
};

template <class T>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  // QueryInterface already counts the pointer it hands back and the base destructor returns that
  // reference, so no AddRef follows.
  CComQIPtr(IUnknown* unknown) {
    if (unknown) unknown->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&this->p));
  }
};

class CComBSTR {
 public:
  CComBSTR() = default;
  CComBSTR(const OLECHAR* text) : m_str(SysAllocString(text)) {}
  CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
  ~CComBSTR() { SysFreeString(m_str); }
  CComBSTR& operator=(const CComBSTR& other) {
    // Without this test, self-assignment would free the string and then copy from the freed
    // memory.
    if (this != &other) {
      SysFreeString(m_str);
      m_str = other.Copy();
    }
    return *this;
  }
  operator BSTR() const { return m_str; }
  BSTR* operator&() { return &m_str; }
  UINT Length() const { return SysStringLen(m_str); }
  // Copies by stored length rather than up to a terminator, so embedded NULs survive: five units
  // with a NUL in the middle stay five units. Null stays null.
  BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
  BSTR Detach() {
    BSTR old = m_str;
    m_str = nullptr;
    return old;
  }
  // Takes ownership of other, which must not be the string already held, since that one is freed
  // first.
  void Attach(BSTR other) {
    SysFreeString(m_str);
    m_str = other;
  }
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }

  BSTR m_str = nullptr;
};

class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  // The number goes into lVal unconverted and type merely labels it, so type must name a payload
  // that can be read from there.
  CComVariant(LONG value, VARTYPE type = VT_I4) {
    VariantInit(this);
    vt = type;
    lVal = value;
  }
  CComVariant(LONGLONG value) {
    VariantInit(this);
    vt = VT_I8;
    llVal = value;
  }
  CComVariant(const OLECHAR* text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(text);
  }
  CComVariant(const VARIANT& other) {
    // VariantCopy clears its destination first, so the raw memory has to be a valid empty variant
    // by then.
    VariantInit(this);
    VariantCopy(this, &other);
  }
  CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const CComVariant& other) {
    VariantCopy(this, &other);
    return *this;
  }
  HRESULT Clear() { return VariantClear(this); }
  // With no source, the value held is converted in place.
  HRESULT ChangeType(VARTYPE type, const VARIANT* source = nullptr) {
    return VariantChangeType(this, source ? source : this, 0, type);
  }
  HRESULT Detach(VARIANT* out) {
    if (!out) return E_POINTER;
    // Clearing reads the old contents, so the caller must pass an initialised VARIANT. The bits
    // are then copied across, and the VariantInit after that makes this holder forget them;
    // otherwise both sides would free the same string or interface.
    VariantClear(out);
    *out = *this;
    VariantInit(this);
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Thread models.
class CComFakeCriticalSection {
 public:
  // Has the same shape as the real lock below, so code written against a thread model can call
  // Lock and Unlock without knowing which one it has.
  void Lock() {}
  void Unlock() {}
};
class CComAutoCriticalSection {
 public:
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

 private:
  // Recursive, so a method holding the lock can call another one that takes it on the same thread.
  std::recursive_mutex lock_;
};

class CComSingleThreadModel {
 public:
  static ULONG Increment(LONG* p) { return ULONG(++*p); }
  static ULONG Decrement(LONG* p) { return ULONG(--*p); }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComSingleThreadModel ThreadModelNoCS;
};
class CComMultiThreadModel {
 public:
  // The result comes from the atomic step itself, not from a second read, so two threads releasing
  // together cannot both see 0. The ordering makes the other threads' earlier writes visible to
  // the one that destroys the object.
  static ULONG Increment(LONG* p) { return ULONG(__atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL)); }
  static ULONG Decrement(LONG* p) { return ULONG(__atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL)); }
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComMultiThreadModel ThreadModelNoCS;
};
// Apartment-threaded servers.
typedef CComSingleThreadModel CComObjectThreadModel;
// Counts the module's locks and the class factories' references, which may be touched from several
// threads even when the objects themselves are single-threaded.
typedef CComMultiThreadModel CComGlobalsThreadModel;

// ---------------------------------------------------------------------------
// The module. It and the object model built on it (atlcom.h) are private to
// each module.
#pragma GCC visibility push(hidden)

typedef HRESULT(WINAPI* _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);

// One creatable class. The loops in CComModule stop at the entry whose pclsid is null, so a map
// must end with END_OBJECT_MAP.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC pfnGetClassObject;  // makes the class factory, given pfnCreateInstance
  _ATL_CREATORFUNC pfnCreateInstance;
  // Factory cached by GetClassObject, holding one reference until Term. It is written at run time,
  // which is why the map is not const.
  IUnknown* pCF;
};

// A module resource: registry scripts ("REGISTRY", the script text) and the
// type library ("TYPELIB", a tarn::com::TypeLibrary).
struct _ATL_RESOURCE_ENTRY {
  UINT id;
  const char* type;
  const void* data;
};

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
// Stores the address of clsid, so that must be an object that outlives the map. The class has to
// supply UpdateRegistry and both creator typedefs.
#define OBJECT_ENTRY(clsid, class)                                                    \
  {&clsid, class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance, \
   class ::_CreatorClass::CreateInstance, nullptr},
#define END_OBJECT_MAP()                          \
  { nullptr, nullptr, nullptr, nullptr, nullptr } \
  }                                               \
  ;
#define BEGIN_RESOURCE_MAP(x) static const _ATL_RESOURCE_ENTRY x[] = {
#define REGISTRY_RESOURCE(id, text) {id, "REGISTRY", text},
#define TYPELIB_RESOURCE(id, library) {id, "TYPELIB", &library},
// The null type marks the end of the table, not the id of 0.
#define END_RESOURCE_MAP() \
  { 0, nullptr, nullptr }  \
  }                        \
  ;

class CComModule {
 public:
  // Keeps the two table pointers without copying, so the tables must live as long as the module is
  // used. The library id is copied.
  HRESULT Init(_ATL_OBJMAP_ENTRY* map, HINSTANCE instance, const GUID* libid = nullptr,
               const _ATL_RESOURCE_ENTRY* resources = nullptr) {
    m_pObjMap = map;
    m_hInst = instance;
    m_libid = libid ? *libid : GUID_NULL;
    m_pResources = resources;
    return S_OK;
  }
  // Gives back the cached factories. Each slot is nulled, so a second call releases nothing twice
  // and a later GetClassObject would build a new factory.
  void Term() {
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
      if (e->pCF) e->pCF->Release();
      e->pCF = nullptr;
    }
  }
  HINSTANCE GetModuleInstance() const { return m_hInst; }
  LONG Lock() { return LONG(CComGlobalsThreadModel::Increment(&m_nLockCnt)); }
  LONG Unlock() { return LONG(CComGlobalsThreadModel::Decrement(&m_nLockCnt)); }
  LONG GetLockCount() const { return __atomic_load_n(&m_nLockCnt, __ATOMIC_ACQUIRE); }

  // Builds a class's factory on first request and reuses it afterwards. The mutex covers both the
  // test and the creation, so two first callers cannot each make one. The cache holds the first
  // reference; the QueryInterface at the end adds the client's, giving 2 after the first
  // successful call.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard<std::mutex> hold(m_csObjMap);
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
      if (*e->pclsid != clsid) continue;
      if (!e->pCF) {
        HRESULT hr = e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), IID_IUnknown,
                                          reinterpret_cast<void**>(&e->pCF));
        // The creator left pCF null when it failed, so the next request tries again.
        if (FAILED(hr)) return hr;
      }
      return e->pCF->QueryInterface(riid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  }

  // Stops at the first class that fails and leaves the earlier ones registered. A clsid that
  // matches no entry is not an error.
  HRESULT RegisterServer(BOOL register_typelib = FALSE, const CLSID* clsid = nullptr) {
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
      if (clsid && *clsid != *e->pclsid) continue;
      HRESULT hr = e->pfnUpdateRegistry(TRUE);
      if (FAILED(hr)) return hr;
    }
    if (register_typelib) {
      const tarn::com::TypeLibrary* library = TypeLibraryResource();
      if (!library) return TYPE_E_LIBNOTREGISTERED;
      return tarn::com::RegisterTypeLibrary(*library, ModulePath().c_str());
    }
    return S_OK;
  }
  // Unlike registration, carries on past a class that fails and still returns S_OK, so one bad
  // entry does not keep the others registered.
  HRESULT UnregisterServer(BOOL unregister_typelib = FALSE, const CLSID* clsid = nullptr) {
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
      if (clsid && *clsid != *e->pclsid) continue;
      e->pfnUpdateRegistry(FALSE);
    }
    if (unregister_typelib) {
      if (const tarn::com::TypeLibrary* library = TypeLibraryResource())
        tarn::com::UnregisterTypeLibrary(*library);
    }
    return S_OK;
  }

  // Runs the registry script kept as resource `id`, with %MODULE% the
  // module's path.
  HRESULT UpdateRegistryFromResource(UINT id, BOOL do_register,
                                     const tarn::com::Replacements* extra = nullptr) {
    const char* script = static_cast<const char*>(Resource(id, "REGISTRY"));
    if (!script) return E_FAIL;
    // The caller's extra replacements are appended after MODULE.
    tarn::com::Replacements replacements = {{"MODULE", ModulePath()}};
    if (extra) replacements.insert(replacements.end(), extra->begin(), extra->end());
    return tarn::com::RunRegistryScript(script, do_register != FALSE, replacements);
  }

  // Matches id and type together, so a script and the type library may both use id 1. Returns null
  // when nothing matches or no resource table was given to Init.
  const void* Resource(UINT id, const char* type) const {
    for (const _ATL_RESOURCE_ENTRY* r = m_pResources; r && r->type; ++r) {
      if (r->id == id &&
          std::char_traits<char>::compare(r->type, type, std::char_traits<char>::length(type) + 1) == 0) {
        return r->data;
      }
    }
    return nullptr;
  }
  // The type library has to be listed under id 1 to be found.
  const tarn::com::TypeLibrary* TypeLibraryResource() const {
    return static_cast<const tarn::com::TypeLibrary*>(Resource(1, "TYPELIB"));
  }
  std::string ModulePath() const {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(m_hInst, path, DWORD(sizeof path));
    return std::string(path, n);
  }

  _ATL_OBJMAP_ENTRY* m_pObjMap = nullptr;
  HINSTANCE m_hInst = nullptr;
  GUID m_libid = {};
  const _ATL_RESOURCE_ENTRY* m_pResources = nullptr;
  LONG m_nLockCnt = 0;
  // Guards the pCF slots while GetClassObject fills and reads them.
  std::mutex m_csObjMap;
};

// The module object of the module that includes this header.
extern CComModule _Module;

#pragma GCC visibility pop
