// Library entry: counts process attaches and builds the colour tables on the first.
#include "Pixpack.h"
#include "pixpack_internal.h"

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
// The process attach and detach notifications come from the loader's
// constructor and destructor of this module, once per process however often it
// is loaded by name afterwards (the entry point keeps C++ linkage, so the
// module layer does not call it a second time).
__attribute__((constructor)) void PixpackAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void PixpackDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
