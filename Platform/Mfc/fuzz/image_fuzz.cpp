// Image files as CImage and GDI+ receive them (JPEG, PNG, BMP): any bytes
// decode to a bitmap or to nothing, never past their end.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "tarn/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HBITMAP b = tarn::ui::DecodeImage(data, size);
  if (b) DeleteObject(b);
  return 0;
}
