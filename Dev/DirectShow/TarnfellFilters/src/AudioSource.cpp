#include "AudioSource.h"

#include <mmreg.h>

#include <cstring>

#include "AudioChannels.h"
#include "ClassTable.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

uint32_t ReadProperty(CLoomset4* device, unsigned id) { return tfReadCardProperty(device, id); }
void WriteProperty(CLoomset4* device, unsigned id, uint32_t value) { tfWriteCardProperty(device, id, value); }

const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

}  // namespace

// --- the filter ------------------------------------------------------------------

CTFAudioSource::CTFAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                               REFCLSID clsid)
    : CSource(name, outer, clsid, phr), TFFilterMix(name, g_tfLibrary.factory) {
  HRESULT hr = S_OK;
  m_wait = new InputWait;
  m_wait->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  cardNumber = -1;
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  channelKind = channel == 2 ? kInputChannelB : kInputChannelA;
  syncEmbAudio = FALSE;
  identityWord = 0x12100000 + (channelKind == kInputChannelB ? 0x200 : 0x100) + tfidentity::Card(card);
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK) {
      if (!attach(card, 0))
        hr = VFW_E_NO_AUDIO_HARDWARE;
      else if (cardType == 17 || cardType == 18 || cardType == 19 || cardType == 21)
        hr = S_FALSE;
    }
  }
  if (hr == S_OK) {
    HRESULT pinResult = S_OK;
    m_pin = new CTFAudioStream(&pinResult, this);
    if (FAILED(pinResult)) hr = pinResult;
  }
  if (hr == S_OK && device) {
    WriteProperty(device, VIDEO_INPUT_CHANNEL, uint32_t(channelKind));
    int source = 0;
    GetInputSource(&source);
    const bool aes = m_inputSource == 2 || m_inputSource == 3;
    if (newestFamily() ? !aes : aes) m_inputSource = 0;
  }
  if (phr) *phr = hr;
}

CTFAudioSource::~CTFAudioSource() {
  // The pin goes with CSource; the card's capture was stopped with its thread.
  endInputWait();
  if (m_wait) {
    CloseHandle(m_wait->ov.hEvent);
    delete m_wait;
  }
  TFFilterMix::detach();
}

