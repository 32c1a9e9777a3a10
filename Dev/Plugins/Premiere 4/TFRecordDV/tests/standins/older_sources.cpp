// Stand-ins for the older filter set the DV record module drives: a video
// source of RGB32 frames and a 48 kHz stereo audio source, under that set's
// two class ids, with its control interfaces. Both deliver the chosen card's
// SDI A input, captured through the capture engine over the device library:
// one capture a process, shared by every running source. The video source
// honours the card claim as the system's own video source does, and reports
// a frame the card skipped to the drop sink. Test support, registered by the
// tests.
//
// One switch for tests, read when a video source is made:
// TARN_STANDIN_DROP_AT (the video frame, counted from 0 among those delivered
// once the graph runs, at which a drop is reported to the drop sink as
// well). TarnStandInDescribeGraph tells a test the filters and connections
// of the graph a video source is in.
#include <Loomset3.h>
#include <TFFilterInterfaces.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <streams.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CardClaim.h"

namespace {

constexpr CLSID CLSID_OlderVideoSource = TARN_GUID("A7014578-7DBE-41EC-8DC3-CD8519525E5D");
constexpr CLSID CLSID_OlderAudioSource = TARN_GUID("DE7D5569-F9DD-4A74-A15A-1C656CA9EE0D");

constexpr int kWidth = 720;
constexpr int kSdiA = 2;                 // the engine's input channel
constexpr int kSdiASource = 202;         // the card's input routing for SDI A
constexpr int kStereo = 0x3;             // channels 1 and 2
constexpr size_t kQueuedFrames = 30;     // a reader this far behind loses the oldest
constexpr size_t kQueuedSamples = 96000; // two seconds of sound

int envInt(const char* name, int fallback) {
  char text[32] = {};
  if (GetEnvironmentVariableA(name, text, sizeof text) == 0) return fallback;
  return std::atoi(text);
}

int pictureLines(int mode) { return mode == 0 ? 576 : 480; }
REFERENCE_TIME framePeriod(int mode) { return mode == 0 ? 400000 : 333667; }

// What one running source takes from the card: pictures (bottom-up RGB32 of
// the source's size) or sound (16-bit stereo), and whether the card skipped
// a frame since the last picture taken.
struct Reader {
  explicit Reader(bool video) : video(video), ready(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Reader() { CloseHandle(ready); }
  const bool video;
  const HANDLE ready;  // set while something waits to be taken
  std::mutex lock;
  std::deque<std::vector<uint8_t>> pictures;
  std::deque<int16_t> samples;
  bool skipped = false;
};

// The process's one capture of the card's input, running while a source
// runs. The engine writes every frame it captured, in order, to the
// process's own sink through its writer (never through its preview, whose
// records the engine reuses while they are read). A frame the card skipped
// ends the engine's clip: the supervising thread reports the skip to the
// pictures' readers and starts the next clip at once.
class CardInput : public CTarnFormatAdapter {
 public:
  static CardInput& Get() {
    static CardInput* input = new CardInput;  // lives as long as the module
    return *input;
  }
  void Choose(int card, int mode) {
    std::lock_guard l(m_lock);
    if (card > 0) m_card = card;
    if (mode >= 0) m_mode = mode;
  }
  bool Join(const std::shared_ptr<Reader>& reader) {
    std::lock_guard run(m_runLock);
    {
      std::lock_guard l(m_lock);
      m_readers.push_back(reader);
      if (m_readers.size() > 1) return true;
    }
    if (StartEngine()) return true;
    std::lock_guard l(m_lock);
    m_readers.clear();
    return false;
  }
  void Leave(const std::shared_ptr<Reader>& reader) {
    std::lock_guard run(m_runLock);
    {
      std::lock_guard l(m_lock);
      m_readers.erase(std::remove(m_readers.begin(), m_readers.end(), reader), m_readers.end());
      if (!m_readers.empty()) return;
    }
    SetEvent(m_stop);
    WaitForSingleObject(m_supervisor, INFINITE);
    CloseHandle(m_supervisor);
    m_supervisor = nullptr;
    TarnCaptureStopRecord(m_engine);
    TarnCaptureStop(m_engine);
    TarnCaptureDestroy(m_engine);
    m_engine = nullptr;
  }

