// The card output of the external monitor: configuration, the direct path
// and the playback thread that moves queued buffers to the card.
#include "card_output.h"

#include <cstdlib>

namespace tfemp {

// ---- heap ------------------------------------------------------------------------------------
namespace {
// Carries converted frames from the host's thread to the card. Configure programs the card and
// puts two buffers in the free queue; the host's side takes one, fills it and queues it as ready,
// and PlaybackLoop copies it to the card and puts it back. StartOutput comes after Configure and
// creates the thread once. The two queues are what the threads share, so a buffer belongs to
// whoever took it out. The heap pointer here serves the plug-in's objects and has to be set before
// the first of them is made.
CTarnfellHeapManager* g_heap = nullptr;
}
// malloc(0) may answer null, so one byte is asked for and null means failure alone.
void* CAEEMPHeapManager::Allocate(size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void CAEEMPHeapManager::Free(void* block) { std::free(block); }
void InstallHeapManager(CTarnfellHeapManager* manager) { g_heap = manager; }
CTarnfellHeapManager* InstalledHeapManager() { return g_heap; }
// Being noexcept, a null result makes the new expression yield null without running the
// constructor, so callers test the pointer.
void* TarnfellHeapObject::operator new(size_t bytes) noexcept { return g_heap ? g_heap->Allocate(bytes) : nullptr; }
// The block goes to the manager installed now, which has to be the one that allocated it.
void TarnfellHeapObject::operator delete(void* block) noexcept {
  if (block && g_heap) g_heap->Free(block);
}

// ---- queue -----------------------------------------------------------------------------------
TarnfellBufferQueue::TarnfellBufferQueue()
    : mutex_(new CTarnMutex), empty_(new CTarnSignal(true, true)), has_data_(new CTarnSignal(true, false)) {}

// Queued buffers are not freed here; the queue holds addresses that the slots own.
TarnfellBufferQueue::~TarnfellBufferQueue() {
  delete mutex_;
  delete empty_;
  delete has_data_;
}

void TarnfellBufferQueue::Push(uint8_t* buffer) {
  mutex_->Lock();
  queue_.push_back(buffer);
  // Both signals change under the lock that guards the deque, so they cannot disagree with its
  // contents once it is released.
  empty_->Reset();
  has_data_->Set();
  mutex_->Unlock();
}

uint8_t* TarnfellBufferQueue::Pop() {
  mutex_->Lock();
  uint8_t* buffer = nullptr;
  if (!queue_.empty()) {
    buffer = queue_.front();
    queue_.pop_front();
  }
  // Also reached when the queue was empty on entry; setting the signals again changes nothing
  // then.
  if (queue_.empty()) {
    empty_->Set();
    has_data_->Reset();
  }
  mutex_->Unlock();
  return buffer;
}

uint8_t* TarnfellBufferQueue::Front() {
  mutex_->Lock();
  uint8_t* buffer = queue_.empty() ? nullptr : queue_.front();
  mutex_->Unlock();
  return buffer;
}

// ---- the card output -------------------------------------------------------------------------
PreviewCardOutput::PreviewCardOutput() {
  device_ = LoomsetFactory();
  if (!device_) return;
  if (device_->device_enumerate(&cards_) != 0 || cards_ < 1) {
    // card_ stays -1 on these early returns, so HasCard is false although device_ exists.
    cards_ = 0;
    return;
  }
  if (device_->device_attach(1, 0) != 0) return;
  // Set after the attach has succeeded, so HasCard also means that device_ is attached.
  card_ = 1;
  unsigned format = 0, on = 1;
  device_->set_video_memory_format(&format);
  device_->set_output_video(&on);
}

PreviewCardOutput::~PreviewCardOutput() {
  if (HasCard()) {
    // The thread reads the slots' memory, so it is told to stop and waited for before ReleaseSlots
    // takes that memory away.
    InterlockedExchange(&running_flag_, 0);
    if (thread_ != INVALID_HANDLE_VALUE) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = INVALID_HANDLE_VALUE;
    }
    ReleaseSlots();
    unsigned off = 0;
    device_->set_output_video(&off);
    device_->video_playback_stop(0, 0);
    device_->device_detach();
  }
  // Outside the card test, since the factory may have made a device where no card was found.
  if (device_) LoomsetDestroy(device_);
}

void PreviewCardOutput::ReleaseSlots() {
  for (Slot& s : slots_) {
    if (s.address && s.own)
      std::free(s.address);
    else if (s.address)
      device_->system_buffer_unmap(s.address);
    s = Slot{};
  }
}

void PreviewCardOutput::Configure(unsigned video_mode, unsigned memory_format) {
  if (!HasCard()) return;
  device_->video_capture_stop();
  device_->video_playback_stop(0, 1);
  unsigned engine = 1;
  device_->set_video_engine(&engine);
  // Buffers still queued for the card go out first.
  ready_.Empty().Wait(INFINITE);
  // The wait above leaves every buffer in the free queue; their addresses are dropped here because
  // ReleaseSlots is about to make them invalid.
  while (free_.Pop()) {
  }
  ReleaseSlots();
  unsigned mode = video_mode, format = memory_format, update = 1, resolution = 0;
  device_->set_video_framestore_style(&mode, &format, &update, &resolution);
  // The call takes its arguments by address and may change them. A different format coming back
  // means the requested one was not taken, so format 0 is tried with the other values set afresh,
  // and memory_format_ keeps what that call leaves.
  if (format != memory_format) {
    format = 0;
    mode = video_mode, update = 1, resolution = 0;
    device_->set_video_framestore_style(&mode, &format, &update, &resolution);
  }
  video_mode_ = video_mode;
  memory_format_ = format;
  update_format_ = 1;
  configured_ = true;
  const int golden = LoomsetGolden(video_mode_, memory_format_, update_format_);
  // A size of 0 makes the host's side drop its frames, as no frame fits.
  buffer_size_ = golden > 0 ? unsigned(golden) : 0;
  for (int i = 0; i < 2; ++i) {
    Slot& s = slots_[i];
    void* address = nullptr;
    if (device_->system_buffer_map(&address, 2 + i) != 0) address = nullptr;
    if (address && device_->system_buffer_mapped_length(address) >= buffer_size_) {
      s.address = static_cast<uint8_t*>(address);
      s.id = 2 + i;
      device_->system_buffer_assign(address, unsigned(s.id), buffer_size_, 0);
    } else {
      // A mapped buffer smaller than the frame would be written past its
      // end: the frame is made in memory of our own.
      if (address) device_->system_buffer_unmap(address);
      // Rounded up to whole blocks of 4096 for aligned_alloc: 5000 becomes 8192, and 0 is replaced
      // by 4096 below.
      size_t bytes = (size_t(buffer_size_) + 4095) & ~size_t(4095);
      s.address = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes ? bytes : 4096));
      // Tells ReleaseSlots to free this address instead of unmapping it.
      s.own = true;
      s.id = 2 + i;
    }
    if (s.address) free_.Push(s.address);
  }
}

