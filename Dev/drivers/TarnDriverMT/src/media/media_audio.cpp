// Audio: the output ring and its control, interrupt and waits; audio input
// capture, the card input ring, the demultiplexer and the rings' requests;
// the audio input thread that decodes embedded audio from HANC.
#include <string.h>

#include "AudioOutputRing.h"
#include "AudioRings.h"
#include "HancAudio.h"
#include "MediaInternal.h"

namespace {

// Stands in CardOffset for "no explicit position": the transfer then goes to the ring's own read
// or write position, and its finished parts move that position in MediaAudioInputDmaPart.
constexpr ULONG kNoOffset = 0xFFFFFFFFu;
constexpr ULONG kBlockBytes = 1u << 20;                             // the input block buffer
constexpr ULONG kHancBytes = 0x40000;                               // one HANC buffer
// The decode buffer is itself allocated with kHancBytes, so this frame count is the bound that
// keeps DecodeHancAudio inside it.
constexpr ULONG kHancFrames = kHancBytes / (HANC_FRAME_SLOTS * 4);  // room of the decode buffer
constexpr ULONG kWaitAnswerBytes = 32;

// Runs a lambda through RunSynchronized. It is passed by address and its captures are references
// to the caller's locals, so this relies on the call having finished when RunSynchronized returns;
// MediaAudioInputInterrupt reads its captured head straight afterwards.
template <typename F>
void Synchronized(PDEVICE_EXTENSION ext, F f) {
  RunSynchronized(
      ext,
      [](PVOID context) -> BOOLEAN {
        (*static_cast<F*>(context))();
        return TRUE;
      },
      &f);
}

// The playthrough flag and the sample rate a mode or control word sets (DMA
// lock held): the DPC reads both with the output ring.
void SetAudioModeWords(PDEVICE_EXTENSION ext, ULONG w) {
  // Each setting changes only when its set bit is present, so a word that carries just a start or
  // stop leaves both alone. The flag's new value is bit 8; a set-rate bit without the 96K bit
  // selects 48000.
  if (w & AUDIO_MODE_SET_PLAYTHROUGH) ext->Playthrough = (w >> 8) & 1;
  if (w & AUDIO_MODE_SET_RATE) ext->SampleRate = (w & AUDIO_MODE_96K) ? 96000 : 48000;
}

// --- the output ring (DMA lock) -----------------------------------------------------------

AudioOutputRing LoadOutput(PDEVICE_EXTENSION ext) {
  // Copies the ring's state into a working record for the AudioOutputRing functions. The load, the
  // change and the StoreOutput must happen under one hold of the DMA lock, or a change made in
  // between is overwritten. The writing member stays zero here; the output interrupt fills it in
  // itself.
  AudioOutputRing r{};
  r.running = ext->AudioOutputRunning;
  r.startCountdown = ext->AudioStartCountdown;
  r.restartCountdown = ext->AudioRestartCountdown;
  r.sampleRate = ext->SampleRate;
  r.playthrough = ext->Playthrough;
  r.outputChannels = ext->AudioOutputChannels;
  r.ringSize = ext->AudioRingSize;
  r.write = ext->AudioOutputWrite;
  r.read = ext->AudioOutputRead;
  r.level = ext->AudioOutputLevel;
  r.chunk = ext->AudioOutputChunk;
  r.wrapPart = ext->AudioOutputWrapPart;
  r.contiguousPart = ext->AudioOutputContiguousPart;
  r.spaceFlag = ext->AudioOutputSpaceFlag;
  return r;
}

// Writes back the members that ring operations change. The start countdown, sample rate,
// playthrough flag, channel count and ring size are left out, so a change to those in the working
// record is lost; they must be set in the extension directly.
void StoreOutput(PDEVICE_EXTENSION ext, const AudioOutputRing& r) {
  ext->AudioOutputRunning = r.running;
  ext->AudioRestartCountdown = r.restartCountdown;
  ext->AudioOutputWrite = r.write;
  ext->AudioOutputRead = r.read;
  ext->AudioOutputLevel = r.level;
  ext->AudioOutputChunk = r.chunk;
  ext->AudioOutputWrapPart = r.wrapPart;
  ext->AudioOutputContiguousPart = r.contiguousPart;
  ext->AudioOutputSpaceFlag = r.spaceFlag;
}

// DMA lock held by the callers. The operation is optional in the card's table, and the register
// write is synchronized with the interrupt.
void SetOutputPointer(PDEVICE_EXTENSION ext, ULONG position) {
  PTARN_CARD c = ext->Card;
  if (c->ops.SetAudioOutputPointer) Synchronized(ext, [&] { c->ops.SetAudioOutputPointer(c, position); });
}

// DMA lock held. The HANC side of the output is started by the caller under
// the video lock once the DMA lock is released.
void StartAudioOutputFifo(PDEVICE_EXTENSION ext, ULONG flags, bool reset) {
  PTARN_CARD c = ext->Card;
  AudioOutputRing r = LoadOutput(ext);
  // A write position of zero means nothing was queued ahead of the start, so a level left from an
  // earlier run must not be given to the card.
  if (r.write == 0) r.level = 0;
  if (reset && c->ops.ControlAudioPlayThrough) c->ops.ControlAudioPlayThrough(c, 0, 2);
  r.read = 0;
  r.running = 1;
  // The level handed to the card is limited to the ring size; the stored level itself is not
  // changed by this.
  const ULONG level = r.level < r.ringSize ? r.level : r.ringSize;
  // The order matters: the engine is stopped and reset first, then told how far the ring is
  // filled, and started last, all in one synchronized call so that the interrupt does not see a
  // half-programmed engine. With reset false, bit 31 is added to the start flags.
  Synchronized(ext, [&] {
    if (c->ops.StopAudioOutput) c->ops.StopAudioOutput(c);
    if (c->ops.ResetAudioOutput) c->ops.ResetAudioOutput(c);
    if (c->ops.SetAudioOutputPointer) c->ops.SetAudioOutputPointer(c, level);
    if (c->ops.StartAudioOutput) c->ops.StartAudioOutput(c, flags | (reset ? 0 : 1u << 31));
  });
  r.restartCountdown = 0;
  AudioOutputRecomputeChunk(&r);
  StoreOutput(ext, r);
}

// Empties the ring and stops the engine, with the DMA lock held. Unlike the plain stop of the
// output fifo in MediaAudioOutputControl, this puts the read and write positions and the level
// back to zero.
void StopAudioOutputFifo(PDEVICE_EXTENSION ext) {
  PTARN_CARD c = ext->Card;
  AudioOutputRing r = LoadOutput(ext);
  r.running = 0;
  r.level = r.write = r.read = 0;
  // A new run number makes output transfers already under way stale: MediaAudioInputDmaPart
  // compares it with the request's RingRun and then leaves the emptied ring's write position at
  // zero.
  ext->AudioOutputRun++;
  Synchronized(ext, [&] {
    if (c->ops.StopAudioOutput) c->ops.StopAudioOutput(c);
    if (c->ops.ResetAudioOutput) c->ops.ResetAudioOutput(c);
  });
  AudioOutputRecomputeChunk(&r);
  StoreOutput(ext, r);
}

// Answers of the audio waits: two words, the rest of the answer zero.
ULONG_PTR AnswerWait(PIRP irp, ULONG first, ULONG second) {
  // The answer is as long as the caller's output buffer but at most 32 bytes: an output length of
  // 16 returns 16, one of 64 returns 32. The result is the byte count for CompleteMedia.
  const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG bytes = out < kWaitAnswerBytes ? out : kWaitAnswerBytes;
  PULONG words = static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  memset(words, 0, bytes);
  words[0] = first;
  words[1] = second;
  return bytes;
}

// Pends a wait on a list (its lock is taken here); false when the request was
// cancelled while being queued (then it is completed here).
bool PendWait(PIRP irp, PLIST_ENTRY list, PKSPIN_LOCK lock, PDRIVER_CANCEL cancel) {
  // The wait is queued before its Cancel flag is tested. A cancel that came before the cancel
  // routine was set would otherwise go unnoticed and leave the request on the list. Getting the
  // routine back from IoSetCancelRoutine means that this thread owns the request; getting null
  // means that the routine is already running and will take it off the list once the lock is free.
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  // From here on the dispatch routine has to answer STATUS_PENDING, even when the request is
  // completed as cancelled below. That is why the callers ignore the result and return
  // STATUS_PENDING in both cases.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel);
  InsertTailList(list, &irp->Tail.Overlay.ListEntry);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(lock, irql);
    CompleteMedia(irp, STATUS_CANCELLED, 0);
    return false;
  }
  KeReleaseSpinLock(lock, irql);
  return true;
}

