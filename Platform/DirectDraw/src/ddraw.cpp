// DirectDraw 7 in memory; see ddraw.h.
#include <ddraw.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "tarn/ddraw_test.h"
#include "tarn/window_pixels.h"

extern "C" {
const IID IID_IDirectDraw7 = TARN_GUID("15e65ec0-3b9c-11d2-b92f-00609797ea5b");
const IID IID_IDirectDrawSurface7 = TARN_GUID("06675a80-3b9b-11d2-b92f-00609797ea5b");
const IID IID_IDirectDrawClipper = TARN_GUID("6c14db85-a733-11ce-a521-0020af0be560");
}

namespace tarn::ddraw {
namespace {

// Read when an off-screen surface is created, so a change leaves the pitch of existing surfaces
// alone.
std::atomic<int> g_padding{0};
std::atomic<int> g_live{0};

struct Fault {
  HRESULT result = S_OK;
  int remaining = 0;  // calls left until it fires; 0 = none armed
};
std::mutex g_fault_mutex;
// Indexed by the value of Call, one slot for each of its eight enumerators; a new enumerator needs
// a larger array.
std::array<Fault, 8> g_faults;

// The result injected into this call, or S_OK.
HRESULT Injected(Call call) {
  std::lock_guard<std::mutex> g(g_fault_mutex);
  Fault& f = g_faults[size_t(call)];
  if (f.remaining == 0) return S_OK;
  // Armed with nth = 3, two calls bring remaining to 2 and 1 and pass; the third reaches 0 and
  // gets the result. At 0 the slot is disarmed. Callers act on it only if FAILED, so an injected
  // success code has no effect.
  if (--f.remaining > 0) return S_OK;
  return f.result;
}

enum class Format { XRGB, YUY2, UYVY };

// Reference counting and identity for the three COM classes below. The count starts at 1, so a
// creator hands the pointer out without AddRef. Construction and destruction keep g_live, which
// LiveObjects reports.
template <class Base>
class Object : public Base {
 public:
  Object() { ++g_live; }
  // Virtual because Release deletes through this class, and Surface has a clipper, a count and
  // pixels to give back.
  virtual ~Object() { --g_live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(Base)) {
      *out = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class Clipper : public Object<IDirectDrawClipper> {
 public:
  // A null window is accepted and unbinds the clipper; a blit to the primary then answers
  // DDERR_NOCLIPLIST.
  HRESULT STDMETHODCALLTYPE SetHWnd(DWORD flags, HWND hwnd) override {
    if (flags != 0) return DDERR_INVALIDPARAMS;
    if (HRESULT hr = Injected(Call::SetHWnd); FAILED(hr)) return hr;
    hwnd_.store(hwnd);
    return DD_OK;
  }
  HWND Window() const { return hwnd_.load(); }

 private:
  // Atomic because a blit reads it under the surface's mutex, which SetHWnd does not take.
  std::atomic<HWND> hwnd_{nullptr};
};

// A rectangle of pixels in memory, with the coordinates of its first pixel.
struct View {
  uint8_t* bits = nullptr;
  int pitch = 0;
  Format format = Format::XRGB;
  int x0 = 0, y0 = 0;  // coordinates of the pixel at `bits`
  // With x0 = 100, y0 = 50 and a pitch of 400, XRGB pixel (103, 52) lies at bits + 2 * 400 + 3 * 4
  // = bits + 812. In the packed formats this is the start of the pixel's two bytes, not
  // necessarily its luma.
  uint8_t* At(int x, int y) const {
    int bpp = format == Format::XRGB ? 4 : 2;
    return bits + ptrdiff_t(y - y0) * pitch + ptrdiff_t(x - x0) * bpp;
  }
};

// BT.601, video range in, full-range RGB out, in 16.16 fixed point.
struct Tables {
  int32_t y[256], rv[256], gu[256], gv[256], bu[256];
  uint8_t clamp[1024];
  Tables() {
    for (int i = 0; i < 256; ++i) {
      // The added 32768 is one half in 16.16, so the shift in Rgb rounds to nearest. It sits in y
      // alone because each channel adds exactly one y term. Y = 235 gives 254.9999 + 0.5, hence
      // 255.
      y[i] = int32_t(1.164383 * (i - 16) * 65536.0 + 32768.0);
      rv[i] = int32_t(1.596027 * (i - 128) * 65536.0);
      gu[i] = int32_t(-0.391762 * (i - 128) * 65536.0);
      gv[i] = int32_t(-0.812968 * (i - 128) * 65536.0);
      bu[i] = int32_t(2.017232 * (i - 128) * 65536.0);
    }
    // Out-of-range input bytes can push a channel as low as -277 or as high as 534, both in blue.
    // Offset by 384 these become indices 107 and 918, inside the table. A change to the
    // coefficients must keep the sums within -384..639.
    for (int i = 0; i < 1024; ++i) clamp[i] = uint8_t(std::clamp(i - 384, 0, 255));
  }
  uint32_t Rgb(int Y, int U, int V) const {
    int32_t yy = y[Y];
    int r = (yy + rv[V]) >> 16, g = (yy + gu[U] + gv[V]) >> 16, b = (yy + bu[U]) >> 16;
    return uint32_t(clamp[r + 384]) << 16 | uint32_t(clamp[g + 384]) << 8 | clamp[b + 384];
  }
};
const Tables& Yuv() {
  static const Tables t;
  return t;
}

// Byte offsets of Y, Cb and Cr of pixel x within a row of a 4:2:2 format.
struct Packed {
  int y, u, v;
};
// Two pixels share four bytes. For x = 5 the pair starts at byte 8: YUY2 has Y at 10, Cb at 9 and
// Cr at 11, while UYVY has Y at 11, Cb at 8 and Cr at 10.
inline Packed PackedAt(Format f, int x) {
  int pair = (x >> 1) * 4;
  if (f == Format::YUY2) return Packed{pair + (x & 1) * 2, pair + 1, pair + 3};
  return Packed{pair + 1 + (x & 1) * 2, pair, pair + 2};
}

// Writes `clip` (destination coordinates, inside `dest`) of the stretch of
// `srect` of `src` onto `dest`.
void Stretch(const View& dst, RECT dest, RECT clip, const View& src, RECT srect, bool mirror) {
  const int dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  const int sw = srect.right - srect.left, sh = srect.bottom - srect.top;
  const int cw = clip.right - clip.left;
  std::vector<int> xs(static_cast<size_t>(cw));
  // The column map is the same for all rows, so it is worked out once. Positions count from dest,
  // not clip, so that pieces drawn through different clips join without a seam. Shrinking 8
  // columns to 4 picks columns 1, 3, 5 and 7. The result stays below sw because 2 * lx + 1 is less
  // than 2 * dw.
  for (int i = 0; i < cw; ++i) {
    int lx = clip.left + i - dest.left;
    xs[size_t(i)] = srect.left + int((int64_t(2 * lx + 1) * sw) / (2 * int64_t(dw)));
  }
  const Tables& t = Yuv();
  for (int y = clip.top; y < clip.bottom; ++y) {
    int ly = y - dest.top;
    // Flips within the whole destination height, not the clip's, so a partly visible mirrored
    // picture still shows the right rows. With dh = 4, row 0 reads as row 3.
    if (mirror) ly = dh - 1 - ly;
    int sy = srect.top + int((int64_t(2 * ly + 1) * sh) / (2 * int64_t(dh)));
    const uint8_t* srow = src.bits + ptrdiff_t(sy - src.y0) * src.pitch;
    uint8_t* drow = dst.At(clip.left, y);
    if (dst.format == Format::XRGB) {
      auto* out = reinterpret_cast<uint32_t*>(drow);
      if (src.format == Format::XRGB) {
        // Moves the row pointer back by x0 so that the absolute columns in xs index it directly.
        auto* in = reinterpret_cast<const uint32_t*>(srow) - src.x0;
        for (int i = 0; i < cw; ++i) out[i] = in[xs[size_t(i)]];
      } else {
        const uint8_t* in = srow - ptrdiff_t(src.x0) * 2;
        for (int i = 0; i < cw; ++i) {
          Packed p = PackedAt(src.format, xs[size_t(i)]);
          out[i] = t.Rgb(in[p.y], in[p.u], in[p.v]);
        }
      }
    } else {
      // One 4:2:2 format to the same: each pair takes the chroma of the
      // source pair under its first pixel.
      const uint8_t* in = srow - ptrdiff_t(src.x0) * 2;
      uint8_t* base = drow - ptrdiff_t(clip.left - dst.x0) * 2;  // pixel x at base + 2 (x - x0)
      for (int i = 0; i < cw; ++i) {
        int x = clip.left + i - dst.x0;
        Packed d = PackedAt(dst.format, x);
        Packed s = PackedAt(src.format, xs[size_t(i)]);
        base[d.y] = in[s.y];
        // Chroma is written once per pair, at its even pixel. If the clip starts on an odd pixel,
        // that pair's even pixel is never visited, so the first step writes the chroma instead.
        // For a start at x = 3, chroma is written at 3, 4, 6 and so on.
        if ((x & 1) == 0 || i == 0) {
          base[d.u] = in[s.u];
          base[d.v] = in[s.v];
        }
      }
    }
  }
}

// Right and bottom are exclusive and may equal the size. Empty or inverted rectangles are refused,
// so Stretch doesn't divide by a zero width or height.
bool Inside(const RECT& r, int width, int height) {
  return r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height && r.left < r.right &&
         r.top < r.bottom;
}

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) r = RECT{0, 0, 0, 0};
  return r;
}

// An off-screen surface owns its pixels; the primary has none and draws into window pixels
// instead. m_ guards locked_ and clipper_, and is held while pixels are drawn.
class Surface : public Object<IDirectDrawSurface7> {
 public:
  // Takes over bits, which must come from the malloc family because the destructor frees it. The
  // primary count is raised by CreateSurface, not here, but lowered by the destructor.
  Surface(std::shared_ptr<std::atomic<int>> primaries, bool primary, Format format, int width, int height,
          int pitch, uint8_t* bits)
      : primaries_(primaries),
        primary_(primary),
        format_(format),
        width_(width),
        height_(height),
        pitch_(pitch),
        bits_(bits) {}
  ~Surface() override {
    if (clipper_) clipper_->Release();
    if (primary_) --*primaries_;
    free(bits_);
  }

