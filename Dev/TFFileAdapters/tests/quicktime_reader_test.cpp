#include <gtest/gtest.h>

#include "captured_log.h"
#include "quicktime_test_support.h"

using namespace qt_test;
using tffa_test::quoted;
using tffa_test::runTool;

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Our own movie back through our reader: description, frame checksums, the
// interleave of three sound tracks over a partly filled last chunk, seeking
// and the end of the frames.
TEST(QuickTimeReader, RoundTripWithChecksumsAndInterleave) {
  const std::string path = scratch("roundtrip.mov");
  MovieLayout layout;
  layout.frames = 4;
  layout.channels = 6;
  layout.samples = 30000;             // one full chunk of 24000 and one of 6000
  layout.startTimeCode = 0x10203004;  // 10:20:30:04
  const Written w = writeMovie(path, layout);
  ASSERT_EQ(w.result, 1);

  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  TFFA_QuickTimeInfo info;
  ASSERT_EQ(reader.GetFileInfo(info), 1);
  EXPECT_TRUE(info.hasVideo);
  EXPECT_EQ(info.video_mode, 0);
  EXPECT_EQ(info.memory_format, MEM_FMT_V210);
  EXPECT_EQ(info.frameCount, 4);
  EXPECT_EQ(info.frameBytes, int(w.frameBytes));
  EXPECT_STREQ(info.codec, "v210");
  EXPECT_TRUE(info.hasAudio);
  EXPECT_EQ(info.channels, 6);
  EXPECT_EQ(info.sampleRate, 48000);
  EXPECT_EQ(info.sampleCount, 30000);
  EXPECT_EQ(info.audioByteOrder, 2);
  EXPECT_TRUE(info.timeCode.hasTimeCodeTrack);
  EXPECT_EQ(info.timeCode.start.toWord(), 0x10203004u);
  EXPECT_EQ(info.timeCode.start.mode, TC_MODE_25);
  EXPECT_EQ(reader.GetAudioFormat(nullptr, nullptr, nullptr), 3);

  Buffer frame = alignedBuffer(size_t(reader.GetFrameBufferSize()));
  TFFA_QTFrameInfo request;
  request.buffer = frame.get();
  for (int f = 0; f < 4; ++f) {
    ASSERT_EQ(reader.ReadVideoFrame(request), 1) << f;
    EXPECT_EQ(fnv(frame.get(), w.frameBytes), w.frameSums[f]) << f;
  }
  EXPECT_EQ(reader.ReadVideoFrame(request), 0);
  EXPECT_EQ(reader.ReadVideoFrame(request), 0);

  std::vector<int16_t> audio(size_t(30000) * 6 + 6);
  int got = 0;
  while (got < 30000) {
    const int n = reader.ReadAudioSamples(0, audio.data(), got * 12, std::min(7001, 30000 - got));
    ASSERT_GT(n, 0) << "at " << got;
    got += n;
  }
  EXPECT_EQ(got, 30000);
  EXPECT_EQ(std::memcmp(audio.data(), w.audio.data(), w.audio.size() * 2), 0);

  EXPECT_EQ(reader.Seek(2, 23999), 3);
  ASSERT_EQ(reader.ReadVideoFrame(request), 1);
  EXPECT_EQ(fnv(frame.get(), w.frameBytes), w.frameSums[2]);
  int16_t two[12];
  ASSERT_EQ(reader.ReadAudioSamples(0, two, 0, 2), 2);  // across the chunk boundary
  EXPECT_EQ(std::memcmp(two, w.audio.data() + 23999 * 6, sizeof two), 0);
  EXPECT_EQ(reader.Seek(4, -1), 0);  // one past the last frame
  EXPECT_EQ(reader.Seek(4, 0), 2);
  EXPECT_EQ(reader.CloseRead(), 1);
}

