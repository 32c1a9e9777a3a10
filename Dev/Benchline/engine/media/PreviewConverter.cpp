#include "PreviewConverter.h"

#include "CardAccess.h"
#include "PreviewFields.h"
#include "Settings.h"
#include "loomset_defs.h"

DDConverter::ScreenBuffer::ScreenBuffer() : guard(CreateEventA(nullptr, FALSE, TRUE, nullptr)) {}

DDConverter::ScreenBuffer::~ScreenBuffer() {
  if (guard != nullptr) CloseHandle(guard);
}

DDConverter::DDConverter() : m_screen(new ScreenBuffer) {}

DDConverter::~DDConverter() {
  // The work cycle uses the screen buffer: the thread ends first.
  if (hasThread()) endThread();
  delete m_screen;
}

void DDConverter::attach(HWND previewWindow, IDirectDrawSurface7* surface1, IDirectDrawSurface7* surface2,
                         IDirectDrawSurface7* surface3, const std::vector<IDirectDrawSurface7*>& screens,
                         HWND notifyWindow, UINT frameMessage, UINT clipBeginMessage) {
  m_previewWindow = previewWindow;
  m_surfaces[0] = surface1;
  m_surfaces[1] = surface2;
  m_surfaces[2] = surface3;
  m_notifyWindow = notifyWindow;
  m_frameMessage = frameMessage;
  m_clipBeginMessage = clipBeginMessage;
  m_screen->lock();
  if (screens.empty()) {
    // No screen surface could be made: nothing is blitted until one is.
    m_screen->surface = nullptr;
  } else {
    m_screen->surface = screens.front();
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    if (m_screen->surface != nullptr && m_screen->surface->Lock(nullptr, &d, 0, nullptr) == DD_OK) {
      m_screen->width = d.dwWidth;
      m_screen->height = d.dwHeight;
      m_screen->surface->Unlock(nullptr);
    }
  }
  m_screen->unlock();
}

void DDConverter::start() {
  if (!hasThread()) ActiveWorker::start();
  if (meter != nullptr) {
    meter->stop(true);
    meter->start();
  }
  m_seenPosition.store(-1);
  m_redraw.store(true);
}

void DDConverter::stop(bool waitIdle) {
  ActiveWorker::stop(waitIdle);
  if (meter != nullptr) meter->stop(true);
}

void DDConverter::clearScreen() {
  m_screen->lock();
  if (m_screen->surface != nullptr) {
    DDBLTFX fx{};
    fx.dwSize = sizeof fx;
    fx.dwFillColor = 0;
    m_screen->surface->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  }
  m_screen->unlock();
}

bool DDConverter::convert(const BYTE* picture, int memoryFormat, int pixels, int lines, int shownWidth,
                          int shownHeight, IDirectDrawSurface7** used) {
  const int which = previewSurfaceOf(memoryFormat);
  *used = which == 0 ? nullptr : m_surfaces[which - 1];
  IDirectDrawSurface7* surface = *used;
  if (surface == nullptr || picture == nullptr) return false;
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  if (surface->Lock(nullptr, &d, 0, nullptr) != DD_OK) return true;  // shown as it was
  if (int(d.dwWidth) == pixels && 2 * int(d.dwHeight) >= lines) {
    tryReadPreviewLut(m_useLut, m_lut);
    const PreviewLut lut{m_lut[0], m_lut[1], m_lut[2]};
    convertPreviewFieldShown(memoryFormat, picture, pixels, lines / 2, static_cast<BYTE*>(d.lpSurface),
                             d.lPitch, m_useLut ? &lut : nullptr, shownWidth, shownHeight);
  }
  surface->Unlock(nullptr);
  return true;
}

void DDConverter::show(IDirectDrawSurface7* source, int pixels, int lines, int shownWidth, int shownHeight) {
  m_screen->lock();
  // A screen buffer attached since the field was converted samples other
  // pixels: the next frame of a play-out is drawn again.
  bool redraw = false;
  if (m_screen->surface != nullptr) {
    redraw = int(m_screen->width) != shownWidth || int(m_screen->height) != shownHeight;
    RECT from = {0, 0, pixels, lines / 2};
    RECT to = {0, 0, LONG(m_screen->width), LONG(m_screen->height)};
    if (flipped.load()) {
      DDBLTFX fx{};
      fx.dwSize = sizeof fx;
      fx.dwDDFX = DDBLTFX_MIRRORUPDOWN;
      m_screen->surface->Blt(&to, source, &from, DDBLT_DDFX, &fx);
    } else {
      m_screen->surface->Blt(&to, source, &from, 0, nullptr);
    }
  }
  m_redraw.store(redraw);
  m_screen->unlock();
  ++drawn;
  if (m_previewWindow != nullptr) InvalidateRect(m_previewWindow, nullptr, TRUE);
}

