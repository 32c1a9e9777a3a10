// The base behaviour of every slot, the wrong-kind refusals and the records'
// defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "TFFormatAdapter.h"

namespace {

// The base class with nothing overridden.
class BareAdapter : public CTarnFormatAdapter {};

// Records every frame request that reaches slots 8 and 27.
class FrameSpy : public CTarnFormatAdapter {
 public:
  // Copies the fields during the call, so a test can still check them when the record was a
  // temporary of the calling slot. The answer 7 differs from the base's 1, which shows that the
  // override's answer is passed on.
  int WriteVideoFrame(Info& frame) override {
    seen = static_cast<TFFA_VideoFrameInfo*>(&frame);
    kind = frame.kind;
    buffer = seen->buffer;
    offset = seen->dataOffset;
    return 7;
  }
  // One more than the write answer, so 8 tells a test that the request came through the read slot.
  int ReadVideoFrame(Info& frame) override { return WriteVideoFrame(frame) + 1; }
  TFFA_VideoFrameInfo* seen = nullptr;
  int kind = 0;
  void* buffer = nullptr;
  int offset = -1;
};

// One record of each kind the tests hand to a slot, left as its constructor made it. The slot
// table and the defaults test both depend on nothing being set beforehand.
struct Records {
  TFFA_FileInfo file;
  TFFA_QuickTimeInfo qt;
  TFFA_WaveFileInfo wave;
  TFFA_DPXFileInfo dpx;
  TFFA_VideoFrameInfo frame;
  TFFA_QTFrameInfo qtFrame;
  TFFA_DPXFrameInfo dpxFrame;
  TFFA_MetaData meta;
  TFFA_QuickTimeModify modify;
  PresetInit preset;
};

// Every slot's default answer, including the refusals of records of a kind
// the slot does not take.
TEST(AdapterBase, SlotDefaultsAndWrongKindRefusals) {
  Records r;
  // Distinct marker values for the output pointers of the two format queries; the checks at the
  // end of the test show that neither query stored anything.
  int i1 = 11, i2 = 22, i3 = 33;
  float f = 1.5f;
  char buffer[8];
  // Each row makes one call and gives its answer. The name is there for the failure trace, and the
  // lambdas take any adapter by reference, so the loop decides which object they run on.
  const struct {
    const char* call;
    std::function<int(CTarnFormatAdapter&)> run;
    int expected;
  } slots[] = {
      {"SetFileName", [](auto& a) { return a.SetFileName("C:\\a.raw"); }, 1},
      {"SetFileName(null)", [](auto& a) { return a.SetFileName(nullptr); }, 0},
      {"SetFileNameW", [](auto& a) { return a.SetFileNameW(u"C:\\a.raw"); }, 1},
      {"SetFileNameW(null)", [](auto& a) { return a.SetFileNameW(nullptr); }, 0},
      {"OpenWrite", [](auto& a) { return a.OpenWrite(0); }, 1},
      {"SetVideoFormat", [](auto& a) { return a.SetVideoFormat(8, 3); }, 1},
      {"SetAudioFormat", [](auto& a) { return a.SetAudioFormat(16, 48000, 2, 0); }, 1},
      {"SetFileInfo(file, neither stream)", [&](auto& a) { return a.SetFileInfo(r.file); }, 0},
      {"SetFileInfo(qt)", [&](auto& a) { return a.SetFileInfo(r.qt); }, 0},
      {"SetFileInfo(preset)", [&](auto& a) { return a.SetFileInfo(r.preset); }, 0},
      {"SetFileInfo(frame)", [&](auto& a) { return a.SetFileInfo(r.frame); }, 0},
      {"SetMetaData", [&](auto& a) { return a.SetMetaData(r.meta); }, 0},
      {"WriteVideoFrame(50)", [&](auto& a) { return a.WriteVideoFrame(r.frame); }, 1},
      {"WriteVideoFrame(51)", [&](auto& a) { return a.WriteVideoFrame(r.qtFrame); }, 1},
      {"WriteVideoFrame(52)", [&](auto& a) { return a.WriteVideoFrame(r.dpxFrame); }, 1},
      {"WriteVideoFrame(file)", [&](auto& a) { return a.WriteVideoFrame(r.file); }, 0},
      {"WriteVideoFrame(meta)", [&](auto& a) { return a.WriteVideoFrame(r.meta); }, 0},
      {"WriteVideoBuffer", [&](auto& a) { return a.WriteVideoBuffer(buffer, 0); }, 1},
      {"WriteAudioSamples", [&](auto& a) { return a.WriteAudioSamples(0, buffer, 0, 2); }, 1},
      {"ReservedWrite1", [](auto& a) { return a.ReservedWrite1(1, 2, 3); }, 1},
      {"ReservedWrite2", [](auto& a) { return a.ReservedWrite2(1, 2, 3, 4, 5); }, 1},
      {"CloseWrite", [](auto& a) { return a.CloseWrite(0); }, 1},
      {"ResetWrite", [](auto& a) { return a.ResetWrite(); }, 1},
      {"OpenReadWithInfo(null)", [](auto& a) { return a.OpenReadWithInfo(nullptr); }, 1},
      {"OpenReadAt", [](auto& a) { return a.OpenReadAt(1, 2, 3); }, 1},
      {"OpenRead", [](auto& a) { return a.OpenRead(0); }, 1},
      {"Seek", [](auto& a) { return a.Seek(5, 7); }, 0},
      {"GetFrameBufferSize", [](auto& a) { return a.GetFrameBufferSize(); }, 1},
      {"GetFrameSize", [](auto& a) { return a.GetFrameSize(); }, 1},
      {"GetFrameCount", [](auto& a) { return a.GetFrameCount(); }, -1},
      {"GetAudioSampleCount", [](auto& a) { return a.GetAudioSampleCount(); }, -1},
      {"GetAudioFormat", [&](auto& a) { return a.GetAudioFormat(&i1, &i2, &i3); }, 1},
      {"GetVideoFormat", [&](auto& a) { return a.GetVideoFormat(&i1, &i2, &i3, &f); }, 1},
      {"GetFileInfo(file)", [&](auto& a) { return a.GetFileInfo(r.file); }, 0},
      {"GetFileInfo(frame)", [&](auto& a) { return a.GetFileInfo(r.frame); }, 0},
      {"GetMetaData", [&](auto& a) { return a.GetMetaData(r.meta); }, 0},
      {"ReadVideoFrame", [&](auto& a) { return a.ReadVideoFrame(r.frame); }, 0},
      {"ReadVideoBuffer", [&](auto& a) { return a.ReadVideoBuffer(buffer, 0); }, 0},
      {"ReadAudioSamples", [&](auto& a) { return a.ReadAudioSamples(0, buffer, 0, 2); }, 0},
      {"ReservedRead1", [](auto& a) { return a.ReservedRead1(1, 2, 3); }, 0},
      {"ReservedRead2", [](auto& a) { return a.ReservedRead2(1, 2, 3, 4, 5); }, 0},
      {"CloseRead", [](auto& a) { return a.CloseRead(); }, 0},
      {"ModifyFile(120)", [&](auto& a) { return a.ModifyFile(r.modify); }, 1},
      {"ModifyFile(file)", [&](auto& a) { return a.ModifyFile(r.file); }, 0},
      {"ModifyFile(meta)", [&](auto& a) { return a.ModifyFile(r.meta); }, 0},
  };
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.call);
    // A fresh adapter for each row keeps one call's state, such as a stored name or an open mode,
    // from influencing the next answer.
    BareAdapter adapter;
    EXPECT_EQ(slot.run(adapter), slot.expected);
  }
  // Queries write nothing.
  EXPECT_EQ(i1, 11);
  EXPECT_EQ(i2, 22);
  EXPECT_EQ(i3, 33);
  EXPECT_EQ(f, 1.5f);
}

