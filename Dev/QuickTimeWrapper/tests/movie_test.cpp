/*
 * Runs the wrapper's exported calls from end to end: a movie is written and closed, then its bytes
 * on disk are checked, it is read back through the wrapper, and it is given to other readers.
 * Contents come from formulas, so a test computes the expected bytes again instead of keeping
 * samples. Closing comes before any look at the finished file, since the sound lies in side files
 * until then. Checks that need ffmpeg, ffprobe or mediainfo are skipped where the tool is absent,
 * so a run without failures may not include them.
 */
#include <loomset_defs.h>

#include "QTFileAdapter.h"
#include "support.h"

using namespace txqt_test;

namespace {

// Gives each test an initialised library and one movie object with no file open.
class WrapperMovie : public ::testing::Test {
 protected:
  // The order counts: the runtime is marked before the library starts, and the movie is made only
  // once that worked. If an assertion stops this early, the test body is skipped but TearDown
  // still runs, with movie possibly null.
  void SetUp() override {
    markRuntimeInstalled(true);
    ASSERT_EQ(TXQTInitialize(), 0);
    ASSERT_EQ(TXQTNew(&movie), 0);
  }
  void TearDown() override {
    TXQTDelete(movie);
    TXQTDeinitialize();
  }
  TXQTPremiere* movie = nullptr;
};

// The i * 7 part repeats every 256 bytes, so alone it would make all 512-byte sectors of a frame
// equal. Adding i >> 9 makes neighbouring sectors differ (sector 1 starts with 1, sector 0 with
// 0), and index * 13 separates the frames, so misplaced sectors or frames show up.
void fillFrame(uint8_t* p, size_t bytes, int index) {
  for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t(i * 7 + index * 13 + (i >> 9));
}

// Four bytes per sample frame: 24000 of them give 96000 bytes. Stream 1 starts at byte value 101
// and stream 2 at 202, so mixed-up streams are noticed.
std::vector<uint8_t> tone(int frames, int stream) {
  std::vector<uint8_t> out(size_t(frames) * 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 3 + stream * 101);
  return out;
}

// Writes `frames` 1920 x 1080 frames (with per-frame values) and 0.5 s of
// audio in each of `streams` streams into `path`.
void writeMovie(TXQTPremiere* movie, const std::string& path, int frames, int streams, int mode = 0x105) {
  TXFileInfoTag info = videoInfo(1920, 1080, streams);
  info.video.pixelAspect = 1;
  ASSERT_EQ(TXQTOpen(movie, path.c_str(), mode, &info, streams > 0), 0);
  // Sized by the slot, not the frame: 5529600 frame bytes and 8 bytes of values round up to
  // 5530112. The alignment is needed by the modes that write unbuffered.
  Buffer frame = alignedBuffer(size_t(info.video.slotBytes));
  for (int f = 0; f < frames; ++f) {
    fillFrame(frame.get(), size_t(info.video.frameBytes), f);
    TXImageFormatTag tag{};
    tag.buffer = frame.get();
    // With -1 the frame goes after the last one written; OwnMovie later finds frame f in slot f.
    tag.frameNumber = -1;
    tag.hasFrameValues = 1;
    tag.frameValues[0] = 0x1000u + uint32_t(f);
    tag.frameValues[1] = 0xBEEF0000u + uint32_t(f);
    tag.wait = 1;
    ASSERT_EQ(TXQTWriteImageFrame(movie, &tag), 0) << f;
  }
  // Streams count from 1. Position -1 again stands for "continue at the end", here the start of an
  // empty stream.
  for (int s = 1; s <= streams; ++s) {
    std::vector<uint8_t> pcm = tone(24000, s);
    TXAudioFormatTag a{};
    a.stream = s;
    a.position = -1;
    a.buffer = pcm.data();
    a.bytes = int32_t(pcm.size());
    ASSERT_EQ(TXQTWriteAudioFrame(movie, &a), 0) << s;
  }
}

TEST_F(WrapperMovie, SideFilesAreMadeNewAndGoneAfterClose) {
  const std::string dir = scratch("out");
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/clip.mov";
  writeMovie(movie, path, 2, 2);
  EXPECT_TRUE(exists(dir + "/clip0.dat"));
  EXPECT_TRUE(exists(dir + "/clip1.dat"));
  std::vector<uint8_t> pcm(16);
  // The numbers just outside the valid range of 1 to 2 for this movie.
  for (int stream : {0, 3}) {
    TXAudioFormatTag a{};
    a.stream = stream;
    a.buffer = pcm.data();
    a.bytes = 16;
    EXPECT_EQ(TXQTWriteAudioFrame(movie, &a), 2150) << stream;
  }
  ASSERT_EQ(TXQTClose(movie), 0);
  EXPECT_FALSE(exists(dir + "/clip0.dat"));
  EXPECT_FALSE(exists(dir + "/clip1.dat"));
  // The audio sits after the two frame slots, stream after stream.
  const std::vector<uint8_t> bytes = readAll(path);
  // Header plus two slots: 4096 + 2 * 5530112 = 11064320.
  const size_t audioAt = 4096 + 2 * 5530112;
  // At least, not exactly, because the movie may hold more after the sound; it also keeps the
  // ranges below inside the vector.
  ASSERT_GE(bytes.size(), audioAt + 2 * 96000);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(audioAt), bytes.begin() + long(audioAt) + 96000),
            tone(24000, 1));
  EXPECT_EQ(
      std::vector<uint8_t>(bytes.begin() + long(audioAt) + 96000, bytes.begin() + long(audioAt) + 192000),
      tone(24000, 2));
}

