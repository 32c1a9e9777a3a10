#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quicktime_test_support.h"

using namespace qt_test;
using tffa_test::quoted;
using tffa_test::runTool;

namespace {

struct ProbeCase {
  const char* name;
  int mode, memoryFormat;
  const char* tag;
  int frames, channels, samples, timeCodeMode;
  const char* timecode;  // expected ffprobe text, or null for none
};

// Every codec the writer supports, with audio, short audio (one partly
// filled chunk), audio set but never written, and no audio: FFmpeg lists the
// streams, counts the frames and reads the time code.
TEST(QuickTimeWriter, FfprobeReadsEveryLayout) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const ProbeCase cases[] = {
      {"v210_audio", 0, MEM_FMT_V210, "v210", 3, 2, 30000, TC_MODE_25, "01:00:00:00"},
      {"2vuy_short_audio", 0, MEM_FMT_2VUY, "2vuy", 2, 2, 1000, TC_MODE_25, "01:00:00:00"},
      {"yuvs_silent", 0, MEM_FMT_LS8, "yuvs", 2, 2, 0, TC_MODE_25, "01:00:00:00"},
      {"v210_no_audio_ntsc_df", 1, MEM_FMT_V210, "v210", 4, 0, 0, TC_MODE_2997DF, "01:00:00;00"},
      {"dv10_six_channels", 0, MEM_FMT_LS10, "DV10", 2, 6, 24000, 0, nullptr},
      {"argb_no_tc", 0, MEM_FMT_ARGB, "none", 1, 2, 48000, 0, nullptr},
      // Half a second at 29.97: the sound's last sample ends between two
      // ticks of the movie's time scale.
      {"v210_ntsc_audio", 1, MEM_FMT_V210, "v210", 15, 2, 24024, TC_MODE_2997DF, "01:00:00;00"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch(std::string(c.name) + ".mov");
    MovieLayout layout;
    layout.mode = c.mode;
    layout.memoryFormat = c.memoryFormat;
    layout.frames = c.frames;
    layout.channels = c.channels;
    layout.samples = c.samples;
    layout.timeCodeMode = c.timeCodeMode;
    ASSERT_EQ(writeMovie(path, layout).result, 1);
    // The whole movie demuxes without a complaint.
    const auto all = runTool("ffmpeg -v error -i " + quoted(path) + " -map 0 -c copy -f null -");
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.output, "");
    // Packets for every codec; decoded frames where FFmpeg has a decoder.
    const std::string video = probe(path,
                                    "-count_packets -select_streams v -show_entries "
                                    "stream=codec_tag_string,nb_read_packets,nb_read_frames");
    EXPECT_TRUE(hasLine(video, std::string("codec_tag_string=") + c.tag)) << video;
    EXPECT_TRUE(hasLine(video, "nb_read_packets=" + std::to_string(c.frames))) << video;
    if (c.memoryFormat == MEM_FMT_V210 || c.memoryFormat == MEM_FMT_2VUY || c.memoryFormat == MEM_FMT_LS8) {
      EXPECT_TRUE(hasLine(video, "nb_read_frames=" + std::to_string(c.frames))) << video;
    }
    const std::string audio =
        probe(path, "-select_streams a -show_entries stream=codec_name,sample_rate,channels");
    const int pairs = c.channels / 2;
    size_t streams = 0;
    for (size_t at = audio.find("codec_name=pcm_s16le"); at != std::string::npos;
         at = audio.find("codec_name=pcm_s16le", at + 1))
      ++streams;
    EXPECT_EQ(streams, size_t(pairs)) << audio;
    if (pairs > 0) {
      EXPECT_TRUE(hasLine(audio, "sample_rate=48000")) << audio;
    }
    if (c.samples > 0) {
      // The track lasts as long as the samples it holds.
      const std::string length = probe(path, "-select_streams a:0 -show_entries stream=duration_ts");
      EXPECT_TRUE(hasLine(length, "duration_ts=" + std::to_string(c.samples))) << length;
    }
    const std::string tags = probe(path, "-show_entries stream_tags=timecode:format_tags=timecode");
    if (c.timecode) {
      EXPECT_NE(tags.find(std::string("timecode=") + c.timecode), std::string::npos) << tags;
    } else {
      EXPECT_EQ(tags.find("timecode="), std::string::npos) << tags;
    }
    // FFmpeg's demuxer delivers exactly the samples written (the stream
    // durations it prints come from edits in the coarser movie time scale).
    if (c.samples > 0) {
      const auto r = runTool("ffmpeg -v error -y -i " + quoted(path) + " -map 0:a:0 -f s16le " +
                             quoted(scratch(std::string(c.name) + ".pcm")));
      ASSERT_EQ(r.status, 0) << r.output;
      const auto pcm = readAll(scratch(std::string(c.name) + ".pcm"));
      const auto expect = makeAudio(c.channels, c.samples);
      ASSERT_EQ(pcm.size(), size_t(c.samples) * 4);
      for (int s = 0; s < c.samples; ++s)
        ASSERT_EQ(std::memcmp(pcm.data() + 4 * s, expect.data() + size_t(s) * c.channels, 4), 0)
            << "sample " << s;
    }
  }
}

