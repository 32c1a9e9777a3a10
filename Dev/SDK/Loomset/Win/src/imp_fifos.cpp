// CLoomset_Imp: the playback and capture FIFOs the driver keeps per channel:
// transport (start, stop, pause), playback buffers and their presentation,
// flushes, and the capture harvest and compost.
#include "loomset_imp.h"

namespace {

// The id that stands for no buffer. Methods that hand out an id preset it to this, and compare the
// driver's answer with it.
constexpr uint32_t kNoBuffer = 0xFFFFFFFFu;
constexpr uint32_t kDissolveMask = 0xFF;  // the dissolve count rides in bits 16-23

}  // namespace

// --- Transport -----------------------------------------------------------------------------------

int CLoomset_Imp::Transport(const char* operation, uint32_t channel, uint32_t command, int32_t* answer) {
  // The transport commands all pass through here: one record goes out, and a record of the same
  // shape comes back with the driver's word in command. *answer is written only after a complete
  // reply, so callers start it at 0. The result is -1 when detached, on a refused request, on a
  // short reply, or on a negative answer.
  if (NotAttached(operation)) return -1;
  VideoTransportRecord record{};
  record.channel = channel;
  record.command = command;
  VideoTransportRecord out{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_VIDEO_TRANSPORT, &record, sizeof record, &out, sizeof out, &returned)) {
    loomset::Trace("CLoomset::%s - FAILED: Device Error=%ld\n", operation, long(GetLastError()));
    return -1;
  }
  if (returned != sizeof out) {
    loomset::Trace("CLoomset::%s - FAILED: invalid DeviceIoControl\n", operation);
    return -1;
  }
  *answer = int32_t(out.command);
  // The top bit marks a refusal: a word of 0x80000001 reads as a negative number and fails, while
  // 0x00000001 passes.
  if (*answer < 0) {
    // The cast through uint32_t stops sign extension, so a 64-bit build prints the 32-bit word
    // without leading F digits.
    loomset::Trace("CLoomset::%s - TRANSPORT FAILED [0x%p]\n", operation,
                   reinterpret_cast<void*>(uintptr_t(uint32_t(*answer))));
    return -1;
  }
  return 0;
}

// Step and loop are independent bits added to the start command. The stored underrun count is
// cleared before the request goes out, so it is gone even if the start fails;
// video_playback_allocate() fills it again.
int CLoomset_Imp::video_playback_start(int step, int loop) {
  // The flag comes from the last attach. Transport() makes the attach check itself.
  if (!m_outputCapable) return -1;
  uint32_t command = TRANSPORT_PLAYBACK_START | (step ? uint32_t(TRANSPORT_PLAYBACK_STEP) : 0u) |
                     (loop ? uint32_t(TRANSPORT_PLAYBACK_LOOP) : 0u);
  m_lastUnderrun = 0;
  int32_t answer = 0;
  return Transport("video_playback_start", m_outputChannel, command, &answer);
}

// Wait and flush can be combined freely, as each only adds its own bit to the stop command.
int CLoomset_Imp::video_playback_stop(int wait, int flush) {
  if (!m_outputCapable) return -1;
  uint32_t command = TRANSPORT_PLAYBACK_STOP | (wait ? uint32_t(TRANSPORT_STOP_WAIT) : 0u) |
                     (flush ? uint32_t(TRANSPORT_STOP_FLUSH) : 0u);
  int32_t answer = 0;
  return Transport("video_playback_stop", m_outputChannel, command, &answer);
}

// Any nonzero value pauses and zero resumes. The traced state is taken from the driver's answer,
// not from the request. An answer with neither bit is traced as UNKNOWN and still returns 0, and
// PAUSE wins if both bits are set.
int CLoomset_Imp::video_playback_pause(int pause) {
  if (!m_outputCapable) return -1;
  int32_t answer = 0;
  if (Transport("video_playback_pause", m_outputChannel, pause ? TRANSPORT_PAUSE : TRANSPORT_RESUME,
                &answer) != 0)
    return -1;
  const char* state = answer & TRANSPORT_PAUSE ? "PAUSE" : answer & TRANSPORT_RESUME ? "RESUME" : "UNKNOWN";
  loomset::Trace("CLoomset::video_playback_pause - %s\n", state);
  return 0;
}

