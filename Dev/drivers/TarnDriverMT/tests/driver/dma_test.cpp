// DMA by ReadFile and WriteFile: bytes land exactly where the request names
// them, linear and vertically flipped, from fragmented and misaligned user
// buffers, in one part or many; refused requests never reach the card; a
// scatter-gather failure is an error and does not stall the queue.
#include <memory>
#include <random>

#include "TransferEnds.h"
#include "driver_fixture.h"

namespace drvtest {
namespace {

struct Result {
  NTSTATUS status;
  ULONG_PTR information;
};

class Dma : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    handle_ = Open(true);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(handle_);
    DriverTest::TearDown();
  }
  // The card restarted, so that its adapters take their map registers anew
  // (the system's limit set before), and the handle opened again.
  void RestartCard() {
    ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
    ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), STATUS_SUCCESS);
    CloseHandle(handle_);
    handle_ = Open(true);
  }

  static uint64_t Offset(uint32_t bufferId, uint32_t type, uint32_t cardOffset, uint32_t dataType = 0,
                         uint32_t flags = 0) {
    DmaRequestOffset o{cardOffset, bufferId, type, dataType, flags};
    uint64_t packed = 0;
    o.Pack(&packed);
    return packed;
  }

  struct Request {
    OVERLAPPED ov{};
    bool read;
  };
  void Issue(Request* r, bool read, void* buffer, DWORD length, uint64_t offset) {
    r->ov = {};
    r->read = read;
    r->ov.Offset = DWORD(offset);
    r->ov.OffsetHigh = DWORD(offset >> 32);
    r->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (read)
      ReadFile(handle_, buffer, length, nullptr, &r->ov);
    else
      WriteFile(handle_, buffer, length, nullptr, &r->ov);
  }
  static bool Pending(Request* r) { return WaitForSingleObject(r->ov.hEvent, 0) != WAIT_OBJECT_0; }
  static Result Finish(Request* r) {
    testing_support::StepUntilSignalled(r->ov.hEvent);
    WaitForSingleObject(r->ov.hEvent, INFINITE);
    for (int i = 0; i < 100000 && __atomic_load_n(&r->ov.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING; ++i)
      Sleep(0);
    CloseHandle(r->ov.hEvent);
    return {NTSTATUS(r->ov.Internal), r->ov.InternalHigh};
  }
  Result Transfer(bool read, void* buffer, DWORD length, uint64_t offset) {
    Request r;
    Issue(&r, read, buffer, length, offset);
    return Finish(&r);
  }

  // Card address of a buffer at a card offset, as the card layer computes it.
  uint32_t CardAddress(uint32_t kind, uint32_t bufferId, uint32_t offset, TARN_DMA_TUPLE* tuple = nullptr) {
    PTARN_CARD card = Ext()->Card;
    TARN_DMA_TUPLE t{};
    const uint32_t a = card->ops.GetDMAAddress(card, kind, bufferId, 0, 0, kind >= 2 ? 1 : 0, offset, &t);
    if (tuple) *tuple = t;
    return a;
  }
  std::vector<uint8_t> CardBytes(uint64_t address, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    std::lock_guard l(card_->Lock());
    EXPECT_TRUE(card_->Memory().Read(address, out.data(), bytes));
    return out;
  }
  static std::vector<uint8_t> Random(size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(bytes);
    for (auto& b : v) b = uint8_t(random());
    return v;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Linear transfers: misaligned user buffers (their pages scattered by the
// kernel layer), several map-register budgets (parts), deferred lists and
// pages above 4 GB.
TEST_F(Dma, LinearWriteAndReadBackAreByteExact) {
  struct Case {
    size_t misalign;
    uint32_t length;
    uint32_t cardOffset;
    ULONG mapRegisters;
    bool deferred;
    bool above4G;
  } cases[] = {
      {0, 4096, 0, 64, false, false},        // one page
      {100, 70000, 4096, 64, false, false},  // misaligned, crosses pages
      {4095, 200000, 12, 4, false, false},   // many parts of 4 map registers
      {16, 300000, 1000, 1, true, false},    // one page per part, lists from a DPC
      {1, 123457, 7, 8, false, true},        // odd length, pages above 4 GB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    tarn::kernel::SetMapRegisterLimit(c.mapRegisters);
    tarn::kernel::SetDeferredScatterGather(c.deferred);
    tarn::kernel::SetPhysicalMemoryAbove4G(c.above4G);
    // The adapters take their map registers at start.
    ASSERT_NO_FATAL_FAILURE(RestartCard());
    std::vector<uint8_t> storage(c.length + c.misalign + 64);
    const std::vector<uint8_t> data = Random(c.length, c.length);
    memcpy(storage.data() + c.misalign, data.data(), c.length);
    Result w = Transfer(false, storage.data() + c.misalign, c.length, Offset(0, 0, c.cardOffset));
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, c.length);
    EXPECT_EQ(CardBytes(CardAddress(0, 0, c.cardOffset), c.length), data);
    std::vector<uint8_t> back(c.length + c.misalign + 64, 0x5A);
    // Reads come from an input channel: read the same card bytes through it.
    const uint32_t inputOffset = CardAddress(0, 0, c.cardOffset) - CardAddress(2, 0, 0);
    Result r = Transfer(true, back.data() + c.misalign, c.length, Offset(0, 0, inputOffset));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, c.length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + long(c.misalign)));
    EXPECT_EQ(back[c.misalign - (c.misalign ? 1 : 0)], c.misalign ? 0x5A : data[0]);
    EXPECT_EQ(back[c.misalign + c.length], 0x5A);
  }
}