TEST(AdapterBase, RefusedRecordsLeaveTheAdapterUnchanged) {
  BareAdapter adapter;
  // The fields hold a usable mode and format, so the "no mode" answers below can come only from
  // the record's kind being refused, not from empty fields.
  TFFA_QuickTimeInfo qt;  // kind 2: the base takes kind 1 only
  qt.hasVideo = 1;
  qt.video_mode = 8;
  qt.memory_format = 3;
  EXPECT_EQ(adapter.SetFileInfo(qt), 0);
  EXPECT_EQ(adapter.videoMode(), TFFA_NO_VIDEO_MODE);
  EXPECT_EQ(adapter.memoryFormat(), TFFA_NO_MEMORY_FORMAT);
  // A frame request carries no shared-read byte: OpenReadWithInfo ignores it.
  TFFA_VideoFrameInfo frame;
  // Ignoring the record is not a failure: the call still answers 1, as it does for null.
  EXPECT_EQ(adapter.OpenReadWithInfo(&frame), 1);
  EXPECT_FALSE(adapter.sharedRead());
}

TEST(AdapterBase, SetFileInfoAppliesVideoAndAudio) {
  BareAdapter adapter;
  TFFA_FileInfo info;
  info.hasVideo = 1;
  info.video_mode = 9;
  info.memory_format = 2;
  EXPECT_EQ(adapter.SetFileInfo(info), 1);
  EXPECT_EQ(adapter.videoMode(), 9);
  EXPECT_EQ(adapter.memoryFormat(), 2);
  // The same record now asks for both streams, so this call goes through the video and the audio
  // slot.
  info.hasAudio = 1;
  EXPECT_EQ(adapter.SetFileInfo(info), 1);

  // Any part refusing makes the whole call fail.
  struct NoAudio : BareAdapter {
    int SetAudioFormat(int, int, int, int) override { return 0; }
  } noAudio;
  // The refusal of the audio part does not undo the video part: the call answers 0, yet the mode
  // stays at 9. A caller that gets 0 cannot assume that the adapter is as it was.
  EXPECT_EQ(noAudio.SetFileInfo(info), 0);
  EXPECT_EQ(noAudio.videoMode(), 9);
}

