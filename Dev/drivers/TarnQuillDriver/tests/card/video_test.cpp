// The timing table's consumers: frame geometry, the raster words each mode
// programs and reads back, pixel formats, and the output and input
// controls that follow them.
#include <set>

#include "quill_fixture.h"

namespace quillcard {
namespace {

using VideoTest = QuillCardTest;

// Follows the video modes from the timing table out to the registers. The first two tests call the
// geometry and table functions directly, with no card. The others start a card, call its
// operations and compare registers, context fields and getters, so a value has to agree in all
// three. Mode comes first in most of them, because line length, line count and control bits are
// worked out from it. Inputs and outputs have register blocks of the same layout, which lets one
// table of cases serve both.
TEST(QuillGeometry, FrameGeometryPerModeFormatAndUpdate) {
  struct Case {
    ULONG mode, format, update;
    ULONG lines, lineBytes, frameBytes, bufferBytes;
  };
  // V210 packs 48 pixels into 128 bytes, so 1296 pixels take 27 * 128 = 3456 bytes. LS10 takes 2.5
  // bytes a pixel: 2064 give 5160. Update 0 is one field and halves the lines, 576 to 288. In mode
  // 21 the buffer stays at 1556 * 8192 bytes for a field as well as a frame.
  const Case cases[] = {
      {8, MEM_FMT_V210, 1, 1080, 5120, 5529600, 5529600},
      {2, MEM_FMT_V210, 1, 720, 3456, 2488320, 2488320},  // 1280 pixels padded to 1296
      {0, MEM_FMT_LS8, 1, 576, 1440, 829440, 829440},
      {0, MEM_FMT_LS8, 0, 288, 1440, 414720, 414720},
      {1, MEM_FMT_2VUY, 0, 243, 1440, 349920, 349920},
      {21, MEM_FMT_ARGB, 1, 1080, 8192, 8847360, 12746752},  // 2048x1080: a buffer of 1556 lines
      {21, MEM_FMT_ARGB, 0, 540, 8192, 4423680, 12746752},
      {14, MEM_FMT_LS10, 1, 1556, 5160, 8028960, 8028960},  // 2048 padded to 2064
      {16, MEM_FMT_BGR, 1, 720, 3840, 2764800, 2764800},
      {26, MEM_FMT_ARGB_PC, 1, 1080, 7680, 8294400, 8294400},
      {8, MEM_FMT_VUYA, 1, 0, 0, 0, 0},  // no geometry for format 10
      {8, MEM_FMT_LS8, 4, 0, 0, 0, 0},   // nor for update 4
      {29, MEM_FMT_LS8, 1, 0, 0, 0, 0},  // nor for modes without a timing row
      {VID_INVALID, MEM_FMT_LS8, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts from ones, so the refused rows prove that the zeros are really written.
    QUILL_FRAME_GEOMETRY g{1, 1, 1, 1};
    fill_video_frame_info(c.mode, c.format, c.update, &g);
    EXPECT_EQ(g.lines, c.lines) << c.mode << "/" << c.format << "/" << c.update;
    EXPECT_EQ(g.lineBytes, c.lineBytes) << c.mode << "/" << c.format << "/" << c.update;
    EXPECT_EQ(g.frameBytes, c.frameBytes) << c.mode << "/" << c.format << "/" << c.update;
    EXPECT_EQ(g.bufferBytes, c.bufferBytes) << c.mode << "/" << c.format << "/" << c.update;
  }
}

TEST(QuillGeometry, ProgressiveModesAndTheInvalidRows) {
  const std::set<ULONG> progressive = {2, 3, 6, 7, 11, 12, 13, 16, 17, 18, 21, 22, 26, 27, 28};
  // Runs past the last mode on purpose: numbers without a mode must count as not progressive.
  for (ULONG m = 0; m < 64; ++m) EXPECT_EQ(QuillIsProgressiveMode(m) != 0, progressive.count(m) == 1) << m;
  ULONG table[QUILL_TIMING_ROWS][QUILL_TIMING_COLUMNS];
  QuillFillTimingTable(table);
  for (ULONG row = 0; row < QUILL_TIMING_ROWS; ++row) {
    // Column 2 is filled with ones in valid and invalid rows alike, so it cannot tell them apart.
    // Columns 0 and 1 mark the invalid rows, and column 16 of a valid row repeats its own number.
    EXPECT_EQ(table[row][2], 0xFFFFFFFFu);
    if (row < QUILL_MODE_COUNT) {
      EXPECT_EQ(table[row][9], 0u);
      EXPECT_EQ(table[row][16], row);
    } else {
      EXPECT_EQ(table[row][0], 0xFFFFFFFFu);
      EXPECT_EQ(table[row][1], 0xFFFFFFFFu);
    }
  }
}

TEST_F(VideoTest, RasterWordsPerMode) {
  Start();
  struct Case {
    ULONG mode;
    uint32_t w[4];
  };
  // The low bits of word 0 hold the width: 0x2D0 is 720, 0x500 is 1280, 0x780 is 1920. Bit 31 is
  // set for the progressive modes 2 and 26 but not for the segmented 14 and 23. Modes 8 and 23
  // differ in bit 30 alone.
  const Case cases[] = {
      {0, {0x009002D0, 0x80160120, 0x00190002, 0x00008006}},   // PAL: no 0x4000, PAL flag in word 1
      {1, {0x008A02D0, 0x001100F3, 0x009E8002, 0x00008007}},   // NTSC: fractional
      {2, {0x81724500, 0x001902D0, 0x00BC0005, 0x00000007}},   // 720p 59.94
      {8, {0x02D04780, 0x0014021C, 0x00194002, 0x00004006}},   // 1080i 50
      {14, {0x01C44800, 0x00D2030A, 0x008F0002, 0x00000007}},  // 2048x1556psf 14.98
      {23, {0x42D04780, 0x0014021C, 0x00194002, 0x00004006}},  // 1080psf 25: segmented bit
      {26, {0x82D0C780, 0x00290438, 0x00320004, 0x00000007}},  // 1080p 50: 3 Gb/s bit
  };
  for (const Case& c : cases) {
    ULONG mode = c.mode;
    EXPECT_EQ(Ops().SetVideoOutputMode(&card_, &mode, 0), 7u);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Peek(0x500030 + 4 * i), c.w[i]) << "mode " << c.mode << " word " << i;
    // The current mode number is also kept in bits 8-15 of register 0x04.
    EXPECT_EQ((Peek(0x04) >> 8) & 0xFF, c.mode);
  }
  // Word 2 keeps the key and colour-space bits and bit 13.
  Poke(0x500038, Peek(0x500038) | 1u << 26 | 1u << 28 | 1u << 29 | 1u << 13);
  ULONG mode = 2;
  Ops().SetVideoOutputMode(&card_, &mode, 0);
  EXPECT_EQ(Peek(0x500038), 0x00BC0005u | 1u << 26 | 1u << 28 | 1u << 29 | 1u << 13);
  // A mode without a timing row leaves the raster alone.
  for (ULONG bad : {29u, 31u, ULONG(VID_INVALID), 200u}) {
    mode = bad;
    // The return value is 7 for a refused mode too, so it does not show whether the mode was
    // taken. Raster and context both stay at mode 2.
    EXPECT_EQ(Ops().SetVideoOutputMode(&card_, &mode, 0), 7u);
    EXPECT_EQ(Peek(0x500030), 0x81724500u);
    EXPECT_EQ(Channel(0).videoMode, 2u);
  }
}

TEST_F(VideoTest, EveryModeReadsBackFromTheOutputRaster) {
  Start();
  for (ULONG m = 0; m < QUILL_MODE_COUNT; ++m) {
    ULONG mode = m;
    Ops().SetVideoOutputMode(&card_, &mode, 0);
    // The getter works from the raster registers, so this also proves that no two modes share a
    // raster it cannot tell apart.
    EXPECT_EQ(Ops().GetVideoOutputRaster(&card_), m);
    EXPECT_EQ(Channel(0).videoMode, m);
    // Bit 10 is set for every mode that is not progressive, segmented ones included. Bit 17
    // belongs to mode 1 alone.
    EXPECT_EQ(Peek(0x500028) >> 10 & 1, QuillIsProgressiveMode(m) ? 0u : 1u) << m;
    EXPECT_EQ(Peek(0x500028) >> 17 & 1, m == 1 ? 1u : 0u) << m;
  }
  // A raster that matches no mode reads as invalid, not as the mode last set.
  Poke(0x500030, 0);
  EXPECT_EQ(Ops().GetVideoOutputRaster(&card_), ULONG(VID_INVALID));
}

TEST_F(VideoTest, OutputBAndScalerTargetsRecordTheirModes) {
  Start();
  const uint32_t raster = Peek(0x500030), control = Peek(0x500028);
  ULONG mode = VID_FMT_720P_5000;
  Ops().SetVideoOutputMode(&card_, &mode, 1);
  EXPECT_EQ(Channel(1).videoMode, mode);
  EXPECT_EQ(Peek(0x500030), raster) << "output B programs no raster";
  EXPECT_EQ(Peek(0x500028), control) << "nor output A's control bits";
  // Channel numbers from 16 up address scalers here: 17 lands in scaler record 1 and programs the
  // scaler raster.
  Ops().SetVideoOutputMode(&card_, &mode, 17);
  EXPECT_EQ(Ctx()->scaler[1].outputMode, mode);
  EXPECT_EQ(Peek(0x431E0), 0x82BC4500u);
  ULONG other = 8;
  Ops().SetVideoOutputMode(&card_, &other, 18);
  EXPECT_EQ(Ctx()->scaler[2].outputMode, 8u);
  EXPECT_EQ(Peek(0x431E0), 0x82BC4500u) << "scalers 18 and 19 program no raster";
}

TEST_F(VideoTest, PixelFormatsWordsFlagsAndReadBack) {
  Start();
  struct Case {
    ULONG format;
    uint32_t word, outputFlags, inputFlags;
    ULONG readBack;
  };
  // Formats without a word program 0 and read back as format 0. Formats 5 and 7 share the word
  // 0xB402E850 and are told apart by control bit 8 (0x6100 against 0x6000). Format 9 is the one
  // row where input and output flags differ, in bit 15.
  const Case cases[] = {
      {0, 0xE09AF08B, 0xE000, 0xE000, 0},
      {1, 0, 0, 0, 0},
      {2, 0x60000382, 0, 0, 2},
      {3, 0x64000C50, 0, 0, 3},
      {4, 0, 0, 0, 0},
      {5, 0xB402E850, 0x6000, 0x6000, 5},
      {6, 0xE0F74650, 0xE000, 0xE000, 6},
      {7, 0xB402E850, 0x6100, 0x6100, 7},
      {8, 0x60000C50, 0, 0, 8},
      {9, 0xA002E850, 0x6000, 0xE000, 9},
      {10, 0, 0, 0, 0},
      {77, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ULONG f = c.format;
    EXPECT_EQ(Ops().SetVideoOutputMemoryFormat(&card_, &f, 0), 7u);
    EXPECT_EQ(Peek(0x500020), c.word);
    EXPECT_EQ(Peek(0x500028) & (1u << 8 | 0xE000), c.outputFlags);
    EXPECT_EQ(Ops().GetVideoOutputMemoryFormat(&card_, 0), c.readBack);
    f = c.format;
    EXPECT_EQ(Ops().SetVideoInputMemoryFormat(&card_, &f, 2), 7u);
    EXPECT_EQ(Peek(0x400020), c.word);
    EXPECT_EQ(Peek(0x400028) & (1u << 8 | 0xE000), c.inputFlags);
    EXPECT_EQ(Ops().GetVideoInputMemoryFormat(&card_, 2), c.readBack);
  }
  // Asking for the format of a channel of the wrong kind gives 10, a number that has no format
  // word in the table above.
  EXPECT_EQ(Ops().GetVideoOutputMemoryFormat(&card_, 2), 10u);
  EXPECT_EQ(Ops().GetVideoInputMemoryFormat(&card_, 7), 10u);
}

TEST_F(VideoTest, WideV210UsesItsOwnLineLengthAndBit18) {
  Start();
  ULONG mode = VID_FMT_720P_5000, format = MEM_FMT_V210;
  Ops().SetVideoOutputMode(&card_, &mode, 0);
  Ops().SetVideoOutputMemoryFormat(&card_, &format, 0);
  // The line register takes 0x200D60 here, not the plain 3456 bytes the geometry gives for a 1280
  // pixel line. The context keeps the same packed value, so lineBytes is not a byte count in this
  // case.
  EXPECT_EQ(Peek(0x50002C), 0x200D60u);
  EXPECT_TRUE(Peek(0x500028) & (1u << 18));
  EXPECT_EQ(Channel(0).lineBytes, 0x200D60u);
  format = MEM_FMT_LS8;
  // Leaving the format must clear bit 18 again and bring back a plain length, 1280 * 2 = 2560.
  Ops().SetVideoOutputMemoryFormat(&card_, &format, 0);
  EXPECT_EQ(Peek(0x50002C), 2560u);
  EXPECT_FALSE(Peek(0x500028) & (1u << 18));
  // The input follows its own (detected, else the output's) mode.
  format = MEM_FMT_V210;
  Ops().SetVideoInputMemoryFormat(&card_, &format, 2);
  EXPECT_EQ(Peek(0x40002C), 0x200D60u);
  EXPECT_TRUE(Peek(0x400028) & (1u << 18));
  EXPECT_FALSE(Peek(0x400028) & (1u << 10)) << "progressive";
}

TEST_F(VideoTest, UpdateFormatsAndChannelsWithoutThem) {
  Start();
  ULONG field = UPD_FMT_FIELD;
  Ops().SetVideoOutputUpdateFormat(&card_, &field, 0);
  EXPECT_TRUE(Peek(0x500028) & (1u << 11));
  EXPECT_EQ(Ops().GetVideoOutputUpdateFormat(&card_, 0), 0u);
  EXPECT_EQ(Channel(0).updateFormat, 0u);
  // A field has half of the frame's 1080 lines.
  EXPECT_EQ(Channel(0).lines, 540u);
  // Channel 2 is an input, so the output getter answers 4, an update value for which there is no
  // geometry.
  EXPECT_EQ(Ops().GetVideoOutputUpdateFormat(&card_, 2), 4u);
  Ops().SetVideoInputUpdateFormat(&card_, &field, 2);
  EXPECT_TRUE(Peek(0x400028) & (1u << 11));
  EXPECT_EQ(Ops().GetVideoInputUpdateFormat(&card_, 2), 0u);
  EXPECT_EQ(Ops().GetVideoInputUpdateFormat(&card_, 0), 4u);
}

// Input B's format, stream and HANC reach input B's registers and leave
// input A's alone.
TEST_F(VideoTest, InputBUsesItsOwnRegisters) {
  Start(32);
  // Input A's registers before the calls; the last three checks need them unchanged.
  const uint32_t aControl = Peek(0x400028), aLine = Peek(0x40002C), aFormat = Peek(0x400020);
  ULONG format = MEM_FMT_V210, update = UPD_FMT_FIELD;
  Ops().SetVideoInputMemoryFormat(&card_, &format, 3);
  Ops().SetVideoInputUpdateFormat(&card_, &update, 3);
  Ops().SetVideoInputStream(&card_, 2, 1, 3);
  // The argument order differs from the stream call above: here the channel comes first and the
  // frame id last.
  Ops().SetVideoInputHANCControl(&card_, 3, 1, 2);
  EXPECT_EQ(Peek(0x404020), 0x64000C50u);
  EXPECT_EQ(Peek(0x40402C), 5120u);
  // Bit 0 is capture on, bit 5 HANC on, bit 10 a mode that is not progressive and bit 11 field
  // update. Each comes from a different call or setting, so all must survive the later ones.
  EXPECT_EQ(Peek(0x404028) & (1u << 0 | 1u << 5 | 1u << 10 | 1u << 11 | 1u << 19),
            1u << 0 | 1u << 5 | 1u << 10 | 1u << 11 | 1u << 19);
  // Input address registers hold the address without its top two bits, unlike the output's, which
  // keep them.
  EXPECT_EQ(Peek(0x404000), quill_get_card_address(&card_, 3, 2, 0) & 0x3FFFFFFF);
  EXPECT_EQ(Peek(0x404010), quill_get_card_address(&card_, 3, 2, QUILL_DATA_HANC) & 0x3FFFFFFF);
  EXPECT_EQ(Peek(0x400028), aControl);
  EXPECT_EQ(Peek(0x40002C), aLine);
  EXPECT_EQ(Peek(0x400020), aFormat);
}

TEST_F(VideoTest, StreamsAndHancAddressesFollowTheFrameStore) {
  Start();
  Ops().SetVideoOutStream(&card_, 3, 0, 0);
  EXPECT_EQ(Peek(0x500000), quill_get_card_address(&card_, 0, 3, 0));
  // Output frames lie 0x840000 apart, each with 0x40000 bytes of HANC ahead of the picture. Frame
  // 3 gives 0x4000000 + 0x18C0000 + 0x40000 = 0x5900000, and 0x45900000 with the memory bit.
  EXPECT_EQ(Peek(0x500000), 0x40000000u | (0x4000000 + 3 * 0x840000 + 0x40000));
  // An id the store does not hold keeps the frame on air.
  Ops().SetVideoOutStream(&card_, 7, 0, 0);
  EXPECT_EQ(Peek(0x500000), 0x40000000u | (0x4000000 + 3 * 0x840000 + 0x40000));

  Ops().SetVideoOutputHANCControl(&card_, 0, 1, 2);
  // The HANC address is the start of the frame, without the 0x40000 step to the picture.
  EXPECT_EQ(Peek(0x500010), 0x40000000u | (0x4000000 + 2 * 0x840000));
  EXPECT_EQ(Peek(0x500028) & (1u << 5 | 1u << 19), 1u << 5 | 1u << 19);
  EXPECT_EQ(Channel(0).outputHancOn, 1u);
  Ops().SetVideoOutputHANCControl(&card_, 0, 0, 0);
  EXPECT_EQ(Peek(0x500028) & (1u << 5 | 1u << 19), 1u << 19) << "off clears bit 5 only";
  EXPECT_EQ(Channel(0).outputHancOn, 0u);

  Ops().SetVideoInputStream(&card_, 4, 1, 2);
  // Input frames are 0x440000 apart, so frame 4 starts its picture at 0x1180000.
  EXPECT_EQ(Peek(0x400000), (0x40000u + 4 * 0x440000 + 0x40000));
  EXPECT_TRUE(Peek(0x400028) & 1);
  EXPECT_EQ(Ops().GetVideoInputStreamOn(&card_), 1u);
  Ops().SetVideoInputStream(&card_, 99, 1, 2);
  EXPECT_EQ(Peek(0x400000), (0x40000u + 4 * 0x440000 + 0x40000)) << "a bad id captures nowhere else";
  Ops().SetVideoInputStream(&card_, 0, 0, 2);
  EXPECT_EQ(Ops().GetVideoInputStreamOn(&card_), 0u);

  // Field update: odd frame ids have no HANC area of their own.
  ULONG field = UPD_FMT_FIELD;
  Ops().SetVideoInputUpdateFormat(&card_, &field, 2);
  // Read after the update format changed, so that only the HANC call for odd frame 3 could alter
  // it.
  const uint32_t hanc = Peek(0x400010);
  Ops().SetVideoInputHANCControl(&card_, 2, 1, 3);
  EXPECT_EQ(Peek(0x400010), hanc);
  Ops().SetVideoInputHANCControl(&card_, 2, 1, 2);
  EXPECT_EQ(Peek(0x400010), quill_get_card_address(&card_, 2, 2, QUILL_DATA_HANC) & 0x3FFFFFFF);
}

TEST_F(VideoTest, OutputEnableReadsBackWhatItSets) {
  Start();
  EXPECT_EQ(Ops().GetVideoOutputEnable(&card_, 0), 1u);
  Ops().SetVideoOutputEnable(&card_, 0, 0);
  // The bit has the opposite sense to the call: enable 0 sets it, enable 1 clears it.
  EXPECT_TRUE(Peek(0x500028) & 1) << "black generator on";
  EXPECT_EQ(Ops().GetVideoOutputEnable(&card_, 0), 0u);
  Ops().SetVideoOutputEnable(&card_, 1, 0);
  EXPECT_FALSE(Peek(0x500028) & 1);
  EXPECT_EQ(Ops().GetVideoOutputEnable(&card_, 0), 1u);
  // The card shows the black generator's state on air.
  Step(100'000'000);
  auto air = hw_->OnAir();
  // Asserted, because back() on an empty list is undefined.
  ASSERT_FALSE(air.empty());
  EXPECT_FALSE(air.back().black);
}

TEST_F(VideoTest, KeyRelaysAndFlips) {
  Start();
  Ops().SetVideoOutputKeyOn(&card_, 1);
  // Key on feeds the second output from 257, the key, while the first stays on 256. Key off
  // returns both to the same source.
  EXPECT_EQ(Quill_GetMR2Source(&card_, 0), 256u);
  EXPECT_EQ(Quill_GetMR2Source(&card_, 1), 257u);
  // Bit 26 is the key and bit 28 its 4:4:4:4 form, which starts off.
  EXPECT_EQ(Peek(0x500038) & (1u << 26 | 1u << 28), 1u << 26);
  EXPECT_EQ(Ops().GetVideoOutputKeyOn(&card_), 1u);
  EXPECT_EQ(Ops().GetVideoOutputKeyV4444(&card_), 0u);
  Ops().SetVideoOutputKeyV4444(&card_, 1);
  EXPECT_EQ(Ops().GetVideoOutputKeyV4444(&card_), 1u);
  Ops().SetSignalColorSpace(&card_, 0, 0x400000);
  EXPECT_TRUE(Peek(0x500038) & (1u << 29));
  Ops().SetVideoOutputKeyOn(&card_, 0);
  EXPECT_EQ(Quill_GetMR2Source(&card_, 1), 256u);
  EXPECT_EQ(Peek(0x500038) & (1u << 26 | 1u << 28 | 1u << 29), 0u) << "key off clears the colour space too";
  EXPECT_EQ(Channel(0).signalColorSpace, 0u);
  EXPECT_EQ(Ops().GetVideoOutputKeyOn(&card_), 0u);
  // The getter has three answers: 0 and 1 while the key is on, and 2 when there is no key.
  EXPECT_EQ(Ops().GetVideoOutputKeyV4444(&card_), 2u);

  // The relay bit is inverted as well: state 0 sets bit 9, state 1 clears it.
  Ops().SetVideoOutputBypassRelay(&card_, QUILL_RELAY_A, 0);
  EXPECT_TRUE(Peek(0xE000) & (1u << 9));
  Ops().SetVideoOutputBypassRelay(&card_, QUILL_RELAY_A, 1);
  EXPECT_FALSE(Peek(0xE000) & (1u << 9));
  Ops().SetVideoOutputBypassRelay(&card_, QUILL_RELAY_B, 0);
  EXPECT_TRUE(Peek(0xE040) & (1u << 9));
  const uint32_t a = Peek(0xE000), b = Peek(0xE040);
  Ops().SetVideoOutputBypassRelay(&card_, 202, 0);
  EXPECT_EQ(Peek(0xE000), a);
  EXPECT_EQ(Peek(0xE040), b);

  // Flips are kept for RGB-class formats, on outputs and inputs alike.
  Ops().SetVideoOutputVerticalFlip(&card_, 1, 0);
  EXPECT_EQ(Ops().GetVideoOutputVerticalFlip(&card_, 0), 0u) << "8-bit 4:2:2 output";
  ULONG argb = MEM_FMT_ARGB;
  Ops().SetVideoOutputMemoryFormat(&card_, &argb, 0);
  Ops().SetVideoOutputVerticalFlip(&card_, 1, 0);
  EXPECT_EQ(Ops().GetVideoOutputVerticalFlip(&card_, 0), 1u);
  Ops().SetVideoInputMemoryFormat(&card_, &argb, 2);
  Ops().SetVideoInputVerticalFlip(&card_, 1, 2);
  EXPECT_EQ(Ops().GetVideoInputVerticalFlip(&card_, 2), 1u);
  // Channel 9 does not exist; the call is ignored and the getter reports no flip.
  Ops().SetVideoInputVerticalFlip(&card_, 1, 9);
  EXPECT_EQ(Ops().GetVideoInputVerticalFlip(&card_, 9), 0u);
}

}  // namespace
}  // namespace quillcard
