// The contract's backends over the recording driver: the core library's own
// device object, through the Win32 and kernel layers, talks to a card whose
// answers the backend scripts, one per driver family. Besides the contract,
// the requests each call sends are checked byte by byte in
// recording_requests_test.cpp.
#include "recording_backend.h"

#include <cstring>

#include "operation_requests.h"

namespace contract {

// Scripts the answers the recording driver gives and reads back the requests it recorded. The
// constructor lays down standing answers with Always: the video and audio properties and, for the
// newest family, the audio ring's status and mapping. The arranging methods add Once answers
// matched by control code, so a test arranges first and makes its call afterwards. The reading
// methods search the recorded requests, and SawOperation empties that record, so other facts have
// to be read before it is called.
RecordingBackend::RecordingBackend(unsigned card_type) : bench_(1), card_type_(card_type), ring_(kRingBytes) {
  VideoPropertiesRecord video{};
  video.card_type = card_type;
  video.revision = kFirmware;
  video.capabilities = VIDEO_CAP_INPUT_SDI | VIDEO_CAP_OUTPUT_SDI | VIDEO_CAP_OUTPUT_KEY;
  rec().Always(recdrv::Match::Control(IOCTL_CARD_GET_VIDEO_PROPERTIES), recdrv::Answer::With(video));
  AudioPropertiesRecord audio{};
  audio.flags = AUDIO_PROP_INPUTS | AUDIO_PROP_OUTPUTS | AUDIO_PROP_PLAYTHROUGH;
  audio.input_channels = audio.output_channels = 8;
  rec().Always(recdrv::Match::Control(IOCTL_CARD_GET_AUDIO_PROPERTIES), recdrv::Answer::With(audio));
  if (NewestFamily()) {
    // The embedded audio ring lives in a system buffer the process maps.
    AudioInputFrameRecord status{};
    status.channel = VIDEO_CHANNEL_INPUT_A;
    status.operation = AUDIO_FRAME_STATUS;
    // The ring's entries run from 0 to 7, so this standing answer points at no samples until
    // AudioArrives scripts a real entry.
    status.entry = 0xFFFFFFFFu;
    status.channel_count = kRingChannels;
    status.ring_status[0] = kRingEntries;
    status.ring_status[2] = kRingBuffer;
    status.ring_status[3] = kEntryBytes;
    // The match is on the code alone: status, start, stop and next requests all get this record
    // unless a Once answer is waiting.
    rec().Always(recdrv::Match::Control(IOCTL_CARD_AUDIO_INPUT_FRAME), recdrv::Answer::With(status));
    SystemBufferMapRecord64 map{};
    map.index = kRingBuffer;
    map.length = kRingBytes;
    // The view is the backend's own vector, so what AudioArrives writes is what the device object
    // reads. Resizing ring_ would leave this address dangling.
    map.user_address = reinterpret_cast<uintptr_t>(ring_.data());
    rec().Always(recdrv::Match::Control(IOCTL_CARD_MAP_SYSTEM_BUFFER), recdrv::Answer::With(map));
  }
}

RecordingBackend::~RecordingBackend() = default;

std::vector<recdrv::Recorded> RecordingBackend::Controls(uint32_t code) const {
  return recdrv::TheRecorder().Requests(recdrv::Kind::Control, code);
}

void RecordingBackend::WillAnswerProperty(unsigned id, uint64_t value) {
  CardPropertyRecord record{};
  record.id = id;
  // As a driver answers: a 64-bit property in the 64-bit word only, any
  // other in the 32-bit word only.
  if (id == CARD_PROPERTY_START_FIELD || id == CARD_PROPERTY_LTC_INPUT_TIMECODE ||
      id == FIRMWARE_FLASH_PROPERTY)
    record.value64 = value;
  else
    record.value = static_cast<uint32_t>(value);
  // Marks a query. A set carries 0 here, which is how StoredProperty tells the two apart.
  record.get = 1;
  // The next property request takes this answer whichever id it names, so the call under test has
  // to come first.
  rec().Once(recdrv::Match::Control(IOCTL_CARD_PROPERTY), recdrv::Answer::With(record));
}

void RecordingBackend::FailNextProperty() {
  rec().Once(recdrv::Match::Control(IOCTL_CARD_PROPERTY),
             recdrv::Answer::Fail(TARN_STATUS_INVALID_PARAMETER));
}

void RecordingBackend::WillAnswerAnalog(unsigned id, int32_t value) {
  AnalogPropertyRecord record{};
  record.attribute = id;
  record.value = value;
  record.get = 1;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_ANALOG_PROPERTY), recdrv::Answer::With(record));
}

