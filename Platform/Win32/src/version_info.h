// Reading a module's version record from its file (no loading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/version_record.h"

namespace tarn::win32 {

enum class VersionReadResult { Ok, NoFile, NotElf, NoRecord };

// Finds the ".tarn_version" section in an ELF64 image held in memory; every
// header offset and size is checked against the bytes given.
VersionReadResult ParseVersionRecord(const uint8_t* image, size_t size, tarn_version_record_v1* out);
VersionReadResult ReadVersionRecord(const std::string& posix_path, tarn_version_record_v1* out);

}  // namespace tarn::win32
