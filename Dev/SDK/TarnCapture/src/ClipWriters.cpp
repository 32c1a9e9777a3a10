// The clip writers: a deck-controlled clip between IN and OUT, or a crash
// record from now until stopped, through the caller's adapters or a TGA
// sequence of the engine's own.
#include <SdkLog.h>
#include <TFFileAdapters.h>
#include <tarn/clock.h>

#include <optional>

#include "CaptureEngine.h"

namespace tarncapture {

namespace {
constexpr DWORD kTimecodeMask = 0x3F7F7F3F;
// Millisecond waits for a frame's timecode that the deck has not reported yet.
constexpr int kLateTimecodeTries = 50;
}  // namespace

bool CTarnCapture::DataOffsetFits(int dataOffset) const {
  return dataOffset >= 0 && uint64_t(dataOffset) + m_frameBytes <= TARNCAPTURE_VIDEO_BYTES;
}

void CTarnCapture::ClearWriterStatus() {
  m_firstFrame.store(0);
  m_lastFrame.store(0);
  m_break.store(false);
  m_noFreeBuffer.Clear();
  m_fieldJump.Clear();
  m_cardCountGrew.Clear();
  m_dropCause.store(0);
  m_writerFinished.store(false);
  m_framesWritten.store(0);
  m_audioSamplesWritten = 0;
}

void CTarnCapture::RecordDropCause(uint32_t cause) {
  // A cause already known (a failed transfer) explains the gap better.
  uint32_t none = DROP_NONE;
  m_dropCause.compare_exchange_strong(none, cause);
}

bool CTarnCapture::EndOnNoInput(const char* writer) {
  if (m_captureRefused.load()) {
    logPrint("%s - the card captures no frames of the input, %u frames written\n", writer,
             m_framesWritten.load());
    RecordDropCause(DROP_OTHER);
    m_writing.store(false);
    return true;
  }
  if (!m_inputLost.load()) return false;
  logPrint("%s - input signal lost, %u frames written\n", writer, m_framesWritten.load());
  RecordDropCause(DROP_UNSTABLE_INPUT);
  m_writing.store(false);
  return true;
}

Indicators CTarnCapture::CurrentIndicators() const {
  Indicators i;
  i.noFreeBuffer = m_noFreeBuffer.On();
  i.fieldJump = m_fieldJump.On();
  i.cardCountGrew = m_cardCountGrew.On();
  return i;
}

void CTarnCapture::DrainWriteQueue() {
  while (av_buffer* record = m_write->Pop()) m_preview->Push(record);
}

int CTarnCapture::ClipSetup(const WCHAR* path) {
  DWORD in = 0, out = 0;
  cmd_ConvertSonyToFrameInVTR_TarnSonyRS(m_deck, m_in, &in);
  cmd_ConvertSonyToFrameInVTR_TarnSonyRS(m_deck, m_out, &out);
  const int64_t inFrame = int64_t(in) + m_frameOffset;
  const int64_t outFrame = int64_t(out) + m_frameOffset;
  m_inFrame = inFrame < 0 ? 0 : uint32_t(inFrame);
  m_outFrame = outFrame < 0 ? 0 : uint32_t(outFrame);
  if (m_outFrame <= m_inFrame) {
    m_in = m_out = 0;
    m_inFrame = m_outFrame = 0;
    m_clipSet.store(false);
    return -1;
  }
  if (path && PrepareTga(path) != 0) return -1;
  m_totalFrames.store(m_outFrame - m_inFrame);
  m_framesWritten.store(0);
  m_clipSet.store(true);
  ResetEvent(m_prerollDone);
  return 0;
}

int CTarnCapture::PrepareTga(const WCHAR* path) {
  if (!path || m_adaptersAreCallers) return -1;
  if (m_ownTga) {
    DeleteFormatAdapter(m_ownTga);
    m_ownTga = nullptr;
    m_videoAdapter = m_audioAdapter = nullptr;
  }
  m_ownTga = CreateFormatAdapter("TGA");
  if (!m_ownTga) return -1;
  m_videoAdapter = m_ownTga;
  m_audioAdapter = nullptr;
  m_ownTga->SetFileNameW(path);
  int width = 0, height = 0;
  if (!TgaFrameSize(m_videoMode, &width, &height)) return -1;
  m_tgaInfo.hasVideo = 1;
  m_tgaInfo.frame_width = width;
  m_tgaInfo.frame_height = height;
  m_tgaInfo.video_mode = int(m_videoMode);
  m_tgaInfo.memory_format = int(m_memoryFormat);
  m_tgaInfo.frameBytes = int(m_frameBytes);
  // The Targa writer stores 32- and 24-bit pictures only, and puts each
  // file's header in the room it asks for in front of the picture.
  if (m_ownTga->SetFileInfo(m_tgaInfo) != 1) return -1;
  if (!DataOffsetFits(m_tgaInfo.frameHeaderRoom)) return -1;
  m_ownTga->SetVideoFormat(int(m_videoMode), int(m_memoryFormat));
  if (m_ownTga->OpenWrite(0) != 1) return -1;
  return 0;
}

void CTarnCapture::FinishWriter() {
  // The engine's own files are closed when its writer ends, which also
  // removes the files made ready for frames that never came.
  if (m_ownTga && m_videoAdapter == m_ownTga) m_ownTga->CloseWrite(0);
  m_writerFinished.store(true);
}

bool CTarnCapture::WriterRunning() const {
  return m_writing.load() || (m_writerThread && WaitForSingleObject(m_writerThread, 0) == WAIT_TIMEOUT);
}

bool CTarnCapture::StartWriter(unsigned(__stdcall* entry)(void*)) {
  // A finished writer is joined here so that its handle is never lost.
  JoinWriter();
  m_writerThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, entry, this, 0, nullptr));
  if (!m_writerThread) return false;
  // The writer gives the capture thread its records back: on a busy machine
  // it must not wait behind the host's ordinary work either, or the capture
  // runs out of records. It stays below the time-critical capture thread.
  SetThreadPriority(m_writerThread, THREAD_PRIORITY_HIGHEST);
  return true;
}

