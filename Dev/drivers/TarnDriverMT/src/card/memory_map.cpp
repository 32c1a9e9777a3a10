// The card memory map: frame slots and HANC buffers shared out among the
// channels, the frame geometry of a channel's format, and the card addresses
// of frames, HANC buffers and DMA transfers.
#include <cstring>

#include "CardPrivate.h"
#include "CardTables.h"

namespace {

const ULONG* MemoryMapOf(PTARN_CARD card) {
  const CardCodeRow* row = FindCardCode(card->cardCode);
  return row && row->loader == CardLoader::Tolv ? kTolvMemoryMap : kMirenMemoryMap;
}

bool HasChannel(PTARN_CARD_PRIVATE p, ULONG channel) {
  switch (channel) {
    case 0:
      return p->outputChannels >= 1;
    case 1:
      return p->outputChannels >= 2;
    case 2:
      return p->inputChannels >= 1;
    case 3:
      return p->inputChannels >= 2;
    default:
      return false;
  }
}

// The record whose buffer ids hold `bufferId`; the channel's own when none does.
const ChannelMemory& RecordOf(PTARN_CARD_PRIVATE p, ULONG channel, ULONG bufferId) {
  for (ULONG ch = 0; ch < 4; ++ch) {
    const ChannelMemory& r = p->channel[ch];
    if (HasChannel(p, ch) && bufferId >= r.firstBufferId && bufferId - r.firstBufferId < r.buffers) return r;
  }
  return p->channel[channel & 3];
}

}  // namespace

ULONG FrameMemoryStart(PTARN_CARD card) { return MemoryMapOf(card)[7]; }

// The audio rings' places come from the card's memory map. They are set
// while the card is reset, before any request or DPC runs: everything after
// that (the DMA paths, under the interrupt lock) only reads them.
void PlaceAudioRings(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG* map = MemoryMapOf(card);
  p->audioOutputRingAddress = map[6];
  p->audioInputRingAddress = map[5];
}

// Counts the frame slots; changes nothing, as the output-field DPC asks it
// (for the spare HANC buffers) under its video lock only. The fifos' share
// of card memory is laid out in these slots.
ULONG Miren_CalculateFramestoreFormats(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG* map = MemoryMapOf(card);
  if (p->memorySize == 0 || p->memorySize < map[7]) return 0;
  const ULONG frames = (p->memorySize - map[7]) / FRAME_SLOT_BYTES;
  CardTrace("%s Number of Available Frames = %d FrameSize %d \n", "Miren_CalculateFramestoreFormats", frames,
            FRAME_SLOT_BYTES);
  return frames;
}

// A framestore buffer holds a whole frame of every channel's present format:
// a frame slot up to standard definition, more at the larger rasters (a 1080
// V210 frame is three slots and more). Buffer ids are shared by the outputs
// and the inputs, so the largest format of any channel sets the size.
ULONG FramestoreBufferBytes(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  ULONG bytes = FRAME_SLOT_BYTES;
  for (ULONG ch = 0; ch < 4; ++ch)
    if (HasChannel(p, ch) && p->channel[ch].frameNeed > bytes) bytes = p->channel[ch].frameNeed;
  return bytes;
}

ULONG FramestoreBufferCount(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG start = FrameMemoryStart(card);
  if (p->memorySize == 0 || p->memorySize < start) return 0;
  return (p->memorySize - start) / FramestoreBufferBytes(card);
}

