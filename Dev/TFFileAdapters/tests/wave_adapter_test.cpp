// The WAVE adapter: header bytes, round trips at every depth, seeking, what it
// refuses, how it survives a failing disk, and what outside tools make of its
// files and it of theirs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <memory>

#include "../src/wave/WaveFileAdapter.h"
#include "TFFileAdapters.h"
#include "tool_runner.h"
#include "wave_avi_test_support.h"

using namespace tffa_test;

namespace {

// What to write, filled by position in the tests, so the field order matters: {24, 48000, 2,
// false, true, t} is 24-bit stereo in the plain format, with a bext chunk and time reference t.
struct WaveLayout {
  int bits = 16, rate = 48000, channels = 2;
  bool extensible = true, broadcast = false;
  INT64 timeReference = 0;
  bool plainRecord = false;  // kind 1 instead of kind 3
};

// Writes `frames` sample frames of pattern bytes; answers the bytes written.
std::vector<uint8_t> writeWave(const std::string& path, const WaveLayout& layout, int frames) {
  CWaveFileAdapter w;
  EXPECT_EQ(w.SetFileName(path.c_str()), 1);
  TFFA_WaveFileInfo wave;
  TFFA_FileInfo plain;
  // Both records exist, but only the one info refers to reaches the adapter. The common fields are
  // set through the reference; the three set on wave have no effect when plainRecord chooses the
  // plain one.
  TFFA_FileInfo& info = layout.plainRecord ? plain : static_cast<TFFA_FileInfo&>(wave);
  info.hasAudio = 1;
  info.bitsPerSample = layout.bits;
  info.sampleRate = layout.rate;
  info.channels = layout.channels;
  wave.extensible = layout.extensible;
  wave.broadcastExtension = layout.broadcast;
  wave.timeReference = layout.timeReference;
  EXPECT_EQ(w.SetFileInfo(info), 1);
  EXPECT_EQ(w.OpenWrite(0), 1);
  // Bytes of one sample frame, all channels together: 24-bit with 6 channels gives 18.
  const size_t block = size_t(layout.channels * layout.bits / 8);
  std::vector<uint8_t> data =
      patternBytes(block * size_t(frames), uint32_t(layout.bits * 7 + layout.channels));
  // In two calls, the second starting at a word offset into the buffer.
  const int first = frames / 2;
  // The offset argument counts 32-bit words: the 4 passed below is these 16 bytes. An odd count
  // splits unevenly, 101 frames into 50 and 51, and the adapter must join the two calls without a
  // gap.
  std::vector<uint8_t> second(16 + block * size_t(frames - first));
  std::memcpy(second.data() + 16, data.data() + block * size_t(first), block * size_t(frames - first));
  EXPECT_EQ(w.WriteAudioSamples(0, data.data(), 0, first), 1);
  EXPECT_EQ(w.WriteAudioSamples(0, second.data(), 4, frames - first), 1);
  EXPECT_EQ(w.CloseWrite(0), 1);
  return data;
}

// Reads up to `frames` sample frames and answers just the bytes received. It reads at word offset
// 1, so the buffer has 4 bytes more, which are dropped afterwards; a negative answer counts as 0
// before it becomes a size.
std::vector<uint8_t> readAll(CWaveFileAdapter& r, int frames, size_t block) {
  std::vector<uint8_t> out(block * size_t(frames) + 4);
  const int got = r.ReadAudioSamples(0, out.data(), 1, frames);
  out.erase(out.begin(), out.begin() + 4);
  out.resize(block * size_t(std::max(got, 0)));
  return out;
}

TEST(WaveAdapter, HeaderBytesFollowTheRecord) {
  // fmtAt is where the "fmt " chunk begins: 12, right after the RIFF header, or 622 after a bext
  // chunk of 8 + 602 bytes. riffExtra is the RIFF size less the padded data: 4 + 26 + 8 = 38 for
  // the plain format, 4 + 48 + 8 = 60 for the extensible one, and 610 more with bext.
  struct Case {
    const char* name;
    WaveLayout layout;
    uint32_t fmtAt, fmtBytes, riffExtra;
    uint16_t tag;
  };
  // The time reference 0x123456789A needs more than 32 bits, so both halves are non-zero and a
  // writer that swapped them or lost the upper one would fail.
  const Case cases[] = {
      {"kind 1: extensible, no bext", {16, 48000, 2, true, false, 0, true}, 12, 40, 60, 0xFFFE},
      {"plain format", {16, 48000, 2, false, false}, 12, 18, 38, 1},
      {"bext and extensible", {16, 48000, 2, true, true, 0x123456789ALL}, 622, 40, 670, 0xFFFE},
      {"bext and plain", {24, 48000, 2, false, true, 48000 * 3600LL}, 622, 18, 648, 1},
  };
  const int frames = 101;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratchFile("header.wav");
    writeWave(path, c.layout, frames);
    const auto b = fileBytes(path);
    const uint32_t block = uint32_t(c.layout.channels * c.layout.bits / 8), data = block * frames;
    ASSERT_EQ(idAt(b, 0), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 101 plain 16-bit stereo frames make 404 + 38 =
    // 442 in a file of 450.
    EXPECT_EQ(le32At(b, 4), data + (data & 1) + c.riffExtra);
    EXPECT_EQ(idAt(b, 8), "WAVE");
    if (c.layout.broadcast) {
      EXPECT_EQ(idAt(b, 12), "bext");
      EXPECT_EQ(le32At(b, 16), 602u);
      // The bext body starts at byte 20; the time reference lies at 338 in it, low half first,
      // followed by the version.
      EXPECT_EQ(le32At(b, 20 + 338), uint32_t(c.layout.timeReference));
      EXPECT_EQ(le32At(b, 20 + 342), uint32_t(uint64_t(c.layout.timeReference) >> 32));
      EXPECT_EQ(le16At(b, 20 + 346), 1);
    }
    const uint32_t f = c.fmtAt;
    EXPECT_EQ(idAt(b, f), "fmt ");
    EXPECT_EQ(le32At(b, f + 4), c.fmtBytes);
    EXPECT_EQ(le16At(b, f + 8), c.tag);
    EXPECT_EQ(le16At(b, f + 10), c.layout.channels);
    EXPECT_EQ(le32At(b, f + 12), uint32_t(c.layout.rate));
    EXPECT_EQ(le32At(b, f + 16), block * uint32_t(c.layout.rate));
    EXPECT_EQ(le16At(b, f + 20), block);
    EXPECT_EQ(le16At(b, f + 22), c.layout.bits);
    if (c.fmtBytes == 40) {
      // The longer format adds 22 bytes: the valid bits, a speaker mask of 3 for front left and
      // right, and the sub-format, whose first four bytes hold the PCM tag.
      EXPECT_EQ(le16At(b, f + 24), 22);
      EXPECT_EQ(le16At(b, f + 26), c.layout.bits);
      EXPECT_EQ(le32At(b, f + 28), 3u);
      EXPECT_EQ(le32At(b, f + 32), 1u);  // PCM sub-format
    }
    const uint32_t d = f + 8 + c.fmtBytes;
    EXPECT_EQ(idAt(b, d), "data");
    EXPECT_EQ(le32At(b, d + 4), data);
    // Nothing may follow the data but its pad byte.
    EXPECT_EQ(b.size(), size_t(d + 8 + data + (data & 1)));
  }
}

TEST(WaveAdapter, RoundTripAtEveryDepth) {
  // Each depth stores bits / 8 bytes a sample; 24-bit once took 4.
  const WaveLayout layouts[] = {
      {8, 8000, 1}, {16, 48000, 2}, {24, 48000, 6, true, true, 77}, {32, 96000, 2, false}};
  for (const WaveLayout& layout : layouts) {
    SCOPED_TRACE(layout.bits);
    const std::string path = scratchFile("roundtrip.wav");
    const int frames = 1001;  // odd: 8-bit mono needs a pad byte
    const auto written = writeWave(path, layout, frames);
    const size_t block = size_t(layout.channels * layout.bits / 8);
    // 1001 bytes of 8-bit mono must still give an even file length; the reader's count of 1001
    // below then shows that the pad byte is not taken for a sample.
    EXPECT_EQ(fileBytes(path).size() % 2, 0u);
    CWaveFileAdapter r;
    r.SetFileName(path.c_str());
    ASSERT_EQ(r.OpenRead(0), 1);
    TFFA_WaveFileInfo info;
    ASSERT_EQ(r.GetFileInfo(info), 1);
    EXPECT_EQ(info.bitsPerSample, layout.bits);
    EXPECT_EQ(info.sampleRate, layout.rate);
    EXPECT_EQ(info.channels, layout.channels);
    EXPECT_EQ(info.sampleCount, frames);
    EXPECT_EQ(info.file_format, 10);
    EXPECT_EQ(info.broadcastExtension, layout.broadcast ? 1 : 0);
    EXPECT_EQ(info.timeReference, layout.timeReference);
    EXPECT_EQ(r.GetAudioSampleCount(), frames);
    const auto read = readAll(r, frames + 10, block);  // asking past the end gets only the data
    EXPECT_EQ(read.size(), written.size());
    EXPECT_EQ(checksum(read.data(), read.size()), checksum(written.data(), written.size()));
    EXPECT_EQ(r.CloseRead(), 1);
  }
}

TEST(WaveAdapter, SeekTable) {
  const std::string path = scratchFile("seek.wav");
  const WaveLayout layout{24, 48000, 2};
  const int frames = 480;
  const auto data = writeWave(path, layout, frames);
  const size_t block = 6;
  // Seek answers 2 when it moves and 0 when it refuses. The position right after the last frame,
  // 480, is allowed but has nothing to read; 481 and -1 are refused.
  struct Case {
    INT64 sample;
    int answer;
    int readable;  // frames a read of 10 then gets
  };
  const Case cases[] = {{0, 2, 10},  {-1, 0, 0},     {239, 2, 10},
                        {475, 2, 5}, {frames, 2, 0}, {frames + 1, 0, 0}};
  CWaveFileAdapter r;
  r.SetFileName(path.c_str());
  EXPECT_EQ(r.Seek(0, 0), 0);  // no file open
  ASSERT_EQ(r.OpenRead(0), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    ASSERT_EQ(r.Seek(0, c.sample), c.answer);
    if (c.answer == 0) continue;
    std::vector<uint8_t> got(10 * block);
    // From 475 only 5 of the 10 frames asked for are left, and the answer is that shorter count.
    ASSERT_EQ(r.ReadAudioSamples(0, got.data(), 0, 10), c.readable);
    EXPECT_EQ(std::memcmp(got.data(), data.data() + size_t(c.sample) * block, size_t(c.readable) * block), 0);
  }
  r.CloseRead();
  CWaveFileAdapter at;
  at.SetFileName(path.c_str());
  // The second argument is the starting sample, so the first read must give frame 100, at byte 600
  // of the data.
  ASSERT_EQ(at.OpenReadAt(0, 100, 0), 1);
  std::vector<uint8_t> got(block);
  ASSERT_EQ(at.ReadAudioSamples(0, got.data(), 0, 1), 1);
  EXPECT_EQ(std::memcmp(got.data(), data.data() + 100 * block, block), 0);
}

TEST(WaveAdapter, RefusesFormatsWithoutWholeByteSamples) {
  struct Case {
    int bits, channels;
  };
  // 4 and 12 bits do not fill whole bytes; 40 does but is refused as well, as are zero bits and
  // zero channels.
  for (const Case c : {Case{4, 2}, Case{0, 2}, Case{12, 2}, Case{16, 0}, Case{40, 1}}) {
    SCOPED_TRACE(c.bits * 100 + c.channels);
    CWaveFileAdapter w;
    w.SetFileName(scratchFile("refused.wav").c_str());
    TFFA_WaveFileInfo info;
    info.hasAudio = 1;
    info.bitsPerSample = c.bits;
    info.channels = c.channels;
    info.sampleRate = 48000;
    // SetFileInfo takes the bad format; the refusal comes in OpenWrite, and a write after it must
    // answer 0 too.
    ASSERT_EQ(w.SetFileInfo(info), 1);
    EXPECT_EQ(w.OpenWrite(0), 0);
    uint8_t sample[8] = {};
    EXPECT_EQ(w.WriteAudioSamples(0, sample, 0, 1), 0);
  }
}

// A file built chunk by chunk.
std::vector<uint8_t> riff(const char* form,
                          const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks) {
  // Room for the RIFF id, the size and the form. The size stays 0 until the chunks are added.
  std::vector<uint8_t> b(12);
  std::memcpy(b.data(), "RIFF", 4);
  std::memcpy(b.data() + 8, form, 4);
  for (const auto& [id, body] : chunks) {
    const size_t at = b.size();
    // An odd body gets a zero pad byte, which the chunk's own size does not count: 5 bytes take 8
    // + 5 + 1 = 14 and say 5.
    b.resize(at + 8 + body.size() + (body.size() & 1));
    std::memcpy(b.data() + at, id.data(), 4);
    putLe32(b, at + 4, uint32_t(body.size()));
    std::memcpy(b.data() + at + 8, body.data(), body.size());
  }
  putLe32(b, 4, uint32_t(b.size() - 8));
  return b;
}

// A 16-byte format body whose derived fields agree: 2 channels of 16 bits give a block of 4 and
// 192000 bytes a second. Nothing is checked, so it can also describe formats the reader must
// refuse, such as 4 bits. The fields are copied as they lie in memory, so this needs a
// little-endian host.
std::vector<uint8_t> fmtBody(uint16_t tag, uint16_t channels, uint16_t bits) {
  std::vector<uint8_t> f(16);
  const uint16_t block = uint16_t(channels * bits / 8);
  const uint32_t rate = 48000, avg = block * rate;
  std::memcpy(f.data(), &tag, 2);
  std::memcpy(f.data() + 2, &channels, 2);
  std::memcpy(f.data() + 4, &rate, 4);
  std::memcpy(f.data() + 8, &avg, 4);
  std::memcpy(f.data() + 12, &block, 2);
  std::memcpy(f.data() + 14, &bits, 2);
  return f;
}

// size must be at least 346, since the time reference takes bytes 338 to 345; the rest stays zero.
std::vector<uint8_t> bextBody(size_t size, uint64_t timeReference) {
  std::vector<uint8_t> b(size);
  std::memcpy(b.data() + 338, &timeReference, 8);
  return b;
}

TEST(WaveAdapter, FindsChunksWhereverTheyStandAndRefusesBadOnes) {
  const std::vector<uint8_t> samples = patternBytes(40, 3);  // 10 stereo 16-bit frames
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int opens;
    INT64 frames, timeReference;
  };
  std::vector<uint8_t> cut = riff("WAVE", {{"fmt ", fmtBody(1, 2, 16)}, {"data", samples}});
  // 34 of the 40 data bytes remain: 8 whole frames of 4 bytes, and 2 bytes the reader must leave
  // out.
  cut.resize(cut.size() - 6);  // a capture cut short: keep the whole frames
  std::vector<uint8_t> hugeData = riff("WAVE", {{"fmt ", fmtBody(1, 2, 16)}, {"data", samples}});
  // Byte 40 is the data chunk's size, after 12 bytes of RIFF header, 24 of "fmt " chunk and 4 of
  // id. The reader must then go by what the file really holds.
  putLe32(hugeData, 40, 0xFFFFFFFFu);
  // Format fields patched in a file whose "fmt " body starts at byte 20.
  auto patched = [&](size_t at, uint32_t value, size_t bytes) {
    std::vector<uint8_t> f = riff("WAVE", {{"fmt ", fmtBody(1, 2, 16)}, {"data", samples}});
    // `at` counts from the start of the format body: 2 is the channel count, 4 the sample rate.
    std::memcpy(f.data() + 20 + at, &value, bytes);
    return f;
  };
  // RF64: "ds64" first with the 64-bit sizes; the RIFF and data sizes say so.
  auto rf64 = [&](uint64_t dataSize, bool withDs64) {
    // The ds64 body holds the RIFF size at 0 and the data size at 8. Without it a JUNK chunk of
    // equal length takes its place, so the offsets below stay valid.
    std::vector<uint8_t> ds64(28);
    std::memcpy(ds64.data() + 8, &dataSize, 8);
    std::vector<uint8_t> f =
        riff("WAVE", {{withDs64 ? "ds64" : "JUNK", ds64}, {"fmt ", fmtBody(1, 2, 16)}, {"data", samples}});
    const uint64_t riffSize = f.size() - 8;
    std::memcpy(f.data() + 20, &riffSize, 8);
    std::memcpy(f.data(), "RF64", 4);
    putLe32(f, 4, 0xFFFFFFFFu);
    // The data size field lies at 12 + 36 for ds64 + 24 for "fmt " + 4 for the id. All ones there
    // sends the reader to ds64 for the size.
    putLe32(f, 76, 0xFFFFFFFFu);
    return f;
  };
  const Case cases[] = {
      {"fmt before bext",
       riff("WAVE", {{"fmt ", fmtBody(1, 2, 16)}, {"bext", bextBody(602, 99)}, {"data", samples}}), 1, 10,
       99},
      {"data before fmt", riff("WAVE", {{"data", samples}, {"fmt ", fmtBody(1, 2, 16)}}), 1, 10, 0},
      {"odd LIST before fmt",
       riff("WAVE", {{"LIST", patternBytes(5, 1)}, {"fmt ", fmtBody(1, 2, 16)}, {"data", samples}}), 1, 10,
       0},
      {"bext of 1024 bytes is absent",
       riff("WAVE", {{"bext", bextBody(1024, 5)}, {"fmt ", fmtBody(1, 2, 16)}, {"data", samples}}), 1, 10, 0},
      {"cut data", cut, 1, 8, 0},
      {"data size past the end", hugeData, 1, 10, 0},
      {"RF64 with its sizes in ds64", rf64(40, true), 1, 10, 0},
      {"RF64 cut short of its ds64 data size", rf64(40000000000ull, true), 1, 10, 0},
      {"RF64 without ds64", rf64(40, false), 0, 0, 0},
      {"sample rate 0", patched(4, 0, 4), 0, 0, 0},
      {"sample rate -1", patched(4, 0xFFFFFFFFu, 4), 0, 0, 0},
      {"65535 channels", patched(2, 0xFFFF, 2), 0, 0, 0},
      {"no channels", riff("WAVE", {{"fmt ", fmtBody(1, 0, 16)}, {"data", samples}}), 0, 0, 0},
      {"4 bits", riff("WAVE", {{"fmt ", fmtBody(1, 2, 4)}, {"data", samples}}), 0, 0, 0},
      {"float", riff("WAVE", {{"fmt ", fmtBody(3, 2, 32)}, {"data", samples}}), 0, 0, 0},
      {"no data", riff("WAVE", {{"fmt ", fmtBody(1, 2, 16)}}), 0, 0, 0},
      {"no fmt", riff("WAVE", {{"data", samples}}), 0, 0, 0},
      {"not WAVE", riff("AVI ", {{"fmt ", fmtBody(1, 2, 16)}, {"data", samples}}), 0, 0, 0},
      {"empty", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratchFile("made.wav");
    putFileBytes(path, c.file);
    CWaveFileAdapter r;
    r.SetFileName(path.c_str());
    ASSERT_EQ(r.OpenRead(0), c.opens);
    TFFA_WaveFileInfo info;
    // A refused file must give no information either.
    EXPECT_EQ(r.GetFileInfo(info), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(info.sampleCount, c.frames);
    EXPECT_EQ(info.timeReference, c.timeReference);
    std::vector<uint8_t> got(64);
    // Asking for 16 frames, more than any row holds, checks that the count stops at the data: 10,
    // or 8 for the cut file.
    ASSERT_EQ(r.ReadAudioSamples(0, got.data(), 0, 16), c.frames);
    EXPECT_EQ(std::memcmp(got.data(), samples.data(), size_t(c.frames) * 4), 0);
  }
}

// A refused write keeps none of its samples (a capture's sound ends with the
// last frame written whole); while writing, a seek takes samples back.
TEST(WaveAdapter, FailedWriteAnswersZeroAndKeepsNoneOfItsSamples) {
  const std::string path = scratchFile("full.wav");
  CWaveFileAdapter w;
  w.SetFileName(path.c_str());
  TFFA_WaveFileInfo info;
  info.hasAudio = 1;
  info.bitsPerSample = 24;
  info.channels = 2;
  info.sampleRate = 48000;
  info.extensible = 0;  // header of 46 bytes
  ASSERT_EQ(w.SetFileInfo(info), 1);
  ASSERT_EQ(w.OpenWrite(0), 1);
  const auto data = patternBytes(6 * 1000, 9);
  ASSERT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(data.data()), 0, 100), 1);
  ASSERT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(data.data()) + 600, 0, 20), 1);
  // 120 frames are written so far, so 130 lies beyond the end. Going back to 110 leaves 660 bytes
  // of data, and the next write starts there.
  EXPECT_EQ(w.Seek(-1, 130), 0) << "past the end";
  EXPECT_EQ(w.Seek(-1, 110), 2) << "the last 10 taken back";
  {
    // The limit is 1009 bytes. 900 frames need 5400 bytes and 60 need 360, but only 303 are left,
    // so neither write fits. Had the first refused write kept its frames, the count checked below
    // would be more than 110.
    FileSizeLimit limit(46 + 660 + 6 * 50 + 3);  // room for 50 more frames and half a sample
    EXPECT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(data.data()) + 660, 0, 900), 0);
    EXPECT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(data.data()) + 660, 0, 60), 0);
  }
  EXPECT_EQ(w.GetAudioSampleCount(), 6 * 110);  // bytes while writing
  ASSERT_EQ(w.CloseWrite(0), 1);
  CWaveFileAdapter r;
  r.SetFileName(path.c_str());
  ASSERT_EQ(r.OpenRead(0), 1);
  EXPECT_EQ(r.GetAudioSampleCount(), 110);
  std::vector<uint8_t> got(6 * 200);
  ASSERT_EQ(r.ReadAudioSamples(0, got.data(), 0, 200), 110);
  EXPECT_EQ(std::memcmp(got.data(), data.data(), 6 * 110), 0);
}

