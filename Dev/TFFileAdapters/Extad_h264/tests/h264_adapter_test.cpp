// The H.264 adapter: its preset's rules, audio-only records, and files
// ffprobe reads.
#include <codec/presets.h>
#include <codec/settings.h>

#include <filesystem>

#include "H264FileAdapter.h"
#include "H264Preset.h"
#include "mpeg_test_support.h"

using namespace mpeg_test;

namespace {

PresetInit request(bool video, int mode, bool audio) {
  PresetInit r;
  r.hasVideo = video;
  r.video_mode = mode;
  r.hasAudio = audio;
  return r;
}

TEST(H264PresetRules, InitByVideoMode) {
  const struct {
    const char* what;
    PresetInit request;
    bool answer;
    int videoType, pal, width, height;
    double fps;
  } cases[] = {
      {"625", request(true, 0, false), true, CODEC_H264_SD, 1, 720, 576, 25.0},
      {"525", request(true, 1, false), true, CODEC_H264_SD, 0, 720, 486, 29.97},
      {"720p59.94", request(true, 2, false), true, CODEC_H264_HD_HIGH, 0, 1280, 720, 59.94},
      {"720p60", request(true, 3, false), true, CODEC_H264_HD_HIGH, 0, 1280, 720, 60.0},
      {"720p50", request(true, 16, false), true, CODEC_H264_HD, 1, 1280, 720, 50.0},
      {"1080i25", request(true, 8, false), true, CODEC_H264_HD, 1, 1920, 1080, 25.0},
      {"1080p23.98", request(true, 6, false), true, CODEC_H264_HD, 0, 1920, 1080, 23.976},
      {"with audio", request(true, 0, true), false, 0, 0, 0, 0, 0},
      {"mode without a row", request(true, 40, false), false, 0, 0, 0, 0, 0},
      {"no video", request(false, 40, false), true, 0, 0, 0, 0, 0},
  };
  // Mode 16 is 720p like modes 2 and 3 but expects the plain HD type, because the preset chooses
  // by mode number and not by picture size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H264Preset preset;
    PresetInit r = c.request;
    EXPECT_EQ(preset.Init(r), c.answer);
    auto* s = static_cast<CodecH264Settings*>(preset.GetSettings());
    // Settings must exist exactly when Init succeeded. The case without video has them too, but no
    // mode was applied, so its fields are not compared.
    ASSERT_EQ(s != nullptr, c.answer);
    if (!c.answer || !r.hasVideo) continue;
    EXPECT_EQ(s->videoType, c.videoType);
    EXPECT_EQ(s->pal, c.pal);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    // The tolerance absorbs the rounding of 23.976 and 59.94 in the table, yet still tells 59.94
    // from 60.
    EXPECT_NEAR(s->frameRate, c.fps, 0.01);
  }
}

TEST(H264PresetRules, LoadAndSave) {
  H264Preset preset;
  // Before Init there are no settings, so the dialog answers 1 and Save fails.
  EXPECT_EQ(preset.ShowDialog(), 1);
  EXPECT_FALSE(preset.Save(scratchPath("none.h264").c_str()));
  PresetInit r = request(true, 8, false);
  ASSERT_TRUE(preset.Init(r));
  // Changed after Init so that reading 12000000 back proves the value came from the file and not
  // from the mode's defaults.
  static_cast<CodecH264Settings*>(preset.GetSettings())->rate.bitRate = 12000000;
  const std::string path = scratchPath("hd.h264");
  ASSERT_TRUE(preset.Save(path.c_str()));
  EXPECT_EQ(preset.ShowDialog(), 0);

  H264Preset loaded;
  EXPECT_TRUE(loaded.Load(r, path.c_str()));
  EXPECT_EQ(static_cast<CodecH264Settings*>(loaded.GetSettings())->rate.bitRate, 12000000);
  PresetInit withAudio = request(true, 8, true);
  // Audio is refused before the old settings are dropped; the mode without a row fails after that,
  // which is why GetSettings is null only then.
  EXPECT_FALSE(loaded.Load(withAudio, path.c_str()));
  PresetInit noRow = request(true, 40, false);
  EXPECT_FALSE(loaded.Load(noRow, path.c_str()));
  EXPECT_EQ(loaded.GetSettings(), nullptr);
  EXPECT_FALSE(loaded.Load(r, scratchPath("missing.h264").c_str()));
}

