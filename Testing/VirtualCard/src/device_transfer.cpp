// Device object: sync waits, DMA, framestore buffers and the two FIFOs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "tarn/device_namespace.h"
#include "tarn/overlapped.h"

namespace tarn {

namespace {

void CompleteOverlapped(OVERLAPPED* ov, ULONG_PTR bytes) { overlapped::Complete(ov, 0, bytes); }

// The driver's system buffer behind a device-library id: ids 0 and 1 are
// buffers 0 and 1, higher ids start at 5.
unsigned SystemBufferIndex(int buffer_id) {
  // Ids 2, 3 and 4 give 5, 6 and 7, so buffers 2 to 4 are never reached through an id. A negative
  // id would turn into a huge index here, which is why the caller tests the sign first.
  return buffer_id <= 1 ? unsigned(buffer_id) : unsigned(buffer_id) + 3;
}
// Its bytes, as the drivers allocate them: 0-4 1 MB, 5-8 16 MB on the newest
// family and 2 MB on the bridge-chip family, 9 8 MB.
size_t MappedBufferBytes(bool newest_family, unsigned index) {
  if (index <= 4) return 1u << 20;
  if (index <= 8) return newest_family ? 16u << 20 : 2u << 20;
  return 8u << 20;
}

}  // namespace

// --- sync --------------------------------------------------------------------

int VirtualCardDevice::SyncWait(const char* op, bool output, unsigned update_format, unsigned* field_count) {
  // Cleared before anything can fail, so a failed wait reports 0 fields.
  if (field_count) *field_count = 0;
  Lock lock(bench_->m);
  CardState* card = card_;
  int result = -1;
  // The order decides which fault is used up, because TakeFault lowers a counter when it fires. A
  // card that lacks the direction keeps both faults, and when SyncWait fires, SyncWaitEnds stays
  // armed for a later call.
  if (card && (output ? card->OutputCapable() : card->InputCapable()) &&
      !card->TakeFault(VirtualCardFault::SyncWait) && !card->TakeFault(VirtualCardFault::SyncWaitEnds) &&
      !bench_->released) {
    // A non-zero update_format waits for the next even count, otherwise for the very next field.
    // At count 7 both give 8; at count 8 the frame form gives 10 and the field form 9.
    BlockingWait wait{card, update_format ? NextFrameCount(card->field_count) : card->field_count + 1};
    // The list holds a pointer to a local variable, so the entry must be taken out again before
    // this function returns.
    bench_->blocking.push_back(&wait);
    ++bench_->waiting;
    bench_->cv.notify_all();
    // The condition is tested again after each wake-up, since the condition variable is shared and
    // may also wake for other reasons. Releasing the bench ends the wait without done being set.
    while (!wait.done && !bench_->released) {
      // With a self-stepping clock nobody else has to advance time: this thread steps the missing
      // fields itself, with the lock held. Otherwise it sleeps, and cv.wait gives up the lock so
      // that another thread can step.
      if (bench_->auto_step)
        bench_->StepFieldsLocked(wait.target - card->field_count);
      else
        bench_->cv.wait(lock);
    }
    // The entry is still listed whether or not the wait finished, and find relies on that: erasing
    // the end iterator would be undefined.
    bench_->blocking.erase(std::find(bench_->blocking.begin(), bench_->blocking.end(), &wait));
    // Only a wait that was cut short is subtracted here. The test for zero keeps the unsigned
    // counter from wrapping.
    if (!wait.done && bench_->waiting) --bench_->waiting;
    // A release wins over a finished wait: the result stays -1 even if done was set as well.
    if (!bench_->released) {
      if (field_count) *field_count = card->field_count;
      result = 0;
    }
  }
  lock.unlock();
  // The output value is read back for the record, so it has to be written before this point.
  return Record(op, {update_format, field_count ? *field_count : 0}, result);
}

int VirtualCardDevice::wait_output_video_synch(unsigned update_format, unsigned* field_count) {
  return SyncWait("wait_output_video_synch", true, update_format, field_count);
}
int VirtualCardDevice::wait_input_video_synch(unsigned update_format, unsigned* field_count) {
  return SyncWait("wait_input_video_synch", false, update_format, field_count);
}

int VirtualCardDevice::get_output_video_synch_count(unsigned* field_count) {
  if (field_count) *field_count = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable() && field_count) {
    *field_count = card_->field_count;
    result = 0;
  }
  lock.unlock();
  return Record("get_output_video_synch_count", {field_count ? *field_count : 0}, result);
}

