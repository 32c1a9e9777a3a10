// The registry store behind the Reg* calls, open to the kernel layer. One file
// per hive ("Machine.hive", "User.hive") in the store folder: TARNFELL_REGISTRY,
// else $XDG_DATA_HOME/tarnfell/registry, else ~/.local/share/tarnfell/registry.
// Every change rewrites the hive file to a temporary file and renames it over
// the old one, under a lock file shared by all processes of the user; readers
// take no lock and reload a hive whenever its file changed. Key and value names
// are UTF-8 here and compare case-blind; value data are the bytes Windows keeps
// (REG_SZ as UTF-16LE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace tarn::registry {

std::string StoreFolder();

// Paths in the kernel's form: "\Registry\Machine\System\..." or
// "\Registry\User\<anything>\..." (the user hive). Results are Win32 errors
// (ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_BAD_PATHNAME for a
// path outside both hives).
LONG CreateKey(std::string_view kernel_path);
LONG QueryValue(std::string_view kernel_path, std::string_view name, DWORD* type, std::vector<uint8_t>* data);
LONG SetValue(std::string_view kernel_path, std::string_view name, DWORD type, const void* data, size_t size);
LONG DeleteValue(std::string_view kernel_path, std::string_view name);
LONG DeleteKey(std::string_view kernel_path);  // with everything below it
LONG EnumSubkeys(std::string_view kernel_path, std::vector<std::string>* names);
LONG EnumValues(std::string_view kernel_path, std::vector<std::string>* names);

// For tests of crash safety: called after a hive's new contents are written and
// synced, before the rename that publishes them.
void SetBeforeCommitHook(void (*hook)());

}  // namespace tarn::registry
