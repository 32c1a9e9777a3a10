// A file source for uncompressed AVI and WAVE files, read through
// libavformat: one output pin per stream it can deliver (raw video, PCM
// audio), each sample one packet with its time. The file's RIFF structure is
// checked before anything else reads it.
#include <tarn/clock.h>
#include <tarn/paths.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "layer_classes.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// --- RIFF structure ----------------------------------------------------------

uint32_t Le32(const unsigned char* p) {
  // Built byte by byte, so neither the machine's byte order nor alignment matters: 10 00 00 00
  // gives 16.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Chunks inside [begin, end) of the file, LISTs walked to a small depth:
// every chunk must lie within its parent.
HRESULT CheckChunks(FILE* f, uint64_t begin, uint64_t end, int depth) {
  uint64_t at = begin;
  while (at + 8 <= end) {
    unsigned char header[12];
    if (std::fseek(f, long(at), SEEK_SET) != 0 || std::fread(header, 1, 8, f) != 8)
      return VFW_E_INVALID_FILE_FORMAT;
    // Sizes are 32-bit and the sums 64-bit, so body + size cannot wrap around and slip under end.
    uint64_t size = Le32(header + 4);
    uint64_t body = at + 8;
    if (body + size > end) return VFW_E_INVALID_FILE_FORMAT;  // runs past its parent or the file
    // A LIST found at depth 4 still has its own bounds checked but is not opened, which limits the
    // recursion.
    if (std::memcmp(header, "LIST", 4) == 0 && depth < 4) {
      if (size < 4) return VFW_E_INVALID_FILE_FORMAT;
      // The first four bytes of a LIST body are its type, so the children start after them. A LIST
      // of size 4 has none.
      HRESULT hr = CheckChunks(f, body + 4, body + size, depth + 1);
      if (FAILED(hr)) return hr;
    }
    // Chunks are padded to an even length and the size leaves the pad byte out: a size of 5 moves
    // at by 8 + 5 + 1 = 14.
    at = body + size + (size & 1);
  }
  // Up to seven bytes left over, too few for a header, are accepted, as is a last pad byte that
  // falls past end.
  return at >= end || end - at < 8 ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}

HRESULT CheckRiff(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::fseek(f, 0, SEEK_END);
  long length = std::ftell(f);
  HRESULT hr = S_OK;
  unsigned char header[12];
  if (length < 12) {
    // An empty file, or a length that could not be read, is told apart from one of 1 to 11 bytes,
    // which cannot hold the RIFF header.
    hr = length <= 0 ? VFW_E_FILE_TOO_SHORT : VFW_E_UNKNOWN_FILE_TYPE;
  } else if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(header, 1, 12, f) != 12) {
    hr = VFW_E_INVALID_FILE_FORMAT;
  } else if (std::memcmp(header, "RIFF", 4) != 0 ||
             (std::memcmp(header + 8, "AVI ", 4) != 0 && std::memcmp(header + 8, "WAVE", 4) != 0)) {
    hr = VFW_E_UNKNOWN_FILE_TYPE;
  } else {
    // The stored size leaves out the first 8 bytes, so a 1000-byte file normally holds 992. A
    // result below 12 would have no room for the form type.
    uint64_t riff_end = 8 + uint64_t(Le32(header + 4));
    if (riff_end > uint64_t(length) || riff_end < 12) {
      hr = VFW_E_INVALID_FILE_FORMAT;  // cut short, or a size past the end
    } else {
      // Chunks start at 12, after "RIFF", the size and the form type.
      hr = CheckChunks(f, 12, riff_end, 0);
    }
  }
  std::fclose(f);
  return hr;
}

