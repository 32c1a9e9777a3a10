// The layer's test sources, for tests and benchmarks only (not in the
// shipped module): a live push source of stamped frames and a PCM source.
// A program that links them (the object library DirectShowTestSources) has
// their classes registered with the COM layer while it runs.
#include <tarn/clock.h>
#include <tarn/ds_test_sources.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "layer_classes.h"

namespace {

// --- Live push source ----------------------------------------------------------

// Frames of the pin's format, each stamped with its number in its first
// eight bytes (little endian), with times n and n + 1 frame periods and
// media times n and n + 1. With a graph clock a frame goes out when the
// stream time reaches its start; without one as fast as it is taken.
class PushStream : public CSourceStream, public IAMStreamConfig, public ITestSourceLimit {
 public:
  PushStream(HRESULT* phr, CSource* filter) : CSourceStream(TEXT("Push stream"), phr, filter, u"Capture") {
    // Both events are auto-reset (second argument FALSE) and start unsignalled. A signal stays set
    // until one wait takes it, so a SetEvent that lands between a check of the state and the wait
    // that follows is not lost.
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_due = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A default format, so that GetMediaType and GetFormat have something to hand out before any
    // call to SetFormat: 720 x 576 UYVY at 25 frames a second, that is 720 * 2 * 576 = 829440
    // bytes a frame and a period of 400000 units of 100 ns.
    SetFormat(MEDIASUBTYPE_UYVY, 720, 576, UNITS / 25);
  }
  ~PushStream() override {
    CloseHandle(m_wake);
    CloseHandle(m_due);
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (riid == IID_ITestSourceLimit) return GetInterface(static_cast<ITestSourceLimit*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }

  // The limit counts video frames, and 0 means no limit. It is copied into m_runLimit by Active,
  // so a change made while the stream is active counts from the next activation.
  STDMETHODIMP SetFrameLimit(LONGLONG frames) override {
    if (frames < 0) return E_INVALIDARG;
    m_limit = frames;
    return S_OK;
  }

  // Bytes in one line, padding included. V210 rounds the width up to whole groups of 48 pixels at
  // 128 bytes each: 96 pixels give 143 / 48 = 2 groups, 256 bytes, and 720 give 15 groups, 1920
  // bytes. RGB24 rounds up to a multiple of four: 5 pixels are 15 bytes, padded to 16. Any subtype
  // not named counts as two bytes a pixel.
  static LONG LineBytes(const GUID& sub, LONG width) {
    if (sub == MEDIASUBTYPE_V210) return ((width + 47) / 48) * 128;
    if (sub == MEDIASUBTYPE_RGB24) return ((width * 3) + 3) & ~3;
    if (sub == MEDIASUBTYPE_RGB32 || sub == MEDIASUBTYPE_ARGB32) return width * 4;
    return width * 2;
  }

  // Builds the whole media type first and takes the lock only to store it, so a failure leaves the
  // old format untouched. A negative height, which marks a top-down bitmap, is refused like zero.
  // The cap of 8192 also keeps the size within a LONG: 8192 * 4 * 8192 = 268435456.
  HRESULT SetFormat(const GUID& sub, LONG width, LONG height, REFERENCE_TIME period) {
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || period <= 0) return E_INVALIDARG;
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof *vih);
    vih->AvgTimePerFrame = period;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    // The subtype GUIDs made from a FOURCC carry that code in Data1, so it can serve as the
    // compression code. RGB32 and RGB24 are set to BI_RGB further down.
    vih->bmiHeader.biCompression = sub.Data1;
    vih->bmiHeader.biBitCount = sub == MEDIASUBTYPE_V210                                  ? 20
                                : sub == MEDIASUBTYPE_RGB32 || sub == MEDIASUBTYPE_ARGB32 ? 32
                                : sub == MEDIASUBTYPE_RGB24                               ? 24
                                                                                          : 16;
    if (sub == MEDIASUBTYPE_RGB32 || sub == MEDIASUBTYPE_RGB24) vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = DWORD(LineBytes(sub, width) * height);
    mt.SetSampleSize(vih->bmiHeader.biSizeImage);
    CAutoLock lock(m_pFilter->pStateLock());
    // The format is fixed for as long as the pin is connected. The worker depends on this:
    // FillBuffer reads m_frameBytes, m_period and the dimensions without the filter's lock.
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    m_format = mt;
    m_period = period;
    m_frameBytes = LONG(vih->bmiHeader.biSizeImage);
    m_drawn = sub == MEDIASUBTYPE_RGB32;
    // An empty picture makes FillBuffer draw a new one at the new size; a picture left from the
    // old format would have the wrong number of bytes for the copy.
    m_picture.clear();
    m_width = width;
    m_height = height;
    return S_OK;
  }

