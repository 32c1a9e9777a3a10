// A card's on-board memory: sparse, so a 64 MB card costs only what has been
// written. Untouched memory reads as zero. Every access is bounded by the
// memory size; one that is not wholly inside fails and moves nothing.
//
// The bus-master paths copy between host physical memory (through the kernel
// layer's physical-memory model) and card memory in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnhw {

class CardMemory {
 public:
  explicit CardMemory(uint64_t size);

  uint64_t Size() const { return m_size; }
  bool Contains(uint64_t address, uint64_t bytes) const {
    return address <= m_size && bytes <= m_size - address;
  }

  bool Write(uint64_t address, const void* data, size_t bytes);
  bool Read(uint64_t address, void* data, size_t bytes) const;
  bool Fill(uint64_t address, uint8_t value, size_t bytes);
  uint32_t Read32(uint64_t address) const;
  void Write32(uint64_t address, uint32_t value);

  // Bus master: host physical memory to card memory and back. False (and
  // possibly a partial copy) when the card range is outside the memory or a
  // host page is not backed.
  bool FromHost(uint64_t address, uint64_t physical, size_t bytes);
  bool ToHost(uint64_t address, uint64_t physical, size_t bytes) const;

  // Bytes of host memory the written pages take.
  size_t Resident() const;

 private:
  static constexpr size_t kPageShift = 16;
  static constexpr size_t kPageSize = size_t(1) << kPageShift;
  uint8_t* PageFor(uint64_t address);
  const uint8_t* PageAt(uint64_t address) const;

  uint64_t m_size;
  std::vector<std::unique_ptr<uint8_t[]>> m_pages;
};

}  // namespace tarnhw
