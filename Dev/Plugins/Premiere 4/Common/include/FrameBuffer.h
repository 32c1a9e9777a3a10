// A frame buffer shared by the players of one module, with the lock its
// users take.
#pragma once

#include <TaskQueue.h>

#include <cstddef>
#include <cstdint>

// One frame of the largest output size (a 2K 4:4:4 frame with room to spare).
constexpr size_t kFrameBufferBytes = 0xC29000;

struct SharedFrameBuffer {
  uint8_t* data = nullptr;
  EventLock* lock = nullptr;
};
