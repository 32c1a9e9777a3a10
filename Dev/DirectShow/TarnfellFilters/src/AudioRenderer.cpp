/*
 * Cuts the PCM samples that the base renderer hands to DoRenderSample into timed chunks and plays
 * them from a render thread of its own. The two sides meet in m_queue: the streaming side pushes,
 * the thread pops, writes and deletes. SetMediaType fixes m_format, which both sides read to size
 * and flag the data. Pause from the stopped state puts the card into playback mode and then starts
 * the thread, which prefills and goes on round by round and ends playback mode itself on exit.
 * Pausing a running filter arms a resync, which renderRound turns into a restart of the output.
 */
#include "AudioRenderer.h"

#include <mmreg.h>

#include <cstring>

#include "AudioChannels.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

uint32_t ReadProperty(CLoomset4* device, unsigned id) { return tfReadCardProperty(device, id); }
void WriteProperty(CLoomset4* device, unsigned id, uint32_t value) { tfWriteCardProperty(device, id, value); }

bool NewestFamily(int cardType) { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

// Page class ids of the family's pages, by card.
const CLSID kPageOfCard[3] = {TARN_GUID("550787be-28ee-4309-b870-83de3a6bcc30"),
                              TARN_GUID("9bd21f6e-0c2a-46f1-a816-c3a569ab2ac9"),
                              TARN_GUID("7932095f-62dc-4519-a015-f88c160b0a7a")};
const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

int BytesPerSample(uint32_t flags) { return flags == 8 ? 2 : flags == 0x80 ? 3 : 4; }

}  // namespace

CTFAudioRenderer::CTFAudioRenderer(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int, REFCLSID clsid)
    : CBaseRenderer(clsid, name, outer, phr), TFFilterMix(name, g_tfLibrary.factory) {
  HRESULT hr = S_OK;
  // With m_pInputPin set here, the base renderer's GetPin makes no pin of its own; the base class
  // deletes this one in its destructor.
  m_pInputPin = new CRendererInputPin(this, &hr, u"Audio PCM");
  channelKind = kOutputChannelA;
  syncEmbAudio = FALSE;
  identityWord = 0x22100100 + tfidentity::Card(card);
  cardNumber = -1;
  // cardNumber must be set before LoadSettings below, because settingsPath builds the path from
  // it. A card outside 1 to 3 leaves it at -1 and ends in S_FALSE, which FAILED() does not catch,
  // so a caller has to compare with S_OK.
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK) {
      if (!attach(card, 0))
        hr = VFW_E_NO_AUDIO_HARDWARE;
      else if (cardType == 18)
        hr = S_FALSE;
    }
  }
  if (device && hr == S_OK) {
    selectOutputChannel();
    if (ReadProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS) != 0)
      WriteProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS, 0);
  }
  if (phr) *phr = hr;
}

CTFAudioRenderer::~CTFAudioRenderer() {
  // The thread has to stop before the queue is cleared and the card detached, since it uses both.
  // Leaving this to m_worker's own destructor would be too late: members go in reverse order of
  // declaration, so m_queue is destroyed before m_worker.
  stopRenderThread();
  clearQueue();
  TFFilterMix::detach();
}

void CTFAudioRenderer::selectOutputChannel() { WriteProperty(device, VIDEO_OUTPUT_CHANNEL, kOutputChannelA); }

