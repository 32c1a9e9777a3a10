// The device object's waits on the video sync, field counters, system
// buffers, DMA transfers and framestore buffers.
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace loomset_test {
namespace {

constexpr auto kHang = std::chrono::seconds(10);  // guards a hang; never a measure of speed

using SyncDmaTest = DeviceTest;

// Only field_count is set and the other fields stay zero, so a caller that gets the right count
// can only have taken it from this field.
VideoSyncWaitRecord SyncAnswer(uint32_t field_count) {
  VideoSyncWaitRecord r{};
  r.field_count = field_count;
  return r;
}

// One loop drives both wait methods through member pointers. Each row pairs a method and update
// format with the kind and channel its record must carry.
TEST_F(SyncDmaTest, SyncWaitsSendTheirRecordOnTheOverlappedHandle) {
  struct Row {
    const char* name;
    int (CLoomset::*wait)(unsigned, unsigned*);
    unsigned update_format;
    // In these rows the low bit separates frame from field and the input side adds 0x8002, so an
    // input frame wait is 0x8002 + 1 = 0x8003.
    uint16_t kind;
    uint32_t channel;
  };
  const Row rows[] = {
      {"output field", &CLoomset::wait_output_video_synch, UPD_FMT_FIELD, 0, 0},
      {"output frame", &CLoomset::wait_output_video_synch, UPD_FMT_FRAME, 1, 0},
      {"input field", &CLoomset::wait_input_video_synch, UPD_FMT_FIELD, 0x8002, 2},
      {"input frame", &CLoomset::wait_input_video_synch, UPD_FMT_FRAME, 0x8003, 2},
  };
  Attach(9);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rec().ClearRequests();
    // The scripted answer covers a single request, so each later call in this pass gets its own
    // line of script first.
    rec().Once(Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), Answer::With(SyncAnswer(77)));
    // The start value differs from the scripted 77, so the count can only match if the wait stored
    // the driver's answer.
    unsigned count = 1;
    EXPECT_EQ((device_.get()->*r.wait)(r.update_format, &count), 0);
    EXPECT_EQ(count, 77u);
    std::vector<Recorded> sent = Controls(IOCTL_CARD_WAIT_VIDEO_SYNC);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].file, overlapped_file_);
    EXPECT_EQ(sent[0].input_length, 48u);
    EXPECT_EQ(sent[0].output_length, 48u);
    auto w = sent[0].As<VideoSyncWaitRecord>();
    EXPECT_EQ(w.kind, r.kind);
    EXPECT_EQ(w.channel, r.channel);
    // The wanted count is all ones in each of the four rows; it depends on neither the channel nor
    // the update format.
    EXPECT_EQ(w.wanted_count, 0xFFFFFFFFu);

    // A short answer and a refused request both fail, leaving 0.
    rec().Once(Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), Answer::Bytes(16));
    // 16 bytes is less than the 48-byte record. The count still holds 77 from the wait that
    // succeeded, so the 0 below shows that a failing wait clears it.
    EXPECT_EQ((device_.get()->*r.wait)(r.update_format, &count), -1);
    EXPECT_EQ(count, 0u);
    rec().Once(Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), Answer::Fail(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ((device_.get()->*r.wait)(r.update_format, &count), -1);
  }
}

