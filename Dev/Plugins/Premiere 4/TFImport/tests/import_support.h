// The importer as the host drives it, and the clips its tests read: written
// through the file adapters with a known picture and known samples.
#pragma once

#include <TFFileAdapters.h>
#include <VideoModeTable.h>
#include <gtest/gtest.h>
#include <prhost/drivers.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/outside_tools.h"
#include "testing/scratch.h"

namespace import_test {

inline std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (char c : s) w += char16_t(uint8_t(c));
  return w;
}
inline const WCHAR* W(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

inline std::string Folder(const std::string& name) {
  const std::string folder = testing_support::ScratchRoot() + "/" + name;
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The host with the importer loaded.
class ImporterHost {
 public:
  explicit ImporterHost(prhost::Options options = {}) {
    host = std::make_unique<prhost::Host>(options);
    std::string error;
    plugin = prhost::Plugin::Load(*host, prhost::PluginKind::Importer, "TFImport.prm", &error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin) driver = std::make_unique<prhost::ImportDriver>(*host, *plugin);
  }
  ~ImporterHost() {
    driver.reset();
    plugin.reset();
    host.reset();
  }
  PrResult Call(int32_t selector, intptr_t first, intptr_t second) {
    return reinterpret_cast<PrImportEntryFunc>(plugin->entry())(selector, host->StandardParms(), first, second);
  }
  std::unique_ptr<prhost::Host> host;
  std::unique_ptr<prhost::Plugin> plugin;
  std::unique_ptr<prhost::ImportDriver> driver;
};

// Byte `i` of frame `n` of a written clip: a pattern that differs per frame.
inline uint8_t PatternByte(int n, size_t i) { return uint8_t((i * 7 + size_t(n) * 31 + (i >> 12)) & 0xFF); }

// A V210 word pattern that stays inside the legal 10-bit range, so that a
// reader that checks the words passes them unchanged.
inline void FillV210(uint8_t* frame, size_t bytes, int n) {
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    const uint32_t a = 64 + uint32_t((i / 4 + size_t(n) * 13) % 876);
    const uint32_t b = 64 + uint32_t((i / 4 * 3 + size_t(n) * 5) % 876);
    const uint32_t c = 64 + uint32_t((i / 4 * 5 + size_t(n) * 11) % 876);
    const uint32_t word = a | (b << 10) | (c << 20);
    std::memcpy(frame + i, &word, 4);
  }
}

// Interleaved 16-bit sample `s` of channel `c`.
inline int16_t SampleValue(int64_t s, int c) { return int16_t(((s * 37 + c * 1000) % 20000) - 10000); }

struct ClipSpec {
  std::string path;
  int videoMode = 9;     // 1080i 29.97 by default
  int memoryFormat = 3;  // V210
  int fileFormat = 0;    // a clip description's media: 6 DPX
  int frames = 6;
  bool audio = true;
  int channels = 2;
  int bits = 16;
  int rate = 48000;
  bool video = true;
  int width = 0;  // 0: the mode's
  int height = 0;
  bool metadata = true;  // movies: the system's metadata block
};

// The bytes of written frame `n` (what a V210 read gives back).
inline void FillFrame(const ClipSpec& spec, uint8_t* frame, size_t bytes, int n) {
  if (spec.memoryFormat == 3)
    FillV210(frame, bytes, n);
  else
    for (size_t i = 0; i < bytes; ++i) frame[i] = PatternByte(n, i);
}

// Writes a clip through the adapters; the frames' bytes are FillFrame's, the
// samples SampleValue's. False when the adapters refuse.
inline bool WriteClip(const ClipSpec& spec) {
  const VideoModeInfo* row = VideoModeTable::find(spec.videoMode);
  if (!row) return false;
  TFFA_FileInfo info;
  info.hasVideo = spec.video ? 1 : 0;
  info.frame_width = spec.width ? spec.width : row->width;
  info.frame_height = spec.height ? spec.height : row->height;
  info.frameDuration = row->frameDuration;
  info.timeScale = row->timeScale;
  info.video_mode = spec.videoMode;
  info.memory_format = spec.memoryFormat;
  info.file_format = spec.fileFormat;
  info.scaling = 1;
  info.hasAudio = spec.audio ? 1 : 0;
  info.bitsPerSample = spec.bits;
  info.sampleRate = spec.rate;
  info.channels = spec.channels;
  info.samplesPerChunk = 65536;
  const std::u16string wide = Wide(spec.path);
  CTarnFormatAdapter* w = CreateWriteFileAdapterW(W(wide), info);
  if (!w) return false;
  bool ok = true;
  if (spec.metadata && w->adapterType() == TFFA_TYPE_QUICKTIME) {
    // The system's own movies carry its metadata block.
    char block[64] = "ZELK QUICKTIME FILE 1.7";
    TFFA_MetaData meta;
    meta.data = block;
    meta.size = sizeof block;
    ok = w->SetMetaData(meta) != 0;
  }
  if (spec.video) {
    const size_t bytes = frameBytesByMemoryFormat(spec.memoryFormat, info.frame_width, info.frame_height);
    const size_t room = size_t(std::max(info.frameHeaderRoom, 0));
    const size_t slot = std::max<size_t>(room + bytes + 4096, 0xC29000);  // the writers' frame slot
    auto* frame = static_cast<uint8_t*>(VirtualAlloc(nullptr, slot, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (int n = 0; n < spec.frames && ok && frame; ++n) {
      FillFrame(spec, frame + room, bytes, n);
      TFFA_VideoFrameInfo f(frame, int(room));
      ok = w->WriteVideoFrame(f) != 0;
    }
    if (frame) VirtualFree(frame, 0, MEM_RELEASE);
  }
  if (spec.audio && ok) {
    const int64_t samples = int64_t(spec.frames) * spec.rate * row->rateDenominator / row->rateNumerator;
    const int bytesPerSample = spec.bits / 8;
    std::vector<uint8_t> block(size_t(samples) * size_t(spec.channels) * size_t(bytesPerSample));
    for (int64_t s = 0; s < samples; ++s)
      for (int c = 0; c < spec.channels; ++c) {
        const int16_t v = SampleValue(s, c);
        uint8_t* p = block.data() + (size_t(s) * size_t(spec.channels) + size_t(c)) * size_t(bytesPerSample);
        std::memset(p, 0, size_t(bytesPerSample));
        std::memcpy(p + bytesPerSample - 2, &v, 2);
      }
    ok = w->WriteAudioSamples(0, block.data(), 0, int(samples)) != 0;
  }
  if (w->CloseWrite(0) != 1) ok = false;
  DeleteFormatAdapter(w);
  return ok;
}

}  // namespace import_test