STDMETHODIMP CTFAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  if (riid == IID_ITFAudioRenderControl) return GetInterface(static_cast<ITFAudioRenderControl*>(this), ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

// --- media types ---------------------------------------------------------------

bool CTFAudioRenderer::acceptedForm(const CMediaType* mt, int outputs, TFPcmFormat* form) {
  // No attached card shows up here as zero outputs, so every type is refused then.
  if (!mt || outputs <= 0 || outputs > 16) return false;
  if (*mt->Type() != MEDIATYPE_Audio || *mt->Subtype() != MEDIASUBTYPE_PCM) return false;
  // A usable wave format: the channel count divides every sample's bytes.
  if (*mt->FormatType() != FORMAT_WaveFormatEx || !mt->Format()) return false;
  // Both lengths are accepted, but only the leading WAVEFORMATEX is read; the channel mask comes
  // from the channel count and not from the extensible part.
  if (mt->FormatLength() != sizeof(WAVEFORMATEX) && mt->FormatLength() != sizeof(WAVEFORMATEXTENSIBLE))
    return false;
  WAVEFORMATEX wave;
  std::memcpy(&wave, mt->Format(), sizeof wave);
  if (wave.nChannels < 1 || wave.nChannels > 16) return false;
  if (wave.nSamplesPerSec != 48000) return false;
  uint32_t flags;
  switch (wave.wBitsPerSample) {
    case 16:
      flags = 8;
      break;
    case 24:
      flags = 0x80;
      break;
    case 32:
      flags = 0;
      break;
    default:
      return false;
  }
  if (form) {
    form->channels = wave.nChannels;
    form->mask = tfChannelMaskOf(wave.nChannels);
    form->sampleFlags = flags;
  }
  return true;
}

// The bits add up as the channel count passes 0, 4, 8 and 12; bit 0x02 is carried over from the
// current value and the remaining bits of it are dropped. Six channels on card type 9 with 0x02
// set give 0x04 + 0x08 + 0x02 + 0x40 = 0x4E.
uint32_t CTFAudioRenderer::embeddedOutputControl(int n, uint32_t current, int type) {
  uint32_t control = 0;
  if (n >= 13) control |= 0x20;
  if (n > 8) control |= 0x10;
  if (n > 4) control |= 0x08;
  if (n > 0) control |= 0x04;
  if (current & 0x02) control |= 0x02;
  if (NewestFamily(type)) control |= 0x40;
  return control;
}

HRESULT CTFAudioRenderer::CheckMediaType(const CMediaType* mt) {
  const int outputs = device ? device->has_audio_output(cardNumber) : 0;
  return acceptedForm(mt, outputs, nullptr) ? S_OK : S_FALSE;
}

HRESULT CTFAudioRenderer::SetMediaType(const CMediaType* mt) {
  const int outputs = device ? device->has_audio_output(cardNumber) : 0;
  TFPcmFormat form;
  // This refusal also covers a null device, whose output count is 0, so the property calls below
  // have a device to work on.
  if (!acceptedForm(mt, outputs, &form)) return VFW_E_TYPE_NOT_ACCEPTED;
  CAutoLock hold(&m_filterLock);
  m_format = form;
  const uint32_t current = ReadProperty(device, EMBEDEDDED_AUDIO_OUTPUT);
  WriteProperty(device, EMBEDEDDED_AUDIO_OUTPUT, embeddedOutputControl(form.channels, current, cardType));
  return S_OK;
}

// --- samples ---------------------------------------------------------------------

HRESULT CTFAudioRenderer::DoRenderSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (!sample || sample->GetPointer(&data) != S_OK || !data) return S_FALSE;
  const TFPcmFormat form = m_format;
  if (form.channels < 1) return S_FALSE;
  const int b = BytesPerSample(form.sampleFlags);
  const long length = sample->GetActualDataLength();
  // Whole frames only: bytes left over after the division are not played, and a length of zero or
  // less queues nothing.
  uint32_t frames = length > 0 ? uint32_t(length) / uint32_t(form.channels) / uint32_t(b) : 0;
  REFERENCE_TIME start = -1, end = -1;
  sample->GetTime(&start, &end);
  start += kShift;
  // Recorded only while a resync is armed, so that renderRound restarts the output for sound that
  // came after the pause and not for chunks queued before it.
  if (m_resyncArmed.load()) m_sampleArrived = true;

  // Packed 24-bit input grows from 3 to 4 bytes a sample. The largest chunk is thus 960 frames x
  // 16 channels x 4 bytes = 61,440 bytes, which fits the chunk's buffer.
  const int slot = b == 3 ? 4 : b;
  const BYTE* in = data;
  REFERENCE_TIME t = start;
  while (frames > 0) {
    auto* chunk = new (std::nothrow) AudioChunk;
    // Chunks of this sample that were queued before the allocation failed stay queued and are
    // played.
    if (!chunk) return E_OUTOFMEMORY;
    const uint32_t n = frames < uint32_t(AudioChunk::kMaxFrames) ? frames : uint32_t(AudioChunk::kMaxFrames);
    chunk->id = m_nextId++;
    chunk->frames = n;
    chunk->channels = uint32_t(form.channels);
    chunk->bytesPerSample = uint32_t(b);
    const size_t samples = size_t(n) * size_t(form.channels);
    if (b == 3) {
      // Each 24-bit sample in the upper three bytes of a 32-bit slot.
      for (size_t i = 0; i < samples; ++i) {
        BYTE* out = chunk->buffer + i * 4;
        out[0] = 0;
        std::memcpy(out + 1, in + i * 3, 3);
      }
    } else {
      std::memcpy(chunk->buffer, in, samples * size_t(slot));
    }
    in += samples * size_t(b);
    // 208.333333 units of 100 ns a frame at 48 kHz, rounded halves up; the
    // next chunk starts where this one ends.
    chunk->start = t;
    t += REFERENCE_TIME(double(n) * (10000000.0 / 48000.0) + 0.5);
    chunk->end = t;
    m_queue.push(chunk);
    frames -= n;
  }
  return S_OK;
}

