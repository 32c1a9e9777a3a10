// Linear PCM and MPEG Layer II audio encoders over libavcodec.
#include "codec/audio_encoder.h"

#include <cstring>
#include <vector>

#include "internal.h"

using namespace codec;

struct CodecAudioEncoder : Handle {
  CodecAudioEncoder(bool pcm, const CodecAudioSettings& settings) : m_pcm(pcm), m_settings(settings) {}
  ~CodecAudioEncoder() override {
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
  }

  int open() {
    routeLibraryLog();
    // Program streams carry linear PCM as 16-bit big-endian samples.
    const AVCodec* codec = avcodec_find_encoder(m_pcm ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_MP2);
    if (codec == nullptr) return CODEC_ERR_CODEC;
    m_context = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_context == nullptr || m_frame == nullptr || m_packet == nullptr) return CODEC_ERR_MEMORY;
    AVCodecContext* c = m_context;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    c->sample_rate = m_settings.sampleRate;
    av_channel_layout_default(&c->ch_layout, m_settings.channels);
    c->time_base = AVRational{1, m_settings.sampleRate};
    if (!m_pcm) {
      const bool layer2Rate = m_settings.bitRate >= 32000 && m_settings.bitRate <= 384000;
      c->bit_rate = layer2Rate ? m_settings.bitRate : 384000;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) return CODEC_ERR_CODEC;
    // PCM goes out in 1/100 s packets (small enough for the program stream's
    // audio buffer); MPEG audio in the codec's frames.
    m_frameSamples = c->frame_size > 0 ? c->frame_size : m_settings.sampleRate / 100;
    m_blockBytes = size_t(m_settings.channels) * 2;
    m_pending.reserve(size_t(m_frameSamples) * m_blockBytes);
    return CODEC_OK;
  }

  int start(CodecStream* output) {
    if (output == nullptr) return CODEC_ERR_ARGUMENT;
    if (m_output != nullptr) return CODEC_ERR_STATE;
    m_output = output;
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (par == nullptr || avcodec_parameters_from_context(par, m_context) < 0) {
      avcodec_parameters_free(&par);
      return CODEC_ERR_MEMORY;
    }
    output->setParameters(par, m_context->time_base, 0);
    avcodec_parameters_free(&par);
    return CODEC_OK;
  }

  int put(const void* buffer, uint32_t bytes) {
    if (m_output == nullptr || m_finished || m_failed) return CODEC_ERR_STATE;
    if (buffer == nullptr && bytes != 0) return CODEC_ERR_ARGUMENT;
    if (bytes % m_blockBytes != 0) return CODEC_ERR_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(buffer);
    const size_t frameBytes = size_t(m_frameSamples) * m_blockBytes;
    while (bytes > 0) {
      const size_t take = std::min<size_t>(bytes, frameBytes - m_pending.size());
      m_pending.insert(m_pending.end(), p, p + take);
      p += take;
      bytes -= uint32_t(take);
      if (m_pending.size() == frameBytes) {
        const int sent = encodePending(m_frameSamples);
        if (sent != CODEC_OK) return sent;
      }
    }
    return CODEC_OK;
  }

  int finish(int abort) {
    if (m_finished) return CODEC_OK;
    m_finished = true;
    if (abort || m_output == nullptr || m_failed) return CODEC_OK;
    if (!m_pending.empty()) {
      int samples = int(m_pending.size() / m_blockBytes);
      // MPEG audio frames are whole: the last one is padded with silence.
      if (!m_pcm) {
        m_pending.resize(size_t(m_frameSamples) * m_blockBytes, 0);
        samples = m_frameSamples;
      }
      const int sent = encodePending(samples);
      if (sent != CODEC_OK) return sent;
    }
    if (avcodec_send_frame(m_context, nullptr) < 0) return CODEC_ERR_CODEC;
    return drain();
  }

 private:
  int encodePending(int samples) {
    m_frame->format = m_context->sample_fmt;
    m_frame->sample_rate = m_context->sample_rate;
    m_frame->nb_samples = samples;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0 ||
        av_frame_get_buffer(m_frame, 0) < 0)
      return CODEC_ERR_MEMORY;
    std::memcpy(m_frame->data[0], m_pending.data(), size_t(samples) * m_blockBytes);
    m_frame->pts = m_samples;
    m_samples += samples;
    m_pending.clear();
    const int sent = avcodec_send_frame(m_context, m_frame);
    av_frame_unref(m_frame);
    if (sent < 0) {
      m_failed = true;
      return CODEC_ERR_CODEC;
    }
    return drain();
  }

  int drain() {
    for (;;) {
      const int got = avcodec_receive_packet(m_context, m_packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return CODEC_OK;
      if (got < 0) return CODEC_ERR_CODEC;
      const bool put = m_output->putPacket(m_packet, m_context->time_base);
      av_packet_unref(m_packet);
      if (!put) {
        m_failed = true;
        return CODEC_ERR_IO;
      }
    }
  }

  bool m_pcm;
  CodecAudioSettings m_settings;
  CodecStream* m_output = nullptr;
  AVCodecContext* m_context = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  std::vector<uint8_t> m_pending;
  int m_frameSamples = 0;
  size_t m_blockBytes = 4;
  int64_t m_samples = 0;
  bool m_finished = false;
  bool m_failed = false;
};

namespace {

CodecAudioEncoder* create(bool pcm, CodecAllocatorLookup allocator, const CodecAudioSettings* audio,
                          int32_t sampleRate) {
  if (audio == nullptr) return nullptr;
  CodecAudioSettings settings = *audio;
  if (sampleRate > 0) settings.sampleRate = sampleRate;
  // The kind of encoder decides the audio type it checks against.
  if (pcm)
    settings.audioType = CODEC_AUDIO_PCM;
  else if (settings.audioType == CODEC_AUDIO_PCM || settings.audioType == 0)
    settings.audioType = CODEC_AUDIO_MPEG1_LAYER2;
  if (codecAudioCheck(&settings) != CODEC_OK) return nullptr;
  auto* encoder = makeHandle<CodecAudioEncoder>(allocator, pcm, settings);
  if (encoder != nullptr && encoder->open() != CODEC_OK) {
    freeHandle(encoder);
    return nullptr;
  }
  return encoder;
}

}  // namespace

extern "C" {

CodecAudioEncoder* codecPcmAudioCreate(CodecAllocatorLookup allocator, const CodecAudioSettings* audio, void*,
                                       int32_t, int32_t sampleRate) {
  return create(true, allocator, audio, sampleRate);
}

CodecAudioEncoder* codecMpegAudioCreate(CodecAllocatorLookup allocator, const CodecAudioSettings* audio,
                                        void*, int32_t, int32_t sampleRate) {
  return create(false, allocator, audio, sampleRate);
}

int codecAudioStart(CodecAudioEncoder* encoder, CodecStream* output) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : encoder->start(output);
}

int codecAudioPut(CodecAudioEncoder* encoder, const void* buffer, uint32_t bytes) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : encoder->put(buffer, bytes);
}

int codecAudioFinish(CodecAudioEncoder* encoder, int abort) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : encoder->finish(abort);
}

void codecAudioFree(CodecAudioEncoder* encoder) { freeHandle(encoder); }

}  // extern "C"
