// The DV splitter: interleaved DV frames in; out the DV video (each frame as
// it came) and the sound of its audio DIF blocks as 16-bit PCM, through
// FFmpeg's DV demuxer. Each frame's size and DIF structure are checked
// before FFmpeg sees it; a frame that fails is skipped with a debug line.
#include <cstdio>
#include <cstring>
#include <vector>

#include "../layer_classes.h"
#include "pin_helpers.h"
#include "dv_format.h"

namespace {

namespace dv = tarn::ds::dv;

// Splits in the caller's thread: SplitterInput::Receive hands a sample to DVSplitter::Receive,
// which checks it, delivers that same sample on the video pin, then reads its sound into m_sound
// and copies that into a buffer of the audio pin. InputSystem finds the DV system from the input's
// connection, and the outputs offer types only while it finds one, so the input is connected first
// and takes the outputs down when it goes. The audio type is fixed at 48 kHz stereo. End of stream
// and flushes pass from the input through ForOutputs to the connected outputs.
CMediaType PcmType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  *wf = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  // One sample of both channels: 2 x 16 bits is 4 bytes, and 48000 of them a second make the
  // 192000 bytes per second above.
  mt.SetSampleSize(4);
  return mt;
}

class DVSplitter;

class SplitterInput : public CBaseInputPin {
 public:
  SplitterInput(DVSplitter* splitter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  DVSplitter* m_splitter;
};

class SplitterOutput : public CBaseOutputPin {
 public:
  SplitterOutput(DVSplitter* splitter, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                 bool video)
      : CBaseOutputPin(TEXT("DV Splitter output"), filter, lock, phr, name),
        m_splitter(splitter),
        m_video(video) {}
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int i, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    // Video passes the input's samples on; sound goes into buffers of its own.
    ALLOCATOR_PROPERTIES want{m_video ? 1 : 4, m_video ? 1 : 1944 * 4 * 2, 1, 0}, got{};
    // For sound this asks for 4 buffers of 1944 * 4 * 2 = 15552 bytes, which is 3888 stereo
    // samples or 81 ms at 48 kHz. Video asks for a single byte, as Receive takes no buffer from
    // that pin.
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
  }

 private:
  DVSplitter* m_splitter;
  bool m_video;
};

class DVSplitter : public CBaseFilter {
 public:
  explicit DVSplitter(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter(TEXT("DV Splitter"), outer, &m_lock, CLSID_DVSplitter, phr),
        m_in(this, &m_lock, phr),
        m_video(this, this, &m_lock, phr, u"DVVidOut0", true),
        m_audio(this, this, &m_lock, phr, u"AudOut00", false) {}

  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &m_in;
    if (n == 1) return &m_video;
    if (n == 2) return &m_audio;
    return nullptr;
  }
  const dv::System* InputSystem() const {
    return m_in.IsConnected() ? dv::SystemOfType(m_in.CurrentMediaType()) : nullptr;
  }
  LONG FramesSkipped() const { return m_skipped; }

