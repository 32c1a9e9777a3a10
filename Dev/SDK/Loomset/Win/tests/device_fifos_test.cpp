// The device object's playback and capture FIFOs: transport commands, the
// playback buffers and their present flag words, flushes, and the capture
// harvest and compost.
#include <functional>
#include <string>

#include "device_fixture.h"

namespace loomset_test {
namespace {

using FifoTest = DeviceTest;

// Builds the driver's answer to a transport request, zero but for the command word. The device
// object judges success by that word and takes its trace text from it, so it is the one field the
// rows have to vary.
VideoTransportRecord TransportAnswer(uint32_t word) {
  VideoTransportRecord r{};
  r.command = word;
  return r;
}

// Builds the driver's answer to a frame request. The last three fields default to zero because
// each operation reads only some of them: an allocate finds its underrun count in count, a harvest
// takes count and frames, and a present takes unique_id.
VideoFrameRecord FrameAnswer(uint32_t buffer_id, uint32_t operation, uint32_t count = 0, uint32_t frames = 0,
                             uint32_t unique_id = 0) {
  VideoFrameRecord r{};
  r.buffer_id = buffer_id;
  r.operation = operation;
  r.count = count;
  r.frames = frames;
  r.unique_id = unique_id;
  return r;
}

// Each row's call is made four times: once with an accepted answer, whose request is then
// inspected, and three times with answers that must give -1.
TEST_F(FifoTest, TransportCommands) {
  struct Row {
    const char* name;
    std::function<int(CLoomset&)> call;
    uint32_t channel, command;
  };
  // The command words are sums of bits. A playback start is 1, a nonzero first argument adds 16
  // and a nonzero second adds 32, so start(2, 3) sends 1 + 16 + 32 = 49; the values 2 and 3
  // themselves do not reach the word. For a stop, whose base is 2, the first argument adds
  // 0x800000 and the second 0x400000. The capture commands go to channel 2, where step adds 0x1000
  // to 256.
  const Row rows[] = {
      {"video_playback_start", [](CLoomset& l) { return l.video_playback_start(0, 0); }, 0, 1},
      {"video_playback_start step", [](CLoomset& l) { return l.video_playback_start(1, 0); }, 0, 17},
      {"video_playback_start step loop", [](CLoomset& l) { return l.video_playback_start(2, 3); }, 0, 49},
      {"video_playback_stop", [](CLoomset& l) { return l.video_playback_stop(0, 0); }, 0, 2},
      {"video_playback_stop wait flush", [](CLoomset& l) { return l.video_playback_stop(1, 1); }, 0,
       0xC00002},
      {"video_playback_stop flush", [](CLoomset& l) { return l.video_playback_stop(0, 1); }, 0, 0x400002},
      {"video_playback_pause", [](CLoomset& l) { return l.video_playback_pause(1); }, 0, 64},
      {"video_playback_pause resume", [](CLoomset& l) { return l.video_playback_pause(0); }, 0, 128},
      {"video_capture_start", [](CLoomset& l) { return l.video_capture_start(0); }, 2, 256},
      {"video_capture_start step", [](CLoomset& l) { return l.video_capture_start(1); }, 2, 0x1100},
      {"video_capture_stop", [](CLoomset& l) { return l.video_capture_stop(); }, 2, 512},
  };
  Attach(9);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The failing calls of the row before are still in the log, and the count of one below holds
    // only if they are dropped first.
    rec().ClearRequests();
    // The answer's word is 0, not an echo of the command, and the call still succeeds: the result
    // rests on the sign of the answer, not on a match with what was sent.
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_TRANSPORT), Answer::With(TransportAnswer(0)));
    EXPECT_EQ(r.call(*device_), 0);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, uint32_t(IOCTL_CARD_VIDEO_TRANSPORT));
    EXPECT_EQ(sent[0].file, control_file_);
    EXPECT_EQ(sent[0].input_length, 32u);
    auto t = sent[0].As<VideoTransportRecord>();
    EXPECT_EQ(t.channel, r.channel);
    EXPECT_EQ(t.command, r.command);
    // A negative answer, a short answer and a refused request all fail.
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_TRANSPORT), Answer::With(TransportAnswer(0x80000001u)));
    // 0x80000001 has its top bit set, so it reads as a negative number even though bit 0 looks
    // like an accepted start. The 12 bytes of the next answer fall short of the 32-byte record.
    EXPECT_EQ(r.call(*device_), -1);
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_TRANSPORT), Answer::Bytes(12));
    EXPECT_EQ(r.call(*device_), -1);
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_TRANSPORT), Answer::Fail(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(r.call(*device_), -1);
  }
}

