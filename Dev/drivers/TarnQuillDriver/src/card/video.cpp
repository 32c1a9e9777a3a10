// Video output and input control: pixel formats, update formats, the output
// raster, frame and HANC addresses, key, black generator, relays, flips,
// scaled RGB and signal colour space.
#include "QuillPrivate.h"

namespace {

// Controls the output and the inputs through their registers and the channel records. A setter
// first writes its own bits; the apply functions then read format, update mode and raster back
// from the registers, compute the geometry, write the line length, refresh the record and lay out
// the frame store again. That order matters, because a value not yet written would be missed.
// Setters that affect colour end by updating the matrix. Stream and HANC switches write a frame
// address before they enable anything, and leave the hardware alone when the frame has no address.
struct PixelFormat {
  ULONG word;
  ULONG outputFlags;
  ULONG inputFlags;
};
// Pixel-format word and control flags per memory format.
constexpr PixelFormat kPixelFormats[QUILL_MEMORY_FORMAT_COUNT] = {
    {0xE09AF08B, 0xE000, 0xE000},  // 0 ARGB
    {0, 0, 0},                     // 1
    {0x60000382, 0, 0},            // 2
    {0x64000C50, 0, 0},            // 3 V210
    {0, 0, 0},                     // 4
    {0xB402E850, 0x6000, 0x6000},  // 5 DPX
    {0xE0F74650, 0xE000, 0xE000},  // 6 ARGB_PC
    {0xB402E850, 0x6100, 0x6100},  // 7 CINEON
    {0x60000C50, 0, 0},            // 8 2VUY
    {0xA002E850, 0x6000, 0xE000},  // 9 BGR
};

// The outputs share one control register, while an input has its own, found from the channel
// number. A channel that is not an output is treated as an input, so callers check the kind first.
ULONG ControlRegister(ULONG channel) {
  return QuillIsOutput(channel) ? QREG_OUTPUT_CONTROL : QuillInputRegister(channel, QREG_INPUT_CONTROL);
}
ULONG PixelFormatRegister(ULONG channel) {
  return QuillIsOutput(channel) ? QREG_OUTPUT_PIXEL_FORMAT
                                : QuillInputRegister(channel, QREG_INPUT_PIXEL_FORMAT);
}

void WritePixelFormat(PQUILL_CARD card, ULONG channel, ULONG format) {
  // A format outside the table is written as zeros, like entries 1 and 4. QuillDecodePixelFormat
  // reads that word back as ARGB.
  const PixelFormat f = format < QUILL_MEMORY_FORMAT_COUNT ? kPixelFormats[format] : PixelFormat{0, 0, 0};
  QuillWrite(card, PixelFormatRegister(channel), f.word);
  QuillModify(card, ControlRegister(channel), QCTRL_FORMAT_FLAGS,
              QuillIsOutput(channel) ? f.outputFlags : f.inputFlags);
}

ULONG UpdateOf(PQUILL_CARD card, ULONG channel) {
  return (QuillRead(card, ControlRegister(channel)) & QCTRL_FIELD_UPDATE) ? UPD_FMT_FIELD : UPD_FMT_FRAME;
}

// Tells whether a 1280-pixel mode is stored as V210. Both apply functions then use a fixed line
// length in place of the computed one and set QCTRL_WIDE_V210 to match.
bool WideV210(ULONG mode, ULONG format) {
  return mode < QUILL_MODE_COUNT && kQuillTiming[mode][0] == 1280 && format == MEM_FMT_V210;
}

// Re-lays a channel's frame store after a format change: with the channel
// that took it over when there is one.
void Relay(PQUILL_CARD card, ULONG channel) {
  // The channel must exist; the callers have checked it.
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  // When another channel has taken this one over, the layout is done with that owner's engine and
  // its linked channel, not with this channel's own.
  if (ch->linkingChannel != QUILL_NO_CHANNEL) {
    PQUILL_CHANNEL owner = &card->Context->channel[ch->linkingChannel];
    quill_setup_processing_block(card, owner->engine, ULONG(ch->linkingChannel), owner->linkedChannel);
  } else {
    quill_setup_processing_block(card, ch->engine, channel, ch->linkedChannel);
  }
}

}  // namespace