TEST(WaveAdapter, ReservedLengthIsCutToTheDataAtClose) {
  const std::string path = scratchFile("reserve.wav");
  CWaveFileAdapter w;
  w.SetFileName(path.c_str());
  TFFA_WaveFileInfo info;
  info.hasAudio = 1;
  info.bitsPerSample = 24;
  info.channels = 2;
  info.sampleRate = 48000;
  info.extensible = 0;
  info.reserveSamples = 48000;
  ASSERT_EQ(w.SetFileInfo(info), 1);
  ASSERT_EQ(w.OpenWrite(0), 1);
  // The reserve shows at once: OpenWrite makes the file 46 + 288000 = 288046 bytes long before a
  // sample is written.
  EXPECT_EQ(fileBytes(path).size(), 46u + 6 * 48000);  // 6 bytes a frame, not 8
  const auto data = patternBytes(6 * 10, 4);
  ASSERT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(data.data()), 0, 10), 1);
  ASSERT_EQ(w.CloseWrite(0), 1);
  const auto b = fileBytes(path);
  // After CloseWrite only 46 + 60 bytes remain, and the data size at byte 42, the last 4 bytes of
  // the header, must say 60 and not the reserve.
  ASSERT_EQ(b.size(), 46u + 60);
  EXPECT_EQ(le32At(b, 42), 60u);
  EXPECT_EQ(std::memcmp(b.data() + 46, data.data(), 60), 0);
}

