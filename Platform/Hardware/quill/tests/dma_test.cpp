// The two DMA engines: the descriptor table fetched from host memory (table
// loaded, then start, then done), byte-exact copies between scattered host
// pages and both banks of card memory in both directions; tables the card
// cannot follow end in a master abort and a done, never in a crash.
#include <random>

#include "quill_fixture.h"
#include "testing/virtual_steps.h"

namespace quilltest {
namespace {

struct Piece {
  uint64_t host;
  uint32_t card;  // with the bank tag
  uint32_t bytes;
};

constexpr uint32_t kControl = 1u << 30;
constexpr uint32_t kTransmitTable = 1u << 16;

class QuillDma : public QuillTest {
 protected:
  void WriteTable(HostPages& table, const std::vector<Piece>& pieces) {
    ASSERT_LE(pieces.size() * 16, table.size);
    for (size_t i = 0; i < pieces.size(); ++i) {
      uint32_t* d = reinterpret_cast<uint32_t*>(table.memory + 16 * i);
      d[0] = uint32_t(pieces[i].host);
      d[1] = uint32_t(pieces[i].host >> 32);
      d[2] = pieces[i].card;
      d[3] = pieces[i].bytes;
    }
  }
  // The driver's table load: control word, padded length, address high, then
  // the address with bit 0 set on the receive control register.
  void LoadTable(uint64_t address, uint32_t length, bool toHost) {
    SetReg(0x38, kControl | (toHost ? kTransmitTable : 0));
    SetReg(kRxLength, (length + 127) & ~127u);
    SetReg(kRxAddressHigh, uint32_t(address >> 32));
    SetReg(kRxControl, (uint32_t(address) & ~3u) | kTableFetch);
  }
  void Start(uint32_t length, bool toHost) {
    const size_t before = card_->DmaTransfers().size();
    const uint32_t control = kControl | (toHost ? kTransmitTable : 0);
    if (toHost) {
      SetReg(0x28, control | 0x40000000);
      SetReg(kTxLength, length);
      SetReg(0x24, 0);
      SetReg(kTxControl, 2);
    } else {
      SetReg(0x38, control | 0x40000000);
      SetReg(kRxLength, length);
      SetReg(kRxAddressHigh, 0);
      SetReg(kRxControl, 2);
    }
    // The transfer takes its bytes' time on the bus.
    testing_support::StepUntil([&] { return card_->DmaTransfers().size() > before; });
  }
  // Load, see "table loaded", acknowledge it, start, see the engine's done.
  void Transfer(HostPages& table, size_t descriptors, bool toHost) {
    LoadTable(table.Physical(0), uint32_t(descriptors * 16), toHost);
    ASSERT_EQ(Reg(kInterruptStatus) & (kTableLoaded | kTransmitDone | kReceiveDone), kTableLoaded);
    SetReg(kInterruptStatus, Reg(kInterruptStatus) | (kTableLoaded << 1));
    ASSERT_EQ(Reg(kInterruptStatus) & kTableLoaded, 0u);
    Start(uint32_t(descriptors * 16), toHost);
    const uint32_t done = toHost ? kTransmitDone : kReceiveDone;
    ASSERT_EQ(Reg(kInterruptStatus) & (kTransmitDone | kReceiveDone), done);
    SetReg(kInterruptStatus, Reg(kInterruptStatus) | (done << 1));
  }
  // One piece per host page (split at `split` bytes into each page too).
  std::vector<Piece> PagePieces(HostPages& host, uint32_t card, uint32_t split) {
    std::vector<Piece> pieces;
    for (size_t at = 0; at < host.size;) {
      const size_t pageLeft = PAGE_SIZE - (at & (PAGE_SIZE - 1));
      size_t n = std::min(pageLeft, host.size - at);
      if (split && (at & (PAGE_SIZE - 1)) == 0 && n > split) n = split;
      pieces.push_back({host.Physical(at), card + uint32_t(at), uint32_t(n)});
      at += n;
    }
    return pieces;
  }
};

TEST_F(QuillDma, TablesMoveBytesExactlyBetweenScatteredHostPagesAndBothBanks) {
  struct Case {
    uint32_t card;
    size_t bytes;
    uint32_t split;
  };
  const Case cases[] = {
      {0x40000000u | 0x40000, 5 * PAGE_SIZE, 0},                      // bank 0, whole pages
      {0x40000000u | 0x4000000, 3 * PAGE_SIZE + 100, 16},             // bank 0, upper half, ragged
      {0x80000000u | 0x0, PAGE_SIZE / 2, 0},                          // bank 1 at its start
      {0x80000000u | (0x8000000 - 2 * PAGE_SIZE), 2 * PAGE_SIZE, 0},  // bank 1 up to its last byte
      {0x80000000u | 0x1234560, 7 * PAGE_SIZE + 12, 1000},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.card << " " << std::dec << c.bytes);
    HostPages source(c.bytes), back(c.bytes), table(64 * 1024);
    for (size_t i = 0; i < c.bytes; ++i) source.memory[i] = uint8_t(rng());
    auto in = PagePieces(source, c.card, c.split);
    WriteTable(table, in);
    Transfer(table, in.size(), false);
    const int bank = c.card >> 31;
    std::vector<uint8_t> onCard(c.bytes);
    {
      std::lock_guard l(card_->Lock());
      ASSERT_TRUE(card_->Bank(bank).Read(c.card & 0x3FFFFFFF, onCard.data(), c.bytes));
      // The other bank saw nothing.
      EXPECT_EQ(card_->Bank(1 - bank).Resident(), 0u);
    }
    EXPECT_EQ(memcmp(onCard.data(), source.memory, c.bytes), 0);

    auto out = PagePieces(back, c.card, c.split ? c.split + 8 : 0);
    WriteTable(table, out);
    Transfer(table, out.size(), true);
    EXPECT_EQ(memcmp(back.memory, source.memory, c.bytes), 0);
    const auto log = card_->DmaTransfers();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].toCard);
    EXPECT_FALSE(log[1].toCard);
    EXPECT_EQ(log[0].bytes, c.bytes);
    EXPECT_EQ(log[1].bytes, c.bytes);
    EXPECT_FALSE(log[0].error || log[1].error) << log[0].reason << log[1].reason;
    // Fresh card memory for the next case.
    TearDown();
    SetUp();
  }
}

