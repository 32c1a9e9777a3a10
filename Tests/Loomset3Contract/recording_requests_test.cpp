// The requests the core library's device object sends for each call, byte by
// byte, on each driver family: where the two drivers answer a request
// differently (HANC FIFO control and counts, audio capture, timecodes, the
// scaler and connector routing) the object sends its card family's form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "recording_backend.h"

namespace contract {
namespace {

// Checks the control requests the core library's device object sends and how it treats the
// driver's answers. Rows pairs each call with the requests expected from either family;
// RequestBytes runs the rows in order on one attached device, empties the recorder before each,
// and compares codes and input bytes. The record builders start from zero, so a field they don't
// set is expected to be sent as zero. The other tests script flash status, out-of-range ring and
// serial numbers, or two cards. Each test ends by turning the bench's kernel checks into failures.
struct Req {
  uint32_t code;
  std::vector<uint8_t> input;
};

template <class T>
Req Sent(uint32_t code, const T& record) {
  // The expected input has exactly the record's size, so a request that is too short or too long
  // fails as surely as a wrong byte. T has to be trivially copyable.
  Req r{code, std::vector<uint8_t>(sizeof(T))};
  memcpy(r.input.data(), &record, sizeof(T));
  return r;
}
// Expects no input at all, which differs from a zero word: the bridge family's audio input reset
// goes out bare at init but with four zero bytes at the end of capture.
Req Bare(uint32_t code) { return Req{code, {}}; }

CardPropertyRecord Property(uint32_t id, uint32_t value, uint32_t get, uint32_t channel) {
  CardPropertyRecord p{};
  p.id = id;
  p.value = value;
  p.get = get;
  p.channel = channel;
  return p;
}
AnalogPropertyRecord Analog(uint32_t attribute, int32_t value, uint32_t get) {
  AnalogPropertyRecord a{};
  a.attribute = attribute;
  a.value = value;
  a.get = get;
  return a;
}
SerialPortRecord Serial(uint32_t port, uint32_t flags, uint32_t count, const char* data = "",
                        uint16_t timeout = 0) {
  SerialPortRecord s{};
  s.port = port;
  s.flags = flags;
  s.count = count;
  s.timeout_ms = timeout;
  // Copies up to the terminating zero, so the text can't contain a zero byte and has to fit the
  // record's data.
  memcpy(s.data, data, strlen(data));
  return s;
}
HancBufferRecord Hanc(uint32_t channel, uint32_t op, uint32_t value = 0) {
  HancBufferRecord h{};
  h.channel = channel;
  h.operation = op;
  h.buffer_id = value;
  return h;
}
// The start operation, 5, with a countdown, as audio play-out sends it; HancOutputFifoControl's
// start is expected with the countdown at zero.
HancBufferRecord HancStart(uint32_t channel, uint32_t countdown) {
  HancBufferRecord h = Hanc(channel, 5);
  h.countdown = countdown;
  return h;
}
AudioInputFrameRecord AudioFrame(uint32_t channel, uint32_t op, uint32_t countdown = 0) {
  AudioInputFrameRecord a{};
  a.channel = channel;
  a.operation = op;
  a.hanc_countdown = countdown;
  return a;
}
VideoSyncWaitRecord SyncWait(uint16_t kind, uint32_t channel) {
  VideoSyncWaitRecord w{};
  w.kind = kind;
  w.channel = channel;
  // The asynchronous rows pass 0xFFFFFFFF as their wanted count, and the audio wait is expected to
  // send the same value of its own accord.
  w.wanted_count = 0xFFFFFFFFu;
  return w;
}

// One call and what it should send, in order, on each family. An empty list would mean that the
// family sends nothing.
struct Row {
  const char* name;
  std::function<void(CLoomset4*, OVERLAPPED*)> call;
  std::vector<Req> bridge;
  std::vector<Req> newest;
};

VARIANT U4(uint32_t v) {
  VARIANT var{};
  var.vt = VT_UI4;
  var.ulVal = v;
  return var;
}

// The order of the rows matters: they share one device, so capture is set up by the init row,
// started, read and then stopped by the rows after it.
std::vector<Row> Rows() {
  FrameSettingsRecord meta{};
  meta.buffer_id = 4;
  meta.flags = FRAME_SETTINGS_MEMORY_FORMAT;
  meta.memory_format = MEM_FMT_V210;
  VideoFrameRecord harvest{};
  harvest.channel = VIDEO_CHANNEL_INPUT_A;
  harvest.buffer_id = 0xFFFFFFFFu;
  harvest.operation = FRAME_OP_CAPTURE_HARVEST_FLAG;
  // Mirrors the row's ReadAudioSample(0x3, samples, 16, 8, 0): the mask, the 16 frames and the 8
  // all reach the driver.
  AudioInputDataRequest data{};
  data.ring = 0;
  data.channel_mask = 0x3;
  data.flags = 8;
  data.max_frames = 16;
  // The input ring's status, looked at beside each read for what it lost.
  AudioInputFifoStatus ring{};
  ring.ring = 0;
  // Only the index is asked for; length and address are the driver's to answer, so they go out as
  // zero.
  SystemBufferMapRecord64 map{};
  map.index = RecordingBackend::kRingBuffer;
  // ConnectorSetting's property travels as dual_link and its connector as primary.
  ConnectorEntry route{};
  route.channel = 0;
  route.dual_link = 1;
  route.primary = CONNECTOR_SDI_B;
  VideoScalerRecord scaler{};
  scaler.read_only = 1;
  const float rect[8] = {1080, 1920, 0, 0, 540, 960, 0, 0};
  for (int i = 0; i < 8; ++i) scaler.params[i] = rect[i];
  // These two are not arguments of the call but ratios worked out from them: 540 / 1080 and 960 /
  // 1920 are both 0.5.
  scaler.params[8] = 0.5f;
  scaler.params[9] = 0.5f;
  const uint32_t zero = 0;
  AudioOutputDataHeader playout{};
  playout.buffer_id = DMA_BUFFER_ID_CURRENT;
  playout.kind = 1;
  // 128 bytes, although the call hands over only 16 bytes (four frames of two 16-bit channels):
  // the samples are widened to 32 bits and spread over all eight output channels.
  playout.length = 4 * 8 * 4;  // four sample frames of the eight output channels

  return {
      {"SetCardProperty UI4",
       [](CLoomset4* d, OVERLAPPED*) {
         VARIANT v = U4(7680);
         d->SetCardProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, &v);
       },
       {Sent(IOCTL_CARD_PROPERTY, Property(CARD_PROPERTY_OUTPUT_LINE_BYTES, 7680, 0, 0))},
       {Sent(IOCTL_CARD_PROPERTY, Property(CARD_PROPERTY_OUTPUT_LINE_BYTES, 7680, 0, 0))}},
      {"QueryCardProperty",
       [](CLoomset4* d, OVERLAPPED*) {
         VARIANT v = U4(0);
         // The caller names no channel. The object adds the input channel itself because the
         // property belongs to the input.
         d->QueryCardProperty(VIDEO_INPUT_FORMAT, &v);
       },
       {Sent(IOCTL_CARD_PROPERTY, Property(VIDEO_INPUT_FORMAT, 0, 1, VIDEO_CHANNEL_INPUT_A))},
       {Sent(IOCTL_CARD_PROPERTY, Property(VIDEO_INPUT_FORMAT, 0, 1, VIDEO_CHANNEL_INPUT_A))}},
      {"analog attributes",
       [](CLoomset4* d, OVERLAPPED*) {
         VARIANT v = U4(5);
         d->SetAnalogCardProperty(18, &v);
         // v may still hold the 5 from the set, yet the query is expected to go out with a value
         // of 0.
         d->GetAnalogCardProperty(0, &v);
       },
       {Sent(IOCTL_CARD_ANALOG_PROPERTY, Analog(18, 5, 0)),
        Sent(IOCTL_CARD_ANALOG_PROPERTY, Analog(0, 0, 1))},
       {Sent(IOCTL_CARD_ANALOG_PROPERTY, Analog(18, 5, 0)),
        Sent(IOCTL_CARD_ANALOG_PROPERTY, Analog(0, 0, 1))}},
      {"RS-422 write, query, read",
       [](CLoomset4* d, OVERLAPPED*) {
         BYTE bytes[5] = {'a', 'b', 'c'};
         // The command and the port share one argument; the expected record has port 2 alone, with
         // the command turned into its flags.
         d->WriteSerialPort(SERIAL_COMMAND_WRITE | 2, bytes, 3);
         unsigned count = 0;
         d->QuerySerialPort(2, 0, &count);
         // Asks for the full five bytes. The expected 20 ms timeout is the object's own, as the
         // call passes none.
         d->ReadSerialPort(SERIAL_COMMAND_READ | 2, bytes, 5);
       },
       {Sent(IOCTL_CARD_SERIAL_IO, Serial(2, SERIAL_SEND, 3, "abc")),
        Sent(IOCTL_CARD_SERIAL_IO, Serial(2, SERIAL_WAIT, 0)),
        Sent(IOCTL_CARD_SERIAL_IO, Serial(2, SERIAL_RECEIVE, 5, "", 20))},
       {Sent(IOCTL_CARD_SERIAL_IO, Serial(2, SERIAL_SEND, 3, "abc")),
        Sent(IOCTL_CARD_SERIAL_IO, Serial(2, SERIAL_WAIT, 0)),
        Sent(IOCTL_CARD_SERIAL_IO, Serial(2, SERIAL_RECEIVE, 5, "", 20))}},
      {"HANC output buffers",
       [](CLoomset4* d, OVERLAPPED* ov) {
         GetHancBuffer(d, ov, 1);
         // Getting a buffer is operation 0 and putting one back is operation 1, which carries the
         // buffer's number, 9, in buffer_id.
         PutHancBuffer(d, ov, 9, 0);
       },
       {Sent(IOCTL_CARD_HANC_BUFFER, Hanc(1, 0)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 1, 9))},
       {Sent(IOCTL_CARD_HANC_BUFFER, Hanc(1, 0)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 1, 9))}},
      {"HANC output FIFO control",
       [](CLoomset4* d, OVERLAPPED* ov) {
         // Both families use the same operation numbers, 7, 5 and 6, for prepare, start and stop.
         // Only the control code differs: the bridge chip has a FIFO request of its own, the
         // newest family uses the buffer request.
         HancOutputFifoControl(d, ov, 0, HANC_OUTPUT_PREPARE);
         HancOutputFifoControl(d, ov, 0, HANC_OUTPUT_START);
         HancOutputFifoControl(d, ov, 1, HANC_OUTPUT_STOP);
       },
       {Sent(IOCTL_CARD_HANC_OUTPUT_FIFO, Hanc(0, 7)), Sent(IOCTL_CARD_HANC_OUTPUT_FIFO, Hanc(0, 5)),
        Sent(IOCTL_CARD_HANC_OUTPUT_FIFO, Hanc(1, 6))},
       {Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 7)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 5)),
        Sent(IOCTL_CARD_HANC_BUFFER, Hanc(1, 6))}},
      {"HANC queue counts and state",
       [](CLoomset4* d, OVERLAPPED* ov) {
         unsigned first = 0, second = 0, state = 0;
         // The bridge chip answers both counts in one request, operation 5; the newest family
         // needs two, operations 8 and 9.
         GetHancQueuesInfo(d, ov, 0, &first, &second, &state);
         // For input channel 2 the bridge chip is expected to send nothing, while the newest
         // family sends a single operation 12.
         GetHancQueuesInfo(d, ov, 2, &first, &second, &state);
       },
       {Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 5))},
       {Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 8)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 9)),
        Sent(IOCTL_CARD_HANC_BUFFER, Hanc(2, 12))}},
      {"HANC input FIFO and buffers",
       [](CLoomset4* d, OVERLAPPED* ov) {
         HancInputFifoControl(d, ov, 3, HANC_INPUT_START);
         unsigned signal = 0;
         // Fetching an input buffer is the same request on both families; the start and stop
         // around it are where the control codes part.
         GetHancInputBuffer(d, ov, 3, &signal);
         HancInputFifoControl(d, ov, 3, HANC_INPUT_STOP);
       },
       {Sent(IOCTL_CARD_HANC_INPUT_FIFO, Hanc(3, 3)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(3, 0)),
        Sent(IOCTL_CARD_HANC_INPUT_FIFO, Hanc(3, 4))},
       {Sent(IOCTL_CARD_HANC_BUFFER, Hanc(3, 3)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(3, 0)),
        Sent(IOCTL_CARD_HANC_BUFFER, Hanc(3, 4))}},
      {"frame metadata",
       [](CLoomset4* d, OVERLAPPED* ov) {
         VARIANT v = U4(MEM_FMT_V210);
         SetVideo_MetaDataInfo(d, ov, 4, VIDEO_MEMORY_FORMAT, &v);
       },
       {Sent(IOCTL_CARD_SERIAL_SETTINGS, meta)},
       {Sent(IOCTL_CARD_SERIAL_SETTINGS, meta)}},
      {"capture frame information and timecodes",
       [](CLoomset4* d, OVERLAPPED* ov) {
         TarnCaptureFrameInfo info{};
         GetVideo_CaptureFrameInfoEx(d, ov, &info, 1, nullptr);
         uint32_t tc[8] = {}, fc = 0;
         // Only the newest family sends a request for this, operation 11 on channel 3. The bridge
         // chip's list ends with the harvest, so a timecode request there would fail the row.
         tarn_Aurex_GetTimecodes(d, 3, tc, &fc);
       },
       {Sent(IOCTL_CARD_VIDEO_GET_BUFFER, harvest)},
       {Sent(IOCTL_CARD_VIDEO_GET_BUFFER, harvest), Sent(IOCTL_CARD_AUDIO_INPUT_FRAME, AudioFrame(3, 11))}},
      {"asynchronous sync waits",
       [](CLoomset4* d, OVERLAPPED* ov) {
         // The first two numbers choose the wait: 1 and 2 become an input frame on channel 2,
         // while 0 and 0 below become an output field on channel 0.
         VideoSyncWaitInfo frame{1, 2, 0xFFFFFFFFu, 0};
         tarn_wait_video_sync_async(d, ov, &frame);
         // The same OVERLAPPED serves the next wait, so the first has to finish before it is
         // reused. The ten-second limit keeps a lost completion from hanging the test.
         WaitForSingleObject(ov->hEvent, 10000);
         VideoSyncWaitInfo field{0, 0, 0xFFFFFFFFu, 0};
         tarn_wait_video_sync_async(d, ov, &field);
         WaitForSingleObject(ov->hEvent, 10000);
       },
       {Sent(IOCTL_CARD_WAIT_VIDEO_SYNC, SyncWait(SYNC_WAIT_INPUT_FRAME, 2)),
        Sent(IOCTL_CARD_WAIT_VIDEO_SYNC, SyncWait(SYNC_WAIT_OUTPUT_FIELD, 0))},
       {Sent(IOCTL_CARD_WAIT_VIDEO_SYNC, SyncWait(SYNC_WAIT_INPUT_FRAME, 2)),
        Sent(IOCTL_CARD_WAIT_VIDEO_SYNC, SyncWait(SYNC_WAIT_OUTPUT_FIELD, 0))}},
      {"audio capture: init",
       [](CLoomset4* d, OVERLAPPED*) { d->InitAudioCaptureMode(); },
       {Bare(IOCTL_CARD_RESET_AUDIO_INPUT)},
       {Sent(IOCTL_CARD_AUDIO_INPUT_FRAME, AudioFrame(2, AUDIO_FRAME_STATUS)),
        Sent(IOCTL_CARD_MAP_SYSTEM_BUFFER, map)}},
      {"audio capture: start",
       [](CLoomset4* d, OVERLAPPED*) { d->StartAudioCapture(3); },
       {Sent(IOCTL_CARD_AUDIO_CAPTURE_CONTROL, uint32_t(0x03000002)), Sent(IOCTL_CARD_GET_AUDIO_INPUT_STATUS, ring)},
       {Sent(IOCTL_CARD_AUDIO_INPUT_FRAME, AudioFrame(2, AUDIO_FRAME_START, 3))}},
      {"audio capture: wait and read",
       [](CLoomset4* d, OVERLAPPED*) {
         // The bridge chip has a wait of its own for audio. The newest family waits for an input
         // frame on channel 2, flagged to return at once if the count is already reached.
         d->wait_audio_input_interrupt();
         // Sixteen frames of the two channels in mask 0x3.
         int16_t samples[32];
         // The bridge chip's data request is expected between two status requests. The newest
         // family sends only the request for the next entry, since its samples lie in the mapped
         // ring.
         d->ReadAudioSample(0x3, samples, 16, 8, 0);
       },
       {Bare(IOCTL_CARD_WAIT_AUDIO_INPUT), Sent(IOCTL_CARD_GET_AUDIO_INPUT_STATUS, ring),
        Sent(IOCTL_CARD_GET_AUDIO_INPUT_DATA, data), Sent(IOCTL_CARD_GET_AUDIO_INPUT_STATUS, ring)},
       {Sent(IOCTL_CARD_WAIT_VIDEO_SYNC, SyncWait(SYNC_WAIT_INPUT_FRAME | SYNC_WAIT_AT_ONCE_IF_REACHED, 2)),
        Sent(IOCTL_CARD_AUDIO_INPUT_FRAME, AudioFrame(2, AUDIO_FRAME_NEXT))}},
      {"audio capture: stop and end",
       [](CLoomset4* d, OVERLAPPED*) {
         d->StopAudioCapture();
         // On the newest family stop and end both send a stop, so two are expected; the bridge
         // chip ends with a reset carrying a zero word.
         d->EndAudioCaptureMode();
       },
       {Sent(IOCTL_CARD_AUDIO_CAPTURE_CONTROL, uint32_t(AUDIO_CONTROL_STOP)),
        Sent(IOCTL_CARD_RESET_AUDIO_INPUT, zero)},
       {Sent(IOCTL_CARD_AUDIO_INPUT_FRAME, AudioFrame(2, AUDIO_FRAME_STOP)),
        Sent(IOCTL_CARD_AUDIO_INPUT_FRAME, AudioFrame(2, AUDIO_FRAME_STOP))}},
      {"audio play-out",
       [](CLoomset4* d, OVERLAPPED*) {
         d->InitAudioPlaybackMode();
         // The countdown sits in the top byte of the bridge chip's control word: 1 gives
         // 0x01000002, just as StartAudioCapture(3) gives 0x03000002. The newest family carries it
         // in a countdown field instead.
         d->StartAudioPlayback(1);
         unsigned space = 0;
         d->GetAudioOutBufferFreeSpace(&space);
         int16_t samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         // On the bridge chip this sends the samples at once; on the newest family no request is
         // expected here, as the call doesn't fill a frame.
         d->WriteAudioSample(0x3, samples, 4, 8, 0);
         d->StopAudioPlayback();
         d->EndAudioPlaybackMode();
       },
       {Bare(IOCTL_CARD_RESET_AUDIO_OUTPUT), Sent(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, uint32_t(0x01000002)),
        Bare(IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE), Sent(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, playout),
        Sent(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, uint32_t(AUDIO_CONTROL_STOP)),
        Sent(IOCTL_CARD_RESET_AUDIO_OUTPUT, zero)},
       // The newest family's HANC output FIFO: prepared for the output's mode,
       // started with its countdown; four samples wait for a whole frame.
       {Sent(IOCTL_CARD_PROPERTY, Property(VIDEO_OUTPUT_FORMAT, 0, 1, VIDEO_CHANNEL_OUTPUT_A)),
        Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 7)), Sent(IOCTL_CARD_HANC_BUFFER, HancStart(0, 1)),
        Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 8)), Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 6)),
        Sent(IOCTL_CARD_HANC_BUFFER, Hanc(0, 6))}},
      {"connector routing and the scaler",
       [](CLoomset4*, OVERLAPPED*) {
         // These functions take a handle of their own rather than the device object, so the row
         // attaches and detaches for itself; RequestsOf leaves out the property requests that
         // attaching sends.
         TARN_ATTACH_HANDLE handle = tarn_attach_to_device(1);
         ConnectorSetting s{};
         s.channel = 0;
         s.connector = CONNECTOR_SDI_B;
         s.property = 1;
         tarn_set_connector_property(handle, 1, &s);
         float v[8] = {1080, 1920, 0, 0, 540, 960, 0, 0};
         // Each family is expected to send only its own half of this row: the bridge chip the
         // connector request, the newest family the scaler request.
         tarn_control_video_scaler(handle, 0, 1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
         tarn_detach_from_device(&handle);
       },
       {Sent(IOCTL_CARD_CONNECTOR_PROPERTY, route)},
       {Sent(IOCTL_CARD_VIDEO_SCALER, scaler)}},
  };
}

