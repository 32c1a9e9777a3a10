// Files the decoder cannot read give a clear error; a cut-off file reads up
// to where it ends.
#include <codec/decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "codec_test_support.h"

using namespace codec_test;

namespace {

// Runs the decoder on input it has to refuse or survive: unreadable files, a channel change in
// mid-stream, sizes that do not fill whole macroblocks, and a truncated stream. The tests create a
// decoder, open a path, ask for the stream info, then decode pictures or pull audio before freeing
// the decoder. Failure shows as a non-zero return, with text from codecDecoderLastError. Two tests
// put marker values behind the usable part of a buffer, so that a write past the end shows as a
// changed marker.
TEST(CodecDecoder, RefusesWhatItCannotRead) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::string noise(100000, '\0');
  for (char& c : noise) c = char(random());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.mpg", ""},
      {"noise.mpg", noise},
      // A sequence header promising a picture and nothing after it.
      {"header_only.m2v", std::string("\x00\x00\x01\xB3\x16\x01\x20\x13\xFF\xFF\xE0\x18", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratchPath(c.name);
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the decoder opens the path.
    std::ofstream(path, std::ios::binary) << c.bytes;
    CodecDecoder* d = codecDecoderCreate(allocatorLookup, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(codecDecoderOpen(d, path.c_str()), 0);
    EXPECT_STRNE(codecDecoderLastError(d), "");
    CodecStreamInfo info;
    // After a failed open the decoder must still take calls and answer them with errors; info
    // stays unset because only the return value counts.
    EXPECT_NE(codecDecoderGetInfo(d, &info), 0);
    EXPECT_NE(codecDecoderDecodeNext(d), 0);
    codecDecoderFree(d);
  }
  CodecDecoder* d = codecDecoderCreate(allocatorLookup, 0);
  EXPECT_NE(codecDecoderOpen(d, scratchPath("missing.mpg").c_str()), 0);
  EXPECT_NE(codecDecoderSetOutputFourCC(d, codecFourCC('v', '2', '1', '0')), 0);
  codecDecoderFree(d);
  EXPECT_EQ(codecDecoderCreate(nullptr, 0), nullptr);
}

// Audio frames that change their channel count mid-stream come out in the
// stream's first layout.
TEST(CodecDecoder, AudioLayoutChangeKeepsTheFirstLayout) {
  const std::string path = std::string(CODEC_FUZZ_CORPUS) + "/regress_mp2_channels_change_mid_stream.mpg";
  CodecDecoder* d = codecDecoderCreate(allocatorLookup, 0);
  ASSERT_EQ(codecDecoderOpen(d, path.c_str()), 0) << codecDecoderLastError(d);
  CodecStreamInfo info;
  ASSERT_EQ(codecDecoderGetInfo(d, &info), 0);
  ASSERT_EQ(info.hasAudio, 1);
  EXPECT_EQ(info.channels, 1);
  // With one channel a sample is one int16_t, so a request for audioSampleCount + 32 must leave
  // the last 32 values as they were. Output that switched to two channels would need twice the
  // room and could run over the marker.
  std::vector<int16_t> samples(size_t(info.audioSampleCount) + 64, 0x5A5A);
  const int32_t got = codecDecoderGetAudio(d, samples.data(), int32_t(info.audioSampleCount) + 32);
  EXPECT_GT(got, 0);
  EXPECT_LE(got, info.audioSampleCount + 1152);
  EXPECT_EQ(samples.back(), 0x5A5A);
  codecDecoderFree(d);
}

// Pictures of any even width fill exactly the lines of the caller's picture
// and nothing after it.
TEST(CodecDecoder, PicturesStayInsideTheCallersBuffer) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  // Only 720 is a multiple of the 16-pixel macroblock. A width of 66 is coded as 80 and the 49
  // lines as 64, so the padding has to be cropped on the way out.
  for (int width : {66, 68, 100, 130, 720}) {
    const std::string path = scratchPath("w" + std::to_string(width) + ".m2v");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) +
                            "x49:rate=25 -frames:v 3 -c:v mpeg2video '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (uint32_t fourcc : {CODEC_FOURCC_UYVY, CODEC_FOURCC_YUY2}) {
      SCOPED_TRACE(::testing::Message() << width << " " << fourcc);
      CodecDecoder* d = codecDecoderCreate(allocatorLookup, 0);
      ASSERT_EQ(codecDecoderSetOutputFourCC(d, fourcc), 0);
      ASSERT_EQ(codecDecoderOpen(d, path.c_str()), 0) << codecDecoderLastError(d);
      // Both formats pack two bytes per pixel: width 66 gives lines of 132 bytes and 6468 bytes in
      // all.
      const size_t bytes = size_t(width) * 49 * 2;
      std::vector<uint8_t> picture(bytes + 4096, 0xA5);
      CodecPictureDesc desc{width, 49, fourcc, width * 2, picture.data()};
      ASSERT_EQ(codecDecoderSetOutputPicture(d, &desc), 0);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(codecDecoderDecodeNext(d), 0);
      // All 4096 marker bytes must survive the three pictures; a single padded column or line
      // written out would change some.
      EXPECT_EQ(std::count(picture.begin() + std::ptrdiff_t(bytes), picture.end(), 0xA5), 4096);
      codecDecoderFree(d);
    }
  }
}

TEST(CodecDecoder, CutOffFileReadsWhatItHolds) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const std::string full = scratchPath("full.m2v");
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 "
      "-c:v mpeg2video -g 10 -bf 2 '" +
      full + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto size = std::filesystem::file_size(full);
  const std::string cut = scratchPath("cut.m2v");
  std::filesystem::copy_file(full, cut);
  std::filesystem::resize_file(cut, size * 6 / 10);

  CodecDecoder* d = codecDecoderCreate(allocatorLookup, 0);
  ASSERT_EQ(codecDecoderOpen(d, cut.c_str()), 0) << codecDecoderLastError(d);
  CodecStreamInfo info;
  ASSERT_EQ(codecDecoderGetInfo(d, &info), 0);
  // The bounds are loose because pictures differ in coded size, so 60 percent of the bytes does
  // not mean exactly 30 of the 50 pictures.
  EXPECT_GT(info.frameCount, 10);
  EXPECT_LT(info.frameCount, 50);
  std::vector<uint8_t> picture(size_t(info.width) * size_t(info.height) * 2);
  CodecPictureDesc desc{info.width, info.height, CODEC_FOURCC_UYVY, info.width * 2, picture.data()};
  ASSERT_EQ(codecDecoderSetOutputPicture(d, &desc), 0);
  int read = 0;
  // A failed decode adds nothing and the loop goes on, so read counts the successes.
  for (int64_t i = 0; i < info.frameCount; ++i) read += codecDecoderDecodeNext(d) == 0;
  // The last picture may be the cut one; everything before it decodes.
  EXPECT_GE(read, info.frameCount - 3);
  // Indexes start at 0, so frameCount itself is already one past the last picture.
  EXPECT_NE(codecDecoderDecodeFrame(d, info.frameCount), 0);
  codecDecoderClose(d);
  codecDecoderFree(d);
}

}  // namespace
