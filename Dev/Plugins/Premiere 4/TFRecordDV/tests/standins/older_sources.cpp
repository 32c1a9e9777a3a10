// Stand-ins for the older filter set the DV record module drives: a video
// source of RGB32 frames (the test picture with its frame number stamped)
// and a 48 kHz stereo audio source, under that set's two class ids, with
// its control interfaces. The video source honours the card claim as the
// system's own video source does. Test support, registered by the tests.
//
// Switches for tests, read when a filter is made: TARN_STANDIN_CARDS (the
// number of cards, 1 by default) and TARN_STANDIN_DROP_AT (the video frame
// at which a drop is reported to the drop sink).
#include <TFFilterInterfaces.h>
#include <streams.h>
#include <tarn/ds_test_sources.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr CLSID CLSID_OlderVideoSource = TARN_GUID("A7014578-7DBE-41EC-8DC3-CD8519525E5D");
constexpr CLSID CLSID_OlderAudioSource = TARN_GUID("DE7D5569-F9DD-4A74-A15A-1C656CA9EE0D");

int envInt(const char* name, int fallback) {
  char text[32] = {};
  if (GetEnvironmentVariableA(name, text, sizeof text) == 0) return fallback;
  return std::atoi(text);
}

// The claim of the DV record module: while "PPRO2 Lock" is set, only the
// thread whose id "PPRO2 DV" holds may make a video source.
bool claimAllows() {
  HANDLE lock = OpenEventA(SYNCHRONIZE, FALSE, "PPRO2 Lock");
  if (lock == nullptr) return true;
  const bool set = WaitForSingleObject(lock, 0) == WAIT_OBJECT_0;
  CloseHandle(lock);
  if (!set) return true;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "PPRO2 DV");
  if (mapping == nullptr) return false;
  bool mine = false;
  if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4)) {
    DWORD id = 0;
    memcpy(&id, view, 4);
    mine = id == GetCurrentThreadId();
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return mine;
}

// The control every source answers: card choice and the drop sink.
class SourceControls : public TFDispatchNotImpl<ITFFilterControl>, public TFDispatchNotImpl<ITFDropControl> {
 public:
  STDMETHODIMP GetUseAVSync(BOOL* on) override {
    if (on) *on = m_avSync;
    return S_OK;
  }
  STDMETHODIMP SetUseAVSync(BOOL on) override {
    m_avSync = on;
    return S_OK;
  }
  STDMETHODIMP SetDevice(int card) override {
    if (card < 1 || card > m_cards) return E_INVALIDARG;
    m_card = card;
    return S_OK;
  }
  STDMETHODIMP GetDevice(int* card, int* cards) override {
    if (card) *card = m_card;
    if (cards) *cards = m_cards;
    return S_OK;
  }
  STDMETHODIMP SaveSettings(int) override { return S_OK; }
  STDMETHODIMP LoadSettings(int) override { return S_OK; }
  STDMETHODIMP GetAutoSetting(int* value) override {
    if (value) *value = m_auto;
    return S_OK;
  }
  STDMETHODIMP SetAutoSetting(int value) override {
    m_auto = value;
    return S_OK;
  }
  STDMETHODIMP SetDropFrameEvent(ITFDropFrameEvent* sink) override {
    if (sink) sink->AddRef();
    if (ITFDropFrameEvent* old = m_sink.exchange(sink)) old->Release();
    return S_OK;
  }
  void reportDrop() {
    if (ITFDropFrameEvent* sink = m_sink.load()) sink->OnFrameDropped();
  }
  ~SourceControls() {
    if (ITFDropFrameEvent* old = m_sink.exchange(nullptr)) old->Release();
  }

 protected:
  int m_cards = envInt("TARN_STANDIN_CARDS", 1);
  int m_card = 1;
  BOOL m_avSync = FALSE;
  int m_auto = 0;
  std::atomic<ITFDropFrameEvent*> m_sink{nullptr};
};

class VideoStream;

