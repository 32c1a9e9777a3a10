// For the fuzz entry points that hand their input to a reader as a file: a
// private folder, on a memory file system where there is one (so each input
// costs no disk I/O), and the input written there through the Win32 layer, as
// the code under test reads it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support::fuzz {

inline const std::string* g_private_folder = nullptr;

// The folder `name`_<process id>, ending in '/', removed with what it holds
// when the process ends. The first call makes it; later calls give the same
// folder, whatever name they pass. The name is in the form that both the file
// calls and the registry store take.
inline const std::string& PrivateFolder(const char* name) {
  static const std::string* folder = [name] {
    std::string base = "/dev/shm/";
    if (GetFileAttributesA(base.c_str()) == INVALID_FILE_ATTRIBUTES) {
      char temp[MAX_PATH] = {};
      GetTempPathA(MAX_PATH, temp);
      base = temp;
    }
    const std::string path = base + name + "_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    // Never destroyed: the clean-up at exit still needs the name.
    g_private_folder = new std::string(path + "/");
    if (path.front() == '/') {
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*g_private_folder, ignored);
      });
    }
    return g_private_folder;
  }();
  return *folder;
}

// The input as the whole of the file at `path`.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD count = 0;
  const bool ok = WriteFile(f, data, DWORD(size), &count, nullptr) && count == size;
  CloseHandle(f);
  return ok;
}

}  // namespace testing_support::fuzz
