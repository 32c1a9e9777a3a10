// Writing MPEG-2 files through the adapter (checked by ffprobe) and reading
// them back: 480-line files padded to 486 lines, the order in which frames are
// found, and audio.
#include <codec/settings.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "MpegFileAdapter.h"
#include "MpegPreset.h"
#include "mpeg_test_support.h"

using namespace mpeg_test;

namespace {

// One file to write and what a probe of it should show. The stream and audio types are put into
// the preset only for cases that go through a preset file. Other rows get what Init makes, a
// program stream with PCM, and have to describe that.
struct WriteCase {
  const char* name;
  int videoMode;
  int memoryFormat;
  int streamType;  // CodecStreamType
  int audioType;   // 0: no audio
  int channels;
  bool fromPresetFile;  // Load a saved preset rather than Init
  // What ffprobe should see.
  int width;
  int height;
  const char* rate;
  const char* audioCodec;
};

// At 25 frames a second this is one second, and 25 * 1920 = 48,000 audio samples go with it.
constexpr int kFrames = 25;

// A preset for the case: Init, then (for a preset file) adjusted, saved and
// loaded into a second preset.
Preset* presetFor(const WriteCase& c) {
  Preset* preset = CreateFormatAdapterPreset(TFFA_TYPE_MC);
  if (preset == nullptr) return nullptr;
  PresetInit request;
  request.hasVideo = 1;
  request.video_mode = c.videoMode;
  request.hasAudio = c.audioType != 0;
  request.channels = c.channels;
  // A preset whose Init failed has no settings, and the SetFileInfo expectation in writeCase then
  // reports it.
  if (!preset->Init(request)) return preset;
  if (!c.fromPresetFile) return preset;
  auto* settings = static_cast<CodecMpegSettings*>(preset->GetSettings());
  settings->mux.streamType = c.streamType;
  settings->audio.audioType = c.audioType;
  const std::string path = scratchPath(std::string(c.name) + ".preset");
  EXPECT_TRUE(preset->Save(path.c_str()));
  // The first preset is deleted before loading, so the second can get the changed settings only
  // from the file.
  DeleteFormatAdapterPreset(preset);
  preset = CreateFormatAdapterPreset(TFFA_TYPE_MC);
  EXPECT_TRUE(preset->Load(request, path.c_str()));
  return preset;
}

// Writes kFrames frames (and 1/25 s of audio with each) through the adapter.
std::string writeCase(const WriteCase& c) {
  loadExternalAdapters();
  const std::string path = scratchPath(std::string(c.name) + ".mpg");
  Preset* preset = presetFor(c);
  EXPECT_NE(preset, nullptr);
  CTarnFormatAdapter* adapter = CreateFormatAdapter(TFFA_TYPE_MC);
  EXPECT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->SetFileName(path.c_str()), 1);
  TFFA_MCMP2FileInfo record;
  record.hasVideo = 1;
  record.video_mode = c.videoMode;
  record.memory_format = c.memoryFormat;
  record.hasAudio = c.audioType != 0;
  record.channels = c.channels;
  record.bitsPerSample = 16;
  record.sampleRate = 48000;
  record.preset = preset;
  EXPECT_EQ(adapter->SetFileInfo(record), 1);
  EXPECT_EQ(adapter->OpenWrite(0), 1);
  // The frame size comes from the same table that SetFileInfo checks the preset against.
  const VideoModeInfo* row = VideoModeTable::find(c.videoMode);
  for (int i = 0; i < kFrames; ++i) {
    auto frame = flatFrame(row->width, row->height, lumaFor(i), c.memoryFormat);
    // If the writer ignored the offset, the picture would start 64 bytes early and shift by 32
    // pixels.
    frame.insert(frame.begin(), 64, 0);  // the writer skips the data offset
    TFFA_VideoFrameInfo request(frame.data(), 64);
    EXPECT_EQ(adapter->WriteVideoFrame(request), 1) << i;
    if (c.audioType != 0) {
      // Each block starts where the last one ended, so the ramp runs on through the file and a
      // lost or repeated block shows. At 48000 Hz, 1920 samples last exactly one frame of a 25 Hz
      // mode.
      const auto samples = rampAudio(int64_t(i) * 1920, 1920, c.channels);
      EXPECT_EQ(adapter->WriteAudioSamples(0, const_cast<int16_t*>(samples.data()), 0, 1920), 1);
    }
  }
  // Closing must succeed before the path is returned, since the tests open the finished file by
  // that name.
  EXPECT_EQ(adapter->CloseWrite(0), 1);
  DeleteFormatAdapter(adapter);
  DeleteFormatAdapterPreset(preset);
  return path;
}

