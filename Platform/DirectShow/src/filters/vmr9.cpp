// The Video Mixing Renderer 9, windowless: RGB24 and RGB32 pictures drawn
// into the clipping window's surface at the video position (the whole
// picture into the destination rectangle unless a source rectangle is
// set), the rest of the client area in the border colour. Frames are drawn
// on the renderer's schedule (at their times on the graph clock, at once
// without one); the last is kept for RepaintVideo and GetCurrentImage.
// The rendering preferences are kept and reported; the border is painted
// in every case, as the DV recorder's preview window paints none itself.
#include <tarn/stub.h>
#include <tarn/window_pixels.h>
#include <vmr9.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "../layer_classes.h"
#include "video_format.h"

namespace {

using tarn::ds::RgbPicture;
using tarn::ds::RgbPictureOf;

// Shows incoming RGB samples in a window the application owns. The application first chooses
// windowless mode through the configuration interface; that unlocks the windowless control
// interface and lets an input type be accepted. SetMediaType stores the picture's geometry,
// DoRenderSample copies a sample into the kept frame, and Repaint scales that frame into the
// window. A new position or border colour goes through the same Repaint, so it shows without
// waiting for a sample. One mutex guards the view state, and it must be released before Repaint is
// called, because Repaint takes it itself.
class VideoMixingRenderer9 : public CBaseVideoRenderer,
                             public IVMRFilterConfig9,
                             public IVMRWindowlessControl9 {
 public:
  explicit VideoMixingRenderer9(LPUNKNOWN outer, HRESULT* phr)
      : CBaseVideoRenderer(CLSID_VideoMixingRenderer9, TEXT("Video Mixing Renderer 9"), outer, phr) {}

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IVMRFilterConfig9) return GetInterface(static_cast<IVMRFilterConfig9*>(this), ppv);
    if (riid == IID_IVMRWindowlessControl9) {
      std::lock_guard<std::mutex> hold(m_viewLock);
      // The control interface stays hidden until SetRenderingMode has chosen windowless, so a
      // caller has to configure the filter before asking for it.
      if (m_mode != VMR9Mode_Windowless) {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      return GetInterface(static_cast<IVMRWindowlessControl9*>(this), ppv);
    }
    return CBaseVideoRenderer::NonDelegatingQueryInterface(riid, ppv);
  }