// A flipped output frame: host line i lands on card line (lines - 1 - i),
// also when the transfer is split into parts that start inside a line.
TEST_F(Dma, FlippedWritePutsLinesInReverseOrder) {
  for (ULONG mapRegisters : {64u, 1u}) {
    SCOPED_TRACE(mapRegisters);
    tarn::kernel::SetMapRegisterLimit(mapRegisters);
    ASSERT_NO_FATAL_FAILURE(RestartCard());
    PTARN_CARD card = Ext()->Card;
    card->ops.SetVideoOutputVerticalFlip(card, 1, 0);
    TARN_DMA_TUPLE tuple{};
    const uint32_t base = CardAddress(0, 0, 0, &tuple);
    ASSERT_EQ(tuple.VerticalFlip, 1u);
    ASSERT_GT(tuple.Lines, 2u);
    const uint32_t bpl = tuple.BytesPerLine, lines = tuple.Lines;
    const std::vector<uint8_t> frame = Random(size_t(bpl) * lines, 99);
    std::vector<uint8_t> storage(frame.size() + 64);
    memcpy(storage.data() + 16, frame.data(), frame.size());
    Result w = Transfer(false, storage.data() + 16, DWORD(frame.size()), Offset(0, 0, 0));
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, frame.size());
    for (uint32_t i : {0u, 1u, lines / 2, lines - 1}) {
      const auto line = CardBytes(base + uint64_t(lines - 1 - i) * bpl, bpl);
      EXPECT_TRUE(std::equal(line.begin(), line.end(), frame.begin() + long(i) * bpl)) << "line " << i;
    }
    // Longer than the frame's lines: refused, nothing written.
    std::vector<uint8_t> tooLong(frame.size() + bpl);
    EXPECT_EQ(Transfer(false, tooLong.data(), DWORD(tooLong.size()), Offset(0, 0, 0)).status,
              STATUS_INVALID_BLOCK_LENGTH);
    card->ops.SetVideoOutputVerticalFlip(card, 0, 0);
  }
}