ULONG QuillPixelFormatWord(ULONG memoryFormat) {
  return memoryFormat < QUILL_MEMORY_FORMAT_COUNT ? kPixelFormats[memoryFormat].word : 0;
}

// Recovers the memory format from the register word. DPX and CINEON have the same word and are
// told apart by control bit 8, which kPixelFormats sets for CINEON only. Any unknown word, zero
// included, counts as ARGB.
ULONG QuillDecodePixelFormat(ULONG word, ULONG control) {
  switch (word) {
    case 0x60000382:
      return MEM_FMT_LS8;
    case 0x60000C50:
      return MEM_FMT_2VUY;
    case 0x64000C50:
      return MEM_FMT_V210;
    case 0xA002E850:
      return MEM_FMT_BGR;
    case 0xB402E850:
      return (control & (1u << 8)) ? MEM_FMT_CINEON : MEM_FMT_DPX;
    case 0xE0F74650:
      return MEM_FMT_ARGB_PC;
    default:
      return MEM_FMT_ARGB;
  }
}

// Reads the format from the registers the outputs share, so it is the same for each output
// channel.
ULONG QuillOutputMemoryFormat(PQUILL_CARD card, ULONG channel) {
  if (!QuillIsOutput(channel)) return MEM_FMT_NONE;
  return QuillDecodePixelFormat(QuillRead(card, QREG_OUTPUT_PIXEL_FORMAT),
                                QuillRead(card, QREG_OUTPUT_CONTROL));
}

ULONG QuillInputMemoryFormat(PQUILL_CARD card, ULONG channel) {
  if (!QuillIsInput(channel)) return MEM_FMT_NONE;
  return QuillDecodePixelFormat(QuillRead(card, QuillInputRegister(channel, QREG_INPUT_PIXEL_FORMAT)),
                                QuillRead(card, QuillInputRegister(channel, QREG_INPUT_CONTROL)));
}

// Turns a timing row into the four raster words. An unknown mode or target returns before any
// register is written. Both outputs share one raster and both scalers another, so the last mode
// programmed holds for the pair.
void QuillProgramRaster(PQUILL_CARD card, ULONG mode, ULONG target) {
  const ULONG* t = QuillTimingRow(card, mode);
  if (!t) return;
  ULONG base;
  if (target == QTARGET_OUTPUT_A || target == QTARGET_OUTPUT_B) {
    // Only output targets note the mode number in the card control register, in bits 8 to 15.
    QuillModify(card, QREG_CARD_CONTROL, 0xFF00, (mode & 0xFF) << 8);
    base = QREG_OUTPUT_RASTER;
  } else if (target == QTARGET_SCALER_0 || target == QTARGET_SCALER_1) {
    base = QREG_SCALER_RASTER;
  } else {
    return;
  }
  // Blanking pixels sit above active pixels, with scan and link flags added. Mode 7 has 830 and
  // 1920, progressive, which gives 0x833E4780.
  ULONG w0 = (t[1] & 0x1FFF) << 16 | (t[0] & 0x1FFF);
  if (t[3]) w0 |= 1u << 30;
  if (t[4]) w0 |= 1u << 31;
  if (mode != 0 && mode != 1) w0 |= 0x4000;
  if (t[6]) w0 |= 0x8000;
  const ULONG w1 = (t[10] & 0x1FFF) << 16 | (t[8] & 0x1FFF) | t[11] | t[9];
  // Word 2 is merged with its present content because bits 26, 28 and 29 carry the key and signal
  // colour settings. Bits 0 to 12 and 14 to 22 are cleared for the new line value, flags and frame
  // rate; mode 7 puts 0x00180004 there.
  ULONG w2 =
      (QuillRead(card, base + 8) & ~(0x1FFFu | 0x7FC000u)) | (t[7] & 0x7F) << 16 | (t[12] & 0x1FFF) | t[13];
  if (t[5] || mode == 1)
    w2 |= 1u << 23;
  else
    w2 &= ~(1u << 23);
  const ULONG w3 = (t[14] & 0x1FFF) | t[15];
  QuillWrite(card, base, w0);
  QuillWrite(card, base + 4, w1);
  QuillWrite(card, base + 8, w2);
  QuillWrite(card, base + 12, w3);
}

