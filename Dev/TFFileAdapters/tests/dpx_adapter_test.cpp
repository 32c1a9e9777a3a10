// The DPX adapter against its own header layout, against ffmpeg and
// ImageMagick as outside readers, and reading files those tools write.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../src/dpx/DPXAdapter.h"
#include "TFFileAdapters.h"
#include "sequence_test_support.h"
#include "testing/scratch.h"
#include "text_convert.h"
#include "tool_runner.h"

using namespace tffa_test;

namespace {

constexpr int kWidth = 720, kHeight = 576;  // video mode 0, 25 frames a second
constexpr DWORD kImageBytes = kWidth * kHeight * 4;

unsigned sample(int channel, int x, int y, int frame) {
  return unsigned(x * 3 + y * 5 + channel * 300 + frame * 11) % 1024;
}

// Method A: R in bits 31-22, G 21-12, B 11-2.
unsigned pixelWord(int x, int y, int frame) {
  return sample(0, x, y, frame) << 22 | sample(1, x, y, frame) << 12 | sample(2, x, y, frame) << 2;
}

void fillPixels(unsigned char* pixels, bool bigEndian, int frame) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned w = pixelWord(x, y, frame);
      unsigned char* p = pixels + (size_t(y) * kWidth + x) * 4;
      for (int b = 0; b < 4; ++b) p[b] = (unsigned char)(bigEndian ? w >> (24 - 8 * b) : w >> (8 * b));
    }
}

struct Written {
  std::string folder;
  std::string first;  // path of the first frame file
};

// Writes `frames` frames through the adapter, time code 10:00:00:00 + frame.
Written writeSequence(const std::string& name, int memoryFormat, int frames, int scaling = 1,
                      const char* reel = "REEL042") {
  Written w;
  w.folder = makeFolder(testing_support::ScratchRoot() + "/" + name);
  DPXAdapter adapter;
  EXPECT_EQ(adapter.SetFileName((w.folder + "/clip.0000000.dpx").c_str()), 1);
  TFFA_DPXFileInfo info;
  info.hasVideo = 1;
  info.video_mode = int(VID_FMT_576I_5000);
  info.memory_format = memoryFormat;
  info.scaling = scaling;
  info.transferCharacteristic = 6;
  std::strncpy(info.deviceName, reel, sizeof info.deviceName - 1);
  EXPECT_EQ(adapter.SetFileInfo(info), 1);
  EXPECT_EQ(info.frameHeaderRoom, 2048);
  EXPECT_EQ(adapter.OpenWrite(0), 1);
  Buffer buffer = alignedBuffer(2048 + kImageBytes);
  for (int f = 0; f < frames; ++f) {
    fillPixels(buffer.get() + 2048, memoryFormat == MEM_FMT_CINEON, f);
    TFFA_DPXFrameInfo request;
    request.buffer = buffer.get();
    request.dataOffset = 2048;
    request.timeCode = 0x10000000u | unsigned(f);  // 10:00:00:0f
    EXPECT_EQ(adapter.WriteVideoFrame(request), 1) << f;
  }
  EXPECT_EQ(adapter.CloseWrite(0), 1);
  char last[32];
  std::snprintf(last, sizeof last, "/clip.%07d.dpx", frames - 1);
  settleAfterWrite(w.folder + last);
  w.first = w.folder + "/clip.0000000.dpx";
  return w;
}

