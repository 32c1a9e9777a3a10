/*
 * Dispatches 32-bit accesses to per-offset registers under the card's recursive lock, and copies
 * each stored word into a viewable buffer so that mapped readers see it without a call.
 */
#include "card/RegisterWindow.h"

namespace tarnhw {

RegisterWindow::RegisterWindow(uint32_t length, std::recursive_mutex& cardLock)
    : m_length(length),
      m_lock(cardLock),
      m_view(static_cast<uint8_t*>(tarn::kernel::AllocateViewableMemory(length))) {}

RegisterWindow::~RegisterWindow() {
  if (m_view) tarn::kernel::FreeViewableMemory(m_view, m_length);
}

void RegisterWindow::Mirror(uint32_t offset, uint32_t value) {
  // Skipped when there is no buffer; the atomic store keeps a reader from seeing half a word.
  if (m_view && offset + 4 <= m_length)
    __atomic_store_n(reinterpret_cast<uint32_t*>(m_view + offset), value, __ATOMIC_RELAXED);
}

uint32_t RegisterWindow::Peek(uint32_t offset) const {
  auto it = m_regs.find(offset & ~3u);
  return it == m_regs.end() ? 0 : it->second.stored;
}

void RegisterWindow::ClearStorage() {
  for (auto& [offset, reg] : m_regs) {
    reg.stored = 0;
    Mirror(offset, 0);
  }
}

uint32_t RegisterWindow::Read32(uint64_t offset) {
  std::lock_guard l(m_lock);
  // Checked at 64 bits, before the cast below could wrap a large offset into range.
  if (!m_on || offset >= m_length) return 0xFFFFFFFFu;
  auto it = m_regs.find(uint32_t(offset) & ~3u);
  if (it == m_regs.end()) return 0;
  return it->second.read ? it->second.read(it->second.stored) : it->second.stored;
}

void RegisterWindow::Write32(uint64_t offset, uint32_t value) {
  std::lock_guard l(m_lock);
  if (offset >= m_length) return;
  if (!m_on) {
    if (m_offWrite) m_offWrite(uint32_t(offset), value);
    return;
  }
  Reg& reg = m_regs[uint32_t(offset) & ~3u];
  if (reg.write) {
    reg.write(value, reg.stored);
  } else {
    reg.stored = value;
  }
  // Mirrors what the behaviour left stored, which may differ from the value written.
  Mirror(uint32_t(offset) & ~3u, reg.stored);
}

}  // namespace tarnhw
