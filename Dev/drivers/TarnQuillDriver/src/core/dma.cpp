// DMA: the read and write dispatch routines, the request records and the two
// queues (one per direction) with the ordering tokens that let the
// directions alternate, the start of a transfer through the system's
// scatter-gather list, and the builders of the card's descriptor table.
//
// One transfer is being started at a time (the starting token): its table is
// fetched by the card and the engine started; then the other direction may
// start while this one runs. A queue runs one transfer at a time.
//
// A transfer whose table is loaded ends exactly once, by whichever comes
// first under the DMA lock: the card's done interrupt, its cancel, or its
// time-out (the card never said it ended: its interrupts were cut off). The
// last two stop the engine, clear what the card still holds for it and give
// the card its interrupt enable back, so the next transfer runs.
#include <cstring>

#include "QuillDriver.h"

namespace {

// The card ignores the low two bits of a host address: pieces must be whole
// words.
constexpr ULONG kWordMask = 3;

// Record states.
constexpr ULONG kQueued = 1;
constexpr ULONG kListed = 2;
constexpr ULONG kLoaded = 3;  // the table is on the card: done, cancel or time-out ends it
constexpr ULONG kEnding = 4;

// How long a loaded table may run before it is given up: far beyond the
// largest transfer on the slowest bus.
constexpr LONGLONG kTransferTimeoutMs = 5000;

DmaQueue* QueueOf(PQUILL_EXTENSION ext, ULONG direction) {
  return direction ? &ext->readQueue : &ext->writeQueue;
}

// Takes a request's cancel routine back before it completes; one already
// called has let the cancel lock go once this returns, and touches the
// request no more.
void TakeBackCancel(PIRP irp) {
  if (IoSetCancelRoutine(irp, nullptr)) return;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoReleaseCancelSpinLock(irql);
}

void EndTaken(PQUILL_EXTENSION ext, DmaRequest* rec, NTSTATUS status);

// DMA lock held: whether a loaded transfer is this caller's to end.
bool TakeLoaded(DmaQueue* queue, DmaRequest* rec) {
  if (!rec || queue->active != rec || rec->state != kLoaded) return false;
  rec->state = kEnding;
  KeCancelTimer(&queue->watchdog);
  return true;
}

// A queued request is completed as cancelled when its turn comes; a running
// one ends now.
void DmaCancel(PDEVICE_OBJECT device, PIRP irp) {
  const KIRQL irql = irp->CancelIrql;
  PQUILL_EXTENSION ext = QuillExt(device);
  DmaRequest* taken = nullptr;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  for (DmaQueue* queue : {&ext->writeQueue, &ext->readQueue}) {
    DmaRequest* rec = queue->active;
    if (rec && rec->irp == irp && TakeLoaded(queue, rec)) taken = rec;
  }
  KeReleaseInStackQueuedSpinLock(&h);
  IoReleaseCancelSpinLock(irql);
  if (taken) EndTaken(ext, taken, STATUS_CANCELLED);
}

void TransferTimedOut(PKDPC, PVOID context, PVOID, PVOID) {
  auto* queue = static_cast<DmaQueue*>(context);
  PQUILL_EXTENSION ext = queue->ext;
  const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
  DmaRequest* taken = nullptr;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  // A timer that fired for a transfer since ended finds a later one in time.
  DmaRequest* rec = queue->active;
  if (rec && rec->state == kLoaded && now >= rec->deadline && TakeLoaded(queue, rec)) taken = rec;
  KeReleaseInStackQueuedSpinLock(&h);
  if (taken) {
    DbgPrint("[%s] %s transfer of %u bytes timed out\n", "TransferTimedOut", rec->direction ? "TX" : "RX",
             rec->length);
    EndTaken(ext, taken, STATUS_IO_DEVICE_ERROR);
  }
}

void FinishRequest(PIRP irp, PKEVENT event, NTSTATUS* result, NTSTATUS status, ULONG length) {
  if (irp) {
    TakeBackCancel(irp);
    if (NT_SUCCESS(status) && __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE))
      QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
    else
      QuillCompleteIrp(irp, status, NT_SUCCESS(status) ? length : 0);
  } else if (event) {
    if (result) *result = status;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  }
}

void StartTransfer(PQUILL_EXTENSION ext, DmaRequest* rec);