// A wait the driver keeps blocks its caller until the driver answers; one
// wait on the output and one on the input can be pending together.
TEST_F(SyncDmaTest, PendingWaitsReturnWhenTheDriverAnswers) {
  Attach(9);
  // Both waits use the same control code, so the hold has to apply to more than one request.
  rec().Always(Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), Answer::Held());
  unsigned output_count = 0, input_count = 0;
  auto output =
      std::async(std::launch::async, [&] { return device_->wait_output_video_synch(1, &output_count); });
  // The second wait starts only once the first is held. That fixes the order: index 0 is the
  // output wait and index 1 the input wait, which the releases below rely on.
  ASSERT_TRUE(rec().WaitHeld(1, kHang));
  auto input =
      std::async(std::launch::async, [&] { return device_->wait_input_video_synch(1, &input_count); });
  ASSERT_TRUE(rec().WaitHeld(2, kHang));
  // This cannot fail on a slow machine: nothing has been released yet, so the future is ready
  // within 20 ms only if the wait returned without an answer.
  EXPECT_EQ(output.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The later request is answered first, while the output wait is still held. The counts differ,
  // 1235 against 1234, so an answer delivered to the wrong caller shows up.
  ASSERT_TRUE(rec().Release(1, Answer::With(SyncAnswer(1235))));
  ASSERT_EQ(input.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(input.get(), 0);
  EXPECT_EQ(input_count, 1235u);
  ASSERT_TRUE(rec().Release(0, Answer::With(SyncAnswer(1234))));
  ASSERT_EQ(output.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(output.get(), 0);
  EXPECT_EQ(output_count, 1234u);
}

// Each family has its own record and event: an output wait, an input wait, a
// read and a write pending together each return their own answer, whatever
// order the driver completes them in.
TEST_F(SyncDmaTest, FourFamiliesPendTogether) {
  // Four threads each block in one call. Waiting for the held count to grow after each start gives
  // the requests fixed indexes: 0 output wait, 1 input wait, 2 read, 3 write.
  Attach(9);
  rec().Always(Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), Answer::Held());
  rec().Always(Match::Read(), Answer::Held());
  rec().Always(Match::Write(), Answer::Held());
  std::vector<uint8_t> in(4096), out(4096);
  unsigned output_count = 0, input_count = 0;
  // Declared after the buffers and counts, so it is destroyed before them. A future from
  // std::async waits for its task in its destructor, so the lambdas never outlive the locals they
  // capture by reference.
  std::vector<std::future<int>> calls;
  calls.push_back(
      std::async(std::launch::async, [&] { return device_->wait_output_video_synch(1, &output_count); }));
  ASSERT_TRUE(rec().WaitHeld(1, kHang));
  calls.push_back(
      std::async(std::launch::async, [&] { return device_->wait_input_video_synch(1, &input_count); }));
  ASSERT_TRUE(rec().WaitHeld(2, kHang));
  calls.push_back(
      std::async(std::launch::async, [&] { return device_->system_buffer_read(in.data(), 4096, 0); }));
  ASSERT_TRUE(rec().WaitHeld(3, kHang));
  calls.push_back(
      std::async(std::launch::async, [&] { return device_->system_buffer_write(out.data(), 4096, 0); }));
  ASSERT_TRUE(rec().WaitHeld(4, kHang));
  // Newest first: the write, the read, the input wait, the output wait.
  ASSERT_TRUE(rec().Release(3, Answer::Bytes(1004)));
  // The byte counts, 1003 here and 1004 for the write, are below the 4096 asked for and differ
  // from each other. Each transfer must return the number the driver reported, not its requested
  // length.
  ASSERT_TRUE(rec().Release(2, Answer::Bytes(1003)));
  ASSERT_TRUE(rec().Release(1, Answer::With(SyncAnswer(2002))));
  ASSERT_TRUE(rec().Release(0, Answer::With(SyncAnswer(2001))));
  // Readiness is checked with a time limit before any get(), because get() on a call that never
  // returned would block the whole run.
  for (auto& call : calls) ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(calls[0].get(), 0);
  EXPECT_EQ(output_count, 2001u);
  EXPECT_EQ(calls[1].get(), 0);
  EXPECT_EQ(input_count, 2002u);
  EXPECT_EQ(calls[2].get(), 1003);
  EXPECT_EQ(calls[3].get(), 1004);
}

// Closing the device files cancels a pending wait; its caller returns.
TEST_F(SyncDmaTest, DetachCancelsAPendingWait) {
  Attach(25);
  rec().Always(Match::Control(IOCTL_CARD_WAIT_VIDEO_SYNC), Answer::Held());
  // The start value is nonzero so that the 0 checked at the end shows the cancelled wait cleared
  // it.
  unsigned count = 5;
  auto waiter = std::async(std::launch::async, [&] { return device_->wait_output_video_synch(0, &count); });
  ASSERT_TRUE(rec().WaitHeld(1, kHang));
  // The detach runs on this thread while the other is still blocked inside the wait, and it must
  // succeed without an answer from the driver.
  EXPECT_EQ(device_->device_detach(), 0);
  ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready) << "the waiting thread stays blocked";
  EXPECT_EQ(waiter.get(), -1);
  EXPECT_EQ(count, 0u);
  // Nothing in this test releases the request, so one cancelled and none held means the detach
  // itself ended the wait.
  EXPECT_EQ(rec().CancelledCount(), 1u);
  EXPECT_EQ(rec().HeldCount(), 0u);
}