// Completes every wait of a list with the two words. A wait whose cancel
// routine is already under way stays on the list for that routine.
void CompleteWaits(PLIST_ENTRY list, PKSPIN_LOCK lock, ULONG first, ULONG second) {
  // The waits are moved to a private list under the lock and completed after its release, so that
  // completion code does not run with the lock held. The list entry in the IRP can be reused
  // because the IRP has left the shared list by then.
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  while (PIRP irp = TakeCompletableIrp(list)) InsertTailList(&taken, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(lock, irql);
  while (!IsListEmpty(&taken)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    CompleteMedia(irp, STATUS_SUCCESS, AnswerWait(irp, first, second));
  }
}

// --- the input side (DMA lock) -------------------------------------------------------------

AudioInputCounters LoadInput(PDEVICE_EXTENSION ext) {
  // The input counterpart of LoadOutput: a working copy for the counter functions, to be loaded
  // and stored under one hold of the DMA lock.
  AudioInputCounters c{};
  c.head = ext->AudioInputHead;
  c.tail = ext->AudioInputTail;
  c.ringSize = ext->AudioInputRingSize;
  c.lost = ext->AudioInputLost;
  c.channels = ext->AudioInputChannels;
  c.interrupts = ext->AudioInputInterrupts;
  c.samplesMoved = ext->AudioInputSamples;
  return c;
}

// The ring size and channel count are not written back, since the counter functions take them as
// given.
void StoreInput(PDEVICE_EXTENSION ext, const AudioInputCounters& c) {
  ext->AudioInputHead = c.head;
  ext->AudioInputTail = c.tail;
  ext->AudioInputLost = c.lost;
  ext->AudioInputInterrupts = c.interrupts;
  ext->AudioInputSamples = c.samplesMoved;
}

// Forgets positions, losses and counts but keeps the ring size and the channel count, which belong
// to the card and not to a capture run.
void ClearInputCounters(PDEVICE_EXTENSION ext) {
  ext->AudioInputHead = ext->AudioInputTail = ext->AudioInputLost = 0;
  ext->AudioInputInterrupts = ext->AudioInputSamples = 0;
}

// Tells whether an input uses the card's own audio capture engine. AudioCaptureStart sets the flag
// for the AES and analog sources; embedded SDI audio runs through the HANC fifo and does not count
// here.
bool CardAudioCaptureRunning(PDEVICE_EXTENSION ext) {
  for (ULONG ch = 2; ch < 4; ++ch)
    if (PCAPTURE_FIFO f = CaptureFifoOf(ext, ch); f && f->AudioCaptureRunning) return true;
  return false;
}

// Bytes of one sample across all input channels, four per channel: eight channels give 32. It is
// zero while the channel count is unknown, so callers test it before dividing.
ULONG InputFrameBytes(PDEVICE_EXTENSION ext) { return ext->AudioInputChannels * 4; }

// Asks the card for the source now selected, with AES as the answer when the card has no such
// operation.
ULONG SourceOf(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo) {
  PTARN_CARD c = ext->Card;
  ULONG source = c->ops.GetAudioInputSource ? c->ops.GetAudioInputSource(c, fifo->Channel) : AUDIO_SOURCE_AES;
  return source;
}

// The inputs are channels 2 and 3, so this is the one that the given fifo is not. The result can
// be null, which callers check before using it.
PCAPTURE_FIFO OtherInput(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo) {
  return CaptureFifoOf(ext, fifo->Channel == 2 ? 3 : 2);
}

// --- playthrough ---------------------------------------------------------------------------------
constexpr ULONG kPlaythroughBytes = 0x100000;
constexpr ULONG kPlaythroughWords = kPlaythroughBytes / 4;
// With ten output words to a frame, 1920 frames make 19200 words, far below the buffer's 262144.
constexpr ULONG kPlaythroughMaxFrames = 1920;  // a larger decoded block is not played through
// The routing slots, in the order of their output tags: AES outputs 1, 3,
// 5, 7, analog output 1, AES outputs 2, 4, 6, 8, analog output 2.
enum : ULONG {
  kSlotAes1 = 0,
  kSlotAes3,
  kSlotAes5,
  kSlotAes7,
  kSlotAnalog1,
  kSlotAes2,
  kSlotAes4,
  kSlotAes6
};
// Slot 8 belongs to AES output 8, which no routing here uses and which therefore has no name;
// analog output 2 comes after it.
constexpr ULONG kSlotAnalog2 = 9;

// The routing of the capture's audio source (DMA lock held).
void FillPlaythroughRouting(PDEVICE_EXTENSION ext, ULONG source) {
  // Each slot holds a one-based input channel and the ring it comes from; channel 0 means that the
  // slot is not routed. The table is cleared first, so slots of the previous source do not go on
  // playing, and a source that matches no case leaves every slot silent.
  ULONG(&r)[HANC_PLAYTHROUGH_SLOTS][2] = ext->Media.PlaythroughRouting;
  memset(r, 0, sizeof r);
  auto route = [&](ULONG slot, ULONG channel, ULONG ring) {
    r[slot][0] = channel;
    r[slot][1] = ring;
  };
  // AES input is heard on the analog outputs, and analog input on the first two AES outputs.
  if (source == AUDIO_SOURCE_AES) {
    route(kSlotAnalog1, 1, AUDIO_RING_AES);
    route(kSlotAnalog2, 2, AUDIO_RING_AES);
  } else if (source == AUDIO_SOURCE_ANALOG) {
    route(kSlotAes1, 1, AUDIO_RING_ANALOG);
    route(kSlotAes2, 2, AUDIO_RING_ANALOG);
  } else if (source == AUDIO_SOURCE_SDI_A || source == AUDIO_SOURCE_SDI_B) {
    // The first six embedded channels go to AES outputs 1 to 6, while the analog pair plays the
    // two channels chosen as monitor. The SDI source number serves as the ring number as well.
    const ULONG aes[6] = {kSlotAes1, kSlotAes2, kSlotAes3, kSlotAes4, kSlotAes5, kSlotAes6};
    for (ULONG ch = 0; ch < 6; ++ch) route(aes[ch], ch + 1, source);
    route(kSlotAnalog1, ext->AnalogMonitorLeft, source);
    route(kSlotAnalog2, ext->AnalogMonitorRight, source);
  }
}

// A committed frame of a card ring: the words of the slots routed from that
// ring, with their output tags, go to the playthrough buffer. The
// demultiplexing DPC holds the audio DMA (state 3), so nothing else writes
// the buffer; it routes by the copy of the table it took under the DMA lock.
struct PlaythroughAppend {
  PDEVICE_EXTENSION ext;
  // A private copy, so that routing the block does not depend on the shared table.
  ULONG routing[HANC_PLAYTHROUGH_SLOTS][2];
};
// The demultiplexer's sink, called with a frame of one ring. Words are appended in slot order
// behind those of earlier frames, and PlaythroughWords keeps the running length that
// QueuePlaythrough turns into bytes.
void AppendPlaythroughFrame(PVOID context, ULONG ring, const ULONG* frame, ULONG channels) {
  PlaythroughAppend* a = static_cast<PlaythroughAppend*>(context);
  MEDIA_EXTENSION& m = a->ext->Media;
  PULONG out = static_cast<PULONG>(m.PlaythroughBuffer);
  for (ULONG slot = 0; slot < HANC_PLAYTHROUGH_SLOTS; ++slot) {
    const ULONG ch = a->routing[slot][0];
    // Skips slots that are not routed, that name a channel this frame does not have, or that
    // belong to another ring.
    if (ch == 0 || ch > channels || a->routing[slot][1] != ring) continue;
    if (m.PlaythroughWords >= kPlaythroughWords) return;
    // The low 24 bits of the word are kept and the slot's output tag replaces the top byte:
    // 0x12ABCDEF with a tag of 0x05 becomes 0x05ABCDEF.
    out[m.PlaythroughWords++] = (frame[ch - 1] & 0x00FFFFFFu) | kPlaythroughTags[slot] << 24;
  }
}

// Queues the playthrough buffer's words for the audio output ring, at its
// write position (DMA lock held); only while the audio DMA is idle. Words
// the ring has no room for are dropped.
bool QueuePlaythrough(PDEVICE_EXTENSION ext) {
  MEDIA_EXTENSION& m = ext->Media;
  // AudioDmaState is shared by the input block and the playthrough transfer, so one of them runs
  // at a time: 0 is idle, 1 a transfer queued, 2 an input block arrived, 3 that block being
  // sorted.
  if (m.AudioDmaState != 0 || m.PlaythroughWords == 0 || !m.PlaythroughMdl) return false;
  DMA_REQUEST t{};
  t.Mdl = m.PlaythroughMdl;
  t.Direction = DMA_TO_CARD;
  t.SourceDataType = DMA_DATA_AUDIO_OUTPUT;
  t.BufferId = DMA_BUFFER_ID_CURRENT;
  t.CardOffset = kNoOffset;
  t.Kind = 0;
  t.Length = m.PlaythroughWords * 4;
  t.Context = ext;
  // The adjustment may shorten the length to what the ring takes. When it refuses, or the queue
  // does, the words are thrown away so that the next block starts again at the beginning of the
  // buffer.
  if (!MediaAdjustAudioOutputLength(ext, &t.Length, kNoOffset) ||
      !NT_SUCCESS(QueueDmaRequest(ext, nullptr, &t))) {
    m.PlaythroughWords = 0;
    return false;
  }
  m.AudioDmaState = 1;
  // State 1 alone does not tell which transfer is out; this flag lets MediaDmaRequestFinished
  // recognize the playthrough's end.
  m.PlaythroughInFlight = 1;
  return true;
}

// Video and DMA locks held.
void AudioCaptureStart(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo) {
  PTARN_CARD c = ext->Card;
  FifoCard fc = FifoCardOf(ext);
  // Taken before this input is marked as running, so it tells whether the other input already uses
  // the engine. The shared counters and the card's input are reset only when it does not.
  const bool cardBefore = CardAudioCaptureRunning(ext);
  if (!cardBefore) {
    ClearInputCounters(ext);
    // A block still being transferred from the previous run no longer matches the run number, and
    // both the tail update and DemuxDpc then ignore it.
    ++ext->Media.InputBlockRun;
  }
  // This applies even when the other input is running: with the interrupt count back at zero, the
  // input interrupt reads the channel count again and holds back the next block until its second
  // counted interrupt.
  ext->AudioInputSamples = ext->AudioInputInterrupts = 0;
  const ULONG source = SourceOf(ext, fifo);
  PCAPTURE_FIFO other = OtherInput(ext, fifo);
  if (source == AUDIO_SOURCE_AES) {
    // Both inputs share the AES ring, so it is reset only when the other input is not capturing
    // AES; otherwise that input's unread samples would be lost.
    if (!(other && other->AudioCaptureRunning && SourceOf(ext, other) == AUDIO_SOURCE_AES))
      ResetAudioRing(&ext->AudioRings[AUDIO_RING_AES]);
  } else if (source < AUDIO_RING_COUNT) {
    // For the remaining sources the source number is the index of the ring; the range check above
    // keeps the index inside the array.
    ResetAudioRing(&ext->AudioRings[source]);
  }
  if (source == AUDIO_SOURCE_AES || source == AUDIO_SOURCE_ANALOG) {
    fifo->AudioCaptureRunning = 1;
  } else if (source == AUDIO_SOURCE_SDI_A || source == AUDIO_SOURCE_SDI_B) {
    // Embedded audio always comes through the first input's HANC fifo.
    if (PCAPTURE_FIFO first = CaptureFifoOf(ext, 2)) {
      first->HancFifoActive = 1;
      HancInputFifoControl(&fc, first, 0x100);
    }
  }
  FillPlaythroughRouting(ext, source);
  if (!cardBefore && c->ops.ResetAudioInput) Synchronized(ext, [&] { c->ops.ResetAudioInput(c); });
  if (c->ops.ControlAudioPlayThrough) c->ops.ControlAudioPlayThrough(c, ext->Playthrough, fifo->Channel);
  if (fifo->AudioCaptureRunning && c->ops.StartAudioCapture) {
    Synchronized(ext, [&] { c->ops.StartAudioCapture(c, 0, fifo->Channel); });
    if (fifo->AudioCountdown) --fifo->AudioCountdown;
  }
  // Read after the source has been set up. Without the operation the count is zero, and the input
  // paths then have no frame size to work with.
  ext->AudioInputChannels = c->ops.GetAudioInputChannelCount ? c->ops.GetAudioInputChannelCount(c) : 0;
  // Playthrough: the audio output starts at the next output field and plays
  // the routed input words (the first card family has no routing for its
  // analog input).
  if (ext->Playthrough) {
    ext->Media.PlaythroughRouteActive = !(c->cardCode == 0x120 && source == AUDIO_SOURCE_ANALOG);
    // A countdown of one makes AudioOutputFieldStep start the output at its next counted step,
    // instead of starting it here.
    ext->AudioStartCountdown = 1;
    ext->Media.PlaythroughRunning = 1;
  } else {
    ext->Media.PlaythroughRunning = 0;
  }
}

// Video and DMA locks held.
void AudioCaptureStop(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo) {
  PTARN_CARD c = ext->Card;
  FifoCard fc = FifoCardOf(ext);
  const ULONG source = SourceOf(ext, fifo);
  PCAPTURE_FIFO other = OtherInput(ext, fifo);
  const bool otherAes = other && other->AudioCaptureRunning && SourceOf(ext, other) == AUDIO_SOURCE_AES;
  if (fifo->AudioCaptureRunning) {
    fifo->AudioCaptureRunning = 0;
    // The card's audio engine is shared: AES stops only when no input needs it.
    if (!(source == AUDIO_SOURCE_AES && otherAes) && c->ops.StopAudioCapture)
      Synchronized(ext, [&] { c->ops.StopAudioCapture(c, fifo->Channel); });
  }
  // This works because the input's own flag was cleared above: the card's input is reset when the
  // last engine capture has ended.
  if (!CardAudioCaptureRunning(ext) && c->ops.ResetAudioInput)
    Synchronized(ext, [&] { c->ops.ResetAudioInput(c); });
  ext->Media.PlaythroughRouteActive = 0;
  // The output is stopped only if a capture's playthrough started it, so stopping a capture does
  // not end playback that the application runs itself.
  if (ext->Media.PlaythroughRunning) {
    ext->Media.PlaythroughRunning = 0;
    StopAudioOutputFifo(ext);
  }
  if (source == AUDIO_SOURCE_SDI_A || source == AUDIO_SOURCE_SDI_B) {
    if (PCAPTURE_FIFO first = CaptureFifoOf(ext, 2)) {
      first->HancFifoActive = 0;
      HancInputFifoControl(&fc, first, 0x200);
    }
  }
  // While a block is in transfer or being sorted the counters are still in use. They are left
  // alone then, and DemuxDpc clears them when it has finished.
  if (ext->Media.AudioDmaState == 0 && !CardAudioCaptureRunning(ext)) ClearInputCounters(ext);
}

// Cancel routine of a capture start that waits for its countdown. The request is completed only if
// it is still the pended one under the DMA lock, and after that lock is released.
void CancelCaptureControl(PDEVICE_OBJECT device, PIRP irp) {
  // Entered with the system cancel spin lock held, which is released before the DMA lock is taken
  // so that the two are not nested.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  bool mine = false;
  {
    DmaLocked lock(ext);
    if (ext->PendedCaptureControl == irp) {
      ext->PendedCaptureControl = nullptr;
      mine = true;
    }
  }
  if (mine) CompleteMedia(irp, STATUS_CANCELLED, 0);
}

// DMA lock held: the pended capture control, when it may be completed now.
PIRP TakePendedCaptureControl(PDEVICE_EXTENSION ext) {
  PIRP irp = ext->PendedCaptureControl;
  // A null result means that the cancel routine has already been taken by a cancel in progress.
  // The pointer must then stay in place, because CancelCaptureControl looks for it to know that
  // the request is its own to complete.
  if (!irp || !IoSetCancelRoutine(irp, nullptr)) return nullptr;
  ext->PendedCaptureControl = nullptr;
  return irp;
}

void DemuxDpc(PKDPC, PVOID context, PVOID, PVOID);

// DMA lock held: the input block was queued in a run before this one.
bool InputBlockStale(PDEVICE_EXTENSION ext) {
  return ext->Media.InputBlockQueuedRun != ext->Media.InputBlockRun;
}

// Starts the transfer of captured bytes into the block buffer, with the DMA lock held. There is no
// IRP behind it; MediaDmaRequestFinished knows the request by its MDL.
void QueueInputBlock(PDEVICE_EXTENSION ext, ULONG bytes) {
  DMA_REQUEST t{};
  t.Mdl = ext->Media.InputBlockMdl;
  t.Direction = DMA_FROM_CARD;
  t.SourceDataType = DMA_DATA_AUDIO_INPUT;
  t.BufferId = DMA_BUFFER_ID_CURRENT;
  t.CardOffset = kNoOffset;
  t.Kind = 2;
  t.Length = bytes;
  t.Context = ext;
  // Stamped before queueing. If capture restarts while the transfer is out, say from run 4 to run
  // 5, the numbers differ and the block counts as stale.
  ext->Media.InputBlockQueuedRun = ext->Media.InputBlockRun;
  // Busy only once the transfer is really queued: a full queue tries again
  // at the next interrupt.
  if (NT_SUCCESS(QueueDmaRequest(ext, nullptr, &t))) ext->Media.AudioDmaState = 1;
}

}  // namespace

