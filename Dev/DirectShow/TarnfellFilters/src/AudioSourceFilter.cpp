/*
 * Carries the negotiation, state changes, property pages and stored settings that the audio
 * sources have in common. The filter holds the channel mask and the counts derived from it; the
 * pin reads those counts when it offers a type, checks one and sizes its buffers, so the mask has
 * to be settled before the pin connects. Run and Pause command the pin's worker thread in addition
 * to the base class state change, and a pause from running is wrapped in a flush. Settings live
 * under HKEY_CURRENT_USER in a key chosen by card and channel.
 */
#include "AudioSourceFilter.h"

#include <mmreg.h>

#include <cstring>

#include "AudioChannels.h"
#include "LibraryState.h"

namespace {

const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

}  // namespace

// --- the filter ------------------------------------------------------------------

TFAudioSourceFilter::TFAudioSourceFilter(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, REFCLSID clsid,
                                         const char* settingsWords, TFFamily pages)
    : CSource(name, outer, clsid, phr),
      TFFilterMix(name, g_tfLibrary.factory),
      m_settingsWords(settingsWords),
      m_pageFamily(pages) {}

TFAudioSourceFilter::~TFAudioSourceFilter() {
  // The pin goes with CSource; its thread ended the card's capture.
  TFFilterMix::detach();
}