size_t CTFAudioRenderer::queuedChunks() { return m_queue.size(); }

std::deque<AudioChunk*> CTFAudioRenderer::takeQueuedChunks() { return m_queue.takeAll(); }

void CTFAudioRenderer::clearQueue() { m_queue.clear(); }

AudioChunk* CTFAudioRenderer::frontChunk() { return m_queue.front(); }

AudioChunk* CTFAudioRenderer::popChunk() { return m_queue.pop(); }

// --- states ------------------------------------------------------------------------

HRESULT CTFAudioRenderer::BeginFlush() {
  // The base class goes first because it waits for a Receive in progress to finish; clearing the
  // queue earlier could let that call push chunks from before the flush.
  HRESULT hr = CBaseRenderer::BeginFlush();
  clearQueue();
  return hr;
}

STDMETHODIMP CTFAudioRenderer::Pause() {
  // The base renderer's lock first, as a connection takes them.
  CAutoLock state(&m_InterfaceLock);
  CAutoLock hold(&m_filterLock);
  // Read before the base class changes m_State, as the old state decides what follows: running
  // arms a resync, stopped starts the thread, and a repeated pause does neither.
  const FILTER_STATE was = m_State;
  if (was == State_Running) m_resyncArmed = true;
  HRESULT hr = CBaseRenderer::Pause();
  if (was == State_Stopped && device) {
    stopRenderThread();
    // Playback mode has to be on before the thread starts, because the thread begins by measuring
    // the card's free buffer space and then writes into it.
    device->InitAudioPlaybackMode();
    clearQueue();
    m_outputVideoMode = int32_t(ReadProperty(device, VIDEO_OUTPUT_FORMAT));
    m_resyncArmed = false;
    m_sampleArrived = false;
    rearmCardLoss();
    m_worker.start();
  }
  return hr;
}

STDMETHODIMP CTFAudioRenderer::Stop() {
  HRESULT hr = CBaseRenderer::Stop();
  CAutoLock hold(&m_filterLock);
  stopRenderThread();
  return hr;
}

void CTFAudioRenderer::stopRenderThread() { m_worker.stop(false); }

// --- the render thread -----------------------------------------------------------------

bool CTFAudioRenderer::streamTime(REFERENCE_TIME* now) { return StreamTime(*now) == S_OK; }

// The fill level is the capacity measured at thread start minus the space free now. With a
// capacity of 48,000 and 20,000 free, 28,000 are in use. More free space than was measured counts
// as an empty buffer, not as a huge unsigned number.
uint32_t CTFAudioRenderer::usedSamples() {
  unsigned freeSpace = 0;
  {
    std::lock_guard<std::mutex> hold(m_deviceLock);
    device->GetAudioOutBufferFreeSpace(&freeSpace);
  }
  const int64_t used = int64_t(m_capacity) - int64_t(freeSpace);
  return used > 0 ? uint32_t(used) : 0;
}

// Takes ownership: the chunk is deleted whatever the card accepted, and only a positive result
// counts towards the prefill.
void CTFAudioRenderer::writeChunk(AudioChunk* chunk) {
  const int written = device->WriteAudioSample(m_format.mask, chunk->buffer, chunk->frames, m_writeFlags, 0);
  if (written > 0) m_prefilled += uint64_t(written);
  ++m_chunksWritten;
  delete chunk;
  device->get_output_video_synch_count(&m_fieldCount);
}

