// Colour matrices: the choice after every format, mode, scaled-RGB or
// colour-space change, the built-in matrices and their loading.
#include "QuillPrivate.h"

namespace {

// Picks a built-in colour matrix for a channel and writes it to the channel's matrix registers.
// UpdateColorMatrix derives mode, memory format and direction, takes the first kSelections row
// that fits, and uses its index into kMatrices; LoadGroup then writes the three colour rows and
// LoadKey the key row. When no matrix applies, the registers keep their previous contents. Nothing
// here watches the channel, so the function has to be called again after any of these inputs
// changes.
struct Matrix {
  const char* name;
  // R row x G, x R, x B, constant; B row ...; G row ...; key K, key constant.
  ULONG w[14];
};
constexpr ULONG kMatrixCount = 15;
// Coefficients are fixed point with 0x10000 as 1.0, negatives in two's complement: 0xFFFF9A3F is
// -0x65C1, about -0.397. kSelections refers to entries by position, so the order must stay; the
// empty entries 6 to 9 hold places that no selection names.
const Matrix kMatrices[kMatrixCount] = {
    {"Unity", {0, 0x10000, 0, 0, 0, 0, 0x10000, 0, 0x10000, 0, 0, 0, 0x10000, 0}},
    {"709-CGR",
     {0xFFFF9A3F, 0x7007, 0xFFFFF5BB, 0x80080, 0xFFFFA9A5, 0xFFFFE655, 0x7007, 0x80080, 0x9CAA, 0x2E92, 0xFD0,
      0x10080, 0xDB0D, 0x10000}},
    {"709",
     {0xFFFF8916, 0x82EC, 0xFFFFF3FF, 0x80080, 0xFFFF9B14, 0xFFFFE200, 0x82EC, 0x80080, 0xB717, 0x366C,
      0x127B, 0x80, 0x10000, 0}},
    {"FULL->SMPTE", {0, 0xDB37, 0, 0x10080, 0, 0, 0xDB37, 0x10080, 0xDB37, 0, 0, 0x10080, 0x10000, 0}},
    {"601-CGR",
     {0xFFFFA23A, 0x6FFC, 0xFFFFEDCA, 0x80080, 0xFFFFB5D3, 0xFFFFDA38, 0x6FF6, 0x80080, 0x8095, 0x417F,
      0x18F8, 0x10080, 0xDB0D, 0x10000}},
    {"601",
     {0xFFFF9269, 0x82DF, 0xFFFFEAB8, 0x80080, 0xFFFFA950, 0xFFFFD3D8, 0x82D8, 0x80080, 0x9645, 0x4C8B,
      0x1D2F, 0x80, 0x10000, 0}},
    {nullptr, {}},
    {nullptr, {}},
    {nullptr, {}},
    {nullptr, {}},
    {"YUV to RGB 709 CGR",
     {0x12B2D, 0x1CCA1, 0, 0xFFF06FCB, 0x12B2D, 0, 0x21EC3, 0xFFEDDEB8, 0x12B2D, 0xFFFF7713, 0xFFFFC936,
      0x4D292, 0x12B2D, 0xFFED4D3}},
    {"YUV to RGB 709",
     {0x10000, 0x18A26, 0, 0xFFF3AECD, 0x10000, 0, 0x1D06E, 0xFFF17C90, 0xFFFF, 0xFFFF8AD6, 0xFFFFD11E,
      0x52065, 0x10000, 0}},
    {"SMPTE->FULL",
     {0, 0x12AF4, 0, 0xFFFED50C, 0, 0, 0x12AF4, 0xFFFED50C, 0x12AF4, 0, 0, 0xFFFED50C, 0x10000, 0}},
    {"Error",
     {0x12B2D, 0x19A3D, 0, 0xFFF202EB, 0x12B2D, 0, 0x2069D, 0xFFEE9FE3, 0x12B2D, 0xFFFF2F0A, 0xFFFF9B48,
      0x88248, 0x12B2D, 0xFFED4D3}},
    {"Error",
     {0x10000, 0x15F08, 0, 0xFFF407BF, 0x10000, 0, 0x1BBC4, 0xFFF121DA, 0x10000, 0xFFFF4D32, 0xFFFFA9D2,
      0x747E8, 0x10000, 0}},
};

constexpr ULONG kAny = 0xFFFFFFFE;
constexpr ULONG kNone = 0xFFFFFFFF;
struct Selection {
  bool rgb;  // memory format class
  ULONG colorSpace;
  ULONG scaled;     // kAny: either
  ULONG direction;  // 0 output, 1 input, kAny
  ULONG hd, sd;     // matrix indexes, kNone: no matrix
};
// A colour space other than 0 or 0x400000 matches no row. As an example, an RGB-class format with
// colour space 0, scaled 0 and direction 1 gives matrix 10 for HD and 13 for SD.
constexpr Selection kSelections[] = {
    {true, 0x400000, 1, kAny, 0, 0},
    {false, 0, kAny, kAny, 0, 0},
    {true, 0, 1, 0, 2, 5},
    {true, 0, 0, 0, 1, 4},
    {true, 0, 1, 1, 11, 14},
    {true, 0, 0, 1, 10, 13},
    {true, 0x400000, 0, 0, 3, 3},
    {true, 0x400000, 0, 1, 12, 12},
    {false, 0x400000, 0, 0, 10, kNone},
    {false, 0x400000, 1, 0, 11, kNone},
    {false, 0x400000, 0, 1, 1, kNone},
    {false, 0x400000, 1, 1, 2, kNone},
};

bool RgbClass(ULONG format) {
  return format == 0 || format == 4 || format == 5 || format == 6 || format == 7 || format == 9;
}

// Output channels share one register block, so the latest update for an output replaces the matrix
// for all of them.
ULONG MatrixBase(ULONG channel) {
  if (QuillIsOutput(channel)) return QREG_OUTPUT_MATRIX;
  return QuillInputRegister(channel, QREG_INPUT_MATRIX);  // input B: its own block
}

// Each register holds a 24-bit coefficient, and its top byte carries one byte of the constant,
// lowest byte first. The constant 0x80080 is spread as 0x80, 0x00, 0x08, 0x00. Cutting 0xFFFF9A3F
// to 0xFF9A3F keeps its sign in 24 bits.
void LoadGroup(PQUILL_CARD card, ULONG reg, ULONG g, ULONG r, ULONG b, ULONG constant) {
  QuillWrite(card, reg, (b & 0xFFFFFF) | (constant & 0xFF) << 24);
  QuillWrite(card, reg + 4, (r & 0xFFFFFF) | ((constant >> 8) & 0xFF) << 24);
  QuillWrite(card, reg + 8, (g & 0xFFFFFF) | ((constant >> 16) & 0xFF) << 24);
  QuillWrite(card, reg + 12, ((constant >> 24) & 0xFF) << 24);
}

void LoadKey(PQUILL_CARD card, ULONG base, ULONG k, ULONG constant) {
  // A nonzero constant is raised by 512, so 0x10000 becomes 0x10200; zero stays zero. The key
  // coefficient shares the fourth word with the constant's top byte, while the other three words
  // have zero coefficients.
  const ULONG kp = constant ? constant + 512 : 0;
  QuillTrace(QTRACE, "[%s] const %x CoeffK_K %x CoeffK_R %x CoeffK_G %x CoeffK_B %x\n", "LoadKey", kp, k, 0,
             0, 0);
  QuillWrite(card, base + 0x3C, (kp & 0xFF000000) | (k & 0xFFFFFF));
  QuillWrite(card, base + 0x38, ((kp >> 16) & 0xFF) << 24);
  QuillWrite(card, base + 0x34, ((kp >> 8) & 0xFF) << 24);
  QuillWrite(card, base + 0x30, (kp & 0xFF) << 24);
}

}  // namespace

