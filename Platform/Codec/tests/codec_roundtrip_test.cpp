// Encoding through the codec layer and decoding it back: pictures by index
// and in sequence, program streams with PCM and MPEG audio, audio seeking.
#include <codec/audio_encoder.h>
#include <codec/decoder.h>
#include <codec/multiplexer.h>
#include <codec/video_encoder.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>

#include "codec_test_support.h"

using namespace codec_test;

namespace {

// Encodes synthetic pictures and sound, decodes the files and compares the result with what went
// in. Picture content depends only on the index through lumaFor, and audio only on the sample
// position, so a wrong picture or a misplaced sample can be told from the decoded data alone.
// writeClip turns a Clip row into an MPEG-2 file, with a muxer and audio where the row asks for
// them, and OpenDecoder opens a file and holds the buffer its pictures land in. Other tests cover
// H.264, files made by ffmpeg, and encoder reads next to an unreadable page.
struct Clip {
  const char* name;
  int streamType;  // CodecStreamType
  // A value of 422 picks the 4:2:2 defaults; other values fall to the main ones.
  int chroma;
  int bFrames;
  // Read only for program streams; writeClip adds no audio to an elementary stream.
  int audioType;  // 0: none
  int frames;
};

// The size is 22 by 18 whole macroblocks, so these clips need no padding;
// EncodersReadOnlyThePicture covers widths that do.
constexpr int kWidth = 352;
constexpr int kHeight = 288;

// Interleaved stereo 16-bit samples whose values name their position.
std::vector<int16_t> rampAudio(int64_t first, int frames) {
  std::vector<int16_t> s(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    // Wrapping at 30000 stays inside int16_t, and the negated right channel exposes swapped
    // channels: position 30001 gives 1 and -1.
    s[size_t(i) * 2] = int16_t((first + i) % 30000);
    s[size_t(i) * 2 + 1] = int16_t(-((first + i) % 30000));
  }
  return s;
}

// A tone for the lossy coder.
std::vector<int16_t> toneAudio(int64_t first, int frames) {
  std::vector<int16_t> s(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    // The phase comes from the absolute position, so blocks made by separate calls join without a
    // jump.
    const double v = 8000 * std::sin(2 * M_PI * 440.0 * double(first + i) / 48000.0);
    s[size_t(i) * 2] = s[size_t(i) * 2 + 1] = int16_t(v);
  }
  return s;
}

// Writes one clip and returns its path. The checks are EXPECT and not ASSERT because a fatal gtest
// assertion can only be used in a function returning void; a failure is recorded and the function
// carries on.
std::string writeClip(const Clip& c) {
  const std::string path =
      scratchPath(std::string(c.name) + (c.streamType == CODEC_STREAM_PROGRAM ? ".mpg" : ".m2v"));
  CodecMpegVideoSettings video;
  EXPECT_EQ(codecMpegVideoDefaults(&video, c.chroma == 422 ? CODEC_MPEG_VIDEO_422 : CODEC_MPEG_VIDEO_MAIN, 1),
            0);
  video.width = kWidth;
  video.height = kHeight;
  video.bFrames = c.bFrames;
  video.bitRate = 8000000;
  CodecStream* file = codecFileStreamOpen(path.c_str(), 65536);
  EXPECT_NE(file, nullptr);
  const bool mux = c.streamType == CODEC_STREAM_PROGRAM;
  // For a program stream the encoder writes to memory and the muxer takes it from there; an
  // elementary stream goes straight to the file.
  CodecStream* videoOut = mux ? codecMemoryStreamCreate(2 << 20) : file;
  CodecVideoEncoder* encoder = codecMpegVideoCreate(allocatorLookup, &video, nullptr, -1, nullptr, nullptr);
  EXPECT_NE(encoder, nullptr);
  EXPECT_EQ(codecMpegVideoStart(encoder, videoOut, nullptr), 0);
  EXPECT_EQ(codecMpegVideoSetOptions(encoder, video.optionWord1, video.optionWord2, nullptr), 0);
  CodecAudioEncoder* audio = nullptr;
  CodecStream* audioOut = nullptr;
  CodecMux* muxer = nullptr;
  if (mux) {
    if (c.audioType != 0) {
      CodecAudioSettings a;
      EXPECT_EQ(codecAudioDefaults(&a, c.audioType), 0);
      audioOut = codecMemoryStreamCreate(1 << 20);
      // Both creators give the same encoder type, so putting, finishing and freeing need no
      // further case split.
      audio = c.audioType == CODEC_AUDIO_PCM ? codecPcmAudioCreate(allocatorLookup, &a, nullptr, -1, 48000)
                                             : codecMpegAudioCreate(allocatorLookup, &a, nullptr, -1, 48000);
      EXPECT_NE(audio, nullptr);
      EXPECT_EQ(codecAudioStart(audio, audioOut), 0);
    }
    CodecMuxSettings ms;
    EXPECT_EQ(codecMuxDefaults(&ms, CODEC_STREAM_PROGRAM), 0);
    muxer = codecMuxCreate(allocatorLookup, &ms);
    EXPECT_NE(muxer, nullptr);
    EXPECT_EQ(codecMuxStart(muxer, nullptr, file), 0);
    CodecMuxStreamDesc desc{};
    // One descriptor serves both streams, with only its kind changed between the calls; the audio
    // stream is added first when there is one.
    if (audio != nullptr) {
      desc.kind = CODEC_MUX_AUDIO;
      EXPECT_EQ(codecMuxAddStream(muxer, &desc, audioOut), 0);
    }
    desc.kind = CODEC_MUX_VIDEO;
    EXPECT_EQ(codecMuxAddStream(muxer, &desc, videoOut), 0);
  }
  // Counts sample frames already put, which is the position where the next block starts.
  int64_t samples = 0;
  for (int i = 0; i < c.frames; ++i) {
    const auto picture = flatPicture(kWidth, kHeight, lumaFor(i), CODEC_FOURCC_UYVY);
    EXPECT_EQ(codecMpegVideoEncode(encoder, picture.data(), kWidth * 2, kWidth, kHeight, CODEC_FOURCC_UYVY,
                                   nullptr),
              0);
    if (audio != nullptr) {
      // At 48000 Hz and 25 pictures a second, 1920 sample frames last as long as one picture, so
      // 30 pictures carry 57600.
      const auto s = c.audioType == CODEC_AUDIO_PCM ? rampAudio(samples, 1920) : toneAudio(samples, 1920);
      // The size is in bytes: 1920 stereo frames are 3840 values, or 7680 bytes.
      EXPECT_EQ(codecAudioPut(audio, s.data(), uint32_t(s.size() * 2)), 0);
      samples += 1920;
    }
  }
  // The encoders finish before the muxer, so their last output is in the memory streams when the
  // muxer completes the file.
  EXPECT_EQ(codecMpegVideoFinish(encoder, 0), 0);
  if (audio != nullptr) {
    EXPECT_EQ(codecAudioFinish(audio, 0), 0);
  }
  if (muxer != nullptr) {
    EXPECT_EQ(codecMuxFinish(muxer, 0), 0);
  }
  EXPECT_EQ(codecVideoEncodedFrames(encoder), c.frames);
  // Encoders and muxer are freed before the streams they were given are closed, and the output
  // file is closed last.
  codecMpegVideoFree(encoder);
  codecAudioFree(audio);
  codecMuxFree(muxer);
  if (audioOut != nullptr) codecStreamClose(audioOut);
  if (mux) codecStreamClose(videoOut);
  EXPECT_EQ(codecStreamClose(file), 0);
  return path;
}

// The audio tests pick rows 2 and 3 by index and expect totals that follow from 30 pictures, so
// reordering or resizing the rows means changing those tests as well.
const Clip kClips[] = {
    {"es422_b2", CODEC_STREAM_ELEMENTARY, 422, 2, 0, 40},
    {"es420_ip", CODEC_STREAM_ELEMENTARY, 420, 0, 0, 30},
    {"ps_pcm", CODEC_STREAM_PROGRAM, 422, 2, CODEC_AUDIO_PCM, 30},
    {"ps_mp2", CODEC_STREAM_PROGRAM, 420, 2, CODEC_AUDIO_MPEG1_LAYER2, 30},
};

// Keeps a decoder together with the buffer it writes to. The decoder is given the raw address of
// picture, so the vector must not be resized once open has succeeded.
struct OpenDecoder {
  CodecDecoder* d = codecDecoderCreate(allocatorLookup, 0);
  std::vector<uint8_t> picture;
  // Runs when a failed ASSERT leaves the test early too, and before picture is destroyed, so the
  // decoder is gone before its buffer.
  ~OpenDecoder() {
    codecDecoderClose(d);
    codecDecoderFree(d);
  }
  // The format is set before opening, and the buffer is sized from the stream info at two bytes
  // per pixel, 202752 for these clips. It returns false at the first failing step, and the caller
  // can then ask d for the error text.
  bool open(const std::string& path, uint32_t fourcc, CodecStreamInfo& info) {
    if (codecDecoderSetOutputFourCC(d, fourcc) != 0 || codecDecoderOpen(d, path.c_str()) != 0) return false;
    if (codecDecoderGetInfo(d, &info) != 0) return false;
    picture.assign(size_t(info.width) * size_t(info.height) * 2, 0);
    CodecPictureDesc desc{info.width, info.height, fourcc, info.width * 2, picture.data()};
    return codecDecoderSetOutputPicture(d, &desc) == 0;
  }
  // Uses the fixed clip size and not that of the stream, so it fits only clips of kWidth by
  // kHeight, and fourcc must be the one given to open.
  double luma(uint32_t fourcc) const { return meanLuma(picture.data(), kWidth, kHeight, fourcc); }
};

TEST(CodecRoundTrip, PicturesComeBackByIndexAndInSequence) {
  std::mt19937 random(7);
  for (const Clip& c : kClips) {
    SCOPED_TRACE(c.name);
    const std::string path = writeClip(c);
    OpenDecoder dec;
    CodecStreamInfo info;
    ASSERT_TRUE(dec.open(path, CODEC_FOURCC_YUY2, info)) << codecDecoderLastError(dec.d);
    EXPECT_EQ(info.hasVideo, 1);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.frameCount, c.frames);
    EXPECT_EQ(info.rateNumerator, 25);
    EXPECT_EQ(info.rateDenominator, 1);
    EXPECT_EQ(info.hasAudio, c.audioType != 0 ? 1 : 0);

    // In sequence: one start, then every picture in display order.
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_EQ(codecDecoderDecodeNext(dec.d), 0) << i << ": " << codecDecoderLastError(dec.d);
      EXPECT_NEAR(dec.luma(CODEC_FOURCC_YUY2), lumaFor(i), 3.0) << i;
    }
    EXPECT_NE(codecDecoderDecodeNext(dec.d), 0);  // past the end
    CodecDecoderStats stats;
    codecDecoderGetStats(dec.d, &stats);
    // Reading straight through may cost a single start. A decoder that started anew for each
    // picture would return the right pictures and still fail here.
    EXPECT_EQ(stats.seeks, 1);

