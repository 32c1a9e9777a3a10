// The application's one access object for moving video between the card and
// files: a capture engine and a playback engine created together, the preview
// converter that shows what passes, and the command messages by which engine
// errors reach the main window.
#pragma once

#include <TarnCapture.h>
#include <TarnPlayback.h>
#include <windows.h>

#include <atomic>
#include <memory>

class Clip;
class DDConverter;
class SCSIWorker;

// Command messages posted to the notify window (WM_COMMAND, wParam = id).
enum : UINT {
  CMD_DISK_TOO_SLOW = 33309,
  CMD_SIGNAL_UNSTABLE = 33310,
  CMD_FRAME_DROPPED = 33290,
  CMD_TIMECODE_BREAK = 33308,
  CMD_PLAY_CLIP_CHANGED = 33311,
};

class CardAp2DX {
 public:
  enum : int { MODE_NONE = 0, MODE_CAPTURE = 1, MODE_PLAYBACK = 2 };

  CardAp2DX();
  CardAp2DX(const CardAp2DX&) = delete;
  CardAp2DX& operator=(const CardAp2DX&) = delete;
  ~CardAp2DX();

  // The video mode and memory format to play in.
  void start(int videoMode, int memoryFormat);
  void changeMemFormat(int memoryFormat);
  void startEngine(int mode);
  void stopEngine();
  void restartEngine();
  static DWORD goldenSize(int videoMode, int memoryFormat);
  // True at once outside playback. In playback, under the card lock, loads the
  // feeder's list into the engine's reader; false when it has none.
  bool attachFeeder(SCSIWorker* feeder);
  // Starts the reader and the play-out, on the card's output field
  // `startFieldCount` when it is not 0. TarnPlaybackStart's answer: 0
  // started; TARNPLAYBACK_START_PASSED when the output had reached that
  // field already (nothing plays); -1 the engine did not start (or, with no
  // start field, was running already).
  int startReader(DWORD startFieldCount);
  void crashRecord(Clip* clip, bool singleFrame);
  void stopTransfer();
  // Posts a drop, stops recording and, for a clip, sets its IN and OUT from
  // the first and last frame written.
  void stopRecord(Clip* clip);
  void getPlaybackState(bool* running, bool* readerActive);
  bool checkErrors();
  void postError(int code);
  void postTimecodeBreak();
  void postPlayClipIndex(int index);
  int getPlayClipIndex() const { return m_playClipIndex.load(); }
  void notifyFeeder();

  int mode() const { return m_mode.load(); }
  TarnCaptureHandle captureHandle() const { return m_capture; }
  TarnPlaybackHandle playbackHandle() const { return m_playback; }
  DDConverter* converter() const { return m_converter.get(); }
  bool transferRunning() const { return m_transfer.load(); }
  CaptureInfo captureInfo() const;
  PlaybackInfo playbackInfo() const;

  HWND notifyWindow = nullptr;

 private:
  // Milliseconds stopRecord waits for the capture writer to end.
  static constexpr int kWriterEndMs = 5000;
  void post(UINT id);

  TarnCaptureHandle m_capture = nullptr;
  std::atomic<int> m_mode{MODE_NONE};
  TarnPlaybackHandle m_playback = nullptr;
  int m_videoMode;
  int m_memoryFormat = 0;
  SCSIWorker* m_feeder = nullptr;
  std::unique_ptr<DDConverter> m_converter;
  std::atomic<bool> m_transfer{false};
  std::atomic<int> m_playClipIndex{0};
};
