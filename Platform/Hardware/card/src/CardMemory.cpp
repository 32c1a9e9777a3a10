/*
 * Backs a card's on-board memory with host pages that are allocated only when first written, so a
 * large card costs little until it is used. Each bulk operation checks its whole range first, then
 * walks it in pieces that stay inside one card page. Writing paths go through PageFor, which
 * creates pages; reading paths go through PageAt, which may return null and then stands for zeros.
 */
#include "card/CardMemory.h"

#include <tarn/kernel.h>

#include <algorithm>
#include <cstring>

namespace tarnhw {

// The page count rounds up, so a size one byte past a page multiple still gets a page for that
// byte.
CardMemory::CardMemory(uint64_t size) : m_size(size), m_pages((size + kPageSize - 1) >> kPageShift) {}

uint8_t* CardMemory::PageFor(uint64_t address) {
  auto& page = m_pages[address >> kPageShift];
  // Zeroed on creation, so bytes around a partial write read the same as before the page existed.
  if (!page) page.reset(new uint8_t[kPageSize]());
  return page.get();
}

const uint8_t* CardMemory::PageAt(uint64_t address) const { return m_pages[address >> kPageShift].get(); }

bool CardMemory::Write(uint64_t address, const void* data, size_t bytes) {
  if (!Contains(address, bytes)) return false;
  const auto* s = static_cast<const uint8_t*>(data);
  while (bytes) {
    const size_t in = address & (kPageSize - 1);
    const size_t n = std::min(bytes, kPageSize - in);
    memcpy(PageFor(address) + in, s, n);
    address += n;
    s += n;
    bytes -= n;
  }
  return true;
}

bool CardMemory::Read(uint64_t address, void* data, size_t bytes) const {
  if (!Contains(address, bytes)) return false;
  auto* d = static_cast<uint8_t*>(data);
  while (bytes) {
    const size_t in = address & (kPageSize - 1);
    const size_t n = std::min(bytes, kPageSize - in);
    const uint8_t* page = PageAt(address);
    if (page) {
      memcpy(d, page + in, n);
    } else {
      memset(d, 0, n);
    }
    address += n;
    d += n;
    bytes -= n;
  }
  return true;
}

// Filling with zero allocates pages too.
bool CardMemory::Fill(uint64_t address, uint8_t value, size_t bytes) {
  if (!Contains(address, bytes)) return false;
  while (bytes) {
    const size_t in = address & (kPageSize - 1);
    const size_t n = std::min(bytes, kPageSize - in);
    memset(PageFor(address) + in, value, n);
    address += n;
    bytes -= n;
  }
  return true;
}

// An address out of range leaves `v` untouched and so reads as 0.
uint32_t CardMemory::Read32(uint64_t address) const {
  uint32_t v = 0;
  Read(address, &v, 4);
  return v;
}

void CardMemory::Write32(uint64_t address, uint32_t value) { Write(address, &value, 4); }

// Pieces end at host page and card page boundaries; each is one copy.
bool CardMemory::FromHost(uint64_t address, uint64_t physical, size_t bytes) {
  if (!Contains(address, bytes)) return false;
  while (bytes) {
    const size_t in = address & (kPageSize - 1);
    const size_t n = std::min({bytes, kPageSize - in, size_t(PAGE_SIZE - (physical & (PAGE_SIZE - 1)))});
    // The view is fetched anew for each piece, as neighbouring physical pages need not be adjacent
    // in host memory. If one is missing, the pieces already copied stay in place.
    const uint8_t* host = tarn::kernel::BusMasterView(physical, n);
    if (!host) return false;
    memcpy(PageFor(address) + in, host, n);
    address += n;
    physical += n;
    bytes -= n;
  }
  return true;
}

bool CardMemory::ToHost(uint64_t address, uint64_t physical, size_t bytes) const {
  if (!Contains(address, bytes)) return false;
  while (bytes) {
    const size_t in = address & (kPageSize - 1);
    const size_t n = std::min({bytes, kPageSize - in, size_t(PAGE_SIZE - (physical & (PAGE_SIZE - 1)))});
    uint8_t* host = tarn::kernel::BusMasterView(physical, n);
    if (!host) return false;
    const uint8_t* page = PageAt(address);
    if (page) {
      memcpy(host, page + in, n);
    } else {
      memset(host, 0, n);
    }
    address += n;
    physical += n;
    bytes -= n;
  }
  return true;
}

// Counts whole pages, however few bytes of each were written.
size_t CardMemory::Resident() const {
  size_t n = 0;
  for (const auto& p : m_pages)
    if (p) n += kPageSize;
  return n;
}

}  // namespace tarnhw
