// The AVI adapter: header layout, the memory formats it writes and how they
// are named, frame header room, segments, seeking, failing disks, short reads
// and corrupt files, and what outside tools make of its files and it of theirs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "../src/avi/AVIAdapter.h"
#include "TFFileIO.h"
#include "tool_runner.h"
#include "wave_avi_test_support.h"

using namespace tffa_test;

namespace {

// Used as the alignment of the frame buffers and as the unit of the spare space the tests add
// behind a frame.
constexpr size_t kAlign = 4096;

// Zeroed memory on a 4096-byte boundary for frame calls. aligned_alloc wants a size that is a
// multiple of the alignment, so the request is rounded up: 4097 bytes become 8192. The destructor
// frees the block, so an object must not be copied, or the block would be freed twice.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t n)
      : size(n), data(static_cast<uint8_t*>(std::aligned_alloc(kAlign, (n + kAlign - 1) / kAlign * kAlign))) {
    std::memset(data, 0, n);
  }
  ~AlignedBuffer() { std::free(data); }
  size_t size;
  uint8_t* data;
};

// What writeAvi should write. The tests fill it by position, as in {0, 8, 3, true, 4800, 46, 4u <<
// 20}, so a new field belongs at the end; put anywhere else, it would shift the values of the
// existing calls.
struct AviLayout {
  int videoMode = 0;  // 720x576, 25 fps
  int memoryFormat = 8;
  int frames = 3;
  bool audio = false;
  int audioFrames = 0;  // sample frames, 16-bit stereo 48 kHz
  int expectedFrames = 0;
  UINT32 segmentLimit = 0;  // 0: the adapter's own
  int headerRoom = 32;
};

// The exact bytes handed to the adapter, kept for comparison with what is read back, and two facts
// the adapter reported about the file.
struct Written {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> audio;
  UINT32 headerSize = 0;
  int segments = 0;
};

// Frame i's bytes, or what `makeFrame` gives.
Written writeAvi(const std::string& path, const AviLayout& layout,
                 std::vector<uint8_t> (*makeFrame)(int index, size_t bytes) = nullptr) {
  Written out;
  AVIAdapter w;
  if (layout.segmentLimit != 0) w.setSegmentLimit(layout.segmentLimit);
  w.SetFileName(path.c_str());
  TFFA_AVIFileInfo info;
  // Zero frames switch the video stream off and so make an audio-only file.
  info.hasVideo = layout.frames > 0 ? 1 : 0;
  info.video_mode = layout.videoMode;
  info.memory_format = layout.memoryFormat;
  info.hasAudio = layout.audio ? 1 : 0;
  info.bitsPerSample = 16;
  info.channels = 2;
  info.sampleRate = 48000;
  info.expectedFrames = layout.expectedFrames;
  EXPECT_EQ(w.SetFileInfo(info), 1);
  EXPECT_EQ(info.frameHeaderRoom, 32);
  EXPECT_EQ(w.OpenWrite(0), 1);
  out.headerSize = w.headerSize();
  const size_t bytes = layout.frames > 0 ? size_t(w.GetFrameSize()) : 0;
  // The pixels start headerRoom bytes into the buffer; the room in front is where the adapter can
  // place chunk headers. Two alignment units are left spare behind the frame.
  AlignedBuffer buffer(size_t(layout.headerRoom) + bytes + 2 * kAlign);
  const size_t audioPerFrame =
      layout.frames > 0 ? size_t(layout.audioFrames / layout.frames) : size_t(layout.audioFrames);
  out.audio = patternBytes(size_t(layout.audioFrames) * 4, 77);
  size_t audioDone = 0;
  // Without video the loop still runs once, and that single pass writes all the audio.
  for (int i = 0; i < std::max(layout.frames, 1); ++i) {
    if (layout.frames > 0) {
      out.frames.push_back(makeFrame ? makeFrame(i, bytes) : patternBytes(bytes, uint32_t(i + 1)));
      std::memcpy(buffer.data + layout.headerRoom, out.frames.back().data(), bytes);
      TFFA_VideoFrameInfo frame(buffer.data, layout.headerRoom);
      EXPECT_EQ(w.WriteVideoFrame(frame), 1) << i;
    }
    if (layout.audio) {
      // The last pass takes whatever the integer division left over. With 100 sample frames over 3
      // pictures, the passes write 33, 33 and 34.
      const size_t n =
          i + 1 == std::max(layout.frames, 1) ? size_t(layout.audioFrames) - audioDone : audioPerFrame;
      // The offset counts bytes and the length counts sample frames, hence the factor 4 for 16-bit
      // stereo on the first alone.
      EXPECT_EQ(w.WriteAudioSamples(0, out.audio.data(), int(audioDone * 4), int(n)), 1);
      audioDone += n;
    }
  }
  EXPECT_EQ(w.CloseWrite(0), 1);
  out.segments = w.segmentCount();
  return out;
}

// An adapter that has its file name but is not yet open; tests call OpenRead themselves so that
// they can check its answer.
struct Reader {
  explicit Reader(const std::string& path) { r.SetFileName(path.c_str()); }
  AVIAdapter r;
  int lastOffset = -1;
  // The next frame's bytes, or empty when ReadVideoFrame answered 0.
  std::vector<uint8_t> frame() {
    // The request starts at offset 0, and the adapter changes dataOffset to where the pixels
    // really landed. The frame is copied from there before the aligned buffer goes away, and the
    // offset is kept for the tests that check it.
    const size_t f = size_t(r.GetFrameSize());
    AlignedBuffer buffer(f + 2 * kAlign);
    TFFA_VideoFrameInfo request(buffer.data, 0);
    if (r.ReadVideoFrame(request) != 1) return {};
    lastOffset = request.dataOffset;
    return std::vector<uint8_t>(buffer.data + request.dataOffset, buffer.data + request.dataOffset + f);
  }
};