TEST_F(QuillDma, NothingMovesBeforeTheStartAndTheStartRunsTheLoadedTable) {
  HostPages source(PAGE_SIZE), table(PAGE_SIZE);
  memset(source.memory, 0x5A, PAGE_SIZE);
  WriteTable(table, {{source.Physical(0), 0x40000000u | 0x100000, PAGE_SIZE}});
  LoadTable(table.Physical(0), 16, false);
  EXPECT_TRUE(Reg(kInterruptStatus) & kTableLoaded);
  // The table is taken at the fetch: changing it in host memory afterwards
  // changes nothing.
  WriteTable(table, {{source.Physical(0), 0x40000000u | 0x200000, PAGE_SIZE}});
  {
    std::lock_guard l(card_->Lock());
    EXPECT_EQ(card_->Bank(0).Read32(0x100000), 0u);
  }
  EXPECT_TRUE(card_->DmaTransfers().empty());
  Start(16, false);
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Bank(0).Read32(0x100000), 0x5A5A5A5Au);
  EXPECT_EQ(card_->Bank(0).Read32(0x200000), 0u);
}

TEST_F(QuillDma, TablesTheCardCannotFollowEndInAMasterAbortAndADone) {
  HostPages source(2 * PAGE_SIZE), table(PAGE_SIZE);
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    uint32_t startLength;  // 0: the table's
    const char* reason;
  };
  const uint64_t nowhere = 0x7F0000000000ull;
  const Case cases[] = {
      {"no bank tag", {{source.Physical(0), 0x100000, 64}}, 0, "card address in no bank"},
      {"both tag bits", {{source.Physical(0), 0xC0000000u, 64}}, 0, "card address in no bank"},
      {"past the bank",
       {{source.Physical(0), 0x80000000u | (0x8000000 - 32), 64}},
       0,
       "card address outside the bank"},
      {"huge length", {{source.Physical(0), 0x40000000u, 0xFFFFFFF0u}}, 0, "card address outside the bank"},
      {"unbacked host", {{nowhere, 0x40000000u, 64}}, 0, "host address not backed"},
      {"start longer than the table",
       {{source.Physical(0), 0x40000000u, 64}},
       4096,
       "table length past the loaded table"},
      {"length not whole descriptors",
       {{source.Physical(0), 0x40000000u, 64}},
       20,
       "table length past the loaded table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTable(table, c.pieces);
    const uint32_t length = uint32_t(c.pieces.size() * 16);
    for (bool toHost : {false, true}) {
      LoadTable(table.Physical(0), length, toHost);
      SetReg(kInterruptStatus, kTableLoaded << 1);
      Start(c.startLength ? c.startLength : length, toHost);
      const uint32_t done = toHost ? kTransmitDone : kReceiveDone;
      const uint32_t aborted = toHost ? kTransmitAborted : kReceiveAborted;
      EXPECT_TRUE(Reg(kInterruptStatus) & done);
      EXPECT_TRUE(Reg(kInterruptStatus) & aborted);
      SetReg(kInterruptStatus, done << 1);
      EXPECT_FALSE(Reg(kInterruptStatus) & aborted) << "cleared with its done event";
      const auto log = card_->DmaTransfers();
      ASSERT_FALSE(log.empty());
      EXPECT_TRUE(log.back().error);
      EXPECT_EQ(log.back().reason, c.reason);
      EXPECT_EQ(log.back().bytes, 0u);
    }
  }
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Bank(0).Resident() + card_->Bank(1).Resident(), 0u);
}

