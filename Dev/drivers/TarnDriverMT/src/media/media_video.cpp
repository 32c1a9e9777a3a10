// Video transport, frame buffers, framestore render buffers, frame settings,
// the video engine and the HANC requests; the per-field fifo work of the DPC.
#include <string.h>

#include "MediaInternal.h"

namespace {

// Serves the video, render buffer and HANC requests and does the work due at each field. Requests
// arrive as records in the system buffer, change the fifos under the video lock and are completed
// after it is released. A playback stop may have to wait for its queue to drain:
// MediaVideoTransport then parks the IRP in PendedStop, and MediaOutputField, a later stop, the
// last close, file cleanup or a cancel finishes it. TakePendedStop settles which of them owns that
// IRP. VideoStart must have allocated the fifo entries before fields are processed, and VideoStop
// frees them.
constexpr ULONG kNoBuffer = 0xFFFFFFFFu;

// A playback fifo whose engine is capture is the output side of a playthrough.
bool IsPlaythrough(PPLAYBACK_FIFO fifo) { return fifo->Engine == ENGINE_CAPTURE; }

// --- the deferred stop of a playback fifo ---------------------------------------------

void CancelPendedStop(PDEVICE_OBJECT device, PIRP irp) {
  // The system calls this with the cancel lock held. It is given back first, at the IRQL saved in
  // the IRP, so that the video lock is never taken inside it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  bool mine = false;
  {
    VideoLocked lock(ext);
    // The fifo is found by comparing IRP pointers, as the cancel call names only the device and
    // the IRP.
    for (PLAYBACK_FIFO& fifo : ext->PlaybackFifos)
      if (fifo.PendedStop == irp) {
        // Cleared under the lock, so that nobody can find the IRP after it has been completed
        // below.
        fifo.PendedStop = nullptr;
        mine = true;
      }
  }
  if (mine) CompleteMedia(irp, STATUS_CANCELLED, 0);
}

// With the video lock held: the pended stop of a fifo, when it may be
// completed now (its cancel routine taken back); a request a cancel has
// already claimed stays for the cancel routine to find.
PIRP TakePendedStop(PPLAYBACK_FIFO fifo) {
  PIRP irp = fifo->PendedStop;
  // IoSetCancelRoutine returns the previous routine. Null means a cancel has already taken the IRP
  // and CancelPendedStop will complete it, so PendedStop has to stay set.
  if (!irp || !IoSetCancelRoutine(irp, nullptr)) return nullptr;
  fifo->PendedStop = nullptr;
  return irp;
}

// The answer replaces the channel number in the returned record. Callers first take the IRP with
// TakePendedStop and release the video lock.
void CompleteStop(PIRP irp, ULONG answer) {
  VideoTransportRecord* r = static_cast<VideoTransportRecord*>(irp->AssociatedIrp.SystemBuffer);
  r->channel = answer;
  CompleteMedia(irp, STATUS_SUCCESS, sizeof(VideoTransportRecord));
}

}  // namespace