  HRESULT GetMediaType(CMediaType* mt) override {
    CAutoLock lock(m_pFilter->pStateLock());
    *mt = m_format;
    return S_OK;
  }
  // Asks for four buffers or more if the request says so, with an alignment of at least 1. The
  // allocator may settle on other values than those asked for, so the size it really gives is
  // checked: a buffer must hold a whole frame.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    ALLOCATOR_PROPERTIES want{request->cBuffers > 4 ? request->cBuffers : 4, m_frameBytes,
                              request->cbAlign > 0 ? request->cbAlign : 1, request->cbPrefix},
        got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= m_frameBytes ? S_OK : E_FAIL;
  }

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override {
    if (!pmt) return E_POINTER;
    // The length of the format block is checked before the block is read as a VIDEOINFOHEADER.
    if (pmt->majortype != MEDIATYPE_Video || pmt->formattype != FORMAT_VideoInfo || !pmt->pbFormat ||
        pmt->cbFormat < sizeof(VIDEOINFOHEADER)) {
      return VFW_E_INVALIDMEDIATYPE;
    }
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat);
    // Subtype, width, height and frame period are all that is taken over; sizes, bit count and
    // compression are worked out again. A caller may therefore edit the result of GetFormat and
    // pass it back with an outdated biSizeImage.
    return SetFormat(pmt->subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame);
  }
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override {
    if (!ppmt) return E_POINTER;
    // The copy is made under the lock that SetFormat stores under, so it can't mix two formats.
    // The caller owns the copy and frees it with DeleteMediaType.
    CAutoLock lock(m_pFilter->pStateLock());
    *ppmt = CreateMediaType(&m_format);
    return *ppmt ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = 1;
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
  }
  // The one capability is the current format itself, with minimum and maximum equal, so a caller
  // learns what is set and not the range SetFormat would take. The caps buffer must have room for
  // the size GetNumberOfCapabilities reports.
  STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** ppmt, BYTE* caps) override {
    if (!ppmt || !caps) return E_POINTER;
    if (index != 0) return S_FALSE;
    HRESULT hr = GetFormat(ppmt);
    if (FAILED(hr)) return hr;
    auto* c = reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps);
    std::memset(c, 0, sizeof *c);
    c->guid = FORMAT_VideoInfo;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>((*ppmt)->pbFormat);
    c->InputSize = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
    c->MinOutputSize = c->MaxOutputSize = c->InputSize;
    c->MinFrameInterval = c->MaxFrameInterval = vih->AvgTimePerFrame;
    return S_OK;
  }

  // Called with the filter's lock held: the worker takes the clock and the
  // start from here, never from the filter (whose lock a stopping filter
  // holds while it waits for the worker).
  HRESULT Run(REFERENCE_TIME start) override {
    {
      CAutoLock hold(&m_cSharedState);
      // GetSyncSource hands over a counted reference, so the one held from an earlier run is given
      // up first. m_clock stays null when the filter has no clock, and WaitForFrame then lets
      // frames go without waiting.
      if (m_clock) m_clock->Release();
      m_clock = nullptr;
      m_pFilter->GetSyncSource(&m_clock);
      m_runStart = start;
    }
    // Set after the clock and the start time are in place: a worker that sees m_started true must
    // not find the values of the run before.
    m_started = true;
    SetEvent(m_wake);
    return CBaseOutputPin::Run(start);
  }
  HRESULT Inactive() override {
    m_started = false;
    HRESULT hr = CSourceStream::Inactive();
    // Taken only after the base class has stopped the worker. WaitForFrame locks m_cSharedState
    // too, so holding it across CSourceStream::Inactive could leave both threads waiting for each
    // other.
    CAutoLock hold(&m_cSharedState);
    if (m_clock) m_clock->Release();
    m_clock = nullptr;
    return hr;
  }
  HRESULT OnThreadStartPlay() override { return S_OK; }
  void Kick() { SetEvent(m_wake); }
  // The counters are reset before the base call, because that call starts the worker, which reads
  // them without a lock. Each activation therefore begins again at frame 0.
  HRESULT Active() override {
    m_frame = 0;
    m_ended = false;
    m_runLimit = m_limit;
    return CSourceStream::Active();
  }

  // Fills the sample for frame m_frame and moves on to the next. Frame 12 at the default period
  // gets the times 4800000 to 5200000 and the media times 12 to 13. Formats other than RGB32 have
  // just the eight stamp bytes written.
  HRESULT FillBuffer(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    LONG length = m_frameBytes < sample->GetSize() ? m_frameBytes : sample->GetSize();
    uint64_t n = uint64_t(m_frame);
    // RGB32 frames carry a picture with the number stamped in it.
    if (m_drawn && length >= LONG(m_width) * m_height * 4) {
      // Drawn once per format and then copied into each sample, since drawing it anew for every
      // frame would cost far more than the copy.
      if (m_picture.empty()) {
        m_picture.resize(size_t(m_width) * size_t(m_height) * 4);
        tarn::ds::test_media::DrawRgb32(0, m_width, m_height, m_picture.data());
      }
      std::memcpy(data, m_picture.data(), m_picture.size());
      tarn::ds::test_media::StampRgb32(n, m_width, m_height, data);
    }
    // Done after the picture, so that the number is in the first eight bytes of an RGB32 frame as
    // well.
    if (length >= 8) std::memcpy(data, &n, 8);
    sample->SetActualDataLength(length);
    REFERENCE_TIME start = m_frame * m_period, stop = start + m_period;
    sample->SetTime(&start, &stop);
    LONGLONG media_start = m_frame, media_stop = m_frame + 1;
    sample->SetMediaTime(&media_start, &media_stop);
    sample->SetSyncPoint(TRUE);
    // Only the first frame after an activation is marked as a break in the stream.
    sample->SetDiscontinuity(m_frame == 0);
    ++m_frame;
    return S_OK;
  }

 protected:
  // Waits until the next frame is due; false when a command came first.
  bool WaitForFrame() {
    for (;;) {
      HANDLE request = GetRequestHandle();
      // A pending command goes before a due frame. The zero wait leaves the request in place, and
      // DoBufferProcessingLoop picks it up with CheckRequest.
      if (WaitForSingleObject(request, 0) == WAIT_OBJECT_0) return false;
      if (m_pFilter->IsStopped()) return false;
      FILTER_STATE state;
      // The return code is of no use here: PushSource::GetState answers VFW_S_CANT_CUE while
      // paused, but still fills in the state.
      m_pFilter->GetState(0, &state);
      IReferenceClock* clock = nullptr;
      REFERENCE_TIME base = 0;
      {
        CAutoLock hold(&m_cSharedState);
        clock = m_clock;
        // The worker holds its own reference while it waits, since Run may replace and release
        // m_clock in the meantime.
        if (clock) clock->AddRef();
        base = m_runStart;
      }
      if (state == State_Running && m_started && !clock) return true;
      if (state != State_Running || !m_started) {
        if (clock) clock->Release();
        // Nothing goes out while paused. The wait ends with a command, or with m_wake, which is
        // set by the pin's Run and again by Kick; an extra wake-up just costs one more turn of the
        // loop.
        HANDLE waits[2] = {request, m_wake};
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        continue;
      }
      DWORD_PTR cookie = 0;
      ResetEvent(m_due);  // an advise that fired after its wait ended is not this frame's
      // The frame is due at base plus its stream time: with a base of 50000000, frame 3 at 400000
      // a frame is due at 51200000. If the clock refuses the request, the frame goes out at once.
      HRESULT hr = clock->AdviseTime(base, m_frame * m_period, reinterpret_cast<HEVENT>(m_due), &cookie);
      if (FAILED(hr)) {
        clock->Release();
        return true;
      }
      // The lowest signalled index is returned, so a frame that is due wins over a command
      // arriving at the same moment. m_wake means that a new run may have begun, so the loop reads
      // clock and base again.
      HANDLE waits[3] = {m_due, request, m_wake};
      DWORD woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      // After a command or a wake-up the request may still be pending and would signal m_due
      // later, so it is withdrawn however the wait ended.
      clock->Unadvise(cookie);
      clock->Release();
      if (woke == WAIT_OBJECT_0) return true;
    }
  }

  HRESULT DoBufferProcessingLoop() override {
    for (;;) {
      Command com;
      if (CheckRequest(&com)) {
        if (com == CMD_RUN || com == CMD_PAUSE) {
          Reply(S_OK);
          continue;
        }
        // The command is left unanswered on purpose: the base class's thread procedure takes it up
        // next and replies to it.
        return S_OK;
      }
      // After the end of the stream the thread stays and sleeps until a command comes, so that end
      // of stream is sent once per activation.
      if (m_ended) {
        WaitForSingleObject(GetRequestHandle(), INFINITE);
        continue;
      }
      // With a limit of 12, frames 0 to 11 are sent and end of stream follows at once, without
      // waiting for the time frame 12 would have had.
      if (m_runLimit && m_frame >= m_runLimit) {
        m_ended = true;
        DeliverEndOfStream();
        continue;
      }
      if (!WaitForFrame()) continue;
      IMediaSample* sample = nullptr;
      if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
        // No buffer means that the allocator is shutting down or delivery has failed. Blocking
        // until a command comes avoids a busy loop; the command isn't consumed, so CheckRequest
        // sees it on the next turn.
        CAMThread::GetRequest();
        continue;
      }
      FillBuffer(sample);
      HRESULT hr = Deliver(sample);
      sample->Release();
      // S_FALSE from downstream is not a failure, so the frames keep coming after it.
      if (FAILED(hr)) CAMThread::GetRequest();
    }
  }

 private:
  CMediaType m_format;
  REFERENCE_TIME m_period = UNITS / 25;
  LONG m_frameBytes = 0;
  LONGLONG m_frame = 0;
  // Atomic because SetFrameLimit writes it without a lock.
  std::atomic<LONGLONG> m_limit{0};
  LONGLONG m_runLimit = 0;
  bool m_ended = false;
  bool m_drawn = false;
  std::vector<uint8_t> m_picture;  // the RGB32 picture the stamps go on
  LONG m_width = 0, m_height = 0;
  std::atomic<bool> m_started{false};
  // m_clock and m_runStart are guarded by m_cSharedState, not by the filter's lock.
  IReferenceClock* m_clock = nullptr;  // the graph clock of this run
  REFERENCE_TIME m_runStart = 0;
  HANDLE m_wake;
  HANDLE m_due;
};