void InitMirenMemoryManager(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG* map = MemoryMapOf(card);
  PlaceAudioRings(card);
  const ULONG frames = Miren_CalculateFramestoreFormats(card);
  const ULONG channels = p->outputChannels + p->inputChannels;
  const ULONG perChannel = channels ? frames / channels : 0;
  memset(p->channel, 0, sizeof p->channel);
  memset(p->outputVerticalFlip, 0, sizeof p->outputVerticalFlip);
  memset(p->inputVerticalFlip, 0, sizeof p->inputVerticalFlip);
  memset(p->keyMode, 0, sizeof p->keyMode);
  ULONG frameAddress = map[7], hancAddress = HANC_MEMORY_START, id = 0;
  for (ULONG ch = 0; ch < 4; ++ch) {
    if (!HasChannel(p, ch)) continue;
    ChannelMemory& r = p->channel[ch];
    r.frameStart = frameAddress;
    r.hancStart = hancAddress;
    r.firstBufferId = id;
    r.frameBytes = perChannel * FRAME_SLOT_BYTES;
    r.hancBytes = perChannel * HANC_BUFFER_BYTES;
    r.buffers = perChannel;
    frameAddress += r.frameBytes;
    hancAddress += r.hancBytes;
    id += 2 * perChannel;
  }
  CardTrace("[%s] chB start Add %x max %x\n", "InitMirenMemoryManager", frameAddress, p->memorySize);
}

ULONG Miren_CalculateFrameAddress(PTARN_CARD card, ULONG channel, ULONG bufferId) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ChannelMemory& own = p->channel[channel & 3];
  ULONG address;
  if (own.engine == FRAMESTORE) {
    CardTrace("framestore mode\n");
    address = bufferId * FramestoreBufferBytes(card) + FrameMemoryStart(card);
  } else {
    const ChannelMemory& r = RecordOf(p, channel, bufferId);
    const ULONG slot = own.updateFormat == UPD_FMT_FIELD ? FIELD_SLOT_BYTES : FRAME_SLOT_BYTES;
    address = r.frameStart + (bufferId - r.firstBufferId) * slot;
  }
  CardTrace("[%s:%d] +FrameId %d CardAddress %x engine %x MemStart %x cor %d \n",
            "Miren_CalculateFrameAddress", channel, bufferId, address, own.engine, own.frameStart, 0);
  return address;
}

ULONG Miren_GetHancBufferAddress(PTARN_CARD card, ULONG channel, ULONG bufferId) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (bufferId == SPARE_HANC_BUFFER_0 || bufferId == SPARE_HANC_BUFFER_1) {
    const ULONG frames = Miren_CalculateFramestoreFormats(card);
    return (frames + 8 + (bufferId - SPARE_HANC_BUFFER_0)) << 18;
  }
  const ChannelMemory& own = p->channel[channel & 3];
  if (own.engine == FRAMESTORE) return (bufferId + 8) << 18;
  const ChannelMemory& r = RecordOf(p, channel, bufferId);
  ULONG distance = bufferId - r.firstBufferId;
  if (own.updateFormat == UPD_FMT_FIELD) distance = ((bufferId & ~1u) - r.firstBufferId) / 2;
  const ULONG address = r.hancStart + (distance << 18);
  CardTrace("[%s:%d] -FrameId %d CardAddress %x \n", "Miren_GetHancBufferAddress", channel, bufferId,
            address);
  return address;
}

namespace {

ULONG VbiLines(ULONG mode, ULONG part) {
  struct Row {
    ULONG whole, first, second;
  };
  Row row = {0, 0, 0};
  switch (mode) {
    case 0:
      row = {32, 16, 16};
      break;
    case 1:
      row = {19, 10, 9};
      break;
    case 2:
    case 3:
    case 16:
      row = {18, 0, 0};
      break;
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
    case 23:
    case 24:
    case 25:
      row = {27, 13, 14};
      break;
    case 6:
    case 7:
    case 12:
    case 13:
      row = {34, 0, 0};
      break;
    default:
      break;
  }
  return part == 0 ? row.whole : part == 1 ? row.first : part == 2 ? row.second : 0;
}

}  // namespace

ULONG GetVBILineCount(ULONG mode, ULONG part) {
  const ULONG count = VbiLines(mode, part);
  CardTrace("[%s] VidFmt %d Line Count %d \n", "GetVBILineCount", mode, count);
  return count;
}

