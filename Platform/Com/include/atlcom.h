// ATL's object model: the object root and COM map, the object wrappers
// (plain, aggregated, contained), creators and the class factory, the coclass,
// IDispatch from a method table, and connection points.
#pragma once

#include <map>

#include "atlbase.h"
#include "tarn/com_dispatch.h"
#include "tarn/stub.h"

#pragma GCC visibility push(hidden)

namespace tarn::com {

// One COM map entry: the interface id and how to reach that interface from
// the object.
struct InterfaceEntry {
  // A null iid ends the table.
  const IID* iid;
  // Must return the adjusted pointer of a COM interface: InternalQueryInterface treats the result
  // as an IUnknown pointer, and a void pointer carries no type that could correct it.
  void* (*cast)(void* object);
};

// The point function returns its pointer uncounted; FindConnectionPoint adds the reference for the
// client.
struct ConnectionPointEntry {
  const IID* iid;
  IConnectionPoint* (*point)(void* object);
};

}  // namespace tarn::com

// State and default hooks shared by the object wrappers. The hooks are not virtual: a class
// replaces one by declaring the same name, and creators find it because they call through the
// concrete type.
class CComObjectRootBase {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void SetVoid(void*) {}
  // These two do nothing by default, so the count is 0 while FinalConstruct runs. In a plain
  // object, a FinalConstruct that takes and drops a reference to itself would go 0, 1, 0 and
  // delete the object, so such a class must hide both and hold the count up meanwhile.
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}

  // The Outer methods need m_pOuterUnknown, which CComContainedObject sets; in a plain object it
  // stays null.
  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** object) {
    return m_pOuterUnknown->QueryInterface(iid, object);
  }

  // IID_IUnknown answers the first entry.
  static HRESULT InternalQueryInterface(void* self, const tarn::com::InterfaceEntry* entries, REFIID iid,
                                        void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    for (const tarn::com::InterfaceEntry* e = entries; e->iid; ++e) {
      // Answering IUnknown from the first entry gives clients the same pointer each time, which
      // COM uses to tell whether two interfaces belong to one object.
      if (*e->iid == iid || (iid == IID_IUnknown && e == entries)) {
        IUnknown* unknown = static_cast<IUnknown*>(e->cast(self));
        // The call is virtual, so it counts on whatever wraps the class: the object itself, or the
        // outer object when aggregated.
        unknown->AddRef();
        *object = unknown;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

  // Starts at 0, not 1: the first successful QueryInterface in a creator makes the first
  // reference.
  LONG m_dwRef = 0;
  // Held without AddRef. The outer object owns the inner one, and a counted reference back would
  // keep both alive forever.
  IUnknown* m_pOuterUnknown = nullptr;
};

// The thread model chooses both the way references are counted and the kind of lock, so a
// single-threaded class pays for neither atomics nor a mutex.
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

 private:
  typename ThreadModel::AutoCriticalSection m_critsec;
};

// Objects of class Base (which declares its COM map).
template <class Base>
class CComObject final : public Base {
 public:
  // The unused parameter lets CComCreator construct any wrapper as T(pv). Each live object adds
  // one to the module's lock count until its destructor.
  explicit CComObject(void* = nullptr) { _Module.Lock(); }
  ~CComObject() {
    // Parks the count far from zero, at -1073741824, so that AddRef and Release pairs made during
    // FinalRelease cannot bring it to 0 again and delete the object twice.
    this->m_dwRef = -(LONG(1) << 30);
    this->FinalRelease();
    _Module.Unlock();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    // The count is kept in a local because the member is gone once the object has deleted itself.
    ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    return this->_InternalQueryInterface(iid, object);
  }
  template <class Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(object));
  }

  // A new object with no reference yet (FinalConstruct has run).
  static HRESULT WINAPI CreateInstance(CComObject<Base>** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* object = new (std::nothrow) CComObject<Base>();
    if (!object) return E_OUTOFMEMORY;
    object->InternalFinalConstructAddRef();
    HRESULT hr = object->FinalConstruct();
    object->InternalFinalConstructRelease();
    if (FAILED(hr)) {
      // No reference exists yet, so the object is deleted directly. The destructor still calls
      // FinalRelease, which therefore has to cope with a FinalConstruct that stopped halfway.
      delete object;
      return hr;
    }
    *out = object;
    return S_OK;
  }
};

