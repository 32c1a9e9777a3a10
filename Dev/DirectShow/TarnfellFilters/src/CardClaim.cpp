#include "CardClaim.h"

#include <cstring>

namespace {

// The mapping exists, can be written, and holds the calling thread's id.
bool ClaimedByThisThread() {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kTFClaimMappingName);
  if (!mapping) return false;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);  // made just now: nobody claimed the card
    return false;
  }
  bool mine = false;
  if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4)) {
    DWORD owner = 0;
    std::memcpy(&owner, view, sizeof owner);
    mine = owner == GetCurrentThreadId();
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return mine;
}

}  // namespace

bool tfVideoSourceClaimAllowed() {
  HANDLE lock = CreateEventA(nullptr, TRUE, FALSE, kTFClaimLockName);
  bool allowed = true;
  if (lock && WaitForSingleObject(lock, 0) == WAIT_OBJECT_0) allowed = ClaimedByThisThread();
  if (lock) CloseHandle(lock);
  return allowed;
}
