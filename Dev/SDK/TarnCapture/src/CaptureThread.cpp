// The capture thread: on each input frame it takes the newest captured card
// frame, reads its audio, moves its video into a free record by DMA and hands
// the record to the writer or to the preview.
#include <SdkLog.h>
#include <SonyTimecode.h>
#include <tarn/clock.h>

#include <optional>

#include "CaptureEngine.h"

namespace tarncapture {

namespace {
// Syncs without enough audio after which a frame is captured without it.
constexpr uint32_t kAudioMissLimit = 60;
// Reads of the card's timecode store for one frame, successful or not.
constexpr int kTimecodeTries = 12;
// Schedulings in a row without a captured frame after which the card is
// asked whether the input still has a signal (one or two are usual between
// frames).
constexpr uint32_t kEmptySchedulesBeforeSignalCheck = 3;
// A card without input signal may stop interrupting: the thread then asks
// about the signal at this interval.
constexpr DWORD kSignalCheckMs = 250;
// Card frames after a want of records within which a gap is put down to it:
// more than a card holds in its own buffers.
constexpr uint32_t kStarvationReach = 64;
// A sync wait that fails sooner than this after it was issued is issued again
// only this long after it: a card that ends every wait with an error must not
// keep a time-critical thread spinning on a processor.
constexpr DWORD kFailedSyncPauseMs = 20;
}  // namespace

unsigned __stdcall CTarnCapture::CaptureThreadEntry(void* self) {
  static_cast<CTarnCapture*>(self)->CaptureThread();
  return 1;
}

void CTarnCapture::CaptureThread() {
  m_rp188LastField = 0;  // no store reading of an earlier run counts
  ResetEvent(m_syncOverlapped.hEvent);
  DWORD syncIssuedAt = 0;
  auto issueSyncWait = [&] {
    m_syncWait = VideoSyncWaitInfo{1, 2, 0xFFFFFFFFu, 0};
    syncIssuedAt = GetTickCount();
    return tarn_wait_video_sync_async(m_device, &m_syncOverlapped, &m_syncWait) == 0;
  };
  bool syncPending = issueSyncWait();
  // Set while the next sync wait waits out the pause after one that failed.
  bool syncDeferred = false;
  // A card may refuse the input's mode (its capture buffers are too small
  // for the raster): the writers then end their clips with the cause instead
  // of waiting for frames that never come.
  if (m_capture->Start() != 0) {
    logPrint("CaptureThread: the card refused to capture the input\n");
    m_captureRefused.store(true);
  }
  // From here to the device's stop, on the layer's paced clock the card's
  // time waits for this thread's work of each field, as it waits for the
  // driver's (the playback engine's threads do the same): a busy host delays
  // the capture instead of letting the card's sound ring run over before the
  // thread reads it. (The device's start and stop wait for a field outside
  // the layer's waits on some cards, so they stay outside.) On the real
  // clock nothing changes.
  std::optional<tarn::clock::KeepPace> pace;
  pace.emplace();

  // Out of records, the thread also waits for one to come back: the writer
  // gives its written records back through the preview queue, where
  // ScheduleDMA takes them too (waiting for the next field instead would hold
  // a frame the card already has until then).
  HANDLE waits[5] = {m_stopEvent, m_syncOverlapped.hEvent, m_dmaOverlapped.hEvent, m_free->HasDataHandle(),
                     m_preview->HasDataHandle()};
  DWORD waitCount = 3;
  bool stopping = false;
  for (;;) {
    if (stopping && !m_dmaPending) break;
    DWORD timeout = kSignalCheckMs;
    if (syncDeferred && !stopping) {
      // Whatever else wakes the thread meanwhile, the next sync wait goes out
      // once the pause is over.
      const int32_t left = int32_t(syncIssuedAt + kFailedSyncPauseMs - GetTickCount());
      if (left <= 0) {
        syncDeferred = false;
        syncPending = issueSyncWait();
        if (!syncPending) {
          // The last wait failed and this one cannot start: the card is gone.
          EndOnCardGone();
          waitCount = 1;
          continue;
        }
        if (!m_dmaPending) waitCount = ScheduleDMA() ? 3 : 5;
        continue;
      }
      timeout = DWORD(left);
    }
    DWORD which = WaitForMultipleObjects(waitCount, waits, FALSE, timeout);
    if (which == WAIT_TIMEOUT) {
      if (!stopping && !syncDeferred) CheckInputSignal();
    } else if (which == WAIT_OBJECT_0) {
      ResetEvent(m_stopEvent);
      logPrint("CaptureThread: get stop event, stopping...\n");
      stopping = true;
      // Without a sync wait the loop would never wake again for the DMA.
      waitCount = m_dmaPending ? 3 : 1;
    } else if (which == WAIT_OBJECT_0 + 1) {
      ResetEvent(m_syncOverlapped.hEvent);
      DWORD bytes = 0;
      BOOL ok = GetOverlappedResult(nullptr, &m_syncOverlapped, &bytes, TRUE);
      syncPending = false;
      if (!stopping) {
        const uint32_t fieldCount = m_syncWait.field_count;
        if (!ok && GetTickCount() - syncIssuedAt < kFailedSyncPauseMs) {
          syncDeferred = true;  // failed at once: the next after the pause
          continue;
        }
        syncPending = issueSyncWait();
        if (!syncPending && !ok) {
          // The card is gone: nothing will wake this thread but the stop.
          EndOnCardGone();
          waitCount = 1;
          continue;
        }
        m_capture->OnSync(fieldCount);
        if (!m_dmaPending) waitCount = ScheduleDMA() ? 3 : 5;
      }
    } else if (which == WAIT_OBJECT_0 + 2) {
      CompleteDMAAsyncReq();
      if (!stopping) waitCount = ScheduleDMA() ? 3 : 5;
    } else if (which == WAIT_OBJECT_0 + 3 || which == WAIT_OBJECT_0 + 4) {
      waitCount = m_dmaPending ? 3 : (ScheduleDMA() ? 3 : 5);
    } else {
      break;  // a wait failed: the handles are gone
    }
  }
  logPrint("CaptureThread: no more DMA on schedule, stopped\n");
  pace.reset();
  if (syncPending) {
    // Collect the outstanding sync wait so that its record is free again.
    if (WaitForSingleObject(m_syncOverlapped.hEvent, 1000) == WAIT_OBJECT_0) {
      DWORD bytes = 0;
      GetOverlappedResult(nullptr, &m_syncOverlapped, &bytes, TRUE);
    }
    ResetEvent(m_syncOverlapped.hEvent);
  }
  m_capture->Stop();
}

bool CTarnCapture::ScheduleDMA() {
  if (m_frameInfoHeld.bufferId == 0xFFFFFFFFu) {
    m_capture->GetFrameInfo(&m_frameInfoHeld);
    if (m_frameInfoHeld.bufferId == 0xFFFFFFFFu) {
      if (++m_emptySchedules >= kEmptySchedulesBeforeSignalCheck) CheckInputSignal();
      return true;
    }
    m_emptySchedules = 0;
    // A card may keep giving frames while its input has no signal (empty
    // pictures without audio): such a frame is given back, never captured,
    // and the writer ends the clip on the lost signal.
    if (!CheckInputSignal()) {
      m_capture->ReleaseFrame(m_frameInfoHeld);
      m_frameInfoHeld = FrameInformation{};
      return true;
    }
    const bool jump = m_frameInfoHeld.fieldCount != m_prevFieldCount + 2;
    if (jump)
      m_fieldJump.Raise();
    else
      m_fieldJump.Frame();
    m_heldAfterStarvation = jump && m_starvedRecently > 0;
    if (m_starvedRecently) --m_starvedRecently;
    if (m_frameInfoHeld.cardCount > m_prevCardCount)
      m_cardCountGrew.Raise();
    else
      m_cardCountGrew.Frame();
    m_prevFieldCount = m_frameInfoHeld.fieldCount;
    m_prevCardCount = m_frameInfoHeld.cardCount;
  }
  const uint32_t in = m_beforeIn.load();
  if (!in) m_shortOfInField = 0;
  if (!m_filling) {
    m_filling = m_free->Pop();
    if (!m_filling) m_filling = m_preview->Pop();
    // A writer held back before its clip begins (the deck still rolling up
    // to IN) must not starve the pool with frames it will never write: the
    // oldest queued frame known to lie before IN is taken back. A frame
    // queued before the deck's reading of it came is looked up again first:
    // the writer, not having reached it, has not asked since. One whose
    // reading is still missing (the poll missed its frame, or the deck's map
    // let it go) lies before IN all the same when the card delivered it
    // before a frame the deck read short of IN: the deck plays forward.
    if (!m_filling && in) {
      TarnDeckTimecode now{};
      if (m_deck && m_tcSource == TC_SOURCE_DECK && cmd_GetTimecode_TarnSonyRS(m_deck, &now))
        NoteShortOfIn(now.fieldCount, now.frame, in);
      m_filling = m_write->PopFirstWhere([this, in](av_buffer* r) {
        bool& pending = m_frameNumberPending[r->bufferId - 16];
        if (pending && m_deck) {
          DWORD frame = 0;
          if (cmd_GetTimecodeByFieldCount_TarnSonyRS(m_deck, r->fieldCount, &frame)) {
            r->frameNumber = frame;
            pending = false;
            NoteShortOfIn(r->fieldCount, frame, in);
          }
        }
        if (pending) return m_shortOfInField != 0 && r->fieldCount <= m_shortOfInField;
        return r->frameNumber != 0 && r->frameNumber < in;
      });
      if (m_filling)
        logPrint("ScheduleDMA - took back frame %u (field %u) queued before IN\n", m_filling->frameNumber,
                 m_filling->fieldCount);
    }
  }
  if (!m_filling) {
    m_starvedRecently = kStarvationReach;
    m_noFreeBuffer.Raise();
    logPrint("ScheduleDMA fail - No free (and preview) queue buffer, SCSI queue size is %d\n",
             m_write->GetSize());
    return false;
  }
  m_noFreeBuffer.Frame();

  uint32_t samples = 0;
  uint32_t& audioLost = m_audioLost[m_filling->bufferId - 16];
  audioLost = 0;
  if (!m_capture->ReadAudio(m_audioMask, &samples, m_filling->audio)) {
    // Audio that never comes must not hold the video back for good.
    if (++m_audioMisses <= kAudioMissLimit) return true;
    if (!m_audioMissing.exchange(true)) logPrint("ScheduleDMA - no audio, capturing video without it\n");
    samples = 0;
  } else {
    m_audioMisses = 0;
    m_audioMissing.store(false);
    // The card's ring overflowed while this thread could not read it: for
    // want of records when it lately had none.
    if (m_capture->LastReadLostAudio()) {
      audioLost = m_starvedRecently > 0 ? uint32_t(DROP_WRITER_BEHIND) : uint32_t(DROP_OTHER);
      logPrint("ScheduleDMA - the card lost sound of field %u before it was read\n",
               m_frameInfoHeld.fieldCount);
    }
  }
  m_afterStarvation[m_filling->bufferId - 16] = m_heldAfterStarvation;
  m_filling->dataOffset = m_dataOffset.load();
  m_filling->fieldCount = m_frameInfoHeld.fieldCount;
  m_filling->audioSamples = samples;
  m_filling->videoBytes = m_frameBytes;
  if (m_frameBytes == 0) {
    CompleteDMAAsyncReq();
    return true;
  }
  ResetEvent(m_dmaOverlapped.hEvent);
  int started =
      m_device->system_buffer_read_ex(static_cast<BYTE*>(m_filling->video) + m_filling->dataOffset,
                                      m_frameBytes, &m_dmaOverlapped, m_frameInfoHeld.bufferId & 0xFFF, 0);
  if (started != 0) {
    // The transfer could not even start: the frame is lost.
    m_dmaErrors.fetch_add(1);
    if (m_writing.load()) m_dropCause.store(DROP_OTHER);
    m_capture->ReleaseFrame(m_frameInfoHeld);
    m_frameInfoHeld = FrameInformation{};
    m_free->Push(m_filling);
    m_filling = nullptr;
    return true;
  }
  m_dmaPending = true;
  return true;
}

void CTarnCapture::NoteShortOfIn(uint32_t fieldCount, uint32_t frame, uint32_t in) {
  if (in != 0 && frame != 0 && frame < in && fieldCount > m_shortOfInField) m_shortOfInField = fieldCount;
}

void CTarnCapture::EndOnCardGone() {
  logPrint("CaptureThread: the card is gone, %u frames written\n", m_framesWritten.load());
  if (!m_writing.load()) return;
  RecordDropCause(DROP_OTHER);
  m_writing.store(false);
}

bool CTarnCapture::CheckInputSignal() {
  VARIANT mode{};
  if (m_device->QueryCardProperty(VIDEO_INPUT_FORMAT, &mode) != 0)
    return !m_inputLost.load();  // not known: no change
  // An input that changed to another mode (its source switched over) is as
  // lost to the capture as one with no signal: its frames are not of the
  // clip's mode.
  const uint32_t captured = m_videoMode.load();
  const bool changed =
      mode.ulVal < VID_INVALID && captured < VID_INVALID && CaptureVideoMode(captured, mode.ulVal) != captured;
  const bool lost = mode.ulVal >= VID_INVALID || changed;
  if (lost && !m_inputLost.exchange(true)) {
    if (changed)
      logPrint("CaptureThread: the input changed from mode %u to mode %u\n", unsigned(captured),
               unsigned(mode.ulVal));
    else
      logPrint("CaptureThread: no signal on the input\n");
  }
  if (!lost) m_inputLost.store(false);
  return !lost;
}

void CTarnCapture::StampTimecodes(av_buffer* record) {
  if (m_tcSource == TC_SOURCE_DECK) {
    if (m_deck) {
      // A field count the deck never reported gives frame 0, never the
      // number the record carried for an earlier frame.
      DWORD frame = 0;
      const BOOL found = cmd_GetTimecodeByFieldCount_TarnSonyRS(m_deck, record->fieldCount, &frame);
      record->frameNumber = found ? frame : 0;
      m_frameNumberPending[record->bufferId - 16] = !found;
      if (found) NoteShortOfIn(record->fieldCount, frame, m_beforeIn.load());
      if (!found && m_deckIsCallers && beingDestroyed_TarnSonyRS(m_deck)) {
        m_deck = nullptr;
      }
    }
    return;
  }
  uint32_t words[8] = {};
  uint32_t fieldCount = 0;
  int result = tarn_Aurex_GetTimecodes(m_device, uint32_t(m_inputChannel), words, &fieldCount);
  for (int tries = 0; fieldCount < record->fieldCount && tries < kTimecodeTries; ++tries) {
    if (result == -1) {
      unsigned fc = 0;
      m_device->wait_input_video_synch(1, &fc);
    }
    result = tarn_Aurex_GetTimecodes(m_device, uint32_t(m_inputChannel), words, &fieldCount);
  }
  auto value = [&words](int i) { return uint64_t(words[2 * i]) | uint64_t(words[2 * i + 1]) << 32; };
  // The store holds the card's newest frame: when the card has moved on (or
  // is still behind), its timecodes are counted back (or on) to the record's
  // frame, and without a store reading those of the last one are.
  if (result == 0 && fieldCount != 0) {
    if (m_videoMode == 0 || m_videoMode == 1) {
      // Standard definition carries one timecode here; a second would be
      // left over from the record's earlier frame.
      m_rp188Last[0] = value(2);
      m_rp188Last[1] = 0;
    } else {
      m_rp188Last[0] = value(0);
      m_rp188Last[1] = value(1);
    }
    m_rp188Last[2] = value(3);
    m_rp188LastField = fieldCount;
  }
  if (m_rp188LastField != 0) {
    const int64_t frames = int64_t(int32_t(record->fieldCount - m_rp188LastField)) / 2;
    const int rate = VideoModeFrameRate(int(m_videoMode));
    // A zero word is a timecode the card does not have: it stays 0.
    for (int i = 0; i < 3; ++i) record->timecode[i] = m_rp188Last[i] ? Rp188Step(m_rp188Last[i], frames, rate) : 0;
  } else {
    // By index: the record is packed, so no reference may bind to a word.
    for (int i = 0; i < 3; ++i) record->timecode[i] = 0;
  }
  record->frameNumber = 0;
  const uint64_t tc = record->timecode[m_tcSource - 1];
  DWORD frame = 0;
  if (cmd_ConvertRP188ToFrameInVTR_TarnSonyRS(m_deck, DWORD(tc), DWORD(tc >> 32), &frame))
    record->frameNumber = frame;
}

void CTarnCapture::CompleteDMAAsyncReq() {
  ResetEvent(m_dmaOverlapped.hEvent);
  bool transferred = true;
  if (m_dmaPending) {
    DWORD bytes = 0;
    BOOL ok = GetOverlappedResult(nullptr, &m_dmaOverlapped, &bytes, TRUE);
    transferred = ok && bytes == m_frameBytes;
  }
  m_capture->ReleaseFrame(m_frameInfoHeld);
  av_buffer* record = m_filling;
  if (!record) {
    logPrint("Complete DMA No buffer\n");
  } else if (!transferred) {
    // A frame the card could not deliver whole is never passed on as good.
    m_dmaErrors.fetch_add(1);
    if (m_writing.load()) m_dropCause.store(DROP_OTHER);
    logPrint("CompleteDMAAsyncReq - transfer failed, frame dropped (field %u)\n", record->fieldCount);
    m_free->Push(record);
  } else {
    StampTimecodes(record);
    if (m_writing.load())
      m_write->Push(record);
    else
      m_preview->Push(record);
  }
  m_filling = nullptr;
  m_dmaPending = false;
  m_frameInfoHeld = FrameInformation{};
}

}  // namespace tarncapture