void CTFAudioRenderer::prepareRendering() {
  if (!m_staging) m_staging = new (std::nothrow) BYTE[kStagingBytes];
  // 24-bit samples were widened to 32-bit slots in DoRenderSample, so they are written with the
  // 32-bit flag 0; 16-bit samples keep 8.
  m_writeFlags = m_format.sampleFlags == 0x80 ? 0 : m_format.sampleFlags;
  m_chunksWritten = 0;
  m_prefilled = 0;
  m_outputStarted = false;
  unsigned freeSpace = 0;
  {
    std::lock_guard<std::mutex> hold(m_deviceLock);
    device->GetAudioOutBufferFreeSpace(&freeSpace);
  }
  // Must be taken before the prefill writes anything, since usedSamples treats this free space as
  // the whole buffer.
  m_capacity = int32_t(freeSpace);
}

void CTFAudioRenderer::endRendering() {
  clearQueue();
  {
    std::lock_guard<std::mutex> hold(m_endLock);
    // Stop comes before the end of the mode, the reverse of how Pause and renderRound set them up.
    device->StopAudioPlayback();
    device->EndAudioPlaybackMode();
  }
  delete[] m_staging;
  m_staging = nullptr;
  m_outputStarted = false;
}

void CTFAudioRenderer::RenderWorker::onThreadStart() {
  m_pace.emplace();
  CTFAudioRenderer& r = *m_owner;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  r.prepareRendering();
  // Prefill: the card's buffer gets a start before its output runs.
  while (!stopRequested() && r.m_prefilled <= kPrefillSamples) {
    // Chunks are written here without a look at their start times. If the card takes 960 each
    // time, the loop ends after the third chunk: 1,920 still passes the test, 2,880 does not. A
    // stop request ends it early.
    AudioChunk* chunk = r.popChunk();
    if (!chunk) {
      pause(1);
      continue;
    }
    r.m_startReference = chunk->start;
    r.writeChunk(chunk);
  }
}

void CTFAudioRenderer::RenderWorker::workCycle() {
  const Round round = m_owner->renderRound();
  // After the results without a pause here the next round follows at once, so a backlog of late or
  // due chunks is worked off without delay.
  if (round == Round::Idle || round == Round::Early) pause(1);
  if (round == Round::NoSync) {
    // A card that left the bus takes no sound: the application hears of it
    // once.
    if (!stopRequested() && m_owner->firstCardLoss()) m_owner->NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
    pause(10);
  }
}

void CTFAudioRenderer::RenderWorker::onThreadExit() {
  m_owner->endRendering();
  m_pace.reset();
}

CTFAudioRenderer::Round CTFAudioRenderer::renderRound() {
  // With enough sound in the card's buffer the thread waits for a frame sync instead of writing
  // more. Before the output has started nothing drains the buffer, so the level is not allowed to
  // hold the round back from starting it.
  if (usedSamples() > kLowWater && m_outputStarted) {
    unsigned fields = 0;
    return device->wait_output_video_synch(UPD_FMT_FRAME, &fields) == 0 ? Round::Waited : Round::NoSync;
  }
  REFERENCE_TIME now = 0;
  const bool clocked = streamTime(&now);
  // The output starts at the first round after Run, whether the prefill's
  // start is still ahead or has passed (a late prefill would never start it).
  if (!m_outputStarted && m_State == State_Running) {
    device->StartAudioPlayback(1);
    device->get_output_video_synch_count(&m_fieldCount);
    m_outputStarted = true;
  }
  AudioChunk* chunk = frontChunk();
  if (!chunk) return Round::Idle;
  if (!clocked) now = chunk->start;  // no graph clock: every chunk is due
  // A chunk is written when its start lies between the two limits. At a stream time of 5,000,000,
  // starts up to 4,800,000 are dropped, 4,800,001 to 5,799,999 are written, and from 5,800,000 on
  // the chunk stays at the front of the queue for a later round.
  if (chunk->start <= now - kLate) {
    debugPrint(16, "IDx%X AudioRenderer: SAMPLES TOO LATE, dropping a frame: now: %I64d st: %I64d\n",
               identityWord, now, chunk->start);
    delete popChunk();
    return Round::Dropped;
  }
  if (chunk->start >= now + kEarly) return Round::Early;
  chunk = popChunk();
  if (!chunk) return Round::Idle;
  Round done = Round::Wrote;
  // Pausing a running filter sets the first flag and a sample arriving after that sets the second.
  // Until both are set, chunks are written in the normal way.
  if (m_resyncArmed.load() && m_sampleArrived.load()) {
    done = restartWith(chunk) ? Round::Restarted : Round::Idle;
  } else {
    writeChunk(chunk);
  }
  m_sampleArrived = false;
  return done;
}

