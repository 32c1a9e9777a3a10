// For the image-sequence fuzz entry points: a private folder for the frame
// file each input is written to, through the Win32 layer as the adapters read.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tffa_fuzz {

inline const std::string& folder() {
  static const std::string path = [] {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string p = std::string(temp) + "tffa_fuzz_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(p.c_str(), nullptr);
    return p + "\\";
  }();
  return path;
}

inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(f, data, DWORD(size), &written, nullptr) && written == size;
  CloseHandle(f);
  return ok;
}

// A sector-aligned frame buffer of `bytes`, freed with freeFrame.
inline uint8_t* frameBuffer(size_t bytes) {
  return static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
}
inline void freeFrame(uint8_t* p) { std::free(p); }

// Frames larger than this are not read back (the buffer would be large).
constexpr size_t kMaxFrameBytes = 8u << 20;

}  // namespace tffa_fuzz
