// The card side of the external monitor: the output's device object, its
// mapped buffers and the queues between the host's thread and the playback
// thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "Loomset3.h"
#include "TarnfellQueue.h"
#include "heap.h"

namespace tfemp {

constexpr unsigned kNoMemoryFormat = 10;

// Buffers in order; Pop never waits.
class TarnfellBufferQueue : public TarnfellHeapObject {
 public:
  TarnfellBufferQueue();
  ~TarnfellBufferQueue();
  TarnfellBufferQueue(const TarnfellBufferQueue&) = delete;
  TarnfellBufferQueue& operator=(const TarnfellBufferQueue&) = delete;

  void Push(uint8_t* buffer);
  uint8_t* Pop();  // null when empty
  // The front buffer, left in the queue (null when empty).
  uint8_t* Front();
  CTarnSignal& Empty() { return *empty_; }
  CTarnSignal& HasData() { return *has_data_; }

 private:
  std::deque<uint8_t*> queue_;
  CTarnMutex* mutex_;
  CTarnSignal* empty_;
  CTarnSignal* has_data_;
};

class PreviewCardOutput : public TarnfellHeapObject {
 public:
  PreviewCardOutput();
  ~PreviewCardOutput();
  PreviewCardOutput(const PreviewCardOutput&) = delete;
  PreviewCardOutput& operator=(const PreviewCardOutput&) = delete;

  bool HasCard() const { return card_ > 0; }
  CLoomset* Device() const { return device_; }
  bool Configured() const { return configured_; }
  unsigned VideoMode() const { return video_mode_; }
  unsigned MemoryFormat() const { return memory_format_; }
  unsigned BufferSize() const { return buffer_size_; }

  // Programs the framestore for the mode and format and maps the buffers.
  void Configure(unsigned video_mode, unsigned memory_format);
  // Starts the output's playback (the thread on the first call).
  void StartOutput();
  // True when the card still runs the configured mode, format and engine.
  bool StillConfigured();

  // A buffer of BufferSize() bytes to convert into, or null when both are
  // still queued for the card.
  uint8_t* TakeFreeBuffer() { return free_.Pop(); }
  void ReturnFreeBuffer(uint8_t* buffer) { free_.Push(buffer); }
  // Queues a converted buffer for the playback thread.
  void SendBuffer(uint8_t* buffer) { ready_.Push(buffer); }
  // Sends the host's own pixels (bytes of them) to the card at once.
  void SendDirect(const void* pixels, unsigned bytes);

 private:
  struct Slot {
    uint8_t* address = nullptr;
    int id = -1;
    bool own = false;  // memory of our own: the mapped buffer is smaller than a frame
  };
  static DWORD WINAPI PlaybackThread(void* param);
  void PlaybackLoop();
  // Writes one buffer into a card buffer and presents it; false when no card
  // buffer is free.
  bool Present(CLoomset* device, const void* pixels, unsigned bytes);
  void ReleaseSlots();

  bool running_ = false;
  volatile LONG running_flag_ = 0;
  bool configured_ = false;
  CLoomset* device_ = nullptr;
  int card_ = -1;
  int cards_ = 0;
  unsigned buffer_size_ = 0;
  unsigned video_mode_ = 0;
  unsigned memory_format_ = kNoMemoryFormat;
  unsigned update_format_ = 1;
  Slot slots_[4];
  TarnfellBufferQueue free_;
  TarnfellBufferQueue ready_;
  TarnfellBufferQueue unused_;
  CTarnMutex mutex_;
  HANDLE thread_ = INVALID_HANDLE_VALUE;
};

}  // namespace tfemp