int CTarnCapture::SetInOutPoints(DWORD in, DWORD out, const WCHAR* path) {
  m_in = in & kTimecodeMask;
  m_out = out & kTimecodeMask;
  if (!m_deck) return -1;
  if (WriterRunning()) return -1;
  return ClipSetup(path);
}

int CTarnCapture::GetClip(DWORD in, DWORD out, const WCHAR* path) {
  m_clipSet.store(false);
  if (WriterRunning()) return -1;
  m_in = in & kTimecodeMask;
  m_out = out & kTimecodeMask;
  JoinWriter();
  if (!m_deck) return -1;
  if (ClipSetup(path) != 0) return -1;
  m_dataOffset.store(uint32_t(m_tgaInfo.frameHeaderRoom));
  if (m_buffersLocked.load()) LockBuffers();  // a larger offset locks more
  const DWORD preroll = SubtractSeconds(m_in, m_prerollSeconds);
  ResetEvent(m_stopRecord);
  if (!cmd_StartPrerollAndPlay_TarnSonyRS(m_deck, preroll, m_prerollDone)) {
    m_clipSet.store(false);
    return -1;
  }
  m_prerollStarted.store(true);
  // The writer marks writing once the deck plays: until then the frames of
  // the preroll stay with the preview and the records stay free for the clip.
  if (!StartWriter(DeckWriterEntry)) cmd_StopPrerollAndPlay_TarnSonyRS(m_deck);
  return 0;
}

