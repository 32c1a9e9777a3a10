// Library entry: counts process attaches and builds the colour tables on the first.
#include "Pixpack.h"
#include "pixpack_internal.h"

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

// Per-process load counter in a writable section of its own.
__attribute__((section(".myseg"))) short ProcessCount = 0;

namespace pixpack {
namespace {
Tables g_tables;
}
const Tables& GetTables() { return g_tables; }
}  // namespace pixpack

BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (ProcessCount++ == 0) pixpack::BuildTables(pixpack::g_tables);
      break;
    case DLL_PROCESS_DETACH:
      if (ProcessCount != 0) --ProcessCount;
      break;
    default:
      break;
  }
  return TRUE;
}

namespace {
// The loader's process attach and detach notifications.
__attribute__((constructor)) void PixpackAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void PixpackDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
