// The bridge chip of the card: its local configuration registers, the two
// FPGA loaders behind its general-purpose and EEPROM lines, DMA channel 0 and
// the interrupt line rule; plus the board table and the card's construction.
#include <tarn/clock.h>

#include <cstring>

#include "bridge/BridgeCard.h"
#include "internal.h"

namespace tarnhw {

using namespace bridge;

namespace {

constexpr BridgeBoard kBoards[] = {
    {0x010, FpgaDesign::Miren, 0x4000000, 2, 2, 2, true, true},
    {0x210, FpgaDesign::Miren, 0x4000000, 2, 2, 2, true, true},
    {0x230, FpgaDesign::Miren, 0x4000000, 2, 2, 2, true, true},
    {0x310, FpgaDesign::Miren, 0x4000000, 2, 2, 2, false, false},
    {0x330, FpgaDesign::Miren, 0x4000000, 2, 2, 2, false, false},
    {0x410, FpgaDesign::Miren, 0x4000000, 0, 2, 2, false, false},
    {0x430, FpgaDesign::Miren, 0x4000000, 0, 2, 2, false, false},
    {0x510, FpgaDesign::Miren, 0x4000000, 2, 0, 0, false, false},
    {0x530, FpgaDesign::Miren, 0x4000000, 2, 0, 0, false, false},
    {0x610, FpgaDesign::Miren, 0x4000000, 2, 0, 0, false, true},
    {0x630, FpgaDesign::Miren, 0x4000000, 2, 0, 0, false, true},
    {0x710, FpgaDesign::Miren, 0x4000000, 2, 1, 1, true, true},
    {0x730, FpgaDesign::Miren, 0x4000000, 2, 1, 1, true, true},
    {0x020, FpgaDesign::Tolv, 0x2000000, 2, 2, 2, true, true},
    {0x120, FpgaDesign::Tolv, 0x2000000, 1, 1, 1, true, true},
    {0x220, FpgaDesign::Tolv, 0x2000000, 1, 1, 1, false, true},
    {0x320, FpgaDesign::Tolv, 0x2000000, 1, 1, 1, false, false},
};

constexpr uint32_t kImageMagic = 0x47504654;  // "TFPG"
constexpr size_t kMaxImage = 16u << 20;
constexpr size_t kMaxDescriptors = 1u << 20;
constexpr size_t kLogLimit = 4096;

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

const BridgeBoard* FindBridgeBoard(uint16_t cardCode) {
  for (const auto& b : kBoards)
    if (b.cardCode == cardCode) return &b;
  return nullptr;
}

std::vector<uint8_t> MakeFpgaImage(FpgaDesign design, uint32_t version, size_t payload, uint32_t seed) {
  std::vector<uint8_t> image(kFpgaImageHeader + payload);
  uint32_t x = seed ? seed : 1;
  for (size_t i = kFpgaImageHeader; i < image.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = uint8_t(x >> 7);
  }
  Put32(&image[0], kImageMagic);
  Put32(&image[4], uint32_t(image.size()));
  Put32(&image[8], uint32_t(design));
  Put32(&image[12], version);
  Put32(&image[16], Crc32(image.data() + kFpgaImageHeader, payload));
  return image;
}

BridgeCard::BridgeCard(EventScheduler& scheduler, const BridgeCardConfig& config)
    : m_scheduler(scheduler),
      m_config(config),
      m_board(FindBridgeBoard(config.cardCode)
                  ? *FindBridgeBoard(config.cardCode)
                  : BridgeBoard{config.cardCode, FpgaDesign::Miren, 0x4000000, 0, 0, 0, false, false}),
      m_memory(m_board.memoryBytes) {
  PciIdentity id;
  id.vendorId = tarn::kernel::PciCard{}.vendor_id;  // the bus's default bridge vendor
  id.deviceId = 0x9056;
  id.subsystemVendorId = 0xABCD;  // the family's own subsystem vendor, as the newest family's cards
  id.subsystemId = config.cardCode;
  id.revision = config.revision;
  const ULONG vector = config.vector ? config.vector : ULONG(0x40 + config.slot);
  m_pci = std::make_unique<PciFunction>(id, vector);
  m_bridge = std::make_shared<RegisterWindow>(kBridgeRegistersLength, m_lock);
  m_fpga = std::make_shared<RegisterWindow>(kFpgaWindowLength, m_lock);
  BuildBridgeRegisters();
  BuildFpgaRegisters();
  ResetFpga();

  // Card memory seen through BAR 2, a word at a time.
  class Aperture : public tarn::kernel::DeviceMemoryModel {
   public:
    explicit Aperture(BridgeCard& card) : m_card(card) {}
    uint32_t Read32(uint64_t offset) override {
      std::lock_guard l(m_card.m_lock);
      return m_card.m_memory.Contains(offset, 4) ? m_card.m_memory.Read32(offset) : 0xFFFFFFFFu;
    }
    void Write32(uint64_t offset, uint32_t value) override {
      std::lock_guard l(m_card.m_lock);
      if (m_card.m_memory.Contains(offset, 4)) m_card.m_memory.Write32(offset, value);
    }

   private:
    BridgeCard& m_card;
  };
  m_pci->AddBar(BarAddress(0), kBridgeRegistersLength, m_bridge);
  m_pci->AddBar(BarAddress(1), kFpgaWindowLength, m_fpga);
  m_pci->AddBar(BarAddress(2), m_board.memoryBytes, std::make_shared<Aperture>(*this));
}

BridgeCard::~BridgeCard() {
  {
    std::lock_guard l(m_lock);
    m_outputClock.reset();
    for (auto& c : m_inputClocks) c.reset();
    m_audioGeneration++;
    if (m_audioTickId) m_scheduler.Cancel(m_audioTickId);
    m_dmaGeneration++;
    if (m_dmaEventId) m_scheduler.Cancel(m_dmaEventId);
  }
  m_scheduler.Quiesce();
  m_pci.reset();
}

// Above 4 GB, where the kernel layer never places RAM.
uint64_t BridgeCard::BarAddress(int bar) const {
  return 0x100000000ull + uint64_t(m_config.slot) * 0x10000000ull + uint64_t(bar) * 0x4000000ull;
}

void BridgeCard::BuildBridgeRegisters() {
  RegisterWindow& r = *m_bridge;
  r.OnRead(kIntcsr, [this](uint32_t stored) {
    uint32_t v = stored & ~(kLocalInterruptActive | kDmaInterruptActive);
    if (FpgaInterruptActive()) v |= kLocalInterruptActive;
    if (m_dmaInterrupt) v |= kDmaInterruptActive;
    return v;
  });
  r.OnWrite(kIntcsr, [this](uint32_t value, uint32_t& stored) {
    stored = value & ~(kLocalInterruptActive | kDmaInterruptActive);
    UpdateLine();
  });
  r.OnRead(kCntrl,
           [this](uint32_t stored) { return (stored & ~kConfigDone) | (m_configured ? kConfigDone : 0); });
  r.OnWrite(kCntrl, [this](uint32_t value, uint32_t& stored) { WriteCntrl(value, stored); });
  r.OnRead(kOpqis, [](uint32_t) { return 0u; });
  r.ReadOnly(kOpqis);
  r.OnRead(kDmaCsr0, [this](uint32_t stored) {
    return (stored & ~(kDmaChannelDone | kDmaStart | kDmaAbort | kDmaClearInterrupt | kDmaChainAborted)) |
           (m_dmaDone ? kDmaChannelDone : 0) | (m_dmaAborted ? kDmaChainAborted : 0);
  });
  r.OnWrite(kDmaCsr0, [this](uint32_t value, uint32_t& stored) { WriteDmaCsr(value, stored); });
  // The FPGA window takes the address-encoded image while it is switched off.
  m_fpga->OnWriteWhileOff([this](uint32_t offset, uint32_t) {
    if (m_board.design != FpgaDesign::Miren || !m_loading) return;
    static constexpr int kBitAt[8] = {2, 15, 12, 8, 7, 6, 11, 10};
    uint8_t byte = 0;
    for (int b = 0; b < 8; ++b)
      if (offset & (1u << kBitAt[b])) byte |= uint8_t(1u << b);
    LoaderByte(byte);
  });
}

// CNTRL: the configuration-start line (bit 16) holds the FPGA in reset while
// low and starts a configuration on its rising edge; the serial loader clocks
// data bit 26 in on each rising edge of bit 24, least significant bit first.
void BridgeCard::WriteCntrl(uint32_t value, uint32_t& stored) {
  const uint32_t old = stored;
  stored = value & ~kConfigDone;
  if ((old & kConfigStart) && !(value & kConfigStart)) {
    ResetFpga();
  } else if (!(old & kConfigStart) && (value & kConfigStart)) {
    ResetFpga();
    m_loading = true;
  }
  if (m_board.design == FpgaDesign::Tolv && m_loading && (value & kConfigStart) && !(old & kConfigClock) &&
      (value & kConfigClock)) {
    if (value & kConfigData) m_serialShift |= uint8_t(1u << m_serialBits);
    if (++m_serialBits == 8) {
      LoaderByte(m_serialShift);
      m_serialShift = 0;
      m_serialBits = 0;
    }
  }
}

void BridgeCard::LoaderByte(uint8_t byte) {
  if (m_configured || m_loadFailed || m_image.size() >= kMaxImage) return;
  m_image.push_back(byte);
  if (m_image.size() < kFpgaImageHeader) return;
  const uint8_t* h = m_image.data();
  const uint32_t length = Get32(h + 4);
  if (Get32(h) != kImageMagic || length < kFpgaImageHeader || length > kMaxImage ||
      Get32(h + 8) != uint32_t(m_board.design)) {
    m_loadFailed = true;  // not an image for this FPGA: it never configures
    return;
  }
  if (m_image.size() < length) return;
  if (Crc32(h + kFpgaImageHeader, length - kFpgaImageHeader) != Get32(h + 16)) {
    m_loadFailed = true;
    return;
  }
  m_imageVersion = Get32(h + 12);
  ConfigureFpga();
}

void BridgeCard::WriteDmaCsr(uint32_t value, uint32_t& stored) {
  stored = value & ~(kDmaStart | kDmaAbort | kDmaClearInterrupt | kDmaChannelDone | kDmaChainAborted);
  if (value & kDmaClearInterrupt) m_dmaInterrupt = false;
  if (value & kDmaAbort) {
    if (!m_dmaDone) AbortDmaChain();
  } else if ((value & kDmaStart) && (value & kDmaEnable) && m_dmaDone) {
    StartDmaChain();
  }
  UpdateLine();
}

// A chain takes its bytes' time on the bus: it runs, and the channel reports
// done, when that time has passed on the layer's clock. Until then the
// channel is busy and a start is ignored.
void BridgeCard::StartDmaChain() {
  m_dmaAborted = false;
  const uint64_t rate = m_config.busBytesPerSecond;
  if (!rate) {
    EndDmaChain(WalkDmaChain(true));
    return;
  }
  const DmaRecord walk = WalkDmaChain(false);
  const int64_t ns = kBridgeDmaStartNs + int64_t((unsigned __int128)walk.bytes * 1'000'000'000u / rate);
  m_dmaDone = false;
  const uint64_t generation = ++m_dmaGeneration;
  m_dmaEventId = m_scheduler.At(m_scheduler.Now() + ns, [this, generation](int64_t) {
    std::lock_guard l(m_lock);
    if (generation != m_dmaGeneration || m_dmaDone) return;
    m_dmaEventId = 0;
    EndDmaChain(WalkDmaChain(true));
    UpdateLine();
  });
}

// The host stopped the channel: nothing more of the chain moves.
void BridgeCard::AbortDmaChain() {
  m_dmaGeneration++;
  if (m_dmaEventId) m_scheduler.Cancel(m_dmaEventId);
  m_dmaEventId = 0;
  EndDmaChain(DmaRecord{0, 0, true, "aborted by the host"}, true);
}

// Walks the descriptor chain in host memory and, with `move`, moves each
// descriptor's bytes. A chain the card cannot follow (descriptors outside PCI
// space or not backed, a local address outside card memory, a chain that
// never ends) aborts as a master abort.
DmaRecord BridgeCard::WalkDmaChain(bool move) {
  DmaRecord record{0, 0, false, {}};
  uint64_t next = m_bridge->Peek(kDmaDpr0);
  // Descriptors of a chain mostly share pages: look each page up once.
  uint64_t tablePage = ~uint64_t(0);
  const uint8_t* table = nullptr;
  auto readDescriptor = [&](uint64_t at, uint8_t* d) {
    const uint64_t page = at & ~uint64_t(PAGE_SIZE - 1);
    if (at + 20 > page + PAGE_SIZE) return tarn::kernel::CopyFromPhysical(at, d, 20);
    if (page != tablePage) {
      tablePage = page;
      table = tarn::kernel::BusMasterView(page, PAGE_SIZE);
    }
    if (!table) return false;
    memcpy(d, table + (at - page), 20);
    return true;
  };
  auto injected = [&](uint64_t reach) {
    if (!move || !m_failNextDma || reach < m_failDmaAt) return false;
    m_failNextDma = false;
    record.error = true;
    record.reason = "injected DMA error";
    return true;
  };
  injected(0);
  while (!record.error) {
    if (!(next & kDescPciSpace)) {
      record.error = true;
      record.reason = "descriptor not in PCI space";
      break;
    }
    if (record.descriptors >= kMaxDescriptors) {
      record.error = true;
      record.reason = "descriptor chain does not end";
      break;
    }
    uint8_t d[20];
    if (!readDescriptor(next & ~uint64_t(0xF), d)) {
      record.error = true;
      record.reason = "descriptor not in host memory";
      break;
    }
    record.descriptors++;
    const uint64_t pci = uint64_t(Get32(d)) | uint64_t(Get32(d + 16)) << 32;
    const uint32_t local = Get32(d + 4);
    const uint32_t count = Get32(d + 8);
    const uint32_t link = Get32(d + 12);
    if (count) {
      if (injected(record.bytes + count)) break;
      if (!(local & kLocalMemorySpace) || !m_memory.Contains(local & ~kLocalMemorySpace, count)) {
        record.error = true;
        record.reason = "local address outside card memory";
        break;
      }
      const uint32_t card = local & ~kLocalMemorySpace;
      if (move) {
        const bool ok = (link & kDescCardToHost) ? m_memory.ToHost(card, pci, count)
                                                 : m_memory.FromHost(card, pci, count);
        if (!ok) {
          record.error = true;
          record.reason = "host address not backed";
          break;
        }
      }
      record.bytes += count;
    }
    if (link & kDescEndOfChain) break;
    next = link;
  }
  return record;
}

// The chain has ended: the channel reports done (with its abort bit when it
// did not complete) until the next start, and the interrupt follows.
void BridgeCard::EndDmaChain(DmaRecord record, bool byHost) {
  if (record.error && !byHost) m_pci->SetStatusBits(1u << 13);  // received master abort
  m_dmaAborted = record.error;
  m_dmaDone = true;
  if (m_bridge->Peek(kDmaMode0) & kDmaModeDoneToPci) m_dmaInterrupt = true;
  m_dmaLog.push_back(std::move(record));
  if (m_dmaLog.size() > kLogLimit) m_dmaLog.pop_front();
}

bool BridgeCard::FpgaInterruptActive() const {
  if (!m_configured) return false;
  const uint32_t enable = m_fpga->Peek(kInterruptEnable);
  for (const auto& e : kAvEvents)
    if ((m_avStatus & e.status) && (enable & e.enable)) return true;
  return (m_analogStatus & kAnalogPending) && (m_fpga->Peek(kAnalogInterruptEnable) & (1u << 16));
}

// The line: asserted while the PCI interrupt is enabled and either the local
// interrupt input (the FPGA) or DMA channel 0 has an enabled interrupt active.
void BridgeCard::UpdateLine() {
  const uint32_t intcsr = m_bridge->Peek(kIntcsr);
  bool line = false;
  if (intcsr & kPciInterruptEnable) {
    line = ((intcsr & kLocalInterruptEnable) && FpgaInterruptActive()) ||
           ((intcsr & kDmaInterruptEnable) && m_dmaInterrupt);
  }
  m_pci->SetInterruptLine(line);
}

void BridgeCard::ArmDmaFault(uint64_t bytes) {
  std::lock_guard l(m_lock);
  m_failNextDma = true;
  m_failDmaAt = bytes;
}

void BridgeCard::ArmFault(CardFault fault) {
  std::lock_guard l(m_lock);
  switch (fault) {
    case CardFault::DmaError:
      m_failNextDma = true;
      m_failDmaAt = 0;
      break;
    case CardFault::SurpriseRemoval:
      // A card off the bus moves no more data: the chain under way stops
      // here, before the host frees the memory it was writing into.
      m_dmaGeneration++;
      if (m_dmaEventId) m_scheduler.Cancel(m_dmaEventId);
      m_dmaEventId = 0;
      m_pci->SurpriseRemove();
      break;
    case CardFault::StuckFlashController:  // the FPGA loads over the bridge: no flash controller
      break;
    case CardFault::StuckI2cLine:
      ArmStuckI2c();
      break;
  }
}

bool BridgeCard::Configured() const {
  std::lock_guard l(m_lock);
  return m_configured;
}

std::vector<uint8_t> BridgeCard::LoadedImage() const {
  std::lock_guard l(m_lock);
  return m_image;
}

std::vector<DmaRecord> BridgeCard::DmaTransfers() const {
  std::lock_guard l(m_lock);
  return {m_dmaLog.begin(), m_dmaLog.end()};
}

uint32_t BridgeCard::PeekFpga(uint32_t offset) const {
  std::lock_guard l(m_lock);
  return m_fpga->Peek(offset);
}

uint32_t BridgeCard::PeekBridge(uint32_t offset) const {
  std::lock_guard l(m_lock);
  return m_bridge->Peek(offset);
}

}  // namespace tarnhw