int VirtualCardDevice::get_input_video_synch_count(unsigned* field_count) {
  if (field_count) *field_count = 0;
  Lock lock(bench_->m);
  int result = -1;
  // Unlike the output form, this asks only for a card and a place for the answer, not for an
  // input-capable card.
  if (card_ && field_count) {
    *field_count = card_->field_count;
    result = 0;
  }
  lock.unlock();
  return Record("get_input_video_synch_count", {field_count ? *field_count : 0}, result);
}

// Starts a wait and returns without blocking on it; the outcome arrives through the caller's
// OVERLAPPED. Both pointers are kept in the pending list, so they must stay valid until the wait
// completes or is cancelled. info is read at once and may not be null.
int VirtualCardDevice::WaitVideoSyncAsync(OVERLAPPED* overlapped, VideoSyncWaitInfo* info) {
  Lock lock(bench_->m);
  int result = -1;
  CardState* card = card_;
  // Channels 0 and 1 are outputs, 2 and 3 inputs; a higher number fails with -1.
  bool output = info->channel < 2;
  bool known_channel = info->channel < 4;
  if (card && known_channel && (output ? card->OutputCapable() : card->InputCapable()) &&
      !card->TakeFault(VirtualCardFault::SyncWait) && !bench_->released) {
    ::tarn::overlapped::MarkPending(overlapped);
    // This fault differs from SyncWait: the call itself reports success, and the error shows only
    // in the completed OVERLAPPED. It must come after MarkPending, which would otherwise overwrite
    // the completion.
    if (card->TakeFault(VirtualCardFault::SyncWaitEnds)) {
      info->field_count = card->field_count;
      ::tarn::overlapped::Complete(overlapped, devices::kStatusIoDeviceError, 0);
      lock.unlock();
      return Record("tarn_wait_video_sync_async", {info->kind, info->channel}, 0);
    }
    uint32_t target = info->kind ? NextFrameCount(card->field_count) : card->field_count + 1;
    bench_->async.push_back(AsyncWait{card, id_, target, overlapped, info});
    ++bench_->waiting;
    bench_->cv.notify_all();
    // The target was worked out before any stepping, so the difference is 1 or 2 fields. The entry
    // has to be in the list before the clock moves, or the step would pass it by.
    if (bench_->auto_step) bench_->StepFieldsLocked(target - card->field_count);
    result = 0;
  }
  lock.unlock();
  return Record("tarn_wait_video_sync_async", {info->kind, info->channel}, result);
}

// Ends the first pending wait that matches both the OVERLAPPED and this device's id, so another
// device's waits are left alone. Finding nothing is no error: the result is 0 either way.
int VirtualCardDevice::CancelVideoSyncWait(OVERLAPPED* overlapped) {
  Lock lock(bench_->m);
  for (size_t i = 0; i < bench_->async.size(); ++i) {
    if (bench_->async[i].overlapped != overlapped || bench_->async[i].device != id_) continue;
    // Completion comes before the erase because it is handed a reference into the vector, which
    // the erase would invalidate.
    bench_->CompleteAsync(bench_->async[i], false);
    bench_->async.erase(bench_->async.begin() + static_cast<ptrdiff_t>(i));
    if (bench_->waiting) --bench_->waiting;
    break;
  }
  return 0;
}

// --- DMA -----------------------------------------------------------------------

