// The virtual cards as card-facing components use them: enumeration and
// lists by card type, property store, transfer loops under a stepped clock,
// asynchronous sync waits, audio, HANC, the RS-422 far end, and faults that
// reach the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Loomset3Slots.h"
#include "VirtualCard.h"
#include "tarn/clock.h"
#include "tarn/overlapped.h"

namespace {

using tarn::VirtualCardBench;
using tarn::VirtualCardConfig;
using tarn::VirtualCardFault;

// Hands the object back through LoomsetDestroy instead of delete, so what the factory made also
// ends in the library. It does not detach; the tests call device_detach themselves before the
// pointer goes.
struct DeviceDeleter {
  void operator()(CLoomset4* d) const { LoomsetDestroy(d); }
};
using Device = std::unique_ptr<CLoomset4, DeviceDeleter>;

// Zeroes the whole VARIANT before setting tag and value. The tag counts: SetCardProperty goes by
// vt and refuses a value with the wrong one, as the property test shows with VT_BSTR.
VARIANT U4(uint32_t v) {
  VARIANT var{};
  var.vt = VT_UI4;
  var.ulVal = v;
  return var;
}

// Reads up to eight bytes with the lowest first, the counterpart of writing a uint64_t index at
// the start of a frame. Bytes {5, 1} give 5 + 256 = 261. A shorter vector fills only the low bytes
// and an empty one gives 0, which looks the same as frame 0, so check the number of frames
// separately.
uint64_t FrameIndexOf(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8 && i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

// One SD card with its input carrying 576i, and a device object attached to
// it through the core library's factory.
class AttachedCard : public ::testing::Test {
 protected:
  // The card is added before the factory is installed, and the factory is installed before
  // LoomsetFactory4 runs, so the device object comes from this bench. The three capture and three
  // playback buffers are figures the buffer tests count on. If an ASSERT fails here, gtest skips
  // the test body but still runs TearDown.
  void SetUp() override {
    VirtualCardConfig config;
    config.card_type = 25;
    config.capture_buffers = 3;
    config.playback_buffers = 3;
    config.input_mode[0] = VID_FMT_576I_5000;
    bench_.AddCard(config);
    install_ = bench_.Install();
    device_.reset(LoomsetFactory4());
    ASSERT_NE(device_, nullptr);
    int count = 0;
    ASSERT_EQ(device_->device_enumerate(&count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(device_->device_attach(1, 0), 0);
    // This is the fixture's only SetCardProperty call. SlotTablesForwardToTheObject expects
    // exactly this one and its own in the call log, so another property set here would break its
    // count.
    VARIANT id = U4(CLIENT_IDENTIFY_VALUE);
    EXPECT_EQ(device_->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &id), 0);
  }
  // Waiters are released before the detach, and the device is destroyed last, while install_ and
  // bench_ still exist. The null check covers a SetUp that stopped before the factory returned an
  // object. The result of the detach is ignored because a test may already have detached.
  void TearDown() override {
    bench_.ReleaseWaiters();
    if (device_) device_->device_detach();
    device_.reset();
  }
  // set_video_engine takes the engine by pointer and writes back what the card granted; a refused
  // engine comes back as INVALID, so both the result and the value are checked. A failed ASSERT
  // leaves only this helper, and the calling test carries on.
  void SetEngine(unsigned engine) {
    unsigned e = engine;
    ASSERT_EQ(device_->set_video_engine(&e), 0);
    ASSERT_EQ(e, engine);
  }

  // Members are destroyed in reverse order: device, factory installation, then bench. Keep the
  // bench first so that it outlives whatever was made from it.
  VirtualCardBench bench_;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> install_;
  Device device_;
};

// Cards are added in table order and numbered from 1, so card n is kCards[n - 1]. Each one is
// enumerated, attached, tried for capture and detached again before the next is attached.
TEST(VirtualCardBench, EnumeratesCardsWithTheirListsAndGroups) {
  VirtualCardBench bench;
  const struct {
    unsigned type;
    int modes, formats, updates, first_update;
    bool capture;
    int hd_subtype;
  } kCards[] = {
      {25, 27, 8, 1, UPD_FMT_FRAME, true, 0},
      {7, 26, 8, 2, UPD_FMT_FIELD, true, 3},
      {23, 2, 9, 1, UPD_FMT_FRAME, false, 0},  // no video input
      {31, 27, 8, 1, UPD_FMT_FRAME, false, 0}, // neither capture nor output
      {16, 17, 4, 2, UPD_FMT_FIELD, true, 0},
  };
  for (const auto& c : kCards) {
    VirtualCardConfig config;
    config.card_type = c.type;
    // Every card is given subtype 3, yet only type 7 is expected to report it and the others
    // report 0. That shows the card type decides whether the subtype is visible.
    config.hd_subtype = 3;
    bench.AddCard(config);
  }
  EXPECT_FALSE(bench.AddCard(25)) << "a sixth card does not fit";
  Device device(bench.NewDevice());
  EXPECT_EQ(device->has_video_cardtype(1), static_cast<int>(CARD_TYPE_NONE)) << "not enumerated yet";
  int count = 0;
  ASSERT_EQ(device->device_enumerate(&count), 0);
  ASSERT_EQ(count, 5);
  for (int n = 1; n <= 5; ++n) {
    const auto& c = kCards[n - 1];
    SCOPED_TRACE("card type " + std::to_string(c.type));
    EXPECT_EQ(device->has_video_cardtype(n), static_cast<int>(c.type));
    EXPECT_EQ(device->count_video_mode(n), c.modes);
    EXPECT_EQ(device->count_memory_format(n), c.formats);
    // List entries are numbered from 1, with the entry number before the card number. One past the
    // count must give the end marker: card 1 has 8 formats, so entry 9 is MEM_FMT_NONE.
    EXPECT_EQ(device->enum_memory_format(c.formats + 1, n), static_cast<int>(MEM_FMT_NONE));
    EXPECT_EQ(device->enum_video_mode(c.modes + 1, n), static_cast<int>(VID_INVALID));
    EXPECT_EQ(device->count_update_method(n), c.updates);
    EXPECT_EQ(device->enum_update_method(1, n), c.first_update);
    EXPECT_EQ(device->GetHDCardType(n), c.hd_subtype);
    ASSERT_EQ(device->device_attach(n, 0), 0);
    // The variable is both request and answer. A card without capture fails the call and leaves
    // INVALID here, which is checked further down.
    unsigned engine = CAPTURE;
    EXPECT_EQ(device->set_video_engine(&engine) == 0, c.capture);
    unsigned fc = 0;
    if (!c.capture) {
      // Nothing steps the clock in this test, so a card without capture has to refuse the wait at
      // once.
      EXPECT_EQ(device->wait_input_video_synch(UPD_FMT_FRAME, &fc), -1);
    }
    if (!c.capture) {
      EXPECT_EQ(engine, static_cast<unsigned>(INVALID));
    }
    EXPECT_EQ(device->device_detach(), 0);
  }
  EXPECT_EQ(device->has_video_cardtype(7), static_cast<int>(CARD_TYPE_NONE));
  {
    // Attach reads the attached card's records even without an enumeration.
    Device fresh(bench.NewDevice());
    ASSERT_EQ(fresh->device_attach(3, 0), 0);
    EXPECT_EQ(fresh->has_video_cardtype(3), static_cast<int>(kCards[2].type));
    // Card number 0 stands for the attached card, here card 3. Attaching read that card's records
    // only, so card 2 is still unknown to this object.
    EXPECT_EQ(fresh->has_video_cardtype(0), static_cast<int>(kCards[2].type));
    EXPECT_EQ(fresh->has_video_cardtype(2), static_cast<int>(CARD_TYPE_NONE)) << "not read";
    EXPECT_EQ(fresh->device_detach(), 0);
  }
  // A card number outside 1 to 5 gives -2, apart from the -1 used for other refusals. The loop
  // detached its last card, so the detach that follows has nothing to release.
  EXPECT_EQ(device->device_attach(0, 0), -2);
  EXPECT_EQ(device->device_attach(6, 0), -2);
  EXPECT_EQ(device->device_detach(), -1) << "nothing attached";
}

// The object is never attached, although the bench holds a card, so each refusal comes from the
// missing attachment and not from missing hardware.
TEST(VirtualCardBench, DetachedObjectRefusesCardOperations) {
  VirtualCardBench bench;
  bench.AddCard(25);
  Device device(bench.NewDevice());
  unsigned v = 0, id = 0, under = 0;
  void* address = nullptr;
  uint8_t bytes[16] = {};
  VARIANT var = U4(1);
  EXPECT_EQ(device->wait_output_video_synch(UPD_FMT_FRAME, &v), -1);
  EXPECT_EQ(device->get_video_output_format(&v), -1);
  EXPECT_EQ(device->video_playback_allocate(&address, &id, &under), -1);
  // id started as 0, so this shows that the failed allocate wrote the no-buffer value itself.
  // Callers can tell it from a real buffer number.
  EXPECT_EQ(id, 0xFFFFFFFFu);
  // Without an OVERLAPPED the result is a byte count, so a transfer that cannot run reports 0.
  // With a caller's record the same situation gives -1, as the next test shows.
  EXPECT_EQ(device->system_buffer_write_ex(bytes, sizeof bytes, nullptr, 1, 0), 0) << "no bytes moved";
  EXPECT_EQ(device->SetCardProperty(VIDEO_OUTPUT_FORMAT, &var), -1);
  // Fixed answers that need no card.
  EXPECT_EQ(device->device_attach_audio(), 0);
  EXPECT_EQ(device->device_detach_audio_in(), -1);
  EXPECT_EQ(device->device_detach_audio_out(), -1);
  EXPECT_EQ(device->audio_playback_start(0), 0);
  EXPECT_EQ(device->render_buffer_map(&address, 0), -1);
}

TEST(VirtualCardBench, DetachedTransferWithCallerRecordFails) {
  // The caller would wait on its own event, which no card will ever set.
  VirtualCardBench bench;
  bench.AddCard(25);
  Device device(bench.NewDevice());
  // A manual-reset event that starts unsignalled. Polling it with a zero timeout neither blocks
  // nor changes it, so both cases can share it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  uint8_t bytes[64] = {};
  struct Case {
    const char* name;
    // One signature fits both directions, which lets the table hold either transfer as a member
    // pointer.
    int (CLoomset::*transfer)(void*, unsigned, OVERLAPPED*, unsigned, unsigned);
  };
  const Case cases[] = {
      {"system_buffer_write_ex", &CLoomset::system_buffer_write_ex},
      {"system_buffer_read_ex", &CLoomset::system_buffer_read_ex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVERLAPPED ov{};
    ov.hEvent = event;
    // The outer parentheses are needed because a call binds tighter than ->*. The -1 must come
    // with the event still unsignalled: the caller learns of the failure from the result and must
    // not start waiting.
    EXPECT_EQ((device.get()->*c.transfer)(bytes, sizeof bytes, &ov, 1, 0), -1);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing to collect";
    EXPECT_EQ((device.get()->*c.transfer)(bytes, sizeof bytes, nullptr, 1, 0), 0)
        << "no record: no bytes moved";
  }
  CloseHandle(event);
}

TEST_F(AttachedCard, PropertiesArePerChannelAndTyped) {
  VARIANT mode = U4(VID_FMT_1080I_5000);
  ASSERT_EQ(device_->SetCardProperty(VIDEO_OUTPUT_FORMAT, &mode), 0);
  // VIDEO_OUTPUT_CHANNEL selects the channel that later sets and queries address. The first format
  // therefore went to channel 0 and the next goes to channel 1; neither may overwrite the other.
  VARIANT channel_b = U4(1);
  ASSERT_EQ(device_->SetCardProperty(VIDEO_OUTPUT_CHANNEL, &channel_b), 0);
  VARIANT other = U4(VID_FMT_720P_5000);
  ASSERT_EQ(device_->SetCardProperty(VIDEO_OUTPUT_FORMAT, &other), 0);
  tarn::VirtualCard card = bench_.Card(1);
  EXPECT_EQ(card.Property(VIDEO_OUTPUT_FORMAT, 0), VID_FMT_1080I_5000);
  EXPECT_EQ(card.Property(VIDEO_OUTPUT_FORMAT, 1), VID_FMT_720P_5000);
  EXPECT_TRUE(card.HasProperty(CLIENT_IDENTIFY_PROPERTY, 0));

  VARIANT out{};
  ASSERT_EQ(device_->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &out), 0);
  EXPECT_EQ(out.vt, VT_UI4);
  EXPECT_EQ(out.ulVal, static_cast<ULONG>(VID_FMT_720P_5000));
  // Nothing in this test stored this value. It is the 576i mode the fixture put on the input, and
  // setting the property is refused below.
  ASSERT_EQ(device_->QueryCardProperty(VIDEO_INPUT_FORMAT, &out), 0);
  EXPECT_EQ(out.ulVal, static_cast<ULONG>(VID_FMT_576I_5000));

  VARIANT start{};
  start.vt = VT_UI8;
  // The value needs all 64 bits: bit 63 is set as well as 0x10. Keeping only the low 32 bits would
  // return 0x10, and the query must also change the reused VARIANT's tag from VT_UI4 to VT_UI8.
  start.ullVal = 0x8000000000000010ull;
  ASSERT_EQ(device_->SetCardProperty(CARD_PROPERTY_START_FIELD, &start), 0);
  ASSERT_EQ(device_->QueryCardProperty(CARD_PROPERTY_START_FIELD, &out), 0);
  EXPECT_EQ(out.vt, VT_UI8);
  EXPECT_EQ(out.ullVal, 0x8000000000000010ull);

  // Refusals leave the stored value alone.
  VARIANT bad_mode = U4(VID_FMT_720P_2500);  // not in this card's list
  EXPECT_EQ(device_->SetCardProperty(VIDEO_OUTPUT_FORMAT, &bad_mode), -1);
  VARIANT read_only = U4(VID_FMT_1080I_5000);
  EXPECT_EQ(device_->SetCardProperty(VIDEO_INPUT_FORMAT, &read_only), -1);
  VARIANT wrong_tag{};
  wrong_tag.vt = VT_BSTR;
  EXPECT_EQ(device_->SetCardProperty(VIDEO_OUTPUT_FORMAT, &wrong_tag), -1);
  // Channel 1 is still selected, so all three refused sets were aimed at output settings of this
  // card, and its earlier format must have survived them.
  EXPECT_EQ(card.Property(VIDEO_OUTPUT_FORMAT, 1), VID_FMT_720P_5000);
}

// An engine-like thread paces itself on the output sync and presents one
// frame a frame; the test steps the clock only while the thread waits.
TEST_F(AttachedCard, PlaybackLoopShowsFramesInOrder) {
  SetEngine(PLAYBACK);
  ASSERT_EQ(device_->video_playback_start(0, 0), 0);
  constexpr unsigned kFrames = 6;
  // Only the engine thread writes the results, and they are read after join, so no lock is needed.
  std::vector<int> results;
  std::thread engine([&] {
    for (unsigned i = 0; i < kFrames; ++i) {
      unsigned fc = 0, id = 0, under = 0;
      void* address = nullptr;
      results.push_back(device_->wait_output_video_synch(UPD_FMT_FRAME, &fc));
      results.push_back(device_->video_playback_allocate(&address, &id, &under));
      // The index goes into the first eight bytes of the frame, where FrameIndexOf finds it again
      // in the head of the displayed frame.
      uint64_t frame[4] = {i, 0, 0, 0};
      // The transfer returns the number of bytes moved. Turning a full write into 0 and anything
      // else into -1 lets one loop check all the results the same way.
      results.push_back(device_->system_buffer_write_ex(frame, sizeof frame, nullptr, id, 0) ==
                                static_cast<int>(sizeof frame)
                            ? 0
                            : -1);
      unsigned unique = 0;
      results.push_back(device_->video_playback_present(&unique, id, 1, 0, 0));
    }
  });
  for (unsigned i = 0; i < kFrames; ++i) {
    // Stepping before the thread waits would let a frame pass that it never sees. Waiting for one
    // waiter first also means the previous present is already queued, so the outcome does not
    // depend on thread timing.
    ASSERT_TRUE(bench_.WaitUntilWaiting(1));
    bench_.StepFrames(1);
  }
  engine.join();
  for (int r : results) EXPECT_EQ(r, 0);
  // A present is shown at the next frame. Step 1 only wakes the thread, steps 2 to 6 show frames 0
  // to 4, and this seventh step shows frame 5.
  bench_.StepFrames(1);  // shows the last present

  std::vector<tarn::DisplayedFrame> shown = bench_.Card(1).Displayed(0);
  ASSERT_EQ(shown.size(), kFrames);
  for (unsigned i = 0; i < kFrames; ++i) {
    EXPECT_EQ(FrameIndexOf(shown[i].head), i) << "frame " << i << " out of order";
    EXPECT_EQ(shown[i].frame_index, i);
    if (i) {
      // A frame is two fields, so a difference of exactly 2 means no frame was skipped or shown
      // again in between.
      EXPECT_EQ(shown[i].field_count, shown[i - 1].field_count + 2);
    }
  }
  // The first step found nothing queued and still is not counted: underruns start only after a
  // first frame has been presented.
  EXPECT_EQ(bench_.Card(1).Underruns(0), 0u);

  // Nothing queued: every further frame is an underrun, reported by allocate.
  bench_.StepFrames(2);
  unsigned id = 0, under = 0;
  void* address = nullptr;
  ASSERT_EQ(device_->video_playback_allocate(&address, &id, &under), 0);
  EXPECT_EQ(under, 2u);
  // Allocate gives a buffer number but no mapped address. The picture goes in through
  // system_buffer_write_ex with that number, so callers must not write through the pointer.
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(device_->video_playback_stop(0, 1), 0);
}

// With a start field set, frames and audio queued before it wait: the first
// frame goes out with the frame that brings the field count to the start
// field, its audio with it, and no underrun is counted before then.
TEST_F(AttachedCard, PlaybackWaitsForItsStartField) {
  SetEngine(PLAYBACK);
  ASSERT_EQ(device_->InitAudioPlaybackMode(), 0);
  // Eight fields ahead is four frames, so three steps stay short of the start and the fourth
  // reaches it.
  const uint32_t start = bench_.Card(1).FieldCount(0) + 8;
  VARIANT field{};
  field.vt = VT_UI8;
  // The shift binds tighter than the OR: bit 63 is set and the field count sits in the low 32
  // bits.
  field.ullVal = 1ull << 63 | start;
  ASSERT_EQ(device_->SetCardProperty(CARD_PROPERTY_START_FIELD, &field), 0);
  for (uint64_t i = 0; i < 2; ++i) {
    unsigned id = 0, under = 0, unique = 0;
    void* address = nullptr;
    ASSERT_EQ(device_->video_playback_allocate(&address, &id, &under), 0);
    uint64_t frame[4] = {i, 0, 0, 0};
    ASSERT_EQ(device_->system_buffer_write_ex(frame, sizeof frame, nullptr, id, 0), int(sizeof frame));
    ASSERT_EQ(device_->video_playback_present(&unique, id, 1, 0, 0), 0);
  }
  // Two video frames of audio: 1920 sample frames each, two channels, so 7680 values. The write
  // below counts sample frames, not values, and therefore passes and returns 3840.
  std::vector<int16_t> audio(1920 * 2 * 2, 7);
  ASSERT_EQ(device_->StartAudioPlayback(1), 0);
  ASSERT_EQ(device_->WriteAudioSample(0x3, audio.data(), 1920 * 2, 8, 0), 1920 * 2);
  ASSERT_EQ(device_->video_playback_start(0, 0), 0);
  bench_.StepFrames(3);  // field counts start - 6 .. start - 2
  EXPECT_TRUE(bench_.Card(1).Displayed(0).empty());
  EXPECT_TRUE(bench_.Card(1).PlayedAudio().empty());
  bench_.StepFrames(1);
  std::vector<tarn::DisplayedFrame> shown = bench_.Card(1).Displayed(0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].field_count, start);
  EXPECT_EQ(FrameIndexOf(shown[0].head), 0u);
  // The start frame takes one video frame's audio, 1920 sample frames of two channels, so 3840 of
  // the 7680 queued values have been played.
  EXPECT_EQ(bench_.Card(1).PlayedAudio().size(), 1920u * 2);
  bench_.StepFrames(1);
  EXPECT_EQ(bench_.Card(1).Displayed(0).size(), 2u);
  EXPECT_EQ(bench_.Card(1).Underruns(0), 0u);
  EXPECT_EQ(device_->video_playback_stop(0, 1), 0);
}

// Follows three buffers through their states: ids[0] is shown for two frames, ids[1] waits in the
// queue, and ids[2] is given back unused. Only a released buffer can be allocated again while the
// other two are busy.
TEST_F(AttachedCard, PlaybackBuffersRunOutAndComeBack) {
  SetEngine(PLAYBACK);
  ASSERT_EQ(device_->video_playback_start(0, 0), 0);
  unsigned ids[3], unique[3], id = 0, under = 0;
  void* address = nullptr;
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(device_->video_playback_allocate(&address, &ids[i], &under), 0);
  // All three buffers are with the caller now, so a fourth request fails and marks id as no
  // buffer.
  EXPECT_EQ(device_->video_playback_allocate(&address, &id, &under), -1);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(device_->video_playback_present(&unique[0], ids[0], 2, 0, 0), 0);  // shown for two frames
  EXPECT_EQ(device_->video_playback_present(&unique[1], ids[1], 1, 0, 0), 0);
  EXPECT_EQ(device_->video_playback_present(&unique[2], ids[1], 1, 0, 0), -1) << "already queued";
  EXPECT_EQ(device_->video_playback_release(ids[2]), 0);
  EXPECT_EQ(device_->video_playback_release(ids[2]), -1);
  bench_.StepFrames(1);
  // After one step ids[0] is on display and ids[1] is queued, which leaves ids[2] as the only
  // buffer to hand out.
  EXPECT_EQ(device_->video_playback_allocate(&address, &id, &under), 0) << "the released buffer";
  bench_.StepFrames(1);
  // The second step repeats ids[0], so ids[1] has not been shown and can still be taken out of the
  // queue. Flushing goes by the unique id that present returned, not by the buffer number, and a
  // second flush finds nothing.
  EXPECT_EQ(device_->video_playback_flush_display(unique[1]), 0);
  EXPECT_EQ(device_->video_playback_flush_display(unique[1]), -1);
  std::vector<tarn::DisplayedFrame> shown = bench_.Card(1).Displayed(0);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].unique_id, unique[0]);
  EXPECT_EQ(shown[1].unique_id, unique[0]);
}

