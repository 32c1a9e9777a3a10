// PCM audio into the HANC word stream a card inserts into its SDI output as
// embedded audio, one host buffer per video frame of a standard-definition
// output. The caller's thread encodes lines of samples into 32 preallocated
// frame buffers; a thread of the encoder's own copies each finished frame into
// a free HANC buffer of the card and queues it for output.
#pragma once

#include <TarnfellQueue.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "FilterMix.h"

struct SM_hanc_buffer {
  uint32_t index = 0;
  uint32_t* data = nullptr;
  uint32_t capacity = 0;  // words
  int32_t wordCount = -1;  // -1 while not holding a frame
  uint32_t index2 = 0;
};

class EmbAudioEncoder {
 public:
  static constexpr int kBuffers = 32;
  static constexpr uint32_t kBufferBytes = 262144;
  static constexpr uint32_t kBufferWords = kBufferBytes / 4;
  static constexpr uint32_t kEndWord = 0xC0008000u;
  static constexpr uint32_t kCarryBytes = 256;

  EmbAudioEncoder(int card, LoomsetFactory4Fn factory);
  ~EmbAudioEncoder();
  EmbAudioEncoder(const EmbAudioEncoder&) = delete;
  EmbAudioEncoder& operator=(const EmbAudioEncoder&) = delete;

  // Tables and buffers for `standard` (0: 625 lines, otherwise 525) and the
  // output channel; starts the encoder thread. 1.
  int Init(uint32_t standard, uint32_t outputChannel);
  // Sample frames of `samples` taken (16-bit when flags has 8, else 32-bit);
  // 0 when a new frame finds no free buffer.
  uint32_t Encode(const void* samples, uint32_t count, uint32_t channels, uint32_t flags, uint32_t groupMask);
  // Empties the queues and refills the free one with every buffer; the data
  // block numbers, channel-status positions and a pending carry are kept. 1.
  int Reset();
  // Reset, then ends the thread.
  void Stop();
  int filledCount() { return m_filled.GetSize(); }
  int freeCount() { return m_free.GetSize(); }
  // While set, a call of Encode that finished a frame stops waiting for a
  // free buffer (the caller is shutting down).
  void abortWaits(bool on) { m_abort = on; }

  // For tests.
  uint32_t standard() const { return m_standard; }
  uint32_t frameTotal(int cadenceFrame) const { return m_frameTotals[cadenceFrame % 5]; }
  uint32_t frameIndex() const { return m_frameIndex; }
  uint32_t carriedFrames() const { return m_carryPending ? m_carriedFrames : 0; }
  int32_t framesStarted() const { return m_framesStarted; }
  const uint8_t* dataBlockNumbers() const { return m_dataBlock; }
  bool running() const { return m_thread != nullptr; }
  // Words of the buffer being filled.
  int32_t currentWords() const { return m_current ? m_current->wordCount : -1; }
  // The card id the thread handed on with each frame (PutHancBuffer).
  static unsigned DmaWord(int id) { return unsigned(id & 0xFFF) | 0x1000u | 0x40000u; }

 private:
  static unsigned __stdcall ThreadProc(void* self);
  void threadLoop();
  void refillFree();
  bool startFrame();
  void advanceLine();
  void write(uint32_t word);
  void encodeLine(const uint8_t* source, uint32_t frames, uint32_t channels, uint32_t flags, uint32_t groupMask);

  HANDLE m_resume = nullptr, m_paused = nullptr;
  std::atomic<int32_t> m_state{1};  // 1 running, 2 pausing
  uint8_t* m_block = nullptr;
  SM_hanc_buffer m_records[kBuffers];
  SM_hanc_buffer* m_current = nullptr;
  uint32_t m_frameIndex = 0;
  uint32_t m_line = 0, m_lineSamples = 0, m_frameSamples = 0;
  CTarnfellQueue<SM_hanc_buffer> m_filled, m_free;
  int32_t m_framesStarted = 0;
  const uint32_t* m_distributions[5] = {};
  const uint32_t* m_distribution = nullptr;
  uint32_t m_frameTotals[5] = {};
  uint32_t m_lineCount = 0, m_firstLine = 0, m_standard = 0;
  uint32_t m_outputChannel = 0;
  bool m_carryPending = false;
  uint32_t m_carriedFlags = 0, m_carriedFrames = 0;
  int32_t m_carriedBytes = 0;
  uint8_t m_carry[kCarryBytes] = {};
  std::atomic<bool> m_quit{false}, m_abort{false};
  HANDLE m_thread = nullptr;
  int32_t m_card = 0;
  LoomsetFactory4Fn m_factory;
  uint8_t m_dataBlock[4] = {};
  uint8_t m_statusPosition[4] = {};
  OVERLAPPED m_overlapped{};
};