bool CTFAudioSource::newestFamily() const { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

STDMETHODIMP CTFAudioSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFAudioSourceControl) return GetInterface(static_cast<ITFAudioSourceControl*>(this), ppv);
  if (riid == IID_ITFAudioSourcePropertyControl)
    return GetInterface(static_cast<ITFAudioSourcePropertyControl*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTFAudioSource::Run(REFERENCE_TIME start) {
  CAutoLock hold(pStateLock());
  if (m_State == State_Running) return S_OK;
  HRESULT hr = CSource::Run(start);
  if (m_pin && m_pin->ThreadExists()) m_pin->CSourceStream::Run();
  return hr;
}

STDMETHODIMP CTFAudioSource::Pause() {
  CAutoLock hold(pStateLock());
  if (m_State == State_Paused) return S_OK;
  const bool fromRunning = m_State == State_Running;
  if (fromRunning && m_pin) {
    m_pin->DeliverBeginFlush();
    std::lock_guard<std::mutex> capture(m_captureLock);
    m_samplesRead = 0;
  }
  HRESULT hr = CSource::Pause();
  if (fromRunning && m_pin) {
    if (m_pin->ThreadExists()) m_pin->CSourceStream::Pause();
    m_pin->waitDeliveryLoopLeft();
    // A read that was under way when the count was cleared counted on: the
    // next run starts from 0 again.
    {
      std::lock_guard<std::mutex> capture(m_captureLock);
      m_samplesRead = 0;
    }
    m_pin->DeliverEndFlush();
  }
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CTFAudioSource::GetState(DWORD ms, FILTER_STATE* state) {
  HRESULT hr = CSource::GetState(ms, state);
  if (hr == S_OK && *state == State_Paused) return VFW_S_CANT_CUE;
  return hr;
}

STDMETHODIMP CTFAudioSource::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  const int card = cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1;
  const char channel = channelKind == kInputChannelB ? 'B' : 'A';
  for (const TFClassRow& row : kTFClassTable)
    if (row.page && row.family == TFFamily::kAudioSource && row.card == card && row.channel == channel)
      pages->pElems[0] = row.clsid;
  pages->pElems[1] = kAboutPage;
  pages->cElems = 2;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetPlayThrough(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_playThrough;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetPlayThrough(BOOL on) {
  m_playThrough = on;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetDurationLimit(ULONGLONG samples) {
  if (m_State != State_Stopped) return S_FALSE;
  if (m_pin) m_pin->setDurationLimit(samples);
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetDurationLimit(ULONGLONG* samples) {
  if (!samples) return E_POINTER;
  *samples = m_pin ? m_pin->durationLimit() : 0;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetInputSource(int* source) {
  if (!source) return E_POINTER;
  m_inputSource = int(ReadProperty(device, AUDIO_INPUT_SOURCE));
  *source = m_inputSource;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetInputSource(int source) {
  if (newestFamily() && source != 0 && source != 2) return S_FALSE;
  if (int(ReadProperty(device, AUDIO_INPUT_SOURCE)) == source) {
    m_inputSource = source;
    return S_OK;
  }
  WriteProperty(device, AUDIO_INPUT_SOURCE, uint32_t(source));
  if (int(ReadProperty(device, AUDIO_INPUT_SOURCE)) != source) return S_FALSE;
  m_inputSource = source;
  return S_OK;
}

bool CTFAudioSource::applyMask(uint32_t mask) {
  const int count = tfChannelCountOf(mask);
  if (count == 0) return false;
  m_mask = mask;
  m_channels = count;
  return true;
}

STDMETHODIMP CTFAudioSource::SetChannelMask(int reserved, int mask) {
  if (m_pin && m_pin->IsConnected()) return VFW_E_WRONG_STATE;
  if (reserved != 0) return E_INVALIDARG;
  // A mask without a channel would make a stream of no channels.
  if (!applyMask(uint32_t(mask))) return E_INVALIDARG;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetChannelMask(int reserved, int* mask) {
  if (reserved != 0) return E_INVALIDARG;
  if (!mask) return E_POINTER;
  *mask = int(m_mask.load());
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetUseAVSync(BOOL on) {
  m_useAVSync = on;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetDevice(int* card, int* count) {
  if (!card) return E_POINTER;
  *card = cardNumber;
  if (count) *count = cardCount;
  return S_OK;
}

std::string CTFAudioSource::settingsPath() const {
  return tfSettingsPath("Capture Audio",
                        cardNumber == 3   ? 3
                        : cardNumber == 2 ? 2
                                          : 1,
                        channelKind == kInputChannelB ? 'B' : 'A');
}

STDMETHODIMP CTFAudioSource::SaveSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  if (key.open(settingsPath())) {
    key.writeInt("Version", 904);
    key.writeInt("PlayThrough", m_playThrough ? 1 : 0);
    key.writeInt("ChannelMask", int(m_mask.load()));
  }
  return S_OK;
}

STDMETHODIMP CTFAudioSource::LoadSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  HKEY found = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, settingsPath().c_str(), 0, KEY_READ, &found) != ERROR_SUCCESS)
    return S_FALSE;
  RegCloseKey(found);
  if (device) cardType = device->has_video_cardtype(cardNumber);
  TFSettingsKey key;
  if (!key.open(settingsPath())) return S_FALSE;
  int mask = 3, playThrough = 0;
  key.readInt("ChannelMask", 3, &mask);
  applyMask(uint32_t(mask));  // a stored mask without a channel keeps the current one
  key.readInt("PlayThrough", 0, &playThrough);
  m_playThrough = playThrough != 0;
  return S_OK;
}

STDMETHODIMP CTFAudioSource::GetAutoSetting(int* value) {
  if (!value) return E_POINTER;
  tfGetAutoSetting(settingsPath(), m_factory, value);
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetAutoSetting(int value) {
  tfSetAutoSetting(settingsPath(), m_factory, value);
  return S_OK;
}

STDMETHODIMP CTFAudioSource::SetDropFrameEvent(ITFDropFrameEvent* sink) {
  setDropSink(sink);
  return S_OK;
}

// --- capture ---------------------------------------------------------------------------

void CTFAudioSource::prepareCapture() {
  if (!device) return;
  const int cardSource = int(ReadProperty(device, AUDIO_INPUT_SOURCE));
  if (newestFamily()) {
    m_inputSource = cardSource;
  } else if (m_inputSource != cardSource || m_inputSource != 0) {
    WriteProperty(device, AUDIO_INPUT_SOURCE, 0);
    m_inputSource = int(ReadProperty(device, AUDIO_INPUT_SOURCE));
  }
  unsigned playThrough = m_playThrough ? 1 : 0;
  device->set_audio_playthrough(&playThrough);
  device->InitAudioCaptureMode();
}

void CTFAudioSource::startCapture() {
  std::lock_guard<std::mutex> hold(m_captureLock);
  if (m_captureStarted || !device) return;
  m_captureStarted = true;
  device->StartAudioCapture(0);
  m_samplesRead = 0;
}

bool CTFAudioSource::waitInputFrame(HANDLE abort) {
  if (!device || !m_wait || !m_wait->ov.hEvent) return false;
  if (!m_wait->pending) {
    ResetEvent(m_wait->ov.hEvent);
    m_wait->info = VideoSyncWaitInfo{
        1, channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
        0xFFFFFFFFu, 0};
    if (tarn_wait_video_sync_async(device, &m_wait->ov, &m_wait->info) != 0) {
      // No wait to be had: back off for a frame's time, stoppably.
      WaitForSingleObject(abort, 40);
      return false;
    }
    m_wait->pending = true;
  }
  HANDLE events[2] = {m_wait->ov.hEvent, abort};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD bytes = 0;
  GetOverlappedResult(device->m_hDevice, &m_wait->ov, &bytes, FALSE);
  m_wait->pending = false;
  return true;
}

void CTFAudioSource::endInputWait() {
  if (!m_wait || !m_wait->pending) return;
  if (device) CancelIoEx(device->m_hDevice, &m_wait->ov);
  if (WaitForSingleObject(m_wait->ov.hEvent, 2000) == WAIT_OBJECT_0) {
    m_wait->pending = false;
    return;
  }
  // The card keeps the request: its record must stay where the card
  // writes, so it is left to the card and a new one taken.
  m_wait = new InputWait;
  m_wait->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

unsigned CTFAudioSource::readSamples(BYTE* buffer, unsigned maxFrames, ULONGLONG* position, HANDLE abort) {
  if (!device) return 0;
  const int channels = m_channels.load();
  // The device library is asked for bytes-per-sample x channels x 1,920,
  // never more than the buffer holds.
  unsigned want = unsigned(m_bytesPerSample) * unsigned(channels) * CTFAudioStream::kFramesPerRead;
  if (want > maxFrames) want = maxFrames;
  int got = 0;
  for (int i = 0; i < CTFAudioStream::kReadTries && got == 0; ++i) {
    // The frame wait is outside the capture lock, so that a pause or stop
    // never waits for a card that has no input frames.
    if (!waitInputFrame(abort)) return 0;
    std::lock_guard<std::mutex> hold(m_captureLock);
    got = device->ReadAudioSample(m_mask.load(), buffer, want, 8, 0);
    if (got < 0) got = 0;
    if (unsigned(got) > want) got = int(want);
    if (got > 0) {
      *position = m_samplesRead;
      m_samplesRead += unsigned(got);
    }
  }
  return unsigned(got);
}

void CTFAudioSource::stopCapture() {
  endInputWait();
  std::lock_guard<std::mutex> hold(m_captureLock);
  if (device) {
    device->StopAudioCapture();
    device->EndAudioCaptureMode();
  }
  m_captureStarted = false;
}

// --- the pin ----------------------------------------------------------------------------

CTFAudioStream::CTFAudioStream(HRESULT* phr, CTFAudioSource* source)
    : TFSourceStream(TEXT("Audio PCM"), phr, source, u"Audio PCM"), m_source(source) {}

CTFAudioStream::~CTFAudioStream() = default;

STDMETHODIMP CTFAudioStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTFAudioStream::GetMediaType(int position, CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  const int channels = m_source->channels();
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = WORD(channels);
  wave.nSamplesPerSec = 48000;
  wave.wBitsPerSample = 16;
  wave.nBlockAlign = WORD(2 * channels);
  wave.nAvgBytesPerSec = DWORD(2 * channels * 48000);
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetFormat(reinterpret_cast<BYTE*>(&wave), sizeof wave);
  mt->SetSampleSize(wave.nBlockAlign);
  return S_OK;
}

// Only 16-bit samples: capture always reads and delivers them.
HRESULT CTFAudioStream::CheckMediaType(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Audio || *mt->Subtype() != MEDIASUBTYPE_PCM) return S_FALSE;
  if (*mt->FormatType() != FORMAT_WaveFormatEx || !mt->Format()) return S_FALSE;
  if (mt->FormatLength() != sizeof(WAVEFORMATEX) && mt->FormatLength() != sizeof(WAVEFORMATEXTENSIBLE))
    return S_FALSE;
  WAVEFORMATEX wave;
  std::memcpy(&wave, mt->Format(), sizeof wave);
  if (wave.nChannels != m_source->channels() || wave.nSamplesPerSec != 48000 || wave.wBitsPerSample != 16)
    return S_FALSE;
  return S_OK;
}

HRESULT CTFAudioStream::SetMediaType(const CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  HRESULT hr = CSourceStream::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (!CurrentMediaType().Format()) return E_UNEXPECTED;
  return hr;
}

HRESULT CTFAudioStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  request->cBuffers = 8;
  request->cbBuffer = LONG(m_source->channels()) * 96000;
  request->cbAlign = 16;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < request->cbBuffer) return E_FAIL;
  m_bufferSize = actual.cbBuffer;
  return S_OK;
}

HRESULT CTFAudioStream::BreakConnect() {
  m_bufferSize = 0;
  return CSourceStream::BreakConnect();
}

HRESULT CTFAudioStream::OnThreadCreate() {
  m_endTime = 0;
  m_delivered = 0;
  m_limitDelivered = 0;
  m_source->prepareCapture();
  return S_OK;
}

HRESULT CTFAudioStream::OnThreadDestroy() {
  m_source->stopCapture();
  m_limit = 0;
  return S_OK;
}

HRESULT CTFAudioStream::OnThreadStartPlay() {
  m_source->startCapture();
  return S_OK;
}

bool CTFAudioStream::atLimit() {
  const ULONGLONG limit = m_limit.load();
  return limit != 0 && m_limitDelivered >= limit;
}

HRESULT CTFAudioStream::FillBuffer(IMediaSample* sample) {
  CAutoLock hold(&m_fillLock);
  const ULONGLONG limit = m_limit.load();
  if (limit != 0 && m_limitDelivered >= limit) return S_FALSE;
  BYTE* data = nullptr;
  if (sample->GetPointer(&data) != S_OK || !data) return E_POINTER;
  const unsigned channels = unsigned(m_source->channels());
  const unsigned frameBytes = 2 * channels;
  const unsigned maxFrames = unsigned(sample->GetSize()) / frameBytes;
  ULONGLONG position = 0;
  unsigned count = m_source->readSamples(data, maxFrames, &position, GetRequestHandle());
  if (count == 0) return S_FALSE;
  // Each buffer takes only what remains of the limit, so that a limited
  // capture delivers exactly its samples.
  if (limit != 0 && ULONGLONG(count) > limit - m_limitDelivered) count = unsigned(limit - m_limitDelivered);
  m_limitDelivered += count;
  REFERENCE_TIME start = REFERENCE_TIME(position * 10000 / 48) + kFirstTime;
  REFERENCE_TIME end =
      REFERENCE_TIME(position * 10000 / 48) + REFERENCE_TIME(uint32_t(count * 10000u / 48u)) + kFirstTime;
  sample->SetTime(&start, &end);
  LONGLONG mediaStart = LONGLONG(position), mediaEnd = LONGLONG(position + count);
  sample->SetMediaTime(&mediaStart, &mediaEnd);
  sample->SetSyncPoint(TRUE);
  sample->SetActualDataLength(long(frameBytes * count));
  m_endTime = end;
  ++m_delivered;
  return S_OK;
}