// --- Demuxer shared by the pins -------------------------------------------------

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Splits one file into packets for several pins. Whichever pin calls Next reads the file forward,
// and packets of other wanted streams are queued for their own pins, while those of unwanted
// streams are dropped. m_lock covers the context and queues, since each pin calls from its own
// streaming thread.
class Demuxer {
 public:
  ~Demuxer() { Close(); }
  HRESULT Open(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Close takes no lock itself: m_lock is already held here and a std::mutex cannot be locked
    // twice by one thread.
    Close();
    m_path = path;
    if (avformat_open_input(&m_ctx, path.c_str(), nullptr, nullptr) < 0) {
      m_ctx = nullptr;
      return VFW_E_INVALID_FILE_FORMAT;
    }
    if (avformat_find_stream_info(m_ctx, nullptr) < 0) {
      Close();
      return VFW_E_INVALID_FILE_FORMAT;
    }
    m_queues.clear();
    m_queues.resize(m_ctx->nb_streams);
    // Opening forgets earlier wishes, so each pin has to call Want again after a Rewind.
    m_wanted.assign(m_ctx->nb_streams, false);
    m_eof = false;
    return S_OK;
  }
  void Close() {
    m_queues.clear();
    if (m_ctx) avformat_close_input(&m_ctx);
  }
  AVFormatContext* Context() const { return m_ctx; }
  void Want(int stream, bool wanted) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (stream >= 0 && size_t(stream) < m_wanted.size()) m_wanted[size_t(stream)] = wanted;
  }
  // Back to the start of the file for a new run (opened again; the pins
  // say again which streams they want).
  HRESULT Rewind() { return Open(std::string(m_path)); }
  // The next packet of the stream, or null at its end.
  Packet Next(int stream) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto& queue = m_queues[size_t(stream)];
    // Reads on until a packet for this stream turns up. Packets queued earlier are still handed
    // out after m_eof is set, so a stream ends when its own queue is empty too.
    while (queue.empty() && !m_eof) {
      Packet p(av_packet_alloc());
      // A read error is treated like the end of the file.
      if (!p || av_read_frame(m_ctx, p.get()) < 0) {
        m_eof = true;
        break;
      }
      int s = p->stream_index;
      if (s >= 0 && size_t(s) < m_queues.size() && m_wanted[size_t(s)])
        m_queues[size_t(s)].push_back(std::move(p));
    }
    if (queue.empty()) return nullptr;
    Packet p = std::move(queue.front());
    queue.pop_front();
    return p;
  }

 private:
  std::mutex m_lock;
  AVFormatContext* m_ctx = nullptr;
  std::vector<std::deque<Packet>> m_queues;
  std::vector<bool> m_wanted;
  bool m_eof = false;
  std::string m_path;
};

// The media type of a stream this source can deliver as it is stored.
bool TypeOf(const AVStream* st, CMediaType* mt, LONG* max_bytes) {
  const AVCodecParameters* cp = st->codecpar;
  mt->InitMediaType();
  if (cp->codec_type == AVMEDIA_TYPE_VIDEO) {
    GUID sub;
    WORD bits = 16;
    if (cp->codec_id == AV_CODEC_ID_V210) {
      sub = MEDIASUBTYPE_V210;
      bits = 20;
    } else if (cp->codec_id == AV_CODEC_ID_RAWVIDEO && cp->format == AV_PIX_FMT_UYVY422) {
      sub = MEDIASUBTYPE_UYVY;
    } else if (cp->codec_id == AV_CODEC_ID_RAWVIDEO && cp->format == AV_PIX_FMT_YUYV422) {
      sub = MEDIASUBTYPE_YUY2;
    } else if (cp->codec_id == AV_CODEC_ID_RAWVIDEO && cp->format == AV_PIX_FMT_BGR24) {
      sub = MEDIASUBTYPE_RGB24;
      bits = 24;
    } else if (cp->codec_id == AV_CODEC_ID_RAWVIDEO &&
               (cp->format == AV_PIX_FMT_BGRA || cp->format == AV_PIX_FMT_BGR0)) {
      sub = MEDIASUBTYPE_RGB32;
      bits = 32;
    } else {
      return false;
    }
    // The limits also keep the image size within a LONG: 16384 * 4 * 16384 is 1,073,741,824.
    if (cp->width <= 0 || cp->height <= 0 || cp->width > 16384 || cp->height > 16384) return false;
    // V210 lines come in blocks of 48 pixels and 128 bytes, so 1920 pixels take 40 * 128 = 5120
    // bytes. Other formats round up to 4 bytes: 5 pixels of RGB24 are 15 bytes, stored as 16.
    LONG line = sub == MEDIASUBTYPE_V210 ? ((cp->width + 47) / 48) * 128 : ((cp->width * bits / 8) + 3) & ~3;
    LONG image = line * cp->height;
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&sub);
    mt->SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return false;
    std::memset(vih, 0, sizeof *vih);
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    // Time per frame in 100 ns units: 30000/1001 frames a second gives 10,000,000 * 1001 / 30000,
    // rounded to 333,667. With no usable rate it stays 0.
    if (rate.num > 0 && rate.den > 0) vih->AvgTimePerFrame = av_rescale(UNITS, rate.den, rate.num);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = cp->width;
    vih->bmiHeader.biHeight = cp->height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = bits;
    // For the YUV subtypes the first field of the GUID is the FOURCC, which is what biCompression
    // expects.
    vih->bmiHeader.biCompression =
        (sub == MEDIASUBTYPE_RGB24 || sub == MEDIASUBTYPE_RGB32) ? BI_RGB : sub.Data1;
    vih->bmiHeader.biSizeImage = DWORD(image);
    mt->SetSampleSize(DWORD(image));
    *max_bytes = image;
    return true;
  }
  if (cp->codec_type == AVMEDIA_TYPE_AUDIO) {
    WORD bits;
    switch (cp->codec_id) {
      case AV_CODEC_ID_PCM_U8:
        bits = 8;
        break;
      case AV_CODEC_ID_PCM_S16LE:
        bits = 16;
        break;
      case AV_CODEC_ID_PCM_S24LE:
        bits = 24;
        break;
      case AV_CODEC_ID_PCM_S32LE:
        bits = 32;
        break;
      default:
        return false;
    }
    int channels = cp->ch_layout.nb_channels;
    if (channels <= 0 || channels > 16 || cp->sample_rate <= 0) return false;
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_PCM);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    if (!wfx) return false;
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = WORD(channels);
    wfx->nSamplesPerSec = DWORD(cp->sample_rate);
    wfx->wBitsPerSample = bits;
    // One sample for each channel: stereo at 16 bits gives 2 * 16 / 8 = 4 bytes.
    wfx->nBlockAlign = WORD(channels * bits / 8);
    wfx->nAvgBytesPerSec = wfx->nSamplesPerSec * wfx->nBlockAlign;
    wfx->cbSize = 0;
    mt->SetSampleSize(wfx->nBlockAlign);
    // A second of audio bounds one packet of a file this source reads.
    *max_bytes = LONG(wfx->nAvgBytesPerSec) + 65536;
    return true;
  }
  return false;
}

