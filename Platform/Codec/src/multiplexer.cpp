// The MPEG-2 program-stream multiplexer over libavformat. Its inputs are
// memory streams; each packet an encoder puts into one is written on at once
// (libavformat interleaves), after the header, which waits until every input
// knows its coding parameters.
extern "C" {
#include <libavutil/opt.h>
}

#include <vector>

#include "codec/multiplexer.h"
#include "internal.h"

using namespace codec;

// Joins the encoded packets of several memory streams into one program stream and sends it through
// a custom I/O context to the output stream. start() must come first, then addStream() for each
// input; from then on an input's putPacket() takes the lock and calls pump(), which moves queued
// packets into libavformat. writeHeader() fixes the stream list, so no input can join after it.
// finish() pumps what is left and writes the trailer. A failed write latches, and later pumps stop
// at once.
struct CodecMux : Handle, Multiplexer {
  explicit CodecMux(const CodecMuxSettings& settings) : m_settings(settings) {}
  ~CodecMux() override {
    // Inputs are borrowed, not owned, so each must still exist here. Once detached, an input
    // queues its packets instead of pumping a multiplexer that is gone.
    for (auto& in : m_inputs) in.stream->setConsumer(nullptr);
    closeFormat();
  }

  int start(CodecStream* output) {
    if (output == nullptr) return CODEC_ERR_ARGUMENT;
    if (m_output != nullptr) return CODEC_ERR_STATE;
    routeLibraryLog();
    if (avformat_alloc_output_context2(&m_format, nullptr, "vob", nullptr) < 0 || m_format == nullptr)
      return CODEC_ERR_MEMORY;
    constexpr int kIoBuffer = 65536;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (buffer == nullptr) return CODEC_ERR_MEMORY;
    // With no seek callback the output is written strictly front to back. From here the buffer
    // belongs to m_io; closeFormat() frees it through m_io->buffer because the library may replace
    // it.
    m_io = avio_alloc_context(buffer, kIoBuffer, 1, output, nullptr, &CodecMux::writeOut, nullptr);
    if (m_io == nullptr) {
      av_free(buffer);
      return CODEC_ERR_MEMORY;
    }
    m_format->pb = m_io;
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
    if (m_settings.muxRate > 0) av_opt_set_int(m_format->priv_data, "muxrate", m_settings.muxRate, 0);
    if (m_settings.packetSize >= 512) m_format->packet_size = unsigned(m_settings.packetSize);
    // Set last, because addStream() and finish() read a non-null output as a completed start.
    m_output = output;
    return CODEC_OK;
  }

  int addStream(const CodecMuxStreamDesc* desc, CodecStream* input) {
    if (desc == nullptr || input == nullptr) return CODEC_ERR_ARGUMENT;
    if (m_output == nullptr || m_headerWritten) return CODEC_ERR_STATE;
    auto* memory = dynamic_cast<MemoryStream*>(input);
    if (memory == nullptr || memory->consumer() != nullptr) return CODEC_ERR_ARGUMENT;
    const AVMediaType want = desc->kind == CODEC_MUX_VIDEO   ? AVMEDIA_TYPE_VIDEO
                             : desc->kind == CODEC_MUX_AUDIO ? AVMEDIA_TYPE_AUDIO
                                                             : AVMEDIA_TYPE_UNKNOWN;
    if (want == AVMEDIA_TYPE_UNKNOWN) return CODEC_ERR_ARGUMENT;
    if (memory->parameters() != nullptr && memory->parameters()->codec_type != want)
      return CODEC_ERR_ARGUMENT;
    std::lock_guard<std::mutex> hold(lock);
    m_inputs.push_back({memory, nullptr});
    memory->setConsumer(this);
    // Packets queued before the attach can go out now. If all inputs so far have parameters and
    // one holds a packet, this writes the header, and the next addStream() returns
    // CODEC_ERR_STATE.
    return pump() ? CODEC_OK : CODEC_ERR_IO;
  }

  // Writes the header once every input has parameters, then every packet
  // the inputs hold. Called under the lock.
  bool pump() {
    if (m_failed) return false;
    if (!m_headerWritten) {
      for (const auto& in : m_inputs)
        if (in.stream->parameters() == nullptr) return true;
      bool anyPacket = false;
      for (const auto& in : m_inputs) anyPacket = anyPacket || !in.stream->empty();
      // Waiting for a first packet leaves time to add more inputs. finish() lifts the wait, so
      // inputs without packets still get a header and trailer.
      if (!anyPacket && !m_finishing) return true;
      if (!writeHeader()) return fail();
    }
    for (auto& in : m_inputs) {
      while (!in.stream->empty()) {
        QueuedPacket q = in.stream->take();
        q.packet->stream_index = in.avStream->index;
        // The muxer may replace the time base when the header is written, so timestamps are
        // converted to the stream's own. From 1/25 to 1/90000, timestamp 2 becomes 7200.
        av_packet_rescale_ts(q.packet, q.timeBase, in.avStream->time_base);
        const int written = av_interleaved_write_frame(m_format, q.packet);
        // The write call takes over the packet's data, but the packet structure from take() still
        // has to be freed here.
        av_packet_free(&q.packet);
        if (written < 0) return fail();
      }
    }
    return true;
  }

