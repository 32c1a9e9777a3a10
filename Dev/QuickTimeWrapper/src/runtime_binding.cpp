// Finding the QuickTime runtime module and its calls.
#include "runtime_binding.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "tarn/quicktime_runtime.h"

namespace txqt::rt {

namespace {

constexpr char kModule[] = "QuickTimeRuntime.dll";

std::string FolderOf(const std::string& path) {
  const size_t end = path.find_last_of("\\/");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// The folder the QuickTime installation names, with a separator at the end;
// empty when it names none.
std::string InstalledFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char folder[MAX_PATH + 1] = {};
  DWORD type = 0, bytes = MAX_PATH;
  const LONG result =
      RegQueryValueExA(key, "QuickTime.qts folder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ || folder[0] == 0) return {};
  std::string out(folder, strnlen(folder, sizeof folder));
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  return out;
}

// Only full paths are loaded: never a module that happens to lie in the
// current folder. The one runtime of the process answers under its own name
// and under the codec's ("QuickTime.qts"), so both are looked for.
HMODULE FindRuntime() {
  static const char* const kNames[] = {kModule, "QuickTime.qts"};
  for (const char* name : kNames)
    if (HMODULE loaded = GetModuleHandleA(name)) return loaded;
  char program[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  std::string folders[2];
  if (length > 0 && length < MAX_PATH) folders[0] = FolderOf(std::string(program, length));
  folders[1] = InstalledFolder();
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    for (const char* name : kNames)
      if (HMODULE module = LoadLibraryA((folder + name).c_str())) return module;
  }
  return nullptr;
}

bool BindCalls(HMODULE module, Calls* calls) {
  bool all = true;
#define TXQT_RUNTIME_BIND(ret, name, params, args)                                                       \
  calls->name = reinterpret_cast<ret(*) params>(reinterpret_cast<void*>(GetProcAddress(module, #name))); \
  all = all && calls->name != nullptr;
  TXQT_RUNTIME_CALLS(TXQT_RUNTIME_BIND)
#undef TXQT_RUNTIME_BIND
  return all;
}

}  // namespace

const Calls* Bound() {
  static std::mutex lock;
  static Calls calls;
  static std::atomic<bool> bound{false};
  if (bound.load(std::memory_order_acquire)) return &calls;
  // A runtime that is found stays loaded for the life of the process; one that
  // is not is looked for again on the next call (it may be installed since).
  // The search takes the loader's lock, which a module unloading holds while
  // its destructors call in here: no lock of ours is held across it.
  HMODULE module = FindRuntime();
  if (module == nullptr) return nullptr;
  Calls found;
  if (!BindCalls(module, &found)) return nullptr;
  std::lock_guard<std::mutex> hold(lock);
  if (!bound.load(std::memory_order_relaxed)) {
    calls = found;
    bound.store(true, std::memory_order_release);
  }
  return &calls;
}

}  // namespace txqt::rt
