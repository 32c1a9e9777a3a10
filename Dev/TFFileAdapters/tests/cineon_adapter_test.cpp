// The Cineon adapter: its header in both byte orders, reading back, and
// ImageMagick as the outside reader and writer.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/cineon/CineonAdapter.h"
#include "sequence_test_support.h"
#include "testing/scratch.h"
#include "tool_runner.h"

using namespace tffa_test;

namespace {

// Writes short numbered sequences of 720x576 frames through CineonAdapter and checks the result at
// byte level, through a second adapter and through ImageMagick. writeCineon produces the files for
// the tests and returns the first frame's path, which the tests then read raw or open again. Pixel
// data is a pattern that depends on the frame number, or bytes supplied by the caller. The adapter
// calls follow a fixed order: file name, file info, open, frames, close.
constexpr int kWidth = 720, kHeight = 576;
constexpr DWORD kImageBytes = kWidth * kHeight * 4;

// Each byte is i * 7 + frame, cut to 8 bits, so byte 40 of frame 1 is 281 - 256 = 25. Consecutive
// frames differ in every byte, which exposes a frame read twice or out of order.
void fillWords(unsigned char* p, int frame) {
  for (DWORD i = 0; i < kImageBytes; ++i) p[i] = (unsigned char)(i * 7 + frame);
}

// Writes `frames` frames whose pixel bytes come from `pixels` (or a pattern).
std::string writeCineon(const std::string& name, int memoryFormat, int frames, int scaling,
                        const unsigned char* pixels = nullptr) {
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/" + name);
  CineonAdapter adapter;
  // The checks in this helper are EXPECT, since GoogleTest's ASSERT macros return without a value
  // and cannot be used in a function that returns a string.
  EXPECT_EQ(adapter.SetFileName((folder + "/shot.0000010.cin").c_str()), 1);
  TFFA_CineonFileInfo info;
  info.hasVideo = 1;
  info.video_mode = int(VID_FMT_576I_5000);
  info.memory_format = memoryFormat;
  info.scaling = scaling;
  info.start_frame_index = 10;
  EXPECT_EQ(adapter.SetFileInfo(info), 1);
  // SetFileInfo fills this in: the bytes to leave free ahead of the pixels in each frame buffer.
  // The buffer size and offsets below rely on it being 2048.
  EXPECT_EQ(info.frameHeaderRoom, 2048);
  EXPECT_EQ(adapter.OpenWrite(0), 1);
  Buffer buffer = alignedBuffer(2048 + kImageBytes);
  for (int f = 0; f < frames; ++f) {
    if (pixels != nullptr)
      std::memcpy(buffer.get() + 2048, pixels, kImageBytes);
    else
      fillWords(buffer.get() + 2048, f);
    TFFA_VideoFrameInfo request(buffer.get(), 2048);
    EXPECT_EQ(adapter.WriteVideoFrame(request), 1);
  }
  EXPECT_EQ(adapter.CloseWrite(0), 1);
  // Names the last frame written: two frames starting at 10 give shot.0000011.cin. The fixed zeros
  // leave room for a two-digit number, so the name holds for up to 90 frames.
  settleAfterWrite(folder + "/shot.00000" + std::to_string(10 + frames - 1) + ".cin");
  return folder + "/shot.0000010.cin";
}

// One byte order with the header values expected for it. fileFormat also names the scratch folder,
// so it must differ between cases to keep their files apart.
struct OrderCase {
  int memoryFormat;
  unsigned char magic[4];
  int fileFormat;
  int scaling;
  float low, high;
};

class CineonOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CineonOrder, WritesAndReadsBack) {
  const OrderCase c = GetParam();
  const std::string path = writeCineon("cin" + std::to_string(c.fileFormat), c.memoryFormat, 2, c.scaling);
  const std::vector<unsigned char> bytes = fileBytes(path);
  // Header and image filled up to whole sectors, the header saying so.
  ASSERT_EQ(bytes.size(), size_t(wholeSectors(path, 2048 + kImageBytes)));
  EXPECT_EQ(std::memcmp(bytes.data(), c.magic, 4), 0);
  const bool big = c.memoryFormat == MEM_FMT_CINEON;
  auto u32 = [&](size_t at) { return big ? readBig32(&bytes[at]) : readLittle32(&bytes[at]); };
  // Copies the bits of the decoded integer into a float, so the byte order is handled once, in
  // u32.
  auto f32 = [&](size_t at) {
    const unsigned v = u32(at);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  };
  EXPECT_EQ(u32(4), 2048u);
  // The stored file size counts the sector padding too, so it is compared with the real size and
  // not with 2048 + kImageBytes.
  EXPECT_EQ(u32(20), bytes.size());
  // The string is built up to the first zero byte, so this also checks that the version text is
  // terminated right after its four characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[24])), "V4.5");
  EXPECT_EQ(bytes[193], 3);
  EXPECT_EQ(bytes[198], 10);
  EXPECT_EQ(u32(200), unsigned(kWidth));
  EXPECT_EQ(u32(204), unsigned(kHeight));
  EXPECT_EQ(f32(208), c.low);
  EXPECT_EQ(f32(216), c.high);
  EXPECT_EQ(bytes[681], 5);
  EXPECT_EQ(u32(1068), 11u);  // frame position: file number 10 + 1
  EXPECT_EQ(f32(1072), 25.0f);

