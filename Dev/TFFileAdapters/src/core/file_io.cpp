/*
 * Opens, positions and closes Win32 files and finds the sector size of the volume a path lies on.
 * scsi_open_file first turns away directories and devices, then derives access and sharing from
 * its flags. Its handle goes to the position helpers and ends in closeFileHandle, which accepts
 * INVALID_HANDLE_VALUE. sectorSizeOfPath gives the alignment that unbuffered handles need, and
 * falls back to 512.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "LogFile.h"
#include "TFFileIO.h"
#include "adapter_helpers.h"

namespace {

// Gives 0 for a failed call and for a size that is not a power of two of at least 512: 4096 & 4095
// is 0 and passes, 520 & 519 is 512 and is refused.
int bytesPerSectorOf(const char* folder) {
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceA(folder, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) ||
      bytesPerSector < 512 || (bytesPerSector & (bytesPerSector - 1)) != 0)
    return 0;
  return int(bytesPerSector);
}

}  // namespace

int sectorSizeOfPath(const char* path) {
  if (path == nullptr || *path == 0) return 512;
  // The folder that will hold the file (the current one when the path names
  // none), so that a path without a drive letter is answered for its own volume.
  const std::string name(path);
  // The separator stays on the folder: C:\clips\a.mov asks for C:\clips\, C:a.mov asks for C:\,
  // and a.mov passes null for the current folder.
  const size_t separator = name.find_last_of("\\/");
  const bool drive = name.size() >= 2 && name[1] == ':';
  std::string folder;
  if (separator != std::string::npos)
    folder = name.substr(0, separator + 1);
  else if (drive)
    folder = name.substr(0, 2) + "\\";
  int bytes = bytesPerSectorOf(folder.empty() ? nullptr : folder.c_str());
  // A folder not made yet: its drive's root.
  if (bytes == 0 && drive) bytes = bytesPerSectorOf((name.substr(0, 2) + "\\").c_str());
  return bytes != 0 ? bytes : 512;
}

namespace tffa {

namespace {
bool isFileAttributes(DWORD attributes) {
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it needs its own test
  // for an absent file to pass.
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}
}  // namespace

bool isFileOrAbsent(const char* path) {
  return path == nullptr || isFileAttributes(GetFileAttributesA(path));
}
bool isFileOrAbsentW(const WCHAR* path) {
  return path == nullptr || isFileAttributes(GetFileAttributesW(path));
}

}  // namespace tffa

HANDLE scsi_open_file(const char* path, bool create, bool noBuffering, bool shared, bool overlapped) {
  if (!tffa::isFileOrAbsent(path)) {
    logPrint("ERROR CreateFile %s is not a file\n", path);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  DWORD access, share, disposition;
  if (create) {
    // Creating empties an existing file and shares it with no one; the shared flag has no effect
    // then.
    access = GENERIC_READ | GENERIC_WRITE;
    share = 0;
    disposition = CREATE_ALWAYS;
  } else if (shared) {
    access = GENERIC_READ | GENERIC_WRITE;
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    disposition = OPEN_EXISTING;
  } else {
    access = GENERIC_READ;
    share = FILE_SHARE_READ;
    disposition = OPEN_EXISTING;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (noBuffering) flags |= FILE_FLAG_NO_BUFFERING;
  if (overlapped) flags |= FILE_FLAG_OVERLAPPED;
  HANDLE file = CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Read before logging, whose own calls may change the last error.
    const DWORD error = GetLastError();
    logPrint("ERROR CreateFile %s %u\n", path != nullptr ? path : "", error);
    tffa::debugPrint("scsi_open_file - FAILED: err=%u\n", error);
  }
  return file;
}

void closeFileHandle(HANDLE file) {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

INT64 currentFilePosition(HANDLE file) {
  LARGE_INTEGER zero, position;
  zero.QuadPart = 0;
  position.QuadPart = 0;
  SetFilePointerEx(file, zero, &position, FILE_CURRENT);
  return position.QuadPart;
}

// Returns the new position counted from the start of the file, whatever moveMethod is, or -1 on
// failure.
INT64 setFilePosition(HANDLE file, INT64 distance, DWORD moveMethod) {
  LARGE_INTEGER move, position;
  move.QuadPart = distance;
  position.QuadPart = 0;
  if (!SetFilePointerEx(file, move, &position, moveMethod)) {
    logPrint("ERROR SetFilePointerEx %u\n", GetLastError());
    return -1;
  }
  return position.QuadPart;
}
