// A second process for the instance-number and card-claim tests.
//   probe <name> <release event>  holds a filter instance of the given name
//                                 until the named release event is set, after
//                                 printing the number it claimed
//   probe claim                   prints whether its thread may create a
//                                 video source under the card claim
//   probe hold-claim <thread id> <release event>
//                                 takes the claim as the DV record module
//                                 does, naming the given thread (0: its own),
//                                 prints "holding <its process id> <whether its
//                                 own thread may create>", and holds it until
//                                 the release event is set
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CardClaim.h"
#include "FilterMix.h"

namespace {

bool WaitForRelease(const char* name) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, name);
  if (!release) return false;
  DWORD waited = WaitForSingleObject(release, 30000);
  CloseHandle(release);
  return waited == WAIT_OBJECT_0;
}

int HoldClaim(DWORD owner, const char* release) {
  HANDLE lock = CreateEventA(nullptr, TRUE, FALSE, kTFClaimLockName);
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kTFClaimMappingName);
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4) : nullptr;
  if (!lock || !view) return 3;
  if (owner == 0) owner = GetCurrentThreadId();
  std::memcpy(view, &owner, sizeof owner);
  SetEvent(lock);
  std::printf("holding %lu %d\n", static_cast<unsigned long>(GetCurrentProcessId()),
              tfVideoSourceClaimAllowed() ? 1 : 0);
  std::fflush(stdout);
  const bool released = WaitForRelease(release);
  ResetEvent(lock);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(lock);
  return released ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "claim") == 0) {
    std::printf("claim %d\n", tfVideoSourceClaimAllowed() ? 1 : 0);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "hold-claim") == 0)
    return HoldClaim(DWORD(std::strtoul(argv[2], nullptr, 10)), argv[3]);
  if (argc < 3) return 2;
  TFFilterMix filter(argv[1], nullptr);
  std::printf("instance %d\n", filter.instanceNumber);
  std::fflush(stdout);
  return WaitForRelease(argv[2]) ? 0 : 4;
}