int CTarnCapture::StartGetClip(DWORD in, DWORD out, int prerollSeconds, int frameOffset,
                               CTarnFormatAdapter* video, int dataOffset, CTarnFormatAdapter* audio) {
  m_clipSet.store(false);
  if (WriterRunning() || (!video && !audio)) return -1;
  if (!DataOffsetFits(dataOffset)) return -1;
  m_frameOffset = frameOffset;
  logPrint("CTarnCapture::StartGetClip - IN 0x%x, OUT 0x%x.\n", in, out);
  JoinWriter();
  m_dataOffset.store(uint32_t(dataOffset));
  if (m_buffersLocked.load()) LockBuffers();  // a larger offset locks more
  m_videoAdapter = video;
  m_audioAdapter = audio;
  m_adaptersAreCallers = true;
  m_in = in & kTimecodeMask;
  m_out = out & kTimecodeMask;
  if (!m_deck) return -1;
  if (ClipSetup(nullptr) != 0) return -1;
  m_prerollSeconds = prerollSeconds;
  const DWORD preroll = SubtractSeconds(m_in, m_prerollSeconds);
  // Reset before the writer runs: a refused preroll below sets it again, and
  // the writer never clears it, so it always sees the refusal.
  ResetEvent(m_stopRecord);
  const bool started = StartWriter(DeckWriterEntry);
  if (!cmd_StartPrerollAndPlay_TarnSonyRS(m_deck, preroll, m_prerollDone)) {
    SetEvent(m_stopRecord);
    m_writing.store(false);
    m_clipSet.store(false);
    JoinWriter();
    return -1;
  }
  if (!started) {
    cmd_StopPrerollAndPlay_TarnSonyRS(m_deck);
    m_clipSet.store(false);
    return -1;
  }
  m_prerollStarted.store(true);
  return 0;
}

int CTarnCapture::CrashRecord(const WCHAR* path) {
  if (WriterRunning()) return -1;
  JoinWriter();
  if (PrepareTga(path) != 0) return -1;
  m_dataOffset.store(uint32_t(m_tgaInfo.frameHeaderRoom));
  if (m_buffersLocked.load()) LockBuffers();  // a larger offset locks more
  m_singleFrame = false;
  m_writing.store(true);
  if (!StartWriter(CrashWriterEntry)) m_writing.store(false);
  return 0;
}

int CTarnCapture::CrashRecordTFF(CTarnFormatAdapter* video, int dataOffset, CTarnFormatAdapter* audio,
                                 bool singleFrame) {
  if (!video && !audio) return -1;
  // One writer at a time: a second one would share the write queue.
  if (WriterRunning()) return -1;
  if (!DataOffsetFits(dataOffset)) return -1;
  JoinWriter();
  m_audioAdapter = audio;
  m_dataOffset.store(uint32_t(dataOffset));
  if (m_buffersLocked.load()) LockBuffers();  // a larger offset locks more
  m_videoAdapter = video;
  m_singleFrame = singleFrame;
  m_adaptersAreCallers = true;
  m_writing.store(true);
  if (m_card) {
    unsigned fieldCount = 0;
    m_device->wait_input_video_synch(m_updateFormat, &fieldCount);
  }
  if (!StartWriter(CrashWriterEntry)) m_writing.store(false);
  return 0;
}

int CTarnCapture::StopRecord() {
  SetEvent(m_stopRecord);
  m_writing.store(false);
  return 0;
}

unsigned __stdcall CTarnCapture::DeckWriterEntry(void* self) {
  static_cast<CTarnCapture*>(self)->SCSIWriterThread();
  return 0;
}

unsigned __stdcall CTarnCapture::CrashWriterEntry(void* self) {
  static_cast<CTarnCapture*>(self)->CrashRecordThread();
  return 0;
}

