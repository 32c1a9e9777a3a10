#include "EmbAudioSource.h"

#include <mmreg.h>

#include <algorithm>
#include <cstring>

#include "AudioChannels.h"
#include "ClassTable.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

constexpr uint32_t kAdfWord = 0xBFFFFC00u;  // values 000, 3FF, 3FF
constexpr uint32_t kEndOfFrame = 0x00008000u;

// Audio group (0-3) of an audio data packet id with its parity bits, or -1.
int AudioGroupOf(uint32_t did) {
  switch (did) {
    case 0x2FF: return 0;
    case 0x1FD: return 1;
    case 0x1FB: return 2;
    case 0x2F9: return 3;
    default: return -1;
  }
}

LONGLONG Counter() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

}  // namespace

int tfDecodeEmbeddedAudio(const uint32_t* stream, size_t words, int16_t* samples, unsigned maxFrames,
                          uint32_t mask) {
  if (!stream || !samples || !maxFrames) return 0;
  int slot[16];
  unsigned channels = 0;
  for (int c = 0; c < 16; ++c) slot[c] = (mask & AudioChannelBits[c]) ? int(channels++) : -1;
  if (!channels) return 0;
  std::memset(samples, 0, sizeof(int16_t) * size_t(maxFrames) * channels);
  unsigned position[16] = {};
  unsigned frames = 0;
  size_t i = 0;
  while (i < words) {
    const uint32_t w = stream[i++];
    if ((w >> 30) == 3) {  // a control word: a line starts, or the frame ends
      if (w & kEndOfFrame) break;
      continue;
    }
    if (w != kAdfWord || i >= words) continue;
    const uint32_t header = stream[i++];
    const int group = AudioGroupOf(header & 0x3FF);
    if (group < 0) continue;  // another packet: its words are passed over
    const uint32_t count = (header >> 20) & 0xFF;
    // Three values a word, each word one AES3 subframe.
    for (uint32_t taken = 0; taken < count && i < words && (stream[i] >> 30) == 2 && stream[i] != kAdfWord;
         taken += 3) {
      const uint32_t sw = stream[i++];
      const int channel = 4 * group + int((sw >> 1) & 3);
      const uint32_t sample20 = ((sw >> 3) & 0x3F) | (((sw >> 10) & 0x1FF) << 6) | (((sw >> 20) & 0x1F) << 15);
      if (slot[channel] < 0 || position[channel] >= maxFrames) continue;
      samples[size_t(position[channel]) * channels + unsigned(slot[channel])] = int16_t(uint16_t(sample20 >> 4));
      frames = std::max(frames, ++position[channel]);
    }
  }
  return int(frames * channels);
}

double tfEmbAudioFrameThreshold(int mode) {
  switch (mode) {
    case 1: case 9: case 10: case 12: case 13: case 30: case 31: return 31.3;
    case 2: case 3: return 14.67;
    case 4: case 5: case 6: case 7: case 17: case 18: return 39.7;
    case 16: return 18;
    default: return 38;
  }
}

// --- the filter ------------------------------------------------------------------

CTFEmbAudioSource::CTFEmbAudioSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                                     REFCLSID clsid)
    : CSource(name, outer, clsid, phr), TFFilterMix(name, g_tfLibrary.factory) {
  HRESULT hr = S_OK;
  channelKind = channel == 2 ? kInputChannelB : kInputChannelA;
  identityWord = 0x12200000 + (channelKind == kInputChannelB ? 0x200 : 0x100) + tfidentity::Card(card);
  cardNumber = -1;
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  syncEmbAudio = TRUE;
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK) {
      if (!attach(card, 0)) {
        hr = VFW_E_NO_AUDIO_HARDWARE;
      } else if (refusedCardType()) {
        TFFilterMix::detach();
        hr = S_FALSE;
      }
    }
  }
  if (device && hr == S_OK) {
    HRESULT pinResult = S_OK;
    m_pin = new CTFEmbAudioStream(&pinResult, this);
    if (FAILED(pinResult)) hr = pinResult;
  }
  if (device && hr == S_OK) {
    tfWriteCardProperty(device, VIDEO_INPUT_CHANNEL, uint32_t(channelKind));
    if (tfReadCardProperty(device, CARD_PROPERTY_INPUT_CHANNEL_FLAGS) != 0)
      tfWriteCardProperty(device, CARD_PROPERTY_INPUT_CHANNEL_FLAGS, 0);
  }
  if (phr) *phr = hr;
}