TEST_F(AttachedCard, CaptureLoopHarvestsFramesInOrderWithTimecodes) {
  bench_.Card(1).SetInputTimecode(10, 0, 0, 0);
  SetEngine(CAPTURE);
  ASSERT_EQ(device_->video_capture_start(0), 0);
  // The waits below run on this same thread, so no one else could step the clock for them. With
  // auto step the bench moves the clock for a waiting call.
  bench_.SetAutoStep(true);
  // The expected byte count of one frame for this mode, memory format and update method. The
  // format set below has to match the one used here, or the reads would not return this size.
  const int golden = LoomsetGolden(VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME);
  unsigned format = MEM_FMT_V210;
  ASSERT_EQ(device_->set_video_memory_format(&format), 0);
  std::vector<uint8_t> frame(static_cast<size_t>(golden));
  for (uint64_t i = 0; i < 8; ++i) {
    unsigned fc = 0, id = 0, count = 0, frames = 0;
    void* address = nullptr;
    ASSERT_EQ(device_->wait_input_video_synch(UPD_FMT_FRAME, &fc), 0);
    ASSERT_EQ(device_->video_capture_harvest(&address, &id, &count, &frames, 0), 0) << "frame " << i;
    EXPECT_EQ(frames, i);
    // The harvested id is cut to its low 12 bits for the transfer, while compost gets the whole
    // value back. Do not swap the two forms.
    ASSERT_EQ(device_->system_buffer_read_ex(frame.data(), static_cast<unsigned>(golden), nullptr, id & 0xFFF, 0),
              golden);
    EXPECT_EQ(FrameIndexOf(frame), i);
    uint32_t tc[8] = {};
    uint32_t tc_fields = 0;
    ASSERT_EQ(tarn_Aurex_GetTimecodes(device_.get(), 2, tc, &tc_fields), 0);
    // Tens of frames go in bits 8 and up, units in the low bits. Frame 7 gives 0 << 8 | 7 = 7; the
    // loop ends before the tens digit changes.
    EXPECT_EQ(tc[0], static_cast<uint32_t>(i / 10 << 8 | i % 10)) << "frame digits";
    EXPECT_EQ(tc[1], 0x01000000u) << "hour tens";
    // The timecode's field count equals the one the wait returned, so the timecode belongs to the
    // frame just harvested and not to a neighbour.
    EXPECT_EQ(tc_fields, fc);
    // Composting returns the buffer to the card. Eight frames pass through three buffers, so
    // without it the loop would run out.
    EXPECT_EQ(device_->video_capture_compost(id), 0);
    EXPECT_EQ(device_->video_capture_compost(id), -1) << "composted twice";
  }
  unsigned id = 0, count = 0, frames = 0;
  void* address = nullptr;
  EXPECT_EQ(device_->video_capture_harvest(&address, &id, &count, &frames, 0), -1) << "nothing captured yet";
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(bench_.Card(1).DroppedCaptures(2), 0u);
  // Not composting: the three buffers fill and later frames are dropped.
  bench_.StepFrames(5);
  EXPECT_EQ(bench_.Card(1).DroppedCaptures(2), 2u);
  EXPECT_EQ(device_->video_capture_stop(), 0);
}