// Takes the next transfer to start, if any; call with no lock held.
void ProcessQueuedRxDMARequest(PQUILL_EXTENSION ext, bool retire) {
  DmaRequest* next = nullptr;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  if (retire && ext->starting) {
    InsertTailList(&ext->tokenFree, &ext->starting->links);
    ext->starting = nullptr;
  }
  if (!ext->starting) {
    bool readActive = ext->readQueue.active != nullptr, writeActive = ext->writeQueue.active != nullptr;
    LONG wanted = -1;
    if (readActive && !writeActive)
      wanted = 0;
    else if (writeActive && !readActive)
      wanted = 1;
    else if (!readActive && !writeActive && !IsListEmpty(&ext->tokenOrder))
      wanted = LONG(CONTAINING_RECORD(ext->tokenOrder.Flink, DmaToken, links)->direction);
    if (wanted >= 0) {
      for (PLIST_ENTRY e = ext->tokenOrder.Flink; e != &ext->tokenOrder; e = e->Flink) {
        DmaToken* token = CONTAINING_RECORD(e, DmaToken, links);
        if (token->direction != ULONG(wanted)) continue;
        DmaQueue* queue = QueueOf(ext, token->direction);
        if (IsListEmpty(&queue->queued)) break;
        RemoveEntryList(&token->links);
        ext->starting = token;
        next = CONTAINING_RECORD(RemoveHeadList(&queue->queued), DmaRequest, links);
        queue->active = next;
        break;
      }
    }
  }
  KeReleaseInStackQueuedSpinLock(&h);
  if (next) StartTransfer(ext, next);
}

// A transfer that cannot start: its record, its token and the starting slot
// are given back, its request completes, and the next one gets its turn.
void FailStart(PQUILL_EXTENSION ext, DmaRequest* rec, NTSTATUS status) {
  DmaQueue* queue = rec->queue;
  PIRP irp = rec->irp;
  PKEVENT event = rec->doneEvent;
  NTSTATUS* result = rec->doneStatus;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  if (queue->active == rec) queue->active = nullptr;
  if (queue->pending) --queue->pending;
  if (ext->starting) {
    InsertTailList(&ext->tokenFree, &ext->starting->links);
    ext->starting = nullptr;
  }
  rec->irp = nullptr;
  rec->state = 0;
  rec->started = 0;
  InsertTailList(&queue->freeList, &rec->links);
  KeReleaseInStackQueuedSpinLock(&h);
  FinishRequest(irp, event, result, status, 0);
  ProcessQueuedRxDMARequest(ext, false);
}

struct LoadTable {
  PQUILL_EXTENSION ext;
  DmaRequest* rec;
};
BOOLEAN LoadTableLocked(PVOID context) {
  auto* l = static_cast<LoadTable*>(context);
  l->ext->dmaDone = 1;
  l->ext->startingRecord = l->rec;
  QcLoadDescriptorTable(l->ext->card, ULONGLONG(l->rec->tablePhysical), l->rec->direction,
                        l->rec->descriptors * QUILL_DESCRIPTOR_BYTES);
  return TRUE;
}

void QuillDriverSGDMA(PDEVICE_OBJECT device, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  PQUILL_EXTENSION ext = QuillExt(device);
  auto* rec = static_cast<DmaRequest*>(context);
  if (!list) return;
  const ULONG serial = rec->serial;
  {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
    rec->sg = list;
    rec->state = kListed;
    KeReleaseInStackQueuedSpinLock(&h);
  }
  DmaQueue* queue = rec->queue;
  NTSTATUS refusal = STATUS_INVALID_BLOCK_LENGTH;
  ULONG n = QuillBuildDescriptorTable(*rec, list, queue->tableVa, ext->descriptorCapacity, &refusal);
  if (!n) {
    ext->adapter->DmaOperations->PutScatterGatherList(ext->adapter, list, rec->direction == 0);
    rec->sg = nullptr;
    FailStart(ext, rec, refusal);
    return;
  }
  rec->descriptors = n;
  rec->tablePhysical = ULONGLONG(queue->tablePa.QuadPart);
  LoadTable load{ext, rec};
  QuillSynchronize(ext, LoadTableLocked, &load);
  // From here the transfer's time-out runs and a cancel ends it. The card may
  // have finished it already (and the record gone to another request).
  bool cancelled = false;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  if (queue->active == rec && rec->serial == serial && rec->state == kListed) {
    rec->state = kLoaded;
    LARGE_INTEGER frequency;
    rec->deadline =
        KeQueryPerformanceCounter(&frequency).QuadPart + frequency.QuadPart * kTransferTimeoutMs / 1000;
    LARGE_INTEGER due;
    due.QuadPart = -kTransferTimeoutMs * 10'000;
    KeSetTimer(&queue->watchdog, due, &queue->watchdogDpc);
    cancelled = rec->irp && __atomic_load_n(&rec->irp->Cancel, __ATOMIC_ACQUIRE) && TakeLoaded(queue, rec);
  }
  KeReleaseInStackQueuedSpinLock(&h);
  if (cancelled) EndTaken(ext, rec, STATUS_CANCELLED);
}

