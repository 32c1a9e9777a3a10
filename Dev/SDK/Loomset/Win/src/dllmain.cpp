// Library entry: the device library keeps no per-process state of its own.
#include <windows.h>

#include "loomset_trace.h"
#include "tarn/exports.h"

// Internal linkage: the loader notifications below are its only callers.
static BOOL APIENTRY DllMain(HMODULE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      loomset::Trace("DLL being loaded \n");
      break;
    case DLL_PROCESS_DETACH:
      loomset::Trace("DLL being unloaded \n");
      break;
    default:
      break;
  }
  return TRUE;
}

TARN_DLL_ENTRY_POINT(DllMain)