// Capture commands are completed at once. Playback commands may return STATUS_PENDING, which only
// a stop that waits for the queue is meant to produce, and the IRP then lives on in the fifo.
NTSTATUS MediaVideoTransport(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  VideoTransportRecord* r = static_cast<VideoTransportRecord*>(irp->AssociatedIrp.SystemBuffer);
  FifoCard fc = FifoCardOf(ext);
  if (PCAPTURE_FIFO capture = CaptureFifoOf(ext, r->channel)) {
    NTSTATUS status;
    {
      VideoLocked lock(ext);
      status = VideoCaptureControl(&fc, capture, r->command);
      // A fresh capture start drops whatever audio countdown an earlier run left behind.
      if (NT_SUCCESS(status) && (r->command & TRANSPORT_CAPTURE_START)) capture->AudioCountdown = 0;
    }
    return CompleteMedia(irp, status, sizeof(VideoTransportRecord));
  }
  PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, r->channel);
  if (!fifo) return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  KIRQL irql;
  KeAcquireSpinLock(&ext->VideoLock, &irql);
  // A playthrough output is driven by its linked capture fifo, so it takes no transport commands
  // of its own.
  if (IsPlaythrough(fifo)) {
    KeReleaseSpinLock(&ext->VideoLock, irql);
    return CompleteMedia(irp, STATUS_UNSUCCESSFUL, sizeof(VideoTransportRecord));
  }
  // One deferred stop a fifo: a second one while the first waits is refused
  // (the first still completes when the queue drains).
  if ((r->command & TRANSPORT_PLAYBACK_STOP) && (r->command & TRANSPORT_STOP_WAIT) && fifo->PendedStop) {
    KeReleaseSpinLock(&ext->VideoLock, irql);
    return CompleteMedia(irp, STATUS_DEVICE_BUSY, 0);
  }
  const NTSTATUS status = VideoPlaybackControl(&fc, fifo, r->command);
  // Any other status means the command is finished, and the IRP can be completed here.
  if (status != STATUS_PENDING) {
    // A stop that ends the fifo at once also ends a deferred stop waiting on it.
    PIRP older = fifo->State == FIFO_STATE_STOPPED ? TakePendedStop(fifo) : nullptr;
    // Both IRPs are completed only after the lock is released. The older stop goes first with its
    // normal answer, then the present request.
    KeReleaseSpinLock(&ext->VideoLock, irql);
    if (older) CompleteStop(older, 0x800002);
    return CompleteMedia(irp, status, sizeof(VideoTransportRecord));
  }
  // The IRP is marked before it is published. All of this happens under the video lock, so the DPC
  // cannot take the stop half set up.
  IoMarkIrpPending(irp);
  // Stored before the cancel routine is set, because that routine finds its fifo through this
  // field.
  fifo->PendedStop = irp;
  IoSetCancelRoutine(irp, CancelPendedStop);
  // A cancel that came before the routine was set called nothing, so the flag is checked by hand.
  // If the routine can be taken back, the IRP is completed here; if not, CancelPendedStop is
  // already on its way and waits for the video lock.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    fifo->PendedStop = nullptr;
    KeReleaseSpinLock(&ext->VideoLock, irql);
    CompleteMedia(irp, STATUS_CANCELLED, 0);
    // Still STATUS_PENDING although the IRP is complete, because it was marked pending and the
    // return value must agree.
    return STATUS_PENDING;
  }
  KeReleaseSpinLock(&ext->VideoLock, irql);
  return STATUS_PENDING;
}

NTSTATUS MediaVideoGetBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  VideoFrameRecord* r = static_cast<VideoFrameRecord*>(irp->AssociatedIrp.SystemBuffer);
  if (r->channel >= TARN_CHANNELS) return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, r->channel);
  PCAPTURE_FIFO capture = CaptureFifoOf(ext, r->channel);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  {
    VideoLocked lock(ext);
    // The low byte of the operation picks the side: 0x81 asks for a capture buffer, 0x01 for a
    // playback buffer.
    const bool captureSide = (r->operation & 0xFF) >= 0x80;
    // A channel without a fifo succeeds with its record unchanged. A side that does not match the
    // channel's fifo keeps STATUS_UNSUCCESSFUL.
    if (!playback && !capture)
      status = STATUS_SUCCESS;
    else if (!captureSide && playback && !IsPlaythrough(playback))
      status = VideoPlaybackGetBuffer(playback, r);
    else if (captureSide && capture && CardInputChannels(ext))
      status = VideoCaptureGetBuffer(capture, r);
  }
  return CompleteMedia(irp, status, NT_SUCCESS(status) ? sizeof(VideoFrameRecord) : 0);
}

NTSTATUS MediaVideoPresentBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  VideoFrameRecord* r = static_cast<VideoFrameRecord*>(irp->AssociatedIrp.SystemBuffer);
  if (r->channel >= TARN_CHANNELS) return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, r->channel);
  PCAPTURE_FIFO capture = CaptureFifoOf(ext, r->channel);
  // Only the returned byte count depends on this. The status is success in any case, and a count
  // of 0 tells the caller that the frame was not presented.
  bool done = !playback && !capture;
  if (playback) {
    FifoCard fc = FifoCardOf(ext);
    VideoLocked lock(ext);
    if (!IsPlaythrough(playback) && CardOutputChannels(ext)) done = VideoPlaybackPresent(&fc, playback, r);
  }
  return CompleteMedia(irp, STATUS_SUCCESS, done ? sizeof(VideoFrameRecord) : 0);
}

