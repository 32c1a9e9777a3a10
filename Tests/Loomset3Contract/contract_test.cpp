// The contract of CLoomset4 and the core library's functions, as the
// card-facing components rely on it. Every test runs once per registered
// backend; a backend arranges what its card holds next and reports what the
// card received (contract_backend.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Loomset3.h"
#include "contract_backend.h"

namespace contract {

// The list is a function-local static, built on first use. Registrars run from the static
// initialisers of other files, whose order is not fixed, and a plain global might not exist yet
// when they add to it.
std::vector<BackendEntry>& RegisteredBackends() {
  static std::vector<BackendEntry> backends;
  return backends;
}

// The answer is derived from CardType(), so a backend states its type once and the two cannot
// disagree.
bool Backend::NewestFamily() const {
  return (loomset::CardTypeGroups(CardType()) & CARD_GROUP_NEWEST_FAMILY) != 0;
}

namespace {

// The VARIANT starts zeroed, so ExpectRefused can compare all 64 bits of the value although only
// 32 are set here.
VARIANT U4(uint32_t v) {
  VARIANT var{};
  var.vt = VT_UI4;
  var.ulVal = v;
  return var;
}
VARIANT U8(uint64_t v) {
  VARIANT var{};
  var.vt = VT_UI8;
  var.ullVal = v;
  return var;
}

// Destroying does not detach here. TearDown detaches first, while the object still exists.
struct DeviceDeleter {
  void operator()(CLoomset4* d) const { LoomsetDestroy(d); }
};

// Each test gets a fresh backend and a fresh device attached to its card. The backend is made
// before the device and released after it, since the device talks to the card behind it
// throughout.
class Loomset3Contract : public ::testing::TestWithParam<BackendEntry> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
    device_.reset(LoomsetFactory4());
    ASSERT_NE(device_, nullptr);
    int count = 0;
    ASSERT_EQ(device_->device_enumerate(&count), 0);
    ASSERT_GE(count, 1);
    // Cards are numbered from 1; the connector test shows that 0 is refused.
    ASSERT_EQ(device_->device_attach(1, 0), 0);
    // The answer is not checked here because some cards' drivers refuse this property. The first
    // test checks both outcomes.
    VARIANT identify = U4(CLIENT_IDENTIFY_VALUE);
    device_->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify);
    // The event is manual-reset and starts unsignalled. It stays signalled after a completion
    // until something resets it, which the second round of the sync wait test depends on.
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
    ov_.hEvent = event_;
  }
  void TearDown() override {
    // SetUp may have stopped at any assertion, so each of these steps checks that its object
    // exists.
    if (device_) device_->device_detach();
    device_.reset();
    if (event_) CloseHandle(event_);
    // Problems are gathered after the device is gone, so faults raised by the detach and the
    // destruction count too, and before the backend that holds them is released.
    if (backend_)
      for (const std::string& problem : backend_->Problems()) ADD_FAILURE() << "under the card: " << problem;
    backend_.reset();
  }
  // The library's C functions take the CLoomset view, while the tests otherwise use the CLoomset4
  // object itself.
  CLoomset* object() { return device_.get(); }
  // A property the card does not answer: both directions fail and the
  // caller's value is left as it was.
  void ExpectRefused(unsigned id, VARIANT value) {
    // The query gets a pointer to value and could change it, so the comparison needs an untouched
    // copy. Both the type and the full 64 bits must survive the refusal.
    const VARIANT before = value;
    EXPECT_EQ(device_->SetCardProperty(id, &value), -1);
    EXPECT_EQ(device_->QueryCardProperty(id, &value), -1);
    EXPECT_EQ(value.vt, before.vt);
    EXPECT_EQ(value.ullVal, before.ullVal);
  }

  // Declared ahead of device_, and so destroyed after it: the card outlives the object that uses
  // it.
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<CLoomset4, DeviceDeleter> device_;
  HANDLE event_ = nullptr;
  // One overlapped record serves all calls of a test, so only one operation may be outstanding on
  // it at a time.
  OVERLAPPED ov_{};
};

// --- the device object ---------------------------------------------------------------------

