// CLoomset_Imp: waits on the video sync, field counters, system buffers, DMA
// by read and write on the overlapped handle, and the framestore buffers.
#include <cstring>

#include "loomset_imp.h"

namespace {

// A temporary record with its own manual-reset event, closed on every path.
struct TemporaryRecord {
  OVERLAPPED record{};
  // The event starts unsignalled. If CreateEventA fails, hEvent stays null and Collect skips its
  // own wait, leaving the blocking to GetOverlappedResult.
  TemporaryRecord() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~TemporaryRecord() {
    if (record.hEvent) CloseHandle(record.hEvent);
  }
  // A copy would close the same event twice, and a pending request is tied to the address of the
  // record it was issued with.
  TemporaryRecord(const TemporaryRecord&) = delete;
  TemporaryRecord& operator=(const TemporaryRecord&) = delete;
};

// Prepares an object-owned record for its next request.
void Arm(OVERLAPPED* record, uint32_t offset, uint32_t offset_high) {
  // The event is saved because clearing the record would also wipe its handle, and the same event
  // serves each request made on this record.
  HANDLE event = record->hEvent;
  *record = OVERLAPPED{};
  record->hEvent = event;
  record->Offset = offset;
  record->OffsetHigh = offset_high;
  // A signal left by an earlier request is cleared here, so a wait on the new request cannot end
  // on the old completion.
  if (event) ResetEvent(event);
}

}  // namespace

// Turns the result of an overlapped call into a finished one, blocking while the request is
// pending. Call it straight after the issuing call: it reads GetLastError, which another Win32
// call in between could overwrite. On failure the code is left in *error for the caller to trace
// or branch on.
bool CLoomset_Imp::Collect(HANDLE file, OVERLAPPED* record, BOOL issued, DWORD* count, DWORD* error) {
  *error = ERROR_SUCCESS;
  // The request finished at once, so the issuing call has already written *count through the same
  // variable.
  if (issued) return true;
  DWORD issue_error = GetLastError();
  if (issue_error != ERROR_IO_PENDING) {
    *error = issue_error;
    loomset::Trace("CLoomset::CheckOverlappedIO error=%ld\n", long(issue_error));
    return false;
  }
  // The wait has no timeout, so it ends when the request completes or is cancelled. The event can
  // be reset before GetOverlappedResult because that call blocks only while the record itself is
  // still marked pending.
  if (record->hEvent) {
    WaitForSingleObject(record->hEvent, INFINITE);
    ResetEvent(record->hEvent);
  }
  if (!GetOverlappedResult(file, record, count, TRUE)) {
    *error = GetLastError();
    loomset::Trace("CLoomset::CheckOverlappedIO error=%ld\n", long(*error));
    return false;
  }
  return true;
}

// --- Sync waits and counters -------------------------------------------------------------------------

int CLoomset_Imp::WaitSync(const char* operation, OVERLAPPED* record, uint16_t kind, uint32_t channel,
                           unsigned* field_count) {
  // The handle is read once: a detach from another thread closes it and
  // cancels the wait, which then returns here.
  HANDLE file = m_hDevice;
  VideoSyncWaitRecord wait{};
  wait.kind = kind;
  wait.channel = channel;
  wait.wanted_count = 0xFFFFFFFFu;
  VideoSyncWaitRecord answer{};
  // Device control requests do not use the offsets, so both are zero. The record belongs to the
  // object, so it must not be used for a second wait while one is still in flight.
  Arm(record, 0, 0);
  DWORD returned = 0, error = 0;
  BOOL issued = DeviceIoControl(file, IOCTL_CARD_WAIT_VIDEO_SYNC, &wait, sizeof wait, &answer, sizeof answer,
                                &returned, record);
  if (!Collect(file, record, issued, &returned, &error)) {
    loomset::Trace("CLoomset::%s - FAILED: Device Error=%ld\n", operation, long(error));
    return -1;
  }
  // A reply of another size is refused, so that field_count is never taken from a partly filled
  // answer.
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::%s - FAILED: invalid DeviceIoControl\n", operation);
    return -1;
  }
  // This is written on success only. The public waits set the count to 0 first, so a failed wait
  // leaves 0 there.
  if (field_count) *field_count = answer.field_count;
  return 0;
}

