// The COM runtime: class objects through the registry, apartments,
// aggregation, connection points and registration.
#include <atlbase.h>
#include <comdef.h>
#include <gtest/gtest.h>
#include <ole2.h>

#include <string>

#include "server/test_server.h"

namespace {

// Drives the COM runtime end to end through a real server DLL that is registered, used and
// unregistered around each fixture test. Tests based on ComRuntime get the loaded module and an
// initialised apartment; the ComApartment tests have neither and call CoInitialize themselves.
// LocalFactory, Outer and Sink are small objects on the stack whose public counters let a test see
// exactly which references the runtime takes and returns. The registry is shared state, so keys
// that a test adds by hand are deleted at its end.
std::u16string Text(const char* narrow) {
  return std::u16string(narrow, narrow + std::char_traits<char>::length(narrow));
}

bool KeyExists(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Reads a string value, the default one when name is null. Failures come back as bracketed markers
// instead of an error, so a failed comparison says whether the key or only the value was missing.
std::string DefaultValue(const char* path, const char* name = nullptr) {
  char data[1024];
  DWORD size = sizeof data;
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  LONG error = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) return "<no value>";
  return std::string(data);
}

// The shape shared by the server's exports that take no arguments: registering, unregistering and
// asking whether it can unload.
typedef HRESULT(WINAPI* ServerFunction)();

// The test server, registered (and unregistered at the end) as regsvr32 does.
class ComRuntime : public ::testing::Test {
 protected:
  // Registration comes before any object is created, because the tests find the class through the
  // keys it writes.
  void SetUp() override {
    module_ = LoadLibraryA("ComTestServer.dll");
    ASSERT_NE(module_, nullptr);
    // The cast passes through void* because GetProcAddress returns a pointer of an unrelated
    // function type.
    auto reg = reinterpret_cast<ServerFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // S_OK rather than S_FALSE shows that no earlier test left this thread initialised.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  // Runs after the test body's local smart pointers are gone. The module is freed last, since
  // unregistering still calls into it.
  void TearDown() override {
    CoUninitialize();
    // Null when loading failed in SetUp, as the teardown runs even then.
    if (module_) {
      auto unreg = reinterpret_cast<ServerFunction>(
          reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
      if (unreg) unreg();
      FreeLibrary(module_);
    }
  }
  // Holds one load reference to the server for the whole test, so its exports stay callable.
  HMODULE module_ = nullptr;
};

TEST_F(ComRuntime, CreatesByProgIdThroughTheRegistryAndCallsEarlyBound) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(Text("ComTest.Counter").c_str(), &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestCounter);
  CComPtr<ITestCounter> counter;
  ASSERT_EQ(counter.CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  LONG count = 0;
  EXPECT_EQ(counter->Add(5, &count), S_OK);
  EXPECT_EQ(counter->Add(2, &count), S_OK);
  // 5 + 2: the object keeps its count between calls.
  EXPECT_EQ(count, 7);
  // Every interface of the object answers the same IUnknown.
  CComPtr<IUnknown> a;
  CComPtr<IUnknown> b;
  ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(counter.QueryInterface(&dispatch), S_OK);
  ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  // COM compares objects by their IUnknown pointer, so two routes to it must give the same
  // address.
  EXPECT_EQ(a.p, b.p);
  CComPtr<IClassFactory> none;
  // IClassFactory belongs to the class object, not to the counter, which makes it a suitable
  // interface to be refused.
  EXPECT_EQ(counter.QueryInterface(&none), E_NOINTERFACE);
}

// Calls the counter as a script engine would: look up the name, then Invoke with variants that
// refer to the caller's variables.
TEST_F(ComRuntime, LateBoundCallsWriteBackThroughScriptVariables) {
  CComPtr<IDispatch> object;
  ASSERT_EQ(object.CoCreateInstance(Text("ComTest.Counter").c_str()), S_OK);
  // Held in a writable string because GetIDsOfNames takes non-const pointers.
  std::u16string name = u"scale";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);

  VARIANT value;  // a script variable holding 21
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 21;
  VARIANT text;  // a script variable never assigned
  VariantInit(&text);
  // The factor 2.0 is therefore the first parameter, value the second and text the third.
  VARIANT args[3];  // last argument first
  VariantInit(&args[0]);
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &text;
  VariantInit(&args[1]);
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &value;
  VariantInit(&args[2]);
  args[2].vt = VT_R8;
  args[2].dblVal = 2.0;
  // The fields are the arguments, the ids of named arguments, the argument count and the named
  // count.
  DISPPARAMS params = {args, nullptr, 3, 0};
  ASSERT_EQ(object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  // The type must survive the write-back: 21 * 2 is stored as a VT_I4 again, not as the double
  // that the factor was.
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 42);
  ASSERT_EQ(text.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(text.bstrVal), u"scaled 42");
  // The string written into the variable now belongs to the caller.
  VariantClear(&text);

  // A 64-bit argument and [out, retval] result.
  VARIANT wide;
  VariantInit(&wide);
  wide.vt = VT_I8;
  // A value of 2^40 does not fit in 32 bits, so any narrowing on the way in or out would spoil the
  // doubled result.
  wide.llVal = 1LL << 40;
  DISPPARAMS one = {&wide, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(object->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I8);
  EXPECT_EQ(result.llVal, 1LL << 41);
  // Named arguments and property puts are not offered.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS named = {&wide, &put, 1, 1};
  EXPECT_EQ(object->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &named, &result, nullptr, nullptr),
            DISP_E_NONAMEDARGS);
  // The same member is asked for as a property put, which must not fall back to calling the
  // method.
  EXPECT_EQ(object->Invoke(3, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &one, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

// Defines ITestCounterPtr, the smart pointer used in the next test.
_COM_SMARTPTR_TYPEDEF(ITestCounter, __uuidof(ITestCounter));

// Separates the two styles of reporting: CreateInstance returns its HRESULT, while the constructor
// and operator-> throw _com_error.
TEST_F(ComRuntime, CompilerSupportPointersRaiseFailuresAsComErrors) {
  ITestCounterPtr counter;
  ASSERT_EQ(counter.CreateInstance(Text("ComTest.Counter").c_str()), S_OK);
  LONG count = 0;
  EXPECT_EQ(counter->Add(3, &count), S_OK);
  // Constructing from another interface type calls QueryInterface and takes its own reference.
  IDispatchPtr dispatch(counter.GetInterfacePtr());  // queried
  EXPECT_TRUE(bool(dispatch));
  ITestCounterPtr empty;
  EXPECT_EQ(empty.CreateInstance(Text("ComTest.Nothing").c_str()), CO_E_CLASSSTRING);
  try {
    // The pointer is null after the failed CreateInstance, so operator-> has to throw before any
    // call is made.
    empty->Add(1, &count);
    // Reached only if nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "no _com_error";
  } catch (const _com_error& error) {
    EXPECT_EQ(error.Error(), E_POINTER);
  }
  try {
    ITestCounterPtr missing(TARN_GUID("00000000-1111-2222-3333-444444444444"));
    ADD_FAILURE() << "no _com_error";
  } catch (const _com_error& error) {
    EXPECT_EQ(error.Error(), REGDB_E_CLASSNOTREG);
  }
  _bstr_t text("caf\xc3\xa9");
  // The input is five bytes, but its last two encode one character, so four UTF-16 units result.
  EXPECT_EQ(text.length(), 4u);
  EXPECT_EQ(text.narrow(), "caf\xc3\xa9");
}

TEST_F(ComRuntime, ClassResolutionFailuresAreReported) {
  CComPtr<IUnknown> object;
  const GUID unknown = TARN_GUID("00000000-1111-2222-3333-444444444444");
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  // A failed creation must leave the output pointer null.
  EXPECT_EQ(object.p, nullptr);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(Text("ComTest.Nothing").c_str(), &clsid), CO_E_CLASSSTRING);

  // A registered class whose server file is gone.
  HKEY key = nullptr;
  // Written by hand so that the class is known but its server cannot be loaded, which must be told
  // apart from an unknown class.
  ASSERT_EQ(
      RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", &key),
      ERROR_SUCCESS);
  const char missing[] = "C:\\nowhere\\Missing.dll";
  // sizeof counts the terminator, which REG_SZ data should include.
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing), sizeof missing);
  RegCloseKey(key);
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_DLLNOTFOUND);
  RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}");
}

