// Input signal detection, dual-link input and genlock.
#include "QuillPrivate.h"

namespace {

// Turns the card's input and reference measurements into mode indexes, and programs the genlock
// source and dual-link input. QuillDetectInput measures a connector through
// Quill_GetVideoInputSignal_Connector and stores the mode in the channel; GetVideoInputSignal and
// the locked-to-input cases of GetGenlockFormat return that stored mode without a new measurement.
// The genlock input B register is shared: bit 0 selects the lock and bit 1 dual link, so writers
// change single bits. FillDetectionOperations publishes the file-local functions through the
// operations table.
constexpr ULONG kDualLink = 1u << 1;
constexpr ULONG kGenlockExternal = 1u << 31;
constexpr ULONG kGenlockInternal = 1u << 30;

ULONG DetectionBase(ULONG source) { return source == QUILL_SOURCE_SDI_B ? QREG_DETECTION_STRIDE : 0; }

ULONG GetVideoInputSignal(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  return ch ? ch->videoMode : VID_INVALID;
}

ULONG GetDualLinkInput(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  return (QuillRead(card, QREG_GENLOCK_INPUT_B) & kDualLink) ? 1 : 0;
}

// Does nothing unless dual link is already on. QuillModify takes the bits to clear, then the bits
// to set: turning on clears bit 26 and sets bit 28, turning off does the reverse, in the detection
// blocks of both connectors.
void SetDualLinkInputV444(PQUILL_CARD card, ULONG on) {
  if (!GetDualLinkInput(card)) return;
  QuillTrace(QTRACE, "[%s] Value %d\n", "Quill_SetDualLinkInputV444", on);
  for (ULONG reg : {QREG_DETECTION_2, QREG_DETECTION_2 + QREG_DETECTION_STRIDE}) {
    if (on)
      QuillModify(card, reg, 1u << 26, 1u << 28);
    else
      QuillModify(card, reg, 1u << 28, 1u << 26);
  }
}

ULONG GetDualLinkInputV444(PQUILL_CARD card) {
  if (!GetDualLinkInput(card)) return 0;
  // The two registers are ANDed, so bit 28 must be set in both blocks; one link alone reports 0.
  return (QuillRead(card, QREG_DETECTION_2) & QuillRead(card, QREG_DETECTION_2 + QREG_DETECTION_STRIDE) &
          (1u << 28))
             ? 1
             : 0;
}

ULONG SetDualLinkInput(PQUILL_CARD card, ULONG on) {
  if (!card || !card->Context) return 0;
  if (on) {
    Quill_SetMR2(card, QUILL_XP_SDI_A, QUILL_DEST_INPUT_A);
    Quill_SetMR2(card, QUILL_XP_SDI_B, QUILL_DEST_INPUT_A_LINK2);
  } else {
    // This must come before the dual-link bit is cleared below, because SetDualLinkInputV444
    // returns early once that bit reads 0. The crosspoint routes stay as they were.
    SetDualLinkInputV444(card, 0);
  }
  return QuillSetBits(card, QREG_GENLOCK_INPUT_B, kDualLink, on != 0);
}

void SetGenlockSource(PQUILL_CARD card, ULONG code, ULONG) {
  if (!card || !card->Context) return;
  // The source sits in the upper 16 bits, the same split GetGenlockFormat uses for its result; the
  // lower half is ignored here.
  const ULONG source = code & 0xFFFF0000;
  if (source == QUILL_GENLOCK_INTERNAL) {
    QuillModify(card, QREG_GENLOCK, kGenlockExternal, kGenlockInternal);
    QuillSetBits(card, QREG_GENLOCK_INPUT_A, 1, false);
    QuillSetBits(card, QREG_GENLOCK_INPUT_B, 1, false);
    return;
  }
  // Locking to an input also leaves the external reference.
  const bool input = source == QUILL_GENLOCK_SDI_A || source == QUILL_GENLOCK_SDI_B;
  // For an input both reference bits end up clear, and bit 0 of that input's register carries the
  // selection. For the external source only the internal bit is cleared.
  QuillModify(card, QREG_GENLOCK, kGenlockInternal | (input ? kGenlockExternal : 0),
              source == QUILL_GENLOCK_EXTERNAL ? kGenlockExternal : 0);
  if (source == QUILL_GENLOCK_SDI_A) {
    QuillSetBits(card, QREG_GENLOCK_INPUT_A, 1, true);
    QuillSetBits(card, QREG_GENLOCK_INPUT_B, 1, false);
  } else if (source == QUILL_GENLOCK_SDI_B) {
    QuillSetBits(card, QREG_GENLOCK_INPUT_B, 1, true);
    QuillSetBits(card, QREG_GENLOCK_INPUT_A, 1, false);
  } else if (source == QUILL_GENLOCK_EXTERNAL) {
    QuillSetBits(card, QREG_GENLOCK_INPUT_A, 1, false);
    QuillSetBits(card, QREG_GENLOCK_INPUT_B, 1, false);
  }
}

// The reference measurement as a mode: VID_INVALID when it names none.
ULONG DecodeReference(ULONG reference) {
  // Rate is in bits 16-22, lines in 0-11, the 1/1.001 flag in 23, progressive in 30. For example
  // 0x009E0465 is 30 frames of 1125 lines, fractional and interlaced, and gives 9; with bit 30
  // also set it gives 12.
  const ULONG fps = (reference >> 16) & 0x7F, lines = reference & 0xFFF;
  const bool fractional = (reference >> 23) & 1, progressive = (reference >> 30) & 1;
  QuillTrace(QTRACE, "[%s] frame/sec %d lines/frame %d prog %d div_1001 %d\n", "GetGenlockFormat", fps, lines,
             progressive, fractional);
  if (fps == 24 && lines == 1125) return progressive ? (fractional ? 6 : 7) : (fractional ? 4 : 5);
  // The 625-line and 525-line rasters are recognised by rate and lines alone; the scan and
  // fractional flags are not consulted.
  if (fps == 25 && lines == 625) return 0;
  if (fps == 25 && lines == 1125) return progressive ? 11 : 8;
  if (fps == 25 && lines == 750 && progressive) return 16;
  if (fps == 30 && lines == 525) return 1;
  if (fps == 30 && lines == 1125) return progressive ? (fractional ? 12 : 13) : (fractional ? 9 : 10);
  if (fps == 50 && lines == 750 && progressive) return 16;
  if (fps == 60 && lines == 750 && progressive) return fractional ? 2 : 3;
  return VID_INVALID;
}

// The reference is decoded whenever one is present, whichever source the
// output is locked to.
ULONG GetGenlockFormat(PQUILL_CARD card) {
  if (!card || !card->Context) return VID_INVALID;
  const ULONG reference = QuillRead(card, QREG_REFERENCE);
  const ULONG mode = (reference & (1u << 31)) ? DecodeReference(reference) : VID_INVALID;
  // The external bit is tested first, then input A, then input B. With none set the decoded mode
  // is returned without a source tag.
  if (QuillRead(card, QREG_GENLOCK) & kGenlockExternal) return mode | QUILL_GENLOCK_EXTERNAL;
  if (QuillRead(card, QREG_GENLOCK_INPUT_A) & 1)
    return card->Context->channel[2].videoMode | QUILL_GENLOCK_SDI_A;
  if (QuillRead(card, QREG_GENLOCK_INPUT_B) & 1)
    return card->Context->channel[3].videoMode | QUILL_GENLOCK_SDI_B;
  return mode;
}

// The source selection bits (29-31) are kept whatever the timing.
ULONG SetGenLockTiming(PQUILL_CARD card, ULONG value) {
  if (!card || !card->Context) return 0;
  const bool external = (GetGenlockFormat(card) & 0xFFFF0000) == QUILL_GENLOCK_EXTERNAL;
  const ULONG old = QuillRead(card, QREG_GENLOCK);
  QuillTrace(QTRACE, "[%s] Value %x, ref %x\n", "SetGenLockTiming", value, external);
  // An external lock takes 20 bits of the value, other sources 25: 0x1234567 is stored as 0x34567
  // or 0x1234567. Bits 25-28 are written as zero.
  return QuillWrite(card, QREG_GENLOCK, (old & 0xE0000000) | (value & (external ? 0xFFFFF : 0x1FFFFFF)));
}

ULONG GetGenLockTiming(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  return QuillRead(card, QREG_GENLOCK) & 0xFFFFFFF;
}

}  // namespace