int CTarnCapture::WriteFrameToFile(av_buffer* record) {
  const bool hasAudio = m_audioAdapter && record->audio && record->audioSamples != 0;
  const bool hasVideo = m_videoAdapter && record->video && m_frameBytes != 0;
  // With the sound in a file of its own (a sequence with a WAVE file) a frame
  // goes out whole or not at all: its sound first, taken back when the
  // picture is then refused, so the clip's sound ends with its last picture
  // and a refused sound writes no picture. (A file that holds both keeps its
  // own order.)
  const bool soundApart = hasAudio && hasVideo && m_audioAdapter != m_videoAdapter;
  if (soundApart) {
    if (!m_audioAdapter->WriteAudioSamples(0, record->audio, 0, int(record->audioSamples))) return 0;
  }
  int result = -1;
  if (hasVideo && record->dataOffset == m_dataOffset.load()) {
    m_frameInfo.buffer = record->video;
    m_frameInfo.dataOffset = int(record->dataOffset);
    DWORD timecode = 0;
    if (m_tcSource >= 1 && m_tcSource <= 3)
      timecode = Rp188ToBcd(record->timecode[m_tcSource - 1]);
    else
      cmd_ConvertFrameToSonyTimecode_TarnSonyRS(m_deck, record->frameNumber, &timecode);
    m_frameInfo.timeCode = timecode;
    result = m_videoAdapter->WriteVideoFrame(m_frameInfo) ? 1 : 0;
    if (!m_frameInfo.buffer) logPrint("WriteFrameToFile pVideoBuffer is set to NULL by file adapter.\n");
    if (result == 0) {
      // The audio of a frame the file refused stays out as well: the clip
      // ends with the frames before it, each with its own audio.
      if (soundApart) m_audioAdapter->Seek(-1, INT64(m_audioSamplesWritten));
      return 0;
    }
  }
  if (soundApart) {
    m_audioSamplesWritten += record->audioSamples;
    return result < 0 ? 1 : result;
  }
  if (hasAudio) {
    if (!m_audioAdapter->WriteAudioSamples(0, record->audio, 0, int(record->audioSamples)))
      result = 0;
    else if (result < 0)
      result = 1;
  }
  return result;
}