// Frame requests of kind 50 carry a time code of their own, none unless the
// caller gives one; the writer once took whatever bytes lay after the record,
// different on every run.
TEST(DpxWriter, FrameRequestTimeCodeIsTheCallersOrNone) {
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/dpx_timecode");
  DPXAdapter adapter;
  ASSERT_EQ(adapter.SetFileName((folder + "/tc.0000000.dpx").c_str()), 1);
  TFFA_DPXFileInfo info;
  info.hasVideo = 1;
  info.video_mode = int(VID_FMT_576I_5000);
  info.memory_format = MEM_FMT_DPX;
  ASSERT_EQ(adapter.SetFileInfo(info), 1);
  ASSERT_EQ(adapter.OpenWrite(0), 1);
  Buffer buffer = alignedBuffer(2048 + kImageBytes);
  // Each request is made in memory full of other bytes.
  alignas(TFFA_DPXFrameInfo) unsigned char room[sizeof(TFFA_DPXFrameInfo)];
  auto fresh = [&]() -> TFFA_VideoFrameInfo& {
    std::memset(room, 0xAB, sizeof room);
    return *new (room) TFFA_VideoFrameInfo(buffer.get(), 2048);
  };
  ASSERT_EQ(adapter.WriteVideoFrame(fresh()), 1);
  TFFA_VideoFrameInfo& given = fresh();
  given.timeCode = 0x01020304u;
  ASSERT_EQ(adapter.WriteVideoFrame(given), 1);
  ASSERT_EQ(adapter.WriteVideoBuffer(buffer.get(), 0), 1);
  TFFA_DPXFrameInfo dpx;
  dpx.buffer = buffer.get();
  dpx.dataOffset = 2048;
  ASSERT_EQ(adapter.WriteVideoFrame(dpx), 1);
  ASSERT_EQ(adapter.CloseWrite(0), 1);
  settleAfterWrite(folder + "/tc.0000003.dpx");
  const DWORD expected[] = {TFFA_NO_TIME_CODE, 0x01020304u, TFFA_NO_TIME_CODE, TFFA_NO_TIME_CODE};
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    char name[32];
    std::snprintf(name, sizeof name, "/tc.%07d.dpx", f);
    const std::vector<unsigned char> bytes = fileBytes(folder + name);
    ASSERT_GT(bytes.size(), 1924u);
    const bool big = std::memcmp(bytes.data(), "SDPX", 4) == 0;
    EXPECT_EQ(big ? readBig32(&bytes[1920]) : readLittle32(&bytes[1920]), expected[f]);
  }
}

// A sequence named with upper-case extensions opens through both factories:
// the wide one names the extension in lower case, and the files are matched
// without regard to case, as on the system's own file systems.
TEST(DpxReader, UpperCaseExtensionOpensThroughBothFactories) {
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/dpx_upper");
  {
    DPXAdapter writer;
    ASSERT_EQ(writer.SetFileName((folder + "/TAKE.0000000.DPX").c_str()), 1);
    TFFA_DPXFileInfo info;
    info.hasVideo = 1;
    info.video_mode = int(VID_FMT_576I_5000);
    info.memory_format = MEM_FMT_DPX;
    ASSERT_EQ(writer.SetFileInfo(info), 1);
    ASSERT_EQ(writer.OpenWrite(0), 1);
    Buffer buffer = alignedBuffer(2048 + kImageBytes);
    for (int f = 0; f < 2; ++f) {
      fillPixels(buffer.get() + 2048, false, f);
      TFFA_VideoFrameInfo request(buffer.get(), 2048);
      ASSERT_EQ(writer.WriteVideoFrame(request), 1);
    }
    ASSERT_EQ(writer.CloseWrite(0), 1);
  }
  settleAfterWrite(folder + "/TAKE.0000001.DPX");
  ASSERT_TRUE(fileExists(folder + "/TAKE.0000001.DPX"));
  const std::string path = folder + "/TAKE.0000000.DPX";
  CTarnFormatAdapter* narrow = CreateFileAdapter(path.c_str(), false, false);
  CTarnFormatAdapter* wide = CreateReadFileAdapterW(tffa::wideFromNarrow(path.c_str()).c_str(), false);
  for (CTarnFormatAdapter* adapter : {narrow, wide}) {
    SCOPED_TRACE(adapter == narrow ? "narrow" : "wide");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->GetFrameCount(), 2);
    Buffer buffer = alignedBuffer(2048 + kImageBytes + 4096);
    TFFA_DPXFrameInfo request;
    request.buffer = buffer.get();
    EXPECT_EQ(adapter->ReadVideoFrame(request), 1);
    EXPECT_EQ(adapter->ReadVideoFrame(request), 1);
    DeleteFormatAdapter(adapter);
  }
}

struct ByteOrderCase {
  int memoryFormat;
  const char* magic;
  bool big;
  int fileFormat;
};

class DpxByteOrder : public ::testing::TestWithParam<ByteOrderCase> {};