  CineonAdapter reader;
  ASSERT_EQ(reader.SetFileName(path.c_str()), 1);
  EXPECT_EQ(reader.firstIndex(), 10);
  ASSERT_EQ(reader.OpenRead(0), 1);
  TFFA_CineonFileInfo info;
  ASSERT_EQ(reader.GetFileInfo(info), 1);
  EXPECT_EQ(info.memory_format, c.memoryFormat);
  EXPECT_EQ(info.file_format, c.fileFormat);
  EXPECT_EQ(info.video_mode, int(VID_FMT_576I_5000));
  EXPECT_EQ(info.scaling, c.scaling == 1 ? 1 : 0);
  EXPECT_EQ(reader.GetFrameCount(), 2);
  Buffer buffer = alignedBuffer(2048 + kImageBytes);
  Buffer expected = alignedBuffer(kImageBytes);
  for (int f = 0; f < 2; ++f) {
    TFFA_VideoFrameInfo request(buffer.get(), 0);
    ASSERT_EQ(reader.ReadVideoFrame(request), 1);
    // The request went in with offset 0; the reader sets it to where the pixels begin, here just
    // past the header.
    EXPECT_EQ(request.dataOffset, 2048);
    fillWords(expected.get(), f);
    EXPECT_EQ(std::memcmp(buffer.get() + 2048, expected.get(), kImageBytes), 0) << f;
  }
  EXPECT_EQ(reader.CloseRead(), 1);
}

// The same magic number appears in opposite byte orders. Scaling 1 expects the code range 64 to
// 940, scaling 0 the full 10-bit range 0 to 1023.
INSTANTIATE_TEST_SUITE_P(
    Orders, CineonOrder,
    ::testing::Values(OrderCase{MEM_FMT_CINEON, {0x80, 0x2A, 0x5F, 0xD7}, 3, 1, 64.0f, 940.0f},
                      OrderCase{MEM_FMT_DPX, {0xD7, 0x5F, 0x2A, 0x80}, 5, 0, 0.0f, 1023.0f}));

