// Shared pieces of the QuickTime adapter tests: aligned frame buffers,
// deterministic frame and audio contents, and a small movie writer.
#pragma once

#include <loomset_defs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../src/quicktime/QTFileAdapter.h"
#include "VideoModeTable.h"
#include "testing/scratch.h"
#include "tool_runner.h"

namespace qt_test {

// The memory comes from std::aligned_alloc, so it must go back through std::free; the default
// deleter of a uint8_t[] pointer would call delete[].
struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], AlignedFree>;

inline Buffer alignedBuffer(size_t bytes) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up
  // to whole 4096-byte pages, and one more page is added: 8192 gives 12288, and 0 still gives
  // 4096.
  const size_t rounded = (bytes + 4095) / 4096 * 4096 + 4096;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
  std::memset(p, 0, rounded);
  return Buffer(p);
}

inline std::string scratch(const std::string& name) { return testing_support::ScratchRoot() + "/" + name; }

// A file that cannot be opened gives an empty vector, so callers see a wrong size rather than an
// error.
inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The product wraps modulo 2^64 by design. Sums are compared only with other sums made here, over
// the same number of bytes.
inline uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Frame `index` of `bytes` exact bytes: a v210 frame of valid 10-bit codes
// (each 32-bit word holds three of them), otherwise a byte pattern.
inline void fillFrame(uint8_t* out, size_t bytes, int index, int memoryFormat) {
  if (memoryFormat == MEM_FMT_V210) {
    for (size_t w = 0; w < bytes / 4; ++w) {
      uint32_t v = 0;
      // The remainder keeps each code within 64 to 939. Word 0 of frame 1 holds 101, 232 and 363,
      // lowest bits first.
      for (int c = 0; c < 3; ++c) v |= uint32_t((w * 7 + c * 131 + index * 37) % 876 + 64) << (10 * c);
      std::memcpy(out + 4 * w, &v, 4);
    }
  } else {
    // Without the shifted term the pattern would repeat every 256 bytes; it changes the values
    // every 2048 bytes, so displaced blocks show up.
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(i * 31 + index * 17 + (i >> 11));
  }
}

// Interleaved samples that depend only on channel and position, so a test can rebuild the expected
// sound. Values stay within 0 to 29999: sample 1 of channel 1 is 4 * 97 + 1000 = 1388.
inline std::vector<int16_t> makeAudio(int channels, int samples) {
  std::vector<int16_t> pcm(size_t(channels) * samples);
  for (int s = 0; s < samples; ++s)
    for (int c = 0; c < channels; ++c)
      pcm[size_t(s) * channels + c] = int16_t((s * (c + 3) * 97 + c * 1000) % 30000);
  return pcm;
}

struct MovieLayout {
  int mode = 0;  // 576i 25
  int memoryFormat = MEM_FMT_V210;
  // Zero still declares a video track; a negative count leaves it out.
  int frames = 3;
  int channels = 2;     // 0: no audio
  int samples = 30000;  // audio sample frames written
  int perChunk = 0;
  int rate = 48000;
  int timeCodeMode = TC_MODE_25;     // 0: no time-code track
  DWORD startTimeCode = 0x01000000;  // 01:00:00:00
  uint64_t largeThreshold = 0;       // 0: the default
};

// The result stays 0 on every early return, so check it before using the sums or the audio.
struct Written {
  int result = 0;  // CloseWrite
  size_t frameBytes = 0;
  std::vector<uint64_t> frameSums;
  std::vector<int16_t> audio;
};

inline Written writeMovie(const std::string& path, const MovieLayout& layout) {
  Written w;
  CQTFileAdapter writer;
  writer.SetFileName(path.c_str());
  if (layout.largeThreshold) writer.setLargeFileThreshold(layout.largeThreshold);
  TFFA_QuickTimeInfo info;
  info.hasVideo = layout.frames >= 0;
  info.video_mode = layout.mode;
  info.memory_format = layout.memoryFormat;
  info.hasAudio = layout.channels > 0;
  info.bitsPerSample = 16;
  info.sampleRate = layout.rate;
  info.channels = layout.channels;
  info.samplesPerChunk = layout.perChunk;
  info.timeCode.hasTimeCodeTrack = layout.timeCodeMode != 0;
  info.timeCode.start.fromWord(layout.startTimeCode);
  // Set after the word is unpacked, so the layout's mode is the one that stands.
  info.timeCode.start.mode = layout.timeCodeMode;
  if (writer.SetFileInfo(info) != 1 || writer.OpenWrite(0) != 1) return w;
  const VideoModeInfo* row = VideoModeTable::find(layout.mode);
  w.frameBytes = row ? frameBytesByMemoryFormat(layout.memoryFormat, row->width, row->height) : 0;
  // The buffer takes the slot size, but only the first frameBytes are filled and summed.
  const size_t slot =
      size_t(LoomsetGolden(unsigned(layout.mode), unsigned(layout.memoryFormat), UPD_FMT_FRAME));
  Buffer frame = alignedBuffer(slot);
  if (layout.channels > 0) w.audio = makeAudio(layout.channels, layout.samples);
  // Rounded up so the frames together carry all the sound: 5000 samples over 3 frames go out as
  // 1667, 1667 and 1666.
  const int perFrame =
      layout.frames > 0 ? (layout.samples + layout.frames - 1) / layout.frames : layout.samples;
  int audioDone = 0;
  for (int f = 0; f < std::max(layout.frames, 0); ++f) {
    fillFrame(frame.get(), w.frameBytes, f, layout.memoryFormat);
    w.frameSums.push_back(fnv(frame.get(), w.frameBytes));
    TFFA_QTFrameInfo request;
    request.buffer = frame.get();
    if (writer.WriteVideoFrame(request) != 1) return w;
    const int n = std::min(perFrame, layout.samples - audioDone);
    if (layout.channels > 0 && n > 0) {
      if (writer.WriteAudioSamples(0, w.audio.data() + size_t(audioDone) * layout.channels, 0, n) != 1)
        return w;
      audioDone += n;
    }
  }
  // Reached with sound left only when there are no frames, since the rounded-up shares use up all
  // samples in the loop.
  if (layout.channels > 0 && audioDone < layout.samples)
    writer.WriteAudioSamples(0, w.audio.data() + size_t(audioDone) * layout.channels, 0,
                             layout.samples - audioDone);
  w.result = writer.CloseWrite(0);
  return w;
}

// ffprobe's "key=value" lines of one stream (or of the format).
inline std::string probe(const std::string& path, const std::string& what) {
  // Counting makes ffprobe decode the frames, which fills nb_read_frames; nw=1 drops the section
  // wrappers, leaving bare lines for hasLine.
  return tffa_test::runTool("ffprobe -v error -count_frames " + what + " -of default=nw=1 " +
                            tffa_test::quoted(path))
      .output;
}

// Compares whole lines, so "nb_read_frames=3" does not match "nb_read_frames=30" as a substring
// search would.
inline bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l == line) return true;
  return false;
}

}  // namespace qt_test