class VideoSource : public CSource, public SourceControls, public TFDispatchNotImpl<ITFVideoSourceControl> {
 public:
  VideoSource(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
    if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
    if (riid == IID_ITFVideoSourceControl) return GetInterface(static_cast<ITFVideoSourceControl*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

  STDMETHODIMP GetVideoMode(int* mode) override {
    if (mode) *mode = m_mode;
    return S_OK;
  }
  STDMETHODIMP SetVideoMode(int mode) override {
    if (mode != 0 && mode != 1) return E_INVALIDARG;
    m_mode = mode;
    return S_OK;
  }
  STDMETHODIMP GetPlayThrough(BOOL* on) override {
    if (on) *on = m_playThrough;
    return S_OK;
  }
  STDMETHODIMP SetPlayThrough(BOOL on) override {
    m_playThrough = on;
    return S_OK;
  }
  STDMETHODIMP SetGenerateRGB(BOOL on) override {
    m_rgb = on;
    return S_OK;
  }
  STDMETHODIMP GetGenerateRGB(BOOL* supported, BOOL* on) override {
    if (supported) *supported = TRUE;
    if (on) *on = m_rgb;
    return S_OK;
  }
  STDMETHODIMP SetCaptureRect(const RECT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCaptureRect(RECT*, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDurationLimit(ULONGLONG frames, ULONGLONG* samples) override {
    m_limit = frames;
    if (samples) *samples = m_mode == 0 ? frames * 1920 : frames * 48000 * 1001 / 30000;
    return S_OK;
  }
  STDMETHODIMP GetDurationLimit(ULONGLONG* frames) override {
    if (frames) *frames = m_limit;
    return S_OK;
  }
  STDMETHODIMP SetReservedFlag(BOOL) override { return S_OK; }
  STDMETHODIMP SetVBICapture(BOOL) override { return S_OK; }
  STDMETHODIMP GetVBICapture(BOOL* supported, BOOL* on) override {
    if (supported) *supported = FALSE;
    if (on) *on = FALSE;
    return S_OK;
  }
  STDMETHODIMP GetSyncEmbAudio(BOOL* on) override {
    if (on) *on = FALSE;
    return S_OK;
  }
  STDMETHODIMP SetSyncEmbAudio(BOOL) override { return S_OK; }
  STDMETHODIMP GetCaptureVBI(BOOL* on) override {
    if (on) *on = FALSE;
    return S_OK;
  }
  STDMETHODIMP SetCaptureVBI(BOOL) override { return S_OK; }

  static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
    if (!claimAllows()) {
      *phr = E_FAIL;
      return nullptr;
    }
    return new VideoSource(outer, phr);
  }

  std::atomic<int> m_mode{1};
  std::atomic<ULONGLONG> m_limit{0};
  BOOL m_playThrough = FALSE;
  BOOL m_rgb = TRUE;
  int m_dropAt = envInt("TARN_STANDIN_DROP_AT", -1);
};

class VideoStream : public CSourceStream {
 public:
  VideoStream(HRESULT* phr, VideoSource* filter)
      : CSourceStream(TEXT("Video stream"), phr, filter, u"Capture"), m_source(filter) {}

  int height() const { return m_source->m_mode == 0 ? 576 : 480; }
  REFERENCE_TIME period() const { return m_source->m_mode == 0 ? 400000 : 333667; }

  HRESULT GetMediaType(CMediaType* mt) override {
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_RGB32);
    mt->SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    memset(vih, 0, sizeof *vih);
    vih->AvgTimePerFrame = period();
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = 720;
    vih->bmiHeader.biHeight = height();
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 32;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = DWORD(720 * 4 * height());
    mt->SetSampleSize(vih->bmiHeader.biSizeImage);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    const LONG bytes = 720 * 4 * height();
    ALLOCATOR_PROPERTIES want{request->cBuffers > 4 ? request->cBuffers : 4, bytes, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= bytes ? S_OK : E_FAIL;
  }
  HRESULT Active() override {
    m_frame = 0;
    m_runLimit = m_source->m_limit;
    return CSourceStream::Active();
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    if (m_runLimit && ULONGLONG(m_frame) >= m_runLimit) return S_FALSE;
    // A live source: one frame a frame time.
    if (m_frame > 0) Sleep(DWORD(period() / 10000));
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    tarn::ds::test_media::DrawRgb32(uint64_t(m_frame), 720, height(), data);
    sample->SetActualDataLength(720 * 4 * height());
    REFERENCE_TIME start = m_frame * period(), stop = start + period();
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    if (m_frame == m_source->m_dropAt) m_source->reportDrop();
    ++m_frame;
    return S_OK;
  }

 private:
  VideoSource* m_source;
  LONGLONG m_frame = 0;
  ULONGLONG m_runLimit = 0;
};

VideoSource::VideoSource(LPUNKNOWN outer, HRESULT* phr)
    : CSource(TEXT("Tarn Video Source"), outer, CLSID_OlderVideoSource, phr) {
  new VideoStream(phr, this);
}

class AudioSource : public CSource, public SourceControls, public TFDispatchNotImpl<ITFAudioSourceControl> {
 public:
  AudioSource(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
    if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
    if (riid == IID_ITFAudioSourceControl) return GetInterface(static_cast<ITFAudioSourceControl*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
  STDMETHODIMP GetPlayThrough(BOOL* on) override {
    if (on) *on = m_playThrough;
    return S_OK;
  }
  STDMETHODIMP SetPlayThrough(BOOL on) override {
    m_playThrough = on;
    return S_OK;
  }
  STDMETHODIMP SetChannelPairs(int) override { return S_OK; }
  STDMETHODIMP GetChannelPairs(int* pairs, int* maxPairs) override {
    if (pairs) *pairs = 1;
    if (maxPairs) *maxPairs = 1;
    return S_OK;
  }
  STDMETHODIMP SetDurationLimit(ULONGLONG samples) override {
    m_limit = samples;
    return S_OK;
  }
  STDMETHODIMP GetDurationLimit(ULONGLONG* samples) override {
    if (samples) *samples = m_limit;
    return S_OK;
  }
  STDMETHODIMP GetInputSource(int* source) override {
    if (source) *source = 0;
    return S_OK;
  }
  STDMETHODIMP SetInputSource(int) override { return S_OK; }

  static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new AudioSource(outer, phr); }

  std::atomic<ULONGLONG> m_limit{0};
  BOOL m_playThrough = FALSE;
};

class AudioStream : public CSourceStream {
 public:
  AudioStream(HRESULT* phr, AudioSource* filter)
      : CSourceStream(TEXT("Audio stream"), phr, filter, u"Audio"), m_source(filter) {}
  HRESULT GetMediaType(CMediaType* mt) override {
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_PCM);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    if (!wf) return E_OUTOFMEMORY;
    *wf = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    mt->SetSampleSize(4);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    ALLOCATOR_PROPERTIES want{4, kBlock * 4, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
  }
  HRESULT Active() override {
    m_at = 0;
    m_runLimit = m_source->m_limit;
    return CSourceStream::Active();
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    LONGLONG n = kBlock;
    if (m_runLimit) {
      if (ULONGLONG(m_at) >= m_runLimit) return S_FALSE;
      n = std::min<LONGLONG>(n, LONGLONG(m_runLimit) - m_at);
    }
    if (m_at > 0) Sleep(10);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    auto* out = reinterpret_cast<int16_t*>(data);
    for (LONGLONG i = 0; i < n; ++i) {
      out[2 * i] = tarn::ds::test_media::ToneSample(m_at + i, 0);
      out[2 * i + 1] = tarn::ds::test_media::ToneSample(m_at + i, 1);
    }
    sample->SetActualDataLength(long(n * 4));
    REFERENCE_TIME start = m_at * UNITS / 48000, stop = (m_at + n) * UNITS / 48000;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    m_at += n;
    return S_OK;
  }

 private:
  static constexpr LONG kBlock = 480;  // 10 ms
  AudioSource* m_source;
  LONGLONG m_at = 0;
  ULONGLONG m_runLimit = 0;
};

AudioSource::AudioSource(LPUNKNOWN outer, HRESULT* phr)
    : CSource(TEXT("Tarn Audio Source"), outer, CLSID_OlderAudioSource, phr) {
  new AudioStream(phr, this);
}

const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kVideoPins[] = {{const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(u"Capture")), FALSE, TRUE,
                                       FALSE, FALSE, &CLSID_NULL, nullptr, 1, kVideoTypes}};
const AMOVIESETUP_PIN kAudioPins[] = {{const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(u"Audio")), FALSE, TRUE,
                                       FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAudioTypes}};
const AMOVIESETUP_FILTER kVideoSetup = {&CLSID_OlderVideoSource,
                                        reinterpret_cast<const WCHAR*>(u"Tarn Video Source"), MERIT_DO_NOT_USE, 1,
                                        kVideoPins};
const AMOVIESETUP_FILTER kAudioSetup = {&CLSID_OlderAudioSource,
                                        reinterpret_cast<const WCHAR*>(u"Tarn Audio Source"), MERIT_DO_NOT_USE, 1,
                                        kAudioPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {reinterpret_cast<const WCHAR*>(u"Tarn Video Source"), &CLSID_OlderVideoSource, VideoSource::CreateInstance,
     nullptr, &kVideoSetup},
    {reinterpret_cast<const WCHAR*>(u"Tarn Audio Source"), &CLSID_OlderAudioSource, AudioSource::CreateInstance,
     nullptr, &kAudioSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