// Headers the reader refuses or reads specially, made from a written file.
TEST(CineonReader, OrientationAndFarImageData) {
  const std::string path = writeCineon("cinedit", MEM_FMT_CINEON, 1, 1);
  std::vector<unsigned char> bytes = fileBytes(path);
  const std::string folder = testing_support::ScratchRoot() + "/cinedit";

  std::vector<unsigned char> turned = bytes;
  turned[192] = 1;  // orientation
  writeBytes(folder + "/turned.0000000.cin", turned);
  CineonAdapter turnedReader;
  ASSERT_EQ(turnedReader.SetFileName((folder + "/turned.0000000.cin").c_str()), 1);
  EXPECT_EQ(turnedReader.OpenRead(0), 0);

  // The image moved to 32,768: each frame lands at the start of the buffer.
  std::vector<unsigned char> far(32768 + kImageBytes, 0);
  std::memcpy(far.data(), bytes.data(), 2048);
  std::memcpy(far.data() + 32768, bytes.data() + 2048, kImageBytes);
  // Rewrites the image offset in the header as big-endian 00 00 80 00, which is 32,768. The bytes
  // must be in this order because the source file was written with MEM_FMT_CINEON.
  far[4] = 0, far[5] = 0, far[6] = 0x80, far[7] = 0;
  writeBytes(folder + "/far.0000000.cin", far);
  CineonAdapter farReader;
  ASSERT_EQ(farReader.SetFileName((folder + "/far.0000000.cin").c_str()), 1);
  ASSERT_EQ(farReader.OpenRead(0), 1);
  // Room for the pixels alone: the header and the gap after it must not be loaded into this
  // buffer.
  Buffer buffer = alignedBuffer(kImageBytes);
  TFFA_VideoFrameInfo request(buffer.get(), 0);
  ASSERT_EQ(farReader.ReadVideoFrame(request), 1);
  EXPECT_EQ(request.dataOffset, 0);
  EXPECT_EQ(std::memcmp(buffer.get(), bytes.data() + 2048, kImageBytes), 0);
}

// ImageMagick makes a Cineon file; we read its pixels and write them again as
// our own big-endian file; ImageMagick decodes both to the same picture.
TEST(CineonOutside, ImageMagickReadsOurFileAsItsOwn) {
  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/imcin");
  const std::string theirs = folder + "/im.0000000.cin";
  ASSERT_EQ(runTool("convert -size 720x576 gradient:red-blue -depth 10 " + quoted(theirs)).status, 0);
  CineonAdapter reader;
  ASSERT_EQ(reader.SetFileName(theirs.c_str()), 1);
  ASSERT_EQ(reader.OpenRead(0), 1);
  TFFA_CineonFileInfo info;
  ASSERT_EQ(reader.GetFileInfo(info), 1);
  EXPECT_EQ(info.memory_format, MEM_FMT_CINEON);
  EXPECT_EQ(info.file_format, 3);
  EXPECT_EQ(info.frame_width, kWidth);
  Buffer buffer = alignedBuffer(2048 + kImageBytes);
  TFFA_VideoFrameInfo request(buffer.get(), 0);
  ASSERT_EQ(reader.ReadVideoFrame(request), 1);
  // The pixels are taken from the offset the reader reported, not from a fixed 2048, because
  // another program chose this file's layout.
  const std::string ours = writeCineon("imcin_ours", MEM_FMT_CINEON, 1, 1, buffer.get() + request.dataOffset);

  const ToolResult a = runTool("convert " + quoted(theirs) + " -depth 16 rgb:-");
  const ToolResult b = runTool("convert " + quoted(ours) + " -depth 16 rgb:-");
  ASSERT_EQ(a.status, 0) << a.output;
  ASSERT_EQ(b.status, 0) << b.output;
  // Three channels of two bytes make 6 bytes a pixel, 2,488,320 in all. This keeps two equally
  // short outputs from passing the comparison below.
  EXPECT_EQ(a.output.size(), size_t(kWidth) * kHeight * 6);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary pixel data,
  // as EXPECT_EQ would try to do.
  EXPECT_TRUE(a.output == b.output);
  const ToolResult id = runTool("identify -verbose " + quoted(ours));
  EXPECT_NE(id.output.find("Geometry: 720x576"), std::string::npos) << id.output;
  EXPECT_NE(id.output.find("Tarnfell"), std::string::npos) << id.output;
}

}  // namespace
