// The interrupt service routine, the device's DPC, and the video-sync waits
// they complete; the cancel routines of the pended waits.
//
// A pended wait is completed by whoever takes it off its list under the
// list's lock. The DPC takes an IRP only when it gets the IRP's cancel
// routine back; an IRP whose cancel routine is already running stays on the
// list for that routine to find. The cancel routine is set under the same
// lock the IRP is queued under, so a cancel can never slip between the two.
#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

constexpr ULONG kKeptBits = PENDING_DMA_DONE | PENDING_DMA_ABORTED | 0xF0 | 0xF00 | PENDING_AUDIO_OUTPUT |
                            PENDING_AUDIO_INPUT | 0xF00000;

// One interrupt's step of a fifo's field counter (ISR): `fields` more, rounded
// up to even at a frame start; a count that becomes even marks a frame
// boundary for the DPC, which may serve this field together with later ones.
inline void CountFields(SYNC_WAIT_QUEUE& q, ULONG fields, bool frameStart) {
  ULONG count = q.FieldCount + fields;
  if (frameStart && (count & 1)) ++count;
  q.FieldCount = count;
  if (!(count & 1)) q.FramePassed = TRUE;
}

// --- Interrupt-lock readers ----------------------------------------------------------------
struct SyncTake {
  PDEVICE_EXTENSION ext;
  ULONG channel;
  BOOLEAN taken;
  ULONG detail;
  ULONG count;
  BOOLEAN frame;  // a frame boundary passed since the last take
};

// Takes the counter and the frame mark of `q` (interrupt lock held).
void TakeCount(SyncTake* t, SYNC_WAIT_QUEUE& q) {
  t->count = q.FieldCount;
  t->frame = q.FramePassed;
  q.FramePassed = FALSE;
}

BOOLEAN TakeInputSyncBitsSynch(PVOID context) {
  auto* t = static_cast<SyncTake*>(context);
  PDEVICE_EXTENSION ext = t->ext;
  PCAPTURE_FIFO fifo = CaptureFifoOf(ext, t->channel);
  const ULONG bits = ext->PendingInterruptBits;
  t->taken = FALSE;
  if (t->channel == 2) {
    if (fifo && (bits & PENDING_INPUT2_FIELD)) {
      t->taken = TRUE;
      t->detail = bits & PENDING_INPUT2_DETAIL;
    }
    ext->PendingInterruptBits = bits & ~(PENDING_INPUT2_FIELD | PENDING_INPUT2_DETAIL);
  } else {
    if (fifo && (bits & PENDING_INPUT3_FIELD)) {
      t->taken = TRUE;
      t->detail = 0;
      if (bits & (1u << 21)) t->detail = FIELD_INPUT_FRAME_START;
      if (bits & (1u << 22)) t->detail = FIELD_INPUT_SECOND;
      if (bits & (1u << 23)) t->detail = FIELD_INPUT_PROGRESSIVE;
    }
    ext->PendingInterruptBits = bits & ~(PENDING_INPUT3_FIELD | PENDING_INPUT3_DETAIL);
  }
  if (t->taken) TakeCount(t, fifo->Sync);
  return t->taken;
}

BOOLEAN TakeOutputSyncBitsSynch(PVOID context) {
  auto* t = static_cast<SyncTake*>(context);
  PDEVICE_EXTENSION ext = t->ext;
  const ULONG bits = ext->PendingInterruptBits;
  t->taken = (bits & PENDING_OUTPUT_FIELD) != 0;
  t->detail = bits & PENDING_OUTPUT_DETAIL;
  ext->PendingInterruptBits = bits & ~(PENDING_OUTPUT_FIELD | PENDING_OUTPUT_DETAIL);
  PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0);
  t->count = 0;
  if (fifo) TakeCount(t, fifo->Sync);
  return t->taken;
}

BOOLEAN ReadFieldCountSynch(PVOID context) {
  auto* t = static_cast<SyncTake*>(context);
  t->count = 0;
  if (t->channel == 0) {
    if (PPLAYBACK_FIFO fifo = PlaybackFifoOf(t->ext, 0)) t->count = fifo->Sync.FieldCount;
  } else if (t->channel == 2 || t->channel == 3) {
    if (PCAPTURE_FIFO fifo = CaptureFifoOf(t->ext, t->channel)) t->count = fifo->Sync.FieldCount;
  }
  return TRUE;
}

struct BitTake {
  PDEVICE_EXTENSION ext;
  ULONG bit;
};
BOOLEAN TakeBitSynch(PVOID context) {
  auto* t = static_cast<BitTake*>(context);
  const bool set = (t->ext->PendingInterruptBits & t->bit) != 0;
  t->ext->PendingInterruptBits = t->ext->PendingInterruptBits & ~t->bit;
  return set;
}
bool TakeBit(PDEVICE_EXTENSION ext, ULONG bit) {
  BitTake t{ext, bit};
  return RunSynchronized(ext, TakeBitSynch, &t);
}

