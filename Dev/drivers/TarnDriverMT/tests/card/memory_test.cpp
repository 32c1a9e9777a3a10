// The card memory map: how each card shares its memory among its channels,
// frame and HANC addresses in framestore and engine modes, frame geometry per
// mode and memory format, VBI lines and the addresses handed to DMA.
#include <atomic>
#include <thread>

#include "card_fixture.h"

namespace cardtest {
namespace {

// Channels take their slots back to back: with 8 slots of 1751040 bytes, output 0 runs from
// 0xA90000 to 0x17EC000, where the next channel begins. HANC buffers follow the same rule in steps
// of 0x40000. First ids advance by twice the slot count (8 slots, next id 16), which leaves room
// for the doubled slots of field update.
TEST_F(CardLayerTest, MemoryIsSharedAmongTheCardsChannels) {
  struct Record {
    ULONG frameStart, hancStart, firstId, buffers;
  };
  struct Case {
    uint16_t code;
    ULONG frames;
    Record channel[4];
  };
  // The share is rounded down, so slots may be left over: 0x120 gives 7 to each of two channels
  // out of 15, and 0x710 gives 10 to each of three out of 32. A channel the card lacks must hold
  // zero in every field.
  const Case cases[] = {
      {0x210,
       32,
       {{0xA90000, 0x200000, 0, 8},
        {0x17EC000, 0x400000, 16, 8},
        {0x2548000, 0x600000, 32, 8},
        {0x32A4000, 0x800000, 48, 8}}},
      {0x120, 15, {{0x640000, 0x200000, 0, 7}, {0, 0, 0, 0}, {0x11F0800, 0x3C0000, 14, 7}, {0, 0, 0, 0}}},
      {0x510, 32, {{0xA90000, 0x200000, 0, 16}, {0xA90000 + 16 * 1751040, 0x600000, 32, 16}, {}, {}}},
      {0x410, 32, {{}, {}, {0xA90000, 0x200000, 0, 16}, {0xA90000 + 16 * 1751040, 0x600000, 32, 16}}},
      {0x710,
       32,
       {{0xA90000, 0x200000, 0, 10},
        {0xA90000 + 10 * 1751040, 0x480000, 20, 10},
        {0xA90000 + 20 * 1751040, 0x700000, 40, 10},
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "card code 0x" << std::hex << c.code);
    Start(c.code);
    EXPECT_EQ(Ops().CalculateFramestoreFormats(&card_), c.frames);
    for (ULONG ch = 0; ch < 4; ++ch) {
      SCOPED_TRACE(testing::Message() << "channel " << ch);
      const ChannelMemory& r = Priv()->channel[ch];
      EXPECT_EQ(r.frameStart, c.channel[ch].frameStart);
      EXPECT_EQ(r.hancStart, c.channel[ch].hancStart);
      EXPECT_EQ(r.firstBufferId, c.channel[ch].firstId);
      EXPECT_EQ(r.buffers, c.channel[ch].buffers);
      EXPECT_EQ(r.frameBytes, c.channel[ch].buffers * 1751040);
      EXPECT_EQ(r.hancBytes, c.channel[ch].buffers * 0x40000);
    }
    // The same card_ serves every code, so each card is shut down and taken out before the next
    // one starts.
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

TEST_F(CardLayerTest, FrameAndHancAddresses) {
  Start(0x210);
  ULONG first = 0;
  // Framestore mode: one run of slots from the start of frame memory.
  EXPECT_EQ(Miren_CalculateFrameAddress(&card_, 2, 5), 0xA90000u + 5 * 1751040);
  // HANC memory starts at 0x200000, which is 8 << 18, so buffer 5 lies at (8 + 5) << 18.
  EXPECT_EQ(Ops().GetHancBufferAddress(&card_, 2, 5), ULONG(13 << 18));
  // Ids 250 and 251 are not counted as slots: they name the two buffers right behind the 32
  // regular ones, 0x200000 + 32 * 0x40000 = 0xA00000 and the next.
  EXPECT_EQ(Ops().GetHancBufferAddress(&card_, 0, 250), 0xA00000u);
  EXPECT_EQ(Ops().GetHancBufferAddress(&card_, 0, 251), 0xA40000u);
  // An engine on input 2: its own slots, from its own first id.
  EXPECT_EQ(Ops().SetCardVideoEngine(&card_, 2, CAPTURE, &first), 8u);
  EXPECT_EQ(first, 32u);
  // The channel's first id is subtracted before scaling: 33 - 32 = 1, its second slot.
  EXPECT_EQ(Miren_CalculateFrameAddress(&card_, 2, 33), 0x2548000u + 1751040);
  EXPECT_EQ(Ops().GetHancBufferAddress(&card_, 2, 33), 0x600000u + 0x40000);
  // Channel 2 is passed, but id 3 lies below its range, so the address counts from the start of
  // frame memory instead.
  EXPECT_EQ(Miren_CalculateFrameAddress(&card_, 2, 3), 0xA90000u + 3 * 1751040)
      << "an id of output 0's range";
  // Field update: field slots, and two fields share a HANC buffer.
  ULONG field = UPD_FMT_FIELD;
  Ops().SetVideoInputUpdateFormat(&card_, &field, 2);
  // Halving the slot size doubles the count in the same memory. Ids 32 to 47 still end just short
  // of channel 3's first id, 48.
  EXPECT_EQ(Priv()->channel[2].buffers, 16u);
  EXPECT_EQ(Miren_CalculateFrameAddress(&card_, 2, 35), 0x2548000u + 3 * 875520);
  // Field 35 is the channel's fourth (index 3), and 3 / 2 rounds down to HANC buffer 1, the one
  // field 34 uses too.
  EXPECT_EQ(Ops().GetHancBufferAddress(&card_, 2, 35), 0x600000u + 0x40000);
  EXPECT_EQ(Ops().SetCardVideoEngine(&card_, 7, CAPTURE, &first), 0u);
}

TEST_F(CardLayerTest, SpareHancLookupsAndFormatChangesLeaveTheAudioRingsAlone) {
  // The driver's threads reach the memory map under different locks: the
  // output-field DPC looks up the spare HANC buffers under its video lock,
  // while requests change memory formats and program the audio DMA (reading
  // the rings' places) under the interrupt lock. The lookups and the
  // recounts of frame slots they make must not touch the rings' places, and
  // every answer is the one the card was reset with.
  Start(0x210);
  const ULONG output = Ops().GetAudioOutputRingAddress(&card_);
  const ULONG input = Ops().GetAudioInputRingAddress(&card_);
  EXPECT_EQ(output, 0x100000u);
  // Each thread takes only its own lock, so the two never exclude each other and their calls can
  // overlap inside the card layer.
  std::mutex videoLock, interruptLock;
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, wrongSpares{0};
  std::thread fieldWork([&] {
    // Both loops also wait for 200 lookups, so a thread that is scheduled late still gets its
    // share of work against the other.
    while (!stop.load() || lookups.load() < 200) {
      std::lock_guard l(videoLock);
      const ULONG id = lookups.load() & 1 ? SPARE_HANC_BUFFER_1 : SPARE_HANC_BUFFER_0;
      const ULONG expected = id == SPARE_HANC_BUFFER_0 ? 0xA00000u : 0xA40000u;
      if (Ops().GetHancBufferAddress(&card_, 0, id) != expected) ++wrongSpares;
      ++lookups;
    }
  });
  int wrongRings = 0;
  for (int i = 0; i < 2000 || lookups.load() < 200; ++i) {
    std::lock_guard l(interruptLock);
    // Bits 0 and 1 of the counter walk through all four pairs of memory format and update format
    // every four rounds.
    ULONG format = (i & 1) ? MEM_FMT_2VUY : MEM_FMT_ARGB;
    Ops().SetVideoOutputMemoryFormat(&card_, &format, 1);
    ULONG update = (i & 2) ? UPD_FMT_FIELD : UPD_FMT_FRAME;
    Ops().SetVideoInputUpdateFormat(&card_, &update, 2);
    // The rings are read back right after each change, because a place that is moved and later
    // restored would escape the final checks.
    if (Ops().GetAudioOutputRingAddress(&card_) != output || Ops().GetAudioInputRingAddress(&card_) != input)
      ++wrongRings;
  }
  stop = true;
  // After the join nothing else touches the card or the counters, so the checks below see final
  // values.
  fieldWork.join();
  EXPECT_EQ(wrongRings, 0);
  EXPECT_EQ(wrongSpares.load(), 0);
  EXPECT_EQ(Ops().GetAudioOutputRingAddress(&card_), output);
  EXPECT_EQ(Ops().GetAudioInputRingAddress(&card_), input);
}

TEST_F(CardLayerTest, GeometryPerModeAndMemoryFormat) {
  Start(0x210);
  struct Case {
    ULONG mode, format, update;
    // The DMA size is kept apart from the buffer size. They differ in the last row, where a
    // 1080-line picture of 8192 bytes a line has a DMA size of 1556 lines.
    ULONG lines, bytesPerLine, bufferBytes, dmaBytes;
  };
  const Case cases[] = {
      {VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME, 576, 1920, 1920 * 576, 1920 * 576},
      {VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FIELD, 288, 1920, 1920 * 288, 1920 * 288},
      {VID_FMT_486I_5994, MEM_FMT_2VUY, UPD_FMT_FRAME, 486, 1440, 1440 * 486, 1440 * 486},
      {VID_FMT_720P_5994, MEM_FMT_LS10, UPD_FMT_FRAME, 720, 3240, 3240 * 720, 3240 * 720},
      {VID_FMT_1080I_5994, MEM_FMT_LS8, UPD_FMT_FRAME, 1080, 3840, 3840 * 1080, 3840 * 1080},
      {VID_FMT_1080I_5994, MEM_FMT_ARGB, UPD_FMT_FIELD, 540, 7680, 7680 * 540, 7680 * 540},
      {VID_FMT_HSDL_1498, MEM_FMT_BGR, UPD_FMT_FRAME, 1556, 6144, 6144 * 1556, 6144 * 1556},
      {VID_FMT_2048_1080P_2400, MEM_FMT_DPX, UPD_FMT_FRAME, 1080, 8192, 8192 * 1080, 8192 * 1556},
  };
  // The card is not restarted between rows, so each call must replace all the geometry the row
  // before it left.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " format " << c.format << " update " << c.update);
    ULONG format = c.format, mode = c.mode, update = c.update;
    Ops().SetVideoChannelFormats(&card_, &format, &mode, &update, 0, 0);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(mode, c.mode);
    // The spare value starts at 9 so that the expected 0 can only come from the call.
    ULONG lines = 0, bpl = 0, bytes = 0, spare = 9;
    Ops().GetVideoChannelFrameInfo(&card_, &lines, &bpl, &bytes, &spare, 0);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(bpl, c.bytesPerLine);
    EXPECT_EQ(bytes, c.bufferBytes);
    EXPECT_EQ(Priv()->channel[0].dmaBufferBytes, c.dmaBytes);
    EXPECT_EQ(spare, 0u);
  }
}

TEST_F(CardLayerTest, GeometryRefusesModesAndFormatsWithoutARow) {
  ChannelMemory r{};
  // A nonzero size beforehand shows that a refusal clears it rather than leaving the record alone.
  // It is set again before each call, since the previous refusal left 0.
  r.bufferBytes = r.dmaBufferBytes = 77;
  fill_video_frame_info(29, MEM_FMT_V210, UPD_FMT_FRAME, &r);
  EXPECT_EQ(r.bufferBytes, 0u);
  r.bufferBytes = 77;
  fill_video_frame_info(0, MEM_FMT_VUYA, UPD_FMT_FRAME, &r);
  EXPECT_EQ(r.bufferBytes, 0u);
  r.bufferBytes = 77;
  fill_video_frame_info(0, MEM_FMT_V210, 4, &r);
  EXPECT_EQ(r.bufferBytes, 0u);
}

TEST(VbiLines, PerModeAndPart) {
  struct Case {
    ULONG mode, whole, first, second;
  };
  // Where a mode has parts they add up to the whole, as in 19 = 10 + 9 for mode 1. Other modes
  // have lines only as a whole, and a mode without VBI lines answers 0 for every part.
  const Case cases[] = {{0, 32, 16, 16}, {1, 19, 10, 9},        {2, 18, 0, 0}, {16, 18, 0, 0},
                        {9, 27, 13, 14}, {25, 27, 13, 14},      {6, 34, 0, 0}, {13, 34, 0, 0},
                        {11, 0, 0, 0},   {VID_INVALID, 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetVBILineCount(c.mode, 0), c.whole) << c.mode;
    EXPECT_EQ(GetVBILineCount(c.mode, 1), c.first) << c.mode;
    EXPECT_EQ(GetVBILineCount(c.mode, 2), c.second) << c.mode;
  }
}

TEST_F(CardLayerTest, DmaAddressesAndTuples) {
  Start(0x210);
  ULONG format = MEM_FMT_V210, mode = VID_FMT_576I_5000, update = UPD_FMT_FRAME;
  Ops().SetVideoChannelFormats(&card_, &format, &mode, &update, 0, 0);
  Ops().SetVideoChannelFormats(&card_, &format, &mode, &update, 0, 2);
  Ops().SetVideoOutputVerticalFlip(&card_, 1, 0);
  Ops().SetVideoInputVerticalFlip(&card_, 1, 2);
  // No engine is set here, so buffer 4 is the same framestore slot for the output and the input.
  const ULONG slot4 = 0xA90000 + 4 * 1751040;
  struct Case {
    const char* name;
    ULONG channel, dataType, bufferType, direction, offset;
    ULONG address;
    TARN_DMA_TUPLE tuple;
  };
  // Data type 1 starts the output picture 32 VBI lines of 1920 bytes into the slot, while data
  // type 0 starts at the slot itself plus the offset. Buffer type 3 covers just those 32 lines.
  // HANC for buffer 4 is at (8 + 4) << 18 and is not flipped, although the channel is.
  const Case cases[] = {
      {"output picture, VBI skipped", 0, 1, 0, 0, 0, slot4 + 32 * 1920, {0, 1920, 1920, 1, 576}},
      {"output data type 0 with an offset", 0, 0, 0, 0, 64, slot4 + 64, {0, 1920, 1920, 1, 576}},
      {"output VBI lines", 0, 1, 3, 0, 0, slot4, {0, 1920, 1920, 1, 32}},
      {"output HANC", 0, 1, 4, 0, 0, ULONG(12 << 18), {0, 1920, 1920, 0, 576}},
      {"input picture, no signal seen", 2, 1, 0, 1, 0, slot4, {0, 1920, 1920, 1, 576}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every member starts at 9, so one the call fails to fill in shows up.
    TARN_DMA_TUPLE t{9, 9, 9, 9, 9};
    EXPECT_EQ(Ops().GetDMAAddress(&card_, c.channel, 4, c.dataType, c.bufferType, c.direction, c.offset, &t),
              c.address);
    EXPECT_EQ(t.BytesPerLine, c.tuple.BytesPerLine);
    EXPECT_EQ(t.LinePitch, c.tuple.LinePitch);
    EXPECT_EQ(t.VerticalFlip, c.tuple.VerticalFlip);
    EXPECT_EQ(t.Lines, c.tuple.Lines);
    EXPECT_EQ(t.LineSplit, 0u);
  }
  // Input with HANC enabled and a 1080i signal seen: its VBI lines are skipped.
  Priv()->detectedInputMode[0] = VID_FMT_1080I_5994;
  Ops().SetVideoInputHANCEnable(&card_, 2, 1);
  TARN_DMA_TUPLE t{};
  // The skip takes its 27 lines from the detected 1080i mode, not the 32 of the configured 576i,
  // but each line is still the configured 1920 bytes.
  EXPECT_EQ(Ops().GetDMAAddress(&card_, 2, 4, 1, 0, 1, 0, &t), slot4 + 27 * 1920);
}

TEST_F(CardLayerTest, CardsWithoutTheVbiFlagDoNotSkipOutputVbi) {
  Start(0x120);
  TARN_DMA_TUPLE t{};
  // The result is exactly slot 1. The same data type and buffer type on card 0x210 would add the
  // VBI lines.
  EXPECT_EQ(Ops().GetDMAAddress(&card_, 0, 1, 1, 0, 0, 0, &t), 0x640000u + 1751040);
}

}  // namespace
}  // namespace cardtest