    // By index, in random order, and the picture after each in sequence.
    for (int k = 0; k < 25; ++k) {
      const int i = int(random() % unsigned(c.frames));
      ASSERT_EQ(codecDecoderDecodeFrame(dec.d, i), 0) << i << ": " << codecDecoderLastError(dec.d);
      EXPECT_NEAR(dec.luma(CODEC_FOURCC_YUY2), lumaFor(i), 3.0) << i;
      // The last picture has none after it, so the sequential step is left out for it.
      if (i + 1 < c.frames) {
        ASSERT_EQ(codecDecoderDecodeNext(dec.d), 0);
        EXPECT_NEAR(dec.luma(CODEC_FOURCC_YUY2), lumaFor(i + 1), 3.0) << i + 1;
      }
    }
    // Both ends are checked: for a clip of 40 pictures, 0 to 39 are valid, while 40 and -1 are
    // refused.
    EXPECT_NE(codecDecoderDecodeFrame(dec.d, c.frames), 0);
    EXPECT_NE(codecDecoderDecodeFrame(dec.d, -1), 0);
  }
}

// An H.264 stream from the H.264 encoder, with B pictures and two IDR
// groups, reads back in display order, in sequence and by index.
TEST(CodecRoundTrip, H264PicturesComeBackByIndex) {
  constexpr int kFrames = 45;
  const std::string path = scratchPath("b_frames.264");
  CodecH264Settings s;
  ASSERT_EQ(codecH264Defaults(&s, CODEC_H264_SD, 1), 0);
  s.width = kWidth;
  s.height = kHeight;
  // At this interval 45 pictures cannot fit in one IDR group, so reads by index have more than one
  // place to start from.
  s.structure.idrInterval = 20;
  // The test needs B pictures for coded and display order to differ. If the default changed, it
  // stops here rather than pass without testing the reordering.
  ASSERT_EQ(s.structure.bFrames, 2);
  CodecStream* file = codecFileStreamOpen(path.c_str(), 65536);
  ASSERT_NE(file, nullptr);
  CodecVideoEncoder* encoder = codecH264Create(allocatorLookup, &s, nullptr, -1, nullptr, nullptr);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(codecH264Start(encoder, file, nullptr, nullptr), 0);
  for (int i = 0; i < kFrames; ++i) {
    const auto picture = flatPicture(kWidth, kHeight, lumaFor(i), CODEC_FOURCC_UYVY);
    ASSERT_EQ(codecH264Encode(encoder, picture.data(), kWidth * 2, kWidth, kHeight, CODEC_FOURCC_UYVY,
                              nullptr, nullptr),
              0);
  }
  EXPECT_EQ(codecH264Finish(encoder, 0), 0);
  codecH264Free(encoder);
  // The file is closed before the decoder opens it, so nothing is still waiting to be written.
  EXPECT_EQ(codecStreamClose(file), 0);

  OpenDecoder dec;
  CodecStreamInfo info;
  ASSERT_TRUE(dec.open(path, CODEC_FOURCC_UYVY, info)) << codecDecoderLastError(dec.d);
  EXPECT_EQ(info.frameCount, kFrames);
  EXPECT_EQ(info.width, kWidth);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(codecDecoderDecodeNext(dec.d), 0) << i << ": " << codecDecoderLastError(dec.d);
    EXPECT_NEAR(dec.luma(CODEC_FOURCC_UYVY), lumaFor(i), 3.0) << i;
  }
  std::mt19937 random(11);
  for (int k = 0; k < 20; ++k) {
    const int i = int(random() % unsigned(kFrames));
    ASSERT_EQ(codecDecoderDecodeFrame(dec.d, i), 0) << i << ": " << codecDecoderLastError(dec.d);
    EXPECT_NEAR(dec.luma(CODEC_FOURCC_UYVY), lumaFor(i), 3.0) << i;
  }
}