  // The engine's writer: one frame's picture, then its sound.
  int WriteVideoFrame(Info& info) override {
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(info);
    ToPicture(static_cast<const uint8_t*>(frame.buffer) + frame.dataOffset, &m_picture);
    std::lock_guard l(m_lock);
    for (auto& r : m_readers) {
      if (!r->video) continue;
      std::lock_guard q(r->lock);
      if (r->pictures.size() >= kQueuedFrames) r->pictures.pop_front(), r->skipped = true;
      r->pictures.push_back(m_picture);
      SetEvent(r->ready);
    }
    return 1;
  }
  int WriteAudioSamples(int, void* buffer, int, int count) override {
    const auto* sound = static_cast<const int16_t*>(buffer);
    std::lock_guard l(m_lock);
    for (auto& r : m_readers) {
      if (r->video || !sound || count <= 0) continue;
      std::lock_guard q(r->lock);
      r->samples.insert(r->samples.end(), sound, sound + size_t(count) * 2);
      while (r->samples.size() > kQueuedSamples) r->samples.pop_front();
      SetEvent(r->ready);
    }
    return 1;
  }

 private:
  CardInput() : m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  bool StartEngine() {
    int card = 1, mode = 1;
    {
      std::lock_guard l(m_lock);
      card = m_card;
      mode = m_mode;
    }
    TarnCaptureHandle engine = TarnCaptureCreate();
    if (!engine) return false;
    if (TarnCaptureConfig(engine, card, kSdiA, mode, MEM_FMT_ARGB, UPD_FMT_FRAME, kSdiASource, 8, kStereo, 0, -1,
                          nullptr) != 0 ||
        TarnCaptureStart(engine, 0) != 0) {
      TarnCaptureDestroy(engine);
      return false;
    }
    int detected = 0;
    TarnCaptureGetVideoInfo(engine, &detected, &m_cardPixels, &m_cardLines);
    m_lines = pictureLines(mode);
    m_engine = engine;
    ResetEvent(m_stop);
    if (TarnCaptureCrashRecordTFF(engine, this, 0, this, false) == 0)
      m_supervisor = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SupervisorEntry, this, 0, nullptr));
    if (!m_supervisor) {
      TarnCaptureStopRecord(engine);
      TarnCaptureStop(engine);
      TarnCaptureDestroy(engine);
      m_engine = nullptr;
      return false;
    }
    return true;
  }
  static unsigned __stdcall SupervisorEntry(void* self) {
    static_cast<CardInput*>(self)->Supervise();
    return 0;
  }
  // Starts the next clip whenever the engine ended one.
  void Supervise() {
    while (WaitForSingleObject(m_stop, 5) == WAIT_TIMEOUT) {
      CaptureInfo info{};
      TarnCaptureGetVideoCaptureInfo(m_engine, &info);
      // A clip that has finished (and whose writer is gone) is followed by
      // the next; the finished flag stays up until the new writer begins.
      if (!info.writerFinished || TarnCaptureCrashRecordTFF(m_engine, this, 0, this, false) != 0) continue;
      std::lock_guard l(m_lock);
      for (auto& r : m_readers) {
        std::lock_guard q(r->lock);
        r->skipped = true;
      }
    }
  }
  // The card's top-down 32-bit frame as a bottom-up RGB32 picture of the
  // source's size: a 486-line frame gives its lines 4 to 483.
  void ToPicture(const uint8_t* frame, std::vector<uint8_t>* picture) const {
    const size_t rowBytes = size_t(kWidth) * 4;
    picture->assign(rowBytes * size_t(m_lines), 0);
    if (m_cardPixels <= 0) return;
    const size_t cardRow = size_t(m_cardPixels) * 4;
    const int top = m_cardLines > m_lines ? std::min(4, m_cardLines - m_lines) : 0;
    const size_t copy = std::min(rowBytes, cardRow);
    for (int y = 0; y < m_lines && top + y < m_cardLines; ++y)
      std::memcpy(picture->data() + size_t(m_lines - 1 - y) * rowBytes, frame + size_t(top + y) * cardRow, copy);
  }

  std::mutex m_runLock;  // one start or stop at a time
  std::mutex m_lock;     // the choice and the readers
  int m_card = 1;
  int m_mode = 1;
  std::vector<std::shared_ptr<Reader>> m_readers;
  // Set while the engine runs (under the run lock), read by its threads.
  TarnCaptureHandle m_engine = nullptr;
  HANDLE m_supervisor = nullptr;
  const HANDLE m_stop;
  int m_cardPixels = 0, m_cardLines = 0, m_lines = 480;
  std::vector<uint8_t> m_picture;  // the writer thread's
};

// The cards the device library finds.
int cardCount() {
  CLoomset4* device = LoomsetFactory4();
  if (!device) return 0;
  int count = 0;
  device->device_enumerate(&count);
  LoomsetDestroy(device);
  return count;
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
    if (card < 1 || card > cards()) return E_INVALIDARG;
    m_card = card;
    CardInput::Get().Choose(card, -1);
    return S_OK;
  }
  STDMETHODIMP GetDevice(int* card, int* count) override {
    if (card) *card = m_card;
    if (count) *count = cards();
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
  int cards() {
    if (m_cards < 0) m_cards = cardCount();
    return m_cards;
  }
  int m_cards = -1;
  int m_card = 1;
  BOOL m_avSync = FALSE;
  int m_auto = 0;
  std::atomic<ITFDropFrameEvent*> m_sink{nullptr};
};