// A sound-only movie opens; it has no frames to read.
TEST(QuickTimeReader, SoundOnlyMovie) {
  const std::string path = scratch("soundonly.mov");
  CQTFileAdapter writer;
  writer.SetFileName(path.c_str());
  ASSERT_EQ(writer.SetAudioFormat(16, 48000, 2, 0), 1);
  ASSERT_EQ(writer.OpenWrite(0), 1);
  const auto pcm = makeAudio(2, 500);
  ASSERT_EQ(writer.WriteAudioSamples(0, const_cast<int16_t*>(pcm.data()), 0, 500), 1);
  ASSERT_EQ(writer.CloseWrite(0), 1);
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  Buffer frame = alignedBuffer(8192);
  TFFA_QTFrameInfo request;
  request.buffer = frame.get();
  EXPECT_EQ(reader.ReadVideoFrame(request), 0);
  EXPECT_EQ(reader.Seek(-1, 0), 2);
  std::vector<int16_t> back(1000);
  EXPECT_EQ(reader.ReadAudioSamples(0, back.data(), 0, 600), 500);
  EXPECT_EQ(back, std::vector<int16_t>(pcm.begin(), pcm.end()));
}

// Every sound track is delivered, however many there are: past four tracks
// (eight channels) the samples were once cut to the first four tracks while
// the channel count reported all of them.
TEST(QuickTimeReader, EverySoundTrackDelivered) {
  for (const int channels : {8, 10, 16}) {
    SCOPED_TRACE(channels);
    const std::string path = scratch("tracks" + std::to_string(channels) + ".mov");
    MovieLayout layout;
    layout.frames = 2;
    layout.channels = channels;
    layout.samples = 3000;
    const Written w = writeMovie(path, layout);
    ASSERT_EQ(w.result, 1);
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
    int reported = 0;
    EXPECT_EQ(reader.GetAudioFormat(nullptr, nullptr, &reported), channels / 2);
    EXPECT_EQ(reported, channels);
    std::vector<int16_t> audio(size_t(3000 + 1) * size_t(channels), 0x5A5A);
    ASSERT_EQ(reader.ReadAudioSamples(0, audio.data(), 0, 3000), 3000);
    EXPECT_EQ(std::memcmp(audio.data(), w.audio.data(), w.audio.size() * 2), 0);
    EXPECT_EQ(audio[size_t(3000) * size_t(channels)], 0x5A5A) << "nothing past the samples asked for";
  }
}

// The first edit's media time picks the first sample of a sound track too.
TEST(QuickTimeReader, SoundTrackStartsAtItsFirstEdit) {
  const std::string path = scratch("soundedit.mov");
  CQTFileAdapter writer;
  writer.SetFileName(path.c_str());
  ASSERT_EQ(writer.SetAudioFormat(16, 48000, 2, 0), 1);
  ASSERT_EQ(writer.OpenWrite(0), 1);
  const auto pcm = makeAudio(2, 3000);
  ASSERT_EQ(writer.WriteAudioSamples(0, const_cast<int16_t*>(pcm.data()), 0, 3000), 1);
  ASSERT_EQ(writer.CloseWrite(0), 1);
  auto bytes = readAll(path);
  const std::string text(bytes.begin(), bytes.end());
  const size_t elst = text.rfind("elst");
  ASSERT_NE(elst, std::string::npos);
  put32(&bytes[elst + 16], 1000);  // the first entry's media time
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  EXPECT_EQ(reader.GetAudioSampleCount(), 2000);
  std::vector<int16_t> back(2 * 2000);
  ASSERT_EQ(reader.ReadAudioSamples(0, back.data(), 0, 2000), 2000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), pcm.begin() + 2 * 1000));
  EXPECT_EQ(reader.Seek(-1, 500), 2);
  int16_t one[2];
  ASSERT_EQ(reader.ReadAudioSamples(0, one, 0, 1), 1);
  EXPECT_EQ(one[0], pcm[2 * 1500]);
  EXPECT_EQ(one[1], pcm[2 * 1500 + 1]);
}