STDMETHODIMP TFAudioSourceFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFAudioSourceControl) return GetInterface(static_cast<ITFAudioSourceControl*>(this), ppv);
  if (riid == IID_ITFAudioSourcePropertyControl)
    return GetInterface(static_cast<ITFAudioSourcePropertyControl*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// CSource::Run gives the start time to the connected pins. The parameterless CSourceStream::Run is
// a different call: it sends the run command to the worker thread and waits for the reply. The
// thread is looked for after CSource::Run because a start from Stopped passes through Pause in
// there, where the pins are activated.
STDMETHODIMP TFAudioSourceFilter::Run(REFERENCE_TIME start) {
  CAutoLock hold(pStateLock());
  if (m_State == State_Running) return S_OK;
  HRESULT hr = CSource::Run(start);
  if (m_pin && m_pin->ThreadExists()) m_pin->CSourceStream::Run();
  return hr;
}

STDMETHODIMP TFAudioSourceFilter::Pause() {
  CAutoLock hold(pStateLock());
  if (m_State == State_Paused) return S_OK;
  const bool fromRunning = m_State == State_Running;
  if (fromRunning && m_pin) {
    // The flush begins before the thread is told to pause: a Receive blocked downstream can then
    // return, which frees the thread to answer the command that CSourceStream::Pause waits on.
    m_pin->DeliverBeginFlush();
    restartSampleCount();
  }
  HRESULT hr = CSource::Pause();
  if (fromRunning && m_pin) {
    if (m_pin->ThreadExists()) m_pin->CSourceStream::Pause();
    m_pin->waitDeliveryLoopLeft();
    // A buffer that was under way when the count was cleared counted on:
    // the next run starts from 0 again.
    restartSampleCount();
    // Ended once the delivery loop has been left, so that no sample of the old run can follow the
    // end of the flush.
    m_pin->DeliverEndFlush();
  }
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP TFAudioSourceFilter::GetState(DWORD ms, FILTER_STATE* state) {
  HRESULT hr = CSource::GetState(ms, state);
  // A paused live source delivers nothing, so this code tells the graph not to wait for a first
  // sample. The state is still filled in, and an intermediate state or a failure passes through
  // unchanged.
  if (hr == S_OK && *state == State_Paused) return VFW_S_CANT_CUE;
  return hr;
}

STDMETHODIMP TFAudioSourceFilter::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The count stays 0 until both slots are filled, so a failed allocation leaves an empty list.
  // The caller frees the array with CoTaskMemFree.
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  // Numbers other than 2 and 3 fall back to card 1, as in settingsPath, so that the page and the
  // settings key agree. The first slot keeps the null GUID when no table row matches.
  const int card = cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1;
  const char channel = channelKind == kInputChannelB ? 'B' : 'A';
  pages->pElems[0] = GUID{};
  for (const TFClassRow& row : kTFClassTable)
    if (row.page && row.family == m_pageFamily && row.card == card && row.channel == channel)
      pages->pElems[0] = row.clsid;
  pages->pElems[1] = kAboutPage;
  pages->cElems = 2;
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::GetPlayThrough(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_playThrough;
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::SetPlayThrough(BOOL on) {
  m_playThrough = on;
  return S_OK;
}

// Outside the stopped state the old limit stands and S_FALSE is returned. The unit is sample
// frames, whatever the channel count: 480000 is ten seconds at 48 kHz, and 0 means no limit.
STDMETHODIMP TFAudioSourceFilter::SetDurationLimit(ULONGLONG samples) {
  if (m_State != State_Stopped) return S_FALSE;
  if (m_pin) m_pin->setDurationLimit(samples);
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::GetDurationLimit(ULONGLONG* samples) {
  if (!samples) return E_POINTER;
  *samples = m_pin ? m_pin->durationLimit() : 0;
  return S_OK;
}

bool TFAudioSourceFilter::applyMask(uint32_t mask) {
  const int count = tfChannelCountOf(mask);
  if (count == 0) return false;
  m_mask = mask;
  m_channels = count;
  m_connectionChannels = count;
  return true;
}

STDMETHODIMP TFAudioSourceFilter::SetChannelMask(int reserved, int mask) {
  // The type and buffer size agreed with the peer follow from the channel count, so the mask must
  // not change under a connection.
  if (m_pin && m_pin->IsConnected()) return VFW_E_WRONG_STATE;
  if (reserved != 0) return E_INVALIDARG;
  // A mask without a channel would make a stream of no channels.
  if (!applyMask(uint32_t(mask))) return E_INVALIDARG;
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::GetChannelMask(int reserved, int* mask) {
  if (reserved != 0) return E_INVALIDARG;
  if (!mask) return E_POINTER;
  *mask = int(m_mask.load());
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::SetUseAVSync(BOOL on) {
  m_useAVSync = on;
  return S_OK;
}

std::string TFAudioSourceFilter::settingsPath() const {
  return tfSettingsPath(m_settingsWords,
                        cardNumber == 3   ? 3
                        : cardNumber == 2 ? 2
                                          : 1,
                        channelKind == kInputChannelB ? 'B' : 'A');
}

STDMETHODIMP TFAudioSourceFilter::SaveSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  if (key.open(settingsPath())) {
    key.writeInt("Version", 904);
    key.writeInt("PlayThrough", m_playThrough ? 1 : 0);
    saveOwnSettings(key);
  }
  return S_OK;
}

STDMETHODIMP TFAudioSourceFilter::LoadSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  HKEY found = nullptr;
  // A read-only probe, closed again at once: when the key is absent, S_FALSE is returned before
  // the card type or a setting has been touched.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, settingsPath().c_str(), 0, KEY_READ, &found) != ERROR_SUCCESS)
    return S_FALSE;
  RegCloseKey(found);
  if (device) cardType = device->has_video_cardtype(cardNumber);
  TFSettingsKey key;
  if (!key.open(settingsPath())) return S_FALSE;
  loadOwnSettings(key);
  int playThrough = 0;
  key.readInt("PlayThrough", 0, &playThrough);
  m_playThrough = playThrough != 0;
  return S_OK;
}

// --- the pin ----------------------------------------------------------------------------

TFAudioSourceStream::TFAudioSourceStream(HRESULT* phr, TFAudioSourceFilter* source)
    : TFSourceStream(TEXT("Audio PCM"), phr, source, reinterpret_cast<LPCWSTR>(u"Audio PCM")),
      m_audioSource(source) {}

STDMETHODIMP TFAudioSourceStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT TFAudioSourceStream::GetMediaType(int position, CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  const int channels = m_audioSource->channels();
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = WORD(channels);
  wave.nSamplesPerSec = 48000;
  wave.wBitsPerSample = 16;
  // A frame holds one 2-byte sample per channel: two channels give a 4-byte block and 192000 bytes
  // a second, sixteen give 32 and 1536000.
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

HRESULT TFAudioSourceStream::CheckMediaType(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Audio || *mt->Subtype() != MEDIASUBTYPE_PCM) return S_FALSE;
  if (*mt->FormatType() != FORMAT_WaveFormatEx || !mt->Format()) return S_FALSE;
  // WAVEFORMATEXTENSIBLE begins with a WAVEFORMATEX, so the copy below finds the same fields at
  // either length. The format tag is not compared, which lets the extensible form through.
  if (mt->FormatLength() != sizeof(WAVEFORMATEX) && mt->FormatLength() != sizeof(WAVEFORMATEXTENSIBLE))
    return S_FALSE;
  WAVEFORMATEX wave;
  std::memcpy(&wave, mt->Format(), sizeof wave);
  if (wave.nChannels != m_audioSource->connectionChannels() || wave.nSamplesPerSec != 48000 ||
      wave.wBitsPerSample != 16)
    return S_FALSE;
  return S_OK;
}

HRESULT TFAudioSourceStream::SetMediaType(const CMediaType* mt) {
  CAutoLock hold(m_pFilter->pStateLock());
  HRESULT hr = CSourceStream::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (!CurrentMediaType().Format()) return E_UNEXPECTED;
  return hr;
}

HRESULT TFAudioSourceStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  request->cBuffers = 8;
  // One channel takes 48000 samples of 2 bytes a second, hence 96000; a stereo connection asks for
  // 192000 bytes a buffer.
  request->cbBuffer = LONG(m_audioSource->connectionChannels()) * 96000;
  request->cbAlign = 16;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties may succeed with less than was asked, so the size is checked here. A larger
  // buffer is accepted, and m_bufferSize records the real size.
  if (actual.cbBuffer < request->cbBuffer) return E_FAIL;
  m_bufferSize = actual.cbBuffer;
  return S_OK;
}

HRESULT TFAudioSourceStream::BreakConnect() {
  m_bufferSize = 0;
  return CSourceStream::BreakConnect();
}

bool TFAudioSourceStream::atLimit() {
  CAutoLock hold(&m_fillLock);
  // The setter does not take m_fillLock, so the limit is loaded once and both comparisons use the
  // same value. The lock keeps the delivered count from being read halfway through a FillBuffer.
  const ULONGLONG limit = m_limit.load();
  return limit != 0 && m_limitDelivered >= limit;
}