TEST_P(Loomset3Contract, FactoryObjectAttachesIdentifiesAndDetaches) {
  if (backend_->HandlesProperty(CLIENT_IDENTIFY_PROPERTY)) {
    EXPECT_EQ(backend_->StoredProperty(CLIENT_IDENTIFY_PROPERTY), CLIENT_IDENTIFY_VALUE);
  } else {
    // Refused cleanly: the object stays attached and goes on working.
    VARIANT identify = U4(CLIENT_IDENTIFY_VALUE);
    EXPECT_EQ(device_->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &identify), -1);
  }
  EXPECT_EQ(device_->has_video_cardtype(1), static_cast<int>(backend_->CardType()));
  EXPECT_EQ(device_->GetHDCardType(1), 0) << "only card type 7 has a sub-type";
  EXPECT_EQ(device_->GetFirmwareVersion(), static_cast<int>(backend_->FirmwareVersion()));
  int option = 3;
  ASSERT_EQ(device_->set_video_output_option(&option), 0);
  // The variable is cleared between set and get, so the 3 checked below must have come from the
  // device.
  option = 0;
  ASSERT_EQ(device_->get_video_output_option(&option), 0);
  EXPECT_EQ(option, 3);
  EXPECT_NE(device_->m_hDevice, INVALID_HANDLE_VALUE);
  // TearDown will detach again and ignore the answer, so a repeated detach has to be harmless.
  EXPECT_EQ(device_->device_detach(), 0);

  // The CLoomset view of a second object attaches the same card.
  CLoomset* plain = LoomsetFactory();
  ASSERT_NE(plain, nullptr);
  // The older factory must also hand out an object that is a CLoomset4 underneath, not just a
  // CLoomset.
  ASSERT_NE(dynamic_cast<CLoomset4*>(plain), nullptr);
  EXPECT_EQ(plain->device_attach(1, 0), 0);
  EXPECT_EQ(plain->device_detach(), 0);
  LoomsetDestroy(plain);
}