// Linear PCM comes back sample for sample, from the start and after seeks
// into the middle of packets.
TEST(CodecRoundTrip, PcmAudioReadsAndSeeksExactly) {
  const std::string path = writeClip(kClips[2]);
  OpenDecoder dec;
  CodecStreamInfo info;
  ASSERT_TRUE(dec.open(path, CODEC_FOURCC_UYVY, info)) << codecDecoderLastError(dec.d);
  ASSERT_EQ(info.hasAudio, 1);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 48000);
  EXPECT_EQ(info.bitsPerSample, 16);
  EXPECT_EQ(info.audioSampleCount, 30 * 1920);

  std::vector<int16_t> got(2 * 5000);
  // The count and the result are in sample frames, not values: 5000 frames fill the 10000 values
  // of got.
  ASSERT_EQ(codecDecoderGetAudio(dec.d, got.data(), 5000), 5000);
  EXPECT_EQ(got, rampAudio(0, 5000));
  // The positions jump forward, back to the start, to 100 frames before the end, and to the first
  // sample of the second block put.
  for (int64_t at : {int64_t(12345), int64_t(0), int64_t(30 * 1920 - 100), int64_t(1920)}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(codecDecoderSeekAudio(dec.d, 0, uint32_t(at), 0, 0), 0);
    // Near the end the read comes back short: from 57500 only 100 of the 3000 frames are left.
    const int want = int(std::min<int64_t>(3000, 30 * 1920 - at));
    std::vector<int16_t> part(2 * 3000);
    ASSERT_EQ(codecDecoderGetAudio(dec.d, part.data(), 3000), want);
    // Trims the unfilled tail so that the two vectors can be compared whole.
    part.resize(size_t(want) * 2);
    EXPECT_EQ(part, rampAudio(at, want));
  }
  // Past the end: nothing more.
  ASSERT_EQ(codecDecoderSeekAudio(dec.d, 0, 30 * 1920, 0, 0), 0);
  EXPECT_EQ(codecDecoderGetAudio(dec.d, got.data(), 10), 0);
}

