/*
 * Keeps a flat list of address spans keyed by start address and answers each query by a linear
 * scan. Spans with different starts may overlap, and each is tested on its own.
 */
#include "buffer_ranges.h"

namespace loomsetcom {

void BufferRanges::Add(uint64_t address, uint64_t length) {
  if (!address || !length || address + length < address) return;
  for (Range& r : ranges_) {
    if (r.begin == address) {
      r.length = length;
      return;
    }
  }
  ranges_.push_back({address, length});
}

bool BufferRanges::Remove(uint64_t address) {
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    if (it->begin == address) {
      ranges_.erase(it);
      return true;
    }
  }
  return false;
}

bool BufferRanges::Contains(uint64_t address, uint64_t size) const {
  if (!address) return false;
  for (const Range& r : ranges_) {
    if (address < r.begin) continue;
    uint64_t offset = address - r.begin;
    // Subtracting rather than adding keeps a huge size from wrapping: with length 100 and offset
    // 40, sizes up to 60 pass.
    if (offset <= r.length && size <= r.length - offset) return true;
  }
  return false;
}

bool BufferRanges::Starts(uint64_t address) const {
  for (const Range& r : ranges_) {
    if (r.begin == address) return true;
  }
  return false;
}

}  // namespace loomsetcom