int CLoomset_Imp::wait_output_video_synch(unsigned update_format, unsigned* field_count) {
  if (field_count) *field_count = 0;
  if (!m_outputCapable) return -1;
  if (NotAttached("wait_output_video_synch")) return -1;
  // Any nonzero update_format waits for a frame, and zero waits for a field.
  uint16_t kind = update_format ? SYNC_WAIT_OUTPUT_FRAME : SYNC_WAIT_OUTPUT_FIELD;
  // Output and input waits use separate records, so one thread can wait on the output while
  // another waits on the input.
  return WaitSync("wait_output_video_synch", &m_outputSync, kind, m_outputChannel, field_count);
}

int CLoomset_Imp::wait_input_video_synch(unsigned update_format, unsigned* field_count) {
  if (field_count) *field_count = 0;
  if (NotAttached("wait_input_video_synch")) return -1;
  if (!m_inputCapable) return -1;
  // The input wait adds a flag that the output wait does not send. The cast is needed because OR
  // promotes the operands to int.
  uint16_t kind = uint16_t((update_format ? SYNC_WAIT_INPUT_FRAME : SYNC_WAIT_INPUT_FIELD) |
                           SYNC_WAIT_AT_ONCE_IF_REACHED);
  return WaitSync("wait_input_video_synch", &m_inputSync, kind, m_inputChannel, field_count);
}

// Asks for the current count without waiting for a sync. The reply size is tested only if Control
// succeeded, and a failure leaves *field_count as the caller set it.
int CLoomset_Imp::SyncCount(uint32_t channel, unsigned* field_count) {
  uint32_t answer = 0;
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, sizeof channel, &answer, sizeof answer,
               &returned) ||
      returned != sizeof answer)
    return -1;
  if (field_count) *field_count = answer;
  return 0;
}

int CLoomset_Imp::get_output_video_synch_count(unsigned* field_count) {
  if (field_count) *field_count = 0;
  if (!m_outputCapable) return -1;
  if (NotAttached("get_output_video_synch_count")) return -1;
  return SyncCount(m_outputChannel, field_count);
}

int CLoomset_Imp::get_input_video_synch_count(unsigned* field_count) {
  if (field_count) *field_count = 0;
  if (NotAttached("get_input_video_synch_count")) return -1;
  return SyncCount(m_inputChannel, field_count);
}

// --- System buffers ------------------------------------------------------------------------------------

int CLoomset_Imp::system_buffer_map(void** address, int buffer_id) {
  // Cleared before any check, so each failure path leaves the caller with a null address.
  if (address) *address = nullptr;
  if (NotAttached("system_buffer_map")) return -1;
  if (!address || buffer_id < 0) return -1;
  // Ids 0 and 1 are the driver's buffers 0 and 1; higher ids start at 5.
  uint32_t index = buffer_id <= 1 ? uint32_t(buffer_id) : uint32_t(buffer_id) + 3;
  SystemBufferMapRecord64 record{};
  // Id 1 stays 1, id 2 becomes 2 + 3 = 5 and id 4 becomes 7, so driver indexes 2 to 4 cannot be
  // reached through this call.
  record.index = index;
  SystemBufferMapRecord64 answer{};
  // The event, the request and the answer can live on the stack because Collect does not return
  // while the request is pending.
  TemporaryRecord temporary;
  DWORD returned = 0, error = 0;
  BOOL issued = DeviceIoControl(m_hDevice, IOCTL_CARD_MAP_SYSTEM_BUFFER, &record, sizeof record, &answer,
                                sizeof answer, &returned, &temporary.record);
  if (!Collect(m_hDevice, &temporary.record, issued, &returned, &error)) {
    loomset::Trace("[%s] - FAILED: Device Error=%ld\n", "CLoomset_Imp::map_kernel_memory", long(error));
    return -1;
  }
  if (returned != sizeof answer) {
    loomset::Trace("[%s] - FAILED: invalid DeviceIoControl\n", "CLoomset_Imp::map_kernel_memory");
    return -1;
  }
  void* mapped = reinterpret_cast<void*>(uintptr_t(answer.user_address));
  // The mapping's length travels with it: a view whose length is not known
  // cannot be bounded, so it is given back.
  if (!mapped || !NoteSystemBufferMapping(mapped, answer.length)) {
    loomset::Trace("[%s] - FAILED: the driver gave no length (0x%p)\n", "CLoomset_Imp::map_kernel_memory",
                   mapped);
    // A null address has nothing to give back. For any other, the unmap call releases the view,
    // and *address stays null.
    if (mapped) system_buffer_unmap(mapped);
    return -1;
  }
  *address = mapped;
  return 0;
}