// An audio-only record opens and closes successfully although no encoder or file is ever made. The
// samples themselves are refused with 0, and the file must not appear on disk.
TEST(H264Adapter, AudioOnlyOpensNothing) {
  H264Preset preset;
  PresetInit r = request(true, 0, false);
  ASSERT_TRUE(preset.Init(r));
  H264FileAdapter adapter;
  const std::string path = scratchPath("audio_only.264");
  adapter.SetFileName(path.c_str());
  TFFA_MCMP2FileInfo record;
  record.preset = &preset;
  record.memory_format = 8;
  record.hasAudio = 1;
  // The preset was made for video, but the record asks only for audio, so the size comparison is
  // skipped. The memory format must still be a known one.
  EXPECT_EQ(adapter.SetFileInfo(record), 1);
  EXPECT_EQ(adapter.OpenWrite(0), 1);
  int16_t samples[16] = {};
  EXPECT_EQ(adapter.WriteAudioSamples(0, samples, 0, 4), 0);
  EXPECT_EQ(adapter.CloseWrite(0), 1);
  EXPECT_FALSE(std::filesystem::exists(path));

  // With neither video nor audio, both SetFileInfo and OpenWrite refuse.
  H264FileAdapter neither;
  record.hasAudio = 0;
  EXPECT_EQ(neither.SetFileInfo(record), 0);
  EXPECT_EQ(neither.OpenWrite(0), 0);
  TFFA_FileInfo plain;
  plain.hasVideo = 1;
  plain.memory_format = 8;
  // A plain record is turned away by its kind before it could be cast to the larger type that
  // carries the preset.
  EXPECT_EQ(neither.SetFileInfo(plain), 0);
}

// Written through the adapter library's type 9 and read by ffprobe.
TEST(H264Adapter, FfprobeReadsWhatItWrites) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffprobe not installed";
  // Has to come before the factory calls below, which look the H.264 type up among the loaded
  // adapters.
  loadExternalAdapters();
  const struct {
    int mode;
    int memoryFormat;
    int frames;
  } cases[] = {{0, 8, 20}, {1, 2, 15}, {16, 8, 10}};
  // The cases cover both pixel layouts, 8 for UYVY and 2 for YUY2, and three picture formats: 625,
  // 525 and 720p50.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const VideoModeInfo* row = VideoModeTable::find(c.mode);
    Preset* preset = CreateFormatAdapterPreset(TFFA_TYPE_MCH264);
    ASSERT_NE(preset, nullptr);
    PresetInit r = request(true, c.mode, false);
    ASSERT_TRUE(preset->Init(r));
    CTarnFormatAdapter* adapter = CreateFormatAdapter(TFFA_TYPE_MCH264);
    ASSERT_NE(adapter, nullptr);
    const std::string path = scratchPath("mode" + std::to_string(c.mode) + ".264");
    adapter->SetFileName(path.c_str());
    TFFA_MCMP2FileInfo record;
    record.preset = preset;
    record.hasVideo = 1;
    record.video_mode = c.mode;
    record.memory_format = c.memoryFormat;
    ASSERT_EQ(adapter->SetFileInfo(record), 1);
    ASSERT_EQ(adapter->OpenWrite(0), 1);
    for (int i = 0; i < c.frames; ++i) {
      // The frame is built in the same memory format as the record announces; the adapter takes
      // the layout from the record alone and has no check on the bytes.
      auto frame = flatFrame(row->width, row->height, lumaFor(i), c.memoryFormat);
      TFFA_VideoFrameInfo f(frame.data(), 0);
      ASSERT_EQ(adapter->WriteVideoFrame(f), 1) << i;
    }
    // The file is probed only after this call, which finishes the encoder and closes the stream.
    EXPECT_EQ(adapter->CloseWrite(0), 1);
    DeleteFormatAdapter(adapter);
    DeleteFormatAdapterPreset(preset);

    const auto streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width"), std::to_string(row->width));
    EXPECT_EQ(streams[0].at("height"), std::to_string(row->height));
    // ffprobe gets this number by decoding the file, so a picture lost at the end of encoding
    // would show up as a lower count.
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(c.frames));
  }
}

}  // namespace
