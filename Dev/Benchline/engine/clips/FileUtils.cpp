/*
 * Wraps Win32 file handles and folder calls for paths held as narrow strings. Whether something
 * exists is judged by one directory search, which the folder maker and the path check share, so
 * making folders needs no error codes from its create calls.
 */
#include "FileUtils.h"

#include "Clip.h"

HANDLE openRawFile(const char* path, bool create, bool unbuffered) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | (unbuffered ? FILE_FLAG_NO_BUFFERING : 0), nullptr);
}

void closeRawFile(HANDLE file) {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

bool isSamePath(const std::string& a, const std::string& b) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  };
  return lower(a) == lower(b);
}

namespace {

bool found(const std::string& pattern) {
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

}  // namespace

bool createFolders(const std::string& path) {
  std::string work = path;
  if (!work.empty() && work.back() == '\\') work.pop_back();
  size_t start = 0;
  if (work.size() >= 2 && work[0] == '\\' && work[1] == '\\') {
    // A network path: the server and share are not folders to make.
    size_t backslashes = 0;
    // The fourth backslash ends the share name: in \\srv\share\a\b it is at index 11, so start
    // becomes 12 and the first folder made is \\srv\share\a.
    for (start = 0; start < work.size(); ++start)
      if (work[start] == '\\' && ++backslashes == 4) break;
    start = start < work.size() ? start + 1 : work.size();
  } else if (const size_t colon = work.find(':'); colon != std::string::npos) {
    start = colon + 2;
  }
  for (size_t i = start; i < work.size(); ++i)
    if (work[i] == '\\') CreateDirectoryA(work.substr(0, i).c_str(), nullptr);
  // Failures are ignored here and in the loop, since a folder that already exists fails too; the
  // search below decides the result.
  CreateDirectoryA(work.c_str(), nullptr);
  return found(work);
}

bool pathExists(const std::string& path) {
  std::string drive;
  splitPath(path, &drive, nullptr, nullptr, nullptr);
  if (drive.empty()) return false;
  return found(path) || found(path + "*");
}