NTSTATUS MediaVideoReleaseBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  VideoFrameRecord* r = static_cast<VideoFrameRecord*>(irp->AssociatedIrp.SystemBuffer);
  PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, r->channel);
  PCAPTURE_FIFO capture = CaptureFifoOf(ext, r->channel);
  // Kept in a local because the operation field is overwritten with the result.
  const ULONG word = r->operation;
  if (playback && !IsPlaythrough(playback)) {
    VideoLocked lock(ext);
    ULONG result = 0;
    // Without the released bit this is a flush of queued frames; with it, a buffer is handed back.
    if (!(word & FRAME_STATUS_RELEASED)) {
      if (word & FRAME_STATUS_FLUSHED) {
        // The display request's id: at +8, or at +4 where the device library puts it.
        const ULONG unique = r->unique_id ? r->unique_id : (r->buffer_id != 0xFFFFFFFFu ? r->buffer_id : 0);
        result = unique ? RemoveQueuedFrame(playback, unique) : FlushQueuedFrames(playback, word);
        r->operation = result;
      }
    } else {
      // Queued frames that use the buffer go before the buffer itself is released, so the queue
      // does not name a buffer that is free again.
      if (word & FRAME_STATUS_FLUSHED) result = RemoveQueuedFramesOfBuffer(playback, r->buffer_id);
      result |= ReleasePlaybackBuffer(playback, r->buffer_id);
      r->operation = result;
    }
  } else if (capture && (word & 0xFF) >= 0x80 && (word & FRAME_STATUS_RELEASED)) {
    VideoLocked lock(ext);
    // A frame that was not harvested is not taken back: the answer says so.
    if (!CompostCaptureBuffer(capture, r->buffer_id)) r->operation &= ~FRAME_STATUS_RELEASED;
  }
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(VideoFrameRecord));
}

namespace {
// The synchronized callback takes a single pointer, so its arguments travel in this struct. It
// lives on the stack of ProgramBuffer and is valid only during that call.
struct RenderSynch {
  PDEVICE_EXTENSION ext;
  ULONG word;
  ULONG channel;
};
BOOLEAN RenderBufferSynch(PVOID context) {
  RenderSynch* s = static_cast<RenderSynch*>(context);
  FifoCard fc = FifoCardOf(s->ext);
  // Channels 0 and 1 are outputs, 2 and 3 inputs; a higher number programs nothing.
  if (s->channel < 2)
    SetVideoOutputBuffer(&fc, PlaybackFifoOf(s->ext, s->channel), s->word, s->channel);
  else if (s->channel < 4)
    SetVideoInputBuffer(&fc, s->word, s->channel);
  return TRUE;
}
void ProgramBuffer(PDEVICE_EXTENSION ext, ULONG word, ULONG channel) {
  RenderSynch s{ext, word, channel};
  RunSynchronized(ext, RenderBufferSynch, &s);
}
bool FramestoreEngine(ULONG engine) { return engine == ENGINE_FRAMESTORE || engine == ENGINE_FLIP; }
}  // namespace

