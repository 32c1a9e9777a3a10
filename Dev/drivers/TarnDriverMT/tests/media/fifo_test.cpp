// The playback and capture fifos' state machines against a card whose
// operations table records what the fifos program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoFifos.h"

namespace {

// Runs the playback and capture fifos without hardware and checks which buffers they would put on
// air or fill. Stub operations append every programmed buffer id to a record, which the tests
// reach through one global pointer that the fixture sets for each test. Tests start a fifo, hand
// it buffers, then step it by hand, one call per simulated interrupt, and compare the recorded
// ids, states and counters. Playback and capture steps share one field counter, so the order of
// calls in a test is its timeline.
struct Programmed {
  std::vector<ULONG> outStream;  // buffer ids put on air, in order
  std::vector<ULONG> inStream;   // buffer ids scheduled into the input (all ones: off)
  std::vector<ULONG> inHanc;
  ULONGLONG ltc = 0;
  ULONG updateFormat = 1;
  ULONG engineFirst = 0, engineCount = 8;
};
// The operations table takes plain functions with no room for test state, so the stubs find the
// current test's record here. SetUp must set it before any fifo call.
Programmed* g;

ULONG One(PTARN_CARD) { return 1; }
void OutStream(PTARN_CARD, ULONG id, ULONG, ULONG) { g->outStream.push_back(id); }
void InStream(PTARN_CARD, ULONG id, ULONG on, ULONG) { g->inStream.push_back(on ? id : 0xFFFFFFFFu); }
// Here the buffer id is the last argument, after the on flag, while InStream gets it before the
// flag.
void InHanc(PTARN_CARD, ULONG, ULONG on, ULONG id) { g->inHanc.push_back(on ? id : 0xFFFFFFFFu); }
ULONG Engine(PTARN_CARD, ULONG, ULONG, ULONG* first) {
  // The caller may pass null when it wants the count alone.
  if (first) *first = g->engineFirst;
  return g->engineCount;
}
ULONG InputUpdate(PTARN_CARD, ULONG) { return g->updateFormat; }
// Increments before returning, so the first read gives 1 and no two reads are equal; a timecode
// therefore tells at which read a frame was stamped.
ULONGLONG Ltc(PTARN_CARD) { return ++g->ltc; }

struct Fifos : ::testing::Test {
  Programmed programmed;
  // Value-initialized, so operations that SetUp does not fill stay null. A test that reaches
  // another one must install it first, as the HANC output test does.
  TARN_CARD card{};
  PLAYBACK_FIFO out{};
  CAPTURE_FIFO in{};
  ULONG outputBufferId = 0;
  FifoCard fc{};
  void SetUp() override {
    g = &programmed;
    card.ops.GetVideoOutputChannelCount = One;
    card.ops.GetVideoInputChannelCount = One;
    card.ops.SetVideoOutStream = OutStream;
    card.ops.SetVideoInputStream = InStream;
    card.ops.SetVideoInputHANCControl = InHanc;
    card.ops.SetCardVideoEngine = Engine;
    card.ops.GetVideoInputUpdateFormat = InputUpdate;
    card.ops.GetLTCBits = Ltc;
    ASSERT_EQ(AllocateFifoEntries(&out, &in), STATUS_SUCCESS);
    InitPlaybackFifo(&out, 0, 0, 4);
    InitCaptureFifoObject(&in, 2, 8, 8);
    // One output and one input are present; the second slot of each pair is null.
    fc = {&card, {&out, nullptr}, {&in, nullptr}, &outputBufferId, 0};
    // Present refuses buffers under an engine such as ENGINE_FRAMESTORE, so without this the
    // playback tests could queue nothing.
    out.Engine = ENGINE_PLAYBACK;
  }
  void TearDown() override { FreeFifoEntries(&out, &in); }