TEST_F(FifoTest, TransportAnswersAreTraced) {
  Attach(9);
  struct Row {
    std::function<int(CLoomset&)> call;
    uint32_t answer;
    const char* trace;
  };
  // The second and third rows make the same call and differ only in the answer, 128 or 0, so the
  // RESUME and UNKNOWN texts must come from the driver's word and not from the argument. An
  // unrecognized word changes the trace alone; the result stays 0.
  const Row rows[] = {
      {[](CLoomset& l) { return l.video_playback_pause(1); }, 64, "CLoomset::video_playback_pause - PAUSE\n"},
      {[](CLoomset& l) { return l.video_playback_pause(0); }, 128,
       "CLoomset::video_playback_pause - RESUME\n"},
      {[](CLoomset& l) { return l.video_playback_pause(0); }, 0,
       "CLoomset::video_playback_pause - UNKNOWN\n"},
      {[](CLoomset& l) { return l.video_capture_start(1); }, 0x1000,
       "CLoomset::video_capture_start - OK STEP\n"},
      {[](CLoomset& l) { return l.video_capture_start(0); }, 0, "CLoomset::video_capture_start - OK FREE\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.trace);
    // A capture for each row keeps a text traced by one row from satisfying the search of the
    // next.
    tarn::debug::Capture capture;
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_TRANSPORT), Answer::With(TransportAnswer(r.answer)));
    EXPECT_EQ(r.call(*device_), 0);
    EXPECT_NE(capture.Text().find(r.trace), std::string::npos) << capture.Text();
  }
}