  // Gives access to the whole surface only. The flags are ignored, so even with DDLOCK_WAIT a
  // second Lock fails at once.
  HRESULT STDMETHODCALLTYPE Lock(LPRECT rect, LPDDSURFACEDESC2 desc, DWORD, HANDLE) override {
    if (!desc || desc->dwSize != sizeof(DDSURFACEDESC2)) return DDERR_INVALIDPARAMS;
    if (rect) return DDERR_UNSUPPORTED;
    if (primary_) return DDERR_UNSUPPORTED;
    std::lock_guard<std::mutex> g(m_);
    if (locked_) return DDERR_SURFACEBUSY;
    // Comes after the other checks, so calls that would fail anyway don't use up the injected
    // countdown.
    if (HRESULT hr = Injected(Call::Lock); FAILED(hr)) return hr;
    // The mutex is released on return; it is this flag that keeps Blt and further locks out until
    // Unlock.
    locked_ = true;
    Describe(desc);
    return DD_OK;
  }

  HRESULT STDMETHODCALLTYPE Unlock(LPRECT) override {
    std::lock_guard<std::mutex> g(m_);
    if (!locked_) return DDERR_NOTLOCKED;
    locked_ = false;
    return DD_OK;
  }

  HRESULT STDMETHODCALLTYPE SetClipper(LPDIRECTDRAWCLIPPER clipper) override {
    // A clipper of another implementation is refused here, which makes the static_cast below
    // valid. Null passes and detaches the current clipper.
    if (clipper && !dynamic_cast<Clipper*>(clipper)) return DDERR_INVALIDOBJECT;
    if (HRESULT hr = Injected(Call::SetClipper); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(m_);
    // AddRef comes before Release so that setting the clipper already attached can't destroy it in
    // between.
    if (clipper) clipper->AddRef();
    if (clipper_) clipper_->Release();
    clipper_ = static_cast<Clipper*>(clipper);
    return DD_OK;
  }

  // Checks flags, effects and rectangles before taking a lock, then fills, stretches within
  // memory, or draws into the clipper's window. DDBLT_WAIT is accepted but changes nothing: a
  // locked surface still gives DDERR_SURFACEBUSY.
  HRESULT STDMETHODCALLTYPE Blt(LPRECT dest, IDirectDrawSurface7* source, LPRECT source_rect, DWORD flags,
                                LPDDBLTFX fx) override {
    constexpr DWORD kKnown = DDBLT_COLORFILL | DDBLT_DDFX | DDBLT_WAIT;
    if (flags & ~kKnown) return DDERR_UNSUPPORTED;
    bool mirror = false;
    if (flags & (DDBLT_DDFX | DDBLT_COLORFILL)) {
      if (!fx || fx->dwSize != sizeof(DDBLTFX)) return DDERR_INVALIDPARAMS;
    }
    if (flags & DDBLT_DDFX) {
      if (fx->dwDDFX & ~DWORD(DDBLTFX_MIRRORUPDOWN)) return DDERR_UNSUPPORTED;
      mirror = fx->dwDDFX & DDBLTFX_MIRRORUPDOWN;
    }
    RECT d = dest ? *dest : RECT{0, 0, width_, height_};
    if (d.left >= d.right || d.top >= d.bottom) return DDERR_INVALIDRECT;
    // On the primary the rectangle is in screen coordinates and may run past the screen's edges;
    // the visible rectangles cut it later.
    if (!primary_ && !Inside(d, width_, height_)) return DDERR_INVALIDRECT;

    // A fill returns before source is looked at, so source may be null.
    if (flags & DDBLT_COLORFILL) {
      if (primary_ || format_ != Format::XRGB) return DDERR_UNSUPPORTED;
      std::lock_guard<std::mutex> g(m_);
      if (locked_) return DDERR_SURFACEBUSY;
      for (int y = d.top; y < d.bottom; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(bits_ + ptrdiff_t(y) * pitch_);
        std::fill(row + d.left, row + d.right, uint32_t(fx->dwFillColor));
      }
      return DD_OK;
    }

    // The cast yields null for a null source as well as for a surface of another implementation.
    auto* src = dynamic_cast<Surface*>(source);
    if (!src) return DDERR_INVALIDPARAMS;
    if (src->primary_) return DDERR_UNSUPPORTED;
    RECT s = source_rect ? *source_rect : RECT{0, 0, src->width_, src->height_};
    if (!Inside(s, src->width_, src->height_)) return DDERR_INVALIDRECT;
    Format out = primary_ ? Format::XRGB : format_;
    // Conversion goes only towards XRGB. YUY2 to UYVY is refused, which lets the packed branch of
    // Stretch assume equal formats.
    if (out != src->format_ && out != Format::XRGB) return DDERR_UNSUPPORTED;

    // std::lock takes both mutexes without deadlock when two threads blit between the same
    // surfaces in opposite directions. A blit onto itself locks once, because std::mutex can't be
    // locked twice by one thread.
    std::unique_lock<std::mutex> gd(m_, std::defer_lock), gs(src->m_, std::defer_lock);
    if (src == this)
      gd.lock();
    else
      std::lock(gd, gs);
    if (locked_ || src->locked_) return DDERR_SURFACEBUSY;
    View sv{src->bits_, src->pitch_, src->format_, 0, 0};
    if (!primary_) {
      if (src == this) {
        // Overlapping source and destination: stretch from a copy.
        std::vector<uint8_t> copy(bits_, bits_ + size_t(pitch_) * height_);
        View cv{copy.data(), pitch_, format_, 0, 0};
        Stretch(View{bits_, pitch_, format_, 0, 0}, d, d, cv, s, mirror);
      } else {
        Stretch(View{bits_, pitch_, format_, 0, 0}, d, d, sv, s, mirror);
      }
      return DD_OK;
    }
    if (!clipper_) return DDERR_NOCLIPPERATTACHED;
    HWND hwnd = clipper_->Window();
    if (!hwnd) return DDERR_NOCLIPLIST;
    tarn::ui::WithWindowPixels(hwnd, [&](const tarn::ui::WindowPixels& px) {
      View dv{px.bits, px.pitch, Format::XRGB, int(px.origin.x), int(px.origin.y)};
      // Each visible part is drawn with the full d as destination and only the overlap as clip, so
      // scaling doesn't depend on how the window is covered. With no overlap nothing is drawn and
      // the blit still succeeds.
      for (const RECT& v : px.visible) {
        RECT c = Intersect(d, v);
        if (c.left < c.right) Stretch(dv, d, c, sv, s, mirror);
      }
    });
    return DD_OK;
  }

 private:
  void Describe(LPDDSURFACEDESC2 desc) const {
    // Saved because the memset clears the caller's whole record, dwSize included.
    DWORD size = desc->dwSize;
    std::memset(desc, 0, sizeof(*desc));
    desc->dwSize = size;
    desc->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT | DDSD_LPSURFACE;
    desc->dwWidth = DWORD(width_);
    desc->dwHeight = DWORD(height_);
    desc->lPitch = pitch_;
    desc->lpSurface = bits_;
    desc->ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
    DDPIXELFORMAT& pf = desc->ddpfPixelFormat;
    pf.dwSize = sizeof(DDPIXELFORMAT);
    if (format_ == Format::XRGB) {
      pf.dwFlags = DDPF_RGB;
      pf.dwRGBBitCount = 32;
      pf.dwRBitMask = 0xFF0000;
      pf.dwGBitMask = 0xFF00;
      pf.dwBBitMask = 0xFF;
    } else {
      pf.dwFlags = DDPF_FOURCC;
      pf.dwFourCC = format_ == Format::YUY2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : MAKEFOURCC('U', 'Y', 'V', 'Y');
      pf.dwRGBBitCount = 16;
    }
  }

  std::shared_ptr<std::atomic<int>> primaries_;
  const bool primary_;
  const Format format_;
  const int width_, height_, pitch_;
  uint8_t* const bits_;
  std::mutex m_;
  bool locked_ = false;
  Clipper* clipper_ = nullptr;
};

// Bounds a row at 16384 * 4 = 65536 bytes before padding, so sizes taken from DWORD fields fit an
// int.
constexpr int kMaxSide = 16384;

class Device : public Object<IDirectDraw7> {
 public:
  HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND, DWORD flags) override {
    // The window is ignored. CreateSurface depends on this call having succeeded; CreateClipper
    // does not.
    if (flags != DDSCL_NORMAL) return DDERR_INVALIDPARAMS;
    if (HRESULT hr = Injected(Call::CooperativeLevel); FAILED(hr)) return hr;
    level_set_ = true;
    return DD_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateClipper(DWORD flags, LPDIRECTDRAWCLIPPER* out, IUnknown* outer) override {
    if (!out) return DDERR_INVALIDPARAMS;
    *out = nullptr;
    if (flags != 0 || outer) return DDERR_INVALIDPARAMS;
    if (HRESULT hr = Injected(Call::Clipper); FAILED(hr)) return hr;
    auto* c = new (std::nothrow) Clipper;
    if (!c) return DDERR_OUTOFMEMORY;
    *out = c;
    return DD_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateSurface(LPDDSURFACEDESC2 desc, LPDIRECTDRAWSURFACE7* out,
                                          IUnknown* outer) override {
    if (!out) return DDERR_INVALIDPARAMS;
    *out = nullptr;
    if (!desc || desc->dwSize != sizeof(DDSURFACEDESC2) || outer) return DDERR_INVALIDPARAMS;
    if (!(desc->dwFlags & DDSD_CAPS)) return DDERR_INVALIDPARAMS;
    if (!level_set_) return DDERR_NOCOOPERATIVELEVELSET;
    DWORD caps = desc->ddsCaps.dwCaps;
    if (caps & DDSCAPS_PRIMARYSURFACE) {
      // The primary takes its size from the screen and its format from the display, so a
      // description that sets either is refused.
      if (desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT)) return DDERR_INVALIDPARAMS;
      if (HRESULT hr = Injected(Call::Primary); FAILED(hr)) return hr;
      // Allows one primary at a time per device; the surface's destructor lowers the count and
      // makes room for the next.
      if (primaries_->load() > 0) return DDERR_PRIMARYSURFACEALREADYEXISTS;
      auto* s = new (std::nothrow) Surface(primaries_, true, Format::XRGB, GetSystemMetrics(SM_CXSCREEN),
                                           GetSystemMetrics(SM_CYSCREEN), 0, nullptr);
      if (!s) return DDERR_OUTOFMEMORY;
      ++*primaries_;
      *out = s;
      return DD_OK;
    }
    if (!(caps & DDSCAPS_OFFSCREENPLAIN)) return DDERR_INVALIDCAPS;
    if ((desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT))
      return DDERR_INVALIDPARAMS;
    if (desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > kMaxSide || desc->dwHeight > kMaxSide)
      return DDERR_INVALIDPARAMS;
    Format format = Format::XRGB;
    if (desc->dwFlags & DDSD_PIXELFORMAT) {
      const DDPIXELFORMAT& pf = desc->ddpfPixelFormat;
      if (pf.dwSize != sizeof(DDPIXELFORMAT)) return DDERR_INVALIDPARAMS;
      if (pf.dwFlags & DDPF_FOURCC) {
        if (pf.dwFourCC == MAKEFOURCC('Y', 'U', 'Y', '2'))
          format = Format::YUY2;
        else if (pf.dwFourCC == MAKEFOURCC('U', 'Y', 'V', 'Y'))
          format = Format::UYVY;
        else
          return DDERR_INVALIDPIXELFORMAT;
      } else if (!(pf.dwFlags & DDPF_RGB) || pf.dwRGBBitCount != 32 || pf.dwRBitMask != 0xFF0000 ||
                 pf.dwGBitMask != 0xFF00 || pf.dwBBitMask != 0xFF) {
        return DDERR_INVALIDPIXELFORMAT;
      }
    }
    if (HRESULT hr = Injected(Call::Surface); FAILED(hr)) return hr;
    int width = int(desc->dwWidth), height = int(desc->dwHeight);
    // Packed rows hold whole pairs, so an odd width rounds up: 5 pixels take 3 pairs, 12 bytes.
    int row = format == Format::XRGB ? width * 4 : (width + 1) / 2 * 4;
    // Padding is rounded up to a multiple of 4 (1 becomes 4, 5 becomes 8), which keeps XRGB rows
    // aligned for 32-bit access.
    int pitch = row + (g_padding.load() + 3) / 4 * 4;
    // Zeroed pages from the system: a surface costs memory only where it
    // is drawn (a window's spare screen surfaces are never touched).
    auto* bits = static_cast<uint8_t*>(calloc(size_t(pitch) * size_t(height), 1));
    if (!bits) return DDERR_OUTOFMEMORY;
    auto* s = new (std::nothrow) Surface(primaries_, false, format, width, height, pitch, bits);
    if (!s) {
      // No Surface exists to own the pixels yet, so they are freed here.
      free(bits);
      return DDERR_OUTOFMEMORY;
    }
    *out = s;
    return DD_OK;
  }

  ~Device() override = default;

 private:
  std::atomic<bool> level_set_{false};
  // Shared with the primary, which may outlive the device object.
  std::shared_ptr<std::atomic<int>> primaries_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

void SetPitchPadding(int bytes) { g_padding.store(std::max(0, bytes)); }

// Replaces whatever was armed for this kind of call; an nth below 1 counts as 1.
void InjectFault(Call call, HRESULT result, int nth) {
  std::lock_guard<std::mutex> g(g_fault_mutex);
  g_faults[size_t(call)] = Fault{result, std::max(1, nth)};
}

void ClearFaults() {
  std::lock_guard<std::mutex> g(g_fault_mutex);
  g_faults.fill(Fault{});
}

int LiveObjects() { return g_live.load(); }

}  // namespace tarn::ddraw

// *dd is cleared before the other arguments are checked, so later failures leave it null. On
// success the caller owns the device's first reference.
extern "C" HRESULT WINAPI DirectDrawCreateEx(GUID* guid, LPVOID* dd, REFIID iid, IUnknown* outer) {
  using namespace tarn::ddraw;
  if (!dd) return DDERR_INVALIDPARAMS;
  *dd = nullptr;
  if (guid || outer || iid != IID_IDirectDraw7) return DDERR_INVALIDPARAMS;
  if (HRESULT hr = Injected(Call::Create); FAILED(hr)) return hr;
  auto* d = new (std::nothrow) Device;
  if (!d) return DDERR_OUTOFMEMORY;
  *dd = static_cast<IDirectDraw7*>(d);
  return DD_OK;
}