// The header as written, and read back through the adapter: pixels, time
// code per frame, reel, scaling, format codes.
TEST_P(DpxByteOrder, WritesHeaderAndReadsBack) {
  const ByteOrderCase c = GetParam();
  const Written w = writeSequence(std::string("order") + c.magic, c.memoryFormat, 3);
  const std::vector<unsigned char> bytes = fileBytes(w.first);
  // Header and image filled up to whole sectors, the header saying so.
  ASSERT_EQ(bytes.size(), size_t(wholeSectors(w.first, 2048 + kImageBytes)));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), c.magic);
  auto u32 = [&](size_t at) { return c.big ? readBig32(&bytes[at]) : readLittle32(&bytes[at]); };
  EXPECT_EQ(u32(4), 2048u);
  EXPECT_EQ(u32(16), bytes.size());
  EXPECT_EQ(u32(772), unsigned(kWidth));
  EXPECT_EQ(u32(776), unsigned(kHeight));
  EXPECT_EQ(u32(784), 64u);
  EXPECT_EQ(u32(792), 940u);
  EXPECT_EQ(bytes[800], 50);
  EXPECT_EQ(bytes[801], 6);
  EXPECT_EQ(bytes[803], 10);
  EXPECT_EQ(u32(1712), 1u);  // frame position: the file's number + 1
  EXPECT_EQ(u32(1920), 0x10000000u);
  EXPECT_EQ(readLittle32(&bytes[852]), 0xFFFFFFFFu);  // element 2 stays in little-endian patterns
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[1556])), "REEL042");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[160])), "Tarnfell");

  DPXAdapter reader;
  ASSERT_EQ(reader.SetFileName(w.first.c_str()), 1);
  EXPECT_EQ(reader.firstIndex(), 0);
  EXPECT_EQ(reader.fileCount(), 3u);
  ASSERT_EQ(reader.OpenRead(0), 1);
  TFFA_DPXFileInfo info;
  ASSERT_EQ(reader.GetFileInfo(info), 1);
  EXPECT_EQ(info.memory_format, c.memoryFormat);
  EXPECT_EQ(info.file_format, c.fileFormat);
  EXPECT_EQ(info.video_mode, int(VID_FMT_576I_5000));
  EXPECT_EQ(info.frame_width, kWidth);
  EXPECT_EQ(info.frameBytes, int(bytes.size()) - 2048);  // the image rounded to the file's end
  EXPECT_EQ(info.scaling, 1);
  EXPECT_EQ(info.flip, 0);
  EXPECT_EQ(info.transferCharacteristic, 6);
  EXPECT_EQ(info.startTimeCode, 0x10000000);
  EXPECT_STREQ(info.deviceName, "REEL042");
  EXPECT_EQ(reader.GetFrameCount(), 3);
  Buffer buffer = alignedBuffer(2048 + kImageBytes + 4096);
  Buffer expected = alignedBuffer(kImageBytes);
  for (int f = 0; f < 3; ++f) {
    TFFA_DPXFrameInfo request;
    request.buffer = buffer.get();
    ASSERT_EQ(reader.ReadVideoFrame(request), 1) << f;
    EXPECT_EQ(request.dataOffset, 2048);
    EXPECT_EQ(request.timeCode, 0x10000000u | unsigned(f));
    fillPixels(expected.get(), c.big, f);
    EXPECT_EQ(std::memcmp(buffer.get() + 2048, expected.get(), kImageBytes), 0) << f;
  }
  TFFA_DPXFrameInfo past;
  past.buffer = buffer.get();
  EXPECT_EQ(reader.ReadVideoFrame(past), 0);  // no file 3
  EXPECT_EQ(reader.Seek(1, 0), 1);
  ASSERT_EQ(reader.ReadVideoFrame(past), 1);
  EXPECT_EQ(past.timeCode, 0x10000001u);
  EXPECT_EQ(reader.CloseRead(), 1);
}

// A later file whose image starts further in than the first one's is not
// read past what the first layout needed; one that starts earlier is read.
TEST(DpxReader, LaterFilesWithOtherDataOffsets) {
  const Written w = writeSequence("offsets", MEM_FMT_DPX, 3);
  std::vector<unsigned char> first = fileBytes(w.first);
  std::vector<unsigned char> later(4096 + kImageBytes, 0);
  std::memcpy(later.data(), first.data(), 2048);
  std::memcpy(later.data() + 4096, first.data() + 2048, kImageBytes);
  later[4] = 0x00, later[5] = 0x10, later[6] = 0, later[7] = 0;  // 4096, little-endian
  writeBytes(w.folder + "/clip.0000001.dpx", later);
  std::vector<unsigned char> earlier(1664 + kImageBytes, 0);
  std::memcpy(earlier.data(), first.data(), 1664);
  std::memcpy(earlier.data() + 1664, first.data() + 2048, kImageBytes);
  earlier[4] = 0x80, earlier[5] = 0x06, earlier[6] = 0, earlier[7] = 0;  // 1664
  writeBytes(w.folder + "/clip.0000002.dpx", earlier);

  DPXAdapter reader;
  ASSERT_EQ(reader.SetFileName(w.first.c_str()), 1);
  ASSERT_EQ(reader.OpenRead(0), 1);
  Buffer buffer = alignedBuffer(2048 + kImageBytes);
  TFFA_DPXFrameInfo request;
  request.buffer = buffer.get();
  ASSERT_EQ(reader.ReadVideoFrame(request), 1);
  EXPECT_EQ(reader.ReadVideoFrame(request), 0);
  ASSERT_EQ(reader.ReadVideoFrame(request), 1);
  EXPECT_EQ(request.dataOffset, 1664);
  EXPECT_EQ(std::memcmp(buffer.get() + 1664, first.data() + 2048, kImageBytes), 0);
}

