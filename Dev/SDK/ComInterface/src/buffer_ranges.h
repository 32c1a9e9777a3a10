// The buffers an automation client may name by address: those the object
// handed out (mapped system and framestore buffers, playback buffers,
// harvested capture buffers, card windows), each with its length. An address
// from a client is used only when the whole span it names lies inside one of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loomsetcom {

class BufferRanges {
 public:
  // Notes a buffer; an empty or null one is not noted. A buffer at an address
  // already noted takes the new length.
  void Add(uint64_t address, uint64_t length);
  // Forgets the buffer that starts at address; false when none does.
  bool Remove(uint64_t address);
  void Clear() { ranges_.clear(); }
  // True when [address, address + size) lies inside one noted buffer.
  bool Contains(uint64_t address, uint64_t size) const;
  bool Starts(uint64_t address) const;

 private:
  struct Range {
    uint64_t begin;
    uint64_t length;
  };
  std::vector<Range> ranges_;
};

}  // namespace loomsetcom
