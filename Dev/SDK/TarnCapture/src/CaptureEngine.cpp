// A capture handle's lifecycle: creation, configuration, start, stop and
// release, and the preview and status calls.
#include "CaptureEngine.h"

#include <SdkLog.h>
#include <TFFileAdapters.h>

#include <algorithm>
#include <cstdio>

namespace tarncapture {

namespace {

VARIANT U4(uint32_t value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// A missing device gives -1, so callers handle it like a refused property.
int SetProperty(CLoomset4* device, unsigned id, uint32_t value) {
  if (!device) return -1;
  VARIANT v = U4(value);
  return device->SetCardProperty(id, &v);
}

// These cards start with RP188 source 1 in Config, and only they let SetTCSource choose another
// source; the rest start with deck timecode.
bool IsNewestFamily(int cardType) { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

}  // namespace

// A false result can leave the handle half made. The destructor tests each part before it frees
// it, so the object can still be deleted.
bool CTarnCapture::Create() {
  m_free = new CTarnfellQueue<av_buffer>;
  m_write = new CTarnfellQueue<av_buffer>;
  m_preview = new CTarnfellQueue<av_buffer>;
  m_stateLock = new CTarnStateLock;
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_dmaOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_syncOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // This is the only auto-reset event of the five: one signal releases one wait. The others stay
  // set until they are reset, so a stop signal is not lost on a thread that looks late.
  m_prerollDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_stopRecord = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_stopEvent || !m_dmaOverlapped.hEvent || !m_syncOverlapped.hEvent || !m_prerollDone || !m_stopRecord)
    return false;
  m_tgaInfo.video_mode = VID_INVALID;
  m_tgaInfo.memory_format = 10;

  m_capture = new CFifoModeCaptureDevice(TARNCAPTURE_AUDIO_BYTES);
  m_device = LoomsetFactory4();
  if (m_device) {
    int count = -1;
    if (m_device->device_enumerate(&count) == 0) m_cardCount = count;
  }
  startSdkLog(u"\\TarnCaptureLog.txt");
  return AllocateBuffers();
}

bool CTarnCapture::AllocateBuffers() {
  for (uint32_t i = 0; i < TARNCAPTURE_BUFFERS; ++i) {
    av_buffer& r = m_records[i];
    r.video = VirtualAlloc(nullptr, TARNCAPTURE_VIDEO_BYTES, MEM_COMMIT, PAGE_READWRITE);
    r.audio = VirtualAlloc(nullptr, TARNCAPTURE_AUDIO_BYTES, MEM_COMMIT, PAGE_READWRITE);
    r.anc = VirtualAlloc(nullptr, TARNCAPTURE_ANC_BYTES, MEM_COMMIT, PAGE_READWRITE);
    if (!r.video || !r.audio || !r.anc) {
      logPrint("TarnCapture: frame buffer %u could not be allocated\n", i);
      return false;
    }
    r.bufferId = 16 + i;
  }
  return true;
}

// The buffers are locked when a capture first starts, not when the handle is
// made: a program that makes its engines at start-up holds no locked memory
// until it captures. Of each record's video only what the mode in use fills
// is locked (a standard-definition frame is a tenth of the record). Locking
// is best effort: without it the buffers still work, only paging may delay a
// transfer.
void CTarnCapture::LockBuffers() {
  std::lock_guard<std::mutex> hold(m_lockGuard);
  // Audio and ancillary sizes are fixed, so the exchange locks them once per handle; only the
  // video part below can grow with a later mode.
  if (!m_buffersLocked.exchange(true)) {
    for (av_buffer& r : m_records) {
      if (r.audio) VirtualLock(r.audio, TARNCAPTURE_AUDIO_BYTES);
      if (r.anc) VirtualLock(r.anc, TARNCAPTURE_ANC_BYTES);
    }
  }
  // The sum is made in 64 bits so that it cannot wrap before the clamp. A frame of 5,529,600 bytes
  // behind an offset of 4,096 locks 5,533,696 bytes of each record; with no frame size nothing is
  // locked.
  const uint64_t used = m_frameBytes == 0 ? 0 : uint64_t(m_dataOffset.load()) + m_frameBytes;
  const uint32_t video = uint32_t(std::min<uint64_t>(used, TARNCAPTURE_VIDEO_BYTES));
  // The locked range only grows: a smaller mode keeps the larger range, and FreeBuffers unlocks
  // exactly the size remembered here.
  if (video <= m_lockedVideoBytes) return;
  for (av_buffer& r : m_records)
    if (r.video) VirtualLock(r.video, video);
  m_lockedVideoBytes = video;
}

void CTarnCapture::FreeBuffers() {
  for (av_buffer& r : m_records) {
    const struct {
      void* p;
      uint32_t bytes;
    } parts[] = {{r.video, m_lockedVideoBytes},
                 {r.audio, TARNCAPTURE_AUDIO_BYTES},
                 {r.anc, TARNCAPTURE_ANC_BYTES}};
    for (const auto& part : parts) {
      if (!part.p) continue;
      if (m_buffersLocked.load() && part.bytes != 0) VirtualUnlock(part.p, part.bytes);
      // MEM_RELEASE requires a size of 0 and frees the whole reservation.
      VirtualFree(part.p, 0, MEM_RELEASE);
    }
    r.video = r.audio = r.anc = nullptr;
  }
}

// Release comes first because the capture and writer threads must be gone before the buffers,
// queues and events are freed. It uses the lock and the queues itself, hence the test.
CTarnCapture::~CTarnCapture() {
  if (m_stateLock && m_free) Release();
  FreeBuffers();
  if (m_device) LoomsetDestroy(m_device);
  delete m_capture;
  for (HANDLE h : {m_stopEvent, m_dmaOverlapped.hEvent, m_syncOverlapped.hEvent, m_prerollDone, m_stopRecord})
    if (h) CloseHandle(h);
  delete m_stateLock;
  delete m_free;
  delete m_write;
  delete m_preview;
}

// Waits without limit, so the caller must already have told the writer to stop. The handle is
// cleared, which makes a second call harmless.
void CTarnCapture::JoinWriter() {
  if (!m_writerThread) return;
  WaitForSingleObject(m_writerThread, INFINITE);
  CloseHandle(m_writerThread);
  m_writerThread = nullptr;
}

// Brings the handle back to idle: threads first, then queues, card, deck and the engine's own
// adapter. Stop joins the writer only if capture was running, so the writer is told to stop and
// joined here as well. The frame buffers stay allocated for the next Config.
void CTarnCapture::Release() {
  Stop();
  m_writing.store(false);
  if (m_stopRecord) SetEvent(m_stopRecord);
  JoinWriter();
  // The queues hold pointers into m_records. All three must be empty before ResetRecords pushes
  // every record again, or one record could be queued twice and filled while still in use.
  m_free->Clear();
  m_write->Clear();
  m_preview->Clear();
  m_stateLock->Lock();
  m_lent = nullptr;
  m_stateLock->Unlock();
  if (m_card && m_device) {
    m_device->device_detach();
    m_card = 0;
  }
  // A deck the caller supplied is neither stopped nor destroyed, and its pointer is kept; Config
  // drops it when another deck is passed in.
  if (m_deck && !m_deckIsCallers) {
    stopPollTimecode_TarnSonyRS(m_deck);
    destroy_TarnSonyRS(m_deck);
    m_deck = nullptr;
  }
  if (m_ownTga) {
    DeleteFormatAdapter(m_ownTga);
    m_ownTga = nullptr;
    // Unless the adapters are the caller's, these pointers must not outlive the adapter just
    // deleted.
    if (!m_adaptersAreCallers) m_videoAdapter = m_audioAdapter = nullptr;
  }
  m_filling = nullptr;
}

void CTarnCapture::ResetRecords() {
  for (av_buffer& r : m_records) {
    r.videoBytes = m_frameBytes;
    r.audioSamples = TARNCAPTURE_AUDIO_BYTES;
    r.fieldCount = 0;
    r.videoMode = VID_INVALID;
    r.frameNumber = 0;
    r.reserved = 0;
    r.dataOffset = 0;
    m_free->Push(&r);
  }
}

// Starts with Release, so any capture or clip in progress ends even if the new settings are then
// refused. The records reach the free queue only near the end, so after an early error return no
// buffer is available to capture into. The result is 0, -1, or the card's own code when attaching
// fails.
int CTarnCapture::Config(int card, int inputChannel, int videoMode, int memoryFormat, int updateFormat,
                         int property43, int property37, int audioChannelMask, int deckPortFlags,
                         int outputChannel, TarnSonyRSHandle deck) {
  const bool callerDeck = deck != nullptr;
  Release();
  if (callerDeck) {
    m_deck = nullptr;
    m_deckIsCallers = false;
  }
  if (!m_device || m_cardCount < 0 || card < 1 || card > m_cardCount) return -1;
  if (inputChannel != 2 && inputChannel != 3) return -1;
  int attached = m_device->device_attach(card, 0);
  if (attached != 0) return attached;
  m_card = card;
  SetProperty(m_device, CLIENT_IDENTIFY_PROPERTY, CLIENT_IDENTIFY_VALUE);
  // Two device objects address the same card: m_device for queries and cap for the capture FIFO.
  // Both are given the input channel below, so that the detected format belongs to the input being
  // captured.
  CLoomset4* cap = m_capture->Device();
  SetProperty(cap, CLIENT_IDENTIFY_PROPERTY, CLIENT_IDENTIFY_VALUE);

  m_tcSource = IsNewestFamily(m_device->has_video_cardtype(card)) ? TC_SOURCE_RP188_1 : TC_SOURCE_DECK;
  m_capture->Attach(card, inputChannel);
  const bool output = outputChannel != -1;
  if (output && cap) cap->video_playback_stop(0, 1);
  if (cap) {
    unsigned playthrough = output ? 1 : 0;
    cap->set_audio_playthrough(&playthrough);
  }
  m_inputChannel = inputChannel;
  SetProperty(cap, VIDEO_INPUT_CHANNEL, uint32_t(inputChannel));
  SetProperty(m_device, VIDEO_INPUT_CHANNEL, uint32_t(inputChannel));
  if (output) SetProperty(cap, VIDEO_OUTPUT_CHANNEL, uint32_t(outputChannel));

  VARIANT detected{};
  const bool haveMode = m_device->QueryCardProperty(VIDEO_INPUT_FORMAT, &detected) == 0;
  m_videoMode = haveMode ? CaptureVideoMode(uint32_t(videoMode), detected.ulVal) : VID_INVALID;
  if (output) SetProperty(cap, VIDEO_OUTPUT_FORMAT, m_videoMode);
  // Stays 0 if no input format could be read or a property is refused; LockBuffers then locks no
  // video.
  m_frameBytes = 0;
  if (haveMode) {
    int set = SetProperty(cap, VIDEO_INPUT_MEMORY_FORMAT, uint32_t(memoryFormat));
    if (output) set = SetProperty(cap, VIDEO_MEMORY_FORMAT, uint32_t(memoryFormat));
    m_memoryFormat = uint32_t(memoryFormat);
    if (set == 0 && SetProperty(cap, VIDEO_INPUT_UPDATE_FORMAT, uint32_t(updateFormat)) == 0) {
      m_updateFormat = uint32_t(updateFormat);
      int bytes = LoomsetFrameBytes(m_videoMode, m_memoryFormat, uint32_t(updateFormat));
      // A frame that does not fit the buffers is captured without video.
      m_frameBytes = bytes > 0 && uint32_t(bytes) <= TARNCAPTURE_VIDEO_BYTES ? uint32_t(bytes) : 0;
    }
  }
  // A value of -1 leaves the analog input as it is; for the audio source below, 8 or more does the
  // same.
  if (property43 != -1) SetProperty(cap, CARD_PROPERTY_ANALOG_INPUT, uint32_t(property43));
  if (property37 < 8) SetProperty(cap, AUDIO_INPUT_SOURCE, uint32_t(property37));
  m_audioMask = uint32_t(audioChannelMask);
  if (SetProperty(cap, CARD_PROPERTY_INPUT_CHANNEL_FLAGS, output ? 2 : 4) != 0) return -1;
  // The capture FIFO runs only while the card's video engine captures.
  if (cap) {
    unsigned engine = output ? DUPLEX : CAPTURE;
    // If the card refuses duplex, capture alone is tried, so the input still works without the
    // output.
    if (cap->set_video_engine(&engine) != 0 && output) {
      engine = CAPTURE;
      cap->set_video_engine(&engine);
    }
  }

  ResetRecords();

  // With flags of 0 no deck is set up, and one passed in is ignored.
  if (deckPortFlags != 0) {
    if (callerDeck) {
      m_deck = deck;
      m_deckIsCallers = true;
    } else {
      // The configured COM port (bits 0-3, 0 meaning COM1) for a serial deck.
      char port[8];
      std::snprintf(port, sizeof port, "COM%u", (unsigned(deckPortFlags) & TARNSONYRS_PORT_MASK) ?: 1u);
      TarnSonyRSHandle made = create_TarnSonyRS(DWORD(deckPortFlags), port);
      WORD type = 0;
      // The type query doubles as a probe: a port where no deck answers is closed again, and
      // Config still succeeds without a deck.
      if (made && cmd_GetDeckType_TarnSonyRS(made, &type)) {
        m_deck = made;
        m_deckIsCallers = false;
      } else if (made) {
        destroy_TarnSonyRS(made);
      }
    }
    // Only a deck opened here is polled, and only while it is the timecode source.
    if (m_deck && !m_deckIsCallers && m_tcSource == TC_SOURCE_DECK) startPollTimecode_TarnSonyRS(m_deck);
    if (m_deck) cmd_Clear_Preset_Edit_TarnSonyRS(m_deck);
  }
  return 0;
}

// A source outside 0 to 3, or a card of another family, changes nothing; the result is 0 in either
// case.
int CTarnCapture::SetTCSource(int source) {
  if (m_device && m_card && IsNewestFamily(m_device->has_video_cardtype(m_card)) && source >= 0 &&
      source <= 3)
    m_tcSource = source;
  return 0;
}

void CTarnCapture::GetGoldenValue(int* frameBytes, int* value) const {
  if (frameBytes) *frameBytes = int(m_frameBytes);
  if (value) *value = m_updateFormat == 0 ? 3840 : 7680;
}

void CTarnCapture::GetVideoInfo(int* videoMode, int* pixels, int* lines) const {
  // The mode is read once so that the mode and the sizes derived from it agree even if it changes
  // meanwhile.
  const uint32_t mode = m_videoMode.load();
  if (videoMode) *videoMode = int(mode);
  if (pixels) *pixels = LoomsetLinePixels(mode);
  if (lines) *lines = LoomsetFrameLines(mode, m_updateFormat.load());
}

// Each value is loaded separately and without the state lock, so a caller may poll during a clip,
// but the fields are not one consistent snapshot: framesWritten can be newer than writing.
void CTarnCapture::GetCaptureInfo(CaptureInfo* info) const {
  if (!info) return;
  CaptureInfo out{};
  int mode = 0, pixels = 0, lines = 0;
  GetVideoInfo(&mode, &pixels, &lines);
  out.videoMode = uint32_t(mode);
  out.pixelsPerLine = uint32_t(pixels);
  out.lines = uint32_t(lines);
  out.running = m_state.load() == 0;
  out.prerollAndPlayStarted = m_prerollStarted.load();
  out.writing = m_writing.load();
  out.writerFinished = m_writerFinished.load();
  out.dropCause = m_dropCause.load();
  out.timecodeBreak = m_break.load();
  out.framesWritten = m_framesWritten.load();
  out.firstFrame = m_firstFrame.load();
  out.lastFrame = m_lastFrame.load();
  *info = out;
}

// State 0 means running, 1 stopping and 2 stopped. The thread handle is the guard against a second
// start; Stop clears it after the join. Config has to come first, since it sets the frame size and
// fills the free queue.
int CTarnCapture::Start(int) {
  if (m_captureThread) return -1;
  LockBuffers();
  m_stateLock->Lock();
  m_state.store(0);
  m_filling = nullptr;
  m_dmaPending = false;
  m_frameInfoHeld = FrameInformation{};
  m_emptySchedules = 0;
  m_starvedRecently = 0;
  m_heldAfterStarvation = false;
  m_inputLost.store(false);
  m_captureRefused.store(false);
  if (m_deck) SetExportMode_TarnSonyRS(m_deck, 0);
  // Stop leaves this manual-reset event set; without the reset the new thread would begin with its
  // stop signal already given.
  ResetEvent(m_stopEvent);
  m_captureThread =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CaptureThreadEntry, this, 0, nullptr));
  if (!m_captureThread) {
    m_state.store(2);
    m_stateLock->Unlock();
    return -1;
  }
  // The capture thread keeps the card's frames flowing: it must not wait
  // behind the host's other work (best effort).
  SetThreadPriority(m_captureThread, THREAD_PRIORITY_TIME_CRITICAL);
  m_stateLock->Unlock();
  return 0;
}

