// The COM runtime: apartments, class objects found through the registry
// (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32) and the server modules
// loaded for them, task memory and the GUID text forms.
#pragma once

#include <windows.h>

#include "unknwn.h"

typedef enum tagCOINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef struct _COSERVERINFO COSERVERINFO;

// Apartments. A thread enters one with CoInitialize(Ex) (S_OK the first time,
// S_FALSE after; RPC_E_CHANGED_MODE for the other model) and leaves it with
// the matching CoUninitialize. Creating objects needs one.
HRESULT WINAPI CoInitialize(LPVOID reserved);
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init);
void WINAPI CoUninitialize(void);

// Class objects: the server named by HKCR\CLSID\{clsid}\InprocServer32 is
// loaded (once; it stays until CoFreeUnusedLibraries finds it idle) and asked
// through its DllGetClassObject.
HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD cls_context, COSERVERINFO* server, REFIID riid,
                                LPVOID* object);
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD cls_context, REFIID riid,
                                LPVOID* object);
void WINAPI CoFreeUnusedLibraries(void);

// Class objects a module of the process offers without a registry entry (the
// system's own classes, which a platform layer provides). They are found
// before the registry is read, by every thread, until revoked.
typedef enum tagREGCLS {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
} REGCLS;
HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN object, DWORD cls_context, DWORD flags,
                                     LPDWORD cookie);
HRESULT WINAPI CoRevokeClassObject(DWORD cookie);

// Task memory: the allocator shared by every module of the process.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T size);
void WINAPI CoTaskMemFree(LPVOID block);

// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);
HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text);  // CoTaskMemFree the text
HRESULT WINAPI StringFromIID(REFIID iid, LPOLESTR* text);
HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid);
// A class id or ProgID text ("Server.Class.1", through HKCR\<ProgID>\CLSID).
HRESULT WINAPI CLSIDFromProgID(LPCOLESTR prog_id, LPCLSID clsid);
HRESULT WINAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id);

// Runs an object (in-process objects are running once created).
HRESULT WINAPI OleRun(LPUNKNOWN object);