void RecordingBackend::SerialArrives(unsigned port, const std::vector<uint8_t>& bytes) {
  // The count waiting, then the bytes themselves.
  SerialPortRecord waiting{};
  waiting.port = port;
  waiting.count = static_cast<uint32_t>(bytes.size());
  // The first serial request gets the count with no bytes, the second gets the bytes, so the
  // caller has to query before it reads.
  rec().Once(recdrv::Match::Control(IOCTL_CARD_SERIAL_IO), recdrv::Answer::With(waiting));
  SerialPortRecord data = waiting;
  // The copy stops at the record's capacity while count keeps the full size; the two agree only
  // for up to SERIAL_DATA_BYTES bytes.
  memcpy(data.data, bytes.data(), bytes.size() < SERIAL_DATA_BYTES ? bytes.size() : SERIAL_DATA_BYTES);
  rec().Once(recdrv::Match::Control(IOCTL_CARD_SERIAL_IO), recdrv::Answer::With(data));
}

void RecordingBackend::AudioArrives(CLoomset4*, unsigned frames, unsigned channel_mask, bool sixteen) {
  if (NewestFamily()) {
    // One ring entry of the card's sample words, the sample in bits 8-31.
    const unsigned entry = 1;
    uint8_t* base = ring_.data() + entry * kEntryBytes;
    // All 16 channels are written whatever the mask says, because choosing channels is the
    // reader's work here. An entry has room for 2002 frames (2002 * 16 * 4 = 128128 bytes); more
    // would run into the next entry.
    for (unsigned f = 0; f < frames; ++f)
      for (unsigned c = 0; c < kRingChannels; ++c) {
        // Going through uint16_t drops the sign extension before the shift: -2 becomes 0xFFFE,
        // then 0xFFFE0000.
        uint32_t word = static_cast<uint32_t>(static_cast<uint16_t>(AudioSample(f, c))) << 16;
        memcpy(base + (f * kRingChannels + c) * 4, &word, 4);
      }
    AudioInputFrameRecord next{};
    next.channel = VIDEO_CHANNEL_INPUT_A;
    next.entry = entry;
    next.channel_count = kRingChannels;
    next.sample_count = frames;
    rec().Once(recdrv::Match::Control(IOCTL_CARD_AUDIO_INPUT_FRAME), recdrv::Answer::With(next));
    return;
  }
  // The bridge-chip driver copies the selected channels itself.
  std::vector<uint8_t> bytes;
  // Samples are interleaved frame by frame, channels rising: mask 0x5 over two frames gives
  // channels 0, 2, 0, 2.
  for (unsigned f = 0; f < frames; ++f)
    for (unsigned c = 0; c < 32; ++c) {
      if (!(channel_mask & (1u << c))) continue;
      // The wide form holds the sample in the upper half with its sign kept: -2 becomes -131072,
      // which is 0xFFFE0000.
      int32_t sample = sixteen ? AudioSample(f, c) : AudioSample(f, c) * 65536;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&sample);
      // On a little-endian host the first two bytes are the low half, which is the whole 16-bit
      // sample.
      bytes.insert(bytes.end(), p, p + (sixteen ? 2 : 4));
    }
  recdrv::Answer answer;
  answer.output = bytes;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_GET_AUDIO_INPUT_DATA), answer);
}

void RecordingBackend::SyncWaitPends() {
  rec().Once(recdrv::Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), recdrv::Answer::Held());
}

uint32_t RecordingBackend::CompleteSyncWait(HANDLE, unsigned channel) {
  // Derived from the sync waits recorded so far, so later waits get other counts: 1235 with one
  // recorded, 1236 with two.
  const uint32_t field_count = 1234 + static_cast<uint32_t>(Controls(IOCTL_CARD_WAIT_VIDEO_SYNC).size());
  // The request may come from another thread. Until one is held there is nothing to release, and
  // back() on an empty list is undefined; 0 reports that none came.
  if (!rec().WaitHeld(1)) return 0;
  recdrv::Recorded held = Controls(IOCTL_CARD_WAIT_VIDEO_SYNC).back();
  // Starting from the request's own record sends kind, channel and wanted count back as they came;
  // only the field count is filled in.
  VideoSyncWaitRecord answer = held.As<VideoSyncWaitRecord>();
  answer.field_count = field_count;
  rec().Release(0, recdrv::Answer::With(answer));
  (void)channel;
  return field_count;
}

void RecordingBackend::HancOutputBufferFree() {
  HancBufferRecord record{};
  record.buffer_id = 5;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_HANC_BUFFER), recdrv::Answer::With(record));
}

void RecordingBackend::HancOutputExhausted(CLoomset4*) {
  HancBufferRecord record{};
  record.buffer_id = 0xFFFFFFFFu;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_HANC_BUFFER), recdrv::Answer::With(record));
}

void RecordingBackend::HancInputFrame(bool signal) {
  HancBufferRecord record{};
  record.channel = VIDEO_CHANNEL_INPUT_A;
  // Buffer and format change together: no signal means neither a buffer nor a valid format.
  record.buffer_id = signal ? 0x41 : 0xFFFFFFFFu;
  record.answer = signal ? VID_FMT_576I_5000 : VID_INVALID;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_HANC_BUFFER), recdrv::Answer::With(record));
}

