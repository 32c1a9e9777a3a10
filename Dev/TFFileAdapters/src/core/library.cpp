// The library's static state and its attach and detach steps.
#include <cstdio>
#include <string>

#include "LogFile.h"
#include "library_state.h"

namespace tffa {

namespace {

ExternalAdapters g_builtIn;
TFFilePluginLoader g_plugins;

// Attach: open the library log when TF_FA_LOG names a folder prefix.
void attachLibrary() {
  char prefix[MAX_PATH * 4];
  const DWORD n = GetEnvironmentVariableA("TF_FA_LOG", prefix, DWORD(sizeof prefix));
  if (n == 0 || n >= sizeof prefix) return;
  openLibraryLog(std::string(prefix, n).c_str());
}

// Detach: drop the log and free the built-in external libraries.
void detachLibrary() {
  delete setLibraryLog(nullptr);
  g_builtIn.UnloadAll();
}

// Runs attach when the library is loaded and detach when it is unloaded,
// after the loaders above are built and before they are destroyed.
struct LibraryEntry {
  LibraryEntry() { attachLibrary(); }
  ~LibraryEntry() { detachLibrary(); }
} g_entry;

}  // namespace

bool openLibraryLog(const char* prefix) {
  // The prefix is used as given: it ends with its own separator when it
  // names a folder.
  const std::string path = std::string(prefix) + "TFALog.txt";
  LogFile* log = openLogFile(path.c_str(), false, true);
  if (log == nullptr) return false;
  delete setLibraryLog(log);
  // The local time as " %H %M %S %d %m %y" formats it.
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " %02u %02u %02u %02u %02u %02u", t.wHour, t.wMinute, t.wSecond, t.wDay,
                t.wMonth, t.wYear % 100u);
  logPrint("***TFALog start%s\n", stamp);
  return true;
}

ExternalAdapters& builtInAdapters() { return g_builtIn; }
TFFilePluginLoader& pluginAdapters() { return g_plugins; }

}  // namespace tffa