// The elementary and Layer II rows go through a preset file because Init makes neither. The mode 1
// row expects 486 lines: the writer codes the mode's full height.
const WriteCase kWriteCases[] = {
    {"es_pal_uyvy", 0, 8, CODEC_STREAM_ELEMENTARY, 0, 2, true, 720, 576, "25/1", nullptr},
    {"ps_pal_yuy2_pcm", 0, 2, CODEC_STREAM_PROGRAM, CODEC_AUDIO_PCM, 2, false, 720, 576, "25/1", "pcm_dvd"},
    {"ps_pal_video_only", 0, 8, CODEC_STREAM_PROGRAM, 0, 2, false, 720, 576, "25/1", nullptr},
    {"ps_ntsc_uyvy_mp2", 1, 8, CODEC_STREAM_PROGRAM, CODEC_AUDIO_MPEG2_LAYER2, 2, true, 720, 486,
     "30000/1001", "mp2"},
};

TEST(MpegAdapterWrite, FfprobeReadsWhatItWrites) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffprobe not installed";
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeCase(c);
    const auto streams = probeStreams(path);
    const auto* video = streamOf(streams, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->at("codec_name"), "mpeg2video");
    EXPECT_EQ(video->at("width"), std::to_string(c.width));
    EXPECT_EQ(video->at("height"), std::to_string(c.height));
    EXPECT_EQ(video->at("r_frame_rate"), c.rate);
    EXPECT_EQ(video->at("pix_fmt"), "yuv422p");
    // The count is of frames found in the file, so a picture lost when the writer closed would be
    // noticed here.
    EXPECT_EQ(video->at("nb_read_frames"), std::to_string(kFrames));
    const auto* audio = streamOf(streams, "audio");
    // Rows without an audio codec check that no audio stream was written at all.
    if (c.audioCodec == nullptr) {
      EXPECT_EQ(audio, nullptr);
    } else {
      ASSERT_NE(audio, nullptr);
      EXPECT_EQ(audio->at("codec_name"), c.audioCodec);
      EXPECT_EQ(audio->at("sample_rate"), "48000");
      EXPECT_EQ(audio->at("channels"), std::to_string(c.channels));
    }
    // An elementary stream starts with its sequence header, a program stream
    // with a pack header.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char head[4] = {};
    ASSERT_EQ(std::fread(head, 1, 4, f), 4u);
    std::fclose(f);
    const int code = c.streamType == CODEC_STREAM_ELEMENTARY ? 0xB3 : 0xBA;
    EXPECT_EQ(std::vector<int>(head, head + 4), (std::vector<int>{0, 0, 1, code}));
  }
}

// A 720x480 file from another encoder, made with frames that name themselves.
std::string ntsc480File() {
  // The static lambda encodes the file once per process, and later calls reuse the path. An empty
  // path means that ffmpeg failed, which the tests using it for frames check before opening.
  static const std::string path = [] {
    const std::string raw = scratchPath("ntsc480.uyvy");
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    for (int i = 0; i < 30; ++i) {
      const auto p = flatFrame(720, 480, lumaFor(i), 8);
      std::fwrite(p.data(), 1, p.size(), f);
    }
    std::fclose(f);
    const std::string out = scratchPath("ntsc480.m2v");
    // Groups of 12 with two B pictures make many frames depend on others, so decoding by index has
    // to do more than jump to a picture.
    const auto r = tffa_test::runTool(
        "ffmpeg -v error -y -f rawvideo -pix_fmt uyvy422 -s 720x480 -r 30000/1001 -i " +
        tffa_test::quoted(raw) + " -c:v mpeg2video -b:v 8M -g 12 -bf 2 " + tffa_test::quoted(out));
    return r.status == 0 ? out : std::string();
  }();
  return path;
}

