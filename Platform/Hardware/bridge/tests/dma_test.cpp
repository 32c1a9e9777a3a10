// DMA channel 0: descriptor chains in host memory, walked and copied byte for
// byte between scattered host pages and card memory, in both directions;
// the done interrupt only where it is enabled; chains the card cannot follow
// end in a master abort, never in a crash.
#include <random>

#include "bridge_fixture.h"
#include "testing/virtual_steps.h"

namespace bridgetest {
namespace {

struct Descriptor {
  uint64_t pci;
  uint32_t card;
  uint32_t count;
};

class Dma : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Configure();
    SetBridge(kDmaMode0, 0x727C3);  // done interrupt routed to PCI among the mode bits
  }

  // Writes the chain as the driver lays it out: 32-byte slots, each next
  // field the following slot with the PCI-space flag (and direction), then a
  // zero-byte terminator with end of chain.
  void WriteChain(HostBuffer& table, const std::vector<Descriptor>& chain, bool toHost) {
    ASSERT_LE((chain.size() + 1) * 32, table.size);
    const uint32_t flags = kDescPciSpace | (toHost ? kDescCardToHost : 0);
    for (size_t i = 0; i <= chain.size(); ++i) {
      uint32_t* slot = reinterpret_cast<uint32_t*>(table.memory + 32 * i);
      const bool last = i == chain.size();
      slot[0] = last ? 0 : uint32_t(chain[i].pci);
      slot[1] = (last ? 0 : chain[i].card) | kLocalMemorySpace;
      slot[2] = last ? 0 : chain[i].count;
      slot[3] = last ? (flags | kDescEndOfChain) : uint32_t(table.Physical(32 * (i + 1)) | flags);
      slot[4] = last ? 0 : uint32_t(chain[i].pci >> 32);
    }
  }
  void Start(HostBuffer& table) {
    ASSERT_TRUE(Bridge(kDmaCsr0) & kDmaChannelDone);
    SetBridge(kDmaDpr0, uint32_t(table.Physical(0)) | kDescPciSpace);
    SetBridge(kDmaCsr0, kDmaEnable | kDmaStart);
    // The chain takes its bytes' time on the bus.
    testing_support::StepUntil([&] { return (Bridge(kDmaCsr0) & kDmaChannelDone) != 0; });
  }
  // One descriptor per host page of the buffer, the card side contiguous.
  std::vector<Descriptor> PageChain(HostBuffer& host, uint32_t cardAddress) {
    std::vector<Descriptor> chain;
    for (size_t at = 0; at < host.size; at += PAGE_SIZE) {
      const uint32_t n = uint32_t(std::min<size_t>(PAGE_SIZE, host.size - at));
      chain.push_back({host.Physical(at), cardAddress + uint32_t(at), n});
    }
    return chain;
  }
};

TEST_F(Dma, ChainsCopyByteExactBetweenScatteredHostPagesAndCardMemoryBothWays) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t hostOffset;  // the buffer starts inside its first page
    uint32_t card;
  };
  const Case cases[] = {
      {"one partial page", 100, 0, 0x200000},
      {"pages with an offset start", 5 * PAGE_SIZE + 123, 1000, 0xA90000},
      {"a large frame", 64 * PAGE_SIZE, 0, 0x3000000},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostBuffer host(c.bytes + c.hostOffset), back(c.bytes + c.hostOffset), table(2 * 65536);
    std::vector<uint8_t> data(c.bytes);
    for (auto& b : data) b = uint8_t(rng());
    memcpy(host.memory + c.hostOffset, data.data(), c.bytes);
    // Host to card: one descriptor per physical piece of the buffer.
    std::vector<Descriptor> chain;
    for (size_t at = c.hostOffset; at < c.hostOffset + c.bytes;) {
      const size_t n = std::min(PAGE_SIZE - (at & (PAGE_SIZE - 1)), c.hostOffset + c.bytes - at);
      chain.push_back({host.Physical(at), c.card + uint32_t(at - c.hostOffset), uint32_t(n)});
      at += n;
    }
    size_t contiguous = 0;
    for (size_t i = 1; i < chain.size(); ++i)
      contiguous += chain[i].pci == chain[i - 1].pci + chain[i - 1].count;
    EXPECT_LT(contiguous, chain.size() / 2 + 1) << "host pages are scattered";
    WriteChain(table, chain, false);
    Start(table);
    std::vector<uint8_t> onCard(c.bytes);
    {
      std::lock_guard l(card_->Lock());
      ASSERT_TRUE(card_->Memory().Read(c.card, onCard.data(), c.bytes));
    }
    EXPECT_EQ(onCard, data);
    // Card to host into other pages, with the direction flag.
    chain.clear();
    for (size_t at = c.hostOffset; at < c.hostOffset + c.bytes;) {
      const size_t n = std::min(PAGE_SIZE - (at & (PAGE_SIZE - 1)), c.hostOffset + c.bytes - at);
      chain.push_back({back.Physical(at), c.card + uint32_t(at - c.hostOffset), uint32_t(n)});
      at += n;
    }
    WriteChain(table, chain, true);
    Start(table);
    EXPECT_EQ(memcmp(back.memory + c.hostOffset, data.data(), c.bytes), 0);
    const auto log = card_->DmaTransfers();
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(log.back().error) << log.back().reason;
    EXPECT_EQ(log.back().bytes, c.bytes);
    EXPECT_EQ(log.back().descriptors, chain.size() + 1) << "the zero-byte terminator is walked too";
  }
}

