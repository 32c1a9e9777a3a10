// Card properties: each id to a card operation, a fifo field, an extension
// field or a registry setting.
#include "MediaInternal.h"

namespace {

// Sets and reads numbered card properties for a device request. MediaCardProperty unpacks the
// request record and calls SetCardProperty or GetCardProperty, whose switches send the id to a
// card operation, a fifo or the extension. Operations that must not interleave with the interrupt
// go through Synchronized, which wraps a lambda for RunSynchronized. SetCardProperty changes fifo
// fields under the video lock, and where it needs both locks it takes the video lock first. Both
// functions return 1 for handled and 0 for refused, and an operation the card does not have is
// passed over without becoming a refusal.
template <typename F>
void Synchronized(PDEVICE_EXTENSION ext, F f) {
  // The inner lambda captures nothing, so it converts to a plain callback pointer, and f travels
  // as its context. f is passed by address, so the callback has to finish before this call
  // returns.
  RunSynchronized(
      ext,
      [](PVOID context) -> BOOLEAN {
        (*static_cast<F*>(context))();
        return TRUE;
      },
      &f);
}

// A stopping fifo counts as running because it still plays out frames, so its format must not
// change yet.
bool Running(PPLAYBACK_FIFO fifo) {
  return fifo->State == FIFO_STATE_RUNNING || fifo->State == FIFO_STATE_STOPPING;
}

}  // namespace

