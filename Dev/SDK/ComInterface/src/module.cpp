// The server module: its classes, registry scripts, type library and the
// in-process server entry points.
#include <tarn/exports.h>

#include "loomset_interface.h"

// Connects the two COM classes to the DLL's exported entry points. On process attach DllMain gives
// this module object the class map, the type library id and the resource tables, and the exported
// functions then just forward to it. The tables stand at file scope because the module goes on
// using them after Init returns. Numbers link the parts: a class names its registry script by the
// id under which the resource map lists it.
CComModule _Module;

namespace {

// The registrar puts the DLL's path in place of %MODULE%. NoRemove protects the shared CLSID key
// when the server is unregistered, while ForceRemove clears the class's own key before writing it.
// The GUIDs are plain text here, so they must be kept equal to the CLSID and LIBID constants by
// hand.
const char kInterfaceScript[] = R"(
HKCR
{
  LoomsetCom.LoomsetInterface.1 = s 'LoomsetInterface Class'
  {
    CLSID = s '{57E8A91C-726D-4EBD-A967-98195F10D76B}'
  }
  LoomsetCom.LoomsetInterface = s 'LoomsetInterface Class'
  {
    CLSID = s '{57E8A91C-726D-4EBD-A967-98195F10D76B}'
    CurVer = s 'LoomsetCom.LoomsetInterface.1'
  }
  NoRemove CLSID
  {
    ForceRemove {57E8A91C-726D-4EBD-A967-98195F10D76B} = s 'LoomsetInterface Class'
    {
      ProgID = s 'LoomsetCom.LoomsetInterface.1'
      VersionIndependentProgID = s 'LoomsetCom.LoomsetInterface'
      ForceRemove 'Programmable'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      'TypeLib' = s '{2B880DFD-9FB5-4221-A8F9-2635A134116A}'
    }
  }
}
)";

// Same layout with this class's own CLSID and ProgIDs; the TypeLib GUID is shared, since one
// library describes both classes.
const char kGlobalsScript[] = R"(
HKCR
{
  LoomsetCom.LoomsetGlobals.1 = s 'LoomsetGlobals Class'
  {
    CLSID = s '{A5E431F8-1E89-4783-802D-6527704B31F7}'
  }
  LoomsetCom.LoomsetGlobals = s 'LoomsetGlobals Class'
  {
    CLSID = s '{A5E431F8-1E89-4783-802D-6527704B31F7}'
    CurVer = s 'LoomsetCom.LoomsetGlobals.1'
  }
  NoRemove CLSID
  {
    ForceRemove {A5E431F8-1E89-4783-802D-6527704B31F7} = s 'LoomsetGlobals Class'
    {
      ProgID = s 'LoomsetCom.LoomsetGlobals.1'
      VersionIndependentProgID = s 'LoomsetCom.LoomsetGlobals'
      ForceRemove 'Programmable'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      'TypeLib' = s '{2B880DFD-9FB5-4221-A8F9-2635A134116A}'
    }
  }
}
)";

using tarn::com::TypeKind;
// The last number is the interface's method count: 187 for the methods CLoomsetInterface declares,
// 6 for the globals, 0 for a class. Adding a method means raising it.
const tarn::com::TypeDescription kTypes[] = {
    {TypeKind::CoClass, CLSID_LoomsetInterface, "LoomsetInterface", "LoomsetInterface Class",
     tarn::com::kTypeCreatable, 0},
    {TypeKind::Interface, IID_ILoomsetInterface, "ILoomsetInterface", "ILoomsetInterface Interface",
     tarn::com::kTypeDual | tarn::com::kTypeOleAutomation, 187},
    {TypeKind::Interface, IID_ITarnfellEvent, "ITarnfellEvent", "ITestEvent Interface",
     tarn::com::kTypeDual | tarn::com::kTypeOleAutomation, 1},
    {TypeKind::CoClass, CLSID_LoomsetGlobals, "LoomsetGlobals", "LoomsetGlobals Class",
     tarn::com::kTypeCreatable, 0},
    {TypeKind::Interface, IID_ILoomsetGlobals, "ILoomsetGlobals", "ILoomsetGlobals Interface",
     tarn::com::kTypeDual | tarn::com::kTypeOleAutomation | tarn::com::kTypeNonExtensible, 6},
};
const tarn::com::TypeLibrary kTypeLibrary = {
    LIBID_LOOMSETCOMLib, 1, 0, "LOOMSETCOMLib", "LoomsetCom 1.0 Type Library", kTypes, std::size(kTypes)};

BEGIN_RESOURCE_MAP(kResources)
REGISTRY_RESOURCE(101, kInterfaceScript)
REGISTRY_RESOURCE(102, kGlobalsScript)
TYPELIB_RESOURCE(1, kTypeLibrary)
END_RESOURCE_MAP()

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_LoomsetInterface, CLoomsetInterface)
OBJECT_ENTRY(CLSID_LoomsetGlobals, CLoomsetGlobals)
END_OBJECT_MAP()

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    _Module.Init(ObjectMap, instance, &LIBID_LOOMSETCOMLib, kResources);
    // Thread notifications can be turned off because the handler acts on process attach and detach
    // alone.
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    _Module.Term();
  }
  return TRUE;
}
TARN_DLL_ENTRY_POINT(DllMain)

STDAPI DllCanUnloadNow() { return _Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return _Module.GetClassObject(clsid, riid, object);
}

// Registers the type library and runs both registry scripts.
STDAPI DllRegisterServer() { return _Module.RegisterServer(TRUE); }

// TRUE includes the type library, matching what registration added.
STDAPI DllUnregisterServer() { return _Module.UnregisterServer(TRUE); }