// Present requests end in one record: the buffer, -1 for the unique id, the
// dissolve count above the flag word, and the frame count.
TEST_F(FifoTest, PresentFlagWords) {
  // The expected operation word is kept in two parts, because the dissolve count takes bits 16 to
  // 23 and would make the flags hard to read in one number.
  struct Row {
    const char* name;
    std::function<int(CLoomset&, unsigned*)> call;
    uint32_t dissolves, flags;
  };
  // In the flags, 0x2000000 stands for layer A and 0x1000000 for layer B, 0x40000000 for odd and 1
  // for keep; a keep of 5 still gives 1. Synchronizing adds 0x4000000 to a layer A present and
  // 0x8000000 to a layer B one, so present_A with synch_b and odd is 0x40000000 + 0x4000000 +
  // 0x2000000 = 0x46000000. present_detail passes its flags as given and adds no layer. Its count
  // is cut to eight bits: 0x1FF becomes 0xFF, where the ninth bit would have landed on the layer B
  // flag.
  const Row rows[] = {
      {"present keep odd", [](CLoomset& l, unsigned* u) { return l.video_playback_present(u, 4, 2, 1, 1); },
       128, 0x42000001},
      {"present", [](CLoomset& l, unsigned* u) { return l.video_playback_present(u, 4, 2, 0, 0); }, 128,
       0x2000000},
      {"present keep", [](CLoomset& l, unsigned* u) { return l.video_playback_present(u, 4, 2, 5, 0); }, 128,
       0x2000001},
      {"present_dissolve",
       [](CLoomset& l, unsigned* u) { return l.video_playback_present_dissolve(u, 4, 2, 64, 0, 1); }, 64,
       0x42000000},
      {"present_A", [](CLoomset& l, unsigned* u) { return l.video_playback_present_A(u, 4, 2, 32, 0, 1, 0); },
       32, 0x2000001},
      {"present_A synch_b",
       [](CLoomset& l, unsigned* u) { return l.video_playback_present_A(u, 4, 2, 32, 1, 0, 1); }, 32,
       0x46000000},
      {"present_B", [](CLoomset& l, unsigned* u) { return l.video_playback_present_B(u, 4, 2, 16, 0, 0, 0); },
       16, 0x1000000},
      {"present_B synch_a",
       [](CLoomset& l, unsigned* u) { return l.video_playback_present_B(u, 4, 2, 16, 1, 1, 1); }, 16,
       0x49000001},
      {"present_detail",
       [](CLoomset& l, unsigned* u) { return l.video_playback_present_detail(u, 4, 2, 200, 0x8000000); }, 200,
       0x8000000},
      {"present_detail dissolve kept out of the flags",
       [](CLoomset& l, unsigned* u) { return l.video_playback_present_detail(u, 4, 2, 0x1FF, 0); }, 0xFF, 0},
  };
  Attach(25);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rec().ClearRequests();
    // Bit 31 of the operation marks the request as accepted, and 4711 is the id the driver gives
    // this display request. The request itself carries 0xFFFFFFFF in that field, so the caller's
    // id can only come from the answer.
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_PRESENT_BUFFER),
               Answer::With(FrameAnswer(4, 0x80000000u, 0, 0, 4711)));
    unsigned unique = 0;
    EXPECT_EQ(r.call(*device_, &unique), 0);
    EXPECT_EQ(unique, 4711u);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, uint32_t(IOCTL_CARD_VIDEO_PRESENT_BUFFER));
    EXPECT_EQ(sent[0].input_length, 48u);
    auto f = sent[0].As<VideoFrameRecord>();
    EXPECT_EQ(f.channel, 0u);
    EXPECT_EQ(f.buffer_id, 4u);
    EXPECT_EQ(f.unique_id, 0xFFFFFFFFu);
    // For the first row this is 128 << 16 | 0x42000001 = 0x42800001.
    EXPECT_EQ(f.operation, r.dissolves << 16 | r.flags);
    EXPECT_EQ(f.count, 2u);
    // Without bit 31 back the display request was refused.
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_PRESENT_BUFFER), Answer::With(FrameAnswer(4, 0)));
    // A value other than the earlier 4711 shows that a refused present leaves the caller's id as
    // it was.
    unique = 5;
    EXPECT_EQ(r.call(*device_, &unique), -1);
    EXPECT_EQ(unique, 5u);
  }
}

TEST_F(FifoTest, PlaybackAllocate) {
  Attach(9);
  // A non-null start value makes the null checks below mean something: the call has to clear the
  // pointer itself, on failure as well as on success.
  void* address = reinterpret_cast<void*>(1);
  unsigned id = 0, underrun = 0;
  // Buffer id 0xFFFFFFFF means that no buffer was free. The call fails, but the answer is still a
  // whole record, so the id and the underrun count of 3 are handed to the caller all the same.
  rec().Once(Match::Control(IOCTL_CARD_VIDEO_GET_BUFFER), Answer::With(FrameAnswer(0xFFFFFFFFu, 0, 3)));
  EXPECT_EQ(device_->video_playback_allocate(&address, &id, &underrun), -1);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(underrun, 3u);
  rec().Once(Match::Control(IOCTL_CARD_VIDEO_GET_BUFFER), Answer::With(FrameAnswer(6, 0, 4)));
  EXPECT_EQ(device_->video_playback_allocate(&address, &id, &underrun), 0);
  EXPECT_EQ(address, nullptr) << "buffers are filled by DMA, never mapped";
  EXPECT_EQ(id, 6u);
  EXPECT_EQ(underrun, 4u);
  std::vector<Recorded> sent = Controls(IOCTL_CARD_VIDEO_GET_BUFFER);
  // The log was not cleared between the two calls, so the second entry is the request of the
  // successful one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].As<VideoFrameRecord>().channel, 0u);
  EXPECT_EQ(sent[1].As<VideoFrameRecord>().operation, 0u);
  // 32 bytes are less than the 48-byte frame record, so nothing in the answer can be used. The id
  // still held 6 from the call before and must go back to 0xFFFFFFFF, or a caller could take it
  // for a fresh buffer.
  rec().Once(Match::Control(IOCTL_CARD_VIDEO_GET_BUFFER), Answer::Bytes(32));
  EXPECT_EQ(device_->video_playback_allocate(&address, &id, &underrun), -1);
  EXPECT_EQ(id, 0xFFFFFFFFu);
}

