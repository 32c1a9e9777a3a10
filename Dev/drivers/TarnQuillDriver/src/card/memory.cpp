// Frame stores in card memory, card addresses and the two DMA engines.
#include "QuillPrivate.h"

namespace {

// Divides card memory into frame stores, translates channel and buffer id into card addresses, and
// starts DMA transfers. QuillInitRegions has to run first; quill_setup_processing_block then fixes
// a channel's stride and frame count, which quill_get_card_address and quill_slot_bytes rely on.
// Linking two channels chains their regions into one store with continuous ids. The DMA functions
// record busy or pending state in the card context before writing the engine registers.
constexpr ULONG RoundUp(ULONG value, ULONG unit) { return (value + unit - 1) / unit * unit; }

// Initial regions: bank, base, size per channel.
constexpr ULONG kRegions[QUILL_CHANNELS][3] = {
    {QUILL_BANK_A, 0x4000000, 0x4000000},
    {QUILL_BANK_B, 0, 0x4000000},
    {QUILL_BANK_A, 0x40000, 0x4000000 - 0x40000},
    {QUILL_BANK_B, 0x4000000, 0x4000000},
};

// Frame bytes of a channel's size format.
ULONG SizeFormatBytes(PQUILL_CARD card, ULONG engine, ULONG channel, LONG linked) {
  PQuillCardContext c = card->Context;
  const QUILL_CHANNEL& ch = c->channel[channel];
  ULONG mode = ch.videoMode;
  ULONG format = ch.memoryFormat;
  const ULONG update = ch.updateFormat;
  if (ch.direction == 0) format = MEM_FMT_ARGB_PC;  // outputs: 4 bytes a pixel
  // An unlinked input without a signal is sized by channel 0's mode, so its store can be laid out
  // before a signal arrives.
  if (ch.direction == 1 && linked == QUILL_NO_CHANNEL && mode == VID_INVALID) mode = c->channel[0].videoMode;
  QUILL_FRAME_GEOMETRY own;
  fill_video_frame_info(mode, format, update, &own);
  if (linked != QUILL_NO_CHANNEL) {
    const QUILL_CHANNEL& other = c->channel[linked];
    QUILL_FRAME_GEOMETRY theirs;
    fill_video_frame_info(other.videoMode, engine != 0 ? other.memoryFormat : MEM_FMT_ARGB_PC,
                          other.updateFormat, &theirs);
    // The larger buffer decides the size, because one stride has to serve the frames of both
    // channels.
    if (theirs.bufferBytes > own.bufferBytes) return theirs.frameBytes;
  }
  return own.frameBytes;
}

}  // namespace

void QuillInitRegions(PQuillCardContext context) {
  for (ULONG i = 0; i < QUILL_CHANNELS; ++i) {
    context->region[i] = {kRegions[i][0], kRegions[i][1], kRegions[i][2], 0, 0, nullptr, nullptr};
  }
}