int CLoomset_Imp::system_buffer_unmap(void* address) {
  if (NotAttached("system_buffer_unmap")) return -1;
  TemporaryRecord temporary;
  DWORD returned = 0, error = 0;
  BOOL issued;
  // Each branch records the size of the form it sent, since the reply must have that same size.
  DWORD expected;
  // The newest family's driver takes the packed 12-byte form.
  if (loomset::CardTypeGroups(CurrentCardType()) & CARD_GROUP_NEWEST_FAMILY) {
    SystemBufferUnmapRecordPacked64 record{}, answer{};
    record.user_address = uint64_t(reinterpret_cast<uintptr_t>(address));
    expected = sizeof record;
    issued = DeviceIoControl(m_hDevice, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &record, sizeof record, &answer,
                             sizeof answer, &returned, &temporary.record);
    if (!Collect(m_hDevice, &temporary.record, issued, &returned, &error)) return -1;
  } else {
    SystemBufferMapRecord64 record{}, answer{};
    record.user_address = uint64_t(reinterpret_cast<uintptr_t>(address));
    expected = sizeof record;
    issued = DeviceIoControl(m_hDevice, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &record, sizeof record, &answer,
                             sizeof answer, &returned, &temporary.record);
    if (!Collect(m_hDevice, &temporary.record, issued, &returned, &error)) return -1;
  }
  // The noted length is dropped once the driver has accepted the request, even if the reply size
  // is then refused. A failed request returns earlier and keeps the note, as the view may still be
  // mapped.
  ForgetSystemBufferMapping(address);
  if (returned != expected) {
    loomset::Trace("CLoomset::system_buffer_unmap - FAILED: invalid DeviceIoControl v=0x%p\n", address);
    return -1;
  }
  loomset::Trace("CLoomset::system_buffer_unmap - v=0x%p\n", address);
  return 0;
}

// Sends nothing to the driver. It only fills a slot that TransferEx searches on writes; a null
// address makes the slot inactive. An id or target outside the accepted ones is ignored and still
// returns 0.
int CLoomset_Imp::system_buffer_assign(void* address, unsigned id, unsigned length, unsigned target) {
  if (id < kHostBufferSlots && target == kHostBufferTarget) m_hostBuffers[id] = HostBuffer{address, length};
  return 0;
}

// --- DMA -------------------------------------------------------------------------------------------

int CLoomset_Imp::system_buffer_write(void* pixels, unsigned size, unsigned card_offset) {
  // Callers must tell the results apart: -1 means no output capability, 0 means detached or
  // failed, and a positive value is the number of bytes written.
  if (!m_outputCapable) return -1;
  if (NotAttached("system_buffer_write")) return 0;
  HANDLE file = m_hDevice;
  // The high word is the buffer last chosen by render_buffer_select, so selecting a buffer decides
  // where this write goes.
  Arm(&m_dmaWrite, card_offset, m_writeBufferWord);
  DWORD count = 0, error = 0;
  BOOL issued = WriteFile(file, pixels, size, &count, &m_dmaWrite);
  if (Collect(file, &m_dmaWrite, issued, &count, &error)) return int(count);
  if (error == ERROR_INVALID_BLOCK_LENGTH) {
    loomset::Trace("CLoomset::system_buffer_write - FAILED: ERROR_INVALID_BLOCK_LENGTH (%ld)\n", long(size));
  } else {
    loomset::Trace("CLoomset::system_buffer_write - FAILED: err=%ld, (w=%ld)\n", long(error), long(count));
  }
  return 0;
}

