// Capture and playback through the driver on the simulated card: frames and
// timecodes captured in order, frames on air in the order presented, the
// transport state tables, and the sync waits.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "QuillDriver.h"
#include "driver_fixture.h"
#include "testing/held_dpcs.h"

namespace quilldrv {
namespace {

constexpr int64_t kField = 20'000'000;  // 576i 50 and 1080i 50

class QuillVideo : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    tarnhw::InputSignal signal;
    signal.mode = VID_FMT_576I_5000;
    signal.timecode = 0x10000000;  // 10:00:00:00
    signal.rate = 25;
    signal.embeddedChannels = 16;
    card_->SetInputSignal(0, signal);
    StepFields(4);
  }

  VideoFrameRecord Harvest() {
    VideoFrameRecord r{};
    r.channel = VIDEO_CHANNEL_INPUT_A;
    r.operation = FRAME_OP_CAPTURE_HARVEST;
    EXPECT_TRUE(Exchange(IOCTL_CARD_VIDEO_GET_BUFFER, &r));
    return r;
  }
  // The frame number the card burnt into a captured frame ("TFIN", frame, ...).
  uint32_t CapturedFrameNumber(uint32_t id) {
    HostBuffer host(4096);
    EXPECT_EQ(Transfer(true, host.memory, 4096, id, 0), 0u);
    EXPECT_EQ(memcmp(host.memory, "TFIN", 4), 0);
    uint32_t frame;
    memcpy(&frame, host.memory + 4, 4);
    return frame;
  }
  uint32_t TransportState(uint32_t channel, uint32_t id) {
    uint32_t v = 0;
    EXPECT_TRUE(GetProperty(id, channel, &v));
    return v;
  }
};

TEST_F(QuillVideo, CaptureHandsOutFramesAndTimecodesInOrder) {
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_INPUT_A, CAPTURE));
  AudioInputFrameRecord start{};
  start.channel = VIDEO_CHANNEL_INPUT_A;
  start.operation = AUDIO_FRAME_START;
  ASSERT_TRUE(Exchange(IOCTL_CARD_AUDIO_INPUT_FRAME, &start));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_INPUT_A, 54), 5u);
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_START));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_INPUT_A, 54), 2u);
  std::vector<uint32_t> frames, fields, timecodes, timecodeFields;
  // A frame's timecodes come from the input's audio thread, a system thread
  // of the driver: it fetches the frame's HANC over a transfer on the card's
  // bus and decodes it, some time after the frame is harvested. Until then
  // the pool answers no field count.
  auto takeTimecodes = [&] {
    for (;;) {
      AudioInputFrameRecord tc{};
      tc.channel = VIDEO_CHANNEL_INPUT_A;
      tc.operation = AUDIO_FRAME_RP188;
      if (!Exchange(IOCTL_CARD_AUDIO_INPUT_FRAME, &tc)) return false;
      if (!tc.field_count) return true;
      uint32_t first;
      memcpy(&first, tc.timecodes, 4);
      if (first) {
        timecodes.push_back(first);
        timecodeFields.push_back(tc.field_count);
      }
    }
  };
  for (int i = 0; i < 12; ++i) {
    StepFields(2);
    VideoFrameRecord r = Harvest();
    if (r.buffer_id == 0xFFFFFFFFu) continue;
    frames.push_back(CapturedFrameNumber(r.buffer_id));
    fields.push_back(r.unique_id);
    ASSERT_TRUE(testing_support::StepUntil([&] {
      return takeTimecodes() && !timecodeFields.empty() && timecodeFields.back() >= r.unique_id;
    })) << "no timecodes for the frame of field " << r.unique_id;
  }
  ASSERT_GE(frames.size(), 8u);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], frames[i - 1] + 1) << "frame " << i;
    EXPECT_EQ(fields[i], fields[i - 1] + 2) << "frame " << i;
  }
  // Each frame's timecodes, in the frames' order (the thread may have
  // handed out those of the frame after the last one harvested too).
  ASSERT_GE(timecodeFields.size(), fields.size());
  EXPECT_EQ(std::vector<uint32_t>(timecodeFields.begin(), timecodeFields.begin() + fields.size()), fields);
  ASSERT_GE(timecodes.size(), 4u);
  for (size_t i = 1; i < timecodes.size(); ++i) EXPECT_GT(timecodes[i], timecodes[i - 1]);
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_STOP));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_INPUT_A, 54), 5u);
}

