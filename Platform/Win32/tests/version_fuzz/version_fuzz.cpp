// Any bytes either yield a record with terminated texts or are refused,
// without reading outside the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact-size heap copy so overreads are caught
  tarn_version_record_v1 rec;
  if (tarn::win32::ParseVersionRecord(copy.data(), copy.size(), &rec) == tarn::win32::VersionReadResult::Ok) {
    if (strnlen(rec.file_description, sizeof rec.file_description) == sizeof rec.file_description) abort();
  }
  return 0;
}