TEST(AdapterBase, SharedReadAndNames) {
  BareAdapter adapter;
  TFFA_FileInfo info;
  info.sharedRead = 1;
  EXPECT_EQ(adapter.OpenReadWithInfo(&info), 1);
  EXPECT_TRUE(adapter.sharedRead());
  // Null leaves the flag set by the earlier call alone instead of clearing it.
  EXPECT_EQ(adapter.OpenReadWithInfo(nullptr), 1);
  EXPECT_TRUE(adapter.sharedRead());

  // The name mixes one-, two- and four-byte UTF-8 forms: U+00E9 becomes C3 A9, and U+1F600, a
  // surrogate pair in the wide string, becomes F0 9F 98 80.
  ASSERT_EQ(adapter.SetFileNameW(u"C:\\clips\\caf\u00e9 \U0001F600.mov"), 1);
  EXPECT_STREQ(adapter.fileName(), "C:\\clips\\caf\xc3\xa9 \xf0\x9f\x98\x80.mov");
  // A wide name longer than 32767 narrow bytes is refused, not truncated, and
  // the adapter keeps its name.
  std::u16string huge(20000, u'\u00e9');
  // The limit counts narrow bytes, not characters: 20000 characters of two bytes each make 40000,
  // past 32767, although the character count alone would fit.
  EXPECT_EQ(adapter.SetFileNameW(huge.c_str()), 0);
  EXPECT_STREQ(adapter.fileName(), "C:\\clips\\caf\xc3\xa9 \xf0\x9f\x98\x80.mov");
}