// The card stops while the audio thread waits for its block's transfer: the
// stop does not wait for that transfer on the card's clock (which stands
// still here); the engine is stopped and the block's request ends with the
// stop, the block never moved.
TEST_F(QuillVideo, AStopWhileTheAudioThreadWaitsForItsTransferEndsAtOnce) {
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_INPUT_A, CAPTURE));
  AudioInputFrameRecord start{};
  start.channel = VIDEO_CHANNEL_INPUT_A;
  start.operation = AUDIO_FRAME_START;
  ASSERT_TRUE(Exchange(IOCTL_CARD_AUDIO_INPUT_FRAME, &start));
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_START));
  // Only the audio thread reads from the card here: a read on the bus is its block.
  bool onTheBus = false;
  for (int i = 0; i < 40000 && !onTheBus; ++i) {
    Step(10'000);
    onTheBus = card_->EngineBusy(false);
  }
  ASSERT_TRUE(onTheBus);
  const size_t before = card_->DmaTransfers().size();
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    EXPECT_EQ(tarn::kernel::StopDevice(pdo_), 0);
    stopped = true;
  });
  for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped) << "the stop waited for the card's clock";
  while (!stopped) tarn::clock::Advance(10'000'000);
  stop.join();
  const auto log = card_->DmaTransfers();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_FALSE(log.back().toCard);
  EXPECT_EQ(log.back().reason, "aborted by the host");
  EXPECT_EQ(log.back().bytes, 0u);
  ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), 0);
}

// A newly detected input mode is applied while the input does not capture:
// its line length and scan follow the signal.
TEST_F(QuillVideo, TheDetectedInputModeLaysTheInputOut) {
  ASSERT_TRUE(SetProperty(VIDEO_INPUT_MEMORY_FORMAT, MEM_FMT_2VUY, VIDEO_CHANNEL_INPUT_A));
  struct Case {
    int mode;
    uint32_t lineBytes;
    bool interlaced;
  } cases[] = {
      {VID_FMT_720P_5000, 1280 * 2, false},
      {VID_FMT_1080I_5000, 1920 * 2, true},
      {VID_FMT_576I_5000, 720 * 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    tarnhw::InputSignal signal;
    signal.mode = c.mode;
    card_->SetInputSignal(0, signal);
    StepFields(4);
    EXPECT_EQ(card_->Peek(0x40002C), c.lineBytes);
    EXPECT_EQ((card_->Peek(0x400028) & (1u << 10)) != 0, c.interlaced);
  }
}

// Both inputs count fields alike: a frame start advances to the next even
// count and the second field of a frame adds one.
TEST_F(QuillVideo, BothInputsCountInterlacedFieldsAlike) {
  tarnhw::InputSignal signal;
  signal.mode = VID_FMT_576I_5000;
  card_->SetInputSignal(1, signal);
  StepFields(4);
  auto count = [&](uint32_t channel) {
    uint32_t now = 0;
    EXPECT_TRUE(Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, 4, &now, 4));
    return now;
  };
  const uint32_t a0 = count(VIDEO_CHANNEL_INPUT_A), b0 = count(VIDEO_CHANNEL_INPUT_B);
  StepFields(20);
  const uint32_t a = count(VIDEO_CHANNEL_INPUT_A) - a0, b = count(VIDEO_CHANNEL_INPUT_B) - b0;
  EXPECT_NEAR(a, 20u, 1u);
  EXPECT_NEAR(b, a, 1u);
}

TEST_F(QuillVideo, EachInputKeepsItsAudioRingsInItsOwnSystemBuffers) {
  struct Row {
    uint32_t channel;
    uint32_t selector;
    uint32_t buffer;
    uint32_t channels;
  } rows[] = {{2, 2, 2, 16}, {2, 0, 0, 8}, {3, 2, 3, 16}, {3, 0, 1, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel * 10 + row.selector);
    ASSERT_TRUE(SetProperty(AUDIO_INPUT_SOURCE, row.selector, row.channel));
    AudioInputFrameRecord status{};
    status.channel = row.channel;
    status.operation = AUDIO_FRAME_STATUS;
    ASSERT_TRUE(Exchange(IOCTL_CARD_AUDIO_INPUT_FRAME, &status));
    EXPECT_EQ(status.ring_status[2], row.buffer);
    EXPECT_EQ(status.channel_count, row.channels);
    EXPECT_EQ(status.ring_status[3], row.channels * 8008);
  }
}

