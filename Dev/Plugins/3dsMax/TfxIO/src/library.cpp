// The library's exports, its entry and its texts.
#include <max/max.h>
#include <windows.h>

#include "resource.h"
#include "tfxio.h"

namespace tfxio {

// Gives 3ds Max the entry points it asks a plug-in for, and the rest of the plug-in its module
// handle and string resources. DllMain stores the handle first; the text functions depend on it
// and yield an empty string or null without it.
ClassDesc* DeviceClassDesc();
ClassDesc* TriggerClassDesc();

namespace {
HINSTANCE g_instance = nullptr;
char g_description[256];
}  // namespace

HINSTANCE ModuleInstance() { return g_instance; }

// Each id has its own buffer, so texts of different ids can be held together; a later call for the
// same id rewrites its buffer.
const char* LoadText(int id) {
  static char texts[8][256];
  if (id < 0 || id >= 8) return "";
  if (!g_instance || LoadStringA(g_instance, UINT(id), texts[id], 256) <= 0) texts[id][0] = 0;
  return texts[id];
}

}  // namespace tfxio

using namespace tfxio;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (g_instance) return FALSE;
    g_instance = instance;
    // The library stays loaded for the life of the process.
    char path[MAX_PATH + 1] = {};
    // Loading itself by path raises the reference count, so a matching FreeLibrary by the host
    // does not unload it.
    if (GetModuleFileNameA(instance, path, MAX_PATH)) LoadLibraryA(path);
  } else if (reason == DLL_PROCESS_DETACH) {
    g_instance = nullptr;
    DestroyCardWrapper();
  }
  return TRUE;
}

extern "C" __declspec(dllexport) const TCHAR* LibDescription() {
  if (!g_instance || LoadStringA(g_instance, IDS_LIBDESCRIPTION, g_description, sizeof g_description) <= 0)
    return nullptr;
  return g_description;
}
extern "C" __declspec(dllexport) int LibNumberClasses() { return 2; }
extern "C" __declspec(dllexport) ClassDesc* LibClassDesc(int index) {
  // Indices 0 and 1 must stay in step with the count in LibNumberClasses.
  switch (index) {
    case 0: return DeviceClassDesc();
    case 1: return TriggerClassDesc();
    default: return nullptr;
  }
}
extern "C" __declspec(dllexport) unsigned long LibVersion() { return VERSION_3DSMAX; }
extern "C" __declspec(dllexport) int CanAutoDefer() { return 0; }
