// Stand-ins for Win32 calls whose part of the platform layer is still being
// written; each falls away as soon as the real header exists. They answer as
// the call does when nothing is found.
#pragma once

#include <windows.h>

#if !__has_include("win32/module.h")
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4
typedef INT_PTR (*FARPROC)();
inline HMODULE LoadLibraryA(LPCSTR) { return nullptr; }
inline FARPROC GetProcAddress(HMODULE, LPCSTR) { return nullptr; }
inline BOOL FreeLibrary(HMODULE) { return FALSE; }
inline BOOL GetModuleHandleExA(DWORD, LPCSTR, HMODULE*) { return FALSE; }
inline DWORD GetModuleFileNameA(HMODULE, LPSTR, DWORD) { return 0; }
#endif

#if !__has_include("win32/environment.h")
inline DWORD GetEnvironmentVariableA(LPCSTR, LPSTR, DWORD) { return 0; }
#endif
