// DMA by ReadFile and WriteFile: bytes land where the descriptor table says
// (whole buffer, or line by line with flip, pitch and start offset), reads
// and writes run side by side, and requests the table cannot describe, the
// card cannot hold or the caller may not aim at are refused, leaving the
// queues working.
#include <memory>
#include <random>
#include <thread>

#include "TransferEnds.h"
#include "driver_fixture.h"

namespace quilldrv {
namespace {

class QuillDma : public DriverTest {
 protected:
  void PutCardBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard l(card_->Lock());
    EXPECT_TRUE(card_->Bank((address >> 31) & 1).Write(address & 0x3FFFFFFF, bytes.data(), bytes.size()));
  }
  static std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> v(bytes);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  }
};

TEST_F(QuillDma, WritesLandByteExactWithFlipPitchAndOffset) {
  struct Case {
    const char* what;
    uint32_t lineBytes, lines, pitch, start, flip, cardOffset;
  } cases[] = {
      {"whole buffer", 0, 0, 0, 0, 0, 0},
      {"whole buffer at a card offset", 0, 0, 0, 0, 0, 4096 * 3 + 64},
      {"flip", 1920, 10, 0, 0, 1, 0},
      {"pitch wider than the line", 3840, 6, 4096, 0, 0, 0},
      {"start offset, pitch and flip", 1440, 7, 2048, 256, 1, 512},
  };
  const uint32_t address = OutputAddress(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetProperty(VERTICAL_FLIP, c.flip, VIDEO_CHANNEL_OUTPUT_A));
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, c.lineBytes, VIDEO_CHANNEL_OUTPUT_A));
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINES, c.lines, VIDEO_CHANNEL_OUTPUT_A));
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_PLACEMENT, c.pitch, VIDEO_CHANNEL_OUTPUT_A));
    ASSERT_TRUE(SetProperty(64, c.start, VIDEO_CHANNEL_OUTPUT_A));
    const size_t bytes =
        c.lines
            ? c.start + size_t(c.lines - 1) * (c.pitch > c.lineBytes ? c.pitch : c.lineBytes) + c.lineBytes
            : 3 * 4096 + 1000;
    HostBuffer host(bytes);
    std::vector<uint8_t> pattern = Pattern(bytes, 7);
    memcpy(host.memory, pattern.data(), bytes);
    PutCardBytes(address, std::vector<uint8_t>(c.cardOffset + bytes + 4096, 0xAA));
    DWORD done = 0;
    ASSERT_EQ(Transfer(false, host.memory, DWORD(bytes), 1, c.cardOffset, 0, 0, 0, &done), 0u);
    EXPECT_EQ(done, bytes);
    std::vector<uint8_t> expected(c.cardOffset + bytes + 4096, 0xAA);
    if (!c.lines) {
      memcpy(expected.data() + c.cardOffset, pattern.data(), bytes);
    } else {
      uint32_t step = c.pitch > c.lineBytes ? c.pitch : c.lineBytes;
      for (uint32_t i = 0; i < c.lines; ++i) {
        uint32_t line = c.flip ? c.lines - 1 - i : i;
        memcpy(expected.data() + c.cardOffset + size_t(line) * c.lineBytes,
               pattern.data() + c.start + size_t(i) * step, c.lineBytes);
      }
    }
    EXPECT_EQ(CardBytes(address, expected.size()), expected);
  }
}