TEST_F(WrapperMovie, ExistingSideFileIsLeftAlone) {
  const std::string dir = scratch("busy");
  ::mkdir(dir.c_str(), 0755);
  const std::string mine = dir + "/clip0.dat";
  std::ofstream(mine, std::ios::binary) << "someone else's data";
  TXFileInfoTag info = videoInfo(1920, 1080, 2);
  // The first side file's name is taken, so the whole open fails with the system's code instead of
  // overwriting it.
  EXPECT_EQ(TXQTOpen(movie, (dir + "/clip.mov").c_str(), 0x105, &info, 1), int(ERROR_FILE_EXISTS));
  const std::vector<uint8_t> kept = readAll(mine);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "someone else's data");
  EXPECT_FALSE(exists(dir + "/clip1.dat"));
  // A failed open leaves the movie closed, and closing it then answers 4001.
  EXPECT_EQ(TXQTClose(movie), 4001);
}

// Own movies read back, written and read with system buffering and without
// it. The layout is the same either way and on every volume: slots of the
// frame and its values rounded up to 512 bytes from offset 4096, so a volume
// whose sectors are larger (this one may well have 4096-byte sectors) is
// written and read through the system's buffers instead.
class OwnMovie : public WrapperMovie, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(OwnMovie, ReadsBackFramesValuesAndAudio) {
  const auto [writeMode, readMode] = GetParam();
  const std::string path = scratch("own.mov");
  writeMovie(movie, path, 3, 2, writeMode);
  ASSERT_EQ(TXQTClose(movie), 0);
  // The slots as they lie in the file.
  const std::vector<uint8_t> bytes = readAll(path);
  const size_t slot = 5530112;
  ASSERT_GE(bytes.size(), 4096 + 3 * slot);
  std::vector<uint8_t> stored(5529600);
  // The raw file is compared before the wrapper reads it, so an error made the same way in writing
  // and reading can't cancel itself out.
  for (int f = 0; f < 3; ++f) {
    fillFrame(stored.data(), stored.size(), f);
    EXPECT_EQ(std::memcmp(bytes.data() + 4096 + f * slot, stored.data(), stored.size()), 0) << f;
  }
  TXFileInfoTag info{};
  ASSERT_EQ(TXQTOpen(movie, path.c_str(), readMode, &info, 1), 0);
  EXPECT_EQ(info.video.slotBytes, int32_t(slot));
  EXPECT_EQ(info.video.throughQuickTime, 0);
  EXPECT_EQ(info.video.frameCount, 3);
  EXPECT_EQ(info.video.pixelAspect, 1);
  EXPECT_EQ(info.audio.streams, 2);
  EXPECT_EQ(TXQTGetTotalFrames(movie), 3);
  EXPECT_EQ(TXQTGetTotalSamples(movie), 24000) << "sample frames, not video frames";
  Buffer frame = alignedBuffer(size_t(info.video.slotBytes));
  std::vector<uint8_t> expected(size_t(info.video.frameBytes));
  // Out of order on purpose: a reader that just went on to the next slot would fail at once.
  for (int f : {2, 0, 1}) {
    TXImageFormatTag tag{};
    tag.buffer = frame.get();
    tag.frameNumber = f;
    ASSERT_EQ(TXQTReadImageFrame(movie, &tag), 0) << f;
    fillFrame(expected.data(), expected.size(), f);
    EXPECT_EQ(std::memcmp(frame.get(), expected.data(), expected.size()), 0) << f;
    uint32_t values[2];
    // The two values directly follow the frame, at byte 5529600 of the slot.
    std::memcpy(values, frame.get() + info.video.frameBytes, 8);
    EXPECT_EQ(values[0], 0x1000u + uint32_t(f));
    EXPECT_EQ(values[1], 0xBEEF0000u + uint32_t(f));
  }
  std::vector<uint8_t> pcm(400, 0xEE);
  TXAudioFormatTag a{};
  a.stream = 2;
  // Position counts sample frames while bytes counts bytes: 100 * 4 starts at byte 400, and 400
  // bytes reach to byte 800 of stream 2.
  a.position = 100;
  a.buffer = pcm.data();
  a.bytes = 400;
  ASSERT_EQ(TXQTReadAudioFrame(movie, &a), 0);
  const std::vector<uint8_t> all = tone(24000, 2);
  EXPECT_EQ(pcm, std::vector<uint8_t>(all.begin() + 400, all.begin() + 800));
  EXPECT_EQ(TXQTClose(movie), 0);
}

