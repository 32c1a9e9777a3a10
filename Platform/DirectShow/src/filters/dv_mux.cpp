// The DV multiplexer: a video input of dvsd frames and an audio input of
// 16-bit stereo PCM at 48 kHz, one output of interleaved DV frames with the
// sound in their audio DIF blocks, through FFmpeg's DV muxer. Each video
// frame waits for the samples its frame carries (1920 at 25 frames, 1600 or
// 1602 in the five-frame pattern at 29.97); the audio input waits while
// more than a few frames of sound are queued, so neither side runs away.
// With no audio connected, or after the audio has ended, frames go out
// without waiting (silence once the audio has ended).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "../layer_classes.h"
#include "pin_helpers.h"
#include "dv_format.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace dv = tarn::ds::dv;

// Sample frames carried by DV frame n at 48 kHz.
int AudioSamplesForFrame(const dv::System& system, int64_t n) {
  // Five frames last 5 * 1001 / 30000 s, which is 8008 samples at 48 kHz, the sum of this table.
  // The pattern therefore keeps sound and picture level over time.
  static const int k525[5] = {1600, 1602, 1602, 1602, 1602};
  return &system == &dv::kSystem625 ? 1920 : k525[n % 5];
}
constexpr int kQueuedFramesOfAudio = 4;

bool IsDvPcm(const CMediaType& mt) {
  if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM ||
      mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
    return false;
  const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
  // The rest of the code relies on this layout: it counts 4 bytes for a sample of both channels
  // and passes the bytes to the muxer unconverted.
  return wf->nChannels == 2 && wf->nSamplesPerSec == 48000 && wf->wBitsPerSample == 16 &&
         wf->nBlockAlign == 4;
}

class DVMux;

// One class serves both inputs; m_video selects the accepted types and whether samples, end of
// stream and flushes go on to the output or stay with the audio queue.
class DVMuxInput : public CBaseInputPin {
 public:
  DVMuxInput(DVMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool video);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  DVMux* m_mux;
  bool m_video;
};

class DVMuxOutput : public CBaseOutputPin {
 public:
  DVMuxOutput(DVMux* mux, CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin(TEXT("DV Mux output"), filter, lock, phr, u"Output"), m_mux(mux) {}
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int i, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    // Sized for the larger, 625-line frame whatever is connected, so a frame of either system
    // fits.
    ALLOCATOR_PROPERTIES want{4, LONG(dv::kSystem625.frame_bytes), 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
  }

 private:
  DVMux* m_mux;
};

// Video and audio may arrive on separate threads. The audio side fills m_queue, the video side
// takes one frame's share from it, muxes and delivers; m_queueChanged wakes either when the queue
// or the run's state changes. m_queueLock is released before muxing and delivery, so sound can
// still be queued while the output is blocked.
class DVMux : public CBaseFilter {
 public:
  explicit DVMux(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter(TEXT("DV Mux"), outer, &m_lock, CLSID_DVMux, phr),
        m_video(this, &m_lock, phr, u"Input 00", true),
        m_audio(this, &m_lock, phr, u"Input 01", false),
        m_out(this, this, &m_lock, phr) {}
  ~DVMux() override { CloseMuxer(); }

  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &m_video;
    if (n == 1) return &m_audio;
    if (n == 2) return &m_out;
    return nullptr;
  }

  // Null until the video input is connected. The result is one of the two shared constants, so
  // callers may compare addresses.
  const dv::System* VideoSystem() const {
    return m_video.IsConnected() ? dv::SystemOfType(m_video.CurrentMediaType()) : nullptr;
  }
  bool AudioConnected() const { return m_audio.IsConnected(); }

  STDMETHODIMP Pause() override {
    CAutoLock hold(&m_lock);
    // Only a start from the stopped state resets the run; pausing a running graph keeps the queue
    // and counters. The muxer and m_active are ready before the base class activates the pins,
    // since samples may arrive from then on.
    if (IsStopped()) {
      HRESULT hr = OpenMuxer();
      if (FAILED(hr)) return hr;
      std::lock_guard<std::mutex> queue(m_queueLock);
      m_queue.clear();
      m_audioEnded = false;
      m_active = true;
      m_frame = 0;
      m_audioPts = 0;
    }
    return CBaseFilter::Pause();
  }
  STDMETHODIMP Stop() override {
    CAutoLock hold(&m_lock);
    {
      std::lock_guard<std::mutex> queue(m_queueLock);
      // Done before the base class stops the pins, so that a thread waiting for sound or for room
      // in the queue wakes and returns. The muxer is closed last, and its lock makes that wait for
      // a Mux call in progress.
      m_active = false;
      m_queueChanged.notify_all();
    }
    HRESULT hr = CBaseFilter::Stop();
    CloseMuxer();
    return hr;
  }

