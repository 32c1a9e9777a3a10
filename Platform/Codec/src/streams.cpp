// Buffered file streams and packet-holding memory streams.
#include <tarn/paths.h>
#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace codec {

// Takes encoded packets to a file or holds them in memory for a multiplexer. A file stream
// collects bytes in a buffer and writes them in order; a memory stream queues clones of packets
// with their time bases until take() or close() removes them. With a consumer set, putPacket()
// queues and pumps under the consumer's lock, so multiplexing runs on the encoder's calling
// thread. Paths go through hostPath(), where an empty result stands for a null, empty or
// unconvertible path.
std::string hostPath(const char* path) {
  if (path == nullptr || *path == 0) return std::string();
  return tarn::paths::ToPosix(std::string_view(path)).value_or(std::string());
}

namespace {
void logToDebugOutput(void* object, int level, const char* format, va_list args) {
  // Library levels rise as messages get less serious, so this keeps errors and worse.
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 1;
  av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
  OutputDebugStringA(line);
}
}  // namespace

void routeLibraryLog() {
  // The initializer of a local static runs once even with several threads, so each encoder and
  // multiplexer may call this freely.
  static const bool routed = [] {
    av_log_set_callback(&logToDebugOutput);
    return true;
  }();
  (void)routed;
}

AVRational rateFromDouble(double fps) {
  // Written as a negation so that NaN fails too. The zero rate returned here is what the encoder
  // create functions refuse.
  if (!(fps > 0) || fps > 1000) return AVRational{0, 1};
  // 23.976, 29.97, 59.94 and the like: n * 1000 / 1001.
  const double ntsc = fps * 1001.0 / 1000.0;
  // 29.97 * 1.001 is 29.99997, close to 30, giving 30000/1001; 25 gives 25.025, too far from a
  // whole number. The second test keeps low whole rates out: 10 gives 10.01, which would pass the
  // first.
  if (std::fabs(ntsc - std::round(ntsc)) < 0.02 && std::fabs(fps - std::round(fps)) > 0.005)
    return AVRational{int(std::lround(ntsc)) * 1000, 1001};
  return av_d2q(fps, 100000);
}

FileStream::FileStream(std::FILE* file, size_t bufferBytes)
    : m_file(file), m_buffer(static_cast<uint8_t*>(std::malloc(bufferBytes))), m_capacity(bufferBytes) {}

FileStream::~FileStream() {
  if (m_file != nullptr) close();
  std::free(m_buffer);
}

bool FileStream::flush() {
  if (m_used == 0) return !m_failed;
  if (std::fwrite(m_buffer, 1, m_used, m_file) != m_used) m_failed = true;
  m_written += int64_t(m_used);
  m_used = 0;
  return !m_failed;
}

bool FileStream::writeBytes(const uint8_t* data, size_t size) {
  if (m_file == nullptr || m_failed) return false;
  // Blocks as large as the buffer bypass it, as does everything if its allocation failed. The
  // flush comes first to keep the bytes in order.
  if (m_buffer == nullptr || size >= m_capacity) {
    if (!flush()) return false;
    if (std::fwrite(data, 1, size, m_file) != size) m_failed = true;
    m_written += int64_t(size);
    return !m_failed;
  }
  if (m_used + size > m_capacity && !flush()) return false;
  std::memcpy(m_buffer + m_used, data, size);
  m_used += size;
  return true;
}

// Only the payload is written, without timestamps, so the file holds a bare elementary stream.
bool FileStream::putPacket(const AVPacket* packet, AVRational) {
  return writeBytes(packet->data, size_t(packet->size));
}

bool FileStream::close() {
  if (m_file == nullptr) return !m_failed;
  flush();
  if (std::fclose(m_file) != 0) m_failed = true;
  m_file = nullptr;
  return !m_failed;
}

MemoryStream::~MemoryStream() { close(); }

bool MemoryStream::push(const AVPacket* packet, AVRational timeBase) {
  if (m_held + size_t(packet->size) > m_capacity) return false;
  // The queue needs its own reference, because the encoder releases its packet as soon as
  // putPacket() returns.
  AVPacket* copy = av_packet_clone(packet);
  if (copy == nullptr) return false;
  m_queue.push_back({copy, timeBase});
  m_held += size_t(packet->size);
  return true;
}

bool MemoryStream::putPacket(const AVPacket* packet, AVRational timeBase) {
  // The consumer is set before encoding starts and cleared after it ends.
  Multiplexer* consumer = m_consumer;
  if (consumer == nullptr) return push(packet, timeBase);
  // All inputs of one multiplexer share this lock, so video and audio encoders on different
  // threads take turns.
  std::lock_guard<std::mutex> hold(consumer->lock);
  return push(packet, timeBase) && pumpMultiplexer(consumer);
}

void MemoryStream::setParameters(const AVCodecParameters* params, AVRational timeBase, int64_t bufferBits) {
  m_bufferBits = bufferBits;
  if (m_params == nullptr) m_params = avcodec_parameters_alloc();
  if (m_params != nullptr) avcodec_parameters_copy(m_params, params);
  m_timeBase = timeBase;
}

// The queue must not be empty. The caller becomes owner of the packet and has to free it.
QueuedPacket MemoryStream::take() {
  QueuedPacket front = m_queue.front();
  m_queue.pop_front();
  m_held -= size_t(front.packet->size);
  return front;
}

bool MemoryStream::close() {
  for (QueuedPacket& q : m_queue) av_packet_free(&q.packet);
  m_queue.clear();
  m_held = 0;
  avcodec_parameters_free(&m_params);
  return true;
}

}  // namespace codec

using namespace codec;

extern "C" {

CodecStream* codecFileStreamOpen(const char* path, uint32_t bufferBytes) {
  const std::string host = hostPath(path);
  if (host.empty()) return nullptr;
  std::FILE* file = std::fopen(host.c_str(), "wb");
  if (file == nullptr) return nullptr;
  auto* stream = new (std::nothrow) FileStream(file, bufferBytes == 0 ? 65536 : bufferBytes);
  if (stream == nullptr) std::fclose(file);
  return stream;
}

CodecStream* codecMemoryStreamCreate(uint32_t capacityBytes) {
  if (capacityBytes == 0) return nullptr;
  return new (std::nothrow) MemoryStream(capacityBytes);
}

int64_t codecStreamBytes(const CodecStream* stream) { return stream == nullptr ? 0 : stream->bytes(); }

// The stream is deleted even when closing fails, so the pointer is invalid after either result.
int codecStreamClose(CodecStream* stream) {
  if (stream == nullptr) return CODEC_ERR_ARGUMENT;
  const bool ok = stream->close();
  delete stream;
  return ok ? CODEC_OK : CODEC_ERR_IO;
}

}  // extern "C"