TEST_F(QuillDma, ReadsAndWritesRunSideBySide) {
  tarn::kernel::SetDeferredScatterGather(true);
  const uint32_t in = InputAddress(2), out = OutputAddress(2);
  const size_t bytes = 1 << 20;
  std::vector<uint8_t> card = Pattern(bytes, 11), host = Pattern(bytes, 12);
  PutCardBytes(in, card);
  HostBuffer readBuffer(bytes), writeBuffer(bytes);
  memcpy(writeBuffer.memory, host.data(), bytes);
  DWORD readError = 1, writeError = 1;
  Async();  // opened here, not by the two threads at once
  std::thread reader([&] { readError = Transfer(true, readBuffer.memory, DWORD(bytes), 2, 0); });
  std::thread writer([&] { writeError = Transfer(false, writeBuffer.memory, DWORD(bytes), 2, 0); });
  reader.join();
  writer.join();
  tarn::kernel::SetDeferredScatterGather(false);
  EXPECT_EQ(readError, 0u);
  EXPECT_EQ(writeError, 0u);
  EXPECT_EQ(memcmp(readBuffer.memory, card.data(), bytes), 0);
  EXPECT_EQ(CardBytes(out, bytes), host);
  // Each direction went to its own engine.
  int toCard = 0, toHost = 0;
  for (const auto& t : card_->DmaTransfers()) (t.toCard ? toCard : toHost)++;
  EXPECT_GE(toCard, 1);
  EXPECT_GE(toHost, 1);
}

TEST_F(QuillDma, RefusedRequestsLeaveTheQueuesWorking) {
  HostBuffer host(64 * 4096 + 64);
  struct Case {
    const char* what;
    bool read;
    size_t offset, length;
    uint32_t bufferId, bufferType, cardOffset;
    uint32_t lineBytes, lines;
    DWORD error;
  } cases[] = {
      {"zero length", false, 0, 0, 1, 0, 0, 0, 0, ERROR_INVALID_BLOCK_LENGTH},
      {"a buffer the frame store does not have", false, 0, 4096, 4000, 0, 0, 0, 0,
       ERROR_INVALID_BLOCK_LENGTH},
      {"the device library's plain type", true, 0, 4096, 0xFFF, 15, 0, 0, 0, ERROR_INVALID_BLOCK_LENGTH},
      {"type 2", false, 0, 4096, 1, 2, 0, 0, 0, ERROR_INVALID_BLOCK_LENGTH},
      {"unaligned host buffer", false, 2, 4096, 1, 0, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"length not whole words", false, 0, 4094, 1, 0, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"past the frame's card memory", false, 0, 8192, 1, 0, 0x1160000 - 0x40000 - 4096, 0, 0,
       ERROR_INVALID_BLOCK_LENGTH},
      {"lines beyond the host buffer", false, 0, 4096, 1, 0, 0, 1024, 100, ERROR_INVALID_BLOCK_LENGTH},
      {"more pieces than the descriptor table holds", false, 0, 64 * 4096, 1, 0, 0, 4, 64 * 1024,
       ERROR_INVALID_BLOCK_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, c.lineBytes, VIDEO_CHANNEL_OUTPUT_A));
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINES, c.lines, VIDEO_CHANNEL_OUTPUT_A));
    EXPECT_EQ(
        Transfer(c.read, host.memory + c.offset, DWORD(c.length), c.bufferId, c.cardOffset, c.bufferType),
        c.error);
    // The next plain transfer goes through.
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, 0, VIDEO_CHANNEL_OUTPUT_A));
    ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINES, 0, VIDEO_CHANNEL_OUTPUT_A));
    EXPECT_EQ(Transfer(false, host.memory, 4096, 1, 0), 0u);
    EXPECT_EQ(Transfer(true, host.memory, 4096, 1, 0), 0u);
  }
}

TEST_F(QuillDma, AnAdapterRefusalFailsTheRequestAndTheNextOneRuns) {
  HostBuffer host(8192);
  tarn::kernel::FailNextScatterGatherList();
  EXPECT_EQ(Transfer(false, host.memory, 8192, 1, 0), DWORD(ERROR_NO_SYSTEM_RESOURCES));
  EXPECT_EQ(Transfer(false, host.memory, 8192, 1, 0), 0u);
  EXPECT_EQ(Transfer(true, host.memory, 8192, 1, 0), 0u);
}