// Finds the mode by comparing the raster registers with the timing rows, the reverse of
// QuillProgramRaster. Returns VID_INVALID when no row fits.
ULONG QuillGetVideoOutputRaster(PQUILL_CARD card) {
  if (!card || !card->Context) return VID_INVALID;
  const ULONG w0 = QuillRead(card, QREG_OUTPUT_RASTER);
  const ULONG w2 = QuillRead(card, QREG_OUTPUT_RASTER + 8);
  const ULONG progressive = w0 >> 31, segmented = (w0 >> 30) & 1, active = w0 & 0x1FFF,
              blanking = (w0 >> 16) & 0x1FFF;
  const ULONG fractional = (w2 >> 23) & 1, fps = (w2 >> 16) & 0x7F;
  QuillTrace(QTRACE, "[%s] Progressive %d Active Pixels %d Pixel in blanking %d \n", "GetVideoOutputRaster",
             progressive, active, blanking);
  QuillTrace(QTRACE, "[%s] Active Lines %d div_1001_clock %d \n", "GetVideoOutputRaster",
             QuillRead(card, QREG_OUTPUT_RASTER + 4) & 0x1FFF, fractional);
  ULONG mode = VID_INVALID;
  // The first matching row wins, so rows must differ in at least one compared column. Modes 8 and
  // 23 differ only in the segmented flag.
  for (ULONG m = 0; m < QUILL_MODE_COUNT; ++m) {
    const ULONG* t = card->Context->timing[m];
    // Segmented frames (word 0 bit 30) are told apart from interlaced ones.
    if (t[0] == active && t[1] == blanking && t[4] == progressive && t[5] == fractional && t[7] == fps &&
        t[3] == segmented) {
      mode = m;
      break;
    }
  }
  QuillTrace(QTRACE, "[%s] video mode %d \n", "GetVideoOutputRaster", mode);
  return mode;
}

// Brings the line length, the channel record and the frame store into line with the output
// registers. Call it after a change to the pixel format, update bit or raster, since it takes its
// values from there.
void QuillApplyOutputFormat(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch || !QuillIsOutput(channel)) return;
  const ULONG format = QuillOutputMemoryFormat(card, channel);
  const ULONG update = UpdateOf(card, channel);
  const ULONG mode = QuillGetVideoOutputRaster(card);
  QUILL_FRAME_GEOMETRY g;
  fill_video_frame_info(mode, format, update, &g);
  const bool wide = WideV210(mode, format);
  QuillWrite(card, QREG_OUTPUT_LINE_BYTES, wide ? QLINE_BYTES_WIDE_V210 : g.lineBytes);
  // Written for both cases, so that leaving a wide V210 mode clears the bit again.
  QuillSetBits(card, QREG_OUTPUT_CONTROL, QCTRL_WIDE_V210, wide);
  ch->lineBytes = wide ? QLINE_BYTES_WIDE_V210 : g.lineBytes;
  ch->updateFormat = update;
  ch->memoryFormat = format;
  ch->videoMode = mode;
  ch->lines = g.lines;
  Relay(card, channel);
}