void CTarnCapture::SCSIWriterThread() {
  ClearWriterStatus();
  ClipFrameChecks checks(m_videoMode, m_inFrame);
  bool zeroFrameAllowed = false;
  const bool slowRate = m_videoMode == VID_FMT_720P_5994 || m_videoMode == VID_FMT_720P_6000;
  if (!m_audioAdapter && (!m_videoAdapter || !m_clipSet.load())) {
    m_writing.store(false);
    DrainWriteQueue();
    FinishWriter();
    return;
  }
  logPrint("start scsi thread...\n");
  logPrint("Waiting for preroll and play...\n");
  HANDLE waits[2] = {m_prerollDone, m_stopRecord};
  DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0) {
    m_prerollStarted.store(false);
    logPrint("User stop waiting for preroll and play...\n");
    cmd_StopPrerollAndPlay_TarnSonyRS(m_deck);
    logPrint(" - exit SCSI thread early\n");
    FinishWriter();
    return;
  }
  if (!cmd_IsPrerollAndPlaySucess_TarnSonyRS(m_deck)) {
    m_prerollStarted.store(false);
    logPrint("Preroll and play failed\n - exit SCSI thread early\n");
    m_break.store(true);
    m_writing.store(false);
    FinishWriter();
    return;
  }
  logPrint("SCSIWrite thread: Preroll&play done, into loop\n");
  // While it writes the clip's frames, on the layer's paced clock the card's
  // time waits for this thread's writes as it waits for the capture thread
  // (the playback engine's reader does the same): a disk the host keeps busy
  // delays the capture instead of running the engine out of free records.
  // On the real clock nothing changes.
  std::optional<tarn::clock::KeepPace> pace;
  pace.emplace();
  m_beforeIn.store(m_inFrame);
  // A stop request that came while the deck prerolled still counts. Writing
  // shows before the preroll ends, so that whoever watches the two never
  // sees neither while the clip is still to come.
  if (WaitForSingleObject(m_stopRecord, 0) != WAIT_OBJECT_0) m_writing.store(true);
  m_prerollStarted.store(false);
  bool anyWritten = false;
  bool unreadBeforeClip = false;  // a frame passed over with no timecode from the deck
  while (m_writing.load()) {
    if (m_writerPause) m_writerPause();
    av_buffer* record = m_write->Pop();
    if (!record) {
      // Only once every frame the card delivered has been handled.
      EndOnNoInput("SCSIWrite");
      continue;
    }
    if (!m_clipSet.load()) {
      m_preview->Push(record);
      continue;
    }
    bool& pending = m_frameNumberPending[record->bufferId - 16];
    if (pending && m_tcSource == TC_SOURCE_DECK) {
      // The deck's reading of this field usually follows within a frame.
      // Once the deck has been read at a later frame, this field's reading
      // will not come any more.
      DWORD late = 0;
      bool found = false;
      for (int tries = 0; tries < kLateTimecodeTries; ++tries) {
        if (cmd_GetTimecodeByFieldCount_TarnSonyRS(m_deck, record->fieldCount, &late)) {
          record->frameNumber = late;
          found = true;
          break;
        }
        TarnDeckTimecode now{};
        if (cmd_GetTimecode_TarnSonyRS(m_deck, &now) && now.fieldCount > record->fieldCount + 2) break;
        if (WaitForSingleObject(m_stopRecord, 1) == WAIT_OBJECT_0) break;
      }
      // Still no timecode for the frame: a deck that does not answer either
      // has stopped talking, and the clip cannot go on (its frames would be
      // filed under made-up timecodes).
      TarnVTRStatusRaw status{};
      if (!found && m_writing.load() && !cmd_GetVTRStatus_Raw_TarnSonyRS(m_deck, &status)) {
        logPrint("SCSIWrite - the deck stopped answering: no timecode for field %u, %u frames written\n",
                 record->fieldCount, m_framesWritten.load());
        pending = false;
        m_dropCause.store(DROP_DECK_LOST);
        m_writing.store(false);
        m_preview->Push(record);
        continue;
      }
    }
    pending = false;
    const uint32_t frame = record->frameNumber;
    ClipFrameChecks::Verdict verdict = checks.Check(record->fieldCount, frame);
    // Inside a clip, a frame the deck never gave a reading for is a frame
    // lost from it, never one skipped in silence.
    if (anyWritten && frame == 0 && m_tcSource == TC_SOURCE_DECK) verdict.dropped = true;
    if (!anyWritten && frame == 0 && m_tcSource == TC_SOURCE_DECK) unreadBeforeClip = true;
    // Fields lost before IN take nothing from the clip: a gap counts once a
    // frame of the clip has been written, or when it swallowed IN itself.
    if (verdict.dropped && !anyWritten && frame <= m_inFrame) {
      logPrint("SCSIWrite - field %u follows a gap before IN, clip not begun\n", record->fieldCount);
      verdict.dropped = false;
    }
    // A frame whose sound the card lost (silence in its place) is lost from
    // the clip as well; before IN it takes nothing from it.
    const uint32_t audioLost = m_audioLost[record->bufferId - 16];
    if (audioLost && !verdict.dropped && (anyWritten || frame >= m_inFrame)) {
      logPrint("SCSIWrite - the sound of frame %u, field %u was lost\n", frame, record->fieldCount);
      RecordDropCause(audioLost);
      verdict.dropped = true;
    }
    if (verdict.dropped) {
      RecordDropCause(m_afterStarvation[record->bufferId - 16] ? uint32_t(DROP_WRITER_BEHIND)
                                                               : DeckDropCause(CurrentIndicators()));
      m_writing.store(false);
      logPrint("SCSIWrite - drop frame %u, field %u, cause %u, SCSI queue size is %d\n", frame, record->fieldCount,
               m_dropCause.load(), m_write->GetSize());
    }
    if (verdict.timecodeBreak) {
      m_break.store(true);
      m_writing.store(false);
      logPrint("SCSIWrite - timecode discontinue, this %i(frameTC)\n", frame);
    }
    m_writeInProgress.store(true);
    const bool inClip = (frame >= m_inFrame && frame < m_outFrame) || (zeroFrameAllowed && frame == 0);
    // A clip begins at IN or not at all: a first frame past IN means the
    // frames from IN were lost (the deck gave no timecode for them, or their
    // transfer failed), and the clip would begin late as if whole from there.
    const bool startLost = inClip && !anyWritten && m_tcSource == TC_SOURCE_DECK && frame > m_inFrame;
    if (startLost) {
      logPrint(" - scsi first frame %i is past IN (%i %i): the clip's start was lost\n", frame, m_inFrame,
               m_outFrame);
      RecordDropCause(unreadBeforeClip ? uint32_t(DROP_DECK_LOST) : uint32_t(DROP_OTHER));
      m_writing.store(false);
    } else if (inClip && verdict.dropped) {
      // The frame after a lost one would sit in the file where the lost one
      // belongs: the clip ends with the frames before the gap, which follow
      // their timecode from IN.
      logPrint(" - scsi frame after a drop not written %i (%i %i)\n", frame, m_inFrame, m_outFrame);
    } else if (inClip) {
      if (!anyWritten)
        logPrint(" - scsi write first frame to file %i (%i %i)\n", frame, m_inFrame, m_outFrame);
      anyWritten = true;
      m_beforeIn.store(0);
      const int result = WriteFrameToFile(record);
      if (result == 0) {
        // Frames missing from the file end the clip; they are never counted.
        logPrint(" - scsi write to file fail %i (%i %i)\n", frame, m_inFrame, m_outFrame);
        m_dropCause.store(DROP_WRITE_FAILED);
        m_writing.store(false);
      } else if (result == 1) {
        if (slowRate) zeroFrameAllowed = frame != 0;
        // Frames that reached the file, not the distance from IN.
        const uint32_t written = m_framesWritten.load() + 1;
        m_framesWritten.store(written);
        if (written == 1) {
          m_firstFrame.store(frame);
          DoStatusUpdate_TarnSonyRS(m_deck, 0);
        }
        m_lastFrame.store(frame);
      }
    } else if (frame >= m_outFrame) {
      m_clipSet.store(false);
      m_writeInProgress.store(false);
      m_writing.store(false);
      logPrint("scsi thread quitting... %i (%i %i)\n", frame, m_inFrame, m_outFrame);
      if (frame > m_outFrame) m_break.store(true);
      // A clip that reached OUT with frames missing is not complete.
      if (m_framesWritten.load() < m_totalFrames.load()) RecordDropCause(DROP_OTHER);
    }
    m_preview->Push(record);
    m_writeInProgress.store(false);
  }
  pace.reset();
  m_beforeIn.store(0);
  DoStatusUpdate_TarnSonyRS(m_deck, 1);
  logPrint("Finish SCSI write...\n");
  DrainWriteQueue();
  cmd_Stop_TarnSonyRS(m_deck);
  logPrint("Leaving thread...\n");
  if (m_adaptersAreCallers) m_videoAdapter = nullptr;
  FinishWriter();
}

