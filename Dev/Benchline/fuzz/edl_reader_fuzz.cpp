// The EDL reader on bytes in memory: line pieces, fields, edit, AUD, M2 and
// clip-name lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "EdlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EdlReader reader;
  reader.parseText(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
