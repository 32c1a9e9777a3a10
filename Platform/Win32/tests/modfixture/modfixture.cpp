// Exports a plain name, a decorated stdcall name whose plain name is not a
// symbol, a function reachable only by ordinal, and a DllMain that appends
// "attach"/"detach" to the file named by MODFIXTURE_LOG.
#include <cstdio>
#include <cstdlib>

#include "tarn/exports.h"
#include "windows.h"

extern "C" __declspec(dllexport) int WINAPI FixtureAdd(int a, int b) { return a + b; }

// Reached as "_FixtureScale@8" through the decorated-name fallback.
extern "C" __declspec(dllexport) int WINAPI FixtureScale(int a, int b) { return a * b; }

namespace {
int GetDeckHandle(int x) { return 1000 + x; }
int ByOrdinalOnly(int x) { return x * 3; }
}  // namespace

// Loads another module from inside this one: the search starts in this
// module's folder.
extern "C" __declspec(dllexport) HMODULE FixtureLoad(const char* name) {
  HMODULE m = LoadLibraryA(name);
  asm volatile("");  // a real call, not a tail jump: the return address must lie in this module
  return m;
}

extern "C" __declspec(dllexport) BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (const char* log = std::getenv("MODFIXTURE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs(reason == DLL_PROCESS_ATTACH ? "attach\n" : reason == DLL_PROCESS_DETACH ? "detach\n" : "other\n", f);
      std::fclose(f);
    }
  }
  return std::getenv("MODFIXTURE_FAIL_ATTACH") && reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}

TARN_EXPORTS_BEGIN
TARN_EXPORT("_TFDeviceGetSonyRS@4", 0, GetDeckHandle)
TARN_EXPORT(nullptr, 7, ByOrdinalOnly)
TARN_EXPORT("FixtureAdd", 1, FixtureAdd)
TARN_EXPORTS_END