void UpdateColorMatrix(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return;
  ULONG mode, format, direction;
  if (QuillIsOutput(channel)) {
    mode = QuillGetVideoOutputRaster(card);
    format = QuillOutputMemoryFormat(card, channel);
    direction = 0;
  } else {
    // An input without a recognised signal borrows the output raster, so it still gets a matrix.
    mode = ch->videoMode == VID_INVALID ? QuillGetVideoOutputRaster(card) : ch->videoMode;
    format = QuillInputMemoryFormat(card, channel);
    direction = 1;
  }
  if (mode >= QUILL_MODE_COUNT || format >= QUILL_MEMORY_FORMAT_COUNT) return;
  QuillTrace(QTRACE,
             "UpdateColorMatrix::MemFmt = %d Videoformat %d outputsignalColorSpace %d ScaledRGb %d \n",
             format, mode, ch->signalColorSpace, ch->scaledRgb);
  // Modes 0 and 1 are the 625-line and 525-line rasters, as DecodeReference numbers them.
  const bool sd = mode == 0 || mode == 1;
  ULONG index = kNone;
  for (const auto& s : kSelections) {
    if (s.rgb == RgbClass(format) && s.colorSpace == ch->signalColorSpace &&
        (s.scaled == kAny || s.scaled == ch->scaledRgb) &&
        (s.direction == kAny || s.direction == direction)) {
      index = sd ? s.sd : s.hd;
      break;
    }
  }
  // Reached when no row fits, or when the row has no matrix for SD. The recorded colorMatrix then
  // still names the last one loaded.
  if (index == kNone) return;
  card->Context->colorMatrix = index;
  const Matrix& m = kMatrices[index];
  QuillTrace(QTRACE, "[Index = %d]UpdateColorMatrix:: Matrix Updated  %s signal Color Space %ld\n", index,
             m.name, ch->signalColorSpace);
  const ULONG base = MatrixBase(channel);
  LoadGroup(card, base + 0x10, m.w[0], m.w[1], m.w[2], m.w[3]);    // R row
  LoadGroup(card, base + 0x00, m.w[4], m.w[5], m.w[6], m.w[7]);    // B row
  LoadGroup(card, base + 0x20, m.w[8], m.w[9], m.w[10], m.w[11]);  // G row
  LoadKey(card, base, m.w[12], m.w[13]);
}
