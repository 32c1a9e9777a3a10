// The interrupt service routine, the interrupt-lock callbacks that hand the
// interrupt state to the DPC, and the DPC: DMA completions, input and output
// fields, playback, echo, HANC output and the output sync waits.
#include "QuillDriver.h"

namespace {

// Frame starts fall on even counts.
void AdvanceCapture(CaptureFifo* c, bool progressive, bool frameStart) {
  c->fieldCounter += progressive ? 2 : 1;
  if ((progressive || frameStart) && (c->fieldCounter & 1)) c->fieldCounter += 1;
}

struct TakeContext {
  PQUILL_EXTENSION ext;
  ULONG channel;
  ULONG fieldType;
  ULONG fieldCount;
  ULONG parity;
};

BOOLEAN TakeBits(PQUILL_EXTENSION ext, ULONG bits) {
  if (!(ext->pendingStatus & bits)) return FALSE;
  ext->pendingStatus &= ~bits;
  return TRUE;
}

BOOLEAN TakeEngineStarted(PVOID context) {
  auto* ext = static_cast<PQUILL_EXTENSION>(context);
  if (!TakeBits(ext, QS_ENGINE_STARTED)) return FALSE;
  ext->dmaDone = 0;
  return TRUE;
}
// An engine's done event and, with it, whether the card aborted the transfer.
struct DoneTake {
  PQUILL_EXTENSION ext;
  ULONG done;
  ULONG abortBit;
  bool aborted;
};
BOOLEAN TakeDone(PVOID context) {
  auto* t = static_cast<DoneTake*>(context);
  t->aborted = (t->ext->pendingStatus & t->abortBit) != 0;
  if (!TakeBits(t->ext, t->done)) return FALSE;
  t->ext->pendingStatus &= ~t->abortBit;
  return TRUE;
}

// The status bits of each input's field interrupt.
struct InputBits {
  ULONG sync, frame, second, progressive;
  ULONG All() const { return sync | frame | second | progressive; }
};
constexpr InputBits kInputA{QS_INPUT_A, QS_INPUT_A_FRAME, QS_INPUT_A_SECOND, QS_INPUT_A_PROGRESSIVE};
constexpr InputBits kInputB{QS_INPUT_B, QS_INPUT_B_FRAME, QS_INPUT_B_SECOND, QS_INPUT_B_PROGRESSIVE};

// A field that starts a buffer: a frame's start, a progressive frame, or any
// field when each field has a buffer of its own.
bool StartsBuffer(const CaptureFifo* c, ULONG status, const InputBits& bits) {
  return (status & (bits.frame | bits.progressive)) || c->fieldPair == 0;
}

// Keeps a field the ISR took for the DPC, in order. A buffer start that
// finds another one still waiting means the card latched the same buffer
// again: the earlier start is gone, and the DPC serves the new one alone.
void QueueField(CaptureFifo* c, ULONG status, const InputBits& bits) {
  bool startWaits = false;
  for (ULONG i = 0; i < c->pendingFieldCount; ++i)
    startWaits = startWaits || StartsBuffer(c, c->pendingFields[i].status, bits);
  if (startWaits && StartsBuffer(c, status, bits)) c->pendingFieldCount = 0;
  if (c->pendingFieldCount == QUILL_PENDING_FIELDS) {
    for (ULONG i = 1; i < QUILL_PENDING_FIELDS; ++i) c->pendingFields[i - 1] = c->pendingFields[i];
    --c->pendingFieldCount;
  }
  c->pendingFields[c->pendingFieldCount++] = {status, c->fieldCounter};
}

// The oldest field an input has waiting, with the count it gave.
BOOLEAN TakeInputStatus(PVOID context) {
  auto* t = static_cast<TakeContext*>(context);
  PQUILL_EXTENSION ext = t->ext;
  const bool a = t->channel == VIDEO_CHANNEL_INPUT_A;
  const InputBits& bits = a ? kInputA : kInputB;
  if (!(ext->pendingStatus & bits.sync)) return FALSE;
  CaptureFifo* c = QuillCaptureFifo(ext, t->channel);
  if (!c || !c->pendingFieldCount) {
    ext->pendingStatus &= ~bits.All();
    return FALSE;
  }
  const CaptureFifo::PendingField field = c->pendingFields[0];
  for (ULONG i = 1; i < c->pendingFieldCount; ++i) c->pendingFields[i - 1] = c->pendingFields[i];
  if (--c->pendingFieldCount == 0) ext->pendingStatus &= ~bits.All();
  const ULONG status = field.status;
  if (a) {
    t->fieldType = status & (QS_INPUT_A_FRAME | QS_INPUT_A_SECOND | QS_INPUT_A_PROGRESSIVE);
  } else {
    ULONG type = 16;
    if (status & QS_INPUT_B_FRAME)
      type |= 32;
    else if (status & QS_INPUT_B_SECOND)
      type |= 64;
    if (status & QS_INPUT_B_PROGRESSIVE) type = 16 | 128;
    t->fieldType = type;
  }
  t->fieldCount = field.count;
  return TRUE;
}

BOOLEAN TakeOutputStatus(PVOID context) {
  auto* t = static_cast<TakeContext*>(context);
  PQUILL_EXTENSION ext = t->ext;
  if (!(ext->pendingStatus & QS_OUTPUT)) return FALSE;
  t->fieldType = ext->pendingStatus & (QS_OUTPUT_FIRST | QS_OUTPUT_SECOND | QS_OUTPUT_PROGRESSIVE);
  ext->pendingStatus &= ~(QS_OUTPUT | QS_OUTPUT_FIRST | QS_OUTPUT_SECOND | QS_OUTPUT_PROGRESSIVE);
  t->fieldCount = ext->playback[0] ? ULONG(ext->playback[0]->fieldCounter) : 0;
  return TRUE;
}

BOOLEAN ReadSyncCount(PVOID context) {
  auto* t = static_cast<TakeContext*>(context);
  if (t->channel == VIDEO_CHANNEL_OUTPUT_A) {
    PlaybackFifo* p = t->ext->playback[0];
    if (!p) return FALSE;
    t->fieldCount = ULONG(p->fieldCounter);
    t->parity = (t->fieldCount & 1) ? 1024 : 512;
    return TRUE;
  }
  CaptureFifo* c = QuillCaptureFifo(t->ext, t->channel);
  if (!c) return FALSE;
  t->fieldCount = c->fieldCounter;
  t->parity = (t->fieldCount & 1) ? 64 : 32;
  return TRUE;
}

}  // namespace