void CTarnCapture::CrashRecordThread() {
  ClearWriterStatus();
  if (!m_videoAdapter && !m_audioAdapter) {
    m_writing.store(false);
    DrainWriteQueue();
    FinishWriter();
    return;
  }
  uint32_t prevFieldCount = 0;
  bool first = true;
  uint32_t written = 0;
  while (m_writing.load() && !(m_singleFrame && written > 0)) {
    av_buffer* record = m_write->Pop();
    if (!record) {
      EndOnNoInput("CrashRecord");
      continue;
    }
    if (first && record->dataOffset != m_dataOffset.load()) {
      // Taken from the card before this record began, for an earlier layout.
      m_preview->Push(record);
      continue;
    }
    m_writeInProgress.store(true);
    if (!first && prevFieldCount != 0 && record->fieldCount != prevFieldCount + 2) {
      RecordDropCause(m_afterStarvation[record->bufferId - 16] ? uint32_t(DROP_WRITER_BEHIND)
                                                               : CrashDropCause(CurrentIndicators()));
      m_writing.store(false);
    }
    // A frame whose sound the card lost ends the recording before it: its
    // silence would pass for the input's.
    if (const uint32_t audioLost = m_audioLost[record->bufferId - 16]) {
      logPrint("CrashRecord - the sound of field %u was lost\n", record->fieldCount);
      RecordDropCause(audioLost);
      m_writing.store(false);
      m_preview->Push(record);
      m_writeInProgress.store(false);
      break;
    }
    first = false;
    prevFieldCount = record->fieldCount;
    const int result = WriteFrameToFile(record);
    if (result == 0) {
      m_dropCause.store(DROP_WRITE_FAILED);
      m_writing.store(false);
    } else if (result == 1) {
      ++written;
      m_framesWritten.store(written);
      if (written == 1) m_firstFrame.store(record->frameNumber);
      m_lastFrame.store(record->frameNumber);
    }
    m_preview->Push(record);
    m_writeInProgress.store(false);
  }
  m_writing.store(false);
  DrainWriteQueue();
  if (m_adaptersAreCallers) m_videoAdapter = nullptr;
  FinishWriter();
}

}  // namespace tarncapture
