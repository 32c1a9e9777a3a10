/*
 * Fills and empties one process-wide record. Attach takes the module's path first, because the
 * version resource is looked up by that path, then loads the device library and looks up its
 * exports. Detach undoes this, so that a later attach starts from an unloaded state.
 */
#include "LibraryState.h"

#include <cstdio>
#include <cstring>
#include <vector>

TFLibraryState g_tfLibrary;

namespace {

std::string VersionText(const std::vector<char>& block, const char* name) {
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                      &length) ||
      length < sizeof(Translation))
    return {};
  char path[80];
  // Language and code page form eight hex digits in the block's path: 0x0409 and 1200 (0x04b0)
  // give \StringFileInfo\040904b0\FileVersion.
  std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                translation->codePage, name);
  char* text = nullptr;
  if (!VerQueryValueA(block.data(), path, reinterpret_cast<LPVOID*>(&text), &length) || !text) return {};
  return std::string(text, strnlen(text, length));
}

}  // namespace

void tfProcessAttach(HMODULE self) {
  DWORD n = GetModuleFileNameA(self, g_tfLibrary.modulePath, 256);
  // A path cut at 256 characters returns 256, so the terminator goes into the array's last
  // element; a failed call returns 0 and leaves an empty path.
  g_tfLibrary.modulePath[n < 256 ? n : 256] = 0;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(g_tfLibrary.modulePath, &ignored);
  if (size > 0) {
    std::vector<char> block(size);
    if (GetFileVersionInfoA(g_tfLibrary.modulePath, 0, size, block.data())) {
      g_tfLibrary.fileVersion = VersionText(block, "FileVersion");
      g_tfLibrary.productVersion = VersionText(block, "ProductVersion");
    }
  }
  // A repeated attach keeps the library already held, so one FreeLibrary balances one load.
  if (g_tfLibrary.deviceLibrary) return;
  g_tfLibrary.deviceLibrary = LoadLibraryA("Loomset3.dll");
  if (!g_tfLibrary.deviceLibrary) return;
  g_tfLibrary.factory = reinterpret_cast<LoomsetFactory4Fn>(
      reinterpret_cast<void*>(GetProcAddress(g_tfLibrary.deviceLibrary, "LoomsetFactory4")));
  g_tfLibrary.frameBytes = reinterpret_cast<LoomsetFrameBytesFn>(
      reinterpret_cast<void*>(GetProcAddress(g_tfLibrary.deviceLibrary, "LoomsetFrameBytes")));
}

void tfProcessDetach() {
  if (g_tfLibrary.deviceLibrary) {
    FreeLibrary(g_tfLibrary.deviceLibrary);
    g_tfLibrary.deviceLibrary = nullptr;
    g_tfLibrary.factory = nullptr;
    g_tfLibrary.frameBytes = nullptr;
  }
  g_tfLibrary.fileVersion.clear();
  g_tfLibrary.fileVersion.shrink_to_fit();
  g_tfLibrary.productVersion.clear();
  g_tfLibrary.productVersion.shrink_to_fit();
}