TEST_F(QuillDma, ATableInUnbackedMemoryAndAStartWithoutATableAbort) {
  Start(16, false);
  ASSERT_EQ(card_->DmaTransfers().size(), 1u);
  EXPECT_EQ(card_->DmaTransfers()[0].reason, "no descriptor table loaded");
  LoadTable(0x7F0000000000ull, 16, false);
  EXPECT_TRUE(Reg(kInterruptStatus) & kTableLoaded);
  Start(16, false);
  EXPECT_EQ(card_->DmaTransfers().back().reason, "descriptor table not in host memory");
  EXPECT_TRUE(Reg(kInterruptStatus) & kReceiveDone);
  // The master abort shows in the PCI status register.
  uint16_t status = 0;
  card_->Pci().Card().read_config(6, &status, 2);
  EXPECT_TRUE(status & (1u << 13));
}

TEST_F(QuillDma, AnInjectedErrorFailsExactlyTheNextTransfer) {
  HostPages source(PAGE_SIZE), table(PAGE_SIZE);
  memset(source.memory, 0x11, PAGE_SIZE);
  WriteTable(table, {{source.Physical(0), 0x80000000u | 0x1000, PAGE_SIZE}});
  card_->ArmFault(CardFault::DmaError);
  Transfer(table, 1, false);
  Transfer(table, 1, false);
  const auto log = card_->DmaTransfers();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].error);
  EXPECT_EQ(log[0].reason, "injected DMA error");
  EXPECT_FALSE(log[1].error);
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Bank(1).Read32(0x1000), 0x11111111u);
}

// A fault armed for a byte count passes shorter transfers and cuts the
// first one reaching it short at the piece that reaches it.
TEST_F(QuillDma, AFaultArmedForAByteCountCutsTheFirstTransferReachingIt) {
  HostPages source(2 * PAGE_SIZE), table(PAGE_SIZE);
  memset(source.memory, 0x22, 2 * PAGE_SIZE);
  card_->ArmDmaFault(PAGE_SIZE + 1);
  WriteTable(table, {{source.Physical(0), 0x80000000u | 0x1000, PAGE_SIZE}});
  Transfer(table, 1, false);
  WriteTable(table, {{source.Physical(0), 0x80000000u | 0x10000, PAGE_SIZE},
                     {source.Physical(PAGE_SIZE), 0x80000000u | 0x20000, PAGE_SIZE}});
  Transfer(table, 2, false);
  Transfer(table, 2, false);
  const auto log = card_->DmaTransfers();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].error);
  EXPECT_TRUE(log[1].error);
  EXPECT_EQ(log[1].bytes, PAGE_SIZE) << "the piece before the fault moved";
  EXPECT_FALSE(log[2].error) << "the fault cleared after use";
}