  // IVMRFilterConfig9
  STDMETHODIMP SetImageCompositor(IVMRImageCompositor9*) override {
    TARN_STUB("IVMRFilterConfig9::SetImageCompositor");
    return E_NOTIMPL;
  }
  STDMETHODIMP SetNumberOfStreams(DWORD streams) override {
    if (streams < 1 || streams > 16) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_viewLock);
    // Zero stands for "not set yet", which is why a count of 0 is refused above and why
    // GetNumberOfStreams answers VFW_E_WRONG_STATE until a count is stored.
    if (m_streams) return VFW_E_WRONG_STATE;  // set once, before connecting
    m_streams = streams;
    return S_OK;
  }
  STDMETHODIMP GetNumberOfStreams(DWORD* streams) override {
    if (!streams) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    *streams = m_streams;
    return m_streams ? S_OK : VFW_E_WRONG_STATE;
  }
  STDMETHODIMP SetRenderingPrefs(DWORD prefs) override {
    // A bit outside the mask refuses the whole value and leaves the earlier preferences in place.
    if (prefs & ~DWORD(RenderPrefs9_Mask)) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_viewLock);
    m_prefs = prefs;
    return S_OK;
  }
  STDMETHODIMP GetRenderingPrefs(DWORD* prefs) override {
    if (!prefs) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    *prefs = m_prefs;
    return S_OK;
  }
  STDMETHODIMP SetRenderingMode(DWORD mode) override {
    if (mode != VMR9Mode_Windowed && mode != VMR9Mode_Windowless && mode != VMR9Mode_Renderless)
      return E_INVALIDARG;
    if (mode != VMR9Mode_Windowless) {
      TARN_STUB("IVMRFilterConfig9::SetRenderingMode (windowed or renderless)");
      return E_NOTIMPL;
    }
    // CheckMediaType depends on the mode, so it may not be set again while a connection stands.
    if (InputPin() && InputPin()->IsConnected()) return VFW_E_WRONG_STATE;
    std::lock_guard<std::mutex> hold(m_viewLock);
    m_mode = mode;
    return S_OK;
  }
  STDMETHODIMP GetRenderingMode(DWORD* mode) override {
    if (!mode) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    *mode = m_mode;
    return S_OK;
  }

  // IVMRWindowlessControl9
  STDMETHODIMP GetNativeVideoSize(LONG* width, LONG* height, LONG* ar_width, LONG* ar_height) override {
    // Each output is optional, but at least one must be given. Before a type is set the sizes read
    // as 0, and the aspect ratio is simply the picture's own width and height.
    if (!width && !height && !ar_width && !ar_height) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    if (width) *width = m_picture.width;
    if (height) *height = m_picture.height;
    if (ar_width) *ar_width = m_picture.width;
    if (ar_height) *ar_height = m_picture.height;
    return S_OK;
  }
  STDMETHODIMP GetMinIdealVideoSize(LONG* width, LONG* height) override {
    return GetNativeVideoSize(width, height, nullptr, nullptr);
  }
  STDMETHODIMP GetMaxIdealVideoSize(LONG* width, LONG* height) override {
    return GetNativeVideoSize(width, height, nullptr, nullptr);
  }
  STDMETHODIMP SetVideoPosition(const LPRECT src, const LPRECT dst) override {
    if (!src && !dst) return E_POINTER;
    {
      std::lock_guard<std::mutex> hold(m_viewLock);
      if (src) {
        // A source rectangle must hold at least one pixel and start at 0 or above. Its right and
        // bottom are not compared with the picture here, as the type may come later or change;
        // Repaint makes that test.
        if (src->left < 0 || src->top < 0 || src->left >= src->right || src->top >= src->bottom)
          return E_INVALIDARG;
        m_source = *src;
        m_sourceSet = true;
      }
      if (dst) {
        // Unlike the source, the destination may be empty (left equal to right): no picture is
        // drawn then and the client area is all border.
        if (dst->left > dst->right || dst->top > dst->bottom) return E_INVALIDARG;
        m_dest = *dst;
      }
    }
    // The inner block has released m_viewLock by now; calling Repaint with it held would lock a
    // non-recursive mutex twice on one thread.
    Repaint();
    return S_OK;
  }
  STDMETHODIMP GetVideoPosition(LPRECT src, LPRECT dst) override {
    if (!src && !dst) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    if (src) *src = SourceLocked();
    if (dst) *dst = m_dest;
    return S_OK;
  }
  STDMETHODIMP GetAspectRatioMode(DWORD* mode) override {
    if (!mode) return E_POINTER;
    *mode = VMR9ARMode_None;
    return S_OK;
  }
  STDMETHODIMP SetAspectRatioMode(DWORD mode) override {
    // The picture is stretched to the destination without keeping its ratio, so this is the one
    // mode accepted.
    if (mode == VMR9ARMode_None) return S_OK;
    TARN_STUB("IVMRWindowlessControl9::SetAspectRatioMode (letter box)");
    return E_NOTIMPL;
  }
  STDMETHODIMP SetVideoClippingWindow(HWND hwnd) override {
    if (!hwnd || !IsWindow(hwnd)) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_viewLock);
    m_window = hwnd;
    return S_OK;
  }
  STDMETHODIMP RepaintVideo(HWND hwnd, HDC) override {
    {
      std::lock_guard<std::mutex> hold(m_viewLock);
      // The window must be the one given to SetVideoClippingWindow. The device context is ignored,
      // since Repaint writes to the window's surface directly.
      if (!m_window || hwnd != m_window) return E_INVALIDARG;
    }
    Repaint();
    return S_OK;
  }
  // A new display mode: the picture is drawn again into the new surface.
  STDMETHODIMP DisplayModeChanged() override {
    Repaint();
    return S_OK;
  }
  STDMETHODIMP GetCurrentImage(BYTE** dib) override {
    if (!dib) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    *dib = nullptr;
    if (m_frame.empty()) return E_FAIL;
    // The result is one block, the header followed directly by the pixel lines, which the caller
    // frees with CoTaskMemFree. A 320x240 RGB24 picture has a stride of 960, so the block is 40 +
    // 960 * 240 = 230440 bytes.
    size_t size = sizeof(BITMAPINFOHEADER) + m_frame.size();
    auto* out = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (!out) return E_OUTOFMEMORY;
    BITMAPINFOHEADER header = HeaderLocked();
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + sizeof header, m_frame.data(), m_frame.size());
    *dib = out;
    return S_OK;
  }
  STDMETHODIMP SetBorderColor(COLORREF colour) override {
    {
      std::lock_guard<std::mutex> hold(m_viewLock);
      m_border = colour;
    }
    Repaint();
    return S_OK;
  }
  STDMETHODIMP GetBorderColor(COLORREF* colour) override {
    if (!colour) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_viewLock);
    *colour = m_border;
    return S_OK;
  }

  // The renderer
  HRESULT CheckMediaType(const CMediaType* mt) override {
    std::lock_guard<std::mutex> hold(m_viewLock);
    if (m_mode != VMR9Mode_Windowless) return E_FAIL;
    // S_FALSE refuses the type as well: the base classes' convention is that S_OK alone accepts.
    return RgbPictureOf(*mt).ok() ? S_OK : S_FALSE;
  }
  HRESULT SetMediaType(const CMediaType* mt) override {
    std::lock_guard<std::mutex> hold(m_viewLock);
    m_picture = RgbPictureOf(*mt);
    // The old frame was laid out for the old geometry. Clearing it keeps the rule that a non-empty
    // m_frame has exactly m_picture.image_bytes() bytes, on which the indexing in Repaint rests.
    m_frame.clear();
    return S_OK;
  }
  HRESULT DoRenderSample(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    {
      std::lock_guard<std::mutex> hold(m_viewLock);
      if (!data || sample->GetActualDataLength() < m_picture.image_bytes()) return S_OK;  // short: not shown
      // The pixels are copied because the sample's buffer goes back to its allocator after
      // rendering, while repaints and GetCurrentImage need them later.
      m_frame.assign(data, data + m_picture.image_bytes());
    }
    Repaint();
    return S_OK;
  }

 private:
  // The Locked suffix means that the caller already holds m_viewLock.
  RECT SourceLocked() const {
    if (m_sourceSet) return m_source;
    return RECT{0, 0, m_picture.width, m_picture.height};
  }
  BITMAPINFOHEADER HeaderLocked() const {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = m_picture.width;
    // The sign of the height carries the line order, so the lines can be handed out just as they
    // are stored.
    h.biHeight = m_picture.bottom_up ? m_picture.height : -m_picture.height;
    h.biPlanes = 1;
    h.biBitCount = WORD(m_picture.bytes * 8);
    h.biCompression = BI_RGB;
    h.biSizeImage = DWORD(m_picture.image_bytes());
    return h;
  }

  // The window's client area: the picture at the video position (nearest
  // source pixel for each window pixel), the border colour around it;
  // drawn into the window's surface where its client area shows.
  void Repaint() {
    std::lock_guard<std::mutex> hold(m_viewLock);
    if (!m_window || !IsWindow(m_window)) return;
    POINT origin{0, 0};
    // Visible rectangles and the surface origin are in screen coordinates, so the client area and
    // the destination are moved from client to screen coordinates to match.
    ClientToScreen(m_window, &origin);
    RECT client{};
    GetClientRect(m_window, &client);
    OffsetRect(&client, origin.x, origin.y);
    RECT dst = m_dest;
    OffsetRect(&dst, origin.x, origin.y);
    RECT src = SourceLocked();
    // Without a frame, with an empty destination, or with a source reaching beyond the picture,
    // only the border is painted. This test keeps the line and pixel lookups below inside m_frame.
    bool picture = !m_frame.empty() && dst.right > dst.left && dst.bottom > dst.top &&
                   src.right <= m_picture.width && src.bottom <= m_picture.height;
    // A COLORREF has red in its low byte, the surface has blue there, so the two are swapped:
    // 0x000000FF (red) becomes 0x00FF0000.
    uint32_t border =
        uint32_t(GetRValue(m_border)) << 16 | uint32_t(GetGValue(m_border)) << 8 | GetBValue(m_border);
    tarn::ui::WithWindowPixels(m_window, [&](const tarn::ui::WindowPixels& px) {
      for (const RECT& v : px.visible) {
        RECT c{};
        // Clipping to the visible parts keeps the drawing off other windows that cover this one.
        if (!IntersectRect(&c, &v, &client)) continue;
        for (LONG y = c.top; y < c.bottom; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(px.bits + size_t(y - px.origin.y) * size_t(px.pitch));
          bool in_rows = picture && y >= dst.top && y < dst.bottom;
          const BYTE* line = nullptr;
          if (in_rows) {
            LONG sy = src.top + LONG(int64_t(y - dst.top) * (src.bottom - src.top) / (dst.bottom - dst.top));
            LONG stored = m_picture.bottom_up ? m_picture.height - 1 - sy : sy;
            line = m_frame.data() + size_t(stored) * size_t(m_picture.stride);
          }
          for (LONG x = c.left; x < c.right; ++x) {
            uint32_t colour = border;
            if (in_rows && x >= dst.left && x < dst.right) {
              LONG sx =
                  src.left + LONG(int64_t(x - dst.left) * (src.right - src.left) / (dst.right - dst.left));
              const BYTE* p = line + size_t(sx) * size_t(m_picture.bytes);
              // The stored bytes run blue, green, red; the fourth byte of a 32-bit pixel is
              // skipped.
              colour = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            }
            row[x - px.origin.x] = colour;
          }
        }
      }
    });
  }

  std::mutex m_viewLock;  // the view below
  // Windowed is the starting value, yet SetRenderingMode refuses it, so the filter accepts no
  // input type until windowless is chosen.
  DWORD m_mode = VMR9Mode_Windowed;
  DWORD m_streams = 0;
  DWORD m_prefs = 0;
  HWND m_window = nullptr;
  COLORREF m_border = 0;
  // The source is in picture pixels, the destination in client coordinates of m_window.
  RECT m_source{}, m_dest{};
  bool m_sourceSet = false;
  RgbPicture m_picture;
  // The last full picture as delivered, with the stride and line order of m_picture.
  std::vector<BYTE> m_frame;
};

}  // namespace

CUnknown* CALLBACK CreateVideoMixingRenderer9(LPUNKNOWN outer, HRESULT* phr) {
  return new VideoMixingRenderer9(outer, phr);
}