  ULONG Get() {
    VideoFrameRecord r{};
    EXPECT_EQ(VideoPlaybackGetBuffer(&out, &r), STATUS_SUCCESS);
    return r.buffer_id;
  }
  bool Present(ULONG id, ULONG count, ULONG op = 0) {
    VideoFrameRecord r{};
    r.buffer_id = id;
    r.count = count;
    r.operation = op;
    const bool ok = VideoPlaybackPresent(&fc, &out, &r);
    // The return value and the status bit written back into the record must agree, on refusals as
    // well as on success.
    EXPECT_EQ(ok, (r.operation & FRAME_STATUS_PRESENTED) != 0);
    return ok;
  }
  ULONG field = 0;
  // A frame is two fields, so each interrupt moves the counter by 2. The result is nonzero when
  // the interrupt put a buffer on air, and 0 when the current one stays or the queue is empty.
  ULONG Tick() { return VideoPlaybackDoFrame(&fc, &out, KIND_OUTPUT_FRAME, field += 2); }
  VideoFrameRecord Harvest(ULONG op = FRAME_OP_CAPTURE_HARVEST) {
    VideoFrameRecord r{};
    r.operation = op;
    EXPECT_EQ(VideoCaptureGetBuffer(&in, &r), STATUS_SUCCESS);
    return r;
  }
  void InputFrame() {
    field += 2;
    // The frame's field number and timecode are recorded before the frame step, in the order the
    // capture test's expected counts rely on.
    VideoCaptureUpdateFrameInfo(&fc, &in, field);
    VideoCaptureDoFrame(&fc, &in, KIND_INPUT_FIRST_FIELD);
  }
};

TEST_F(Fifos, PresentedBuffersGoOnAirInOrderForTheirDisplayCounts) {
  ASSERT_EQ(VideoPlaybackControl(&fc, &out, TRANSPORT_PLAYBACK_START), STATUS_SUCCESS);
  const ULONG a = Get(), b = Get(), c = Get();
  ASSERT_TRUE(Present(a, 1));
  ASSERT_TRUE(Present(b, 3));
  ASSERT_TRUE(Present(c, 1));
  std::vector<ULONG> shown;
  // Tick 1 shows a, tick 2 shows b, ticks 3 and 4 hold b, tick 5 shows c, and tick 6 finds nothing
  // queued.
  for (int i = 0; i < 6; ++i) {
    if (Tick()) shown.push_back(programmed.outStream.back());
  }
  EXPECT_EQ(shown, (std::vector<ULONG>{a, b, c}));
  // b stayed on air for three interrupts: a, b, -, -, c
  EXPECT_EQ(out.Displayed, 3u);
  // a and b went back to the free list as zombies; c is on air still.
  EXPECT_EQ(out.FreeCount, 3u);
  // The sixth tick is the one underrun; the ticks that hold b for its count of 3 are not counted.
  EXPECT_EQ(out.Underruns, 1u);
}

TEST_F(Fifos, PlaybackStateTable) {
  struct Step {
    const char* what;
    ULONG command;
    ULONG stateBefore;
    NTSTATUS result;
    ULONG stateAfter;
  };
  // The rows run in sequence on one fifo, so each stateBefore must equal the stateAfter of the row
  // above. The queue is empty throughout, yet the drained stop still returns pending, and a plain
  // stop then cuts it short.
  const Step steps[] = {
      {"start", TRANSPORT_PLAYBACK_START, FIFO_STATE_STOPPED, STATUS_SUCCESS, FIFO_STATE_RUNNING},
      {"start again", TRANSPORT_PLAYBACK_START, FIFO_STATE_RUNNING, STATUS_SUCCESS, FIFO_STATE_RUNNING},
      {"pause", TRANSPORT_PAUSE, FIFO_STATE_RUNNING, STATUS_SUCCESS, FIFO_STATE_STOPPED},
      {"pause stopped", TRANSPORT_PAUSE, FIFO_STATE_STOPPED, STATUS_SUCCESS, FIFO_STATE_STOPPED},
      {"resume", TRANSPORT_RESUME, FIFO_STATE_STOPPED, STATUS_SUCCESS, FIFO_STATE_RUNNING},
      {"drained stop", TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_WAIT, FIFO_STATE_RUNNING, STATUS_PENDING,
       FIFO_STATE_STOPPING},
      {"stop now", TRANSPORT_PLAYBACK_STOP, FIFO_STATE_STOPPING, STATUS_SUCCESS, FIFO_STATE_STOPPED},
      {"stop stopped", TRANSPORT_PLAYBACK_STOP, FIFO_STATE_STOPPED, STATUS_SUCCESS, FIFO_STATE_STOPPED},
      {"nothing", 0x100, FIFO_STATE_STOPPED, STATUS_SUCCESS, FIFO_STATE_STOPPED},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(out.State, s.stateBefore) << s.what;
    EXPECT_EQ(VideoPlaybackControl(&fc, &out, s.command), s.result) << s.what;
    EXPECT_EQ(out.State, s.stateAfter) << s.what;
  }
}

TEST_F(Fifos, ADrainedStopEndsAtTheFirstInterruptWithAnEmptyQueue) {
  VideoPlaybackControl(&fc, &out, TRANSPORT_PLAYBACK_START);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Present(Get(), 1));
  ASSERT_EQ(VideoPlaybackControl(&fc, &out, TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_WAIT), STATUS_PENDING);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Tick(), 1u);
    EXPECT_FALSE(out.Drained);
  }
  // The three queued buffers used up three interrupts; the fourth finds the queue empty and
  // completes the stop.
  EXPECT_EQ(Tick(), 0u);
  EXPECT_TRUE(out.Drained);
  EXPECT_EQ(out.State, FIFO_STATE_STOPPED);
  EXPECT_EQ(out.FreeCount, 4u);  // reset
}