// A transfer stays inside the buffer it names: past the end of a channel's
// last frame lie another channel's frames (output B's store ends where input
// B's begins; input A's where output A's do). Requests that would leave the
// slot never reach the card, whatever their kind.
TEST_F(QuillDma, ATransferNeverLeavesItsBuffersSlot) {
  HostBuffer host(16 << 20);
  struct Channel {
    const char* what;
    bool read;
    uint32_t flags;
  } channels[] = {
      {"output A", false, 0},
      {"output B", false, DMA_FLAG_SECOND_CHANNEL},
      {"input A", true, 0},
      {"input B", true, DMA_FLAG_SECOND_CHANNEL},
  };
  for (const Channel& ch : channels) {
    SCOPED_TRACE(ch.what);
    // The channel's last buffer: the first id a small transfer is refused for, less one.
    uint32_t frames = 0;
    while (frames < 4096 && Transfer(ch.read, host.memory, 4096, frames, 0, 0, 0, ch.flags) == 0) ++frames;
    ASSERT_GE(frames, 2u);
    const uint32_t last = frames - 1;
    struct Case {
      const char* what;
      uint32_t dataType, cardOffset, length;
    } cases[] = {
        {"16 MB from the frame's start", DMA_DATA_VIDEO, 0, 16u << 20},
        {"a page across the frame's end", DMA_DATA_VIDEO, (16u << 20) - 4096, 8192},
        {"audio from the frame's start", DMA_DATA_AUDIO_INPUT, 0, 16u << 20},
        {"HANC past its area", DMA_DATA_HANC, 0, 0x40000 + 4096},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const size_t before = card_->DmaTransfers().size();
      EXPECT_EQ(Transfer(ch.read, host.memory, c.length, last, c.cardOffset, 0, c.dataType, ch.flags),
                DWORD(ERROR_INVALID_BLOCK_LENGTH));
      EXPECT_EQ(card_->DmaTransfers().size(), before) << "nothing reached the card";
    }
    EXPECT_EQ(Transfer(ch.read, host.memory, 0x40000, last, 0, 0, DMA_DATA_HANC, ch.flags), 0u);
  }
}

// The card aborts a transfer: the request fails with no bytes, and the
// next one in either direction goes through.
TEST_F(QuillDma, ACardAbortFailsTheRequestWithNoData) {
  HostBuffer host(8192);
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "read" : "write");
    card_->ArmFault(tarnhw::CardFault::DmaError);
    DWORD done = 1;
    EXPECT_EQ(Transfer(read, host.memory, 8192, 1, 0, 0, 0, 0, &done), DWORD(ERROR_IO_DEVICE));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Transfer(read, host.memory, 8192, 1, 0, 0, 0, 0, &done), 0u);
    EXPECT_EQ(done, 8192u);
    EXPECT_EQ(Transfer(!read, host.memory, 8192, 1, 0), 0u);
  }
}

TEST_F(QuillDma, AFullQueueRefusesTheNextRequestAndCompletesTheRest) {
  // Execution routines wait for a DPC, and the card is held while the test
  // issues its requests: the first transfer cannot start, every later one queues.
  tarn::kernel::SetDeferredScatterGather(true);
  std::unique_lock<std::recursive_mutex> hold(card_->Lock());
  HostBuffer host(4096 * 30);
  std::vector<OVERLAPPED> ov(30);
  std::vector<bool> issued(30);
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    ov[i] = OVERLAPPED{};
    ov[i].OffsetHigh = DmaRequestOffset{0, 1, 0, 0, 0}.HighWord();
    ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = WriteFile(Async(), host.memory + i * 4096, 4096, nullptr, &ov[i]);
    issued[i] = ok || GetLastError() == ERROR_IO_PENDING;
    if (!issued[i]) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_BLOCK_LENGTH));
      ++refused;
    }
  }
  hold.unlock();
  int completed = 0;
  for (int i = 0; i < 30; ++i) {
    DWORD n = 0;
    if (issued[i]) {
      // A refusal after the request went pending comes back through its result.
      testing_support::StepUntilSignalled(ov[i].hEvent);
      if (GetOverlappedResult(Async(), &ov[i], &n, TRUE)) {
        ++completed;
      } else {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_BLOCK_LENGTH));
        ++refused;
      }
    }
    CloseHandle(ov[i].hEvent);
  }
  tarn::kernel::SetDeferredScatterGather(false);
  // 25 records a queue: the 26th and later find none.
  EXPECT_EQ(completed, 25);
  EXPECT_EQ(refused, 5);
}

