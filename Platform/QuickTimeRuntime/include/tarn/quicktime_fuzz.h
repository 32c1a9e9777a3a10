// For the fuzz entry points that read movies through the runtime.
#pragma once

#include <windows.h>

#include <string>
#include "tarn/quicktime_runtime.h"

namespace tarn::quicktime_fuzz {

// Points the registry store into `folder` (a private one of the fuzzer's) and
// records the runtime's folder there, as an installation does.
inline bool RegisterRuntime(const std::string& folder) {
  SetEnvironmentVariableA("TARNFELL_REGISTRY", (folder + "registry").c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const char value[] = "C:\\QuickTime";
  RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  return true;
}

}  // namespace tarn::quicktime_fuzz
