// A full disk on demand, for tests of writers: a folder is given a number of
// bytes its files may still grow by. A write that would make a file below
// the folder grow past what is left fails with ERROR_DISK_FULL and writes
// nothing; writes inside a file's present length cost nothing, as on a disk
// whose blocks are already allocated. Folders without a limit are untouched.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::disk_space {

// Limits the folder (a POSIX path; relative paths are taken from the current
// directory) to `bytes` more bytes of growth. Setting it again replaces the
// amount left.
void LimitFolder(const std::string& folder, uint64_t bytes);
// Takes the folder's limit away.
void ClearFolder(const std::string& folder);
// Bytes the folder may still grow by; UINT64_MAX without a limit.
uint64_t FolderBytesLeft(const std::string& folder);

}  // namespace tarn::disk_space