TEST_F(Fifos, LoopingReplaysAMarkedBufferUntilStopped) {
  VideoPlaybackControl(&fc, &out, TRANSPORT_PLAYBACK_START | TRANSPORT_PLAYBACK_LOOP);
  const ULONG a = Get();
  // The display count is 1, so without the keep mark the buffer would leave after one interrupt.
  ASSERT_TRUE(Present(a, 1, PRESENT_KEEP));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Tick(), 1u) << i;
  EXPECT_EQ(programmed.outStream, std::vector<ULONG>(5, a));  // at each interrupt
  VideoPlaybackControl(&fc, &out, TRANSPORT_PLAYBACK_STOP);
  EXPECT_EQ(out.FreeCount, 4u);
}

TEST_F(Fifos, PresentsThatCannotBeQueuedAreRefused) {
  const ULONG a = Get();
  EXPECT_FALSE(Present(a, 0));      // no display count
  EXPECT_FALSE(Present(a + 1, 1));  // not handed out
  out.Engine = ENGINE_FRAMESTORE;
  EXPECT_FALSE(Present(a, 1));
  out.Engine = ENGINE_PLAYBACK;
  // The refusals above left the buffer with its holder, so the same id can still be presented.
  EXPECT_TRUE(Present(a, 1));
}

TEST_F(Fifos, ReleaseKeepsAReferencedBufferAndFreesAnIdleOne) {
  const ULONG a = Get(), b = Get();
  ASSERT_TRUE(Present(a, 1));
  EXPECT_EQ(ReleasePlaybackBuffer(&out, a), 0u);  // queued: still referenced
  EXPECT_EQ(ReleasePlaybackBuffer(&out, b), FRAME_STATUS_RELEASED);
  EXPECT_EQ(ReleasePlaybackBuffer(&out, 99), 0u);
  EXPECT_EQ(RemoveQueuedFramesOfBuffer(&out, a), 0x30000000u);
  EXPECT_EQ(out.Queued, 0u);
  // Two buffers were never taken, b came back by its release, and a came back when its queued
  // frame was removed.
  EXPECT_EQ(out.FreeCount, 4u);
}

