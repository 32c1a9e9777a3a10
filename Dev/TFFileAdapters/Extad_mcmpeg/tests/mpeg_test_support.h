// Helpers for the external adapters' tests: adapters and presets made through
// the adapter library's factory, frames whose brightness names them, and
// ffprobe's view of a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TFFileAdapters.h"
#include "VideoModeTable.h"
#include "testing/scratch.h"
#include "tool_runner.h"

namespace mpeg_test {

inline std::string scratchPath(const std::string& name) {
  return testing_support::ScratchRoot() + "/" + name;
}

// Loads the external adapters once for the process.
inline void loadExternalAdapters() {
  static const bool loaded = [] {
    InitExternalAdapters();
    return true;
  }();
  (void)loaded;
}

inline int lumaFor(int index) { return 32 + (index * 37) % 180; }

// A flat 8-bit 4:2:2 frame of `lines` lines in memory format 8 (UYVY) or 2 (YUY2).
inline std::vector<uint8_t> flatFrame(int width, int lines, int luma, int memoryFormat) {
  std::vector<uint8_t> p(size_t(width) * size_t(lines) * 2);
  const bool uyvy = memoryFormat == 8;
  for (size_t i = 0; i < p.size(); i += 2) {
    p[i] = uyvy ? 128 : uint8_t(luma);
    p[i + 1] = uyvy ? uint8_t(luma) : 128;
  }
  return p;
}

inline double meanLuma(const uint8_t* p, int width, int lines, int memoryFormat) {
  const size_t offset = memoryFormat == 8 ? 1 : 0;
  double sum = 0;
  const size_t n = size_t(width) * size_t(lines);
  for (size_t i = 0; i < n; ++i) sum += p[i * 2 + offset];
  return sum / double(n);
}

// Interleaved 16-bit samples whose values name their position.
inline std::vector<int16_t> rampAudio(int64_t first, int frames, int channels) {
  std::vector<int16_t> s(size_t(frames) * size_t(channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      s[size_t(i) * size_t(channels) + size_t(c)] = int16_t(((first + i) * (c + 1)) % 30000);
  return s;
}

// ffprobe's streams of a file, each as its key=value pairs, frames counted.
inline std::vector<std::map<std::string, std::string>> probeStreams(const std::string& path) {
  const auto r = tffa_test::runTool(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,sample_rate,channels,pix_fmt,"
      "bits_per_sample -of default=nw=0 " +
      tffa_test::quoted(path));
  std::vector<std::map<std::string, std::string>> streams;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      streams.emplace_back();
    } else if (!streams.empty() && line.find('=') != std::string::npos) {
      streams.back()[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return streams;
}

inline const std::map<std::string, std::string>* streamOf(
    const std::vector<std::map<std::string, std::string>>& s, const std::string& type) {
  for (const auto& m : s)
    if (m.count("codec_type") && m.at("codec_type") == type) return &m;
  return nullptr;
}

}  // namespace mpeg_test
