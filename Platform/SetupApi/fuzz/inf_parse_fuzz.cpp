// Any bytes as an INF file: parsing and reading the package end with 0 or a
// SetupAPI code, without overrunning; a package read has hardware ids for
// every model.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn/inf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::setup::InfFile inf;
  int line = 0;
  if (inf.Parse(std::string_view(reinterpret_cast<const char*>(data), size), &line) != 0) return 0;
  tarn::setup::InfPackage package;
  if (tarn::setup::ReadPackage(inf, "/nonexistent-fuzz-package", &package, &line) == 0)
    for (const auto& m : package.models)
      if (m.hardware_ids.empty()) std::abort();
  return 0;
}
