// CTarnCapture: the state of one capture handle, its capture thread and its
// clip writers.
#pragma once

#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <TarnSonyRS.h>
#include <TarnfellQueue.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "CaptureDevice.h"
#include "CaptureRules.h"

namespace tarncapture {

// One capture handle: device objects, configuration, the pool of frame
// records and its queues, the deck, the clip and writer state, and status.
class CTarnCapture {
 public:
  CTarnCapture() = default;
  ~CTarnCapture();
  CTarnCapture(const CTarnCapture&) = delete;
  CTarnCapture& operator=(const CTarnCapture&) = delete;

  // False when a frame buffer or a queue could not be made.
  bool Create();

  int Config(int card, int inputChannel, int videoMode, int memoryFormat, int updateFormat, int property43,
             int property37, int audioChannelMask, int deckPortFlags, int outputChannel,
             TarnSonyRSHandle deck);
  int SetTCSource(int source);
  void GetGoldenValue(int* frameBytes, int* value) const;
  void GetVideoInfo(int* videoMode, int* pixels, int* lines) const;
  void GetCaptureInfo(CaptureInfo* info) const;
  int Start(int useDeck);
  int Stop();
  int GetAVFrame(av_buffer* frame);
  int GetTimeCode(int* frame, int* fieldCount);
  TarnSonyRSHandle Deck() const { return m_deck; }

  int SetInOutPoints(DWORD in, DWORD out, const WCHAR* path);
  int GetClip(DWORD in, DWORD out, const WCHAR* path);
  int StartGetClip(DWORD in, DWORD out, int prerollSeconds, int frameOffset, CTarnFormatAdapter* video,
                   int dataOffset, CTarnFormatAdapter* audio);
  int CrashRecord(const WCHAR* path);
  int CrashRecordTFF(CTarnFormatAdapter* video, int dataOffset, CTarnFormatAdapter* audio, bool singleFrame);
  int StopRecord();
  int GetProgressInformation(int* total, int* done) const;
  bool IsWriteInProgress(int* count) const;
  bool HasDropFrame(int* flag) const;

  // Tests only: run by a deck-controlled writer before it takes each queued
  // frame, so that a test can hold the writer alone, as a busy machine may,
  // while the capture thread and the deck go on. Set before the clip starts.
  void SetWriterPauseForTesting(std::function<void()> pause) { m_writerPause = std::move(pause); }

 private:
  // Lifecycle.
  void Release();
  bool AllocateBuffers();
  // Locks the records' parts the capture uses, from its first start on:
  // each record's video up to the data offset and the mode's frame bytes,
  // grown when a later mode or data offset needs more.
  void LockBuffers();
  void FreeBuffers();
  void ResetRecords();
  void JoinWriter();

  // Capture thread.
  static unsigned __stdcall CaptureThreadEntry(void* self);
  void CaptureThread();
  bool ScheduleDMA();
  void CompleteDMAAsyncReq();
  void StampTimecodes(av_buffer* record);
  // Raises the field up to which frames are known to lie before IN (`in`,
  // 0 while no clip is rolling up to it) by a deck reading of `frame`.
  void NoteShortOfIn(uint32_t fieldCount, uint32_t frame, uint32_t in);
  // Asks the card whether its input still carries a signal: for each frame
  // taken, and after syncs (or a wait) that brought no frame. True while it
  // does (an unknown answer keeps the last state).
  bool CheckInputSignal();

  // Writers.
  int ClipSetup(const WCHAR* path);
  int PrepareTga(const WCHAR* path);
  bool WriterRunning() const;
  bool StartWriter(unsigned(__stdcall* entry)(void*));
  static unsigned __stdcall DeckWriterEntry(void* self);
  static unsigned __stdcall CrashWriterEntry(void* self);
  void SCSIWriterThread();
  void CrashRecordThread();
  // 1 the frame or its audio was written, 0 an adapter refused either, -1
  // nothing to write.
  int WriteFrameToFile(av_buffer* record);
  void DrainWriteQueue();
  void ClearWriterStatus();
  // True when the writer is to end because frames will not come (the input
  // has no signal, or the card refused to capture it): the clip ends with
  // its frames so far and the cause.
  bool EndOnNoInput(const char* writer);
  // The card left the bus (a sync wait failed and the next cannot start):
  // a clip being written ends with its frames so far and the cause of a
  // failed transfer, so its caller hears of it.
  void EndOnCardGone();
  void FinishWriter();
  Indicators CurrentIndicators() const;
  void RecordDropCause(uint32_t cause);
  bool DataOffsetFits(int dataOffset) const;

  // Device.
  CFifoModeCaptureDevice* m_capture = nullptr;
  CLoomset4* m_device = nullptr;
  int m_cardCount = -1;
  int m_card = 0;

  // Configuration.
  int m_inputChannel = 2;
  // The mode and update format Config set: the host's status poll reads
  // them on its own thread (GetVideoInfo) while a deck process configures.
  std::atomic<uint32_t> m_videoMode{VID_INVALID};
  uint32_t m_memoryFormat = 10;
  std::atomic<uint32_t> m_updateFormat{1};
  uint32_t m_frameBytes = 0;
  uint32_t m_audioMask = 0;
  int m_tcSource = 0;