TEST(CodecRoundTrip, MpegAudioCountsItsFrames) {
  const std::string path = writeClip(kClips[3]);
  OpenDecoder dec;
  CodecStreamInfo info;
  ASSERT_TRUE(dec.open(path, CODEC_FOURCC_UYVY, info)) << codecDecoderLastError(dec.d);
  ASSERT_EQ(info.hasAudio, 1);
  // 57600 samples fill 50 frames of 1152.
  EXPECT_EQ(info.audioSampleCount, 50 * 1152);
  std::vector<int16_t> all(size_t(info.audioSampleCount) * 2);
  EXPECT_EQ(codecDecoderGetAudio(dec.d, all.data(), int32_t(info.audioSampleCount)), info.audioSampleCount);
  double energy = 0;
  // A sine of amplitude 8000 has a mean square of about 32 million, well above the limit of 1e6,
  // while silence would give 0. Lossy coding rules out an exact comparison.
  for (int16_t s : all) energy += double(s) * s;
  EXPECT_GT(energy / double(all.size()), 1e6);  // the tone is there
}

}  // namespace

namespace {

// Files from another encoder: open groups of pictures whose leading B
// pictures lean on the group before, read by index in any order.
TEST(CodecRoundTrip, OpenGroupsFromFfmpegReadByIndex) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  constexpr int kFrames = 45;
  const std::string raw = scratchPath("open.uyvy");
  {
    // The file is bare pixels without a header, which is why the command has to state format, size
    // and rate. It is closed before ffmpeg runs, so the buffered data has reached it.
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < kFrames; ++i) {
      const auto p = flatPicture(kWidth, kHeight, lumaFor(i), CODEC_FOURCC_UYVY);
      std::fwrite(p.data(), 1, p.size(), f);
    }
    std::fclose(f);
  }
  // The same pictures are read as a plain video stream and from inside a program stream.
  for (const char* container : {"mpeg2video", "vob"}) {
    SCOPED_TRACE(container);
    const std::string path = scratchPath(std::string("open.") + container);
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt uyvy422 -s " + std::to_string(kWidth) +
                            "x" + std::to_string(kHeight) + " -r 25 -i '" + raw +
                            "' -c:v mpeg2video -g 12 -bf 2 -b:v 6M -f " + container + " '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    OpenDecoder dec;
    CodecStreamInfo info;
    ASSERT_TRUE(dec.open(path, CODEC_FOURCC_UYVY, info)) << codecDecoderLastError(dec.d);
    ASSERT_EQ(info.frameCount, kFrames);
    // Backwards, so every read starts anew, then the leading B pictures of
    // each group straight after a start elsewhere.
    for (int i = kFrames - 1; i >= 0; --i) {
      ASSERT_EQ(codecDecoderDecodeFrame(dec.d, i), 0) << i << ": " << codecDecoderLastError(dec.d);
      EXPECT_NEAR(dec.luma(CODEC_FOURCC_UYVY), lumaFor(i), 3.0) << i;
    }
    // Most of these lie at or next to multiples of 12, the group length given to ffmpeg, and they
    // jump both forwards and backwards.
    for (int i : {13, 1, 25, 24, 37, 36, 12}) {
      ASSERT_EQ(codecDecoderDecodeFrame(dec.d, i), 0) << i;
      EXPECT_NEAR(dec.luma(CODEC_FOURCC_UYVY), lumaFor(i), 3.0) << i;
    }
  }
}

}  // namespace