// The counter request is a bare 32-bit channel, 0 for the output and 2 for the input, and its
// answer a bare 32-bit count. Unlike the waits it goes out on the control handle.
TEST_F(SyncDmaTest, FieldCountersAskForTheirChannel) {
  Attach(9);
  struct Row {
    int (CLoomset::*get)(unsigned*);
    uint32_t channel;
  };
  for (Row r :
       {Row{&CLoomset::get_output_video_synch_count, 0}, Row{&CLoomset::get_input_video_synch_count, 2}}) {
    rec().ClearRequests();
    rec().Once(Match::Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT), Answer::With(uint32_t(901)));
    unsigned count = 0;
    EXPECT_EQ((device_.get()->*r.get)(&count), 0);
    EXPECT_EQ(count, 901u);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].As<uint32_t>(), r.channel);
    EXPECT_EQ(sent[0].file, control_file_);
    // Two bytes cannot hold the 32-bit count, so the call fails and replaces the 901 from the
    // earlier success with 0.
    rec().Once(Match::Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT), Answer::Bytes(2));
    EXPECT_EQ((device_.get()->*r.get)(&count), -1);
    EXPECT_EQ(count, 0u);
  }
}

// The map answer names the view and its length; the object answers the
// length for that address until it unmaps it. A view of no stated length
// cannot bound a transfer: it goes back and the map fails.
TEST_F(SyncDmaTest, SystemBufferMapNamesTheDriversBuffer) {
  Attach(5);
  struct Row {
    int id;
    uint32_t index;
  };
  // The caller's id is not the index sent to the driver: 0 and 1 pass unchanged, but 2 becomes 5
  // and 4 becomes 7.
  for (Row r : {Row{0, 0}, Row{1, 1}, Row{2, 5}, Row{4, 7}}) {
    SCOPED_TRACE(r.id);
    rec().ClearRequests();
    SystemBufferMapRecord64 answer{};
    // Each id gets its own address and length, because earlier views stay mapped through the loop.
    // Id 0 has 0x100000 bytes and id 4 has 0x1000000, so a lookup that finds the wrong view
    // returns the wrong length.
    answer.user_address = 0x7F00AB000000ull + uint64_t(r.id);
    answer.length = 0x100000u << r.id;
    rec().Once(Match::Control(IOCTL_CARD_MAP_SYSTEM_BUFFER), Answer::With(answer));
    void* address = nullptr;
    EXPECT_EQ(device_->system_buffer_map(&address, r.id), 0);
    EXPECT_EQ(address, reinterpret_cast<void*>(uintptr_t(answer.user_address)));
    EXPECT_EQ(device_->system_buffer_mapped_length(address), answer.length);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].file, overlapped_file_);
    EXPECT_EQ(sent[0].input_length, sizeof(SystemBufferMapRecord64));
    EXPECT_EQ(sent[0].As<SystemBufferMapRecord64>().index, r.index);
  }
  // This is the address handed out for id 0, still mapped since the loop unmaps nothing.
  void* mapped = reinterpret_cast<void*>(uintptr_t(0x7F00AB000000ull));
  EXPECT_EQ(device_->system_buffer_unmap(mapped), 0);
  EXPECT_EQ(device_->system_buffer_mapped_length(mapped), 0u);

  rec().ClearRequests();
  // The length stays zero while the address is valid, so the driver has made a view that must be
  // given back even though the map fails.
  SystemBufferMapRecord64 unsized{};
  unsized.user_address = 0x7F00AC000000ull;
  rec().Once(Match::Control(IOCTL_CARD_MAP_SYSTEM_BUFFER), Answer::With(unsized));
  // A non-null start value shows that a failed map sets the caller's pointer to null instead of
  // leaving it alone.
  void* address = reinterpret_cast<void*>(1);
  EXPECT_EQ(device_->system_buffer_map(&address, 0), -1);
  EXPECT_EQ(address, nullptr);
  std::vector<Recorded> sent = Controls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].code, IOCTL_CARD_UNMAP_SYSTEM_BUFFER) << "the unsized view went back";
  EXPECT_EQ(device_->system_buffer_mapped_length(reinterpret_cast<void*>(uintptr_t(unsized.user_address))),
            0u);

  address = reinterpret_cast<void*>(1);
  // Eight bytes cannot hold the whole record, so the answer is refused.
  rec().Once(Match::Control(IOCTL_CARD_MAP_SYSTEM_BUFFER), Answer::Bytes(8));
  EXPECT_EQ(device_->system_buffer_map(&address, 0), -1);
  EXPECT_EQ(address, nullptr);
  rec().ClearRequests();
  // A negative id is rejected before anything is sent, which the empty request list below
  // confirms.
  EXPECT_EQ(device_->system_buffer_map(&address, -3), -1);
  EXPECT_TRUE(Controls().empty());
}

