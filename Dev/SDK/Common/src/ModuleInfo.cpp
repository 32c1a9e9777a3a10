// Version information of the modules loaded in the process, for the log header.
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "SdkLog.h"
#include "SdkLogInternal.h"

namespace {

// Looks up a loaded module's path and version strings and can write them to the log. The lookup
// goes from module handle to full path, from path to version resource, and from the resource's
// first translation pair to the two string keys. Fields are cleared first, so whatever a step
// cannot supply stays an empty string. The logging method fills a temporary record this way and
// prints it, converted to multibyte text.
constexpr size_t kLineBytes = 200;
constexpr DWORD kLongPathChars = 32768;

// Copies a version string into a record field, cut to the field.
void copyField(WCHAR* field, size_t fieldChars, const WCHAR* value, UINT valueChars) {
  // Stopping at n + 1 keeps room for the terminator: a 100-character field takes at most 99. The
  // value need not be terminated, since valueChars bounds the read.
  size_t n = 0;
  while (n + 1 < fieldChars && n < valueChars && value[n] != 0) {
    field[n] = value[n];
    ++n;
  }
  field[n] = 0;
}

// Language 0x0409 with code page 0x04B0 gives \StringFileInfo\040904b0\FileVersion. Widening byte
// by byte works because the key is plain ASCII.
std::u16string versionKey(WORD language, WORD codePage, const char* name) {
  char narrow[64];
  snprintf(narrow, sizeof narrow, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, name);
  return std::u16string(narrow, narrow + strlen(narrow));
}

}  // namespace

int ModuleInfo::getModuleInfo(const char* moduleName, ModuleInfo* info) {
  memset(info->fileVersion, 0, sizeof info->fileVersion);
  memset(info->productVersion, 0, sizeof info->productVersion);
  memset(info->fullPath, 0, sizeof info->fullPath);

  HMODULE module = GetModuleHandleA(moduleName);
  if (module == nullptr) {
    return 1;
  }
  // The record keeps the path cut to its field; the version lookup uses the
  // whole path, so a long install folder does not lose the versions.
  std::vector<WCHAR> path(kLongPathChars, 0);
  DWORD pathChars = GetModuleFileNameW(module, path.data(), kLongPathChars);
  // A result equal to the buffer size means the path was truncated; the clamp keeps the
  // terminator's index inside the vector.
  if (pathChars >= kLongPathChars) {
    pathChars = kLongPathChars - 1;
  }
  path[pathChars] = 0;
  copyField(info->fullPath, sizeof info->fullPath / sizeof(WCHAR), path.data(), pathChars);

  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.data(), &ignored);
  if (size == 0) {
    return 2;
  }
  BYTE* block = new (std::nothrow) BYTE[2 * static_cast<size_t>(size)];
  if (block == nullptr) {
    return 3;
  }
  if (GetFileVersionInfoW(path.data(), 0, 2 * size, block)) {
    void* translation = nullptr;
    UINT translationBytes = 0;
    // The length here counts bytes, while the string queries below report characters. Without a
    // translation pair no key can be built, so the versions stay empty and the result is still 0.
    if (VerQueryValueW(block, u"\\VarFileInfo\\Translation", &translation, &translationBytes) &&
        translation != nullptr && translationBytes >= 2 * sizeof(WORD)) {
      WORD pair[2];
      memcpy(pair, translation, sizeof pair);
      struct {
        const char* name;
        WCHAR* field;
        size_t chars;
      } const wanted[] = {
          {"FileVersion", info->fileVersion, sizeof info->fileVersion / sizeof(WCHAR)},
          {"ProductVersion", info->productVersion, sizeof info->productVersion / sizeof(WCHAR)},
      };
      for (const auto& w : wanted) {
        std::u16string key = versionKey(pair[0], pair[1], w.name);
        void* value = nullptr;
        UINT valueChars = 0;
        if (VerQueryValueW(block, key.c_str(), &value, &valueChars) && value != nullptr) {
          copyField(w.field, w.chars, static_cast<const WCHAR*>(value), valueChars);
        }
      }
    }
  }
  delete[] block;
  return 0;
}

void ModuleInfo::logModuleInfo(const char* moduleName) {
  if (sdkLogObject() == nullptr) {
    return;
  }
  ModuleInfo* info = new (std::nothrow) ModuleInfo;
  if (info == nullptr) {
    return;
  }
  int result = getModuleInfo(moduleName, info);
  // The lines below are written whatever the result, so each module takes four entries, with empty
  // values where the lookup stopped.
  logPrint("ModuleInfo::getModuleInfo(%s) returned %d\n", moduleName, result);
  std::string path = sdklog::toMultiByte(info->fullPath, kLineBytes);
  std::string fileVersion = sdklog::toMultiByte(info->fileVersion, kLineBytes);
  std::string productVersion = sdklog::toMultiByte(info->productVersion, kLineBytes);
  logPrint("full path=%s \n", path.c_str());
  logPrint("file version=%s \n", fileVersion.c_str());
  logPrint("product version=%s \n", productVersion.c_str());
  delete info;
}
