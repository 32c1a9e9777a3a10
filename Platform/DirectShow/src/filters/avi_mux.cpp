// The AVI multiplexer: input pins for video (VIDEOINFOHEADER) and PCM audio
// streams (a free one is added each time one connects, up to eight), one
// byte-stream output to the file writer. Chunks are written as they come
// (no interleaving) into RIFF segments of at most 1 GB: the first an 'AVI '
// RIFF after a header area kept free at the start, the others 'AVIX'. Each
// segment ends with a standard index (ix##) per stream, listed in the
// stream's super index (indx); the first also carries the AVI 1.0 index
// (idx1) when the compatibility index is on. When the run ends (every input
// at end of stream, or the filter stopped) the header is written for the
// streams that carried data. Each RIFF chunk is written with a placeholder
// size that is patched when it closes.
#include <tarn/avi_segment.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "../layer_classes.h"
#include "stream_sink.h"
#include "video_format.h"

namespace {

using tarn::ds::IStreamSink;

constexpr int kMaxInputs = 8;
constexpr ULONGLONG kHeaderArea = 32768;  // RIFF header, hdrl and JUNK before movi
constexpr DWORD kSuperEntries = 128;      // segments a stream's super index can list
constexpr DWORD AVI_INDEX_OF_INDEXES = 0, AVI_INDEX_OF_CHUNKS = 1;
std::atomic<ULONGLONG> g_segmentLimit{1ull << 30};
constexpr DWORD AVIF_HASINDEX = 0x10, AVIF_ISINTERLEAVED = 0x100;
constexpr DWORD AVIIF_KEYFRAME = 0x10;

DWORD Fourcc(const char* s) {
  return DWORD(BYTE(s[0])) | DWORD(BYTE(s[1])) << 8 | DWORD(BYTE(s[2])) << 16 | DWORD(BYTE(s[3])) << 24;
}

// Bytes assembled in memory, then written at one offset.
class Buffer {
 public:
  void U32(DWORD v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(BYTE(v >> (8 * i)));
  }
  void U8(BYTE v) { m_bytes.push_back(v); }
  void U64(ULONGLONG v) {
    U32(DWORD(v));
    U32(DWORD(v >> 32));
  }
  void U16(WORD v) {
    m_bytes.push_back(BYTE(v));
    m_bytes.push_back(BYTE(v >> 8));
  }
  void Cc(const char* s) { U32(Fourcc(s)); }
  void Raw(const void* p, size_t n) {
    m_bytes.insert(m_bytes.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
  }
  // A chunk: id, placeholder size, body from `body`, size patched, padded to even.
  template <class Body>
  void Chunk(const char* id, Body body) {
    Cc(id);
    size_t at = m_bytes.size();
    U32(0);
    body();
    Patch(at, DWORD(m_bytes.size() - at - 4));
    if (m_bytes.size() & 1) m_bytes.push_back(0);
  }
  template <class Body>
  void List(const char* kind, Body body) {
    Chunk("LIST", [&] {
      Cc(kind);
      body();
    });
  }
  void Patch(size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) m_bytes[at + i] = BYTE(v >> (8 * i));
  }
  size_t Size() const { return m_bytes.size(); }
  const BYTE* Data() const { return m_bytes.data(); }

 private:
  std::vector<BYTE> m_bytes;
};

// A frame rate as AVI keeps it (rate / scale), exact for the NTSC family.
void RateOf(REFERENCE_TIME period, DWORD* rate, DWORD* scale) {
  for (DWORD base : {24000u, 30000u, 60000u}) {
    REFERENCE_TIME exact = REFERENCE_TIME(UNITS) * 1001 / base;
    if (period >= exact - 1 && period <= exact + 1) {
      *rate = base;
      *scale = 1001;
      return;
    }
  }
  LONGLONG g = std::gcd(LONGLONG(UNITS), LONGLONG(period > 0 ? period : 1));
  *rate = DWORD(UNITS / g);
  *scale = DWORD((period > 0 ? period : 1) / g);
}

class AviMux;

class MuxInput : public CBaseInputPin {
 public:
  MuxInput(AviMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pin) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  int Index() const { return m_index; }

