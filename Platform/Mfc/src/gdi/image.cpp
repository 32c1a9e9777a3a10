// Image decoding (JPEG through libjpeg, PNG through libpng, BMP files) into
// bitmaps of the window layer, and IStream over global memory.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define XMD_H  // the layer's INT32, not libjpeg's
#include <jpeglib.h>
#include <objidl.h>
#include <png.h>

#include "tarn/image.h"
#include "tarn/stub.h"
#include "user_internal.h"

extern "C" {
const IID IID_ISequentialStream = TARN_GUID("0c733a30-2a1c-11ce-ade5-00aa0044773d");
const IID IID_IStream = TARN_GUID("0000000c-0000-0000-C000-000000000046");
}

namespace tarn::ui {
namespace {

constexpr int kMaxSide = 16384;
constexpr long kMaxDecoderMemory = 256L << 20;
// Deflate packs at most 1032 bytes into one; a PNG whose rows could not fit
// in its size is damaged, and is refused before its pixels are allocated.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr png_alloc_size_t kMaxPngAlloc = 16u << 20;

HBITMAP FromPixels(int w, int h, const std::vector<uint32_t>& px) {
  HBITMAP bm = CreateBitmap(w, h, 1, 32, nullptr);
  if (bm) SetBitmapBits(bm, DWORD(px.size() * 4), px.data());
  return bm;
}

// libjpeg reports errors by longjmp back here; warnings (a truncated or
// damaged stream that libjpeg would pad with grey) count as failures too.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool warned = false;
};

void JpegFail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<JpegError*>(cinfo->err)->warned = true;
}

HBITMAP DecodeJpeg(const uint8_t* data, size_t size) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegMessage;
  std::vector<uint32_t> px;  // declared before setjmp: no object with a destructor is skipped by the jump
  std::vector<uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width == 0 || cinfo.image_height == 0 ||
      cinfo.image_width > kMaxSide || cinfo.image_height > kMaxSide) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  cinfo.out_color_space = JCS_RGB;
  // A progressive stream buffers its coefficients for the whole image; more
  // than this fails instead of taking the memory.
  cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_start_decompress(&cinfo);
  // A damaged or short stream is known by now if it is progressive, and row
  // by row otherwise: the pixels grow with the rows decoded, so a header of a
  // few bytes that claims a huge picture costs no more than it holds.
  int w = int(cinfo.output_width), h = int(cinfo.output_height);
  row.resize(size_t(w) * 3);
  while (!err.warned && cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    if (jpeg_read_scanlines(&cinfo, &r, 1) != 1) break;
    if (err.warned) break;
    size_t at = px.size();
    px.resize(at + size_t(w));
    for (int x = 0; x < w; ++x)
      px[at + x] = (uint32_t(row[3 * x]) << 16) | (uint32_t(row[3 * x + 1]) << 8) | row[3 * x + 2];
  }
  bool complete = !err.warned && px.size() == size_t(w) * h;
  if (complete) jpeg_finish_decompress(&cinfo);
  complete = complete && !err.warned;
  jpeg_destroy_decompress(&cinfo);
  if (!complete) return nullptr;
  return FromPixels(w, h, px);
}

struct PngReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// libpng's errors jump back to the decoder, quietly: a bad image is a null one.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// libpng allocates a chunk's length before it reads the chunk, and only warns
// about a length past its limit: a damaged length would take up to 2 GB. Its
// own buffers (a chunk, a row) stay far below this; the pixels are ours.
png_voidp PngAlloc(png_structp, png_alloc_size_t n) { return n > kMaxPngAlloc ? nullptr : std::malloc(n); }
void PngFree(png_structp, png_voidp p) { std::free(p); }