// Selects, shows or captures framestore buffers for an application. The status is success even for
// a refusal, which is reported by RENDER_STATUS_FAILED in the record's operation field.
NTSTATUS MediaRenderBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  RenderBufferRecord* r = static_cast<RenderBufferRecord*>(irp->AssociatedIrp.SystemBuffer);
  PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, r->channel);
  PCAPTURE_FIFO capture = CaptureFifoOf(ext, r->channel);
  if (!playback && !capture) return CompleteMedia(irp, STATUS_SUCCESS, sizeof(RenderBufferRecord));
  const ULONG op = r->operation;
  bool refused = false;
  if (op & RENDER_OP_SELECT) {
    // The flip value and its bound are handled under the DMA lock, because a DMA start reads
    // FramestoreFlip there.
    DmaLocked lock(ext);
    if (r->buffer < __atomic_load_n(&ext->RenderBufferCount, __ATOMIC_RELAXED))
      ext->FramestoreFlip = r->buffer;
    else
      refused = true;
  } else if ((op & RENDER_OP_UPDATE) && playback && FramestoreEngine(playback->Engine)) {
    // The low 12 bits are the buffer id, while the whole word goes on to ProgramBuffer: 0x1003 is
    // checked as id 3 and programmed as 0x1003.
    const ULONG id = r->update_buffer & 0xFFF;
    playback->CurrentBuffer = id;
    if (id < __atomic_load_n(&ext->RenderBufferCount, __ATOMIC_RELAXED)) {
      if (playback->Engine == ENGINE_FLIP) {
        // The output flips between the id and its partner from here on.
        const ULONG partner = (id & 1) ? id - 1 : id + 1;
        {
          // The video lock ends with this inner block, before the DMA lock is taken, and the DMA
          // lock ends before ProgramBuffer enters the interrupt lock.
          VideoLocked video(ext);
          playback->FlipValue = partner;
        }
        DmaLocked lock(ext);
        ext->FramestoreFlip = partner;
      }
      ProgramBuffer(ext, r->update_buffer, r->channel);
    } else {
      refused = true;
    }
  } else if (playback) {
    // Any other operation on a playback channel is refused. Past this branch playback is null, so
    // the check at the top guarantees that capture is not and the branches below may use it.
    refused = true;
  } else if ((op & RENDER_OP_CAPTURE) && FramestoreEngine(capture->Engine)) {
    const ULONG id = r->buffer & 0xFFF;
    capture->CurrentBuffer = id;
    if (id < __atomic_load_n(&ext->RenderBufferCount, __ATOMIC_RELAXED)) {
      ProgramBuffer(ext, r->buffer, r->channel);
      if (op & RENDER_OP_SHOW_ON_OUTPUT0) ProgramBuffer(ext, r->buffer, 0);
      // Rounded down to an even count, so both fields of a frame compare alike: 100 and 101 both
      // give 100.
      capture->LastCaptureFieldCount = ReadFieldCount(ext, r->channel) & ~1u;
    } else {
      refused = true;
    }
  } else if ((op & RENDER_OP_STOP_CAPTURE) && FramestoreEngine(capture->Engine)) {
    PTARN_CARD c = ext->Card;
    // Under the interrupt lock, as the service routine reads the channel.
    struct Framestore {
      PTARN_CARD card;
      ULONG channel;
    } f{c, r->channel};
    if (c->ops.SetCardVideoEngine)
      RunSynchronized(
          ext,
          [](PVOID context) -> BOOLEAN {
            auto* f = static_cast<Framestore*>(context);
            f->card->ops.SetCardVideoEngine(f->card, f->channel, ENGINE_FRAMESTORE, nullptr);
            return TRUE;
          },
          &f);
    // After the engine has changed, the input stream is pointed at no buffer.
    if (c->ops.SetVideoInputStream) c->ops.SetVideoInputStream(c, kNoBuffer, 0, r->channel);
  } else {
    refused = true;
  }
  if (refused) r->operation |= RENDER_STATUS_FAILED;
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(RenderBufferRecord));
}

// Acts on the playback fifo of channel 0 only, whatever the request came for. The record is just
// read; 4 bytes are reported back, with STATUS_INVALID_PARAMETER when no frame matched.
NTSTATUS MediaFrameSettings(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  const FrameSettingsRecord* r = static_cast<const FrameSettingsRecord*>(irp->AssociatedIrp.SystemBuffer);
  PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0);
  bool found = false;
  if (fifo) {
    VideoLocked lock(ext);
    found = SetFrameSettings(fifo, r);
  }
  return CompleteMedia(irp, found ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 4);
}

NTSTATUS MediaVideoEngine(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  VideoEngineRecord* r = static_cast<VideoEngineRecord*>(irp->AssociatedIrp.SystemBuffer);
  FifoCard fc = FifoCardOf(ext);
  NTSTATUS status;
  {
    VideoLocked lock(ext);
    // Cards of types 22 and 23 take a capture engine only with a link or as a query.
    const BOOLEAN restricted = ext->CardType == 22 || ext->CardType == 23;
    // The channel is checked before the call because it is handed on as a number here, not looked
    // up as a fifo first.
    status = r->channel < TARN_CHANNELS ? SetVideoEngineOnFifo(&fc, r->channel, r, restricted)
                                        : STATUS_INVALID_PARAMETER;
  }
  return CompleteMedia(irp, status, NT_SUCCESS(status) ? sizeof(VideoEngineRecord) : 0);
}

