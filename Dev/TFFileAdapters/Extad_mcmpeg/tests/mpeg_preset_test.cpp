// The MPEG-2 preset's rules for Init and Load, and the adapter's description
// record rules.
#include <codec/presets.h>
#include <codec/settings.h>

#include <cmath>

#include "MpegFileAdapter.h"
#include "MpegPreset.h"
#include "mpeg_test_support.h"

using namespace mpeg_test;

namespace {

// The defaults describe stereo 16-bit 48 kHz audio, which the MPEG-2 preset accepts, so a case
// names only the value it varies.
PresetInit request(bool video, int mode, bool audio, int channels = 2, int bits = 16, int rate = 48000) {
  PresetInit r;
  r.hasVideo = video;
  r.video_mode = mode;
  r.hasAudio = audio;
  r.channels = channels;
  r.bitsPerSample = bits;
  r.sampleRate = rate;
  return r;
}

TEST(MpegPresetRules, Init) {
  // In refused rows the zeros are fillers: the loop moves on before comparing them. The pal column
  // does not follow the frame rate alone, since 720p59.94 expects 1 and 525 expects 0.
  const struct {
    const char* what;
    PresetInit request;
    bool answer;
    int pal, width, height;
    double fps;
  } cases[] = {
      {"625", request(true, 0, false), true, 1, 720, 576, 25.0},
      {"525", request(true, 1, false), true, 0, 720, 486, 29.97},
      {"1080i25", request(true, 8, false), true, 1, 1920, 1080, 25.0},
      {"720p59.94 keeps the 25 Hz flag", request(true, 2, false), true, 1, 1280, 720, 59.94},
      {"mode without a row", request(true, 40, false), false, 0, 0, 0, 0},
      {"stereo 16-bit", request(true, 0, true), true, 1, 720, 576, 25.0},
      {"mono", request(true, 0, true, 1), true, 1, 720, 576, 25.0},
      {"eight channels", request(true, 0, true, 8), true, 1, 720, 576, 25.0},
      // Audio the writer could not put out as the record describes it.
      {"24-bit", request(true, 0, true, 2, 24), false, 0, 0, 0, 0},
      {"32-bit", request(true, 0, true, 2, 32), false, 0, 0, 0, 0},
      {"nine channels", request(true, 0, true, 9), false, 0, 0, 0, 0},
      {"no channels", request(true, 0, true, 0), false, 0, 0, 0, 0},
      {"44.1 kHz", request(true, 0, true, 2, 16, 44100), false, 0, 0, 0, 0},
      {"audio alone", request(false, 40, true), true, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MpegPreset preset;
    PresetInit r = c.request;
    EXPECT_EQ(preset.Init(r), c.answer);
    auto* s = static_cast<CodecMpegSettings*>(preset.GetSettings());
    // Settings must exist exactly when Init succeeded. The assertion also guards the dereferences
    // below.
    ASSERT_EQ(s != nullptr, c.answer);
    if (!c.answer) continue;
    EXPECT_EQ(s->mux.streamType, CODEC_STREAM_PROGRAM);
    // The audio-alone row passes mode 40, which is refused when video is on, and still succeeds.
    // Its picture fields are not compared.
    if (r.hasVideo) {
      EXPECT_EQ(s->video.videoType, CODEC_MPEG_VIDEO_422);
      EXPECT_EQ(s->video.pal, c.pal);
      EXPECT_EQ(s->video.width, c.width);
      EXPECT_EQ(s->video.height, c.height);
      // The tolerance lets 30000/1001, about 29.97003, match 29.97, yet still tells it from 30,
      // which is 0.03 away.
      EXPECT_NEAR(s->video.frameRate, c.fps, 0.01);
    }
    if (r.hasAudio) {
      EXPECT_EQ(s->audio.audioType, CODEC_AUDIO_PCM);
      EXPECT_EQ(s->audio.channels, r.channels);
      EXPECT_EQ(s->audio.bits, r.bitsPerSample);
      EXPECT_EQ(s->audio.sampleRate, r.sampleRate);
    }
  }
  MpegPreset preset;
  // This is the same request as the accepted 625 row, so only the changed kind can cause the
  // refusal.
  PresetInit wrongKind = request(true, 0, false);
  wrongKind.kind = kInfoFile;
  EXPECT_FALSE(preset.Init(wrongKind));
}

// A preset file with the stream and audio types given.
std::string presetFile(int streamType, int audioType, int channels = 2) {
  // Builds settings from the codec's defaults, overrides a few fields and saves them. The defaults
  // calls come first because they would otherwise overwrite the values set by hand.
  CodecMpegSettings s;
  codecMpegVideoDefaults(&s.video, CODEC_MPEG_VIDEO_422, 1);
  codecAudioDefaults(&s.audio, audioType);
  s.audio.channels = channels;
  codecMuxDefaults(&s.mux, CODEC_STREAM_PROGRAM);
  // The multiplex defaults are those of a program stream whatever type is asked for; only the type
  // field is replaced, so a file can carry a type such as 5.
  s.mux.streamType = streamType;
  // A marker value that the Load test looks for, to prove the settings came from the file.
  s.video.bitRate = 20000000;
  // The name holds only the two types. Calls repeating a pair, such as 2 and 4, rewrite one file,
  // which is harmless while their channels agree; a different channel count would change the file
  // for every case using that pair.
  const std::string path =
      scratchPath("p" + std::to_string(streamType) + "_" + std::to_string(audioType) + ".preset");
  EXPECT_EQ(codecMpegPresetSave(&s, path.c_str()), 0);
  return path;
}

TEST(MpegPresetRules, Load) {
  // Both messages are compared character for character, including the double space in this one.
  const std::string es = "Currently elementary stream doesn't  support audio capture";
  const std::string mux = "Wrong Multiplex settings for audio capture.";
  const struct {
    const char* what;
    PresetInit request;
    std::string path;
    bool answer;
    std::string error;
  } cases[] = {
      {"program stream, no audio", request(true, 0, false), presetFile(2, 4), true, ""},
      {"elementary stream, no audio", request(true, 1, false), presetFile(7, 4), true, ""},
      {"program stream, PCM", request(true, 0, true), presetFile(2, 4), true, ""},
      {"program stream, MPEG-2 audio", request(true, 0, true), presetFile(2, 2), true, ""},
      {"program stream, MPEG-1 audio", request(true, 0, true), presetFile(2, 1), true, ""},
      {"program stream, audio type 3", request(true, 0, true), presetFile(2, 3), false, mux},
      {"elementary stream with audio", request(true, 0, true), presetFile(7, 4), false, es},
      {"other stream type with audio", request(true, 0, true), presetFile(5, 4), false, mux},
      {"six channels", request(true, 0, true, 6), presetFile(2, 4), false, ""},
      {"24-bit", request(true, 0, true, 2, 24), presetFile(2, 4), false, ""},
      {"mode without a row", request(true, 40, false), presetFile(2, 4), false, ""},
      {"missing file", request(true, 0, false), scratchPath("missing.preset"), false, ""},
  };
  // One preset serves all the cases, so each Load must also clear the previous error: the
  // six-channel row expects an empty message straight after a row that failed with the multiplex
  // one.
  MpegPreset preset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PresetInit r = c.request;
    EXPECT_EQ(preset.Load(r, c.path.c_str()), c.answer);
    EXPECT_EQ(preset.lastError(), c.error);
    auto* s = static_cast<CodecMpegSettings*>(preset.GetSettings());
    if (c.answer) {
      ASSERT_NE(s, nullptr);
      // The file's settings win over the mode's defaults.
      EXPECT_EQ(s->video.bitRate, 20000000);
      // The elementary stream row asks for mode 1, for which Init gives 486 lines. The file was
      // built with the pal flag at 1, so 576 here shows that the file's picture size is kept.
      EXPECT_EQ(s->video.height, 576);
    }
  }
}

// Before Init there are no settings, so the dialog returns 1 and Save fails. After a successful
// Init the same calls return 0 and true.
TEST(MpegPresetRules, DialogAndSaveNeedSettings) {
  MpegPreset preset;
  EXPECT_EQ(preset.ShowDialog(), 1);
  EXPECT_FALSE(preset.Save(scratchPath("none.preset").c_str()));
  PresetInit r = request(true, 0, false);
  ASSERT_TRUE(preset.Init(r));
  EXPECT_EQ(preset.ShowDialog(), 0);
  EXPECT_TRUE(preset.Save(scratchPath("some.preset").c_str()));
}

TEST(MpegAdapterRecords, SetFileInfo) {
  MpegPreset ready;
  PresetInit r = request(true, 0, true);
  ASSERT_TRUE(ready.Init(r));
  // Never initialised, so it stands for a preset that exists but holds no settings.
  MpegPreset empty;
  const struct {
    const char* what;
    bool mcRecord;
    Preset* preset;
    int memoryFormat;
    bool video, audio;
    int answer;
  } cases[] = {
      {"UYVY video", true, &ready, 8, true, false, 1},
      {"YUY2 video and audio", true, &ready, 2, true, true, 1},
      {"audio alone", true, &ready, 8, false, true, 1},
      {"neither", true, &ready, 8, false, false, 0},
      {"V210", true, &ready, 1, true, false, 0},
      {"no preset", true, nullptr, 8, true, false, 0},
      {"preset without settings", true, &empty, 8, true, false, 0},
      {"plain file record", false, &ready, 8, true, false, 0},
      // Frames of another size than the preset codes would be read past their end.
      {"preset for another picture size", true, &ready, 8, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MpegFileAdapter adapter;
    TFFA_MCMP2FileInfo mc;
    TFFA_FileInfo plain;
    // Both record types are filled through their common base. A plain record has no preset field,
    // so that row must be refused even though its other values match the accepted UYVY row.
    TFFA_FileInfo& record = c.mcRecord ? static_cast<TFFA_FileInfo&>(mc) : plain;
    mc.preset = c.preset;
    record.memory_format = c.memoryFormat;
    record.hasVideo = c.video;
    // The last row is picked out by its label, so the two strings must stay identical. It asks for
    // mode 1, 486 lines, against a preset made for mode 0, 576 lines; with mode 0 it would equal
    // the first row and be accepted.
    record.video_mode = std::string(c.what) == "preset for another picture size" ? 1 : 0;
    record.hasAudio = c.audio;
    // These match the audio the ready preset was made with, so the rows with audio are not refused
    // for their format.
    record.channels = 2;
    record.bitsPerSample = 16;
    EXPECT_EQ(adapter.SetFileInfo(record), c.answer);
  }
}

// The record's audio format decides the bytes taken per sample frame, and a
// preset coding another format is refused at open.
TEST(MpegAdapterRecords, AudioFormatMustMatchThePreset) {
  MpegPreset stereo;
  PresetInit r = request(true, 0, true);
  ASSERT_TRUE(stereo.Init(r));
  MpegFileAdapter adapter;
  adapter.SetFileName(scratchPath("mismatch.mpg").c_str());
  TFFA_MCMP2FileInfo record;
  record.preset = &stereo;
  record.hasVideo = 1;
  record.memory_format = 8;
  record.hasAudio = 1;
  record.channels = 1;
  record.bitsPerSample = 16;
  // The mono record is accepted here although the preset codes stereo; the mismatch shows only at
  // OpenWrite. At 16 bits the record means 2 bytes per sample frame and the preset 4.
  EXPECT_EQ(adapter.SetFileInfo(record), 1);
  EXPECT_EQ(adapter.OpenWrite(0), 0);
  int16_t samples[8] = {};
  EXPECT_EQ(adapter.WriteAudioSamples(0, samples, 0, 2), 0);  // nothing open
}

}  // namespace
