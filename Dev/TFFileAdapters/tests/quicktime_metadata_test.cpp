/*
 * Checks the 1024-byte metadata block a QuickTime adapter carries, and the in-place change of a
 * finished movie's start time code. A block set on a writer before OpenWrite goes into the file,
 * OpenRead parses it into the time-code track's marker, and CloseRead composes a new one that
 * GetMetaData returns. The ModifyFile tests write a small movie, keep a copy of its bytes and
 * compare after the call, so that a change touches just the time-code sample and a refusal touches
 * nothing.
 */
#include <gtest/gtest.h>

#include "quicktime_test_support.h"

using namespace qt_test;
using tffa_test::quoted;

namespace {

// The record points at the caller's memory, which must outlive the calls that use it.
TFFA_MetaData record(void* data, INT64 size) {
  TFFA_MetaData md;
  md.data = data;
  md.size = size;
  return md;
}

TEST(QuickTimeMetaData, SetAndGetBounds) {
  std::vector<uint8_t> block(1100, 0);
  // The text has 23 characters, so 24 bytes take its terminating zero along.
  std::memcpy(block.data(), "ZELK QUICKTIME FILE 1.2", 24);
  CQTFileAdapter a;
  auto none = record(block.data(), 16);
  EXPECT_EQ(a.GetMetaData(none), 0) << "a new adapter's block is zero";
  // Sizes from 1 to 1024 are accepted; zero, negative and larger ones are refused.
  struct {
    INT64 size;
    int result;
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 0}, {-1, 0}};
  for (const auto& c : cases) {
    auto md = record(block.data(), c.size);
    EXPECT_EQ(a.SetMetaData(md), c.result) << c.size;
  }
  Info wrongKind(kInfoFile);
  EXPECT_EQ(a.SetMetaData(wrongKind), 0);
  // Filled with a value the block does not contain, so bytes that GetMetaData failed to write
  // would show in the comparison.
  std::vector<uint8_t> back(1024, 0xEE);
  auto get = record(back.data(), 1024);
  ASSERT_EQ(a.GetMetaData(get), 1);
  EXPECT_EQ(std::memcmp(back.data(), block.data(), 1024), 0);
  auto tooLong = record(back.data(), 1025);
  EXPECT_EQ(a.GetMetaData(tooLong), 0);
}

// The block set on a writer lands behind the media-data header (8 bytes, or
// 16 in the 64-bit form) and is parsed on opening; a read's close composes
// a new one from the description's start time code and marker value.
TEST(QuickTimeMetaData, BlockWrittenParsedAndComposed) {
  // Zero leaves the adapter's own threshold in place; 4096 is less than one frame and brings out
  // the 64-bit header.
  for (uint64_t threshold : {uint64_t(0), uint64_t(4096)}) {
    SCOPED_TRACE(threshold);
    const std::string path = scratch("meta" + std::to_string(threshold) + ".mov");
    uint8_t block[1024] = {};
    std::memcpy(block, "ZELK QUICKTIME FILE 1.2", 24);
    // Copies ten characters without a terminator; the zeroed block supplies it.
    std::memcpy(block + 346, "1:02:03:04", 10);
    std::memcpy(block + 462, "Reel 7", 7);
    // Lies behind the part that closing a read composes anew, so it must survive to the last
    // check.
    block[1000] = 0x5A;
    {
      CQTFileAdapter w;
      w.SetFileName(path.c_str());
      if (threshold) w.setLargeFileThreshold(threshold);
      auto md = record(block, 1024);
      // The block is set before OpenWrite, so it is there when the file is started.
      ASSERT_EQ(w.SetMetaData(md), 1);
      ASSERT_EQ(w.SetVideoFormat(0, MEM_FMT_2VUY), 1);
      ASSERT_EQ(w.OpenWrite(0), 1);
      Buffer frame = alignedBuffer(size_t(w.GetFrameSize()));
      TFFA_QTFrameInfo request;
      request.buffer = frame.get();
      ASSERT_EQ(w.WriteVideoFrame(request), 1);
      ASSERT_EQ(w.CloseWrite(0), 1);
    }
    const auto bytes = readAll(path);
    const size_t at = threshold ? 16 : 8;
    ASSERT_GT(bytes.size(), at + 1024);
    EXPECT_EQ(std::memcmp(bytes.data() + at, block, 1024), 0);

    CQTFileAdapter r;
    r.SetFileName(path.c_str());
    TFFA_FileInfo description;
    description.startTimeCode = 90000;  // 01:00:00:00 at 25 frames a second
    description.quickTimeMarker = 7;
    description.hasVideo = 1;
    description.video_mode = 0;
    description.memory_format = MEM_FMT_2VUY;
    r.SetFileInfo(description);
    ASSERT_EQ(r.OpenRead(0), 1) << r.lastError();
    const QTTimecodeTrack& tc = r.timeCodeTrack();
    EXPECT_TRUE(tc.hasMarker);
    EXPECT_EQ(tc.marker.toWord(), 0x02030400u);  // the lone first digit is passed over: 02:03:04:00
    EXPECT_EQ(tc.marker.text, "Reel 7");
    // The movie has no time-code track, so the marker above came from the block alone.
    EXPECT_FALSE(tc.hasTimeCodeTrack);

    QTTimecodeTrack withMode = tc;
    // With no time-code track to supply a mode, the test sets 25 frames a second itself before the
    // close turns frame 90000 into 01:00:00:00.
    withMode.start.mode = TC_MODE_25;
    r.setTimeCodeTrack(withMode);
    ASSERT_EQ(r.CloseRead(), 1);
    uint8_t composed[1024];
    auto get = record(composed, 1024);
    // Asked after CloseRead, because the close is what composes the new block.
    ASSERT_EQ(r.GetMetaData(get), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(composed), "ZELK QUICKTIME FILE 1.7");
    EXPECT_EQ(composed[110], 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(composed) + 346, 11), "01:00:00:00");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(composed) + 364, 11), "01:00:00:00");
    // The old reel name is gone: the composed part does not carry it over.
    EXPECT_EQ(composed[462], 0);
    EXPECT_EQ(composed[1000], 0x5A) << "bytes from 718 on keep what the block held";
  }
}

