// The TGA adapter: its header, reading back, and ffmpeg and ImageMagick as
// outside readers and writers of uncompressed Targa files.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../src/tga/TGAAdapter.h"
#include "captured_log.h"
#include "sequence_test_support.h"
#include "testing/scratch.h"
#include "tool_runner.h"

using namespace tffa_test;

namespace {

// The size matches the VID_FMT_576I_5000 mode the writer is given below, and the header check
// reads these two values back. One picture is 720 * 576 * 4 = 1658880 bytes at 32 bits.
constexpr int kWidth = 720, kHeight = 576;

// The sum wraps at 256. Neighbouring channels differ by 50 and successive frames by 1, so swapped
// channels or the wrong frame change the bytes: pixel (10, 2), channel 1 of frame 1 gives 30 + 14
// + 50 + 1 = 95.
unsigned char pattern(int x, int y, int c, int frame) {
  return (unsigned char)(x * 3 + y * 7 + c * 50 + frame);
}

// Writes the rows top first with no padding between them, so p must have room for kWidth * kHeight
// * bytesPerPixel bytes.
void fillPixels(unsigned char* p, int bytesPerPixel, int frame) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < bytesPerPixel; ++c) *p++ = pattern(x, y, c, frame);
}

// memoryFormat is what the writer is told and the reader must answer; fileFormat is the reader's
// answer alone. ffmpegFormat names the byte order that makes ffmpeg's raw output comparable with
// our buffer by memcmp.
struct DepthCase {
  int memoryFormat;
  int bits;
  int fileFormat;
  const char* ffmpegFormat;
};

class TgaDepth : public ::testing::TestWithParam<DepthCase> {};

// Written with the first line at the top, read back, and read by ffmpeg and
// ImageMagick to exactly our pixels.
TEST_P(TgaDepth, WritesReadsAndOutsideToolsAgree) {
  const DepthCase c = GetParam();
  const int bpp = c.bits / 8;
  const DWORD pixels = DWORD(kWidth) * kHeight * bpp;
  // One folder for each depth keeps the two numbered sequences apart; the file count checked below
  // depends on it.
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/tga" + std::to_string(c.bits));
  {
    TGAAdapter writer;
    ASSERT_EQ(writer.SetFileName((folder + "/still.0000000.tga").c_str()), 1);
    TFFA_TGAFileInfo info;
    info.hasVideo = 1;
    info.video_mode = int(VID_FMT_576I_5000);
    info.memory_format = c.memoryFormat;
    ASSERT_EQ(writer.SetFileInfo(info), 1);
    // SetFileInfo fills this in: the caller must leave 32 bytes before the pixels. They hold the
    // 18-byte header and a 14-byte id field, which is why byte 0 of the file is 14.
    EXPECT_EQ(info.frameHeaderRoom, 32);
    ASSERT_EQ(writer.OpenWrite(0), 1);
    Buffer buffer = alignedBuffer(32 + pixels);
    for (int f = 0; f < 2; ++f) {
      fillPixels(buffer.get() + 32, bpp, f);
      // States that the pixels begin at offset 0, which breaks the agreed room of 32, so the write
      // must be refused. The refusal still uses up number 0, so frame 0 goes to file 1 and frame 1
      // to file 2.
      TFFA_VideoFrameInfo wrongRoom(buffer.get(), 0);
      if (f == 0) {
        EXPECT_EQ(writer.WriteVideoFrame(wrongRoom), 0);  // takes the next file, writes nothing
      }
      TFFA_VideoFrameInfo request(buffer.get(), 32);
      EXPECT_EQ(writer.WriteVideoFrame(request), 1);
    }
    EXPECT_EQ(writer.CloseWrite(0), 1);
  }
  const std::string second = folder + "/still.0000002.tga";
  settleAfterWrite(second);
  const std::vector<unsigned char> bytes = fileBytes(second);
  ASSERT_GE(bytes.size(), 32u + pixels);
  EXPECT_EQ(bytes[0], 14);
  // Type 2 is uncompressed true colour. The two sizes that follow are stored low byte first, so
  // 720 is 0xD0, 0x02.
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[12] | bytes[13] << 8, kWidth);
  EXPECT_EQ(bytes[14] | bytes[15] << 8, kHeight);
  EXPECT_EQ(bytes[16], c.bits);
  // Bit 5 of the descriptor says the first line stored is the top one, which is why the reader
  // answers flip 0.
  EXPECT_EQ(bytes[17], 0x20);

  TGAAdapter reader;
  ASSERT_EQ(reader.SetFileName(second.c_str()), 1);
  // File 0 took the refused frame and was removed: the sequence is files 1
  // and 2, every one of them readable.
  EXPECT_FALSE(std::filesystem::exists(folder + "/still.0000000.tga"));
  EXPECT_EQ(reader.fileCount(), 2u);
  EXPECT_EQ(reader.OpenRead(0), 1);
  // The first argument counts within the sequence, not by the number in the name: position 1 is
  // file 2, which holds frame 1.
  ASSERT_EQ(reader.OpenReadAt(1, 0, 0), 1);
  TFFA_TGAFileInfo info;
  ASSERT_EQ(reader.GetFileInfo(info), 1);
  EXPECT_EQ(info.memory_format, c.memoryFormat);
  EXPECT_EQ(info.file_format, c.fileFormat);
  EXPECT_EQ(info.video_mode, TFFA_NO_VIDEO_MODE);
  EXPECT_EQ(info.flip, 0);
  EXPECT_EQ(info.frameBytes, int(pixels));
  Buffer in = alignedBuffer(pixels + 8192);
  TFFA_VideoFrameInfo request(in.get(), 0);
  ASSERT_EQ(reader.ReadVideoFrame(request), 1);
  EXPECT_EQ(request.dataOffset, 32);
  Buffer expected = alignedBuffer(pixels);
  fillPixels(expected.get(), bpp, 1);
  EXPECT_EQ(std::memcmp(in.get() + 32, expected.get(), pixels), 0);

  // Skipping only here lets the adapter's own checks run on a machine without the tools. It leaves
  // the test at once, so the ImageMagick part is skipped with it.
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const ToolResult ff =
      runTool("ffmpeg -v error -i " + quoted(second) + " -f rawvideo -pix_fmt " + c.ffmpegFormat + " -");
  ASSERT_EQ(ff.status, 0) << ff.output;
  ASSERT_EQ(ff.output.size(), size_t(pixels));
  EXPECT_EQ(std::memcmp(ff.output.data(), expected.get(), pixels), 0);

  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const ToolResult im = runTool("convert " + quoted(second) + " -depth 8 rgb:-");
  ASSERT_EQ(im.status, 0) << im.output;
  ASSERT_EQ(im.output.size(), size_t(kWidth) * kHeight * 3);
  int wrong = 0;
  // Red is byte 2 of our pixel and byte 0 of ImageMagick's: for pixel 5 at 32 bits, output byte 15
  // is held against expected byte 22. Alpha is not compared. Mismatches are counted so that a bad
  // picture gives one failure, not one for each byte.
  for (int i = 0; i < kWidth * kHeight; ++i)
    for (int k = 0; k < 3; ++k)  // RGB against our BGR(A)
      if ((unsigned char)im.output[size_t(i) * 3 + k] != expected[size_t(i) * bpp + 2 - k]) ++wrong;
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, TgaDepth,
                         ::testing::Values(DepthCase{MEM_FMT_ARGB_PC, 32, 8, "bgra"},
                                           DepthCase{MEM_FMT_BGR, 24, 12, "bgr24"}),
                         [](const auto& info) { return std::to_string(info.param.bits); });