// The unmap record depends on the card type: type 5 sends 16 bytes with the address at offset 8,
// while types 9 and 30 send 12 bytes with the address at offset 4.
TEST_F(SyncDmaTest, SystemBufferUnmapUsesTheFamilysRecord) {
  struct Row {
    uint32_t type;
    uint32_t bytes;
  };
  for (Row r : {Row{5, 16}, Row{9, 12}, Row{30, 12}}) {
    SCOPED_TRACE(r.type);
    rec().Reset();
    Attach(r.type);
    void* address = reinterpret_cast<void*>(uintptr_t(0x7F00CD001000ull));
    // This address was not mapped through the object in this test, yet the unmap is still sent and
    // succeeds; the object's own list of views does not gate the request.
    EXPECT_EQ(device_->system_buffer_unmap(address), 0);
    std::vector<Recorded> sent = Controls(IOCTL_CARD_UNMAP_SYSTEM_BUFFER);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input_length, r.bytes);
    uint64_t carried = 0;
    // The bytes are copied out because in the 12-byte record the address starts at offset 4, which
    // is not aligned for a 64-bit read.
    memcpy(&carried, sent[0].input.data() + (r.bytes == 12 ? 4 : 8), 8);
    EXPECT_EQ(carried, 0x7F00CD001000ull);
    // Eight bytes is shorter than either form of the record, so one short answer serves all three
    // types.
    rec().Once(Match::Control(IOCTL_CARD_UNMAP_SYSTEM_BUFFER), Answer::Bytes(8));
    EXPECT_EQ(device_->system_buffer_unmap(address), -1);
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

// The four transfers on each path: done at once, pending and then answered,
// refused for its length, and refused otherwise.
TEST_F(SyncDmaTest, TransfersOnEveryPath) {
  enum Path { Immediate, Pending, BlockLength, OtherError };
  struct Call {
    const char* name;
    bool write;
    // One signature covers all the calls. Rows with caller_record false ignore the OVERLAPPED
    // pointer and get null.
    std::function<int(CLoomset&, void*, unsigned, OVERLAPPED*)> call;
    bool caller_record;
    // Expected upper half of the file offset. The extended calls put their card buffer number
    // there; the plain ones take no such number, and here the write uses 0 and the read 0x0FFF.
    uint32_t high;
    // Return value for a refusal other than a bad block length: 0 from the plain calls, -1 from
    // the extended ones.
    int other_error;
  };
  const Call calls[] = {
      {"system_buffer_write", true,
       [](CLoomset& l, void* p, unsigned n, OVERLAPPED*) { return l.system_buffer_write(p, n, 0x100); },
       false, 0, 0},
      {"system_buffer_read", false,
       [](CLoomset& l, void* p, unsigned n, OVERLAPPED*) { return l.system_buffer_read(p, n, 0x100); }, false,
       0x0FFF, 0},
      {"system_buffer_write_ex", true,
       [](CLoomset& l, void* p, unsigned n, OVERLAPPED*) {
         return l.system_buffer_write_ex(p, n, nullptr, 6, 0x100);
       },
       false, 6, -1},
      {"system_buffer_read_ex", false,
       [](CLoomset& l, void* p, unsigned n, OVERLAPPED*) {
         return l.system_buffer_read_ex(p, n, nullptr, 6, 0x100);
       },
       false, 6, -1},
      {"system_buffer_write_ex waiting on the caller's record", true,
       [](CLoomset& l, void* p, unsigned n, OVERLAPPED* ov) {
         // With 0xFFFF as the buffer number the call waits for completion even though the caller
         // supplies a record, and returns the byte count. Any change to that number here would
         // change which path is tested.
         return l.system_buffer_write_ex(p, n, ov, 0xFFFF, 0x100);
       },
       true, 0xFFFF, -1},
      {"system_buffer_read_ex waiting on the caller's record", false,
       [](CLoomset& l, void* p, unsigned n, OVERLAPPED* ov) {
         return l.system_buffer_read_ex(p, n, ov, 0xFFFF, 0x100);
       },
       true, 0xFFFF, -1},
  };
  Attach(9);
  std::vector<uint8_t> frame(8192, 0x5A);
  for (const Call& c : calls) {
    for (Path path : {Immediate, Pending, BlockLength, OtherError}) {
      SCOPED_TRACE(std::string(c.name) + " path " + std::to_string(path));
      // Resetting on each pass keeps one path's script and requests out of the next. The Immediate
      // path scripts nothing and relies on the default answer, which completes all 8192 bytes.
      rec().Reset();
      Match match = c.write ? Match::Write() : Match::Read();
      if (path == Pending) rec().Once(match, Answer::Held());
      // A block length refusal gives 0 from all six calls, so the extended ones return -1 only for
      // other errors.
      if (path == BlockLength) rec().Once(match, Answer::Fail(STATUS_INVALID_BLOCK_LENGTH));
      if (path == OtherError) rec().Once(match, Answer::Fail(STATUS_INVALID_PARAMETER));
      OVERLAPPED caller{};
      caller.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      // The call runs on another thread because on the Pending path it blocks until this thread
      // releases the request.
      auto result = std::async(std::launch::async, [&] {
        return c.call(*device_, frame.data(), uint32_t(frame.size()), c.caller_record ? &caller : nullptr);
      });
      if (path == Pending) {
        ASSERT_TRUE(rec().WaitHeld(1, kHang));
        ASSERT_TRUE(rec().Release(0, Answer::Bytes(4096)));
      }
      ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
      int expected = path == Immediate     ? 8192
                     : path == Pending     ? 4096
                     : path == BlockLength ? 0
                                           : c.other_error;
      EXPECT_EQ(result.get(), expected);
      CloseHandle(caller.hEvent);
      std::vector<Recorded> sent = rec().Requests(c.write ? Kind::Write : Kind::Read);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].file, overlapped_file_);
      EXPECT_EQ(sent[0].length, 8192u);
      // The shift binds tighter than the OR, so buffer 6 at offset 0x100 gives 0x600000100.
      EXPECT_EQ(sent[0].offset, uint64_t(c.high) << 32 | 0x100);
      // The driver must see the caller's own pointer: the data is not staged through another
      // buffer.
      EXPECT_EQ(sent[0].buffer, reinterpret_cast<uintptr_t>(frame.data()));
      if (c.write) {
        // The recorder keeps the first 64 bytes of a write, not all 8192.
        EXPECT_EQ(sent[0].input, std::vector<uint8_t>(64, 0x5A));
      }
    }
  }
}

