/*
 * Logs the memory load and, from 91 percent up, shows a message box that holds the caller until
 * dismissed.
 */
#include "MemoryLoad.h"

#include "DebugLog.h"

bool warnOnMemoryLoad(DWORD loadPercent) {
  logPrint("Memory load is %d\n", int(loadPercent));
  if (loadPercent <= 90) return false;
  MessageBoxA(nullptr, "Memory is running low. It is reccomended to save your project now", "Attention",
              MB_OK);
  return true;
}

void checkMemoryLoad() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the size is set first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return;
  warnOnMemoryLoad(status.dwMemoryLoad);
}
