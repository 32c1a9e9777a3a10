// The preview converter: a worker that takes the newest captured frame, or
// the frame the playback engine shows, hands its audio to the level meter,
// converts one field into a preview surface, stretches that into the recorder
// window's screen buffer and tells the window about frames and clips.
#pragma once

#include <ddraw.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "AudioWorker.h"
#include "Settings.h"

class CardAp2DX;

class DDConverter : public ActiveWorker {
 public:
  // The screen-buffer surface the converter and the window's paint share,
  // each under the guard.
  class ScreenBuffer {
   public:
    ScreenBuffer();
    virtual ~ScreenBuffer();
    void lock() { WaitForSingleObject(guard, INFINITE); }
    void unlock() { SetEvent(guard); }
    IDirectDrawSurface7* surface = nullptr;  // the window's, not owned
    DWORD width = 0;
    DWORD height = 0;
    HANDLE guard;
  };

  DDConverter();
  ~DDConverter() override;

  // Stores the window's surfaces and windows; the first screen surface (none
  // when the list is empty) becomes the screen buffer.
  void attach(HWND previewWindow, IDirectDrawSurface7* surface1, IDirectDrawSurface7* surface2,
              IDirectDrawSurface7* surface3, const std::vector<IDirectDrawSurface7*>& screens,
              HWND notifyWindow, UINT frameMessage, UINT clipBeginMessage);
  // Starts the thread unless one is held; restarts the level meter.
  void start() override;
  void stop(bool waitIdle) override;
  void workCycle() override;

  // Steps 3 and 4 of a cycle: converts one field into the surface of its
  // memory format and blits that surface onto the screen buffer; false when
  // the format has no surface (nothing drawn or blitted).
  bool drawFrame(const BYTE* picture, int memoryFormat, int pixels, int lines);

  ScreenBuffer* getScreenBuffer() { return m_screen; }
  void requestRefresh() { m_redraw.store(true); }
  bool redrawPending() const { return m_redraw.load(); }
  void clearScreen();

  CardAp2DX* card = nullptr;     // not owned
  AudioWorker* meter = nullptr;  // not owned
  std::atomic<bool> flipped{false};

  // Counted for tests: cycles, cycles that drew, blits.
  std::atomic<unsigned> cycles{0};
  std::atomic<unsigned> drawn{0};

 private:
  // Draws one field into the surface of its memory format, as far as a
  // stretch onto a screen buffer of shownWidth x shownHeight samples it
  // (0 x 0: all of it); false when nothing was drawn.
  bool convert(const BYTE* picture, int memoryFormat, int pixels, int lines, int shownWidth, int shownHeight,
               IDirectDrawSurface7** used);
  // Blits the field onto the screen buffer, converted for a screen buffer
  // of shownWidth x shownHeight.
  void show(IDirectDrawSurface7* source, int pixels, int lines, int shownWidth, int shownHeight);

  ScreenBuffer* m_screen;
  std::atomic<bool> m_redraw{true};
  // The play-out frame position this thread saw last (-1: none yet).
  std::atomic<int> m_seenPosition{-1};
  IDirectDrawSurface7* m_surfaces[3] = {};
  // The preview tables as this thread last read them from the settings; kept
  // when a writer holds the settings so that a frame never waits for it.
  bool m_useLut = false;
  BYTE m_lut[3][kLutEntries] = {};
  HWND m_previewWindow = nullptr;
  UINT m_frameMessage = 0;
  UINT m_clipBeginMessage = 0;
  HWND m_notifyWindow = nullptr;
};