class PushSource : public CSource {
 public:
  PushSource(LPUNKNOWN outer, HRESULT* phr) : CSource(TEXT("Push source"), outer, CLSID_TestPushSource, phr) {
    // The pin adds itself to the filter in its base constructor, and CSource deletes its pins;
    // m_stream is a plain pointer for Kick and owns nothing.
    m_stream = new PushStream(phr, this);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
  // A live source has nothing to show while paused.
  STDMETHODIMP GetState(DWORD ms, FILTER_STATE* state) override {
    HRESULT hr = CSource::GetState(ms, state);
    if (SUCCEEDED(hr) && *state == State_Paused) return VFW_S_CANT_CUE;
    return hr;
  }
  STDMETHODIMP Pause() override {
    HRESULT hr = CSource::Pause();
    // VFW_S_CANT_CUE is a success code: the pause has worked, but no sample will arrive, so the
    // graph need not wait for one.
    return SUCCEEDED(hr) ? VFW_S_CANT_CUE : hr;
  }
  // The worker looks again once the filter's state says running.
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    HRESULT hr = CSource::Run(start);
    // The pin's own Run sets m_wake while the filter may not yet report State_Running. A worker
    // woken then goes back to sleep, and without this second signal it would stay there.
    m_stream->Kick();
    return hr;
  }