// Files the tools write: an 18-byte header, the first line at the bottom.
// The pixels arrive at offset 16 of the buffer, as the tools decode them.
TEST(TgaOutsideFiles, ReadsFfmpegAndImageMagickFiles) {
  if (!haveFfmpeg() || !haveImageMagick()) GTEST_SKIP() << "ffmpeg or ImageMagick is not installed";
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/tgaout");
  struct Maker {
    const char* name;
    std::string command;
    int bits;
  };
  const std::string ffPath = folder + "/ff.0000000.tga", imPath = folder + "/im.0000000.tga",
                    imaPath = folder + "/ima.0000000.tga";
  // The switches -rle 0 and -compress none are needed, since the reader refuses compressed files.
  // The third file has its alpha at 50%, so its fourth byte is not simply full.
  const Maker makers[] = {
      {"ffmpeg",
       "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 -rle 0 -pix_fmt bgr24 " +
           quoted(ffPath),
       24},
      {"ImageMagick", "convert -size 64x48 gradient:red-blue -depth 8 -compress none " + quoted(imPath), 24},
      {"ImageMagick alpha",
       "convert -size 64x48 gradient:red-blue -alpha set -channel A -evaluate set 50% "
       "-depth 8 -compress none " +
           quoted(imaPath),
       32},
  };
  const std::string paths[] = {ffPath, imPath, imaPath};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(makers[m].name);
    ASSERT_EQ(runTool(makers[m].command).status, 0);
    TGAAdapter reader;
    ASSERT_EQ(reader.SetFileName(paths[m].c_str()), 1);
    ASSERT_EQ(reader.OpenRead(0), 1);
    TFFA_TGAFileInfo info;
    ASSERT_EQ(reader.GetFileInfo(info), 1);
    EXPECT_EQ(info.frame_width, 64);
    EXPECT_EQ(info.frame_height, 48);
    EXPECT_EQ(info.file_format, makers[m].bits == 24 ? 12 : 8);
    const int bpp = makers[m].bits / 8;
    Buffer buffer = alignedBuffer(64 * 48 * 4 + 8192);
    TFFA_VideoFrameInfo request(buffer.get(), 0);
    ASSERT_EQ(reader.ReadVideoFrame(request), 1);
    EXPECT_EQ(request.dataOffset % 16, 0);
    // ffmpeg's decoding, turned back to the file's line order when it is
    // stored bottom to top.
    const ToolResult ff =
        runTool("ffmpeg -v error -i " + quoted(paths[m]) + " -f rawvideo -pix_fmt " +
                (bpp == 3 ? "bgr24" : "bgra") + (info.flip == 1 ? " -vf vflip" : "") + " -");
    ASSERT_EQ(ff.status, 0) << ff.output;
    ASSERT_EQ(ff.output.size(), size_t(64 * 48 * bpp));
    EXPECT_EQ(std::memcmp(ff.output.data(), buffer.get() + request.dataOffset, ff.output.size()), 0);
  }
}