int VirtualCardDevice::Transfer(const char* op, bool write, void* pixels, unsigned size, OVERLAPPED* overlapped,
                                unsigned buffer_word, unsigned card_offset, bool ex) {
  // The bench lock is held for the whole copy, so a transfer cannot interleave with clock steps or
  // with another transfer on the same bench. The branches below run from the general refusals to
  // the specific ones, and only the last one moves bytes or completes the OVERLAPPED.
  Lock lock(bench_->m);
  CardState* card = card_;
  // A transfer with a caller record and a card buffer returns at once; the
  // caller collects it on its own event.
  bool caller_record = ex && overlapped && buffer_word != DMA_PLAIN_TRANSFER_HIGH;
  // The two call forms report failure differently: the ex form with -1, the plain form with 0, as
  // if no bytes had moved.
  int failed = ex ? -1 : 0;
  int result = failed;
  DmaRequestOffset req{};
  if (!card) {
    // No card: no bytes moved. A caller with its own record would wait on an
    // event nobody sets, so that form fails instead.
    result = ex && overlapped ? -1 : 0;
  } else if (write && !card->OutputCapable()) {
    // This refusal is -1 in both forms, so here even a plain write returns a negative number
    // instead of 0.
    result = -1;
  } else if ((size && !pixels) || !DmaRequestOffset::FromOverlapped(card_offset, buffer_word, &req)) {
    // A null pointer is accepted only with size 0. FromOverlapped also fills req, so the buffer
    // type tests further down depend on this branch having been evaluated.
    result = failed;
  } else if (card->TakeFault(VirtualCardFault::Dma)) {
    result = failed;
  } else if (buffer_word == DMA_PLAIN_TRANSFER_HIGH ||
             !(req.buffer_type == 0 || req.buffer_type == 1 || req.buffer_type == 2 || req.buffer_type == 6)) {
    result = caller_record ? -1 : 0;  // the drivers refuse these buffer types
  } else if (static_cast<uint64_t>(card_offset) + size > card->config.buffer_limit) {
    result = caller_record ? -1 : 0;  // beyond the card buffer
  } else {
    // The key puts the data type above the low 12 bits: type 1 with buffer 3 is 0x1003. The first
    // use of a key creates an empty buffer, even when that use is a read.
    std::vector<uint8_t>& buffer = card->Buffer(req.data_type << 12 | req.buffer_id);
    size_t end = static_cast<size_t>(card_offset) + size;
    if (write) {
      const uint8_t* in = static_cast<const uint8_t*>(pixels);
      // Replacing everything is right only if no old bytes lie behind the write. With 100 bytes
      // stored and 40 written at offset 0, the other branch is taken and bytes 40 to 99 survive.
      if (card_offset == 0 && buffer.size() <= end) {
        buffer.assign(in, in + size);  // the whole buffer anew: no zero fill first
      } else {
        // Growing fills any gap with zeros: 10 bytes written at offset 20 into an empty buffer
        // leave 30 bytes, the first 20 of them zero. A buffer is never shortened here.
        if (buffer.size() < end) buffer.resize(end);
        if (size) std::memcpy(buffer.data() + card_offset, pixels, size);
      }
    } else if (size) {
      uint8_t* out = static_cast<uint8_t*>(pixels);
      // Reading past what was written is allowed and gives zeros. With 100 bytes stored, a read of
      // 50 at offset 80 copies 20 and clears 30. The size comparison comes first so that the
      // subtraction cannot wrap.
      size_t have = buffer.size() > card_offset ? std::min<size_t>(buffer.size() - card_offset, size) : 0;
      if (have) std::memcpy(out, buffer.data() + card_offset, have);
      std::memset(out + have, 0, size - have);
    }
    // The bytes are in place before the event can wake the caller. The refused paths leave the
    // OVERLAPPED untouched, so a caller must not wait on it after a -1.
    if (overlapped) CompleteOverlapped(overlapped, size);
    // A caller with its own record gets 0 for "started" and finds the byte count in the record;
    // the others get the count directly.
    result = caller_record ? 0 : static_cast<int>(size);
  }
  lock.unlock();
  return Record(op, {size, buffer_word, card_offset}, result);
}

