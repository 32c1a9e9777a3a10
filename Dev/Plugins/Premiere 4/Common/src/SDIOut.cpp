/*
 * Opens a video output card, runs shows on it and feeds it frames and audio from a worker thread.
 * A turn of workCycle takes a frame from the pool's ready queue, writes it into a card buffer,
 * presents it and passes it on through the shown queue given to the preview. Worker and control
 * calls share the frame counters; the reported ones are the presented ones less what the card
 * still has queued. m_lock serialises show, stopAndReset, deactivate and getState. The expected
 * order is activateSDI, show, then setAudio, whose pending start the worker waits for.
 */
#include "SDIOut.h"

#include <RegistryRoot.h>
#include <string.h>

#include <cmath>
#include <mutex>

#include "DebugLog.h"
#include "FrameFormats.h"
#include "VideoModes.h"

namespace {

// Upper limit on one sync wait, so a card that stops signalling delays the worker by two seconds
// instead of hanging it.
constexpr DWORD kSyncWaitLimitMs = 2000;
constexpr DWORD kStoppingWaitMs = 10;
// Floats per channel: 16008 / 4 = 4002. writeAudio gives up on a frame that needs more samples
// than this.
constexpr int kSampleBufferFloats = 16008 / 4;
constexpr size_t kInterleaveSamples = 67200 / 2;

}  // namespace

// ---- the card ----

SDIEngine::SDIEngine() : m_preview(std::make_unique<PreviewPlayback>()) {}

// The preview goes first because setOutput gave it pointers into m_pool, whose buffers are freed
// next.
SDIEngine::~SDIEngine() {
  m_preview.reset();
  m_pool.freeBuffers();
  closeCard();
}

// Repeated calls return true at once while a card is attached. A failure destroys the factory
// object and nulls m_device, so a later call starts afresh.
bool SDIEngine::openCard() {
  if (m_device != nullptr) return true;
  m_device = LoomsetFactory4();
  if (m_device == nullptr) {
    logPrint("Can't init device \n");
    return false;
  }
  int count = 0;
  m_device->device_enumerate(&count);
  // Cards are numbered from 1, so with a single card the count is also its number. A count of 0
  // gives card number 0, which the check below turns into a failure.
  if (count <= 1) {
    m_cardNumber = count;
  } else {
    std::vector<CardEntry> cards;
    for (int card = 1; card <= count; ++card)
      cards.push_back(
          {uint32_t(m_device->has_video_cardtype(card)), uint32_t(m_device->GetHDCardType(card))});
    DeviceSelector selector;
    m_cardNumber = selector.getDeviceId(cards, chooser);
  }
  if (m_cardNumber < 1 || m_device->device_attach(m_cardNumber, 0) != 0) {
    logPrint("Can't init device \n");
    LoomsetDestroy(m_device);
    m_device = nullptr;
    return false;
  }
  VARIANT identify{};
  identify.vt = VT_UI4;
  identify.ulVal = CLIENT_IDENTIFY_VALUE;
  m_device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
  m_cardType = m_device->has_video_cardtype(m_cardNumber);
  return true;
}

void SDIEngine::closeCard() {
  if (m_device == nullptr) return;
  m_device->device_detach();
  LoomsetDestroy(m_device);
  m_device = nullptr;
  m_cardType = 33;
}

// ---- the output worker ----