// Offset of the first `id` at or after `from`.
size_t find(const std::vector<uint8_t>& b, const char* id, size_t from = 0) {
  // A plain byte search that knows nothing of chunks, so an id stored inside another chunk matches
  // too, and callers pass `from` to step past such places. Writing the bound as i + 4 <= size
  // keeps it right for files shorter than 4 bytes; subtracting from the size would wrap.
  for (size_t i = from; i + 4 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, id, 4) == 0) return i;
  return std::string::npos;
}

TEST(AviAdapter, HeaderLayoutWithVideoAndAudio) {
  // 46 expected frames of 829440 bytes in 4 MiB segments: a capacity of 11.
  const std::string path = scratchFile("layout.avi");
  // Three frames are written although 46 are announced. The announced number sizes the super
  // indexes, 11 entries of 16 bytes each, while the frame counts checked below are those really
  // written.
  const Written w = writeAvi(path, {0, 8, 3, true, 4800, 46, 4u << 20});
  const auto b = fileBytes(path);
  // The header fills whole sectors of the scratch volume: 1536 bytes with
  // 512-byte sectors, one sector from 2048 bytes on; JUNK fills it up.
  const uint32_t h = uint32_t(w.headerSize);
  ASSERT_EQ(h, std::max<uint32_t>(1536, uint32_t(sectorSizeOfPath(path.c_str()))));
  struct Field {
    size_t at;
    const char* id;
    uint32_t value;  // the 32-bit value after the id
  };
  // The rows chain: "avih" at 24 with 56 bytes of content ends at 24 + 8 + 56 = 88, where the next
  // list starts. Likewise the video index at 220 holds 24 + 16 * 11 = 200 bytes and ends at 428.
  // The RIFF and "movi" rows take their size from the file itself, so they check the id; the RIFF
  // size is compared with the file length at the end.
  const Field fields[] = {
      {0, "RIFF", uint32_t(le32At(b, 4))},
      {12, "LIST", h - 32},
      {24, "avih", 56},
      {88, "LIST", 116 + 40 + 16 * 11},
      {100, "strh", 64},
      {172, "strf", 40},
      {220, "indx", 24 + 16 * 11},
      {428, "LIST", 116 + 18 + 16 * 11},
      {440, "strh", 64},
      {512, "strf", 18},
      {538, "indx", 24 + 16 * 11},
      {746, "LIST", 260},
      {758, "dmlh", 248},
      {1014, "JUNK", h - 12 - 1022},
      {h - 12, "LIST", uint32_t(le32At(b, h - 8))},
      {h, "JUNK", 16},
      {h + 24, "00dc", 829440},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.at);
    EXPECT_EQ(idAt(b, f.at), f.id);
    EXPECT_EQ(le32At(b, f.at + 4), f.value);
  }
  EXPECT_EQ(idAt(b, 8), "AVI ");
  EXPECT_EQ(idAt(b, 20), "hdrl");
  EXPECT_EQ(idAt(b, h - 4), "movi");
  // avih: 40000 us a frame, flags has-index and interleaved, 3 frames, 2 streams, 720x576.
  EXPECT_EQ(le32At(b, 32), 40000u);
  EXPECT_EQ(le32At(b, 32 + 12), 0x110u);
  EXPECT_EQ(le32At(b, 32 + 16), 3u);
  EXPECT_EQ(le32At(b, 32 + 24), 2u);
  EXPECT_EQ(le32At(b, 32 + 28), 829440u);
  EXPECT_EQ(le32At(b, 32 + 32), 720u);
  EXPECT_EQ(le32At(b, 32 + 36), 576u);
  // Stream headers: video scale/rate 1/25, length 3; audio 1/48000, length 4800, sample size 4.
  EXPECT_EQ(idAt(b, 108), "vids");
  EXPECT_EQ(le32At(b, 108 + 20), 1u);
  EXPECT_EQ(le32At(b, 108 + 24), 25u);
  EXPECT_EQ(le32At(b, 108 + 32), 3u);
  EXPECT_EQ(idAt(b, 448), "auds");
  EXPECT_EQ(le32At(b, 448 + 24), 48000u);
  EXPECT_EQ(le32At(b, 448 + 32), 4800u);
  EXPECT_EQ(le32At(b, 448 + 44), 4u);
  // Audio format: PCM, 2 channels, 48000, 192000 bytes/s, block 4, 16 bits.
  EXPECT_EQ(le16At(b, 520), 1);
  EXPECT_EQ(le16At(b, 522), 2);
  EXPECT_EQ(le32At(b, 528), 192000u);
  EXPECT_EQ(le16At(b, 532), 4);
  EXPECT_EQ(le16At(b, 534), 16);
  // Super indexes: one entry each (one segment), dmlh counts every frame.
  EXPECT_EQ(le32At(b, 228 + 4), 1u);
  EXPECT_EQ(idAt(b, 228 + 8), "00dc");
  // The second "indx" has its content at 546, so 546 + 4 is its count of entries in use and 546 +
  // 8 the id of the chunks it covers.
  EXPECT_EQ(le32At(b, 546 + 4), 1u);
  EXPECT_EQ(idAt(b, 546 + 8), "01wb");
  EXPECT_EQ(le32At(b, 766), 3u);
  // The file ends with the last standard index: nothing preallocated is left.
  const uint64_t lastIndex = uint64_t(le32At(b, 546 + 24)) | uint64_t(le32At(b, 546 + 28)) << 32;
  // The first entry of the audio super index starts 24 bytes into the content with a 64-bit file
  // offset, put together above from two halves. It points at the header of the "ix01" chunk, so
  // the id stands right there.
  EXPECT_EQ(idAt(b, lastIndex), "ix01");
  EXPECT_EQ(b.size(), lastIndex + 8 + le32At(b, lastIndex + 4));
  // The RIFF size leaves out the 8 bytes of its own id and size.
  EXPECT_EQ(le32At(b, 4), b.size() - 8);
}

