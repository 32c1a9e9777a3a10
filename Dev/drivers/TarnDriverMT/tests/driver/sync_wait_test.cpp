// Video-sync waits: field waits complete at every field, frame waits only at
// frame boundaries (even counts), also when the DPC serves one late; a wait ends when its handle closes; cancels racing the
// completion on two DPC threads complete every request exactly once.
#include <algorithm>
#include <random>
#include <thread>

#include "driver_fixture.h"
#include "testing/held_dpcs.h"

namespace drvtest {
namespace {

class SyncWait : public DriverTest {
 protected:
  explicit SyncWait(int processors = 1) : DriverTest(processors) {}

  // The first input takes a 1080i signal and reports its fields, as a
  // capture set-up would have it.
  void SetUp() override {
    DriverTest::SetUp();
    card_->SetInputSignal(tarnhw::BridgeInput::SdiA, {.mode = 9});
    PTARN_CARD card = Ext()->Card;
    card->ops.SetVideoInputSource(card, VIDEO_SOURCE_SDI_A, 2);
    card->ops.EnableVideoInputInterrupts(card);
    tarn::kernel::WaitIdle();
  }

  struct Pending {
    OVERLAPPED ov{};
    VideoSyncWaitRecord record{};
    VideoSyncWaitRecord answer{};
  };

