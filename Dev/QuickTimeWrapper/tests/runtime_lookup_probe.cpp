// Built into a folder of its own, without the runtime beside it and without
// linking it: prints what TXQTInitialize answers, so a test can tell whether
// the wrapper found the runtime through the registry.
#include <cstdio>

#include "TXQTPremiere.h"

int main() {
  const int result = TXQTInitialize();
  std::printf("%d\n", result);
  if (result == 0) TXQTDeinitialize();
  return 0;
}