  HRESULT ReceiveAudio(IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long length = sample->GetActualDataLength();
    if (!data || length < 0 || length > sample->GetSize()) return E_INVALIDARG;
    const dv::System* system = VideoSystem();
    // 4 * 1920 * 4 = 30720 bytes. It must stay at or above the largest share of one frame, 7680
    // bytes, or a full queue could leave both sides waiting for each other.
    size_t cap = size_t(kQueuedFramesOfAudio) * 1920 * 4;
    std::unique_lock<std::mutex> hold(m_queueLock);
    // The limit is tested before the insert, so a sample of any size gets in once there is room:
    // 30000 queued bytes plus 19200 become 49200, and the next sample waits.
    m_queueChanged.wait(hold, [&] { return !m_active || m_flushing || m_queue.size() < cap || !system; });
    if (!m_active || m_flushing) return S_FALSE;
    // A trailing part of a sample pair is cut off (4803 bytes become 4800), keeping the queue
    // aligned on 4 bytes and the channels in place.
    m_queue.insert(m_queue.end(), data, data + (length & ~3L));
    m_queueChanged.notify_all();
    return S_OK;
  }
  // Wakes a video thread waiting for samples that will no longer come; from then on a short queue
  // is accepted.
  void AudioEnded() {
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_audioEnded = true;
    m_queueChanged.notify_all();
  }
  // One flag covers both inputs: a thread waiting on either side wakes and returns S_FALSE, and
  // sound queued before the flush is dropped.
  void SetFlushing(bool on) {
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_flushing = on;
    if (on) m_queue.clear();
    m_queueChanged.notify_all();
  }

  HRESULT ReceiveVideo(IMediaSample* sample) {
    const dv::System* system = VideoSystem();
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long length = sample->GetActualDataLength();
    // Skipped samples leave m_frame and the queue untouched, so the next good frame gets the sound
    // due here. S_OK keeps the stream going.
    if (!system || !data || length != long(system->frame_bytes) || length > sample->GetSize()) {
      OutputDebugStringA("DV Mux: a video sample that is not one whole DV frame was skipped\n");
      return S_OK;
    }
    // The sound this frame carries.
    std::vector<uint8_t> sound;
    if (m_audio.IsConnected()) {
      // In bytes: 1920 * 4 = 7680 for 625 lines, 6400 or 6408 for 525.
      size_t need = size_t(AudioSamplesForFrame(*system, m_frame)) * 4;
      std::unique_lock<std::mutex> hold(m_queueLock);
      m_queueChanged.wait(hold,
                          [&] { return !m_active || m_flushing || m_queue.size() >= need || m_audioEnded; });
      if (!m_active || m_flushing) return S_FALSE;
      // Less than need is possible only once the audio has ended. With 5000 of 7680 bytes left,
      // the resize below adds 2680 zeros, which are silence in signed 16-bit PCM.
      size_t take = std::min(need, m_queue.size());
      sound.assign(m_queue.begin(), m_queue.begin() + long(take));
      m_queue.erase(m_queue.begin(), m_queue.begin() + long(take));
      sound.resize(need, 0);
      m_queueChanged.notify_all();
    }
    IMediaSample* out = nullptr;
    HRESULT hr = m_out.GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    hr = Mux(data, size_t(length), sound, out);
    if (SUCCEEDED(hr)) {
      REFERENCE_TIME start = 0, stop = 0;
      // The output takes its times from the video sample; m_frame and m_audioPts are timestamps
      // for the muxer alone.
      if (SUCCEEDED(sample->GetTime(&start, &stop))) out->SetTime(&start, &stop);
      out->SetSyncPoint(TRUE);
      out->SetDiscontinuity(sample->IsDiscontinuity() == S_OK);
      hr = m_out.Deliver(out);
    }
    out->Release();
    ++m_frame;
    return hr;
  }

