/*
 * Makes DirectDraw surfaces sized for one field of a video mode, paints the preview child from the
 * converter's screen buffer, and turns single frames into bitmaps. The shared PreviewState
 * supplies the device, the primary surface and the window procedure that was replaced, so these
 * must be set before painting is switched on. For a bitmap the frame is converted into a field
 * surface, stretched into a black target by the place fitRect works out, and read back row by row.
 * A surface holds half the picture's lines, which is why heights are halved and proportions
 * corrected throughout.
 */
#include "Preview.h"

#include <cstring>
#include <vector>

#include "CardAccess.h"
#include "Clip.h"
#include "FormatTables.h"
#include "PreviewFields.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "Status.h"

PreviewState& previewState() {
  static PreviewState state;
  return state;
}

namespace {

enum class Layout { Display, Yuy2, Uyvy };

// Display leaves the pixel format to DirectDraw, while the other two are packed 4:2:2 formats; a
// type not listed here counts as Uyvy.
Layout layoutOf(int type) {
  switch (type) {
    case 0:
    case 5:
    case 6:
    case 7:
    case 9:
      return Layout::Display;
    case 1:
    case 2:
      return Layout::Yuy2;
    default:
      return Layout::Uyvy;
  }
}

// The 16-bit word a packed 4:2:2 surface of the type is cleared with.
WORD clearWordOf(int type) { return type == 1 ? 0x8010 : 0x1080; }

}  // namespace

SIZE previewSurfaceSize(int videoMode) {
  // The 2K preview flag wins over the mode, even over one without a row. Otherwise a 1920 x 1080
  // mode, for instance, gives 1920 x 540.
  if ((Status::instance().flags & STATUS_PREVIEW_2K) != 0) return SIZE{2048, 778};
  const VideoModeInfo* row = findVideoMode(videoMode);
  if (row == nullptr) return SIZE{0, 0};
  if (row->width == 2048 && Status::instance().cardFamily()) return SIZE{2048, 778};
  return SIZE{row->width, row->height / 2};
}

IDirectDrawSurface7* createPreviewSurface(int videoMode, int type, int* width, int* height) {
  *width = 0;
  *height = 0;
  const SIZE size = previewSurfaceSize(videoMode);
  *width = size.cx;
  *height = size.cy;
  if (::GetSystemMetrics(SM_REMOTESESSION) != 0 || ::GetSystemMetrics(SM_REMOTECONTROL) != 0) return nullptr;
  IDirectDraw7* dd = previewState().dd;
  if (dd == nullptr || size.cx <= 0 || size.cy <= 0) return nullptr;

  const Layout layout = layoutOf(type);
  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  desc.dwWidth = DWORD(size.cx);
  desc.dwHeight = DWORD(size.cy);
  desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  // Without DDSD_PIXELFORMAT an off-screen surface takes the format of the display, which is what
  // the Display layout wants.
  if (layout != Layout::Display) {
    desc.dwFlags |= DDSD_PIXELFORMAT;
    desc.ddpfPixelFormat.dwSize = sizeof desc.ddpfPixelFormat;
    desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
    desc.ddpfPixelFormat.dwFourCC =
        layout == Layout::Yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : MAKEFOURCC('U', 'Y', 'V', 'Y');
  }
  IDirectDrawSurface7* surface = nullptr;
  if (dd->CreateSurface(&desc, &surface, nullptr) != DD_OK) return nullptr;

  DDSURFACEDESC2 locked{};
  locked.dwSize = sizeof locked;
  if (surface->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr) != DD_OK) return surface;
  // The pitch can be larger than the visible row, so the clear covers the padding too.
  const size_t bytes = size_t(locked.lPitch) * locked.dwHeight;
  if (layout == Layout::Display) {
    std::memset(locked.lpSurface, 0, bytes);
  } else {
    WORD* words = static_cast<WORD*>(locked.lpSurface);
    // Black is not zero in these layouts. Type 1 gets 0x8010, stored as bytes 10 80: luma 16, then
    // chroma 128. Type 3 gets 0x1080, stored as 80 10, the same values in UYVY order.
    const WORD clear = clearWordOf(type);
    for (size_t i = 0; i < bytes / 2; ++i) words[i] = clear;
  }
  surface->Unlock(nullptr);
  return surface;
}

void fitRect(const RECT& area, SIZE size, RECT* out) {
  const int W = area.right - area.left;
  const int H = area.bottom - area.top;
  if (size.cx <= 0 || size.cy <= 0 || W <= 0 || H <= 0) {
    // Nothing to place: no proportions to keep (a mode without a row).
    *out = RECT{area.left, area.top, area.left, area.top};
    return;
  }
  // The factor 0.5 makes up for the missing lines. A size of 1920 x 540 gives a = 1.78; in a 400 x
  // 400 area the ratio 1 is smaller, so the width is 400, the height 225 and the top margin 87.
  const float a = float(size.cx) / float(size.cy) * 0.5f;
  int width, height;
  if (float(W) / float(H) >= a) {
    height = H;
    width = int(a * float(H) + 0.5f);
  } else {
    width = W;
    height = int(float(W) / a + 0.5f);
  }
  out->left = area.left + (W - width) / 2;
  out->top = area.top + (H - height) / 2;
  out->right = out->left + width;
  out->bottom = out->top + height;
}