SDIOut::SDIOut(SharedFrameBuffer* scaleBuffer)
    : m_scale(scaleBuffer),
      m_sampleBuffers(2 * kMaxChannels, std::vector<float>(kSampleBufferFloats)),
      m_interleave(kInterleaveSamples) {
  m_syncOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The worker must end before the preview and the event go, since workCycle uses both: the preview
// through recomputeReported, the event through syncWait.
SDIOut::~SDIOut() {
  ActiveWorker::stop(false);
  m_preview.reset();
  if (m_syncOverlapped.hEvent != nullptr) CloseHandle(m_syncOverlapped.hEvent);
}

// Uses m_device without a test, so callers check it first. The card call returns 0 on success,
// which becomes true here.
bool SDIOut::setProperty(unsigned id, uint32_t value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return m_device->SetCardProperty(id, &v) == 0;
}

// Returns 0 for success. With a card open the result comes from setting SCALED_RGB; without one it
// says whether the mode has a table row. Mode, format and range are stored in either case, and
// activateSDI applies them later.
int SDIOut::Init(int videoMode, int memoryFormat, uint32_t matrixRange) {
  m_videoMode = videoMode;
  m_memoryFormat = memoryFormat;
  m_matrixRange = matrixRange;
  RegistryRoot registry;
  if (registry.open("Software\\Tarnfell\\Premiere Pro\\CS4", HKEY_CURRENT_USER))
    registry.setInt("RGBMatrixRange", int(matrixRange));
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  if (row == nullptr) {
    logPrint("SDIOut::Init Error \n");
    m_outWidth = m_outHeight = 0;
  } else {
    m_outWidth = row->width;
    m_outHeight = row->height;
  }
  if (m_device != nullptr) {
    m_device->video_playback_stop(0, 1);
    setProperty(VIDEO_OUTPUT_FORMAT, uint32_t(videoMode));
    return setProperty(SCALED_RGB, matrixRange) ? 0 : 1;
  }
  return row == nullptr ? 1 : 0;
}

// The ok flag carries a failure past the later blocks, but the counters at the end are reset
// either way. Returns 0 for success.
int SDIOut::activateSDI() {
  bool ok = m_pool.initBuffers(kFrameBufferBytes, kVideoResources);
  if (ok) ok = openCard();
  if (ok) {
    m_preview->setOutput(&m_pool.shownQueue(), &m_pool.videoSet(), m_cardNumber);
    m_device->video_playback_stop(0, 1);
    VARIANT state{};
    for (int i = 0; i < 50; ++i) {
      state = {};
      const int failed = m_device->QueryCardProperty(CARD_PROPERTY_PLAYBACK_STATE, &state);
      Sleep(100);
      if (!(failed != 0 && state.ulVal == 2)) break;
    }
    setProperty(VIDEO_OUTPUT_FORMAT, uint32_t(m_videoMode));
    ok = setProperty(SCALED_RGB, m_matrixRange);
    if (ok) ok = setProperty(VIDEO_UPDATE_FORMAT, 1);
    if (ok) ok = setProperty(VIDEO_MEMORY_FORMAT, uint32_t(m_memoryFormat));
    setProperty(VIDEO_OUTPUT_CHANNEL, 0);
  }
  if (ok) {
    unsigned engine = 1;
    ok = m_device->set_video_engine(&engine) == 0;
    m_device->video_playback_flush();
  }
  if (ok) {
    // The buffer count the card reports, together with its type, settles how many frames a show
    // queues before it starts. The current settings go in as the request and are overwritten with
    // the outcome.
    unsigned count = 0, length = 0, actual = 0, golden = 0;
    m_device->render_buffer_sizeof(&count, &length, &actual, &golden);
    const OutputBufferCounts counts =
        outputBufferCounts(m_cardType, int(count), {m_initialBuffers, m_maxBuffers});
    m_initialBuffers = counts.initial;
    m_maxBuffers = counts.maximum;
    unsigned on = 1;
    m_device->set_output_video(&on);
  }
  m_lastPresented = -1;
  m_reported = -1;
  m_presentedCount = 0;
  m_reportedCount = 0;
  if (!ok) logPrint("SDIOut::activateSDI Error \n");
  return ok ? 0 : 1;
}

// The order matters: the reset stops worker and preview, the reader then drops its pictures while
// the pool's frames still exist, and the buffers are freed after that.
void SDIOut::deactivate(Reader* reader) {
  std::lock_guard<EventLock> hold(m_lock);
  resetUnlocked();
  if (reader != nullptr)
    for (size_t i = 0; i < m_pool.videoCount(); ++i) reader->dropHostPicture(m_pool.video(i));
  m_pool.freeBuffers();
  if (m_device != nullptr) {
    m_device->StopAudioPlayback();
    m_device->EndAudioPlaybackMode();
  }
}

// Gives back the queue's share of each frame left in it. The preview has to be stopped first, as
// it works on the same queue.
void SDIOut::returnShownFrames() {
  while (auto* frame = static_cast<VideoRes*>(m_pool.shownQueue().pop(5)))
    m_pool.videoSet().release(frame, 1);
}

int64_t SDIOut::stopAndReset() {
  std::lock_guard<EventLock> hold(m_lock);
  return resetUnlocked();
}

// The caller must hold m_lock. Returns the last reported frame number, or 0 when no show was on.
int64_t SDIOut::resetUnlocked() {
  logPrint(" [%s] \n", "SDIOut::stopAndReset");
  int64_t result = 0;
  const int mode = m_showMode.load();
  if (mode != 0) {
    if (mode == 2 && m_device != nullptr) {
      unsigned fields = 0;
      m_device->wait_output_video_synch(1, &fields);
    }
    // m_stopping makes workCycle leave off allocating card buffers and wait for its stop. If it is
    // already set, another stop such as halt is in progress and the worker is left to it.
    if (!m_stopping.load()) {
      m_stopping = true;
      unsigned fields = 0;
      if (m_device != nullptr) m_device->wait_output_video_synch(1, &fields);
      ActiveWorker::stop(true);
      if (m_device != nullptr) m_device->wait_output_video_synch(1, &fields);
      m_stopping = false;
    }
    // Read after the worker's stop, because recomputeReported can move it until then, and before
    // the reset to -1 below.
    result = m_reported.load();
    m_preview->requestStop();
    m_preview->stop(true);
    returnShownFrames();
    if (mode != 1 && m_device != nullptr) m_device->video_playback_stop(0, 1);
    m_showMode = 0;
  } else if (m_device != nullptr) {
    m_device->video_playback_stop(0, 1);
  }
  if (m_device != nullptr) setProperty(VERTICAL_FLIP, 0);
  m_lastPresented = -1;
  m_reported = -1;
  m_presentedCount = 0;
  m_reportedCount = 0;
  return result;
}

// Takes the frames still queued on the card off the counters, since they will not be shown once
// playback stops; the queue length is therefore read before the stop. With frame 100 last
// presented, 40 presented and 3 queued, it leaves 97 and 37. m_showMode stays set, so a later
// stopAndReset still finishes the show and returns the 97.
void SDIOut::halt() {
  m_stopping = true;
  const int64_t queued = queuedFrames();
  if (m_device != nullptr) m_device->video_playback_stop(0, 1);
  int64_t last = m_lastPresented.load() - queued;
  int64_t count = m_presentedCount.load() - queued;
  // More frames queued than counted would give negative results, so they are held at -1, meaning
  // no frame, and at a count of 0.
  if (last < 0) last = -1;
  if (count < 0) count = 0;
  m_lastPresented = last;
  m_presentedCount = count;
  m_reported = last;
  m_reportedCount = count;
  m_preview->setTarget(count);
  m_preview->markStopping();
  ActiveWorker::stop(true);
  m_stopping = false;
}

// A show already in mode 2 keeps running when mode 2 is asked for again; other calls reset first.
// The worker is started last because workCycle reads the fields set here.
void SDIOut::show(int mode, uint32_t frames) {
  std::lock_guard<EventLock> hold(m_lock);
  if (mode == 2 && m_showMode.load() == 2) return;
  resetUnlocked();
  m_framesToShow = frames;
  logPrint("Frames2Show %lu\n", static_cast<unsigned long>(frames));
  // A show shorter than the usual fill starts on its own length: with 8 initial buffers, 3 frames
  // give 3, while 0 or 20 frames give 8.
  m_buffersToStart = frames != 0 && int(frames) < m_initialBuffers ? int(frames) : m_initialBuffers;
  // Cleared here, so setAudio must come after show; a pending start set earlier would be lost.
  m_startPending = false;
  m_started = false;
  m_showMode = mode;
  if (m_device != nullptr) {
    unsigned engine = 1;
    m_device->set_video_engine(&engine);
  }
  ActiveWorker::start();
}

// The pending flag is set last, so once the worker sees it the player id and suite are in place. A
// null suite still lets the show start, but writeAudio then sends nothing.
void SDIOut::setAudio(const PrPlaymodAudioSuite* suite, int32_t playerId) {
  m_playerId = playerId;
  m_audioSuite = suite;
  m_startPending = true;
}

void SDIOut::getState(int* mode, int64_t* frame) {
  std::lock_guard<EventLock> hold(m_lock);
  if (mode != nullptr) *mode = m_showMode.load();
  if (frame != nullptr) *frame = m_reported.load();
}

void SDIOut::previewFrame(VideoRes* res) {
  if (res == nullptr) return;
  res->underruns = 0;
  if (!m_nonNormalSpeed.load()) m_preview->previewDirect(res);
}

// The comparison is exact, so 0.999f counts as non-normal. workCycle then holds back while more
// than one frame is queued, which keeps the card's queue short.
void SDIOut::setSpeed(float speed) {
  // Back at normal speed the engine keeps its full queue depth again.
  m_nonNormalSpeed = speed != 1.0f;
}

// A failed query reads as 0, so callers then count the presented frames as already shown.
uint32_t SDIOut::queuedFrames() {
  if (m_device == nullptr) return 0;
  VARIANT v{};
  if (m_device->QueryCardProperty(CARD_PROPERTY_FRAMES_QUEUED, &v) != 0 || v.vt != VT_UI4) return 0;
  return v.ulVal;
}

void SDIOut::safeAreas(const int32_t words[6]) {
  if (words == nullptr) return;
  m_preview->setSafeAreas(words);
  if (m_device != nullptr) {
    unsigned title = words[0] != 0 ? 1 : 0, picture = words[3] != 0 ? 1 : 0;
    m_device->set_safearea(&title, &picture);
  }
}

int SDIOut::audioChannels() {
  if (m_device == nullptr) return 8;
  return m_device->has_audio_output(m_cardNumber);
}

// Paces the worker by the card's video sync. Without a device, or when the request fails, it
// sleeps instead, so a calling loop does not spin.
void SDIOut::syncWait() {
  if (m_device == nullptr) {
    Sleep(30);
    return;
  }
  m_syncInfo = {1, 0, 0xFFFFFFFFu, 0};
  // A signal left over from an earlier request that timed out would otherwise end this wait at
  // once.
  ResetEvent(m_syncOverlapped.hEvent);
  if (tarn_wait_video_sync_async(m_device, &m_syncOverlapped, &m_syncInfo) != 0) {
    Sleep(5);
    return;
  }
  WaitForSingleObject(m_syncOverlapped.hEvent, kSyncWaitLimitMs);
  ResetEvent(m_syncOverlapped.hEvent);
}

// Resetting m_audioFrames restarts the five-frame sample cadence, so writeAudio begins with the
// count for frame 0.
void SDIOut::audioStart(bool, int32_t value) {
  m_channels = audioChannels();
  m_audioFrames = 0;
  m_samples = audioSamplesForFrame(m_videoMode, 0);
  m_audioValue = value;
  m_channelMask = audioChannelMask(m_channels);
  syncWait();
  if (m_device != nullptr) {
    m_device->InitAudioPlaybackMode();
    unsigned playthrough = 0;
    m_device->set_audio_playthrough(&playthrough);
  }
}

// Clearing the suite makes writeAudio return early, and clearing m_started lets a later setAudio
// start playback again.
void SDIOut::audioStop() {
  if (m_device != nullptr) {
    m_device->StopAudioPlayback();
    m_device->EndAudioPlaybackMode();
    for (int i = 0; i < 4; ++i) syncWait();
  }
  m_started = false;
  m_audioSuite = nullptr;
}

// With frame 50 last presented and 4 queued, frame 46 is reported. It also runs on turns that had
// no frame to write, so the position moves on while the card drains its queue.
void SDIOut::recomputeReported() {
  const int64_t queued = queuedFrames();
  m_reported = m_lastPresented.load() - queued;
  m_reportedCount = m_presentedCount.load() - queued;
  m_preview->setTarget(m_reportedCount.load());
}

void SDIOut::writeAudio() {
  const PrPlaymodAudioSuite* suite = m_audioSuite.load();
  if (suite == nullptr || m_device == nullptr) return;
  unsigned free = 0;
  // m_audioFrames picks the place in the cadence. An early return leaves it unchanged, so the next
  // call works with the same count again.
  const int samples = audioSamplesForFrame(m_videoMode, m_audioFrames);
  // Room is checked before the host is asked, so samples are not fetched and then lost.
  if (m_device->GetAudioOutBufferFreeSpace(&free) != 0 || free < unsigned(samples)) return;
  if (samples > kSampleBufferFloats) return;
  // Two separate halves of m_sampleBuffers: the first set is what gets interleaved for the card,
  // the second is the other set the suite call takes.
  float* first[kMaxChannels];
  float* second[kMaxChannels];
  for (int c = 0; c < kMaxChannels; ++c) {
    first[c] = m_sampleBuffers[size_t(c)].data();
    second[c] = m_sampleBuffers[size_t(kMaxChannels + c)].data();
  }
  if (suite->getNextSamples(m_playerId.load(), second, first, samples) == 0) {
    const int channels = m_channels > 0 && m_channels <= kMaxChannels ? m_channels : 2;
    if (interleaveSamples(first, channels, samples, m_interleave.data(), m_interleave.size()))
      m_device->WriteAudioSample(m_channelMask, m_interleave.data(), unsigned(samples), 8, 0);
  }
  // Advances even when the suite call fails, which keeps the cadence in step with the frames.
  ++m_audioFrames;
}

// Starts the card once for a pending start. Mode 1 holds until m_buffersToStart frames are
// presented, but a turn without a new frame starts it early if there is at least one: with 8
// wanted and 3 presented, an empty turn starts it with 3. Mode 2 does not wait for a fill.
void SDIOut::startShowWhenDue(bool frameThisTurn) {
  if (!m_startPending.load() || m_started.load()) return;
  const int mode = m_showMode.load();
  if (mode == 1) {
    // The card's queue is filled first, so the show does not start short.
    if (m_presentedCount.load() < m_buffersToStart && (frameThisTurn || m_presentedCount.load() == 0)) return;
    m_preview->start();
    // The field number fills the low half and the top bit of the high half is set: field 5 gives
    // 0x8000000000000005. At 0 the property is left alone.
    if (const uint32_t field = m_startFieldCount.load(); field != 0) {
      VARIANT v{};
      v.vt = VT_UI8;
      v.ullVal = (uint64_t(0x80000000u) << 32) | field;
      m_device->SetCardProperty(CARD_PROPERTY_START_FIELD, &v);
    }
    m_device->StartAudioPlayback(1);
    m_device->video_playback_start(0, 0);
    logPrint("SDIOut::startShow m_InitBufNum=%lu\n", static_cast<unsigned long>(m_buffersToStart));
  } else if (mode == 2) {
    m_device->StartAudioPlayback(1);
    m_device->video_playback_start(0, 0);
    m_preview->start();
  }
  m_startPending = false;
  m_started = true;
}

// One turn of the worker. A card buffer allocated here must leave by present or by release,
// whichever way the turn goes.
void SDIOut::workCycle() {
  if (m_device == nullptr) {
    Sleep(5);
    return;
  }
  if (m_nonNormalSpeed.load() && queuedFrames() > 1) {
    Sleep(5);
    return;
  }
  void* address = nullptr;
  unsigned bufferId = 0, underruns = 0;
  const bool stopping = m_stopping.load();
  const bool allocated = !stopping && m_device->video_playback_allocate(&address, &bufferId, &underruns) == 0;
  bool frameThisTurn = false;
  if (allocated) {
    auto* frame = static_cast<VideoRes*>(m_pool.readyQueue().pop(10));
    ResourceManager::ResourceSet& set = m_pool.videoSet();
    FrameWrite how = FrameWrite::Missing;
    if (frame != nullptr) {
      frame->underruns = underruns;
      // A frame whose format, size or byte count does not suit the output is given back, and the
      // turn goes on as though none had been ready.
      how = chooseFrameWrite(frame->memoryFormat, frame->width, frame->availableBytes(), m_outWidth,
                             m_outHeight);
      if (how == FrameWrite::Missing) {
        logPrint("SDIOut: frame %I64d of %dx%d (format %d) does not fit the output: not shown\n",
                 frame->frameNumber, frame->width, frame->lines, frame->memoryFormat);
        set.release(frame, 2);
        frame = nullptr;
      }
    }
    if (frame != nullptr) {
      frameThisTurn = true;
      VARIANT format{};
      format.vt = VT_UI4;
      format.ulVal = uint32_t(how == FrameWrite::Enlarge ? 6 : frame->memoryFormat);
      // A frame's own memory format reaches the card's output only when the
      // frame goes on air, while a card without per-frame line geometry lays
      // out a flipped write by the output's current format. The first frame
      // of a show (the card stopped, nothing queued) therefore puts the output
      // in its format first; otherwise, written in the activation's 32-bit
      // geometry, a 10-bit frame would go on air with its top lines missing.
      if (m_presentedCount.load() == 0) setProperty(VIDEO_MEMORY_FORMAT, format.ulVal);
      SetVideo_MetaDataInfo(m_device, nullptr, bufferId, VIDEO_MEMORY_FORMAT, &format);
      // Host-rendered frames are written flipped with an explicit line length. For the others both
      // properties are set to 0, which also clears what the previous frame left on the card.
      const bool host = frame->hostRendered();
      if (how == FrameWrite::Enlarge) {
        setProperty(CARD_PROPERTY_OUTPUT_LINES, uint32_t(m_outHeight));
        setProperty(CARD_PROPERTY_OUTPUT_PLACEMENT, 0);
        setProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES,
                    host ? uint32_t(LoomsetBytesForGroupPixels(6, m_outWidth)) : 0);
      } else {
        setProperty(CARD_PROPERTY_OUTPUT_LINES, uint32_t(frame->lines));
        setProperty(CARD_PROPERTY_OUTPUT_PLACEMENT, 0);
        setProperty(
            CARD_PROPERTY_OUTPUT_LINE_BYTES,
            host ? uint32_t(LoomsetBytesForGroupPixels(unsigned(frame->memoryFormat), unsigned(frame->width)))
                 : 0);
      }
      setProperty(VERTICAL_FLIP, host ? 1 : 0);
      if (how == FrameWrite::Enlarge && m_scale != nullptr && m_scale->data != nullptr &&
          m_scale->lock != nullptr) {
        const uint32_t bytes = frameBytes(6, m_outWidth, m_outHeight);
        // The scale buffer is shared, so its lock covers both the enlargement and the write to the
        // card.
        std::lock_guard<EventLock> hold(*m_scale->lock);
        // Without a row length, packed 4-byte pixels are assumed: 1920 pixels make 7680 bytes.
        const size_t rowBytes = frame->rowBytes > 0 ? size_t(frame->rowBytes) : size_t(frame->width) * 4;
        if (enlargeFrame(frame->pixels(), frame->width, frame->lines, rowBytes, m_scale->data, m_outWidth,
                         m_outHeight))
          m_device->system_buffer_write_ex(m_scale->data, bytes, nullptr, bufferId, 0);
      } else if (how == FrameWrite::Direct) {
        const uint32_t bytes = frameBytes(frame->memoryFormat, m_outWidth, m_outHeight);
        m_device->system_buffer_write_ex(const_cast<uint8_t*>(frame->pixels()), bytes, nullptr, bufferId, 0);
      }
      m_lastPresented = frame->frameNumber;
      frame->presented = ++m_presentedCount;
      unsigned uniqueId = 0;
      if (m_device->video_playback_present(&uniqueId, bufferId, 1, 0, 0) == 0) recomputeReported();
      // A popped frame has two shares to give back: the worker's, released here, and the queue's,
      // which returnShownFrames releases for frames left over. When the push fails both go at
      // once, hence the 2.
      if (m_pool.shownQueue().push(frame, INFINITE))
        set.release(frame, 1);
      else
        set.release(frame, 2);
      writeAudio();
    } else {
      m_device->video_playback_release(bufferId);
      if (!stopping) recomputeReported();
    }
  } else if (!stopping) {
    syncWait();
  } else {
    // A stop is on its way: nothing to do until it comes.
    waitForStop(kStoppingWaitMs);
    return;
  }
  startShowWhenDue(frameThisTurn);
}