// --- output requests --------------------------------------------------------------------------

NTSTATUS MediaAudioOutputControl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  PULONG word = static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  const ULONG w = *word;
  // The HANC side needs the video lock, which elsewhere is taken before the DMA lock. The wish is
  // therefore only noted here and carried out after the DMA lock has been released.
  int hanc = 0;  // +1 start, -1 stop the output's HANC fifo
  bool stopped = false;
  {
    DmaLocked lock(ext);
    SetAudioModeWords(ext, w);
    PTARN_CARD c = ext->Card;
    if (w & AUDIO_CONTROL_START) {
      // A countdown in the word's upper bits delays the start: AudioOutputFieldStep counts it down
      // and starts the output. Zero starts it at once.
      ext->AudioStartCountdown = w >> AUDIO_CONTROL_COUNTDOWN_SHIFT;
      if (ext->AudioStartCountdown == 0) {
        StartAudioOutputFifo(ext, 0, true);
        hanc = 1;
      }
    } else if (w & AUDIO_CONTROL_STOP) {
      StopAudioOutputFifo(ext);
      hanc = -1;
      stopped = true;
    } else if (w & AUDIO_CONTROL_STOP_OUTPUT_FIFO) {
      // A pause rather than a stop: the positions, the level and the run number stay, so the start
      // of the output fifo below can go on with the same ring contents.
      ext->AudioOutputRunning = 0;
      hanc = -1;
      if (c->ops.StopAudioOutput) Synchronized(ext, [&] { c->ops.StopAudioOutput(c); });
    } else if (w & AUDIO_CONTROL_START_OUTPUT_FIFO) {
      ext->AudioOutputRunning = 1;
      hanc = 1;
      if (c->ops.StartAudioOutput) Synchronized(ext, [&] { c->ops.StartAudioOutput(c, 0); });
      ext->AudioRestartCountdown = 0;
    }
    *word = ext->AudioOutputWrite >= ext->AudioRingSize ? 0 : ext->AudioOutputWrite;
  }
  if (hanc) {
    VideoLocked lock(ext);
    if (hanc > 0)
      StartOutputHancFifo(ext);
    else
      StopOutputHancFifo(ext);
    if (stopped)
      if (PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0)) HancOutputFifoControl(fifo, 1);
  }
  return CompleteMedia(irp, STATUS_SUCCESS, 4);
}