int CLoomset_Imp::system_buffer_read(void* pixels, unsigned size, unsigned card_offset) {
  if (NotAttached("system_buffer_read")) return 0;
  HANDLE file = m_hDevice;
  // The current framestore buffer, as a buffer type the drivers take.
  DmaRequestOffset request{card_offset, DMA_BUFFER_ID_CURRENT, 0, DMA_DATA_VIDEO, 0};
  // Unlike system_buffer_write, this does not follow render_buffer_select: the high word is built
  // from the current-buffer id.
  Arm(&m_dmaRead, card_offset, request.HighWord());
  DWORD count = 0, error = 0;
  BOOL issued = ReadFile(file, pixels, size, &count, &m_dmaRead);
  if (Collect(file, &m_dmaRead, issued, &count, &error)) return int(count);
  if (error == ERROR_INVALID_BLOCK_LENGTH) {
    loomset::Trace("CLoomset::system_buffer_read - FAILED: ERROR_INVALID_BLOCK_LENGTH\n");
  } else {
    loomset::Trace("CLoomset::system_buffer_read - FAILED: err=%ld\n", long(error));
  }
  return 0;
}

int CLoomset_Imp::TransferEx(bool write, void* pixels, unsigned size, OVERLAPPED* overlapped,
                             unsigned buffer_id, unsigned card_offset) {
  const char* operation = write ? "system_buffer_write" : "system_buffer_read";
  // Detached: -1, so that a caller never waits for a transfer that was not issued.
  if (NotAttached(write ? "system_buffer_write_ex" : "system_buffer_read_ex")) return -1;
  if (write && !m_outputCapable) return -1;
  HANDLE file = m_hDevice;
  // A write whose source lies in an assigned host buffer first asks for buffer_id to be updated,
  // then transfers. Reads skip this.
  if (write) {
    auto at = reinterpret_cast<uintptr_t>(pixels);
    for (const HostBuffer& buffer : m_hostBuffers) {
      auto start = reinterpret_cast<uintptr_t>(buffer.address);
      // Testing at >= start first keeps the unsigned subtraction from wrapping, and comparing the
      // distance avoids overflow in start + length. With start 0x1000 and length 0x100, 0x10FF
      // matches (0xFF < 0x100) but 0x1100 does not.
      if (buffer.address && at >= start && at - start < buffer.length) {
        // The result is ignored, so the transfer goes ahead even if the update fails. The break
        // limits this to one update when slots overlap.
        render_buffer_update(buffer_id);
        break;
      }
    }
  }
  OVERLAPPED* record = overlapped;
  // In a caller's record only the two offset words are set; its event stays as the caller prepared
  // it. Without one, the object's own record is armed and the call waits below.
  if (record) {
    record->Offset = card_offset;
    record->OffsetHigh = buffer_id;
  } else {
    record = write ? &m_dmaWrite : &m_dmaRead;
    Arm(record, card_offset, buffer_id);
  }
  DWORD count = 0;
  BOOL issued =
      write ? WriteFile(file, pixels, size, &count, record) : ReadFile(file, pixels, size, &count, record);
  // Here 0 means issued, whether finished or still pending, and not a byte count. The pixels and
  // the record must stay valid until the request completes. With DMA_PLAIN_TRANSFER_HIGH the call
  // waits even on a caller's record.
  if (overlapped && buffer_id != DMA_PLAIN_TRANSFER_HIGH) {
    // The caller waits on its own record.
    if (issued || GetLastError() == ERROR_IO_PENDING) return 0;
    return -1;
  }
  DWORD error = 0;
  if (Collect(file, record, issued, &count, &error)) return int(count);
  if (error == ERROR_INVALID_BLOCK_LENGTH) {
    if (write) {
      loomset::Trace("CLoomset::system_buffer_write - FAILED: ERROR_INVALID_BLOCK_LENGTH (%ld)\n",
                     long(size));
    } else {
      loomset::Trace("CLoomset::system_buffer_read - FAILED: ERROR_INVALID_BLOCK_LENGTH\n");
    }
    // A refused block length gives 0, while other failures give -1.
    return 0;
  }
  loomset::Trace("CLoomset::%s - %d %p\n", operation, int(error), pixels);
  return -1;
}

