// A card's PCI function: its configuration space, its memory BARs and its
// interrupt line, as the kernel layer's PCI bus sees them.
//
// The configuration space keeps the ids and the BAR addresses read-only;
// command, status, cache line, latency and interrupt-line bytes are written
// as on a card. The interrupt line is level-sensitive and may be shared: the
// card drives it from its own status (SetInterruptLine) and the line follows.
// A surprise removal makes every configuration and BAR read answer all ones,
// drops writes and lets the line go, as a card pulled from the slot does.
#pragma once

#include <tarn/kernel.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnhw {

struct PciIdentity {
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint16_t subsystemVendorId = 0;
  uint16_t subsystemId = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0x048000;  // multimedia, other
};

class PciFunction {
 public:
  PciFunction(const PciIdentity& identity, ULONG vector);
  // Takes the BARs off the bus and lets the line go.
  ~PciFunction();
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  // Puts a memory BAR on the bus at `physical`; its model answers reads and
  // writes of the range (through the removal guard).
  void AddBar(uint64_t physical, uint32_t length, std::shared_ptr<tarn::kernel::DeviceMemoryModel> model);

  // What the kernel layer's bus driver is given for this function.
  tarn::kernel::PciCard Card();
  ULONG Vector() const { return m_vector; }

  // The card's interrupt output: the line is asserted while it is true.
  void SetInterruptLine(bool asserted);
  bool InterruptLine() const;

  // Status register bits a bus master sets on a failed transfer.
  void SetStatusBits(uint16_t bits);

  void SurpriseRemove();
  bool Removed() const { return m_removed.load(); }

 private:
  class Guard;
  ULONG ReadConfig(ULONG offset, void* buffer, ULONG length);
  ULONG WriteConfig(ULONG offset, const void* buffer, ULONG length);

  PciIdentity m_identity;
  ULONG m_vector;
  mutable std::mutex m_lock;
  std::array<uint8_t, 256> m_config{};
  std::vector<tarn::kernel::PciBar> m_bars;
  std::atomic<bool> m_removed{false};
  bool m_asserted = false;
};

}  // namespace tarnhw