LRESULT CALLBACK previewWndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  PreviewState& state = previewState();
  // While painting is off even WM_PAINT goes to the child's own procedure, so previousProc must be
  // set as long as this procedure is installed.
  if (msg != WM_PAINT || state.paintingOff) return ::CallWindowProcA(state.previousProc, hwnd, msg, w, l);
  // BeginPaint validates the update region; it has to run even when nothing can be copied, or
  // Windows would keep sending WM_PAINT.
  PAINTSTRUCT ps;
  ::BeginPaint(hwnd, &ps);
  RECT u = ps.rcPaint;
  CardAp2DX* card = state.recorder != nullptr ? state.recorder->cardAccess() : nullptr;
  if (!::IsRectEmpty(&u) && !::IsRectEmpty(&state.previewRect) && card != nullptr &&
      state.primary != nullptr) {
    ::IntersectRect(&u, &u, &state.previewRect);
    // The primary surface is addressed in screen coordinates and the screen buffer in those of the
    // child, so the same rectangle is shifted for the destination alone.
    POINT p{0, 0};
    ::ClientToScreen(hwnd, &p);
    RECT destination = u;
    ::OffsetRect(&destination, p.x, p.y);
    DDConverter::ScreenBuffer* b = card->converter()->getScreenBuffer();
    // The lock spans the test, the copy and the refresh request, so the surface pointer is used
    // under the same lock it was read under.
    b->lock();
    // Without a screen surface (none could be made) there is nothing to copy.
    if (b->surface != nullptr) state.primary->Blt(&destination, b->surface, &u, 0, nullptr);
    card->converter()->requestRefresh();
    b->unlock();
  }
  ::EndPaint(hwnd, &ps);
  return 0;
}

CBitmap* createFrameBitmap(const Clip* clip, CDC* dc, const BYTE* frame, const RECT& rect) {
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  if (clip == nullptr || dc == nullptr || w <= 0 || h <= 0) return nullptr;
  // This bitmap is never drawn on; it only provides the description, with the DC's colour depth,
  // from which the result is created.
  CBitmap model;
  model.CreateCompatibleBitmap(dc, w, h);
  BITMAP description{};
  model.GetBitmap(&description);

  int sw = 0, sh = 0;
  // sw and sh are filled in even when no surface comes back, so the placement below can still be
  // computed.
  IDirectDrawSurface7* s = createPreviewSurface(clip->videoMode, clip->memoryFormat, &sw, &sh);
  if (s != nullptr && frame != nullptr) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    if (s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) == DD_OK) {
      // Only a frame of the surface's width fits its rows.
      if (clip->frameWidth == sw && clip->frameHeight / 2 <= sh)
        convertPreviewField(clip->memoryFormat, frame, clip->frameWidth, clip->frameHeight / 2,
                            static_cast<BYTE*>(d.lpSurface), d.lPitch, nullptr);
      s->Unlock(nullptr);
    }
  }

  CBitmap* result = nullptr;
  IDirectDrawSurface7* target = nullptr;
  IDirectDraw7* dd = previewState().dd;
  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  desc.dwWidth = DWORD(w);
  desc.dwHeight = DWORD(h);
  desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  if (dd != nullptr && dd->CreateSurface(&desc, &target, nullptr) == DD_OK) {
    RECT place;
    fitRect(RECT{0, 0, w, h}, SIZE{sw, clip->frameHeight / 2}, &place);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    if (target->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) == DD_OK) {
      // The black fill forms the bars beside or above the picture, and the whole bitmap when there
      // is no source surface.
      std::memset(d.lpSurface, 0, size_t(d.lPitch) * h);
      // The surface must be unlocked before the Blt below, as DirectDraw does not blit to a locked
      // surface.
      target->Unlock(nullptr);
    }
    if (s != nullptr && !::IsRectEmpty(&place)) {
      RECT from{0, 0, sw, clip->frameHeight / 2};
      if ((clip->flags & Clip::FLAG_FLIP) != 0) {
        DDBLTFX fx{};
        fx.dwSize = sizeof fx;
        fx.dwDDFX = DDBLTFX_MIRRORUPDOWN;
        target->Blt(&place, s, &from, DDBLT_WAIT | DDBLT_DDFX, &fx);
      } else {
        target->Blt(&place, s, &from, DDBLT_WAIT, nullptr);
      }
    }
    d = DDSURFACEDESC2{};
    d.dwSize = sizeof d;
    if (target->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) == DD_OK) {
      // The bitmap bits are packed at w * 4 bytes a row while the surface has its own pitch, hence
      // the copy by rows. Four bytes a pixel presumes a 32-bit display.
      std::vector<BYTE> bits(size_t(w) * h * 4);
      for (int row = 0; row < h; ++row)
        std::memcpy(&bits[size_t(row) * w * 4], static_cast<BYTE*>(d.lpSurface) + size_t(d.lPitch) * row,
                    size_t(w) * 4);
      target->Unlock(nullptr);
      if (HBITMAP made = ::CreateBitmapIndirect(&description)) {
        ::SetBitmapBits(made, DWORD(bits.size()), bits.data());
        result = new CBitmap;
        result->Attach(made);
      }
    }
    target->Release();
  }
  if (s != nullptr) s->Release();
  return result;
}