// The start time code of a finished movie changed in place: our reader and
// FFmpeg both see the new code; only the four sample bytes change.
TEST(QuickTimeMetaData, ModifyFileChangesTheStartTimeCode) {
  // A frameNumber of 0 skips the check of the stored number. For drop-frame, one hour is 108000
  // counts less 2 in 54 of its 60 minutes: 108000 - 108 = 107892.
  struct {
    int mode, videoMode;
    DWORD before, after;
    uint32_t frameNumber;
    const char* shown;
  } cases[] = {
      {TC_MODE_25, 0, 0x01000000, 0x10111213, 0, "10:11:12:13"},
      {TC_MODE_2997DF, 1, 0x00000000, 0x01000000, 107892, "01:00:00;00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string path = scratch(std::string("modify") + std::to_string(c.mode) + ".mov");
    MovieLayout layout;
    layout.mode = c.videoMode;
    layout.frames = 2;
    layout.samples = 3000;
    layout.timeCodeMode = c.mode;
    layout.startTimeCode = c.before;
    ASSERT_EQ(writeMovie(path, layout).result, 1);
    const auto before = readAll(path);

    CQTFileAdapter editor;
    editor.SetFileName(path.c_str());
    TFFA_QuickTimeModify change;
    change.changeStartTimeCode = 1;
    change.startTimeCode.fromWord(c.after);
    ASSERT_EQ(editor.ModifyFile(change), 1) << editor.lastError();

    const auto after = readAll(path);
    ASSERT_EQ(before.size(), after.size());
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < before.size(); ++i)
      if (before[i] != after[i] && differing++ == 0) first = i;
    // Fewer than four may differ, since old and new frame numbers can share bytes.
    EXPECT_LE(differing, 4u);
    if (c.frameNumber) {
      // The first changed byte need not start the sample. Going from 0 to 107892, or 00 01 A5 74,
      // leaves the leading byte alone, so the position is rounded down to a multiple of four.
      const size_t at = first - first % 4;
      EXPECT_EQ(uint32_t(after[at]) << 24 | after[at + 1] << 16 | after[at + 2] << 8 | after[at + 3],
                c.frameNumber);
    }
    CQTFileAdapter reader;
    reader.SetFileName(path.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1);
    EXPECT_EQ(reader.timeCodeTrack().start.toWord(), c.after);
    if (tffa_test::haveFfmpeg()) {
      const std::string tags = probe(path, "-show_entries stream_tags=timecode");
      EXPECT_NE(tags.find(std::string("timecode=") + c.shown), std::string::npos) << tags;
    }
  }
}

