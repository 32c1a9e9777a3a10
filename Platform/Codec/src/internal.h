// Shared internals of the codec layer: handle allocation through the caller's
// allocator, the stream classes and FFmpeg helpers.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "codec/codec_base.h"

namespace codec {

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);

// Every handle the create calls answer derives from this and is built in
// memory from the caller's allocator.
struct Handle {
  FreeFn freeMemory = nullptr;
  virtual ~Handle() = default;
};

template <typename T, typename... Args>
T* makeHandle(CodecAllocatorLookup allocator, Args&&... args) {
  if (allocator == nullptr) return nullptr;
  auto alloc = reinterpret_cast<MallocFn>(allocator("malloc"));
  auto release = reinterpret_cast<FreeFn>(allocator("free"));
  if (alloc == nullptr || release == nullptr) return nullptr;
  void* memory = alloc(sizeof(T));
  if (memory == nullptr) return nullptr;
  T* handle = nullptr;
  try {
    handle = new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    release(memory);
    return nullptr;
  }
  handle->freeMemory = release;
  return handle;
}

inline void freeHandle(Handle* handle) {
  if (handle == nullptr) return;
  FreeFn release = handle->freeMemory;
  handle->~Handle();
  release(handle);
}

// What a memory stream knows of the multiplexer it feeds: the lock under
// which the stream's queue and the multiplexer's output change, since video
// and audio encoders may be fed from different threads.
class Multiplexer {
 public:
  std::mutex lock;
};

}  // namespace codec

// The stream classes (global names, as the public header declares them).
struct CodecStream {
  virtual ~CodecStream() = default;
  // Raw bytes (file streams); memory streams refuse them.
  virtual bool writeBytes(const uint8_t* data, size_t size) = 0;
  // One encoded packet with its time base. File streams write its bytes.
  virtual bool putPacket(const AVPacket* packet, AVRational timeBase) = 0;
  // What the encoder started on this stream produces (memory streams keep it
  // for the multiplexer).
  // `bufferBits` is the video buffer size the encoder keeps to (0: none).
  virtual void setParameters(const AVCodecParameters* params, AVRational timeBase, int64_t bufferBits) {}
  virtual int64_t bytes() const = 0;
  virtual bool close() = 0;
};

namespace codec {

class FileStream final : public CodecStream {
 public:
  FileStream(std::FILE* file, size_t bufferBytes);
  ~FileStream() override;
  bool writeBytes(const uint8_t* data, size_t size) override;
  bool putPacket(const AVPacket* packet, AVRational timeBase) override;
  int64_t bytes() const override { return m_written + int64_t(m_used); }
  bool close() override;

 private:
  bool flush();
  std::FILE* m_file;
  uint8_t* m_buffer;
  size_t m_capacity;
  size_t m_used = 0;
  int64_t m_written = 0;
  bool m_failed = false;
};

struct QueuedPacket {
  AVPacket* packet;
  AVRational timeBase;
};

class MemoryStream final : public CodecStream {
 public:
  explicit MemoryStream(size_t capacity) : m_capacity(capacity) {}
  ~MemoryStream() override;
  bool writeBytes(const uint8_t*, size_t) override { return false; }
  bool putPacket(const AVPacket* packet, AVRational timeBase) override;
  void setParameters(const AVCodecParameters* params, AVRational timeBase, int64_t bufferBits) override;
  int64_t bytes() const override { return int64_t(m_held); }
  bool close() override;

  // For the multiplexer.
  const AVCodecParameters* parameters() const { return m_params; }
  AVRational timeBase() const { return m_timeBase; }
  int64_t bufferBits() const { return m_bufferBits; }
  bool empty() const { return m_queue.empty(); }
  QueuedPacket take();
  void setConsumer(Multiplexer* mux) { m_consumer = mux; }
  Multiplexer* consumer() const { return m_consumer; }

 private:
  bool push(const AVPacket* packet, AVRational timeBase);

  std::deque<QueuedPacket> m_queue;
  size_t m_held = 0;
  size_t m_capacity;
  AVCodecParameters* m_params = nullptr;
  AVRational m_timeBase{1, 1};
  int64_t m_bufferBits = 0;
  Multiplexer* m_consumer = nullptr;
};

// Called by a memory stream after it took a packet, under the multiplexer's
// lock: the multiplexer writes what it can. False when it failed.
bool pumpMultiplexer(Multiplexer* mux);

// The frame rate as an exact rational (the NTSC family as n*1000/1001).
AVRational rateFromDouble(double fps);

// Sends FFmpeg's error messages to the debug output (once per process).
void routeLibraryLog();

// Maps a Windows path to the file system; empty when it cannot.
std::string hostPath(const char* path);

}  // namespace codec