TEST_F(QuillVideo, ACallerThatNeverCollectsLosesTheOldestFramesAndTheReadyCountStaysTrue) {
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_INPUT_A, CAPTURE));
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_START));
  // More frames than the frame store holds.
  StepFields(2 * 100);
  VideoFrameRecord r = Harvest();
  ASSERT_NE(r.buffer_id, 0xFFFFFFFFu);
  EXPECT_GT(r.count, 0u) << "dropped frames";
  // The ready count answers the frames still waiting.
  uint32_t waiting = r.frames, taken = 0;
  while (Harvest().buffer_id != 0xFFFFFFFFu) ++taken;
  EXPECT_EQ(taken, waiting);
}

// Another driver's DPCs keep both processors from the card's DPC while the
// input's interrupts go on, as a loaded host may. A DPC held back a field
// serves each field the interrupt took, in order: the frame keeps the count
// of its start and its first-field mark, and no frame is lost. Held back a
// whole frame, the card has captured into the same buffer twice: one frame is
// lost, and every frame handed out still carries the count of its own picture.
TEST_F(QuillVideo, ADpcHeldBackServesEachFieldTheInterruptTook) {
  struct Case {
    const char* name;
    bool fromFrameStart;  // the first field held back starts a frame
    int fields;           // fields the interrupt takes while the DPC waits
    uint32_t lost;        // frames lost
  } cases[] = {
      {"a frame start until its second field", true, 2, 0},
      {"a second field until the next frame start", false, 2, 0},
      {"a frame start until the next one", true, 3, 1},
  };
  const uint32_t channel = VIDEO_CHANNEL_INPUT_A;
  auto count = [&] {
    uint32_t now = 0, ch = channel;
    EXPECT_TRUE(Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &ch, 4, &now, 4));
    return now;
  };
  ASSERT_TRUE(SetEngine(channel, CAPTURE));
  ASSERT_TRUE(Transport(channel, TRANSPORT_CAPTURE_START));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepFields(4);
    while (Harvest().buffer_id != 0xFFFFFFFFu) {
    }
    // An even count: the field just gone started a frame, the next is its second.
    if (((count() & 1) == 0) == c.fromFrameStart) StepFields(1);
    StepFields(2);
    testing_support::HeldDpcs held(2);
    for (int i = 0; i < c.fields; ++i) {
      const uint32_t before = count();
      tarn::clock::Advance(kField);
      // The interrupt is taken at once; only its DPC waits.
      while (count() == before) std::this_thread::yield();
    }
    held.Release();
    tarn::kernel::WaitIdle();
    StepFields(6);
    std::vector<VideoFrameRecord> frames;
    for (VideoFrameRecord r = Harvest(); r.buffer_id != 0xFFFFFFFFu; r = Harvest()) frames.push_back(r);
    ASSERT_GE(frames.size(), 4u);
    uint32_t lost = 0;
    uint32_t previous = CapturedFrameNumber(frames[0].buffer_id);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i << " of " << frames.size());
      EXPECT_EQ(frames[i].unique_id % 2, 0u) << "a frame's count is its start's";
      EXPECT_NE(frames[i].operation & 0x40000000u, 0u) << "the frame begins with its first field";
      if (i == 0) continue;
      const uint32_t number = CapturedFrameNumber(frames[i].buffer_id);
      EXPECT_EQ(frames[i].unique_id - frames[i - 1].unique_id, 2 * (number - previous))
          << "the count and the picture disagree";
      lost += number - previous - 1;
      previous = number;
    }
    EXPECT_EQ(lost, c.lost);
  }
}