TEST_F(Dma, TheZeroByteTerminatorEndsTheChainAndMovesNothing) {
  HostBuffer host(2 * PAGE_SIZE), table(PAGE_SIZE);
  memset(host.memory, 0x5A, host.size);
  WriteChain(table, {{host.Physical(0), 0x10000, PAGE_SIZE}}, false);
  // A slot after the terminator that would write elsewhere if it were walked.
  uint32_t* stray = reinterpret_cast<uint32_t*>(table.memory + 64);
  stray[0] = uint32_t(host.Physical(PAGE_SIZE));
  stray[1] = 0x20000 | kLocalMemorySpace;
  stray[2] = PAGE_SIZE;
  stray[3] = kDescPciSpace | kDescEndOfChain;
  Start(table);
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Memory().Read32(0x10000), 0x5A5A5A5Au);
  EXPECT_EQ(card_->Memory().Read32(0x20000), 0u);
  EXPECT_EQ(card_->DmaTransfers().back().descriptors, 2u);
}

TEST_F(Dma, TheDoneInterruptReachesTheLineOnlyWhenEnabled) {
  struct Case {
    const char* name;
    uint32_t intcsr;
    uint32_t mode;
    bool line;
  };
  const Case cases[] = {
      {"enabled", kPciInterruptEnable | kDmaInterruptEnable, 0x727C3, true},
      {"channel interrupt disabled", kPciInterruptEnable, 0x727C3, false},
      {"PCI interrupt disabled", kDmaInterruptEnable, 0x727C3, false},
      {"done not routed to PCI", kPciInterruptEnable | kDmaInterruptEnable, 0x727C3 & ~kDmaModeDoneToPci,
       false},
  };
  HostBuffer host(PAGE_SIZE), table(PAGE_SIZE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBridge(kIntcsr, c.intcsr);
    SetBridge(kDmaMode0, c.mode);
    WriteChain(table, {{host.Physical(0), 0, 64}}, false);
    Start(table);
    EXPECT_EQ(card_->Pci().InterruptLine(), c.line);
    EXPECT_EQ((Bridge(kIntcsr) & kDmaInterruptActive) != 0, (c.mode & kDmaModeDoneToPci) != 0);
    // Clearing the channel's interrupt lets the line go.
    SetBridge(kDmaCsr0, Bridge(kDmaCsr0) | kDmaClearInterrupt);
    EXPECT_FALSE(card_->Pci().InterruptLine());
    EXPECT_FALSE(Bridge(kIntcsr) & kDmaInterruptActive);
  }
}

TEST_F(Dma, TheDoneInterruptIsServedThroughTheKernelsInterruptLine) {
  ConnectInterrupt();
  HostBuffer host(PAGE_SIZE), table(PAGE_SIZE);
  WriteChain(table, {{host.Physical(0), 0, 64}}, false);
  Start(table);
  EXPECT_EQ(dmaInterrupts_.load(), 1);
  EXPECT_FALSE(card_->Pci().InterruptLine());
}

TEST_F(Dma, ChainsTheCardCannotFollowAbortWithoutHarm) {
  SetBridge(kIntcsr, kPciInterruptEnable | kDmaInterruptEnable);
  HostBuffer host(PAGE_SIZE), table(PAGE_SIZE);
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"local address outside card memory",
       [&] {
         WriteChain(table, {{host.Physical(0), 0x7FFFF000, PAGE_SIZE}}, false);
       }},
      {"count running past the end of card memory",
       [&] {
         WriteChain(table, {{host.Physical(0), card_->Board().memoryBytes - 16, 64}}, false);
       }},
      {"host address that is not memory",
       [&] {
         WriteChain(table, {{0x3000, 0, 64}}, false);
       }},
      {"chain that loops on itself",
       [&] {
         uint32_t* s = reinterpret_cast<uint32_t*>(table.memory);
         s[0] = uint32_t(host.Physical(0));
         s[1] = kLocalMemorySpace;
         s[2] = 4;
         s[3] = uint32_t(table.Physical(0)) | kDescPciSpace;
         s[4] = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    Start(table);
    const auto log = card_->DmaTransfers();
    EXPECT_TRUE(log.back().error);
    EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChannelDone) << "the channel is free again";
    EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChainAborted) << "the driver can tell the abort";
    EXPECT_TRUE(card_->Pci().InterruptLine()) << "the driver still hears the end of the transfer";
    SetBridge(kDmaCsr0, Bridge(kDmaCsr0) | kDmaClearInterrupt);
    EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChainAborted) << "until the next start";
  }
  // The abort shows in the PCI status register (received master abort).
  uint16_t status = 0;
  tarn::kernel::PciCard pci = card_->Pci().Card();
  pci.read_config(6, &status, 2);
  EXPECT_TRUE(status & (1u << 13));
}