// Lays out the store of a channel, optionally joined with the region of a linked one, and returns
// the number of buffer ids, or 0 on failure. In field mode each id is a field, so a slot counts
// twice.
ULONG quill_setup_processing_block(PQUILL_CARD card, ULONG engine, ULONG channel, LONG linked) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return 0;
  // A negative, unknown or self-referring link is refused before any state changes.
  if (linked != QUILL_NO_CHANNEL &&
      (linked < 0 || !QuillChannel(card, ULONG(linked)) || ULONG(linked) == channel))
    return 0;
  PQuillCardContext c = card->Context;
  const ULONG update = ch->updateFormat;
  ch->engine = engine;
  const ULONG frameBytes = SizeFormatBytes(card, engine, channel, linked);
  // Only the engine field has been updated at this point; the former layout remains in place.
  if (frameBytes == 0) {
    QuillTrace(QTRACE, "[%s:%d] Error frame size 0, vid_fmt=%d,memfmt=%d\n", "quill_setup_processing_block",
               channel, ch->videoMode, ch->memoryFormat);
    return 0;
  }
  const bool field = update == UPD_FMT_FIELD;
  ch->frameBytes = RoundUp(frameBytes, 0x1000);
  // A slot is the HANC area followed by one frame or two fields, rounded up to 256 KB. Rounding
  // the frame to 4 KB first also puts the second field at a page multiple from the first.
  ch->slotStride = RoundUp((field ? 2 * ch->frameBytes : ch->frameBytes) + QUILL_HANC_AREA_BYTES, 0x40000);

  PQUILL_MEMORY_REGION region = &c->region[channel];
  ch->region = region;
  // Both neighbours must drop their pointers before this region clears its own; otherwise an old
  // chain would still lead into a region that is being laid out anew.
  if (region->previous) region->previous->next = nullptr;
  if (region->next) region->next->previous = nullptr;
  region->next = nullptr;
  region->previous = nullptr;

  // Only whole slots count: a stride of 0x800000 gives 8 in a 0x4000000 region but 7 in 0x3FC0000,
  // hence 16 and 14 ids in field mode.
  ULONG count = region->size / ch->slotStride;
  if (field) count *= 2;
  region->firstFrame = 0;
  region->endFrame = count;
  ch->frameCount = count;
  ch->linkedChannel = linked;
  ch->linkingChannel = QUILL_NO_CHANNEL;

  if (linked != QUILL_NO_CHANNEL) {
    PQUILL_CHANNEL other = &c->channel[linked];
    PQUILL_MEMORY_REGION second = &c->region[linked];
    if (second->previous) second->previous->next = nullptr;
    if (second->next) second->next->previous = nullptr;
    other->linkingChannel = LONG(channel);
    ULONG more = second->size / ch->slotStride;
    if (field) more *= 2;
    // Ids continue from the first region. With 8 and 7 frames the second holds 8 to 14, and
    // endFrame, which is exclusive, is 15.
    second->firstFrame = count;
    second->endFrame = count + more;
    second->next = nullptr;
    region->next = second;
    second->previous = region;
    ch->frameCount += more;
    // The linked channel gets the owner's engine, stride and count, and its region pointer goes to
    // the head of the chain, so an id finds the same slot through either channel.
    other->engine = ch->engine;
    other->region = region;
    other->slotStride = ch->slotStride;
    other->frameCount = ch->frameCount;
    other->linkedChannel = QUILL_NO_CHANNEL;
  }
  QuillTrace(QTRACE,
             "[%s] channel %d engine %d play %d no frames %d framesize %x video frame size %x Next %p\n",
             "quill_setup_processing_block", channel, engine, ch->direction == 0, ch->frameCount,
             ch->slotStride, ch->frameBytes, region->next);
  return ch->frameCount;
}