  HRESULT Receive(IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long length = sample->GetActualDataLength();
    if (!data || length < 0 || length > sample->GetSize()) return E_INVALIDARG;
    dv::FrameCheck check = dv::CheckFrame(data, size_t(length));
    // A well-formed frame may still be of another system than the one agreed on the input, from
    // which the video type was built. The comparison is of pointers, so it relies on both lookups
    // giving the same System object for one system.
    if (check == dv::FrameCheck::kOk && dv::SystemForBytes(size_t(length)) != InputSystem())
      check = dv::FrameCheck::kWrongSystem;
    if (check != dv::FrameCheck::kOk) {
      ++m_skipped;
      char line[96];
      std::snprintf(line, sizeof line, "DV Splitter: frame of %ld bytes skipped (%s)\n", length,
                    dv::FrameCheckName(check));
      OutputDebugStringA(line);
      // A bad frame is no error to the caller: S_OK keeps the source sending, and the next good
      // frame goes out as usual.
      return S_OK;
    }
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    HRESULT hr = S_OK;
    if (m_video.IsConnected()) hr = m_video.Deliver(sample);
    if (FAILED(hr) || !m_audio.IsConnected()) return hr;
    // The video of this frame has been delivered by now if that pin is connected, so a failure
    // here costs the sound alone.
    if (FAILED(dv::SoundOfFrame(data, size_t(length), &m_sound))) {
      ++m_skipped;
      OutputDebugStringA("DV Splitter: the sound of a frame could not be read\n");
      return S_OK;
    }
    if (m_sound.empty()) return S_OK;
    IMediaSample* out = nullptr;
    hr = m_audio.GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    // Sound beyond the size of the buffer is cut off, so the copy can't run past its end.
    size_t n = std::min(m_sound.size(), size_t(out->GetSize()));
    std::memcpy(dst, m_sound.data(), n);
    out->SetActualDataLength(long(n));
    // The sound belongs to the same stretch of time as its frame, so it takes over the frame's
    // times.
    if (timed) out->SetTime(&start, &stop);
    out->SetSyncPoint(TRUE);
    hr = m_audio.Deliver(out);
    out->Release();
    return hr;
  }
  HRESULT ForOutputs(HRESULT (CBaseOutputPin::*call)()) {
    return tarn::ds::ForConnectedOutputs({&m_video, &m_audio}, call);
  }
  void DisconnectOutputs() {
    tarn::ds::DisconnectBothEnds(&m_video);
    tarn::ds::DisconnectBothEnds(&m_audio);
  }

 private:
  CCritSec m_lock;
  SplitterInput m_in;
  SplitterOutput m_video;
  SplitterOutput m_audio;
  std::vector<uint8_t> m_sound;  // of the streaming thread
  std::atomic<LONG> m_skipped{0};
};

SplitterInput::SplitterInput(DVSplitter* splitter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(TEXT("DV Splitter input"), splitter, lock, phr, u"Input"), m_splitter(splitter) {}

HRESULT SplitterInput::CheckMediaType(const CMediaType* mt) {
  return mt->majortype == MEDIATYPE_Interleaved && dv::SystemOfType(*mt) ? S_OK : S_FALSE;
}
HRESULT SplitterInput::BreakConnect() {
  // The outputs go first, as their types hold only as long as the input's connection does.
  m_splitter->DisconnectOutputs();
  return CBaseInputPin::BreakConnect();
}
STDMETHODIMP SplitterInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_splitter->Receive(sample);
}
STDMETHODIMP SplitterInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // Receive delivers in the calling thread and queues nothing, so the last frame is already out
  // when this is sent.
  return m_splitter->ForOutputs(&CBaseOutputPin::DeliverEndOfStream);
}
STDMETHODIMP SplitterInput::BeginFlush() {
  // The base class goes first, so that new samples are refused before the outputs are told to
  // flush. EndFlush runs the other way round and opens the input last.
  CBaseInputPin::BeginFlush();
  return m_splitter->ForOutputs(&CBaseOutputPin::DeliverBeginFlush);
}
STDMETHODIMP SplitterInput::EndFlush() {
  HRESULT hr = m_splitter->ForOutputs(&CBaseOutputPin::DeliverEndFlush);
  CBaseInputPin::EndFlush();
  return hr;
}

HRESULT SplitterOutput::CheckConnect(IPin* pin) {
  if (!m_splitter->InputSystem()) return VFW_E_NOT_CONNECTED;
  return CBaseOutputPin::CheckConnect(pin);
}
HRESULT SplitterOutput::CheckMediaType(const CMediaType* mt) {
  CMediaType mine;
  // VFW_S_NO_MORE_ITEMS is a success code too, so the test is for S_OK and not with SUCCEEDED.
  if (GetMediaType(0, &mine) != S_OK) return S_FALSE;
  return *mt == mine ? S_OK : S_FALSE;
}
HRESULT SplitterOutput::GetMediaType(int i, CMediaType* mt) {
  if (i < 0) return E_INVALIDARG;
  const dv::System* system = m_splitter->InputSystem();
  if (!system || i > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_video ? dv::VideoType(*system) : PcmType();
  return S_OK;
}

}  // namespace

CUnknown* CALLBACK CreateDVSplitter(LPUNKNOWN outer, HRESULT* phr) { return new DVSplitter(outer, phr); }