// Ends a transfer given up on (its record taken, in state kEnding): the card
// lets its engine go and forgets what it held for it, the record returns,
// the request completes with `status` and no data, and the queues go on.
struct EngineReset {
  PQUILL_EXTENSION ext;
  ULONG direction;
  bool starting;
};
BOOLEAN ResetEngineLocked(PVOID context) {
  auto* r = static_cast<EngineReset*>(context);
  QcResetDmaEngine(r->ext->card, r->direction, r->starting);
  r->ext->pendingStatus &=
      r->direction ? ~ULONG(QS_READ_DONE | QS_READ_ABORTED) : ~ULONG(QS_WRITE_DONE | QS_WRITE_ABORTED);
  if (r->starting) r->ext->pendingStatus &= ~ULONG(QS_ENGINE_STARTED);
  return TRUE;
}

void EndTaken(PQUILL_EXTENSION ext, DmaRequest* rec, NTSTATUS status) {
  DmaQueue* queue = rec->queue;
  EngineReset reset{ext, rec->direction, false};
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  reset.starting = !rec->started;
  KeReleaseInStackQueuedSpinLock(&h);
  QuillSynchronize(ext, ResetEngineLocked, &reset);
  if (rec->sg) ext->adapter->DmaOperations->PutScatterGatherList(ext->adapter, rec->sg, rec->direction == 0);
  rec->sg = nullptr;
  PIRP irp = rec->irp;
  PKEVENT event = rec->doneEvent;
  NTSTATUS* result = rec->doneStatus;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  // Its table never started: the starting turn passes on.
  if (ext->startingRecord == rec) {
    ext->startingRecord = nullptr;
    if (ext->starting) {
      InsertTailList(&ext->tokenFree, &ext->starting->links);
      ext->starting = nullptr;
    }
  }
  if (queue->pending) --queue->pending;
  queue->active = nullptr;
  rec->irp = nullptr;
  rec->state = 0;
  rec->started = 0;
  InsertTailList(&queue->freeList, &rec->links);
  KeReleaseInStackQueuedSpinLock(&h);
  FinishRequest(irp, event, result, status, 0);
  ProcessQueuedRxDMARequest(ext, false);
}

// Whether the card side of a request stays inside the buffer it names: its
// slot (the frame, field or HANC area), never the next buffer or another
// channel's store.
NTSTATUS ValidateTarget(const DmaRequest& rec, ULONG address, ULONG frames) {
  if (rec.bufferId >= frames || address == QC_NO_CARD_ADDRESS || !rec.slotBytes)
    return STATUS_INVALID_BLOCK_LENGTH;
  ULONGLONG offset = rec.cardOffset == 0xFFFFFFFFu ? 0 : rec.cardOffset;
  if (offset + rec.length > rec.slotBytes) return STATUS_INVALID_BLOCK_LENGTH;
  return STATUS_SUCCESS;
}

