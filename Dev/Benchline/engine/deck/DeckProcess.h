// Deck processes: every transfer between tape, card and files runs as a
// process with a state, on a thread of its own or on its caller's; batch
// processes run single-clip processes as children. The capture and play-out
// steps they share are the transfer algorithms.
#pragma once

#include <TarnCapture.h>
#include <TarnSonyRS.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ClipList.h"
#include "Events.h"
#include "TimeCode.h"

class CardAp2DX;
class Clip;
class SCSIWorker;
class VTRController;

class VTRProcess {
 public:
  enum : INT32 {
    STATE_CONSTRUCTED = 0,
    STATE_READY = 1,
    STATE_RUNNING = 2,
    STATE_NO_VERDICT = 3,
    STATE_DONE = 4,
    STATE_FAILED = 5,
  };

  // A start record: the context is the application's deck controller.
  class InitInfo {
   public:
    virtual ~InitInfo() = default;
    VTRController* context = nullptr;
  };

  VTRProcess();
  VTRProcess(const VTRProcess&) = delete;
  VTRProcess& operator=(const VTRProcess&) = delete;
  // Stops without a time limit.
  virtual ~VTRProcess();

  // State 1 when the record carries a context, else 5.
  virtual bool init(InitInfo* info);
  // Synchronous: runs on the caller's thread and answers the run's result.
  // Asynchronous: returns once the process thread has set state 2; a thread
  // that cannot be made leaves state 5.
  virtual bool start(bool synchronous, int unused = 0);
  // Asks the process to stop and waits up to `milliseconds` for its thread.
  // False on the process's own thread, without a thread, or when the wait
  // timed out (the thread is kept, so a later stop or the destructor waits
  // for it).
  virtual bool stop(DWORD milliseconds);
  virtual bool run();

  INT32 state() const { return m_state.load(); }
  bool stopRequested() const { return m_stop.load(); }
  VTRController* context() const { return m_context; }
  bool hasThread() const { return m_thread != nullptr; }

 protected:
  void setState(INT32 state) { m_state.store(state); }
  // Waits up to `milliseconds` for the stop event; true when it came.
  bool waitStop(DWORD milliseconds);
  void resetStopEvent() { ResetEvent(m_stopEvent); }

 private:
  static DWORD WINAPI threadProc(void* self);

  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  HANDLE m_startedEvent;
  std::atomic<bool> m_stop{false};
  HANDLE m_stopEvent;
  std::atomic<INT32> m_state{STATE_CONSTRUCTED};
  VTRController* m_context = nullptr;
};

class VTRParentProcess : public VTRProcess {
 public:
  // Stops the running child, then this process; true when this process's
  // thread, which runs the child, ended within the time.
  bool stop(DWORD milliseconds) override;
  // Initialises the child (with a record carrying this context when none is
  // given) and runs it on this thread; true when it ends in state 4.
  virtual bool runChild(VTRProcess* child, InitInfo* info);

 private:
  // The child's pointer is read and cleared under the lock, so a stop from
  // another thread never reaches a child that is gone.
  std::mutex m_childLock;
  VTRProcess* m_child = nullptr;
};

class Algorithm {
 public:
  virtual ~Algorithm() = default;
};

// What the application hands a transfer.
struct AlgorithmContext {
  AlgorithmContext() = default;
  AlgorithmContext(const AlgorithmContext& other);
  AlgorithmContext& operator=(const AlgorithmContext&) = delete;
  ~AlgorithmContext() = default;

  CardAp2DX* card = nullptr;
  void* worker = nullptr;        // the application's object the algorithms require
  SCSIWorker* feeder = nullptr;  // for play-out
  ClipList::ClipInfo* entry = nullptr;
  std::unique_ptr<ClipList> list{new ClipList};
};

