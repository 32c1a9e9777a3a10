// Any input either parses to a hive that serialises and parses back to the
// same text, or is refused; it never crashes or reads past the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registry_store_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::registry::Key root;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarn::registry::ParseHive(text, &root, &error)) return 0;
  std::string once = tarn::registry::SerializeHive(root);
  tarn::registry::Key again;
  if (!tarn::registry::ParseHive(once, &again, &error)) abort();
  if (tarn::registry::SerializeHive(again) != once) abort();
  return 0;
}
