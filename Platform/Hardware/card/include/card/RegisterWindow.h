// A card's register window on a BAR: 32-bit registers at byte offsets, each
// either plain storage or given its own read and write behaviour. All access
// runs under the card's lock, so a behaviour sees the card's state whole.
//
// A window that is switched off (an unconfigured FPGA behind it) answers all
// ones and hands writes to its off-state handler instead of the registers.
#pragma once

#include <tarn/kernel.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tarnhw {

class RegisterWindow : public tarn::kernel::DeviceMemoryModel {
 public:
  // read(stored) -> value; write(value, stored&) updates the stored word.
  using ReadFn = std::function<uint32_t(uint32_t stored)>;
  using WriteFn = std::function<void(uint32_t value, uint32_t& stored)>;
  using OffWriteFn = std::function<void(uint32_t offset, uint32_t value)>;

  RegisterWindow(uint32_t length, std::recursive_mutex& cardLock);
  ~RegisterWindow() override;
  RegisterWindow(const RegisterWindow&) = delete;
  RegisterWindow& operator=(const RegisterWindow&) = delete;

  void OnRead(uint32_t offset, ReadFn fn) { m_regs[offset].read = std::move(fn); }
  void OnWrite(uint32_t offset, WriteFn fn) { m_regs[offset].write = std::move(fn); }
  // A register whose writes are ignored (read-only storage the card sets).
  void ReadOnly(uint32_t offset) {
    m_regs[offset].write = [](uint32_t, uint32_t&) {};
  }

  void SwitchOn(bool on) { m_on = on; }
  bool IsOn() const { return m_on; }
  void OnWriteWhileOff(OffWriteFn fn) { m_offWrite = std::move(fn); }

  // The stored word, without behaviour (the card's own side). Card lock held.
  uint32_t Peek(uint32_t offset) const;
  void Poke(uint32_t offset, uint32_t value) {
    m_regs[offset & ~3u].stored = value;
    Mirror(offset & ~3u, value);
  }
  // Forgets every stored word (power-on state); behaviours stay.
  void ClearStorage();

  uint32_t Read32(uint64_t offset) override;
  void Write32(uint64_t offset, uint32_t value) override;
  // What a process's view of the window shows: the stored words, as the card
  // last set them.
  uint8_t* ViewMemory() override { return m_view; }

 private:
  void Mirror(uint32_t offset, uint32_t value);

  struct Reg {
    uint32_t stored = 0;
    ReadFn read;
    WriteFn write;
  };
  uint32_t m_length;
  std::recursive_mutex& m_lock;
  std::unordered_map<uint32_t, Reg> m_regs;
  bool m_on = true;
  OffWriteFn m_offWrite;
  uint8_t* m_view = nullptr;
};

}  // namespace tarnhw
