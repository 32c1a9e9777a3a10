// DMA requests: the read and write dispatch routines, the request queue, the
// start of a transfer (scatter-gather list, card address, descriptor chain),
// the PLX descriptor builders, the completion in the DPC and the adapters.
//
// One request is current at a time; DMA channel 0 carries one descriptor
// chain at a time. A transfer larger than the map registers cover moves in
// parts, each restarted from the DPC.
#include <cstring>

#include "MediaRequests.h"
#include "TarnDriver.h"

void StartNextQueued(PDEVICE_EXTENSION ext);

namespace {

constexpr ULONG kDescriptorBytes = 32;
constexpr ULONG kDescPciSpace = 1u << 0;
constexpr ULONG kDescEndOfChain = 1u << 1;
constexpr ULONG kDescCardToHost = 1u << 3;
constexpr ULONG kLocalSpace = 0x80000000u;
constexpr ULONG kNoCardOffset = 0xFFFFFFFFu;
constexpr ULONG kCurrentFlipBuffer = 0xFFF;

inline ULONG DescriptorSlots(PDEVICE_EXTENSION ext) { return ext->DescriptorTableBytes / kDescriptorBytes; }

void PutDescriptor(PDEVICE_EXTENSION ext, ULONG index, ULONG64 pci, ULONG local, ULONG count, ULONG next) {
  PUCHAR d = ext->DescriptorTable + index * kDescriptorBytes;
  const ULONG words[5] = {ULONG(pci), local, count, next, ULONG(pci >> 32)};
  memcpy(d, words, sizeof words);
}

// One PlxSgDescriptor at `index`, chained to the next slot; with `last` the
// terminating entry goes into the next slot. Returns the next index.
ULONG fill_plx_sg_element(PDEVICE_EXTENSION ext, ULONG index, ULONG64 pciAddress, ULONG count,
                          ULONG cardAddress, BOOLEAN toCard, BOOLEAN last) {
  const ULONG direction = toCard ? 0 : kDescCardToHost;
  const ULONG nextSlot = ULONG(ext->DescriptorLogical.QuadPart) + (index + 1) * kDescriptorBytes;
  PutDescriptor(ext, index, pciAddress, cardAddress | kLocalSpace, count,
                nextSlot | kDescPciSpace | direction);
  if (last) PutDescriptor(ext, index + 1, 0, kLocalSpace, 0, kDescEndOfChain | kDescPciSpace | direction);
  return index + 1;
}

// --- Descriptor builders ----------------------------------------------------------------
// Each returns the number of descriptors, 0 when the chain does not fit the
// descriptor table (the part is then refused rather than written past it).
ULONG BuildLinear(PDEVICE_EXTENSION ext, PDMA_REQUEST r, BOOLEAN toCard) {
  PSCATTER_GATHER_LIST sg = r->SgList;
  const ULONG slots = DescriptorSlots(ext);
  ULONG index = 0;
  ULONG64 card = r->CardAddress + r->Done;
  for (ULONG e = r->ElementIndex; e < sg->NumberOfElements; ++e) {
    if (index + 2 > slots) return 0;
    const SCATTER_GATHER_ELEMENT& el = sg->Elements[e];
    const bool last = e + 1 == sg->NumberOfElements;
    index =
        ext->SgElementBuilder(ext, index, ULONG64(el.Address.QuadPart), el.Length, ULONG(card), toCard, last);
    card += el.Length;
  }
  return index;
}

// Ring transfers of audio (card offset all ones): the card address walks the
// ring from `position`, continuing at the ring's start at its end.
ULONG BuildRing(PDEVICE_EXTENSION ext, PDMA_REQUEST r, BOOLEAN toCard, ULONG ringBase, ULONG ringSize,
                ULONG position) {
  PSCATTER_GATHER_LIST sg = r->SgList;
  const ULONG slots = DescriptorSlots(ext);
  ULONG index = 0;
  if (!ringSize) return 0;
  position %= ringSize;
  for (ULONG e = r->ElementIndex; e < sg->NumberOfElements; ++e) {
    ULONG64 pci = ULONG64(sg->Elements[e].Address.QuadPart);
    ULONG left = sg->Elements[e].Length;
    while (left) {
      if (index + 2 > slots) return 0;
      const ULONG chunk = left < ringSize - position ? left : ringSize - position;
      left -= chunk;
      const bool last = !left && e + 1 == sg->NumberOfElements;
      index = ext->SgElementBuilder(ext, index, pci, chunk, ringBase + position, toCard, last);
      pci += chunk;
      position = (position + chunk) % ringSize;
    }
  }
  return index;
}

// Vertically flipped video: host line i goes to card line (lines - 1 - i).
// A line that crosses a host element boundary takes two descriptors.
ULONG BuildFlipped(PDEVICE_EXTENSION ext, PDMA_REQUEST r, BOOLEAN toCard) {
  PSCATTER_GATHER_LIST sg = r->SgList;
  const ULONG slots = DescriptorSlots(ext);
  const ULONG bpl = r->BytesPerLine;
  if (!bpl || !r->Lines) return 0;
  const ULONG startOffset = r->CardOffset == kNoCardOffset ? 0 : r->CardOffset;
  const ULONG64 frameBase = r->CardAddress - startOffset;
  ULONG64 position = ULONG64(startOffset) + r->Done;  // byte of the frame the part starts at
  ULONG remaining = r->PartLength;
  ULONG index = 0;
  for (ULONG e = r->ElementIndex; e < sg->NumberOfElements && remaining; ++e) {
    ULONG64 pci = ULONG64(sg->Elements[e].Address.QuadPart);
    ULONG left = sg->Elements[e].Length < remaining ? sg->Elements[e].Length : remaining;
    while (left) {
      const ULONG64 line = position / bpl;
      if (line >= r->Lines || index + 2 > slots) return 0;
      const ULONG inLine = ULONG(position % bpl);
      const ULONG chunk = bpl - inLine < left ? bpl - inLine : left;
      left -= chunk;
      remaining -= chunk;
      const bool last = !remaining || (!left && e + 1 == sg->NumberOfElements);
      const ULONG64 card = frameBase + (r->Lines - 1 - line) * bpl + inLine;
      index = ext->SgElementBuilder(ext, index, pci, chunk, ULONG(card), toCard, last);
      pci += chunk;
      position += chunk;
    }
  }
  return remaining ? 0 : index;
}

ULONG64 BuildDmaDescriptors(PDEVICE_EXTENSION ext, PULONG count, BOOLEAN toCard, PDMA_REQUEST r) {
  PTARN_CARD card = ext->Card;
  if (r->CardOffset == kNoCardOffset && r->SourceDataType == DMA_DATA_AUDIO_OUTPUT) {
    const ULONG base = card->ops.GetAudioOutputRingAddress ? card->ops.GetAudioOutputRingAddress(card) : 0;
    *count = BuildRing(ext, r, toCard, base, ext->AudioRingSize, ext->AudioOutputWrite);
  } else if (r->CardOffset == kNoCardOffset && r->SourceDataType == DMA_DATA_AUDIO_INPUT) {
    const ULONG base = card->ops.GetAudioInputRingAddress ? card->ops.GetAudioInputRingAddress(card) : 0;
    *count = BuildRing(ext, r, toCard, base, ext->AudioInputRingSize, ext->AudioInputTail);
  } else if (r->VerticalFlip) {
    *count = BuildFlipped(ext, r, toCard);
  } else {
    *count = BuildLinear(ext, r, toCard);
  }
  return ULONG64(ext->DescriptorLogical.QuadPart);
}

BOOLEAN ProgramDmaTransfer(PVOID context) {
  auto* ext = static_cast<PDEVICE_EXTENSION>(context);
  PDMA_REQUEST r = ext->DmaCurrent;
  if (!r) return FALSE;
  if (!r->SgList || r->ElementIndex >= r->SgList->NumberOfElements) return FALSE;
  r->ProgrammedLength = r->PartLength;
  ULONG count = 0;
  const ULONG64 table = BuildDmaDescriptors(ext, &count, r->Direction == DMA_TO_CARD, r);
  if (!count) return FALSE;
  r->QueueState = DMA_STARTED;  // from here a DMA-done interrupt belongs to this part
  PTARN_CARD card = ext->Card;
  if (card && card->ops.StartDmaChannel) card->ops.StartDmaChannel(card, ULONG(table));
  return TRUE;
}

// --- Ending requests ------------------------------------------------------------------
void ReturnRecord(PDEVICE_EXTENSION ext, PDMA_REQUEST r) {
  r->QueueState = DMA_FREE;
  r->Irp = nullptr;
  r->SgList = nullptr;
  InsertTailList(&ext->DmaFree, &r->Link);
}

// A request that cannot go on (DMA lock held). An IRP completes with the
// status; a request of the driver itself is handed to its owner from the
// DMA DPC, outside the lock.
void FailRequest(PDEVICE_EXTENSION ext, PDMA_REQUEST r, NTSTATUS status) {
  if (ext->DmaQueuedCount) ext->DmaQueuedCount--;
  if (r->Irp) {
    PIRP irp = r->Irp;
    ReturnRecord(ext, r);
    // A cancel under way has called (or is calling) the routine, which only
    // lets the cancel lock go: wait for that before the IRP goes.
    if (!TakeIrpForCompletion(irp)) WaitForCancelRoutine();
    CompleteIrp(irp, status, 0);
    return;
  }
  r->Status = status;
  r->QueueState = DMA_FREE;
  InsertTailList(&ext->DmaFailed, &r->Link);
  KeInsertQueueDpc(&ext->DmaFailedDpc, nullptr, nullptr);
}

void FailedRequestsDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* ext = static_cast<PDEVICE_EXTENSION>(context);
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->DmaLock, &irql);
    PDMA_REQUEST r = nullptr;
    if (!IsListEmpty(&ext->DmaFailed))
      r = CONTAINING_RECORD(RemoveHeadList(&ext->DmaFailed), DMA_REQUEST, Link);
    KeReleaseSpinLock(&ext->DmaLock, irql);
    if (!r) return;
    MediaDmaRequestFinished(ext, r);
    if (r->CompletionEvent) KeSetEvent(r->CompletionEvent, IO_NO_INCREMENT, FALSE);
    KeAcquireSpinLock(&ext->DmaLock, &irql);
    ReturnRecord(ext, r);
    KeReleaseSpinLock(&ext->DmaLock, irql);
  }
}