// Does the same for an input, but takes the mode from the channel record, where detection left it.
// Without a signal the output's mode stands in for the geometry.
void QuillApplyInputFormat(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch || !QuillIsInput(channel)) return;
  const ULONG control = QuillInputRegister(channel, QREG_INPUT_CONTROL);
  const ULONG format = QuillInputMemoryFormat(card, channel);
  const ULONG update = UpdateOf(card, channel);
  const ULONG mode = ch->videoMode == VID_INVALID ? QuillGetVideoOutputRaster(card) : ch->videoMode;
  QUILL_FRAME_GEOMETRY g;
  fill_video_frame_info(mode, format, update, &g);
  const bool wide = WideV210(mode, format);
  // If the output's raster is not recognised either, the line length already in the register is
  // kept rather than overwritten with zero.
  if (mode < QUILL_MODE_COUNT) {
    QuillWrite(card, QuillInputRegister(channel, QREG_INPUT_LINE_BYTES),
               wide ? QLINE_BYTES_WIDE_V210 : g.lineBytes);
    QuillSetBits(card, control, QCTRL_WIDE_V210, wide);
  }
  // An unknown mode is not progressive by QuillIsProgressiveMode and so sets the interlaced bit.
  QuillSetBits(card, control, QCTRL_INTERLACED, !QuillIsProgressiveMode(mode));
  // The record keeps the detected mode (VID_INVALID without a signal); the
  // frame store falls back to the output's mode itself.
  ch->lineBytes = wide ? QLINE_BYTES_WIDE_V210 : g.lineBytes;
  ch->lines = g.lines;
  ch->memoryFormat = format;
  ch->updateFormat = update;
  // The flag is taken and cleared before the layout, and the matrix is updated last, when the
  // record already holds the new format.
  const bool detected = ch->formatPending != 0;
  ch->formatPending = 0;
  Relay(card, channel);
  // A newly detected mode may need the other matrix (SD or HD).
  if (detected) UpdateColorMatrix(card, channel);
}

void QuillSetBlackGenerator(PQUILL_CARD card, ULONG value) {
  QuillTrace(QTRACE, "[%s] Value %d\n", "Quill_SetBlackGenerator", value);
  // Zero sets the bit and any other value clears it, the same sense as the on argument of
  // SetVideoOutputEnable.
  QuillSetBits(card, QREG_OUTPUT_CONTROL, QCTRL_STREAM, value == 0);
}