void RecordingBackend::NothingCaptured() {
  VideoFrameRecord record{};
  record.channel = VIDEO_CHANNEL_INPUT_A;
  record.buffer_id = 0xFFFFFFFFu;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_VIDEO_GET_BUFFER), recdrv::Answer::With(record));
}

CapturedFrameFacts RecordingBackend::CaptureFrame(CLoomset4*) {
  const CapturedFrameFacts facts{7, 40, 0x10000005};
  VideoFrameRecord frame{};
  frame.channel = VIDEO_CHANNEL_INPUT_A;
  frame.buffer_id = facts.buffer_id;
  frame.unique_id = facts.field_count;
  frame.operation = FRAME_OP_CAPTURE_HARVEST;
  frame.frames = 3;
  frame.timecode = facts.timecode;
  rec().Once(recdrv::Match::Control(IOCTL_CARD_VIDEO_GET_BUFFER), recdrv::Answer::With(frame));
  if (NewestFamily()) {
    AudioInputFrameRecord timecodes{};
    timecodes.channel = VIDEO_CHANNEL_INPUT_A;
    timecodes.operation = AUDIO_FRAME_RP188;
    // The same 40 as the frame's unique_id, so the frame and its timecodes name one field.
    timecodes.field_count = facts.field_count;
    uint64_t first = facts.timecode;
    memcpy(timecodes.timecodes, &first, sizeof first);
    rec().Once(recdrv::Match::Control(IOCTL_CARD_AUDIO_INPUT_FRAME), recdrv::Answer::With(timecodes));
  }
  return facts;
}

void RecordingBackend::WillAnswerConnectors(const std::vector<ConnectorSetting>& settings) {
  ConnectorEntry entries[4] = {};
  // At most four settings fit the record; further ones are dropped and unused entries stay zero.
  for (size_t i = 0; i < settings.size() && i < 4; ++i) {
    entries[i].channel = settings[i].channel;
    entries[i].dual_link = settings[i].property;
    entries[i].primary = settings[i].connector;
    entries[i].secondary = settings[i].passed;
  }
  rec().Once(recdrv::Match::Control(IOCTL_CARD_CONNECTOR_PROPERTY), recdrv::Answer::With(entries));
}

uint64_t RecordingBackend::StoredProperty(unsigned id) {
  uint64_t value = ~0ull;
  for (const recdrv::Recorded& r : Controls(IOCTL_CARD_PROPERTY)) {
    CardPropertyRecord p = r.As<CardPropertyRecord>();
    // The last set wins, and ~0 means none was recorded. A zero in the 64-bit word falls back to
    // the 32-bit one, so a stored 0 still reads as 0.
    if (p.id == id && p.get == 0) value = p.value64 ? p.value64 : p.value;
  }
  return value;
}

std::vector<uint8_t> RecordingBackend::SerialSent(unsigned port) {
  std::vector<uint8_t> bytes;
  for (const recdrv::Recorded& r : Controls(IOCTL_CARD_SERIAL_IO)) {
    SerialPortRecord s = r.As<SerialPortRecord>();
    // The count is tested before the copy, since a larger one would read past the record's data.
    if (s.port == port && s.flags == SERIAL_SEND && s.count <= SERIAL_DATA_BYTES)
      bytes.insert(bytes.end(), s.data, s.data + s.count);
  }
  return bytes;
}

uint32_t RecordingBackend::FrameMemoryFormat(unsigned buffer_id) {
  uint32_t format = ~0u;
  for (const recdrv::Recorded& r : Controls(IOCTL_CARD_SERIAL_SETTINGS)) {
    FrameSettingsRecord s = r.As<FrameSettingsRecord>();
    // A later setting for the same buffer replaces an earlier one; records without the flag carry
    // no format to read.
    if (s.buffer_id == buffer_id && (s.flags & FRAME_SETTINGS_MEMORY_FORMAT)) format = s.memory_format;
  }
  return format;
}

bool RecordingBackend::SawOperation(const std::string& op) {
  // Indexed by RequestKind's numeric value, so the order here has to follow that enumeration.
  static constexpr recdrv::Kind kKinds[] = {recdrv::Kind::Create, recdrv::Kind::Read, recdrv::Kind::Write,
                                            recdrv::Kind::Control};
  const bool seen = SawOperationIn(
      op, [&](RequestKind kind, uint32_t code) { return !rec().Requests(kKinds[int(kind)], code).empty(); },
      [&] { return !rec().Requests(recdrv::Kind::Control).empty(); });
  // Each question covers only the requests since the previous one.
  rec().ClearRequests();
  return seen;
}

namespace {
// Registration happens while static objects are constructed, and the lambda builds a fresh backend
// each time it is called.
const ContractBackendRegistrar kBridge("RecordingDriverBridgeChip",
                                       [] { return std::make_unique<RecordingBackend>(17); });
const ContractBackendRegistrar kNewest("RecordingDriverNewestFamily",
                                       [] { return std::make_unique<RecordingBackend>(25); });
}  // namespace

}  // namespace contract