class ClipProcessInfo : public VTRProcess::InitInfo {
 public:
  TimeCode in;
  TimeCode out;
  INT32 timeCodeMode = 0;
  Algorithm* algorithm = nullptr;
  CardAp2DX* card = nullptr;
  SCSIWorker* feeder = nullptr;
  TarnSonyRSHandle deck = nullptr;
  INT32 reserved1 = 0;
  INT32 captureOffset = 0;
  INT32 printOffset = 0;
  INT32 preroll = 0;
  INT32 reserved2 = 0;
  DWORD startPositionLow = 0;
  DWORD startPositionHigh = 0;
  INT32 clipsToSkip = 0;
  INT32 noErrorCheck = 0;
};

class GetClipAlgorithm {
 public:
  virtual ~GetClipAlgorithm() = default;
  virtual bool prepare() = 0;
  virtual bool step() = 0;
  virtual bool record() = 0;
  virtual void progress(bool* preroll, bool* writing, bool* finished) = 0;
  virtual bool finish() = 0;
  virtual bool started() = 0;
  virtual void stopRecord() = 0;
  virtual void checkErrors() = 0;
  virtual bool start(AlgorithmContext* context) = 0;
  // What the card's writer reports of this capture (frames written, why it
  // dropped); false when no card took it.
  virtual bool captured(CaptureInfo* info) = 0;
};

class PutClipAlgorithm {
 public:
  virtual ~PutClipAlgorithm() = default;
  virtual bool prepare() = 0;
  virtual bool step() = 0;
  virtual bool wait() = 0;
  virtual bool finish() = 0;
  virtual bool started() = 0;
  virtual bool init(AlgorithmContext* context) = 0;
};

// Capture of the active entry's clip into its media files.
class GetClipAlgorithmImpl : public GetClipAlgorithm, public Algorithm {
 public:
  ~GetClipAlgorithmImpl() override;
  bool prepare() override;
  bool step() override { return true; }
  bool record() override;
  void progress(bool* preroll, bool* writing, bool* finished) override;
  bool finish() override { return true; }
  bool started() override { return m_started; }
  void stopRecord() override;
  void checkErrors() override;
  // Opens the clip's files for writing; false (with its error-log text)
  // when a selected track's file cannot be opened or prepared.
  bool start(AlgorithmContext* context) override;
  bool captured(CaptureInfo* info) override;

  CardAp2DX* card() const { return m_card; }
  INT32 frames() const { return m_frames; }

 private:
  bool m_started = false;
  CardAp2DX* m_card = nullptr;
  void* m_worker = nullptr;
  SCSIWorker* m_feeder = nullptr;
  RefPtr<ClipList::ClipInfo> m_entry;
  INT32 m_frames = 0;
};

// Play-out of a list through the feeder and the playback engine.
class PutClipAlgorithmImpl : public PutClipAlgorithm, public Algorithm {
 public:
  bool prepare() override;
  bool step() override { return true; }
  bool wait() override;
  bool finish() override { return true; }
  bool started() override { return m_started; }
  bool init(AlgorithmContext* context) override;
  INT32 totalFrames() const { return m_total; }

 private:
  bool m_started = false;
  CardAp2DX* m_card = nullptr;
  void* m_worker = nullptr;
  SCSIWorker* m_feeder = nullptr;
  RefPtr<ClipList::ClipInfo> m_entry;
  INT32 m_total = 0;
  ClipList m_list;
};

// The verdict on a capture whose writer finished: 5 when it wrote nothing
// (a failed preroll) or an adapter refused a write (then `error` is the
// error-log text), else 4.
INT32 captureVerdict(const CaptureInfo& info, std::string* error);

// Captures one clip under deck control.
class GetClip : public VTRParentProcess {
 public:
  ~GetClip() override;
  bool init(InitInfo* info) override;
  bool run() override;

 private:
  INT32 m_timeCodeMode = 0;
  INT32 m_captureOffset = 0;
  INT32 m_preroll = 0;
  GetClipAlgorithm* m_algorithm = nullptr;  // owned
};