// A flipped input frame read to the host: card line (lines - 1 - i) lands on
// host line i, from a misaligned buffer in 4 KB parts.
TEST_F(Dma, FlippedReadTakesLinesInReverseOrder) {
  tarn::kernel::SetMapRegisterLimit(1);
  ASSERT_NO_FATAL_FAILURE(RestartCard());
  PTARN_CARD card = Ext()->Card;
  card->ops.SetVideoInputVerticalFlip(card, 1, 2);
  TARN_DMA_TUPLE tuple{};
  const uint32_t base = CardAddress(2, 0, 0, &tuple);
  ASSERT_EQ(tuple.VerticalFlip, 1u);
  const uint32_t bpl = tuple.BytesPerLine, lines = tuple.Lines;
  const std::vector<uint8_t> cardFrame = Random(size_t(bpl) * lines, 17);
  {
    std::lock_guard l(card_->Lock());
    ASSERT_TRUE(card_->Memory().Write(base, cardFrame.data(), cardFrame.size()));
  }
  std::vector<uint8_t> storage(cardFrame.size() + 64, 0);
  uint8_t* host = storage.data() + 16;
  Result r = Transfer(true, host, DWORD(cardFrame.size()), Offset(0, 0, 0));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, cardFrame.size());
  for (uint32_t i = 0; i < lines; ++i) {
    ASSERT_TRUE(std::equal(host + size_t(i) * bpl, host + size_t(i + 1) * bpl,
                           cardFrame.begin() + long(lines - 1 - i) * bpl))
        << "line " << i;
  }
  card->ops.SetVideoInputVerticalFlip(card, 0, 2);
}

// Requests that name nothing on the card are refused before any byte moves.
TEST_F(Dma, RefusedRequests) {
  std::vector<uint8_t> buffer(8192, 0x11);
  struct Case {
    const char* what;
    bool read;
    uint64_t offset;
    DWORD length;
  } cases[] = {
      {"buffer id of no buffer", false, Offset(4094, 0, 0), 4096},
      {"buffer id of no buffer (read)", true, Offset(3000, 0, 0), 4096},
      {"card buffer type 3", false, Offset(0, 3, 0), 4096},
      {"plain transfer type", true, Offset(0xFFF, 0xF, 0), 4096},
      {"length 0", false, Offset(0, 0, 0), 0},
      {"past the buffer's end", false, Offset(0, 0, 0xFFFFF000u), 8192},
      {"bits 56-63 set", false, Offset(0, 0, 0) | (uint64_t(1) << 60), 4096},
  };
  const auto before = card_->DmaTransfers().size();
  for (const Case& c : cases) {
    Result r = Transfer(c.read, buffer.data(), c.length, c.offset);
    EXPECT_EQ(r.status, STATUS_INVALID_BLOCK_LENGTH) << c.what;
    EXPECT_EQ(r.information, 0u) << c.what;
  }
  EXPECT_EQ(card_->DmaTransfers().size(), before);
}

// The card aborts a transfer (of one part, and the first part of many): the
// request fails with no bytes, no later part starts, and the next request
// in either direction goes through.
TEST_F(Dma, ACardAbortFailsTheRequestWithNoData) {
  const std::vector<uint8_t> data = Random(5 * PAGE_SIZE, 3);
  for (ULONG mapRegisters : {64u, 1u}) {
    SCOPED_TRACE(mapRegisters);
    tarn::kernel::SetMapRegisterLimit(mapRegisters);
    ASSERT_NO_FATAL_FAILURE(RestartCard());
    for (bool read : {false, true}) {
      SCOPED_TRACE(read ? "read" : "write");
      std::vector<uint8_t> buffer(data);
      const size_t before = card_->DmaTransfers().size();
      card_->ArmFault(tarnhw::CardFault::DmaError);
      const Result r = Transfer(read, buffer.data(), DWORD(buffer.size()), Offset(0, 0, 0));
      EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
      EXPECT_EQ(r.information, 0u);
      EXPECT_EQ(card_->DmaTransfers().size(), before + 1) << "no part after the abort";
      for (bool direction : {read, !read}) {
        const Result next = Transfer(direction, buffer.data(), DWORD(buffer.size()), Offset(0, 0, 0));
        EXPECT_EQ(next.status, STATUS_SUCCESS);
        EXPECT_EQ(next.information, buffer.size());
      }
    }
  }
}