void StartTransfer(PQUILL_EXTENSION ext, DmaRequest* rec) {
  if (rec->irp && __atomic_load_n(&rec->irp->Cancel, __ATOMIC_ACQUIRE)) {
    // The request was cancelled while it queued: it ends here, as cancelled,
    // without moving any data. (A running request keeps its cancel routine.)
    FailStart(ext, rec, STATUS_CANCELLED);
    return;
  }
  // The channel's geometry and the card's frame layout change under the
  // channel lock (engine, format and geometry requests): one look under it
  // gives the transfer a consistent target.
  QuillFrameGeometry geometry{};
  ULONG address, frames;
  {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h);
    if (PlaybackFifo* p = QuillPlaybackFifo(ext, rec->channel)) {
      rec->lineLength = p->lineLength;
      rec->lineCount = p->lineCount;
      rec->pitch = p->pitch;
      rec->startOffset = p->startOffset;
      rec->flip = p->flip ? 1 : 0;
    }
    address = QcDmaAddress(ext->card, rec->channel, rec->bufferId, rec->bufferType, rec->dataType,
                           rec->direction, rec->cardOffset, &geometry);
    rec->slotBytes = QcSlotBytes(ext->card, rec->channel, rec->dataType);
    frames = QcChannelFrameCount(ext->card, rec->channel);
    KeReleaseInStackQueuedSpinLock(&h);
  }
  rec->cardAddress = address & 0x3FFFFFFFu;
  rec->addressFlags = address & 0xC0000000u;
  rec->defaultLineBytes = geometry.lineBytes;
  rec->defaultLines = geometry.lines;
  if (!rec->length) {
    FailStart(ext, rec, STATUS_INVALID_BLOCK_LENGTH);
    return;
  }
  NTSTATUS valid = ValidateTarget(*rec, address, frames);
  if (!NT_SUCCESS(valid)) {
    FailStart(ext, rec, valid);
    return;
  }
  PMDL mdl = rec->mdl;
  NTSTATUS status = ext->adapter->DmaOperations->GetScatterGatherList(
      ext->adapter, ext->self, mdl, MmGetMdlVirtualAddress(mdl), rec->length, QuillDriverSGDMA, rec,
      rec->direction == 0);
  // The adapter's refusal is a failure the caller sees as one.
  if (!NT_SUCCESS(status)) FailStart(ext, rec, STATUS_INSUFFICIENT_RESOURCES);
}

bool BufferTypeAllowed(PQUILL_EXTENSION ext, ULONG type) {
  if (type == 0 || type == 6) return true;
  if (type == 1 || type == 2) return QcBufferTypeAllowed(ext->card, type);
  return false;
}

DmaRequest DecodeDmaRequest(PIRP irp, ULONG direction) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  DmaRequest r{};
  r.length = direction ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
  LARGE_INTEGER offset = direction ? stack->Parameters.Read.ByteOffset : stack->Parameters.Write.ByteOffset;
  ULONG high = ULONG(ULONGLONG(offset.QuadPart) >> 32);
  r.direction = direction;
  r.channel = direction ? VIDEO_CHANNEL_INPUT_A : VIDEO_CHANNEL_OUTPUT_A;
  r.bufferId = high & 0xFFF;
  r.bufferType = (high >> 12) & 0xF;
  r.dataType = (high >> 16) & 0xF;
  r.flags = (high >> 20) & 0xF;
  if ((r.dataType == DMA_DATA_AUDIO_INPUT || r.dataType == DMA_DATA_AUDIO_OUTPUT) &&
      (r.flags & DMA_FLAG_RING_POSITION)) {
    r.cardOffset = 0xFFFFFFFFu;
  } else {
    if (r.flags & DMA_FLAG_SECOND_CHANNEL)
      r.channel = direction ? VIDEO_CHANNEL_INPUT_B : VIDEO_CHANNEL_OUTPUT_B;
    r.cardOffset = ULONG(offset.QuadPart);
  }
  r.mdl = irp->MdlAddress;
  // Bits 56-63 must be clear.
  if (high >> 24) r.bufferType = 0xF;
  return r;
}

NTSTATUS DispatchTransfer(PDEVICE_OBJECT device, PIRP irp, ULONG direction) {
  PQUILL_EXTENSION ext = QuillExt(device);
  if (!ext->card || !ext->dmaReady) return QuillCompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  DmaRequest request = DecodeDmaRequest(irp, direction);
  if (!request.length) return QuillCompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) return QuillCompleteIrp(irp, STATUS_CANCELLED, 0);
  // Both directions are validated (the plain transfer of type 15 too).
  if (!BufferTypeAllowed(ext, request.bufferType) || !request.mdl)
    return QuillCompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  if ((uintptr_t(MmGetMdlVirtualAddress(request.mdl)) & kWordMask) || (request.length & kWordMask))
    return QuillCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  IoSetCancelRoutine(irp, DmaCancel);
  IoMarkIrpPending(irp);
  NTSTATUS status = PutDMARequest(ext, irp, request, QueueOf(ext, direction));
  if (!NT_SUCCESS(status)) {
    // Take the cancel routine back before completing.
    TakeBackCancel(irp);
    QuillCompleteIrp(irp, status, 0);
  }
  return STATUS_PENDING;
}

}  // namespace