// With its own record and a card buffer, the extended transfer returns at
// once; the caller's event fires when the driver completes the transfer.
TEST_F(SyncDmaTest, ExtendedTransferWithACallerRecordReturnsAtOnce) {
  Attach(9);
  std::vector<uint8_t> frame(4096);
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "write" : "read");
    rec().Reset();
    rec().Once(write ? Match::Write() : Match::Read(), Answer::Held());
    OVERLAPPED caller{};
    caller.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int result = write ? device_->system_buffer_write_ex(frame.data(), 4096, &caller, 3, 0x40)
                       : device_->system_buffer_read_ex(frame.data(), 4096, &caller, 3, 0x40);
    EXPECT_EQ(result, 0);
    // No waiting is needed here: the call was made on this thread and has returned, so its request
    // is already held.
    ASSERT_EQ(rec().HeldCount(), 1u);
    EXPECT_EQ(WaitForSingleObject(caller.hEvent, 0), DWORD(WAIT_TIMEOUT));
    // The transfer fills in the caller's offsets itself: the position goes in Offset and the card
    // buffer number, 3, in OffsetHigh.
    EXPECT_EQ(caller.Offset, 0x40u);
    EXPECT_EQ(caller.OffsetHigh, 3u);
    auto release = std::async(std::launch::async, [&] { return rec().Release(0, Answer::Bytes(3000)); });
    EXPECT_EQ(WaitForSingleObject(caller.hEvent, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(release.get());
    DWORD moved = 0;
    // The last argument is FALSE because the event has already fired; the result must be available
    // without a further wait.
    EXPECT_TRUE(GetOverlappedResult(device_->m_hDevice, &caller, &moved, FALSE));
    EXPECT_EQ(moved, 3000u);

    rec().Once(write ? Match::Write() : Match::Read(), Answer::Fail(STATUS_INVALID_PARAMETER));
    // The record can be used again because its first transfer has completed. An immediate refusal
    // returns -1 and not 0, which tells the caller that no completion will follow.
    result = write ? device_->system_buffer_write_ex(frame.data(), 4096, &caller, 3, 0)
                   : device_->system_buffer_read_ex(frame.data(), 4096, &caller, 3, 0);
    EXPECT_EQ(result, -1);
    CloseHandle(caller.hEvent);
  }
}