  DVMuxOutput& Out() { return m_out; }

 private:
  // FFmpeg's write callback. It must report the full size as written, or the muxer sees an error.
  static int Collect(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<DVMux*>(opaque);
    self->m_written.insert(self->m_written.end(), buf, buf + size);
    return size;
  }

  HRESULT OpenMuxer() {
    // Called before m_muxLock is taken, because CloseMuxer locks it too and a std::mutex cannot be
    // locked twice by one thread. It also clears what a failed earlier open left behind.
    CloseMuxer();
    const dv::System* system = VideoSystem();
    if (!system || !m_out.IsConnected()) return VFW_E_NOT_CONNECTED;
    std::lock_guard<std::mutex> hold(m_muxLock);
    if (avformat_alloc_output_context2(&m_ctx, nullptr, "dv", nullptr) < 0 || !m_ctx) return E_FAIL;
    // Video is created first and so gets stream index 0, audio index 1; Mux relies on these
    // numbers.
    AVStream* video = avformat_new_stream(m_ctx, nullptr);
    if (!video) return E_OUTOFMEMORY;
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_DVVIDEO;
    video->codecpar->width = 720;
    video->codecpar->height = system->lines;
    video->codecpar->format = system == &dv::kSystem625 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    video->time_base = AVRational{system->rate_den, system->rate_num};
    if (m_audio.IsConnected()) {
      AVStream* audio = avformat_new_stream(m_ctx, nullptr);
      if (!audio) return E_OUTOFMEMORY;
      audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
      audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
      audio->codecpar->sample_rate = 48000;
      av_channel_layout_default(&audio->codecpar->ch_layout, 2);
      // One tick is one sample, matching the way m_audioPts is advanced; the video stream's tick
      // is one frame, as in m_frame.
      audio->time_base = AVRational{1, 48000};
    }
    constexpr int kBuffer = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buffer) return E_OUTOFMEMORY;
    m_ctx->pb = avio_alloc_context(buffer, kBuffer, 1, this, nullptr, &DVMux::Collect, nullptr);
    if (!m_ctx->pb) {
      av_free(buffer);
      return E_OUTOFMEMORY;
    }
    m_ctx->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
    if (avformat_write_header(m_ctx, nullptr) < 0) return E_FAIL;
    avio_flush(m_ctx->pb);
    // Drops anything the header produced, so that it is not taken for part of the first frame.
    m_written.clear();
    return S_OK;
  }

  void CloseMuxer() {
    std::lock_guard<std::mutex> hold(m_muxLock);
    if (!m_ctx) return;
    // The custom I/O context is not freed with the format context, so it goes first, with its
    // current buffer.
    if (m_ctx->pb) {
      av_freep(&m_ctx->pb->buffer);
      avio_context_free(&m_ctx->pb);
    }
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
  }

  HRESULT Mux(const BYTE* video, size_t video_bytes, std::vector<uint8_t>& sound, IMediaSample* out) {
    std::lock_guard<std::mutex> hold(m_muxLock);
    if (!m_ctx) return VFW_E_WRONG_STATE;
    m_written.clear();
    AVPacket* packet = av_packet_alloc();
    if (!packet) return E_OUTOFMEMORY;
    // The packet only borrows the caller's bytes: no buffer reference is attached, so unref and
    // free leave them alone.
    packet->data = const_cast<BYTE*>(video);
    packet->size = int(video_bytes);
    packet->stream_index = 0;
    packet->pts = packet->dts = m_frame;
    int err = av_write_frame(m_ctx, packet);
    if (err >= 0 && !sound.empty()) {
      av_packet_unref(packet);
      packet->data = sound.data();
      packet->size = int(sound.size());
      packet->stream_index = 1;
      packet->pts = packet->dts = m_audioPts;
      // Counted in samples of both channels: 7680 bytes advance it by 1920.
      m_audioPts += int64_t(sound.size() / 4);
      err = av_write_frame(m_ctx, packet);
    }
    av_packet_free(&packet);
    if (err < 0) return E_FAIL;
    // Pushes what is still in the I/O buffer through Collect; without it m_written could be short
    // of a frame.
    avio_flush(m_ctx->pb);
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    // The muxer must return exactly one frame, as long as the one put in, because the sound
    // replaces bytes inside it.
    if (m_written.size() != video_bytes || out->GetSize() < long(video_bytes)) return E_FAIL;
    std::memcpy(dst, m_written.data(), video_bytes);
    out->SetActualDataLength(long(video_bytes));
    return S_OK;
  }