 private:
  PushStream* m_stream;
};

// --- PCM source ------------------------------------------------------------------

// 16-bit stereo PCM at 48 kHz in blocks of 10 ms, sample frame i as
// test_media::ToneSample gives it, each block with its times; as fast as it
// is taken.
class ToneStream : public CSourceStream, public ITestSourceLimit {
 public:
  ToneStream(HRESULT* phr, CSource* filter) : CSourceStream(TEXT("Tone stream"), phr, filter, u"Audio") {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITestSourceLimit) return GetInterface(static_cast<ITestSourceLimit*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }
  // Here the limit counts sample frames, not blocks; 0 again means no limit.
  STDMETHODIMP SetFrameLimit(LONGLONG frames) override {
    if (frames < 0) return E_INVALIDARG;
    m_limit = frames;
    return S_OK;
  }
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
    // Four buffers of one block each: 480 * 4 = 1920 bytes.
    ALLOCATOR_PROPERTIES want{4, kBlock * 4, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
  }
  HRESULT Active() override {
    m_at = 0;
    m_runLimit = m_limit;
    return CSourceStream::Active();
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    LONGLONG n = kBlock;
    if (m_runLimit) {
      // S_FALSE tells the loop of CSourceStream to send end of stream. With a limit of 1000 the
      // blocks hold 480, 480 and 40 sample frames, and the fourth call ends the stream.
      if (m_at >= m_runLimit) return S_FALSE;
      n = std::min<LONGLONG>(n, m_runLimit - m_at);
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    auto* out = reinterpret_cast<int16_t*>(data);
    for (LONGLONG i = 0; i < n; ++i) {
      out[2 * i] = tarn::ds::test_media::ToneSample(m_at + i, 0);
      out[2 * i + 1] = tarn::ds::test_media::ToneSample(m_at + i, 1);
    }
    sample->SetActualDataLength(long(n * 4));
    // Both times are worked out from the running position and not by adding up block lengths, so
    // rounding does not build up and each block starts exactly where the last one stopped. At
    // sample frame 1000 the time is 208333.
    REFERENCE_TIME start = m_at * UNITS / 48000, stop = (m_at + n) * UNITS / 48000;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    m_at += n;
    return S_OK;
  }

 private:
  static constexpr LONG kBlock = 480;
  std::atomic<LONGLONG> m_limit{0};
  LONGLONG m_runLimit = 0;
  LONGLONG m_at = 0;
};

class ToneSource : public CSource {
 public:
  ToneSource(LPUNKNOWN outer, HRESULT* phr) : CSource(TEXT("Tone source"), outer, CLSID_TestToneSource, phr) {
    // The pointer need not be kept: the pin has added itself to the filter, which deletes it.
    new ToneStream(phr, this);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
};

CUnknown* CALLBACK CreatePushSource(LPUNKNOWN outer, HRESULT* phr) { return new PushSource(outer, phr); }
CUnknown* CALLBACK CreateToneSource(LPUNKNOWN outer, HRESULT* phr) { return new ToneSource(outer, phr); }

// One static object of this type registers the classes during static initialisation and revokes
// them at exit, so a program has nothing to call.
struct Registration {
  Registration() {
    for (TestClass& c : classes) {
      // The COM layer gets the address of a factory inside the classes array, so the entries must
      // stay where they are while registered. If registration fails the cookie stays 0 and the
      // destructor skips that entry.
      CoRegisterClassObject(*c.clsid, &c.factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c.cookie);
    }
  }
  ~Registration() {
    for (TestClass& c : classes) {
      if (c.cookie) CoRevokeClassObject(c.cookie);
    }
  }
  struct TestClass {
    const CLSID* clsid;
    LayerClassFactory factory;
    DWORD cookie;
  };
  TestClass classes[2] = {
      {&CLSID_TestPushSource, LayerClassFactory(CreatePushSource), 0},
      {&CLSID_TestToneSource, LayerClassFactory(CreateToneSource), 0},
  };
};
Registration registration;

}  // namespace