// The requests of one call, without the ones every attach sends.
std::vector<Req> RequestsOf(RecordingBackend& backend) {
  std::vector<Req> out;
  for (const recdrv::Recorded& r : backend.Controls()) {
    // Unmapping is left out as well, so a ring view being released doesn't count as part of a
    // row's call.
    if (r.code == IOCTL_CARD_GET_VIDEO_PROPERTIES || r.code == IOCTL_CARD_GET_AUDIO_PROPERTIES ||
        r.code == IOCTL_CARD_UNMAP_SYSTEM_BUFFER)
      continue;
    out.push_back(Req{r.code, r.input});
  }
  return out;
}

class RequestBytes : public ::testing::TestWithParam<unsigned> {};

TEST_P(RequestBytes, EachCallSendsItsFamilysRecords) {
  RecordingBackend backend(GetParam());
  const bool newest = backend.NewestFamily();
  std::unique_ptr<CLoomset4> device(LoomsetFactory4());
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->device_attach(1, 0), 0);
  OVERLAPPED ov{};
  // Manual reset, so the event stays set once a wait has completed.
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Drops what attaching and the earlier rows sent, so that each list starts with its own call.
    backend.rec().ClearRequests();
    row.call(device.get(), &ov);
    const std::vector<Req>& want = newest ? row.newest : row.bridge;
    std::vector<Req> got = RequestsOf(backend);
    // Stops the test on a mismatch, because the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].code, want[i].code) << "request " << i;
      EXPECT_EQ(got[i].input, want[i].input)
          << "request " << i << " (code 0x" << std::hex << want[i].code << ")";
    }
  }
  // 64-bit values travel in the 64-bit word; input properties on the input
  // channel.
  backend.rec().ClearRequests();
  VARIANT wide{};
  wide.vt = VT_UI8;
  // Has bits in both halves: passed through a 32-bit word it would shrink to 0x10, and the
  // comparison below would show it.
  wide.ullVal = 0x8000000000000010ull;
  ASSERT_EQ(device->SetCardProperty(CARD_PROPERTY_START_FIELD, &wide), 0);
  VARIANT source = U4(2);
  ASSERT_EQ(device->SetCardProperty(AUDIO_INPUT_SOURCE, &source), 0);
  auto props = backend.Controls(IOCTL_CARD_PROPERTY);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].As<CardPropertyRecord>().value64, 0x8000000000000010ull);
  // The narrow word has to stay zero, so that the value is sent in one place only.
  EXPECT_EQ(props[0].As<CardPropertyRecord>().value, 0u);
  EXPECT_EQ(props[1].As<CardPropertyRecord>().channel, static_cast<uint32_t>(VIDEO_CHANNEL_INPUT_A));

  EXPECT_EQ(device->device_detach(), 0);
  CloseHandle(ov.hEvent);
  for (const std::string& check : backend.Checks()) ADD_FAILURE() << "kernel check: " << check;
}

