// The video scaler: windows and scale factors, filter coefficients, the
// scaler's output raster, and the look-up tables.
#include "QuillPrivate.h"

namespace {

// Programs the video scaler and its tables, and keeps a copy of most settings in the card context.
// A scaler id is reduced to one of four records, and the getters answer from those records without
// reading the hardware. Window and coefficient setters store the values and then pack them into
// registers, while the output mode goes on to QuillProgramRaster. Look-up tables are written
// straight to the card and are not kept.
constexpr ULONG kLookupTableBytes = 0x2000;  // each table, up to the next one

// Scaler id 17-19 selects records 1-3; 16 and anything else record 0.
ULONG ScalerRecord(ULONG id) { return id >= 17 && id <= 19 ? id - 16 : 0; }

// First register of each coefficient set 1 to 4.
constexpr ULONG kCoefficientRegisters[QUILL_COEFFICIENT_SETS] = {0x43010, 0x43000, 0x43050, 0x43040};

// Copies the window in the order in which Quill_SetScalerParameter stored it, height before width
// and Y before X, source first. The result is 0 in each case, so it does not tell whether the
// values were filled.
ULONG GetScalerParameter(PQUILL_CARD card, ULONG id, ULONG values[QUILL_SCALER_WINDOW_VALUES]) {
  if (!card || !card->Context || !values) return 0;
  const QUILL_SCALER& s = card->Context->scaler[ScalerRecord(id)];
  for (ULONG i = 0; i < QUILL_SCALER_WINDOW_VALUES; ++i) values[i] = s.window[i];
  return 0;
}

void SetScalerOutputMode(PQUILL_CARD card, ULONG value) {
  if (!card || !card->Context) return;
  // The scaler id is in the upper half and the mode in the lower. 0x0011000B means id 17 and mode
  // 11: record 1 is updated and the raster target is 129.
  const ULONG id = value >> 16, mode = value & 0xFFFF;
  const ULONG record = ScalerRecord(id);
  // The mode is recorded without a range check. QuillProgramRaster writes nothing for a mode
  // without a timing row, yet GetScalerOutputMode will still report it.
  card->Context->scaler[record].outputMode = mode;
  static const ULONG kTargets[QUILL_SCALERS] = {128, 129, 130, 131};
  QuillProgramRaster(card, mode, kTargets[record]);
}

// Takes the same packed value as the setter but uses only the id in its upper half.
ULONG GetScalerOutputMode(PQUILL_CARD card, ULONG value) {
  if (!card || !card->Context) return VID_INVALID;
  return card->Context->scaler[ScalerRecord(value >> 16)].outputMode;
}

}  // namespace

// Stores the window and writes the horizontal and then the vertical registers. The id selects only
// the record; the registers written are the same for each id. The scale factors go to the card
// alone, so GetScalerParameter cannot return them.
ULONG Quill_SetScalerParameter(PQUILL_CARD card, ULONG id, ULONG sourceHeight, ULONG sourceWidth,
                               ULONG sourceY, ULONG sourceX, ULONG destHeight, ULONG destWidth, ULONG destY,
                               ULONG destX, ULONG horizontalScale, ULONG verticalScale) {
  if (!card || !card->Context) return 0;
  QuillTrace(QTRACE, "[%s] Src H,W,x,y[%d,%d,%d,%d] Dest H,W,x,y[%d,%d,%d,%d] HScale 0x%x YScale 0x%x\n",
             "Quill_SetScalerParameter", sourceHeight, sourceWidth, sourceX, sourceY, destHeight, destWidth,
             destX, destY, horizontalScale, verticalScale);
  QUILL_SCALER& s = card->Context->scaler[ScalerRecord(id)];
  const ULONG window[QUILL_SCALER_WINDOW_VALUES] = {sourceHeight, sourceWidth, sourceY, sourceX,
                                                    destHeight,   destWidth,   destY,   destX};
  for (ULONG i = 0; i < QUILL_SCALER_WINDOW_VALUES; ++i) s.window[i] = window[i];
  // The upper half is the end of the window, one past its last pixel, and the lower half its
  // start, 13 bits each. X 0 with width 1920 gives 0x07800000.
  QuillWrite(card, QREG_SCALER_H_WINDOW, ((sourceX + sourceWidth) & 0x1FFF) << 16 | (sourceX & 0x1FFF));
  QuillWrite(card, QREG_SCALER_H_DEST, destX & 0x1FFF);
  // The factor takes 23 bits and bit 23 marks enlargement. Equal source and destination sizes
  // leave that bit clear.
  QuillWrite(card, QREG_SCALER_H_FACTOR,
             (horizontalScale & 0x7FFFFF) | (destWidth > sourceWidth ? 1u << 23 : 0));
  QuillWrite(card, QREG_SCALER_V_WINDOW, ((sourceY + sourceHeight) & 0x1FFF) << 16 | (sourceY & 0x1FFF));
  QuillWrite(card, QREG_SCALER_V_DEST, destY & 0x1FFF);
  QuillWrite(card, QREG_SCALER_V_FACTOR,
             (verticalScale & 0x7FFFFF) | (destHeight > sourceHeight ? 1u << 23 : 0));
  return 0;
}