// ffmpeg decodes our files, in both byte orders, to exactly our samples, and
// ImageMagick reads the header fields back, the time code among them.
TEST_P(DpxByteOrder, OutsideToolsReadOurFiles) {
  const ByteOrderCase c = GetParam();
  const Written w = writeSequence(std::string("outside") + c.magic, c.memoryFormat, 2);
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string raw = w.folder + "/decoded.raw";
  const ToolResult r = runTool("ffmpeg -v error -y -i " + quoted(w.folder + "/clip.0000001.dpx") +
                               " -f rawvideo -pix_fmt gbrp10le " + quoted(raw));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<unsigned char> planes = fileBytes(raw);
  ASSERT_EQ(planes.size(), size_t(kWidth) * kHeight * 2 * 3);
  const int planeChannel[3] = {1, 2, 0};  // G, B, R planes
  int mismatches = 0;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const size_t at = (size_t(p) * kWidth * kHeight + size_t(y) * kWidth + x) * 2;
        const unsigned v = planes[at] | planes[at + 1] << 8;
        if (v != sample(planeChannel[p], x, y, 1) && ++mismatches < 5)
          ADD_FAILURE() << "plane " << p << " at " << x << "," << y << ": " << v;
      }
  EXPECT_EQ(mismatches, 0);

  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const ToolResult id = runTool("identify -verbose " + quoted(w.folder + "/clip.0000001.dpx"));
  ASSERT_EQ(id.status, 0) << id.output;
  EXPECT_NE(id.output.find("Geometry: 720x576"), std::string::npos) << id.output;
  EXPECT_NE(id.output.find("dpx:television.time.code: 10:00:00:01"), std::string::npos) << id.output;
  EXPECT_NE(id.output.find("dpx:orientation.device: REEL042"), std::string::npos) << id.output;
  EXPECT_NE(id.output.find("dpx:film.frame_position: 2"), std::string::npos) << id.output;
  EXPECT_NE(id.output.find("dpx:file.creator: Tarnfell"), std::string::npos) << id.output;
}

INSTANTIATE_TEST_SUITE_P(Orders, DpxByteOrder,
                         ::testing::Values(ByteOrderCase{MEM_FMT_CINEON, "SDPX", true, 4},
                                           ByteOrderCase{MEM_FMT_DPX, "XPDS", false, 6}),
                         [](const auto& info) { return std::string(info.param.big ? "Big" : "Little"); });

// Reads a file an outside tool made: its pixels arrive where the pixel
// offset says, the same samples ffmpeg decodes from it.
void expectReadsLikeFfmpeg(const std::string& path, int expectedOffset, int expectedTimeCode) {
  DPXAdapter reader;
  ASSERT_EQ(reader.SetFileName(path.c_str()), 1);
  ASSERT_EQ(reader.OpenRead(0), 1);
  TFFA_DPXFileInfo info;
  ASSERT_EQ(reader.GetFileInfo(info), 1);
  EXPECT_EQ(info.frame_width, 64);
  EXPECT_EQ(info.frame_height, 32);
  EXPECT_EQ(info.startTimeCode, expectedTimeCode);
  EXPECT_EQ(info.video_mode, TFFA_NO_VIDEO_MODE);
  Buffer buffer = alignedBuffer(16384 + 64 * 32 * 4);
  TFFA_DPXFrameInfo request;
  request.buffer = buffer.get();
  ASSERT_EQ(reader.ReadVideoFrame(request), 1);
  EXPECT_EQ(request.dataOffset, expectedOffset);
  const ToolResult r = runTool("ffmpeg -v error -i " + quoted(path) + " -f rawvideo -pix_fmt gbrp10le -");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(r.output.size(), 64u * 32 * 2 * 3);
  const bool big = reader.impl().byteOrder() == 1;
  for (int i = 0; i < 64 * 32; ++i) {
    const unsigned char* p = buffer.get() + request.dataOffset + i * 4;
    const unsigned w = big ? readBig32(p) : readLittle32(p);
    auto plane = [&](int k) {
      const size_t at = (size_t(k) * 64 * 32 + i) * 2;
      return unsigned((unsigned char)r.output[at]) | unsigned((unsigned char)r.output[at + 1]) << 8;
    };
    ASSERT_EQ(w >> 22, plane(2)) << i;
    ASSERT_EQ((w >> 12) & 1023, plane(0)) << i;
    ASSERT_EQ((w >> 2) & 1023, plane(1)) << i;
  }
}