// Returns QUILL_NO_CARD_ADDRESS for an unknown channel, a store not yet laid out, or an id outside
// it; callers must test for that value before starting a transfer.
ULONG quill_get_card_address(PQUILL_CARD card, ULONG channel, ULONG bufferId, ULONG kind) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch || !ch->region || bufferId >= ch->frameCount || ch->slotStride == 0) return QUILL_NO_CARD_ADDRESS;
  PQUILL_MEMORY_REGION region = ch->region;
  while (region && !(region->firstFrame <= bufferId && bufferId < region->endFrame)) region = region->next;
  if (!region) return QUILL_NO_CARD_ADDRESS;
  // Offsets in the region, checked against its size: an id the region's
  // layout does not hold (a store laid out for another format, update or
  // link) gets no address rather than one outside the region.
  LONGLONG offset;
  const bool field = ch->updateFormat == UPD_FMT_FIELD;
  if (!field) {
    offset = (LONGLONG(bufferId) - region->firstFrame) * ch->slotStride;
  } else {
    // Two fields share a slot and its HANC area.
    if ((bufferId & 1) && kind == QUILL_DATA_HANC) return QUILL_NO_CARD_ADDRESS;
    // Two ids share a slot, so the even id times half the stride gives the slot start. With stride
    // 0x800000 and firstFrame 0, id 5 starts from 4 * 0x400000 = 0x1000000, plus frameBytes for
    // the second field.
    offset = (LONGLONG(bufferId & ~1u) - region->firstFrame) * ch->slotStride / 2;
    if (bufferId & 1) offset += ch->frameBytes;
  }
  // The signed 64-bit offset lets a negative or oversized result be caught here instead of
  // wrapping. Video ends one frame after the HANC area; a HANC request needs only the area itself.
  const LONGLONG end = offset + QUILL_HANC_AREA_BYTES + (kind == QUILL_DATA_HANC ? 0 : ch->frameBytes);
  if (offset < 0 || end > LONGLONG(region->size)) return QUILL_NO_CARD_ADDRESS;
  const ULONG at = region->base + ULONG(offset);
  const ULONG address = (kind == QUILL_DATA_HANC ? at : at + QUILL_HANC_AREA_BYTES) | region->bankTag;
  QuillTrace(QTRACE, "[%s:%x] FrameId %d  %s Address %x ]\n", "quill_get_card_address", channel, bufferId,
             kind == QUILL_DATA_HANC ? "Hanc" : "Video", address);
  return address;
}

ULONG quill_slot_bytes(PQUILL_CARD card, ULONG channel, ULONG kind) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  // A stride no larger than the HANC area would make the subtraction below wrap or leave no room,
  // so it reports 0.
  if (!ch || !ch->region || ch->slotStride <= QUILL_HANC_AREA_BYTES) return 0;
  if (kind == QUILL_DATA_HANC) return QUILL_HANC_AREA_BYTES;
  // A frame, or one of the two fields a slot holds: the room the slot leaves
  // beside its HANC area (a channel that took over another's store keeps its
  // stride). Callers round their transfers up past the frame's own bytes, so
  // the bound is the slot, not the frame.
  const ULONG room = ch->slotStride - QUILL_HANC_AREA_BYTES;
  return ch->updateFormat == UPD_FMT_FIELD ? room / 2 : room;
}

ULONG Quill_GetDMAAddress(PQUILL_CARD card, ULONG channel, ULONG bufferId, ULONG bufferType, ULONG dataType,
                          ULONG direction, ULONG offset, PQUILL_FRAME_INFO info) {
  (void)bufferType;
  (void)direction;
  (void)offset;
  const ULONG address = quill_get_card_address(card, channel, bufferId, dataType);
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  // The geometry is filled in whenever the channel exists, even if the address was refused; for an
  // unknown channel it is all zeros.
  if (info) {
    *info = {};
    if (ch) *info = {0, ch->lineBytes, ch->lineBytes, ch->verticalFlip, ch->lines};
  }
  QuillTrace(QTRACE, "[%s] Channel %d BufferId %x:%s CardAddress %x \n", "Quill_GetDMAAddress", channel,
             bufferId, dataType == QUILL_DATA_HANC ? "Hanc" : "Video", address);
  return address;
}

void Quill_SGDMA(PQUILL_CARD card, ULONG direction, ULONG descriptorAddress, ULONG length) {
  PQuillCardContext c = card ? card->Context : nullptr;
  if (!c) return;
  const bool toHost = direction == QUILL_DMA_TO_HOST;
  QuillTrace(QTRACE, "[%s %s] HostAddress %x Length %x \n", "Quill_SGDMA", toHost ? "TX" : "RX",
             descriptorAddress, length);
  if (toHost) {
    // The busy flag goes up before the registers are written, so a completion that comes at once
    // finds it set. The control register is written last, when address and length are in place.
    c->transmitBusy = 1;
    QuillWrite(card, QREG_TX_ADDRESS, descriptorAddress | 0x40000000);
    QuillWrite(card, QREG_TX_LENGTH, length);
    QuillWrite(card, QREG_TX_ZERO, 0);
    QuillWrite(card, QREG_TX_CONTROL, 2);
  } else {
    c->receiveBusy = 1;
    QuillWrite(card, QREG_RX_ADDRESS, descriptorAddress | 0x40000000);
    QuillWrite(card, QREG_RX_LENGTH, length);
    QuillWrite(card, QREG_RX_HIGH, 0);
    QuillWrite(card, QREG_RX_CONTROL, 2);
  }
}