int CLoomset_Imp::system_buffer_write_ex(void* pixels, unsigned size, OVERLAPPED* overlapped,
                                         unsigned buffer_id, unsigned card_offset) {
  return TransferEx(true, pixels, size, overlapped, buffer_id, card_offset);
}

int CLoomset_Imp::system_buffer_read_ex(void* pixels, unsigned size, OVERLAPPED* overlapped,
                                        unsigned buffer_id, unsigned card_offset) {
  return TransferEx(false, pixels, size, overlapped, buffer_id, card_offset);
}

// --- Framestore buffers ----------------------------------------------------------------------------

int CLoomset_Imp::RenderRequest(const char* operation, RenderBufferRecord record) {
  RenderBufferRecord answer{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_RENDER_BUFFER, &record, sizeof record, &answer, sizeof answer, &returned)) {
    loomset::Trace("CLoomset::%s - FAILED: Device Error=%ld\n", operation, long(GetLastError()));
    return -1;
  }
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::%s - FAILED: invalid DeviceIoControl\n", operation);
    return -1;
  }
  // The driver can accept the request and still report failure in the returned operation word, so
  // this is checked apart from the Control result.
  if (answer.operation & RENDER_STATUS_FAILED) {
    // Callers set at most one of the two buffer fields, so the OR shows whichever was used:
    // updating buffer 3 gives 3 | 0 = 3.
    loomset::Trace("CLoomset::%s - FAILED %d\n", operation, int(record.update_buffer | record.buffer));
    return -1;
  }
  return 0;
}

int CLoomset_Imp::render_buffer_count(unsigned* count) {
  if (count) *count = 0;
  if (NotAttached("render_buffer_count")) return -1;
  uint32_t answer = 0;
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_RENDER_BUFFER_COUNT, nullptr, 0, &answer, sizeof answer, &returned)) {
    loomset::Trace("CLoomset::render_buffer_count - FAILED: Device Error=%ld\n", long(GetLastError()));
    return -1;
  }
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::render_buffer_count - FAILED: invalid DeviceIoControl\n");
    return -1;
  }
  if (count) *count = answer;
  loomset::Trace("CLoomset::render_buffer_count - OK! [count=%ld]\n", long(answer));
  return 0;
}

int CLoomset_Imp::render_buffer_update(unsigned buffer_id) {
  if (!m_outputCapable) return -1;
  if (NotAttached("render_buffer_update")) return -1;
  RenderBufferRecord record{};
  record.channel = m_outputChannel;
  record.operation = RENDER_OP_UPDATE;
  record.update_buffer = buffer_id;
  return RenderRequest("render_buffer_update", record);
}

int CLoomset_Imp::render_buffer_update_b(unsigned buffer_id) {
  if (NotAttached("render_buffer_update_b")) return -1;
  RenderBufferRecord record{};
  // The channel is fixed here, where render_buffer_update uses m_outputChannel.
  record.channel = VIDEO_CHANNEL_OUTPUT_B;
  record.operation = RENDER_OP_UPDATE;
  record.update_buffer = buffer_id;
  return RenderRequest("render_buffer_update_b", record);
}

int CLoomset_Imp::render_buffer_select(unsigned buffer_id) {
  if (NotAttached("render_buffer_select")) return -1;
  // Kept for system_buffer_write, which sends it as the high offset word. It is stored before the
  // request, so it does not depend on the driver's answer.
  m_writeBufferWord = buffer_id;
  RenderBufferRecord record{};
  record.operation = RENDER_OP_SELECT;
  record.buffer = buffer_id;
  return RenderRequest("render_buffer_select", record);
}