// The state lock stays held through both joins, so neither thread may wait on it without end
// during a stop. The capture thread is joined before the writer, so no new frames are captured
// while the writer finishes. If nothing is running, only the audio playthrough is switched off.
int CTarnCapture::Stop() {
  m_stateLock->Lock();
  if (m_state.load() == 0) {
    logPrint("CTarnCapture::Stop, CAPTURE_RUNNING, cap thr (%d), scsi thr (%d)\n", m_captureThread != nullptr,
             m_writerThread != nullptr);
    m_state.store(1);
    SetEvent(m_stopEvent);
    if (m_captureThread) {
      WaitForSingleObject(m_captureThread, INFINITE);
      CloseHandle(m_captureThread);
      m_captureThread = nullptr;
    }
    // The writer is joined whether or not it is still marked writing: it may
    // be finishing its last frame or stopping the deck.
    m_writing.store(false);
    SetEvent(m_stopRecord);
    JoinWriter();
    m_state.store(2);
    m_stateLock->Unlock();
  } else {
    m_stateLock->Unlock();
  }
  CLoomset4* cap = m_capture ? m_capture->Device() : nullptr;
  if (cap && m_card) {
    unsigned off = 0;
    cap->set_audio_playthrough(&off);
  }
  return 0;
}

// Lends the caller one preview record without copying the image. The pointers stay valid only
// until the next call, which puts the record back in the free queue even when it then finds no new
// picture. Returns 0 with a frame, 1 without one and -1 without a device.
int CTarnCapture::GetAVFrame(av_buffer* frame) {
  if (!m_device) return -1;
  if (!frame) return 1;
  m_stateLock->Lock();
  // Asking again means the caller is done with the picture it had.
  if (m_lent) {
    m_free->Push(m_lent);
    m_lent = nullptr;
  }
  if (m_state.load() == 2) {
    m_stateLock->Unlock();
    return 1;
  }
  av_buffer* record = m_preview->Pop();
  if (!record) {
    m_stateLock->Unlock();
    return 1;
  }
  // The offset is rounded down to a multiple of four: 4,098 becomes 4,096.
  frame->video = static_cast<BYTE*>(record->video) + (record->dataOffset & ~3u);
  frame->audio = record->audio;
  frame->bufferId = record->bufferId;
  frame->videoBytes = record->videoBytes;
  frame->audioSamples = record->audioSamples;
  frame->fieldCount = record->fieldCount;
  frame->reserved = record->reserved;
  frame->memoryFormat = m_memoryFormat;
  for (int i = 0; i < 3; ++i) frame->timecode[i] = record->timecode[i];
  m_lent = record;
  m_stateLock->Unlock();
  return 0;
}

