// Appends "attach"/"detach" to the file named by MODFIXTURE_LOG; declares its
// entry point so that it runs however the module is loaded.
#include <cstdio>
#include <cstdlib>

#include "tarn/exports.h"
#include "windows.h"

extern "C" __declspec(dllexport) BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (const char* log = std::getenv("MODFIXTURE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs(reason == DLL_PROCESS_ATTACH ? "attach\n" : "detach\n", f);
      std::fclose(f);
    }
  }
  return TRUE;
}

TARN_DLL_ENTRY_POINT(DllMain)
