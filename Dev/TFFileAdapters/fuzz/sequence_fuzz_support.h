// For the fuzz entry points that hand their input to a reader as a file: a
// private folder on a memory file system (so each input costs no disk I/O),
// written through the Win32 layer as the adapters read it, and removed with
// what it holds when the process ends.
#pragma once

#include <windows.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TFFA_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TFFA_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tffa_fuzz {

inline const std::string& folder() {
  static const std::string* path = [] {
    // A RAM-backed folder where there is one; the temporary folder otherwise.
    std::string base = "/dev/shm/";
    if (GetFileAttributesA(base.c_str()) == INVALID_FILE_ATTRIBUTES) {
      char temp[MAX_PATH] = {};
      GetTempPathA(MAX_PATH, temp);
      base = temp;
    }
    auto* p = new std::string(base + "tffa_fuzz_" + std::to_string(GetCurrentProcessId()));
    CreateDirectoryA(p->c_str(), nullptr);
    if (p->front() == '/') {
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(folder()).parent_path(), ignored);
      });
    }
    *p += "/";
    return p;
  }();
  return *path;
}

inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD count = 0;
  const bool ok = WriteFile(f, data, DWORD(size), &count, nullptr) && count == size;
  CloseHandle(f);
  return ok;
}

inline void removeFile(const std::string& path) { DeleteFileA(path.c_str()); }

// A reader kept for the whole run, opened and closed for each input as an
// application reopens files: a new reader per input costs more in its own
// set-up (a header block mapped and unmapped, a named lock, staging buffers)
// than the parse under test. `Reader` must be default-constructible.
template <class Reader>
Reader& keptReader() {
  static Reader* reader = new Reader;
  return *reader;
}

// Closes a kept reader when the input is done with it, however it ends.
template <class Reader>
struct CloseAtEnd {
  Reader& reader;
  ~CloseAtEnd() { reader.CloseRead(); }
};

// Frames larger than this are not read back (the buffer would be large).
constexpr size_t kMaxFrameBytes = 8u << 20;

// A sector-aligned frame buffer of `bytes` (at most kMaxFrameBytes and a
// frame's header room), valid until the next call. Every buffer is the end of
// one block allocated once: a new mapping for each input would cost more than
// the reader under test. A read past the end meets the allocator's red zone;
// where AddressSanitizer runs, the part of the block before the buffer is
// poisoned, so a read before the start is caught as well.
inline uint8_t* frameBuffer(size_t bytes) {
  constexpr size_t kCapacity = kMaxFrameBytes + (64u << 10);
  static uint8_t* const block = static_cast<uint8_t*>(std::aligned_alloc(4096, kCapacity));
  const size_t rounded = (bytes + 4095) / 4096 * 4096;
  if (block == nullptr || rounded > kCapacity) return nullptr;
  uint8_t* const start = block + (kCapacity - rounded);
  ASAN_POISON_MEMORY_REGION(block, kCapacity - rounded);
  ASAN_UNPOISON_MEMORY_REGION(start, rounded);
  return start;
}
inline void freeFrame(uint8_t*) {}

}  // namespace tffa_fuzz
