// The firmware image check on bytes in memory: the header, length, card
// family and checksum are read from the image before anything is erased, so
// a damaged or hostile file must be refused with a reason, never read past.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FlashJob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past it is seen.
  std::vector<BYTE> image(data, data + size);
  CString reason;
  const bool ok = CheckFlashImage(image.data(), DWORD(image.size()), &reason);
  // A refused image always tells the user why.
  if (!ok && reason.IsEmpty()) abort();
  return 0;
}