// Writes one blank frame in each accepted memory format and checks the name it gets in the stream
// format, then opens the file to see that the name leads back to the same memory format. Formats
// without an AVI coding must already be refused by SetFileInfo, before a file is made.
TEST(AviAdapter, MemoryFormatsAreNamedOneWayBothWays) {
  struct Case {
    int memoryFormat;
    bool accepted;
    const char* fourcc;  // "" for uncompressed RGB
    uint16_t bits;
    uint32_t frameBytes;
    int flip;
  };
  const Case cases[] = {
      {3, true, "v210", 20, 576 * 1920, 0},  // 720 pixels: 15 blocks of 48, 128 bytes each
      {2, true, "YUY2", 16, 720 * 576 * 2, 0},
      {8, true, "UYVY", 16, 720 * 576 * 2, 0},
      {6, true, "", 32, 720 * 576 * 4, 1},
      {9, true, "", 24, 720 * 576 * 3, 1},
      {1, false},  // 2.5 bytes a pixel has no uncompressed AVI coding
      {0, false},
      {10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memoryFormat);
    const std::string path = scratchFile("format.avi");
    AVIAdapter w;
    w.SetFileName(path.c_str());
    TFFA_AVIFileInfo info;
    info.hasVideo = 1;
    info.video_mode = 0;
    info.memory_format = c.memoryFormat;
    ASSERT_EQ(w.SetFileInfo(info), c.accepted ? 1 : 0);
    if (!c.accepted) continue;
    EXPECT_EQ(w.GetFrameSize(), int(c.frameBytes));
    ASSERT_EQ(w.OpenWrite(0), 1);
    AlignedBuffer buffer(32 + c.frameBytes + 2 * kAlign);
    TFFA_VideoFrameInfo frame(buffer.data, 32);
    ASSERT_EQ(w.WriteVideoFrame(frame), 1);
    ASSERT_EQ(w.CloseWrite(0), 1);
    const auto b = fileBytes(path);
    // The content of "strf" starts 8 bytes on and is a BITMAPINFOHEADER: bit count at 14,
    // compression at 16, image size at 20.
    const size_t strf = find(b, "strf");
    const uint32_t compression = le32At(b, strf + 8 + 16);
    // Uncompressed RGB has the number 0 in place of a four-character code; it is turned into an
    // empty string so that one comparison serves all rows.
    EXPECT_EQ(compression == 0 ? std::string() : idAt(b, strf + 8 + 16), c.fourcc);
    EXPECT_EQ(le16At(b, strf + 8 + 14), c.bits);
    EXPECT_EQ(le32At(b, strf + 8 + 20), c.frameBytes);
    // The search starts at "movi" because the super index in the headers also holds the id "00dc"
    // and would be found first.
    EXPECT_EQ(le32At(b, find(b, "00dc", find(b, "movi")) + 4), c.frameBytes);
    Reader r(path);
    ASSERT_EQ(r.r.OpenRead(0), 1);
    TFFA_AVIFileInfo got;
    ASSERT_EQ(r.r.GetFileInfo(got), 1);
    EXPECT_EQ(got.memory_format, c.memoryFormat);
    EXPECT_EQ(got.frameBytes, int(c.frameBytes));
    EXPECT_EQ(got.video_mode, 0);
    EXPECT_EQ(got.flip, c.flip);
    EXPECT_EQ(got.file_format, 7);
  }
}

