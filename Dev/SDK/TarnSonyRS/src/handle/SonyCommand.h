// The deck-control handle: one channel to the deck, the card timing that
// measures every wait in frames of the card's video sync, the deck's rate and
// drop-frame mode, what the poll thread last read, and the state of the
// preroll-and-play and auto-edit threads.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ComAdaptor.h"
#include "NinePin.h"

class CLoomset4;

// The card timing object: waits and field counts follow the card's output
// channel in export mode, else its input channel.
class CardSync {
 public:
  explicit CardSync(int cardNumber);
  ~CardSync();
  CardSync(const CardSync&) = delete;
  CardSync& operator=(const CardSync&) = delete;

  bool Attached() const { return m_attached; }
  bool ExportMode() const { return m_exportMode.load(); }
  void SetExportMode(bool on) { m_exportMode.store(on); }
  // The input's video mode, else the output's; false when neither is known.
  bool GetVideoMode(int* mode);
  // One frame or field sync on the record's event; the field count it
  // reports, 0 when the wait failed.
  DWORD WaitFrame(OVERLAPPED* record) { return WaitSync(record, 1); }
  DWORD WaitField(OVERLAPPED* record) { return WaitSync(record, 0); }
  // The field count of the channel followed now (0 when it cannot be read).
  DWORD FieldCount();
  // Ends the wait outstanding on `record` through the driver's cancel, and
  // makes every later wait on it fail at once until AllowWaits: the thread
  // that waits on it sees 0 and can end, however the card's syncs stopped.
  void CancelWaits(OVERLAPPED* record);
  void AllowWaits(OVERLAPPED* record);
  // Whether the attached card left the bus: it answers no request any more,
  // not even for its output's mode, so every wait fails at once.
  bool Lost();

 private:
  DWORD WaitSync(OVERLAPPED* record, DWORD kind);

  std::mutex m_waitMutex;
  std::set<OVERLAPPED*> m_pending;    // records with a wait in the driver
  std::set<OVERLAPPED*> m_cancelled;  // records whose waits fail at once
  std::atomic<bool> m_exportMode{false};
  CLoomset4* m_device = nullptr;
  int m_cardNumber;
  bool m_attached = false;
};

// What a caller gets for one timecode reading.
struct DeckTimecode {
  DWORD frame;
  DWORD timecode;
  char text[16];
  DWORD fieldCount;  // 0 when read on demand
};
static_assert(sizeof(DeckTimecode) == 7 * 4);

enum AutoEditState : int {
  kAutoEditReset = 0,
  kAutoEditPositioning = 1,
  kAutoEditWaitingForPlay = 2,
  kAutoEditStartKnown = 3,
  kAutoEditPassedIn = 4,
  kAutoEditDone = 5,
  kAutoEditStopped = 6,
  kAutoEditOutsideTolerance = 7,
  kAutoEditFailed = 8,
};

class CSonyCommand {
 public:
  static constexpr int kRateUnknown = 255;
  static constexpr size_t kMapLimit = 19;

  explicit CSonyCommand(CComAdaptor* adaptor);
  // Stops and joins every thread of the handle, then frees the adaptor and the
  // card timing.
  ~CSonyCommand();
  CSonyCommand(const CSonyCommand&) = delete;
  CSonyCommand& operator=(const CSonyCommand&) = delete;

  // Replaces adaptor and card timing (both owned from here on; either may be null).
  void Install(CComAdaptor* adaptor, CardSync* cardSync);
  CComAdaptor* Adaptor() const { return m_adaptor; }
  CardSync* Sync() const { return m_cardSync; }
  NinePinLink& Link() { return m_link; }

  // Transport: one exchange each, true on ACK.
  bool Send(NinePinCommand id, const BYTE* data = nullptr) { return m_link.Send(id, data); }
  bool SendByte(NinePinCommand id, BYTE value) { return m_link.Send(id, &value); }
  bool CueUp(DWORD timecode) { return m_link.SendTimecode(NinePinCommand::CueUpWithData, timecode); }

  bool ResetInIndicator() { return m_link.ResetPoint(false, CallerPacing()); }
  bool ResetOutIndicator() { return m_link.ResetPoint(true, CallerPacing()); }
  bool PresetInPoint(DWORD frame);
  bool PresetOutPoint(DWORD frame);
  bool PresetEdit(BYTE d1, BYTE d2) { return m_link.PresetEdit(d1, d2, CallerPacing()); }
  bool PresetPreroll(DWORD frames);
  bool PresetPostroll(DWORD frames);
  bool SenseInPoint(DWORD* frame);
  bool SenseOutPoint(DWORD* frame);
  bool GetDeckStatus(BYTE* bytes, DWORD capacity, BYTE startCount, DWORD* count) {
    return m_link.GetDeckStatus(bytes, capacity, startCount, count);
  }
  bool GetDeckType(WORD* type) { return m_link.GetDeckType(type); }
  bool GetVTRStatus(NinePinStatus* status);
  bool GetTimecode(DWORD* frame, DWORD* timecode, char* text, DWORD* fieldCount);
  bool GetTimecodeByFieldCount(DWORD fieldCount, DWORD* frame);
  bool GetFrameRateDFMode(int* rate, int* dropFrame);
  bool WaitForStatus(DWORD mask) { return WaitForStatusOn(mask, m_callerStatusWait); }
  bool StepForward() { return StepForwardOn(m_callerStatusWait); }
  bool StepRewind() { return StepRewindOn(m_callerStatusWait); }
  void WaitSomeFrames(int frames) { WaitFrames(frames, m_callerWait); }
  bool SetExportMode(bool on);
  bool ComControlRaw(BYTE* buffer, DWORD capacity, DWORD* replyLength, DWORD wait) {
    return m_link.Raw(buffer, capacity, replyLength, wait);
  }