  CCritSec m_lock;
  DVMuxInput m_video;
  DVMuxInput m_audio;
  DVMuxOutput m_out;

  std::mutex m_queueLock;  // the audio queue and the run's state below
  std::condition_variable m_queueChanged;
  // Whole 4-byte samples, added at the back by ReceiveAudio and taken from the front by
  // ReceiveVideo.
  std::deque<uint8_t> m_queue;
  bool m_audioEnded = false;
  bool m_active = false;
  bool m_flushing = false;

  std::mutex m_muxLock;  // FFmpeg's muxer
  AVFormatContext* m_ctx = nullptr;
  // Filled by Collect during a muxer call and emptied before each frame; guarded by m_muxLock.
  std::vector<uint8_t> m_written;
  int64_t m_frame = 0;  // of the video thread
  int64_t m_audioPts = 0;
};

DVMuxInput::DVMuxInput(DVMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool video)
    : CBaseInputPin(TEXT("DV Mux input"), mux, lock, phr, name), m_mux(mux), m_video(video) {}

HRESULT DVMuxInput::CheckMediaType(const CMediaType* mt) {
  // The major type is tested separately because SystemOfType also accepts the interleaved type.
  if (m_video) return mt->majortype == MEDIATYPE_Video && dv::SystemOfType(*mt) ? S_OK : S_FALSE;
  return IsDvPcm(*mt) ? S_OK : S_FALSE;
}
HRESULT DVMuxInput::BreakConnect() {
  // The output's type follows the video input.
  if (m_video) tarn::ds::DisconnectBothEnds(&m_mux->Out());
  return CBaseInputPin::BreakConnect();
}
STDMETHODIMP DVMuxInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // The base class has first say on whether the pin may take samples; anything but S_OK goes
  // straight back and nothing is queued or muxed.
  if (hr != S_OK) return hr;
  return m_video ? m_mux->ReceiveVideo(sample) : m_mux->ReceiveAudio(sample);
}
STDMETHODIMP DVMuxInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // The end of the audio stays inside the filter; the output ends with the video.
  if (!m_video) {
    m_mux->AudioEnded();
    return S_OK;
  }
  return m_mux->Out().DeliverEndOfStream();
}
STDMETHODIMP DVMuxInput::BeginFlush() {
  // The pin refuses new samples first, then the one that may be waiting is released, and then the
  // flush goes downstream, from the video input only. EndFlush undoes this with the pin reopened
  // last.
  CBaseInputPin::BeginFlush();
  m_mux->SetFlushing(true);
  return m_video ? m_mux->Out().DeliverBeginFlush() : S_OK;
}
STDMETHODIMP DVMuxInput::EndFlush() {
  m_mux->SetFlushing(false);
  HRESULT hr = m_video ? m_mux->Out().DeliverEndFlush() : S_OK;
  CBaseInputPin::EndFlush();
  return hr;
}

HRESULT DVMuxOutput::CheckConnect(IPin* pin) {
  // The output's type is derived from the video input, so that must be connected first.
  if (!m_mux->VideoSystem()) return VFW_E_NOT_CONNECTED;
  return CBaseOutputPin::CheckConnect(pin);
}
HRESULT DVMuxOutput::CheckMediaType(const CMediaType* mt) {
  const dv::System* system = m_mux->VideoSystem();
  return system && mt->majortype == MEDIATYPE_Interleaved && dv::SystemOfType(*mt) == system ? S_OK : S_FALSE;
}
HRESULT DVMuxOutput::GetMediaType(int i, CMediaType* mt) {
  if (i < 0) return E_INVALIDARG;
  const dv::System* system = m_mux->VideoSystem();
  // There is one type to offer, that of the connected video's system; whether its DVINFO announces
  // sound depends on the audio input being connected at this moment.
  if (!system || i > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = dv::InterleavedType(*system, m_mux->AudioConnected());
  return S_OK;
}

}  // namespace

CUnknown* CALLBACK CreateDVMux(LPUNKNOWN outer, HRESULT* phr) { return new DVMux(outer, phr); }