// A detached object issues nothing; the extended transfers fail with -1 so
// that no caller waits on an event nobody will set.
TEST_F(SyncDmaTest, DetachedTransfersIssueNothing) {
  std::vector<uint8_t> frame(4096);
  OVERLAPPED caller{};
  caller.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(device_->system_buffer_write_ex(frame.data(), 4096, &caller, 3, 0), -1);
  EXPECT_EQ(device_->system_buffer_read_ex(frame.data(), 4096, &caller, 3, 0), -1);
  EXPECT_EQ(device_->system_buffer_write_ex(frame.data(), 4096, nullptr, 3, 0), -1);
  // The plain transfers return a byte count, so on a detached object they report 0 bytes where the
  // extended ones report -1.
  EXPECT_EQ(device_->system_buffer_write(frame.data(), 4096, 0), 0);
  EXPECT_EQ(device_->system_buffer_read(frame.data(), 4096, 0), 0);
  unsigned count = 9;
  EXPECT_EQ(device_->wait_output_video_synch(1, &count), -1);
  EXPECT_EQ(count, 0u);
  CloseHandle(caller.hEvent);
  EXPECT_TRUE(rec().Requests().empty());
}

// The selection is remembered in the object: buffer 4 becomes the upper half of the next plain
// write's offset, 0x400002000. The write itself sends no further control request.
TEST_F(SyncDmaTest, SelectedFramestoreBufferAddressesLaterWrites) {
  Attach(5);
  std::vector<uint8_t> frame(4096);
  ASSERT_EQ(device_->render_buffer_select(4), 0);
  ASSERT_EQ(device_->system_buffer_write(frame.data(), 4096, 0x2000), 4096);
  std::vector<Recorded> all = rec().Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, uint32_t(IOCTL_CARD_RENDER_BUFFER));
  EXPECT_EQ(all[0].As<RenderBufferRecord>().operation, uint32_t(RENDER_OP_SELECT));
  EXPECT_EQ(all[0].As<RenderBufferRecord>().buffer, 4u);
  EXPECT_EQ(all[1].kind, Kind::Write);
  EXPECT_EQ(all[1].offset, 4ull << 32 | 0x2000);
}