TEST_F(Dma, AnInjectedErrorFailsOnlyTheNextTransfer) {
  HostBuffer host(PAGE_SIZE), table(PAGE_SIZE);
  memset(host.memory, 0x77, PAGE_SIZE);
  WriteChain(table, {{host.Physical(0), 0x1000, 64}}, false);
  card_->ArmFault(tarnhw::CardFault::DmaError);
  Start(table);
  {
    std::lock_guard l(card_->Lock());
    EXPECT_EQ(card_->Memory().Read32(0x1000), 0u) << "nothing moved";
  }
  EXPECT_TRUE(card_->DmaTransfers().back().error);
  EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChainAborted);
  Start(table);
  EXPECT_FALSE(card_->DmaTransfers().back().error) << "the fault cleared after use";
  EXPECT_FALSE(Bridge(kDmaCsr0) & kDmaChainAborted);
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Memory().Read32(0x1000), 0x77777777u);
}

TEST_F(Dma, AStartWhileTheChannelIsNotEnabledDoesNothing) {
  HostBuffer host(PAGE_SIZE), table(PAGE_SIZE);
  WriteChain(table, {{host.Physical(0), 0, 64}}, false);
  SetBridge(kDmaDpr0, uint32_t(table.Physical(0)) | kDescPciSpace);
  SetBridge(kDmaCsr0, kDmaStart);
  EXPECT_TRUE(card_->DmaTransfers().empty());
}

// A chain takes its bytes' time at the bus's rate: until then the channel is
// busy and moves nothing (a second start is ignored), then it is done. The
// host's abort ends a running chain at once, nothing of it moved, and its end
// never comes later.
TEST_F(Dma, AChainTakesItsTimeOnTheBusAndAnAbortEndsItUnmoved) {
  HostBuffer host(1 << 20), table(2 * 65536);
  memset(host.memory, 0x5C, host.size);
  WriteChain(table, PageChain(host, 0x100000), false);
  const int64_t ns =
      kBridgeDmaStartNs + int64_t(host.size) * 1'000'000'000 / int64_t(tarnhw::kBridgeBusBytesPerSecond);
  auto onCard = [&] {
    std::lock_guard l(card_->Lock());
    return card_->Memory().Read32(0x100000 + uint32_t(host.size) - 4);
  };
  SetBridge(kDmaDpr0, uint32_t(table.Physical(0)) | kDescPciSpace);
  SetBridge(kDmaCsr0, kDmaEnable | kDmaStart);
  Step(ns - 1000);
  SetBridge(kDmaCsr0, kDmaEnable | kDmaStart);
  EXPECT_FALSE(Bridge(kDmaCsr0) & kDmaChannelDone);
  EXPECT_TRUE(card_->DmaTransfers().empty());
  EXPECT_EQ(onCard(), 0u);
  Step(1000);
  EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChannelDone);
  EXPECT_EQ(onCard(), 0x5C5C5C5Cu);
  Step(ns);
  ASSERT_EQ(card_->DmaTransfers().size(), 1u) << "the start while busy ran nothing";

  memset(host.memory, 0xA7, host.size);
  SetBridge(kDmaCsr0, kDmaEnable | kDmaStart);
  Step(ns / 2);
  SetBridge(kDmaCsr0, kDmaAbort);
  EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChannelDone);
  EXPECT_TRUE(Bridge(kDmaCsr0) & kDmaChainAborted);
  Step(2 * ns);
  const auto log = card_->DmaTransfers();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].error);
  EXPECT_EQ(log[1].reason, "aborted by the host");
  EXPECT_EQ(onCard(), 0x5C5C5C5Cu);
  uint16_t status = 0;
  card_->Pci().Card().read_config(6, &status, 2);
  EXPECT_FALSE(status & (1u << 13)) << "the host's abort is no master abort";
}

}  // namespace
}  // namespace bridgetest