namespace {

// The encoders read the caller's picture and nothing after it, at any even
// width: the picture ends where an unreadable page begins.
TEST(CodecRoundTrip, EncodersReadOnlyThePicture) {
  // Protection works on whole pages, so the layout depends on the page size of the system.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Each width is two pixels past a multiple of 16, so the encoder has to make up 14 columns
  // itself and not fetch them from beyond the picture.
  for (int width : {18, 66, 130, 722}) {
    // Kinds 0 and 1 are MPEG-2 with the 4:2:2 and the main defaults; kind 2 is H.264.
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(::testing::Message() << width << " kind " << kind);
      constexpr int kLines = 48;
      const size_t bytes = size_t(width) * kLines * 2;
      // Rounds up to whole pages. Width 18 needs 1728 bytes, so with 4096-byte pages span is 4096
      // and the picture starts at offset 2368.
      const size_t span = (bytes + page - 1) / page * page;
      auto* mapping = static_cast<uint8_t*>(
          mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      ASSERT_NE(mapping, MAP_FAILED);
      // A read past the picture hits this page and ends the process, so an overrun shows as a
      // crash and not as a failed check.
      ASSERT_EQ(mprotect(mapping + span, page, PROT_NONE), 0);
      // Aligned to the end of the readable pages, not their start, so the byte after the last
      // pixel is already protected.
      uint8_t* picture = mapping + span - bytes;
      const auto flat = flatPicture(width, kLines, 90, CODEC_FOURCC_YUY2);
      std::memcpy(picture, flat.data(), bytes);
      const std::string path = scratchPath("guard_" + std::to_string(width) + "_" + std::to_string(kind));
      CodecStream* file = codecFileStreamOpen(path.c_str(), 65536);
      CodecVideoEncoder* encoder = nullptr;
      if (kind < 2) {
        CodecMpegVideoSettings s;
        codecMpegVideoDefaults(&s, kind == 0 ? CODEC_MPEG_VIDEO_422 : CODEC_MPEG_VIDEO_MAIN, 1);
        s.width = width;
        s.height = kLines;
        s.bitRate = 2000000;
        encoder = codecMpegVideoCreate(allocatorLookup, &s, nullptr, -1, nullptr, nullptr);
        ASSERT_EQ(codecMpegVideoStart(encoder, file, nullptr), 0);
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(
              codecMpegVideoEncode(encoder, picture, width * 2, width, kLines, CODEC_FOURCC_YUY2, nullptr),
              0);
        EXPECT_EQ(codecMpegVideoFinish(encoder, 0), 0);
        codecMpegVideoFree(encoder);
      } else {
        CodecH264Settings s;
        codecH264Defaults(&s, CODEC_H264_SD, 1);
        s.width = width;
        s.height = kLines;
        encoder = codecH264Create(allocatorLookup, &s, nullptr, -1, nullptr, nullptr);
        ASSERT_NE(encoder, nullptr);
        ASSERT_EQ(codecH264Start(encoder, file, nullptr, nullptr), 0);
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(codecH264Encode(encoder, picture, width * 2, width, kLines, CODEC_FOURCC_YUY2, nullptr,
                                    nullptr),
                    0);
        EXPECT_EQ(codecH264Finish(encoder, 0), 0);
        codecH264Free(encoder);
      }
      EXPECT_EQ(codecStreamClose(file), 0);
      // The mapping goes only after the encoder is freed, and the length takes in the protected
      // page as well.
      munmap(mapping, span + page);
    }
  }
}

}  // namespace