int VirtualCardDevice::system_buffer_write(void* pixels, unsigned size, unsigned card_offset) {
  // The target is whatever render_buffer_select stored last, so the selection has to be made
  // before the write.
  return Transfer("system_buffer_write", true, pixels, size, nullptr, select_buffer_, card_offset, false);
}
int VirtualCardDevice::system_buffer_read(void* pixels, unsigned size, unsigned card_offset) {
  // The plain word is among those Transfer refuses, so this read leaves pixels unchanged and
  // returns 0.
  return Transfer("system_buffer_read", false, pixels, size, nullptr, DMA_PLAIN_TRANSFER_HIGH, card_offset, false);
}
int VirtualCardDevice::system_buffer_write_ex(void* pixels, unsigned size, OVERLAPPED* overlapped,
                                              unsigned buffer_id, unsigned card_offset) {
  return Transfer("system_buffer_write_ex", true, pixels, size, overlapped, buffer_id, card_offset, true);
}
int VirtualCardDevice::system_buffer_read_ex(void* pixels, unsigned size, OVERLAPPED* overlapped,
                                             unsigned buffer_id, unsigned card_offset) {
  return Transfer("system_buffer_read_ex", false, pixels, size, overlapped, buffer_id, card_offset, true);
}

int VirtualCardDevice::system_buffer_map(void** address, int buffer_id) {
  if (address) *address = nullptr;
  int result = -1;
  // The sign test has to precede SystemBufferIndex, which converts the id to unsigned.
  if (card_ && address && buffer_id >= 0 && SystemBufferIndex(buffer_id) < TARN_SYSTEM_BUFFER_COUNT) {
    const size_t bytes =
        MappedBufferBytes(card_->HasGroup(CARD_GROUP_NEWEST_FAMILY), SystemBufferIndex(buffer_id));
    *address = std::calloc(1, bytes);
    // A block that could not be noted is given back at once, so a successful map is always a noted
    // one. On success the caller owns the block until system_buffer_unmap.
    if (*address && !NoteSystemBufferMapping(*address, unsigned(bytes))) {
      std::free(*address);
      *address = nullptr;
    }
    result = *address ? 0 : -1;
  }
  return Record("system_buffer_map", {buffer_id}, result);
}
int VirtualCardDevice::system_buffer_unmap(void* address) {
  int result = card_ && address ? 0 : -1;
  if (result == 0) {
    // The note goes before the memory does: once freed, the same address may be handed out again
    // for something else.
    ForgetSystemBufferMapping(address);
    std::free(address);
  }
  return Record("system_buffer_unmap", {}, result);
}
int VirtualCardDevice::system_buffer_assign(void* address, unsigned id, unsigned length, unsigned target) {
  // Only target 3 with an id inside the table is remembered. Other combinations change nothing but
  // still return 0.
  if (id < std::size(host_buffers_) && target == 3) host_buffers_[id] = HostBuffer{address, length};
  return Record("system_buffer_assign", {id, length, target}, 0);
}

// --- framestore ---------------------------------------------------------------