TEST_F(AttachedCard, AsyncSyncWaitCompletesOnTheSteppedClock) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  // The leading 1 asks for a whole frame; the 0 in the later record asks for a single field. The
  // card writes field_count into this record when the wait completes, so both the record and the
  // OVERLAPPED must stay alive until then.
  VideoSyncWaitInfo frame{1, 2, 0xFFFFFFFFu, 0};
  ASSERT_EQ(tarn_wait_video_sync_async(device_.get(), &ov, &frame), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  bench_.StepFields(1);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a field is not a frame";
  bench_.StepFields(1);
  ASSERT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(frame.field_count, 2u);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(device_->m_hDevice, &ov, &bytes, TRUE));

  VideoSyncWaitInfo field{0, 0, 0xFFFFFFFFu, 0};
  // The event is manual-reset and still signalled from the frame wait. Starting a new wait has to
  // clear it, or the caller would take the old completion for the new one.
  ASSERT_EQ(tarn_wait_video_sync_async(device_.get(), &ov, &field), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "re-armed wait resets the event";
  bench_.StepFields(1);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(field.field_count, 3u);

  // A card that ends its waits at once: started, done before a field, failed.
  bench_.Card(1).InjectFault(VirtualCardFault::SyncWaitEnds);
  // Starting the wait succeeds even though it ends badly. The event is set at once and the error
  // appears only in GetOverlappedResult, so callers have to collect the result after every signal.
  ASSERT_EQ(tarn_wait_video_sync_async(device_.get(), &ov, &field), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(GetOverlappedResult(device_->m_hDevice, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));

  // Detaching with a wait pending completes it as cancelled.
  ASSERT_EQ(tarn_wait_video_sync_async(device_.get(), &ov, &field), 0);
  ASSERT_EQ(device_->device_detach(), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(GetOverlappedResult(device_->m_hDevice, &ov, &bytes, TRUE));
  VideoSyncWaitInfo bad{2, 2, 0, 0};
  EXPECT_EQ(tarn_wait_video_sync_async(device_.get(), &ov, &bad), -1);
  CloseHandle(event);
}

TEST_F(AttachedCard, OverlappedResultWaitsForTheCardToComplete) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  VideoSyncWaitInfo frame{1, 2, 0xFFFFFFFFu, 0};
  ASSERT_EQ(tarn_wait_video_sync_async(device_.get(), &ov, &frame), 0);
  DWORD bytes = 0;
  // Without waiting, a pending operation gives FALSE with ERROR_IO_INCOMPLETE, which a caller must
  // keep apart from a real failure.
  EXPECT_FALSE(GetOverlappedResult(device_->m_hDevice, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

  // The collector blocks before the card completes the wait.
  std::promise<BOOL> collected;
  std::thread collector([&] {
    DWORD n = 0;
    collected.set_value(GetOverlappedResult(device_->m_hDevice, &ov, &n, TRUE));
  });
  std::future<BOOL> result = collected.get_future();
  // The clock has not moved, so 50 ms of real time without a result shows that the collector is
  // blocked.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  bench_.StepFrames(1);
  // The limit turns a collector that never wakes into a test failure instead of a hang.
  bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // EXPECT, not ASSERT: leaving here would destroy a thread that can still be joined, which ends
  // the whole program. The forced completion below unblocks a stuck collector so that join
  // returns.
  EXPECT_TRUE(returned) << "GetOverlappedResult stayed blocked after the card completed the wait";
  if (!returned) tarn::overlapped::Complete(&ov, 0, 0);  // lets the collector go
  collector.join();
  EXPECT_TRUE(result.get());
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(frame.field_count, 2u);
  CloseHandle(event);
}

TEST_F(AttachedCard, InjectedFaultsReachTheCaller) {
  tarn::VirtualCard card = bench_.Card(1);
  // The cases use playback, and capture is started later in the same test, so the engine has to
  // serve both directions.
  SetEngine(DUPLEX);
  ASSERT_EQ(device_->video_playback_start(0, 0), 0);
  uint8_t bytes[64] = {};
  const struct {
    VirtualCardFault fault;
    const char* what;
    std::function<int(CLoomset4&)> call;
    // The result that means failure for this call. Success differs between the calls: 64 bytes for
    // the DMA cases, 3 for the serial write, 0 for others.
    int failed;
  } kCases[] = {
      {VirtualCardFault::Attach, "attach", [](CLoomset4& d) { return d.device_attach(1, 0); }, -1},
      {VirtualCardFault::Dma, "DMA", [&](CLoomset4& d) { return d.system_buffer_write_ex(bytes, 64, nullptr, 1, 0); }, -1},
      {VirtualCardFault::Dma, "DMA read",
       [&](CLoomset4& d) { return d.system_buffer_read_ex(bytes, 64, nullptr, 1, 0); }, -1},
      {VirtualCardFault::Allocate, "allocate",
       [](CLoomset4& d) {
         unsigned id, under;
         void* a;
         return d.video_playback_allocate(&a, &id, &under);
       },
       -1},
      {VirtualCardFault::SyncWait, "sync wait",
       [](CLoomset4& d) {
         unsigned fc;
         return d.wait_output_video_synch(UPD_FMT_FRAME, &fc);
       },
       -1},
      {VirtualCardFault::SyncWaitEnds, "sync wait that ends at once",
       [](CLoomset4& d) {
         unsigned fc;
         return d.wait_output_video_synch(UPD_FMT_FRAME, &fc);
       },
       -1},
      {VirtualCardFault::Property, "property",
       [](CLoomset4& d) {
         VARIANT v = U4(1);
         return d.SetCardProperty(VERTICAL_FLIP, &v);
       },
       -1},
      {VirtualCardFault::SerialWrite, "serial",
       [](CLoomset4& d) {
         BYTE b[3] = {0x20, 0x01, 0x21};
         return d.WriteSerialPort(0 | SERIAL_COMMAND_WRITE, b, 3);
       },
       -1},
  };
  // Once the fault has fired, the second call of the sync wait cases really waits. Auto step lets
  // it finish on this thread.
  bench_.SetAutoStep(true);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    card.InjectFault(c.fault);
    EXPECT_EQ(c.call(*device_), c.failed);
    // Compared with the failure value because successful calls return different numbers. The
    // successful allocate keeps one of the three buffers, which leaves enough for the present
    // check below.
    EXPECT_NE(c.call(*device_), c.failed) << "a fault fires once";
  }

  // A refused present leaves the buffer with the caller.
  unsigned id = 0, under = 0, unique = 0;
  void* address = nullptr;
  ASSERT_EQ(device_->video_playback_allocate(&address, &id, &under), 0);
  card.InjectFault(VirtualCardFault::Present);
  EXPECT_EQ(device_->video_playback_present(&unique, id, 1, 0, 0), -1);
  EXPECT_EQ(device_->video_playback_present(&unique, id, 1, 0, 0), 0);

  // No signal: the input reports VID_INVALID and nothing is captured.
  card.SetInputSignal(2, VID_INVALID);
  unsigned mode = 0;
  ASSERT_EQ(device_->get_video_input_format(&mode), 0);
  EXPECT_EQ(mode, static_cast<unsigned>(VID_INVALID));
  ASSERT_EQ(device_->video_capture_start(0), 0);
  // Three frames pass without a signal and must leave no capture record. The count of two further
  // down relies on that.
  bench_.StepFrames(3);
  unsigned count = 0, frames = 0;
  EXPECT_EQ(device_->video_capture_harvest(&address, &id, &count, &frames, 0), -1);
  unsigned signal = 0;
  EXPECT_EQ(GetHancInputBuffer(device_.get(), nullptr, 2, &signal), -1);
  EXPECT_EQ(signal, HANC_INPUT_NO_SIGNAL);

  // A card that keeps capturing without a signal: empty frames without
  // timecode, the input mode still VID_INVALID.
  card.SetFramesWithoutSignal(2, true);
  bench_.StepFrames(2);
  ASSERT_EQ(device_->video_capture_harvest(&address, &id, &count, &frames, 0), 0);
  const std::vector<tarn::CapturedFrame> captured = card.Captured(2);
  ASSERT_EQ(captured.size(), 2u);
  for (const tarn::CapturedFrame& f : captured) {
    EXPECT_EQ(f.timecodes[0], 0u);
    const std::vector<uint8_t> bytes = card.BufferBytes(f.buffer_id);
    // An empty buffer would also pass the all-zero count, as 0 equals 0, so it is ruled out first.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<ptrdiff_t>(bytes.size())) << "no picture";
  }
  ASSERT_EQ(device_->get_video_input_format(&mode), 0);
  EXPECT_EQ(mode, static_cast<unsigned>(VID_INVALID));
  // The first logged attach is the one from SetUp, made before any fault was injected, so it
  // succeeded.
  EXPECT_EQ(bench_.Calls("device_attach").front().result, 0);
}

TEST_F(AttachedCard, AudioRingsFollowTheFrameClock) {
  // Capture: one 25 fps frame brings 1920 sample frames.
  ASSERT_EQ(device_->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device_->StartAudioCapture(0), 0);
  bench_.StepFrames(1);
  VARIANT waiting{};
  ASSERT_EQ(device_->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_WAITING, &waiting), 0);
  EXPECT_EQ(waiting.ulVal, 1920u);
  // Room for 1920 sample frames of the two selected channels, interleaved. The read takes and
  // returns sample frames, not values.
  std::vector<int16_t> in(1920 * 2);
  ASSERT_EQ(device_->ReadAudioSample(0x6, in.data(), 1920, 8, 0), 1920);  // channels 2 and 3
  // The values fit sample frame * 16 + channel, counting channels from 0: the first sample frame
  // gives 1 and 2 for the two selected channels, and the next starts at 16 + 1 = 17.
  EXPECT_EQ(in[0], 1);
  EXPECT_EQ(in[1], 2);
  EXPECT_EQ(in[2], 17);
  EXPECT_EQ(device_->ReadAudioSample(0x6, in.data(), 1920, 8, 0), 0) << "nothing new since the last read";

  // Playback: the output takes one frame's worth a frame.
  ASSERT_EQ(device_->InitAudioPlaybackMode(), 0);
  ASSERT_EQ(device_->StartAudioPlayback(1), 0);
  unsigned free_before = 0, free_after = 0;
  ASSERT_EQ(device_->GetAudioOutBufferFreeSpace(&free_before), 0);
  std::vector<int16_t> out(4000 * 2);
  // A rising ramp makes a lost, repeated or swapped sample show up in the comparison. The largest
  // value, 7999, fits in 16 bits.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(i);
  ASSERT_EQ(device_->WriteAudioSample(0x3, out.data(), 4000, 8, 0), 4000);
  ASSERT_EQ(device_->GetAudioOutBufferFreeSpace(&free_after), 0);
  // Free space is counted in sample frames: 4000 written lowers it by 4000, although 8000 values
  // were passed.
  EXPECT_EQ(free_before - free_after, 4000u);
  // Two frames take 2 * 1920 = 3840 of the 4000 sample frames written, so the output does not run
  // dry and only the beginning of the ramp is compared.
  bench_.StepFrames(2);
  std::vector<int16_t> played = bench_.Card(1).PlayedAudio();
  ASSERT_EQ(played.size(), 2u * 1920 * 2);
  EXPECT_TRUE(std::equal(played.begin(), played.end(), out.begin()));
}

TEST_F(AttachedCard, HancBuffersTravelBothWays) {
  // Output: a free buffer, written by DMA, queued, taken at the next frame.
  OVERLAPPED ov{};
  int buffer = GetHancBuffer(device_.get(), &ov, 0);
  ASSERT_GE(buffer, 0);
  const uint8_t words[6] = {0, 0xFF, 0xFF, 1, 2, 3};
  // Packs the buffer number with the kind of data. HighWord goes where a picture transfer passes
  // its plain buffer id, and that sends the bytes to a HANC buffer.
  DmaRequestOffset hanc{0, static_cast<uint32_t>(buffer), 1, DMA_DATA_HANC, 0};
  // The cast is needed because reads and writes share a void* parameter; for a write the array is
  // only the source.
  ASSERT_EQ(device_->system_buffer_write_ex(const_cast<uint8_t*>(words), sizeof words, nullptr, hanc.HighWord(), 0),
            static_cast<int>(sizeof words));
  ASSERT_EQ(PutHancBuffer(device_.get(), &ov, static_cast<unsigned>(buffer), 0), 0);
  EXPECT_EQ(PutHancBuffer(device_.get(), &ov, static_cast<unsigned>(buffer), 0), -1) << "queued twice";
  // The buffer is queued before the output starts, so the first frame after the start already has
  // something to take.
  ASSERT_EQ(HancOutputFifoControl(device_.get(), &ov, 0, HANC_OUTPUT_START), 0);
  unsigned first = 0, second = 0, state = 0;
  ASSERT_EQ(GetHancQueuesInfo(device_.get(), &ov, 0, &first, &second, &state), 0);
  EXPECT_EQ(state, HANC_FIFO_STATE_RUNNING);
  bench_.StepFrames(1);
  auto played = bench_.Card(1).PlayedHanc(0);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0], std::vector<uint8_t>(words, words + sizeof words));

  // Input: each frame fills the next buffer with what the input carries.
  bench_.Card(1).SetHancInputBytes({9, 8, 7});
  ASSERT_EQ(HancInputFifoControl(device_.get(), &ov, 2, HANC_INPUT_START), 0);
  bench_.StepFrames(2);
  // Starts at 1 so that the 0 expected below shows that the call really wrote it.
  unsigned signal = 1;
  int in = GetHancInputBuffer(device_.get(), &ov, 2, &signal);
  ASSERT_GE(in, 0);
  EXPECT_EQ(signal, 0u);
  uint8_t got[3] = {};
  // As with captured pictures, only the low 12 bits of the returned value name the buffer in the
  // transfer.
  DmaRequestOffset in_req{0, static_cast<uint32_t>(in) & 0xFFF, 1, DMA_DATA_HANC, 0};
  ASSERT_EQ(device_->system_buffer_read_ex(got, 3, nullptr, in_req.HighWord(), 0), 3);
  EXPECT_EQ(got[0], 9);
  EXPECT_EQ(got[2], 7);
  EXPECT_GE(GetHancInputBuffer(device_.get(), &ov, 2, &signal), 0);
  // Two frames filled two buffers. The third request finds none and fails instead of waiting.
  EXPECT_EQ(GetHancInputBuffer(device_.get(), &ov, 2, &signal), -1);
}

