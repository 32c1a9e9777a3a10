// The recorder window's preview: DirectDraw set up over the preview child,
// the converter's surfaces remade for each video mode, the preview child
// placed with the picture's proportions and its screen surfaces made.
#include "AppLog.h"
#include "CardAccess.h"
#include "Preview.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "UIGlobals.h"

namespace {

// Takes the pointer by reference, so the owner's own variable becomes null and a second call on it
// does nothing. That is what lets releasePreview run after a failed setup and again in the
// destructor.
template <class T>
void releaseAndClear(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Without a card this does nothing, which is the state after releasePreview. resizePreview passes
// an empty list of screens before it releases them, and placePreview passes the new ones; the
// converter surfaces come from the shared state each time.
void attachConverter(CardAp2DX* card, CWnd* preview, const std::vector<IDirectDrawSurface7*>& screens,
                     HWND recorder) {
  if (card == nullptr) return;
  PreviewState& state = previewState();
  UIGlobals& g = UIGlobals::instance();
  card->converter()->attach(preview != nullptr ? preview->GetSafeHwnd() : nullptr, state.converterSurfaces[0],
                            state.converterSurfaces[1], state.converterSurfaces[2], screens, recorder,
                            g.frameMessage(), g.clipBeginMessage());
}

}  // namespace

bool CRecorderWnd::initPreview() {
  PreviewState& state = previewState();
  state.recorder = this;
  RECT area = PREVIEW_AREA;
  ::OffsetRect(&area, -ORIGIN.x, -ORIGIN.y);
  m_preview = new CWnd;
  m_preview->Create(nullptr, "Preview", WS_CHILD | WS_VISIBLE | WS_TABSTOP, area, this, ID_RECORDER_PREVIEW);
  state.previousProc = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(
      m_preview->GetSafeHwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&previewWndProc)));

  // DirectDraw is set up only when the state holds none. Each object goes into the state as soon
  // as it exists, so when a later step fails showPreviewError can release what was made so far.
  if (state.dd == nullptr) {
    HWND child = m_preview->GetSafeHwnd();
    void* dd = nullptr;
    HRESULT hr = DirectDrawCreateEx(nullptr, &dd, IID_IDirectDraw7, nullptr);
    if (hr != DD_OK) {
      showPreviewError(child, hr, "DirectDrawCreateEx FAILED");
      return false;
    }
    state.dd = static_cast<IDirectDraw7*>(dd);
    if ((hr = state.dd->SetCooperativeLevel(child, DDSCL_NORMAL)) != DD_OK) {
      showPreviewError(child, hr, "SetCooperativeLevel FAILED");
      return false;
    }
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if ((hr = state.dd->CreateSurface(&desc, &state.primary, nullptr)) != DD_OK) {
      showPreviewError(child, hr, "CreateSurface FAILED");
      return false;
    }
    if ((hr = state.dd->CreateClipper(0, &state.clipper, nullptr)) != DD_OK) {
      showPreviewError(child, hr, "CreateClipper FAILED");
      return false;
    }
    if ((hr = state.clipper->SetHWnd(0, child)) != DD_OK) {
      showPreviewError(child, hr, "SetHWnd FAILED");
      return false;
    }
    // With the child's clipper attached, blits to the primary surface, which is the whole desktop,
    // stay within the visible part of the preview child.
    if ((hr = state.primary->SetClipper(state.clipper)) != DD_OK) {
      showPreviewError(child, hr, "SetClipper FAILED");
      return false;
    }
    for (int i = 0; i < 3; ++i)
      state.converterSurfaces[i] = createPreviewSurface(m_videoMode, PREVIEW_SURFACE_TYPES[i],
                                                        &state.sourceWidth, &state.sourceHeight);
  }
  attachConverter(m_card, m_preview, {}, GetSafeHwnd());
  state.paintingOff = false;
  return true;
}

void CRecorderWnd::showPreviewError(HWND owner, HRESULT code, const char* text) {
  char message[128];
  // The texts hold no conversion: the code is kept for the log.
  snprintf(message, sizeof message, "%s", text);
  if (appLogOpen()) logPrint("%s 0x%08lx\n", text, static_cast<unsigned long>(code));
  // The message box runs a message loop of its own, so the release comes first: painting is
  // switched off before messages are handled again. It also deletes the card, so m_card is null
  // when initPreview returns false.
  releasePreview();
  ::MessageBoxA(owner, message, "Error", MB_OK);
}

void CRecorderWnd::releaseScreens() {
  for (IDirectDrawSurface7* s : m_screens)
    if (s != nullptr) s->Release();
  m_screens.clear();
}

