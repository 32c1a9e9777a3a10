// Shared pieces of the wrapper tests: a valid description to start from,
// aligned buffers, the runtime marked installed, and outside tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TXQTPremiere.h"
#include "tarn/quicktime_runtime.h"
#include "testing/outside_tools.h"
#include "testing/scratch.h"

namespace txqt_test {

// Builds the path only; a caller that needs a folder of that name creates it.
inline std::string scratch(const std::string& name) { return testing_support::ScratchRoot() + "/" + name; }

// Changes registry state that other tests also read, so a test that clears or redirects it should
// set it back with true. Clearing removes the value but leaves the key.
inline void markRuntimeInstalled(bool installed) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (installed) {
    const char folder[] = "C:\\Program Files\\QuickTime\\QTSystem";
    // sizeof counts the terminating null, which REG_SZ data should include.
    RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder);
  } else {
    RegDeleteValueA(key, "QuickTime.qts folder");
  }
  RegCloseKey(key);
}

// 1920 x 1080 v210 at 25 frames a second, optionally with audio streams.
inline TXFileInfoTag videoInfo(int width = 1920, int height = 1080, int streams = 0) {
  TXFileInfoTag info;
  // Fields not set below must be zero: the must-be-0 fields rely on it, and without streams so
  // does the whole audio part.
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.recordSize = sizeof info;
  info.hasVideo = 1;
  info.video.kind = 1;
  info.video.bits = 10;
  info.video.wordSize = 32;
  info.video.width = width;
  info.video.height = height;
  info.video.timeScale = 2500;
  info.video.frameDuration = 100;
  // v210 packs 48 pixels into 128 bytes, and a part group takes a whole one: 1920 wide gives 40
  // groups, 5120 bytes a line, 5529600 a frame.
  info.video.frameBytes = int32_t((width + 47) / 48 * 128 * height);
  info.video.slotBytes = info.video.frameBytes;
  if (streams > 0) {
    info.audio.hasAudio = 1;
    info.audio.mustBeOne = 1;
    info.audio.channels = 2;
    info.audio.sampleRate = 48000.0f;
    info.audio.bits = info.audio.bits2 = 16;
    info.audio.streams = streams;
  }
  return info;
}

// Memory from aligned_alloc must go back through free; the default delete[] would be undefined.
struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], AlignedFree>;

inline Buffer alignedBuffer(size_t bytes) {
  // Rounded to whole pages plus a spare one, so 1 byte takes 8192 and 0 bytes still takes 4096.
  const size_t rounded = (bytes + 4095) / 4096 * 4096 + 4096;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
  std::memset(p, 0, rounded);
  return Buffer(p);
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty vector, just like an empty file; use exists to tell
// them apart.
inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing_support::ToolResult;
inline ToolResult runTool(const std::string& command) { return testing_support::RunTool(command); }
inline bool haveTool(const std::string& name) { return testing_support::HaveTool(name); }

}  // namespace txqt_test