// The scatter-gather list of a queued request cannot be had: that request
// fails as an error with no data, and the requests behind it still run.
TEST_F(Dma, ScatterGatherFailureIsAnErrorAndTheQueueGoesOn) {
  tarn::kernel::SetMapRegisterLimit(1);
  ASSERT_NO_FATAL_FAILURE(RestartCard());
  const std::vector<uint8_t> big = Random(1 << 20, 5), small1 = Random(5000, 6), small2 = Random(7000, 7);
  Request rb, r1, r2;
  Issue(&rb, false, const_cast<uint8_t*>(big.data()), DWORD(big.size()), Offset(0, 0, 0));
  Issue(&r1, false, const_cast<uint8_t*>(small1.data()), DWORD(small1.size()), Offset(1, 0, 0));
  Issue(&r2, false, const_cast<uint8_t*>(small2.data()), DWORD(small2.size()), Offset(2, 0, 0));
  const bool queued = Pending(&rb) && Pending(&r1) && Pending(&r2);
  tarn::kernel::FailNextScatterGatherList();
  Result results[3] = {Finish(&rb), Finish(&r1), Finish(&r2)};
  if (!queued) GTEST_SKIP() << "the transfers ended before the failure was armed";
  int failed = 0;
  for (const Result& r : results) {
    if (r.status == STATUS_INSUFFICIENT_RESOURCES) {
      ++failed;
      EXPECT_EQ(r.information, 0u);
    } else {
      EXPECT_EQ(r.status, STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(failed, 1);
  if (results[1].status == STATUS_SUCCESS) {
    EXPECT_EQ(CardBytes(CardAddress(0, 1, 0), small1.size()), small1);
  }
  if (results[2].status == STATUS_SUCCESS) {
    EXPECT_EQ(CardBytes(CardAddress(0, 2, 0), small2.size()), small2);
  }
}

// A transfer takes its bytes' time on the card's bus and ends with the
// card's interrupt. A request cancelled, its handle closed or the card
// stopped while its chain runs completes exactly once; the channel reaches
// none of its pages after it has ended (the caller's buffer goes at once),
// and the next request runs.
TEST_F(Dma, ARequestEndedMidTransferCompletesOnceAndTheChannelLetsItsPagesGo) {
  using End = drivertest::TransferEnd;
  constexpr DWORD kBytes = 1751040;  // one whole framestore buffer: about 3.5 ms on the bus
  // One chain for the whole request: the adapter takes its map registers at start.
  tarn::kernel::SetMapRegisterLimit(4097);
  ASSERT_NO_FATAL_FAILURE(RestartCard());
  for (const auto& c : drivertest::kTransferEnds) {
    SCOPED_TRACE(c.what);
    HANDLE h = Open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto buffer = std::make_unique<std::vector<uint8_t>>(kBytes, 0x33);
    Request r;
    r.ov = {};
    r.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const size_t before = card_->DmaTransfers().size();
    const BOOL ok = c.read ? ReadFile(h, buffer->data(), kBytes, nullptr, &r.ov)
                           : WriteFile(h, buffer->data(), kBytes, nullptr, &r.ov);
    ASSERT_FALSE(ok);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    Step(500'000);
    EXPECT_TRUE(Pending(&r)) << "the chain is still on the bus";
    EXPECT_EQ(card_->DmaTransfers().size(), before);
    switch (c.end) {
      case End::Cancel:
        EXPECT_TRUE(CancelIoEx(h, &r.ov));
        break;
      case End::Close:
        CloseHandle(h);
        h = nullptr;
        break;
      case End::Stop:
        ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
        break;
    }
    EXPECT_TRUE(testing_support::StepUntilSignalled(r.ov.hEvent, 100'000'000));
    const Result result = Finish(&r);
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.information, 0u);
    buffer.reset();
    Step(20'000'000);  // the chain's whole time, and more
    const auto log = card_->DmaTransfers();
    ASSERT_EQ(log.size(), before + 1);
    if (c.end == End::Stop) {
      EXPECT_TRUE(log.back().error);
      EXPECT_EQ(log.back().reason, "aborted by the host") << "stopped before its request ended";
      ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), STATUS_SUCCESS);
      CloseHandle(handle_);
      handle_ = Open(true);
    } else {
      EXPECT_FALSE(log.back().error) << log.back().reason;
    }
    if (h) CloseHandle(h);
    std::vector<uint8_t> next(8192, 0x44);
    const Result n = Transfer(c.read, next.data(), DWORD(next.size()), Offset(0, 0, 0));
    EXPECT_EQ(n.status, STATUS_SUCCESS);
    EXPECT_EQ(n.information, next.size());
  }
}

}  // namespace
}  // namespace drvtest