// The firmware tool's controller commands: a set is one raw command
// (operation 5, command word low, data word high), a query one status read
// (operation 6) answered as byte, ready (bit 8) and data valid (bit 9).
TEST(FirmwareFlashProperty, TravelsAsTheDriversRawFlashRequests) {
  RecordingBackend backend(25);
  std::unique_ptr<CLoomset4> device(LoomsetFactory4());
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->device_attach(1, 0), 0);
  backend.rec().ClearRequests();
  VARIANT command{};
  command.vt = VT_UI8;
  command.ullVal = 0x000000700000120Eull;  // write strobe at word 0x12, data 0x70
  EXPECT_EQ(device->SetCardProperty(FIRMWARE_FLASH_PROPERTY, &command), 0);
  struct Answer {
    uint8_t byte, valid, ready;
    uint64_t value;
  };
  // The expected value is the byte plus 0x100 when ready and 0x200 when valid: 0x80 + 0x100 +
  // 0x200 = 0x380, 0x5A + 0x100 = 0x15A, and 0x00 + 0x200 = 0x200. Between them the cases show
  // that the two bits are set independently.
  for (const Answer& a : {Answer{0x80, 1, 1, 0x380}, Answer{0x5A, 0, 1, 0x15A}, Answer{0x00, 1, 0, 0x200}}) {
    FpgaFlashRequest status{};
    status.operation = FPGA_FLASH_STATUS;
    status.data_byte = a.byte;
    status.data_valid = a.valid;
    status.ready = a.ready;
    backend.rec().Once(recdrv::Match::Control(IOCTL_CARD_FPGA_FLASH), recdrv::Answer::With(status));
    // Starts out empty, so the type checked below can only have been set by the query.
    VARIANT value{};
    ASSERT_EQ(device->QueryCardProperty(FIRMWARE_FLASH_PROPERTY, &value), 0);
    EXPECT_EQ(value.vt, VT_UI8);
    EXPECT_EQ(value.ullVal, a.value);
  }
  const auto sent = backend.Controls(IOCTL_CARD_FPGA_FLASH);
  // One command from the set and one status read for each of the three queries; nothing is
  // repeated or polled.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].As<FpgaFlashRequest>().operation, uint32_t(FPGA_FLASH_COMMAND_STATUS));
  // The record is packed: its command word is copied out, not bound by reference.
  const uint64_t sentCommand = sent[0].As<FpgaFlashRequest>().command;
  EXPECT_EQ(sentCommand, 0x000000700000120Eull);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].As<FpgaFlashRequest>().operation, uint32_t(FPGA_FLASH_STATUS));
  EXPECT_TRUE(backend.Controls(IOCTL_CARD_PROPERTY).empty()) << "no card property request";
  // A status read the driver refuses leaves the caller's value alone.
  backend.rec().Once(recdrv::Match::Control(IOCTL_CARD_FPGA_FLASH), recdrv::Answer::Fail(TARN_STATUS_INVALID_PARAMETER));
  VARIANT kept{};
  kept.vt = VT_UI8;
  // A marker no scripted status would give, so an overwritten value shows.
  kept.ullVal = 7;
  EXPECT_EQ(device->QueryCardProperty(FIRMWARE_FLASH_PROPERTY, &kept), -1);
  EXPECT_EQ(kept.ullVal, 7u);
  EXPECT_EQ(device->device_detach(), 0);
  for (const std::string& check : backend.Checks()) ADD_FAILURE() << "kernel check: " << check;
}