namespace {

// --- Outputs ---

ULONG SetVideoOutputMemoryFormat(PQUILL_CARD card, ULONG* format, ULONG channel) {
  if (!format || !QuillChannel(card, channel) || !QuillIsOutput(channel)) return QUILL_CARD_FRAME_CAPACITY;
  // The format has to be in the register before QuillApplyOutputFormat runs, as that decodes it
  // from there. The matrix comes last, after the record has been refreshed.
  WritePixelFormat(card, channel, *format);
  QuillApplyOutputFormat(card, channel);
  UpdateColorMatrix(card, channel);
  return QUILL_CARD_FRAME_CAPACITY;
}

ULONG GetVideoOutputMemoryFormat(PQUILL_CARD card, ULONG channel) {
  return QuillChannel(card, channel) ? QuillOutputMemoryFormat(card, channel) : MEM_FMT_NONE;
}

// Any value other than UPD_FMT_FIELD selects frame updates. The frame geometry is then worked out
// again, since a field has half the lines.
ULONG SetVideoOutputUpdateFormat(PQUILL_CARD card, ULONG* update, ULONG channel) {
  if (!update || !QuillChannel(card, channel) || !QuillIsOutput(channel)) return QUILL_CARD_FRAME_CAPACITY;
  QuillSetBits(card, QREG_OUTPUT_CONTROL, QCTRL_FIELD_UPDATE, *update == UPD_FMT_FIELD);
  QuillApplyOutputFormat(card, channel);
  return QUILL_CARD_FRAME_CAPACITY;
}

ULONG GetVideoOutputUpdateFormat(PQUILL_CARD card, ULONG channel) {
  if (!QuillChannel(card, channel) || !QuillIsOutput(channel)) return UPD_FMT_NONE;
  return UpdateOf(card, channel);
}

// Sets the mode of output A or B (channels 0 and 1) or of a scaler (channels 16 to 19, targets 128
// to 131). The result is the frame capacity in each case, refusals included, so it does not report
// success.
ULONG SetVideoOutputMode(PQUILL_CARD card, ULONG* modePtr, ULONG channel) {
  if (!modePtr || !card || !card->Context) return QUILL_CARD_FRAME_CAPACITY;
  const ULONG mode = *modePtr;
  ULONG target;
  if (channel == 0)
    target = QTARGET_OUTPUT_A;
  else if (channel == 1)
    target = 258;
  else if (channel >= 16 && channel <= 19)
    target = 128 + (channel - 16);
  else
    return QUILL_CARD_FRAME_CAPACITY;
  // Checked before anything is recorded, so a refused mode leaves both the records and the raster
  // as they were.
  if (mode >= QUILL_MODE_COUNT) {
    QuillTrace(QTRACE, "[%s] Error Video Mode %d cannot be set\n", "Quill_SetVideoOutputMode", mode);
    return QUILL_CARD_FRAME_CAPACITY;
  }
  if (PQUILL_CHANNEL ch = QuillChannel(card, channel)) ch->videoMode = mode;
  // The channel was limited to 16 to 19 above, so the index stays within 0 to 3.
  if (channel >= 16) card->Context->scaler[channel - 16].outputMode = mode;
  QuillTrace(QTRACE, "[%s] Video Mode %d\n", "Quill_SetVideoOutputMode", mode);
  QuillProgramRaster(card, mode, target);
  // Output B has no raster or control register of its own: its mode is
  // recorded only, and output A's control bits stay as they are.
  if (channel == 0) {
    // Runs after the raster has been written, because it finds the mode by reading the raster
    // back. It runs again below, once the interlaced and NTSC bits are in place.
    QuillApplyOutputFormat(card, channel);
    // Segmented modes get the interlaced bit as well, since they do not count as progressive.
    QuillSetBits(card, QREG_OUTPUT_CONTROL, QCTRL_INTERLACED, !QuillIsProgressiveMode(mode));
    QuillSetBits(card, QREG_OUTPUT_CONTROL, QCTRL_NTSC, mode == VID_FMT_486I_5994);
    QuillApplyOutputFormat(card, channel);
    // The matrix depends on the mode (SD or HD) as on the format.
    UpdateColorMatrix(card, channel);
  }
  return QUILL_CARD_FRAME_CAPACITY;
}

ULONG GetVideoOutputRaster(PQUILL_CARD card) { return QuillGetVideoOutputRaster(card); }

void SetVideoOutStream(PQUILL_CARD card, ULONG bufferId, ULONG, ULONG channel) {
  if (!QuillChannel(card, channel) || !QuillIsOutput(channel)) return;
  // The unnamed argument is ignored; channel and buffer alone determine the address.
  const ULONG address = quill_get_card_address(card, channel, bufferId, 0);
  if (address == QUILL_NO_CARD_ADDRESS) return;  // no such frame: keep showing the current one
  QuillTrace(QTRACE, "[%s:%d] Address %8x\n", "SetVideoOutStream", channel, address);
  QuillWrite(card, QREG_OUTPUT_FRAME, address);
}

void SetVideoOutputHANCControl(PQUILL_CARD card, ULONG channel, ULONG on, ULONG bufferId) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch || !QuillIsOutput(channel)) return;
  // Switching off when already off changes nothing, neither the register nor the buffer word.
  if (!on && !ch->outputHancOn) return;
  if (on) {
    const ULONG address = quill_get_card_address(card, channel, bufferId, QUILL_DATA_HANC);
    if (address == QUILL_NO_CARD_ADDRESS) return;
    // The address goes in before the enable bit, so HANC output does not start on an old buffer.
    QuillWrite(card, QREG_OUTPUT_HANC, address);
    QuillModify(card, QREG_OUTPUT_CONTROL, 0, QCTRL_HANC);
  } else {
    // Switching off clears QCTRL_HANC_LOW, a different mask from the one set when switching on.
    QuillModify(card, QREG_OUTPUT_CONTROL, QCTRL_HANC_LOW, 0);
  }
  card->Context->bufferWords[0] = 0xFFFFFFFF;
  ch->outputHancOn = on ? 1 : 0;
}