// The room in front of the pixels must take the frame's 8-byte chunk header, and what is left over
// must be nothing or enough for a JUNK chunk with its own 8-byte header. So 8 works, 6 is too
// small, 12 would leave 4 bytes that no chunk can fill, and from 16 on a JUNK chunk covers the
// rest.
TEST(AviAdapter, FrameHeaderRoom) {
  struct Case {
    int room;
    int answer;
    const char* before;  // chunk at the data's sector start
    int readOffset;      // where the reader puts the frame in its buffer
  };
  // The reader moves a frame that starts off a 16-byte boundary down to one.
  const Case cases[] = {{8, 1, "00dc", 0},  {12, 0, nullptr, 0}, {32, 1, "JUNK", 32},
                        {6, 0, nullptr, 0}, {18, 1, "JUNK", 16}, {24, 1, "JUNK", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    const std::string path = scratchFile("room.avi");
    AVIAdapter w;
    w.SetFileName(path.c_str());
    TFFA_AVIFileInfo info;
    info.hasVideo = 1;
    info.video_mode = 0;
    info.memory_format = 8;
    ASSERT_EQ(w.SetFileInfo(info), 1);
    ASSERT_EQ(w.OpenWrite(0), 1);
    const auto pixels = patternBytes(size_t(w.GetFrameSize()), 5);
    AlignedBuffer buffer(size_t(c.room) + pixels.size() + 2 * kAlign);
    std::memcpy(buffer.data + c.room, pixels.data(), pixels.size());
    TFFA_VideoFrameInfo frame(buffer.data, c.room);
    EXPECT_EQ(w.WriteVideoFrame(frame), c.answer);
    const UINT32 first = w.headerSize();
    ASSERT_EQ(w.CloseWrite(0), 1);
    Reader r(path);
    // The file was closed without error but holds no frame, and the reader refuses to open it.
    if (c.answer == 0) {
      EXPECT_EQ(r.r.OpenRead(0), 0);  // a refused frame left no index entry
      continue;
    }
    const auto b = fileBytes(path);
    EXPECT_EQ(idAt(b, first), c.before);
    if (c.room > 8) {
      // Both chunk headers come off the room: 32 leaves 16 bytes of JUNK content, 24 leaves 8 and
      // 18 leaves 2.
      EXPECT_EQ(le32At(b, first + 4), uint32_t(c.room - 16));
    }
    // Whatever the room, the frame's header ends exactly where the pixels begin, 8 bytes before
    // first + room.
    EXPECT_EQ(idAt(b, first + c.room - 8), "00dc");
    ASSERT_EQ(r.r.OpenRead(0), 1);
    EXPECT_EQ(r.r.GetFrameCount(), 1);
    EXPECT_EQ(r.frame(), pixels);
    EXPECT_EQ(r.lastOffset, c.readOffset);
  }
}

// All the sound goes in with one call of 50000 sample frames, or 200000 bytes. The adapter cuts it
// into chunks of one second, 192000 bytes, and writes the remaining 8000 at closing or before.
TEST(AviAdapter, AudioOnlyFile) {
  const std::string path = scratchFile("audio.avi");
  const Written w = writeAvi(path, {0, 8, 0, true, 50000});  // one full chunk and one short one
  const auto b = fileBytes(path);
  const size_t avih = find(b, "avih") + 8;
  EXPECT_EQ(le32At(b, avih + 12), 0x10u);    // indexed, not interleaved
  EXPECT_EQ(le32At(b, avih + 24), 1u);       // streams
  EXPECT_EQ(le32At(b, avih + 28), 192000u);  // suggested buffer: a second of audio
  EXPECT_EQ(le32At(b, avih + 32), 0u);
  EXPECT_EQ(le32At(b, avih + 36), 0u);
  const size_t movi = find(b, "movi");
  // The audio is stream 0 here, so its chunks are named "00wb"; with video in the file they are
  // "01wb".
  const size_t first = find(b, "00wb", movi), second = find(b, "00wb", first + 8);
  EXPECT_EQ(le32At(b, first + 4), 192000u);
  EXPECT_EQ(le32At(b, second + 4), 8000u);
  Reader r(path);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  TFFA_AVIFileInfo info;
  ASSERT_EQ(r.r.GetFileInfo(info), 1);
  EXPECT_EQ(info.hasVideo, 0);
  EXPECT_EQ(info.sampleCount, 50000);
  std::vector<uint8_t> got(w.audio.size());
  // One read runs over the border between the two chunks and must return both parts joined.
  EXPECT_EQ(r.r.ReadAudioSamples(0, got.data(), 0, 50000), 50000);
  EXPECT_EQ(got, w.audio);
}

// Video in mode 0 and memory format 8, with 16-bit stereo audio at 48 kHz.
TFFA_AVIFileInfo videoWithStereoAudio() {
  TFFA_AVIFileInfo info;
  info.hasVideo = 1;
  info.video_mode = 0;
  info.memory_format = 8;
  info.hasAudio = 1;
  info.bitsPerSample = 16;
  info.channels = 2;
  info.sampleRate = 48000;
  return info;
}

// A caller may deliver pictures and sound from separate threads. How the two interleave in the
// file is left open; what must hold is that each stream comes back complete and in its own order,
// also while segments roll.
TEST(AviAdapter, VideoAndAudioFromTwoThreads) {
  const std::string path = scratchFile("threads.avi");
  AVIAdapter w;
  w.setSegmentLimit(4u << 20);  // rolls segments while both threads write
  w.SetFileName(path.c_str());
  TFFA_AVIFileInfo info = videoWithStereoAudio();
  ASSERT_EQ(w.SetFileInfo(info), 1);
  ASSERT_EQ(w.OpenWrite(0), 1);
  const size_t bytes = size_t(w.GetFrameSize());
  const int frames = 10;
  // Three seconds of sound, 576000 bytes, which the loop on this thread hands over in 30 pieces of
  // 19200 bytes.
  const auto audio = patternBytes(48000 * 4 * 3, 11);
  std::thread video([&] {
    // The buffer belongs to this thread alone, and the pixels come from the frame number, so the
    // check after reading needs no data shared between the threads.
    AlignedBuffer buffer(32 + bytes + 2 * kAlign);
    for (int i = 0; i < frames; ++i) {
      const auto pixels = patternBytes(bytes, uint32_t(100 + i));
      std::memcpy(buffer.data + 32, pixels.data(), bytes);
      TFFA_VideoFrameInfo frame(buffer.data, 32);
      EXPECT_EQ(w.WriteVideoFrame(frame), 1);
    }
  });
  for (size_t at = 0; at < audio.size(); at += 4800 * 4)
    EXPECT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(audio.data()), int(at), 4800), 1);
  // The video thread must be done before CloseWrite, which ends the file that thread writes to.
  video.join();
  ASSERT_EQ(w.CloseWrite(0), 1);
  Reader r(path);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  EXPECT_EQ(r.r.GetFrameCount(), frames);
  for (int i = 0; i < frames; ++i) EXPECT_EQ(r.frame(), patternBytes(bytes, uint32_t(100 + i))) << i;
  std::vector<uint8_t> got(audio.size());
  EXPECT_EQ(r.r.ReadAudioSamples(0, got.data(), 0, int(audio.size() / 4)), int(audio.size() / 4));
  EXPECT_EQ(got, audio);
}