TEST_F(AttachedCard, SerialPortTalksToItsFarEnd) {
  tarn::SerialFarEnd vtr = bench_.Card(1).Serial(2);
  std::vector<uint8_t> heard;
  // A responder answering each command with an acknowledge.
  vtr.SetOnBytes([&](const uint8_t* bytes, size_t n) {
    heard.insert(heard.end(), bytes, bytes + n);
    const uint8_t ack[3] = {0x10, 0x01, 0x11};
    vtr.Write(ack, 3);
  });
  BYTE play[3] = {0x20, 0x01, 0x21};
  // The port number is combined with the command by OR. A port number without a command is
  // refused, as checked further down.
  ASSERT_EQ(device_->WriteSerialPort(2 | SERIAL_COMMAND_WRITE, play, 3), 3);
  EXPECT_EQ(heard, std::vector<uint8_t>(play, play + 3));
  unsigned waiting = 0;
  EXPECT_EQ(device_->QuerySerialPort(2, 0, &waiting), 3);
  EXPECT_EQ(waiting, 3u);
  BYTE reply[8] = {};
  // Eight bytes are asked for and three are there. The read returns what is waiting and does not
  // hold out for a full buffer.
  EXPECT_EQ(device_->ReadSerialPort(2 | SERIAL_COMMAND_READ, reply, 8), 3);
  EXPECT_EQ(reply[0], 0x10);
  EXPECT_EQ(device_->ReadSerialPort(2 | SERIAL_COMMAND_DRAIN, reply, 8), 0);
  EXPECT_EQ(device_->QuerySerialPort(0, 0, &waiting), 0) << "ports are separate";
  EXPECT_EQ(device_->WriteSerialPort(2, play, 3), -1) << "not a write command";

  // Without a responder the bytes wait for the far end to read them.
  tarn::SerialFarEnd port0 = bench_.Card(1).Serial(0);
  ASSERT_EQ(device_->WriteSerialPort(0 | SERIAL_COMMAND_WRITE, play, 3), 3);
  EXPECT_EQ(port0.Read(), std::vector<uint8_t>(play, play + 3));
}

