// The DV video encoder: RGB24 or RGB32 pictures of 720 x 480 or 720 x 576
// into dvsd frames through FFmpeg's DV encoder, after swscale has put them
// into its input layout (4:1:1 for 525 lines, 4:2:0 for 625). The format
// set through IDVEnc fixes the output; the input must have its lines.
#include <tarn/stub.h>

#include "../layer_classes.h"
#include "dv_format.h"
#include "video_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

using tarn::ds::RgbPicture;
using tarn::ds::RgbPictureOf;
namespace dv = tarn::ds::dv;

// m_system, chosen while the output is unconnected, decides the output type, the buffer size and
// the codec's setup. StartStreaming builds the FFmpeg objects for one run, Transform uses them for
// each picture, and Close frees them at the stop, after a failed start or in the destructor.
class DVEncoder : public CTransformFilter, public IDVEnc, public IAMVideoCompression {
 public:
  explicit DVEncoder(LPUNKNOWN outer) : CTransformFilter(TEXT("DV Video Encoder"), outer, CLSID_DVVideoEnc) {}
  ~DVEncoder() override { Close(); }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IDVEnc) return GetInterface(static_cast<IDVEnc*>(this), ppv);
    if (riid == IID_IAMVideoCompression) return GetInterface(static_cast<IAMVideoCompression*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  // IDVEnc
  STDMETHODIMP get_IFormatResolution(int* video_format, int* dv_format, int* resolution, BYTE want_info,
                                     DVINFO* info) override {
    // The DVINFO pointer is needed only when want_info asks for it. The resolution reported is the
    // same constant for both systems, the one value put_IFormatResolution accepts.
    if (!video_format || !dv_format || !resolution || (want_info && !info)) return E_POINTER;
    CAutoLock hold(&m_csFilter);
    *video_format = m_system == &dv::kSystem625 ? DVENCODERVIDEOFORMAT_PAL : DVENCODERVIDEOFORMAT_NTSC;
    *dv_format = DVENCODERFORMAT_DVSD;
    *resolution = DVENCODERRESOLUTION_720x480;
    if (want_info) {
      // The DVINFO is taken from a temporary interleaved type built without sound, so its audio
      // packs are all ones.
      CMediaType mt = dv::InterleavedType(*m_system, false);
      std::memcpy(info, mt.Format(), sizeof(DVINFO));
    }
    return S_OK;
  }
  // The last two arguments are ignored. Asking for the system already set succeeds in any state; a
  // real change needs a stopped filter and an unconnected output, because the output's type and
  // buffers were agreed for the old system.
  STDMETHODIMP put_IFormatResolution(int video_format, int dv_format, int resolution, BYTE,
                                     DVINFO*) override {
    const dv::System* system = video_format == DVENCODERVIDEOFORMAT_NTSC  ? &dv::kSystem525
                               : video_format == DVENCODERVIDEOFORMAT_PAL ? &dv::kSystem625
                                                                          : nullptr;
    if (!system || dv_format != DVENCODERFORMAT_DVSD || resolution != DVENCODERRESOLUTION_720x480)
      return E_INVALIDARG;
    CAutoLock hold(&m_csFilter);
    if (system == m_system) return S_OK;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (m_pOutput && m_pOutput->IsConnected()) return VFW_E_ALREADY_CONNECTED;
    m_system = system;
    return S_OK;
  }

  // IAMVideoCompression: every frame is a key frame; quality is kept.
  STDMETHODIMP put_KeyFrameRate(long) override {
    TARN_STUB("IAMVideoCompression::put_KeyFrameRate");
    return E_NOTIMPL;
  }
  STDMETHODIMP get_KeyFrameRate(long*) override {
    TARN_STUB("IAMVideoCompression::get_KeyFrameRate");
    return E_NOTIMPL;
  }
  STDMETHODIMP put_PFramesPerKeyFrame(long) override {
    TARN_STUB("IAMVideoCompression::put_PFramesPerKeyFrame");
    return E_NOTIMPL;
  }
  STDMETHODIMP get_PFramesPerKeyFrame(long*) override {
    TARN_STUB("IAMVideoCompression::get_PFramesPerKeyFrame");
    return E_NOTIMPL;
  }
  STDMETHODIMP put_Quality(double quality) override {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(quality >= 0.0 && quality <= 1.0)) return E_INVALIDARG;
    CAutoLock hold(&m_csFilter);
    m_quality = quality;
    return S_OK;
  }
  STDMETHODIMP get_Quality(double* quality) override {
    if (!quality) return E_POINTER;
    CAutoLock hold(&m_csFilter);
    *quality = m_quality;
    return S_OK;
  }
  STDMETHODIMP put_WindowSize(DWORDLONG) override {
    TARN_STUB("IAMVideoCompression::put_WindowSize");
    return E_NOTIMPL;
  }
  STDMETHODIMP get_WindowSize(DWORDLONG*) override {
    TARN_STUB("IAMVideoCompression::get_WindowSize");
    return E_NOTIMPL;
  }
  STDMETHODIMP GetInfo(LPWSTR, int*, LPWSTR, int*, long*, long*, double*, long*) override {
    TARN_STUB("IAMVideoCompression::GetInfo");
    return E_NOTIMPL;
  }
  STDMETHODIMP OverrideKeyFrame(long) override {
    TARN_STUB("IAMVideoCompression::OverrideKeyFrame");
    return E_NOTIMPL;
  }
  STDMETHODIMP OverrideFrameSize(long, long) override {
    TARN_STUB("IAMVideoCompression::OverrideFrameSize");
    return E_NOTIMPL;
  }

  // Transform
  HRESULT CheckInputType(const CMediaType* in) override {
    RgbPicture p = RgbPictureOf(*in);
    // Either system's line count passes here, whatever m_system is; the match with the chosen
    // system is made in CheckTransform.
    return p.ok() && p.width == 720 && dv::SystemForLines(p.height) ? S_OK : S_FALSE;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    RgbPicture p = RgbPictureOf(*in);
    const dv::System* system = dv::SystemOfType(*out);
    // SystemOfType also recognises interleaved types, hence the test for the video major type.
    // Comparing addresses is enough because it returns one of the two shared constants. With the
    // 525-line system set, a 720 x 576 input fails on 576 != 480.
    if (!p.ok() || !system || out->majortype != MEDIATYPE_Video || system != m_system ||
        p.height != system->lines)
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = dv::VideoType(*m_system);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    LONG size = LONG(m_system->frame_bytes);
    // At least four buffers, each holding one whole frame: 120000 bytes for 525 lines, 144000 for
    // 625. An allocator that grants smaller ones is refused, since Transform writes a frame in one
    // piece.
    ALLOCATOR_PROPERTIES want{request->cBuffers > 4 ? request->cBuffers : 4, size, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= size ? S_OK : E_FAIL;
  }

  HRESULT StartStreaming() override {
    // Frees whatever an earlier run left, so the pointers can be assigned below without a leak.
    Close();
    RgbPicture in = RgbPictureOf(m_pInput->CurrentMediaType());
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
    if (!codec || !in.ok()) return E_FAIL;
    m_codec = avcodec_alloc_context3(codec);
    if (!m_codec) return E_OUTOFMEMORY;
    bool pal = m_system == &dv::kSystem625;
    m_codec->width = 720;
    m_codec->height = m_system->lines;
    m_codec->pix_fmt = pal ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    // One tick is one frame, 1001/30000 s or 1/25 s, which is why Transform can use a plain frame
    // count as the timestamp.
    m_codec->time_base = AVRational{m_system->rate_den, m_system->rate_num};
    // Transform expects a packet straight after each frame. Frame threads would hold packets back
    // and make avcodec_receive_packet fail for the first pictures.
    m_codec->thread_count = 1;
    if (avcodec_open2(m_codec, codec, nullptr) < 0) {
      Close();
      return E_FAIL;
    }
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
      Close();
      return E_OUTOFMEMORY;
    }
    m_frame->format = m_codec->pix_fmt;
    m_frame->width = m_codec->width;
    m_frame->height = m_codec->height;
    // The format and size must be set before this call, which derives the plane sizes from them.
    // The one frame is reused for all pictures of the run.
    if (av_frame_get_buffer(m_frame, 32) < 0) {
      Close();
      return E_OUTOFMEMORY;
    }
    // Source and target have the same size once CheckTransform has passed, so this converts the
    // pixel format. Four-byte pixels are read as BGRA, three-byte ones as BGR24, matching the byte
    // order of RGB32 and RGB24 in memory.
    m_scale = sws_getContext(in.width, in.height, in.bytes == 4 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, 720,
                             m_system->lines, m_codec->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_scale) {
      Close();
      return E_FAIL;
    }
    // Kept so that Transform reads its samples with the very layout the scaler was built for.
    m_in = in;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Transform(IMediaSample* in_sample, IMediaSample* out_sample) override {
    if (!m_codec) return E_UNEXPECTED;
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    in_sample->GetPointer(&src);
    out_sample->GetPointer(&dst);
    if (!src || !dst || in_sample->GetActualDataLength() < m_in.image_bytes() ||
        out_sample->GetSize() < LONG(m_system->frame_bytes)) {
      return S_FALSE;  // a short picture is not read past its end
    }
    // A bottom-up picture is read from its last line upwards.
    const uint8_t* planes[1] = {m_in.bottom_up ? src + size_t(m_in.height - 1) * size_t(m_in.stride) : src};
    // With the pointer on the last stored line, a negative stride steps back through memory: for
    // 480 lines of 2160 bytes it starts at 479 * 2160 = 1034640 and moves by -2160.
    int strides[1] = {m_in.bottom_up ? -m_in.stride : m_in.stride};
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a buffer of its own before swscale writes into it.
    if (av_frame_make_writable(m_frame) < 0) return E_OUTOFMEMORY;
    sws_scale(m_scale, planes, strides, 0, m_in.height, m_frame->data, m_frame->linesize);
    m_frame->pts = m_count++;
    if (avcodec_send_frame(m_codec, m_frame) < 0) return E_FAIL;
    if (avcodec_receive_packet(m_codec, m_packet) < 0) return E_FAIL;
    HRESULT hr = S_OK;
    // A DV frame has a fixed size, so any other length is an error. The packet is released below
    // on both paths.
    if (size_t(m_packet->size) != m_system->frame_bytes) {
      hr = E_FAIL;
    } else {
      std::memcpy(dst, m_packet->data, m_system->frame_bytes);
      out_sample->SetActualDataLength(LONG(m_system->frame_bytes));
      // Each DV frame is coded on its own, so each one is a point where decoding can start.
      out_sample->SetSyncPoint(TRUE);
    }
    av_packet_unref(m_packet);
    return hr;
  }

 private:
  // Works on a half-built set of objects and may be called repeatedly. The FFmpeg free functions
  // that take a pointer's address clear it; sws_freeContext does not, so m_scale is cleared by
  // hand. Resetting m_count starts the next run's timestamps at 0.
  void Close() {
    if (m_codec) avcodec_free_context(&m_codec);
    if (m_frame) av_frame_free(&m_frame);
    if (m_packet) av_packet_free(&m_packet);
    if (m_scale) sws_freeContext(m_scale);
    m_scale = nullptr;
    m_count = 0;
  }

  const dv::System* m_system = &dv::kSystem525;
  double m_quality = 1.0;
  AVCodecContext* m_codec = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_scale = nullptr;
  RgbPicture m_in;
  int64_t m_count = 0;
};

}  // namespace

CUnknown* CALLBACK CreateDVEncoder(LPUNKNOWN outer, HRESULT*) { return new DVEncoder(outer); }