TEST_F(Fifos, CaptureHandsOutFramesInOrderWithTheirCountsAndTimecodes) {
  programmed.engineFirst = 8;
  ASSERT_EQ(VideoCaptureControl(&fc, &in, TRANSPORT_CAPTURE_START), STATUS_SUCCESS);
  EXPECT_EQ(in.State, FIFO_STATE_RUNNING);
  ASSERT_EQ(programmed.inStream.size(), 1u);  // the first buffer is scheduled at once
  EXPECT_EQ(Harvest().buffer_id, 0xFFFFFFFFu);
  std::vector<ULONG> ids, counts;
  std::vector<ULONGLONG> tcs;
  for (int i = 0; i < 5; ++i) {
    InputFrame();
    const VideoFrameRecord r = Harvest();
    if (r.buffer_id == 0xFFFFFFFFu) continue;
    ids.push_back(r.buffer_id);
    counts.push_back(r.unique_id);
    tcs.push_back(r.timecode);
  }
  // The buffer scheduled at the start is filled during the first frame and
  // handed out at the second.
  EXPECT_EQ(ids, (std::vector<ULONG>{8, 9, 10, 11}));
  // Field numbers go up by 2 a frame. The buffer harvested at field 4 carries 2, the number of the
  // frame that filled it, and likewise timecode 1 rather than 2.
  EXPECT_EQ(counts, (std::vector<ULONG>{2, 4, 6, 8}));
  EXPECT_EQ(tcs, (std::vector<ULONGLONG>{1, 2, 3, 4}));
  ASSERT_EQ(VideoCaptureControl(&fc, &in, TRANSPORT_CAPTURE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(in.State, FIFO_STATE_STOPPED);
  EXPECT_EQ(programmed.inStream.back(), 0xFFFFFFFFu);
}

TEST_F(Fifos, ACaptureNobodyHarvestsDropsTheOldestThreeAtATime) {
  VideoCaptureControl(&fc, &in, TRANSPORT_CAPTURE_START);
  for (int i = 0; i < 7; ++i) InputFrame();  // 8 buffers: 6 ready, one live, one scheduled
  EXPECT_EQ(in.Dropped, 0u);
  InputFrame();
  EXPECT_EQ(in.Dropped, 3u);
  EXPECT_EQ(in.State, FIFO_STATE_RUNNING);
  const VideoFrameRecord r = Harvest();
  // In a present the same field carries the display count.
  EXPECT_EQ(r.count, 3u);  // the dropped total comes with each harvest
}

TEST_F(Fifos, HarvestedFramesAreHeldUntilComposted) {
  VideoCaptureControl(&fc, &in, TRANSPORT_CAPTURE_START);
  InputFrame();
  // Two frames are needed, as the first buffer is handed out only at the second.
  InputFrame();
  const VideoFrameRecord r = Harvest(FRAME_OP_CAPTURE_HARVEST_FLAG);
  ASSERT_NE(r.buffer_id, 0xFFFFFFFFu);
  EXPECT_FALSE(CompostCaptureBuffer(&in, r.buffer_id + 100));
  EXPECT_TRUE(CompostCaptureBuffer(&in, r.buffer_id));
  // The hold ends with the first compost, so a second one for the same id is refused.
  EXPECT_FALSE(CompostCaptureBuffer(&in, r.buffer_id));
}

TEST_F(Fifos, FieldUpdateSchedulesEveryFieldFrameUpdateOnlyAtFrameStarts) {
  // Set before the start, which takes its update mode from the card.
  programmed.updateFormat = 0;
  VideoCaptureControl(&fc, &in, TRANSPORT_CAPTURE_START);
  EXPECT_EQ(in.UpdateMode, 0u);
  EXPECT_TRUE(programmed.inStream.empty());  // waits for a first field
  ResetHancInputFifo(&in);
  EXPECT_EQ(in.Hanc.Count, 4u);  // 8 buffer ids, one HANC buffer a frame
}

TEST_F(Fifos, HancOutputAlternatesTheSpareBuffersWhileNothingIsQueued) {
  std::vector<ULONG> ids;
  // A lambda used as a plain function pointer cannot capture, so it reaches the local list through
  // a static pointer, valid only while this test runs.
  static std::vector<ULONG>* sink;
  sink = &ids;
  card.ops.SetVideoOutputHANCControl = [](PTARN_CARD, ULONG, ULONG, ULONG id) -> ULONG {
    sink->push_back(id);
    return 1;
  };
  fc.currentOutputMode = 0;
  for (int i = 0; i < 4; ++i) HancOutputFieldStep(&fc, &out);
  EXPECT_EQ(ids, (std::vector<ULONG>{250, 251, 250, 251}));
  // A queued buffer goes on at the next output field of its frame.
  HancOutputFifoControl(&out, 2);
  const ULONG h = GetHancOutputBuffer(&out);
  ASSERT_NE(h, 0xFFFFFFFFu);
  EXPECT_TRUE(PutHancOutputBuffer(&out, h));
  // The buffer is already queued, so a second put is refused.
  EXPECT_FALSE(PutHancOutputBuffer(&out, h));
  ProcessHancOutputBuffer(&fc, &out);
  EXPECT_EQ(ids.back(), h);
  // Read while h is on air, so the rise by one below is h coming back.
  const ULONG freeBefore = out.Hanc.FreeCount;
  HancOutputFieldStep(&fc, &out);
  HancOutputFieldStep(&fc, &out);
  EXPECT_EQ(out.Hanc.FreeCount, freeBefore + 1);  // back once two fields have passed
}

TEST_F(Fifos, HancInputReusesTheOldestFilledBufferWhenNoneIsFree) {
  HancInputFifoControl(&fc, &in, 0x100);
  // Nothing is taken during these twelve steps, so the fifo runs out of free buffers and has to
  // reuse filled ones.
  for (int i = 0; i < 12; ++i) ProcessHancInputFifo(&fc, &in, ULONG(i));
  EXPECT_GT(in.Hanc.Dropped, 0u);
  ULONG info = 0;
  const ULONG first = TakeFilledHancBuffer(&in, &info);
  EXPECT_NE(first, 0xFFFFFFFFu);
  // All ones marks an empty list; the loop drains what is left so that the last check can expect
  // none.
  while (TakeFilledHancBuffer(&in, &info) != 0xFFFFFFFFu) {
  }
  EXPECT_FALSE(HancInputHasFilled(&in));
}

TEST_F(Fifos, VideoEngineRefusesToRelinkAnOutputOfARunningCapture) {
  VideoEngineRecord link{2, 0, ENGINE_CAPTURE, 1, 0};
  ASSERT_EQ(SetVideoEngineOnFifo(&fc, 2, &link, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(link.flags, 1u);
  EXPECT_EQ(in.PlaythroughLinked, 1u);
  ASSERT_EQ(VideoCaptureControl(&fc, &in, TRANSPORT_CAPTURE_START), STATUS_SUCCESS);
  VideoEngineRecord playback{0, 0, ENGINE_PLAYBACK, 0, 0};
  EXPECT_EQ(SetVideoEngineOnFifo(&fc, 0, &playback, FALSE), STATUS_INVALID_PARAMETER);
  // The link had moved the output from ENGINE_PLAYBACK to ENGINE_CAPTURE, and the refused call
  // must leave it there.
  EXPECT_EQ(out.Engine, ENGINE_CAPTURE);
  // No fifo in this fixture has channel 7.
  VideoEngineRecord bad{7, 0, ENGINE_PLAYBACK, 0, 0};
  EXPECT_EQ(SetVideoEngineOnFifo(&fc, 7, &bad, FALSE), STATUS_INVALID_PARAMETER);
}

}  // namespace
