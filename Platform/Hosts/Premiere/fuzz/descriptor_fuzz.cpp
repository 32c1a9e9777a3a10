// In-memory fuzz entry point of the test host's readers: the descriptor
// resources it checks before calling a plug-in, and timeline descriptions.
// The first byte picks the reader: 0-5 a plug-in kind's descriptor (the rest
// split at its middle into the resource and the "TEXT" resource), 6 a
// timeline description.
#include <cstddef>
#include <cstdint>
#include <string>

#include "prhost/drivers.h"
#include "prhost/timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 7;
  ++data;
  --size;
  if (which == 6) {
    std::string error;
    prhost::ParseTimelines(std::string(reinterpret_cast<const char*>(data), size), &error);
    return 0;
  }
  // Copies of exactly the given bytes, so that a read past them is caught.
  const size_t half = size / 2;
  std::string resource(reinterpret_cast<const char*>(data), half);
  std::string text(reinterpret_cast<const char*>(data) + half, size - half);
  std::string name, error;
  prhost::CheckDescriptor(static_cast<prhost::PluginKind>(which),
                          reinterpret_cast<const uint8_t*>(resource.data()), resource.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), text.size(), &name, &error);
  return 0;
}