CTFEmbAudioSource::~CTFEmbAudioSource() {
  // The pin goes with CSource; its thread stopped the card's HANC input.
  TFFilterMix::detach();
}

STDMETHODIMP CTFEmbAudioSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFAudioSourceControl) return GetInterface(static_cast<ITFAudioSourceControl*>(this), ppv);
  if (riid == IID_ITFAudioSourcePropertyControl)
    return GetInterface(static_cast<ITFAudioSourcePropertyControl*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTFEmbAudioSource::Run(REFERENCE_TIME start) {
  CAutoLock hold(pStateLock());
  if (m_State == State_Running) return S_OK;
  HRESULT hr = CSource::Run(start);
  if (m_pin && m_pin->ThreadExists()) m_pin->CSourceStream::Run();
  return hr;
}

STDMETHODIMP CTFEmbAudioSource::Pause() {
  CAutoLock hold(pStateLock());
  if (m_State == State_Paused) return S_OK;
  const bool fromRunning = m_State == State_Running;
  if (fromRunning && m_pin) {
    m_pin->DeliverBeginFlush();
    CAutoLock counting(&m_filterLock);
    m_samplesDelivered = 0;
  }
  HRESULT hr = CSource::Pause();
  if (fromRunning && m_pin) {
    if (m_pin->ThreadExists()) m_pin->CSourceStream::Pause();
    m_pin->waitDeliveryLoopLeft();
    // A fill that was under way when the count was cleared counted on: the
    // next run starts from 0 again.
    {
      CAutoLock counting(&m_filterLock);
      m_samplesDelivered = 0;
    }
    m_pin->DeliverEndFlush();
  }
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetState(DWORD ms, FILTER_STATE* state) {
  HRESULT hr = CSource::GetState(ms, state);
  if (hr == S_OK && *state == State_Paused) return VFW_S_CANT_CUE;
  return hr;
}

STDMETHODIMP CTFEmbAudioSource::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  const int card = cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1;
  const char channel = channelKind == kInputChannelB ? 'B' : 'A';
  pages->pElems[0] = GUID{};
  for (const TFClassRow& row : kTFClassTable)
    if (row.page && row.family == TFFamily::kEmbAudioSource && row.card == card && row.channel == channel)
      pages->pElems[0] = row.clsid;
  pages->pElems[1] = kAboutPage;
  pages->cElems = 2;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetPlayThrough(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_playThrough;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetPlayThrough(BOOL on) {
  m_playThrough = on;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetChannelPairs(int pairs) {
  if (m_pin && m_pin->IsConnected()) return VFW_E_WRONG_STATE;
  const int most = device ? device->has_audio_input(cardNumber) / 2 : 3;
  if (pairs < 1 || pairs > most) return E_INVALIDARG;
  // The mask and the decoder's channels stay.
  m_connectionChannels = 2 * pairs;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetChannelPairs(int* pairs, int* most) {
  if (!pairs) return E_POINTER;
  *pairs = m_connectionChannels.load() / 2;
  if (most) *most = device ? device->has_audio_input(cardNumber) / 2 : 0;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetDurationLimit(ULONGLONG samples) {
  if (m_State != State_Stopped) return S_FALSE;
  if (m_pin) m_pin->setDurationLimit(samples);
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetDurationLimit(ULONGLONG* samples) {
  if (!samples) return E_POINTER;
  *samples = m_pin ? m_pin->durationLimit() : 0;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetInputSource(int* source) {
  if (!source) return E_POINTER;
  *source = channelKind;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetChannelMask(int reserved, int mask) {
  if (m_pin && m_pin->IsConnected()) return VFW_E_WRONG_STATE;
  if (reserved != 0) return E_INVALIDARG;
  // A mask without a channel would make a stream of no channels.
  const int count = tfChannelCountOf(uint32_t(mask));
  if (count == 0) return E_INVALIDARG;
  m_mask = uint32_t(mask);
  m_decoderChannels = count;
  m_connectionChannels = count;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetChannelMask(int reserved, int* mask) {
  if (reserved != 0) return E_INVALIDARG;
  if (!mask) return E_POINTER;
  *mask = int(m_mask.load());
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetUseAVSync(BOOL on) {
  m_useAVSync = on;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetDevice(int* card, int* count) {
  if (!card) return E_POINTER;
  *card = cardNumber;
  if (count) *count = cardCount;
  return S_OK;
}

std::string CTFEmbAudioSource::settingsPath() const {
  return tfSettingsPath("Capture EmbAudio",
                        cardNumber == 3   ? 3
                        : cardNumber == 2 ? 2
                                          : 1,
                        channelKind == kInputChannelB ? 'B' : 'A');
}

STDMETHODIMP CTFEmbAudioSource::SaveSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  if (key.open(settingsPath())) {
    key.writeInt("Version", 904);
    key.writeInt("PlayThrough", m_playThrough ? 1 : 0);
  }
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::LoadSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  HKEY found = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, settingsPath().c_str(), 0, KEY_READ, &found) != ERROR_SUCCESS)
    return S_FALSE;
  RegCloseKey(found);
  if (device) cardType = device->has_video_cardtype(cardNumber);
  TFSettingsKey key;
  if (!key.open(settingsPath())) return S_FALSE;
  int playThrough = 0;
  key.readInt("PlayThrough", 0, &playThrough);
  m_playThrough = playThrough != 0;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::GetAutoSetting(int* value) {
  if (!value) return E_POINTER;
  tfGetAutoSetting(settingsPath(), m_factory, value);
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetAutoSetting(int value) {
  tfSetAutoSetting(settingsPath(), m_factory, value);
  return S_OK;
}

STDMETHODIMP CTFEmbAudioSource::SetDropFrameEvent(ITFDropFrameEvent* sink) {
  setDropSink(sink);
  return S_OK;
}

void CTFEmbAudioSource::setCaptureOptions() {
  if (!device) return;
  tfWriteCardProperty(device, CARD_PROPERTY_ANALOG_INPUT, channelKind == kInputChannelB ? 0xCB : 0xCA);
  CAutoLock hold(&m_filterLock);
  unsigned playThrough = m_playThrough ? 1 : 0;
  device->set_audio_playthrough(&playThrough);
}

void CTFEmbAudioSource::startCounting() {
  CAutoLock hold(&m_filterLock);
  if (m_counting) return;
  m_counting = true;
  m_samplesDelivered = 0;
}

void CTFEmbAudioSource::stopCounting() {
  CAutoLock hold(&m_filterLock);
  m_counting = false;
}

// --- the pin ----------------------------------------------------------------------------

CTFEmbAudioStream::CTFEmbAudioStream(HRESULT* phr, CTFEmbAudioSource* source)
    : TFSourceStream(TEXT("Audio PCM"), phr, source, reinterpret_cast<LPCWSTR>(u"Audio PCM")), m_source(source) {
  m_read = static_cast<BYTE*>(VirtualAlloc(nullptr, kReadBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  m_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_waitOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (phr && SUCCEEDED(*phr) && (!m_read || !m_overlapped.hEvent || !m_waitOverlapped.hEvent))
    *phr = E_OUTOFMEMORY;
}

CTFEmbAudioStream::~CTFEmbAudioStream() {
  if (m_read) VirtualFree(m_read, 0, MEM_RELEASE);
  if (m_overlapped.hEvent) CloseHandle(m_overlapped.hEvent);
  if (m_waitOverlapped.hEvent) CloseHandle(m_waitOverlapped.hEvent);
}

STDMETHODIMP CTFEmbAudioStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTFEmbAudioStream::GetMediaType(int position, CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  const int channels = m_source->decoderChannels();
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

// Only 16-bit samples, as the analog source: the pin always fills them.
HRESULT CTFEmbAudioStream::CheckMediaType(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Audio || *mt->Subtype() != MEDIASUBTYPE_PCM) return S_FALSE;
  if (*mt->FormatType() != FORMAT_WaveFormatEx || !mt->Format()) return S_FALSE;
  if (mt->FormatLength() != sizeof(WAVEFORMATEX) && mt->FormatLength() != sizeof(WAVEFORMATEXTENSIBLE))
    return S_FALSE;
  WAVEFORMATEX wave;
  std::memcpy(&wave, mt->Format(), sizeof wave);
  if (wave.nChannels != m_source->connectionChannels() || wave.nSamplesPerSec != 48000 ||
      wave.wBitsPerSample != 16)
    return S_FALSE;
  return S_OK;
}

HRESULT CTFEmbAudioStream::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CSourceStream::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (!CurrentMediaType().Format()) return E_UNEXPECTED;
  return hr;
}

HRESULT CTFEmbAudioStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  request->cBuffers = 8;
  request->cbBuffer = LONG(m_source->connectionChannels()) * 96000;
  request->cbAlign = 16;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < request->cbBuffer) return E_FAIL;
  m_bufferSize = actual.cbBuffer;
  return S_OK;
}

HRESULT CTFEmbAudioStream::BreakConnect() {
  m_bufferSize = 0;
  return CSourceStream::BreakConnect();
}

HRESULT CTFEmbAudioStream::OnThreadCreate() {
  m_source->setCaptureOptions();
  m_delivered = 0;
  m_limitDelivered = 0;
  m_first = true;
  return S_OK;
}

HRESULT CTFEmbAudioStream::OnThreadDestroy() {
  m_source->stopCounting();
  m_limit = 0;
  return S_OK;
}

HRESULT CTFEmbAudioStream::OnThreadStartPlay() {
  m_source->startCounting();
  CLoomset4* device = m_source->device;
  unsigned mode = 1;
  if (device) {
    unsigned input = VID_INVALID, output = VID_INVALID;
    device->get_video_input_format(&input);
    if (input <= 31) {
      mode = input;
    } else {
      device->get_video_output_format(&output);
      if (output <= 31) mode = output;
    }
  }
  m_threshold = device ? tfEmbAudioFrameThreshold(int(mode)) : 35.0;
  m_cadencePosition = 0;
  for (int k = 0; k < 5; ++k) m_cadence[k] = mode == 1 ? (k % 2 == 0 ? 1602 : 1601) : 1920;
  m_lastWait = Counter();
  return S_OK;
}

void CTFEmbAudioStream::onRunStart() {
  if (m_source->device)
    HancInputFifoControl(m_source->device, &m_overlapped, unsigned(m_source->channelKind), HANC_INPUT_START);
}

void CTFEmbAudioStream::onRunEnd() {
  if (m_source->device)
    HancInputFifoControl(m_source->device, &m_overlapped, unsigned(m_source->channelKind), HANC_INPUT_STOP);
}

bool CTFEmbAudioStream::atLimit() {
  CAutoLock hold(&m_fillLock);
  const ULONGLONG limit = m_limit.load();
  return limit != 0 && m_limitDelivered >= limit;
}

double CTFEmbAudioStream::msSinceLastWait() {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  const LONGLONG now = Counter();
  const double ms = f.QuadPart ? double(now - m_lastWait) * 1000.0 / double(f.QuadPart) : 0;
  m_lastWait = now;
  return ms;
}

bool CTFEmbAudioStream::waitInput(bool frame) {
  CLoomset4* device = m_source->device;
  if (!device) return false;
  ResetEvent(m_waitOverlapped.hEvent);
  m_waitInfo = VideoSyncWaitInfo{
      frame ? unsigned(UPD_FMT_FRAME) : unsigned(UPD_FMT_FIELD),
      m_source->channelKind == kInputChannelB ? unsigned(VIDEO_CHANNEL_INPUT_B) : unsigned(VIDEO_CHANNEL_INPUT_A),
      0xFFFFFFFFu, 0};
  if (tarn_wait_video_sync_async(device, &m_waitOverlapped, &m_waitInfo) != 0) {
    // No wait to be had: a frame's time, stoppably.
    return WaitForSingleObject(GetRequestHandle(), 40) != WAIT_OBJECT_0;
  }
  // An input without a signal raises no interrupts: a command for the
  // thread ends the wait.
  HANDLE waits[2] = {m_waitOverlapped.hEvent, GetRequestHandle()};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    tarn_cancel_video_sync_wait(device, &m_waitOverlapped);
    WaitForSingleObject(m_waitOverlapped.hEvent, INFINITE);
    overlappedResult(device->m_hDevice, &m_waitOverlapped, FALSE);
    return false;
  }
  overlappedResult(device->m_hDevice, &m_waitOverlapped, FALSE);
  return true;
}

HRESULT CTFEmbAudioStream::FillBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  CAutoLock hold(&m_fillLock);
  const ULONGLONG limit = m_limit.load();
  if (limit != 0 && m_limitDelivered >= limit) return S_FALSE;
  BYTE* data = nullptr;
  if (sample->GetPointer(&data) != S_OK || !data) return E_POINTER;
  CTFEmbAudioSource* s = m_source;
  CLoomset4* device = s->device;
  if (!device) return E_UNEXPECTED;
  const unsigned kind = unsigned(s->channelKind);
  unsigned signal = VID_INVALID;
  int id = GetHancInputBuffer(device, &m_overlapped, kind, &signal);
  if (id == -1) {
    if (!waitInput(true)) return S_FALSE;
    double elapsed = msSinceLastWait();
    if (elapsed < m_threshold && !m_first) {
      unsigned mode = 0;
      if (device->get_video_input_format(&mode) == 0 && mode == VID_INVALID) {
        unsigned ignored = 0;
        GetHancInputBuffer(device, &m_overlapped, kind, &ignored);
        if (!waitInput(true)) return S_FALSE;
        elapsed = msSinceLastWait();
      }
    }
    id = GetHancInputBuffer(device, &m_overlapped, kind, &signal);
    for (int left = kFieldTries; left > 0 && id == -1; --left) {
      if (!waitInput(false)) return S_FALSE;
      id = GetHancInputBuffer(device, &m_overlapped, kind, &signal);
      if (left - 1 < 9) debugPrint(16, "ID%X: .sa1 ChA loop iteration %d \n", s->identityWord, left - 1);
    }
    m_first = false;
    if (id == -1) {
      debugPrint(16, "ID%X: .sa2 Can't get buffer: BufferId: %d, chA\n", s->identityWord, -1);
      return S_FALSE;
    }
  }
  const unsigned connection = unsigned(s->connectionChannels());
  const unsigned frameBytes = 2 * connection;
  // Never more than the sample holds.
  const unsigned room = frameBytes ? unsigned(sample->GetSize()) / frameBytes : 0;
  const unsigned expected = unsigned(m_cadence[m_cadencePosition]);
  unsigned n = 0;
  bool silence = signal == HANC_INPUT_NO_SIGNAL;
  if (!silence) {
    device->system_buffer_read_ex(m_read, kReadBytes, nullptr, unsigned(id & 0xFFF) | 0x1000u | 0x40000u, 0);
    const unsigned decoderChannels = unsigned(s->decoderChannels());
    const unsigned maxFrames = std::min(kMaxFrames, unsigned(sample->GetSize()) / (2 * decoderChannels));
    const int decoded = tfDecodeEmbeddedAudio(reinterpret_cast<const uint32_t*>(m_read), kReadBytes / 4,
                                              reinterpret_cast<int16_t*>(data), maxFrames, s->m_mask.load());
    n = unsigned(decoded) / decoderChannels;
    // Too few samples for the frame: silence of the frame's length keeps
    // the time line whole.
    if ((expected == 1920 && n < 1919) || (expected < 1920 && n < 1601)) silence = true;
  }
  if (silence) {
    n = std::min(expected, room);
    std::memset(data, 0, size_t(n) * frameBytes);
  }
  n = std::min(n, room);
  ULONGLONG previous = 0;
  {
    CAutoLock counting(&s->m_filterLock);
    previous = s->m_samplesDelivered;
    s->m_samplesDelivered += n;
  }
  m_cadencePosition = (m_cadencePosition + 1) % 5;
  // Each buffer takes only what remains of the limit, so that a limited
  // capture delivers exactly its samples.
  if (limit != 0 && ULONGLONG(n) > limit - m_limitDelivered) n = unsigned(limit - m_limitDelivered);
  m_limitDelivered += n;
  REFERENCE_TIME start = REFERENCE_TIME(previous * 10000 / 48) + kFirstTime;
  REFERENCE_TIME stop = REFERENCE_TIME((previous + n) * 10000 / 48) + kFirstTime;
  sample->SetTime(&start, &stop);
  LONGLONG mediaStart = LONGLONG(previous), mediaStop = LONGLONG(previous + n);
  sample->SetMediaTime(&mediaStart, &mediaStop);
  ++m_delivered;
  sample->SetSyncPoint(TRUE);
  sample->SetActualDataLength(long(frameBytes * n));
  return S_OK;
}