TEST(WaveAdapter, FactoryMakesTheWaveAndAviAdapters) {
  for (const int type : {int(TFFA_TYPE_WAVE), int(TFFA_TYPE_AVI)}) {
    CTarnFormatAdapter* adapter = CreateFormatAdapter(type);
    ASSERT_NE(adapter, nullptr) << type;
    EXPECT_EQ(adapter->adapterType(), type);
    // Adapters from both factory functions are given back through DeleteFormatAdapter.
    DeleteFormatAdapter(adapter);
  }
  // A .wav file opens for reading by its name.
  const std::string path = scratchFile("by_name.WAV");
  writeWave(path, {16, 48000, 2}, 10);
  // The capital extension must be recognised, and the adapter comes back already open, since the
  // sample count is asked for without an OpenRead.
  CTarnFormatAdapter* reader = CreateFileAdapter(path.c_str(), false, false);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->adapterType(), int(TFFA_TYPE_WAVE));
  EXPECT_EQ(reader->GetAudioSampleCount(), 10);
  DeleteFormatAdapter(reader);
}

TEST(WaveAdapter, OpenReadOfMissingFileAnswersZero) {
  CWaveFileAdapter r;
  r.SetFileName(scratchFile("absent.wav").c_str());
  EXPECT_EQ(r.OpenRead(0), 0);
  TFFA_WaveFileInfo info;
  EXPECT_EQ(r.GetFileInfo(info), 0);
}