// Waits for the next output interrupt while the output runs. A stopped output gives no such event
// to wait for, so the request is answered at once with the present figures.
NTSTATUS MediaWaitAudioOutput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  ULONG queued = 0, space = 0;
  {
    DmaLocked lock(ext);
    if (ext->AudioOutputRunning && ext->AudioOutputChannels) {
      // Queued with the DMA lock still held, so the output cannot be stopped between the test and
      // the queueing. The wait lock is thus taken inside the DMA lock.
      PendWait(irp, &ext->AudioOutputWaits, &ext->AudioOutputWaitLock, CancelAudioOutputWait);
      return STATUS_PENDING;
    }
    AudioOutputRing r = LoadOutput(ext);
    ULONG wrap = 0;
    queued = AudioOutputQueued(&r);
    // Free space can lie in two pieces, one up to the ring's end and one from its start; the
    // answer is their sum.
    space = AudioOutputSpace(&r, &wrap) + wrap;
  }
  return CompleteMedia(irp, STATUS_SUCCESS, AnswerWait(irp, queued, space));
}

NTSTATUS MediaGetAudioOutputSpace(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  ULONG space;
  {
    DmaLocked lock(ext);
    AudioOutputRing r = LoadOutput(ext);
    ULONG wrap = 0;
    space = AudioOutputSpace(&r, &wrap) + wrap;
  }
  *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = space;
  return CompleteMedia(irp, STATUS_SUCCESS, 4);
}

NTSTATUS MediaResetAudioOutput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  {
    VideoLocked lock(ext);
    if (PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0)) HancOutputFifoControl(fifo, 4 | 1);
  }
  // Only a request without input data empties the ring. A new run number goes with it, so that a
  // part still in transfer does not move the write position away from zero.
  if (stack->Parameters.DeviceIoControl.InputBufferLength == 0) {
    DmaLocked lock(ext);
    ext->AudioOutputRunning = 0;
    ext->AudioOutputWrite = ext->AudioOutputRead = 0;
    ext->AudioOutputRun++;
  }
  return CompleteMedia(irp, STATUS_SUCCESS, 0);
}

// One output interrupt: brings the ring's state up to date, programs the card as the step asks and
// wakes the waiting requests with the step's figures.
void MediaAudioOutputInterrupt(PDEVICE_EXTENSION ext) {
  if (!ext->Card) return;
  PTARN_CARD c = ext->Card;
  AudioOutputTick tick;
  {
    DmaLocked lock(ext);
    AudioOutputRing r = LoadOutput(ext);
    const DMA_REQUEST* current = ext->DmaCurrent;
    // Tells the step that the transfer now on the DMA engine is filling this ring at its write
    // position; a transfer to an explicit card offset does not count.
    r.writing = current && current->Direction == DMA_TO_CARD &&
                current->SourceDataType == DMA_DATA_AUDIO_OUTPUT && current->CardOffset == kNoOffset;
    tick = AudioOutputInterruptStep(&r);
    StoreOutput(ext, r);
    // The re-arm stops and resets the engine before starting it, and the pointer is set afterwards
    // because a reset comes before it.
    if (tick.rearm)
      Synchronized(ext, [&] {
        if (c->ops.StopAudioOutput) c->ops.StopAudioOutput(c);
        if (c->ops.ResetAudioOutput) c->ops.ResetAudioOutput(c);
        if (c->ops.StartAudioOutput) c->ops.StartAudioOutput(c, 0);
      });
    if (tick.setPointer) SetOutputPointer(ext, tick.pointer);
  }
  // Done after the DMA lock is released, since completing requests must not happen under it.
  CompleteWaits(&ext->AudioOutputWaits, &ext->AudioOutputWaitLock, tick.queued, tick.free);
}

// Counts the delayed start down and tells whether the countdown stands at one or less. A countdown
// of 3 gives false after the first counted step (2 left), true after the second (1 left), and the
// third starts the output. With no countdown set it gives true.
bool AudioOutputFieldStep(PDEVICE_EXTENSION ext, bool frame) {
  bool started = false, hanc = false;
  PPLAYBACK_FIFO out = PlaybackFifoOf(ext, 0);
  // A full frame counts in any case, a single field only when the output's update format is zero.
  // The format is read atomically because the video lock is not held here.
  const bool counts = frame || (out && __atomic_load_n(&out->UpdateFormat, __ATOMIC_RELAXED) == 0);
  {
    DmaLocked lock(ext);
    if (counts && ext->AudioStartCountdown && --ext->AudioStartCountdown == 0) {
      StartAudioOutputFifo(ext, 1, true);
      started = true;
    }
    hanc = ext->AudioStartCountdown <= 1;
  }
  if (started) {
    // The video lock is taken only after the DMA lock is gone, in keeping with the order video
    // first, DMA second.
    VideoLocked lock(ext);
    StartOutputHancFifo(ext);
  }
  return hanc;
}

// Fits a transfer's length to the output ring. No lock is taken here: the caller holds the DMA
// lock and keeps it until the request is queued, so that the figures still hold. The state is
// stored even on a refusal.
ULONG MediaAdjustAudioOutputLength(PDEVICE_EXTENSION ext, PULONG length, ULONG cardOffset) {
  AudioOutputRing r = LoadOutput(ext);
  const BOOLEAN ok = AdjustAudioOutputLength(&r, length, cardOffset);
  StoreOutput(ext, r);
  return ok;
}

// --- input requests ----------------------------------------------------------------------------