// Owns one adapter opened for reading. The same record first carries the wanted memory format into
// the open and is then filled by GetFileInfo. The destructor may call CloseRead on a reader that
// did not open; that returns 0.
struct Reader {
  CTarnFormatAdapter* adapter = nullptr;
  TFFA_FileInfo info;
  std::vector<uint8_t> frame;
  explicit Reader(const std::string& path, int memoryFormat) {
    loadExternalAdapters();
    adapter = CreateFormatAdapter(TFFA_TYPE_MC);
    adapter->SetFileName(path.c_str());
    info.memory_format = memoryFormat;
  }
  ~Reader() {
    adapter->CloseRead();
    DeleteFormatAdapter(adapter);
  }
  bool open() {
    if (adapter->OpenReadWithInfo(&info) != 1 || adapter->GetFileInfo(info) != 1) return false;
    // The 0xEE fill makes bytes that a read did not write recognisable. frameBytes is enough for
    // 480-line files, but a 512-line picture is larger than that, so its test brings its own
    // buffer.
    frame.assign(size_t(info.frameBytes), 0xEE);
    return true;
  }
  bool read() {
    TFFA_VideoFrameInfo request(frame.data(), 0);
    return adapter->ReadVideoFrame(request) == 1;
  }
};

// The six lines under the picture are black in the order of the memory format.
TEST(MpegAdapterRead, NtscPicturesComeOutAs486LinesWithBlackBelow) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string path = ntsc480File();
  ASSERT_FALSE(path.empty());
  const struct {
    int memoryFormat;
    uint8_t pair[2];
  } cases[] = {{8, {0x80, 0x10}}, {2, {0x10, 0x80}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memoryFormat);
    Reader r(path, c.memoryFormat);
    ASSERT_TRUE(r.open());
    EXPECT_EQ(r.info.hasVideo, 1);
    EXPECT_EQ(r.info.frame_width, 720);
    EXPECT_EQ(r.info.frame_height, 486);
    EXPECT_EQ(r.info.video_mode, 1);
    EXPECT_EQ(r.info.memory_format, c.memoryFormat);
    EXPECT_EQ(r.info.frameBytes, 720 * 486 * 2);
    EXPECT_EQ(r.adapter->GetFrameSize(), 720 * 486 * 2);
    EXPECT_EQ(r.adapter->GetFrameCount(), 30);
    for (int i = 0; i < 3; ++i) {
      // Refilling before each read shows that the black lines are written every time and are not
      // left from the frame before.
      std::fill(r.frame.begin(), r.frame.end(), 0xEE);
      ASSERT_TRUE(r.read()) << i;
      // Each source frame is flat with its own brightness, so the mean names the frame. The
      // tolerance of 3 allows for lossy coding.
      EXPECT_NEAR(meanLuma(r.frame.data(), 720, 480, c.memoryFormat), lumaFor(i), 3.0) << i;
      for (size_t b = 720 * 480 * 2; b < r.frame.size(); b += 2) {
        ASSERT_EQ(r.frame[b], c.pair[0]) << b;
        ASSERT_EQ(r.frame[b + 1], c.pair[1]) << b;
      }
    }
  }
}