TEST_P(Loomset3Contract, CardPropertiesTravelAsUi4AndUi8) {
  struct Row {
    unsigned id;
    VARIANT value;
  };
  // The 64-bit row has its top bit set, so a value cut to 32 bits shows up at once:
  // 0x8000000000000010 would come back as 0x10.
  const Row rows[] = {
      {CARD_PROPERTY_OUTPUT_LINE_BYTES, U4(7680)},
      {CARD_PROPERTY_OUTPUT_LINES, U4(1080)},
      {CARD_PROPERTY_OUTPUT_PLACEMENT, U4(2)},
      {CARD_PROPERTY_START_FIELD, U8(0x8000000000000010ull)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // The row is const and the call takes a pointer it may write through, so it gets a copy.
    VARIANT set = row.value;
    if (!backend_->HandlesProperty(row.id)) {
      ExpectRefused(row.id, set);
      continue;
    }
    ASSERT_EQ(device_->SetCardProperty(row.id, &set), 0);
    uint64_t expected = row.value.vt == VT_UI8 ? row.value.ullVal : row.value.ulVal;
    EXPECT_EQ(backend_->StoredProperty(row.id), expected);
    // A scripted driver queues this answer for the very next query, so it has to come after the
    // set and directly before the query.
    backend_->WillAnswerProperty(row.id, expected);
    VARIANT got = row.value.vt == VT_UI8 ? U8(0) : U4(0);
    ASSERT_EQ(device_->QueryCardProperty(row.id, &got), 0);
    EXPECT_EQ(got.vt, row.value.vt);
    EXPECT_EQ(got.vt == VT_UI8 ? got.ullVal : got.ulVal, expected);
  }
}

TEST_P(Loomset3Contract, QueriesAnswerInThePropertysOwnWidth) {
  struct Row {
    unsigned id;
    uint64_t value;
    VARTYPE asked;
    VARTYPE answered;
  };
  // The type set before the query is only a request. 7680 asked for as VT_UI8 comes back as
  // VT_UI4, and the 64-bit value asked for as VT_UI4 comes back as VT_UI8, so callers must look at
  // vt again before choosing a union member.
  const Row rows[] = {
      {CARD_PROPERTY_OUTPUT_LINE_BYTES, 7680, VT_UI8, VT_UI4},
      {CARD_PROPERTY_START_FIELD, 0x8000000000000020ull, VT_UI4, VT_UI8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // The set uses the property's own width, so only the query's width is under test.
    VARIANT set = row.answered == VT_UI8 ? U8(row.value) : U4(static_cast<uint32_t>(row.value));
    if (!backend_->HandlesProperty(row.id)) {
      ExpectRefused(row.id, set);
      continue;
    }
    ASSERT_EQ(device_->SetCardProperty(row.id, &set), 0);
    backend_->WillAnswerProperty(row.id, row.value);
    VARIANT got{};
    got.vt = row.asked;
    ASSERT_EQ(device_->QueryCardProperty(row.id, &got), 0);
    EXPECT_EQ(got.vt, row.answered);
    EXPECT_EQ(got.vt == VT_UI8 ? got.ullVal : got.ulVal, row.value);
  }
}

TEST_P(Loomset3Contract, PropertyFailuresLeaveTheValueAlone) {
  // The arranged failure is meant for the query that follows. The refusals further down come from
  // the arguments alone: a VARIANT that holds no integer, and null pointers.
  backend_->FailNextProperty();
  VARIANT value = U4(77);
  EXPECT_EQ(device_->QueryCardProperty(CARD_PROPERTY_OUTPUT_LINES, &value), -1);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 77u);
  VARIANT text{};
  text.vt = VT_BSTR;
  EXPECT_EQ(device_->SetCardProperty(CARD_PROPERTY_OUTPUT_LINES, &text), -1) << "not an integer";
  EXPECT_EQ(device_->SetCardProperty(CARD_PROPERTY_OUTPUT_LINES, nullptr), -1);
  EXPECT_EQ(device_->QueryCardProperty(CARD_PROPERTY_OUTPUT_LINES, nullptr), -1);
}

TEST_P(Loomset3Contract, AnalogAttributesAndConnectors) {
  // Which attribute a card keeps differs, so the backend names one. With it the test follows
  // either the round trip or the clean refusal.
  const unsigned attribute = backend_->AnalogAttribute();
  VARIANT set = U4(5);
  if (backend_->KeepsAnalogAttributes()) {
    ASSERT_EQ(device_->SetAnalogCardProperty(attribute, &set), 0);
    backend_->WillAnswerAnalog(attribute, 5);
    // No type is set beforehand, so the call itself has to fill in VT_UI4 along with the value.
    VARIANT got{};
    ASSERT_EQ(device_->GetAnalogCardProperty(attribute, &got), 0);
    EXPECT_EQ(got.vt, VT_UI4);
    EXPECT_EQ(got.ulVal, 5u);
  } else {
    // Refused cleanly: the caller's value is left alone and the object goes
    // on working.
    EXPECT_EQ(device_->SetAnalogCardProperty(attribute, &set), -1);
    VARIANT got = U4(77);
    EXPECT_EQ(device_->GetAnalogCardProperty(attribute, &got), -1);
    EXPECT_EQ(got.vt, VT_UI4);
    EXPECT_EQ(got.ulVal, 77u);
    // An ordinary request after the refusal shows that the attachment still works. Starting from
    // VID_INVALID proves that a real mode was written.
    unsigned mode = VID_INVALID;
    EXPECT_EQ(device_->get_video_output_format(&mode), 0);
    EXPECT_NE(mode, static_cast<unsigned>(VID_INVALID));
  }
  EXPECT_EQ(device_->SetAnalogCardProperty(attribute, nullptr), -1);
  // The contract's cards carry SDI connectors, and analog ones where the
  // backend says so.
  int (CLoomset4::*const queries[])(int) = {
      &CLoomset4::has_analog_connector,  &CLoomset4::has_svideo_input,     &CLoomset4::has_component_input,
      &CLoomset4::has_composite_input,   &CLoomset4::has_svideo_output,    &CLoomset4::has_component_output,
      &CLoomset4::has_analog_rgb_output, &CLoomset4::has_composite_output,
  };
  // All eight queries must agree, and they answer exactly 1 or 0 rather than just nonzero.
  for (auto query : queries) EXPECT_EQ((device_.get()->*query)(1), backend_->HasAnalogConnectors() ? 1 : 0);
}

// --- RS-422 ------------------------------------------------------------------------------

TEST_P(Loomset3Contract, SerialPortWritesReadsAndCountsBytes) {
  std::vector<uint8_t> command(100);
  // The bytes run from 1 to 100 without repeating, so a lost, doubled or swapped byte changes the
  // comparison.
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(i + 1);
  // The first argument combines direction and port: the write command with port 1 in its low bits.
  // Using the read command for a write is refused below.
  EXPECT_EQ(device_->WriteSerialPort(SERIAL_COMMAND_WRITE | 1, command.data(), 100), 100);
  EXPECT_EQ(backend_->SerialSent(1), command);
  EXPECT_EQ(device_->WriteSerialPort(SERIAL_COMMAND_READ | 1, command.data(), 4), -1) << "not a write";
  EXPECT_EQ(device_->WriteSerialPort(SERIAL_COMMAND_WRITE | 1, nullptr, 4), -1);

  const std::vector<uint8_t> reply = {0x20, 0x01, 0x21, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  backend_->SerialArrives(1, reply);
  unsigned waiting = 0;
  // The count comes back both as the return value and through the pointer. Asking must consume
  // nothing, since the read that follows still expects all ten bytes.
  EXPECT_EQ(device_->QuerySerialPort(1, 0, &waiting), 10);
  EXPECT_EQ(waiting, 10u);
  std::vector<uint8_t> read(10);
  ASSERT_EQ(device_->ReadSerialPort(SERIAL_COMMAND_READ | 1, read.data(), 10), 10);
  EXPECT_EQ(read, reply);
  EXPECT_EQ(device_->ReadSerialPort(SERIAL_COMMAND_READ | 1, nullptr, 10), -1);
}

// --- audio capture -------------------------------------------------------------------------

TEST_P(Loomset3Contract, AudioCaptureReadsChannelsOfTheMaskIn16And32Bits) {
  struct Row {
    unsigned mask;
    unsigned flags;
  };
  const unsigned kFrames = 600;  // below one frame's samples in every mode
  // Mask 0x5 with flag 8 reads channels 0 and 2 as 16-bit samples, and mask 0x3 without it reads
  // channels 0 and 1 as 32-bit ones. The gap in 0x5 catches a reader that takes the first two
  // channels whatever the mask says.
  for (Row row : {Row{0x5, 8}, Row{0x3, 0}}) {
    SCOPED_TRACE(row.mask);
    ASSERT_EQ(device_->InitAudioCaptureMode(), 0);
    ASSERT_EQ(device_->StartAudioCapture(0), 0);
    const bool sixteen = row.flags == 8;
    backend_->AudioArrives(device_.get(), kFrames, row.mask, sixteen);
    std::vector<unsigned> channels;
    for (unsigned c = 0; c < 16; ++c)
      if (row.mask & (1u << c)) channels.push_back(c);
    // Sized for 32-bit samples, 4,800 bytes for two channels, so the 16-bit pass fills only the
    // first half.
    std::vector<int32_t> buffer(kFrames * channels.size());
    ASSERT_EQ(device_->ReadAudioSample(row.mask, buffer.data(), kFrames, row.flags, 0),
              static_cast<int>(kFrames));
    // A step of 97 samples seven frames, from 0 to 582, which is enough to catch a drift without
    // checking every one.
    for (unsigned f = 0; f < kFrames; f += 97)
      for (size_t i = 0; i < channels.size(); ++i) {
        // Samples are interleaved by position in the mask, not by channel number. With mask 0x5,
        // frame 97 and i = 1 read element 195, which belongs to channel 2 and must be 97 * 16 + 2
        // + 1 = 1555.
        int32_t got = sixteen ? reinterpret_cast<int16_t*>(buffer.data())[f * channels.size() + i]
                              : buffer[f * channels.size() + i];
        // In 32-bit mode the 16-bit sample sits in the upper half. Frame 97 of channel 1 is 1554,
        // so 1554 * 65536 = 101,842,944 is expected.
        int32_t want = sixteen ? AudioSample(f, channels[i]) : AudioSample(f, channels[i]) * 65536;
        ASSERT_EQ(got, want) << "frame " << f << " channel " << channels[i];
      }
    EXPECT_EQ(device_->ReadAudioSample(row.mask, nullptr, kFrames, row.flags, 0), -1);
    EXPECT_EQ(device_->StopAudioCapture(), 0);
    EXPECT_EQ(device_->EndAudioCaptureMode(), 0);
  }
}

// Samples written with a mask play out on the mask's channels exactly as
// written, whatever the card's word order: the bridge-chip card's from its
// audio output ring, the newest family's as embedded audio in the HANC
// buffers its output frames carry.
TEST_P(Loomset3Contract, AudioPlayoutTakesTheMasksChannels) {
  if (!backend_->PlaysAudioOutput()) GTEST_SKIP() << "this backend's card has no audio output to fill";
  constexpr unsigned kFrames = 3840;  // two frames at 25 frames a second
  std::vector<int16_t> out(kFrames * 2);
  // Both bytes of every sample vary, and half the samples are negative.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(0x1234 + 0x0F1F * i);
  unsigned space = 0;
  ASSERT_EQ(device_->InitAudioPlaybackMode(), 0);
  ASSERT_EQ(device_->StartAudioPlayback(0), 0);
  EXPECT_EQ(device_->MaxAudioOutBufferSize(&space), 0);
  EXPECT_EQ(device_->GetAudioOutBufferFreeSpace(&space), 0);
  // Taken before the write and compared only where the backend can report what was played. There
  // the output must have had room for all 3,840 frames at once.
  const unsigned free_space = space;
  EXPECT_EQ(device_->WriteAudioSample(0x3, out.data(), kFrames, 8, 0), static_cast<int>(kFrames));
  EXPECT_EQ(device_->WriteAudioSample(0x3, nullptr, 200, 8, 0), -1);
  std::vector<int16_t> played;
  // Four output frames are run for two frames' worth of sound, which leaves time for everything
  // written to leave the card.
  if (backend_->PlayedAudio(2, 4, &played)) {
    EXPECT_GE(free_space, kFrames);
    ASSERT_GE(played.size(), out.size()) << "the card played fewer samples than were written";
    size_t first = 0;
    while (first < out.size() && played[first] == out[first]) ++first;
    // The loop stops at the first difference, so one message names it instead of thousands. Index
    // 7, for example, is reported as sample 3 of channel 2.
    EXPECT_EQ(first, out.size()) << "sample " << first / 2 << " of channel " << first % 2 + 1 << " played as "
                                 << played[first] << ", written " << out[first];
  }
  EXPECT_EQ(device_->StopAudioPlayback(), 0);
  EXPECT_EQ(device_->EndAudioPlaybackMode(), 0);
}

// --- sync waits ----------------------------------------------------------------------------

TEST_P(Loomset3Contract, AsyncSyncWaitCompletesIntoTheRequestAndCanBeSentAgain) {
  // The request lives outside the loop and is sent twice as the first completion left it, so
  // completing a wait must not spoil its kind or channel.
  VideoSyncWaitInfo info{1, 2, 0xFFFFFFFFu, 0};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    backend_->SyncWaitPends();
    ASSERT_EQ(tarn_wait_video_sync_async(object(), &ov_, &info), 0);
    // A zero timeout only looks at the event. It shows that the call returned before the wait was
    // over and, in the second round, that sending again reset the event left signalled by the
    // first.
    EXPECT_EQ(WaitForSingleObject(event_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The backend reports the count it completed with, so the test need not know how the card
    // counts.
    uint32_t field_count = backend_->CompleteSyncWait(event_, 2);
    ASSERT_EQ(WaitForSingleObject(event_, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device_->m_hDevice, &ov_, &bytes, TRUE));
    EXPECT_EQ(info.field_count, field_count);
    EXPECT_EQ(info.channel, 2u);
  }
  // These requests are refused at once with nothing pending: a kind out of range, kind 3 on output
  // channel 0, and a record without an event to signal.
  VideoSyncWaitInfo bad_kind{4, 2, 0xFFFFFFFFu, 0};
  EXPECT_EQ(tarn_wait_video_sync_async(object(), &ov_, &bad_kind), -1);
  VideoSyncWaitInfo input_kind_on_output{3, 0, 0xFFFFFFFFu, 0};
  EXPECT_EQ(tarn_wait_video_sync_async(object(), &ov_, &input_kind_on_output), -1);
  OVERLAPPED no_event{};
  EXPECT_EQ(tarn_wait_video_sync_async(object(), &no_event, &info), -1);
}

// --- HANC ----------------------------------------------------------------------------------

TEST_P(Loomset3Contract, HancOutputBuffersAndFifo) {
  // The calls keep the order a player uses: prepare the fifo, take a free buffer, hand it back
  // filled, then start.
  ASSERT_EQ(HancOutputFifoControl(object(), &ov_, 0, HANC_OUTPUT_PREPARE), 0);
  backend_->HancOutputBufferFree();
  // Buffer numbers start at 0 and -1 means none, so the result must be tested as signed before it
  // is cast for PutHancBuffer.
  int buffer = GetHancBuffer(object(), &ov_, 0);
  ASSERT_GE(buffer, 0);
  EXPECT_EQ(PutHancBuffer(object(), &ov_, static_cast<unsigned>(buffer), 0), 0);
  EXPECT_EQ(HancOutputFifoControl(object(), &ov_, 0, HANC_OUTPUT_START), 0);
  unsigned first = 0, second = 0, state = 0;
  ASSERT_EQ(GetHancQueuesInfo(object(), &ov_, 0, &first, &second, nullptr), 0);
  EXPECT_LE(first, second);
  // The call above left the last pointer null and succeeded, so that one is optional. The first
  // one is required.
  EXPECT_EQ(GetHancQueuesInfo(object(), &ov_, 0, nullptr, &second, &state), -1);
  EXPECT_EQ(HancOutputFifoControl(object(), &ov_, 0, HANC_OUTPUT_STOP), 0);
  // With no buffer free the call must answer -1 rather than hand out one that is still queued.
  backend_->HancOutputExhausted(device_.get());
  EXPECT_EQ(GetHancBuffer(object(), &ov_, 0), -1);
  // Refused: an input channel, an unknown command.
  EXPECT_EQ(GetHancBuffer(object(), &ov_, 2), -1);
  EXPECT_EQ(HancOutputFifoControl(object(), &ov_, 0, 3), -1);
  EXPECT_EQ(HancOutputFifoControl(object(), &ov_, 2, HANC_OUTPUT_START), -1);
}

TEST_P(Loomset3Contract, HancInputBuffersCarryTheSignalState) {
  ASSERT_EQ(HancInputFifoControl(object(), &ov_, 2, HANC_INPUT_START), 0);
  backend_->HancInputFrame(true);
  // Starting from 99 proves that the 0 for a present signal is really written.
  unsigned signal = 99;
  EXPECT_GE(GetHancInputBuffer(object(), &ov_, 2, &signal), 0);
  EXPECT_EQ(signal, 0u);
  backend_->HancInputFrame(false);
  if (backend_->HancInputWithoutSignal()) {
    // Where such buffers are handed out, only the mark is checked; the returned buffer number is
    // left open.
    GetHancInputBuffer(object(), &ov_, 2, &signal);
    EXPECT_EQ(signal, HANC_INPUT_NO_SIGNAL);
  } else {
    EXPECT_EQ(GetHancInputBuffer(object(), &ov_, 2, &signal), -1) << "no input frame, no buffer";
  }
  EXPECT_EQ(HancInputFifoControl(object(), &ov_, 2, HANC_INPUT_STOP), 0);
  // An unknown command is refused, and so are both input calls on output channel 0.
  EXPECT_EQ(HancInputFifoControl(object(), &ov_, 2, 7), -1);
  EXPECT_EQ(HancInputFifoControl(object(), &ov_, 0, HANC_INPUT_START), -1);
  EXPECT_EQ(GetHancInputBuffer(object(), &ov_, 0, &signal), -1);
}

// --- capture frames, metadata and timecodes ------------------------------------------------

TEST_P(Loomset3Contract, CaptureFrameInfoAndTimecodes) {
  backend_->NothingCaptured();
  TarnCaptureFrameInfo info{};
  int value = 0;
  EXPECT_EQ(GetVideo_CaptureFrameInfoEx(object(), &ov_, &info, 1, &value), -1);
  // The id is overwritten although info began zeroed. 0 may be a real buffer, so a caller who
  // overlooks the -1 must not find it there.
  EXPECT_EQ(info.buffer_id, 0xFFFFFFFFu);

  CapturedFrameFacts facts = backend_->CaptureFrame(device_.get());
  ASSERT_EQ(GetVideo_CaptureFrameInfoEx(object(), &ov_, &info, 1, &value), 0);
  EXPECT_EQ(info.buffer_id, facts.buffer_id);
  // The count may lie anywhere within the slack: with a count of 100 and a slack of 2, 100 to 102
  // pass. The default slack of 0 makes the two checks an equality.
  EXPECT_GE(info.field_count, facts.field_count);
  EXPECT_LE(info.field_count, facts.field_count + facts.field_count_slack);

  uint32_t timecodes[8] = {};
  uint32_t field_count = 0;
  if (backend_->NewestFamily()) {
    ASSERT_EQ(tarn_Aurex_GetTimecodes(object(), 2, timecodes, &field_count), 0);
    EXPECT_EQ(field_count, facts.field_count);
    EXPECT_EQ(timecodes[0], facts.timecode);
  } else {
    // Other families refuse the call and leave the caller's count at its initial 0.
    EXPECT_EQ(tarn_Aurex_GetTimecodes(object(), 2, timecodes, &field_count), -1) << "newest family only";
    EXPECT_EQ(field_count, 0u);
  }
  EXPECT_EQ(tarn_Aurex_GetTimecodes(object(), 2, nullptr, &field_count), -1);
}

// A harvested frame's buffer is the caller's until it composts it: the card
// must not fill it again while the caller's transfer may still read it, however
// long the caller holds it and however often the card fills its other buffers.
TEST_P(Loomset3Contract, HarvestedBufferStaysTheCallersUntilComposted) {
  // Running zero fields moves nothing and serves only to ask whether the backend can step its
  // card.
  if (!backend_->RunInputFields(0)) GTEST_SKIP() << "this backend cannot step its card";
  backend_->CaptureFrame(device_.get());
  TarnCaptureFrameInfo held{};
  int value = 0;
  // This buffer is harvested and deliberately not composted until the first 80 frames have gone
  // by.
  ASSERT_EQ(GetVideo_CaptureFrameInfoEx(object(), &ov_, &held, 1, &value), 0);
  // Every other buffer goes round several times while the first is held.
  auto harvestAll = [&](std::vector<unsigned>* ids) {
    TarnCaptureFrameInfo info{};
    // The loop drains every waiting frame and ends on the first -1. Each buffer is composted at
    // once, so the remaining ones keep circulating around the held one.
    while (GetVideo_CaptureFrameInfoEx(object(), &ov_, &info, 1, &value) == 0) {
      ids->push_back(info.buffer_id);
      device_->video_capture_compost(info.buffer_id);
    }
  };
  std::vector<unsigned> whileHeld;
  for (int frame = 0; frame < 80; ++frame) {
    backend_->RunInputFields(2);
    harvestAll(&whileHeld);
  }
  // Without this the next check could pass for nothing, as an empty list does not contain the held
  // buffer either. Asking for 40 of 80 frames leaves room for some to be missed.
  ASSERT_GT(whileHeld.size(), 40u);
  EXPECT_EQ(std::count(whileHeld.begin(), whileHeld.end(), held.buffer_id), 0)
      << "buffer " << held.buffer_id << " was filled again while its harvester held it";
  // Composted, it is the card's again.
  device_->video_capture_compost(held.buffer_id);
  std::vector<unsigned> after;
  for (int frame = 0; frame < 80; ++frame) {
    backend_->RunInputFields(2);
    harvestAll(&after);
  }
  // The buffer must turn up again, which shows that composting returned it to the card and that
  // its absence before was due to the hold.
  EXPECT_NE(std::count(after.begin(), after.end(), held.buffer_id), 0);
}

TEST_P(Loomset3Contract, MetadataTagsAQueuedFrameWithItsMemoryFormat) {
  // Some drivers keep settings per held frame, so the buffer must be held before it can be tagged.
  backend_->FrameHeld(device_.get(), 3);
  VARIANT format = U4(MEM_FMT_V210);
  ASSERT_EQ(SetVideo_MetaDataInfo(object(), &ov_, 3, VIDEO_MEMORY_FORMAT, &format), 0);
  EXPECT_EQ(backend_->FrameMemoryFormat(3), MEM_FMT_V210);
  EXPECT_EQ(SetVideo_MetaDataInfo(object(), &ov_, 3, VIDEO_MEMORY_FORMAT, nullptr), -1);
}

TEST_P(Loomset3Contract, LookupTablesAreWholeOrRefused) {
  std::vector<uint16_t> values(TARN_LUT_ENTRIES);
  // A ramp in steps of 64: entry 3 holds 192, and indexes up to 1023 fit in 16 bits.
  for (unsigned i = 0; i < TARN_LUT_ENTRIES; ++i) values[i] = static_cast<uint16_t>(i * 64);
  TarnLookupTable1D red{0, 5, values.data(), TARN_LUT_ENTRIES};
  EXPECT_EQ(tarn_load_1D_lookup_table(object(), &red), backend_->LoadsLookupTables() ? 0 : -1);
  // A table with only 10 entries, like one without values, is refused on every card, including
  // those that do load tables.
  TarnLookupTable1D short_table{0, 4, values.data(), 10};
  EXPECT_EQ(tarn_load_1D_lookup_table(object(), &short_table), -1);
  TarnLookupTable1D no_values{0, 3, nullptr, TARN_LUT_ENTRIES};
  EXPECT_EQ(tarn_load_1D_lookup_table(object(), &no_values), -1);
}

// --- connector handle ----------------------------------------------------------------------

TEST_P(Loomset3Contract, ConnectorHandleRoutesAndScales) {
  // The handle is a second attachment to the same card, open alongside the fixture's device and
  // released separately.
  TARN_ATTACH_HANDLE handle = tarn_attach_to_device(1);
  ASSERT_NE(handle, nullptr);
  ConnectorSetting route{};
  route.channel = 0;
  route.connector = CONNECTOR_SDI_B;
  route.property = 1;
  if (backend_->RoutesConnectors()) {
    ASSERT_EQ(tarn_set_connector_property(handle, 1, &route), 0);
    backend_->WillAnswerConnectors({route});
    ConnectorSetting got[CONNECTOR_SETTINGS_MAX] = {};
    // The count goes both ways: in, how many entries got can hold; out, how many were filled.
    unsigned count = CONNECTOR_SETTINGS_MAX;
    ASSERT_EQ(tarn_get_connector_property(handle, 0, &count, got), 0);
    // The route is among the channel's entries (a card reports every
    // connector that carries the channel).
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, static_cast<unsigned>(CONNECTOR_SETTINGS_MAX));
    const ConnectorSetting* entry = std::find_if(got, got + count, [](const ConnectorSetting& s) {
      return s.channel == 0 && s.connector == static_cast<uint32_t>(CONNECTOR_SDI_B);
    });
    // The search answers the end pointer when nothing matches, so this must be an ASSERT: the next
    // line reads through entry.
    ASSERT_NE(entry, got + count);
    EXPECT_EQ(entry->property, 1u);
  } else {
    EXPECT_EQ(tarn_set_connector_property(handle, 1, &route), -1);
  }
  // Only one entry stands behind the pointer, so an excessive count has to be refused before any
  // entry is read.
  EXPECT_EQ(tarn_set_connector_property(handle, CONNECTOR_SETTINGS_MAX + 1, &route), -1);
  // The second group of four is the first at half size: 540 of 1080 and 960 of 1920. Every value
  // is passed by address, and a missing one is refused below even where the card has a scaler.
  float v[8] = {1080, 1920, 0, 0, 540, 960, 0, 0};
  EXPECT_EQ(tarn_control_video_scaler(handle, 0, 1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]),
            backend_->HasScaler() ? 0 : -1);
  EXPECT_EQ(tarn_control_video_scaler(handle, 0, 1, nullptr, &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]),
            -1);
  // Detaching takes the handle's address so that it can null the caller's copy.
  tarn_detach_from_device(&handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(tarn_attach_to_device(0), nullptr);
}

TEST_P(Loomset3Contract, ListsAndAudioCountsFollowTheCard) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(backend_->CardType());
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(device_->count_video_mode(1), static_cast<int>(row->video_mode_count));
  // The device's lists count from 1 and the table from 0, so entry i + 1 must match element i. The
  // memory formats below follow the same rule.
  for (unsigned i = 0; i < row->video_mode_count; ++i)
    EXPECT_EQ(device_->enum_video_mode(static_cast<int>(i + 1), 1), static_cast<int>(row->video_modes[i]));
  ASSERT_EQ(device_->count_memory_format(1), static_cast<int>(row->memory_format_count));
  for (unsigned i = 0; i < row->memory_format_count; ++i)
    EXPECT_EQ(device_->enum_memory_format(static_cast<int>(i + 1), 1),
              static_cast<int>(row->memory_formats[i]));
  // Despite their names these answer a number rather than yes or no, and it is 8 for every card
  // type tested here.
  EXPECT_EQ(device_->has_audio_input(1), 8);
  EXPECT_EQ(device_->has_audio_output(1), 8);
}