int VirtualCardDevice::render_buffer_count(unsigned* count) {
  if (count) *count = 0;
  int result = -1;
  if (card_ && count) {
    *count = card_->config.framestore_buffers;
    result = 0;
  }
  return Record("render_buffer_count", {}, result);
}
int VirtualCardDevice::render_buffer_update(unsigned buffer_id) {
  return Record("render_buffer_update", {buffer_id}, card_ && card_->OutputCapable() ? 0 : -1);
}
int VirtualCardDevice::render_buffer_update_b(unsigned buffer_id) {
  return Record("render_buffer_update_b", {buffer_id}, card_ ? 0 : -1);
}
int VirtualCardDevice::render_buffer_dissolve(unsigned dissolve) { return Record("render_buffer_dissolve", {dissolve}, -1); }
int VirtualCardDevice::render_buffer_dissolve_a_b(unsigned a, unsigned b, unsigned dissolve) {
  return Record("render_buffer_dissolve_a_b", {a, b, dissolve}, -1);
}
int VirtualCardDevice::render_buffer_map(void** address, unsigned buffer_id) {
  if (address) *address = nullptr;
  return Record("render_buffer_map", {buffer_id}, -1);
}
int VirtualCardDevice::render_buffer_map_aperture(void** address, unsigned buffer_id) {
  if (address) *address = nullptr;
  return Record("render_buffer_map_aperture", {buffer_id}, -1);
}
int VirtualCardDevice::render_buffer_map_all(void**, unsigned*) { return Record("render_buffer_map_all", {}, -1); }
int VirtualCardDevice::render_buffer_map_aperture_all(void**, unsigned*) {
  return Record("render_buffer_map_aperture_all", {}, -1);
}
int VirtualCardDevice::render_buffer_select(unsigned buffer_id) {
  // The selection is stored even without a card, when the call itself reports -1.
  select_buffer_ = buffer_id;
  return Record("render_buffer_select", {buffer_id}, card_ ? 0 : -1);
}
int VirtualCardDevice::render_buffer_capture(unsigned buffer_id, int on) {
  return Record("render_buffer_capture", {buffer_id, on}, card_ && card_->InputCapable() ? 0 : -1);
}
int VirtualCardDevice::render_buffer_sizeof(unsigned* count, unsigned* length, unsigned* actual, unsigned* golden) {
  // All four outputs are cleared before the checks, so a failing call leaves zeros in those that
  // were given.
  for (unsigned* p : {count, length, actual, golden})
    if (p) *p = 0;
  unsigned n = 0, mode = 0, memory = 0, update = 0, resolution = 0;
  // All four pointers are required. The two queries run before the bench lock is taken below, and
  // the first one leaves its own entry in the call record.
  if (!count || !length || !actual || !golden || render_buffer_count(&n) != 0 ||
      get_video_framestore_style(&mode, &memory, &update, &resolution) != 0)
    return Record("render_buffer_sizeof", {}, -1);
  Lock lock(bench_->m);
  // Configured audio channels take one buffer out of the count, and the per-buffer length follows
  // from the reduced number. With 8 buffers and audio, n is 7 and the length is 268435456 / 7 =
  // 38347922 bytes.
  if (card_ && (card_->config.audio_input_channels || card_->config.audio_output_channels) && n) --n;
  lock.unlock();
  *count = n;
  *length = n ? (256u << 20) / n : 0;
  *golden = static_cast<unsigned>(LoomsetGolden(mode, memory, update));
  *actual = static_cast<unsigned>(LoomsetFrameBytes(mode, memory, update));
  return Record("render_buffer_sizeof", {*count, *length, *actual, *golden}, 0);
}
int VirtualCardDevice::render_buffer_quantise(int on) { return Record("render_buffer_quantise", {on}, card_ ? 0 : -1); }

// --- playback FIFO --------------------------------------------------------------

int VirtualCardDevice::video_playback_start(int step, int loop) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable()) {
    OutputChannel& out = card_->out[out_channel_];
    // The channel's engine must have been set to playback or duplex beforehand; otherwise the
    // start fails and no state changes.
    if (out.engine == PLAYBACK || out.engine == DUPLEX) {
      out.running = true;
      out.paused = false;
      // A start resets the counters and flags but not the queue, so frames presented before the
      // start stay queued. Stepping the clock is what consumes them later.
      out.showing = false;
      out.underruns = 0;
      out.frames_shown = 0;
      last_underrun_ = 0;
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_playback_start", {step, loop}, result);
}

int VirtualCardDevice::video_playback_stop(int wait, int flush) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable()) {
    OutputChannel& out = card_->out[out_channel_];
    // Waiting for the queue to drain needs the clock: only a self-stepping
    // clock can run it here.
    while (wait && bench_->auto_step && out.running && !out.paused && !out.queue.empty())
      bench_->StepFieldsLocked(NextFrameCount(card_->field_count) - card_->field_count);
    out.running = false;
    // A start field still waiting is dropped too, so it cannot hold back output after a later
    // start.
    out.start_pending = false;
    // Without flush the queued requests outlive the stop. With it their buffers return to the free
    // list in queue order; buffers the caller has allocated but not presented stay with the
    // caller.
    if (flush) {
      for (const auto& req : out.queue) out.free.push_back(req.buffer_id);
      out.queue.clear();
    }
    result = 0;
  }
  lock.unlock();
  return Record("video_playback_stop", {wait, flush}, result);
}