// Compressed, colour-mapped and 16-bit files are refused.
TEST(TgaReader, RefusesOtherKinds) {
  // Type 10 is run-length coded, 1 colour-mapped and 3 greyscale; type 2 is the accepted type,
  // refused here for its 16 bits.
  struct Case {
    unsigned char type, depth;
  } cases[] = {{10, 24}, {1, 8}, {2, 16}, {3, 8}};
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/tgabad");
  for (const Case& c : cases) {
    // 1042 bytes hold a 16 x 16 picture at up to 32 bits, so a refusal comes from the type or
    // depth and not from a short file.
    std::vector<unsigned char> file(18 + 16 * 16 * 4, 0);
    file[2] = c.type;
    file[12] = 16;
    file[14] = 16;
    file[16] = c.depth;
    const std::string path =
        folder + "/bad" + std::to_string(c.type) + "_" + std::to_string(c.depth) + ".tga";
    writeBytes(path, file);
    TGAAdapter reader;
    ASSERT_EQ(reader.SetFileName(path.c_str()), 1);
    tffa_test::CapturedLog log;
    EXPECT_EQ(reader.OpenRead(0), 0) << int(c.type) << "/" << int(c.depth);
    EXPECT_NE(log.text.find("ERROR TGAAdapter::OpenRead"), std::string::npos) << log.text;
  }
}

// A header whose picture the file does not hold, or whose frame size cannot
// be told in 32 bits, is refused and logged. 65535 x 65535 was once reported
// as a 536 MB frame.
TEST(TgaReader, PictureMustFitTheFileAndTheFrameSize) {
  // opens is both OpenRead's expected answer and the choice between the checks for an accepted and
  // for a refused file. The second row is one byte short of its picture; the fifth, 65535 x 4096
  // at 32 bits, needs 1073725440 bytes and still opens.
  struct Case {
    unsigned width, height, depth;
    uint64_t fileBytes;  // 0: exactly the header and the picture
    int opens;
  } cases[] = {
      {16, 16, 32, 0, 1},
      {16, 16, 32, 18 + 16 * 16 * 4 - 1, 0},
      {65535, 65535, 32, 18 + 16 * 16 * 4, 0},
      {65535, 65535, 32, 0, 0},  // 17 GB: more than a frame size can say
      {65535, 4096, 32, 0, 1},
      {65535, 65535, 24, 18 + 16 * 16 * 3, 0},
  };
  const std::string folder = makeFolder(testing_support::ScratchRoot() + "/tgasize");
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                             std::to_string(c.depth) + "_" + std::to_string(c.fileBytes);
    SCOPED_TRACE(name);
    std::vector<unsigned char> header(18, 0);
    header[2] = 2;
    header[12] = uint8_t(c.width);
    header[13] = uint8_t(c.width >> 8);
    header[14] = uint8_t(c.height);
    header[15] = uint8_t(c.height >> 8);
    header[16] = uint8_t(c.depth);
    const std::string path = folder + "/" + name + ".tga";
    writeBytes(path, header);
    // Widened before multiplying: in 32 bits, 65535 * 65535 * 32 wraps to 4290773024, which
    // divided by 8 gives 536346628 instead of 17179344900.
    const uint64_t picture = uint64_t(c.width) * c.height * c.depth / 8;
    // Extends the 18 header bytes with zeros, so the reader sees a file of the full length without
    // the picture being written out.
    std::filesystem::resize_file(path, c.fileBytes != 0 ? c.fileBytes : 18 + picture);  // sparse
    tffa_test::CapturedLog log;
    TGAAdapter reader;
    ASSERT_EQ(reader.SetFileName(path.c_str()), 1);
    EXPECT_EQ(reader.OpenRead(0), c.opens);
    if (c.opens) {
      EXPECT_EQ(uint64_t(reader.GetFrameSize()), picture);
      EXPECT_EQ(log.text, "");
    } else {
      EXPECT_NE(log.text.find("ERROR TGAAdapter::OpenRead"), std::string::npos) << log.text;
    }
    std::filesystem::remove(path);
  }
}

}  // namespace