void fill_video_frame_info(ULONG mode, ULONG format, ULONG update, ChannelMemory* record) {
  if (mode >= GEOMETRY_MODES || format >= GEOMETRY_FORMATS || update >= 4) {
    record->dmaBufferBytes = record->bufferBytes = record->frameNeed = record->slotNeed = 0;
    return;
  }
  const ULONG a = kPixelAlignment[format];
  const ULONG pixels = (kActiveWidth[mode] + a - 1) / a * a;
  const ULONG bytesPerLine = pixels * 120 / kLineDivisor[format];
  ULONG lines = kActiveLines[mode];
  if (update == UPD_FMT_FIELD) lines /= 2;
  record->buffers = record->frameBytes / (update == UPD_FMT_FIELD ? FIELD_SLOT_BYTES : FRAME_SLOT_BYTES);
  record->updateFormat = update;
  record->bufferBytes = record->dmaBufferBytes = bytesPerLine * lines;
  if (kActiveWidth[mode] == 2048) record->dmaBufferBytes = bytesPerLine * 1556;
  // A whole frame, both fields, with the VBI lines stored in front of the picture.
  const ULONG frameLines = kActiveWidth[mode] == 2048 ? 1556 : kActiveLines[mode];
  record->frameNeed = bytesPerLine * (frameLines + VbiLines(mode, 0));
  const ULONG fieldVbi = VbiLines(mode, 1) > VbiLines(mode, 2) ? VbiLines(mode, 1) : VbiLines(mode, 2);
  record->slotNeed =
      update == UPD_FMT_FIELD ? record->dmaBufferBytes + bytesPerLine * fieldVbi : record->frameNeed;
  record->lines = lines;
  record->bytesPerLine = bytesPerLine;
  CardTrace("[%s] framesize %d lines/frame %d bytes/line %d buffersize %d\n", "fill_video_frame_info",
            record->bufferBytes, lines, bytesPerLine, record->dmaBufferBytes);
}

ULONG Miren_GetDMAAddress(PTARN_CARD card, ULONG channel, ULONG bufferId, ULONG dataType, ULONG bufferType,
                          ULONG direction, ULONG offset, PTARN_DMA_TUPLE tuple) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG ch = channel & 3;
  const ChannelMemory& r = p->channel[ch];
  *tuple = {0, r.bytesPerLine, r.bytesPerLine, 0, r.lines};
  ULONG address = Miren_CalculateFrameAddress(card, ch, bufferId);
  if (direction == 0) {
    const ULONG flip = ch < 2 ? p->outputVerticalFlip[ch] : 0;
    ULONG part = bufferType;
    if (bufferType == 0 && r.updateFormat == UPD_FMT_FIELD) part = 1;
    // A VBI transfer carries the VBI lines of the whole frame.
    const ULONG vbi = GetVBILineCount(CurrentOutputMode(card), part == 3 ? 0 : part);
    if (part <= 2) {
      if (p->capability5 && (dataType == 1 || dataType == 2)) address += vbi * r.bytesPerLine;
      address += offset;
      tuple->VerticalFlip = flip;
    } else if (part == 3) {
      tuple->Lines = vbi;
      tuple->VerticalFlip = flip;
    } else if (part == 4) {
      address = Miren_GetHancBufferAddress(card, ch, bufferId);
    }
  } else {
    const ULONG mode = ch >= 2 ? DetectedInputMode(p, ch - 2) : ULONG(VID_INVALID);
    if (bufferType <= 2) {
      ULONG part = bufferType;
      if (bufferType == 0 && r.updateFormat == UPD_FMT_FIELD) part = 1;
      const ULONG vbi = GetVBILineCount(mode, part);
      if (ch >= 2 && (FpgaRead(p, REG_INPUT_CONTROL[ch - 2]) & CTRL_HANC_ENABLE))
        address += vbi * r.bytesPerLine;
      address += offset;
      tuple->VerticalFlip = ch >= 2 ? p->inputVerticalFlip[ch - 2] : 0;
    } else if (bufferType == 4) {
      address = Miren_GetHancBufferAddress(card, ch, bufferId);
    }
  }
  CardTrace("[%s:%d:%d] Buffer %d Address %x \n", "Miren_GetDMAAddress", channel, direction, bufferId,
            address);
  return address;
}