// --- the CLoomset operations the components call reach the card ----------------------------

TEST_P(Loomset3Contract, CLoomsetOperationsReachTheDeviceLibrarysObject) {
  // Some rows wait for a video sync and would block if the card's clock stood still.
  backend_->RunClockFreely();
  // The rows share these variables and hand values on. The allocate row stores a buffer number in
  // a, which present and release then use, and the map row stores the address that unmap takes.
  // Reordering rows can break that chain.
  unsigned u = 0, fc = 0, a = 0, b = 0, c = 0, d = 0;
  int count = 0;
  void* address = nullptr;
  struct Row {
    const char* op;
    std::function<void()> call;
  };
  std::vector<uint8_t> pixels(4096);
  CLoomset* dev = object();
  // The calls' answers are ignored: a row passes when the card saw the operation, whether or not
  // it succeeded.
  const Row rows[] = {
      {"device_enumerate", [&] { dev->device_enumerate(&count); }},
      {"get_output_video_synch_count", [&] { dev->get_output_video_synch_count(&fc); }},
      {"wait_output_video_synch", [&] { dev->wait_output_video_synch(UPD_FMT_FRAME, &fc); }},
      {"wait_input_video_synch", [&] { dev->wait_input_video_synch(UPD_FMT_FRAME, &fc); }},
      {"get_video_input_format", [&] { dev->get_video_input_format(&u); }},
      {"get_video_output_format", [&] { dev->get_video_output_format(&u); }},
      {"set_output_video",
       [&] {
         // The argument is set inside the call because u still holds whatever an earlier row left
         // in it.
         u = 1;
         dev->set_output_video(&u);
       }},
      {"set_audio_playthrough",
       [&] {
         u = 0;
         dev->set_audio_playthrough(&u);
       }},
      {"get_video_engine", [&] { dev->get_video_engine(&u); }},
      {"render_buffer_count", [&] { dev->render_buffer_count(&u); }},
      {"render_buffer_sizeof", [&] { dev->render_buffer_sizeof(&a, &b, &c, &d); }},
      {"render_buffer_update", [&] { dev->render_buffer_update(1); }},
      {"render_buffer_capture", [&] { dev->render_buffer_capture(1, 0); }},
      {"system_buffer_write_ex", [&] { dev->system_buffer_write_ex(pixels.data(), 4096, nullptr, 1, 0); }},
      {"system_buffer_read_ex", [&] { dev->system_buffer_read_ex(pixels.data(), 4096, nullptr, 1, 0); }},
      {"video_capture_stop", [&] { dev->video_capture_stop(); }},
      {"set_video_output_format",
       [&] {
         u = VID_FMT_576I_5000;
         dev->set_video_output_format(&u);
       }},
      {"get_video_memory_format", [&] { dev->get_video_memory_format(&u); }},
      {"set_video_memory_format",
       [&] {
         u = MEM_FMT_V210;
         dev->set_video_memory_format(&u);
       }},
      {"set_video_framestore_style",
       [&] {
         a = VID_FMT_576I_5000, b = MEM_FMT_V210, c = UPD_FMT_FRAME, d = RES_FMT_NORMAL;
         dev->set_video_framestore_style(&a, &b, &c, &d);
       }},
      {"set_video_engine",
       [&] {
         // The playback engine is selected before the rows that start playback and allocate,
         // present and release a buffer.
         u = PLAYBACK;
         dev->set_video_engine(&u);
       }},
      {"set_output_key_on",
       [&] {
         u = 1;
         dev->set_output_key_on(&u);
       }},
      {"set_safearea",
       [&] {
         a = 1, b = 1;
         dev->set_safearea(&a, &b);
       }},
      {"video_playback_start", [&] { dev->video_playback_start(0, 0); }},
      {"video_playback_allocate", [&] { dev->video_playback_allocate(&address, &a, &b); }},
      {"video_playback_present", [&] { dev->video_playback_present(&c, a, 1, 0, 0); }},
      {"video_playback_release", [&] { dev->video_playback_release(a); }},
      {"video_playback_flush", [&] { dev->video_playback_flush(); }},
      {"video_playback_stop", [&] { dev->video_playback_stop(0, 0); }},
      {"system_buffer_map", [&] { dev->system_buffer_map(&address, 5); }},
      {"system_buffer_unmap", [&] { dev->system_buffer_unmap(address); }},
      // Answered from what the attach read: no request.
      {"system_buffer_assign", [&] { dev->system_buffer_assign(pixels.data(), 1, 4096, 0); }},
      {"has_audio_input", [&] { dev->has_audio_input(1); }},
      {"has_audio_output", [&] { dev->has_audio_output(1); }},
      {"has_output_key", [&] { dev->has_output_key(1); }},
      {"has_output_key_v4444", [&] { dev->has_output_key_v4444(1); }},
      {"has_vertical_flip", [&] { dev->has_vertical_flip(1); }},
      {"count_video_mode", [&] { dev->count_video_mode(1); }},
      {"enum_video_mode", [&] { dev->enum_video_mode(1, 1); }},
      {"count_memory_format", [&] { dev->count_memory_format(1); }},
      {"enum_memory_format", [&] { dev->enum_memory_format(1, 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    // SawOperation reports what happened since it was last asked. SetUp has already enumerated and
    // attached, so without this call the first row would pass even if its own call went nowhere.
    backend_->SawOperation(row.op);  // forget what came before
    row.call();
    EXPECT_TRUE(backend_->SawOperation(row.op));
  }
}

// The test framework accepts only letters, digits and underscores here, and each name must be
// unique, so backends have to register under names of that form.
std::string BackendName(const ::testing::TestParamInfo<BackendEntry>& info) { return info.param.name; }

// The framework evaluates the list when it is initialised in main, not during static
// initialisation, so registrars in any linked file have added their backends by then.
INSTANTIATE_TEST_SUITE_P(Backends, Loomset3Contract, ::testing::ValuesIn(RegisteredBackends()), BackendName);

}  // namespace
}  // namespace contract
