// Any bytes as a movie opened for reading: the wrapper's own data header
// (markers 1.2 to 1.7) decides the frame and audio layout, anything else goes
// to the runtime. Every frame read (a few at most) and audio reads at several
// positions stay inside the buffers the reader's contract asks for: the slot
// bytes the open reported, plus 1024 for a movie read through the runtime.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TXQTPremiere.h"
#include "tarn/quicktime_fuzz.h"
#include "testing/fuzz_files.h"

namespace {

namespace quicktime_fuzz = tarn::quicktime_fuzz;

// Larger frames are opened and described but not read: the buffers would
// cost more than the inputs are worth.
constexpr int32_t kMaxReadSlot = 8 << 20;

// The runtime started once for the whole run, with a registry of the
// fuzzer's own that says it is installed.
bool Start(const std::string& folder) {
  return quicktime_fuzz::RegisterRuntime(folder) && TXQTInitialize() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = testing_support::fuzz::PrivateFolder("txqt_header_fuzz");
  static const bool started = Start(folder);
  if (!started) return 0;
  static TXQTPremiere* movie = [] {
    TXQTPremiere* m = nullptr;
    return TXQTNew(&m) == 0 ? m : nullptr;
  }();
  if (movie == nullptr) return 0;
  const std::string path = folder + "input.mov";
  if (!testing_support::fuzz::WriteInput(path, data, size)) return 0;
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