// Edits a clip or a list to tape with the deck's preroll and auto edit.
class PutClip : public VTRParentProcess {
 public:
  bool init(InitInfo* info) override;
  bool run() override;

 private:
  TimeCode m_in;
  TimeCode m_out;
  INT32 m_timeCodeMode = 0;
  INT32 m_printOffset = 0;
  INT32 m_preroll = 0;
  CardAp2DX* m_card = nullptr;
  SCSIWorker* m_feeder = nullptr;
  TarnSonyRSHandle m_deck = nullptr;
};

// Plays clips out through the card without the deck.
class PreviewClip : public VTRParentProcess {
 public:
  // Its thread runs this object's run(): it is stopped while the object is
  // still whole (a play that ran to its end may still be in its last frame).
  ~PreviewClip() override { stop(INFINITE); }
  bool init(InitInfo* info) override;
  bool run() override;
  // Frames waited for (one state check each).
  unsigned framesWaited() const { return m_frames.load(); }

 private:
  INT32 m_timeCodeMode = 0;
  CardAp2DX* m_card = nullptr;
  SCSIWorker* m_feeder = nullptr;
  TarnSonyRSHandle m_deck = nullptr;
  DWORD m_low = 0, m_high = 0;
  INT32 m_skip = 0;
  INT32 m_noErrorCheck = 0;
  std::atomic<unsigned> m_frames{0};
};

// Records from the card's input at once until told to stop or finish.
class CaptureNow : public VTRProcess {
 public:
  class CaptureNowInfo : public InitInfo {
   public:
    CardAp2DX* card = nullptr;
    SCSIWorker* feeder = nullptr;
    void* third = nullptr;
    Clip* clip = nullptr;
    bool singleFrame = false;
  };

  CaptureNow();
  ~CaptureNow() override;
  bool init(InitInfo* info) override;
  bool run() override;
  bool stop(DWORD milliseconds) override;
  bool finish();

 private:
  CardAp2DX* m_card = nullptr;
  SCSIWorker* m_feeder = nullptr;
  void* m_third = nullptr;
  Clip* m_clip = nullptr;
  bool m_singleFrame = false;
  HANDLE m_abort;
  HANDLE m_finish;
};

// The tape check of a batch: whether the clip may run, prompting for its
// reel when it is not the current one. Refused reels are kept for the run.
bool batchTapeCheck(Clip* clip, std::set<std::string>& refused);

class BatchGetClip : public VTRParentProcess, public Evoker {
 public:
  class BatchInfo : public InitInfo {
   public:
    AlgorithmContext* algorithmContext = nullptr;
    ClipList* list = nullptr;
    void* progress = nullptr;
    HWND notifyWindow = nullptr;
  };
  class FocusClip : public Evoker::EventInfo {
   public:
    explicit FocusClip(ClipList::ClipInfo* entry_) : EventInfo(EVENT_BATCH_FOCUS), entry(entry_) {}
    ClipList::ClipInfo* entry;
  };

  bool init(InitInfo* info) override;
  bool run() override;

 private:
  ClipList m_list;
  std::unique_ptr<AlgorithmContext> m_context;
  SCSIWorker* m_savedFeeder = nullptr;
  void* m_progress = nullptr;
  HWND m_notifyWindow = nullptr;
};

class BatchPutClip : public VTRParentProcess, public Evoker {
 public:
  using FocusClip = BatchGetClip::FocusClip;

  class BatchInfo : public BatchGetClip::BatchInfo {
   public:
    bool wholeList = false;
  };

  bool init(InitInfo* info) override;
  bool run() override;
  int childrenRun() const { return m_children; }

 private:
  ClipList m_list;
  std::unique_ptr<AlgorithmContext> m_context;
  SCSIWorker* m_savedFeeder = nullptr;
  void* m_progress = nullptr;
  HWND m_notifyWindow = nullptr;
  bool m_wholeList = false;
  int m_children = 0;
};