TEST(AviAdapter, RoundTripAcrossSegmentsWithAudio) {
  // 4 MiB segments hold four 829440-byte frames: 12 frames take several.
  const std::string path = scratchFile("segments.avi");
  const AviLayout layout{0, 8, 12, true, 120000, 0, 4u << 20};
  const Written w = writeAvi(path, layout);
  // With fewer segments the checks below would pass without covering the change from one segment
  // to the next.
  ASSERT_GT(w.segments, 2);
  const auto b = fileBytes(path);
  EXPECT_NE(find(b, "AVIX"), std::string::npos);
  const size_t indx = find(b, "indx");
  EXPECT_EQ(le32At(b, indx + 8 + 4), uint32_t(w.segments));  // one super-index entry per segment
  EXPECT_EQ(le32At(b, find(b, "dmlh") + 8), 12u);
  EXPECT_LT(le32At(b, find(b, "avih") + 8 + 16), 12u);  // segment 0's frames only

  Reader r(path);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  EXPECT_EQ(r.r.GetFrameCount(), 12);
  EXPECT_EQ(r.r.GetAudioSampleCount(), 120000);
  for (int i = 0; i < 12; ++i) {
    const auto f = r.frame();
    ASSERT_EQ(f.size(), w.frames[size_t(i)].size()) << i;
    EXPECT_EQ(checksum(f.data(), f.size()), checksum(w.frames[size_t(i)].data(), f.size())) << i;
  }
  // A read past the last frame answers 0, which the helper turns into an empty vector.
  EXPECT_TRUE(r.frame().empty());  // none left
  // Audio across its one-second chunks comes back contiguous.
  std::vector<uint8_t> audio(w.audio.size() + 400);
  // Asks for 100 sample frames more than there are and expects the true count back. The buffer has
  // 400 spare bytes, enough for the whole request.
  EXPECT_EQ(r.r.ReadAudioSamples(0, audio.data(), 0, 120100), 120000);
  EXPECT_EQ(std::memcmp(audio.data(), w.audio.data(), w.audio.size()), 0);

  // The skip ends the test here, after the checks made with our own reader, so those run on
  // machines without the tools as well.
  if (!haveTool("ffprobe", "-version", "ffprobe version")) GTEST_SKIP() << "ffprobe is not installed";
  const ToolResult probe = runTool(
      "ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,"
      "width,height -of default=nw=1 " +
      quoted(path));
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find("width=720\nheight=576"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("nb_read_frames=12"), std::string::npos) << probe.output;
  // ffmpeg's audio is ours, all of it.
  const std::string raw = scratchFile("segments.pcm");
  ASSERT_EQ(runTool("ffmpeg -v error -y -i " + quoted(path) + " -map 0:a -f s16le " + quoted(raw)).status, 0);
  const auto theirs = fileBytes(raw);
  EXPECT_EQ(checksum(theirs.data(), theirs.size()), checksum(w.audio.data(), w.audio.size()));
}

// The answer of Seek is a pair of bits: 1 when the frame position was taken, 2 when the sample
// position was, 3 for both. A negative value leaves that stream out. The streams are judged apart,
// so frame 2 with sample 96000, one past the end, answers 1.
TEST(AviAdapter, SeekTable) {
  const std::string path = scratchFile("seek.avi");
  const Written w = writeAvi(path, {0, 8, 4, true, 96000});  // two audio chunks of 48000 frames
  struct Case {
    INT64 frame, sample;
    int answer;
    int frameRead;  // the frame a read then gives, -1 none checked
  };
  // The two rows with large powers of two have low 32 bits of zero. Cut to 32 bits they would look
  // like position 0 and be accepted, so they show that the range check uses the full 64-bit value.
  const Case cases[] = {
      {-1, 100, 2, 0},
      {4, -1, 0, 0},
      {3, -1, 1, 3},
      {0, 95999, 3, 0},
      {2, 96000, 1, 2},
      {1, 48000, 3, 1},
      {INT64(1) << 32, -1, 0, 0},
      {-1, INT64(1) << 33, 0, 0},
  };
  Reader r(path);
  // Before the file is open there is nothing to seek in, and the answer is 0.
  EXPECT_EQ(r.r.Seek(0, 0), 0);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame << "," << c.sample);
    // Back to the start before each case, so that a position left by the previous row cannot pass
    // for this row's result.
    r.r.Seek(0, 0);
    ASSERT_EQ(r.r.Seek(c.frame, c.sample), c.answer);
    if (c.answer & 1) {
      EXPECT_EQ(r.frame(), w.frames[size_t(c.frameRead)]);
    }
    if (c.answer & 2) {
      uint8_t got[8] = {};
      // At sample 95999 one sample frame is left, so a request for two gets one.
      const int want = c.sample + 2 <= 96000 ? 2 : 1;
      ASSERT_EQ(r.r.ReadAudioSamples(0, got, 0, 2), want);
      EXPECT_EQ(std::memcmp(got, w.audio.data() + c.sample * 4, size_t(want) * 4), 0);
    }
  }
  EXPECT_EQ(r.r.CloseRead(), 1);
  AVIAdapter at;
  at.SetFileName(path.c_str());
  ASSERT_EQ(at.OpenReadAt(2, 0, 0), 1);
}