TEST(QuickTimeMetaData, ModifyFileRefusals) {
  const std::string path = scratch("notc.mov");
  MovieLayout layout;
  layout.timeCodeMode = 0;
  layout.frames = 1;
  ASSERT_EQ(writeMovie(path, layout).result, 1);
  const auto before = readAll(path);
  CQTFileAdapter editor;
  editor.SetFileName(path.c_str());
  TFFA_QuickTimeModify change;
  change.changeStartTimeCode = 1;
  EXPECT_EQ(editor.ModifyFile(change), 0) << "no time-code track";
  change.changeStartTimeCode = 0;
  EXPECT_EQ(editor.ModifyFile(change), 0) << "nothing asked";
  TFFA_MetaData wrongKind;
  EXPECT_EQ(editor.ModifyFile(wrongKind), 0);
  // One comparison covers the three refusals above.
  EXPECT_EQ(readAll(path), before);
  CQTFileAdapter missing;
  missing.SetFileName(scratch("absent.mov").c_str());
  // Asked for again, so that the refusal comes from the absent file and not from an empty request.
  change.changeStartTimeCode = 1;
  EXPECT_EQ(missing.ModifyFile(change), 0);
}

// A time-code sample placed by the movie's tables past the end of the file or
// inside the movie's own structures is not written: the change is refused and
// the file keeps every byte. Such writes once grew a movie to 4 GB or left one
// that no longer opened, and answered success.
TEST(QuickTimeMetaData, ModifyFileWritesOnlyInsideTheMediaData) {
  const std::string original = scratch("modify_bounds.mov");
  MovieLayout layout;
  layout.frames = 2;
  layout.timeCodeMode = TC_MODE_25;
  layout.startTimeCode = 0x01000000;
  ASSERT_EQ(writeMovie(original, layout).result, 1);
  const auto bytes = readAll(original);
  INT64 sampleOffset = 0;
  {
    CQTFileAdapter reader;
    reader.SetFileName(original.c_str());
    ASSERT_EQ(reader.OpenRead(0), 1);
    sampleOffset = reader.timeCodeTrack().sampleOffset;
    ASSERT_GT(sampleOffset, 0);
  }
  // The time-code track's chunk offset: the one place after the movie data
  // that holds the sample's offset.
  size_t moov = 0;
  // The match is on the type field, and the atom begins four bytes earlier with its size. Starting
  // at 4 keeps that subtraction from going below zero.
  for (size_t i = 4; i + 4 <= bytes.size() && moov == 0; ++i)
    if (std::memcmp(bytes.data() + i, "moov", 4) == 0) moov = i - 4;
  ASSERT_GT(moov, 0u);
  // The offset as the movie stores it: 32 bits, highest byte first.
  const uint8_t want[4] = {uint8_t(sampleOffset >> 24), uint8_t(sampleOffset >> 16),
                           uint8_t(sampleOffset >> 8), uint8_t(sampleOffset)};
  size_t entry = 0;
  // Searching from the movie atom on passes over media bytes that happen to match.
  for (size_t i = moov; i + 4 <= bytes.size() && entry == 0; ++i)
    if (std::memcmp(bytes.data() + i, want, 4) == 0) entry = i;
  ASSERT_GT(entry, 0u);

  // At two bytes before the end, half of the four-byte sample would fall outside the file. The
  // atom's start plus 8 is just behind its size and type, and offset 4 is the type field of the
  // media-data atom that opens the file.
  struct {
    const char* name;
    uint32_t offset;
  } cases[] = {
      {"past the end", 0xFFFFFF00u},
      {"at the end", uint32_t(bytes.size() - 2)},
      {"into the movie header", uint32_t(moov + 8)},
      {"into the media-data header", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the patches from adding up.
    std::vector<uint8_t> patched = bytes;
    for (int i = 0; i < 4; ++i) patched[entry + size_t(i)] = uint8_t(c.offset >> (24 - 8 * i));
    const std::string path = scratch("modify_bounds_patched.mov");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the editor opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(patched.data()), std::streamsize(patched.size()));
    CQTFileAdapter editor;
    editor.SetFileName(path.c_str());
    TFFA_QuickTimeModify change;
    change.changeStartTimeCode = 1;
    change.startTimeCode.fromWord(0x10111213);
    EXPECT_EQ(editor.ModifyFile(change), 0);
    // Compared with the patched bytes, since the moved offset already differs from the original
    // movie.
    EXPECT_TRUE(readAll(path) == patched);
  }
}

}  // namespace