// Movies made by FFmpeg: other time scales (the edit in the movie's scale,
// frames in the media's), frames interleaved with audio at offsets that are
// not sector multiples, and a time code. Read frame-exactly with audio;
// with 20 and more frames the first edit (1000 units a second) counts far
// fewer frame durations unless converted to the media scale.
TEST(QuickTimeReader, ReadsFfmpegMoviesFrameExactly) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct {
    const char* name;
    const char* rate;
    const char* video;
    const char* seconds;
    const char* timecode;
    int mode;
    DWORD word;
  } cases[] = {
      {"ff_v210_25", "25", "-c:v v210", "0.8", "10:00:00:00", TC_MODE_25, 0x10000000},
      {"ff_2vuy_2997", "30000/1001", "-c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy", "1.2", "'01:00:00;02'",
       TC_MODE_2997DF, 0x01000002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch(std::string(c.name) + ".mov");
    auto r = runTool("ffmpeg -v error -y -f lavfi -i testsrc=size=360x288:rate=" + std::string(c.rate) +
                     " -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t " + c.seconds + " " +
                     c.video + " -c:a pcm_s16le -timecode " + c.timecode + " " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.output;
    r = runTool("ffmpeg -v error -y -i " + quoted(path) + " -map 0:v -c copy -f rawvideo " +
                quoted(path + ".yuv") + " -map 0:a -f s16le " + quoted(path + ".pcm"));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto frames = readAll(path + ".yuv");
    const auto pcm = readAll(path + ".pcm");
    const std::string counted =
        probe(path, "-count_packets -select_streams v -show_entries stream=nb_read_packets");
    const size_t eq = counted.find('=');
    ASSERT_NE(eq, std::string::npos) << counted;
    const int frameCount = std::atoi(counted.c_str() + eq + 1);
    ASSERT_GT(frameCount, 5);

    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
    ASSERT_EQ(reader.GetFrameCount(), frameCount);
    TFFA_QuickTimeInfo info;
    reader.GetFileInfo(info);
    EXPECT_EQ(info.timeCode.start.toWord(), c.word);
    EXPECT_EQ(info.timeCode.start.mode, c.mode);
    const size_t frameBytes = size_t(reader.GetFrameSize());
    ASSERT_EQ(frames.size(), frameBytes * frameCount);
    Buffer frame = alignedBuffer(size_t(reader.GetFrameBufferSize()));
    TFFA_QTFrameInfo request;
    request.buffer = frame.get();
    for (int f = 0; f < frameCount; ++f) {
      ASSERT_EQ(reader.ReadVideoFrame(request), 1) << f;
      EXPECT_EQ(std::memcmp(frame.get(), frames.data() + f * frameBytes, frameBytes), 0) << "frame " << f;
    }
    EXPECT_EQ(reader.ReadVideoFrame(request), 0);
    const int samples = reader.GetAudioSampleCount();
    ASSERT_EQ(size_t(samples) * 4, pcm.size());
    std::vector<uint8_t> audio(pcm.size() + 64);
    EXPECT_EQ(reader.ReadAudioSamples(0, audio.data(), 0, samples + 10), samples);
    EXPECT_EQ(std::memcmp(audio.data(), pcm.data(), pcm.size()), 0);
  }
}

// Sound samples are taken at each track's own size: 24-bit stereo is six
// bytes a sample frame, delivered exactly as FFmpeg decodes it.
TEST(QuickTimeReader, SoundTrackSampleSizeFromItsDescription) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string path = scratch("pcm24.mov");
  auto r = runTool(
      "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -ac 2 -t 0.3 -c:a pcm_s24le " +
      quoted(path));
  ASSERT_EQ(r.status, 0) << r.output;
  r = runTool("ffmpeg -v error -y -i " + quoted(path) + " -f s24le " + quoted(path + ".pcm"));
  ASSERT_EQ(r.status, 0) << r.output;
  const auto pcm = readAll(path + ".pcm");
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  int bits = 0, rate = 0, channels = 0;
  ASSERT_EQ(reader.GetAudioFormat(&bits, &rate, &channels), 1);
  EXPECT_EQ(bits, 24);
  EXPECT_EQ(channels, 2);
  const int samples = reader.GetAudioSampleCount();
  ASSERT_EQ(size_t(samples) * 6, pcm.size());
  std::vector<uint8_t> audio(pcm.size() + 64, 0xEE);
  EXPECT_EQ(reader.ReadAudioSamples(0, audio.data(), 0, samples + 5), samples);
  EXPECT_EQ(std::memcmp(audio.data(), pcm.data(), pcm.size()), 0);
  EXPECT_EQ(audio[pcm.size()], 0xEE) << "nothing written past the samples delivered";
}

