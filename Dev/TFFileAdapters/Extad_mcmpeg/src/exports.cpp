// The library's exports and its entry point.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "LogFile.h"
#include "MpegFileAdapter.h"
#include "MpegPreset.h"
#include "TFFilePlugin.h"

namespace {

LogFile* g_log = nullptr;

// Attach: the library's own log when TF_FA_LOG names a prefix; detach: gone.
struct LibraryEntry {
  LibraryEntry() {
    char prefix[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableA("TF_FA_LOG", prefix, DWORD(sizeof prefix));
    if (n == 0 || n >= sizeof prefix) return;
    g_log = openLogFile((std::string(prefix, n) + "TFAMPEG2Log.txt").c_str(), false, false);
  }
  ~LibraryEntry() {
    delete g_log;
    g_log = nullptr;
  }
} g_entry;

}  // namespace

extern "C" {

__declspec(dllexport) CTarnFormatAdapter* createAdapter(int) { return newMpegFileAdapter(); }

__declspec(dllexport) Preset* createPreset(int) { return new (std::nothrow) MpegPreset(); }

__declspec(dllexport) void getFilePluginInfo(void* info) {
  if (info == nullptr) return;
  static const WCHAR name[] = u"MPEG-2";
  std::memcpy(info, name, sizeof name);
}
}