// --- HANC requests ----------------------------------------------------------------------------

NTSTATUS MediaHancBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  HancBufferRecord* r = static_cast<HancBufferRecord*>(irp->AssociatedIrp.SystemBuffer);
  const ULONG channel = r->channel, op = r->operation, value = r->buffer_id;
  // The answer is built in a zeroed record, so fields that an operation does not fill go back as 0
  // and not as the caller's old content.
  HancBufferRecord answer{};
  answer.channel = channel;
  answer.operation = op;
  answer.buffer_id = value;
  FifoCard fc = FifoCardOf(ext);
  if (PCAPTURE_FIFO capture = CaptureFifoOf(ext, channel); capture && channel >= 2 && channel <= 3) {
    VideoLocked lock(ext);
    if (op == HANC_OP_GET) {
      ULONG info = 0;
      answer.buffer_id = TakeFilledHancBuffer(capture, &info);
      answer.answer = info;
      // Taking the last filled buffer clears the event, so the next waiter blocks until
      // MediaInputField signals again. Both steps are under the video lock, so no buffer can be
      // filled between the test and the reset.
      if (!HancInputHasFilled(capture)) KeResetEvent(&capture->Hanc.FilledEvent);
    } else if (op == HANC_OP_INPUT_START) {
      // 0x100 starts the input fifo and 0x200 stops it. The result is not reported here;
      // MediaHancInputFifo does return it.
      HancInputFifoControl(&fc, capture, 0x100);
    } else if (op == HANC_OP_INPUT_STOP) {
      HancInputFifoControl(&fc, capture, 0x200);
    }
  } else if (PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, channel); playback && channel < 2) {
    VideoLocked lock(ext);
    switch (op) {
      case HANC_OP_GET:
        answer.buffer_id = GetHancOutputBuffer(playback);
        break;
      case HANC_OP_PUT:
        PutHancOutputBuffer(playback, value);
        break;
      case HANC_OP_GET_SYNCH:
        // The synch value belongs to the extension, so both output channels share it.
        answer.buffer_id = ext->OutputHancSynch;
        break;
      case HANC_OP_SET_SYNCH:
        ext->OutputHancSynch = value;
        answer.buffer_id = value;
        break;
      case 5:
        // The free and queued counts are read under one hold of the lock, so they fit together.
        answer.counts[2] = playback->Hanc.FreeCount;
        answer.counts[3] = playback->Hanc.QueuedCount;
        break;
      default:
        break;
    }
  } else {
    return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  }
  memcpy(r, &answer, sizeof answer);
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(HancBufferRecord));
}

NTSTATUS MediaHancInputFifo(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  HancBufferRecord* r = static_cast<HancBufferRecord*>(irp->AssociatedIrp.SystemBuffer);
  // Channels outside 2 and 3 become null here and are refused below.
  PCAPTURE_FIFO capture = r->channel >= 2 && r->channel <= 3 ? CaptureFifoOf(ext, r->channel) : nullptr;
  if (!capture) return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  FifoCard fc = FifoCardOf(ext);
  NTSTATUS status = STATUS_SUCCESS;
  {
    VideoLocked lock(ext);
    if (r->operation == HANC_OP_GET) {
      ULONG info = 0;
      r->buffer_id = TakeFilledHancBuffer(capture, &info);
      r->answer = info;
      if (!HancInputHasFilled(capture)) KeResetEvent(&capture->Hanc.FilledEvent);
    } else if (r->operation == HANC_OP_INPUT_START) {
      // Unlike in MediaHancBuffer, a start or stop that fails makes the request fail and returns
      // no record bytes.
      status = HancInputFifoControl(&fc, capture, 0x100);
    } else if (r->operation == HANC_OP_INPUT_STOP) {
      status = HancInputFifoControl(&fc, capture, 0x200);
    }
  }
  return CompleteMedia(irp, status, NT_SUCCESS(status) ? sizeof(HancBufferRecord) : 0);
}