// A class object offered by a module of the process, with no registry entry.
class LocalFactory : public IClassFactory {
 public:
  // Follows the COM contract: success adds a reference for the caller, and failure nulls the
  // output.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Does not delete at zero, since the object lives on the test's stack.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** object) override {
    // Lets the test prove that activation reached this factory.
    ++created;
    return QueryInterface(riid, object);  // stands in for a new object
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  // Starts at 1 for the test's own hold, so a return to 1 means that the runtime has let go of
  // everything.
  ULONG refs = 1;
  int created = 0;
};

// The class id has no registry entry, so creation can succeed only through the factory registered
// here.
TEST(ComApartment, ClassObjectsRegisteredInProcessAreFoundBeforeTheRegistry) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  const CLSID clsid = TARN_GUID("0A0B0C0D-1111-2222-3333-444444444444");
  LocalFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  IUnknown* object = nullptr;
  ASSERT_EQ(
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
      S_OK);
  EXPECT_EQ(factory.created, 1);
  // This is a reference on the factory itself, as CreateInstance hands out the factory; it must go
  // before the count is checked.
  object->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);
  // The cookie is spent after the first revoke.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  // With the factory revoked, the lookup falls through to the registry and finds nothing.
  EXPECT_EQ(
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
      REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

// Stands outside the fixture because the fixture would already have initialised the thread.
TEST(ComApartment, CreatingNeedsAnApartmentAndModelsDoNotMix) {
  CComPtr<IUnknown> object;
  // The class is not registered by this test either, yet the missing apartment is the error
  // reported.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE means already initialised in the same mode. It still counts as a success and needs its
  // own CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  // Two calls balance the two successes; the refused change of mode adds nothing to undo.
  CoUninitialize();
  CoUninitialize();
}

// An outer object that aggregates the counter: the inner object's interfaces
// count references on the outer one and answer its IUnknown.
class Outer : public IUnknown {
 public:
  // Answers IUnknown itself and passes other requests to the inner object, so inner has to be set
  // before anything else is queried.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, object);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  ULONG refs = 1;
  // The reference obtained at creation. The test releases it by hand, as Outer has no cleanup of
  // its own.
  IUnknown* inner = nullptr;
};

TEST_F(ComRuntime, AggregatedObjectDelegatesItsIdentityToTheOuterObject) {
  Outer outer;
  ITestCounter* wrong = nullptr;
  // An aggregated object may only be created through IUnknown, because the outer object needs the
  // inner one's private IUnknown to control it.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&wrong)),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  // A reference in that direction would form a cycle that keeps both objects alive.
  EXPECT_EQ(outer.refs, 1u);  // the inner object does not hold its outer object

  ITestCounter* counter = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the counter's reference is counted on the outer object
  IUnknown* identity = nullptr;
  ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // Asking the inner interface for IUnknown leads back to the outer object, so a client sees one
  // identity.
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  // Both releases land on the outer object and bring its count from 3 back to 1.
  identity->Release();
  counter->Release();
  EXPECT_EQ(outer.refs, 1u);
  // Zero shows that no other reference to the inner object was left over.
  EXPECT_EQ(outer.inner->Release(), 0u);
}

// An event receiver that remembers the last count it was told. It lives on the stack, so Release
// only counts and does not delete.
class Sink : public ITestCounterEvents {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ITestCounterEvents) {
      *object = static_cast<ITestCounterEvents*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Changed)(LONG count) override {
    last = count;
    return S_OK;
  }
  ULONG refs = 1;
  LONG last = 0;
};