// Outside readers.

bool haveSox() { return haveTool("sox", "--version", "SoX"); }
bool haveFfprobe() { return haveTool("ffprobe", "-version", "ffprobe version"); }
bool haveMediainfo() { return haveTool("mediainfo", "--Version", "MediaInfo"); }

TEST(WaveAdapterTools, SoxAndFfprobeReadOurFiles) {
  if (!haveSox() || !haveFfprobe()) GTEST_SKIP() << "sox or ffprobe is not installed";
  const WaveLayout layouts[] = {
      {16, 48000, 2}, {24, 48000, 2, true, true, 4800}, {24, 44100, 1, false}, {32, 96000, 4}};
  for (const WaveLayout& layout : layouts) {
    SCOPED_TRACE(layout.bits * 1000 + layout.channels);
    const std::string path = scratchFile("ours.wav");
    const auto data = writeWave(path, layout, 4800);
    const ToolResult soxi = runTool("sox --i " + quoted(path));
    ASSERT_EQ(soxi.status, 0) << soxi.output;
    // The match depends on sox's column spacing, so the blanks before the colon are part of it.
    EXPECT_NE(soxi.output.find("Channels       : " + std::to_string(layout.channels)), std::string::npos)
        << soxi.output;
    EXPECT_NE(soxi.output.find("Sample Rate    : " + std::to_string(layout.rate)), std::string::npos)
        << soxi.output;
    EXPECT_NE(soxi.output.find("Precision      : " + std::to_string(layout.bits) + "-bit"), std::string::npos)
        << soxi.output;
    EXPECT_NE(soxi.output.find("= 4800 samples"), std::string::npos) << soxi.output;
    // sox's decoded samples are ours, byte for byte.
    const std::string raw = scratchFile("sox.raw");
    const ToolResult conv = runTool("sox " + quoted(path) + " -t raw " + quoted(raw));
    ASSERT_EQ(conv.status, 0) << conv.output;
    const auto soxBytes = fileBytes(raw);
    EXPECT_EQ(checksum(soxBytes.data(), soxBytes.size()), checksum(data.data(), data.size()));
    const ToolResult probe = runTool(
        "ffprobe -v error -show_entries stream=channels,sample_rate,bits_per_sample "
        "-show_entries stream=duration_ts -of default=nw=1 " +
        quoted(path));
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("channels=" + std::to_string(layout.channels)), std::string::npos)
        << probe.output;
    EXPECT_NE(probe.output.find("bits_per_sample=" + std::to_string(layout.bits)), std::string::npos)
        << probe.output;
    // The duration is counted in samples here, so it is 4800 whatever the sample rate.
    EXPECT_NE(probe.output.find("duration_ts=4800"), std::string::npos) << probe.output;
  }
}