// Objects that do not hold the module (class factories).
template <class Base>
class CComObjectNoLock final : public Base {
 public:
  // Leaves the module's lock count alone. The object map keeps its factories cached until Term, so
  // counting them would hold the module locked for as long as they were cached.
  explicit CComObjectNoLock(void* = nullptr) {}
  ~CComObjectNoLock() {
    this->m_dwRef = -(LONG(1) << 30);
    this->FinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    return this->_InternalQueryInterface(iid, object);
  }
};

// The inner part of an aggregated object: its interfaces delegate IUnknown to
// the outer object.
template <class Base>
class CComContainedObject : public Base {
 public:
  // The pointer arrives as void and is cast straight back, so the caller must have passed exactly
  // an IUnknown pointer.
  explicit CComContainedObject(void* outer) { this->m_pOuterUnknown = static_cast<IUnknown*>(outer); }
  STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    return this->OuterQueryInterface(iid, object);
  }
};

// An aggregated object: this IUnknown is the outer object's handle on the
// inner one and the only interface that counts its own references.
template <class Contained>
class CComAggObject final : public IUnknown,
                            public CComObjectRootEx<typename Contained::_ThreadModel::ThreadModelNoCS> {
 public:
  // The wrapper holds the module lock on behalf of the inner object, since CComContainedObject
  // does not take one.
  explicit CComAggObject(void* outer) : m_contained(outer) { _Module.Lock(); }
  ~CComAggObject() {
    this->m_dwRef = -(LONG(1) << 30);
    // Called by hand because the contained object's own destructor does not do it. Members are
    // destroyed after this body, so m_contained is still whole here.
    m_contained.FinalRelease();
    _Module.Unlock();
  }
  // Hides the empty default, so that CComCreator reaches the inner class's FinalConstruct through
  // the wrapper.
  HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // Only this IUnknown belongs to the wrapper. Any other interface comes from the contained
    // object, whose AddRef goes to the outer one: asking here for another supported interface
    // raises the outer count and leaves m_dwRef as it was.
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, object);
  }

  // Lives inside the wrapper, so inner interface pointers are valid just as long as the outer
  // object keeps its reference on the wrapper.
  CComContainedObject<Contained> m_contained;
};

template <class T>
class CComCreator {
 public:
  // Builds any wrapper in a fixed order: construct, SetVoid, FinalConstruct, then QueryInterface
  // for the caller. The parameter pv is the outer object for aggregates and the creator function
  // for class factories.
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    T* created = new (std::nothrow) T(pv);
    if (!created) return E_OUTOFMEMORY;
    // Comes before FinalConstruct, so that step can already use the value.
    created->SetVoid(pv);
    created->InternalFinalConstructAddRef();
    HRESULT hr = created->FinalConstruct();
    created->InternalFinalConstructRelease();
    // Takes the count from 0 to 1, and that reference is the caller's.
    if (SUCCEEDED(hr)) hr = created->QueryInterface(riid, object);
    // After a failure no reference was handed out, so no Release would ever come and the object
    // has to be deleted here.
    if (FAILED(hr)) delete created;
    return hr;
  }
};

// Stands in for a creator where a kind of creation is refused; DECLARE_NOT_AGGREGATABLE uses it
// for requests that bring an outer object.
template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* object) {
    if (object) *object = nullptr;
    return hr;
  }
};

// T1 without an outer object, T2 with one.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* outer, REFIID riid, LPVOID* object) {
    return outer ? T2::CreateInstance(outer, riid, object) : T1::CreateInstance(nullptr, riid, object);
  }
};

// Opens a table that is a function-local static, built once and shared by all objects of the
// class. List first an interface that can serve as the object's identity: both GetUnknown and
// IUnknown requests use entry 0.
#define BEGIN_COM_MAP(x)                                                                 \
 public:                                                                                 \
  typedef x _ComMapClass;                                                                \
  HRESULT _InternalQueryInterface(REFIID iid, void** object) {                           \
    return InternalQueryInterface(this, _GetEntries(), iid, object);                     \
  }                                                                                      \
  IUnknown* GetUnknown() { return static_cast<IUnknown*>(_GetEntries()[0].cast(this)); } \
  static const ::tarn::com::InterfaceEntry* _GetEntries() {                              \
    static const ::tarn::com::InterfaceEntry entries[] = {
// Casts in two steps, from void back to the mapped class and then to the interface, so the
// compiler applies the base offset. The first step is valid because _InternalQueryInterface passes
// its own this pointer.
#define COM_INTERFACE_ENTRY_IID(iid, I) \
  {&iid, [](void* self) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(self)); }},
