// The colour space converter: RGB32 and RGB24 pictures into RGB24 (its first
// offer) or RGB32 of the same size, line by line, keeping the orientation of
// each side's type. RGB32 into RGB32 is a copy; RGB24 into RGB32 writes
// an opaque fourth byte.
#include "../layer_classes.h"
#include "video_format.h"

namespace {

using tarn::ds::RgbPicture;
using tarn::ds::RgbPictureOf;

void ConvertLine(const BYTE* __restrict src, int src_bytes, BYTE* __restrict dst, int dst_bytes, LONG width) {
  if (src_bytes == dst_bytes) {
    std::memcpy(dst, src, size_t(width) * size_t(src_bytes));
    return;
  }
  if (src_bytes == 4) {
    // Four bytes stored for each pixel, the fourth overwritten by the next
    // pixel's; the last pixel takes three.
    LONG x = 0;
    for (; x + 1 < width; ++x, src += 4, dst += 3) std::memcpy(dst, src, 4);
    if (x < width) std::memcpy(dst, src, 3);
    return;
  }
  for (LONG x = 0; x < width; ++x, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 0xFF;
  }
}

class ColourConverter : public CTransformFilter {
 public:
  explicit ColourConverter(LPUNKNOWN outer)
      : CTransformFilter(TEXT("Colour Space Converter"), outer, CLSID_Colour) {}

  HRESULT CheckInputType(const CMediaType* in) override { return RgbPictureOf(*in).ok() ? S_OK : S_FALSE; }

  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    RgbPicture a = RgbPictureOf(*in), b = RgbPictureOf(*out);
    if (!a.ok() || !b.ok()) return VFW_E_TYPE_NOT_ACCEPTED;
    if (a.width != b.width || a.height != b.height) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 1) return VFW_S_NO_MORE_ITEMS;
    RgbPicture in = RgbPictureOf(m_pInput->CurrentMediaType());
    if (!in.ok()) return E_UNEXPECTED;
    const GUID& sub = i == 0 ? MEDIASUBTYPE_RGB24 : MEDIASUBTYPE_RGB32;
    *mt = tarn::ds::RgbVideoType(sub, in.width, in.bottom_up ? in.height : -in.height, in.period);
    return S_OK;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    RgbPicture out = RgbPictureOf(m_pOutput->CurrentMediaType());
    if (!out.ok()) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want{request->cBuffers > 2 ? request->cBuffers : 2, out.image_bytes(),
                              request->cbAlign > 0 ? request->cbAlign : 1, request->cbPrefix},
        got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= out.image_bytes() ? S_OK : E_FAIL;
  }

  HRESULT Transform(IMediaSample* in_sample, IMediaSample* out_sample) override {
    RgbPicture in = RgbPictureOf(m_pInput->CurrentMediaType());
    RgbPicture out = RgbPictureOf(m_pOutput->CurrentMediaType());
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    in_sample->GetPointer(&src);
    out_sample->GetPointer(&dst);
    // A sample shorter than its picture is not read past its end.
    if (!src || !dst || in_sample->GetActualDataLength() < in.image_bytes() ||
        out_sample->GetSize() < out.image_bytes()) {
      return S_FALSE;
    }
    for (LONG row = 0; row < in.height; ++row) {
      LONG to = in.bottom_up == out.bottom_up ? row : in.height - 1 - row;
      ConvertLine(src + size_t(row) * size_t(in.stride), in.bytes, dst + size_t(to) * size_t(out.stride),
                  out.bytes, in.width);
    }
    out_sample->SetActualDataLength(out.image_bytes());
    return S_OK;
  }
};

}  // namespace

CUnknown* CALLBACK CreateColourConverter(LPUNKNOWN outer, HRESULT*) { return new ColourConverter(outer); }