ULONG QuillSyncCount(PQUILL_EXTENSION ext, ULONG channel, ULONG* parity) {
  TakeContext t{ext, channel, 0, 0, 0};
  QuillSynchronize(ext, ReadSyncCount, &t);
  if (parity) *parity = t.parity;
  return t.fieldCount;
}

BOOLEAN TarnDriverIsr(PKINTERRUPT, PVOID context) {
  auto* ext = static_cast<PQUILL_EXTENSION>(context);
  // A card that is not set up has raised nothing: on a shared line the
  // interrupt belongs to another device.
  if (!ext || !ext->card || !QcHasState(ext->card)) return FALSE;
  ULONG status = QcHandleInterrupt(ext->card);
  if (!status) return FALSE;

  for (ULONG channel : {ULONG(VIDEO_CHANNEL_INPUT_A), ULONG(VIDEO_CHANNEL_INPUT_B)}) {
    const InputBits& bits = channel == VIDEO_CHANNEL_INPUT_A ? kInputA : kInputB;
    if (!(status & bits.sync)) continue;
    if (CaptureFifo* c = QuillCaptureFifo(ext, channel)) {
      AdvanceCapture(c, status & bits.progressive, status & bits.frame);
      QueueField(c, status & bits.All(), bits);
    } else {
      status &= ~bits.sync;
    }
  }
  if (status & QS_OUTPUT) {
    PlaybackFifo* outputs[2] = {ext->playback[0],
                                (ext->capabilityWord & (1u << 21)) ? ext->playback[1] : nullptr};
    if (!outputs[0] && !outputs[1]) {
      status &= ~QS_OUTPUT;
    } else {
      for (PlaybackFifo* p : outputs) {
        if (!p) continue;
        if (status & QS_OUTPUT_PROGRESSIVE) {
          LONG now = InterlockedExchangeAdd(&p->fieldCounter, 2) + 2;
          if (now & 1) InterlockedExchangeAdd(&p->fieldCounter, 1);
        } else {
          LONG now = InterlockedExchangeAdd(&p->fieldCounter, 1) + 1;
          if ((status & QS_OUTPUT_FIRST) && (now & 1)) InterlockedExchangeAdd(&p->fieldCounter, 1);
        }
      }
    }
  }
  if (status & QS_SERIAL) {
    // The card keeps this interrupt up while a byte waits: take them now.
    QuillTakeSerialBytes(ext);
    KeInsertQueueDpc(&ext->serialDpc, nullptr, nullptr);
  }
  ext->pendingStatus |= status;
  if (ext->pendingStatus) IoRequestDpc(ext->self, nullptr, nullptr);
  return TRUE;
}