HBITMAP DecodePng(const uint8_t* data, size_t size) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning, nullptr,
                                             PngAlloc, PngFree);
  if (!png) return nullptr;
  png_infop info = png_create_info_struct(png);
  PngReader reader{data, size, 0};
  std::vector<uint32_t> px;
  std::vector<png_bytep> pointers;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return nullptr;
  }
  png_set_read_fn(png, &reader, PngRead);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) png_error(png, "size");
  uint64_t packed_row = 1 + (uint64_t(w) * png_get_bit_depth(png, info) * png_get_channels(png, info) + 7) / 8;
  if (packed_row * h > uint64_t(size) * kMaxDeflateRatio) png_error(png, "size");
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  // The rows are read as RGBA bytes into the pixels themselves, then each
  // pixel is composed in place.
  px.resize(size_t(w) * h);
  pointers.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) pointers[y] = reinterpret_cast<png_bytep>(px.data() + size_t(y) * w);
  png_read_image(png, pointers.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  // Transparent pixels are composed over black, as a 32-bit bitmap without
  // alpha shows them.
  for (uint32_t& v : px) {
    uint8_t p[4];
    std::memcpy(p, &v, 4);
    uint32_t a = p[3];
    v = ((p[0] * a / 255) << 16) | ((p[1] * a / 255) << 8) | (p[2] * a / 255);
  }
  return FromPixels(int(w), int(h), px);
}

class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL mem, bool owns) : mem_(mem), owns_(owns) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) {
      if (owns_) GlobalFree(mem_);
      delete this;
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
    if (!pv) return STG_E_INVALIDPOINTER;
    size_t size = Size();
    ULONG n = pos_ >= size ? 0 : ULONG(std::min<size_t>(cb, size - pos_));
    if (n) std::memcpy(pv, static_cast<uint8_t*>(GlobalLock(mem_)) + pos_, n);
    GlobalUnlock(mem_);
    pos_ += n;
    if (read) *read = n;
    return n < cb ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
    if (!pv) return STG_E_INVALIDPOINTER;
    if (pos_ + cb > Size() && !Grow(pos_ + cb)) return STG_E_MEDIUMFULL;
    std::memcpy(static_cast<uint8_t*>(GlobalLock(mem_)) + pos_, pv, cb);
    GlobalUnlock(mem_);
    pos_ += cb;
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* out) override {
    int64_t base = origin == STREAM_SEEK_SET   ? 0
                   : origin == STREAM_SEEK_CUR ? int64_t(pos_)
                                               : int64_t(Size());
    if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
    int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    pos_ = size_t(to);
    if (out) out->QuadPart = pos_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
    return Grow(size_t(size.QuadPart), true) ? S_OK : STG_E_MEDIUMFULL;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override {
    if (!to) return STG_E_INVALIDPOINTER;
    size_t size = Size();
    size_t n = pos_ >= size ? 0 : std::min<size_t>(size_t(cb.QuadPart), size - pos_);
    ULONG w = 0;
    HRESULT hr = to->Write(static_cast<uint8_t*>(GlobalLock(mem_)) + pos_, ULONG(n), &w);
    GlobalUnlock(mem_);
    pos_ += n;
    if (read) read->QuadPart = n;
    if (written) written->QuadPart = w;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = Size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    TARN_STUB("IStream::Clone");
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    return E_NOTIMPL;
  }
  HGLOBAL Global() const { return mem_; }

 private:
  size_t Size() const { return size_; }
  bool Grow(size_t want, bool exact = false) {
    if (want > GlobalSize(mem_)) {
      HGLOBAL m = GlobalReAlloc(mem_, want, GMEM_MOVEABLE);
      if (!m) return false;
      mem_ = m;
    }
    if (exact || want > size_) size_ = want;
    return true;
  }
  HGLOBAL mem_;
  bool owns_;
  ULONG refs_ = 1;
  size_t pos_ = 0;
  size_t size_ = GlobalSize(mem_);  // the stream's length: the block's, until written past or set
};

}  // namespace

HBITMAP DecodeImage(const uint8_t* data, size_t size) {
  if (!data || size < 8) return nullptr;
  if (data[0] == 0xFF && data[1] == 0xD8) return DecodeJpeg(data, size);
  if (std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return DecodePng(data, size);
  if (data[0] == 'B' && data[1] == 'M' && size > 14) return DibToBitmap(data + 14, size - 14);
  return nullptr;
}

}  // namespace tarn::ui

extern "C" {

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL global, BOOL delete_on_release, LPSTREAM* stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  bool owns = delete_on_release;
  if (!global) {
    global = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!global) return E_OUTOFMEMORY;
  }
  *stream = new tarn::ui::HGlobalStream(global, owns);
  return S_OK;
}

HRESULT WINAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* global) {
  if (!stream || !global) return E_INVALIDARG;
  *global = static_cast<tarn::ui::HGlobalStream*>(stream)->Global();
  return S_OK;
}

}  // extern "C"