class FileSource;

// An output pin for one stream of the shared Demuxer. Load fixes its type and largest packet size;
// after that the base class's streaming thread calls FillBuffer, which turns one packet into one
// sample. The demuxer belongs to the filter and must outlive the pin.
class FileStream : public CSourceStream {
 public:
  FileStream(HRESULT* phr, CSource* filter, Demuxer* demux, int index, const CMediaType& type, LONG max_bytes,
             AVRational time_base, const char16_t* name)
      : CSourceStream(TEXT("File stream"), phr, filter, reinterpret_cast<LPCWSTR>(name)),
        m_demux(demux),
        m_index(index),
        m_type(type),
        m_maxBytes(max_bytes),
        m_timeBase(time_base) {}

  HRESULT GetMediaType(CMediaType* mt) override {
    *mt = m_type;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    // Four buffers of the largest packet size, with the alignment asked for or 1 if none was
    // given. The allocator may settle on other values, so the result is checked below.
    ALLOCATOR_PROPERTIES want{4, m_maxBytes, request->cbAlign > 0 ? request->cbAlign : 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= m_maxBytes ? S_OK : E_FAIL;
  }
  HRESULT Active() override {
    // Rewind has cleared the wish, so it must be set again before the base class starts the
    // thread; otherwise Next would drop this stream's packets.
    m_demux->Want(m_index, IsConnected());
    return CSourceStream::Active();
  }
  HRESULT OnThreadCreate() override {
    // Restarting the count marks the first sample of each run as a discontinuity.
    m_count = 0;
    return S_OK;
  }
  // A graph on a card's clock takes its samples at the card's time: the
  // streaming thread keeps the paced clock's pace.
  DWORD ThreadProc() override {
    tarn::clock::KeepPace pace;
    return CSourceStream::ThreadProc();
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    Packet p = m_demux->Next(m_index);
    if (!p) return S_FALSE;  // the end of the stream
    // The packet is copied whole into the sample, so one larger than the buffer ends in an error
    // and is not cut.
    if (p->size > sample->GetSize() || p->size < 0) return VFW_E_INVALID_FILE_FORMAT;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::memcpy(data, p->data, size_t(p->size));
    sample->SetActualDataLength(p->size);
    const AVRational units = {1, UNITS};
    // Falls back to the decoding time when there is no presentation time. With neither, the sample
    // goes out without times.
    int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (pts != AV_NOPTS_VALUE) {
      REFERENCE_TIME start = av_rescale_q(pts, m_timeBase, units);
      // The end from the end's own position, so that one packet's end is
      // the next one's start however the units round.
      REFERENCE_TIME stop = p->duration > 0 ? av_rescale_q(pts + p->duration, m_timeBase, units) : start + 1;
      sample->SetTime(&start, &stop);
      // Media times stay in the stream's own time base units, unlike the 100 ns units of SetTime.
      LONGLONG media_start = pts, media_stop = pts + (p->duration > 0 ? p->duration : 1);
      sample->SetMediaTime(&media_start, &media_stop);
    }
    sample->SetSyncPoint(TRUE);
    sample->SetDiscontinuity(m_count == 0);
    ++m_count;
    return S_OK;
  }

 private:
  Demuxer* m_demux;
  int m_index;
  CMediaType m_type;
  LONG m_maxBytes;
  AVRational m_timeBase;
  LONGLONG m_count = 0;
};

// The filter itself: Load checks and opens a file, then creates a pin for each stream TypeOf
// accepts. It owns the Demuxer the pins share, and Pause reopens the file when a run starts from
// stopped. m_name is filled at the end of a successful Load and marks that a file is loaded.
class FileSource : public CSource, public IFileSourceFilter {
 public:
  FileSource(LPUNKNOWN outer, HRESULT* phr) : CSource(TEXT("File source"), outer, CLSID_AVIFileSource, phr) {}
  // Pins hold a pointer to m_demux, so they are deleted here, before the members are destroyed.
  // Deleting a pin takes it off the filter's list, which lowers m_iPins and ends the loop.
  ~FileSource() override {
    while (m_iPins > 0) delete m_paStreams[m_iPins - 1];
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

  STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CAutoLock lock(&m_cStateLock);
    // One file for the filter's lifetime: a second Load is refused once one has succeeded.
    if (m_iPins > 0 || !m_name.empty()) return E_UNEXPECTED;
    std::u16string windows(reinterpret_cast<const char16_t*>(name));
    std::optional<std::string> path = tarn::paths::ToPosix(windows);
    if (!path) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    HRESULT hr = CheckRiff(*path);
    if (FAILED(hr)) return hr;
    hr = m_demux.Open(*path);
    if (FAILED(hr)) return hr;
    AVFormatContext* ctx = m_demux.Context();
    int video = 0, audio = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      CMediaType mt;
      LONG max_bytes = 0;
      if (!TypeOf(ctx->streams[i], &mt, &max_bytes)) continue;
      bool is_video = mt.majortype == MEDIATYPE_Video;
      const char16_t* pin_name =
          is_video ? (video++ ? u"Video 2" : u"Video") : (audio++ ? u"Audio 2" : u"Audio");
      HRESULT pin_hr = S_OK;
      // The pointer is not kept, because the base class constructor adds the stream to the filter,
      // and m_iPins below counts it.
      new FileStream(&pin_hr, this, &m_demux, int(i), mt, max_bytes, ctx->streams[i]->time_base, pin_name);
    }
    if (m_iPins == 0) {
      m_demux.Close();
      return VFW_E_UNSUPPORTED_STREAM;  // nothing stored uncompressed
    }
    // Set last, so a Load that failed earlier leaves GetCurFile reporting no file.
    m_name = windows;
    return S_OK;
  }

  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* pmt) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    CAutoLock lock(&m_cStateLock);
    if (m_name.empty()) return E_FAIL;
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((m_name.size() + 1) * sizeof(OLECHAR)));
    if (!*name) return E_OUTOFMEMORY;
    std::memcpy(*name, m_name.c_str(), (m_name.size() + 1) * sizeof(OLECHAR));
    if (pmt) std::memset(pmt, 0, sizeof *pmt);
    return S_OK;
  }

  // A new run from stopped starts the file again.
  STDMETHODIMP Pause() override {
    CAutoLock lock(&m_cStateLock);
    // Pausing from running keeps the position. From stopped, the file must be reopened before the
    // base class activates the pins, as opening clears the queues and wishes they rely on.
    if (m_State == State_Stopped) {
      HRESULT hr = m_demux.Rewind();
      if (FAILED(hr)) return hr;
    }
    return CSource::Pause();
  }

 private:
  Demuxer m_demux;
  std::u16string m_name;
};

}  // namespace

// The object is returned even if its constructor put a failure in phr; the class factory checks
// that value.
CUnknown* CALLBACK CreateFileSource(LPUNKNOWN outer, HRESULT* phr) { return new FileSource(outer, phr); }