#define COM_INTERFACE_ENTRY(I) COM_INTERFACE_ENTRY_IID(__uuidof(I), I)
// The interface I reached through the base I2 (I is ambiguous in the object).
#define COM_INTERFACE_ENTRY2(I, I2) \
  {&__uuidof(I),                    \
   [](void* self) -> void* { return static_cast<I*>(static_cast<I2*>(static_cast<_ComMapClass*>(self))); }},
// Ends the table and declares the IUnknown methods pure again, so the class stays abstract and
// must be created through a wrapper. The wrapper's single override then serves every interface
// base.
#define END_COM_MAP()                        \
  { nullptr, nullptr }                       \
  }                                          \
  ;                                          \
  return entries;                            \
  }                                          \
  STDMETHOD_(ULONG, AddRef)() override = 0;  \
  STDMETHOD_(ULONG, Release)() override = 0; \
  STDMETHOD(QueryInterface)(REFIID, void**) override = 0;

// Put in a class derived from CComCoClass, this typedef hides the aggregatable default, and both
// OBJECT_ENTRY and CComCoClass::CreateInstance pick it up by name.
#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>> _CreatorClass;
#define DECLARE_AGGREGATABLE(x) \
 public:                        \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> _CreatorClass;
// The id must be a REGISTRY entry in the resource table given to _Module.Init; before Init, or
// with an unknown id, the call returns E_FAIL.
#define DECLARE_REGISTRY_RESOURCEID(id)                         \
  static HRESULT WINAPI UpdateRegistry(BOOL do_register) {      \
    return _Module.UpdateRegistryFromResource(id, do_register); \
  }
// Reports success, so that RegisterServer goes on to the next class instead of stopping.
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }

// Makes objects through the function pointer that GetClassObject passes as the creator's pv.
// SetVoid hides the root's empty hook and stores it before any client can reach the factory.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  void SetVoid(void* creator) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC>(creator); }

  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregating caller must ask for the inner object's own IUnknown.
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    // The creator decides by outer: null gives a plain object, anything else the aggregated form
    // or a refusal.
    return m_pfnCreateInstance(outer, riid, object);
  }
  // Uses the same counter as live objects, so a TRUE without its matching FALSE keeps the module's
  // count above zero.
  STDMETHOD(LockServer)(BOOL lock) override {
    if (lock) {
      _Module.Lock();
    } else {
      _Module.Unlock();
    }
    return S_OK;
  }

  _ATL_CREATORFUNC m_pfnCreateInstance = nullptr;
};

// The wrapper is the one that does not lock the module, because factories stay cached in the
// object map.
#define DECLARE_CLASSFACTORY() \
  typedef CComCreator<CComObjectNoLock<CComClassFactory>> _ClassFactoryCreatorClass;

// Supplies a class's defaults: the standard factory, aggregation allowed, and its CLSID. T can
// redeclare any of the typedefs, as the lookups go through T.
template <class T, const CLSID* pclsid = &GUID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  template <class Q>
  static HRESULT CreateInstance(IUnknown* outer, Q** object) {
    // Goes straight to the creator, past the class factory and the object map, so it also works
    // for classes that are not listed there.
    return T::_CreatorClass::CreateInstance(outer, __uuidof(Q), reinterpret_cast<void**>(object));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** object) {
    return CreateInstance(nullptr, object);
  }
};

// IDispatch of the dual interface I of T, from T's dispatch table
// (TARN_BEGIN_DISPATCH_TABLE(I) in T). No type information is offered:
// clients bind by name through GetIDsOfNames.
template <class T, class I, const IID* piid = nullptr, const GUID* plibid = nullptr, WORD wMajor = 1,
          WORD wMinor = 0>
class IDispatchImpl : public I {
 public:
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Both name lookup and Invoke work from T's one static table, so the ids returned here are the
    // ones Invoke expects.
    return tarn::com::TableIDsOfNames<I>(T::DispatchTable(), riid, names, count, ids);
  }
  STDMETHOD(Invoke)
  (DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
   UINT* arg_error) override {
    return tarn::com::TableInvoke<I>(T::DispatchTable(), static_cast<I*>(static_cast<T*>(this)), dispid, riid,
                                     flags, params, result, arg_error);
  }
};

