// The open-file cache: frames larger than a frame buffer are refused before
// anything is read into one; entries are shared by reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "MediaFileMap.h"
#include "testing/scratch.h"

namespace {

TEST(PremiereFileMap, FramesThatFitAFrameBuffer) {
  struct Case {
    int hasVideo, width, height, memoryFormat, statedBytes;
    bool fits;
  };
  const Case cases[] = {
      {1, 1920, 1080, 5, 0, true},         {1, 1920, 1080, 3, 5529600, true}, {1, 2048, 1556, 5, 0, true},
      {1, 2048, 1556, 0, 0, true},         {1, 4096, 2160, 5, 0, false},      {1, 4096, 2160, 3, 0, false},
      {1, 1920, 1080, 6, 13000000, false},  // the adapter states more than the buffer holds
      {1, 1920, 1080, 10, 0, false},        // no memory format: no computable size
      {0, 1920, 1080, 5, 0, false},        {1, 0, 1080, 5, 0, false},         {1, 16384, 16384, 5, 0, false},
      {1, -1920, 1080, 5, 0, false},
  };
  for (const Case& c : cases) {
    TFFA_FileInfo info;
    info.hasVideo = BYTE(c.hasVideo);
    info.frame_width = c.width;
    info.frame_height = c.height;
    info.memory_format = c.memoryFormat;
    info.frameBytes = c.statedBytes;
    EXPECT_EQ(framesFitBuffer(info), c.fits) << c.width << "x" << c.height << " format " << c.memoryFormat;
  }
  // 2048 x 1556 x 4 + 4096 is the largest 32-bit frame that fits.
  TFFA_FileInfo edge;
  edge.hasVideo = 1;
  edge.frame_width = 1;
  edge.memory_format = 6;
  edge.frame_height = int((kVideoResBytes - kAdapterAlignment) / 4);
  EXPECT_TRUE(framesFitBuffer(edge));
  edge.frame_height += 1;
  EXPECT_FALSE(framesFitBuffer(edge));
}

bool makeDpx(const std::string& path, int width, int height) {
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                              std::to_string(height) + " -frames:v 1 -pix_fmt gbrp10le '" + path +
                              "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

TEST(PremiereFileMap, OpensOnceAndRefusesFramesLargerThanTheBuffer) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/media";
  std::filesystem::create_directories(folder);
  const std::string hd = folder + "/hd.0000000.dpx", uhd = folder + "/uhd.0000000.dpx";
  ASSERT_TRUE(makeDpx(hd, 1920, 1080));
  ASSERT_TRUE(makeDpx(uhd, 4096, 2160));

  FileMap files;
  FileMap::FileInfo* entry = files.open(hd);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->info, nullptr);
  EXPECT_EQ(entry->info->frame_width, 1920);
  EXPECT_EQ(entry->refCount(), 0);  // no reference added by open
  EXPECT_EQ(files.open(hd), entry);
  EXPECT_EQ(files.size(), 1u);

  // A 4096 x 2160 frame (about 35 MB) never reaches a 12.7 MB buffer, though
  // the adapter reads the file.
  std::u16string wide(uhd.begin(), uhd.end());
  CTarnFormatAdapter* reader = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), true);
  ASSERT_NE(reader, nullptr);
  TFFA_FileInfo described;
  EXPECT_NE(reader->GetFileInfo(described), 0);
  EXPECT_EQ(described.frame_width, 4096);
  reader->CloseRead();
  DeleteFormatAdapter(reader);
  EXPECT_EQ(files.open(uhd), nullptr);
  EXPECT_EQ(files.open(folder + "/missing.0000000.dpx"), nullptr);
  EXPECT_EQ(files.size(), 1u);

  // Two users; the map lets go of the entry with its last reference.
  entry->addRef(2);
  files.release(entry);
  EXPECT_EQ(files.size(), 1u);
  files.reopen(entry);
  EXPECT_NE(entry->adapter, nullptr);
  EXPECT_NE(entry->info, nullptr);
  files.release(entry);
  EXPECT_EQ(files.size(), 0u);
  EXPECT_EQ(files.first(), nullptr);

  ASSERT_NE(files.open(hd), nullptr);
  files.closeAll();
  EXPECT_EQ(files.size(), 0u);
  files.release(nullptr);
}

}  // namespace