// Returns 0 for an unknown id, a missing card or a channel without the needed fifo. A 1 does not
// prove that the value took effect: several ids answer 1 and change nothing while the fifo runs.
ULONG SetCardProperty(PDEVICE_EXTENSION ext, ULONG id, ULONG value, ULONG64 value64, ULONG channel) {
  PTARN_CARD c = ext->Card;
  PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, channel);
  PCAPTURE_FIFO capture = CaptureFifoOf(ext, channel);
  if (!c || (!playback && !capture)) return 0;
  auto& ops = c->ops;
  switch (id) {
    case 0:
      if (ops.SetVideoOutputKeyOn) Synchronized(ext, [&] { ops.SetVideoOutputKeyOn(c, value); });
      return 1;
    case 1:
      if (ops.SetDualLinkInput) ops.SetDualLinkInput(c, value);
      return 1;
    case 2:
      if (ops.SetVideoOutputKeyV4444) Synchronized(ext, [&] { ops.SetVideoOutputKeyV4444(c, value); });
      return 1;
    case 3:
      if (ops.SetDualLinkInputV444) ops.SetDualLinkInputV444(c, value);
      return 1;
    case 6: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      // The running check and the change share one hold of the video lock, so the fifo cannot
      // start in between.
      if (!Running(playback) && ops.SetVideoOutputMemoryFormat)
        Synchronized(ext, [&] {
          // The operation returns how many render buffers the new layout has. MediaRenderBuffer
          // checks buffer ids against this count without the interrupt lock, hence the atomic
          // store.
          __atomic_store_n(&ext->RenderBufferCount, ops.SetVideoOutputMemoryFormat(c, &value, channel),
                           __ATOMIC_RELAXED);
        });
      return 1;
    }
    case 7: {
      VideoLocked lock(ext);
      // Unlike ids 6 and 8 this one also works on a capture channel, where there is no playback
      // fifo whose state could forbid it.
      if (playback && Running(playback)) return 1;
      if (ops.SetVideoOutputMode)
        Synchronized(ext, [&] {
          __atomic_store_n(&ext->RenderBufferCount, ops.SetVideoOutputMode(c, &value, channel),
                           __ATOMIC_RELAXED);
        });
      // Stored after the operation has run, because the operation gets the address of value and
      // may adjust it. It is also stored when the card has no such operation.
      __atomic_store_n(&ext->OutputVideoMode, value, __ATOMIC_RELAXED);
      return 1;
    }
    case 8: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      if (Running(playback)) return 1;
      if (ops.SetVideoOutputUpdateFormat)
        Synchronized(ext, [&] {
          __atomic_store_n(&ext->RenderBufferCount, ops.SetVideoOutputUpdateFormat(c, &value, channel),
                           __ATOMIC_RELAXED);
        });
      // The output-field DPC reads it without the video lock.
      __atomic_store_n(&playback->UpdateFormat, value, __ATOMIC_RELAXED);
      // Only a fifo on the playback engine has its buffer range worked out again; first starts as
      // the present FirstId.
      if (playback->Engine == ENGINE_PLAYBACK && ops.SetCardVideoEngine) {
        ULONG first = playback->FirstId;
        ULONG count = 0;
        // The frame layout changes under the interrupt lock, under which DMA reads it.
        Synchronized(ext, [&] { count = ops.SetCardVideoEngine(c, channel, ENGINE_PLAYBACK, &first); });
        // EndId is one past the last buffer: first 4 and count 6 give end 10, so ids 4 to 9. The
        // count is capped at FIFO_MAX_BUFFERS.
        const ULONG end = first + (count > FIFO_MAX_BUFFERS ? FIFO_MAX_BUFFERS : count);
        // The fifos are reset only when the range really moved, since their entries would
        // otherwise name buffers of the old range. An unchanged range keeps them as they are.
        if (first != playback->FirstId || end != playback->EndId) {
          playback->FirstId = first;
          playback->EndId = end;
          ResetPlaybackFifo(playback);
          ResetHancOutputFifo(playback);
        }
      }
      return 1;
    }
    case 9:
    case 11:
    case 13:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 38:
    case 39:
    case 40:
      return 1;  // accepted; nothing on this card
    case 10:
      if (ops.SetVideoOutputVerticalFlip)
        Synchronized(ext, [&] { ops.SetVideoOutputVerticalFlip(c, value, channel); });
      return 1;
    case 15:
      if (ops.SetKeyControl) ops.SetKeyControl(c, channel, value);
      return 1;
    case 22:
      if (ops.SetPictureSafeArea) ops.SetPictureSafeArea(c, value, channel);
      return 1;
    case 23:
      if (ops.SetTitleSafeArea) ops.SetTitleSafeArea(c, value, channel);
      return 1;
    case 28:
      if (ops.SetLTCBits) ops.SetLTCBits(c, value64);
      return 1;
    case 29:
      if (ops.SetCardControlMode) Synchronized(ext, [&] { ops.SetCardControlMode(c, value); });
      return 1;
    case 31: {
      SerialPorts* ports = SerialPortsOf(ext);
      return SetSerialRingSize(ports, value) ? 1 : 0;
    }
    case 32: {
      SerialPorts* ports = SerialPortsOf(ext);
      return PurgeSerialPort(ports, value) ? 1 : 0;
    }
    case 33:
    case 34: {
      if (!capture) return 0;
      VideoLocked lock(ext);
      // A capture format changes only in the fully stopped state; otherwise the request is
      // answered as handled and dropped.
      if (capture->State != FIFO_STATE_STOPPED) return 1;
      Synchronized(ext, [&] {
        if (id == 33 && ops.SetVideoInputUpdateFormat)
          __atomic_store_n(&ext->RenderBufferCount, ops.SetVideoInputUpdateFormat(c, &value, channel),
                           __ATOMIC_RELAXED);
        if (id == 34 && ops.SetVideoInputMemoryFormat)
          __atomic_store_n(&ext->RenderBufferCount, ops.SetVideoInputMemoryFormat(c, &value, channel),
                           __ATOMIC_RELAXED);
      });
      // Only id 33 is remembered in the fifo, with any adjustment the operation made through the
      // pointer.
      if (id == 33) capture->PerFrame = value;
      return 1;
    }
    case 35: {
      // The old format has to be read before the source is set, or the comparison below would see
      // the new one.
      const ULONG old = ops.GetGenlockFormat ? ops.GetGenlockFormat(c) : 0;
      if (ops.SetGenlockSource) ops.SetGenlockSource(c, value);
      // Only the upper 16 bits decide whether the timing is loaded again. Going from 0x00020005 to
      // 0x00030005 compares 2 with 3 and reloads it; a change in the low half alone keeps the
      // present timing.
      if ((old >> 16) != (value >> 16) && ops.SetGenLockTiming)
        ops.SetGenLockTiming(c, ReadSourceTiming(ext, value));
      return 1;
    }
    case 36:
      // Two levels share one word, left in the low byte and right in the next: 0x0201 gives left 1
      // and right 2. GetCardProperty packs them the same way.
      ext->AnalogMonitorLeft = value & 0xFF;
      ext->AnalogMonitorRight = (value >> 8) & 0xFF;
      WriteAnalogMonitorSettings(ext);
      return 1;
    case 37: {
      if (!ops.SetAudioInputSource) return 1;
      ULONG source = value;
      if (capture) {
        VideoLocked lock(ext);
        capture->AudioSource = value;
        // Sources 4 to 7 are kept in the fifo while the card is told 0. For value 5, AudioSource
        // and SubRing become 5 and the card gets source 0; for value 2, SubRing is 0 and the card
        // gets 2.
        capture->SubRing = value >= 4 && value <= 7 ? value : 0;
        if (value >= 4 && value <= 7) source = 0;
      }
      ops.SetAudioInputSource(c, source, channel);
      // Audio sources 2 and 3 also switch the video input of channel 2 to SDI A or B, whatever
      // channel the request named.
      if ((value == 2 || value == 3) && ops.SetVideoInputSource)
        ops.SetVideoInputSource(c, value == 2 ? VIDEO_SOURCE_SDI_A : VIDEO_SOURCE_SDI_B, 2);
      if (capture) SaveAudioInputSource(ext, channel);
      return 1;
    }
    case 41:
      // The output-video word disables the output: 0 puts the picture on air,
      // anything else takes it off (the card operation takes "on").
      if (ops.SetVideoOutputEnable)
        Synchronized(ext, [&] { ops.SetVideoOutputEnable(c, value == 0, channel); });
      return 1;
    case 42:
      if (ops.SetVideoInputVerticalFlip) ops.SetVideoInputVerticalFlip(c, value, channel);
      return 1;
    case 43:
      if (ops.SetVideoInputSource) Synchronized(ext, [&] { ops.SetVideoInputSource(c, value, channel); });
      return 1;
    case 46:
      if (ops.SetGenLockTiming) ops.SetGenLockTiming(c, value);
      return 1;
    case 47: {
      if (!playback || !ops.SetVideoOutputHANCControl) return 1;
      ULONG bits = value;
      // Bit 0 is derived, so the caller's own bit 0 does not count: it is set when any of bits 2
      // to 5 is set and cleared otherwise. 0x04 becomes 0x05, and 0x01 becomes 0x00.
      if (bits & 0x3C)
        bits |= 1;
      else
        bits &= ~1u;
      {
        VideoLocked lock(ext);
        playback->EmbeddedAudioBits = bits;
      }
      // Only switching off reaches the card from here; with bit 0 set the bits are just stored in
      // the fifo.
      if (!(bits & 1)) ops.SetVideoOutputHANCControl(c, channel, 0, 0);
      return 1;
    }
    case 58:
    case 59:
      // Ids 58 and 59 become relay index 0 and 1.
      if (ops.SetVideoOutputBypassRelay) ops.SetVideoOutputBypassRelay(c, id - 58, value);
      return 1;
    case 60:
      if (ops.SetPreMultiplierControl) ops.SetPreMultiplierControl(c, channel, value);
      return 1;
    case 61: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      if (Running(playback)) return 1;
      // The start field count: with bit 63 set the next start is held until
      // the output's field count reaches the low word.
      playback->StartFieldCount = static_cast<ULONG>(value64);
      // 0x8000000000000064 gives a start count of 100 with the wait on. Bits 32 to 62 are dropped.
      playback->WaitStart = static_cast<ULONG>(value64 >> 63);
      return 1;
    }
    default:
      return 0;
  }
}