// The connection point of the outgoing interface *piid of T. Sinks are kept
// with one reference each, under a cookie unique within the point (never 0).
template <class T, const IID* piid>
class IConnectionPointImpl {
 public:
  // A separate COM identity that lives inside its owner: it answers just its own two interfaces
  // but has no count of its own.
  class Point : public IConnectionPoint {
   public:
    explicit Point(IConnectionPointImpl* owner) : owner_(owner) {}
    STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // Counts on the whole object. The point is a member, so a client holding it must keep the
    // owner alive.
    STDMETHOD_(ULONG, AddRef)() override { return Object()->GetUnknown()->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return Object()->GetUnknown()->Release(); }
    STDMETHOD(GetConnectionInterface)(IID* iid) override {
      if (!iid) return E_POINTER;
      *iid = *piid;
      return S_OK;
    }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) override {
      if (!container) return E_POINTER;
      return Object()->GetUnknown()->QueryInterface(IID_IConnectionPointContainer,
                                                    reinterpret_cast<void**>(container));
    }
    STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override {
      if (!cookie) return E_POINTER;
      *cookie = 0;
      if (!sink) return E_POINTER;
      IUnknown* held = nullptr;
      // Asked for before taking the lock, since the sink is foreign code and may call back. The
      // reference gained here is the one stored in the map.
      if (FAILED(sink->QueryInterface(*piid, reinterpret_cast<void**>(&held))) || !held) {
        return CONNECT_E_CANNOTCONNECT;
      }
      Object()->Lock();
      DWORD next = ++owner_->m_nextCookie;
      // Skips 0 when the counter wraps: after 4294967295 the increment gives 0, and the second one
      // gives 1.
      if (next == 0) next = ++owner_->m_nextCookie;
      owner_->m_vec[next] = held;
      Object()->Unlock();
      *cookie = next;
      return S_OK;
    }
    STDMETHOD(Unadvise)(DWORD cookie) override {
      Object()->Lock();
      auto it = owner_->m_vec.find(cookie);
      IUnknown* held = nullptr;
      if (it != owner_->m_vec.end()) {
        // Unhooked under the lock but released after it, because the sink's Release can run
        // foreign code that might call back into this object.
        held = it->second;
        owner_->m_vec.erase(it);
      }
      Object()->Unlock();
      if (!held) return CONNECT_E_NOCONNECTION;
      held->Release();
      return S_OK;
    }
    STDMETHOD(EnumConnections)(IEnumConnections** connections) override {
      TARN_STUB("IConnectionPoint::EnumConnections");
      if (connections) *connections = nullptr;
      return E_NOTIMPL;
    }

   private:
    // The downcast holds because T derives from the impl class. T must also provide Lock, Unlock
    // and GetUnknown, from its root class and COM map.
    T* Object() { return static_cast<T*>(owner_); }
    IConnectionPointImpl* owner_;
  };

  IConnectionPointImpl() : m_point(this) {}
  // Drops the sinks that were not unadvised. No lock is taken, as clients hold no more references
  // by now.
  ~IConnectionPointImpl() {
    for (auto& [cookie, sink] : m_vec) sink->Release();
  }
  IConnectionPoint* ConnectionPoint() { return &m_point; }

  // Changed under the object's Lock, so code in T that walks it to fire events needs the same lock
  // while reading.
  std::map<DWORD, IUnknown*> m_vec;  // cookie -> sink, as *piid
  DWORD m_nextCookie = 0;

 private:
  Point m_point;
};

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** points) override {
    TARN_STUB("IConnectionPointContainer::EnumConnectionPoints");
    if (points) *points = nullptr;
    return E_NOTIMPL;
  }
  // Searches the class's connection point map by interface id. The reference added for the caller
  // lands on the owning object.
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    for (const tarn::com::ConnectionPointEntry* e = T::GetConnMap(); e->iid; ++e) {
      if (*e->iid == riid) {
        *point = e->point(static_cast<T*>(this));
        (*point)->AddRef();
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
};

// T must use this map when it derives from IConnectionPointContainerImpl, which finds it as
// T::GetConnMap.
#define BEGIN_CONNECTION_POINT_MAP(x)                            \
  typedef x _atl_conn_classtype;                                 \
  static const ::tarn::com::ConnectionPointEntry* GetConnMap() { \
    static const ::tarn::com::ConnectionPointEntry entries[] = {
// The address of iid is part of the base's type, so the class must derive from
// IConnectionPointImpl with this same IID object; another constant of equal value would name a
// different base.
#define CONNECTION_POINT_ENTRY(iid)                                        \
  {&iid, [](void* self) -> IConnectionPoint* {                             \
     return static_cast<IConnectionPointImpl<_atl_conn_classtype, &iid>*>( \
                static_cast<_atl_conn_classtype*>(self))                   \
         ->ConnectionPoint();                                              \
   }},
#define END_CONNECTION_POINT_MAP() \
  { nullptr, nullptr }             \
  }                                \
  ;                                \
  return entries;                  \
  }

#pragma GCC visibility pop