// Follows two sinks through connecting, events and disconnecting, with their reference counts
// showing what the connection point holds.
TEST_F(ComRuntime, ConnectionPointKeepsSinksByCookie) {
  CComPtr<ITestCounter> counter;
  ASSERT_EQ(counter.CoCreateInstance(CLSID_TestCounter), S_OK);
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(counter.QueryInterface(&container), S_OK);
  CComPtr<IConnectionPoint> point;
  // The counter offers IDispatch as an incoming interface, which does not make it a source of
  // events for it.
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_ITestCounterEvents, &point), S_OK);

  Sink first;
  Sink second;
  DWORD cookie1 = 0;
  DWORD cookie2 = 0;
  ASSERT_EQ(point->Advise(&first, &cookie1), S_OK);
  ASSERT_EQ(point->Advise(&second, &cookie2), S_OK);
  EXPECT_NE(cookie1, 0u);
  EXPECT_NE(cookie1, cookie2);
  // One reference is the test's own and the other is held by the connection point until Unadvise.
  EXPECT_EQ(first.refs, 2u);
  LONG count = 0;
  counter->Add(3, &count);
  // Read straight after Add returns, so the event must be delivered during the call.
  EXPECT_EQ(first.last, 3);
  EXPECT_EQ(second.last, 3);

  EXPECT_EQ(point->Unadvise(cookie1), S_OK);
  EXPECT_EQ(point->Unadvise(cookie1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(first.refs, 1u);
  counter->Add(1, &count);
  // The disconnected sink keeps its old 3 while the other one receives 3 + 1 = 4.
  EXPECT_EQ(first.last, 3);
  EXPECT_EQ(second.last, 4);

  // A sink without the outgoing interface is refused.
  CComPtr<IUnknown> not_a_sink;
  // The counter's own IUnknown serves as an object that does not implement the event interface.
  counter.QueryInterface(&not_a_sink);
  // Set to a nonzero value so that the reset by the failing Advise can be seen.
  DWORD cookie3 = 7;
  EXPECT_EQ(point->Advise(not_a_sink, &cookie3), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie3, 0u);

  // Releasing the object releases the sinks still advised.
  point.Release();
  // Released explicitly because locals are destroyed in reverse order: the sinks would go out of
  // scope before the counter that still refers to second.
  container.Release();
  not_a_sink.Release();
  counter.Release();
  EXPECT_EQ(second.refs, 1u);
}

// Checks the two things that keep the server loaded: live objects and LockServer calls.
TEST_F(ComRuntime, ServerUnloadsOnlyWhenNoObjectIsLeft) {
  auto can_unload =
      reinterpret_cast<ServerFunction>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
  ASSERT_NE(can_unload, nullptr);
  CComPtr<ITestCounter> counter;
  ASSERT_EQ(counter.CoCreateInstance(CLSID_TestCounter), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  counter.Release();
  EXPECT_EQ(can_unload(), S_OK);
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(TRUE);
  EXPECT_EQ(can_unload(), S_FALSE);
  factory->LockServer(FALSE);
  // The factory pointer is still held here, so a reference to the class object alone does not keep
  // the server from unloading.
  EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(ComRuntime, RegistrationWritesTheScriptAndTypeLibraryAndRemovalTakesThemAway) {
  EXPECT_EQ(DefaultValue("ComTest.Counter.1\\CLSID"), "{6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70}");
  EXPECT_EQ(DefaultValue("ComTest.Counter\\CurVer"), "ComTest.Counter.1");
  const char* server = "CLSID\\{6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70}\\InprocServer32";
  // Looks for part of the name only, as the registered path depends on where the DLL was loaded
  // from.
  EXPECT_NE(DefaultValue(server).find("ComTestServer"), std::string::npos);
  EXPECT_EQ(DefaultValue(server, "ThreadingModel"), "Apartment");
  EXPECT_EQ(DefaultValue("TypeLib\\{6C1D2E43-8B5A-4F0E-9D7A-2B3C4D5E6F70}\\1.0"), "Counter 1.0 Type Library");
  EXPECT_EQ(DefaultValue("Interface\\{6C1D2E41-8B5A-4F0E-9D7A-2B3C4D5E6F70}\\TypeLib"),
            "{6C1D2E43-8B5A-4F0E-9D7A-2B3C4D5E6F70}");

  // Something of another program's under the kept CLSID key stays.
  HKEY key = nullptr;
  // Stands for another program's class, to show that removal takes the server's own entries and
  // not the shared CLSID key.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}", &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  auto unreg = reinterpret_cast<ServerFunction>(
      reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
  // Unregisters early to inspect the result. TearDown does it once more and ignores what that
  // second call returns.
  ASSERT_EQ(unreg(), S_OK);
  for (const char* gone :
       {"ComTest.Counter.1", "ComTest.Counter", "CLSID\\{6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70}",
        "TypeLib\\{6C1D2E43-8B5A-4F0E-9D7A-2B3C4D5E6F70}",
        "Interface\\{6C1D2E41-8B5A-4F0E-9D7A-2B3C4D5E6F70}"}) {
    EXPECT_FALSE(KeyExists(gone)) << gone;
  }
  EXPECT_TRUE(KeyExists("CLSID\\{11111111-2222-3333-4444-555555555555}"));
  // The foreign key was added by this test, so unregistering does not remove it.
  RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}");
}

}  // namespace