ULONG QuillBuildDescriptorTable(const DmaRequest& rec, const SCATTER_GATHER_LIST* list, PUCHAR table,
                                ULONG capacity, NTSTATUS* refusal) {
  ULONG n = 0;
  auto put = [&](ULONGLONG host, ULONG length, ULONG card) -> bool {
    if ((host & kWordMask) || (length & kWordMask) || (card & kWordMask)) {
      *refusal = STATUS_INVALID_PARAMETER;
      return false;
    }
    if (n >= capacity) {
      *refusal = STATUS_INVALID_BLOCK_LENGTH;
      return false;
    }
    PUCHAR d = table + ULONGLONG(n) * QUILL_DESCRIPTOR_BYTES;
    ULONG words[4] = {ULONG(host) & ~kWordMask, ULONG(host >> 32), (card & 0x3FFFFFFFu) | rec.addressFlags,
                      length};
    memcpy(d, words, sizeof words);
    ++n;
    return true;
  };
  ULONG cardOffset = rec.cardOffset == 0xFFFFFFFFu ? 0 : rec.cardOffset;
  bool lineMode = rec.dataType != DMA_DATA_HANC && (rec.flip == 1 || rec.lineLength != 0);
  if (!lineMode) {
    ULONGLONG before = 0;
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
      const SCATTER_GATHER_ELEMENT& e = list->Elements[i];
      if (!put(ULONGLONG(e.Address.QuadPart), e.Length, ULONG(rec.cardAddress + cardOffset + before)))
        return 0;
      before += e.Length;
    }
    return n;
  }
  ULONG lines = rec.lineCount ? rec.lineCount : rec.defaultLines;
  ULONG lineBytes = rec.lineLength ? rec.lineLength : rec.defaultLineBytes;
  *refusal = STATUS_INVALID_BLOCK_LENGTH;
  if (!lines || !lineBytes) return 0;
  // The card side must stay inside the buffer's slot.
  if (ULONGLONG(cardOffset) + ULONGLONG(lines) * lineBytes > rec.slotBytes) return 0;
  ULONG skip = rec.pitch > lineBytes ? rec.pitch - lineBytes : 0;
  ULONG element = 0;
  ULONGLONG within = 0;
  auto advance = [&](ULONGLONG bytes) -> bool {
    while (bytes) {
      if (element >= list->NumberOfElements) return false;
      ULONGLONG left = list->Elements[element].Length - within;
      ULONGLONG step = bytes < left ? bytes : left;
      within += step;
      bytes -= step;
      if (within == list->Elements[element].Length) {
        ++element;
        within = 0;
      }
    }
    return true;
  };
  if (!advance(rec.startOffset)) return 0;
  for (ULONG i = 0; i < lines; ++i) {
    ULONG line = rec.flip == 1 ? lines - 1 - i : i;
    ULONG cardLine = line * lineBytes + cardOffset + rec.cardAddress;
    ULONG placed = 0;
    while (placed < lineBytes) {
      // The host buffer ended before the picture did.
      if (element >= list->NumberOfElements) {
        *refusal = STATUS_INVALID_BLOCK_LENGTH;
        return 0;
      }
      const SCATTER_GATHER_ELEMENT& e = list->Elements[element];
      ULONGLONG left = e.Length - within;
      ULONG piece = ULONG(lineBytes - placed < left ? lineBytes - placed : left);
      if (!put(ULONGLONG(e.Address.QuadPart) + within, piece, cardLine + placed)) return 0;
      placed += piece;
      advance(piece);
    }
    if (i + 1 < lines && skip && !advance(skip)) {
      *refusal = STATUS_INVALID_BLOCK_LENGTH;
      return 0;
    }
  }
  return n;
}