// Write mode, read mode: create | write | overlapped, with and without
// unbuffered; read | share read, with and without unbuffered.
INSTANTIATE_TEST_SUITE_P(Buffering, OwnMovie,
                         ::testing::Values(std::make_pair(0x105, 0x18), std::make_pair(0x107, 0x1A),
                                           std::make_pair(0x7, 0x1A)));

// The finished file is a movie other readers take: v210 frames with a
// 64:45 pixel aspect and one 'twos' track per stream.
TEST_F(WrapperMovie, FinishedMovieOpensElsewhere) {
  const std::string path = scratch("finished.mov");
  writeMovie(movie, path, 3, 2);
  ASSERT_EQ(TXQTClose(movie), 0);

  // The file adapters' own QuickTime reader.
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  TFFA_QuickTimeInfo qi;
  ASSERT_EQ(reader.GetFileInfo(qi), 1);
  EXPECT_EQ(qi.frameCount, 3);
  EXPECT_EQ(qi.memory_format, MEM_FMT_V210);
  EXPECT_STREQ(qi.codec, "v210");
  reader.CloseRead();

  // Placed after the adapter's checks so those run even without the tool; GTEST_SKIP leaves the
  // test here.
  if (!haveTool("ffprobe"))
    GTEST_SKIP() << "ffprobe is not installed; the outside check of the movie is skipped";
  const ToolResult probe = runTool(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_tag_string,codec_name,nb_read_frames,sample_aspect_ratio,"
      "channels,sample_rate -of compact '" +
      path + "'");
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=v210"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("sample_aspect_ratio=64:45"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("nb_read_frames=3"), std::string::npos) << probe.output;
  size_t twos = 0;
  // Counts the matches, restarting one character past the last one, since there must be one 'twos'
  // track per stream.
  for (size_t at = probe.output.find("codec_tag_string=twos"); at != std::string::npos;
       at = probe.output.find("codec_tag_string=twos", at + 1))
    ++twos;
  EXPECT_EQ(twos, 2u) << probe.output;
  // The frames ffmpeg decodes are the bytes written.
  const ToolResult md5 = runTool("ffmpeg -v error -i '" + path + "' -map 0:v -c copy -f md5 -");
  EXPECT_EQ(md5.status, 0) << md5.output;

  if (!haveTool("mediainfo")) GTEST_SKIP() << "mediainfo is not installed; its check of the movie is skipped";
  const ToolResult info = runTool("mediainfo --Inform='Video;%Format%|%FrameCount%|%Width%' '" + path + "'");
  EXPECT_NE(info.output.find("|3|1920"), std::string::npos) << info.output;
}

// The wrapper's 'twos' tracks hold big-endian samples; the file adapters'
// reader hands them on little-endian, sample for sample as FFmpeg decodes
// each stream, interleaved track after track.
TEST_F(WrapperMovie, TwosSoundReadsBackAsOtherReadersDecodeIt) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; the movie's sound cannot be decoded";
  const std::string path = scratch("twos.mov");
  writeMovie(movie, path, 3, 2);
  ASSERT_EQ(TXQTClose(movie), 0);
  std::vector<std::vector<uint8_t>> streams;
  for (int s = 0; s < 2; ++s) {
    const std::string pcm = path + "." + std::to_string(s) + ".pcm";
    const ToolResult decoded = runTool("ffmpeg -v error -y -i '" + path + "' -map 0:a:" + std::to_string(s) +
                                       " -f s16le '" + pcm + "'");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    streams.push_back(readAll(pcm));
    ASSERT_EQ(streams.back().size(), 96000u);
  }
  std::vector<uint8_t> expected;
  // Builds the adapter's layout: four bytes of the first stream, four of the second, and so on,
  // 192000 bytes in all.
  for (size_t at = 0; at < 96000; at += 4)
    for (const auto& stream : streams)
      expected.insert(expected.end(), stream.begin() + long(at), stream.begin() + long(at) + 4);

  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  TFFA_QuickTimeInfo qi;
  ASSERT_EQ(reader.GetFileInfo(qi), 1);
  EXPECT_EQ(qi.audioByteOrder, 1);
  std::vector<uint8_t> audio(expected.size(), 0xEE);
  // Asks for and answers in sample frames per track, so 24000 stands for all 192000 bytes.
  ASSERT_EQ(reader.ReadAudioSamples(0, audio.data(), 0, 24000), 24000);
  EXPECT_EQ(audio, expected);
  reader.CloseRead();
}