// ffmpeg writes no industry header and puts the pixels at 1664: the frame
// rate and time code are not taken from pixel bytes.
TEST(DpxOutsideFiles, ReadsFfmpegFile) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/ffdpx");
  const std::string path = folder + "/ff.0000000.dpx";
  // A picture whose bytes at the film and television offsets are not zero.
  const ToolResult r = runTool(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=64x32 -frames:v 1 -pix_fmt gbrp10le " + quoted(path));
  ASSERT_EQ(r.status, 0) << r.output;
  expectReadsLikeFfmpeg(path, 1664, 0);
}

// ImageMagick writes big-endian files with the pixels at 8192.
TEST(DpxOutsideFiles, ReadsImageMagickFile) {
  if (!haveImageMagick() || !haveFfmpeg()) GTEST_SKIP() << "ImageMagick or ffmpeg is not installed";
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/imdpx");
  const std::string path = folder + "/im.0000000.dpx";
  const ToolResult r = runTool(
      "convert -size 64x32 gradient:red-blue -depth 10 -define dpx:television.time.code=01:02:03:04 " +
      quoted(path));
  ASSERT_EQ(r.status, 0) << r.output;
  expectReadsLikeFfmpeg(path, 8192, 0x01020304);
}

// The 10-bit check reads the first image element's bit size, in files of
// either byte order, whatever the other elements hold: each case below
// differs from a wrong reading in the bytes it looks at.
TEST(DpxReader, TenBitCheckReadsTheFirstElement) {
  struct Case {
    const char* name;
    uint16_t elements;
    unsigned char firstBits, secondBits;
    bool accepted;
  } cases[] = {
      {"as written", 1, 10, 0, true},
      {"12 bits, a 10 in the unused second element", 1, 12, 10, false},
      {"16 bits, a 10 in the second element", 2, 16, 10, false},
      {"10 bits with an 8-bit second element", 2, 10, 8, true},
      {"8 bits in three elements of 10", 3, 8, 10, false},
  };
  for (const int memoryFormat : {MEM_FMT_DPX, MEM_FMT_CINEON}) {
    const Written w = writeSequence(std::string("tenbit") + std::to_string(memoryFormat), memoryFormat, 1);
    const std::vector<unsigned char> file = fileBytes(w.first);
    ASSERT_GT(file.size(), 2048u);
    const bool big = std::memcmp(file.data(), "SDPX", 4) == 0;
    ASSERT_EQ(big, memoryFormat == MEM_FMT_CINEON);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(big ? "big-endian, " : "little-endian, ") + c.name);
      std::vector<unsigned char> bytes = file;
      bytes[770 + (big ? 0 : 1)] = 0;
      bytes[770 + (big ? 1 : 0)] = uint8_t(c.elements);
      bytes[780 + 23] = c.firstBits;        // element 1's bit size
      bytes[780 + 72 + 23] = c.secondBits;  // element 2's
      DpxHeaderInfo header;
      EXPECT_EQ(DPXImpl::parse(bytes.data(), bytes.size(), header), c.accepted);
    }
  }
}

// Only 10-bit samples are read: 12- and 16-bit files are refused with a reason.
TEST(DpxOutsideFiles, RefusesOtherSampleDepths) {
  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/depths");
  for (int depth : {12, 16}) {
    const std::string path = folder + "/d" + std::to_string(depth) + ".0000000.dpx";
    ASSERT_EQ(
        runTool("convert -size 16x8 xc:gray -depth " + std::to_string(depth) + " " + quoted(path)).status, 0);
    std::vector<unsigned char> bytes = fileBytes(path);
    ASSERT_GT(bytes.size(), 804u);
    EXPECT_EQ(bytes[803], depth);
    DpxHeaderInfo header;
    EXPECT_FALSE(DPXImpl::parse(bytes.data(), bytes.size(), header)) << depth;
    DPXAdapter reader;
    ASSERT_EQ(reader.SetFileName(path.c_str()), 1);
    EXPECT_EQ(reader.OpenRead(0), 0) << depth;
    EXPECT_EQ(reader.GetFrameSize(), 0);
    EXPECT_EQ(reader.GetFrameCount(), 0);
  }
}

}  // namespace