// A stream that delivers what its reader takes from the card until its limit
// (0: none), waiting on the reader and on the thread's requests together.
class CardStream : public CSourceStream {
 public:
  CardStream(LPCTSTR name, HRESULT* phr, CSource* filter, LPCWSTR pin, bool video)
      : CSourceStream(name, phr, filter, pin), m_video(video) {}

 protected:
  HRESULT OnThreadCreate() override {
    m_reader = std::make_shared<Reader>(m_video);
    m_done = 0;
    m_sinceRun = -1;
    m_ended = false;
    m_runLimit = Limit();
    return CardInput::Get().Join(m_reader) ? S_OK : E_FAIL;
  }
  HRESULT OnThreadDestroy() override {
    if (m_reader) CardInput::Get().Leave(m_reader);
    m_reader.reset();
    return S_OK;
  }
  virtual ULONGLONG Limit() = 0;
  // Fills the sample from the reader (its lock held); false when it has nothing.
  virtual bool Take(Reader& reader, IMediaSample* sample) = 0;

  HRESULT FillBuffer(IMediaSample*) override { return E_UNEXPECTED; }
  HRESULT DoBufferProcessingLoop() override {
    for (;;) {
      Command com;
      if (CheckRequest(&com)) {
        if (com == CMD_RUN || com == CMD_PAUSE) {
          Reply(S_OK);
          continue;
        }
        return S_OK;
      }
      if (m_ended) {
        WaitForSingleObject(GetRequestHandle(), INFINITE);
        continue;
      }
      if (m_runLimit && m_done >= m_runLimit) {
        m_ended = true;
        DeliverEndOfStream();
        continue;
      }
      HANDLE waits[2] = {GetRequestHandle(), m_reader->ready};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) continue;
      IMediaSample* sample = nullptr;
      if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
        CAMThread::GetRequest();
        continue;
      }
      bool filled = false;
      {
        std::lock_guard l(m_reader->lock);
        filled = Take(*m_reader, sample);
        if (m_reader->pictures.empty() && m_reader->samples.empty()) ResetEvent(m_reader->ready);
      }
      if (!filled) {
        sample->Release();
        continue;
      }
      HRESULT hr = Deliver(sample);
      sample->Release();
      if (FAILED(hr)) CAMThread::GetRequest();
    }
  }

  const bool m_video;
  std::shared_ptr<Reader> m_reader;
  ULONGLONG m_done = 0;  // frames, or sample frames of sound
  // Video frames delivered since the graph first ran (-1 before): paused,
  // a graph already delivers.
  LONGLONG m_sinceRun = -1;
  ULONGLONG m_runLimit = 0;
  bool m_ended = false;
};

// The graph the latest video source joined, while it is in it.
std::mutex g_graphLock;
IFilterGraph* g_graph = nullptr;

std::string nameOf(IBaseFilter* filter) {
  FILTER_INFO info{};
  if (filter == nullptr || FAILED(filter->QueryFilterInfo(&info))) return "?";
  if (info.pGraph) info.pGraph->Release();
  std::string name;
  for (const WCHAR* c = info.achName; *c; ++c) name += *c < 0x80 ? char(*c) : '?';
  return name;
}

class VideoSource : public CSource, public SourceControls, public TFDispatchNotImpl<ITFVideoSourceControl> {
 public:
  VideoSource(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
    {
      std::lock_guard<std::mutex> lock(g_graphLock);
      if (graph != nullptr)
        g_graph = graph;
      else if (g_graph == m_pGraph)
        g_graph = nullptr;
    }
    return CSource::JoinFilterGraph(graph, name);
  }
  bool running() const { return m_State == State_Running; }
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
    CardInput::Get().Choose(-1, mode);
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
    if (!tfVideoSourceClaimAllowed()) {
      *phr = E_FAIL;
      return nullptr;
    }
    return new VideoSource(outer, phr);
  }

  std::atomic<int> m_mode{1};
  std::atomic<ULONGLONG> m_limit{0};
  BOOL m_playThrough = FALSE;
  BOOL m_rgb = TRUE;
  const int m_dropAt = envInt("TARN_STANDIN_DROP_AT", -1);
};

class VideoStream : public CardStream {
 public:
  VideoStream(HRESULT* phr, VideoSource* filter)
      : CardStream(TEXT("Video stream"), phr, filter, u"Capture", true), m_source(filter) {}

  int height() const { return pictureLines(m_source->m_mode); }