NTSTATUS MediaAudioCaptureControl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  PULONG word = static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  const ULONG w = *word;
  const ULONG channel = (w & AUDIO_CONTROL_SECOND_INPUT) ? 3 : 2;
  PCAPTURE_FIFO fifo = CaptureFifoOf(ext, channel);
  if (!fifo || !ext->Card) return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  PTARN_CARD c = ext->Card;
  // The mode words get their own short hold of the DMA lock, before the two locks are taken
  // together below in the order video, DMA.
  if (w & (AUDIO_MODE_SET_PLAYTHROUGH | AUDIO_MODE_SET_RATE)) {
    DmaLocked lock(ext);
    SetAudioModeWords(ext, w);
    if ((w & AUDIO_MODE_SET_PLAYTHROUGH) && c->ops.ControlAudioPlayThrough)
      c->ops.ControlAudioPlayThrough(c, ext->Playthrough, channel);
  }
  TakeInputSyncBits(ext, channel);
  const ULONG countdown = w >> AUDIO_CONTROL_COUNTDOWN_SHIFT;
  KIRQL videoIrql, dmaIrql;
  KeAcquireSpinLock(&ext->VideoLock, &videoIrql);
  KeAcquireSpinLock(&ext->DmaLock, &dmaIrql);
  NTSTATUS status = STATUS_SUCCESS;
  bool pend = false;
  if ((w & AUDIO_CONTROL_START) && countdown) {
    if (ext->PendedCaptureControl) {
      // One start waits at a time: a second one is refused, the first stays.
      status = STATUS_DEVICE_BUSY;
    } else if (countdown == 1 && fifo->State == FIFO_STATE_STOPPED) {
      fifo->AudioCountdown = 0;
      AudioCaptureStart(ext, fifo);
    } else {
      // The request stays pended until AudioCaptureCountdownStep has counted this down and started
      // the capture.
      fifo->AudioCountdown = countdown;
      pend = true;
    }
  } else if (w & AUDIO_CONTROL_START) {
    AudioCaptureStart(ext, fifo);
  } else if (w & AUDIO_CONTROL_STOP) {
    AudioCaptureStop(ext, fifo);
  }
  *word = ext->AudioInputHead;
  if (pend) {
    // Published under the DMA lock, which the countdown step and the cancel routine also take, so
    // neither sees it half set up. As in PendWait, the Cancel flag is tested after the routine is
    // set, to catch a cancel that came earlier.
    IoMarkIrpPending(irp);
    ext->PendedCaptureControl = irp;
    IoSetCancelRoutine(irp, CancelCaptureControl);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
      ext->PendedCaptureControl = nullptr;
      KeReleaseSpinLock(&ext->DmaLock, dmaIrql);
      KeReleaseSpinLock(&ext->VideoLock, videoIrql);
      CompleteMedia(irp, STATUS_CANCELLED, 0);
      // The request was marked pending, so this is the answer even though it has just been
      // completed as cancelled.
      return STATUS_PENDING;
    }
  }
  KeReleaseSpinLock(&ext->DmaLock, dmaIrql);
  KeReleaseSpinLock(&ext->VideoLock, videoIrql);
  if (pend) return STATUS_PENDING;
  // A refused start returns no data bytes.
  return CompleteMedia(irp, status, NT_SUCCESS(status) ? 4 : 0);
}

// Counts one step of a delayed capture start. On the last step it starts the capture and returns
// the pended request, its answer filled in, for the caller to complete. The caller must hold the
// video lock, because AudioCaptureStart needs both locks and only the DMA lock is taken here.
PIRP AudioCaptureCountdownStep(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo) {
  if (!fifo->AudioCountdown) return nullptr;
  DmaLocked lock(ext);
  if (--fifo->AudioCountdown) return nullptr;
  if (!ext->PendedCaptureControl) return nullptr;
  // A request whose cancellation is already under way gives null, and the capture is then not
  // started.
  PIRP irp = TakePendedCaptureControl(ext);
  if (!irp) return nullptr;
  AudioCaptureStart(ext, fifo);
  *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = ext->AudioInputHead;
  return irp;
}

// Bit 1 of the word cancels a capture start that is still waiting. The fifo's countdown is not
// touched: when it runs out, the step finds no request and starts nothing.
NTSTATUS MediaFlushIrp(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  const ULONG w = *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  PIRP pended = nullptr;
  if (w & 2) {
    DmaLocked lock(ext);
    pended = TakePendedCaptureControl(ext);
  }
  if (pended) CompleteMedia(pended, STATUS_CANCELLED, 0);
  return CompleteMedia(irp, STATUS_SUCCESS, 0);
}

NTSTATUS MediaWaitAudioInput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  ULONG available = 0, free = 0;
  {
    DmaLocked lock(ext);
    if (CardAudioCaptureRunning(ext) && ext->AudioInputChannels) {
      PendWait(irp, &ext->AudioInputWaits, &ext->AudioInputWaitLock, CancelAudioInputWait);
      return STATUS_PENDING;
    }
    AudioInputCounters c = LoadInput(ext);
    ULONG wrap = 0;
    // Captured bytes not yet fetched, the piece up to the ring's end plus the piece from its
    // start. With 32-byte frames, 3200 bytes are answered as 100 frames.
    const ULONG bytes = FindAudioInAvailable(&c, &wrap) + wrap;
    const ULONG frameBytes = InputFrameBytes(ext);
    if (frameBytes) {
      available = bytes / frameBytes;
      free = (c.ringSize - bytes) / frameBytes;
    }
  }
  return CompleteMedia(irp, STATUS_SUCCESS, AnswerWait(irp, available, free));
}

NTSTATUS MediaResetAudioInput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  if (stack->Parameters.DeviceIoControl.InputBufferLength == 0) {
    DmaLocked lock(ext);
    // A running capture keeps its counters, since the head and tail still describe live data on
    // the card.
    if (!CardAudioCaptureRunning(ext)) ClearInputCounters(ext);
  }
  return CompleteMedia(irp, STATUS_SUCCESS, 0);
}

NTSTATUS MediaGetAudioInputStatus(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  AudioInputFifoStatus* s = static_cast<AudioInputFifoStatus*>(irp->AssociatedIrp.SystemBuffer);
  // The buffer holds both the request and the answer, so the answer is built apart from it; a bad
  // ring number leaves the caller's record unchanged.
  AudioInputFifoStatus answer{};
  if (!GetAudioInputStatus(ext->AudioRings, s->ring, &answer))
    return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  *s = answer;
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(AudioInputFifoStatus));
}

NTSTATUS MediaAudioInputAdvance(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  AudioInputFifoStatus* s = static_cast<AudioInputFifoStatus*>(irp->AssociatedIrp.SystemBuffer);
  ULONG read = 0;
  if (!AdvanceAudioInput(ext->AudioRings, s->ring, s->read_index, &read))
    return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  // The read index is replaced by the one the ring actually took.
  s->read_index = read;
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(AudioInputFifoStatus));
}

NTSTATUS MediaGetAudioInputData(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  // A request of the wrong size, or without an output buffer, succeeds with zero bytes instead of
  // failing.
  if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(AudioInputDataRequest) ||
      !irp->MdlAddress)
    return CompleteMedia(irp, STATUS_SUCCESS, 0);
  AudioInputDataRequest request;
  memcpy(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
  UCHAR* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
  // Never more than the caller's locked buffer holds.
  ULONG room = MmGetMdlByteCount(irp->MdlAddress);
  const ULONG asked = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (asked < room) room = asked;
  // A buffer that cannot be mapped yields zero bytes.
  const ULONG bytes = out ? ReadAudioInput(ext->AudioRings, &request, out, room) : 0;
  return CompleteMedia(irp, STATUS_SUCCESS, bytes);
}

// The request's buffer was locked for reading only (the code's transfer type);
// the card-to-host kind writes into it, so it is probed for writing too: a
// second MDL over the same pages, locked and given back at once.
static BOOLEAN CallerBufferWritable(PMDL locked) {
  PMDL probe =
      IoAllocateMdl(MmGetMdlVirtualAddress(locked), MmGetMdlByteCount(locked), FALSE, FALSE, nullptr);
  if (!probe) return FALSE;
  MmProbeAndLockPages(probe, UserMode, IoWriteAccess);
  const BOOLEAN writable = (probe->MdlFlags & MDL_PAGES_LOCKED) != 0;
  // Unlocked only if the probe did lock the pages; the MDL is freed either way.
  if (writable) MmUnlockPages(probe);
  IoFreeMdl(probe);
  return writable;
}