TEST_F(QuillVideo, PlaybackShowsPresentedFramesInOrderAndTheTransportFollowsItsTable) {
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_OUTPUT_A, PLAYBACK));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 5u);
  std::map<uint32_t, uint32_t> tagOfAddress;
  std::vector<uint32_t> order;
  for (uint32_t n = 0; n < 4; ++n) {
    VideoFrameRecord get{};
    get.channel = VIDEO_CHANNEL_OUTPUT_A;
    ASSERT_TRUE(Exchange(IOCTL_CARD_VIDEO_GET_BUFFER, &get));
    ASSERT_NE(get.buffer_id, 0xFFFFFFFFu);
    HostBuffer host(4096);
    uint32_t tag = 0xF00D0000 + n;
    memcpy(host.memory, &tag, 4);
    ASSERT_EQ(Transfer(false, host.memory, 4096, get.buffer_id, 0), 0u);
    VideoFrameRecord present{};
    present.channel = VIDEO_CHANNEL_OUTPUT_A;
    present.buffer_id = get.buffer_id;
    present.count = 1;
    ASSERT_TRUE(Exchange(IOCTL_CARD_VIDEO_PRESENT_BUFFER, &present));
    EXPECT_TRUE(present.operation & FRAME_STATUS_PRESENTED);
    order.push_back(tag);
  }
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_PLAYBACK_START));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 2u);
  StepFields(20);
  // What went out, field by field: each frame's tag, in presentation order.
  std::vector<uint32_t> shown;
  for (const auto& field : card_->OnAir()) {
    uint32_t tag = 0;
    {
      std::lock_guard l(card_->Lock());
      tag = card_->Bank((field.address >> 31) & 1).Read32(field.address & 0x3FFFFFFF);
    }
    if ((tag & 0xFFFF0000) == 0xF00D0000 && (shown.empty() || shown.back() != tag)) shown.push_back(tag);
  }
  EXPECT_EQ(shown, order);
  // Pause keeps the queue, resume runs again, stop empties and stops.
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_PAUSE));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 5u);
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_RESUME));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 2u);
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_FLUSH));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 5u);
}

TEST_F(QuillVideo, TransportStateTables) {
  // Playback: (state reached by a command sequence, command) -> state.
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_OUTPUT_A, PLAYBACK));
  struct PlaybackRow {
    std::vector<uint32_t> before;
    uint32_t command;
    uint32_t state;
  } playback[] = {
      {{}, TRANSPORT_PLAYBACK_START, 2},
      {{}, TRANSPORT_PLAYBACK_STOP, 5},
      {{}, TRANSPORT_PAUSE, 5},
      {{}, TRANSPORT_RESUME, 2},
      {{TRANSPORT_PLAYBACK_START}, TRANSPORT_PLAYBACK_START, 2},
      {{TRANSPORT_PLAYBACK_START}, TRANSPORT_PAUSE, 5},
      {{TRANSPORT_PLAYBACK_START}, TRANSPORT_RESUME, 2},
      {{TRANSPORT_PLAYBACK_START}, TRANSPORT_PLAYBACK_STOP, 5},
      {{TRANSPORT_PLAYBACK_START}, TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_FLUSH, 5},
      {{TRANSPORT_PLAYBACK_START, TRANSPORT_PAUSE}, TRANSPORT_RESUME, 2},
      {{TRANSPORT_PLAYBACK_START}, 0, 2},
  };
  for (const PlaybackRow& row : playback) {
    SCOPED_TRACE(row.command);
    ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_FLUSH));
    for (uint32_t c : row.before) ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, c));
    ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, row.command));
    EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), row.state);
  }
  // Capture: start and stop, only with the capture engine; other commands refused.
  struct CaptureRow {
    uint32_t engine;
    uint32_t command;
    bool ok;
    uint32_t state;
  } capture[] = {
      {FRAMESTORE, TRANSPORT_CAPTURE_START, false, 5},
      {CAPTURE, TRANSPORT_PLAYBACK_START, false, 5},
      {CAPTURE, TRANSPORT_CAPTURE_START, true, 2},
      {CAPTURE, TRANSPORT_CAPTURE_STOP, true, 5},
  };
  for (const CaptureRow& row : capture) {
    SCOPED_TRACE(row.command);
    SetEngine(VIDEO_CHANNEL_INPUT_A, row.engine);
    EXPECT_EQ(Transport(VIDEO_CHANNEL_INPUT_A, row.command), row.ok);
    EXPECT_EQ(TransportState(VIDEO_CHANNEL_INPUT_A, 54), row.state);
  }
  // An engine change on a running channel changes nothing.
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_START));
  SetEngine(VIDEO_CHANNEL_INPUT_A, FRAMESTORE);
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_INPUT_A, VIDEO_ENGINE), uint32_t(CAPTURE));
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_STOP));
}

