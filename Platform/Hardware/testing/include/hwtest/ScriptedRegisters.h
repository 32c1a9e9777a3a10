// A register block scripted by a card-layer test in place of a card: it keeps
// what is written and answers it back, with an optional read override and an
// optional write hook (which then decides what is stored), logs every write
// in order and counts the reads it answers. Map it with
// tarn::kernel::AddDeviceMemory.
#pragma once

#include <tarn/kernel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnhw {

class ScriptedRegisters : public tarn::kernel::DeviceMemoryModel {
 public:
  uint32_t Read32(uint64_t offset) override {
    std::lock_guard l(lock);
    ++reads;
    const uint32_t stored = regs[uint32_t(offset)];
    return onRead ? onRead(uint32_t(offset), stored) : stored;
  }
  void Write32(uint64_t offset, uint32_t value) override {
    std::lock_guard l(lock);
    writes.emplace_back(uint32_t(offset), value);
    if (onWrite)
      onWrite(uint32_t(offset), value, regs[uint32_t(offset)]);
    else
      regs[uint32_t(offset)] = value;
  }
  // The values written to `offset`, in order.
  std::vector<uint32_t> WritesTo(uint32_t offset) {
    std::lock_guard l(lock);
    std::vector<uint32_t> v;
    for (auto& [o, value] : writes)
      if (o == offset) v.push_back(value);
    return v;
  }

  // Held by every access; a hook may call back into the block.
  std::recursive_mutex lock;
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  // (offset, stored) -> the value read.
  std::function<uint32_t(uint32_t, uint32_t)> onRead;
  // (offset, value written, stored): stores what it likes.
  std::function<void(uint32_t, uint32_t, uint32_t&)> onWrite;
  int reads = 0;
};

}  // namespace tarnhw