// Maps the request to the control codes 2 for start, 4 for stop and 1 for reset. Any other
// operation succeeds and does nothing.
NTSTATUS MediaHancOutputFifo(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  HancBufferRecord* r = static_cast<HancBufferRecord*>(irp->AssociatedIrp.SystemBuffer);
  PPLAYBACK_FIFO fifo = r->channel < 2 ? PlaybackFifoOf(ext, r->channel) : nullptr;
  if (!fifo) return CompleteMedia(irp, STATUS_INVALID_PARAMETER, 0);
  {
    VideoLocked lock(ext);
    if (r->operation == HANC_OP_OUTPUT_START)
      HancOutputFifoControl(fifo, 2);
    else if (r->operation == HANC_OP_OUTPUT_STOP)
      HancOutputFifoControl(fifo, 4);
    else if (r->operation == HANC_OP_OUTPUT_RESET)
      HancOutputFifoControl(fifo, 1);
  }
  return CompleteMedia(irp, STATUS_SUCCESS, sizeof(HancBufferRecord));
}

// Channel 0 only, with the same start code 2 as in MediaHancOutputFifo. Without a fifo it does
// nothing.
void StartOutputHancFifo(PDEVICE_EXTENSION ext) {
  if (PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0)) HancOutputFifoControl(fifo, 2);
}

void StopOutputHancFifo(PDEVICE_EXTENSION ext) {
  if (PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, 0)) HancOutputFifoControl(fifo, 4);
}

// --- the DPC's field work ------------------------------------------------------------------------

void MediaInputField(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo, ULONG detail, ULONG fieldCount) {
  if (!fifo || !ext->Card) return;
  FifoCard fc = FifoCardOf(ext);
  // An audio request that becomes due is only noted under the lock and completed after it.
  PIRP started = nullptr;
  bool filled = false;
  KIRQL irql;
  KeAcquireSpinLock(&ext->VideoLock, &irql);
  // Fields the card raised before capture started are not the buffers' to
  // count: the buffer scheduled at the start is filled from the next frame on.
  const bool running = fifo->State == FIFO_STATE_RUNNING && VideoCaptureStepDue(fifo, fieldCount);
  if ((fifo->Engine == ENGINE_CAPTURE || fifo->Engine == ENGINE_DUPLEX) && fifo->Frames) {
    // With update mode 0 the frame info follows every field; otherwise only the first field of a
    // frame updates it.
    if (running && (fifo->UpdateMode == 0 || (detail & KIND_INPUT_FIRST_FIELD)))
      VideoCaptureUpdateFrameInfo(&fc, fifo, fieldCount);
    if (running && ((detail & (KIND_INPUT_PROGRESSIVE | KIND_INPUT_FIRST_FIELD)) || fifo->UpdateMode == 0)) {
      // The audio countdown steps before the frame is processed, on the same fields, so audio
      // starts in step with the captured frames.
      started = AudioCaptureCountdownStep(ext, fifo);
      VideoCaptureDoFrame(&fc, fifo, detail);
    }
  }
  if (fifo->Hanc.State == FIFO_STATE_RUNNING) {
    const bool framestore = fifo->Engine == ENGINE_FRAMESTORE || fifo->Engine == ENGINE_FLIP;
    // The framestore and flip engines take their HANC data at the first field; the others wait for
    // the second field or a progressive frame.
    const ULONG when = framestore ? KIND_INPUT_FIRST_FIELD : KIND_INPUT_SECOND_FIELD | KIND_INPUT_PROGRESSIVE;
    if (detail & when) {
      ProcessHancInputFifo(&fc, fifo, fieldCount);
      // Tested under the lock and acted on after it. The event is signalled only while
      // HancFifoActive is set.
      filled = HancInputHasFilled(fifo);
    }
  }
  KeReleaseSpinLock(&ext->VideoLock, irql);
  if (filled && fifo->HancFifoActive) KeSetEvent(&fifo->Hanc.FilledEvent, IO_NO_INCREMENT, FALSE);
  if (started) CompleteMedia(started, STATUS_SUCCESS, 4);
}