TEST_F(QuillVideo, ADeferredStopPendsUntilTheQueueRunsDryAndASecondOneIsRefused) {
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_OUTPUT_A, PLAYBACK));
  for (int n = 0; n < 3; ++n) {
    VideoFrameRecord get{};
    get.channel = VIDEO_CHANNEL_OUTPUT_A;
    ASSERT_TRUE(Exchange(IOCTL_CARD_VIDEO_GET_BUFFER, &get));
    VideoFrameRecord present{};
    present.channel = VIDEO_CHANNEL_OUTPUT_A;
    present.buffer_id = get.buffer_id;
    present.count = 1;
    ASSERT_TRUE(Exchange(IOCTL_CARD_VIDEO_PRESENT_BUFFER, &present));
  }
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_PLAYBACK_START));
  VideoTransportRecord stop{};
  stop.channel = VIDEO_CHANNEL_OUTPUT_A;
  stop.command = TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_WAIT;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok =
      DeviceIoControl(Async(), IOCTL_CARD_VIDEO_TRANSPORT, &stop, sizeof stop, &stop, sizeof stop, &n, &ov);
  ASSERT_FALSE(ok);
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 3u);
  VideoTransportRecord second = stop;
  DWORD error = 0;
  EXPECT_FALSE(Exchange(IOCTL_CARD_VIDEO_TRANSPORT, &second, &error)) << "one deferred stop at a time";
  StepFields(20);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0));
  EXPECT_TRUE(GetOverlappedResult(Async(), &ov, &n, FALSE));
  EXPECT_EQ(TransportState(VIDEO_CHANNEL_OUTPUT_A, 53), 5u);
  CloseHandle(ov.hEvent);
}

TEST_F(QuillVideo, SyncWaitsCompleteAtTheirInterruptAndAtOnceWhenReached) {
  struct Row {
    uint16_t kind;
    uint32_t channel;
    uint32_t wanted;
    bool atOnce;
    DWORD error;
  } rows[] = {
      {SYNC_WAIT_OUTPUT_FIELD, 0, ~0u, false, 0},
      {SYNC_WAIT_OUTPUT_FRAME, 0, ~0u, false, 0},
      {SYNC_WAIT_INPUT_FIELD, 2, ~0u, false, 0},
      {SYNC_WAIT_INPUT_FRAME, 2, ~0u, false, 0},
      {SYNC_WAIT_INPUT_FRAME | SYNC_WAIT_AT_ONCE_IF_REACHED, 2, 0, true, 0},
      // The compare is unsigned: all ones is never reached.
      {SYNC_WAIT_INPUT_FRAME | SYNC_WAIT_AT_ONCE_IF_REACHED, 2, ~0u, false, 0},
      {SYNC_WAIT_INPUT_FIELD, 4, ~0u, true, ERROR_NO_SYSTEM_RESOURCES},
      {5, 0, ~0u, true, ERROR_NO_SYSTEM_RESOURCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    VideoSyncWaitRecord w{};
    w.kind = row.kind;
    w.channel = row.channel;
    w.wanted_count = row.wanted;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(Async(), IOCTL_CARD_WAIT_VIDEO_SYNC, &w, sizeof w, &w, sizeof w, &n, &ov);
    if (row.atOnce) {
      EXPECT_EQ(bool(ok), row.error == 0);
      if (!ok) {
        EXPECT_EQ(GetLastError(), row.error);
      }
    } else {
      ASSERT_FALSE(ok);
      ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
      StepFields(2);
      ASSERT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0));
      EXPECT_TRUE(GetOverlappedResult(Async(), &ov, &n, FALSE));
      EXPECT_EQ(n, sizeof w);
      uint32_t now = 0, channel = row.channel;
      ASSERT_TRUE(Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, 4, &now, 4));
      EXPECT_LE(w.field_count, now);
      if ((row.kind & SYNC_WAIT_KIND_MASK) == SYNC_WAIT_OUTPUT_FRAME ||
          (row.kind & SYNC_WAIT_KIND_MASK) == SYNC_WAIT_INPUT_FRAME) {
        EXPECT_EQ(w.field_count % 2, 0u);
      }
    }
    CloseHandle(ov.hEvent);
  }
}