// --- Completion of waits --------------------------------------------------------------------
// The first IRP of the list whose cancel routine comes back (list lock held).
PIRP TakeFirst(PLIST_ENTRY head) {
  for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (TakeIrpForCompletion(irp)) {
      RemoveEntryList(e);
      return irp;
    }
  }
  return nullptr;
}

// Field waits end at every field served; frame waits when a frame boundary
// passed among the fields served (the count is odd when the DPC serves a
// boundary one field late).
void CompleteVideoInputSynchRequest(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo, const SyncTake& t) {
  CardSyncWaitsComplete(&fifo->Sync.Waits, t.count, t.frame);
  MediaInputField(ext, fifo, t.detail, t.count);
}

void CompleteVideoOutputSynchRequest(PDEVICE_EXTENSION, PPLAYBACK_FIFO fifo, const SyncTake& t) {
  CardSyncWaitsComplete(&fifo->Sync.Waits, t.count, t.frame);
}

PIRP RemoveCancelledIrp(PLIST_ENTRY head) {
  for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
      RemoveEntryList(e);
      return irp;
    }
  }
  return nullptr;
}

// The common form of the cancel routines: take the cancelled IRP off its
// list under the list's lock; the one who takes it completes it.
void CancelFromList(PIRP irp, PLIST_ENTRY first, PLIST_ENTRY second, PKSPIN_LOCK lock) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  PIRP found = RemoveCancelledIrp(first);
  if (!found && second) found = RemoveCancelledIrp(second);
  KeReleaseSpinLock(lock, irql);
  (void)irp;
  if (found) {
    IoSetCancelRoutine(found, nullptr);
    CompleteIrp(found, STATUS_CANCELLED, 0);
  }
}

}  // namespace

BOOLEAN RunSynchronized(PDEVICE_EXTENSION ext, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  if (ext->Interrupt) return KeSynchronizeExecution(ext->Interrupt, routine, context);
  return routine(context);
}

ULONG ReadFieldCount(PDEVICE_EXTENSION ext, ULONG channel) {
  SyncTake t{ext, channel, FALSE, 0, 0, FALSE};
  RunSynchronized(ext, ReadFieldCountSynch, &t);
  return t.count;
}

void TakeInputSyncBits(PDEVICE_EXTENSION ext, ULONG channel) {
  SyncTake t{ext, channel, FALSE, 0, 0, FALSE};
  RunSynchronized(ext, TakeInputSyncBitsSynch, &t);
}

bool TakeIrpForCompletion(PIRP irp) { return IoSetCancelRoutine(irp, nullptr) != nullptr; }

void WaitForCancelRoutine() {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoReleaseCancelSpinLock(irql);
}

PIRP TakeCompletableIrp(PLIST_ENTRY head) { return TakeFirst(head); }

void CancelAudioOutputWait(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  CancelFromList(irp, &ext->AudioOutputWaits, nullptr, &ext->AudioOutputWaitLock);
}

void CancelAudioInputWait(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  CancelFromList(irp, &ext->AudioInputWaits, nullptr, &ext->AudioInputWaitLock);
}

BOOLEAN TarnDriverIsr(PKINTERRUPT, PVOID context) {
  auto* ext = static_cast<PDEVICE_EXTENSION>(context);
  // Not set up (or already taken down): not this driver's interrupt to claim
  // on a shared line.
  if (!ext || !ext->Card || !ext->Card->priv) return FALSE;
  PTARN_CARD card = ext->Card;
  if (!card->ops.HandleTarnInterrupt) return FALSE;
  ULONG status = card->ops.HandleTarnInterrupt(card);
  if (status == 0) return FALSE;
  // Being taken down: claimed at the card, and nothing queued for a DPC the
  // stop has already flushed.
  if (__atomic_load_n(&ext->Stopping, __ATOMIC_ACQUIRE)) return TRUE;
  if (status & PENDING_INPUT2_FIELD) {
    if (PCAPTURE_FIFO fifo = CaptureFifoOf(ext, 2)) {
      CountFields(fifo->Sync, (status & (1u << 7)) ? 2 : 1, status & ((1u << 7) | (1u << 5)));
      fifo->LastKind = status & PENDING_INPUT2_DETAIL;
    } else {
      status &= ~(PENDING_INPUT2_FIELD | PENDING_INPUT2_DETAIL);
    }
  }
  if (status & PENDING_INPUT3_FIELD) {
    if (PCAPTURE_FIFO fifo = CaptureFifoOf(ext, 3)) {
      CountFields(fifo->Sync, (status & (1u << 23)) ? 2 : 1, status & ((1u << 23) | (1u << 21)));
      fifo->LastKind = (status & PENDING_INPUT3_DETAIL) >> 16;
    } else {
      status &= ~(PENDING_INPUT3_FIELD | PENDING_INPUT3_DETAIL);
    }
  }
  if (status & PENDING_OUTPUT_FIELD) {
    PPLAYBACK_FIFO outs[2] = {PlaybackFifoOf(ext, 0),
                              (ext->VideoPropertyWord & (1u << 21)) ? PlaybackFifoOf(ext, 1) : nullptr};
    if (!outs[0] && !outs[1]) status &= ~(PENDING_OUTPUT_FIELD | PENDING_OUTPUT_DETAIL);
    for (PPLAYBACK_FIFO fifo : outs) {
      if (!fifo) continue;
      if (status & (1u << 11)) {
        CountFields(fifo->Sync, 2, true);
      } else {
        CountFields(fifo->Sync, 1, status & (1u << 9));
      }
    }
  }
  if (status & PENDING_SERIAL) MediaSerialInterrupt(ext);
  ext->PendingInterruptBits = ext->PendingInterruptBits | (status & kKeptBits);
  if (ext->PendingInterruptBits) IoRequestDpc(ext->Self, nullptr, nullptr);
  return TRUE;
}