// Drops queued requests and frees their buffers. A mask of 0 drops all of them, any other mask
// those that share at least one bit with it. The callers hold the bench lock, since the function
// takes none itself.
static int FlushRequests(CardState* card, unsigned channel, uint32_t layer_flags) {
  if (!card) return -1;
  OutputChannel& out = card->out[channel];
  for (auto it = out.queue.begin(); it != out.queue.end();) {
    if (layer_flags == 0 || (it->flags & layer_flags)) {
      out.free.push_back(it->buffer_id);
      // erase returns the next element, so the iterator must not be advanced again on this path.
      it = out.queue.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

int VirtualCardDevice::video_playback_flush() {
  Lock lock(bench_->m);
  int result = card_ && card_->OutputCapable() ? FlushRequests(card_, out_channel_, 0) : -1;
  lock.unlock();
  return Record("video_playback_flush", {}, result);
}
int VirtualCardDevice::video_playback_flush_A() {
  Lock lock(bench_->m);
  int result = FlushRequests(card_, out_channel_, PRESENT_A);
  lock.unlock();
  return Record("video_playback_flush_A", {}, result);
}
int VirtualCardDevice::video_playback_flush_B() {
  Lock lock(bench_->m);
  int result = FlushRequests(card_, out_channel_, PRESENT_B);
  lock.unlock();
  return Record("video_playback_flush_B", {}, result);
}

// Hands out the oldest free buffer. An id is in one place at a time: free, allocated or queued.
// This call moves it from free to allocated, present moves it on to the queue, and release or a
// flush brings it back. The address stays null even on success.
int VirtualCardDevice::video_playback_allocate(void** address, unsigned* buffer_id, unsigned* underrun) {
  if (address) *address = nullptr;
  if (buffer_id) *buffer_id = 0xFFFFFFFFu;
  if (underrun) *underrun = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable() && buffer_id) {
    OutputChannel& out = card_->out[out_channel_];
    // The underrun count is reported before the free list is looked at, so the caller gets it even
    // when no buffer is available.
    last_underrun_ = out.underruns;
    if (underrun) *underrun = out.underruns;
    // An empty free list is tested first, so that case does not use up an armed fault.
    if (!out.free.empty() && !card_->TakeFault(VirtualCardFault::Allocate)) {
      *buffer_id = out.free.front();
      out.free.pop_front();
      out.allocated.insert(*buffer_id);
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_playback_allocate", {buffer_id ? static_cast<int64_t>(*buffer_id) : -1}, result);
}

int VirtualCardDevice::video_playback_release(unsigned buffer_id) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable()) {
    OutputChannel& out = card_->out[out_channel_];
    // erase returns 0 for an id that is not allocated, so a second release fails and cannot put
    // the same id on the free list twice. A queued buffer is refused as well.
    if (out.allocated.erase(buffer_id)) {
      out.free.push_back(buffer_id);
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_playback_release", {buffer_id}, result);
}

int VirtualCardDevice::video_playback_flush_display(unsigned unique_id) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable()) {
    OutputChannel& out = card_->out[out_channel_];
    auto it = std::find_if(out.queue.begin(), out.queue.end(), [&](const auto& r) { return r.unique_id == unique_id; });
    if (it != out.queue.end()) {
      // The buffer goes from the queue straight to the free list; the caller does not get it back
      // as allocated. The id is read before the erase invalidates the iterator.
      out.free.push_back(it->buffer_id);
      out.queue.erase(it);
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_playback_flush_display", {unique_id}, result);
}

int VirtualCardDevice::video_playback_release_flush(unsigned buffer_id) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    OutputChannel& out = card_->out[out_channel_];
    auto it = std::find_if(out.queue.begin(), out.queue.end(), [&](const auto& r) { return r.buffer_id == buffer_id; });
    // Accepts a buffer in either state: held by the caller, or already presented. An id found in
    // neither place gives -1.
    if (out.allocated.erase(buffer_id)) {
      out.free.push_back(buffer_id);
      result = 0;
    } else if (it != out.queue.end()) {
      out.free.push_back(it->buffer_id);
      out.queue.erase(it);
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_playback_release_flush", {buffer_id}, result);
}

int VirtualCardDevice::video_playback_present(unsigned* unique_id, unsigned buffer_id, unsigned count, int keep,
                                              int odd) {
  uint32_t flags = PRESENT_A | (keep ? uint32_t{PRESENT_KEEP} : 0u) | (odd ? uint32_t{PRESENT_ODD} : 0u);
  // The four short forms only build flags and pass them on, so each shows up in the call record as
  // video_playback_present_detail.
  return video_playback_present_detail(unique_id, buffer_id, count, PRESENT_DEFAULT_DISSOLVES, flags);
}
int VirtualCardDevice::video_playback_present_dissolve(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                                       unsigned dissolves, int keep, int odd) {
  uint32_t flags = PRESENT_A | (keep ? uint32_t{PRESENT_KEEP} : 0u) | (odd ? uint32_t{PRESENT_ODD} : 0u);
  return video_playback_present_detail(unique_id, buffer_id, count, dissolves, flags);
}
int VirtualCardDevice::video_playback_present_A(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                                unsigned dissolves, int synch_b, int keep, int odd) {
  uint32_t flags = (synch_b ? uint32_t{PRESENT_A | PRESENT_A_SYNCH_B} : uint32_t{PRESENT_A}) | (keep ? uint32_t{PRESENT_KEEP} : 0u) |
                   (odd ? uint32_t{PRESENT_ODD} : 0u);
  return video_playback_present_detail(unique_id, buffer_id, count, dissolves, flags);
}
int VirtualCardDevice::video_playback_present_B(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                                unsigned dissolves, int synch_a, int keep, int odd) {
  uint32_t flags = (synch_a ? uint32_t{PRESENT_B | PRESENT_B_SYNCH_A} : uint32_t{PRESENT_B}) | (keep ? uint32_t{PRESENT_KEEP} : 0u) |
                   (odd ? uint32_t{PRESENT_ODD} : 0u);
  return video_playback_present_detail(unique_id, buffer_id, count, dissolves, flags);
}

int VirtualCardDevice::video_playback_present_detail(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                                     unsigned dissolves, unsigned flags) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable() && !card_->TakeFault(VirtualCardFault::Present)) {
    OutputChannel& out = card_->out[out_channel_];
    // Only a buffer the caller holds can be presented, and presenting ends that hold, so the same
    // buffer cannot be queued twice without a new allocate.
    if (out.allocated.erase(buffer_id)) {
      unsigned id = out.next_unique++;
      // A count of 0 is queued as 1, so each request has at least one frame remaining. dissolves
      // goes into the call record but not into the request.
      out.queue.push_back(OutputChannel::Request{id, buffer_id, count ? count : 1, flags});
      if (unique_id) *unique_id = id;
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_playback_present_detail", {buffer_id, count, dissolves, flags}, result);
}

int VirtualCardDevice::video_playback_pause(int pause) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable()) {
    card_->out[out_channel_].paused = pause != 0;
    result = 0;
  }
  lock.unlock();
  return Record("video_playback_pause", {pause}, result);
}

int VirtualCardDevice::nudge_frame(int frames) { return Record("nudge_frame", {frames}, 0); }

// --- capture FIFO ------------------------------------------------------------------

int VirtualCardDevice::video_capture_start(int step) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->InputCapable()) {
    // The engine is read from the output channel's state even for capture, so out_channel_ decides
    // whether the input may start.
    unsigned engine = card_->out[out_channel_].engine;
    if (engine == CAPTURE || engine == DUPLEX) {
      // Input channels are numbered 2 and 3 while the array starts at 0, so in_channel_ must be 2
      // or 3 for this index to be valid.
      InputChannel& in = card_->in[in_channel_ - 2];
      in.running = true;
      in.frames = 0;
      in.dropped = 0;
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_capture_start", {step}, result);
}

int VirtualCardDevice::video_capture_stop() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->InputCapable()) {
    InputChannel& in = card_->in[in_channel_ - 2];
    in.running = false;
    // Stopping always discards frames not yet harvested. Buffers already harvested stay with the
    // caller until video_capture_compost.
    for (const CapturedFrame& f : in.ready) in.free.push_back(f.buffer_id);
    in.ready.clear();
    result = 0;
  }
  lock.unlock();
  return Record("video_capture_stop", {}, result);
}