// Releases, flushes and the compost succeed when the driver answers with
// their status bit.
TEST_F(FifoTest, ReleasesAndFlushes) {
  struct Row {
    const char* name;
    std::function<int(CLoomset&)> call;
    uint32_t channel, buffer_id, operation, success_bit;
  };
  // 0x10000000 asks for a release and 0x20000000 for a flush. The layer bits are those of a
  // present, so flushing both is 0x20000000 + 0x2000000 + 0x1000000 = 0x23000000. A release with
  // flush sends both request bits but is judged by the release bit alone. flush_display puts its
  // argument, 77, in the buffer id field and leaves unique_id at zero. The compost is a release on
  // channel 2 with 0x80 added, the bit a harvest also sends.
  const Row rows[] = {
      {"video_playback_release", [](CLoomset& l) { return l.video_playback_release(3); }, 0, 3, 0x10000000,
       0x10000000},
      {"video_playback_release_flush", [](CLoomset& l) { return l.video_playback_release_flush(3); }, 0, 3,
       0x30000000, 0x10000000},
      {"video_playback_flush_display", [](CLoomset& l) { return l.video_playback_flush_display(77); }, 0, 77,
       0x20000000, 0x20000000},
      {"video_playback_flush", [](CLoomset& l) { return l.video_playback_flush(); }, 0, 0, 0x23000000,
       0x20000000},
      {"video_playback_flush_A", [](CLoomset& l) { return l.video_playback_flush_A(); }, 0, 0, 0x22000000,
       0x20000000},
      {"video_playback_flush_B", [](CLoomset& l) { return l.video_playback_flush_B(); }, 0, 0, 0x21000000,
       0x20000000},
      {"video_capture_compost", [](CLoomset& l) { return l.video_capture_compost(8); }, 2, 8, 0x10000080,
       0x10000000},
  };
  Attach(9);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rec().ClearRequests();
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_RELEASE_BUFFER), Answer::With(FrameAnswer(0, r.success_bit)));
    EXPECT_EQ(r.call(*device_), 0);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, uint32_t(IOCTL_CARD_VIDEO_RELEASE_BUFFER));
    auto f = sent[0].As<VideoFrameRecord>();
    EXPECT_EQ(f.channel, r.channel);
    EXPECT_EQ(f.buffer_id, r.buffer_id);
    EXPECT_EQ(f.operation, r.operation);
    EXPECT_EQ(f.unique_id, 0u);
    // Another status bit is a refusal.
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_RELEASE_BUFFER),
               Answer::With(FrameAnswer(0, r.success_bit ^ 0x30000000u)));
    // The exclusive or swaps the two status bits, 0x10000000 for 0x20000000 and the reverse. Each
    // call therefore sees a valid bit that is not its own, which a test for any nonzero status
    // would wrongly accept.
    EXPECT_EQ(r.call(*device_), -1);
  }
}

TEST_F(FifoTest, CaptureHarvest) {
  Attach(9);
  struct Row {
    int flag;
    uint32_t operation;
    VideoFrameRecord answer;
    int result;
    unsigned id, count, frames;
  };
  // A nonzero flag adds 0x10 to the operation, giving 0x90 instead of 0x80. In the last row no
  // buffer is ready: the call fails, yet count and frames are still filled from the answer, here 0
  // and 3.
  const Row rows[] = {
      {0, 0x80, FrameAnswer(5, 0x80, 2, 11), 0, 5, 2, 11},
      {1, 0x90, FrameAnswer(6, 0x90, 1, 12), 0, 6, 1, 12},
      {0, 0x80, FrameAnswer(0xFFFFFFFFu, 0x80, 0, 3), -1, 0xFFFFFFFFu, 0, 3},
  };
  for (const Row& r : rows) {
    rec().ClearRequests();
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_GET_BUFFER), Answer::With(r.answer));
    void* address = reinterpret_cast<void*>(1);
    unsigned id = 0, count = 0, frames = 0;
    EXPECT_EQ(device_->video_capture_harvest(&address, &id, &count, &frames, r.flag), r.result);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(id, r.id);
    EXPECT_EQ(count, r.count);
    EXPECT_EQ(frames, r.frames);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].As<VideoFrameRecord>().channel, 2u);
    EXPECT_EQ(sent[0].As<VideoFrameRecord>().operation, r.operation);
  }
}

