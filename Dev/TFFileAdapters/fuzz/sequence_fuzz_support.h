// For the adapters' fuzz entry points that hand their input to a reader as a
// file: the private folder and input files of the shared fuzz support, a
// reader kept for the whole run and a guarded frame buffer.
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
#include <string>

#include "testing/fuzz_files.h"

namespace tffa_fuzz {

inline const std::string& folder() { return testing_support::fuzz::PrivateFolder("tffa_fuzz"); }

inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  return testing_support::fuzz::WriteInput(path, data, size);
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