// A write from inside a registered host buffer first shows the card buffer.
TEST_F(SyncDmaTest, WritesFromARegisteredBufferUpdateTheFramestoreFirst) {
  Attach(5);
  // 16 bytes past the registered part stay addressable for the last write.
  std::vector<uint8_t> registered(8192 + 16), other(4096);
  // The arguments are the host address, the entry, the length and the target. All three calls here
  // return 0, so the return value does not tell whether a buffer was registered; only the later
  // writes do.
  EXPECT_EQ(device_->system_buffer_assign(registered.data(), 3, 8192, 3), 0);
  EXPECT_EQ(device_->system_buffer_assign(other.data(), 4, 4096, 0), 0) << "target 0 registers nothing";
  EXPECT_EQ(device_->system_buffer_assign(other.data(), 22, 4096, 3), 0) << "only 22 entries";
  // The pointer lies 100 bytes inside the buffer, so the match is by range and not by start
  // address. The update names card buffer 7 from this call, not the 3 used at registration, and
  // must precede the write.
  EXPECT_EQ(device_->system_buffer_write_ex(registered.data() + 100, 4096, nullptr, 7, 0), 4096);
  std::vector<Recorded> all = rec().Requests();
  ASSERT_EQ(all.size(), 2u);
  auto update = all[0].As<RenderBufferRecord>();
  EXPECT_EQ(update.channel, 0u);
  EXPECT_EQ(update.operation, uint32_t(RENDER_OP_UPDATE));
  EXPECT_EQ(update.update_buffer, 7u);
  EXPECT_EQ(all[1].kind, Kind::Write);
  rec().ClearRequests();
  EXPECT_EQ(device_->system_buffer_write_ex(other.data(), 4096, nullptr, 7, 0), 4096);
  // The range is half open: offset 8192 is the first byte past the registered part, so this write
  // sends no update.
  EXPECT_EQ(device_->system_buffer_write_ex(registered.data() + 8192, 16, nullptr, 7, 0), 16);
  EXPECT_TRUE(Controls().empty());
}

// Each row gives a call and the four record fields it must produce. The operations are written as
// numbers, so a changed constant in the header makes the row fail.
TEST_F(SyncDmaTest, FramestoreRequests) {
  struct Row {
    const char* name;
    std::function<int(CLoomset&)> call;
    uint32_t channel, operation, update_buffer, buffer;
  };
  const Row rows[] = {
      {"render_buffer_update", [](CLoomset& l) { return l.render_buffer_update(9); }, 0, 0x800000, 9, 0},
      {"render_buffer_update_b", [](CLoomset& l) { return l.render_buffer_update_b(9); }, 1, 0x800000, 9, 0},
      {"render_buffer_select", [](CLoomset& l) { return l.render_buffer_select(2); }, 0, 0x1000000, 0, 2},
      {"render_buffer_capture", [](CLoomset& l) { return l.render_buffer_capture(5, 1); }, 2, 0x200000, 0, 5},
      {"render_buffer_capture stop", [](CLoomset& l) { return l.render_buffer_capture(0xFFFFFFFFu, 0); }, 2,
       0x10000, 0, 0xFFFFFFFFu},
      {"render_buffer_quantise on", [](CLoomset& l) { return l.render_buffer_quantise(1); }, 0, 0x4000000, 0,
       0},
      {"render_buffer_quantise off", [](CLoomset& l) { return l.render_buffer_quantise(0); }, 0, 0x8000000, 0,
       0},
  };
  Attach(5);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rec().ClearRequests();
    EXPECT_EQ(r.call(*device_), 0);
    std::vector<Recorded> sent = Controls(IOCTL_CARD_RENDER_BUFFER);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].file, control_file_);
    auto record = sent[0].As<RenderBufferRecord>();
    EXPECT_EQ(record.channel, r.channel);
    EXPECT_EQ(record.operation, r.operation);
    EXPECT_EQ(record.update_buffer, r.update_buffer);
    EXPECT_EQ(record.buffer, r.buffer);
    // The request itself succeeds here and the refusal comes back in the record's operation field,
    // so the call has to inspect the answer as well as the request's status.
    RenderBufferRecord refused{};
    refused.operation = RENDER_STATUS_FAILED;
    rec().Once(Match::Control(IOCTL_CARD_RENDER_BUFFER), Answer::With(refused));
    EXPECT_EQ(r.call(*device_), -1);
    rec().Once(Match::Control(IOCTL_CARD_RENDER_BUFFER), Answer::Bytes(16));
    EXPECT_EQ(r.call(*device_), -1);
  }
  rec().ClearRequests();
  void* address = reinterpret_cast<void*>(1);
  // On this card the map and both dissolve calls fail without asking the driver, and the map still
  // clears the caller's pointer.
  EXPECT_EQ(device_->render_buffer_map(&address, 1), -1);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(device_->render_buffer_dissolve(64), -1);
  EXPECT_EQ(device_->render_buffer_dissolve_a_b(1, 2, 64), -1);
  EXPECT_TRUE(Controls().empty());
}

