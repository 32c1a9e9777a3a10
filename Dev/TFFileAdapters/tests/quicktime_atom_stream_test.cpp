#include <gtest/gtest.h>

#include "QTAtomStream.h"
#include "QTMovie.h"
#include "QTRecords.h"
#include "quicktime_test_support.h"

using namespace qt;

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The buffer goes out in whole pages, the last one closed by a 'free' atom
// of at least its header.
TEST(QuickTimeAtomStream, FlushWritesWholePagesClosedByFree) {
  struct {
    size_t bytes, pages;
    uint32_t freeSize;  // 0: no 'free' atom
  } cases[] = {{4090, 2, 4102}, {4100, 2, 4092}, {8192, 2, 0}, {8, 1, 4088}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string path = qt_test::scratch("flush.bin");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    QTAtomStream s(4096);
    s.attach(file, 0);
    s.PutZeros(c.bytes);
    ASSERT_TRUE(s.Flush()) << s.error();
    EXPECT_EQ(s.filePosition(), c.pages * 4096);
    CloseHandle(file);
    const auto bytes = qt_test::readAll(path);
    ASSERT_EQ(bytes.size(), c.pages * 4096);
    if (c.freeSize) {
      EXPECT_EQ(be32(&bytes[c.bytes]), c.freeSize);
      EXPECT_EQ(std::string(bytes.begin() + c.bytes + 4, bytes.begin() + c.bytes + 8), "free");
    }
  }
}

TEST(QuickTimeAtomStream, AtomHeadersAndBounds) {
  // size 3 counts as 8; size 0 runs to the container's end; size 1 takes
  // the 64-bit size; an atom past its container is refused.
  struct {
    std::vector<uint8_t> bytes;
    size_t containerEnd;
    bool ok;
    uint64_t end;
  } cases[] = {
      {{0, 0, 0, 3, 'a', 'b', 'c', 'd'}, 24, true, 8},
      {{0, 0, 0, 0, 'a', 'b', 'c', 'd'}, 20, true, 20},
      {{0, 0, 0, 1, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0, 0, 20}, 24, true, 20},
      {{0, 0, 0, 40, 'a', 'b', 'c', 'd'}, 24, false, 0},
      {{0, 0, 0, 1, 'a', 'b', 'c', 'd', 0xFF, 0, 0, 0, 0, 0, 0, 20}, 24, false, 0},
      {{0, 0, 0, 8, 'a', 'b'}, 6, false, 0},
  };
  for (auto& c : cases) {
    c.bytes.resize(24);
    QTReader in(c.bytes.data(), c.bytes.size());
    QTAtomRef ref;
    EXPECT_EQ(ReadAtomHeader(in, c.containerEnd, ref), c.ok);
    if (c.ok) {
      EXPECT_EQ(ref.end, c.end);
    }
  }
}

// Equal runs of sample-to-chunk entries are written once; the movie's
// tables and headers come out at their fixed sizes.
TEST(QuickTimeAtomStream, MovieWriterCompactsAndSizesAtoms) {
  QTMovie movie;
  movie.timeScale = 2500;
  QTTrack& t = *movie.AddTrack();
  t.kind = TrackKind::Sound;
  t.trackId = 1;
  t.timeScale = 48000;
  t.edits.assign(1, QTEdit{});
  t.descriptions.assign(1, QTSampleDescription{});
  t.descriptions[0].format = fourcc("sowt");
  t.sampleToChunk = {{1, 5, 1}, {3, 5, 1}, {7, 4, 1}};
  t.timeToSample = {{34, 1}};
  t.sampleSize = 1;
  t.chunkOffsets = {4096, 8192, 12288, 16384, 20480, 24576, 28672};
  QTAtomStream s(4096);
  movie.Write(s);
  const auto& b = s.buffer();
  const std::string text(b.begin(), b.end());
  const size_t stsc = text.find("stsc") - 4;
  EXPECT_EQ(be32(&b[stsc]), 16u + 12 * 2);
  EXPECT_EQ(be32(&b[stsc + 12]), 2u);
  EXPECT_EQ(be32(&b[stsc + 16 + 12]), 7u);  // the second kept entry starts at chunk 7
  EXPECT_EQ(be32(&b[text.find("mvhd") - 4]), 108u);
  EXPECT_EQ(be32(&b[text.find("tkhd") - 4]), 92u);
  EXPECT_EQ(be32(&b[text.find("mdhd") - 4]), 32u);
  EXPECT_EQ(be32(&b[text.find("stsd") - 4]), 52u);
  EXPECT_EQ(be32(&b[text.find("edts") - 4]), 36u);
  // 34 samples at 48000 a second is 1.77 units of the movie's 2500: rounded
  // up, so the track lasts to its last sample.
  EXPECT_EQ(be32(&b[text.find("tkhd") - 4 + 28]), 2u);
}

}  // namespace
