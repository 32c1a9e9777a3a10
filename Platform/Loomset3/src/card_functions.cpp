// CLoomset4_Imp: the core library's functions over the driver requests: sync
// waits, HANC FIFOs, capture frame information, frame metadata, timecodes,
// connector routing and the scaler.
#include <cstring>

#include "card_device.h"

namespace loomset3 {

namespace {

constexpr uint32_t kNoBuffer = 0xFFFFFFFFu;

// The HANC FIFO requests of each driver family. Both serve buffer get and put
// through IOCTL_CARD_HANC_BUFFER; they part on FIFO control and status.
struct HancRequests {
  uint32_t output_control_code;  // output FIFO start, stop, re-initialise
  uint32_t input_control_code;   // input FIFO start, stop
  uint32_t output_counts_op;     // free and filled counts of an output FIFO
  uint32_t output_free_index;    // index into HancBufferRecord::counts
  uint32_t output_filled_index;
  uint32_t output_state_op;  // 0: the family has none
  uint32_t input_state_op;
};

constexpr HancRequests kBridgeHanc = {IOCTL_CARD_HANC_OUTPUT_FIFO, IOCTL_CARD_HANC_INPUT_FIFO, 5, 2, 3, 0, 0};
constexpr HancRequests kNewestHanc = {IOCTL_CARD_HANC_BUFFER, IOCTL_CARD_HANC_BUFFER, 8, 0, 1, 9, 12};

bool IsOutput(unsigned channel) {
  return channel == VIDEO_CHANNEL_OUTPUT_A || channel == VIDEO_CHANNEL_OUTPUT_B;
}
bool IsInput(unsigned channel) {
  return channel == VIDEO_CHANNEL_INPUT_A || channel == VIDEO_CHANNEL_INPUT_B;
}

HancBufferRecord HancRecord(unsigned channel, uint32_t operation, uint32_t value = 0) {
  HancBufferRecord record{};
  record.channel = channel;
  record.operation = operation;
  record.buffer_id = value;
  return record;
}

}  // namespace

// --- sync waits -----------------------------------------------------------------------------

int CLoomset4_Imp::WaitVideoSyncAsync(OVERLAPPED* overlapped, VideoSyncWaitInfo* info) {
  if (m_family == CardFamily::None) return -1;
  // The request names the channel; the driver's kind says output or input.
  // The driver answers the whole record and the first 16 bytes land in the
  // caller's request, field count at +12, when the wait completes.
  bool input = IsInput(info->channel);
  if (!input && !IsOutput(info->channel)) return -1;
  VideoSyncWaitRecord record{};
  record.kind =
      static_cast<uint16_t>((info->kind & 1) | (input ? SYNC_WAIT_INPUT_FIELD : SYNC_WAIT_OUTPUT_FIELD));
  record.channel = info->channel;
  record.wanted_count = 0xFFFFFFFFu;
  info->field_count = 0;
  ResetEvent(overlapped->hEvent);
  // The driver reads the record now and answers into the caller's request;
  // the record itself need not outlive this call.
  if (DeviceIoControl(m_hDevice, IOCTL_CARD_WAIT_VIDEO_SYNC, &record, sizeof record, info, sizeof *info,
                      nullptr, overlapped))
    return 0;
  return GetLastError() == ERROR_IO_PENDING ? 0 : -1;
}

int CLoomset4_Imp::CancelVideoSyncWait(OVERLAPPED* overlapped) {
  // The driver completes the pended wait as cancelled; one that completed
  // already is not found, which is no failure of the caller's.
  if (m_family == CardFamily::None) return -1;
  if (CancelIoEx(m_hDevice, overlapped) || GetLastError() == ERROR_NOT_FOUND) return 0;
  return -1;
}

// --- HANC -----------------------------------------------------------------------------------

int CLoomset4_Imp::GetHancBuffer(unsigned channel) {
  if (m_family == CardFamily::None || !IsOutput(channel)) return -1;
  HancBufferRecord record = HancRecord(channel, HANC_OP_GET);
  if (!Hanc(IOCTL_CARD_HANC_BUFFER, &record) || record.buffer_id == kNoBuffer) return -1;
  return static_cast<int>(record.buffer_id & 0x7FFFFFFF);
}

int CLoomset4_Imp::PutHancBuffer(unsigned buffer_id, unsigned channel) {
  if (m_family == CardFamily::None || !IsOutput(channel)) return -1;
  HancBufferRecord record = HancRecord(channel, HANC_OP_PUT, buffer_id);
  return Hanc(IOCTL_CARD_HANC_BUFFER, &record) ? 0 : -1;
}

int CLoomset4_Imp::GetHancInputBuffer(unsigned channel, unsigned* signal_state) {
  *signal_state = 0;
  if (m_family == CardFamily::None || !IsInput(channel)) return -1;
  HancBufferRecord record = HancRecord(channel, HANC_OP_GET);
  if (!Hanc(IOCTL_CARD_HANC_BUFFER, &record)) return -1;
  // The buffer carries the input's mode word: no mode means no usable input.
  *signal_state = record.answer >= VID_INVALID ? HANC_INPUT_NO_SIGNAL : 0;
  if (record.buffer_id == kNoBuffer) return -1;
  return static_cast<int>(record.buffer_id & 0x7FFFFFFF);
}

int CLoomset4_Imp::GetHancQueuesInfo(unsigned channel, unsigned* first, unsigned* second, unsigned* state) {
  *first = *second = *state = 0;
  if (m_family == CardFamily::None || channel >= VIDEO_CHANNEL_COUNT) return -1;
  const HancRequests& hanc = NewestFamily() ? kNewestHanc : kBridgeHanc;
  if (IsOutput(channel)) {
    HancBufferRecord counts = HancRecord(channel, hanc.output_counts_op);
    if (!Hanc(IOCTL_CARD_HANC_BUFFER, &counts)) return -1;
    // first: buffers free for the encoder; second: free and queued together.
    *first = counts.counts[hanc.output_free_index];
    *second = counts.counts[hanc.output_free_index] + counts.counts[hanc.output_filled_index];
    if (hanc.output_state_op) {
      HancBufferRecord status = HancRecord(channel, hanc.output_state_op);
      if (!Hanc(IOCTL_CARD_HANC_BUFFER, &status)) return -1;
      *state = status.state;
    }
    return 0;
  }
  if (hanc.input_state_op) {
    HancBufferRecord status = HancRecord(channel, hanc.input_state_op);
    if (!Hanc(IOCTL_CARD_HANC_BUFFER, &status)) return -1;
    *state = status.state;
  }
  return 0;
}

int CLoomset4_Imp::HancInputFifoControl(unsigned channel, unsigned command) {
  if (m_family == CardFamily::None || !IsInput(channel)) return -1;
  uint32_t op;
  if (command == HANC_INPUT_START)
    op = HANC_OP_INPUT_START;
  else if (command == HANC_INPUT_STOP)
    op = HANC_OP_INPUT_STOP;
  else
    return -1;
  const HancRequests& hanc = NewestFamily() ? kNewestHanc : kBridgeHanc;
  HancBufferRecord record = HancRecord(channel, op);
  return Hanc(hanc.input_control_code, &record) ? 0 : -1;
}

int CLoomset4_Imp::HancOutputFifoControl(unsigned channel, unsigned command) {
  if (m_family == CardFamily::None || !IsOutput(channel)) return -1;
  uint32_t op;
  switch (command) {
    case HANC_OUTPUT_PREPARE:
      op = HANC_OP_OUTPUT_RESET;
      break;
    case HANC_OUTPUT_START:
      op = HANC_OP_OUTPUT_START;
      break;
    case HANC_OUTPUT_STOP:
      op = HANC_OP_OUTPUT_STOP;
      break;
    default:
      return -1;
  }
  const HancRequests& hanc = NewestFamily() ? kNewestHanc : kBridgeHanc;
  HancBufferRecord record = HancRecord(channel, op);
  return Hanc(hanc.output_control_code, &record) ? 0 : -1;
}

// --- frame information, metadata, timecodes, lookup tables ----------------------------------

int CLoomset4_Imp::GetCaptureFrameInfo(TarnCaptureFrameInfo* info, unsigned) {
  *info = TarnCaptureFrameInfo{};
  info->buffer_id = kNoBuffer;
  if (m_family == CardFamily::None) return -1;
  info->channel = m_inputChannel4;
  VideoFrameRecord record{};
  record.channel = m_inputChannel4;
  record.buffer_id = kNoBuffer;
  // The harvest that keeps the buffer out of the card's free list until the
  // caller composts it: the caller's transfer reads it after this returns,
  // and a buffer given back at once may be filled with a later picture first.
  record.operation = FRAME_OP_CAPTURE_HARVEST_FLAG;
  if (!Exchange(IOCTL_CARD_VIDEO_GET_BUFFER, &record) || record.buffer_id == kNoBuffer) return -1;
  info->buffer_id = record.buffer_id;
  info->count = record.count;
  info->frames = record.frames;
  info->field_count = record.unique_id;
  info->timecodes[0] = record.timecode;
  return 0;
}

int CLoomset4_Imp::SetMetaDataInfo(unsigned buffer_id, unsigned property, const VARIANT& value) {
  if (m_family == CardFamily::None || property != VIDEO_MEMORY_FORMAT) return -1;
  FrameSettingsRecord record{};
  record.buffer_id = buffer_id;
  record.flags = FRAME_SETTINGS_MEMORY_FORMAT;
  record.memory_format = value.ulVal;
  uint32_t answer = 0;
  DWORD returned = 0;
  return Request(IOCTL_CARD_SERIAL_SETTINGS, &record, sizeof record, &answer, sizeof answer, &returned) ? 0
                                                                                                        : -1;
}

int CLoomset4_Imp::GetTimecodes(unsigned channel, uint32_t timecodes[8], uint32_t* field_count) {
  *field_count = 0;
  memset(timecodes, 0, 8 * sizeof(uint32_t));
  // Only the newest family keeps the timecodes of each captured frame.
  if (!NewestFamily()) return -1;
  unsigned input = channel < VIDEO_CHANNEL_INPUT_A ? channel + VIDEO_CHANNEL_INPUT_A : channel;
  if (!IsInput(input)) return -1;
  AudioInputFrameRecord record{};
  record.channel = input;
  record.operation = AUDIO_FRAME_RP188;
  if (!AudioFrame(&record)) return -1;
  memcpy(timecodes, record.timecodes, sizeof record.timecodes);
  *field_count = record.field_count;
  return 0;
}

int CLoomset4_Imp::LoadLookupTable(const TarnLookupTable1D&) {
  // The drivers of these cards take no output lookup table.
  return -1;
}

// --- connector routing and the scaler -------------------------------------------------------

int CLoomset4_Imp::SetConnectorProperty(unsigned count, const ConnectorSetting* settings) {
  if (m_family != CardFamily::BridgeChip) return -1;
  for (unsigned i = 0; i < count; ++i) {
    ConnectorEntry entry{};
    entry.channel = settings[i].channel;
    entry.dual_link = settings[i].property;
    entry.primary = settings[i].connector;
    entry.secondary = settings[i].passed;
    // A routing names at least one connector; an empty one would read back.
    if (!entry.primary && !entry.secondary) return -1;
    DWORD returned = 0;
    if (!Request(IOCTL_CARD_CONNECTOR_PROPERTY, &entry, sizeof entry, &entry, sizeof entry, &returned))
      return -1;
  }
  return 0;
}

int CLoomset4_Imp::GetConnectorProperty(unsigned channel, unsigned* count, ConnectorSetting* settings) {
  unsigned room = *count;
  *count = 0;
  if (m_family != CardFamily::BridgeChip) return -1;
  ConnectorEntry query{};
  query.channel = channel;
  ConnectorEntry entries[4] = {};
  DWORD returned = 0;
  if (!Request(IOCTL_CARD_CONNECTOR_PROPERTY, &query, sizeof query, entries, sizeof entries, &returned))
    return -1;
  unsigned n = 0;
  for (unsigned i = 0; i < returned / sizeof(ConnectorEntry) && i < 4 && n < room; ++i) {
    if (!entries[i].primary && !entries[i].secondary) continue;
    ConnectorSetting s{};
    s.channel = entries[i].channel;
    s.connector = entries[i].primary;
    s.passed = entries[i].secondary;
    s.property = entries[i].dual_link;
    settings[n++] = s;
  }
  *count = n;
  return 0;
}

int CLoomset4_Imp::ControlVideoScaler(unsigned channel, bool only_read, float values[8]) {
  if (!NewestFamily()) return -1;
  VideoScalerRecord record{};
  record.read_only = only_read ? 1 : 0;
  record.selector = channel;
  for (int i = 0; i < 8; ++i) record.params[i] = values[i];
  // The scale factors follow from the two rectangles: destination over source.
  record.params[8] = values[0] > 0 ? values[4] / values[0] : 0.0f;
  record.params[9] = values[1] > 0 ? values[5] / values[1] : 0.0f;
  if (!Exchange(IOCTL_CARD_VIDEO_SCALER, &record)) return -1;
  for (int i = 0; i < 8; ++i) values[i] = record.params[i];
  return 0;
}

}  // namespace loomset3