TEST_F(QuillVideo, SyncWaitInterruptAgainstCancelCompletesEachRequestOnce) {
  // The field interrupt's DPC and CancelIo race on two simulated processors.
  HANDLE h = Async();
  int completed = 0, cancelled = 0;
  for (int round = 0; round < 300; ++round) {
    VideoSyncWaitRecord w{};
    w.kind = (round & 1) ? SYNC_WAIT_INPUT_FIELD : SYNC_WAIT_OUTPUT_FIELD;
    w.channel = VIDEO_CHANNEL_INPUT_A;
    w.wanted_count = ~0u;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    ASSERT_FALSE(DeviceIoControl(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &w, sizeof w, &w, sizeof w, &n, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    std::thread canceller([&] { CancelIo(h); });
    tarn::clock::Advance(kField);
    canceller.join();
    tarn::kernel::WaitIdle();
    if (GetOverlappedResult(h, &ov, &n, TRUE)) {
      ++completed;
    } else {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
      ++cancelled;
    }
    CloseHandle(ov.hEvent);
  }
  EXPECT_EQ(completed + cancelled, 300);
}

// A cancel takes its wait out of the queue under the queue's lock, as the DPC
// takes waits out under it: while the queue is held (by the DPC draining it;
// here by the test) a cancel leaves the list alone and completes nothing;
// once the queue is let go the wait ends once, as cancelled.
TEST_F(QuillVideo, ASyncWaitsCancelWaitsForItsQueuesLock) {
  HANDLE h = Async();
  for (uint32_t kind : {SYNC_WAIT_INPUT_FIELD, SYNC_WAIT_OUTPUT_FRAME}) {
    SCOPED_TRACE(kind);
    VideoSyncWaitRecord w{};
    w.kind = kind;
    w.channel = VIDEO_CHANNEL_INPUT_A;
    w.wanted_count = ~0u;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    ASSERT_FALSE(DeviceIoControl(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &w, sizeof w, &w, sizeof w, &n, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    PQUILL_EXTENSION ext = QuillExt(pdo_->AttachedDevice);
    SyncWaitQueue* q = kind == SYNC_WAIT_INPUT_FIELD ? &QuillCaptureFifo(ext, VIDEO_CHANNEL_INPUT_A)->waits
                                                     : &ext->playback[0]->waits;
    KLOCK_QUEUE_HANDLE held;
    KeAcquireInStackQueuedSpinLock(&q->lock, &held);
    std::thread canceller([&] { CancelIoEx(h, &ov); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool early = WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0;
    KeReleaseInStackQueuedSpinLock(&held);
    canceller.join();
    EXPECT_FALSE(early) << "the cancel took its wait from a queue someone held";
    tarn::kernel::WaitIdle();
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(ov.hEvent);
  }
}

TEST_F(QuillVideo, HancInputStampsItsBuffersWithTheFieldCountUnderTheInterruptLock) {
  // Many fields in one clock step: the ISR of a later field runs on one
  // simulated processor while the DPC of an earlier one stamps its HANC
  // buffers on the other; the count is read under the interrupt lock.
  HancBufferRecord r{};
  r.channel = VIDEO_CHANNEL_INPUT_A;
  r.operation = HANC_OP_INPUT_START;
  ASSERT_TRUE(Exchange(IOCTL_CARD_HANC_BUFFER, &r));
  for (int round = 0; round < 60; ++round) Step(8 * kField);
  r = HancBufferRecord{};
  r.channel = VIDEO_CHANNEL_INPUT_A;
  r.operation = HANC_OP_GET;
  ASSERT_TRUE(Exchange(IOCTL_CARD_HANC_BUFFER, &r));
  uint32_t now = 0, channel = VIDEO_CHANNEL_INPUT_A;
  ASSERT_TRUE(Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, 4, &now, 4));
  EXPECT_GT(r.field_count, 0u);
  EXPECT_LE(r.field_count, now);
}

TEST_F(QuillVideo, EngineHancAndAudioModeRequestsAgainstTheDmaDpc) {
  // Input A captures with its HANC fifo running; the DPC starts each queued
  // transfer once the one before it has started, reading the output channel's
  // geometry and frame layout. Another thread meanwhile sets the output's
  // engine, its HANC output fifo and the audio mode, each in turn.
  struct Case {
    const char* name;
    std::function<void(int)> send;
  };
  HANDLE other = Open(false);
  auto control = [other](uint32_t code, void* record, DWORD length) {
    DWORD n = 0;
    return DeviceIoControl(other, code, record, length, record, length, &n, nullptr) != 0;
  };
  const Case cases[] = {
      {"audio mode",
       [&](int i) {
         uint32_t word =
             AUDIO_MODE_SET_PLAYTHROUGH | ((i & 1) ? AUDIO_MODE_PLAYTHROUGH_ON : AUDIO_MODE_PLAYTHROUGH_OFF);
         control(IOCTL_CARD_AUDIO_MODE, &word, 4);
       }},
      {"video engine",
       [&](int i) {
         VideoEngineRecord e{};
         e.channel = VIDEO_CHANNEL_OUTPUT_A;
         e.engine = (i & 1) ? FRAMESTORE : PLAYBACK;
         control(IOCTL_CARD_VIDEO_ENGINE, &e, sizeof e);
       }},
      {"hanc output",
       [&](int i) {
         static const uint32_t ops[] = {5, 6, 7, HANC_OP_GET, 8};
         HancBufferRecord h{};
         h.channel = VIDEO_CHANNEL_OUTPUT_A;
         h.operation = ops[i % 5];
         control(IOCTL_CARD_HANC_BUFFER, &h, sizeof h);
         if (h.operation == HANC_OP_GET && h.buffer_id != 0xFFFFFFFFu) {
           h.operation = HANC_OP_PUT;
           control(IOCTL_CARD_HANC_BUFFER, &h, sizeof h);
         }
       }},
  };
  // Input A's picture and audio play through on output B.
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_INPUT_A, CAPTURE, VIDEO_CHANNEL_OUTPUT_B));
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_INPUT_A, TRANSPORT_CAPTURE_START));
  AudioInputFrameRecord audio{};
  audio.channel = VIDEO_CHANNEL_INPUT_A;
  audio.operation = AUDIO_FRAME_START;
  ASSERT_TRUE(Exchange(IOCTL_CARD_AUDIO_INPUT_FRAME, &audio));
  HostBuffer frame(64 * 1024, 0x10), line(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_OUTPUT_A, PLAYBACK));
    std::atomic<bool> stop{false};
    std::thread meddler([&] {
      for (int i = 0; !stop.load(); ++i) c.send(i);
    });
    for (int round = 0; round < 40; ++round) {
      // Several transfers queued at once: all but the first start from the DPC.
      struct Queued {
        OVERLAPPED ov{};
        BOOL started = FALSE;
      } queued[4];
      for (int k = 0; k < 4; ++k) {
        const bool read = k & 1;
        DmaRequestOffset o{0, uint32_t(k / 2), 0, uint32_t(k == 2 ? DMA_DATA_HANC : DMA_DATA_VIDEO), 0};
        queued[k].ov.OffsetHigh = o.HighWord();
        queued[k].ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        queued[k].started = read
                                ? ReadFile(Async(), line.memory, 4096, nullptr, &queued[k].ov)
                                : WriteFile(Async(), frame.memory, DWORD(frame.size), nullptr, &queued[k].ov);
        if (!queued[k].started && GetLastError() == ERROR_IO_PENDING) queued[k].started = TRUE;
      }
      StepFields(2);
      for (auto& q : queued) {
        // The audio input thread's own transfers share the queues and run in
        // real time: the bound is real time too.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (q.started && WaitForSingleObject(q.ov.hEvent, 0) != WAIT_OBJECT_0 &&
               std::chrono::steady_clock::now() < until)
          Step(1'000'000);
        EXPECT_TRUE(!q.started || WaitForSingleObject(q.ov.hEvent, 0) == WAIT_OBJECT_0);
        CloseHandle(q.ov.hEvent);
      }
    }
    stop = true;
    meddler.join();
  }
}

TEST_F(QuillVideo, WaitTimeOutAgainstCancelCompletesEachRequestOnce) {
  // Two simulated processors: the timer DPC and CancelIo race on every round.
  HANDLE h = Async();
  int timedOut = 0, cancelled = 0;
  for (int round = 0; round < 400; ++round) {
    SerialPortRecord r{};
    r.port = round & 3;
    r.flags = SERIAL_WAIT;
    r.timeout_ms = 1;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_CARD_SERIAL_IO, &r, sizeof r, &r, sizeof r, &n, &ov);
    ASSERT_FALSE(ok);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    std::thread canceller([&] { CancelIo(h); });
    tarn::clock::Advance(4'000'000);
    canceller.join();
    tarn::kernel::WaitIdle();
    ok = GetOverlappedResult(h, &ov, &n, TRUE);
    if (ok) {
      EXPECT_EQ(r.flags, uint32_t(SERIAL_NOTHING));
      ++timedOut;
    } else {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
      ++cancelled;
    }
    CloseHandle(ov.hEvent);
  }
  EXPECT_EQ(timedOut + cancelled, 400);
}

}  // namespace
}  // namespace quilldrv
