/*
 * Writes the path and version strings of loaded modules to the debug log. The version block is
 * read once per module; each wanted string is then looked up in it and reduced to ASCII. Without a
 * debug log no module is looked up at all.
 */
#include <string.h>

#include <string>
#include <vector>

#include "DebugLog.h"

namespace {

// Stops at the first null, so a count that includes the terminator does no harm. Characters from
// 0x80 up become '?'.
std::string narrow(const WCHAR* text, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars && text[i] != 0; ++i) {
    const char16_t c = text[i];
    out += c < 0x80 ? char(c) : '?';
  }
  return out;
}

// A version string of the module's version record ("" when it has none).
std::string versionValue(const std::vector<BYTE>& block, const char* name) {
  void* translation = nullptr;
  UINT bytes = 0;
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translation, &bytes) ||
      translation == nullptr || bytes < 4)
    return "";
  // Only the first language and code page pair is used: 0x0409 with 0x04B0 gives the key
  // \StringFileInfo\040904b0\FileVersion.
  WORD pair[2];
  memcpy(pair, translation, sizeof pair);
  char key[96];
  snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1], name);
  std::u16string wide(key, key + strlen(key));
  void* value = nullptr;
  UINT chars = 0;
  if (!VerQueryValueW(block.data(), wide.c_str(), &value, &chars) || value == nullptr) return "";
  return narrow(static_cast<const WCHAR*>(value), chars);
}

}  // namespace

void logModuleVersion(const char* moduleName) {
  if (moduleDebugLog() == nullptr) return;
  HMODULE module = GetModuleHandleA(moduleName);
  if (module == nullptr) {
    logPrint("%s: not loaded\n", moduleName);
    return;
  }
  WCHAR path[1024] = {};
  const DWORD chars = GetModuleFileNameW(module, path, 1023);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<BYTE> block(size);
  // A size of 0 means there is no version record, and the empty block is then not read.
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
    logPrint("%s: %s, no version record\n", moduleName, narrow(path, chars).c_str());
    return;
  }
  logPrint("%s: %s, file version %s, product version %s\n", moduleName, narrow(path, chars).c_str(),
           versionValue(block, "FileVersion").c_str(), versionValue(block, "ProductVersion").c_str());
}

void logSiblingModules() {
  for (const char* module : {"TFFileAdapters.dll", "Pixpack.dll", "Loomset3.dll", "Loomset.dll",
                             "TarnCapture.dll", "TarnSonyRS.dll"})
    logModuleVersion(module);
}
