// A module of its own that reaches the test's named objects by name only.
#include "windows.h"

extern "C" __declspec(dllexport) BOOL PeerSetEvent(const char* name) {
  HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  if (!h) return FALSE;
  BOOL ok = SetEvent(h);
  CloseHandle(h);
  return ok;
}

// Creates (or opens) an auto-reset event and reports whether it existed.
extern "C" __declspec(dllexport) HANDLE PeerCreateEvent(const char* name, BOOL* existed) {
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name);
  *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return h;
}

extern "C" __declspec(dllexport) DWORD PeerTakeMutex(const char* name, DWORD ms) {
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (!h) return WAIT_FAILED;
  DWORD r = WaitForSingleObject(h, ms);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) ReleaseMutex(h);
  CloseHandle(h);
  return r;
}
