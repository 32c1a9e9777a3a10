// The scaler (windows, coefficient packing, output raster), the look-up
// tables, and the colour matrix chosen for each format, colour space,
// scaled-RGB choice, mode and direction.
#include "quill_fixture.h"

namespace quillcard {
namespace {

// Checks what the scaler, look-up table and colour matrix calls leave in the registers and in the
// card context. The scaler tests run on scripted registers and compare the write log, so the order
// of writes counts as well as the values. The matrix tests run on a started card and peek at the
// matrix block after format, mode, scaled-RGB choice and colour space are set. Those four settings
// together pick the matrix, so each step there acts on state left by the ones before.
class ScalerTest : public ScriptedCardTest {
 protected:
  void SetUp() override {
    ScriptedCardTest::SetUp();
    Attach();
  }
};

TEST_F(ScalerTest, CoefficientPacking) {
  struct Case {
    const char* what;
    ULONG weight, value;
    uint32_t packed[4];
  };
  // The 13 weights lie end to end without gaps over four 32-bit words: 14, 12, 11, 10, 10, 9, 9,
  // 9, 8, 8, 7, 7 and 5 bits, 119 in all. Weight 2 starts at bit 26, so its low six bits fill word
  // 0 (0xFC000000) and the other five start word 1 (0x1F).
  const Case cases[] = {
      {"w0: 14 bits", 0, 0xFFFFFFFF, {0x3FFF, 0, 0, 0}},
      {"w1: 12 bits", 1, 0xFFFFFFFF, {0x3FFC000, 0, 0, 0}},
      {"w2 spreads over two registers", 2, 0x7FF, {0xFC000000, 0x1F, 0, 0}},
      {"w3", 3, 0x3FF, {0, 0x7FE0, 0, 0}},
      {"w4", 4, 0xFFFF, {0, 0x1FF8000, 0, 0}},
      {"w5 spreads", 5, 0x1FF, {0, 0xFE000000, 0x3, 0}},
      {"w6", 6, 0x1FF, {0, 0, 0x7FC, 0}},
      {"w7", 7, 0x1FF, {0, 0, 0xFF800, 0}},
      {"w8", 8, 0xFF, {0, 0, 0xFF00000, 0}},
      {"w9 spreads", 9, 0xFF, {0, 0, 0xF0000000, 0xF}},
      {"w10", 10, 0x7F, {0, 0, 0, 0x7F0}},
      {"w11", 11, 0x7F, {0, 0, 0, 0x3F800}},
      {"w12: 5 bits", 12, 0xFF, {0, 0, 0, 0x7C0000}},
  };
  // Indexed by set number, with entry 0 as filler because sets count from 1. The blocks do not
  // rise with the set: set 1 lies above set 2, and set 3 above set 4.
  const uint32_t firstRegister[5] = {0, 0x43010, 0x43000, 0x43050, 0x43040};
  for (ULONG set = 1; set <= 4; ++set) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "set " << set << ": " << c.what);
      ULONG w[13] = {};
      // With the other twelve weights at zero, any bit seen belongs to this weight, and a missing
      // mask would spill into its neighbour.
      w[c.weight] = c.value;
      ClearWrites();
      EXPECT_EQ(Quill_SetScalerCoefficent(&card_, 0, set, w), c.packed[3]);
      const std::vector<std::pair<uint32_t, uint32_t>> expected = {{firstRegister[set], c.packed[0]},
                                                                   {firstRegister[set] + 4, c.packed[1]},
                                                                   {firstRegister[set] + 8, c.packed[2]},
                                                                   {firstRegister[set] + 12, c.packed[3]}};
      EXPECT_EQ(Writes(), expected);
      // Sets count from 1 and the context's rows from 0. The copy is not cut to the field width,
      // so it can differ from what the registers hold.
      EXPECT_EQ(card_.Context->coefficients[set - 1][c.weight], c.value)
          << "the copy keeps the weight as given";
    }
  }
  ULONG w[13] = {1, 2, 3};
  ClearWrites();
  EXPECT_EQ(Quill_SetScalerCoefficent(&card_, 0, 0, w), 0u);
  EXPECT_EQ(Quill_SetScalerCoefficent(&card_, 0, 5, w), 0u);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(ScalerTest, WindowsAndScaleFactors) {
  struct Case {
    ULONG id, srcH, srcW, srcY, srcX, dstH, dstW, dstY, dstX, hScale, vScale;
    uint32_t regs[6];  // 0x43020, 24, 28, 60, 64, 68
  };
  // Window words carry the end in the high half and the start in the low half: id 17 has srcX 200
  // and srcW 960, giving 1160 << 16 | 200. Bit 23 of a scale word is set when the target is larger
  // than the source. In id 19 the end 0x10 + 0x1FFF = 0x200F is cut to 0x000F, and dstY 0x2345 to
  // 0x0345.
  const Case cases[] = {
      {16,
       1080,
       1920,
       0,
       0,
       720,
       1280,
       10,
       20,
       0x18000,
       0x18000,
       {0x07800000, 20, 0x18000, 0x04380000, 10, 0x18000}},
      {17,
       540,
       960,
       100,
       200,
       1080,
       1920,
       0,
       0,
       0x8000,
       0x8000,  // upscale both ways
       {1160u << 16 | 200, 0, 0x8000 | 1u << 23, 640u << 16 | 100, 0, 0x8000 | 1u << 23}},
      {18,
       720,
       1280,
       0,
       0,
       720,
       1280,
       0,
       0,
       0xFFFFFFFF,
       0x10000,  // equal sizes, factor masked to 23 bits
       {1280u << 16, 0, 0x7FFFFF, 720u << 16, 0, 0x10000}},
      {19,
       100,
       0x1FFF,
       5,
       0x10,
       100,
       0x1FFF,
       0x2345,
       0,
       1,
       1,  // fields masked to 13 bits
       {(0x200Fu & 0x1FFF) << 16 | 0x10, 0, 1, 105u << 16 | 5, 0x0345, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ClearWrites();
    EXPECT_EQ(Ops().Quill_SetScalerParameter(&card_, c.id, c.srcH, c.srcW, c.srcY, c.srcX, c.dstH, c.dstW,
                                             c.dstY, c.dstX, c.hScale, c.vScale),
              0u);
    const uint32_t offsets[6] = {0x43020, 0x43024, 0x43028, 0x43060, 0x43064, 0x43068};
    const auto writes = Writes();
    // Asserted, since the loop below indexes six entries.
    ASSERT_EQ(writes.size(), 6u);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(writes[i], (std::pair<uint32_t, uint32_t>{offsets[i], c.regs[i]})) << i;
  }
  // Each id keeps its own window values; ids outside 17-19 share record 0.
  ULONG v[8] = {};
  EXPECT_EQ(Ops().GetScalerParameter(&card_, 17, v), 0u);
  EXPECT_EQ(std::vector<ULONG>(v, v + 8), (std::vector<ULONG>{540, 960, 100, 200, 1080, 1920, 0, 0}));
  // Id 42 returns the numbers of the id 16 row, the one call above that wrote record 0.
  Ops().GetScalerParameter(&card_, 42, v);
  EXPECT_EQ(std::vector<ULONG>(v, v + 8), (std::vector<ULONG>{1080, 1920, 0, 0, 720, 1280, 10, 20}));
}

TEST_F(ScalerTest, ScalerOutputModes) {
  // The argument packs two values: scaler id in the high 16 bits, mode in the low 16. The getter
  // takes the id in the same place and returns the bare mode.
  Ops().SetScalerOutputMode(&card_, 17u << 16 | VID_FMT_720P_5000);
  EXPECT_EQ(Ops().GetScalerOutputMode(&card_, 17u << 16), ULONG(VID_FMT_720P_5000));
  EXPECT_EQ(regs_->regs[0x431E0], 0x82BC4500u);
  Ops().SetScalerOutputMode(&card_, 16u << 16 | VID_FMT_1080I_5000);
  // Scalers 16 and 17 program the same raster register, so the later call wins.
  EXPECT_EQ(regs_->regs[0x431E0], 0x02D04780u);
  ClearWrites();
  Ops().SetScalerOutputMode(&card_, 18u << 16 | VID_FMT_720P_5994);
  Ops().SetScalerOutputMode(&card_, 19u << 16 | VID_FMT_720P_5994);
  EXPECT_TRUE(Writes().empty()) << "scalers 18 and 19 program no raster";
  EXPECT_EQ(Ops().GetScalerOutputMode(&card_, 19u << 16), ULONG(VID_FMT_720P_5994));
  // Id 3 is outside 17-19 and falls back to record 0, which is why id 16 reads the mode back.
  Ops().SetScalerOutputMode(&card_, 3u << 16 | VID_FMT_576I_5000);
  EXPECT_EQ(Ops().GetScalerOutputMode(&card_, 16u << 16), ULONG(VID_FMT_576I_5000));
  ClearWrites();
  Ops().SetScalerOutputMode(&card_, 16u << 16 | 40);
  EXPECT_TRUE(Writes().empty()) << "no timing row, no raster";
}

TEST_F(ScalerTest, LookupTables) {
  std::vector<ULONG> words(0x1000);
  // Neighbouring words differ, so a shifted or repeated word is caught. The buffer is 0x4000 bytes
  // long, as large as the biggest size asked for below.
  for (size_t i = 0; i < words.size(); ++i) words[i] = ULONG(i * 3 + 1);
  struct Case {
    ULONG bank, table, size;
    uint32_t first;
    size_t count;
  };
  // The size is in bytes and only whole words are loaded: 7 bytes give one word and 3 give none.
  // Tables start 0x2000 bytes apart, so the cut at 0x800 words keeps a long load out of the next
  // table. Banks other than 0 and table 3 write nothing.
  const Case cases[] = {
      {0, 0, 12, 0xC02000, 3}, {0, 1, 8, 0xC04000, 2},
      {0, 2, 7, 0xC06000, 1},  {0, 2, 3, 0, 0},
      {1, 0, 16, 0, 0},        {1, 2, 16, 0, 0},
      {0, 3, 16, 0, 0},        {0, 0, 0x4000, 0xC02000, 0x800},  // cut at the table's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bank << "/" << c.table << "/" << c.size);
    ClearWrites();
    Ops().Quill_LoadLookupTable(&card_, c.bank, c.table, words.data(), c.size);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), c.count);
    for (size_t i = 0; i < writes.size(); ++i)
      EXPECT_EQ(writes[i], (std::pair<uint32_t, uint32_t>{uint32_t(c.first + 4 * i), words[i]}));
  }
  ClearWrites();
  Ops().Quill_LoadLookupTable(&card_, 0, 0, nullptr, 16);
  EXPECT_TRUE(Writes().empty());
}

