/*
 * Models the configuration space, BARs and interrupt output of one PCI function. Card() hands the
 * bus driver callbacks into ReadConfig and WriteConfig, while BAR accesses pass through a Guard to
 * the card's model. Interrupt changes go from SetInterruptLine to DriveLine, which counts the
 * asserting functions of each vector across all cards. Removal is an atomic flag that accesses
 * test without the lock; m_lock covers the configuration bytes, the BAR list and the line state,
 * and is taken before g_linesLock.
 */
#include "card/PciFunction.h"

#include <cstring>
#include <map>

namespace tarnhw {

// The BAR models sit behind this guard, so that a removed card answers all
// ones whatever its model would say.
class PciFunction::Guard : public tarn::kernel::DeviceMemoryModel {
 public:
  Guard(PciFunction& owner, std::shared_ptr<tarn::kernel::DeviceMemoryModel> model)
      : m_owner(owner), m_model(std::move(model)) {}
  uint32_t Read32(uint64_t offset) override {
    if (m_owner.Removed()) return 0xFFFFFFFFu;
    return m_model->Read32(offset);
  }
  void Write32(uint64_t offset, uint32_t value) override {
    if (!m_owner.Removed()) m_model->Write32(offset, value);
  }
  uint8_t* ViewMemory() override { return m_model->ViewMemory(); }

 private:
  PciFunction& m_owner;
  std::shared_ptr<tarn::kernel::DeviceMemoryModel> m_model;
};

namespace {
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}
// Functions that share a vector drive it wired-OR: the line is asserted while
// any of them asserts it.
std::mutex g_linesLock;
std::map<ULONG, int> g_lineDrivers;

// Only the first assert and the last release reach the kernel layer. With two functions on one
// vector the count goes 0, 1, 2, 1, 0: the line rises at the first step and falls at the last.
// Callers must pass changes only, since a repeated assert would be counted twice.
void DriveLine(ULONG vector, bool assert) {
  std::lock_guard l(g_linesLock);
  int& n = g_lineDrivers[vector];
  if (assert) {
    if (n++ == 0) tarn::kernel::AssertInterrupt(vector);
  } else if (n > 0 && --n == 0) {
    tarn::kernel::DeassertInterrupt(vector);
  }
}

bool Writable(ULONG offset) {
  return (offset >= 0x04 && offset < 0x08) || offset == 0x0C || offset == 0x0D || offset == 0x3C;
}
}  // namespace

PciFunction::PciFunction(const PciIdentity& identity, ULONG vector) : m_identity(identity), m_vector(vector) {
  uint8_t* c = m_config.data();
  Put16(c + 0x00, identity.vendorId);
  Put16(c + 0x02, identity.deviceId);
  Put16(c + 0x06, 0x0290);  // capabilities list, fast back-to-back, medium DEVSEL
  c[0x08] = identity.revision;
  // Class code goes in low byte first: 0x048000 becomes 00, 80, 04 at 0x09 to 0x0B.
  c[0x09] = uint8_t(identity.classCode);
  c[0x0A] = uint8_t(identity.classCode >> 8);
  c[0x0B] = uint8_t(identity.classCode >> 16);
  Put16(c + 0x2C, identity.subsystemVendorId);
  Put16(c + 0x2E, identity.subsystemId);
  c[0x3C] = uint8_t(vector);
  c[0x3D] = 1;  // INTA#
}

PciFunction::~PciFunction() {
  // Released before the function goes, or its count would hold a shared vector asserted for good.
  SetInterruptLine(false);
  for (const auto& bar : m_bars) tarn::kernel::RemoveDeviceMemory(bar.physical);
}

void PciFunction::AddBar(uint64_t physical, uint32_t length,
                         std::shared_ptr<tarn::kernel::DeviceMemoryModel> model) {
  std::lock_guard l(m_lock);
  const size_t index = m_bars.size();
  // Six address slots exist, 0x10 to 0x24; a seventh would run into the bytes at 0x28.
  if (index < 6) Put32(m_config.data() + 0x10 + 4 * index, uint32_t(physical));
  m_bars.push_back({physical, length});
  tarn::kernel::AddDeviceMemory(physical, length, std::make_shared<Guard>(*this, std::move(model)));
}

tarn::kernel::PciCard PciFunction::Card() {
  tarn::kernel::PciCard card;
  card.vendor_id = m_identity.vendorId;
  card.device_id = m_identity.deviceId;
  card.subsystem_vendor_id = m_identity.subsystemVendorId;
  card.subsystem_id = m_identity.subsystemId;
  card.revision = m_identity.revision;
  card.class_code = m_identity.classCode;
  {
    std::lock_guard l(m_lock);
    // A copy: a BAR added after this call is not in the returned card.
    card.bars = m_bars;
  }
  card.vector = m_vector;
  card.level_sensitive = true;
  // Both callbacks capture this object, so it must outlive their use.
  card.read_config = [this](ULONG offset, void* buffer, ULONG length) {
    return ReadConfig(offset, buffer, length);
  };
  card.write_config = [this](ULONG offset, const void* buffer, ULONG length) {
    return WriteConfig(offset, buffer, length);
  };
  return card;
}

ULONG PciFunction::ReadConfig(ULONG offset, void* buffer, ULONG length) {
  // Subtracting avoids overflow in offset + length: offset 0xFC with length 8 fails, as 8 exceeds
  // the 4 bytes left.
  if (offset >= m_config.size() || length > m_config.size() - offset) return 0;
  if (Removed()) {
    memset(buffer, 0xFF, length);
    return length;
  }
  std::lock_guard l(m_lock);
  memcpy(buffer, m_config.data() + offset, length);
  return length;
}

ULONG PciFunction::WriteConfig(ULONG offset, const void* buffer, ULONG length) {
  if (offset >= m_config.size() || length > m_config.size() - offset) return 0;
  if (Removed()) return length;
  std::lock_guard l(m_lock);
  const auto* b = static_cast<const uint8_t*>(buffer);
  for (ULONG i = 0; i < length; ++i) {
    const ULONG at = offset + i;
    if (at == 0x06 || at == 0x07) {
      // With 0x22 in the high status byte, writing 0x20 leaves 0x02.
      m_config[at] &= uint8_t(~b[i]);  // status bits clear when written with 1
    } else if (Writable(at)) {
      m_config[at] = b[i];
    }
  }
  return length;
}

void PciFunction::SetInterruptLine(bool asserted) {
  std::lock_guard l(m_lock);
  if (Removed()) asserted = false;
  // Passing on changes only keeps this function's share of the vector count at 0 or 1.
  if (asserted == m_asserted || m_vector == 0) return;
  m_asserted = asserted;
  DriveLine(m_vector, asserted);
}

bool PciFunction::InterruptLine() const {
  std::lock_guard l(m_lock);
  return m_asserted;
}

void PciFunction::SetStatusBits(uint16_t bits) {
  std::lock_guard l(m_lock);
  m_config[0x06] |= uint8_t(bits);
  m_config[0x07] |= uint8_t(bits >> 8);
}

void PciFunction::SurpriseRemove() {
  // Set before taking the lock: a concurrent SetInterruptLine either finishes first and is undone
  // below, or sees the flag and cannot assert again.
  m_removed = true;
  std::lock_guard l(m_lock);
  if (m_asserted && m_vector) DriveLine(m_vector, false);
  m_asserted = false;
}

}  // namespace tarnhw