// The buffer slots build a frame record around the bare pointer and pass it to the virtual frame
// slots, so an adapter that overrides just the frame slots serves both ways of calling. The 99 is
// the slot's second argument and must not turn up as the data offset, which stays 0.
TEST(AdapterBase, BufferSlotsWrapAFrameRequest) {
  FrameSpy spy;
  char buffer[4];
  EXPECT_EQ(spy.WriteVideoBuffer(buffer, 99), 7);
  EXPECT_EQ(spy.kind, kInfoVideoFrame);
  EXPECT_EQ(spy.buffer, buffer);
  EXPECT_EQ(spy.offset, 0);
  EXPECT_EQ(spy.ReadVideoBuffer(buffer, 99), 8);
  EXPECT_EQ(spy.kind, kInfoVideoFrame);
}

// Pins the values and offsets that code on both sides of the interface relies on: the kind number
// that tells a slot which record it got, the defaults a caller gets without setting anything, and
// the byte positions of two time codes.
TEST(Records, KindsSizesAndDefaults) {
  Records r;
  const struct {
    const Info* record;
    int kind;
  } kinds[] = {{&r.file, 1},     {&r.qt, 2},        {&r.wave, 3},  {&r.dpx, 4},      {&r.frame, 50},
               {&r.qtFrame, 51}, {&r.dpxFrame, 52}, {&r.meta, 75}, {&r.preset, 110}, {&r.modify, 120}};
  for (const auto& k : kinds) EXPECT_EQ(k.record->kind, k.kind);
  EXPECT_EQ(TFFA_CineonFileInfo().kind, 5);
  EXPECT_EQ(TFFA_AVIFileInfo().kind, 6);
  EXPECT_EQ(TFFA_TGAFileInfo().kind, 7);
  EXPECT_EQ(TFFA_MCMP2FileInfo().kind, 8);

  EXPECT_EQ(r.file.video_mode, 32);
  EXPECT_EQ(r.file.memory_format, 10);
  EXPECT_EQ(r.file.frameDuration, 0.0);
  EXPECT_EQ(r.file.timeScale, 1.0);
  EXPECT_EQ(r.qt.timeCode.sampleOffset, -1);
  EXPECT_EQ(r.qt.timeCode.start.mode, 0);
  EXPECT_EQ(r.wave.extensible, 1);
  EXPECT_EQ(TFFA_CineonFileInfo().scaling, 1);
  EXPECT_EQ(r.dpx.scaling, 2);
  EXPECT_EQ(r.dpx.flip, 2);
  EXPECT_EQ(r.dpx.transferCharacteristic, 2);
  EXPECT_EQ(r.preset.bitsPerSample, 16);
  EXPECT_EQ(r.preset.sampleRate, 48000);
  EXPECT_EQ(r.preset.channels, 2);
  EXPECT_EQ(TFFA_MCMP2FileInfo().preset, nullptr);

  // The edit record keeps its time code unaligned, right after the flag.
  r.modify.changeStartTimeCode = 1;
  // The four parts are stored from the smallest unit up, one byte each: frames at byte 13 and
  // hours at byte 16, the reverse of the order in the text.
  r.modify.startTimeCode.fromString("01:02:03:04");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r.modify);
  EXPECT_EQ(bytes[12], 1);
  EXPECT_EQ(bytes[13], 0x04);  // frames
  EXPECT_EQ(bytes[16], 0x01);  // hours
  // A frame request's time code sits where a sequence writer reads it.
  r.dpxFrame.timeCode = 0x10203040;
  DWORD word;
  // The word is copied out as bytes because the check is about its place, 28 bytes into the
  // record, and not about the member's name.
  std::memcpy(&word, reinterpret_cast<const char*>(&r.dpxFrame) + 28, 4);
  EXPECT_EQ(word, 0x10203040u);
}

}  // namespace