using MatrixTest = QuillCardTest;

TEST_F(MatrixTest, MatrixSelection) {
  Start(31);
  struct Case {
    const char* what;
    ULONG channel, format, colorSpace, scaled, mode;
    ULONG index;  // 99: no matrix, the previous one stays
  };
  // Channel 0 is the output and channel 2 an input. Modes 0 and 1 are the SD ones, and colour
  // space 0x400000 marks an RGB signal. The directions mirror each other: YUV in from a full-range
  // RGB signal uses matrix 1, as RGB out from a YUV signal does.
  const Case cases[] = {
      {"RGB out, scaled, HD", 0, MEM_FMT_ARGB, 0, 1, 8, 2},
      {"RGB out, full range, HD", 0, MEM_FMT_ARGB, 0, 0, 8, 1},
      {"RGB out, scaled, SD", 0, MEM_FMT_BGR, 0, 1, 0, 5},
      {"RGB out, full range, NTSC", 0, MEM_FMT_DPX, 0, 0, 1, 4},
      {"RGB out, RGB signal, full range", 0, MEM_FMT_ARGB_PC, 0x400000, 0, 8, 3},
      {"RGB out, RGB signal, scaled", 0, MEM_FMT_CINEON, 0x400000, 1, 0, 0},
      {"YUV out", 0, MEM_FMT_V210, 0, 0, 8, 0},
      {"YUV out, RGB signal, full range", 0, MEM_FMT_LS8, 0x400000, 0, 8, 10},
      {"YUV out, RGB signal, scaled", 0, MEM_FMT_2VUY, 0x400000, 1, 16, 11},
      {"YUV out, RGB signal, SD: none", 0, MEM_FMT_LS8, 0x400000, 1, 0, 99},
      {"RGB in, scaled, HD", 2, MEM_FMT_ARGB, 0, 1, 11, 11},
      {"RGB in, full range, HD", 2, MEM_FMT_ARGB, 0, 0, 11, 10},
      {"RGB in, scaled, SD", 2, MEM_FMT_ARGB, 0, 1, 0, 14},
      {"RGB in, full range, SD", 2, MEM_FMT_ARGB, 0, 0, 1, 13},
      {"RGB in, RGB signal, full range", 2, MEM_FMT_ARGB, 0x400000, 0, 8, 12},
      {"YUV in, RGB signal, full range", 2, MEM_FMT_LS8, 0x400000, 0, 8, 1},
      {"YUV in, RGB signal, scaled", 2, MEM_FMT_LS8, 0x400000, 1, 8, 2},
      {"YUV in", 2, MEM_FMT_V210, 0, 1, 8, 0},
  };
  // The R row's first word (x B with the constant's low byte) and the key's
  // last word, per matrix.
  std::map<ULONG, std::pair<uint32_t, uint32_t>> words = {
      {0, {0, 0x10000}},
      {1, {0x80FFF5BB, 0xDB0D}},
      {2, {0x80FFF3FF, 0x10000}},
      {3, {0x80000000, 0x10000}},
      {4, {0x80FFEDCA, 0xDB0D}},
      {5, {0x80FFEAB8, 0x10000}},
      {10, {0xCB000000, 0x0F012B2D}},
      {11, {0xCD000000, 0x10000}},
      {12, {0x0C000000, 0x10000}},
      {13, {0xEB000000, 0x0F012B2D}},
      {14, {0xBF000000, 0x10000}},
  };
  ULONG previous = QUILL_NO_MATRIX;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG format = c.format;
    if (c.channel == 0) {
      ULONG mode = c.mode;
      Ops().SetVideoOutputMode(&card_, &mode, 0);
      Ops().SetVideoOutputMemoryFormat(&card_, &format, 0);
    } else {
      // The input's mode goes straight into the context, in place of one detected from a signal,
      // and before the format call that relies on it.
      Channel(c.channel).videoMode = c.mode;
      Ops().SetVideoInputMemoryFormat(&card_, &format, c.channel);
    }
    Ops().SetScaledRGB(&card_, c.scaled, c.channel);
    // Taken just before the colour space call, because the mode, format and scaled-RGB calls above
    // may already have changed the matrix. What has to stay is the matrix of this moment.
    if (c.index == 99) previous = Ctx()->colorMatrix;
    Ops().SetSignalColorSpace(&card_, c.channel, c.colorSpace);
    const ULONG expected = c.index == 99 ? previous : c.index;
    EXPECT_EQ(Ctx()->colorMatrix, expected);
    const uint32_t base = c.channel == 0 ? 0x500100 : 0x400100;
    if (c.index != 99) {
      EXPECT_EQ(Peek(base + 0x10), words[c.index].first);
      EXPECT_EQ(Peek(base + 0x3C), words[c.index].second);
    }
    // Back to a YUV signal, so the next row's mode and format calls do not start from an RGB one.
    Ops().SetSignalColorSpace(&card_, c.channel, 0);
  }
  // The packing of a whole row: "709", R row x R and x G with the constant's bytes 1 and 2.
  ULONG argb = MEM_FMT_ARGB, mode = 8;
  Ops().SetVideoOutputMode(&card_, &mode, 0);
  Ops().SetVideoOutputMemoryFormat(&card_, &argb, 0);
  Ops().SetScaledRGB(&card_, 1, 0);
  // The words below belong to matrix 2 alone, so there is no point in comparing them if another
  // was picked.
  ASSERT_EQ(Ctx()->colorMatrix, 2u);
  // Each word carries a coefficient in its low 24 bits and a byte of the row's constant on top.
  // For the R row the top bytes are 0x80 at 0x500110, 0x00 here and 0x08 in the next word, which
  // make the constant 0x080080.
  EXPECT_EQ(Peek(0x500114), 0x000082ECu);
  EXPECT_EQ(Peek(0x500118), 0x08FF8916u);
  EXPECT_EQ(Peek(0x50011C), 0u);
  EXPECT_EQ(Peek(0x500100), 0x800082ECu) << "B row x B";
  EXPECT_EQ(Peek(0x500128), 0x00B717u) << "G row x G";
}

// Input B has a matrix block of its own: input A's stays as it was.
TEST_F(MatrixTest, InputBLoadsItsOwnMatrix) {
  Start(32);
  std::vector<uint32_t> inputA;
  // Input A's whole block, sixteen words, kept for the comparison at the end.
  for (uint32_t o = 0x400100; o < 0x400140; o += 4) inputA.push_back(Peek(o));
  Channel(3).videoMode = 8;
  ULONG argb = MEM_FMT_ARGB;
  Ops().SetVideoInputMemoryFormat(&card_, &argb, 3);
  // Matrix 11 is the choice for scaled RGB into an HD input. No scaled-RGB call is made here, so
  // the channel's starting choice is in effect.
  EXPECT_EQ(Ctx()->colorMatrix, 11u);
  // Input B's block lies 0x4000 above input A's; these are the same two words the selection test
  // expects for matrix 11.
  EXPECT_EQ(Peek(0x404110), 0xCD000000u);
  EXPECT_EQ(Peek(0x40413C), 0x10000u);
  std::vector<uint32_t> after;
  for (uint32_t o = 0x400100; o < 0x400140; o += 4) after.push_back(Peek(o));
  EXPECT_EQ(after, inputA);
}

}  // namespace
}  // namespace quillcard