// On type 13 the call reports success but sends no request, whereas type 5 sends a render buffer
// record for the same call.
TEST_F(SyncDmaTest, QuantiseSendsNothingWithTheEngineRecord) {
  Attach(13);
  EXPECT_EQ(device_->render_buffer_quantise(1), 0);
  EXPECT_TRUE(Controls().empty());
}

// The buffer count less one for a card with audio, never below zero.
TEST_F(SyncDmaTest, RenderBufferSizeNeverWraps) {
  struct Row {
    bool audio;
    uint32_t buffers;
    unsigned count, length;
  };
  const uint32_t memory = 0x7000000;
  // With audio, 8 buffers give 7 of 0x1000000 bytes; without it, 8 of 0xE00000. One buffer with
  // audio leaves a count of 0, so the length must be 0 rather than a division by zero, and zero
  // buffers must not wrap to 4294967295.
  for (Row r : {Row{true, 8, 7, memory / 7}, Row{false, 8, 8, memory / 8}, Row{true, 1, 0, 0},
                Row{true, 0, 0, 0}, Row{false, 0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(r.buffers) + (r.audio ? " with audio" : ""));
    rec().Reset();
    CardRecords card{5};
    card.video_memory = memory;
    if (r.audio) card.audio.output_channels = 2;
    Attach(card);
    rec().Once(Match::Control(IOCTL_CARD_RENDER_BUFFER_COUNT), Answer::With(r.buffers));
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(6, MEM_FMT_V210));
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(7, VID_FMT_1080I_5994));
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(8, UPD_FMT_FRAME));
    unsigned count = 99, length = 99, actual = 99, golden = 99;
    EXPECT_EQ(device_->render_buffer_sizeof(&count, &length, &actual, &golden), 0);
    EXPECT_EQ(count, r.count);
    EXPECT_EQ(length, r.length);
    // V210 packs 6 pixels into 16 bytes, so a 1920-pixel line takes 5120 bytes and 1080 lines take
    // 5529600. The size does not depend on the buffer count, so it holds even when the count is 0.
    EXPECT_EQ(actual, 5529600u);
    EXPECT_EQ(golden, 5529600u);
    ASSERT_EQ(device_->device_detach(), 0);
  }
  unsigned count = 99, length = 99, actual = 99, golden = 99;
  // The last pass of the loop left the object detached, so the call fails and must clear all four
  // outputs from 99 to 0.
  EXPECT_EQ(device_->render_buffer_sizeof(&count, &length, &actual, &golden), -1);
  EXPECT_EQ(count + length + actual + golden, 0u);
}

}  // namespace
}  // namespace loomset_test