  // Pool.
  av_buffer m_records[TARNCAPTURE_BUFFERS]{};
  std::atomic<bool> m_buffersLocked{false};  // by the first start
  std::mutex m_lockGuard;                     // over the locked size
  uint32_t m_lockedVideoBytes = 0;            // of each record's video
  // Frames whose field count the deck had not reported yet when their DMA
  // completed; the writer asks again. Passed with the record through the queues.
  bool m_frameNumberPending[TARNCAPTURE_BUFFERS]{};
  // Frames that came after card frames the capture thread lost for want of a
  // record: a writer far behind still tells that cause when it reaches them,
  // after the short-lived indicator has gone. Passed like the flag above.
  bool m_afterStarvation[TARNCAPTURE_BUFFERS]{};
  // Frames whose sound the card's ring lost before it was read (silence
  // stands in its place): the drop cause to tell when such a frame lies in
  // the clip, 0 for a frame with all its sound. Passed like the flags above.
  uint32_t m_audioLost[TARNCAPTURE_BUFFERS]{};
  // Capture thread: card frames still to come within which a gap is put down
  // to a recent want of records (the card's own buffers overflow while the
  // engine cannot take their frames), and whether the held frame follows one.
  uint32_t m_starvedRecently = 0;
  // While the deck rolls up to IN: the newest card field the deck read short
  // of IN (0: none yet); every frame the card delivered up to it lies before
  // IN, its own reading come or not.
  uint32_t m_shortOfInField = 0;
  bool m_heldAfterStarvation = false;
  CTarnfellQueue<av_buffer>* m_free = nullptr;
  CTarnfellQueue<av_buffer>* m_write = nullptr;
  CTarnfellQueue<av_buffer>* m_preview = nullptr;
  // The preview frame last handed out: its picture is the caller's until it
  // asks for another, so it stays out of the pool until then (state lock).
  av_buffer* m_lent = nullptr;

  // Deck.
  TarnSonyRSHandle m_deck = nullptr;
  bool m_deckIsCallers = false;

  // Clip.
  DWORD m_in = 0;
  DWORD m_out = 0;
  uint32_t m_inFrame = 0;
  uint32_t m_outFrame = 0;
  int m_frameOffset = 0;
  int m_prerollSeconds = 5;
  std::atomic<uint32_t> m_totalFrames{0};
  std::atomic<uint32_t> m_framesWritten{0};
  // Sample frames written to a sound file of its own by the running writer.
  uint64_t m_audioSamplesWritten = 0;
  std::atomic<uint32_t> m_firstFrame{0};
  std::atomic<uint32_t> m_lastFrame{0};
  std::atomic<bool> m_clipSet{false};
  // While a deck-controlled writer has reached no frame of its clip: the IN
  // frame, below which a queued record is worth nothing to it (0 otherwise).
  std::atomic<uint32_t> m_beforeIn{0};

  // Writer.
  CTarnFormatAdapter* m_videoAdapter = nullptr;
  CTarnFormatAdapter* m_audioAdapter = nullptr;
  bool m_adaptersAreCallers = false;
  CTarnFormatAdapter* m_ownTga = nullptr;
  TFFA_TGAFileInfo m_tgaInfo;
  TFFA_VideoFrameInfo m_frameInfo;
  std::atomic<uint32_t> m_dataOffset{0};
  bool m_singleFrame = false;
  std::atomic<bool> m_writing{false};
  std::atomic<bool> m_writeInProgress{false};
  HANDLE m_writerThread = nullptr;
  HANDLE m_prerollDone = nullptr;
  HANDLE m_stopRecord = nullptr;
  std::function<void()> m_writerPause;

  // Capture thread.
  std::atomic<int> m_state{2};  // 0 running, 1 stopping, 2 stopped
  HANDLE m_captureThread = nullptr;
  CTarnStateLock* m_stateLock = nullptr;
  HANDLE m_stopEvent = nullptr;
  OVERLAPPED m_dmaOverlapped{};
  OVERLAPPED m_syncOverlapped{};
  FrameInformation m_frameInfoHeld;
  av_buffer* m_filling = nullptr;
  bool m_dmaPending = false;
  VideoSyncWaitInfo m_syncWait{};
  uint32_t m_prevFieldCount = 0;
  uint32_t m_prevCardCount = 0;
  uint32_t m_audioMisses = 0;
  uint32_t m_emptySchedules = 0;  // schedulings in a row that found no captured frame
  uint64_t m_rp188Last[3] = {};   // the timecodes of the newest frame read from the card's store
  uint32_t m_rp188LastField = 0;  // and that frame's field count (0: none read yet)

  // Status.
  std::atomic<uint32_t> m_dropCause{0};
  std::atomic<bool> m_break{false};
  DecayingIndicator m_noFreeBuffer;
  DecayingIndicator m_fieldJump;
  DecayingIndicator m_cardCountGrew;
  std::atomic<bool> m_prerollStarted{false};
  std::atomic<bool> m_writerFinished{false};
  std::atomic<bool> m_audioMissing{false};
  std::atomic<bool> m_inputLost{false};  // the card reports no signal on the input
  // The card refused to start capturing (a mode its capture buffers cannot
  // hold): no frame of the input will come until the engine starts again.
  std::atomic<bool> m_captureRefused{false};
  std::atomic<uint32_t> m_dmaErrors{0};
};

}  // namespace tarncapture
