// The DirectSound audio renderer: PCM played at the pace of the graph clock
// (each sample at its time) into the process's audio sink, which tests read.
#include <tarn/ds_audio_sink.h>

#include <cstring>
#include <mutex>

#include "../layer_classes.h"

namespace {

std::mutex g_sinkLock;
// Shared by all renderers in the process and guarded by g_sinkLock. Bytes pile up in arrival
// order, with no mark of their format, until Take empties it.
std::vector<uint8_t> g_sink;

class DSoundRenderer : public CBaseRenderer {
 public:
  explicit DSoundRenderer(LPUNKNOWN outer, HRESULT* phr)
      : CBaseRenderer(CLSID_DSoundRender, TEXT("Audio Renderer"), outer, phr) {}

  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
        mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX))
      return S_FALSE;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    bool bits_ok = wf->wBitsPerSample == 8 || wf->wBitsPerSample == 16;
    // The block size must agree with the other fields: 16-bit stereo gives 2 * 16 / 8 = 4 bytes.
    return bits_ok && wf->nChannels >= 1 && wf->nChannels <= 8 && wf->nSamplesPerSec > 0 &&
                   wf->nBlockAlign == wf->nChannels * wf->wBitsPerSample / 8
               ? S_OK
               : S_FALSE;
  }
  HRESULT DoRenderSample(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long n = sample->GetActualDataLength();
    // An empty or inconsistent sample is dropped with S_OK, so the stream goes on; the bound
    // against GetSize keeps the insert inside the sample's buffer.
    if (!data || n <= 0 || n > sample->GetSize()) return S_OK;
    std::lock_guard<std::mutex> hold(g_sinkLock);
    g_sink.insert(g_sink.end(), data, data + n);
    return S_OK;
  }
};

}  // namespace

namespace tarn::ds::audio_sink {

std::vector<uint8_t> Take() {
  std::lock_guard<std::mutex> hold(g_sinkLock);
  std::vector<uint8_t> out;
  // The swap hands over the bytes without copying them and leaves the sink empty, so no byte is
  // returned twice.
  out.swap(g_sink);
  return out;
}

}  // namespace tarn::ds::audio_sink

CUnknown* CALLBACK CreateDSoundRenderer(LPUNKNOWN outer, HRESULT* phr) {
  return new DSoundRenderer(outer, phr);
}
