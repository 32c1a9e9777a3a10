/*
 * Exercises the raw adapter on real files under the scratch folder. One test writes three full
 * frames, checks the file size, appends a short tail and reads everything back through a second
 * adapter, with one aligned buffer serving both directions. The other drives adapters that lack a
 * usable name or format and expects 0 from the opens, the write and the read.
 */
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "../../src/raw/RawFileAdapter.h"
#include "testing/scratch.h"

namespace {

// Memory from aligned_alloc must go back through free; the default deleter of this array pointer
// would call delete[].
struct AlignedFree {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], AlignedFree>;

// Rounds the size up to whole 4096-byte blocks, since aligned_alloc expects a multiple of the
// alignment: 5000 bytes become 8192. The contents start uninitialised.
Buffer frameBuffer(size_t bytes) {
  return Buffer(static_cast<unsigned char*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)));
}

constexpr int kMode = 0;    // 576i
constexpr int kFormat = 2;  // 8-bit 4:2:2

size_t golden() { return size_t(LoomsetGolden(kMode, kFormat, UPD_FMT_FRAME)); }

// Frames written back to back and read back byte for byte; the end of the
// file answers 0, and a partial last frame still counts as one.
TEST(RawAdapter, RoundTrip) {
  const std::string path = testing_support::ScratchRoot() + "/frames.raw";
  const size_t f = golden();
  ASSERT_GT(f, 0u);
  ASSERT_EQ(f % 4096, 0u);
  Buffer buffer = frameBuffer(f);
  {
    CRawFileAdapter writer;
    ASSERT_EQ(writer.SetFileName(path.c_str()), 1);
    ASSERT_EQ(writer.SetVideoFormat(kMode, kFormat), 1);
    ASSERT_EQ(writer.OpenWrite(0), 1);
    EXPECT_EQ(writer.GetFrameBufferSize(), int(f));
    for (int k = 0; k < 3; ++k) {
      // Frame 1, for example, is a 1 followed by 0x11 bytes, so a swapped or shifted frame shows
      // up on reading.
      std::memset(buffer.get(), 0x10 + k, f);
      buffer[0] = static_cast<unsigned char>(k);
      TFFA_VideoFrameInfo request(buffer.get(), 12345);  // the data offset is not used
      EXPECT_EQ(writer.WriteVideoFrame(request), 1);
    }
    EXPECT_EQ(writer.CloseWrite(0), 1);
  }
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(size_t(in.tellg()), 3 * f);
  }
  {
    std::ofstream tail(path, std::ios::binary | std::ios::app);
    tail << std::string(100, '\x7f');
  }
  CRawFileAdapter reader;
  ASSERT_EQ(reader.SetFileName(path.c_str()), 1);
  ASSERT_EQ(reader.SetVideoFormat(kMode, kFormat), 1);
  ASSERT_EQ(reader.OpenRead(0), 1);
  for (int k = 0; k < 3; ++k) {
    // Clearing first keeps bytes left from the previous frame from passing the checks below.
    std::memset(buffer.get(), 0, f);
    ASSERT_EQ(reader.ReadVideoBuffer(buffer.get(), 0), 1) << k;
    EXPECT_EQ(buffer[0], k);
    EXPECT_EQ(buffer[1], 0x10 + k);
    EXPECT_EQ(buffer[f - 1], 0x10 + k);
  }
  EXPECT_EQ(reader.ReadVideoBuffer(buffer.get(), 0), 1);  // the partial tail
  EXPECT_EQ(buffer[0], 0x7f);
  EXPECT_EQ(reader.ReadVideoBuffer(buffer.get(), 0), 0);  // end of file
  // Three whole frames plus the 100-byte tail; the read that answered 0 adds nothing.
  EXPECT_EQ(reader.framesRead(), 4);
  // ReadVideoFrame keeps the base answer.
  TFFA_VideoFrameInfo request(buffer.get(), 0);
  EXPECT_EQ(reader.ReadVideoFrame(request), 0);
  EXPECT_EQ(reader.CloseRead(), 1);
}

TEST(RawAdapter, RefusesWithoutNameOrFormat) {
  const std::string path = testing_support::ScratchRoot() + "/refused.raw";
  const struct {
    const char* what;
    bool name;
    int mode, format;
  } cases[] = {
      {"no name", false, kMode, kFormat},
      {"no video mode", true, 32, kFormat},
      {"no memory format", true, kMode, 10},
      {"neither set", true, -100, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CRawFileAdapter a;
    if (c.name) a.SetFileName(path.c_str());
    // -100 marks the case where SetVideoFormat is not called at all.
    if (c.mode != -100) a.SetVideoFormat(c.mode, c.format);
    EXPECT_EQ(a.OpenWrite(0), 0);
    EXPECT_EQ(a.OpenRead(0), 0);
    // Far smaller than a frame, so the calls below must refuse before moving any frame data.
    char buffer[16];
    TFFA_VideoFrameInfo request(buffer, 0);
    EXPECT_EQ(a.WriteVideoFrame(request), 0);
    EXPECT_EQ(a.ReadVideoBuffer(buffer, 0), 0);
  }
  // Reading a file that is not there fails cleanly.
  CRawFileAdapter a;
  a.SetFileName((testing_support::ScratchRoot() + "/absent.raw").c_str());
  a.SetVideoFormat(kMode, kFormat);
  EXPECT_EQ(a.OpenRead(0), 0);
}

}  // namespace
