// The LUT text reader on bytes in memory: tokenizing, the table search and
// copying a found table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Lut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int expected : {3072, 4, 1}) {
    LutFile file(expected);
    if (file.parse(text) && expected == 3072) {
      static PreviewLUTSettings settings;
      file.fillTables(settings);
    }
  }
  return 0;
}