TEST_F(AttachedCard, SerialQueryWaitRunsOnTheLayersClock) {
  tarn::SerialFarEnd vtr = bench_.Card(1).Serial(1);
  // From here the layer's sleeps end only when the test advances the clock. UseReal has to be
  // called before the test ends, so that later tests do not sleep on a clock nobody moves.
  tarn::clock::UseVirtual();
  unsigned waiting = 99;
  // Nothing arrives: the wait ends when 40 ms of the layer's time have passed.
  auto quiet = std::async(std::launch::async, [&] {
    // The shift binds tighter than the OR: the port stays in the low bits and the wait in
    // milliseconds sits above it.
    return device_->QuerySerialPort(1 | 40u << SERIAL_QUERY_WAIT_SHIFT, 0, &waiting);
  });
  // Advancing before the query sleeps would spend the time too early and leave its wait
  // unfinished.
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(39 * tarn::clock::kNsPerMs);
  // At 39 of 40 ms the query must still wait. The 50 ms here are real time and do not move the
  // layer's clock.
  EXPECT_EQ(quiet.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "returned before its time";
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  ASSERT_EQ(quiet.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(quiet.get(), 0);
  EXPECT_EQ(waiting, 0u);

  // The far end answers during the wait: the query returns at once with it.
  auto answered = std::async(std::launch::async, [&] {
    // The virtual clock is not advanced during this wait, so only the arriving byte can end it,
    // not the 1000 ms limit.
    return device_->QuerySerialPort(1 | 1000u << SERIAL_QUERY_WAIT_SHIFT, 0, &waiting);
  });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  const uint8_t ack[1] = {0x0A};
  vtr.Write(ack, 1);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answered.get(), 1);
  // Back to real time before the last query: it waits 5 ms on an empty port, and on the virtual
  // clock nothing would end that wait.
  tarn::clock::UseReal();
  BYTE got[2] = {};
  EXPECT_EQ(device_->ReadSerialPort(1 | SERIAL_COMMAND_READ, got, 2), 1);
  EXPECT_EQ(device_->QuerySerialPort(1 | 5u << SERIAL_QUERY_WAIT_SHIFT, 0, &waiting), 0) << "drained";
}

TEST_F(AttachedCard, ConnectorHandleRoutesThroughTheCard) {
  EXPECT_EQ(tarn_attach_to_device(2), nullptr) << "only one card fitted";
  TARN_ATTACH_HANDLE handle = tarn_attach_to_device(1);
  ASSERT_NE(handle, nullptr);
  // One route is for channel 2 and one for channel 0. The query for channel 2 below must return
  // only the first of them.
  ConnectorSetting routes[2] = {{2, CONNECTOR_SDI_A, 0, 1, {}}, {0, CONNECTOR_SDI_B, 0, 1, {}}};
  ASSERT_EQ(tarn_set_connector_property(handle, 2, routes), 0);
  // The array holds two entries, so this count has to be refused on the number alone, before any
  // entry is read.
  EXPECT_EQ(tarn_set_connector_property(handle, CONNECTOR_SETTINGS_MAX + 1, routes), -1) << "more than a buffer holds";
  ConnectorSetting got[CONNECTOR_SETTINGS_MAX] = {};
  // Goes in as the room in got and comes back as the number of routes found.
  unsigned count = CONNECTOR_SETTINGS_MAX;
  ASSERT_EQ(tarn_get_connector_property(handle, 2, &count, got), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(got[0].connector, static_cast<uint32_t>(CONNECTOR_SDI_A));
  // Takes the address of the handle so that it can be cleared, which keeps the caller from using
  // it after the detach.
  tarn_detach_from_device(&handle);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(AttachedCard, SlotTablesForwardToTheObject) {
  // A forwarder calls by slot number through the tables.
  auto cardtype = std::get<29>(kCLoomsetSlots).method;
  EXPECT_EQ((device_.get()->*cardtype)(1), 25);
  auto set_property = std::get<17>(kCLoomset4Slots).method;
  VARIANT flip = U4(1);
  EXPECT_EQ((device_.get()->*set_property)(VERTICAL_FLIP, &flip), 0);
  EXPECT_EQ(bench_.Card(1).Property(VERTICAL_FLIP, 0), 1u);
  std::vector<tarn::VirtualCardCall> calls = bench_.Calls("SetCardProperty");
  // One call from SetUp and one through the slot. A call made through the tables is logged like a
  // direct one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], static_cast<int64_t>(CLIENT_IDENTIFY_PROPERTY)) << "identified right after attach";
  EXPECT_EQ(calls[1].args[0], static_cast<int64_t>(VERTICAL_FLIP));
}

}  // namespace