NTSTATUS MediaPutAudioOutputData(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  AudioOutputDataHeader h;
  memcpy(&h, irp->AssociatedIrp.SystemBuffer, sizeof h);
  // An empty transfer is refused, as is one longer than the buffer the caller has locked.
  if (!irp->MdlAddress || h.length == 0 || h.length > MmGetMdlByteCount(irp->MdlAddress))
    return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  if (h.kind == 0 && h.flag == 1 && !CallerBufferWritable(irp->MdlAddress))
    return CompleteMedia(irp, STATUS_ACCESS_VIOLATION, 0);
  DMA_REQUEST t{};
  t.BufferId = h.buffer_id & 0xFFF;
  t.Length = h.length;
  t.CardOffset = kNoOffset;
  KIRQL irql;
  // Held from the length adjustment to the queueing, so that the ring cannot change between being
  // measured and being given the transfer.
  KeAcquireSpinLock(&ext->DmaLock, &irql);
  bool ok = true;
  if (h.kind == 0 && h.flag == 1) {
    // Captured audio from the card's input ring.
    t.Direction = DMA_FROM_CARD;
    t.SourceDataType = DMA_DATA_AUDIO_INPUT;
    t.Kind = 2;
    ok = MediaAdjustAudioInputLength(ext, &t.Length, kNoOffset) != 0;
  } else if (h.kind == 1 && h.flag == 0) {
    // Samples for the output ring, at its write position.
    t.Direction = DMA_TO_CARD;
    t.SourceDataType = DMA_DATA_AUDIO_OUTPUT;
    t.Kind = 0;
    ok = MediaAdjustAudioOutputLength(ext, &t.Length, kNoOffset) != 0;
  } else {
    ok = false;
  }
  if (!ok) {
    KeReleaseSpinLock(&ext->DmaLock, irql);
    return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // Marked before queueing, because the transfer may complete the request before this function
  // returns. From then on the answer is STATUS_PENDING, also when queueing failed and the request
  // is completed here.
  IoMarkIrpPending(irp);
  const NTSTATUS status = QueueDmaRequest(ext, irp, &t);
  KeReleaseSpinLock(&ext->DmaLock, irql);
  if (!NT_SUCCESS(status)) CompleteMedia(irp, status, 0);
  return STATUS_PENDING;
}

// Fits a length to the captured data; returns 0 and leaves the length alone when not even one
// frame can be moved. The DMA lock must be held. With 32-byte frames, 640 bytes up to the ring's
// end and 320 from its start, a request for 1000 is rounded down to 992 and then limited to 960.
ULONG MediaAdjustAudioInputLength(PDEVICE_EXTENSION ext, PULONG length, ULONG cardOffset) {
  const ULONG frameBytes = InputFrameBytes(ext);
  if (!frameBytes) return 0;
  AudioInputCounters c = LoadInput(ext);
  ULONG wrap = 0;
  const ULONG contiguous = FindAudioInAvailable(&c, &wrap);
  const ULONG total = contiguous + wrap;
  if (total < frameBytes || *length < frameBytes) return 0;
  ULONG l = *length / frameBytes * frameBytes;
  // A transfer to an explicit card offset cannot wrap, so it gets at most the contiguous piece:
  // 640 in the example above.
  const ULONG limit = cardOffset != kNoOffset ? contiguous : total;
  if (l > limit) l = limit;
  if (l == 0) return 0;
  *length = l;
  return 1;
}

// Moves a ring's position on by the part just transferred. The counters are loaded and stored
// without taking a lock, so the caller must hold the DMA lock.
void MediaAudioInputDmaPart(PDEVICE_EXTENSION ext, PDMA_REQUEST request) {
  if (request->SourceDataType == DMA_DATA_AUDIO_INPUT) {
    // The counters were cleared when the capture restarted; moving the tail for an old block would
    // skip data of the new run.
    if (request->Mdl == ext->Media.InputBlockMdl && InputBlockStale(ext)) return;
    AudioInputCounters c = LoadInput(ext);
    AudioInputTailMoved(&c, request->ProgrammedLength);
    StoreInput(ext, c);
  } else if (request->SourceDataType == DMA_DATA_AUDIO_OUTPUT && request->CardOffset == kNoOffset) {
    // The ring was emptied while this part was on its way: its words went to
    // where the old write position stood, and the emptied ring's write
    // position stays where the stop put it.
    if (request->RingRun != ext->AudioOutputRun) return;
    AudioOutputRing r = LoadOutput(ext);
    AudioOutputAdvanceWrite(&r, request->ProgrammedLength);
    r.level = r.write;
    StoreOutput(ext, r);
    // A running engine has to learn of the new words. When stopped, the level saved above is what
    // StartAudioOutputFifo gives to the card later.
    if (r.running) SetOutputPointer(ext, r.write);
  }
}

// Called at the end of a transfer, without the DMA lock, which is taken inside. Requests are told
// apart by their MDL; those that belong neither to the playthrough nor to the input block are
// ignored.
void MediaDmaRequestFinished(PDEVICE_EXTENSION ext, PDMA_REQUEST request) {
  // The null test keeps a request without an MDL from matching while no playthrough buffer exists.
  if (request->Mdl && request->Mdl == ext->Media.PlaythroughMdl) {
    DmaLocked lock(ext);
    if (ext->Media.PlaythroughInFlight) {
      ext->Media.PlaythroughInFlight = 0;
      ext->Media.PlaythroughWords = 0;
      if (ext->Media.AudioDmaState == 1) ext->Media.AudioDmaState = 0;
      // Wakes the audio input thread, which waits for its playthrough to end before decoding the
      // next buffer.
      KeSetEvent(&ext->Media.PlaythroughDone, IO_NO_INCREMENT, FALSE);
    }
    return;
  }
  if (request->SourceDataType != DMA_DATA_AUDIO_INPUT || request->Mdl != ext->Media.InputBlockMdl) return;
  bool sort = false;
  {
    DmaLocked lock(ext);
    if (ext->Media.AudioDmaState == 1) {
      ext->Media.AudioDmaState = 2;
      // A failed transfer counts as an empty block. The DPC still runs, because it is what brings
      // the state back to idle.
      ext->Media.InputBlockBytes = request->Status == STATUS_SUCCESS ? request->Length : 0;
      sort = true;
    }
  }
  if (sort) KeInsertQueueDpc(&ext->Media.DemuxDpc, nullptr, nullptr);
}

namespace {
// The block is sorted into the rings under the DMA lock: a capture restart,
// which resets the rings under it, comes wholly before or after, and a block
// of an earlier run is dropped.
void DemuxDpc(PKDPC, PVOID context, PVOID, PVOID) {
  PDEVICE_EXTENSION ext = static_cast<PDEVICE_EXTENSION>(context);
  DmaLocked lock(ext);
  if (ext->Media.AudioDmaState != 2) return;
  // Marks the block and playthrough buffers as in use until the sorting below is done.
  ext->Media.AudioDmaState = 3;
  ULONG bytes = InputBlockStale(ext) ? 0 : ext->Media.InputBlockBytes;
  PlaythroughAppend append{ext, {}};
  const bool route = ext->Media.PlaythroughRouteActive && ext->Media.PlaythroughBuffer;
  memcpy(append.routing, ext->Media.PlaythroughRouting, sizeof append.routing);
  if (bytes > kBlockBytes) bytes = kBlockBytes;
  const AudioPlaythroughSink sink{&append, AppendPlaythroughFrame};
  DemuxAudioBlock(ext->AudioRings, static_cast<PULONG>(ext->Media.InputBlockBuffer), bytes / 4,
                  route ? &sink : nullptr);
  // Must come before QueuePlaythrough, which refuses to queue unless the state is idle.
  ext->Media.AudioDmaState = 0;
  if (ext->Media.PlaythroughRouteActive) QueuePlaythrough(ext);
  // Makes up for AudioCaptureStop, which leaves the counters alone while a block is under way.
  if (!CardAudioCaptureRunning(ext)) ClearInputCounters(ext);
}
}  // namespace

// One input interrupt: reads how far the card has written, queues the next block when enough has
// gathered, and answers the waiting requests.
void MediaAudioInputInterrupt(PDEVICE_EXTENSION ext) {
  if (!ext->Card) return;
  PTARN_CARD c = ext->Card;
  ULONG available = 0, free = 0;
  {
    DmaLocked lock(ext);
    if (!CardAudioCaptureRunning(ext)) return;
    ULONG head = 0;
    if (c->ops.ReadAudioInputHead) Synchronized(ext, [&] { head = c->ops.ReadAudioInputHead(c); });
    AudioInputCounters counters = LoadInput(ext);
    // Counting begins with the first interrupt at which the card's head has left zero; earlier
    // ones carry no data.
    if (counters.interrupts == 0) {
      if (head) counters.interrupts = 1;
    } else {
      ++counters.interrupts;
    }
    AudioInputHeadMoved(&counters, head);
    StoreInput(ext, counters);
    ULONG wrap = 0;
    const ULONG bytes = FindAudioInAvailable(&counters, &wrap) + wrap;
    // A block is queued from 1024 bytes on, after the second counted interrupt, and only while the
    // audio DMA is idle. The length is a multiple of 1024 and at most 1 MiB: 5000 available bytes
    // give 4096, and the rest waits for a later interrupt.
    if (bytes >= 1024 && counters.interrupts >= 2 && ext->Media.AudioDmaState == 0)
      QueueInputBlock(ext, (bytes & ~1023u) < kBlockBytes ? bytes & ~1023u : kBlockBytes);
    // The channel count is read again until the second counted interrupt, then stays fixed for the
    // run.
    if (counters.interrupts <= 1 && c->ops.GetAudioInputChannelCount)
      ext->AudioInputChannels = c->ops.GetAudioInputChannelCount(c);
    const ULONG frameBytes = InputFrameBytes(ext);
    if (frameBytes) {
      available = bytes / frameBytes;
      free = (counters.ringSize - bytes) / frameBytes;
    }
  }
  CompleteWaits(&ext->AudioInputWaits, &ext->AudioInputWaitLock, available, free);
}

// --- properties and mode -------------------------------------------------------------------------

NTSTATUS MediaGetAudioProperties(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  AudioPropertiesRecord* r = static_cast<AudioPropertiesRecord*>(irp->AssociatedIrp.SystemBuffer);
  PTARN_CARD c = ext->Card;
  ULONG inputs = c->ops.GetAudioInputChannelCount ? c->ops.GetAudioInputChannelCount(c) : 0;
  // While the engine captures, the count stored at start is reported instead of the card's
  // momentary one.
  if (CardAudioCaptureRunning(ext) && ext->AudioInputChannelsReported)
    inputs = ext->AudioInputChannelsReported;
  const ULONG outputs = c->ops.GetAudioOutputChannelCount ? c->ops.GetAudioOutputChannelCount(c) : 0;
  memset(r, 0, sizeof *r);
  r->flags = (inputs ? ULONG(AUDIO_PROP_INPUTS) : 0u) | (outputs ? ULONG(AUDIO_PROP_OUTPUTS) : 0u) |
             (inputs && outputs ? ULONG(AUDIO_PROP_PLAYTHROUGH) : 0u);
  r->input_channels = inputs;
  r->output_channels = outputs;
  r->input_x4 = inputs * 4;
  // Multiplied before dividing: 2 outputs give 7680, 8 give 30720.
  r->output_rate_word = outputs * 192000 / 50;
  // The ring size is kept in bytes and reported in four-byte words, the same figure for both
  // directions.
  r->input_ring = r->output_ring = ext->AudioRingSize / 4;
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(AudioPropertiesRecord));
}

