// Asynchronous sync waits through the core library on the bridge-chip card:
// the caller's 16-byte request is answered with the field count of the field
// or frame it waited for, and its overlapped record completes as any other.
#include <vector>

#include "Loomset3.h"
#include "stack_fixture.h"

namespace {

class AsyncSyncWait : public stack::BootedBench {
 protected:
  AsyncSyncWait() : BootedBench("card bridge 0x210 sdia=486i59.94\n") {}
};

TEST_F(AsyncSyncWait, FieldAndFrameWaitsAnswerTheirFieldCounts) {
  CLoomset4* d = LoomsetFactory4();
  ASSERT_EQ(d->device_attach(1, 0), 0);
  VARIANT source{};
  source.vt = VT_UI4;
  source.ulVal = 202;  // the input follows SDI A
  d->SetCardProperty(43, &source);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    unsigned kind;
    unsigned channel;
    unsigned step;  // fields between a wait's answer and the next one's
  };
  for (const Case& c : {Case{0, VIDEO_CHANNEL_INPUT_A, 1}, Case{1, VIDEO_CHANNEL_INPUT_A, 2},
                        Case{1, VIDEO_CHANNEL_OUTPUT_A, 2}}) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " channel " << c.channel);
    std::vector<unsigned> counts;
    for (int i = 0; i < 4; ++i) {
      VideoSyncWaitInfo info{c.kind, c.channel, 0xFFFFFFFFu, 0};
      ASSERT_EQ(tarn_wait_video_sync_async(d, &ov, &info), 0);
      ASSERT_EQ(WaitForSingleObject(ov.hEvent, 2000), WAIT_OBJECT_0);
      DWORD bytes = 0;
      ASSERT_TRUE(GetOverlappedResult(nullptr, &ov, &bytes, FALSE));
      EXPECT_EQ(bytes, sizeof info);
      if (c.kind == 1) {
        EXPECT_EQ(info.field_count % 2, 0u) << info.field_count;
      }
      counts.push_back(info.field_count);
    }
    // One field or frame apart on a quiet machine; a busy one may let a wait
    // miss one, never answer an earlier count.
    for (size_t i = 1; i < counts.size(); ++i) {
      EXPECT_GT(counts[i], counts[i - 1]) << i;
      EXPECT_EQ((counts[i] - counts[i - 1]) % c.step, 0u) << i;
    }
  }
  // A channel the card has no fifo for is refused at once.
  VideoSyncWaitInfo bad{0, 5, 0xFFFFFFFFu, 0};
  EXPECT_EQ(tarn_wait_video_sync_async(d, &ov, &bad), -1);
  CloseHandle(ov.hEvent);
  d->device_detach();
  LoomsetDestroy(d);
}

}  // namespace