 private:
  AviMux* m_mux;
  int m_index;
};

class MuxOutput : public CBaseOutputPin {
 public:
  MuxOutput(CBaseFilter* mux, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin(TEXT("AVI out"), mux, lock, phr, u"AVI Out") {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_Avi ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_Avi);
    return S_OK;
  }
  HRESULT CheckConnect(IPin* pin) override {
    IStreamSink* sink = nullptr;
    if (FAILED(pin->QueryInterface(tarn::ds::IID_IStreamSink, reinterpret_cast<void**>(&sink))))
      return E_NOINTERFACE;
    sink->Release();
    return CBaseOutputPin::CheckConnect(pin);
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    ALLOCATOR_PROPERTIES want{1, 1, 1, 0}, got{};
    return alloc->SetProperties(&want, &got);
  }
  // Bytes go straight to the writer's sink, with a reference while active.
  IStreamSink* Sink() {
    IStreamSink* sink = nullptr;
    if (GetConnected())
      GetConnected()->QueryInterface(tarn::ds::IID_IStreamSink, reinterpret_cast<void**>(&sink));
    return sink;
  }
};

struct Stream {
  int pin = 0;
  CMediaType type;
  bool video = false;
  DWORD chunks = 0;
  ULONGLONG bytes = 0;
  DWORD largest = 0;
  bool ended = false;
};

// A chunk written in this run.
struct ChunkRecord {
  int pin;
  ULONGLONG at;  // of its header
  DWORD length;
  bool key;
};

// A standard index written at the end of a segment.
struct IxRecord {
  int pin;
  ULONGLONG at;
  DWORD bytes;
  DWORD duration;  // frames, or audio blocks
};

// The chunk id of a stream numbered n ("00dc", "01wb").
void ChunkId(int n, const Stream& s, char id[5]) {
  id[0] = char('0' + n / 10);
  id[1] = char('0' + n % 10);
  bool raw = s.type.subtype == MEDIASUBTYPE_RGB24 || s.type.subtype == MEDIASUBTYPE_RGB32;
  id[2] = s.video ? 'd' : 'w';
  id[3] = s.video ? (raw ? 'b' : 'c') : 'b';
  id[4] = 0;
}

class AviMux : public CBaseFilter, public IConfigAviMux, public IConfigInterleaving {
 public:
  explicit AviMux(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter(TEXT("AVI Mux"), outer, &m_lock, CLSID_AviDest, phr), m_out(this, &m_lock, phr) {
    AddInput(phr);
  }
  ~AviMux() override {
    for (MuxInput* in : m_inputs) delete in;
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IConfigAviMux) return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
    if (riid == IID_IConfigInterleaving) return GetInterface(static_cast<IConfigInterleaving*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  int GetPinCount() override { return int(m_inputs.size()) + 1; }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &m_out;
    if (n >= 1 && size_t(n) <= m_inputs.size()) return m_inputs[size_t(n) - 1];
    return nullptr;
  }

  // IConfigAviMux
  STDMETHODIMP SetMasterStream(LONG stream) override {
    if (stream < -1 || stream >= kMaxInputs) return E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_master = stream;
    return S_OK;
  }
  STDMETHODIMP GetMasterStream(LONG* stream) override {
    if (!stream) return E_POINTER;
    CAutoLock hold(&m_lock);
    *stream = m_master;
    return S_OK;
  }
  STDMETHODIMP SetOutputCompatibilityIndex(BOOL old_index) override {
    CAutoLock hold(&m_lock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    m_oldIndex = old_index != FALSE;
    return S_OK;
  }
  STDMETHODIMP GetOutputCompatibilityIndex(BOOL* old_index) override {
    if (!old_index) return E_POINTER;
    CAutoLock hold(&m_lock);
    *old_index = m_oldIndex;
    return S_OK;
  }
  // IConfigInterleaving: chunks go out as they come in every mode.
  STDMETHODIMP put_Mode(InterleavingMode mode) override {
    if (mode < INTERLEAVE_NONE || mode > INTERLEAVE_NONE_BUFFERED) return E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    m_mode = mode;
    return S_OK;
  }
  STDMETHODIMP get_Mode(InterleavingMode* mode) override {
    if (!mode) return E_POINTER;
    CAutoLock hold(&m_lock);
    *mode = m_mode;
    return S_OK;
  }
  STDMETHODIMP put_Interleaving(const REFERENCE_TIME* interleave, const REFERENCE_TIME* preroll) override {
    CAutoLock hold(&m_lock);
    if (interleave) m_interleave = *interleave;
    if (preroll) m_preroll = *preroll;
    return S_OK;
  }
  STDMETHODIMP get_Interleaving(REFERENCE_TIME* interleave, REFERENCE_TIME* preroll) override {
    if (!interleave || !preroll) return E_POINTER;
    CAutoLock hold(&m_lock);
    *interleave = m_interleave;
    *preroll = m_preroll;
    return S_OK;
  }

  STDMETHODIMP Pause() override {
    CAutoLock hold(&m_lock);
    if (IsStopped()) {
      if (!m_out.IsConnected()) return VFW_E_NOT_CONNECTED;
      HRESULT hr = Begin();
      if (FAILED(hr)) return hr;
    }
    return CBaseFilter::Pause();
  }
  STDMETHODIMP Stop() override {
    CAutoLock hold(&m_lock);
    HRESULT hr = CBaseFilter::Stop();
    End();
    return hr;
  }

  void PinConnected() {
    CAutoLock hold(&m_lock);
    bool all = std::all_of(m_inputs.begin(), m_inputs.end(), [](MuxInput* in) { return in->IsConnected(); });
    if (all && m_inputs.size() < size_t(kMaxInputs)) {
      HRESULT hr = S_OK;
      AddInput(&hr);
    }
  }

  HRESULT Write(int pin, IMediaSample* sample) {
    std::lock_guard<std::mutex> hold(m_writeLock);
    if (!m_sink || m_failed) return m_failed ? m_failed : VFW_E_WRONG_STATE;
    Stream* s = StreamOfPin(pin);
    if (!s) return E_UNEXPECTED;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long length = sample->GetActualDataLength();
    if (length <= 0) return S_OK;
    if (!data || length > sample->GetSize()) return E_INVALIDARG;
    ULONGLONG chunk = 8 + ULONGLONG(length) + (length & 1);
    HRESULT hr = S_OK;
    if (m_chunks.size() > m_segmentFirst && m_at + chunk + IndexReserve() > m_riff + g_segmentLimit.load()) {
      hr = CloseSegment();
      if (SUCCEEDED(hr)) hr = OpenSegment();
    }
    Buffer head;
    char id[5];
    ChunkId(s->pin, *s, id);
    head.Cc(id);
    head.U32(DWORD(length));
    if (SUCCEEDED(hr)) hr = m_sink->WriteAt(m_at, head.Data(), ULONG(head.Size()));
    if (SUCCEEDED(hr)) hr = m_sink->WriteAt(m_at + 8, data, ULONG(length));
    if (SUCCEEDED(hr) && (length & 1)) {
      BYTE pad = 0;
      hr = m_sink->WriteAt(m_at + 8 + ULONGLONG(length), &pad, 1);
    }
    if (FAILED(hr)) return Fail(hr);
    m_chunks.push_back({s->pin, m_at, DWORD(length), !s->video || sample->IsSyncPoint() == S_OK});
    m_at += chunk;
    ++s->chunks;
    s->bytes += ULONGLONG(length);
    s->largest = std::max(s->largest, DWORD(length));
    return S_OK;
  }

  void StreamEnded(int pin) {
    bool done = false;
    {
      std::lock_guard<std::mutex> hold(m_writeLock);
      Stream* s = StreamOfPin(pin);
      if (s) s->ended = true;
      done =
          m_sink && std::all_of(m_streams.begin(), m_streams.end(), [](const Stream& t) { return t.ended; });
      if (done) EndLocked();
    }
    if (done && m_out.GetConnected()) m_out.GetConnected()->EndOfStream();
  }

 private:
  void AddInput(HRESULT* phr) {
    int index = int(m_inputs.size());
    char16_t name[16] = u"Input 00";
    name[6] = char16_t(u'0' + (index + 1) / 10);
    name[7] = char16_t(u'0' + (index + 1) % 10);
    m_inputs.push_back(new MuxInput(this, &m_lock, phr, name, index));
    IncrementPinVersion();
  }

  Stream* StreamOfPin(int pin) {
    for (Stream& s : m_streams)
      if (s.pin == pin) return &s;
    return nullptr;
  }

  // A run starts: the streams are the connected inputs; the first movi
  // opens after the header area.
  HRESULT Begin() {
    std::lock_guard<std::mutex> hold(m_writeLock);
    ReleaseSinkLocked();
    m_streams.clear();
    m_chunks.clear();
    m_ix.clear();
    m_failed = S_OK;
    for (MuxInput* in : m_inputs) {
      if (!in->IsConnected()) continue;
      Stream s;
      s.pin = in->Index();
      s.type = in->CurrentMediaType();
      s.video = s.type.majortype == MEDIATYPE_Video;
      m_streams.push_back(s);
    }
    m_sink = m_out.Sink();
    if (!m_sink) return E_UNEXPECTED;
    m_riff = 0;
    m_movi = kHeaderArea - 12;  // LIST <size> 'movi' ends the header area
    m_at = kHeaderArea;
    m_segments = 0;
    m_segmentFirst = 0;
    return S_OK;
  }

  void End() {
    std::lock_guard<std::mutex> hold(m_writeLock);
    EndLocked();
  }

  // The last segment's indexes, then the header; the writer closes the file.
  void EndLocked() {
    if (!m_sink) return;
    HRESULT hr = m_failed;
    if (SUCCEEDED(hr)) hr = CloseSegment();
    if (SUCCEEDED(hr)) hr = WriteHeader();
    if (SUCCEEDED(hr))
      hr = m_sink->Finish();
    else
      m_sink->Finish();
    ReleaseSinkLocked();
  }
  void ReleaseSinkLocked() {
    if (m_sink) m_sink->Release();
    m_sink = nullptr;
  }
  HRESULT Fail(HRESULT hr) {
    m_failed = hr;  // a failed write: the writer has closed the file and told the graph
    if (m_sink) m_sink->Finish();
    ReleaseSinkLocked();
    return hr;
  }

  // Room the open segment's indexes take at its end, with one more chunk.
  ULONGLONG IndexReserve() const {
    ULONGLONG entries = m_chunks.size() - m_segmentFirst + 1;
    return entries * (8 + (m_segments == 0 && m_oldIndex ? 16 : 0)) + m_streams.size() * 32 + 8;
  }

  // An 'AVIX' RIFF with its movi list, after the last.
  HRESULT OpenSegment() {
    Buffer b;
    b.Cc("RIFF");
    b.U32(0);
    b.Cc("AVIX");
    b.Cc("LIST");
    b.U32(0);
    b.Cc("movi");
    HRESULT hr = m_sink->WriteAt(m_at, b.Data(), ULONG(b.Size()));
    if (FAILED(hr)) return hr;
    m_riff = m_at;
    m_movi = m_at + 12;
    m_at += b.Size();
    return S_OK;
  }

  // The open segment's standard indexes go at the end of its movi list; the
  // first also gets idx1. The sizes of movi and RIFF are patched (the first
  // segment's are written with the header).
  HRESULT CloseSegment() {
    HRESULT hr = S_OK;
    for (const Stream& s : m_streams) {
      Buffer ix;
      DWORD entries = 0;
      ULONGLONG blocks = 0;
      char id[5];
      ChunkId(s.pin, s, id);
      char name[5] = {'i', 'x', id[0], id[1], 0};
      ix.Chunk(name, [&] {
        ix.U16(2);  // longs per entry
        ix.U8(0);
        ix.U8(AVI_INDEX_OF_CHUNKS);
        size_t count_at = ix.Size();
        ix.U32(0);
        ix.Cc(id);
        ix.U64(m_riff);  // entries count from the segment's start
        ix.U32(0);
        for (size_t i = m_segmentFirst; i < m_chunks.size(); ++i) {
          const ChunkRecord& c = m_chunks[i];
          if (c.pin != s.pin) continue;
          ix.U32(DWORD(c.at + 8 - m_riff));
          ix.U32(c.length | (c.key ? 0 : 0x80000000u));
          ++entries;
          blocks += s.video ? 1 : c.length;
        }
        ix.Patch(count_at, entries);
      });
      if (entries == 0) continue;
      if (!s.video) {
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(s.type.Format());
        blocks /= wf->nBlockAlign;
      }
      if (CountIx(s.pin) >= kSuperEntries) return Fail(HRESULT_FROM_WIN32(223));  // ERROR_FILE_TOO_LARGE
      hr = m_sink->WriteAt(m_at, ix.Data(), ULONG(ix.Size()));
      if (FAILED(hr)) return Fail(hr);
      m_ix.push_back({s.pin, m_at, DWORD(ix.Size()), DWORD(blocks)});
      m_at += ix.Size();
    }
    Buffer size;
    size.U32(DWORD(m_at - (m_movi + 8)));
    if (m_segments == 0) {
      m_firstMovi = DWORD(m_at - (m_movi + 8));
      if (m_oldIndex) {
        Buffer idx;
        idx.Chunk("idx1", [&] {
          for (size_t i = 0; i < m_chunks.size(); ++i) {
            const ChunkRecord& c = m_chunks[i];
            char id[5];
            ChunkId(c.pin, *StreamOfPin(c.pin), id);
            idx.Cc(id);
            idx.U32(c.key ? AVIIF_KEYFRAME : 0);
            idx.U32(DWORD(c.at - (m_movi + 8)));  // from the 'movi' fourcc
            idx.U32(c.length);
          }
        });
        hr = m_sink->WriteAt(m_at, idx.Data(), ULONG(idx.Size()));
        if (FAILED(hr)) return Fail(hr);
        m_at += idx.Size();
      }
      m_firstRiff = DWORD(m_at - 8);
      m_firstSegmentChunks = m_chunks.size();
    } else {
      hr = m_sink->WriteAt(m_movi + 4, size.Data(), 4);
      Buffer riff;
      riff.U32(DWORD(m_at - (m_riff + 8)));
      if (SUCCEEDED(hr)) hr = m_sink->WriteAt(m_riff + 4, riff.Data(), 4);
      if (FAILED(hr)) return Fail(hr);
    }
    ++m_segments;
    m_segmentFirst = m_chunks.size();
    return S_OK;
  }

  DWORD CountIx(int pin) const {
    return DWORD(std::count_if(m_ix.begin(), m_ix.end(), [&](const IxRecord& r) { return r.pin == pin; }));
  }

  HRESULT WriteHeader() {
    // Streams that carried nothing are left out: the numbers of the others
    // close up, in their chunks, their indexes and their ids.
    std::vector<int> number(kMaxInputs, -1);
    std::vector<const Stream*> kept;
    for (const Stream& s : m_streams) {
      if (s.chunks == 0) continue;
      number[size_t(s.pin)] = int(kept.size());
      kept.push_back(&s);
    }
    HRESULT hr = S_OK;
    for (const ChunkRecord& c : m_chunks) {
      int n = number[size_t(c.pin)];
      if (n == c.pin) continue;
      BYTE id[2] = {BYTE('0' + n / 10), BYTE('0' + n % 10)};
      hr = m_sink->WriteAt(c.at, id, 2);
      if (FAILED(hr)) return hr;
    }
    for (const IxRecord& r : m_ix) {
      int n = number[size_t(r.pin)];
      if (n == r.pin) continue;
      BYTE id[2] = {BYTE('0' + n / 10), BYTE('0' + n % 10)};
      hr = m_sink->WriteAt(r.at + 2, id, 2);                      // ix##
      if (SUCCEEDED(hr)) hr = m_sink->WriteAt(r.at + 16, id, 2);  // its chunk id
      if (FAILED(hr)) return hr;
    }
    Buffer head;
    head.Cc("RIFF");
    head.U32(m_firstRiff);
    head.Cc("AVI ");
    WriteHdrl(head, kept, number);
    // JUNK fills the rest of the header area up to the first movi list.
    size_t junk_at = head.Size();
    if (junk_at + 8 + 12 > kHeaderArea) return E_UNEXPECTED;
    head.Cc("JUNK");
    head.U32(DWORD(kHeaderArea - 12 - junk_at - 8));
    std::vector<BYTE> zeros(kHeaderArea - 12 - junk_at - 8, 0);
    head.Raw(zeros.data(), zeros.size());
    head.Cc("LIST");
    head.U32(m_firstMovi);
    head.Cc("movi");
    return m_sink->WriteAt(0, head.Data(), ULONG(head.Size()));
  }

  void WriteHdrl(Buffer& b, const std::vector<const Stream*>& kept, const std::vector<int>& number) {
    DWORD first_frames = 0;
    const Stream* video = nullptr;
    for (const Stream* s : kept)
      if (s->video && !video) video = s;
    const VIDEOINFOHEADER* vih = video ? tarn::ds::VideoHeader(video->type) : nullptr;
    DWORD rate = 0, scale = 1;
    if (vih) RateOf(vih->AvgTimePerFrame, &rate, &scale);
    DWORD largest = 0;
    for (const Stream* s : kept) largest = std::max(largest, s->largest);
    if (video)
      for (size_t i = 0; i < m_firstSegmentChunks; ++i) first_frames += m_chunks[i].pin == video->pin;
    b.List("hdrl", [&] {
      b.Chunk("avih", [&] {
        b.U32(vih ? DWORD(vih->AvgTimePerFrame / 10) : 0);  // microseconds a frame
        b.U32(vih ? DWORD(ULONGLONG(vih->bmiHeader.biSizeImage) * rate / scale) : 0);
        b.U32(0);
        b.U32(AVIF_ISINTERLEAVED | (m_oldIndex ? AVIF_HASINDEX : 0));
        b.U32(first_frames);  // frames in the first RIFF
        b.U32(0);
        b.U32(DWORD(kept.size()));
        b.U32(largest + 8);
        b.U32(vih ? DWORD(vih->bmiHeader.biWidth) : 0);
        b.U32(vih ? DWORD(std::labs(vih->bmiHeader.biHeight)) : 0);
        for (int i = 0; i < 4; ++i) b.U32(0);
      });
      for (const Stream* s : kept) {
        b.List("strl", [&] {
          if (s->video) {
            const VIDEOINFOHEADER* v = tarn::ds::VideoHeader(s->type);
            DWORD r = 0, sc = 1;
            RateOf(v->AvgTimePerFrame, &r, &sc);
            b.Chunk("strh", [&] {
              b.Cc("vids");
              b.U32(v->bmiHeader.biCompression == BI_RGB ? 0 : v->bmiHeader.biCompression);
              b.U32(0);
              b.U16(0);
              b.U16(0);
              b.U32(0);
              b.U32(sc);
              b.U32(r);
              b.U32(0);
              b.U32(s->chunks);
              b.U32(s->largest);
              b.U32(0xFFFFFFFF);
              b.U32(0);
              b.U16(0);
              b.U16(0);
              b.U16(WORD(v->bmiHeader.biWidth));
              b.U16(WORD(std::labs(v->bmiHeader.biHeight)));
            });
            b.Chunk("strf", [&] { b.Raw(&v->bmiHeader, sizeof(BITMAPINFOHEADER)); });
          } else {
            const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(s->type.Format());
            b.Chunk("strh", [&] {
              b.Cc("auds");
              b.U32(0);
              b.U32(0);
              b.U16(0);
              b.U16(0);
              b.U32(0);
              b.U32(wf->nBlockAlign);
              b.U32(wf->nAvgBytesPerSec);
              b.U32(0);
              b.U32(DWORD(s->bytes / wf->nBlockAlign));
              b.U32(s->largest);
              b.U32(0xFFFFFFFF);
              b.U32(wf->nBlockAlign);
              for (int i = 0; i < 4; ++i) b.U16(0);
            });
            b.Chunk("strf", [&] {
              WAVEFORMATEX copy = *wf;
              copy.cbSize = 0;
              b.Raw(&copy, sizeof copy);
            });
          }
          WriteSuperIndex(b, *s, number[size_t(s->pin)]);
        });
      }
      b.List("odml", [&] {
        b.Chunk("dmlh", [&] {
          b.U32(video ? video->chunks : 0);  // every frame of the file
          for (int i = 0; i < 61; ++i) b.U32(0);
        });
      });
    });
  }

  // The stream's super index: its standard indexes, one a segment, in room
  // for kSuperEntries.
  void WriteSuperIndex(Buffer& b, const Stream& s, int n) {
    char id[5];
    ChunkId(n, s, id);
    b.Chunk("indx", [&] {
      b.U16(4);  // longs per entry
      b.U8(0);
      b.U8(AVI_INDEX_OF_INDEXES);
      b.U32(CountIx(s.pin));
      b.Cc(id);
      for (int i = 0; i < 3; ++i) b.U32(0);
      DWORD written = 0;
      for (const IxRecord& r : m_ix) {
        if (r.pin != s.pin) continue;
        b.U64(r.at);
        b.U32(r.bytes);
        b.U32(r.duration);
        ++written;
      }
      for (; written < kSuperEntries; ++written) {
        b.U64(0);
        b.U32(0);
        b.U32(0);
      }
    });
  }

  CCritSec m_lock;
  MuxOutput m_out;
  std::vector<MuxInput*> m_inputs;
  LONG m_master = -1;
  bool m_oldIndex = true;
  InterleavingMode m_mode = INTERLEAVE_CAPTURE;
  REFERENCE_TIME m_interleave = UNITS, m_preroll = 0;

  std::mutex m_writeLock;  // the run's file state below
  IStreamSink* m_sink = nullptr;
  std::vector<Stream> m_streams;
  std::vector<ChunkRecord> m_chunks;
  std::vector<IxRecord> m_ix;
  ULONGLONG m_at = 0;         // where the next chunk goes
  ULONGLONG m_riff = 0;       // the open segment's RIFF header
  ULONGLONG m_movi = 0;       // and its movi list
  int m_segments = 0;         // closed so far
  size_t m_segmentFirst = 0;  // the open segment's first chunk
  size_t m_firstSegmentChunks = 0;
  DWORD m_firstRiff = 0, m_firstMovi = 0;  // sizes of the first segment
  HRESULT m_failed = S_OK;
};

MuxInput::MuxInput(AviMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin(TEXT("AVI Mux input"), mux, lock, phr, name), m_mux(mux), m_index(index) {}

HRESULT MuxInput::CheckMediaType(const CMediaType* mt) {
  if (mt->majortype == MEDIATYPE_Video) return tarn::ds::VideoHeader(*mt) ? S_OK : S_FALSE;
  if (mt->majortype == MEDIATYPE_Audio && mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat &&
      mt->cbFormat >= sizeof(WAVEFORMATEX)) {
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    return wf->nBlockAlign > 0 && wf->nAvgBytesPerSec > 0 && wf->nChannels > 0 ? S_OK : S_FALSE;
  }
  return S_FALSE;
}
HRESULT MuxInput::CompleteConnect(IPin* pin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pin);
  if (SUCCEEDED(hr)) m_mux->PinConnected();
  return hr;
}
STDMETHODIMP MuxInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_mux->Write(m_index, sample);
}
STDMETHODIMP MuxInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  m_mux->StreamEnded(m_index);
  return S_OK;
}

}  // namespace

CUnknown* CALLBACK CreateAviMux(LPUNKNOWN outer, HRESULT* phr) { return new AviMux(outer, phr); }

namespace tarn::ds {

void SetAviSegmentLimit(uint64_t bytes) { g_segmentLimit = bytes ? bytes : (1ull << 30); }

}  // namespace tarn::ds