// FFmpeg decodes our v210 and 2vuy frames to exactly the samples written.
TEST(QuickTimeWriter, FfmpegDecodesFramesExactly) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (int format : {MEM_FMT_V210, MEM_FMT_2VUY}) {
    SCOPED_TRACE(format);
    const std::string path = scratch("decode" + std::to_string(format) + ".mov");
    MovieLayout layout;
    layout.memoryFormat = format;
    layout.frames = 2;
    layout.channels = 0;
    const Written w = writeMovie(path, layout);
    ASSERT_EQ(w.result, 1);
    const std::string raw = path + ".raw";
    const char* pix = format == MEM_FMT_V210 ? "yuv422p10le" : "uyvy422";
    const auto r =
        runTool("ffmpeg -v error -y -i " + quoted(path) + " -f rawvideo -pix_fmt " + pix + " " + quoted(raw));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto decoded = readAll(raw);
    const int width = 720, height = 576;
    Buffer frame = alignedBuffer(w.frameBytes);
    if (format == MEM_FMT_2VUY) {
      ASSERT_EQ(decoded.size(), 2 * w.frameBytes);
      for (int f = 0; f < 2; ++f) {
        fillFrame(frame.get(), w.frameBytes, f, format);
        EXPECT_EQ(std::memcmp(decoded.data() + f * w.frameBytes, frame.get(), w.frameBytes), 0)
            << "frame " << f;
      }
      continue;
    }
    // v210: each 16-byte group packs six pixels as Cb Y Cr Y Cb Y Cr Y Cb Y Cr Y.
    const size_t planeY = size_t(width) * height * 2, planeC = planeY / 2;
    ASSERT_EQ(decoded.size(), 2 * (planeY + 2 * planeC));
    const size_t stride = w.frameBytes / height;
    for (int f = 0; f < 2; ++f) {
      fillFrame(frame.get(), w.frameBytes, f, format);
      const uint8_t* base = decoded.data() + f * (planeY + 2 * planeC);
      auto plane = [&](int p, size_t i) {
        const uint8_t* q = base + (p == 0 ? 0 : planeY + (p - 1) * planeC) + 2 * i;
        return uint16_t(q[0] | q[1] << 8);
      };
      int mismatches = 0;
      for (int y = 0; y < height; ++y) {
        std::vector<uint16_t> codes;
        for (int g = 0; g < width / 6; ++g)
          for (int wd = 0; wd < 4; ++wd) {
            uint32_t v;
            std::memcpy(&v, frame.get() + y * stride + g * 16 + wd * 4, 4);
            for (int c = 0; c < 3; ++c) codes.push_back(uint16_t(v >> (10 * c) & 0x3FF));
          }
        for (int x = 0; x < width / 2; ++x) {
          mismatches += plane(1, size_t(y) * width / 2 + x) != codes[4 * x];
          mismatches += plane(0, size_t(y) * width + 2 * x) != codes[4 * x + 1];
          mismatches += plane(2, size_t(y) * width / 2 + x) != codes[4 * x + 2];
          mismatches += plane(0, size_t(y) * width + 2 * x + 1) != codes[4 * x + 3];
        }
      }
      EXPECT_EQ(mismatches, 0) << "frame " << f;
    }
  }
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Above the large-file threshold the media data gets the 64-bit header and
// every chunk offset table is 'co64'; FFmpeg and our reader follow both.
TEST(QuickTimeWriter, LargeFormsChosenByThreshold) {
  struct {
    uint64_t threshold;
    bool large;
  } cases[] = {{0, false}, {4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    const std::string path = scratch("large" + std::to_string(c.threshold) + ".mov");
    MovieLayout layout;
    layout.largeThreshold = c.threshold;
    layout.frames = 3;
    const Written w = writeMovie(path, layout);
    ASSERT_EQ(w.result, 1);
    const auto bytes = readAll(path);
    ASSERT_GT(bytes.size(), 4096u);
    EXPECT_EQ(be32(bytes.data()) == 1, c.large);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("co64") != std::string::npos, c.large);
    EXPECT_EQ(text.find("stco") != std::string::npos, !c.large);
    // The media data runs from 0 to where 'moov' starts.
    const uint64_t mdatSize =
        c.large ? uint64_t(be32(&bytes[8])) << 32 | be32(&bytes[12]) : be32(bytes.data());
    ASSERT_LT(mdatSize + 8, bytes.size());
    EXPECT_EQ(std::string(bytes.begin() + mdatSize + 4, bytes.begin() + mdatSize + 8), "moov");
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
    EXPECT_EQ(reader.GetFrameCount(), 3);
    EXPECT_EQ(reader.timeCodeTrack().start.toWord(), 0x01000000u);
    if (tffa_test::haveFfmpeg()) {
      const std::string v = probe(path, "-select_streams v -show_entries stream=nb_read_frames");
      EXPECT_TRUE(hasLine(v, "nb_read_frames=3")) << v;
      const auto r = runTool("ffmpeg -v error -y -i " + quoted(path) + " -f s16le " + quoted(path + ".pcm"));
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(readAll(path + ".pcm").size(), 30000u * 4);
    }
  }
}

