// A movie cut short by a full disk: the write that does not fit is refused,
// and the movie still closes with every frame and sample written before it,
// readable by this library and by FFmpeg.
#include <gtest/gtest.h>
#include <tarn/disk_space.h>

#include <filesystem>
#include <string>

#include "quicktime_test_support.h"

using namespace qt_test;
using tffa_test::quoted;
using tffa_test::runTool;

namespace {

// The top-level atoms of a file, which must cover it exactly.
std::vector<std::pair<std::string, uint64_t>> topLevelAtoms(const std::vector<uint8_t>& file) {
  std::vector<std::pair<std::string, uint64_t>> atoms;
  uint64_t at = 0;
  while (at + 8 <= file.size()) {
    uint64_t size =
        uint64_t(file[at]) << 24 | uint64_t(file[at + 1]) << 16 | uint64_t(file[at + 2]) << 8 | file[at + 3];
    const std::string type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
    if (size == 1 && at + 16 <= file.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | file[at + 8 + i];
    }
    if (size < 8) break;
    atoms.emplace_back(type, size);
    at += size;
  }
  if (at != file.size()) atoms.emplace_back("<the atoms end at " + std::to_string(at) + ">", 0);
  return atoms;
}

struct CutShortCase {
  const char* name;
  int frames;    // -1: no video
  int channels;  // 0: no audio
  int perChunk;  // audio samples per chunk (0: 24000)
  int perFrame;  // audio samples written after each frame
  bool timeCode;
  double roomFrames;  // room left after opening, in frame slots (or audio chunks without video)
};

TEST(QuickTimeWriter, AMovieCutShortByAFullDiskKeepsWhatItHolds) {
  const CutShortCase cases[] = {
      // Eight channels in four tracks and a time-code track.
      {"frames_audio_timecode", 20, 8, 0, 1920, true, 5.5},
      // A chunk a frame: the disk fills at a frame or at a chunk.
      {"small_chunks", 20, 2, 1920, 1920, false, 4.2},
      {"video_only", 20, 0, 0, 0, true, 3.3},
      {"audio_only", -1, 2, 4800, 0, false, 3.5},
  };
  for (const CutShortCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch(std::string("full_") + c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/cut.mov";

    CQTFileAdapter writer;
    writer.SetFileName(path.c_str());
    TFFA_QuickTimeInfo info;
    info.hasVideo = c.frames >= 0;
    info.video_mode = 0;
    info.memory_format = MEM_FMT_V210;
    info.hasAudio = c.channels > 0;
    info.bitsPerSample = 16;
    info.sampleRate = 48000;
    info.channels = c.channels;
    info.samplesPerChunk = c.perChunk;
    info.timeCode.hasTimeCodeTrack = c.timeCode;
    info.timeCode.start.fromWord(0x01000000);
    info.timeCode.start.mode = TC_MODE_25;
    ASSERT_EQ(writer.SetFileInfo(info), 1);
    ASSERT_EQ(writer.OpenWrite(0), 1) << writer.lastError();

    const size_t slot = size_t(LoomsetGolden(0, MEM_FMT_V210, UPD_FMT_FRAME));
    const size_t frameBytes = size_t(frameBytesByMemoryFormat(MEM_FMT_V210, 720, 576));
    const size_t chunkBytes = size_t(c.channels) * 2 * (c.perChunk ? c.perChunk : 24000);
    tarn::disk_space::LimitFolder(folder, uint64_t(c.roomFrames * double(c.frames >= 0 ? slot : chunkBytes)));

    Buffer frame = alignedBuffer(slot);
    const int rounds = c.frames >= 0 ? c.frames : 40;
    const int perRound = c.frames >= 0 ? c.perFrame : 2000;
    const std::vector<int16_t> audio = makeAudio(std::max(c.channels, 1), rounds * perRound);
    std::vector<uint64_t> sums;
    int samples = 0;
    bool refused = false;
    for (int f = 0; f < rounds && !refused; ++f) {
      if (c.frames >= 0) {
        fillFrame(frame.get(), frameBytes, f, MEM_FMT_V210);
        TFFA_QTFrameInfo request;
        request.buffer = frame.get();
        if (writer.WriteVideoFrame(request) != 1) {
          refused = true;
          break;
        }
        sums.push_back(fnv(frame.get(), frameBytes));
      }
      if (c.channels > 0 && perRound > 0) {
        if (writer.WriteAudioSamples(0, const_cast<int16_t*>(audio.data()) + size_t(samples) * c.channels, 0,
                                     perRound) != 1) {
          refused = true;
          break;
        }
        samples += perRound;
      }
    }
    ASSERT_TRUE(refused) << "the disk never filled";
    EXPECT_NE(writer.lastError().find("no room on the disk"), std::string::npos) << writer.lastError();
    EXPECT_EQ(writer.CloseWrite(0), 1) << writer.lastError();
    tarn::disk_space::ClearFolder(folder);
    if (c.frames >= 0) {
      EXPECT_GE(sums.size(), 2u) << "frames that fitted were written";
    }

    // Only the movie's own atoms, up to the last byte: the room kept for
    // closing and not used went back.
    const std::vector<uint8_t> bytes = readAll(path);
    const auto atoms = topLevelAtoms(bytes);
    ASSERT_EQ(atoms.size(), 3u);
    EXPECT_EQ(atoms[0].first, "mdat");
    EXPECT_EQ(atoms[1].first, "moov");
    EXPECT_EQ(atoms[2].first, "free");
    EXPECT_EQ(bytes.size() % 4096, 0u);

    // This library reads back exactly what was accepted.
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
    if (c.frames >= 0) {
      ASSERT_EQ(reader.GetFrameCount(), int(sums.size()));
      Buffer back = alignedBuffer(size_t(reader.GetFrameBufferSize()));
      TFFA_QTFrameInfo request;
      request.buffer = back.get();
      for (size_t f = 0; f < sums.size(); ++f) {
        ASSERT_EQ(reader.ReadVideoFrame(request), 1) << f;
        EXPECT_EQ(fnv(back.get(), frameBytes), sums[f]) << "frame " << f;
      }
    }
    if (c.channels > 0) {
      ASSERT_EQ(reader.GetAudioSampleCount(), samples);
      std::vector<int16_t> got(size_t(samples) * c.channels + c.channels);
      int read = 0;
      while (read < samples) {
        const int n = reader.ReadAudioSamples(0, got.data(), read * c.channels * 2, samples - read);
        ASSERT_GT(n, 0) << "at " << read;
        read += n;
      }
      EXPECT_EQ(std::memcmp(got.data(), audio.data(), size_t(samples) * c.channels * 2), 0);
    }
    reader.CloseRead();

    // And so does FFmpeg.
    if (!tffa_test::haveFfmpeg()) continue;
    const auto all = runTool("ffmpeg -v error -i " + quoted(path) + " -map 0 -c copy -f null -");
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(all.output, "");
    if (c.frames >= 0) {
      const std::string video =
          probe(path, "-count_packets -select_streams v -show_entries stream=nb_read_packets");
      EXPECT_TRUE(hasLine(video, "nb_read_packets=" + std::to_string(sums.size()))) << video;
    }
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