// Matches the measurement against the timing rows: size, blanking, scan
// (progressive, segmented), rate and lines; the first matching row wins.
ULONG Quill_GetVideoInputSignal_Connector(PQUILL_CARD card, ULONG source,
                                          PQUILL_SIGNAL_MEASUREMENT measurement) {
  if (!card || !card->Context) return VID_INVALID;
  const ULONG base = DetectionBase(source);
  const ULONG w0 = QuillRead(card, QREG_DETECTION_0 + base);
  const ULONG w1 = QuillRead(card, QREG_DETECTION_1 + base);
  const ULONG w2 = QuillRead(card, QREG_DETECTION_2 + base);
  // All ones is what a bus read yields when the device does not answer; bit 31 of the third word
  // marks a signal as present. On either exit the caller's measurement is left unwritten.
  if (w0 == 0xFFFFFFFF || !(w2 & (1u << 31))) return VID_INVALID;
  QUILL_SIGNAL_MEASUREMENT m;
  m.activePixels = w0 & 0x1FFF;
  m.blankingPixels = (w0 >> 16) & 0x1FFF;
  m.progressive = w0 >> 31;
  m.activeLines = w1 & 0x1FFF;
  m.fractional = (w2 >> 23) & 1;
  m.framesPerSecond = (w2 >> 16) & 0x7F;
  const ULONG segmented = (w0 >> 30) & 1;
  // Handed over before the table search, so a caller also gets the numbers of a raster that
  // matches no row.
  if (measurement) *measurement = m;
  QuillTrace(QTRACE, "[%s] Progressive %d Active Pixels %d Pixel in blanking %d \n",
             "Quill_GetVideoInputSignal_Connector", m.progressive, m.activePixels, m.blankingPixels);
  QuillTrace(QTRACE, "[%s] Active Lines %d div_1001_clock %d \n", "Quill_GetVideoInputSignal_Connector",
             m.activeLines, m.fractional);
  // A card that does not mark segmented frames finds the row of the
  // same rate and lines without it.
  ULONG mode = VID_INVALID;
  // The first pass covers the whole table, so a row with the right segmented flag beats an earlier
  // row that differs only in that flag. The inner break leaves the row loop; the mode test here
  // ends the passes.
  for (int pass = 0; pass < 2 && mode == VID_INVALID; ++pass) {
    for (ULONG row = 0; row < QUILL_MODE_COUNT; ++row) {
      const ULONG* t = card->Context->timing[row];
      if (t[0] == m.activePixels && t[1] == m.blankingPixels && t[4] == m.progressive &&
          t[5] == m.fractional && t[7] == m.framesPerSecond && t[8] == m.activeLines &&
          (pass == 1 || t[3] == segmented)) {
        mode = row;
        break;
      }
    }
  }
  if (mode == VID_INVALID) return mode;
  // The NTSC bits are set or cleared for each recognised mode. Without a match the function has
  // already returned, so they keep their last state.
  const bool ntsc = mode == VID_FMT_486I_5994;
  QuillSetBits(card, QREG_DETECTION_2 + base, 1u << 25, ntsc);
  QuillSetBits(card, QuillInputRegister(source == QUILL_SOURCE_SDI_B ? 3 : 2, QREG_INPUT_CONTROL), QCTRL_NTSC,
               ntsc);
  return mode;
}

// Returns true only when the stored mode changes. Losing the signal counts as a change and stores
// VID_INVALID, but formatPending is raised only for a recognised mode.
bool QuillDetectInput(PQUILL_CARD card, ULONG channel, ULONG source) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return false;
  const ULONG mode = Quill_GetVideoInputSignal_Connector(card, source, nullptr);
  if (mode == ch->videoMode) return false;
  ch->videoMode = mode;
  if (mode != VID_INVALID) ch->formatPending = 1;
  return true;
}

void FillDetectionOperations(CardOperationsTable* ops) {
  ops->GetVideoInputSignal = GetVideoInputSignal;
  ops->SetGenlockSource = SetGenlockSource;
  ops->GetGenlockFormat = GetGenlockFormat;
  ops->SetDualLinkInput = SetDualLinkInput;
  ops->GetDualLinkInput = GetDualLinkInput;
  ops->SetDualLinkInputV444 = SetDualLinkInputV444;
  ops->GetDualLinkInputV444 = GetDualLinkInputV444;
  ops->SetGenLockTiming = SetGenLockTiming;
  ops->GetGenLockTiming = GetGenLockTiming;
}
