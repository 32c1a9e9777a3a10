// The play-list feeder with scripted adapters: list checks and frame counts,
// the reader's clips and channel masks, and single-frame reads that fail.
#include "Feeder.h"

#include <gtest/gtest.h>

#include <memory>

#include "Clip.h"
#include "ClipList.h"
#include "FileMap.h"
#include "TFFileAdapters.h"

namespace {

// A media file of `frames` frames of `bytes` bytes whose reads can fail.
class ScriptedAdapter : public CTarnFormatAdapter {
 public:
  ScriptedAdapter(int frames_, int bytes_) : frames(frames_), bytes(bytes_) {}
  int Seek(INT64 frame, INT64) override { return frame >= 0 && frame < frames ? 1 : 0; }
  int GetFrameCount() override { return frames; }
  int GetFileInfo(Info& info) override {
    auto& d = static_cast<TFFA_FileInfo&>(info);
    d.frameBytes = bytes;
    d.decodedFrameBytes = bytes;
    return 1;
  }
  int ReadVideoFrame(Info& request) override {
    ++reads;
    lastKind = request.kind;
    if (!readOk) return 0;
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(request);
    static_cast<BYTE*>(frame.buffer)[0] = 0x5A;
    return 1;
  }
  int frames, bytes;
  bool readOk = true;
  int reads = 0;
  int lastKind = 0;
};

// A clip whose video file is held in memory by a scripted adapter.
struct ScriptedClip {
  ScriptedClip(int frames, int bytes, DWORD tracks = Clip::TRACK_VIDEO | 0x2,
               int fileFormat = FILE_FORMAT_DPX) {
    clip.trackMask = tracks;
    clip.fileFormat = fileFormat;
    clip.videoMode = 8;
    clip.memoryFormat = 3;
    auto* file = new FileMapFile("D:\\clip\\frame.dpx");
    file->adapter = adapter = new ScriptedAdapter(frames, bytes);
    file->frameBytes = bytes;
    file->frameCount = frames;
    clip.videoFile = file;
  }
  ~ScriptedClip() {
    // The test owns the adapter.
    clip.videoFile->adapter = nullptr;
    delete adapter;
  }
  Clip clip;
  ScriptedAdapter* adapter;
};

TEST(Feeder, ChannelMaskOfEachAudioPairMatchesTheCaptureMask) {
  struct Case {
    DWORD tracks, mask;
  };
  const Case cases[] = {
      {0x2, 0x3},     {0x4, 0xC},      {0x8, 0x30},   {0x10, 0xC0},    {0x20, 0x300}, {0x40, 0xC00},
      {0x80, 0x3000}, {0x100, 0xC000}, {0x22, 0x303}, {0x1FE, 0xFFFF}, {0x1, 0x0},
  };
  for (const Case& c : cases) EXPECT_EQ(trackMaskToChannelMask(c.tracks), c.mask) << std::hex << c.tracks;
}

TEST(Feeder, PlayListChecksEveryEntryAndCountsWholeFiles) {
  ScriptedClip a(50, 1000), shortFile(10, 1000), noVideo(50, 1000, 0x2);
  {
    ClipList list;
    list.addClip(&a.clip);
    list.addClip(&noVideo.clip);
    SCSIWorker feeder;
    EXPECT_FALSE(feeder.setPlayList(&list));
    EXPECT_FALSE(feeder.loaded());
    EXPECT_EQ(feeder.totalFrames(), 0);
  }
  ClipList list;
  list.addClip(&a.clip);
  ClipList::ClipInfo* second = list.addClip(&shortFile.clip);
  second->length = 20;  // longer than its file: played, not counted
  // A trim range on the first entry.
  auto* trims = new Clip::TrimRangeSet;
  a.clip.addAttrib(trims);
  auto* trim = new Clip::TrimRange(INT32(list.at(0)->trimId));
  trim->in = 5;
  trim->out = 25;
  trims->addAttrib(trim);
  list.at(0)->calcLength();
  SCSIWorker feeder;
  ASSERT_TRUE(feeder.setPlayList(&list));
  EXPECT_EQ(feeder.mode(), SCSIWorker::MODE_PLAY_LIST);
  EXPECT_EQ(feeder.totalFrames(), 20);
  // Loading needs a playback handle; the engine refuses none, the reader
  // clips are built anyway.
  feeder.setReader(nullptr);
  ASSERT_TRUE(feeder.loadReader());
  // The record is packed: its fields are copied before they are compared.
  const ReaderClip last = feeder.readerClip();
  const DWORD start = last.startFrame, end = last.endFrame, mask = last.audioChannelMask,
              bytes = last.videoBytes;
  const int dpx = last.dpx;
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 20u);
  EXPECT_EQ(mask, 0x3u);
  EXPECT_EQ(dpx, 1);
  EXPECT_EQ(bytes, 1000u);
}

TEST(Feeder, SingleClipModeDoesNotLoadTheReader) {
  ScriptedClip a(50, 1000);
  SCSIWorker feeder;
  EXPECT_TRUE(feeder.prepareClip(&a.clip, 0, 0));
  EXPECT_EQ(feeder.mode(), SCSIWorker::MODE_SINGLE_CLIP);
  EXPECT_FALSE(feeder.loadReader());
}

TEST(Feeder, ReadFrameGrowsTheBufferAndReportsFailedReads) {
  ScriptedClip a(50, 4000, Clip::TRACK_VIDEO, FILE_FORMAT_QT);
  SCSIWorker feeder;
  ASSERT_TRUE(feeder.prepareClip(&a.clip, 0, 0));
  FrameBuffer buffer;
  ASSERT_TRUE(feeder.readFrame(buffer));
  EXPECT_EQ(buffer.capacity, 4000u + 28672u);
  EXPECT_EQ(buffer.used, 4000u);
  EXPECT_EQ(buffer.data[0], 0x5A);
  EXPECT_EQ(a.adapter->lastKind, 51);  // QuickTime frame request
  // A larger frame grows the buffer again (the old block is released).
  a.adapter->bytes = 9000;
  ASSERT_TRUE(feeder.readFrame(buffer));
  EXPECT_EQ(buffer.capacity, 9000u + 28672u);
  // A read the adapter refuses is no frame, though the seek worked.
  a.adapter->readOk = false;
  buffer.data[0] = 0;
  buffer.used = 7;
  EXPECT_FALSE(feeder.readFrame(buffer));
  EXPECT_EQ(buffer.used, 7u);
  // A frame size no frame has is refused before any allocation.
  a.adapter->readOk = true;
  a.adapter->bytes = -1;
  a.clip.videoFile->frameBytes = 0;
  EXPECT_FALSE(feeder.readFrame(buffer));
}

}  // namespace