// Sound stored big-endian ('twos', 'in24' and 'in32' without an 'enda' atom
// saying otherwise) is read back little-endian, as its little-endian twin is:
// every sample as FFmpeg decodes it, and the stored order reported.
TEST(QuickTimeReader, SoundIsReadLittleEndianWhateverItsStoredOrder) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    const char* codec;
    int bits;
    const char* decoded;  // FFmpeg's little-endian raw format of the same size
    int byteOrder;
  };
  const Case cases[] = {
      {"pcm_s16be", 16, "s16le", 1}, {"pcm_s16le", 16, "s16le", 2}, {"pcm_s24be", 24, "s24le", 1},
      {"pcm_s24le", 24, "s24le", 2}, {"pcm_s32be", 32, "s32le", 1}, {"pcm_s32le", 32, "s32le", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string path = scratch(std::string(c.codec) + ".mov");
    auto r =
        runTool("ffmpeg -v error -y -f lavfi -i sine=frequency=997:sample_rate=48000 -ac 2 -t 0.2 -c:a " +
                std::string(c.codec) + " " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.output;
    r = runTool("ffmpeg -v error -y -i " + quoted(path) + " -f " + c.decoded + " " + quoted(path + ".pcm"));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto pcm = readAll(path + ".pcm");
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
    int bits = 0, rate = 0, channels = 0;
    ASSERT_EQ(reader.GetAudioFormat(&bits, &rate, &channels), 1);
    EXPECT_EQ(bits, c.bits);
    TFFA_QuickTimeInfo qi;
    ASSERT_EQ(reader.GetFileInfo(qi), 1);
    EXPECT_EQ(qi.audioByteOrder, c.byteOrder);
    const int samples = reader.GetAudioSampleCount();
    ASSERT_EQ(size_t(samples) * 2 * (c.bits / 8), pcm.size());
    std::vector<uint8_t> audio(pcm.size(), 0xEE);
    ASSERT_EQ(reader.ReadAudioSamples(0, audio.data(), 0, samples), samples);
    EXPECT_EQ(audio, pcm);
  }
}

// Counts and sizes that pass the atom holding them are refused at open with
// a reason; nothing is read outside the atom.
TEST(QuickTimeReader, CountsCheckedAgainstTheirAtom) {
  const std::string good = scratch("tables.mov");
  MovieLayout layout;
  layout.frames = 2;
  layout.samples = 2000;
  ASSERT_EQ(writeMovie(good, layout).result, 1);
  const auto bytes = readAll(good);
  struct {
    const char* atom;
    size_t at;  // from the atom's start
    uint32_t value;
  } cases[] = {
      {"stsc", 12, 0x10000000}, {"stts", 12, 0x7FFFFFFF}, {"stco", 12, 0xFFFFFFFF}, {"stsz", 12, 0},
      {"elst", 12, 0x20000000}, {"dref", 12, 0x01000000}, {"dref", 16, 0xFFFFFF00}, {"stsd", 12, 0x40000000},
      {"tref", 8, 0x7FFFFFF0},  {"trak", 0, 0x7FFFFFF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.atom) + " +" + std::to_string(c.at));
    auto bad = bytes;
    const std::string text(bad.begin(), bad.end());
    const size_t type = text.rfind(c.atom);  // the last one: in the video track
    ASSERT_NE(type, std::string::npos);
    put32(&bad[type - 4 + c.at], c.value);
    if (std::string(c.atom) == "stsz") put32(&bad[type - 4 + 16], 0x30000000);  // per-sample sizes, too many
    const std::string path = scratch(std::string("bad_") + c.atom + std::to_string(c.at) + ".mov");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    EXPECT_EQ(reader.OpenRead(0), 0);
    EXPECT_NE(reader.lastError().find("passes"), std::string::npos) << reader.lastError();
  }
  (void)be32;
}