int CLoomset_Imp::video_capture_start(int step) {
  if (!m_inputCapable) return -1;
  // Transport() would refuse a detached object as well; testing here keeps the line below from
  // announcing a start that is never sent.
  if (NotAttached("video_capture_start")) return -1;
  loomset::Trace("CLoomset::video_capture_start - %s\n", step ? "STEP" : "FREE");
  int32_t answer = 0;
  if (Transport("video_capture_start", m_inputChannel,
                step ? TRANSPORT_CAPTURE_START_STEP : TRANSPORT_CAPTURE_START, &answer) != 0)
    return -1;
  // Shows the mode the driver answered with, which may differ from the one requested above.
  loomset::Trace("CLoomset::video_capture_start - OK %s\n", answer & TRANSPORT_ANSWER_STEP ? "STEP" : "FREE");
  return 0;
}

int CLoomset_Imp::video_capture_stop() {
  if (!m_inputCapable) return -1;
  if (NotAttached("video_capture_stop")) return -1;
  loomset::Trace("CLoomset::video_capture_stop\n");
  int32_t answer = 0;
  if (Transport("video_capture_stop", m_inputChannel, TRANSPORT_CAPTURE_STOP, &answer) != 0) return -1;
  loomset::Trace("CLoomset::video_capture_stop - OK\n");
  return 0;
}

// --- Frame buffers ---------------------------------------------------------------------------------

int CLoomset_Imp::FrameRequest(const char* operation, uint32_t code, VideoFrameRecord* record) {
  // Sends *record and, on success, overwrites all of it with the driver's answer. A failure leaves
  // the caller's record as it was, because the reply lands in a local one first. After a success,
  // callers must read ids, counts and status from the record, not from what they put in.
  if (NotAttached(operation)) return -1;
  VideoFrameRecord answer{};
  DWORD returned = 0;
  if (!Control(code, record, sizeof *record, &answer, sizeof answer, &returned)) {
    loomset::Trace("CLoomset::%s - FAILED: Device Error=%ld\n", operation, long(GetLastError()));
    return -1;
  }
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::%s - FAILED: invalid DeviceIoControl\n", operation);
    return -1;
  }
  *record = answer;
  return 0;
}

// A release, compost or flush: success when the driver answers with the bit.
int CLoomset_Imp::FrameStatus(const char* operation, uint32_t code, uint32_t channel, uint32_t buffer_id,
                              uint32_t operation_word, uint32_t success_bit, const char* refusal) {
  // The operation field carries the request out and the status back. Without success_bit in the
  // returned word the call fails, even though the driver accepted the request. The refusal text is
  // used as a format string and is given one long, so it may hold at most one %ld.
  VideoFrameRecord record{};
  record.channel = channel;
  record.buffer_id = buffer_id;
  record.operation = operation_word;
  if (FrameRequest(operation, code, &record) != 0) return -1;
  if (!(record.operation & success_bit)) {
    loomset::Trace(refusal, long(buffer_id));
    return -1;
  }
  return 0;
}

// The outputs are set to their failure values before any test, and each pointer may be null. The
// buffer is identified by its id alone; address comes back null.
int CLoomset_Imp::video_playback_allocate(void** address, unsigned* buffer_id, unsigned* underrun) {
  if (address) *address = nullptr;
  if (buffer_id) *buffer_id = kNoBuffer;
  if (underrun) *underrun = 0;
  if (!m_outputCapable) return -1;
  VideoFrameRecord record{};
  record.channel = m_outputChannel;
  record.operation = FRAME_OP_PLAYBACK_GET;
  if (FrameRequest("video_playback_allocate", IOCTL_CARD_VIDEO_GET_BUFFER, &record) != 0) return -1;
  // The underrun count is passed on before the id is tested, so a caller told that no buffer is
  // free still learns of it. m_lastUnderrun changes only when a buffer was obtained.
  if (underrun) *underrun = record.count;
  if (record.buffer_id == kNoBuffer) return -1;
  if (buffer_id) *buffer_id = record.buffer_id;
  m_lastUnderrun = record.count;
  return 0;
}