void ExecutionRoutine(PDEVICE_OBJECT device, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  auto* r = static_cast<PDMA_REQUEST>(context);
  r->SgList = list;
  r->ElementIndex = 0;
  r->ElementOffset = 0;
  if (RunSynchronized(ext, ProgramDmaTransfer, ext)) return;
  // Nothing could be programmed (a chain that does not fit the descriptor
  // table): the request ends and the queue moves on. Inside the start (the
  // list came at once) the starter, which holds the DMA lock, does that.
  if (ext->DmaStartingThread == KeGetCurrentThread()) {
    r->ProgramFailed = TRUE;
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  if (ext->DmaCurrent == r) {
    ext->DmaCurrent = nullptr;
    ext->TransferAdapter->DmaOperations->PutScatterGatherList(ext->TransferAdapter, list,
                                                              r->Direction == DMA_TO_CARD);
    r->SgList = nullptr;
    FailRequest(ext, r, STATUS_INVALID_BLOCK_LENGTH);
    StartNextQueued(ext);
  }
  KeReleaseSpinLock(&ext->DmaLock, irql);
}

// The card buffer part a transfer reaches: HANC words (source type 4) go to
// the HANC buffer of the id they name, whatever buffer type the word carries
// (the frame buffer of that id holds a picture).
ULONG CardBufferTypeOf(const DMA_REQUEST* r) { return r->SourceDataType == DMA_DATA_HANC ? 4 : r->DestBufType; }

// Starts the record (DMA lock held): true when a transfer is on its way.
struct AddressLookup {
  PTARN_CARD card;
  PDMA_REQUEST r;
  TARN_DMA_TUPLE tuple;
  ULONG address;
  ULONG end;
};
BOOLEAN LookUpAddress(PVOID context) {
  auto* l = static_cast<AddressLookup*>(context);
  PTARN_CARD card = l->card;
  PDMA_REQUEST r = l->r;
  if (!card) return TRUE;
  if (card->ops.GetDMAAddress)
    l->address = card->ops.GetDMAAddress(card, r->Kind, r->BufferId, r->SourceDataType, CardBufferTypeOf(r),
                                         r->Direction, r->CardOffset, &l->tuple);
  l->end = TarnCardDmaBufferEnd(card, r->Kind, r->BufferId, CardBufferTypeOf(r));
  return TRUE;
}

struct BufferEndLookup {
  PTARN_CARD card;
  PDMA_REQUEST r;
  ULONG end;
};
BOOLEAN LookUpBufferEnd(PVOID context) {
  auto* l = static_cast<BufferEndLookup*>(context);
  l->end = TarnCardDmaBufferEnd(l->card, l->r->Kind, l->r->BufferId, CardBufferTypeOf(l->r));
  return TRUE;
}

bool TryStartDmaRequest(PDEVICE_EXTENSION ext, PDMA_REQUEST r) {
  PTARN_CARD card = ext->Card;
  ext->DmaCurrent = r;
  // Started: no longer cancelled (a cancel under way is let pass first).
  if (r->Irp && r->Done == 0 && !TakeIrpForCompletion(r->Irp)) WaitForCancelRoutine();
  if (r->BufferId == kCurrentFlipBuffer) r->BufferId = ext->FramestoreFlip & 0xFFF;
  ULONG length = r->Length - r->Done;
  if (r->SourceDataType == DMA_DATA_AUDIO_OUTPUT && r->Direction == DMA_TO_CARD) {
    if (!MediaAdjustAudioOutputLength(ext, &length, r->CardOffset)) length = 0;
    r->Length = r->Done + length;
    r->RingRun = ext->AudioOutputRun;
    // An explicit offset names a place in the output ring (bounded to it above).
    if (r->CardOffset != kNoCardOffset && r->Done == 0)
      r->CardAddress =
          (card && card->ops.GetAudioOutputRingAddress ? card->ops.GetAudioOutputRingAddress(card) : 0) +
          ULONG64(r->CardOffset);
  } else if (r->SourceDataType == DMA_DATA_AUDIO_INPUT && r->Direction == DMA_FROM_CARD) {
    if (!MediaAdjustAudioInputLength(ext, &length, r->CardOffset)) length = 0;
    r->Length = r->Done + length;
  } else if (r->Done == 0) {
    // The channel's geometry changes under the interrupt lock (properties and
    // the output-field DPC): address and bounds are read under it.
    AddressLookup lookup{card, r, {}, 0, 0};
    RunSynchronized(ext, LookUpAddress, &lookup);
    const ULONG address = lookup.address;
    const TARN_DMA_TUPLE& tuple = lookup.tuple;
    r->CardAddress = address;
    r->BytesPerLine = tuple.BytesPerLine;
    r->Lines = tuple.Lines;
    r->VerticalFlip = tuple.VerticalFlip;
    // The transfer stays inside the buffer it names (a flipped one inside its lines).
    const ULONG end = lookup.end;
    const ULONG base = address - r->CardOffset;  // the buffer's start, before the offset wrapped
    if (!end || ULONG64(base) + r->CardOffset + r->Length > end) length = 0;
    if (r->VerticalFlip && ULONG64(r->CardOffset) + r->Length > ULONG64(r->Lines) * r->BytesPerLine)
      length = 0;
  }
  if (length == 0 || !r->Mdl) {
    ext->DmaCurrent = nullptr;
    FailRequest(ext, r, STATUS_INVALID_BLOCK_LENGTH);
    return false;
  }
  const ULONG pageOffset = (MmGetMdlByteOffset(r->Mdl) + r->Done) & (PAGE_SIZE - 1);
  const ULONG cover = ext->TransferMapRegisters * PAGE_SIZE - pageOffset;
  r->PartLength = length < cover ? length : cover;
  r->MapRegisters = ADDRESS_AND_SIZE_TO_SPAN_PAGES(pageOffset, r->PartLength);
  ext->DmaPartMapRegisters = r->MapRegisters;
  r->QueueState = DMA_QUEUED;  // until the part is programmed
  r->ProgramFailed = FALSE;
  PDMA_ADAPTER adapter = ext->TransferAdapter;
  ext->DmaStartingThread = KeGetCurrentThread();
  NTSTATUS status = adapter->DmaOperations->GetScatterGatherList(
      adapter, ext->Self, r->Mdl, static_cast<PUCHAR>(MmGetMdlVirtualAddress(r->Mdl)) + r->Done,
      r->PartLength, ExecutionRoutine, r, r->Direction == DMA_TO_CARD);
  ext->DmaStartingThread = nullptr;
  if (!NT_SUCCESS(status)) {
    // No scatter-gather list: the request fails as an error, and the queue
    // goes on with the next request.
    ext->DmaCurrent = nullptr;
    FailRequest(ext, r, STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  if (r->ProgramFailed) {
    ext->DmaCurrent = nullptr;
    adapter->DmaOperations->PutScatterGatherList(adapter, r->SgList, r->Direction == DMA_TO_CARD);
    r->SgList = nullptr;
    FailRequest(ext, r, STATUS_INVALID_BLOCK_LENGTH);
    return false;
  }
  return true;
}

}  // namespace

// Starts queued records in order until one is on its way (DMA lock held).
void StartNextQueued(PDEVICE_EXTENSION ext) {
  while (!ext->DmaCurrent && !IsListEmpty(&ext->DmaQueued)) {
    PDMA_REQUEST r = CONTAINING_RECORD(RemoveHeadList(&ext->DmaQueued), DMA_REQUEST, Link);
    if (r->Irp && __atomic_load_n(&r->Irp->Cancel, __ATOMIC_ACQUIRE)) {
      FailRequest(ext, r, STATUS_CANCELLED);
      continue;
    }
    if (TryStartDmaRequest(ext, r)) return;
  }
}

void StartDmaRequest(PDEVICE_EXTENSION ext, PDMA_REQUEST r) {
  if (!TryStartDmaRequest(ext, r)) StartNextQueued(ext);
}

NTSTATUS QueueDmaRequest(PDEVICE_EXTENSION ext, PIRP irp, const DMA_REQUEST* request) {
  if (!ext->DmaPool || IsListEmpty(&ext->DmaFree)) return STATUS_INVALID_BLOCK_LENGTH;
  if (!request->Mdl && !(irp && irp->MdlAddress)) return STATUS_INVALID_BLOCK_LENGTH;
  PDMA_REQUEST r = CONTAINING_RECORD(RemoveHeadList(&ext->DmaFree), DMA_REQUEST, Link);
  *r = *request;
  r->Irp = irp;
  if (irp) {
    r->Mdl = irp->MdlAddress;
    r->CompletionEvent = nullptr;
  }
  r->Done = r->PartLength = r->ProgrammedLength = 0;
  r->ElementIndex = r->ElementOffset = 0;
  r->SgList = nullptr;
  r->Status = STATUS_PENDING;
  r->QueueState = DMA_QUEUED;
  ext->DmaQueuedCount++;
  if (!ext->DmaCurrent)
    StartDmaRequest(ext, r);
  else
    InsertTailList(&ext->DmaQueued, &r->Link);
  return STATUS_SUCCESS;
}

bool CompleteDmaRequest(PDEVICE_EXTENSION ext, bool aborted) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  PDMA_REQUEST r = ext->DmaCurrent;
  if (!r || r->QueueState != DMA_STARTED) {
    KeReleaseSpinLock(&ext->DmaLock, irql);
    return false;
  }
  if (!aborted) r->Done += r->ProgrammedLength;
  if (!aborted && ((r->SourceDataType == DMA_DATA_AUDIO_INPUT && r->Direction == DMA_FROM_CARD) ||
                   (r->SourceDataType == DMA_DATA_AUDIO_OUTPUT && r->Direction == DMA_TO_CARD)))
    MediaAudioInputDmaPart(ext, r);
  PSCATTER_GATHER_LIST list = r->SgList;
  r->SgList = nullptr;
  r->QueueState = DMA_QUEUED;
  KeReleaseSpinLock(&ext->DmaLock, irql);
  if (list)
    ext->TransferAdapter->DmaOperations->PutScatterGatherList(ext->TransferAdapter, list,
                                                              r->Direction == DMA_TO_CARD);
  PIRP irp = r->Irp;
  if (irp && __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) {
    KeAcquireSpinLock(&ext->DmaLock, &irql);
    ext->DmaCurrent = nullptr;
    if (ext->DmaQueuedCount) ext->DmaQueuedCount--;
    ReturnRecord(ext, r);
    KeReleaseSpinLock(&ext->DmaLock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
    return true;
  }
  if (!aborted && r->Done < r->Length) {
    KeAcquireSpinLock(&ext->DmaLock, &irql);
    StartDmaRequest(ext, r);  // the next part
    KeReleaseSpinLock(&ext->DmaLock, irql);
    return false;
  }
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  ext->DmaCurrent = nullptr;
  if (ext->DmaQueuedCount) ext->DmaQueuedCount--;
  KeReleaseSpinLock(&ext->DmaLock, irql);
  // An aborted part fails the whole request: what the card moved is not known.
  const NTSTATUS status = aborted ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
  if (irp) {
    CompleteIrp(irp, status, aborted ? 0 : r->Length);
  } else {
    r->Status = status;
    MediaDmaRequestFinished(ext, r);
    if (r->CompletionEvent) KeSetEvent(r->CompletionEvent, IO_NO_INCREMENT, FALSE);
  }
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  ReturnRecord(ext, r);
  KeReleaseSpinLock(&ext->DmaLock, irql);
  return true;
}

void StartNextDmaRequest(PDEVICE_EXTENSION ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  StartNextQueued(ext);
  KeReleaseSpinLock(&ext->DmaLock, irql);
}

// At stop: the channel is stopped first, so that no chain still running
// reaches the pages of a request that ends here, or the descriptor table.
void AbortDmaRequests(PDEVICE_EXTENSION ext) {
  if (ext->Card) TarnCardAbortDma(ext->Card);
  KIRQL irql;
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  if (PDMA_REQUEST r = ext->DmaCurrent) {
    ext->DmaCurrent = nullptr;
    if (r->SgList)
      ext->TransferAdapter->DmaOperations->PutScatterGatherList(ext->TransferAdapter, r->SgList,
                                                                r->Direction == DMA_TO_CARD);
    r->SgList = nullptr;
    FailRequest(ext, r, STATUS_CANCELLED);
  }
  while (!IsListEmpty(&ext->DmaQueued)) {
    PDMA_REQUEST r = CONTAINING_RECORD(RemoveHeadList(&ext->DmaQueued), DMA_REQUEST, Link);
    FailRequest(ext, r, STATUS_CANCELLED);
  }
  KeReleaseSpinLock(&ext->DmaLock, irql);
  KeFlushQueuedDpcs();
}

// --- Read and write -------------------------------------------------------------------
namespace {

// A queued read or write cannot be taken out of the queue: cancelling marks
// it, and the queue completes it as cancelled when it reaches the head.
void CancelQueuedDma(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

void DecodeDmaRequest(PIRP irp, PIO_STACK_LOCATION stack, bool read, PDMA_REQUEST r) {
  memset(r, 0, sizeof *r);
  const ULONG64 offset = ULONG64(read ? stack->Parameters.Read.ByteOffset.QuadPart
                                      : stack->Parameters.Write.ByteOffset.QuadPart);
  const ULONG high = ULONG(offset >> 32);
  r->Length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
  r->Kind = read ? 2 : 0;
  r->Direction = read ? DMA_FROM_CARD : DMA_TO_CARD;
  r->BufferId = high & 0xFFF;
  r->DestBufType = (high >> 12) & 0xF;
  r->SourceDataType = (high >> 16) & 0xF;
  r->DestFlags = (high >> 20) & 0xF;
  r->Mdl = irp->MdlAddress;
  if ((r->SourceDataType == DMA_DATA_AUDIO_INPUT || r->SourceDataType == DMA_DATA_AUDIO_OUTPUT) &&
      (r->DestFlags & DMA_FLAG_RING_POSITION)) {
    r->CardOffset = kNoCardOffset;
  } else {
    if (r->DestFlags & DMA_FLAG_SECOND_CHANNEL) r->Kind += 1;
    r->CardOffset = ULONG(offset);
  }
  // Bits 56-63 are not part of the request word: such a request names nothing.
  if (offset >> 56) r->Length = 0;
}

// The buffer a video transfer names must exist on the card.
bool ValidateVideoDMARequest(PDEVICE_EXTENSION ext, PDMA_REQUEST r, bool read) {
  PTARN_CARD card = ext->Card;
  if (r->SourceDataType == DMA_DATA_AUDIO_OUTPUT) {
    if (read) return false;
    ULONG length = r->Length;
    if (!MediaAdjustAudioOutputLength(ext, &length, r->CardOffset) || !length) return false;
    r->Length = length;
    return true;
  }
  if (r->SourceDataType == DMA_DATA_AUDIO_INPUT) {
    if (!read) return false;
    ULONG length = r->Length;
    if (!MediaAdjustAudioInputLength(ext, &length, r->CardOffset) || !length) return false;
    r->Length = length;
    return true;
  }
  if (!read && r->DestBufType != 0 && r->DestBufType != 1 && r->DestBufType != 2 && r->DestBufType != 6)
    return false;
  if (read && r->DestBufType > 2 && r->DestBufType != 6) return false;
  if (r->BufferId == kCurrentFlipBuffer) return true;
  if (!card) return false;
  BufferEndLookup lookup{card, r, 0};
  RunSynchronized(ext, LookUpBufferEnd, &lookup);
  return lookup.end != 0;
}

NTSTATUS DispatchTransfer(PDEVICE_OBJECT device, PIRP irp, bool read) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  DMA_REQUEST request;
  DecodeDmaRequest(irp, stack, read, &request);
  if (!ext->Card || !ext->DmaPool || request.Length == 0 || !request.Mdl)
    return CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  if (request.SourceDataType == 3 && !(ext->VideoPropertyWord & (read ? (1u << 24) : (1u << 23))))
    return CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  // The device library's plain transfer (type 15) is not served.
  if (request.DestBufType == 0xF) return CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) return CompleteIrp(irp, STATUS_CANCELLED, 0);
  KIRQL irql;
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  if (!ValidateVideoDMARequest(ext, &request, read)) {
    KeReleaseSpinLock(&ext->DmaLock, irql);
    return CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  }
  IoSetCancelRoutine(irp, CancelQueuedDma);
  irp->IoStatus.Information = read ? 1 : 2;
  IoMarkIrpPending(irp);
  NTSTATUS status = QueueDmaRequest(ext, irp, &request);
  if (!NT_SUCCESS(status)) {
    IoSetCancelRoutine(irp, nullptr);
    KeReleaseSpinLock(&ext->DmaLock, irql);
    CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
    return STATUS_PENDING;
  }
  KeReleaseSpinLock(&ext->DmaLock, irql);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS TarnDriverDispatchRead(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (!EnterCardGate(ext)) return CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  NTSTATUS status = DispatchTransfer(device, irp, true);
  LeaveCardGate(ext);
  return status;
}

NTSTATUS TarnDriverDispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (!EnterCardGate(ext)) return CompleteIrp(irp, STATUS_INVALID_BLOCK_LENGTH, 0);
  NTSTATUS status = DispatchTransfer(device, irp, false);
  LeaveCardGate(ext);
  return status;
}

// --- Adapters ------------------------------------------------------------------------------
NTSTATUS SetupDmaAdapters(PDEVICE_EXTENSION ext) {
  static const ULONG k32BitCodes[] = {0x330, 0x230, 0x530, 0x430, 0x630, 0x730, 0x120, 0x220, 0x320};
  bool only32 = false;
  for (ULONG code : k32BitCodes) only32 |= code == ext->SubsystemId;
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.Dma64BitAddresses = !only32;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 2u << 20;
  ULONG registers = 0;
  ext->TransferAdapter = IoGetDmaAdapter(ext->PhysicalDevice, &d, &registers);
  if (!ext->TransferAdapter) return STATUS_UNSUCCESSFUL;
  ext->TransferMapRegisters = registers;
  if (!registers) return STATUS_UNSUCCESSFUL;
  d.Dma64BitAddresses = FALSE;
  registers = 0;
  ext->DescriptorAdapter = IoGetDmaAdapter(ext->PhysicalDevice, &d, &registers);
  if (!ext->DescriptorAdapter || !registers) return STATUS_UNSUCCESSFUL;
  ext->DescriptorMapRegisters = registers;
  const ULONG bytes = registers * PAGE_SIZE;
  ext->DescriptorTable = static_cast<PUCHAR>(ext->DescriptorAdapter->DmaOperations->AllocateCommonBuffer(
      ext->DescriptorAdapter, bytes, &ext->DescriptorLogical, FALSE));
  if (!ext->DescriptorTable) return STATUS_UNSUCCESSFUL;
  ext->DescriptorTableBytes = bytes;
  ext->SgElementBuilder = fill_plx_sg_element;
  InitializeListHead(&ext->DmaFailed);
  KeInitializeDpc(&ext->DmaFailedDpc, FailedRequestsDpc, ext);
  return STATUS_SUCCESS;
}

void ReleaseDmaAdapters(PDEVICE_EXTENSION ext) {
  if (ext->DescriptorTable && ext->DescriptorAdapter)
    ext->DescriptorAdapter->DmaOperations->FreeCommonBuffer(ext->DescriptorAdapter, ext->DescriptorTableBytes,
                                                            ext->DescriptorLogical, ext->DescriptorTable,
                                                            FALSE);
  ext->DescriptorTable = nullptr;
  ext->DescriptorTableBytes = 0;
  if (ext->DescriptorAdapter) ext->DescriptorAdapter->DmaOperations->PutDmaAdapter(ext->DescriptorAdapter);
  ext->DescriptorAdapter = nullptr;
  if (ext->TransferAdapter) ext->TransferAdapter->DmaOperations->PutDmaAdapter(ext->TransferAdapter);
  ext->TransferAdapter = nullptr;
  ext->SgElementBuilder = nullptr;
}