// Both directions go through the RX registers here, told apart by bit 16 of the control word, and
// QREG_RX_ADDRESS receives that word rather than an address. Only transfers to the card mark the
// receive engine busy.
void QuillLoadDescriptorTable(PQUILL_CARD card, ULONGLONG tableAddress, ULONG direction, ULONG length) {
  PQuillCardContext c = card ? card->Context : nullptr;
  if (!c) return;
  const bool toHost = direction == QUILL_DMA_TO_HOST;
  if (!toHost) c->receiveBusy = 1;
  const ULONG control = 1u << 30 | (toHost ? 1u << 16 : 0);
  QuillTrace(QTRACE, "HostAddress %x:%x CardAddress %x Length %d flag %d \n", ULONG(tableAddress >> 32),
             ULONG(tableAddress), control, length, direction);
  c->transfer.direction = direction;
  c->transfer.length = length;
  c->transfer.lengthCopy = length;
  c->transfer.control = control;
  c->transfer.pending = 1;
  ++c->transfer.transfers;
  QuillWrite(card, QREG_RX_ADDRESS, control);
  // The engine gets the length rounded up to 128 bytes, so 1000 becomes 1024, while the transfer
  // record keeps the exact length.
  QuillWrite(card, QREG_RX_LENGTH, RoundUp(length, 128));
  QuillWrite(card, QREG_RX_HIGH, ULONG(tableAddress >> 32));
  // The low half of the table address goes last, with bit 1 cleared and bit 0 set, after the high
  // half and length are in place.
  QuillWrite(card, QREG_RX_CONTROL, (ULONG(tableAddress) & ~2u) | 1u);
}

void QuillAbortDma(PQUILL_CARD card) {
  QuillResetDmaEngine(card, QUILL_DMA_TO_HOST, true);
  QuillResetDmaEngine(card, QUILL_DMA_TO_CARD, true);
}

namespace {

// The capacity is a constant for any card and does not depend on the formats or the current
// layout.
ULONG CalculateFramestoreFormats(PQUILL_CARD card) { return card ? QUILL_CARD_FRAME_CAPACITY : 0; }

ULONG SetCardVideoEngine(PQUILL_CARD card, ULONG channel, ULONG engine) {
  return quill_setup_processing_block(card, engine, channel, QUILL_NO_CHANNEL);
}

ULONG SetCardVideoEngineLinked(PQUILL_CARD card, ULONG channel, ULONG engine, ULONG, LONG linked) {
  return quill_setup_processing_block(card, engine, channel, linked);
}

// Only the channel that owns a joined store reports a link; its partner returns QUILL_NO_CHANNEL
// but the same total count. For an unknown channel frameCount is not written.
LONG GetLinkedChannel(PQUILL_CARD card, ULONG channel, ULONG* frameCount) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return QUILL_NO_CHANNEL;
  if (frameCount) *frameCount = ch->frameCount;
  return ch->linkedChannel;
}

}  // namespace

void FillMemoryOperations(CardOperationsTable* ops) {
  ops->CalculateFramestoreFormats = CalculateFramestoreFormats;
  ops->QuillLoadDescriptorTable = QuillLoadDescriptorTable;
  ops->SetCardVideoEngine = SetCardVideoEngine;
  ops->SetCardVideoEngineLinked = SetCardVideoEngineLinked;
  ops->GetLinkedChannel = GetLinkedChannel;
}
