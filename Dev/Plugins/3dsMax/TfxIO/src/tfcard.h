// The card wrapper: the card's output channel as a framestore of one video
// mode with two output buffers that a worker thread moves to the card and
// shows in turn, and single frames grabbed from the input.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>

#include "Loomset3.h"
#include "placement.h"

namespace tfxio {

// Two lists of buffer ids (free and filled), each counted by a semaphore.
class FrameBufferPool {
 public:
  explicit FrameBufferPool(int count);
  ~FrameBufferPool();
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  bool GetFree(int* id, uint8_t** buffer, DWORD timeout_ms) { return Get(free_, free_count_, id, buffer, timeout_ms); }
  bool GetFilled(int* id, uint8_t** buffer, DWORD timeout_ms) {
    return Get(filled_, filled_count_, id, buffer, timeout_ms);
  }
  void PutFree(int id) { Put(free_, free_count_, id); }
  void PutFilled(int id) { Put(filled_, filled_count_, id); }
  void SetBuffer(int id, uint8_t* buffer);

 private:
  bool Get(std::deque<int>& list, HANDLE count, int* id, uint8_t** buffer, DWORD timeout_ms);
  void Put(std::deque<int>& list, HANDLE count, int id);
  HANDLE mutex_;
  HANDLE free_count_;
  HANDLE filled_count_;
  std::deque<int> free_, filled_;
  uint8_t* buffers_[8] = {};
  int count_;
};

class TFCard {
 public:
  TFCard(int video_mode, bool start_worker);
  ~TFCard();
  TFCard(const TFCard&) = delete;
  TFCard& operator=(const TFCard&) = delete;

  int outputMode() const { return mode_; }
  bool HasDevice() const { return device_ != nullptr; }
  int inputVideoMode();
  void setKeyOverLive(int on);
  // The capture buffer holding one input frame (R, G, B, alpha bytes), or null.
  const uint8_t* captureFrame(int* width, int* height, int field_handling);
  // Queues one output frame; dropped when no buffer frees within a second.
  void writeFrame(int width, int height, const uint8_t* pixels, const TFXConfig& config);

 private:
  static DWORD WINAPI Worker(void* param);
  void WorkerLoop();
  void Release();

  int mode_;
  int width_ = 720, height_ = 576;
  bool interlaced_ = true;
  CLoomset* device_ = nullptr;
  bool attached_ = false;
  unsigned sizes_[4] = {};  // count, length, actual, golden
  unsigned frame_bytes_ = 0;
  uint8_t* out_a_ = nullptr;
  uint8_t* out_b_ = nullptr;
  uint8_t* capture_ = nullptr;
  FrameBufferPool* pool_ = nullptr;
  volatile LONG stop_ = 0;
  HANDLE thread_ = nullptr;
};

}  // namespace tfxio