// Takes ownership of the first chunk and of those it pops while gathering. Start times are not
// checked here, so chunks are joined in queue order with no gap between them.
bool CTFAudioRenderer::restartWith(AudioChunk* first) {
  {
    std::lock_guard<std::mutex> hold(m_deviceLock);
    device->StopAudioPlayback();
    unsigned freeSpace = 0;
    device->GetAudioOutBufferFreeSpace(&freeSpace);
  }
  m_resyncArmed = false;
  const int slot = first->bytesPerSample == 2 ? 2 : 4;
  const size_t frameBytes = size_t(first->channels) * size_t(slot);
  size_t frames = 0;
  AudioChunk* chunk = first;
  bool stopped = false;
  while (chunk) {
    const size_t bytes = size_t(chunk->frames) * frameBytes;
    // The gathered data fits the staging buffer: at most 3,839 frames are there when another chunk
    // of up to 960 is added, and 4,799 frames of 16 channels x 4 bytes are 307,136 bytes.
    if (m_staging && (frames * frameBytes + bytes) <= size_t(kStagingBytes))
      std::memcpy(m_staging + frames * frameBytes, chunk->buffer, bytes);
    frames += chunk->frames;
    delete chunk;
    chunk = nullptr;
    // Four full chunks of 960 frames reach the 3,840 needed; shorter chunks take more turns.
    if (frames >= kRestartFrames) break;
    while (!chunk) {
      // The queue may stay empty for long after a pause, so the stop request is tested on every
      // turn of this wait; otherwise Stop could not end the thread.
      if (m_worker.stopRequested()) {
        stopped = true;
        break;
      }
      chunk = popChunk();
      if (!chunk) m_worker.pause(1);
    }
    if (stopped) break;
  }
  if (stopped || !m_staging) return false;
  // The gathered block is written before the output starts, so that the card has sound to play
  // from its first moment.
  device->WriteAudioSample(m_format.mask, m_staging, unsigned(frames), m_writeFlags, 0);
  device->StartAudioPlayback(1);
  device->get_output_video_synch_count(&m_fieldCount);
  m_outputStarted = true;
  return true;
}

// --- interfaces --------------------------------------------------------------------------

STDMETHODIMP CTFAudioRenderer::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 2;
  // The array comes from the COM task allocator because the caller frees it with CoTaskMemFree.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  // Without a valid card number, such as -1, the page of card 1 is shown.
  const int card = cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1;
  pages->pElems[0] = kPageOfCard[card - 1];
  pages->pElems[1] = kAboutPage;
  return S_OK;
}

STDMETHODIMP CTFAudioRenderer::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP CTFAudioRenderer::SetUseAVSync(BOOL on) {
  m_useAVSync = on;
  // Pin enumerators that are already open become out of date and have to be reset by their
  // holders.
  IncrementPinVersion();
  return S_OK;
}

STDMETHODIMP CTFAudioRenderer::SetDevice(int card) {
  CAutoLock hold(&m_filterLock);
  // Asking for the current card succeeds in any state; a real change needs a stopped filter, as
  // the render thread uses the device.
  if (card == cardNumber) return S_OK;
  if (m_State != State_Stopped) return VFW_E_WRONG_STATE;
  const int previous = cardNumber;
  if (previous > 0) TFFilterMix::detach();
  if (attach(card, 1)) {
    selectOutputChannel();
    return S_OK;
  }
  // The filter keeps playing on the card it had.
  if (previous > 0 && attach(previous, 1)) selectOutputChannel();
  // The error is returned even when the previous card was attached again, so the caller learns
  // that its choice was not taken.
  return VFW_E_NO_AUDIO_HARDWARE;
}

std::string CTFAudioRenderer::settingsPath() const {
  return tfSettingsPath("Render Audio", cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1, 'A');
}

STDMETHODIMP CTFAudioRenderer::SaveSettings(int) { return tfSaveVersionOnly(*this, settingsPath()); }

STDMETHODIMP CTFAudioRenderer::LoadSettings(int) { return tfLoadVersionOnly(*this, settingsPath()); }

STDMETHODIMP CTFAudioRenderer::SetWaitStartSampleTime(BOOL on) {
  if (m_State == State_Running) return VFW_E_WRONG_STATE;
  m_waitStartSampleTime = on;
  return S_OK;
}

STDMETHODIMP CTFAudioRenderer::GetWaitStartSampleTime(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_waitStartSampleTime;
  return S_OK;
}