// A 512-line file at field rate is the card's 525-line mode: 486 lines at
// half the rate, decoded whole.
TEST(MpegAdapterRead, TallNtscFilesReportTheCardMode) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string path = scratchPath("ntsc512.m2v");
  ASSERT_EQ(
      tffa_test::runTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x512:rate=60000/1001 -frames:v 4 "
                         "-c:v mpeg2video " +
                         tffa_test::quoted(path))
          .status,
      0);
  Reader r(path, 2);
  ASSERT_TRUE(r.open());
  EXPECT_EQ(r.info.frame_height, 486);
  // The mode is found only because the rate is halved from 60000/1001 to 30000/1001 before the
  // look-up.
  EXPECT_EQ(r.info.video_mode, 1);
  EXPECT_EQ(r.info.memory_format, 2);
  EXPECT_EQ(r.info.frameBytes, 720 * 486 * 2);
  EXPECT_EQ(r.info.decodedFrameBytes, 720 * 2 * 512);
  // The two sizes differ on purpose: 720 * 486 * 2 describes the mode, while 720 * 512 * 2 is what
  // a read really writes.
  EXPECT_EQ(r.adapter->GetFrameSize(), 720 * 512 * 2);
  // The 256 extra bytes are a guard. If all of them are still 0xEE after the read, the decoder
  // stayed within 512 lines.
  std::vector<uint8_t> frame(720 * 512 * 2 + 256, 0xEE);
  TFFA_VideoFrameInfo request(frame.data(), 0);
  EXPECT_EQ(r.adapter->ReadVideoFrame(request), 1);
  EXPECT_EQ(std::count(frame.end() - 256, frame.end(), 0xEE), 256);
}

// Reading on from the last frame decodes the next; anything else decodes by
// index.
TEST(MpegAdapterRead, FramesAreFoundInSequenceOrByIndex) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string path = ntsc480File();
  ASSERT_FALSE(path.empty());
  Reader r(path, 8);
  ASSERT_TRUE(r.open());
  // The counters are reached through the concrete class, which is where decoderStats is declared.
  auto* mpeg = dynamic_cast<MpegFileAdapter*>(r.adapter);
  ASSERT_NE(mpeg, nullptr);
  // A row says whether to seek, which frame must come and how it must be found. A seek to 12 after
  // frame 10 goes by index because 11 was next; a seek to 13 after frame 12 counts as reading on.
  // The first read goes by index as nothing has been decoded yet.
  const struct {
    int seek;  // -1: read on without seeking
    int frame;
    bool byIndex;
  } steps[] = {
      {-1, 0, true},  {-1, 1, false},  {10, 10, true}, {-1, 11, false}, {-1, 12, false}, {10, 10, true},
      {12, 12, true}, {13, 13, false}, {5, 5, true},   {29, 29, true},  {0, 0, true},    {-1, 1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "seek " << s.seek << " frame " << s.frame);
    if (s.seek >= 0) {
      ASSERT_EQ(r.adapter->Seek(s.seek, -1), 1);
    }
    // The counters add up over the life of the decoder, so the difference around one read shows
    // how that frame was found.
    CodecDecoderStats before, after;
    mpeg->decoderStats(before);
    ASSERT_TRUE(r.read());
    mpeg->decoderStats(after);
    EXPECT_EQ(after.decodeByIndex - before.decodeByIndex, s.byIndex ? 1 : 0);
    EXPECT_EQ(after.decodeNext - before.decodeNext, s.byIndex ? 0 : 1);
    // The brightness confirms that the right picture came back, not just that the expected path
    // was taken.
    EXPECT_NEAR(meanLuma(r.frame.data(), 720, 480, 8), lumaFor(s.frame), 3.0);
  }
  // Seeks outside the file move nothing; without audio only video answers.
  const struct {
    // The file has frames 0 to 29, so 30 is refused. Asking for sample 0 as well adds nothing to
    // the answer because the file has no audio.
    INT64 frame, sample;
    int answer;
  } seeks[] = {{-1, -1, 0}, {30, -1, 0}, {29, -1, 1}, {0, 0, 1}, {-1, 0, 0}};
  for (const auto& s : seeks)
    EXPECT_EQ(r.adapter->Seek(s.frame, s.sample), s.answer) << s.frame << " " << s.sample;
}