NTSTATUS MediaAudioMode(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  PULONG word = static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  PTARN_CARD c = ext->Card;
  // Without input data the request is a query, otherwise it sets the mode.
  if (stack->Parameters.DeviceIoControl.InputBufferLength == 0) {
    ULONG w;
    {
      DmaLocked lock(ext);
      w = ULONG(ext->Playthrough ? AUDIO_MODE_PLAYTHROUGH_ON : AUDIO_MODE_PLAYTHROUGH_OFF) |
          ULONG(ext->SampleRate == 96000 ? AUDIO_MODE_96K : AUDIO_MODE_48K);
    }
    ULONG in = 0, out = 0;
    if (c->ops.GetAudioStatusFlags) c->ops.GetAudioStatusFlags(c, &in, &out);
    // Bits 12 and 13 are set only when the input or output status is exactly 1.
    if (in == 1) w |= 1u << 12;
    if (out == 1) w |= 1u << 13;
    *word = w;
  } else {
    const ULONG w = *word;
    DmaLocked lock(ext);
    SetAudioModeWords(ext, w);
    if ((w & AUDIO_MODE_SET_PLAYTHROUGH) && c->ops.ControlAudioPlayThrough)
      c->ops.ControlAudioPlayThrough(c, ext->Playthrough, 2);
  }
  return CompleteMedia(irp, STATUS_SUCCESS, 4);
}

// --- the audio input thread ---------------------------------------------------------------------

void MediaAudioInputThread(PDEVICE_EXTENSION ext) {
  // Body of the thread that decodes embedded audio, fed by the first input's HANC fifo alone. For
  // each filled buffer it fetches the HANC data, decodes it into the source's ring and, if wanted,
  // plays it through, then waits for the next.
  PCAPTURE_FIFO fifo = CaptureFifoOf(ext, 2);
  PULONG frames = ext->Media.HancFrames;
  for (;;) {
    // When both objects are signalled the wait reports the lower index, so the stop comes first.
    // Without a capture fifo the thread waits for the stop alone.
    PVOID objects[2] = {&ext->AudioThreadStop, fifo ? static_cast<PVOID>(&fifo->Hanc.FilledEvent) : nullptr};
    const NTSTATUS woke = KeWaitForMultipleObjects(fifo ? 2 : 1, objects, WaitAny, Executive, KernelMode,
                                                   FALSE, nullptr, nullptr);
    if (woke != STATUS_WAIT_0 + 1) break;  // stopped, or the wait failed
    ULONG id = 0xFFFFFFFFu, info = 0;
    {
      VideoLocked lock(ext);
      id = TakeFilledHancBuffer(fifo, &info);
      // The event is reset only when no filled buffer is left, and under the video lock so that a
      // buffer filled meanwhile is not missed. Otherwise it stays set and the loop comes round
      // again at once.
      if (!HancInputHasFilled(fifo)) KeResetEvent(&fifo->Hanc.FilledEvent);
    }
    PTARN_CARD c = ext->Card;
    if (id == 0xFFFFFFFFu || !c || !frames || !fifo->HancMdl) continue;
    const ULONG signal = c->ops.GetVideoInputSignal ? c->ops.GetVideoInputSignal(c, 2) : ULONG(VID_INVALID);
    if (signal == ULONG(VID_INVALID)) continue;
    // A notification event stays set until cleared, so it is cleared before queueing; clearing it
    // later could wipe out the signal of this very transfer.
    KeClearEvent(&ext->Media.HancDmaDone);
    DMA_REQUEST t{};
    t.Mdl = fifo->HancMdl;
    t.Direction = DMA_FROM_CARD;
    t.SourceDataType = 1;
    t.DestBufType = 4;
    t.Kind = 2;
    t.BufferId = id;
    t.CardOffset = 0;
    t.Length = kHancBytes;
    t.CompletionEvent = &ext->Media.HancDmaDone;
    NTSTATUS queued;
    {
      DmaLocked lock(ext);
      queued = QueueDmaRequest(ext, nullptr, &t);
    }
    if (!NT_SUCCESS(queued)) continue;
    // The transfer or the stop, whichever comes first.
    PVOID done[2] = {&ext->AudioThreadStop, &ext->Media.HancDmaDone};
    if (KeWaitForMultipleObjects(2, done, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
        STATUS_WAIT_0 + 1)
      break;
    const ULONG n =
        DecodeHancAudio(static_cast<PULONG>(fifo->HancBuffer), kHancBytes / 4, frames, kHancFrames);
    const ULONG source = SourceOf(ext, fifo);
    // Only frames of an embedded source go into a ring; the source is read after the transfer
    // because it may have been changed meanwhile.
    if (n && (source == AUDIO_SOURCE_SDI_A || source == AUDIO_SOURCE_SDI_B))
      WriteEmbeddedFrames(&ext->AudioRings[source], frames, n);
    if (n < 1 || n > kPlaythroughMaxFrames) continue;
    // Playthrough of the decoded frames, ten output words each, when the
    // audio DMA is free for it; the thread waits for the transfer.
    bool playing = false;
    {
      DmaLocked lock(ext);
      MEDIA_EXTENSION& m = ext->Media;
      // Capture start and stop change the playthrough state under this lock.
      if (m.PlaythroughRunning && m.PlaythroughRouteActive && m.AudioDmaState == 0 && m.PlaythroughBuffer) {
        PlaythroughRoute route{};
        for (ULONG slot = 0; slot < HANC_PLAYTHROUGH_SLOTS; ++slot) {
          route.channel[slot] = m.PlaythroughRouting[slot][0];
          route.ring[slot] = m.PlaythroughRouting[slot][1];
        }
        // The buffer is filled from its start here, whereas the demultiplexer's sink appends frame
        // by frame.
        m.PlaythroughWords =
            RouteHancFrames(frames, n, &route, static_cast<PULONG>(m.PlaythroughBuffer), kPlaythroughWords);
        // Cleared before queueing for the same reason as HancDmaDone above.
        KeClearEvent(&m.PlaythroughDone);
        playing = QueuePlaythrough(ext);
      }
    }
    if (!playing) continue;
    PVOID played[2] = {&ext->AudioThreadStop, &ext->Media.PlaythroughDone};
    if (KeWaitForMultipleObjects(2, played, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
        STATUS_WAIT_0 + 1)
      break;
    KeClearEvent(&ext->Media.PlaythroughDone);
  }
}

// --- audio input sources (service key) --------------------------------------------------------------

namespace {
PCWSTR SourceValueName(ULONG channel) {
  return channel == 2 ? u"AUDIO_INPUT_SOURCE" : u"AUDIO_INPUT_SOURCE_B";
}
}  // namespace

// Each input's audio source from its registry value (created with 0, AES,
// when missing); 4-7 select an AES pair.
void LoadAudioInputSources(PDEVICE_EXTENSION ext) {
  PTARN_CARD c = ext->Card;
  for (ULONG ch = 2; ch < 4; ++ch) {
    PCAPTURE_FIFO fifo = CaptureFifoOf(ext, ch);
    if (!fifo) continue;
    ULONG value = 0;
    if (!NT_SUCCESS(ReadServiceDword(SourceValueName(ch), &value))) {
      value = 0;
      WriteServiceDword(SourceValueName(ch), 0);
    }
    // A value out of range is treated as AES; the registry keeps what it had.
    if (value > 7) value = 0;
    fifo->AudioSource = value;
    // Zero means that no AES pair is chosen, which works because the pair numbers begin at 4. A
    // value of 5 is kept here and in AudioSource while the card is set to 0, AES; a value of 2
    // goes to the card as it is.
    fifo->SubRing = value >= 4 ? value : 0;
    if (c->ops.SetAudioInputSource) c->ops.SetAudioInputSource(c, value >= 4 ? 0 : value, ch);
  }
}

// The source of an input as its registry value keeps it.
void SaveAudioInputSource(PDEVICE_EXTENSION ext, ULONG channel) {
  PCAPTURE_FIFO fifo = CaptureFifoOf(ext, channel);
  if (!fifo || channel < 2 || channel > 3) return;
  // A chosen AES pair takes precedence, so LoadAudioInputSources finds the same pair again.
  WriteServiceDword(SourceValueName(channel), fifo->SubRing ? fifo->SubRing : fifo->AudioSource);
}

// --- life ------------------------------------------------------------------------------------------

NTSTATUS AudioStart(PDEVICE_EXTENSION ext) {
  PTARN_CARD c = ext->Card;
  // The rate, output channels and ring sizes are filled in only where they are still zero, so
  // values set earlier survive.
  if (!ext->SampleRate) ext->SampleRate = 48000;
  if (!ext->AudioOutputChannels && c->ops.GetAudioOutputChannelCount)
    ext->AudioOutputChannels = c->ops.GetAudioOutputChannelCount(c);
  if (!ext->AudioRingSize && c->ops.GetAudioRingSize) ext->AudioRingSize = c->ops.GetAudioRingSize(c);
  if (!ext->AudioInputRingSize) ext->AudioInputRingSize = ext->AudioRingSize;
  if (c->ops.GetAudioInputChannelCount) {
    ext->AudioInputChannels = c->ops.GetAudioInputChannelCount(c);
    ext->AudioInputChannelsReported = ext->AudioInputChannels;
  }
  ext->AudioOutputChunk = AudioOutputChunk(ext->SampleRate, ext->AudioOutputChannels);
  // The rings live in system buffers 0-3.
  ULONG* buffers[AUDIO_RING_COUNT];
  ULONG frames[AUDIO_RING_COUNT];
  for (ULONG i = 0; i < AUDIO_RING_COUNT; ++i) {
    ULONG length = 0;
    buffers[i] = static_cast<ULONG*>(SystemBufferAddress(ext, i, &length));
    // A frame takes 32 bytes in the first two rings and 64 in the others, so a buffer of 1 MiB
    // holds 32768 or 16384 frames.
    frames[i] = length / (i < 2 ? 32 : 64);
  }
  MEDIA_EXTENSION& m = ext->Media;
  KeInitializeDpc(&m.DemuxDpc, DemuxDpc, ext);
  // Set before the first step that can fail, so that AudioStop also cleans up after a start that
  // broke off halfway.
  m.AudioStarted = 1;
  if (!NT_SUCCESS(InitAudioRings(ext->AudioRings, buffers, frames))) return STATUS_UNSUCCESSFUL;
  LoadAudioInputSources(ext);
  // Non-paged memory, because the block is read in a DPC and written by DMA, where a page fault
  // cannot be served.
  m.InputBlockBuffer = ExAllocatePoolWithTag(NonPagedPool, kBlockBytes, TARN_TAG);
  m.HancFrames = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, kHancBytes, TARN_TAG));
  if (!m.InputBlockBuffer || !m.HancFrames) return STATUS_UNSUCCESSFUL;
  m.InputBlockMdl = IoAllocateMdl(m.InputBlockBuffer, kBlockBytes, FALSE, FALSE, nullptr);
  if (!m.InputBlockMdl) return STATUS_UNSUCCESSFUL;
  MmBuildMdlForNonPagedPool(m.InputBlockMdl);
  m.PlaythroughBuffer = ExAllocatePoolWithTag(NonPagedPool, kPlaythroughBytes, TARN_TAG);
  if (!m.PlaythroughBuffer) return STATUS_UNSUCCESSFUL;
  m.PlaythroughMdl = IoAllocateMdl(m.PlaythroughBuffer, kPlaythroughBytes, FALSE, FALSE, nullptr);
  if (!m.PlaythroughMdl) return STATUS_UNSUCCESSFUL;
  MmBuildMdlForNonPagedPool(m.PlaythroughMdl);
  m.PlaythroughWords = m.PlaythroughInFlight = m.PlaythroughRouteActive = m.PlaythroughRunning = 0;
  m.AudioDmaState = 0;
  KeInitializeEvent(&m.HancDmaDone, NotificationEvent, FALSE);
  KeInitializeEvent(&m.PlaythroughDone, NotificationEvent, FALSE);
  for (ULONG ch = 2; ch < 4; ++ch) {
    PCAPTURE_FIFO fifo = CaptureFifoOf(ext, ch);
    if (!fifo) continue;
    // An existing buffer or MDL is kept, so a repeated start does not leak it.
    if (!fifo->HancBuffer) fifo->HancBuffer = ExAllocatePoolWithTag(NonPagedPool, kHancBytes, TARN_TAG);
    if (!fifo->HancBuffer) return STATUS_UNSUCCESSFUL;
    if (!fifo->HancMdl) {
      fifo->HancMdl = IoAllocateMdl(fifo->HancBuffer, kHancBytes, FALSE, FALSE, nullptr);
      if (!fifo->HancMdl) return STATUS_UNSUCCESSFUL;
      MmBuildMdlForNonPagedPool(fifo->HancMdl);
    }
  }
  return STATUS_SUCCESS;
}