  // The frame's timecode word with the handle's rate and drop frame. While the
  // rate was never determined it is read first; false when there is still no
  // rate or the frame has no timecode at it.
  bool FrameToWord(DWORD frame, DWORD* word);
  int Rate() const { return m_rate.load(); }
  int DropFrame() const { return m_dropFrame.load(); }
  void SetRate(int rate, int dropFrame) {
    m_rate.store(rate);
    m_dropFrame.store(dropFrame);
  }
  void SetTimecodeSource(int source) { m_timecodeSource.store(source); }
  void SetMapOn(bool on) { m_mapOn.store(on); }
  void SetStatusPollOn(bool on) { m_statusPollOn.store(on); }
  bool BeingDestroyed() const { return m_beingDestroyed.load(); }
  void SetBeingDestroyed() { m_beingDestroyed.store(true); }
  bool SetTimecodeEvent(HANDLE event, DWORD frame);

  // The poll thread.
  void StartTimecodeThread();
  void StopTimecodeThread();
  bool Polling();
  size_t MapSize();

  // Preroll-and-play.
  bool StartPrerollAndPlay(DWORD target, HANDLE callerEvent);
  // Clears running and succeeded, sets and forgets a stored event, then joins
  // the thread.
  void StopPrerollAndPlay();
  bool PrerollAndPlaySucceeded();
  bool PrerollAndPlayRunning();

  // Auto edit.
  bool StartPrerollAndAutoEdit(DWORD in, DWORD out, DWORD preroll);
  bool StopPrerollAndAutoEdit();
  void CheckPrerollAndAutoEdit(int* state, DWORD* startFieldCount);
  bool AutoEditRunning();

 private:
  struct WaitRecord {
    WaitRecord();
    ~WaitRecord();
    OVERLAPPED ov{};
  };
  static DWORD WINAPI TimecodeThreadEntry(LPVOID self);
  static DWORD WINAPI PrerollThreadEntry(LPVOID self);
  static DWORD WINAPI AutoEditThreadEntry(LPVOID self);
  void TimecodeThread();
  void WaitForPreRoll();
  void DoPrerollAndAutoEdit();
  void JoinPrerollThread();
  void JoinAutoEditThread();
  bool AutoEditRunningOrUnjoined();

  // The status waits and steps on the wait record of the thread that runs them.
  bool WaitForStatusOn(DWORD mask, WaitRecord& record);
  bool StepForwardOn(WaitRecord& record);
  bool StepRewindOn(WaitRecord& record);

  bool HasClock() const { return m_cardSync && m_cardSync->Attached(); }
  // The card that times the handle left the bus (its port went with it).
  bool CardGone() { return HasClock() && m_cardSync->Lost(); }
  void WaitFrames(int frames, WaitRecord& record);
  NinePinPacing Pacing(WaitRecord& record);
  NinePinPacing CallerPacing() { return Pacing(m_callerStatusWait); }
  // Cached while polling, else sensed and cached; *last keeps the last value
  // this reader got.
  bool ReadStatus(NinePinStatus* status);
  void ReadStatusOrLast(NinePinStatus* last);
  bool ReadFrame(DWORD* frame, DWORD* fieldCount = nullptr);
  bool PresetPoint(bool out, DWORD frame);
  bool PresetRoll(bool postroll, DWORD frames);
  void PublishAutoEdit(int state);
  bool AutoEditStopRequested();

  CComAdaptor* m_adaptor;
  CardSync* m_cardSync = nullptr;
  NinePinLink m_link;
  WaitRecord m_callerWait;

  std::mutex m_stateMutex;
  DWORD m_currentTimecode = 0;
  DWORD m_fieldCountAtRead = 0;
  DWORD m_currentFrame = 0;
  HANDLE m_targetEvent = nullptr;
  DWORD m_targetFrame = 0;
  std::map<DWORD, DWORD> m_fieldCountMap;
  NinePinStatus m_status;
  bool m_statusStale = false;  // the poll thread's last status sense failed
  bool m_polling = false;

  std::atomic<int> m_rate{kRateUnknown};
  std::atomic<int> m_dropFrame{1};
  std::atomic<int> m_timecodeSource{kTimeAuto};
  std::atomic<bool> m_beingDestroyed{false};
  std::atomic<bool> m_mapOn{true};
  std::atomic<bool> m_statusPollOn{true};

  std::mutex m_pollThreadMutex;  // start/stop of the poll thread
  HANDLE m_pollThread = nullptr;

  std::mutex m_autoEditMutex;
  DWORD m_autoIn = 0, m_autoOut = 0, m_autoPreroll = 0;
  DWORD m_startFieldCount = 0;
  int m_autoEditState = kAutoEditReset;
  bool m_stopRequest = false;
  bool m_autoEditRunning = false;
  HANDLE m_autoEditThread = nullptr;

  std::mutex m_prerollMutex;
  bool m_prerollRunning = false;
  bool m_prerollSucceeded = false;
  bool m_alreadyAtTarget = false;
  HANDLE m_prerollEvent = nullptr;
  HANDLE m_prerollThread = nullptr;
  std::mutex m_prerollJoinMutex;  // one joiner of the preroll thread at a time

  WaitRecord m_callerStatusWait;
  WaitRecord m_pollWait;
  WaitRecord m_autoEditWait;
  WaitRecord m_prerollWait;
};
