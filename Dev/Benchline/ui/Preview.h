// The video preview over DirectDraw: the device, the primary surface clipped
// to the recorder's preview child, the converter's surfaces in the card's
// pixel layouts, the placement of the preview child with the picture's
// proportions, the paint path that copies the converter's screen buffer to
// the screen, and single frames made into thumbnail bitmaps.
#pragma once

#include <afxwin.h>
#include <ddraw.h>

class CRecorderWnd;
class Clip;

// The one set of preview objects of the process; the recorder window is
// their only user.
struct PreviewState {
  IDirectDraw7* dd = nullptr;
  IDirectDrawSurface7* primary = nullptr;
  IDirectDrawClipper* clipper = nullptr;
  IDirectDrawSurface7* converterSurfaces[3] = {};  // surface types 1, 3 and 7
  int sourceWidth = 0;
  int sourceHeight = 0;
  RECT previewRect{};  // the preview child's client rectangle
  bool paintingOff = true;
  WNDPROC previousProc = nullptr;
  CRecorderWnd* recorder = nullptr;
};
PreviewState& previewState();

// The surface types of the converter.
constexpr int PREVIEW_SURFACE_TYPES[3] = {1, 3, 7};
// The screen surfaces made at each placement.
constexpr int SCREEN_SURFACE_COUNT = 62;

// An off-screen surface of the video mode's width and half its height (2048
// x 778 for the 2K cases) in the pixel layout of the type (a card memory
// format), cleared to black for that layout. The size is written in every
// case (0 x 0 for a mode without a row). Null in a remote session, without a
// device, for a zero size or when creation fails.
IDirectDrawSurface7* createPreviewSurface(int videoMode, int type, int* width, int* height);
// The surface size a video mode gives, as createPreviewSurface makes it.
SIZE previewSurfaceSize(int videoMode);
// The largest rectangle of the proportions (w / h) x 0.5 inside the area,
// centred. A size with a zero side gives an empty rectangle at the area's
// top left.
void fitRect(const RECT& area, SIZE size, RECT* out);
// The preview child's window procedure: copies the screen buffer under the
// update rectangle to the primary surface; everything else goes to the
// child's own procedure.
LRESULT CALLBACK previewWndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
// A w x h bitmap compatible with dc showing the frame letter-boxed with its
// own proportions (mirrored top to bottom for a flipped clip); null when a
// surface cannot be made or read. The caller owns the result.
CBitmap* createFrameBitmap(const Clip* clip, CDC* dc, const BYTE* frame, const RECT& rect);