// Gives back a buffer taken with video_playback_allocate() without presenting it. The driver's
// missing released bit is reported as the buffer being busy.
int CLoomset_Imp::video_playback_release(unsigned buffer_id) {
  if (!m_outputCapable) return -1;
  return FrameStatus("video_playback_release", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_outputChannel, buffer_id,
                     FRAME_OP_RELEASE, FRAME_STATUS_RELEASED,
                     "CLoomset::video_playback_release - BufferId[%ld] BUSY\n");
}

// Uses the same request code as a plain release; only the operation word tells the driver to
// flush. The output capability is not tested here, so the driver decides.
int CLoomset_Imp::video_playback_release_flush(unsigned buffer_id) {
  return FrameStatus("video_playback_release_flush", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_outputChannel,
                     buffer_id, FRAME_OP_RELEASE_FLUSH, FRAME_STATUS_RELEASED,
                     "CLoomset::video_playback_release_flush - BufferId[%ld] NOT FOUND\n");
}

// Expects the unique id handed out by a present call, not a buffer id. It travels in the record's
// buffer_id field, and the operation word tells the driver which kind it is.
int CLoomset_Imp::video_playback_flush_display(unsigned unique_id) {
  if (!m_outputCapable) return -1;
  return FrameStatus("video_playback_flush_display", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_outputChannel,
                     unique_id, FRAME_OP_FLUSH_DISPLAY, FRAME_STATUS_FLUSHED,
                     "CLoomset::video_playback_flush_display - UniqueId[%ld] NOT FOUND\n");
}

// Flushes both layers in one request. The 0 only fills the id field, and the refusal text has no
// conversion, so the id passed to the trace is ignored.
int CLoomset_Imp::video_playback_flush() {
  if (!m_outputCapable) return -1;
  return FrameStatus("video_playback_flush", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_outputChannel, 0,
                     FRAME_OP_FLUSH_BOTH, FRAME_STATUS_FLUSHED,
                     "CLoomset::video_playback_flush - NOT FOUND\n");
}

// The A and B forms differ from video_playback_flush() only in the operation word, which limits
// the flush to one layer, and in tracing success.
int CLoomset_Imp::video_playback_flush_A() {
  if (FrameStatus("video_playback_flush_A", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_outputChannel, 0,
                  FRAME_OP_FLUSH_A, FRAME_STATUS_FLUSHED,
                  "CLoomset::video_playback_flush_A - NOT FOUND\n") != 0)
    return -1;
  loomset::Trace("CLoomset::video_playback_flush_A - OK\n");
  return 0;
}

int CLoomset_Imp::video_playback_flush_B() {
  if (FrameStatus("video_playback_flush_B", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_outputChannel, 0,
                  FRAME_OP_FLUSH_B, FRAME_STATUS_FLUSHED,
                  "CLoomset::video_playback_flush_B - NOT FOUND\n") != 0)
    return -1;
  loomset::Trace("CLoomset::video_playback_flush_B - OK\n");
  return 0;
}

// --- Presenting ------------------------------------------------------------------------------------

namespace {

// Any nonzero keep or odd sets its single bit. The result is joined with the dissolve count in one
// word, so flags added here must stay out of bits 16 to 23.
uint32_t PresentFlags(uint32_t layer, int keep, int odd) {
  return layer | (keep ? uint32_t(PRESENT_KEEP) : 0u) | (odd ? uint32_t(PRESENT_ODD) : 0u);
}

}  // namespace