// Audio formats: the real rate is written; what the sound description
// cannot tell, or what has no chunk size, is refused.
TEST(QuickTimeWriter, AudioFormatsWrittenTruthfullyOrRefused) {
  struct {
    int bits, rate, channels, perChunk, result;
  } cases[] = {
      {16, 48000, 2, 0, 1}, {16, 44100, 2, 0, 0},    {16, 44100, 2, 1024, 1}, {24, 48000, 2, 0, 0},
      {16, 48000, 3, 0, 0}, {16, 96000, 2, 4800, 0}, {16, 48000, 18, 0, 0},   {16, 48000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CQTFileAdapter a;
    EXPECT_EQ(a.SetAudioFormat(c.bits, c.rate, c.channels, c.perChunk), c.result)
        << c.bits << " " << c.rate << " " << c.channels << " " << c.perChunk;
  }
  const std::string path = scratch("rate44100.mov");
  MovieLayout layout;
  layout.rate = 44100;
  layout.perChunk = 1024;
  layout.samples = 5000;
  ASSERT_EQ(writeMovie(path, layout).result, 1);
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  int bits = 0, rate = 0, channels = 0;
  EXPECT_EQ(reader.GetAudioFormat(&bits, &rate, &channels), 1);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(reader.GetAudioSampleCount(), 5000);
  if (tffa_test::haveFfmpeg()) {
    const std::string a = probe(path, "-select_streams a -show_entries stream=sample_rate");
    EXPECT_TRUE(hasLine(a, "sample_rate=44100")) << a;
    const auto r = runTool("ffmpeg -v error -y -i " + quoted(path) + " -f s16le " + quoted(path + ".pcm"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readAll(path + ".pcm").size(), 5000u * 4);
  }
}

// Writes outside an open movie fail, and so does a close without an open.
TEST(QuickTimeWriter, WritesOutsideAnOpenMovieFail) {
  const std::string path = scratch("closed.mov");
  CQTFileAdapter a;
  a.SetFileName(path.c_str());
  ASSERT_EQ(a.SetVideoFormat(0, MEM_FMT_2VUY), 1);
  ASSERT_EQ(a.SetAudioFormat(16, 48000, 2, 0), 1);
  Buffer frame = alignedBuffer(size_t(a.GetFrameSize()));
  TFFA_QTFrameInfo request;
  request.buffer = frame.get();
  int16_t pcm[8] = {};
  EXPECT_EQ(a.WriteVideoFrame(request), 0);
  EXPECT_EQ(a.WriteAudioSamples(0, pcm, 0, 2), 0);
  EXPECT_EQ(a.CloseWrite(0), 0);
  ASSERT_EQ(a.OpenWrite(0), 1);
  EXPECT_EQ(a.WriteVideoFrame(request), 1);
  EXPECT_EQ(a.WriteAudioSamples(0, pcm, 0, 2), 1);
  EXPECT_EQ(a.CloseWrite(0), 1);
  EXPECT_EQ(a.WriteVideoFrame(request), 0);
  EXPECT_EQ(a.WriteAudioSamples(0, pcm, 0, 2), 0) << "audio after close is not dropped with success";
  EXPECT_EQ(a.CloseWrite(0), 0);
}

// The writer takes the modes of the video-mode table, which ends at mode 25:
// 1080p at 50/59.94/60 and 720p at 25/29.97/30 are refused up front. A
// refused movie leaves no file behind.
TEST(QuickTimeWriter, VideoModesOutsideTheTableAreRefused) {
  struct {
    int mode, formatResult, openResult;
  } cases[] = {
      {VID_FMT_576I_5000, 1, 1},  {VID_FMT_720P_5994, 1, 1},    {VID_FMT_1080I_5994, 1, 1},
      {VID_FMT_1080P_3000, 1, 1}, {VID_FMT_1080PSF_3000, 1, 1}, {VID_FMT_2048_1080P_2400, 1, 1},
      {VID_FMT_HSDL_1498, 1, 1},  {VID_FMT_HSDL_1500, 1, 1},    {VID_FMT_1080P_5000, 0, 0},
      {VID_FMT_1080P_5994, 0, 0}, {VID_FMT_1080P_6000, 0, 0},   {VID_FMT_720P_2500, 0, 0},
      {VID_FMT_720P_2997, 0, 0},  {VID_FMT_720P_3000, 0, 0},    {int(VID_INVALID), 0, 0},
  };
  for (const auto& c : cases) {
    const std::string path = scratch("mode" + std::to_string(c.mode) + ".mov");
    CQTFileAdapter a;
    a.SetFileName(path.c_str());
    TFFA_QuickTimeInfo info;
    info.hasVideo = 1;
    info.video_mode = c.mode;
    info.memory_format = MEM_FMT_V210;
    info.hasAudio = 1;
    info.bitsPerSample = 16;
    info.sampleRate = 48000;
    info.channels = 2;
    EXPECT_EQ(a.SetFileInfo(info), c.formatResult) << "mode " << c.mode;
    EXPECT_EQ(a.OpenWrite(0), c.openResult) << "mode " << c.mode;
    EXPECT_EQ(std::filesystem::exists(path), c.openResult == 1) << "mode " << c.mode;
    if (c.openResult == 1) {
      EXPECT_EQ(a.CloseWrite(0), 1);
    }
  }
}

// The 2048x1556 film modes at 14.98 and 15 frames a second, with sound: the
// movie's time scale and frame duration are those of the modes' rows
// (15000 with 1001 and 1000), so FFmpeg reads the exact rate, every frame
// and every sample.
TEST(QuickTimeWriter, TwoKFilmModesKeepTheirRateAndSound) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  struct {
    const char* name;
    int mode;
    const char* rate;
    int samples;  // three frames' worth
  } cases[] = {{"2k_1498", VID_FMT_HSDL_1498, "15000/1001", 9610},
               {"2k_1500", VID_FMT_HSDL_1500, "15/1", 9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch(std::string(c.name) + ".mov");
    MovieLayout layout;
    layout.mode = c.mode;
    layout.frames = 3;
    layout.channels = 2;
    layout.samples = c.samples;
    layout.timeCodeMode = 0;
    ASSERT_EQ(writeMovie(path, layout).result, 1);
    const std::string video = probe(path,
                                    "-count_frames -select_streams v -show_entries "
                                    "stream=codec_tag_string,width,height,r_frame_rate,time_base,duration_ts,"
                                    "nb_read_frames");
    EXPECT_TRUE(hasLine(video, "codec_tag_string=v210")) << video;
    EXPECT_TRUE(hasLine(video, "width=2048")) << video;
    EXPECT_TRUE(hasLine(video, "height=1556")) << video;
    EXPECT_TRUE(hasLine(video, std::string("r_frame_rate=") + c.rate)) << video;
    EXPECT_TRUE(hasLine(video, "time_base=1/15000")) << video;
    EXPECT_TRUE(
        hasLine(video, "duration_ts=" + std::to_string(3 * (c.mode == VID_FMT_HSDL_1498 ? 1001 : 1000))))
        << video;
    EXPECT_TRUE(hasLine(video, "nb_read_frames=3")) << video;
    const std::string audio = probe(path, "-select_streams a:0 -show_entries stream=sample_rate,duration_ts");
    EXPECT_TRUE(hasLine(audio, "sample_rate=48000")) << audio;
    EXPECT_TRUE(hasLine(audio, "duration_ts=" + std::to_string(c.samples))) << audio;
  }
}

}  // namespace