TEST(WaveAdapterTools, MediainfoShowsTheTimeReference) {
  if (!haveMediainfo()) GTEST_SKIP() << "mediainfo is not installed";
  const std::string path = scratchFile("bwf.wav");
  // 3723 seconds are 1 h 2 min 3 s, and 24000 samples at 48000 a second are the half second.
  writeWave(path, {16, 48000, 2, true, true, 48000LL * 3723 + 24000}, 480);  // 01:02:03.5
  const ToolResult info = runTool("mediainfo --Output=JSON " + quoted(path));
  ASSERT_EQ(info.status, 0) << info.output;
  // The closing quote is left out so that further decimals also match.
  EXPECT_NE(info.output.find("\"Delay\": \"3723.500"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Container (bext)"), std::string::npos) << info.output;
}

TEST(WaveAdapterTools, WeReadTheirFiles) {
  if (!haveSox() || !haveTool("ffmpeg", "-version", "ffmpeg version"))
    GTEST_SKIP() << "sox or ffmpeg is not installed";
  // make has a tool write a wave file, and raw has it decode that file again, giving the bytes our
  // reader must match.
  struct Case {
    const char* name;
    std::string make;  // %s: the file
    std::string raw;   // %s: the wave file, %r: the raw output
    int bits, channels;
    INT64 timeReference;
  };
  const Case cases[] = {
      {"sox 24-bit", "sox -n -b 24 -r 48000 -c 2 %s synth 0.1 sine 440 sine 660", "sox %s -t raw %r", 24, 2,
       0},
      {"ffmpeg with bext after fmt",
       "ffmpeg -v error -y -f lavfi -i sine=d=0.1:sample_rate=48000 -write_bext 1 -metadata "
       "time_reference=12345 %s",
       "ffmpeg -v error -y -i %s -f s16le %r", 16, 1, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = scratchFile("theirs.wav"), raw = scratchFile("theirs.raw");
    // Puts the quoted paths in for the marks. Each round searches from the start of the string
    // again, so a path must not contain %s or %r itself.
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, quoted(wav));
      for (size_t at; (at = s.find("%r")) != std::string::npos;) s.replace(at, 2, quoted(raw));
      return s;
    };
    ASSERT_EQ(runTool(fill(c.make)).status, 0);
    ASSERT_EQ(runTool(fill(c.raw)).status, 0);
    const auto expected = fileBytes(raw);
    CWaveFileAdapter r;
    r.SetFileName(wav.c_str());
    ASSERT_EQ(r.OpenRead(0), 1);
    TFFA_WaveFileInfo info;
    ASSERT_EQ(r.GetFileInfo(info), 1);
    EXPECT_EQ(info.bitsPerSample, c.bits);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.timeReference, c.timeReference);
    const size_t block = size_t(c.bits / 8 * c.channels);
    // Each file lasts 0.1 s, 4800 frames at 48000, so starting at 1000 leaves 3800 to compare.
    // Equal sizes keep the memcmp below inside both buffers.
    ASSERT_EQ(size_t(info.sampleCount) * block, expected.size());
    // From the middle on: a seek must land on the same sample sox/ffmpeg decode there.
    ASSERT_EQ(r.Seek(0, 1000), 2);
    // The part left out is 6000 bytes for 24-bit stereo and 2000 for 16-bit mono.
    std::vector<uint8_t> got(expected.size() - 1000 * block);
    ASSERT_EQ(r.ReadAudioSamples(0, got.data(), 0, int(info.sampleCount - 1000)),
              int(info.sampleCount - 1000));
    EXPECT_EQ(std::memcmp(got.data(), expected.data() + 1000 * block, got.size()), 0);
  }
}