// Frees what AudioStart set up, in whole or in part, and does nothing on a second call. The audio
// input thread works in HancFrames and the HANC buffers, so it must have ended before this runs.
void AudioStop(PDEVICE_EXTENSION ext) {
  MEDIA_EXTENSION& m = ext->Media;
  if (!m.AudioStarted) return;
  m.AudioStarted = 0;
  // A DPC still queued would read the rings and the block buffer, so it is taken off the queue
  // before they are freed.
  KeRemoveQueueDpc(&m.DemuxDpc);
  FreeAudioRings(ext->AudioRings);
  if (m.InputBlockMdl) IoFreeMdl(m.InputBlockMdl);
  if (m.InputBlockBuffer) ExFreePool(m.InputBlockBuffer);
  if (m.HancFrames) ExFreePool(m.HancFrames);
  if (m.PlaythroughMdl) IoFreeMdl(m.PlaythroughMdl);
  if (m.PlaythroughBuffer) ExFreePool(m.PlaythroughBuffer);
  // Cleared pointers let a later AudioStart or AudioStop see that nothing is allocated.
  m.PlaythroughMdl = nullptr;
  m.PlaythroughBuffer = nullptr;
  m.InputBlockMdl = nullptr;
  m.InputBlockBuffer = nullptr;
  m.HancFrames = nullptr;
  for (CAPTURE_FIFO& fifo : ext->CaptureFifos) {
    if (fifo.HancMdl) IoFreeMdl(fifo.HancMdl);
    if (fifo.HancBuffer) ExFreePool(fifo.HancBuffer);
    fifo.HancMdl = nullptr;
    fifo.HancBuffer = nullptr;
  }
}

// The last close: audio capture and output stop; pended requests end.
void AudioLastClose(PDEVICE_EXTENSION ext) {
  if (!ext->Card) return;
  PIRP pended = nullptr;
  {
    VideoLocked video(ext);
    DmaLocked dma(ext);
    for (ULONG ch = 2; ch < 4; ++ch)
      if (PCAPTURE_FIFO fifo = CaptureFifoOf(ext, ch); fifo && fifo->Frames) AudioCaptureStop(ext, fifo);
    // Stops the output whether a playthrough or the application had started it.
    StopAudioOutputFifo(ext);
    // Without this a countdown still running would let AudioOutputFieldStep start the output after
    // the close.
    ext->AudioStartCountdown = 0;
    pended = TakePendedCaptureControl(ext);
  }
  if (pended) CompleteMedia(pended, STATUS_CANCELLED, 0);
  // Waiting requests end successfully with zero figures, since no further interrupt is going to
  // answer them.
  CompleteWaits(&ext->AudioOutputWaits, &ext->AudioOutputWaitLock, 0, 0);
  CompleteWaits(&ext->AudioInputWaits, &ext->AudioInputWaitLock, 0, 0);
}

// Cancels the waiting capture start when the file handle that issued it is closed; one from
// another handle stays.
void AudioCleanup(PDEVICE_EXTENSION ext, PFILE_OBJECT file) {
  PIRP pended = nullptr;
  {
    DmaLocked lock(ext);
    // The request can be looked into here because whoever completes it must first take it from
    // this pointer under the DMA lock.
    PIRP irp = ext->PendedCaptureControl;
    if (irp && IoGetCurrentIrpStackLocation(irp)->FileObject == file) pended = TakePendedCaptureControl(ext);
  }
  if (pended) CompleteMedia(pended, STATUS_CANCELLED, 0);
}