ULONG Miren_SetVideoEngine(PTARN_CARD card, ULONG channel, ULONG engine, ULONG* firstBufferId) {
  if (channel > 3) {
    CardTrace("[%s:%d] %d \n", "Miren_SetVideoEngine", __LINE__, channel);
    return 0;
  }
  ChannelMemory& r = card->priv->channel[channel];
  r.engine = engine;
  if (firstBufferId) *firstBufferId = r.firstBufferId;
  return r.buffers;
}

void GetVideoChannelFrameInfo(PTARN_CARD card, ULONG* lines, ULONG* bytesPerLine, ULONG* frameBytes,
                              ULONG* spare, ULONG channel) {
  const ChannelMemory& r = card->priv->channel[channel & 3];
  if (lines) *lines = r.lines;
  if (bytesPerLine) *bytesPerLine = r.bytesPerLine;
  if (frameBytes) *frameBytes = r.bufferBytes;
  if (spare) *spare = r.spare;
}

ULONG GetScaledRGB(PTARN_CARD card, ULONG channel) { return card->priv->channel[channel & 3].scaledRgb; }
ULONG GetAudioRingSize(PTARN_CARD card) { return card->priv->audioRingSize; }
ULONG GetAudioInputRingAddress(PTARN_CARD card) { return card->priv->audioInputRingAddress; }
ULONG GetAudioOutputRingAddress(PTARN_CARD card) { return card->priv->audioOutputRingAddress; }

ULONG TarnCardDmaBufferEnd(PTARN_CARD card, ULONG channel, ULONG bufferId, ULONG bufferType) {
  PTARN_CARD_PRIVATE p = card ? card->priv : nullptr;
  if (!p || channel > 3) return 0;
  const ChannelMemory& own = p->channel[channel];
  const ULONG frames = FramestoreBufferCount(card);
  if (bufferType == 4) {
    if (bufferId == SPARE_HANC_BUFFER_0 || bufferId == SPARE_HANC_BUFFER_0 + 1 ||
        (own.engine == FRAMESTORE && bufferId < frames)) {
      return Miren_GetHancBufferAddress(card, channel, bufferId) + (1u << 18);
    }
  }
  if (own.engine == FRAMESTORE)
    return bufferId < frames ? FrameMemoryStart(card) + (bufferId + 1) * FramestoreBufferBytes(card) : 0;
  for (ULONG ch = 0; ch < 4; ++ch) {
    const ChannelMemory& r = p->channel[ch];
    if (!HasChannel(p, ch) || bufferId < r.firstBufferId || bufferId - r.firstBufferId >= r.buffers) continue;
    if (bufferType == 4) return Miren_GetHancBufferAddress(card, channel, bufferId) + (1u << 18);
    const ULONG slot = own.updateFormat == UPD_FMT_FIELD ? FIELD_SLOT_BYTES : FRAME_SLOT_BYTES;
    return r.frameStart + (bufferId - r.firstBufferId + 1) * slot;
  }
  return 0;
}

BOOLEAN TarnCardFifoSlotFits(PTARN_CARD card, ULONG channel) {
  PTARN_CARD_PRIVATE p = card ? card->priv : nullptr;
  if (!p) return TRUE;  // no memory map: nothing laid out to overrun
  if (channel > 3) return FALSE;
  const ChannelMemory& r = p->channel[channel];
  ULONG need = r.slotNeed;
  // An input's geometry follows the raster its interrupt last saw (before the
  // first field of its source, an assumed standard-definition one); the card
  // writes the raster its receiver detects now, so that one is judged when
  // they differ: a capture started before the interrupt has seen a field of
  // a 1080 source would otherwise aim its frames at slots laid out for 576
  // lines.
  if (channel >= 2) {
    const ULONG signal = TarnCardInputSignal(card, channel);
    if (signal != VID_INVALID && signal != INPUT_SIGNAL_UNKNOWN && signal != DetectedInputMode(p, channel - 2))
      need = InputSlotNeed(card, channel, signal);
  }
  return need <= (r.updateFormat == UPD_FMT_FIELD ? FIELD_SLOT_BYTES : FRAME_SLOT_BYTES);
}