  int finish(int abort) {
    if (m_finished) return CODEC_OK;
    m_finished = true;
    if (abort || m_output == nullptr) return CODEC_OK;
    std::lock_guard<std::mutex> hold(lock);
    m_finishing = true;
    if (m_inputs.empty() || !pump()) return CODEC_ERR_IO;
    // Reached when some input never received its parameters, so there is no header for a trailer
    // to close.
    if (!m_headerWritten) return CODEC_ERR_STATE;
    if (av_write_trailer(m_format) < 0) return CODEC_ERR_IO;
    avio_flush(m_io);
    return m_ioFailed ? CODEC_ERR_IO : CODEC_OK;
  }

 private:
  struct Input {
    MemoryStream* stream;
    AVStream* avStream;
  };

  static int writeOut(void* opaque, uint8_t* data, int size) {
    auto* out = static_cast<CodecStream*>(opaque);
    return out->writeBytes(data, size_t(size)) ? size : AVERROR(EIO);
  }

  bool writeHeader() {
    for (auto& in : m_inputs) {
      in.avStream = avformat_new_stream(m_format, nullptr);
      if (in.avStream == nullptr ||
          avcodec_parameters_copy(in.avStream->codecpar, in.stream->parameters()) < 0)
        return false;
      in.avStream->time_base = in.stream->timeBase();
      if (in.stream->bufferBits() > 0) {
        size_t size = 0;
        AVCPBProperties* cpb = av_cpb_properties_alloc(&size);
        if (cpb == nullptr) return false;
        cpb->buffer_size = in.stream->bufferBits();
        if (av_stream_add_side_data(in.avStream, AV_PKT_DATA_CPB_PROPERTIES, reinterpret_cast<uint8_t*>(cpb),
                                    size) < 0) {
          // The stream owns the side data only if the call succeeded.
          av_free(cpb);
          return false;
        }
      }
    }
    if (avformat_write_header(m_format, nullptr) < 0) return false;
    m_headerWritten = true;
    return true;
  }

  bool fail() {
    m_failed = true;
    m_ioFailed = true;
    return false;
  }

  void closeFormat() {
    if (m_io != nullptr) {
      av_freep(&m_io->buffer);
      avio_context_free(&m_io);
    }
    if (m_format != nullptr) {
      // The I/O context is already freed, so the format context must not keep a pointer to it.
      m_format->pb = nullptr;
      avformat_free_context(m_format);
      m_format = nullptr;
    }
  }

  CodecMuxSettings m_settings;
  CodecStream* m_output = nullptr;
  AVFormatContext* m_format = nullptr;
  AVIOContext* m_io = nullptr;
  std::vector<Input> m_inputs;
  bool m_headerWritten = false;
  bool m_finishing = false;
  bool m_finished = false;
  bool m_failed = false;
  bool m_ioFailed = false;
};

namespace codec {
// The caller must hold mux->lock, since pump() does not take it.
bool pumpMultiplexer(Multiplexer* mux) { return static_cast<CodecMux*>(mux)->pump(); }
}  // namespace codec

extern "C" {

CodecMux* codecMuxCreate(CodecAllocatorLookup allocator, const CodecMuxSettings* settings) {
  if (settings == nullptr || settings->streamType != CODEC_STREAM_PROGRAM) return nullptr;
  return makeHandle<CodecMux>(allocator, *settings);
}

int codecMuxStart(CodecMux* mux, void*, CodecStream* output) {
  return mux == nullptr ? CODEC_ERR_ARGUMENT : mux->start(output);
}

int codecMuxAddStream(CodecMux* mux, const CodecMuxStreamDesc* desc, CodecStream* input) {
  return mux == nullptr ? CODEC_ERR_ARGUMENT : mux->addStream(desc, input);
}

int codecMuxFinish(CodecMux* mux, int abort) {
  return mux == nullptr ? CODEC_ERR_ARGUMENT : mux->finish(abort);
}

void codecMuxFree(CodecMux* mux) { freeHandle(mux); }

}  // extern "C"