void SetVideoOutputEnable(PQUILL_CARD card, ULONG on, ULONG) {
  if (!card || !card->Context) return;
  // The bit has the opposite sense to the argument: it is set to stop the output picture. The
  // inputs use the same mask with the direct sense.
  QuillSetBits(card, QREG_OUTPUT_CONTROL, QCTRL_STREAM, !on);
}

// Reads back what the setter writes: the black generator bit.
ULONG GetVideoOutputEnable(PQUILL_CARD card, ULONG) {
  if (!card || !card->Context) return 0;
  return (QuillRead(card, QREG_OUTPUT_CONTROL) & QCTRL_STREAM) ? 0 : 1;
}

// Bit 26 turns the key on and bit 28 selects its V4444 form. Mode 1 sets both, mode 0 sets bit 26
// and clears bit 28, and other values are ignored. Either accepted mode therefore also switches
// the key on.
void SetVideoOutputKeyV4444(PQUILL_CARD card, ULONG mode) {
  if (!card || !card->Context) return;
  const ULONG reg = QREG_OUTPUT_RASTER + 8;
  if (mode == 1)
    QuillModify(card, reg, 0, 1u << 26 | 1u << 28);
  else if (mode == 0)
    QuillModify(card, reg, 1u << 28, 1u << 26);
}

ULONG GetVideoOutputKeyOn(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  return (QuillRead(card, QREG_OUTPUT_RASTER + 8) & (1u << 26 | 1u << 28)) ? 1 : 0;
}

// Has three answers: 2 with the key off, otherwise 1 or 0 for bit 28.
ULONG GetVideoOutputKeyV4444(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  if (!GetVideoOutputKeyOn(card)) return 2;
  return (QuillRead(card, QREG_OUTPUT_RASTER + 8) >> 28) & 1;
}

// With the key on, port B carries playback B beside the picture on port A; with it off, both ports
// carry playback A.
void SetVideoOutputKeyOn(PQUILL_CARD card, ULONG on) {
  if (!card || !card->Context) return;
  if (on) {
    Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_OUTPUT_A);
    Quill_SetMR2(card, QUILL_XP_PLAYBACK_B, QUILL_DEST_OUTPUT_B);
    // Switching on starts in mode 0. A caller who wants the V4444 form must select it afterwards,
    // as this call clears bit 28.
    SetVideoOutputKeyV4444(card, 0);
  } else {
    Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_OUTPUT_A);
    Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_OUTPUT_B);
    QuillModify(card, QREG_OUTPUT_RASTER + 8, 1u << 26 | 1u << 28, 0);
  }
  // The record and raster bit 29 are reset together, as SetSignalColorSpace keeps them in step,
  // and the matrix is then updated for the new state.
  card->Context->channel[0].signalColorSpace = 0;
  QuillModify(card, QREG_OUTPUT_RASTER + 8, 1u << 29, 0);
  UpdateColorMatrix(card, 0);
}

void SetVideoOutputBypassRelay(PQUILL_CARD card, ULONG relay, ULONG on) {
  if (!card || !card->Context) return;
  ULONG reg;
  if (relay == QUILL_RELAY_A)
    reg = QREG_OUTPUT_PORT_A;
  else if (relay == QUILL_RELAY_B)
    reg = QREG_OUTPUT_PORT_B;
  else
    return;
  // The bit is inverted: on clears bit 9 of the port register and off sets it.
  QuillSetBits(card, reg, 1u << 9, !on);
}

// One setter and one getter serve the output and the input flips. A flip is
// kept for a channel whose memory format is of the RGB class.
bool FlipAllowed(ULONG format) {
  // Leaves out formats 1, 2, 3 and 8, among them V210 and 2VUY.
  return format == 0 || format == 4 || format == 5 || format == 6 || format == 7 || format == 9;
}
void SetVerticalFlip(PQUILL_CARD card, ULONG value, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return;
  const ULONG format =
      QuillIsOutput(channel) ? QuillOutputMemoryFormat(card, channel) : QuillInputMemoryFormat(card, channel);
  // The test uses the format in the registers at this moment, so the memory format has to be set
  // before the flip. A refused value leaves the earlier flip in place.
  if (FlipAllowed(format)) ch->verticalFlip = value;
}
ULONG GetVerticalFlip(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  return ch ? ch->verticalFlip : 0;
}

