// Card properties: per id, whether the value is kept in the channel's fifo,
// acts on the driver's own state, or goes to the card layer (under the
// interrupt lock); and the scaler requests.
#include <cstring>

#include "QuillDriver.h"

namespace {

// Carries one property call through QuillSynchronize, whose callback takes a single pointer. For a
// get, value goes in as the caller's value and comes back as the card's answer, and handled tells
// whether the card layer had an entry for the id. A set leaves handled false.
struct Locked {
  PQUILL_EXTENSION ext;
  ULONG id;
  ULONG value;
  ULONG channel;
  bool handled;
};
BOOLEAN SetterLocked(PVOID context) {
  auto* c = static_cast<Locked*>(context);
  SetPropertyUnderLock(c->ext, c->id, c->value, c->channel);
  return TRUE;
}
BOOLEAN ReaderLocked(PVOID context) {
  auto* c = static_cast<Locked*>(context);
  c->value = QcPropertyGet(c->ext->card, c->id, c->value, c->channel, &c->handled);
  return TRUE;
}

// The argument block lives on this stack frame, so it is valid only while the call runs. Reader
// relies on the same thing when it picks up the answer straight after QuillSynchronize returns.
void Setter(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel) {
  Locked c{ext, id, value, channel, false};
  QuillSynchronize(ext, SetterLocked, &c);
}
// The reader's value; `fallback` when the row's card entry is empty.
ULONG Reader(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel, ULONG fallback,
             bool* handled = nullptr) {
  Locked c{ext, id, value, channel, false};
  QuillSynchronize(ext, ReaderLocked, &c);
  if (handled) *handled = c.handled;
  return c.handled ? c.value : fallback;
}

// Holds channelLock for the enclosing block, so an early return inside it still releases. The
// queue handle must stay in place from acquire to release, and the lock is not recursive: code in
// the block must not take channelLock again or do anything that needs PASSIVE_LEVEL.
struct ChannelLock {
  explicit ChannelLock(PQUILL_EXTENSION ext) { KeAcquireInStackQueuedSpinLock(&ext->channelLock, &h); }
  ~ChannelLock() { KeReleaseInStackQueuedSpinLock(&h); }
  KLOCK_QUEUE_HANDLE h;
};

// Stopping still counts as running, so the changes this test holds back wait until the transport
// has left both states. Call it with channelLock held, or the state can move between the test and
// the change.
bool Running(const PlaybackFifo* p) {
  return p->transport == QUILL_STATE_RUNNING || p->transport == QUILL_STATE_STOPPING;
}

// Ids whose set or get always fails.
bool SetFails(ULONG id) {
  switch (id) {
    case 14:
    case 24:
    case 25:
    case 26:
    case 27:
    case 30:
    case 31:
    case 32:
    case 44:
    case 45:
    case 46:
    case 48:
    case 53:
    case 54:
    case 69:
    case 70:
      return true;
    default:
      return false;
  }
}
// Eight ids (25, 26, 27, 31, 32, 44, 45, 46) are in both tables and fail either way. 11, 39, 40
// and 72 can only be set; 14, 24, 30, 48, 53, 54, 69 and 70 can only be read.
bool GetFails(ULONG id) {
  switch (id) {
    case 11:
    case 25:
    case 26:
    case 27:
    case 31:
    case 32:
    case 39:
    case 40:
    case 44:
    case 45:
    case 46:
    case 72:
      return true;
    default:
      return false;
  }
}
// Ids run from 0 to 72 with nine holes. A new id needs its hole removed here as well as a case in
// the switches below.
bool Known(ULONG id) {
  if (id > 72) return false;
  switch (id) {
    case 52:
    case 55:
    case 56:
    case 57:
    case 60:
    case 65:
    case 66:
    case 67:
    case 68:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Takes no lock itself: the caller must already hold the interrupt lock, as SetterLocked does.
void SetPropertyUnderLock(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel) {
  QcPropertySet(ext->card, id, value, channel);
}

// Also needs the interrupt lock held. When the card has no entry, the caller's own value comes
// back, so the result alone does not tell the two cases apart.
ULONG GetPropertyUnderLock(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel) {
  bool handled = false;
  ULONG answer = QcPropertyGet(ext->card, id, value, channel, &handled);
  return handled ? answer : value;
}

// The same fallback as GetPropertyUnderLock, but this one takes the interrupt lock itself and so
// must not be called with it held.
ULONG QuillReadProperty(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel) {
  return Reader(ext, id, value, channel, value);
}

// Returns 0 only when the channel has no fifo or the id is refused. 1 means accepted, not applied:
// a change held back by a running transport, or one whose fifo is absent, also returns 1. Either
// of p and c may be null, so a case has to test the one it uses.
ULONG SetCardProperty(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONGLONG value64, ULONG channel) {
  PlaybackFifo* p = QuillPlaybackFifo(ext, channel);
  CaptureFifo* c = QuillCaptureFifo(ext, channel);
  if (!p && !c) return 0;
  if (!Known(id) || SetFails(id)) return 0;
  switch (id) {
    case 4:
    case 5:
      // Id 4 needs capability bit 11, id 5 bit 12. With only bit 11 set, id 5 with value 1 is
      // dropped and still returns 1, while value 0 goes on to the card.
      if (value && !(ext->capabilityWord & (id == 4 ? (1u << 11) : (1u << 12)))) return 1;
      Setter(ext, id, value, channel);
      return 1;
    case VIDEO_MEMORY_FORMAT:
      if (p) {
        ChannelLock lock(ext);
        if (!Running(p)) Setter(ext, id, value, channel);
      }
      return 1;
    case VIDEO_OUTPUT_FORMAT: {
      if (!p) {
        Setter(ext, id, value, channel);
        return 1;
      }
      ChannelLock lock(ext);
      // Both flags are taken before the first call below, because those calls and the new
      // videoMode would change what they compare.
      bool changes = value != p->videoMode;
      bool hancWasRunning = p->hancState == QUILL_STATE_RUNNING;
      if (hancWasRunning && !Running(p) && changes) HancOutputControl(ext, p, 4);
      if (!Running(p)) {
        Setter(ext, id, value, channel);
        if (changes) InitHancOutput(ext, p);
        p->videoMode = value;
        if (hancWasRunning && changes) HancOutputControl(ext, p, 2);
      }
      // Cleared even when a running transport kept the format itself from changing, so ids 49, 50,
      // 63 and 64 have to be set after the output format, not before.
      p->lineLength = p->lineCount = p->pitch = p->startOffset = 0;
      return 1;
    }
    case VIDEO_UPDATE_FORMAT:
      if (p) {
        ChannelLock lock(ext);
        if (!Running(p) && QcHasSetCardVideoEngine(ext->card)) {
          Setter(ext, id, value, channel);
          p->frameMode = value;
          // The count is asked for after the new format has reached the card, and the fifo is
          // reset once frameCount holds it.
          if (p->engine == PLAYBACK) {
            p->frameCount = QcSetCardVideoEngine(ext->card, p->channel, PLAYBACK);
            PlaybackFifoReset(ext, p);
          }
        }
      }
      return 1;
    case VIDEO_ENGINE:
      return 1;
    case VERTICAL_FLIP:
      if (p) {
        ChannelLock lock(ext);
        p->flip = value;
      }
      Setter(ext, id, value, channel);
      return 1;
    case 15:
      return 1;
    case 18:
    case 19:
    case 20:
    case 21: {
      static const ULONG kFlags[] = {0x40000000u, 0x80000000u, 0x10000000u, 0x20000000u};
      // The id picks the flag that is ORed into the value: id 20 with value 5 uses kFlags[2] and
      // sends 0x10000005.
      Setter(ext, id, value | kFlags[id - 18], channel);
      return 1;
    }
    case VIDEO_INPUT_UPDATE_FORMAT:
    case VIDEO_INPUT_MEMORY_FORMAT:
      if (c) {
        ChannelLock lock(ext);
        if (c->state == QUILL_STATE_STOPPED) {
          Setter(ext, id, value, channel);
          if (id == VIDEO_INPUT_UPDATE_FORMAT) c->fieldPair = value;
        }
      }
      return 1;
    case VIDEO_GENLOCK_FORMAT: {
      // The upper 16 bits name the reference source, and each source has its own saved timing.
      // Going from source 0 to value 0x20005 loads the timing saved for 0x20000; a later 0x20007
      // keeps the source and leaves the timing alone. The old source must be read before Setter
      // replaces it. ReadSourceTiming uses the registry, so no spin lock may be held here.
      ULONG before = Reader(ext, id, 0, channel, 0) & 0xFFFF0000u;
      Setter(ext, id, value, channel);
      ULONG after = value & 0xFFFF0000u;
      if (after != before) Setter(ext, TIMING_ADJUST, ReadSourceTiming(ext, after), channel);
      return 1;
    }
    case AUDIO_INPUT_SOURCE:
      if (c) {
        ChannelLock lock(ext);
        if (c->state == QUILL_STATE_STOPPED && c->hancState == QUILL_STATE_STOPPED)
          c->ringSelector = value & 15;
      }
      if (c) Setter(ext, id, value, channel);
      return 1;
    case 42:
      QcSetInputVerticalFlip(ext->card, value, channel);
      return 1;
    case 49:
    case 50:
    case 63:
    case 64:
      if (p) {
        ChannelLock lock(ext);
        (id == 49 ? p->lineLength : id == 50 ? p->lineCount : id == 63 ? p->pitch : p->startOffset) = value;
      }
      return 1;
    case CARD_PROPERTY_START_FIELD:
      if (p) {
        ChannelLock lock(ext);
        if (!Running(p)) {
          // Bits 0-31 are the field and bit 63 the flag: 0x8000000000000007 gives holdField 7 and
          // holdFlag 1. Bits 32-62 are dropped.
          p->holdField = ULONG(value64);
          p->holdFlag = ULONG(value64 >> 63);
        }
      }
      return 1;
    case TIMING_ADJUST:
      // Only the low half goes to the card; the high half is just kept. 0x0000000500000002 stores
      // 2 and 5 and programs 2. Id 72 writes both halves to the registry, so it belongs after this
      // one.
      ext->timingLow = ULONG(value64);
      ext->timingHigh = ULONG(value64 >> 32);
      Setter(ext, id, ULONG(value64), channel);
      return 1;
    case 72:
      WriteReferenceTiming(ext);
      return 1;
    default:
      // A row whose step is the card's setter (empty entries included).
      Setter(ext, id, value, channel);
      return 1;
  }
}

// value is input as well as output. Several cases return 1 without writing it when their fifo is
// absent, so the caller must initialise both results.
ULONG GetCardProperty(PQUILL_EXTENSION ext, ULONG id, ULONG* value, ULONGLONG* value64, ULONG channel) {
  PlaybackFifo* p = QuillPlaybackFifo(ext, channel);
  CaptureFifo* c = QuillCaptureFifo(ext, channel);
  if (!p && !c) return 0;
  if (!Known(id) || GetFails(id)) return 0;
  switch (id) {
    case VIDEO_MEMORY_FORMAT:
      *value = p ? Reader(ext, id, *value, channel, MEM_FMT_NONE) : ULONG(MEM_FMT_NONE);
      return 1;
    case VIDEO_OUTPUT_FORMAT:
      if (!p) {
        *value = VID_INVALID;
        return 1;
      }
      *value = Reader(ext, id, *value, channel, VID_INVALID);
      // Refreshes the copy that the next set compares with to decide whether the mode changes.
      p->videoMode = *value;
      return 1;
    case VIDEO_UPDATE_FORMAT:
      if (!p) {
        *value = 1;
        return 1;
      }
      *value = Reader(ext, id, *value, channel, 1);
      p->frameMode = *value;
      return 1;
    case VIDEO_ENGINE: {
      ChannelLock lock(ext);
      *value = p ? p->engine : c->engine;
    }
      return 1;
    case 14:
      return 1;
    case 15:
      *value = 0;
      return 1;
    case CARD_PROPERTY_FRAMES_QUEUED:
      if (p) {
        ChannelLock lock(ext);
        *value = p->queued;
      }
      return 1;
    case VIDEO_INPUT_UPDATE_FORMAT:
      *value = c ? Reader(ext, id, *value, channel, 1) : 1;
      return 1;
    case VIDEO_INPUT_MEMORY_FORMAT:
      *value = c ? Reader(ext, id, *value, channel, MEM_FMT_NONE) : ULONG(MEM_FMT_NONE);
      return 1;
    case AUDIO_INPUT_SOURCE:
      if (c) {
        ChannelLock lock(ext);
        *value = c->ringSelector;
      }
      return 1;
    case 48:
      if (p) {
        ChannelLock lock(ext);
        *value = p->freeCount;
      }
      return 1;
    case 49:
    case 50:
    case 63:
    case 64:
      if (p) {
        ChannelLock lock(ext);
        *value = id == 49 ? p->lineLength : id == 50 ? p->lineCount : id == 63 ? p->pitch : p->startOffset;
      }
      return 1;
    case 53:
      if (p) {
        ChannelLock lock(ext);
        *value = p->transport;
      }
      return 1;
    case 54:
      if (c) {
        ChannelLock lock(ext);
        *value = c->state;
      }
      return 1;
    case 58:
    case 59:
      return 1;
    case CARD_PROPERTY_START_FIELD:
      if (p) {
        ChannelLock lock(ext);
        // While the transport runs, value64 is left as the caller passed it.
        if (!Running(p)) *value64 = ULONGLONG(p->holdField) | (ULONGLONG(p->holdFlag ? 1 : 0) << 63);
      }
      return 1;
    case TIMING_ADJUST:
      *value = ext->timingHigh;
      *value64 = (ULONGLONG(ext->timingHigh) << 32) | ext->timingLow;
      return 1;
    case 69:
      if (c) {
        ChannelLock lock(ext);
        // This get consumes: the head entry moves to the free list, so the next call sees another
        // timecode. The timecode is copied before the lock is released, since a free entry may be
        // refilled. An empty list leaves value64 unchanged.
        if (!IsListEmpty(&c->rp188.filledList)) {
          Rp188Entry* e = CONTAINING_RECORD(RemoveHeadList(&c->rp188.filledList), Rp188Entry, links);
          InsertTailList(&c->rp188.freeList, &e->links);
          *value64 = e->timecodes[0];
        }
      }
      return 1;
    default:
      *value = Reader(ext, id, *value, channel, *value);
      return 1;
  }
}

namespace {
// Each request fills in one of the two record pointers and leaves the other null; its callback
// must use only its own.
struct ScalerCall {
  PQUILL_EXTENSION ext;
  VideoScalerRecord* scaler;
  ScalerCoefficientRecord* coefficients;
};
BOOLEAN ScalerLocked(PVOID context) {
  auto* s = static_cast<ScalerCall*>(context);
  // A write is followed by a read under the same lock, so the record goes back with the parameters
  // the card reports.
  if (s->scaler->read_only == 0) QcSetScalerParameter(s->ext->card, s->scaler->selector, s->scaler->params);
  QcGetScalerParameter(s->ext->card, s->scaler->selector, s->scaler->params);
  return TRUE;
}
BOOLEAN CoefficientsLocked(PVOID context) {
  auto* s = static_cast<ScalerCall*>(context);
  ScalerCoefficientRecord* r = s->coefficients;
  if (r->read_only)
    QcGetScalerCoefficients(s->ext->card, r->table, r->coefficients);
  else
    QcSetScalerCoefficients(s->ext->card, r->selector, r->table, r->coefficients);
  return TRUE;
}
}  // namespace

NTSTATUS HandleVideoScalerIOCTL(PQUILL_EXTENSION ext, VideoScalerRecord* record) {
  // The eight window values become the card's unsigned window words: a
  // value no such word can hold (negative, not finite, 2^32 or more) is
  // refused rather than converted into whatever the conversion yields.
  if (record->read_only == 0) {
    for (ULONG i = 0; i < 8; ++i) {
      const float f = record->params[i];
      // The negated form matters: a NaN fails both comparisons and is refused, whereas testing f <
      // 0 || f >= 2^32 would let it pass. The loop ends before the card is touched, so a bad
      // eighth value leaves the first seven unprogrammed too.
      if (!(f >= 0.0f && f < 4294967296.0f)) return STATUS_INVALID_PARAMETER;
    }
  }
  ScalerCall s{ext, record, nullptr};
  QuillSynchronize(ext, ScalerLocked, &s);
  return STATUS_SUCCESS;
}

void HandleScalerFilterCoefficentIOCTL(PQUILL_EXTENSION ext, ScalerCoefficientRecord* record) {
  ScalerCall s{ext, nullptr, record};
  QuillSynchronize(ext, CoefficientsLocked, &s);
}