// Lets the disk fail in the middle of a recording and then goes on writing. A failed frame must
// appear neither in the index nor in the frame count, and the frames before and after it must read
// back whole.
TEST(AviAdapter, FailedWritesLeaveNoIndexEntryNorFrameCount) {
  const std::string path = scratchFile("full.avi");
  AVIAdapter w;
  w.SetFileName(path.c_str());
  TFFA_AVIFileInfo info = videoWithStereoAudio();
  ASSERT_EQ(w.SetFileInfo(info), 1);
  ASSERT_EQ(w.OpenWrite(0), 1);
  const size_t bytes = size_t(w.GetFrameSize());
  AlignedBuffer buffer(32 + bytes + 2 * kAlign);
  std::vector<std::vector<uint8_t>> kept;
  // Keeps the pixels of accepted frames alone, so `kept` lists what the reader should return, in
  // order.
  auto write = [&](int seed) {
    const auto pixels = patternBytes(bytes, uint32_t(seed));
    std::memcpy(buffer.data + 32, pixels.data(), bytes);
    TFFA_VideoFrameInfo frame(buffer.data, 32);
    const int ok = w.WriteVideoFrame(frame);
    if (ok) kept.push_back(pixels);
    return ok;
  };
  ASSERT_EQ(write(1), 1);
  {
    // The limit leaves room for the headers, the first frame and about 5000 bytes more, far less
    // than the 829440 bytes of a second frame. It holds for this block; after it the file can grow
    // again.
    FileSizeLimit limit(w.headerSize() + bytes + 4096 + 1000);  // the second frame ends past this
    EXPECT_EQ(write(2), 0);
    const auto audio = patternBytes(192000 * 2, 3);  // two whole chunks: the first write fails
    EXPECT_EQ(w.WriteAudioSamples(0, const_cast<uint8_t*>(audio.data()), 0, 96000), 0);
  }
  // The adapter is still usable after the failures: this frame follows the first one directly in
  // the index and is read back as the second.
  ASSERT_EQ(write(3), 1);
  ASSERT_EQ(w.CloseWrite(0), 1);
  Reader r(path);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  EXPECT_EQ(r.r.GetFrameCount(), 2);
  EXPECT_EQ(r.frame(), kept[0]);
  EXPECT_EQ(r.frame(), kept[1]);
  EXPECT_TRUE(r.frame().empty());
  // The audio that did reach the disk is what the header counts.
  const int samples = r.r.GetAudioSampleCount();
  std::vector<uint8_t> audio(size_t(samples) * 4 + 4);
  // Asks for one sample frame more than the header counts, with 4 spare bytes to hold it. Getting
  // exactly the counted number shows that the header and the stored chunks agree.
  EXPECT_EQ(r.r.ReadAudioSamples(0, audio.data(), 0, samples + 1), samples);
}

// A small valid file to corrupt: two frames, one segment.
std::vector<uint8_t> smallFile(const std::string& path) {
  // Each frame comes with 1000 sample frames of sound, so the file has both a video and an audio
  // index for the tests to damage.
  writeAvi(path, {0, 8, 2, true, 2000});
  return fileBytes(path);
}

TEST(AviAdapter, ShortReadOfAFrameFails) {
  const std::string path = scratchFile("short.avi");
  auto b = smallFile(path);
  // In a standard index chunk the 64-bit base offset stands 20 bytes after the id and the entries
  // start at 32, each with a 4-byte offset relative to that base and a 4-byte size. The second
  // frame's entry is therefore at ix + 40.
  const size_t ix = find(b, "ix00");
  const uint64_t base = uint64_t(le32At(b, ix + 20)) | uint64_t(le32At(b, ix + 24)) << 32;
  const uint64_t second = base + le32At(b, ix + 32 + 8);
  Reader r(path);
  // The file is opened while it is whole; cutting it first would remove the index behind the
  // frames, and the open would fail instead of the read.
  ASSERT_EQ(r.r.OpenRead(0), 1);
  // The file is cut inside the second frame after it was opened.
  std::filesystem::resize_file(path, second + 100);
  // The first frame lies before the cut and still reads; the second has 100 bytes left and must
  // fail as a whole, not come back partly filled.
  EXPECT_FALSE(r.frame().empty());
  EXPECT_TRUE(r.frame().empty());
}