void SetScaledRGB(PQUILL_CARD card, ULONG value, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return;
  // Stored first, then the matrix is updated for the changed channel.
  ch->scaledRgb = value;
  UpdateColorMatrix(card, channel);
}
ULONG GetScaledRGB(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  return ch ? ch->scaledRgb : 0;
}

// Records any value, but only 0x400000 sets bit 29 in the hardware. For an output that bit is in
// raster word 2, for an input in its detection register, with channel 3 one stride further on.
void SetSignalColorSpace(PQUILL_CARD card, ULONG channel, ULONG value) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return;
  ch->signalColorSpace = value;
  const ULONG reg = QuillIsOutput(channel) ? QREG_OUTPUT_RASTER + 8
                                           : QREG_DETECTION_2 + (channel == 3 ? QREG_DETECTION_STRIDE : 0);
  QuillSetBits(card, reg, 1u << 29, value == 0x400000);
  UpdateColorMatrix(card, channel);
}
ULONG GetSignalColorSpace(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  return ch ? ch->signalColorSpace : 0;
}

// --- Inputs ---

ULONG SetVideoInputMemoryFormat(PQUILL_CARD card, ULONG* format, ULONG channel) {
  if (!format || !QuillChannel(card, channel) || !QuillIsInput(channel)) return QUILL_CARD_FRAME_CAPACITY;
  // Same order as for outputs: register, geometry and record, then matrix.
  WritePixelFormat(card, channel, *format);
  QuillApplyInputFormat(card, channel);
  UpdateColorMatrix(card, channel);
  return QUILL_CARD_FRAME_CAPACITY;
}

ULONG GetVideoInputMemoryFormat(PQUILL_CARD card, ULONG channel) {
  return QuillChannel(card, channel) ? QuillInputMemoryFormat(card, channel) : MEM_FMT_NONE;
}

ULONG SetVideoInputUpdateFormat(PQUILL_CARD card, ULONG* update, ULONG channel) {
  if (!update || !QuillChannel(card, channel) || !QuillIsInput(channel)) return QUILL_CARD_FRAME_CAPACITY;
  // The update bit is written first because QuillApplyInputFormat reads it back to choose between
  // field and frame geometry.
  QuillSetBits(card, QuillInputRegister(channel, QREG_INPUT_CONTROL), QCTRL_FIELD_UPDATE,
               *update == UPD_FMT_FIELD);
  QuillApplyInputFormat(card, channel);
  return QUILL_CARD_FRAME_CAPACITY;
}

ULONG GetVideoInputUpdateFormat(PQUILL_CARD card, ULONG channel) {
  if (!QuillChannel(card, channel) || !QuillIsInput(channel)) return UPD_FMT_NONE;
  return UpdateOf(card, channel);
}

// Starts capture into a frame or stops it. While the stream is on, calling it again with on set
// moves capture to another frame. Stopping a stream that is not running does nothing.
void SetVideoInputStream(PQUILL_CARD card, ULONG frameId, ULONG on, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch || !QuillIsInput(channel)) return;
  if (!on && !ch->inputStreamOn) return;
  if (on) {
    const ULONG address = quill_get_card_address(card, channel, frameId, 0);
    if (address == QUILL_NO_CARD_ADDRESS) return;  // no such frame: capture nowhere else
    // The address is limited to its low 30 bits for the input register and is written before the
    // stream bit, so capture does not start at the previous frame.
    QuillWrite(card, QuillInputRegister(channel, QREG_INPUT_FRAME), address & 0x3FFFFFFF);
    QuillTrace(QTRACE, "[%s:%d %s] Address %8x\n", "SetVideoInputStream", channel, "On", address);
  }
  QuillSetBits(card, QuillInputRegister(channel, QREG_INPUT_CONTROL), QCTRL_STREAM, on != 0);
  ch->inputStreamOn = on ? 1 : 0;
}