int VirtualCardDevice::video_capture_harvest(void** address, unsigned* buffer_id, unsigned* count,
                                             unsigned* frames, int flag) {
  if (address) *address = nullptr;
  if (buffer_id) *buffer_id = 0xFFFFFFFFu;
  if (count) *count = 0;
  if (frames) *frames = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->InputCapable() && buffer_id && !card_->TakeFault(VirtualCardFault::Harvest)) {
    InputChannel& in = card_->in[in_channel_ - 2];
    if (!in.ready.empty()) {
      // Copied because pop_front destroys the element that front refers to.
      CapturedFrame f = in.ready.front();
      in.ready.pop_front();
      in.harvested.insert(f.buffer_id);
      *buffer_id = f.buffer_id;
      // Taken after the pop, so it counts the frames still waiting: with 3 ready, the caller sees
      // 2.
      if (count) *count = static_cast<unsigned>(in.ready.size());
      if (frames) *frames = static_cast<unsigned>(f.frame_index);
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_capture_harvest", {buffer_id ? static_cast<int64_t>(*buffer_id) : -1, flag}, result);
}

int VirtualCardDevice::video_capture_compost(unsigned buffer_id) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->InputCapable()) {
    InputChannel& in = card_->in[in_channel_ - 2];
    // Only a harvested buffer is accepted, so composting the same id twice fails the second time
    // instead of freeing it twice.
    if (in.harvested.erase(buffer_id)) {
      in.free.push_back(buffer_id);
      result = 0;
    }
  }
  lock.unlock();
  return Record("video_capture_compost", {buffer_id}, result);
}

