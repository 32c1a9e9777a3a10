// Small helpers shared by the image-sequence tests: aligned frame buffers,
// file bytes (the WAVE and AVI tests' helper), and a record of progress notifications.
#pragma once

#include <sys/stat.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TFFileIO.h"
#include "TFFormatAdapter.h"
#include "wave_avi_test_support.h"  // fileBytes

namespace tffa_test {

struct AlignedFree {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], AlignedFree>;

// Zeroed, 4096-aligned, rounded up to whole pages.
inline Buffer alignedBuffer(size_t bytes) {
  const size_t rounded = (bytes + 4095) / 4096 * 4096;
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(4096, rounded));
  std::fill(p, p + rounded, 0);
  return Buffer(p);
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An image file's size where `path` is: `bytes` of header and image filled up
// to whole sectors of that volume.
inline long long wholeSectors(const std::string& path, long long bytes) {
  const long long sector = sectorSizeOfPath(path.c_str());
  return (bytes + sector - 1) / sector * sector;
}

inline long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string makeFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0777);
  return path;
}

// The Win32 layer lets go of a file's sharing a moment after the last
// overlapped write on it completes, not at CloseHandle; a reader that follows
// the writer at once waits for that here.
inline void settleAfterWrite(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct ProgressLog : ProgressListener {
  std::vector<int> created, sized, deleted;
  void fileCreated(int i) override { created.push_back(i); }
  void fileSized(int i) override { sized.push_back(i); }
  void fileDeleted(int i) override { deleted.push_back(i); }
};

inline unsigned readBig32(const unsigned char* p) {
  return unsigned(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline unsigned readLittle32(const unsigned char* p) {
  return unsigned(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

}  // namespace tffa_test