bool DDConverter::drawFrame(const BYTE* picture, int memoryFormat, int pixels, int lines) {
  // The screen buffer's size now: the stretch samples only part of a field
  // shown smaller, and only that part is converted.
  m_screen->lock();
  const int shownWidth = m_screen->surface != nullptr ? int(m_screen->width) : 0;
  const int shownHeight = m_screen->surface != nullptr ? int(m_screen->height) : 0;
  m_screen->unlock();
  IDirectDrawSurface7* surface = nullptr;
  if (!convert(picture, memoryFormat, pixels, lines, shownWidth, shownHeight, &surface)) return false;
  show(surface, pixels, lines, shownWidth, shownHeight);
  return true;
}

void DDConverter::workCycle() {
  ++cycles;
  if (card == nullptr) {
    Sleep(5);
    return;
  }
  const int mode = card->mode();
  const BYTE* picture = nullptr;
  int memoryFormat = 0, pixels = 0, lines = 0;
  bool lastFrame = false;
  bool shown = false;
  if (mode == CardAp2DX::MODE_CAPTURE) {
    av_buffer frame{};
    if (TarnCaptureGetAVFrame(card->captureHandle(), &frame) == 0) {
      picture = static_cast<const BYTE*>(frame.video);
      memoryFormat = int(frame.memoryFormat);
      int videoMode = 0;
      TarnCaptureGetVideoInfo(card->captureHandle(), &videoMode, &pixels, &lines);
      int total = 0, written = 0;
      TarnCaptureGetProgressInformation(card->captureHandle(), &total, &written);
      if (meter != nullptr) {
        meter->setSampleSize(2);  // the capture engine reads 16-bit samples
        meter->putSamples(frame.audio, frame.audioSamples);
      }
      if (m_notifyWindow != nullptr) PostMessageA(m_notifyWindow, m_frameMessage, WPARAM(written), 0);
    }
  } else if (mode == CardAp2DX::MODE_PLAYBACK && (m_redraw.load() || !card->playbackInfo().readerActive)) {
    // The next played frame is taken once the window has shown the last one
    // (its paint asks for a redraw), or at once when the reader has read the
    // whole play: the play's end is learned here, from its last frame, and
    // must not wait for a window thread that paints late or not at all.
    av_play_buffer frame{};
    if (TarnPlaybackGetAVFrame(card->playbackHandle(), &frame) == 0) {
      picture = frame.pVideoBuffer != nullptr ? frame.pVideoBuffer + frame.videoOffset : nullptr;
      memoryFormat = int(frame.memoryFormat);
      int videoMode = 0;
      TarnPlaybackGetVideoInfo(card->playbackHandle(), &videoMode, &pixels, &lines);
      if (frame.videoBytes == 0xC28000 && pixels == 2048) lines = 1556;
      if (meter != nullptr) {
        // The engine hands 16-bit samples or, for sound over 16 bits, 32-bit
        // words.
        meter->setSampleSize(frame.audioSampleBytes == 4 ? 4 : 2);
        meter->setChannelMask(int(frame.audioChannelMask));
        meter->putSamples(frame.pAudioBuffer, frame.audioSamples);
      }
      const PlaybackInfo info = card->playbackInfo();
      // A clip begins at the first of its frames this thread sees (the
      // position goes back, or nothing was seen yet): on a busy machine it
      // may wake after the clip's frame 0 has gone by, and the window must
      // still hear of the clip, once.
      const int seen = info.running ? m_seenPosition.exchange(int(frame.framePosition)) : 0;
      if (info.running && (seen < 0 || int(frame.framePosition) < seen)) {
        card->postPlayClipIndex(int(info.clipsDone));
        if (m_notifyWindow != nullptr)
          PostMessageA(m_notifyWindow, m_clipBeginMessage, WPARAM(info.clipFrames), 0);
      }
      if (m_notifyWindow != nullptr)
        PostMessageA(m_notifyWindow, m_frameMessage, WPARAM(frame.framePosition), 0);
      lastFrame = !info.readerActive && info.readerPosition == frame.framePosition + 1;
    }
  }
  if (picture != nullptr && drawFrame(picture, memoryFormat, pixels, lines)) {
    shown = true;
    if (mode == CardAp2DX::MODE_PLAYBACK) TarnPlaybackWaitAFrame(card->playbackHandle(), 1);
  }
  if (lastFrame && mode == CardAp2DX::MODE_PLAYBACK) card->notifyFeeder();
  if (!shown) {
    // Nothing drawn: wait for the next frame rather than spin.
    if (mode == CardAp2DX::MODE_PLAYBACK)
      TarnPlaybackWaitAFrame(card->playbackHandle(), 1);
    else
      Sleep(5);
  }
}