// Can run more than once, as each pointer is null afterwards. paintingOff is set first, and
// initPreview clears it again at its end. The DirectDraw object goes last, after the surfaces and
// the clipper made from it.
void CRecorderWnd::releasePreview() {
  PreviewState& state = previewState();
  state.paintingOff = true;
  // The card's converter stops before the surfaces it draws into go.
  delete m_card;
  m_card = nullptr;
  releaseAndClear(state.primary);
  for (IDirectDrawSurface7*& s : state.converterSurfaces) releaseAndClear(s);
  releaseScreens();
  releaseAndClear(state.clipper);
  releaseAndClear(state.dd);
}

// Needs the source size in the shared state and an empty m_screens: the screen surfaces made here
// are appended, so setVideoMode and resizePreview release the old ones first.
void CRecorderWnd::placePreview() {
  PreviewState& state = previewState();
  const Settings& settings = Settings::instance();
  RECT area = PREVIEW_AREA;
  ::OffsetRect(&area, -ORIGIN.x, -ORIGIN.y);
  const bool wide =
      settings.WideScreen && (m_videoMode == 0 || m_videoMode == 1 || state.sourceWidth == 2048);
  // The widened width is cut to a whole number: for a source of 720 by 576, fitRect is handed 960
  // by 576, or the unchanged size when the picture is not wide.
  const float factor = wide ? 1.3333334f : 1.0f;
  RECT r;
  fitRect(area, SIZE{LONG(float(state.sourceWidth) * factor), state.sourceHeight}, &r);
  if (::IsRectEmpty(&r)) {
    // A mode without a picture size: the preview stays empty.
    if (appLogOpen()) logPrint("No preview for video mode %d\n", m_videoMode);
    state.previewRect = RECT{};
  } else {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (m_preview != nullptr && ::GetWindowPlacement(m_preview->GetSafeHwnd(), &placement)) {
      placement.rcNormalPosition = r;
      ::SetWindowPlacement(m_preview->GetSafeHwnd(), &placement);
      m_preview->GetClientRect(&state.previewRect);
    }
    const int w = state.previewRect.right - state.previewRect.left;
    const int h = state.previewRect.bottom - state.previewRect.top;
    for (int i = 0; i < SCREEN_SURFACE_COUNT && state.dd != nullptr && w > 0 && h > 0; ++i) {
      DDSURFACEDESC2 desc{};
      desc.dwSize = sizeof desc;
      desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
      desc.dwWidth = DWORD(w);
      desc.dwHeight = DWORD(h);
      desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
      IDirectDrawSurface7* surface = nullptr;
      HRESULT hr = state.dd->CreateSurface(&desc, &surface, nullptr);
      // A surface that cannot be made is skipped, so the converter may get fewer than
      // SCREEN_SURFACE_COUNT, or none.
      if (hr != DD_OK) {
        if (appLogOpen()) logPrint("g_pDD->CreateSurface error %u\n", unsigned(hr));
        continue;
      }
      m_screens.push_back(surface);
    }
  }
  attachConverter(m_card, m_preview, m_screens, GetSafeHwnd());
}

void CRecorderWnd::setVideoMode(int mode, int memoryFormat) {
  if (m_card == nullptr || mode == m_videoMode) {
    m_memoryFormat = memoryFormat;
    return;
  }
  PreviewState& state = previewState();
  m_videoMode = mode;
  m_memoryFormat = memoryFormat;
  m_card->stopTransfer();
  m_card->stopEngine();
  // The converter forgets the surfaces before they go.
  for (IDirectDrawSurface7*& s : state.converterSurfaces) releaseAndClear(s);
  attachConverter(m_card, m_preview, {}, GetSafeHwnd());
  releaseScreens();
  // These calls are also given the source size to fill in, and placePreview works from that size,
  // so the surfaces come before the placement.
  for (int i = 0; i < 3; ++i)
    state.converterSurfaces[i] =
        createPreviewSurface(mode, PREVIEW_SURFACE_TYPES[i], &state.sourceWidth, &state.sourceHeight);
  if (m_preview != nullptr) {
    if (CWnd* main = AfxGetMainWnd()) m_card->notifyWindow = main->GetSafeHwnd();
    placePreview();
  }
  // Modes other than 0 and 1 light the button whatever the setting; in those two it follows
  // WideScreen.
  if (CBMPButton* wide = button(ID_WIDE_SCREEN))
    wide->setChecked((mode != 0 && mode != 1) || Settings::instance().WideScreen);
}

// The worker is stopped while its screens are taken away and remade for the new size, and starts
// again once placePreview has attached them. The converter surfaces stay, as the video mode is the
// same. The qualified calls run ActiveWorker's own stop and start, not an override.
void CRecorderWnd::resizePreview() {
  if (m_card == nullptr) return;
  DDConverter* converter = m_card->converter();
  converter->ActiveWorker::stop(true);
  attachConverter(m_card, m_preview, {}, GetSafeHwnd());
  releaseScreens();
  placePreview();
  converter->ActiveWorker::start();
}
