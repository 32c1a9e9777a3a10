// Finding "QuickTime.qts": a module of that name already loaded (loaded once
// more by its full path), else that file in the program's folder, else in
// the folder the installation names in the registry (the machine's value,
// then the user's). Always by full path, so never from the current folder.
#include "quicktime.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

namespace tfcodec {

namespace {

const char kRuntime[] = "QuickTime.qts";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string InstalledFolder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, "Software\\Apple Computer, Inc.\\QuickTime", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  char folder[MAX_PATH + 1] = {};
  DWORD type = 0, bytes = MAX_PATH;
  const LONG r =
      RegQueryValueExA(key, "QuickTime.qts folder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ || !folder[0]) return {};
  std::string out(folder, strnlen(folder, sizeof folder));
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  return out;
}

bool Bind(const std::string& path, QuickTime* out) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (!m) return false;
  auto qt = reinterpret_cast<const QTDispatcher*>(GetProcAddress(m, "theQuickTimeDispatcher"));
  auto with_storage = reinterpret_cast<decltype(out->call_with_storage)>(
      reinterpret_cast<void*>(GetProcAddress(m, "_CallComponentFunctionWithStorage")));
  auto call =
      reinterpret_cast<decltype(out->call)>(reinterpret_cast<void*>(GetProcAddress(m, "_CallComponent")));
  if (!qt || !with_storage || !call || qt->size < sizeof(QTDispatcher)) {
    FreeLibrary(m);
    return false;
  }
  *out = QuickTime{qt, with_storage, call};
  return true;  // kept loaded for the process
}

}  // namespace

const QuickTime* BindQuickTime() {
  static std::mutex m;
  static QuickTime bound;
  std::lock_guard<std::mutex> g(m);
  if (bound.qt) return &bound;
  char path[MAX_PATH + 1] = {};
  std::string candidates[4];
  if (HMODULE loaded = GetModuleHandleA(kRuntime))
    if (DWORD n = GetModuleFileNameA(loaded, path, MAX_PATH); n && n < MAX_PATH) candidates[0] = path;
  if (DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH); n && n < MAX_PATH)
    candidates[1] = FolderOf(std::string(path, n)) + kRuntime;
  if (std::string f = InstalledFolder(HKEY_LOCAL_MACHINE); !f.empty()) candidates[2] = f + kRuntime;
  if (std::string f = InstalledFolder(HKEY_CURRENT_USER); !f.empty()) candidates[3] = f + kRuntime;
  for (const std::string& c : candidates)
    if (!c.empty() && Bind(c, &bound)) return &bound;
  return nullptr;
}

}  // namespace tfcodec