  HRESULT GetMediaType(CMediaType* mt) override {
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_RGB32);
    mt->SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    memset(vih, 0, sizeof *vih);
    vih->AvgTimePerFrame = framePeriod(m_source->m_mode);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = kWidth;
    vih->bmiHeader.biHeight = height();
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 32;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = DWORD(kWidth * 4 * height());
    mt->SetSampleSize(vih->bmiHeader.biSizeImage);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    const LONG bytes = kWidth * 4 * height();
    ALLOCATOR_PROPERTIES want{request->cBuffers > 4 ? request->cBuffers : 4, bytes, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= bytes ? S_OK : E_FAIL;
  }

 protected:
  ULONGLONG Limit() override { return m_source->m_limit; }
  bool Take(Reader& reader, IMediaSample* sample) override {
    if (reader.pictures.empty()) return false;
    const std::vector<uint8_t>& picture = reader.pictures.front();
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const size_t bytes = std::min(picture.size(), size_t(sample->GetSize()));
    memcpy(data, picture.data(), bytes);
    reader.pictures.pop_front();
    sample->SetActualDataLength(long(bytes));
    const REFERENCE_TIME period = framePeriod(m_source->m_mode);
    REFERENCE_TIME start = REFERENCE_TIME(m_done) * period, stop = start + period;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    if (m_sinceRun < 0 && m_source->running()) m_sinceRun = 0;
    if (reader.skipped || (m_sinceRun >= 0 && m_sinceRun++ == m_source->m_dropAt)) m_source->reportDrop();
    reader.skipped = false;
    ++m_done;
    return true;
  }

 private:
  VideoSource* m_source;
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

class AudioStream : public CardStream {
 public:
  AudioStream(HRESULT* phr, AudioSource* filter)
      : CardStream(TEXT("Audio stream"), phr, filter, u"Audio", false), m_source(filter) {}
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

 protected:
  ULONGLONG Limit() override { return m_source->m_limit; }
  bool Take(Reader& reader, IMediaSample* sample) override {
    const size_t queued = reader.samples.size() / 2;
    if (queued == 0) return false;
    ULONGLONG n = std::min<ULONGLONG>(queued, ULONGLONG(kBlock));
    if (m_runLimit) n = std::min(n, m_runLimit - m_done);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    auto* out = reinterpret_cast<int16_t*>(data);
    std::copy_n(reader.samples.begin(), size_t(n) * 2, out);
    reader.samples.erase(reader.samples.begin(), reader.samples.begin() + ptrdiff_t(n) * 2);
    sample->SetActualDataLength(long(n * 4));
    REFERENCE_TIME start = REFERENCE_TIME(m_done) * UNITS / 48000,
                   stop = REFERENCE_TIME(m_done + n) * UNITS / 48000;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    m_done += n;
    return true;
  }

 private:
  static constexpr LONG kBlock = 4800;  // 100 ms
  AudioSource* m_source;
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

// The graph a video source is in, as text: "filters: " and the filters'
// names, then "connections: " and each connection "output's filter -> input's
// filter", each list sorted and joined by ", ". Its length, or -1 when no
// video source is in a graph; at most `size` - 1 characters are written.
STDAPI_(int) TarnStandInDescribeGraph(char* text, int size) {
  // The graph is held by a reference, not under the lock, while it is
  // walked: a filter joining it takes the graph's lock and then this one.
  IFilterGraph* graph = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_graphLock);
    graph = g_graph;
    if (graph != nullptr) graph->AddRef();
  }
  if (graph == nullptr) return -1;
  std::multiset<std::string> filters, connections;
  IEnumFilters* all = nullptr;
  if (SUCCEEDED(graph->EnumFilters(&all))) {
    IBaseFilter* filter = nullptr;
    while (all->Next(1, &filter, nullptr) == S_OK) {
      filters.insert(nameOf(filter));
      IEnumPins* pins = nullptr;
      if (SUCCEEDED(filter->EnumPins(&pins))) {
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK) {
          PIN_DIRECTION direction = PINDIR_INPUT;
          IPin* to = nullptr;
          if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT &&
              SUCCEEDED(pin->ConnectedTo(&to)) && to != nullptr) {
            PIN_INFO info{};
            if (SUCCEEDED(to->QueryPinInfo(&info))) {
              connections.insert(nameOf(filter) + " -> " + nameOf(info.pFilter));
              if (info.pFilter) info.pFilter->Release();
            }
            to->Release();
          }
          pin->Release();
        }
        pins->Release();
      }
      filter->Release();
    }
    all->Release();
  }
  graph->Release();
  auto join = [](const std::multiset<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  };
  const std::string description = "filters: " + join(filters) + "\nconnections: " + join(connections);
  if (text != nullptr && size > 0) {
    const size_t n = std::min(description.size(), size_t(size - 1));
    memcpy(text, description.data(), n);
    text[n] = 0;
  }
  return int(description.size());
}

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