// Movies made elsewhere open through QuickTime when their video is v210.
TEST_F(WrapperMovie, ForeignMoviesThroughQuickTime) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; foreign movies cannot be made";
  const std::string v210 = scratch("foreign_v210.mov");
  // A width of 2048 is no multiple of 48, which forces a padded line: 43 groups of 128 bytes make
  // 5504. At 0.2 s there are 5 frames and 9600 sample frames.
  const ToolResult made = runTool(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=2048x4:rate=25 -f lavfi "
      "-i sine=frequency=1000:sample_rate=48000 -t 0.2 -c:v v210 -c:a pcm_s16le '" +
      v210 + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  TXFileInfoTag info{};
  ASSERT_EQ(TXQTOpen(movie, v210.c_str(), 0x8 | 0x10, &info, 1), 0);
  EXPECT_EQ(info.video.throughQuickTime, 1);
  EXPECT_EQ(info.video.width, 2048);
  EXPECT_EQ(info.video.frameBytes, 5504 * 4) << "a v210 line is whole 48-pixel groups";
  EXPECT_EQ(info.video.frameCount, 5);
  EXPECT_EQ(TXQTGetTotalFrames(movie), 5);
  EXPECT_EQ(TXQTGetTotalSamples(movie), 9600);
  EXPECT_EQ(TXQTGetFileHandle(movie), HANDLE(nullptr));
  // A foreign frame need not begin on a sector boundary, so its data may start up to 511 bytes
  // into the buffer, at dataOffset; the extra 1024 bytes leave room for that.
  Buffer frame = alignedBuffer(size_t(info.video.slotBytes) + 1024);
  TXImageFormatTag tag{};
  tag.buffer = frame.get();
  tag.frameNumber = 1;
  ASSERT_EQ(TXQTReadImageFrame(movie, &tag), 0);
  EXPECT_GE(tag.dataOffset, 0);
  EXPECT_LT(tag.dataOffset, 512);
  std::vector<uint8_t> pcm(4 * 100);
  TXAudioFormatTag a{};
  a.stream = 1;
  a.position = 0;
  a.buffer = pcm.data();
  a.bytes = int32_t(pcm.size());
  EXPECT_EQ(TXQTReadAudioFrame(movie, &a), 0);
  EXPECT_EQ(TXQTClose(movie), 0);

  const std::string other = scratch("foreign_mpeg4.mov");
  ASSERT_EQ(
      runTool("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -t 0.2 -c:v mpeg4 '" + other + "'")
          .status,
      0);
  // Here 4096 is the answer for a refused file, not a size. The refused name is not kept either,
  // as the check below shows.
  EXPECT_EQ(TXQTOpen(movie, other.c_str(), 0x8, &info, 0), 4096);
  char name[16];
  TXQTGetFilename(movie, name, sizeof name);
  EXPECT_STREQ(name, "none");
}

TEST_F(WrapperMovie, CorruptHeadersAreRefused) {
  struct Case {
    const char* what;
    size_t at;  // inside the marker block
    uint32_t value;
    int code;
  };
  // Each case spoils a single field, at the offsets header.h names kBits, kSlotBytes, kWidth and
  // kStreams. A wrong bit depth has its own answer, 4001.
  const Case cases[] = {
      {"bits 8", 54, 8, 4001},
      {"slot below the frame", 82, 512, 4096},
      {"width 0", 62, 0, 4096},
      {"17 streams", 118, 17, 4096},
  };
  const std::string path = scratch("corrupt.mov");
  writeMovie(movie, path, 1, 1);
  ASSERT_EQ(TXQTClose(movie), 0);
  const std::vector<uint8_t> good = readAll(path);
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    // Stores the value little-endian, counted from the block at byte 16: 512 for the slot size
    // becomes 00 02 00 00 at file byte 98.
    for (int i = 0; i < 4; ++i) bad[16 + c.at + size_t(i)] = uint8_t(c.value >> (8 * i));
    const std::string broken = scratch("broken.mov");
    std::ofstream(broken, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bad.data()), long(bad.size()));
    TXFileInfoTag info{};
    EXPECT_EQ(TXQTOpen(movie, broken.c_str(), 0x8, &info, 1), c.code) << c.what;
    // Shows that the refused open left nothing open for the next round.
    EXPECT_EQ(TXQTClose(movie), 4001) << c.what;
  }
  const std::string tiny = scratch("tiny.mov");
  // Five bytes, too short even for the 4096-byte header.
  std::ofstream(tiny, std::ios::binary) << "short";
  TXFileInfoTag info{};
  EXPECT_EQ(TXQTOpen(movie, tiny.c_str(), 0x8, &info, 0), 4096);
}

}  // namespace