// Here 1 means the deck answered, 0 that it did not and -1 that there is no deck, unlike the calls
// where 0 is success.
int CTarnCapture::GetTimeCode(int* frame, int* fieldCount) {
  if (!m_deck) return -1;
  TarnDeckTimecode tc{};
  BOOL answered = cmd_GetTimecode_TarnSonyRS(m_deck, &tc);
  if (frame) *frame = int(tc.frame);
  if (fieldCount) *fieldCount = int(tc.fieldCount);
  return answered ? 1 : 0;
}

// Progress exists only for a clip whose length is known; otherwise both numbers are 0 and the
// result is -1.
int CTarnCapture::GetProgressInformation(int* total, int* done) const {
  if (m_clipSet.load() && m_totalFrames.load() > 0) {
    if (total) *total = int(m_totalFrames.load());
    if (done) *done = int(m_framesWritten.load());
    return 0;
  }
  if (total) *total = 0;
  if (done) *done = 0;
  return -1;
}

// The count is set to 0 in every case; the answer is the return value alone.
bool CTarnCapture::IsWriteInProgress(int* count) const {
  if (count) *count = 0;
  return m_writeInProgress.load();
}

// The answer is in flag, as the result is true in every case. Any drop cause sets it, including a
// refused write or a lost deck.
bool CTarnCapture::HasDropFrame(int* flag) const {
  if (flag) *flag = m_dropCause.load() != 0 ? 1 : 0;
  return true;
}

}  // namespace tarncapture