// Answers go out through value, except for ids 28 and 61, which use value64. An operation the card
// lacks yields a fixed default, so the caller cannot tell it from a real reading.
ULONG GetCardProperty(PDEVICE_EXTENSION ext, ULONG id, PULONG value, ULONG64* value64, ULONG channel) {
  PTARN_CARD c = ext->Card;
  PPLAYBACK_FIFO playback = PlaybackFifoOf(ext, channel);
  PCAPTURE_FIFO capture = CaptureFifoOf(ext, channel);
  if (!c || (!playback && !capture)) return 0;
  auto& ops = c->ops;
  auto answer = [&](ULONG v) {
    *value = v;
    return 1u;
  };
  switch (id) {
    case 0:
      return answer(ops.GetVideoOutputKeyOn ? ops.GetVideoOutputKeyOn(c) : 0);
    case 1:
      return answer(ops.GetDualLinkInput ? ops.GetDualLinkInput(c) : 0);
    case 2:
      return answer(ops.GetVideoOutputKeyV4444 ? ops.GetVideoOutputKeyV4444(c) : 0);
    case 3:
      return answer(ops.GetDualLinkInputV444 ? ops.GetDualLinkInputV444(c) : 0);
    case 4:
    case 5:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 38:
      return answer(0);
    case 6:
      return answer(playback && ops.GetVideoOutputMemoryFormat ? ops.GetVideoOutputMemoryFormat(c, channel)
                                                               : 10);
    case 7:
      return answer(playback && ops.GetVideoOutputRaster ? ops.GetVideoOutputRaster(c) : ULONG(VID_INVALID));
    case 8: {
      if (!playback || !ops.GetVideoOutputUpdateFormat) return answer(1);
      const ULONG format = ops.GetVideoOutputUpdateFormat(c, channel);
      VideoLocked lock(ext);
      // Reading refreshes the fifo's copy too, which MediaOutputField uses to decide whether a
      // buffer is due at every field.
      __atomic_store_n(&playback->UpdateFormat, format, __ATOMIC_RELAXED);
      return answer(format);
    }
    case 9:
      // One of the two fifos is sure to exist here, because the check at the top refuses a channel
      // with neither.
      return answer(playback ? playback->Engine : capture->Engine);
    case 10:
      return answer(ops.GetVideoOutputVerticalFlip ? ops.GetVideoOutputVerticalFlip(c, channel) : 0);
    case 13:
      return answer(ops.GetScaledRGB ? ops.GetScaledRGB(c, channel) : 0);
    case 14:
      // Handled, but both values go back just as the caller sent them.
      return 1;
    case 15:
      return answer(ops.GetKeyControl ? ops.GetKeyControl(c, channel) : 0);
    case 22:
      return answer(ops.GetPictureSafeArea ? ops.GetPictureSafeArea(c, channel) : 0);
    case 23:
      return answer(ops.GetTitleSafeArea ? ops.GetTitleSafeArea(c, channel) : 0);
    case 24:
      return answer(ops.GetVideoInputSignal ? ops.GetVideoInputSignal(c, channel) : ULONG(VID_INVALID));
    case 28:
      if (ops.GetLTCBits) *value64 = ops.GetLTCBits(c);
      return 1;
    case 29: {
      ULONG mode = 0;
      if (ops.GetCardControlMode) Synchronized(ext, [&] { mode = ops.GetCardControlMode(c); });
      return answer(mode);
    }
    case 30: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      return answer(playback->Queued);
    }
    case 31: {
      SerialPorts* ports = SerialPortsOf(ext);
      return answer(GetSerialRingSize(ports));
    }
    case 33:
      return answer(capture && ops.GetVideoInputUpdateFormat ? ops.GetVideoInputUpdateFormat(c, channel) : 1);
    case 34:
      return answer(capture && ops.GetVideoInputMemoryFormat ? ops.GetVideoInputMemoryFormat(c, channel)
                                                             : 10);
    case 35:
      return answer(ops.GetGenlockFormat ? ops.GetGenlockFormat(c) : 0);
    case 36:
      return answer(ext->AnalogMonitorRight << 8 | ext->AnalogMonitorLeft);
    case 37: {
      if (!ops.GetAudioInputSource) return answer(0);
      ULONG source = ops.GetAudioInputSource(c, channel);
      // The card reports 0 for sources 4 to 7 as well, since SetCardProperty hides them from it;
      // the fifo's copy holds the number that was asked for.
      if (source == 0 && capture) source = capture->AudioSource;
      return answer(source);
    }
    case 41:
      // Answered in the same sense as it is set: 1 while the output is off.
      return answer(ops.GetVideoOutputEnable && !ops.GetVideoOutputEnable(c, channel) ? 1 : 0);
    case 42:
      return answer(ops.GetVideoInputVerticalFlip ? ops.GetVideoInputVerticalFlip(c, channel) : 0);
    case 43:
      return answer(ops.GetVideoInputSource ? ops.GetVideoInputSource(c, channel) : 0);
    case 46:
      return answer(ops.GetGenLockTiming ? ops.GetGenLockTiming(c) : 0);
    case 47:
      if (!playback) return 0;
      return answer(playback->EmbeddedAudioBits);
    case 48: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      return answer(playback->FreeCount);
    }
    case 53: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      return answer(playback->State);
    }
    case 54: {
      if (!capture) return 0;
      VideoLocked lock(ext);
      return answer(capture->State);
    }
    case 58:
    case 59:
      return answer(ops.GetVideoOutputBypassRelay ? ops.GetVideoOutputBypassRelay(c, id - 58) : 0);
    case 60:
      return answer(ops.GetPreMultiplierControl ? ops.GetPreMultiplierControl(c, channel) : 0);
    case 61: {
      if (!playback) return 0;
      VideoLocked lock(ext);
      // A running fifo refuses the read, whereas the set of the same id answers 1 and ignores the
      // value.
      if (Running(playback)) return 0;
      *value64 = ULONG64(playback->StartFieldCount) | (playback->WaitStart ? 1ull << 63 : 0);
      return 1;
    }
    default:
      return 0;
  }
}

// The record in the system buffer is both input and output. A refused property ends as
// STATUS_INVALID_PARAMETER.
NTSTATUS MediaCardProperty(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  CardPropertyRecord* r = static_cast<CardPropertyRecord*>(irp->AssociatedIrp.SystemBuffer);
  ULONG handled;
  if (r->get) {
    // The locals start with the caller's values, so whichever of the two a property does not
    // answer is written back unchanged.
    ULONG value = r->value;
    ULONG64 value64 = r->value64;
    handled = GetCardProperty(ext, r->id, &value, &value64, r->channel);
    r->value = value;
    r->value64 = value64;
  } else {
    handled = SetCardProperty(ext, r->id, r->value, r->value64, r->channel);
  }
  return CompleteMedia(irp, handled ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, sizeof(CardPropertyRecord));
}