  void Issue(HANDLE h, Pending* p, uint16_t kind, uint32_t channel = 0) {
    p->ov = {};
    p->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p->record = {};
    p->record.kind = kind;
    p->record.channel = channel;
    p->record.wanted_count = 0xFFFFFFFF;
    DeviceIoControl(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &p->record, sizeof p->record, &p->answer, sizeof p->answer,
                    nullptr, &p->ov);
  }
  static bool Done(Pending* p) { return WaitForSingleObject(p->ov.hEvent, 0) == WAIT_OBJECT_0; }
  static NTSTATUS Status(Pending* p) {
    WaitForSingleObject(p->ov.hEvent, INFINITE);
    for (int i = 0; i < 100000 && __atomic_load_n(&p->ov.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING; ++i)
      Sleep(0);
    CloseHandle(p->ov.hEvent);
    p->ov.hEvent = nullptr;
    return NTSTATUS(p->ov.Internal);
  }
  // Steps the clock a millisecond at a time until the request completes.
  bool StepUntilDone(Pending* p, int limitMs = 200) {
    for (int i = 0; i < limitMs && !Done(p); ++i) Step(1'000'000);
    return Done(p);
  }
};

TEST_F(SyncWait, FieldWaitsEveryFieldFrameWaitsAtEvenCounts) {
  HANDLE h = Open(true);
  struct Case {
    uint16_t kind;
    uint32_t channel;
  } cases[] = {{SYNC_WAIT_OUTPUT_FIELD, 0},
               {SYNC_WAIT_OUTPUT_FRAME, 0},
               {SYNC_WAIT_INPUT_FIELD, 2},
               {SYNC_WAIT_INPUT_FRAME, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<uint32_t> counts;
    for (int i = 0; i < 6; ++i) {
      Pending p;
      Issue(h, &p, c.kind, c.channel);
      ASSERT_TRUE(StepUntilDone(&p));
      ASSERT_EQ(Status(&p), STATUS_SUCCESS);
      EXPECT_EQ(p.ov.InternalHigh, sizeof(VideoSyncWaitRecord));
      counts.push_back(p.answer.field_count);
    }
    // Frame waits end only at frame boundaries (even counts); field waits at
    // the next interrupt of the channel (the input reports every field).
    const bool frame = c.kind == SYNC_WAIT_OUTPUT_FRAME || c.kind == SYNC_WAIT_INPUT_FRAME;
    for (size_t i = 1; i < counts.size(); ++i) {
      EXPECT_GT(counts[i], counts[i - 1]);
      if (frame) {
        EXPECT_EQ(counts[i] % 2, 0u) << counts[i];
      }
      if (c.kind == SYNC_WAIT_INPUT_FIELD) {
        EXPECT_EQ(counts[i], counts[i - 1] + 1);
      }
    }
    if (c.kind == SYNC_WAIT_INPUT_FIELD) {
      EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [](uint32_t n) { return n % 2; }));
    }
  }
  CloseHandle(h);
}

TEST_F(SyncWait, AnswerAtOnceWhenTheCountIsReachedAndBadKinds) {
  HANDLE h = Open();
  Step(100'000'000);
  VideoSyncWaitRecord r{};
  r.kind = SYNC_WAIT_OUTPUT_FIELD | SYNC_WAIT_AT_ONCE_IF_REACHED;
  r.wanted_count = 1;
  DWORD n = 0;
  ASSERT_TRUE(Control(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &r, sizeof r, &r, sizeof r, &n));
  EXPECT_EQ(r.field_count, ReadFieldCount(Ext(), 0));
  EXPECT_GE(r.field_count, 1u);
  struct Bad {
    uint16_t kind;
    uint32_t channel;
    DWORD error;
  } bad[] = {{SYNC_WAIT_INPUT_FIELD, 1, ERROR_NO_SYSTEM_RESOURCES},
             {SYNC_WAIT_INPUT_FRAME, 4, ERROR_NO_SYSTEM_RESOURCES},
             {7, 0, ERROR_NO_SYSTEM_RESOURCES}};
  for (const Bad& b : bad) {
    VideoSyncWaitRecord w{};
    w.kind = b.kind;
    w.channel = b.channel;
    DWORD error = 0;
    EXPECT_FALSE(Control(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &w, sizeof w, &w, sizeof w, &n, &error));
    EXPECT_EQ(error, b.error) << b.kind << "/" << b.channel;
  }
  CloseHandle(h);
}

// The device library's asynchronous wait gives the driver the 48-byte record
// and room for its first 16 bytes only: the wait completes into those, field
// count at +12, and nothing past them; room short of the field count is refused.
TEST_F(SyncWait, AWaitAnswersIntoTheRoomItWasGiven) {
  HANDLE h = Open(true);
  struct Answer16 {
    uint32_t words[3];
    uint32_t field_count;
    uint32_t guard;
  };
  for (uint16_t kind : {uint16_t(SYNC_WAIT_INPUT_FRAME), uint16_t(SYNC_WAIT_OUTPUT_FIELD)}) {
    SCOPED_TRACE(kind);
    VideoSyncWaitRecord record{};
    record.kind = kind;
    record.channel = 2;
    record.wanted_count = 0xFFFFFFFF;
    Answer16 answer{};
    answer.guard = 0xA5A5A5A5u;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DeviceIoControl(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &record, sizeof record, &answer, 16, nullptr, &ov);
    for (int i = 0; i < 200 && WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0; ++i) Step(1'000'000);
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(answer.field_count, ReadFieldCount(Ext(), kind == SYNC_WAIT_INPUT_FRAME ? 2 : 0));
    EXPECT_GT(answer.field_count, 0u);
    EXPECT_EQ(answer.guard, 0xA5A5A5A5u);
    CloseHandle(ov.hEvent);
  }
  VideoSyncWaitRecord r{};
  r.kind = SYNC_WAIT_OUTPUT_FIELD | SYNC_WAIT_AT_ONCE_IF_REACHED;
  DWORD n = 0, error = 0;
  EXPECT_FALSE(Control(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &r, sizeof r, &r, 12, &n, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

// A frame wait pended on a handle ends as cancelled when the handle closes
// (and cancelling one of two leaves the other to the next frame).
TEST_F(SyncWait, CloseAndCancelEndPendedWaits) {
  HANDLE a = Open(true), b = Open(true);
  Pending pa, pb;
  Issue(a, &pa, SYNC_WAIT_OUTPUT_FRAME);
  Issue(b, &pb, SYNC_WAIT_OUTPUT_FRAME);
  tarn::kernel::WaitIdle();
  EXPECT_FALSE(Done(&pa));
  CloseHandle(a);
  tarn::kernel::WaitIdle();
  EXPECT_EQ(Status(&pa), STATUS_CANCELLED);
  EXPECT_EQ(pa.ov.InternalHigh, 0u);
  EXPECT_FALSE(Done(&pb));
  ASSERT_TRUE(StepUntilDone(&pb));
  EXPECT_EQ(Status(&pb), STATUS_SUCCESS);
  CloseHandle(b);
}

// Another driver's DPC keeps the processor from the card's DPC while the
// card's interrupts go on, as a loaded host may; the card's DPC then serves
// the held fields at once, at the count of the last. A frame wait pended
// before ends at that DPC when a frame boundary was among the held fields,
// even though the count it reads is odd; with no boundary among them it
// stays for the next one.
TEST_F(SyncWait, ADpcHeldBackEndsFrameWaitsAtTheBoundaryItServesLate) {
  HANDLE h = Open(true);
  struct Case {
    const char* name;
    uint16_t kind;
    uint32_t channel;
    bool boundary;  // held from an odd count over two fields, else from an even one over one
  } cases[] = {
      {"output, held across a frame boundary", SYNC_WAIT_OUTPUT_FRAME, 0, true},
      {"input, held across a frame boundary", SYNC_WAIT_INPUT_FRAME, 2, true},
      {"output, held over a second field", SYNC_WAIT_OUTPUT_FRAME, 0, false},
      {"input, held over a second field", SYNC_WAIT_INPUT_FRAME, 2, false},
  };
  // The clock moves to the channel's next field; its interrupt is taken (the
  // DPC may wait).
  auto nextField = [&](uint32_t channel) {
    const ULONG before = ReadFieldCount(Ext(), channel);
    for (int i = 0; i < 100 && ReadFieldCount(Ext(), channel) == before; ++i) {
      tarn::clock::Advance(1'000'000);
      EXPECT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
    }
    return ReadFieldCount(Ext(), channel);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG start = c.boundary ? 1u : 0u;
    for (int i = 0; i < 4 || (ReadFieldCount(Ext(), c.channel) & 1) != start; ++i) {
      nextField(c.channel);
      tarn::kernel::WaitIdle();
    }
    Pending p;
    Issue(h, &p, c.kind, c.channel);
    tarn::kernel::WaitIdle();
    ASSERT_FALSE(Done(&p));
    testing_support::HeldDpcs held(1);
    ULONG count = 0;
    for (int i = 0; i < (c.boundary ? 2 : 1); ++i) count = nextField(c.channel);
    ASSERT_EQ(count & 1, 1u) << "the held fields end on a second field";
    held.Release();
    tarn::kernel::WaitIdle();
    if (c.boundary) {
      EXPECT_TRUE(Done(&p)) << "the frame boundary the DPC served late ended no frame wait";
    } else {
      EXPECT_FALSE(Done(&p)) << "a frame wait ended at a second field";
    }
    ASSERT_TRUE(StepUntilDone(&p));
    EXPECT_EQ(Status(&p), STATUS_SUCCESS);
    EXPECT_EQ(p.answer.field_count, c.boundary ? count : count + 1);
  }
  CloseHandle(h);
}

class SyncWaitRace : public SyncWait {
 protected:
  SyncWaitRace() : SyncWait(2) {}
};

// Two DPC threads: waits completed by field interrupts while other threads
// cancel them. Every request completes once (a second completion would be a
// kernel check), cancelled or with a count.
TEST_F(SyncWaitRace, CancelRacingCompletionCompletesEachOnce) {
  HANDLE h = Open(true);
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop.load()) {
      tarn::clock::Advance(250'000);
      std::this_thread::yield();
    }
  });
  std::mt19937 random(7);
  int cancelled = 0, completed = 0;
  for (int i = 0; i < kRounds; ++i) {
    Pending p;
    Issue(h, &p, (i & 1) ? SYNC_WAIT_OUTPUT_FRAME : SYNC_WAIT_OUTPUT_FIELD);
    for (unsigned spin = random() % 200; spin; --spin) std::this_thread::yield();
    CancelIo(h);
    NTSTATUS s = Status(&p);
    if (s == STATUS_CANCELLED) {
      ++cancelled;
      EXPECT_EQ(p.ov.InternalHigh, 0u);
    } else {
      ASSERT_EQ(s, STATUS_SUCCESS);
      ++completed;
      EXPECT_EQ(p.ov.InternalHigh, sizeof(VideoSyncWaitRecord));
    }
  }
  stop = true;
  clock.join();
  EXPECT_EQ(cancelled + completed, kRounds);
  RecordProperty("cancelled", cancelled);
  CloseHandle(h);
}

}  // namespace
}  // namespace drvtest