void TarnDriverDpcForIsr(PKDPC, PDEVICE_OBJECT device, PIRP, PVOID) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (!ext->Card || __atomic_load_n(&ext->Stopping, __ATOMIC_ACQUIRE)) return;
  for (ULONG channel : {2u, 3u}) {
    SyncTake t{ext, channel, FALSE, 0, 0, FALSE};
    if (RunSynchronized(ext, TakeInputSyncBitsSynch, &t))
      CompleteVideoInputSynchRequest(ext, CaptureFifoOf(ext, channel), t);
  }
  SyncTake out{ext, 0, FALSE, 0, 0, FALSE};
  if (RunSynchronized(ext, TakeOutputSyncBitsSynch, &out)) {
    if (PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0)) CompleteVideoOutputSynchRequest(ext, fifo, out);
    MediaOutputField(ext, out.detail, out.count);
  }
  if (TakeBit(ext, PENDING_AUDIO_OUTPUT)) MediaAudioOutputInterrupt(ext);
  if (TakeBit(ext, PENDING_AUDIO_INPUT)) MediaAudioInputInterrupt(ext);
  if (TakeBit(ext, PENDING_DMA_DONE)) {
    const bool aborted = TakeBit(ext, PENDING_DMA_ABORTED);
    if (CompleteDmaRequest(ext, aborted)) StartNextDmaRequest(ext);
  }
}

NTSTATUS WaitVideoSync(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  PVOID buffer = nullptr;
  NTSTATUS status =
      ValidateIOCTLParameters(ext, irp, sizeof(VideoSyncWaitRecord), SYNC_WAIT_ANSWER_MIN, &buffer);
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<VideoSyncWaitRecord*>(buffer);
  const ULONG kind = record->kind & SYNC_WAIT_KIND_MASK;
  PTARN_CARD card = ext->Card;
  SYNC_WAIT_QUEUE* queue = nullptr;
  ULONG channel = 0;
  if (kind == SYNC_WAIT_OUTPUT_FIELD || kind == SYNC_WAIT_OUTPUT_FRAME) {
    if (!card || !card->ops.GetVideoOutputChannelCount || !card->ops.GetVideoOutputChannelCount(card))
      return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0);
    if (!fifo) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    queue = &fifo->Sync;
  } else if ((kind == SYNC_WAIT_INPUT_FIELD || kind == SYNC_WAIT_INPUT_FRAME) &&
             (record->channel == 2 || record->channel == 3) && CaptureFifoOf(ext, record->channel)) {
    if (!card || !card->ops.GetVideoInputChannelCount || !card->ops.GetVideoInputChannelCount(card))
      return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    channel = record->channel;
    queue = &CaptureFifoOf(ext, channel)->Sync;
  } else {
    return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  if (record->kind & SYNC_WAIT_AT_ONCE_IF_REACHED) {
    const ULONG count = ReadFieldCount(ext, channel);
    if (count >= record->wanted_count) {
      record->field_count = count;
      return CompleteIrp(irp, STATUS_SUCCESS, SyncWaitAnswerBytes(irp, sizeof(VideoSyncWaitRecord)));
    }
  }
  const bool frame = kind == SYNC_WAIT_OUTPUT_FRAME || kind == SYNC_WAIT_INPUT_FRAME;
  return CardSyncWaitsPend(&queue->Waits, irp, frame);
}