// Takes a frame from the same queue as video_capture_harvest, and the same fault stops both, so a
// frame goes to whichever call comes first. Its buffer must likewise be given back through
// video_capture_compost. info may not be null.
int VirtualCardDevice::GetCaptureFrameInfo(TarnCaptureFrameInfo* info, unsigned kind) {
  *info = TarnCaptureFrameInfo{};
  info->buffer_id = 0xFFFFFFFFu;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->InputCapable() && !card_->TakeFault(VirtualCardFault::Harvest)) {
    InputChannel& in = card_->in[in_channel_ - 2];
    // Set before the queue is looked at, so the channel is filled in even when no frame is ready
    // and the call returns -1.
    info->channel = in_channel_;
    if (!in.ready.empty()) {
      CapturedFrame f = in.ready.front();
      in.ready.pop_front();
      in.harvested.insert(f.buffer_id);
      info->buffer_id = f.buffer_id;
      info->count = static_cast<uint32_t>(in.ready.size());
      info->frames = static_cast<uint32_t>(f.frame_index);
      info->field_count = f.field_count;
      for (unsigned i = 0; i < 4; ++i) info->timecodes[i] = f.timecodes[i];
      result = 0;
    }
  }
  lock.unlock();
  return Record("GetVideo_CaptureFrameInfoEx", {kind, static_cast<int64_t>(info->buffer_id)}, result);
}

int VirtualCardDevice::GetTimecodes(unsigned channel, uint32_t timecodes[8], uint32_t* field_count) {
  *field_count = 0;
  // The size is spelled out because an array parameter is really a pointer, and sizeof on it would
  // give only the pointer's size.
  std::memset(timecodes, 0, 8 * sizeof(uint32_t));
  Lock lock(bench_->m);
  int result = -1;
  // Channels 0 and 1 are taken as inputs 2 and 3, so 0 and 2 read the same input.
  unsigned ch = channel < 2 ? channel + 2 : channel;
  if (card_ && card_->HasGroup(CARD_GROUP_NEWEST_FAMILY) && (ch == 2 || ch == 3)) {
    InputChannel& in = card_->in[ch - 2];
    // Reads the last frame kept for the input instead of the ready queue, so nothing is consumed
    // and repeated calls may return the same values.
    if (in.have_last) {
      for (unsigned i = 0; i < 4; ++i) {
        // Each 64-bit timecode fills two words, low half first: 0x0000000100000002 at i = 0 puts 2
        // in word 0 and 1 in word 1.
        timecodes[2 * i] = static_cast<uint32_t>(in.last.timecodes[i]);
        timecodes[2 * i + 1] = static_cast<uint32_t>(in.last.timecodes[i] >> 32);
      }
      *field_count = in.last.field_count;
      result = 0;
    }
  }
  lock.unlock();
  return Record("tarn_Aurex_GetTimecodes", {channel, *field_count}, result);
}

}  // namespace tarn
