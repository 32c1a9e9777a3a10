/*
 * Serves one counter class from an in-process COM DLL. DllMain hands the object map, library id
 * and resource map to _Module, and the exported functions then answer from it, so the attach call
 * has to come first. Class objects create CTestCounter, whose methods are reached through the
 * vtable or through the dispatch table. Add also reports the new total to the sinks connected
 * through the connection point.
 */
#include "test_server.h"

#include <atlbase.h>
#include <atlcom.h>
#include <tarn/exports.h>

#include <cstdio>

CComModule _Module;

namespace {

class ATL_NO_VTABLE CTestCounter : public CComObjectRootEx<CComSingleThreadModel>,
                                   public CComCoClass<CTestCounter, &CLSID_TestCounter>,
                                   public IDispatchImpl<CTestCounter, ITestCounter>,
                                   public IConnectionPointContainerImpl<CTestCounter>,
                                   public IConnectionPointImpl<CTestCounter, &IID_ITestCounterEvents> {
 public:
  // 101 must stay the id that kResources gives kCounterScript, or registration finds no script.
  DECLARE_REGISTRY_RESOURCEID(101)

  BEGIN_COM_MAP(CTestCounter)
  COM_INTERFACE_ENTRY(ITestCounter)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestCounter)
  CONNECTION_POINT_ENTRY(IID_ITestCounterEvents)
  END_CONNECTION_POINT_MAP()

  TARN_BEGIN_DISPATCH_TABLE(ITestCounter)
  TARN_DISPATCH_RETVAL(ITestCounter, Add, 1)
  TARN_DISPATCH_METHOD(ITestCounter, Scale, 2)
  TARN_DISPATCH_RETVAL(ITestCounter, Wide, 3)
  TARN_END_DISPATCH_TABLE()

  STDMETHOD(Add)(LONG step, LONG* count) override {
    // Checked before count_ changes, so a failed call neither counts nor notifies.
    if (!count) return E_POINTER;
    count_ += step;
    *count = count_;
    // Sinks run synchronously, before Add returns, and their results are ignored.
    for (auto& [cookie, sink] : m_vec) static_cast<ITestCounterEvents*>(sink)->Changed(count_);
    return S_OK;
  }
  // Both pointers are in/out. The product is truncated toward zero: 7 scaled by 1.5 gives 10 and
  // the text "scaled 10".
  STDMETHOD(Scale)(DOUBLE factor, LONG* value, BSTR* text) override {
    if (!value || !text) return E_POINTER;
    *value = LONG(*value * factor);
    char narrow[32];
    std::snprintf(narrow, sizeof narrow, "scaled %d", int(*value));
    OLECHAR wide[32];
    int k = 0;
    // The text is plain ASCII, so widening char by char is enough. No terminator is copied because
    // SysAllocStringLen takes the length k and adds its own.
    for (; narrow[k]; ++k) wide[k] = OLECHAR(narrow[k]);
    // The caller's old string is released here, so *text must be null or a valid BSTR on entry.
    SysFreeString(*text);
    *text = SysAllocStringLen(wide, UINT(k));
    return S_OK;
  }
  STDMETHOD(Wide)(LONGLONG value, LONGLONG* twice) override {
    if (!twice) return E_POINTER;
    *twice = value * 2;
    return S_OK;
  }

 private:
  LONG count_ = 0;
};

// The class id is spelled out here and must match CLSID_TestCounter. NoRemove keeps the shared
// CLSID key when the server is unregistered.
const char kCounterScript[] = R"(
HKCR
{
  ComTest.Counter.1 = s 'Counter Class'
  {
    CLSID = s '{6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70}'
  }
  ComTest.Counter = s 'Counter Class'
  {
    CLSID = s '{6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70}'
    CurVer = s 'ComTest.Counter.1'
  }
  NoRemove CLSID
  {
    ForceRemove {6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70} = s 'Counter Class'
    {
      ProgID = s 'ComTest.Counter.1'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
    }
  }
}
)";

const tarn::com::TypeDescription kTypes[] = {
    {tarn::com::TypeKind::CoClass, CLSID_TestCounter, "TestCounter", "Counter Class",
     tarn::com::kTypeCreatable, 0},
    {tarn::com::TypeKind::Interface, IID_ITestCounter, "ITestCounter", "ITestCounter Interface",
     tarn::com::kTypeDual | tarn::com::kTypeOleAutomation, 3},
};
const tarn::com::TypeLibrary kTypeLibrary = {LIBID_TestCounterLib,       1,      0, "TestCounterLib",
                                             "Counter 1.0 Type Library", kTypes, 2};

BEGIN_RESOURCE_MAP(kResources)
REGISTRY_RESOURCE(101, kCounterScript)
TYPELIB_RESOURCE(1, kTypeLibrary)
END_RESOURCE_MAP()

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_TestCounter, CTestCounter)
END_OBJECT_MAP()

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) _Module.Init(ObjectMap, instance, &LIBID_TestCounterLib, kResources);
  if (reason == DLL_PROCESS_DETACH) _Module.Term();
  return TRUE;
}
TARN_DLL_ENTRY_POINT(DllMain)

STDAPI DllCanUnloadNow() { return _Module.GetLockCount() == 0 ? S_OK : S_FALSE; }
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return _Module.GetClassObject(clsid, riid, object);
}
// TRUE registers the type library along with the script's keys.
STDAPI DllRegisterServer() { return _Module.RegisterServer(TRUE); }
STDAPI DllUnregisterServer() { return _Module.UnregisterServer(TRUE); }
