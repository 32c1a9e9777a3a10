// The library's exports.
#include <windows.h>

#include <cstring>
#include <new>

#include "H264FileAdapter.h"
#include "H264Preset.h"
#include "TFFilePlugin.h"

extern "C" {

__declspec(dllexport) CTarnFormatAdapter* createAdapter(int) { return newH264FileAdapter(); }

__declspec(dllexport) Preset* createPreset(int) { return new (std::nothrow) H264Preset(); }

// Copies 12 bytes, five 16-bit characters and their terminator, so the caller's buffer must hold
// at least that many; a null pointer is ignored.
__declspec(dllexport) void getFilePluginInfo(void* info) {
  if (info == nullptr) return;
  static const WCHAR name[] = u"H.264";
  std::memcpy(info, name, sizeof name);
}
}