// Runs the whole table once per family; the card type picks which of the two lists is compared.
INSTANTIATE_TEST_SUITE_P(Families, RequestBytes, ::testing::Values(17u, 25u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 25 ? std::string("NewestFamily") : std::string("BridgeChip");
                         });

}  // namespace
}  // namespace contract

namespace contract {
namespace {

// The numbers the newest family's driver answers about its audio ring are
// checked against the ring before a sample is read, and the ring against the
// length of the view the driver mapped; RS-422 counts against the record's
// 64 bytes.
TEST(DriverAnswers, AreCheckedBeforeUse) {
  RecordingBackend backend(25);
  std::unique_ptr<CLoomset4> device(LoomsetFactory4());
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->device_attach(1, 0), 0);
  {
    // A view one byte short of the entries the driver says the ring holds.
    SystemBufferMapRecord64 short_view{};
    short_view.index = RecordingBackend::kRingBuffer;
    // The ring needs 8 * 128128 = 1025024 bytes and the view offers 1025023, so even the smallest
    // shortfall has to be refused.
    short_view.length = RecordingBackend::kRingBytes - 1;
    short_view.user_address = reinterpret_cast<uintptr_t>(backend.Ring());
    backend.rec().Once(recdrv::Match::Control(IOCTL_CARD_MAP_SYSTEM_BUFFER),
                       recdrv::Answer::With(short_view));
    EXPECT_EQ(device->InitAudioCaptureMode(), -1);
    EXPECT_EQ(device->device_detach(), 0);
    // Detaching and attaching again starts the checks below from a fresh attachment after the
    // refused mapping.
    ASSERT_EQ(device->device_attach(1, 0), 0);
  }
  // The short view was a Once answer and is used up, so this call gets the standing answer with
  // the full length and succeeds.
  ASSERT_EQ(device->InitAudioCaptureMode(), 0);
  struct Bad {
    const char* name;
    uint32_t entry, channels, samples;
  };
  // Each case spoils one number and leaves the others valid, so a refusal can be put down to that
  // number. With entries 0 to 7, entry 8 is the first past the ring. 4005 samples of 16 four-byte
  // words need 256320 bytes against an entry's 128128. The last count, multiplied by 64 bytes a
  // frame, no longer fits in 32 bits.
  const Bad cases[] = {
      {"entry past the ring", RecordingBackend::kRingEntries, 16, 10},
      {"no channels", 1, 0, 10},
      {"more channels than a ring holds", 1, 17, 10},
      {"more samples than an entry holds", 1, 16, 8008 * 8 / 16 + 1},
      {"sample count near overflow", 1, 16, 0xFFFFFFFFu},
  };
  // Room for 2048 frames of the two channels in mask 0x3, which is all the call asks for.
  std::vector<int32_t> buffer(4096);
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    AudioInputFrameRecord next{};
    next.channel = VIDEO_CHANNEL_INPUT_A;
    next.entry = bad.entry;
    next.channel_count = bad.channels;
    next.sample_count = bad.samples;
    // Scripted anew for each case, since a Once answer serves a single request.
    backend.rec().Once(recdrv::Match::Control(IOCTL_CARD_AUDIO_INPUT_FRAME), recdrv::Answer::With(next));
    EXPECT_EQ(device->ReadAudioSample(0x3, buffer.data(), 2048, 0, 0), -1);
  }
  // A receive answered with more bytes than asked, and more than a record holds.
  SerialPortRecord flood{};
  // 500 is beyond both the four bytes asked for and what the record can hold.
  flood.count = 500;
  memset(flood.data, 0xAB, sizeof flood.data);
  backend.rec().Once(recdrv::Match::Control(IOCTL_CARD_SERIAL_IO), recdrv::Answer::With(flood));
  uint8_t bytes[8] = {};
  // The result is cut to what the caller asked for, not to what the driver claims.
  EXPECT_EQ(device->ReadSerialPort(SERIAL_COMMAND_READ, bytes, 4), 4);
  // The answer is filled with 0xAB, so a zero in the fifth byte shows that the copy stopped after
  // four.
  EXPECT_EQ(bytes[4], 0u);
  EXPECT_EQ(device->EndAudioCaptureMode(), 0);
  EXPECT_EQ(device->device_detach(), 0);
  for (const std::string& check : backend.Checks()) ADD_FAILURE() << "kernel check: " << check;
}

}  // namespace
}  // namespace contract