// Packs the filter weights end to end into four registers, with fields that shrink from 14 bits
// for the first to 5 for the last. Sets count from 1. Returns the value of the last register
// write, or 0 when the arguments are refused.
ULONG Quill_SetScalerCoefficent(PQUILL_CARD card, ULONG, ULONG set,
                                const ULONG w[QUILL_COEFFICIENT_WEIGHTS]) {
  if (!card || !card->Context || !w || set < 1 || set > QUILL_COEFFICIENT_SETS) return 0;
  for (ULONG i = 0; i < QUILL_COEFFICIENT_WEIGHTS; ++i) {
    // The context keeps the weights in full, before the packing below cuts them to their field
    // widths.
    card->Context->coefficients[set - 1][i] = w[i];
    QuillTrace(QTRACE, "[%s:%08x] Weight %d %08x\n", "Quill_SetScalerCoefficent", set, i, w[i]);
  }
  // Weights 2, 5 and 9 straddle two words: the low bits fill the top of one word and the rest open
  // the next. A weight 2 of 0x2A5 puts 0x25 into bits 26 to 31 of the first word and 0xA into the
  // low bits of the second. A changed field width therefore moves each field after it.
  const ULONG packed[4] = {
      (w[0] & 0x3FFF) | (w[1] & 0xFFF) << 14 | (w[2] & 0x3F) << 26,
      ((w[2] >> 6) & 0x1F) | (w[3] & 0x3FF) << 5 | (w[4] & 0x3FF) << 15 | (w[5] & 0x7F) << 25,
      ((w[5] >> 7) & 3) | (w[6] & 0x1FF) << 2 | (w[7] & 0x1FF) << 11 | (w[8] & 0xFF) << 20 |
          (w[9] & 0xF) << 28,
      ((w[9] >> 4) & 0xF) | (w[10] & 0x7F) << 4 | (w[11] & 0x7F) << 11 | (w[12] & 0x1F) << 18,
  };
  QuillTrace(QTRACE, "[%s] Packed Weight 0-2 %08x\n", "Quill_SetScalerCoefficent", packed[0]);
  QuillTrace(QTRACE, "[%s] Packed Weight 2-5 %08x\n", "Quill_SetScalerCoefficent", packed[1]);
  QuillTrace(QTRACE, "[%s] Packed Weight 5-9 %08x\n", "Quill_SetScalerCoefficent", packed[2]);
  QuillTrace(QTRACE, "[%s] Packed Weight 9-12 %08x\n", "Quill_SetScalerCoefficent", packed[3]);
  const ULONG base = kCoefficientRegisters[set - 1];
  ULONG back = 0;
  for (ULONG i = 0; i < 4; ++i) back = QuillWrite(card, base + 4 * i, packed[i]);
  return back;
}

namespace {

// Table 0 to 2 of the bank flag 0; other tables have no address. A size past
// the table's end is cut at the end.
void Quill_LoadLookupTable(PQUILL_CARD card, ULONG bankFlag, ULONG table, const ULONG* words,
                           ULONG sizeBytes) {
  // Sizes below one word are refused, as nothing could be written.
  if (!card || !card->Context || !words || bankFlag != 0 || table > 2 || sizeBytes < 4) return;
  const ULONG bytes = sizeBytes < kLookupTableBytes ? sizeBytes : kLookupTableBytes;
  QuillTrace(QTRACE, "[%d:%s:%d] Offset %x Size %d \n", bankFlag, "Quill_LoadLookupTable", table,
             QREG_LUT[table], sizeBytes);
  // Whole words only: 10 bytes load two words and the last two bytes are ignored. The caller's
  // array must hold as many words as the size, after the cut, asks for.
  for (ULONG i = 0; i < bytes / 4; ++i) {
    QuillTrace(QTRACE, "[%x] LUT Value = %x\n", i, words[i]);
    QuillWrite(card, QREG_LUT[table] + 4 * i, words[i]);
  }
}

}  // namespace

// Sets only the scaler slots. Quill_SetScalerCoefficent has none among them.
void FillScalerOperations(CardOperationsTable* ops) {
  ops->SetScalerOutputMode = SetScalerOutputMode;
  ops->GetScalerOutputMode = GetScalerOutputMode;
  ops->Quill_LoadLookupTable = Quill_LoadLookupTable;
  ops->Quill_SetScalerParameter = Quill_SetScalerParameter;
  ops->GetScalerParameter = GetScalerParameter;
}