void SetVideoInputHANCControl(PQUILL_CARD card, ULONG channel, ULONG on, ULONG frameId) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch || !QuillIsInput(channel)) return;
  // With field updates only even frame ids have an effect. The test comes before the on argument
  // is looked at, so an odd id does not switch HANC off either.
  if (ch->updateFormat == UPD_FMT_FIELD && (frameId & 1)) return;
  if (on) {
    const ULONG address = quill_get_card_address(card, channel, frameId, QUILL_DATA_HANC);
    if (address == QUILL_NO_CARD_ADDRESS) return;
    QuillWrite(card, QuillInputRegister(channel, QREG_INPUT_HANC), address & 0x3FFFFFFF);
    QuillTrace(QTRACE, "[%s:%d] Address %8x %s\n", "SetVideoInputHANCControl", channel, address, "On");
  }
  // Unlike the stream switch, off is written even when HANC was already off.
  QuillSetBits(card, QuillInputRegister(channel, QREG_INPUT_CONTROL), QCTRL_HANC, on != 0);
  ch->inputHancOn = on ? 1 : 0;
}

ULONG GetVideoInputStreamOn(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  // Returns the bit in its place and not 1, so test it for nonzero. It takes no channel and reads
  // QREG_INPUT_CONTROL without a channel offset.
  return QuillRead(card, QREG_INPUT_CONTROL) & QCTRL_STREAM;
}

}  // namespace

// Sets the video slots and leaves other members as they are. The four flip slots share one getter
// and one setter, which tell outputs from inputs by the channel number.
void FillVideoOperations(CardOperationsTable* ops) {
  ops->SetVideoOutStream = SetVideoOutStream;
  ops->SetVideoInputStream = SetVideoInputStream;
  ops->GetVideoInputStreamOn = GetVideoInputStreamOn;
  ops->SetScaledRGB = SetScaledRGB;
  ops->GetScaledRGB = GetScaledRGB;
  ops->GetVideoOutputKeyV4444 = GetVideoOutputKeyV4444;
  ops->SetVideoOutputKeyV4444 = SetVideoOutputKeyV4444;
  ops->GetVideoOutputKeyOn = GetVideoOutputKeyOn;
  ops->SetVideoOutputKeyOn = SetVideoOutputKeyOn;
  ops->SetVideoOutputEnable = SetVideoOutputEnable;
  ops->GetVideoOutputEnable = GetVideoOutputEnable;
  ops->GetVideoInputVerticalFlip = GetVerticalFlip;
  ops->SetVideoInputVerticalFlip = SetVerticalFlip;
  ops->GetVideoOutputVerticalFlip = GetVerticalFlip;
  ops->SetVideoOutputVerticalFlip = SetVerticalFlip;
  ops->SetVideoInputMemoryFormat = SetVideoInputMemoryFormat;
  ops->GetVideoInputMemoryFormat = GetVideoInputMemoryFormat;
  ops->SetVideoOutputMemoryFormat = SetVideoOutputMemoryFormat;
  ops->GetVideoOutputMemoryFormat = GetVideoOutputMemoryFormat;
  ops->SetVideoOutputMode = SetVideoOutputMode;
  ops->GetVideoOutputRaster = GetVideoOutputRaster;
  ops->SetVideoInputUpdateFormat = SetVideoInputUpdateFormat;
  ops->GetVideoInputUpdateFormat = GetVideoInputUpdateFormat;
  ops->SetVideoOutputUpdateFormat = SetVideoOutputUpdateFormat;
  ops->GetVideoOutputUpdateFormat = GetVideoOutputUpdateFormat;
  ops->SetVideoOutputHANCControl = SetVideoOutputHANCControl;
  ops->SetVideoOutputBypassRelay = SetVideoOutputBypassRelay;
  ops->SetVideoInputHANCControl = SetVideoInputHANCControl;
  ops->GetSignalColorSpace = GetSignalColorSpace;
  ops->SetSignalColorSpace = SetSignalColorSpace;
}
