// The card's construction and board table, its identity, the interrupt
// status and acknowledge with the line rule, the RS-422 ports and faults.
#include <tarn/clock.h>

#include "flash_part.h"
#include "registers.h"

namespace tarnhw {

using namespace quill;

namespace {

// Ties register accesses to the card's behaviour. The constructor picks a board row, creates the
// PCI function, register window and memory banks, and installs the handlers that lead to the DMA
// engines, flash and serial ports. Events meet in Raise, which sets bits in m_status; WriteStatus
// clears them, and both have UpdateLine work out the interrupt line again. Calls from outside such
// as SerialReceive and ArmDmaFault take m_lock themselves, while helpers such as Raise do not and
// count on their caller for it.
constexpr QuillBoard kBoards[] = {
    {30, true, {0xFBBE, 0xB5B7, 0x74D7, 0x425D, 0x9DB9, 0x5EF5, 0x9351, 0xBEE4}, 1, 275},
    {31, true, {0x1A95, 0x9D7C, 0xACF8, 0x4C8C, 0xA23F, 0xF420, 0xFAFD, 0xE200}, 1, 275},
    {32, false, {0xE0D0, 0xB396, 0xE4C5, 0x4B28, 0xA365, 0xD53F, 0x5D7D, 0xEE3D}, 2, 275},
    {27, true, {0x99F6, 0x7B09, 0xBB81, 0x4646, 0x909B, 0x592E, 0x0C62, 0xD3AA}, 1, 275},
    {9, false, {0x0BB6, 0x2946, 0x48A5, 0x4830, 0x875B, 0xEFA7, 0x80EB, 0x8FA3}, 2, 275},
};

}  // namespace

const QuillBoard* FindQuillBoard(uint32_t cardType) {
  for (const auto& b : kBoards)
    if (b.cardType == cardType) return &b;
  return nullptr;
}

// A type missing from the table still makes a card, from default values. LoadImage then decides
// whether it comes up configured: it accepts types 9 and 25 to 32, so 26 passes its family test
// and 40 does not.
QuillCard::QuillCard(EventScheduler& scheduler, const QuillCardConfig& config)
    : m_scheduler(scheduler),
      m_config(config),
      m_board(FindQuillBoard(config.cardType) ? *FindQuillBoard(config.cardType)
                                              : QuillBoard{config.cardType, false, {}, 1, 0}) {
  PciIdentity id;
  id.vendorId = 0x1172;
  id.deviceId = 0x0007;
  id.subsystemVendorId = 0xABCD;
  id.subsystemId = uint16_t(m_board.cardType);
  id.revision = config.revision;
  // A zero vector means one derived from the slot: slot 3 gets 0x43.
  const ULONG vector = config.vector ? config.vector : ULONG(0x40 + config.slot);
  m_pci = std::make_unique<PciFunction>(id, vector);
  m_regs = std::make_shared<RegisterWindow>(kQuillRegistersLength, m_lock);
  for (auto& bank : m_banks) bank = std::make_unique<CardMemory>(kQuillBankBytes);
  std::lock_guard l(m_lock);
  BuildRegisters();
  BuildFlash();
  BuildVideoRegisters();
  // Added last, so the window has its handlers before the PCI function offers it.
  m_pci->AddBar(BarAddress(), kQuillRegistersLength, m_regs);
}

QuillCard::~QuillCard() {
  {
    std::lock_guard l(m_lock);
    m_outputClock.reset();
    for (auto& c : m_inputClocks) c.reset();
    for (auto& e : m_engines) {
      // A callback that Cancel came too late for finds a newer generation and returns without
      // touching the engine.
      e.generation++;
      if (e.eventId) m_scheduler.Cancel(e.eventId);
    }
  }
  // Outside the locked block: engine callbacks take m_lock, and holding it here would block them.
  m_scheduler.Quiesce();
  m_pci.reset();
}

// Above 4 GB, where the kernel layer never places RAM; clear of the
// bridge-chip cards' windows.
uint64_t QuillCard::BarAddress() const { return 0x800000000ull + uint64_t(m_config.slot) * 0x10000000ull; }

void QuillCard::BuildRegisters() {
  RegisterWindow& r = *m_regs;
  r.OnRead(kIdentity, [this](uint32_t) {
    // Version 275 (0x113) with the variant flag reads 0x01130100. The version is the one LoadImage
    // found, so it is 0 while the card is not configured.
    return (m_board.variantFlag ? 1u << 8 : 0u) | (m_firmwareVersion & 0x3FF) << 16;
  });
  r.ReadOnly(kIdentity);
  r.OnWrite(kInterruptEnable, [this](uint32_t value, uint32_t& stored) {
    // Stored first, because UpdateLine reads the mask back. Enabling an event that already stands
    // asserts the line at once.
    stored = value;
    UpdateLine();
  });
  // Status bits read as they stand; acknowledge bits always read clear.
  r.OnRead(kInterruptStatus, [this](uint32_t) { return m_status; });
  r.OnWrite(kInterruptStatus, [this](uint32_t value, uint32_t&) { WriteStatus(value); });

  r.OnWrite(kRxControl, [this](uint32_t value, uint32_t& stored) {
    stored = value;
    // Start wins over fetch and abort, and fetch over abort: 1 and 5 fetch, 2, 3 and 6 start, 4
    // aborts. The value must be stored before this, since FetchTable takes the low half of the
    // table address from this register.
    if ((value & (kTableFetch | kEngineStart)) == kTableFetch) {
      FetchTable();
    } else if (value & kEngineStart) {
      StartEngine(true);
    } else if (value & kEngineAbort) {
      AbortEngine(true);
    }
    UpdateLine();
  });
  r.OnWrite(kTxControl, [this](uint32_t value, uint32_t& stored) {
    stored = value;
    if (value & kEngineStart) {
      StartEngine(false);
    } else if ((value & (kTableFetch | kEngineAbort)) == kEngineAbort) {
      // Bit 0 has no fetch to ask for here, but it still blocks the abort: 4 aborts, 5 does
      // nothing.
      AbortEngine(false);
    }
    UpdateLine();
  });

  r.OnRead(kSerialData, [this](uint32_t stored) { return ReadSerialPort(stored); });
  r.OnWrite(kSerialData, [this](uint32_t value, uint32_t& stored) { WriteSerialPort(value, stored); });
}

// The overrun test must come before the new bits are set, or a first field event would already
// look untaken. An input A field raised again while its bit stands and enable bit 16 is set adds
// one to the count.
void QuillCard::Raise(uint32_t statusBits) {
  // Only an event the driver asked for counts: one it left disabled stands
  // by design.
  if (m_status & statusBits & (kOutputField | kInputAField | kInputBField)) {
    const uint32_t enable = m_regs->Peek(kInterruptEnable);
    for (const auto& e : kQuillEvents)
      if ((e.status & statusBits) && (enable & e.enable)) ++m_fieldEventsOverUntaken;
  }
  m_status |= statusBits;
  UpdateLine();
}

uint64_t QuillCard::FieldEventsOverUntaken() const {
  std::lock_guard l(m_lock);
  return m_fieldEventsOverUntaken;
}

// One write can acknowledge several events. Writing 0x80 clears transmit done (bit 6) and its
// abort bit 24; writing a status bit itself clears nothing. A driver must take all waiting serial
// bytes before it acknowledges, or the event stands again.
void QuillCard::WriteStatus(uint32_t value) {
  for (const auto& e : kQuillEvents)
    if (value & e.acknowledge) m_status &= ~(e.status | e.detail);
  // A byte still waiting raises the serial event again.
  if ((value & (kSerialEvent << 1)) && !m_serialRx.empty()) m_status |= kSerialEvent;
  UpdateLine();
}

// The line: asserted while an event whose enable bit is set stands in the status.
void QuillCard::UpdateLine() {
  // Worked out afresh from all events, because some share an enable bit: with input A
  // acknowledged, the line stays up while input B's field stands.
  const uint32_t enable = m_regs->Peek(kInterruptEnable);
  bool line = false;
  for (const auto& e : kQuillEvents)
    if ((m_status & e.status) && (enable & e.enable)) line = true;
  m_pci->SetInterruptLine(line);
}

// --- RS-422 ----------------------------------------------------------------------------

uint32_t QuillCard::ReadSerialPort(uint32_t stored) {
  // Byte 0x41 waiting from port 2 reads as 0x641 in the low 11 bits. Reading does not remove it;
  // only a write with kRxTake does.
  uint32_t v = stored & ~(0x7FFu | kTxReady);
  if (!m_serialRx.empty()) {
    v |= kRxWaiting | uint32_t(m_serialRx.front().first & 3) << 8 | m_serialRx.front().second;
  }
  if (tarn::clock::Now() >= m_txBusyUntil) v |= kTxReady;
  return v;
}

void QuillCard::WriteSerialPort(uint32_t value, uint32_t& stored) {
  // Take and send act once and are not kept. Writing 0x0A550000 sends byte 0x55 on port 2. The
  // ports share one busy time, so a send before it has passed is dropped.
  stored = value & ~(kRxTake | kTxSend | 0xFFFu);
  if ((value & kRxTake) && !m_serialRx.empty()) m_serialRx.pop_front();
  const int64_t now = tarn::clock::Now();
  if ((value & kTxSend) && now >= m_txBusyUntil) {
    const int port = int((value >> 24) & 3);
    const uint8_t byte = uint8_t(value >> 16);
    m_txBusyUntil = now + kQuillSerialByteNs;
    // The byte reaches the far end when its last bit has gone out.
    auto peer = m_serialPeers[size_t(port)];
    // The callback owns copies of the peer and the byte, so reconnecting the port does not
    // redirect a byte already on its way. It runs without taking m_lock.
    if (peer) m_scheduler.At(m_txBusyUntil, [peer, byte](int64_t) { peer(&byte, 1); });
  }
}

// An empty function disconnects the port; a port out of range is ignored.
void QuillCard::ConnectSerialPort(int port, std::function<void(const uint8_t*, size_t)> toPeer) {
  std::lock_guard l(m_lock);
  if (port >= 0 && port < kQuillSerialPorts) m_serialPeers[size_t(port)] = std::move(toPeer);
}

void QuillCard::SerialReceive(int port, const uint8_t* bytes, size_t count) {
  std::lock_guard l(m_lock);
  // All ports share one queue in order of arrival; bytes beyond 1024 waiting are dropped.
  for (size_t i = 0; i < count && m_serialRx.size() < 1024; ++i) m_serialRx.emplace_back(port & 3, bytes[i]);
  if (!m_serialRx.empty()) Raise(kSerialEvent);
}

// The next transfer that would reach this many bytes fails before the descriptor that gets there.
// With 0x3000 and descriptors of 0x1000 bytes, two move and the third fails. A shorter transfer
// leaves the fault armed, for either engine.
void QuillCard::ArmDmaFault(uint64_t bytes) {
  std::lock_guard l(m_lock);
  m_failNextDma = true;
  m_failDmaAt = bytes;
}

void QuillCard::ArmDmaHang() {
  std::lock_guard l(m_lock);
  // Used up by the next start that finds its engine idle, whichever engine that is.
  m_hangNextDma = true;
}

void QuillCard::ArmFault(CardFault fault) {
  std::lock_guard l(m_lock);
  switch (fault) {
    case CardFault::DmaError:
      m_failNextDma = true;
      // At 0 the walk fails before it looks at the table. Set here directly, as ArmDmaFault would
      // take m_lock a second time.
      m_failDmaAt = 0;
      break;
    case CardFault::SurpriseRemoval:
      m_pci->SurpriseRemove();
      break;
    case CardFault::StuckI2cLine:  // no I2C bus on this card
      break;
    case CardFault::StuckFlashController:
      // Until then flash commands are dropped and the status reads not ready; PowerCycle ends it
      // early.
      m_flashControllerBusyUntil = tarn::clock::Now() + kFlashControllerStuckNs;
      break;
  }
}

std::vector<QuillDmaRecord> QuillCard::DmaTransfers() const {
  std::lock_guard l(m_lock);
  // A copy, oldest first, of at most the last kLogLimit transfers.
  return {m_dmaLog.begin(), m_dmaLog.end()};
}

bool QuillCard::EngineBusy(bool toCard) const {
  std::lock_guard l(m_lock);
  return m_engines[toCard ? 0 : 1].busy;
}

uint32_t QuillCard::Peek(uint32_t offset) const {
  std::lock_guard l(m_lock);
  return m_regs->Peek(offset);
}

}  // namespace tarnhw
