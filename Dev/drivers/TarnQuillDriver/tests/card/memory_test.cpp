// Frame stores in card memory (frame and field update, linked channels),
// card addresses and the DMA engines: the register sequence of a table
// load and a start, and transfers through the simulated card's engines.
#include <tarn/host_pages.h>

#include <cstring>

#include "quill_fixture.h"

namespace quillcard {
namespace {

using MemoryTest = QuillCardTest;

TEST_F(MemoryTest, FrameStoreLayoutPerChannelAndFormat) {
  struct Case {
    const char* what;
    ULONG channel, mode, format, update;
    LONG linked;
    ULONG frames, frameBytes, stride;
  };
  const Case cases[] = {
      {"output, sized as 4 bytes a pixel", 0, 8, MEM_FMT_LS8, 1, -1, 7, 0x7E9000, 0x840000},
      {"output in field update: two fields a slot", 0, 8, MEM_FMT_LS8, 0, -1, 14, 0x3F5000, 0x840000},
      {"input, 8-bit 4:2:2", 2, 8, MEM_FMT_LS8, 1, -1, 15, 0x3F5000, 0x440000},
      {"input without a signal takes the output's mode", 2, VID_INVALID, MEM_FMT_V210, 1, -1, 11, 0x546000,
       0x5C0000},
      {"input in field update", 2, 8, MEM_FMT_LS8, 0, -1, 30, 0x1FB000, 0x440000},
      {"input B, 720p", 3, 16, MEM_FMT_LS8, 1, -1, 28, 0x1C2000, 0x240000},
      {"input linked with output A: the larger format", 2, 8, MEM_FMT_LS8, 1, 0, 14, 0x7E9000, 0x840000},
      {"input A linked with input B", 2, 8, MEM_FMT_LS8, 1, 3, 30, 0x3F5000, 0x440000},
      {"no geometry for format 10", 2, 8, MEM_FMT_VUYA, 1, -1, 0, 0, 0},
      {"a channel cannot link with itself", 2, 8, MEM_FMT_LS8, 1, 2, 0, 0, 0},
      {"nor with a channel that does not exist", 2, 8, MEM_FMT_LS8, 1, 4, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(32);
    QUILL_CHANNEL& ch = Channel(c.channel);
    ch.videoMode = c.mode;
    ch.memoryFormat = c.format;
    ch.updateFormat = c.update;
    const ULONG frames = c.linked == -1 ? Ops().SetCardVideoEngine(&card_, c.channel, 0)
                                        : Ops().SetCardVideoEngineLinked(&card_, c.channel, 0, 0, c.linked);
    EXPECT_EQ(frames, c.frames);
    if (c.frames) {
      EXPECT_EQ(ch.frameCount, c.frames);
      EXPECT_EQ(ch.frameBytes, c.frameBytes);
      EXPECT_EQ(ch.slotStride, c.stride);
      ULONG count = 0;
      EXPECT_EQ(Ops().GetLinkedChannel(&card_, c.channel, &count), c.linked);
      EXPECT_EQ(count, c.frames);
    }
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
  EXPECT_EQ(quill_setup_processing_block(nullptr, 0, 0, -1), 0u);
}

TEST_F(MemoryTest, CardAddressesInFrameAndFieldUpdate) {
  Start();
  struct Case {
    ULONG update, id, kind, address;
  };
  // Input A: region at 0x40000 of bank A; frame update 15 slots of 0x440000,
  // field update 30 ids, two fields of 0x1FB000 a slot.
  const Case cases[] = {
      {1, 0, 0, 0x40000000 | 0x80000},
      {1, 0, QUILL_DATA_HANC, 0x40000000 | 0x40000},
      {1, 14, 0, 0x40000000 | (0x40000 + 14 * 0x440000 + 0x40000)},
      {1, 15, 0, QUILL_NO_CARD_ADDRESS},
      {1, 0xFFFFFFFF, 0, QUILL_NO_CARD_ADDRESS},
      {0, 0, 0, 0x40000000 | 0x80000},
      {0, 1, 0, 0x40000000 | (0x80000 + 0x1FB000)},
      {0, 1, QUILL_DATA_HANC, QUILL_NO_CARD_ADDRESS},  // fields share their slot's HANC area
      {0, 2, QUILL_DATA_HANC, 0x40000000 | (0x40000 + 0x440000)},
      {0, 29, 0, 0x40000000 | (0x40000 + 14 * 0x440000 + 0x40000 + 0x1FB000)},
      {0, 30, 0, QUILL_NO_CARD_ADDRESS},
  };
  for (const Case& c : cases) {
    ULONG update = c.update;
    Ops().SetVideoInputUpdateFormat(&card_, &update, 2);
    EXPECT_EQ(quill_get_card_address(&card_, 2, c.id, c.kind), c.address)
        << c.update << "/" << c.id << "/" << c.kind;
  }
  EXPECT_EQ(quill_get_card_address(&card_, 4, 0, 0), QUILL_NO_CARD_ADDRESS);
}

TEST_F(MemoryTest, LinkedIdsContinueInTheSecondRegionAndUnlinkingRestoresBoth) {
  Start(32);
  Channel(2).videoMode = 8;  // input B without a signal: input A's format sizes both
  ASSERT_EQ(Ops().SetCardVideoEngineLinked(&card_, 2, 0, 0, 3), 30u);
  EXPECT_EQ(Channel(3).linkingChannel, 2);
  EXPECT_EQ(Channel(3).frameCount, 30u);
  EXPECT_EQ(Ctx()->region[2].next, &Ctx()->region[3]);
  EXPECT_EQ(Ctx()->region[3].previous, &Ctx()->region[2]);
  EXPECT_EQ(quill_get_card_address(&card_, 2, 14, 0), 0x40000000u | (0x40000 + 14 * 0x440000 + 0x40000));
  EXPECT_EQ(quill_get_card_address(&card_, 2, 15, 0), 0x80000000u | (0x4000000 + 0x40000));
  EXPECT_EQ(quill_get_card_address(&card_, 2, 29, QUILL_DATA_HANC),
            0x80000000u | (0x4000000 + 14 * 0x440000));
  EXPECT_EQ(quill_get_card_address(&card_, 2, 30, 0), QUILL_NO_CARD_ADDRESS);

  // A format change of the taken-over channel re-lays the owner's store.
  ULONG format = MEM_FMT_V210;
  Ops().SetVideoInputMemoryFormat(&card_, &format, 3);
  EXPECT_EQ(Channel(2).linkedChannel, 3);
  EXPECT_EQ(Channel(2).frameCount, 30u);

  ASSERT_EQ(Ops().SetCardVideoEngine(&card_, 2, 0), 15u);
  EXPECT_EQ(Ctx()->region[2].next, nullptr);
  EXPECT_EQ(Ctx()->region[3].previous, nullptr);
  EXPECT_EQ(Ops().GetLinkedChannel(&card_, 2, nullptr), -1);
  ASSERT_EQ(Ops().SetCardVideoEngine(&card_, 3, 0), 11u);  // its own V210 store
  EXPECT_EQ(quill_get_card_address(&card_, 3, 0, 0), 0x80000000u | (0x4000000 + 0x40000));
  EXPECT_EQ(Channel(3).linkingChannel, -1);
}

// A store laid out under field update holds twice the ids of the frame
// layout; read under frame update (a state the operations can leave), the
// ids past the frame layout's slots would lie beyond the region, in the next
// channel's store, and have no address. Those inside still have theirs.
TEST_F(MemoryTest, AnIdBeyondItsRegionHasNoAddress) {
  Start();
  ULONG update = UPD_FMT_FIELD;
  Ops().SetVideoInputUpdateFormat(&card_, &update, 2);
  ASSERT_EQ(Channel(2).frameCount, 30u);
  Channel(2).updateFormat = UPD_FMT_FRAME;
  EXPECT_EQ(quill_get_card_address(&card_, 2, 29, 0), QUILL_NO_CARD_ADDRESS);
  EXPECT_EQ(quill_get_card_address(&card_, 2, 15, QUILL_DATA_HANC), QUILL_NO_CARD_ADDRESS);
  EXPECT_EQ(quill_get_card_address(&card_, 2, 14, QUILL_DATA_HANC), 0x40000000u | (0x40000 + 14 * 0x440000));
}

TEST_F(MemoryTest, DmaAddressCarriesTheLineGeometry) {
  Start();
  ULONG flip = 1, argb = MEM_FMT_ARGB;
  Ops().SetVideoOutputMemoryFormat(&card_, &argb, 0);
  Ops().SetVideoOutputVerticalFlip(&card_, flip, 0);
  QUILL_FRAME_INFO info{9, 9, 9, 9, 9};
  EXPECT_EQ(Ops().GetDMAAddress(&card_, 0, 2, 0, 0, 0, 0, &info), quill_get_card_address(&card_, 0, 2, 0));
  EXPECT_EQ(info.lineSplit, 0u);
  EXPECT_EQ(info.bytesPerLine, 7680u);
  EXPECT_EQ(info.linePitch, 7680u);
  EXPECT_EQ(info.verticalFlip, 1u);
  EXPECT_EQ(info.lines, 1080u);
  EXPECT_EQ(Ops().GetDMAAddress(&card_, 0, 2, 1, QUILL_DATA_HANC, 1, 0, &info),
            0x40000000u | (0x4000000 + 2 * 0x840000));
  EXPECT_EQ(Ops().GetDMAAddress(&card_, 0, 7, 0, 0, 0, 0, &info), QUILL_NO_CARD_ADDRESS);
  EXPECT_EQ(Ops().GetDMAAddress(&card_, 5, 0, 0, 0, 0, 0, &info), QUILL_NO_CARD_ADDRESS);
  EXPECT_EQ(info.bytesPerLine, 0u);
}

using DmaRegisterTest = ScriptedCardTest;

TEST_F(DmaRegisterTest, TableLoadThenStartFromTheInterrupt) {
  Attach();
  struct Case {
    ULONG direction, length;
    std::vector<std::pair<uint32_t, uint32_t>> load, start;
    ULONG result, receiveBusy, transmitBusy;
  };
  const Case cases[] = {
      {QUILL_DMA_TO_CARD,
       129,
       {{0x38, 0x40000000}, {0x3C, 256}, {0x34, 0x123}, {0x30, 0x456789A1}},
       {{0x38, 0x40000000}, {0x3C, 129}, {0x34, 0}, {0x30, 2}},
       QUILL_INT_TRANSFER_STARTED,
       1,
       0},
      {QUILL_DMA_TO_HOST,
       256,
       {{0x38, 0x40010000}, {0x3C, 256}, {0x34, 0x123}, {0x30, 0x456789A1}},
       {{0x28, 0x40010000}, {0x2C, 256}, {0x24, 0}, {0x20, 2}},
       QUILL_INT_TRANSFER_STARTED,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    card_.Context->receiveBusy = card_.Context->transmitBusy = 0;
    ClearWrites();
    Ops().QuillLoadDescriptorTable(&card_, 0x123456789A2ull, c.direction, c.length);
    EXPECT_EQ(Writes(), c.load);
    EXPECT_EQ(card_.Context->transfer.pending, 1u);
    EXPECT_EQ(card_.Context->receiveBusy, c.direction == QUILL_DMA_TO_CARD ? 1u : 0u);
    // The card reports the table loaded: the interrupt starts the transfer.
    Ops().EnableCardInterrupts(&card_, 0, 1);
    regs_->regs[0x60] = 1u << 8;
    regs_->onWrite = [](uint32_t offset, uint32_t value, uint32_t& stored) {
      stored = offset == 0x60 ? stored & ~(value >> 1) : value;  // acknowledge clears status bit n - 1
    };
    ClearWrites();
    EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), c.result);
    auto writes = Writes();
    ASSERT_GE(writes.size(), 5u);
    EXPECT_EQ(writes[0].first, 0x60u);
    EXPECT_EQ(writes[0].second & (1u << 9), 1u << 9);
    EXPECT_EQ(std::vector(writes.end() - 4, writes.end()), c.start);
    EXPECT_EQ(card_.Context->transfer.pending, 0u);
    EXPECT_EQ(card_.Context->receiveBusy, c.receiveBusy);
    EXPECT_EQ(card_.Context->transmitBusy, c.transmitBusy);
    regs_->onWrite = nullptr;
    // Loaded again without a pending transfer: acknowledged, nothing started.
    regs_->regs[0x60] = 1u << 8;
    ClearWrites();
    EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), 0u);
    EXPECT_EQ(regs_->WritesTo(0x20).size() + regs_->WritesTo(0x30).size(), 0u);
    Ops().EnableCardInterrupts(&card_, 0, 0);
  }
}

using HostPages = tarn::kernel::LockedHostPages;

// Builds one descriptor per host page of `bytes` starting at `cardAddress`.
ULONG BuildTable(HostPages& table, const HostPages& data, size_t bytes, uint32_t cardAddress) {
  ULONG n = 0;
  for (size_t done = 0; done < bytes; ++n) {
    const size_t piece = std::min<size_t>(PAGE_SIZE - (done & (PAGE_SIZE - 1)), bytes - done);
    const uint64_t host = data.Physical(done);
    const uint32_t d[4] = {uint32_t(host), uint32_t(host >> 32), cardAddress + uint32_t(done),
                           uint32_t(piece)};
    memcpy(table.memory + n * 16, d, 16);
    done += piece;
  }
  return n * 16;
}

TEST_F(MemoryTest, TransfersThroughTheCardsEngines) {
  Start();
  Ops().EnableCardInterrupts(&card_, 0, 1);
  const size_t bytes = 3 * PAGE_SIZE + 100;
  HostPages table(PAGE_SIZE), out(bytes), in(bytes);
  for (size_t i = 0; i < bytes; ++i) out.memory[i] = uint8_t(i * 7 + 3);
  const ULONG address = Ops().GetDMAAddress(&card_, 2, 3, 0, 0, QUILL_DMA_TO_CARD, 0, nullptr);
  ASSERT_NE(address, QUILL_NO_CARD_ADDRESS);

  // Host to card: the receive engine.
  ULONG length = BuildTable(table, out, bytes, address);
  Ops().QuillLoadDescriptorTable(&card_, table.Physical(0), QUILL_DMA_TO_CARD, length);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), QUILL_INT_TRANSFER_STARTED);
  EXPECT_EQ(Ctx()->receiveBusy, 1u);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), 0u) << "the transfer takes its time on the bus";
  Step(100'000);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), QUILL_INT_RECEIVE_DONE);
  EXPECT_EQ(Ctx()->receiveBusy, 0u);
  EXPECT_EQ(Peek(0x60) & (1u << 8 | 1u << 10), 0u) << "acknowledged";
  std::vector<uint8_t> onCard(bytes);
  {
    std::lock_guard l(hw_->Lock());
    hw_->Bank(0).Read(address & 0x3FFFFFFF, onCard.data(), bytes);
  }
  EXPECT_EQ(memcmp(onCard.data(), out.memory, bytes), 0);

  // Card to host: the transmit engine.
  length = BuildTable(table, in, bytes, address);
  Ops().QuillLoadDescriptorTable(&card_, table.Physical(0), QUILL_DMA_TO_HOST, length);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), QUILL_INT_TRANSFER_STARTED);
  EXPECT_EQ(Ctx()->transmitBusy, 1u);
  Step(100'000);
  EXPECT_EQ(Ops().HandleTarnInterrupt(&card_), QUILL_INT_TRANSMIT_DONE);
  EXPECT_EQ(Ctx()->transmitBusy, 0u);
  EXPECT_EQ(memcmp(in.memory, out.memory, bytes), 0);
  auto log = hw_->DmaTransfers();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].toCard);
  EXPECT_FALSE(log[1].toCard);
  EXPECT_FALSE(log[0].error || log[1].error);
}

}  // namespace
}  // namespace quillcard