// Each case damages one thing in a good file and expects OpenRead to refuse it, so damage is found
// at opening and not in the middle of playback.
TEST(AviAdapter, CorruptFilesAreRefused) {
  const std::string good = scratchFile("good.avi");
  const auto base = smallFile(good);
  // The offsets are looked up once in the good file and hold for every copy. The first "indx" and
  // "strf" in the file are those of the video stream.
  const size_t indx = find(base, "indx"), ix = find(base, "ix00"), strf = find(base, "strf"),
               avih = find(base, "avih");
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // An entry of the super index starts at indx + 32 with a 64-bit offset, so writing 0x100 at indx
  // + 36 changes its upper half and moves the index 2^40 bytes or more into the file. In the
  // standard index, ix + 32 is the first entry's offset and ix + 36 its size.
  const Case cases[] = {
      {"super index entries beyond the chunk", [&](auto& b) { putLe32(b, indx + 8 + 4, 0xFFFFFFF0u); }},
      {"super index entry outside the file", [&](auto& b) { putLe32(b, indx + 8 + 28, 0x100); }},
      {"standard index entries beyond the chunk", [&](auto& b) { putLe32(b, ix + 8 + 4, 0x10000000u); }},
      {"standard index chunk outside the file", [&](auto& b) { putLe32(b, ix + 4, 0x7FFFFFF0u); }},
      {"index entry past the end", [&](auto& b) { putLe32(b, ix + 32, 0xFFFFFF00u); }},
      {"chunk size past the end", [&](auto& b) { putLe32(b, ix + 32 + 4, 0x7FFFFFFFu); }},
      {"header list larger than the file", [&](auto& b) { putLe32(b, 16, 0x7FFFFFF0u); }},
      {"video format too short", [&](auto& b) { putLe32(b, strf + 4, 8); }},
      {"frame width out of range", [&](auto& b) { putLe32(b, strf + 8 + 4, 0x7FFFFFF0u); }},
      {"frame too large", [&](auto& b) { putLe32(b, strf + 8 + 8, 0x100000); }},
      // The picture size callers are told differs from the frames': a caller
      // converting at the size it was told once read past its buffer.
      {"main header 65535 wide", [&](auto& b) { putLe32(b, avih + 8 + 32, 0xFFFF); }},
      {"main header 65535 high", [&](auto& b) { putLe32(b, avih + 8 + 36, 0xFFFF); }},
      // Both headers agree on a picture the frame chunks cannot hold: the file
      // opened as 65535 x 32 and each frame read ran on through the chunks after.
      {"both headers 65535 x 32 over the frames",
       [&](auto& b) {
         // Width and height are changed in both headers so that they agree with each other. A
         // picture of 65535 x 32 at 2 bytes a pixel needs 4194240 bytes, while the frame chunks
         // hold 829440, and that difference alone must be enough to refuse the file.
         putLe32(b, avih + 8 + 32, 0xFFFF);
         putLe32(b, avih + 8 + 36, 32);
         putLe32(b, strf + 8 + 4, 0xFFFF);
         putLe32(b, strf + 8 + 8, 32);
       }},
      {"a frame chunk a byte short of the picture",
       [&](auto& b) { putLe32(b, ix + 32 + 12, le32At(b, ix + 32 + 12) - 1); }},
      {"video format a line short of the main header", [&](auto& b) { putLe32(b, strf + 8 + 8, 575); }},
      {"uncompressed image size short of its picture",
       [&](auto& b) {
         putLe32(b, strf + 8 + 16, 0);  // no compression, 16 bits: a layout of its own
         putLe32(b, strf + 8 + 20, 4096);
       }},
      {"wrong index kind", [&](auto& b) { b[indx + 8 + 3] = 7; }},
      {"no super index entries",
       [&](auto& b) {
         // Both streams lose their entries; the second search starts behind the first "indx" and
         // so finds the audio one.
         putLe32(b, indx + 8 + 4, 0);
         putLe32(b, find(b, "indx", indx + 4) + 8 + 4, 0);
       }},
      {"not AVI", [&](auto& b) { std::memcpy(b.data() + 8, "AVIX", 4); }},
      {"cut in the headers", [&](auto& b) { b.resize(300); }},
      {"cut in the movie data", [&](auto& b) { b.resize(b.size() / 2); }},
      {"cut in the last index", [&](auto& b) { b.resize(b.size() - 300); }},
      {"empty", [&](auto& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, so that damage does not add up from case to case.
    auto b = base;
    c.spoil(b);
    const std::string path = scratchFile("spoilt.avi");
    putFileBytes(path, b);
    Reader r(path);
    EXPECT_EQ(r.r.OpenRead(0), 0);
    // A refused open must also leave the adapter with nothing to read, for callers that go on
    // without looking at the answer.
    EXPECT_TRUE(r.frame().empty());
    uint8_t audio[16];
    EXPECT_EQ(r.r.ReadAudioSamples(0, audio, 0, 4), 0);
  }
}

// v210: six 10-bit 4:2:2 pixels in four little-endian words.
void packV210Line(const uint16_t* y, const uint16_t* cb, const uint16_t* cr, int width, uint8_t* out) {
  // Packs three 10-bit samples into a word, the first in the lowest bits; the top two bits stay
  // zero.
  auto word = [](uint32_t a, uint32_t b, uint32_t c) { return a | b << 10 | c << 20; };
  // Six pixels make 16 bytes, so a line of 720 takes 120 rounds and 1920 bytes. The width must be
  // a multiple of 6, because each round reads up to y[x + 5].
  for (int x = 0; x < width; x += 6, out += 16) {
    // Chroma has half the horizontal resolution: pixels x to x + 5 share the three pairs from x /
    // 2 on, so x = 6 starts at pair 3.
    const int c = x / 2;
    const uint32_t w[4] = {word(cb[c], y[x], cr[c]), word(y[x + 1], cb[c + 1], y[x + 2]),
                           word(cr[c + 1], y[x + 3], cb[c + 2]), word(y[x + 4], cr[c + 2], y[x + 5])};
    std::memcpy(out, w, 16);
  }
}

TEST(AviAdapterTools, FfmpegDecodesOurV210FramesToTheSamplesWeWrote) {
  if (!haveTool("ffmpeg", "-version", "ffmpeg version")) GTEST_SKIP() << "ffmpeg is not installed";
  const int width = 720, height = 576, frames = 2;
  // Planar 10-bit samples, the form ffmpeg decodes v210 to.
  static std::vector<std::vector<uint8_t>> planes;
  // Static data outlives the test, so frames from an earlier run in the same process are dropped
  // first.
  planes.clear();
  auto makeFrame = [](int index, size_t bytes) {
    std::vector<uint8_t> frame(bytes);
    std::vector<uint16_t> y(720 * 576), cb(360 * 576), cr(360 * 576);
    // The seed depends on the frame number, so the two frames differ and a swap or a repeated
    // frame would show up.
    uint32_t x = uint32_t(index) * 7919 + 13;
    // Samples run from 64 to 64 + 876 = 940, the 10-bit video range for luma, and stay clear of
    // the codes reserved at both ends. They come from the upper half of the generator's state
    // because the low bits of such a generator repeat quickly.
    for (auto* p : {&y, &cb, &cr})
      for (auto& v : *p) x = x * 1103515245 + 12345, v = uint16_t(64 + (x >> 16) % 877);
    for (int line = 0; line < 576; ++line)
      packV210Line(&y[size_t(line) * 720], &cb[size_t(line) * 360], &cr[size_t(line) * 360], 720,
                   frame.data() + size_t(line) * 1920);
    std::vector<uint8_t> planar((y.size() + cb.size() + cr.size()) * 2);
    uint8_t* p = planar.data();
    // Plane after plane, Y then Cb then Cr with two bytes a sample, which is the layout of
    // yuv422p10le, so the decoded file can be compared byte for byte.
    for (auto* plane : {&y, &cb, &cr}) {
      std::memcpy(p, plane->data(), plane->size() * 2);
      p += plane->size() * 2;
    }
    planes.push_back(planar);
    return frame;
  };
  const std::string path = scratchFile("v210.avi");
  writeAvi(path, {0, 3, frames}, makeFrame);
  const ToolResult probe =
      runTool("ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames -of default=nw=1 " +
              quoted(path));
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=v210"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("nb_frames=2"), std::string::npos) << probe.output;
  const std::string raw = scratchFile("v210.yuv");
  const ToolResult dec =
      runTool("ffmpeg -v error -y -i " + quoted(path) + " -f rawvideo -pix_fmt yuv422p10le " + quoted(raw));
  ASSERT_EQ(dec.status, 0) << dec.output;
  const auto decoded = fileBytes(raw);
  // A 4:2:2 picture has as many chroma samples as luma samples, hence twice the pixel count, at
  // two bytes each: 1658880 bytes a frame.
  const size_t frameBytes = size_t(width) * height * 2 * 2;
  ASSERT_EQ(decoded.size(), frameBytes * frames);
  for (int i = 0; i < frames; ++i)
    EXPECT_EQ(std::memcmp(decoded.data() + frameBytes * size_t(i), planes[size_t(i)].data(), frameBytes), 0)
        << i;
}

TEST(AviAdapterTools, WeReadFfmpegV210WithAudio) {
  if (!haveTool("ffmpeg", "-version", "ffmpeg version")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string avi = scratchFile("theirs.avi"), video = scratchFile("theirs.v210"),
                    audio = scratchFile("theirs.pcm");
  // Five frames at 25 a second last 0.2 seconds, so picture and sound are asked for in equal
  // length.
  ASSERT_EQ(runTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                    "sine=sample_rate=48000 -ac 2 -frames:v 5 -t 0.2 -c:v v210 -c:a pcm_s16le " +
                    quoted(avi))
                .status,
            0);
  // With "-c copy" the v210 frames are taken out undecoded, so they are the very bytes our reader
  // should return.
  ASSERT_EQ(runTool("ffmpeg -v error -y -i " + quoted(avi) + " -map 0:v -c copy -f rawvideo " + quoted(video))
                .status,
            0);
  ASSERT_EQ(runTool("ffmpeg -v error -y -i " + quoted(avi) + " -map 0:a -f s16le " + quoted(audio)).status,
            0);
  const auto frames = fileBytes(video), samples = fileBytes(audio);
  Reader r(avi);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  TFFA_AVIFileInfo info;
  ASSERT_EQ(r.r.GetFileInfo(info), 1);
  EXPECT_EQ(info.memory_format, 3);
  EXPECT_EQ(info.video_mode, 0);
  // v210 stores 6 pixels in 16 bytes, or 8 / 3 bytes a pixel; at 720 pixels a line this needs no
  // padding and gives 1105920 bytes.
  ASSERT_EQ(info.frameBytes, 720 * 576 * 8 / 3);
  ASSERT_EQ(frames.size(), size_t(info.frameBytes) * 5);
  for (int i = 0; i < 5; ++i) {
    const auto f = r.frame();
    ASSERT_EQ(f.size(), size_t(info.frameBytes));
    EXPECT_EQ(std::memcmp(f.data(), frames.data() + size_t(i) * f.size(), f.size()), 0) << i;
  }
  EXPECT_EQ(info.channels, 2);
  std::vector<uint8_t> got(samples.size());
  // Four bytes make one sample frame of 16-bit stereo, so the whole sound track is read in a
  // single call.
  EXPECT_EQ(r.r.ReadAudioSamples(0, got.data(), 0, int(samples.size() / 4)), int(samples.size() / 4));
  EXPECT_EQ(got, samples);
}

// Uncompressed RGB is bottom-up unless its height is negative; a top-down
// file (as FFmpeg writes them) once read upside down.
TEST(AviAdapter, FlipFollowsTheSignOfTheHeight) {
  const std::string path = scratchFile("rgb.avi");
  writeAvi(path, {0, 9, 1});
  auto b = fileBytes(path);
  const size_t strf = find(b, "strf");
  for (const INT32 height : {576, -576}) {
    SCOPED_TRACE(height);
    // Just the height field of the stream format changes, and the pixels stay the same. As an
    // unsigned value, -576 is stored as 0xFFFFFDC0. Each round overwrites the field, so both can
    // work on the same copy.
    putLe32(b, strf + 8 + 8, UINT32(height));
    putFileBytes(path, b);
    Reader r(path);
    ASSERT_EQ(r.r.OpenRead(0), 1);
    TFFA_AVIFileInfo info;
    ASSERT_EQ(r.r.GetFileInfo(info), 1);
    EXPECT_EQ(info.memory_format, 9);
    // The sign tells the line order and is not part of the size: callers get 576 both times, and
    // the order in `flip`.
    EXPECT_EQ(info.frame_height, 576);
    EXPECT_EQ(info.flip, height > 0 ? 1 : 0);
  }
}

TEST(AviAdapterTools, FfmpegTopDownRgbReadsTopLineFirst) {
  if (!haveTool("ffmpeg", "-version", "ffmpeg version")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string avi = scratchFile("topdown.avi"), raw = scratchFile("topdown.bgr");
  // At 64 pixels of 3 bytes a line is 192 bytes, already a multiple of 4, so the AVI lines have no
  // padding and the frame can match the raw picture byte for byte.
  ASSERT_EQ(runTool("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 1 -c:v rawvideo "
                    "-pix_fmt bgr24 " +
                    quoted(avi))
                .status,
            0);
  ASSERT_EQ(
      runTool("ffmpeg -v error -y -i " + quoted(avi) + " -f rawvideo -pix_fmt bgr24 " + quoted(raw)).status,
      0);
  const auto picture = fileBytes(raw);
  Reader r(avi);
  ASSERT_EQ(r.r.OpenRead(0), 1);
  TFFA_AVIFileInfo info;
  ASSERT_EQ(r.r.GetFileInfo(info), 1);
  // Zero means that the first line in memory is the top one, so the raw picture from ffmpeg needs
  // no turning before the comparison.
  EXPECT_EQ(info.flip, 0);
  const auto frame = r.frame();
  ASSERT_EQ(frame.size(), picture.size());
  EXPECT_TRUE(frame == picture);
}

}  // namespace
