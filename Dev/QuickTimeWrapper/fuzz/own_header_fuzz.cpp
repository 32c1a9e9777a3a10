// Any bytes as a movie opened for reading: the wrapper's own data header
// (markers 1.2 to 1.7) decides the frame and audio layout, anything else goes
// to the runtime. Every frame read (a few at most) and audio reads at several
// positions stay inside the buffers the reader's contract asks for: the slot
// bytes the open reported, plus 1024 for a movie read through the runtime.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "TXQTPremiere.h"

namespace {

// Larger frames are opened and described but not read: the buffers would
// cost more than the inputs are worth.
constexpr int32_t kMaxReadSlot = 8 << 20;

// A private folder, RAM-backed where there is one, removed with what it
// holds when the process ends. Named in the form that both the file calls
// and the registry store take.
const std::string& Folder() {
  // Never destroyed: the clean-up at exit still needs the name.
  static const std::string* folder = [] {
    const std::string base =
        GetFileAttributesA("/dev/shm/") != INVALID_FILE_ATTRIBUTES ? "/dev/shm/" : "/tmp/";
    const std::string path = base + "txqt_header_fuzz_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return new std::string(path + "/");
  }();
  return *folder;
}

// A registry of the fuzzer's own that says the runtime is installed, and the
// runtime started once for the whole run.
bool Start(const std::string& folder) {
  SetEnvironmentVariableA("TARNFELL_REGISTRY", (folder + "registry").c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuickTime", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const char value[] = "C:\\QuickTime";
  RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  return TXQTInitialize() == 0;
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD count = 0;
  const bool ok = WriteFile(f, data, DWORD(size), &count, nullptr) && count == size;
  CloseHandle(f);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = Folder();
  static const bool started = Start(folder);
  if (!started) return 0;
  static TXQTPremiere* movie = [] {
    TXQTPremiere* m = nullptr;
    return TXQTNew(&m) == 0 ? m : nullptr;
  }();
  if (movie == nullptr) return 0;
  const std::string path = folder + "input.mov";
  if (!WriteInput(path, data, size)) return 0;
  TXFileInfoTag info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.recordSize = sizeof info;
  if (TXQTOpen(movie, path.c_str(), 0x8 | 0x10, &info, 1) != 0) return 0;
  const TXVideoFileInfoTag& v = info.video;
  if (info.hasVideo == 1 && v.slotBytes > 0 && v.slotBytes <= kMaxReadSlot) {
    if (v.slotBytes < v.frameBytes) __builtin_trap();
    const size_t room = size_t(v.slotBytes) + (v.throughQuickTime ? 1024 : 0);
    auto* buffer = static_cast<uint8_t*>(std::malloc(room));
    for (int32_t f : {0, 1, -1, v.frameCount - 1, v.frameCount, 3}) {
      TXImageFormatTag tag{};
      tag.buffer = buffer;
      tag.frameNumber = f;
      tag.wait = 1;
      if (TXQTReadImageFrame(movie, &tag) == 0 &&
          (tag.dataOffset < 0 || size_t(tag.dataOffset) + size_t(v.frameBytes) > room))
        __builtin_trap();
    }
    std::free(buffer);
  }
  if (info.audio.hasAudio == 1) {
    uint8_t pcm[512];
    for (int32_t stream = 0; stream <= info.audio.streams + 1; ++stream) {
      for (int32_t position : {0, -1, 1 << 20}) {
        TXAudioFormatTag a{};
        a.stream = stream;
        a.position = position;
        a.buffer = pcm;
        a.bytes = int32_t(sizeof pcm);
        TXQTReadAudioFrame(movie, &a);
      }
    }
  }
  TXQTGetTotalFrames(movie);
  TXQTGetTotalSamples(movie);
  TXFileMetaDataTag meta{};
  TXQTGetMetaData(movie, &meta);
  if (meta.text5[sizeof meta.text5 - 1] != 0) __builtin_trap();  // texts always end
  TXQTClose(movie);
  return 0;
}