// Each engine's transfer takes its bytes' time at the bus's rate: until then
// it moves nothing and a second start is ignored, then its done event rises.
// The host's abort ends a running transfer at once, aborted and nothing of it
// moved; the other engine runs on with the table it was started with.
TEST_F(QuillDma, ATransferTakesItsTimeOnTheBusAndAnAbortEndsItUnmoved) {
  HostPages source(1 << 20), back(1 << 20), table(64 * 1024), other(64 * 1024);
  memset(source.memory, 0x5C, source.size);
  const uint32_t card = 0x80000000u | 0x100000;
  const int64_t ns =
      kQuillDmaStartNs + int64_t(source.size) * 1'000'000'000 / int64_t(kQuillBusBytesPerSecond);
  auto onCard = [&] {
    std::lock_guard l(card_->Lock());
    return card_->Bank(1).Read32(0x100000 + uint32_t(source.size) - 4);
  };
  auto in = PagePieces(source, card, 0);
  WriteTable(table, in);
  LoadTable(table.Physical(0), uint32_t(in.size() * 16), false);
  SetReg(kInterruptStatus, kTableLoaded << 1);
  SetReg(kRxLength, uint32_t(in.size() * 16));
  SetReg(kRxControl, 2);
  // The transmit engine starts meanwhile from a table of its own.
  auto out = PagePieces(back, 0x40000000u | 0x200000, 0);
  WriteTable(other, out);
  LoadTable(other.Physical(0), uint32_t(out.size() * 16), true);
  SetReg(kInterruptStatus, kTableLoaded << 1);
  SetReg(kTxLength, uint32_t(out.size() * 16));
  SetReg(kTxControl, 2);
  Step(ns - 1000);
  SetReg(kRxControl, 2);
  EXPECT_EQ(Reg(kInterruptStatus) & (kReceiveDone | kTransmitDone), 0u);
  EXPECT_TRUE(card_->DmaTransfers().empty());
  EXPECT_EQ(onCard(), 0u);
  Step(1000);
  EXPECT_EQ(Reg(kInterruptStatus) & (kReceiveDone | kTransmitDone), kReceiveDone | kTransmitDone);
  EXPECT_EQ(onCard(), 0x5C5C5C5Cu);
  Step(ns);
  auto log = card_->DmaTransfers();
  ASSERT_EQ(log.size(), 2u) << "the start while busy ran nothing";
  EXPECT_FALSE(log[0].error || log[1].error) << log[0].reason << log[1].reason;
  EXPECT_EQ(log[0].bytes, source.size);
  EXPECT_EQ(log[1].bytes, back.size);
  SetReg(kInterruptStatus, (kReceiveDone | kTransmitDone) << 1);

  memset(source.memory, 0xA7, source.size);
  LoadTable(table.Physical(0), uint32_t(in.size() * 16), false);
  SetReg(kInterruptStatus, kTableLoaded << 1);
  SetReg(kRxLength, uint32_t(in.size() * 16));
  SetReg(kRxControl, 2);
  Step(ns / 2);
  SetReg(kRxControl, kEngineAbort);
  EXPECT_EQ(Reg(kInterruptStatus) & (kReceiveDone | kReceiveAborted), kReceiveDone | kReceiveAborted);
  Step(2 * ns);
  log = card_->DmaTransfers();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[2].error);
  EXPECT_EQ(log[2].reason, "aborted by the host");
  EXPECT_EQ(onCard(), 0x5C5C5C5Cu);
  uint16_t status = 0;
  card_->Pci().Card().read_config(6, &status, 2);
  EXPECT_FALSE(status & (1u << 13)) << "the host's abort is no master abort";
}

}  // namespace
}  // namespace quilltest