// Advances both output channels by one field and ends the deferred stops that this field has
// drained.
void MediaOutputField(PDEVICE_EXTENSION ext, ULONG detail, ULONG fieldCount) {
  if (!ext->Card) return;
  const bool frame = (detail & (KIND_OUTPUT_FRAME | 0x800)) != 0;
  // The audio step runs before the video lock is taken, and its answer says whether the HANC fifos
  // have work in this field.
  const bool hancWork = AudioOutputFieldStep(ext, frame);
  // In frame update the buffer due at the next frame start is programmed at
  // the second field's interrupt (or a progressive frame's): the card takes
  // the frame address at the frame start, and a DPC served up to a field
  // late still makes it. Programmed at the frame start's interrupt, a card
  // that reads the address at every field splits the frame between two
  // buffers.
  const bool nextFrameDue = (detail & (KIND_OUTPUT_SECOND_FIELD | 0x800)) != 0;
  FifoCard fc = FifoCardOf(ext);
  PIRP stopped[2] = {};
  {
    VideoLocked lock(ext);
    for (ULONG ch = 0; ch < 2; ++ch) {
      PPLAYBACK_FIFO fifo = fc.playback[ch];
      // A fifo whose frame entries were not allocated is left out, since the steps below work on
      // them.
      if (!fifo || !fifo->Frames) continue;
      if (hancWork) {
        if (detail & KIND_OUTPUT_FRAME)
          HancOutputFieldStep(&fc, fifo);
        else
          ProcessHancOutputBuffer(&fc, fifo);
      }
      // Update format 0 takes a new buffer at every field; any other format waits for the field
      // chosen above.
      const bool due = fifo->UpdateFormat == 0 || nextFrameDue;
      switch (fifo->Engine) {
        case ENGINE_PLAYBACK:
        case ENGINE_DUPLEX:
          if (!fifo->PlaythroughLinked && due &&
              (fifo->State == FIFO_STATE_RUNNING || fifo->State == FIFO_STATE_STOPPING)) {
            // Cleared just before the frame step, so that a set flag afterwards can only come from
            // this step and not from an earlier drain.
            fifo->Drained = 0;
            VideoPlaybackDoFrame(&fc, fifo, detail, fieldCount);
            // At most one IRP is collected per channel. The result is null when no stop is waiting
            // or a cancel has already claimed it.
            if (fifo->Drained) stopped[ch] = TakePendedStop(fifo);
          }
          break;
        case ENGINE_CAPTURE:
          // Playthrough is paced by the output field: the linked capture fifo moves only while it
          // is running.
          if (fifo->PlaythroughLinked) {
            PCAPTURE_FIFO capture = LinkedCaptureOf(&fc, fifo);
            if (capture && capture->State == FIFO_STATE_RUNNING)
              ProcessVideoCapturePlaythrough(&fc, capture, detail);
          }
          break;
        case ENGINE_FLIP:
          if (due) {
            // The flip value swaps within its pair: 4 becomes 5, and at the next due field 5
            // becomes 4 again.
            fifo->FlipValue = (fifo->FlipValue & 1) ? fifo->FlipValue - 1 : fifo->FlipValue + 1;
            {
              // The DMA start reads the flip value under the DMA lock.
              DmaLocked dma(ext);
              ext->FramestoreFlip = fifo->FlipValue;
            }
            SetVideoOutputBuffer(&fc, fifo, fifo->FlipValue, ch);
          }
          break;
        default:
          break;
      }
    }
  }
  // Completed after the video lock is released, so whatever the completion sets off can take that
  // lock.
  for (PIRP irp : stopped)
    if (irp) CompleteStop(irp, 0x800002);
}

// --- life of the fifos ----------------------------------------------------------------------------