// The other present forms end here, differing only in the dissolve count and flags they build. The
// id in *unique_id is what video_playback_flush_display() takes later. It is written only on
// success, and the pointer may be null.
int CLoomset_Imp::video_playback_present_detail(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                                unsigned dissolves, unsigned flags) {
  VideoFrameRecord record{};
  record.channel = m_outputChannel;
  record.buffer_id = buffer_id;
  record.unique_id = kNoBuffer;
  // The mask keeps an oversized count from spilling into the bits above 23: 300 is 0x12C, is cut
  // to 0x2C, or 44, and goes out as 0x002C0000 joined with the flags. Counts above 255 therefore
  // wrap rather than saturate.
  record.operation = (dissolves & kDissolveMask) << 16 | flags;
  record.count = count;
  if (FrameRequest("video_playback_present_detail", IOCTL_CARD_VIDEO_PRESENT_BUFFER, &record) != 0) return -1;
  if (!(record.operation & FRAME_STATUS_PRESENTED)) {
    loomset::Trace("CLoomset::video_playback_present_detail - FAIL display request\n");
    return -1;
  }
  if (unique_id) *unique_id = record.unique_id;
  return 0;
}

// The simple form: layer A with the default dissolve count. It tests the output capability itself,
// which video_playback_present_detail() does not.
int CLoomset_Imp::video_playback_present(unsigned* unique_id, unsigned buffer_id, unsigned count, int keep,
                                         int odd) {
  if (!m_outputCapable) return -1;
  return video_playback_present_detail(unique_id, buffer_id, count, PRESENT_DEFAULT_DISSOLVES,
                                       PresentFlags(PRESENT_A, keep, odd));
}

int CLoomset_Imp::video_playback_present_dissolve(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                                  unsigned dissolves, int keep, int odd) {
  return video_playback_present_detail(unique_id, buffer_id, count, dissolves,
                                       PresentFlags(PRESENT_A, keep, odd));
}

// A nonzero synch_b adds a bit that ties this presentation to layer B; the buffer still goes to
// layer A. video_playback_present_B() is the mirror image.
int CLoomset_Imp::video_playback_present_A(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                           unsigned dissolves, int synch_b, int keep, int odd) {
  uint32_t layer = synch_b ? PRESENT_A | PRESENT_A_SYNCH_B : PRESENT_A;
  return video_playback_present_detail(unique_id, buffer_id, count, dissolves,
                                       PresentFlags(layer, keep, odd));
}

int CLoomset_Imp::video_playback_present_B(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                           unsigned dissolves, int synch_a, int keep, int odd) {
  uint32_t layer = synch_a ? PRESENT_B | PRESENT_B_SYNCH_A : PRESENT_B;
  return video_playback_present_detail(unique_id, buffer_id, count, dissolves,
                                       PresentFlags(layer, keep, odd));
}

// --- Capture buffers ---------------------------------------------------------------------------------

int CLoomset_Imp::video_capture_harvest(void** address, unsigned* buffer_id, unsigned* count,
                                        unsigned* frames, int flag) {
  // Presets keep stale values from reaching a caller who ignores the result. The address stays
  // null, and the captured buffer is known by its id.
  if (address) *address = nullptr;
  if (buffer_id) *buffer_id = kNoBuffer;
  if (count) *count = 0;
  if (frames) *frames = 0;
  if (!m_inputCapable) return -1;
  VideoFrameRecord record{};
  record.channel = m_inputChannel;
  record.operation = flag ? FRAME_OP_CAPTURE_HARVEST_FLAG : FRAME_OP_CAPTURE_HARVEST;
  if (FrameRequest("video_capture_harvest", IOCTL_CARD_VIDEO_GET_BUFFER, &record) != 0) return -1;
  // The three values are copied out before the id is judged. When no buffer is ready the result is
  // -1, yet count and frames still hold what the driver reported.
  if (buffer_id) *buffer_id = record.buffer_id;
  if (count) *count = record.count;
  if (frames) *frames = record.frames;
  return record.buffer_id == kNoBuffer ? -1 : 0;
}

// Hands a buffer from video_capture_harvest() back to the driver. It shares the release code with
// playback; the input channel and the operation word mark it as a capture buffer.
int CLoomset_Imp::video_capture_compost(unsigned buffer_id) {
  if (!m_inputCapable) return -1;
  return FrameStatus("video_capture_compost", IOCTL_CARD_VIDEO_RELEASE_BUFFER, m_inputChannel, buffer_id,
                     FRAME_OP_COMPOST, FRAME_STATUS_RELEASED,
                     "CLoomset::video_capture_compost - BufferId[%ld] BUSY\n");
}