NTSTATUS QuillDriverCreateDMAAdapter(PQUILL_EXTENSION ext) {
  DEVICE_DESCRIPTION desc{};
  desc.Version = DEVICE_DESCRIPTION_VERSION2;
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = TRUE;
  desc.Dma64BitAddresses = TRUE;
  desc.InterfaceType = PCIBus;
  desc.MaximumLength = 0x1000000;
  ext->adapter = IoGetDmaAdapter(ext->pdo, &desc, &ext->mapRegisters);
  if (!ext->adapter) return STATUS_UNSUCCESSFUL;
  if (!ext->mapRegisters) {
    QuillDriverFreeDMA(ext);
    return STATUS_UNSUCCESSFUL;
  }
  ext->descriptorCapacity = QUILL_DESCRIPTORS_PER_MAP_REGISTER * ext->mapRegisters;
  ULONG tableBytes = ext->descriptorCapacity * QUILL_DESCRIPTOR_BYTES;
  for (DmaQueue* q : {&ext->writeQueue, &ext->readQueue}) {
    *q = DmaQueue{};
    q->direction = q == &ext->readQueue ? 1 : 0;
    q->ext = ext;
    KeInitializeTimer(&q->watchdog);
    KeInitializeDpc(&q->watchdogDpc, TransferTimedOut, q);
    InitializeListHead(&q->freeList);
    InitializeListHead(&q->queued);
    q->tableVa = static_cast<PUCHAR>(
        ext->adapter->DmaOperations->AllocateCommonBuffer(ext->adapter, tableBytes, &q->tablePa, FALSE));
    q->pool = static_cast<DmaRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DmaRequest) * QUILL_DMA_RECORDS, QUILL_POOL_TAG));
    if (!q->tableVa || !q->pool) {
      QuillDriverFreeDMA(ext);
      return STATUS_UNSUCCESSFUL;
    }
    memset(q->pool, 0, sizeof(DmaRequest) * QUILL_DMA_RECORDS);
    for (ULONG i = 0; i < QUILL_DMA_RECORDS; ++i) {
      q->pool[i].queue = q;
      InsertTailList(&q->freeList, &q->pool[i].links);
    }
  }
  ext->tokens = static_cast<DmaToken*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(DmaToken) * QUILL_DMA_TOKENS, QUILL_POOL_TAG));
  if (!ext->tokens) {
    QuillDriverFreeDMA(ext);
    return STATUS_UNSUCCESSFUL;
  }
  InitializeListHead(&ext->tokenFree);
  InitializeListHead(&ext->tokenOrder);
  for (ULONG i = 0; i < QUILL_DMA_TOKENS; ++i) InsertTailList(&ext->tokenFree, &ext->tokens[i].links);
  ext->starting = nullptr;
  ext->startingRecord = nullptr;
  return STATUS_SUCCESS;
}

void QuillDriverFlushDma(PQUILL_EXTENSION ext) {
  if (!ext->adapter) return;
  for (DmaQueue* q : {&ext->writeQueue, &ext->readQueue}) KeCancelTimer(&q->watchdog);
  KeFlushQueuedDpcs();
  for (DmaQueue* q : {&ext->writeQueue, &ext->readQueue}) {
    if (!q->pool) continue;
    // What is still queued or running ends here, as cancelled.
    for (ULONG i = 0; i < QUILL_DMA_RECORDS; ++i) {
      DmaRequest& r = q->pool[i];
      if (!r.state) continue;
      if (r.sg) ext->adapter->DmaOperations->PutScatterGatherList(ext->adapter, r.sg, r.direction == 0);
      r.sg = nullptr;
      FinishRequest(r.irp, r.doneEvent, r.doneStatus, STATUS_CANCELLED, 0);
      r.irp = nullptr;
      r.doneEvent = nullptr;
      r.state = 0;
    }
  }
}

void QuillDriverFreeDMA(PQUILL_EXTENSION ext) {
  if (!ext->adapter) return;
  QuillDriverFlushDma(ext);
  ULONG tableBytes = ext->descriptorCapacity * QUILL_DESCRIPTOR_BYTES;
  for (DmaQueue* q : {&ext->writeQueue, &ext->readQueue}) {
    if (q->pool) ExFreePoolWithTag(q->pool, QUILL_POOL_TAG);
    if (q->tableVa)
      ext->adapter->DmaOperations->FreeCommonBuffer(ext->adapter, tableBytes, q->tablePa, q->tableVa, FALSE);
    *q = DmaQueue{};
  }
  if (ext->tokens) ExFreePoolWithTag(ext->tokens, QUILL_POOL_TAG);
  ext->tokens = nullptr;
  ext->adapter->DmaOperations->PutDmaAdapter(ext->adapter);
  ext->adapter = nullptr;
}

