// The library's entry point: nothing to set up or tear down.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
  return TRUE;
}