// The same sound written as RF64 and as RIFF reads the same.
TEST(WaveAdapterTools, RF64ReadsLikeRiff) {
  if (!haveTool("ffmpeg", "-version", "ffmpeg version")) GTEST_SKIP() << "ffmpeg is not installed";
  // Index 0 is the RIFF file and index 1 the RF64 one.
  std::vector<uint8_t> sound[2];
  INT64 frames[2] = {};
  for (int rf64 = 0; rf64 < 2; ++rf64) {
    SCOPED_TRACE(rf64);
    const std::string path = scratchFile(rf64 ? "rf64.wav" : "riff.wav");
    ASSERT_EQ(runTool("ffmpeg -v error -y -f lavfi -i sine=d=0.05:sample_rate=48000 -ac 2 " +
                      std::string(rf64 ? "-rf64 always " : "-rf64 never ") + quoted(path))
                  .status,
              0);
    // Makes sure ffmpeg really wrote the form asked for; with two RIFF files the comparison at the
    // end would prove nothing.
    ASSERT_EQ(idAt(fileBytes(path), 0), rf64 ? "RF64" : "RIFF");
    CWaveFileAdapter r;
    r.SetFileName(path.c_str());
    ASSERT_EQ(r.OpenRead(0), 1);
    TFFA_WaveFileInfo info;
    ASSERT_EQ(r.GetFileInfo(info), 1);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 48000);
    frames[rf64] = info.sampleCount;
    sound[rf64] = readAll(r, int(info.sampleCount), 4);
  }
  // 0.05 s at 48000 samples a second is 2400 frames.
  EXPECT_EQ(frames[0], 2400);
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_TRUE(sound[1] == sound[0]);
}

}  // namespace