TEST_F(QuillDma, ARequestCancelledWhileQueuedNeverRuns) {
  // The card is held so the first write cannot start; the second queues
  // behind it and is cancelled there. When its turn comes it completes once,
  // as cancelled, and its bytes never reach the card.
  const uint32_t first = OutputAddress(1), second = OutputAddress(2);
  const size_t bytes = 4 * 4096;
  const std::vector<uint8_t> before(bytes, 0x5A);
  PutCardBytes(second, before);
  HostBuffer a(bytes), b(bytes);
  std::vector<uint8_t> pa = Pattern(bytes, 21), pb = Pattern(bytes, 22);
  memcpy(a.memory, pa.data(), bytes);
  memcpy(b.memory, pb.data(), bytes);
  tarn::kernel::SetDeferredScatterGather(true);
  std::unique_lock<std::recursive_mutex> hold(card_->Lock());
  OVERLAPPED ov[2]{};
  HostBuffer* buffers[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    ov[i].OffsetHigh = DmaRequestOffset{0, uint32_t(i + 1), 0, 0, 0}.HighWord();
    ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(WriteFile(Async(), buffers[i]->memory, DWORD(bytes), nullptr, &ov[i]));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  EXPECT_TRUE(CancelIoEx(Async(), &ov[1]));
  hold.unlock();
  for (OVERLAPPED& o : ov) testing_support::StepUntilSignalled(o.hEvent);
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(Async(), &ov[0], &n, TRUE));
  EXPECT_EQ(n, DWORD(bytes));
  EXPECT_FALSE(GetOverlappedResult(Async(), &ov[1], &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  tarn::kernel::WaitIdle();
  tarn::kernel::SetDeferredScatterGather(false);
  for (OVERLAPPED& o : ov) CloseHandle(o.hEvent);
  EXPECT_EQ(CardBytes(first, bytes), pa);
  EXPECT_TRUE(CardBytes(second, bytes) == before) << "the cancelled write reached the card";
}

TEST_F(QuillDma, ATransferWhoseInterruptNeverComesEndsOnceAndTheCardRunsOn) {
  // Something other than the driver clears the card's interrupt enable (the
  // register as any bus master reaches it): the active write's table loads
  // but its start and end are never seen. It ends once, with an error, by its
  // time-out, its cancel or its handle's close; the write queued behind it
  // then runs, and so do the card's fields.
  enum End { kTimeOut, kCancel, kClose };
  const struct {
    const char* name;
    End end;
    DWORD error;
  } cases[] = {
      {"time-out", kTimeOut, ERROR_IO_DEVICE},
      {"cancel", kCancel, ERROR_OPERATION_ABORTED},
      {"close", kClose, ERROR_OPERATION_ABORTED},
  };
  PHYSICAL_ADDRESS bar;
  bar.QuadPart = LONGLONG(card_->BarAddress());
  auto* registers = static_cast<volatile ULONG*>(MmMapIoSpace(bar, 0x1000, MmNonCached));
  ASSERT_NE(registers, nullptr);
  const size_t bytes = 8 * 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG enable = READ_REGISTER_ULONG(&registers[0x40 / 4]);
    ASSERT_NE(enable, 0u);
    WRITE_REGISTER_ULONG(&registers[0x40 / 4], 0);
    HANDLE h = Open(true);
    HostBuffer stuck(bytes, 0x11), behind(bytes, 0x22);
    const std::vector<uint8_t> before(bytes, 0x5A);
    PutCardBytes(OutputAddress(2), before);
    OVERLAPPED ov[2]{};
    HostBuffer* buffers[2] = {&stuck, &behind};
    for (int i = 0; i < 2; ++i) {
      ov[i].OffsetHigh = DmaRequestOffset{0, uint32_t(i + 1), 0, 0, 0}.HighWord();
      ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      ASSERT_FALSE(WriteFile(i ? Async() : h, buffers[i]->memory, DWORD(bytes), nullptr, &ov[i]));
      ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    // Half the time-out later nothing has ended.
    Step(2'500'000'000);
    EXPECT_NE(WaitForSingleObject(ov[0].hEvent, 0), WAIT_OBJECT_0);
    EXPECT_NE(WaitForSingleObject(ov[1].hEvent, 0), WAIT_OBJECT_0);
    if (c.end == kCancel) {
      EXPECT_TRUE(CancelIoEx(h, &ov[0]));
    }
    if (c.end == kClose) Close(h);
    if (c.end == kTimeOut) Step(3'000'000'000);
    tarn::kernel::WaitIdle();
    ASSERT_EQ(WaitForSingleObject(ov[0].hEvent, 0), WAIT_OBJECT_0) << "the stuck write never ended";
    EXPECT_EQ(NTSTATUS(ov[0].Internal), c.end == kTimeOut ? STATUS_IO_DEVICE_ERROR : STATUS_CANCELLED);
    EXPECT_EQ(ov[0].InternalHigh, 0u);
    // The write behind it runs, and its bytes land.
    DWORD n = 0;
    for (int i = 0; i < 100 && WaitForSingleObject(ov[1].hEvent, 0) != WAIT_OBJECT_0; ++i) Step(1'000'000);
    EXPECT_TRUE(GetOverlappedResult(Async(), &ov[1], &n, TRUE)) << GetLastError();
    EXPECT_EQ(n, DWORD(bytes));
    EXPECT_EQ(CardBytes(OutputAddress(2), bytes), std::vector<uint8_t>(bytes, 0x22));
    for (OVERLAPPED& o : ov) CloseHandle(o.hEvent);
    if (c.end != kClose) Close(h);
    // The card's interrupts are on again: its fields are counted and a later
    // transfer needs no time-out.
    EXPECT_EQ(READ_REGISTER_ULONG(&registers[0x40 / 4]), enable);
    uint32_t channel = VIDEO_CHANNEL_OUTPUT_A, first = 0, later = 0;
    ASSERT_TRUE(Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, 4, &first, 4));
    StepFields(4);
    ASSERT_TRUE(Control(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, 4, &later, 4));
    EXPECT_GE(later, first + 3);
    EXPECT_EQ(Transfer(false, stuck.memory, DWORD(bytes), 3, 0), 0u);
  }
  MmUnmapIoSpace(const_cast<ULONG*>(registers), 0x1000);
}

// A transfer takes its bytes' time on the card's bus and ends with the
// engine's done interrupt. A request cancelled, its handle closed or the
// card stopped while the engine runs completes exactly once; the engine
// reaches none of its pages after it has ended (the caller's buffer goes at
// once), and the next request runs.
TEST_F(QuillDma, ARequestEndedMidTransferCompletesOnceAndTheEngineLetsItsPagesGo) {
  using End = drivertest::TransferEnd;
  constexpr DWORD kBytes = 2u << 20;  // about 2 ms on the bus
  for (const auto& c : drivertest::kTransferEnds) {
    SCOPED_TRACE(c.what);
    HANDLE h = Open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto host = std::make_unique<HostBuffer>(kBytes, 0x33);
    OVERLAPPED ov{};
    ov.OffsetHigh = DmaRequestOffset{0, 1, 0, 0, 0}.HighWord();
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const size_t before = card_->DmaTransfers().size();
    const BOOL ok = c.read ? ReadFile(h, host->memory, kBytes, nullptr, &ov)
                           : WriteFile(h, host->memory, kBytes, nullptr, &ov);
    ASSERT_FALSE(ok);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    Step(200'000);
    EXPECT_NE(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0)) << "the transfer is still on the bus";
    EXPECT_EQ(card_->DmaTransfers().size(), before);
    switch (c.end) {
      case End::Cancel:
        EXPECT_TRUE(CancelIoEx(h, &ov));
        break;
      case End::Close:
        Close(h);
        h = nullptr;
        break;
      case End::Stop:
        ASSERT_EQ(tarn::kernel::StopDevice(pdo_), 0);
        break;
    }
    // The request ends (its OVERLAPPED is this frame's) before anything is judged.
    const bool ended = testing_support::StepUntilSignalled(ov.hEvent, 100'000'000);
    EXPECT_TRUE(ended);
    if (!ended) {
      ASSERT_TRUE(testing_support::StepUntilSignalled(ov.hEvent, 10'000'000'000));
    }
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_CANCELLED);
    EXPECT_EQ(ov.InternalHigh, 0u);
    CloseHandle(ov.hEvent);
    host.reset();
    Step(20'000'000);  // the transfer's whole time, and more
    const auto log = card_->DmaTransfers();
    ASSERT_EQ(log.size(), before + 1);
    if (c.end == End::Stop) {
      EXPECT_TRUE(log.back().error);
      EXPECT_EQ(log.back().reason, "aborted by the host") << "stopped before its request ended";
      ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), 0);
      if (async_) Close(async_);
    } else {
      // The cancel stops the engine where it is, or the transfer ran to its end.
      EXPECT_TRUE(!log.back().error || log.back().reason == "aborted by the host") << log.back().reason;
    }
    if (h) Close(h);
    HostBuffer next(8192, 0x44);
    EXPECT_EQ(Transfer(c.read, next.memory, 8192, 1, 0), 0u);
  }
}

// The card's engine takes a transfer and never ends it (its target never
// answers the bus master). The request ends by its time-out, with an error
// and not before, or at once by a cancel from another thread; either way the
// engine is stopped, the request's pages are let go, and the next transfer
// runs.
TEST_F(QuillDma, ATransferTheCardNeverEndsEndsByItsTimeOutOrACancelAndLetsItsPagesGo) {
  const struct {
    const char* name;
    bool read;
    bool cancel;  // else the time-out
  } cases[] = {
      {"write, time-out", false, false},
      {"read, time-out", true, false},
      {"write, cancel from another thread", false, true},
      {"read, cancel from another thread", true, true},
  };
  constexpr DWORD kBytes = 16 * 4096;  // some 20 us on the bus
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = Open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const size_t frames = tarn::kernel::PhysicalFramesInUse();
    const size_t logged = card_->DmaTransfers().size();
    auto host = std::make_unique<HostBuffer>(kBytes, 0x66);
    card_->ArmDmaHang();
    OVERLAPPED ov{};
    ov.OffsetHigh = DmaRequestOffset{0, 1, 0, 0, 0}.HighWord();
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const BOOL ok = c.read ? ReadFile(h, host->memory, kBytes, nullptr, &ov)
                           : WriteFile(h, host->memory, kBytes, nullptr, &ov);
    ASSERT_FALSE(ok);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    Step(10'000'000);
    EXPECT_TRUE(card_->EngineBusy(!c.read)) << "the engine holds the transfer";
    EXPECT_GT(tarn::kernel::PhysicalFramesInUse(), frames) << "with the request's pages locked";
    EXPECT_NE(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0));
    if (c.cancel) {
      std::thread([&] { EXPECT_TRUE(CancelIoEx(h, &ov)); }).join();
      tarn::kernel::WaitIdle();
    } else {
      Step(4'900'000'000);  // 4.91 s since the start
      EXPECT_NE(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0)) << "ended before its time-out";
      Step(200'000'000);
      tarn::kernel::WaitIdle();
    }
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0)) << "the transfer never ended";
    EXPECT_EQ(NTSTATUS(ov.Internal), c.cancel ? STATUS_CANCELLED : STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(ov.InternalHigh, 0u);
    CloseHandle(ov.hEvent);
    EXPECT_FALSE(card_->EngineBusy(!c.read)) << "the engine was stopped";
    const auto log = card_->DmaTransfers();
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_EQ(log.back().reason, "aborted by the host");
    EXPECT_EQ(tarn::kernel::PhysicalFramesInUse(), frames) << "the request's pages were let go";
    host.reset();
    HostBuffer next(8192, 0x44);
    EXPECT_EQ(Transfer(c.read, next.memory, 8192, 1, 0), 0u);
    Close(h);
  }
}

}  // namespace
}  // namespace quilldrv