void TarnDriverDpcForIsr(PKDPC, PDEVICE_OBJECT device, PIRP, PVOID) {
  PQUILL_EXTENSION ext = QuillExt(device);
  if (!ext->card) return;
  if (QuillSynchronize(ext, TakeEngineStarted, ext)) QuillDmaEngineStarted(ext);
  DoneTake write{ext, QS_WRITE_DONE, QS_WRITE_ABORTED, false};
  if (QuillSynchronize(ext, TakeDone, &write)) QuillDmaQueueDone(ext, &ext->writeQueue, write.aborted);
  DoneTake read{ext, QS_READ_DONE, QS_READ_ABORTED, false};
  if (QuillSynchronize(ext, TakeDone, &read)) QuillDmaQueueDone(ext, &ext->readQueue, read.aborted);

  for (ULONG channel : {ULONG(VIDEO_CHANNEL_INPUT_A), ULONG(VIDEO_CHANNEL_INPUT_B)}) {
    // Each field the ISR took, in order: a frame's start served late keeps
    // its own count and is followed by its second field.
    for (;;) {
      TakeContext t{ext, channel, 0, 0, 0};
      if (!QuillSynchronize(ext, TakeInputStatus, &t)) break;
      if (CaptureFifo* c = QuillCaptureFifo(ext, channel))
        Handle_VideoInput_Interrupt(ext, c, t.fieldType, t.fieldCount);
    }
  }

  TakeContext out{ext, 0, 0, 0, 0};
  if (!QuillSynchronize(ext, TakeOutputStatus, &out)) return;
  ULONG frameFlag = out.fieldType & (QS_OUTPUT_PROGRESSIVE | QS_OUTPUT_SECOND);

  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&ext->channelLock, &lock);
  if (PlaybackFifo* p = ext->playback[0]) {
    if (p->engine == CAPTURE && p->preview) {
      CaptureFifo* c = QuillCaptureFifo(ext, p->linkedChannel);
      if (c && c->state == QUILL_STATE_RUNNING) ProcessVideoCapturePlaythrough(ext, c, out.fieldType);
    } else if (p->engine == PLAYBACK || p->engine == 4) {
      ProcessVideoPlaybackMode(ext, p, frameFlag, out.fieldType, out.fieldCount);
    }
  }
  for (ULONG i = 0; i < ext->playbackCount; ++i) {
    PlaybackFifo* p = ext->playback[i];
    if (!p) continue;
    if ((out.fieldType & QS_OUTPUT_FIRST) && p->hancState == QUILL_STATE_RUNNING) RotateHancOutput(p);
    if (out.fieldType & (QS_OUTPUT_SECOND | QS_OUTPUT_PROGRESSIVE)) ProcessHancOutputBuffer(ext, p);
  }
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
  if (ext->playback[0]) CompleteVideoOutputSynchRequest(ext, ext->playback[0], out.fieldCount);
}