int CLoomset_Imp::render_buffer_capture(unsigned buffer_id, int) {
  if (!m_inputCapable) return -1;
  if (NotAttached("render_buffer_capture")) return -1;
  RenderBufferRecord record{};
  record.channel = m_inputChannel;
  // The id 0xFFFFFFFF stops capture instead of naming a buffer; other ids start capture into that
  // buffer.
  record.operation = buffer_id == 0xFFFFFFFFu ? RENDER_OP_STOP_CAPTURE : RENDER_OP_CAPTURE;
  record.buffer = buffer_id;
  return RenderRequest("render_buffer_capture", record);
}

int CLoomset_Imp::render_buffer_quantise(int on) {
  if (NotAttached("render_buffer_quantise")) return -1;
  // On the newer engine the call reports success without sending a request.
  if (m_newerEngine) return 0;
  RenderBufferRecord record{};
  record.operation = on ? RENDER_OP_QUANTISE_ON : RENDER_OP_QUANTISE_OFF;
  return RenderRequest("render_buffer_quantise", record);
}

int CLoomset_Imp::render_buffer_dissolve(unsigned) {
  if (!has_dissolve(0)) {
    loomset::Trace("CLoomset::render_buffer_dissolve - FAILED: Feature not supported\n");
    return -1;
  }
  return -1;
}

int CLoomset_Imp::render_buffer_dissolve_a_b(unsigned, unsigned, unsigned) {
  if (!has_dissolve(0)) {
    loomset::Trace("CLoomset::render_buffer_dissolve_a_b - FAILED: Feature not supported\n");
    return -1;
  }
  return -1;
}

int CLoomset_Imp::render_buffer_map(void** address, unsigned) {
  // The address is cleared so that a caller who ignores the result does not use a stale pointer.
  if (address) *address = nullptr;
  loomset::Trace("CLoomset::render_buffer_map - This feature is not supported\n");
  return -1;
}

int CLoomset_Imp::render_buffer_map_aperture(void** address, unsigned) {
  if (address) *address = nullptr;
  loomset::Trace("CLoomset::render_buffer_map_aperture - This feature is not supported\n");
  return -1;
}

// Unlike the single-buffer calls, this leaves the caller's outputs untouched.
int CLoomset_Imp::render_buffer_map_all(void**, unsigned*) {
  loomset::Trace("CLoomset_Imp::render_buffer_map_all Feature is not supported any more\n");
  return -1;
}

int CLoomset_Imp::render_buffer_map_aperture_all(void**, unsigned*) {
  loomset::Trace("CLoomset_Imp::render_buffer_map_aperture_all Feature is not supported any more\n");
  return -1;
}

int CLoomset_Imp::render_buffer_sizeof(unsigned* count, unsigned* length, unsigned* actual,
                                       unsigned* golden) {
  // All four outputs are required. They are zeroed next, so a failure in either query below leaves
  // zeros.
  if (!count || !length || !actual || !golden) return -1;
  *count = *length = *actual = *golden = 0;
  unsigned buffers = 0, mode = 0, memory = 0, update = 0, resolution = 0;
  if (render_buffer_count(&buffers) != 0) return -1;
  if (get_video_framestore_style(&mode, &memory, &update, &resolution) != 0) return -1;
  int index = CardIndex(0);
  // One framestore buffer is kept for the audio of a card that has any.
  if (index >= 0 && (m_audio[index].input_channels || m_audio[index].output_channels) && buffers > 0)
    --buffers;
  *count = buffers;
  // With no card index the memory counts as 0, and so does the length. The division uses the count
  // after the audio buffer is taken off: 9 buffers on a card with audio become 8, and 0x4000000
  // bytes give 0x800000 each. If no buffers remain, the length is 0 and no division takes place.
  uint32_t memory_size = index >= 0 ? m_video[index].video_memory : 0;
  *length = buffers ? memory_size / buffers : 0;
  *golden = unsigned(loomset::Golden(mode, memory, update, LOOMSET_DEVICE_MODE_COUNT));
  *actual = unsigned(loomset::FrameBytes(mode, memory, update, LOOMSET_DEVICE_MODE_COUNT));
  return 0;
}