// Audio comes back as the record wrote it, for any channel count the writer
// takes, and reading leaves no copy of it anywhere.
TEST(MpegAdapterRead, AudioReadsBackAsWritten) {
  // A file that was already there says nothing about this test, so its absence is checked at the
  // end only if it was absent at the start.
  const bool dumpExisted = std::filesystem::exists("/MCOut.pcm");
  for (int channels : {1, 2, 6}) {
    SCOPED_TRACE(channels);
    // The case keeps only a pointer to the name, so this string has to outlive it.
    const std::string name = "pcm" + std::to_string(channels);
    const WriteCase c{
        name.c_str(), 0,      8,        CODEC_STREAM_PROGRAM, CODEC_AUDIO_PCM, channels, false, 720,
        576,          "25/1", "pcm_dvd"};
    const std::string path = writeCase(c);
    Reader r(path, 8);
    ASSERT_TRUE(r.open());
    ASSERT_EQ(r.info.hasAudio, 1);
    EXPECT_EQ(r.info.channels, channels);
    EXPECT_EQ(r.info.sampleRate, 48000);
    EXPECT_EQ(r.info.bitsPerSample, 16);
    EXPECT_EQ(r.info.sampleCount, kFrames * 1920);
    EXPECT_EQ(r.adapter->GetAudioSampleCount(), kFrames * 1920);
    // Eight extra 16-bit values leave room for the 16-byte offset used below. The comparison skips
    // them, which proves that the offset counts bytes and not samples.
    std::vector<int16_t> got(size_t(3000) * size_t(channels) + 8);
    // The answer counts samples per channel: 3000 for one, two or six channels alike.
    EXPECT_EQ(r.adapter->ReadAudioSamples(0, got.data(), 16, 3000), 3000);
    EXPECT_EQ(std::vector<int16_t>(got.begin() + 8, got.end()), rampAudio(0, 3000, channels));
    // A negative frame leaves the video alone, so only the audio bit, 2, comes back. The read that
    // follows must start at ramp position 20000.
    EXPECT_EQ(r.adapter->Seek(-1, 20000), 2);
    got.resize(size_t(1000) * size_t(channels));
    EXPECT_EQ(r.adapter->ReadAudioSamples(0, got.data(), 0, 1000), 1000);
    EXPECT_EQ(got, rampAudio(20000, 1000, channels));
    // Both positions are valid here, so the answer is 1 + 2 = 3.
    EXPECT_EQ(r.adapter->Seek(3, 100), 3);
  }
  if (!dumpExisted) {
    EXPECT_FALSE(std::filesystem::exists("/MCOut.pcm"));
  }
}