// The picture size the track header declares must be the one its frames
// hold: a 65535-pixel width once opened with frames of a few kilobytes, and a
// caller converting a frame at that size read far past its buffer.
TEST(QuickTimeReader, GeometryCheckedAgainstTheFrameSize) {
  const std::string good = scratch("geometry.mov");
  MovieLayout layout;
  layout.frames = 1;
  layout.channels = 0;
  ASSERT_EQ(writeMovie(good, layout).result, 1);
  const auto bytes = readAll(good);
  struct {
    const char* name;
    uint32_t width, height;  // 16.16
    int opens;
  } cases[] = {
      {"as written", 720u << 16, 576u << 16, 1},     {"65535 wide", 0xFFFFu << 16, 576u << 16, 0},
      {"65535 high", 720u << 16, 0xFFFFu << 16, 0},  {"65535 square", 0xFFFFu << 16, 0xFFFFu << 16, 0},
      {"one line short", 720u << 16, 575u << 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = bytes;
    const std::string text(bad.begin(), bad.end());
    const size_t type = text.rfind("tkhd");  // the video track's
    ASSERT_NE(type, std::string::npos);
    put32(&bad[type + 80], c.width);
    put32(&bad[type + 84], c.height);
    const std::string path = scratch("geometry_patched.mov");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    tffa_test::CapturedLog log;
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    EXPECT_EQ(reader.OpenRead(0), c.opens) << reader.lastError();
    if (c.opens) {
      EXPECT_EQ(reader.GetFrameSize(), int(frameBytesByMemoryFormat(MEM_FMT_V210, 720, 576)));
    }
    // A refusal is logged, as the other adapters log theirs.
    EXPECT_EQ(log.text,
              c.opens ? "" : "ERROR CQTFileAdapter::OpenRead " + path + ": " + reader.lastError() + "\n");
  }
}

// The decoder-specific length inside an 'esds' child is checked against the
// atom too (a compressed sound track as FFmpeg writes it in an MP4 file).
TEST(QuickTimeReader, EsdsLengthCheckedAgainstItsAtom) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string good = scratch("aac.mp4");
  const auto r =
      runTool("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 0.05 -c:a aac " + quoted(good));
  ASSERT_EQ(r.status, 0) << r.output;
  {
    CQTFileAdapter reader;
    reader.SetFileName(good.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  }
  auto bytes = readAll(good);
  const std::string text(bytes.begin(), bytes.end());
  const size_t esds = text.find("esds");
  ASSERT_NE(esds, std::string::npos);
  const size_t tag5 = text.find(std::string("\x05\x80\x80\x80", 4), esds);
  ASSERT_NE(tag5, std::string::npos);
  bytes[tag5 + 4] = 0x7F;
  const std::string path = scratch("aac_bad_esds.mp4");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  EXPECT_EQ(reader.OpenRead(0), 0);
  EXPECT_NE(reader.lastError().find("'esds'"), std::string::npos) << reader.lastError();
}

}  // namespace