namespace {

NTSTATUS GatedTransfer(PDEVICE_OBJECT device, PIRP irp, ULONG direction) {
  PQUILL_EXTENSION ext = QuillExt(device);
  if (!CardGateEnter(&ext->gate)) return QuillCompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  NTSTATUS status = DispatchTransfer(device, irp, direction);
  CardGateLeave(&ext->gate);
  return status;
}

}  // namespace

NTSTATUS TarnDriverDispatchWrite(PDEVICE_OBJECT device, PIRP irp) { return GatedTransfer(device, irp, 0); }
NTSTATUS TarnDriverDispatchRead(PDEVICE_OBJECT device, PIRP irp) { return GatedTransfer(device, irp, 1); }

NTSTATUS PutDMARequest(PQUILL_EXTENSION ext, PIRP irp, const DmaRequest& request, DmaQueue* queue) {
  if (!request.mdl) return STATUS_INVALID_BLOCK_LENGTH;
  DmaRequest* start = nullptr;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  if (IsListEmpty(&queue->freeList) || IsListEmpty(&ext->tokenFree)) {
    KeReleaseInStackQueuedSpinLock(&h);
    return STATUS_INVALID_BLOCK_LENGTH;
  }
  DmaRequest* rec = CONTAINING_RECORD(RemoveHeadList(&queue->freeList), DmaRequest, links);
  *rec = request;
  rec->queue = queue;
  rec->irp = irp;
  rec->state = kQueued;
  rec->serial = ++queue->serial;
  rec->started = 0;
  rec->finished = 0;
  rec->aborted = 0;
  rec->sg = nullptr;
  ++queue->pending;
  DmaToken* token = CONTAINING_RECORD(RemoveHeadList(&ext->tokenFree), DmaToken, links);
  token->direction = request.direction;
  if (!queue->active && !ext->starting) {
    ext->starting = token;
    queue->active = rec;
    start = rec;
  } else {
    InsertTailList(&ext->tokenOrder, &token->links);
    InsertTailList(&queue->queued, &rec->links);
  }
  KeReleaseInStackQueuedSpinLock(&h);
  if (start) StartTransfer(ext, start);
  return STATUS_SUCCESS;
}

void QuillDmaEngineStarted(PQUILL_EXTENSION ext) {
  DmaQueue* finished = nullptr;
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  DmaRequest* rec = ext->startingRecord;
  if (rec) {
    rec->started = 1;
    // Two processors may run the DPC at once: the completion can be taken
    // before the start it follows.
    if (rec->finished) finished = rec->queue;
  }
  ext->startingRecord = nullptr;
  KeReleaseInStackQueuedSpinLock(&h);
  // A start given up on (cancelled or timed out) has passed its turn on.
  ProcessQueuedRxDMARequest(ext, rec != nullptr);
  if (finished) QuillDmaQueueDone(ext, finished, false);
}

void QuillDmaQueueDone(PQUILL_EXTENSION ext, DmaQueue* queue, bool aborted) {
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  DmaRequest* rec = queue->active;
  // A transfer being cancelled or timed out is ended there.
  if (rec && rec->state == kEnding) rec = nullptr;
  if (rec && rec->state >= kListed && aborted) rec->aborted = 1;
  if (!rec || !rec->started) {
    if (rec && rec->state >= kListed) rec->finished = 1;
    KeReleaseInStackQueuedSpinLock(&h);
    return;
  }
  rec->state = kEnding;
  KeCancelTimer(&queue->watchdog);
  KeReleaseInStackQueuedSpinLock(&h);
  if (rec->sg) ext->adapter->DmaOperations->PutScatterGatherList(ext->adapter, rec->sg, rec->direction == 0);
  rec->sg = nullptr;
  PIRP irp = rec->irp;
  PKEVENT event = rec->doneEvent;
  NTSTATUS* result = rec->doneStatus;
  ULONG length = rec->length;
  // What an aborted transfer moved is not known: it fails with no data.
  const NTSTATUS status = rec->aborted ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
  KeAcquireInStackQueuedSpinLock(&ext->dmaLock, &h);
  if (queue->pending) --queue->pending;
  rec->irp = nullptr;
  rec->state = 0;
  rec->started = 0;
  queue->active = nullptr;
  InsertTailList(&queue->freeList, &rec->links);
  KeReleaseInStackQueuedSpinLock(&h);
  FinishRequest(irp, event, result, status, length);
  ProcessQueuedRxDMARequest(ext, false);
}