// The capture engine writes video and audio from different threads: both
// reach the multiplexer whole.
TEST(MpegAdapterWrite, VideoAndAudioFromTwoThreads) {
  loadExternalAdapters();
  constexpr int kThreadFrames = 50;
  const std::string path = scratchPath("two_threads.mpg");
  Preset* preset = CreateFormatAdapterPreset(TFFA_TYPE_MC);
  PresetInit request;
  request.hasVideo = 1;
  request.video_mode = 0;
  // The audio format is left at the request's defaults. They have to agree with the two channels
  // of 16 bits in the record below, because OpenWrite compares the two.
  request.hasAudio = 1;
  ASSERT_TRUE(preset->Init(request));
  CTarnFormatAdapter* adapter = CreateFormatAdapter(TFFA_TYPE_MC);
  adapter->SetFileName(path.c_str());
  TFFA_MCMP2FileInfo record;
  record.hasVideo = 1;
  record.video_mode = 0;
  record.memory_format = 8;
  record.hasAudio = 1;
  record.channels = 2;
  record.bitsPerSample = 16;
  record.sampleRate = 48000;
  record.preset = preset;
  ASSERT_EQ(adapter->SetFileInfo(record), 1);
  ASSERT_EQ(adapter->OpenWrite(0), 1);
  // Each counter is changed by one thread and read after both joins, so neither needs a lock.
  int videoOk = 0, audioOk = 0;
  std::thread video([&] {
    for (int i = 0; i < kThreadFrames; ++i) {
      auto frame = flatFrame(720, 576, lumaFor(i), 8);
      TFFA_VideoFrameInfo f(frame.data(), 0);
      videoOk += adapter->WriteVideoFrame(f);
    }
  });
  std::thread audio([&] {
    for (int i = 0; i < kThreadFrames; ++i) {
      const auto samples = rampAudio(int64_t(i) * 1920, 1920, 2);
      audioOk += adapter->WriteAudioSamples(0, const_cast<int16_t*>(samples.data()), 0, 1920);
    }
  });
  // Both threads must end before CloseWrite, which frees the encoders they use.
  video.join();
  audio.join();
  EXPECT_EQ(videoOk, kThreadFrames);
  EXPECT_EQ(audioOk, kThreadFrames);
  EXPECT_EQ(adapter->CloseWrite(0), 1);
  DeleteFormatAdapter(adapter);
  DeleteFormatAdapterPreset(preset);

  Reader r(path, 8);
  ASSERT_TRUE(r.open());
  EXPECT_EQ(r.adapter->GetFrameCount(), kThreadFrames);
  ASSERT_EQ(r.info.sampleCount, kThreadFrames * 1920);
  // Fifty blocks of 1920 make 96,000 stereo samples, read in one call. A block that was lost,
  // doubled or out of order would break the ramp comparison.
  std::vector<int16_t> all(size_t(kThreadFrames) * 1920 * 2);
  EXPECT_EQ(r.adapter->ReadAudioSamples(0, all.data(), 0, kThreadFrames * 1920), kThreadFrames * 1920);
  EXPECT_EQ(all, rampAudio(0, kThreadFrames * 1920, 2));
  // Frames 0, 7 and so on up to 49 are checked. With steps of 7 no frame follows the last one
  // decoded, so all of them are found by index.
  for (int i = 0; i < kThreadFrames; i += 7) {
    ASSERT_EQ(r.adapter->Seek(i, -1), 1);
    ASSERT_TRUE(r.read());
    EXPECT_NEAR(meanLuma(r.frame.data(), 720, 576, 8), lumaFor(i), 3.0) << i;
  }
}

TEST(MpegAdapterRead, RefusesWhatItCannotOpen) {
  loadExternalAdapters();
  const std::string garbage = scratchPath("garbage.mpg");
  {
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    std::fputs("not an mpeg file at all", f);
    std::fclose(f);
  }
  CTarnFormatAdapter* a = CreateFormatAdapter(TFFA_TYPE_MC);
  TFFA_FileInfo info;
  info.memory_format = 8;
  EXPECT_EQ(a->OpenReadWithInfo(&info), 0);  // no file name yet
  // The refusal above left the adapter closed, so the same one can be tried again with a name.
  a->SetFileName(garbage.c_str());
  EXPECT_EQ(a->OpenReadWithInfo(nullptr), 0);
  EXPECT_EQ(a->OpenReadWithInfo(&info), 0);
  // A refused open has already freed its decoder, so there is nothing to describe here and nothing
  // for CloseRead to close.
  EXPECT_EQ(a->GetFileInfo(info), 0);
  EXPECT_EQ(a->CloseRead(), 0);
  EXPECT_EQ(a->OpenRead(0), 0);
  EXPECT_EQ(a->OpenReadAt(0, 0, 0), 0);
  TFFA_VideoFrameInfo frame;
  EXPECT_EQ(a->ReadVideoFrame(frame), 0);
  DeleteFormatAdapter(a);
  // The checks above need no outside tool. The last one needs a real MPEG file, to show that the
  // memory format alone causes the refusal.
  if (!tffa_test::haveFfmpeg()) return;
  // Memory formats other than UYVY and YUY2 are refused.
  a = CreateFormatAdapter(TFFA_TYPE_MC);
  a->SetFileName(ntsc480File().c_str());
  // Format 1 has no matching output code, so the open is refused before a decoder is made.
  info.memory_format = 1;
  EXPECT_EQ(a->OpenReadWithInfo(&info), 0);
  DeleteFormatAdapter(a);
}

}  // namespace