namespace contract {
namespace {

// On a machine with two cards the HD card's sub-type and the analog
// connectors are answered for the card named, whichever card is attached.
TEST(TwoCards, QueriesAnswerForTheCardNamed) {
  recdrv::Bench bench(2);
  ASSERT_TRUE(bench.started());
  VideoPropertiesRecord first{}, second{};
  // Both cards share one type, so only layer_word, 3 or 4, can tell their sub-types apart.
  first.card_type = second.card_type = CARD_TYPE_HD_WITH_SUBTYPE;
  first.layer_word = 3;
  second.layer_word = 4;
  first.capabilities = VIDEO_CAP_INPUT_SDI | VIDEO_CAP_OUTPUT_SDI;
  // Only the second card has analog connectors, and not all of them: component input and composite
  // output stay absent, so a query that reads the wrong capability bit also fails.
  second.capabilities = first.capabilities | VIDEO_CAP_INPUT_COMPOSITE | VIDEO_CAP_INPUT_SVIDEO |
                        VIDEO_CAP_OUTPUT_YUV | VIDEO_CAP_OUTPUT_RGB;
  // The recorder counts cards from 0 while the device object counts from 1: card 0 here is the one
  // the queries call 1.
  bench.recorder().Always(recdrv::Match::Control(IOCTL_CARD_GET_VIDEO_PROPERTIES, 0),
                          recdrv::Answer::With(first));
  bench.recorder().Always(recdrv::Match::Control(IOCTL_CARD_GET_VIDEO_PROPERTIES, 1),
                          recdrv::Answer::With(second));
  std::unique_ptr<CLoomset4> device(LoomsetFactory4());
  ASSERT_NE(device, nullptr);
  int count = 0;
  // Enumerating attaches nothing, so the loop's first round can ask with no card attached.
  ASSERT_EQ(device->device_enumerate(&count), 0);
  ASSERT_EQ(count, 2);

  struct Query {
    const char* name;
    int (*ask)(CLoomset4*, int);
    int first, second;
  };
  const Query queries[] = {
      {"GetHDCardType", [](CLoomset4* d, int n) { return d->GetHDCardType(n); }, 3, 4},
      {"has_analog_connector", [](CLoomset4* d, int n) { return d->has_analog_connector(n); }, 0, 1},
      {"has_composite_input", [](CLoomset4* d, int n) { return d->has_composite_input(n); }, 0, 1},
      {"has_svideo_input", [](CLoomset4* d, int n) { return d->has_svideo_input(n); }, 0, 1},
      {"has_component_input", [](CLoomset4* d, int n) { return d->has_component_input(n); }, 0, 0},
      {"has_component_output", [](CLoomset4* d, int n) { return d->has_component_output(n); }, 0, 1},
      {"has_analog_rgb_output", [](CLoomset4* d, int n) { return d->has_analog_rgb_output(n); }, 0, 1},
      {"has_composite_output", [](CLoomset4* d, int n) { return d->has_composite_output(n); }, 0, 0},
  };
  // 0 stands for no card attached. The expected answers are the same in all three rounds, so an
  // answer taken from the attached card instead of the named one would fail.
  for (int attached : {0, 1, 2}) {
    SCOPED_TRACE(attached ? "attached to card " + std::to_string(attached) : std::string("not attached"));
    if (attached) {
      ASSERT_EQ(device->device_attach(attached, 0), 0);
    }
    for (const Query& q : queries) {
      SCOPED_TRACE(q.name);
      EXPECT_EQ(q.ask(device.get(), 1), q.first);
      EXPECT_EQ(q.ask(device.get(), 2), q.second);
      // A number past the last card answers 0 rather than repeating another card's answer.
      EXPECT_EQ(q.ask(device.get(), 3), 0) << "no third card";
    }
    if (attached) {
      EXPECT_EQ(device->device_detach(), 0);
    }
  }
  for (const std::string& check : bench.Checks()) ADD_FAILURE() << "kernel check: " << check;
}

}  // namespace
}  // namespace contract