void PreviewCardOutput::StartOutput() {
  if (!HasCard()) return;
  device_->video_playback_stop(1, 1);
  unsigned engine = 1;
  device_->set_video_engine(&engine);
  device_->video_playback_start(0, 0);
  if (!running_) {
    running_ = true;
    // Set before the thread exists, because the loop tests the flag first and would quit at once.
    InterlockedExchange(&running_flag_, 1);
    thread_ = CreateThread(nullptr, 0, &PlaybackThread, this, 0, nullptr);
    // CreateThread reports failure as null, while the destructor tests for INVALID_HANDLE_VALUE.
    if (!thread_) thread_ = INVALID_HANDLE_VALUE;
  }
}

bool PreviewCardOutput::StillConfigured() {
  // engine starts at 0, so a query that leaves it untouched gives false and leads to a new
  // Configure.
  unsigned format = kNoMemoryFormat, mode = 0xFFFFFFFF, engine = 0;
  device_->get_video_memory_format(&format);
  device_->get_video_output_format(&mode);
  device_->get_video_engine(&engine);
  return format == memory_format_ && mode == video_mode_ && engine == 1;
}

bool PreviewCardOutput::Present(CLoomset* device, const void* pixels, unsigned bytes) {
  void* address = nullptr;
  unsigned id = 0, underrun = 0;
  // An id of all ones counts as no free buffer even when the call itself reports success.
  if (device->video_playback_allocate(&address, &id, &underrun) != 0 || id == 0xFFFFFFFFu) return false;
  device->system_buffer_write_ex(const_cast<void*>(pixels), bytes, nullptr, id, 0);
  unsigned unique = 0;
  device->video_playback_present(&unique, id, 1, 0, 0);
  return true;
}

void PreviewCardOutput::SendDirect(const void* pixels, unsigned bytes) {
  // Runs on the caller's thread and passes by the ready queue; a frame that finds no card buffer
  // is dropped.
  if (HasCard()) Present(device_, pixels, bytes);
}

DWORD WINAPI PreviewCardOutput::PlaybackThread(void* param) {
  static_cast<PreviewCardOutput*>(param)->PlaybackLoop();
  return 0;
}

void PreviewCardOutput::PlaybackLoop() {
  // The thread works through a device object of its own and leaves device_ to the host's side.
  CLoomset* device = LoomsetFactory();
  int count = 0;
  // If the attach fails the loop still runs and hands buffers back unshown, so Configure's wait
  // for an empty queue can end.
  bool attached = device && device->device_enumerate(&count) == 0 && count >= card_ &&
                  device->device_attach(card_, 0) == 0;
  // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag.
  while (InterlockedCompareExchange(&running_flag_, 0, 0)) {
    // The 100 ms limit makes an idle loop look at the flag again, so the destructor is not kept
    // waiting for a frame.
    if (ready_.HasData().Wait(100) != WAIT_OBJECT_0) continue;
    uint8_t* buffer = ready_.Front();
    if (!buffer) continue;
    // With no card buffer free the frame stays first in line; nothing is
    // written into the buffer on air.
    if (attached && !Present(device, buffer, buffer_size_)) {
      Sleep(2);
      continue;
    }
    // Free before it leaves the ready queue: once that is empty, every
    // buffer is in the free queue.
    free_.Push(buffer);
    ready_.Pop();
  }
  OutputDebugStringA("Quitting the TarnPlaybackThread Thread function\n");
  if (device) {
    if (attached) device->device_detach();
    LoomsetDestroy(device);
  }
}

}  // namespace tfemp