NTSTATUS VideoStart(PDEVICE_EXTENSION ext) {
  PTARN_CARD c = ext->Card;
  const ULONG frames = c->ops.CalculateFramestoreFormats ? c->ops.CalculateFramestoreFormats(c) : 0;
  const ULONG outputs = CardOutputChannels(ext), inputs = CardInputChannels(ext);
  // The framestore is split evenly: 34 frames over 2 outputs and 2 inputs give 8 each, and the 2
  // left over go unused. With no channels the share is 0, which avoids a division by zero.
  const ULONG perChannel = outputs + inputs ? frames / (outputs + inputs) : 0;
  ULONG next = 0;
  for (ULONG ch = 0; ch < 2; ++ch) {
    PPLAYBACK_FIFO fifo = PlaybackFifoOf(ext, ch);
    if (!fifo) continue;
    if (!NT_SUCCESS(AllocateFifoEntries(fifo, nullptr))) return STATUS_UNSUCCESSFUL;
    InitPlaybackFifo(fifo, ch, next, perChannel);
    KeInitializeEvent(&fifo->Event, NotificationEvent, FALSE);
    // Each existing fifo takes the next block of ids, so with 8 per channel the first has 0 to 7
    // and the second 8 to 15. A missing fifo uses up no ids.
    next += perChannel;
  }
  for (ULONG ch = 2; ch < 4; ++ch) {
    PCAPTURE_FIFO fifo = CaptureFifoOf(ext, ch);
    if (!fifo) continue;
    if (!NT_SUCCESS(AllocateFifoEntries(nullptr, fifo))) return STATUS_UNSUCCESSFUL;
    // A notification event stays signalled until it is reset, which is why the HANC get operations
    // reset it when the last filled buffer is taken.
    KeInitializeEvent(&fifo->Hanc.FilledEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&fifo->Event, NotificationEvent, FALSE);
    InitCaptureFifoObject(fifo, ch, next, perChannel);
    next += perChannel;
  }
  return STATUS_SUCCESS;
}

void VideoStop(PDEVICE_EXTENSION ext) {
  // This walks every fifo slot, including those that VideoStart passed over, so freeing has to
  // cope with entries that were never allocated.
  for (PLAYBACK_FIFO& fifo : ext->PlaybackFifos) FreeFifoEntries(&fifo, nullptr);
  for (CAPTURE_FIFO& fifo : ext->CaptureFifos) FreeFifoEntries(nullptr, &fifo);
}

// Every fifo stops; deferred stops waiting on them complete.
void VideoLastClose(PDEVICE_EXTENSION ext) {
  if (!ext->Card) return;
  FifoCard fc = FifoCardOf(ext);
  PIRP stopped[2] = {};
  {
    VideoLocked lock(ext);
    for (ULONG ch = 0; ch < 2; ++ch)
      if (PPLAYBACK_FIFO fifo = fc.playback[ch]; fifo && fifo->Frames) {
        // The stop is asked for without the wait flag, so it does not pend a request of its own.
        VideoPlaybackControl(&fc, fifo, TRANSPORT_PLAYBACK_STOP);
        HancOutputFifoControl(fifo, 4);
        // Taken under the lock and completed below with the normal stop answer, not as cancelled.
        stopped[ch] = TakePendedStop(fifo);
      }
    for (ULONG ch = 0; ch < 2; ++ch)
      if (PCAPTURE_FIFO fifo = fc.capture[ch]; fifo && fifo->Frames) {
        VideoCaptureControl(&fc, fifo, TRANSPORT_CAPTURE_STOP);
        HancInputFifoControl(&fc, fifo, 0x200);
      }
  }
  for (PIRP irp : stopped)
    if (irp) CompleteStop(irp, 0x800002);
}

// Deferred stops of a file that is being cleaned up.
void VideoCleanup(PDEVICE_EXTENSION ext, PFILE_OBJECT file) {
  PIRP mine[2] = {};
  {
    VideoLocked lock(ext);
    for (ULONG ch = 0; ch < 2; ++ch) {
      PLAYBACK_FIFO& fifo = ext->PlaybackFifos[ch];
      // The owner is read from the IRP's current stack location. Stops that other files are
      // waiting for stay in place.
      if (fifo.PendedStop && IoGetCurrentIrpStackLocation(fifo.PendedStop)->FileObject == file)
        mine[ch] = TakePendedStop(&fifo);
    }
  }
  // These end as cancelled because their file is going away. Only the waiting request ends here;
  // the fifo's state is not touched.
  for (PIRP irp : mine)
    if (irp) CompleteMedia(irp, STATUS_CANCELLED, 0);
}
