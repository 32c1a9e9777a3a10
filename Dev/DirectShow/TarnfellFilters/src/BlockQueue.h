// The queue of sample blocks between an audio renderer's streaming thread
// (Receive) and its render worker: blocks made with new, handed over whole.
// The lock is held around list changes only, never around a block's copy.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

template <class Block>
class TFBlockQueue {
 public:
  void push(Block* block) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_blocks.push_back(block);
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_blocks.size();
  }
  // Every block queued, in order; the queue is left empty.
  std::deque<Block*> takeAll() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::deque<Block*> out;
    out.swap(m_blocks);
    return out;
  }
  // Deletes every block queued.
  void clear() {
    for (Block* block : takeAll()) delete block;
  }
  // The oldest block, left queued; nullptr when none.
  Block* front() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_blocks.empty() ? nullptr : m_blocks.front();
  }
  // The oldest block, taken off the queue; nullptr when none.
  Block* pop() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_blocks.empty()) return nullptr;
    Block* block = m_blocks.front();
    m_blocks.pop_front();
    return block;
  }

 private:
  std::mutex m_lock;
  std::deque<Block*> m_blocks;
};
