// The card wrapper, its buffer pool and the card detection.
#include "tfcard.h"

#include <cstring>
#include <string>

#include "video_standards.h"

namespace tfxio {

// ---- video standards and detection -------------------------------------------------------------
const VideoStandard kVideoStandardTable[kVideoStandardCount] = {
    {0, "PAL D1", 720, 576, true},
    {1, "NTSC D1", 720, 480, true},
    {2, "1280x720 59.94p", 1280, 720, false},
    {3, "1280x720 60p", 1280, 720, false},
    {4, "1920x1080 23.97PsF", 1920, 1080, false},
    {5, "1920x1080 24PsF", 1920, 1080, false},
    {6, "1920x1080 23.97p", 1920, 1080, false},
    {7, "1920x1080 24p", 1920, 1080, false},
    {8, "1920x1080 50i", 1920, 1080, true},
    {9, "1920x1080 59.94i", 1920, 1080, true},
    {10, "1920x1080 60i", 1920, 1080, true},
    {11, "1920x1080 25p", 1920, 1080, false},
    {12, "1920x1080 29.97p", 1920, 1080, false},
    {13, "1920x1080 30p", 1920, 1080, false},
};

// Searches by mode value and returns a pointer into the constant table, or null for values it does
// not hold, such as -1.
const VideoStandard* StandardOf(int mode) {
  for (const VideoStandard& s : kVideoStandardTable)
    if (s.mode == mode) return &s;
  return nullptr;
}
const char* StandardName(int mode) {
  const VideoStandard* s = StandardOf(mode);
  return s ? s->name : "Unknown";
}
// An unknown mode counts as not interlaced.
bool Interlaced(int mode) {
  const VideoStandard* s = StandardOf(mode);
  return s && s->interlaced;
}

namespace {
// Set before the attempt, so a failed detection is not repeated and its result stands until the
// library is unloaded.
bool g_detected = false;
// Indexed by table row, not by mode value.
bool g_supported[kVideoStandardCount] = {};
std::string g_hardware;

const char* CardName(int type) {
  switch (type) {
    case 1: return "Tarnfell SD card";
    case 7: return "Tarnfell HD card";
    case 9: return "Tarnfell HD/SD card";
    case 13: return "Tarnfell SD card (bridge, two channels)";
    case 20: return "Tarnfell SD card (bridge, one channel)";
    default:
      if (type >= 25 && type <= 32) return "Tarnfell HD card (newest family)";
      return nullptr;
  }
}

// Opens a device object of its own, attaches just long enough to read modes and card type, and
// destroys it on each path. Supported and DetectedHardware both call it first, so whichever runs
// first does the work.
void DetectCard() {
  if (g_detected) return;
  g_detected = true;
  for (bool& s : g_supported) s = false;
  CLoomset* device = LoomsetFactory();
  int count = 0;
  if (!device || device->device_enumerate(&count) != 0 || count < 1) {
    g_hardware = "No card detected...";
    if (device) LoomsetDestroy(device);
    return;
  }
  if (device->device_attach(1, 0) == 0) {
    int n = device->count_video_mode(0);
    for (int i = 0; i < n; ++i) {
      int m = device->enum_video_mode(i, 0);
      // Modes the card reports but the table lacks match no row and are dropped.
      for (int r = 0; r < kVideoStandardCount; ++r)
        if (kVideoStandardTable[r].mode == m) g_supported[r] = true;
    }
    int type = device->has_video_cardtype(0);
    const char* name = CardName(type);
    g_hardware = name ? name : "Unknown card...";
    device->device_detach();
  } else {
    g_hardware = "Unknown card...";
  }
  LoomsetDestroy(device);
}
}  // namespace

bool Supported(int mode) {
  DetectCard();
  for (int r = 0; r < kVideoStandardCount; ++r)
    if (kVideoStandardTable[r].mode == mode) return g_supported[r];
  return false;
}
// The text is set once by the detection, so the returned pointer stays good afterwards.
const char* DetectedHardware() {
  DetectCard();
  return g_hardware.c_str();
}

// ---- pool ------------------------------------------------------------------------------------
FrameBufferPool::FrameBufferPool(int count) : count_(count > 8 ? 8 : count) {
  mutex_ = CreateMutexA(nullptr, FALSE, nullptr);
  // The semaphores mirror the list lengths: all buffers start free and none filled.
  free_count_ = CreateSemaphoreA(nullptr, count_, count_, nullptr);
  filled_count_ = CreateSemaphoreA(nullptr, 0, count_, nullptr);
  for (int i = 0; i < count_; ++i) free_.push_back(i);
}

FrameBufferPool::~FrameBufferPool() {
  CloseHandle(mutex_);
  CloseHandle(free_count_);
  CloseHandle(filled_count_);
}

// An id outside the pool is ignored.
void FrameBufferPool::SetBuffer(int id, uint8_t* buffer) {
  if (id >= 0 && id < count_) buffers_[id] = buffer;
}

// The semaphore wait claims one entry before the list is touched, so the front is there once the
// mutex is held. The timeout applies to each wait, so a call can take up to twice as long.
bool FrameBufferPool::Get(std::deque<int>& list, HANDLE count, int* id, uint8_t** buffer, DWORD timeout_ms) {
  if (WaitForSingleObject(count, timeout_ms) != WAIT_OBJECT_0) return false;
  if (WaitForSingleObject(mutex_, timeout_ms) != WAIT_OBJECT_0) {
    // The claimed entry was not taken, so its count is given back; otherwise list and semaphore
    // would drift apart.
    ReleaseSemaphore(count, 1, nullptr);
    return false;
  }
  *id = list.front();
  list.pop_front();
  *buffer = buffers_[*id];
  ReleaseMutex(mutex_);
  return true;
}

// The id goes into the list before the semaphore is raised; the other order could wake a reader to
// an empty list.
void FrameBufferPool::Put(std::deque<int>& list, HANDLE count, int id) {
  WaitForSingleObject(mutex_, INFINITE);
  list.push_back(id);
  ReleaseMutex(mutex_);
  ReleaseSemaphore(count, 1, nullptr);
}

// ---- the wrapper ------------------------------------------------------------------------------
TFCard::TFCard(int video_mode, bool start_worker) : mode_(video_mode) {
  if (const VideoStandard* s = StandardOf(mode_)) width_ = s->width, height_ = s->height, interlaced_ = s->interlaced;
  device_ = LoomsetFactory4();
  // A failed setup still leaves an object; the methods check device_ and do nothing or report
  // failure.
  if (!device_) return;
  std::string version = std::string("TfxIO: ") + LoomsetVersion() + "\n";
  OutputDebugStringA(version.c_str());
  int count = 0;
  if (device_->device_enumerate(&count) != 0 || count < 1) {
    Release();
    return;
  }
  if (device_->device_attach(1, 0) != 0) {
    Release();
    return;
  }
  // Tells Release that a detach is owed from here on.
  attached_ = true;
  bool listed = false;
  for (int i = 0, n = device_->count_video_mode(0); i < n && !listed; ++i)
    listed = device_->enum_video_mode(i, 0) == mode_;
  // A mode the card does not list ends the setup before any buffer is mapped.
  if (!listed) {
    Release();
    return;
  }
  unsigned mode = unsigned(mode_), memory = 4, update = 1, resolution = 0;
  if (device_->set_video_framestore_style(&mode, &memory, &update, &resolution) != 0) {
    Release();
    return;
  }
  unsigned engine = 0;
  if (device_->set_video_engine(&engine) != 0) {
    Release();
    return;
  }
  device_->render_buffer_sizeof(&sizes_[0], &sizes_[1], &sizes_[2], &sizes_[3]);
  // Four bytes per pixel: PAL D1 needs 720 x 576 x 4 = 1658880.
  frame_bytes_ = unsigned(width_) * unsigned(height_) * 4;
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  device_->system_buffer_map(&a, 2);
  out_a_ = static_cast<uint8_t*>(a);
  device_->system_buffer_map(&b, 3);
  out_b_ = static_cast<uint8_t*>(b);
  device_->system_buffer_map(&c, 4);
  capture_ = static_cast<uint8_t*>(c);
  // Each buffer must hold a whole frame.
  if (!out_a_ || !out_b_ || !capture_ || device_->system_buffer_mapped_length(out_a_) < frame_bytes_ ||
      device_->system_buffer_mapped_length(out_b_) < frame_bytes_ ||
      device_->system_buffer_mapped_length(capture_) < frame_bytes_)
    {
    Release();
    return;
  }
  device_->system_buffer_assign(out_a_, 2, frame_bytes_, 0);
  device_->system_buffer_assign(out_b_, 3, frame_bytes_, 0);
  device_->system_buffer_assign(capture_, 4, frame_bytes_, 0);
  device_->render_buffer_update(0);
  // Made after the last failing exit, with one id for each output buffer; the capture buffer stays
  // outside the pool.
  pool_ = new FrameBufferPool(2);
  pool_->SetBuffer(0, out_a_);
  pool_->SetBuffer(1, out_b_);
  // Clears both buffers before the video output is switched on below.
  std::memset(out_a_, 0, frame_bytes_);
  std::memset(out_b_, 0, frame_bytes_);
  unsigned out_mode = unsigned(mode_);
  device_->set_video_output_format(&out_mode);
  setKeyOverLive(0);
  unsigned on = 1;
  device_->set_output_video(&on);
  // Started last, because the worker uses the device, the pool and the frame size without further
  // setup.
  if (start_worker) {
    thread_ = CreateThread(nullptr, 0, &Worker, this, 0, nullptr);
  }
}

// Undoes the setup in reverse: unmap, detach, destroy. Clearing the pointers lets the destructor
// call it again after a failed constructor.
void TFCard::Release() {
  if (device_) {
    if (capture_) device_->system_buffer_unmap(capture_);
    if (out_b_) device_->system_buffer_unmap(out_b_);
    if (out_a_) device_->system_buffer_unmap(out_a_);
    capture_ = out_a_ = out_b_ = nullptr;
    if (attached_) device_->device_detach();
    attached_ = false;
    LoomsetDestroy(device_);
    device_ = nullptr;
  }
}

TFCard::~TFCard() {
  if (thread_) {
    // The worker's waits end within a second and a transfer completes or
    // fails: it is waited for, never killed.
    InterlockedExchange(&stop_, 1);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  // Only now, with the worker ended, can the device and the pool go, since its loop uses both.
  Release();
  delete pool_;
}

DWORD WINAPI TFCard::Worker(void* param) {
  static_cast<TFCard*>(param)->WorkerLoop();
  return 0;
}

// Sends filled buffers to the card in the order writeFrame queued them. The compare-exchange of 0
// with 0 is an atomic read of the stop flag, and the one-second limit on each wait brings the loop
// back to it when no frames come.
void TFCard::WorkerLoop() {
  while (!InterlockedCompareExchange(&stop_, 0, 0)) {
    int id = 0;
    uint8_t* buffer = nullptr;
    if (!pool_ || !pool_->GetFilled(&id, &buffer, 1000)) continue;
    device_->system_buffer_write_ex(buffer, frame_bytes_, nullptr, unsigned(id), 0);
    device_->render_buffer_update(unsigned(id));
    // The buffer returns to the free list only after the transfer, so writeFrame cannot draw into
    // it while it is being sent.
    pool_->PutFree(id);
  }
}

// Returns -1 both without a device and when the format query fails.
int TFCard::inputVideoMode() {
  if (!device_) return -1;
  unsigned m = 0;
  if (device_->get_video_input_format(&m) != 0) return -1;
  return int(m);
}

// Reads the present option first and writes only on a difference.
void TFCard::setKeyOverLive(int on) {
  if (!device_) return;
  int option = 0;
  device_->get_video_output_option(&option);
  if (option != on) {
    int value = on;
    device_->set_video_output_option(&value);
  }
}

// Returns the wrapper's own capture buffer, which the next call overwrites and Release unmaps, so
// callers must copy it. Width and height are set only on success. The input must run in the
// wrapper's own mode, else the result is null.
const uint8_t* TFCard::captureFrame(int* width, int* height, int field_handling) {
  if (!device_) return nullptr;
  unsigned m = 0;
  if (device_->get_video_input_format(&m) != 0 || int(m) != mode_) return nullptr;
  const VideoStandard* s = StandardOf(int(m));
  if (!s) return nullptr;
  const int W = s->width, H = s->height;
  device_->render_buffer_capture(2, 0);
  unsigned fields = 0;
  device_->wait_input_video_synch(1, &fields);
  device_->wait_input_video_synch(1, &fields);
  // The signal may have changed during the waits, so the format is checked a second time.
  if (device_->get_video_input_format(&m) != 0 || int(m) != mode_) return nullptr;
  // A transfer that failed, was refused or stopped short would hand back the
  // buffer's old content (wholly or in part): only a whole frame is one.
  const int moved = device_->system_buffer_read_ex(capture_, frame_bytes_, nullptr, 2, 0);
  if (moved < 0 || unsigned(moved) < frame_bytes_) return nullptr;
  int h = H;
  if (s->interlaced) {
    const size_t L = size_t(W) * 4;
    uint8_t* p = capture_;
    const int pairs = H / 2;
    switch (field_handling) {
      case 1:
        // Packs rows 0, 2, 4 into 0, 1, 2, so 480 lines become 240. For j = 0 source and target
        // are the same row, which memmove permits and memcpy does not.
        for (int j = 0; j < pairs; ++j) std::memmove(p + size_t(j) * L, p + size_t(2 * j) * L, L);
        h = pairs;
        break;
      case 2:
        // The same with the odd rows: 1, 3, 5 move to 0, 1, 2.
        for (int j = 0; j < pairs; ++j) std::memmove(p + size_t(j) * L, p + size_t(2 * j + 1) * L, L);
        h = pairs;
        break;
      case 3:
        // Copies row 0 over 1 and row 2 over 3, so the height stays full; the case below copies
        // the odd rows upwards instead.
        for (int j = 0; j < pairs; ++j) std::memcpy(p + size_t(2 * j + 1) * L, p + size_t(2 * j) * L, L);
        break;
      case 4:
        for (int j = 0; j < pairs; ++j) std::memcpy(p + size_t(2 * j) * L, p + size_t(2 * j + 1) * L, L);
        break;
      default: break;
    }
  }
  *width = W;
  *height = h;
  return capture_;
}

// Draws into a free buffer and returns without waiting for the transfer, which the worker does. If
// no buffer comes free in time, the frame is dropped without notice to the caller.
void TFCard::writeFrame(int width, int height, const uint8_t* pixels, const TFXConfig& config) {
  if (!device_ || !pool_) return;
  int id = 0;
  uint8_t* buffer = nullptr;
  if (!pool_->GetFree(&id, &buffer, 1000)) return;
  // The target size is that of the wrapper's mode, the size the buffers were checked against; the
  // caller's image may have any size.
  PlaceImage(buffer, width_, height_, pixels, width, height, config);
  pool_->PutFilled(id);
}

}  // namespace tfxio