// A monitor card has no output: the marked playback operations fail without
// a request, while a release-and-flush and the layer flushes still go out.
// A card without input refuses the capture side likewise.
TEST_F(FifoTest, MarkedOperationsNeedTheirSide) {
  // output_side tells which half of the card the operation uses, and marked tells whether it
  // checks for that half before it sends anything.
  struct Row {
    const char* name;
    std::function<int(CLoomset&)> call;
    bool output_side;
    bool marked;
  };
  unsigned unique = 0;
  const Row rows[] = {
      {"video_playback_start", [](CLoomset& l) { return l.video_playback_start(0, 0); }, true, true},
      {"video_playback_stop", [](CLoomset& l) { return l.video_playback_stop(0, 0); }, true, true},
      {"video_playback_pause", [](CLoomset& l) { return l.video_playback_pause(1); }, true, true},
      {"video_playback_release", [](CLoomset& l) { return l.video_playback_release(1); }, true, true},
      {"video_playback_flush", [](CLoomset& l) { return l.video_playback_flush(); }, true, true},
      {"video_playback_flush_display", [](CLoomset& l) { return l.video_playback_flush_display(1); }, true,
       true},
      {"video_playback_present", [&](CLoomset& l) { return l.video_playback_present(&unique, 1, 1, 0, 0); },
       true, true},
      {"video_playback_release_flush", [](CLoomset& l) { return l.video_playback_release_flush(1); }, true,
       false},
      {"video_playback_flush_A", [](CLoomset& l) { return l.video_playback_flush_A(); }, true, false},
      {"video_playback_flush_B", [](CLoomset& l) { return l.video_playback_flush_B(); }, true, false},
      {"video_capture_start", [](CLoomset& l) { return l.video_capture_start(0); }, false, true},
      {"video_capture_stop", [](CLoomset& l) { return l.video_capture_stop(); }, false, true},
      {"video_capture_compost", [](CLoomset& l) { return l.video_capture_compost(1); }, false, true},
  };
  // Type 30 refuses the marked rows of both sides; type 23 refuses only the capture rows and sends
  // the playback ones.
  for (uint32_t type : {30u, 23u}) {
    // The recorder is reset before Attach and not after it, since Attach scripts the card's
    // property records and reads the open requests from the log.
    rec().Reset();
    Attach(type);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " on card type " + std::to_string(type));
      // Neither card type takes the capture rows, so only the playback rows depend on the type.
      bool lacks = r.output_side ? type == 30 : true;
      rec().ClearRequests();
      int result = r.call(*device_);
      if (lacks && r.marked) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(Controls().empty());
      } else {
        // Only the sending is checked. No answer is scripted for these requests, so their result
        // says nothing about the side check.
        EXPECT_EQ(Controls().size(), 1u);
      }
    }
    // The same device object is attached again as the next card type, so it has to let go of this
    // one first.
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

// Nothing is attached here, so there is no handle to send on. That stops the layer flush too,
// although it goes out on an attached card without an output.
TEST_F(FifoTest, DetachedFifoOperationsFail) {
  tarn::debug::Capture capture;
  unsigned unique = 0;
  EXPECT_EQ(device_->video_playback_start(0, 0), -1);
  EXPECT_EQ(device_->video_playback_flush_A(), -1);
  EXPECT_EQ(device_->video_playback_present(&unique, 1, 1, 0, 0), -1);
  EXPECT_EQ(device_->video_capture_stop(), -1);
  EXPECT_NE(capture.Text().find("CLoomset::video_playback_start - FAILED: invalid handle\n"),
            std::string::npos);
  // The log is read without a kind, so this rules out an attempt to open the card as well as a
  // control request.
  EXPECT_TRUE(rec().Requests().empty());
}

}  // namespace
}  // namespace loomset_test
