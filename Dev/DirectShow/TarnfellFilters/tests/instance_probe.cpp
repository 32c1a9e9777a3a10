// A second process for the instance-number tests: holds a filter instance of
// the given name until the named release event is set, after printing the
// number it claimed. With the one argument "claim": prints whether its
// thread may create a video source under the card claim.
#include <cstdio>
#include <cstring>

#include "CardClaim.h"
#include "FilterMix.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "claim") == 0) {
    std::printf("claim %d\n", tfVideoSourceClaimAllowed() ? 1 : 0);
    return 0;
  }
  if (argc < 3) return 2;
  TFFilterMix filter(argv[1], nullptr);
  std::printf("instance %d\n", filter.instanceNumber);
  std::fflush(stdout);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, argv[2]);
  if (!release) return 3;
  DWORD waited = WaitForSingleObject(release, 30000);
  CloseHandle(release);
  return waited == WAIT_OBJECT_0 ? 0 : 4;
}
