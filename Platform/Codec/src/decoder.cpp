// The MPEG decoder over libavformat, libavcodec, libswscale and
// libswresample.
//
// Opening scans the file once without decoding: every video packet's byte
// position, size, picture type and place in display order (from the picture
// header's temporal reference within its group of pictures), and every audio
// packet's position and first sample. Decoding by index starts at the last I
// picture at or before the wanted picture in both decode and display order,
// and decodes forward until the wanted picture comes out; packets are tagged
// with their display index, so the decoder's reordering says which picture
// each output is. An H.264 stream (the H.264 encoder's files, read through
// the same decoder) takes its display order from one decoding pass at open,
// each packet a picture.
extern "C" {
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "internal.h"

using namespace codec;

namespace {

// Bounds on what a file may describe.
constexpr int64_t kMaxPictures = 50'000'000;
constexpr int kMaxDimension = 8192;

}  // namespace

// The handle type below holds these, so they keep the handle's linkage.
namespace codec {

struct VideoEntry {
  int64_t pos;
  int64_t ordinal;  // among all packets of the stream
  int32_t size;
  int32_t display;
  bool key;
};

struct AudioEntry {
  int64_t pos;
  int64_t ordinal;
  int32_t size;
  int32_t samples;
  int64_t start;
};

}  // namespace codec

namespace {

struct PictureHeader {
  bool found = false;
  bool groupStart = false;  // a group-of-pictures header came first
  int temporalReference = 0;
  int codingType = 0;  // 1 I, 2 P, 3 B
};

// The first picture header of an MPEG-1/2 video packet.
PictureHeader parsePictureHeader(const uint8_t* data, int size) {
  PictureHeader h;
  for (int i = 0; i + 5 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    if (code == 0xB8) {
      h.groupStart = true;
    } else if (code == 0x00) {
      h.found = true;
      h.temporalReference = (data[i + 4] << 2) | (data[i + 5] >> 6);
      h.codingType = (data[i + 5] >> 3) & 7;
      return h;
    }
    i += 3;
  }
  return h;
}

}  // namespace

struct CodecDecoder : Handle {
  ~CodecDecoder() override { close(); }

  int setOptions(const CodecDecoderOptions& options) {
    if (options.videoThreads < 0 || options.videoThreads > 64 || options.seekScanGops < 0)
      return fail(CODEC_ERR_ARGUMENT, "options out of range");
    m_options = options;
    return CODEC_OK;
  }

  int setOutputFourCC(uint32_t fourcc) {
    if (fourcc != CODEC_FOURCC_UYVY && fourcc != CODEC_FOURCC_YUY2)
      return fail(CODEC_ERR_ARGUMENT, "output FourCC not UYVY or YUY2");
    m_fourcc = fourcc;
    return CODEC_OK;
  }

  int open(const char* path) {
    if (m_video.format != nullptr || m_audio.format != nullptr) return fail(CODEC_ERR_STATE, "already open");
    const std::string host = hostPath(path);
    if (host.empty()) return fail(CODEC_ERR_ARGUMENT, "no path");
    m_path = host;
    routeLibraryLog();
    int result = openDemuxer(m_video, AVMEDIA_TYPE_VIDEO);
    if (result != CODEC_OK) {
      close();
      return result;
    }
    if (m_video.index < 0) {
      // No MPEG video: the audio alone is read through the same demuxer.
      std::swap(m_video, m_audio);
      m_audio.index = av_find_best_stream(m_audio.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (m_audio.index < 0) {
        close();
        return fail(CODEC_ERR_FORMAT, "neither MPEG video nor audio in the file");
      }
    } else {
      const int audio = av_find_best_stream(m_video.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (audio >= 0) {
        result = openDemuxer(m_audio, AVMEDIA_TYPE_AUDIO);
        if (result != CODEC_OK) {
          close();
          return result;
        }
      }
    }
    result = scan();
    if (result == CODEC_OK && hasVideo()) result = openVideoDecoder();
    if (result == CODEC_OK && hasAudioStream()) result = openAudioDecoder();
    if (result != CODEC_OK) {
      close();
      return result;
    }
    m_out = CodecPictureDesc{};
    m_stats = CodecDecoderStats{};
    return CODEC_OK;
  }

  int info(CodecStreamInfo& out) const {
    std::memset(&out, 0, sizeof out);
    if (m_video.format == nullptr && m_audio.format == nullptr) return CODEC_ERR_STATE;
    out.outputFourCC = m_fourcc;
    out.bitsPerSample = 16;
    if (hasVideo()) {
      const AVStream* st = m_video.format->streams[m_video.index];
      out.hasVideo = 1;
      out.width = st->codecpar->width;
      out.height = st->codecpar->height;
      out.rateNumerator = m_rate.num;
      out.rateDenominator = m_rate.den;
      out.frameRate = m_rate.den > 0 ? av_q2d(m_rate) : 0;
      out.frameCount = int64_t(m_entries.size());
    }
    if (hasAudio()) {
      out.hasAudio = 1;
      out.channels = m_outChannels;
      out.sampleRate = m_outRate;
      out.audioSampleCount = m_audioTotal;
    }
    return CODEC_OK;
  }

  int setOutputPicture(const CodecPictureDesc& desc) {
    if (!hasVideo()) return fail(CODEC_ERR_STATE, "no video");
    if (desc.fourcc != CODEC_FOURCC_UYVY && desc.fourcc != CODEC_FOURCC_YUY2)
      return fail(CODEC_ERR_ARGUMENT, "output FourCC not UYVY or YUY2");
    if (desc.width <= 0 || desc.height <= 0 || desc.lineBytes < desc.width * 2)
      return fail(CODEC_ERR_ARGUMENT, "picture description too small");
    m_out = desc;
    return CODEC_OK;
  }

  int decodeFrame(int64_t frame) {
    ++m_stats.decodeByIndex;
    if (!hasVideo()) return fail(CODEC_ERR_STATE, "no video");
    if (frame < 0 || frame >= int64_t(m_entries.size()))
      return fail(CODEC_ERR_ARGUMENT, "picture index outside the file");
    const int64_t start = startFor(frame);
    const bool forward = m_positioned && frame > m_lastOut && start <= m_nextDecode;
    if (!forward) {
      const int sought = seekVideo(start);
      if (sought != CODEC_OK) return sought;
    }
    return decodeTo(frame);
  }

  int decodeNext() {
    ++m_stats.decodeNext;
    if (!hasVideo()) return fail(CODEC_ERR_STATE, "no video");
    const int64_t frame = m_lastOut + 1;
    if (frame >= int64_t(m_entries.size())) return fail(CODEC_ERR_END, "past the last picture");
    if (!m_positioned) {
      const int sought = seekVideo(startFor(frame));
      if (sought != CODEC_OK) return sought;
    }
    return decodeTo(frame);
  }

  int32_t getAudio(void* buffer, int32_t frames) {
    if (!hasAudio() || buffer == nullptr || frames <= 0) return 0;
    const size_t block = size_t(m_outChannels) * 2;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    while (delivered < frames) {
      const size_t held = (m_pcm.size() - m_pcmOffset) / block;
      if (held > 0) {
        const size_t take = std::min<size_t>(held, size_t(frames - delivered));
        std::memcpy(out + size_t(delivered) * block, m_pcm.data() + m_pcmOffset, take * block);
        m_pcmOffset += take * block;
        delivered += int32_t(take);
        continue;
      }
      if (!decodeAudio()) break;
    }
    return delivered;
  }

  int seekAudio(int64_t sample) {
    if (!hasAudio()) return fail(CODEC_ERR_STATE, "no audio");
    if (sample < 0) return fail(CODEC_ERR_ARGUMENT, "negative sample");
    m_pcm.clear();
    m_pcmOffset = 0;
    avcodec_flush_buffers(m_audio.decoder);
    m_audio.eofSent = false;
    if (m_audioEntries.empty() || sample >= m_audioTotal) {
      m_audioDone = true;  // at the end: reads deliver nothing
      return CODEC_OK;
    }
    m_audioDone = false;
    auto it = std::upper_bound(m_audioEntries.begin(), m_audioEntries.end(), sample,
                               [](int64_t s, const AudioEntry& e) { return s < e.start; });
    const size_t packet = size_t(it - m_audioEntries.begin()) - 1;
    const AudioEntry& e = m_audioEntries[packet];
    if (!position(m_audio, e.pos, e.size, e.ordinal))
      return fail(CODEC_ERR_IO, "audio packet not found again");
    // Decode from the packet's start and drop what lies before the sample.
    int64_t skip = sample - e.start;
    const size_t block = size_t(m_outChannels) * 2;
    while (skip > 0) {
      const size_t held = (m_pcm.size() - m_pcmOffset) / block;
      if (held == 0) {
        if (!decodeAudio()) break;
        continue;
      }
      const size_t drop = std::min<size_t>(held, size_t(skip));
      m_pcmOffset += drop * block;
      skip -= int64_t(drop);
    }
    return CODEC_OK;
  }

  int stats(CodecDecoderStats& out) const {
    out = m_stats;
    return CODEC_OK;
  }

  const char* lastError() const { return m_error.c_str(); }

  int close() {
    const bool wasOpen = m_video.format != nullptr || m_audio.format != nullptr;
    m_h264 = false;
    closeDemuxer(m_video);
    closeDemuxer(m_audio);
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    swr_free(&m_resampler);
    av_channel_layout_uninit(&m_resamplerLayout);
    m_resamplerFormat = -1;
    m_resamplerRate = 0;
    m_outChannels = m_outRate = 0;
    av_frame_free(&m_frame);
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_displayToDecode.clear();
    m_displayToDecode.shrink_to_fit();
    m_audioEntries.clear();
    m_audioEntries.shrink_to_fit();
    m_pcm.clear();
    m_pcmOffset = 0;
    m_audioTotal = 0;
    m_positioned = false;
    m_lastOut = -1;
    m_nextDecode = 0;
    return wasOpen ? CODEC_OK : CODEC_ERR_STATE;
  }

 private:
  // One demuxer and the decoder of the stream it is read for.
  struct Demuxer {
    AVFormatContext* format = nullptr;
    int index = -1;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    bool held = false;  // `packet` was read and is still to be sent
    bool eofSent = false;
  };

  bool hasVideo() const { return m_video.format != nullptr && m_video.index >= 0 && !m_entries.empty(); }
  bool hasAudio() const {
    return m_audio.format != nullptr && m_audio.index >= 0 && m_audio.decoder != nullptr;
  }

  int fail(int code, const char* why) {
    m_error = why;
    return code;
  }

  int openDemuxer(Demuxer& d, AVMediaType kind) {
    d.packet = av_packet_alloc();
    if (d.packet == nullptr) return fail(CODEC_ERR_MEMORY, "out of memory");
    if (avformat_open_input(&d.format, m_path.c_str(), nullptr, nullptr) < 0) {
      d.format = nullptr;
      return fail(CODEC_ERR_IO, "the file could not be opened or is not a media file");
    }
    if (avformat_find_stream_info(d.format, nullptr) < 0) return fail(CODEC_ERR_FORMAT, "no streams found");
    d.index = -1;
    if (kind == AVMEDIA_TYPE_VIDEO) {
      for (unsigned i = 0; i < d.format->nb_streams; ++i) {
        const AVCodecParameters* par = d.format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO &&
            (par->codec_id == AV_CODEC_ID_MPEG2VIDEO || par->codec_id == AV_CODEC_ID_MPEG1VIDEO ||
             par->codec_id == AV_CODEC_ID_H264)) {
          d.index = int(i);
          m_h264 = par->codec_id == AV_CODEC_ID_H264;
          break;
        }
      }
    } else {
      d.index = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
    return CODEC_OK;
  }

  void closeDemuxer(Demuxer& d) {
    avcodec_free_context(&d.decoder);
    av_packet_free(&d.packet);
    if (d.format != nullptr) avformat_close_input(&d.format);
    d = Demuxer{};
  }

  int scan() {
    // One demuxer reads everything once, noting video and audio packets.
    // Audio packets are decoded on the way, so their sample counts are exact.
    Demuxer& reader = m_video.format != nullptr ? m_video : m_audio;
    AVFormatContext* format = reader.format;
    const int videoIndex = m_video.format != nullptr ? m_video.index : -1;
    const int audioIndex = hasAudioStream() ? m_audio.index : -1;
    std::vector<PictureHeader> headers;
    AVPacket* packet = reader.packet;
    AVCodecContext* counter = audioIndex >= 0 ? openCounter(format->streams[audioIndex]) : nullptr;
    AVFrame* counted = counter != nullptr ? av_frame_alloc() : nullptr;
    int64_t audioStart = 0, videoOrdinal = 0, audioOrdinal = 0;
    int result = CODEC_OK;
    for (;;) {
      // A read error (a damaged tail) ends the scan; what was read stays usable.
      if (av_read_frame(format, packet) < 0) break;
      if (packet->stream_index == videoIndex && videoIndex >= 0) {
        if (int64_t(m_entries.size()) >= kMaxPictures) {
          result = fail(CODEC_ERR_FORMAT, "more pictures than the decoder takes");
          av_packet_unref(packet);
          break;
        }
        const PictureHeader h = pictureHeader(packet);
        if (h.found) {
          m_entries.push_back({packet->pos, videoOrdinal, packet->size, 0, h.codingType == 1});
          headers.push_back(h);
        }
        ++videoOrdinal;
      } else if (packet->stream_index == audioIndex && audioIndex >= 0) {
        int64_t samples = 0;
        if (counter != nullptr && counted != nullptr && avcodec_send_packet(counter, packet) >= 0) {
          while (avcodec_receive_frame(counter, counted) == 0) {
            samples += counted->nb_samples;
            av_frame_unref(counted);
          }
        }
        if (samples > 0) {
          m_audioEntries.push_back({packet->pos, audioOrdinal, packet->size, int32_t(samples), audioStart});
          audioStart += samples;
        }
        ++audioOrdinal;
      }
      av_packet_unref(packet);
    }
    av_frame_free(&counted);
    avcodec_free_context(&counter);
    if (result != CODEC_OK) return result;
    m_audioTotal = audioStart;
    if (videoIndex >= 0) {
      const AVStream* st = format->streams[videoIndex];
      const int w = st->codecpar->width, h = st->codecpar->height;
      if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension || w % 2 != 0)
        return fail(CODEC_ERR_FORMAT, "picture size not supported");
      m_rate = av_guess_frame_rate(format, const_cast<AVStream*>(st), nullptr);
      if (m_entries.empty()) return fail(CODEC_ERR_FORMAT, "no pictures in the video stream");
      if (m_h264)
        orderByDecoding(format, videoIndex);
      else
        orderPictures(headers);
    }
    return CODEC_OK;
  }

  static AVCodecContext* openCounter(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* c = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (c == nullptr) return nullptr;
    if (avcodec_parameters_to_context(c, st->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0)
      avcodec_free_context(&c);
    return c;
  }

  bool hasAudioStream() const { return m_audio.format != nullptr && m_audio.index >= 0; }

  // A packet's picture: from the MPEG picture header, or for H.264 every
  // packet (one access unit each), an I picture where the demuxer marks a
  // key frame.
  PictureHeader pictureHeader(const AVPacket* packet) const {
    if (!m_h264) return parsePictureHeader(packet->data, packet->size);
    PictureHeader h;
    h.found = packet->size > 0;
    h.groupStart = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    h.codingType = h.groupStart ? 1 : 2;
    return h;
  }

  // Display order of an H.264 stream: every picture is decoded once, tagged
  // with its decode index, and the order the decoder gives them out is the
  // display order. Decode order when that does not account for every
  // picture exactly once.
  void orderByDecoding(AVFormatContext* format, int videoIndex) {
    const size_t n = m_entries.size();
    m_displayToDecode.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      m_displayToDecode[i] = int32_t(i);
      m_entries[i].display = int32_t(i);
    }
    AVCodecContext* c = openCounter(format->streams[videoIndex]);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<int64_t> shown;
    bool ok = c != nullptr && frame != nullptr && packet != nullptr &&
              av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
    auto drain = [&] {
      while (avcodec_receive_frame(c, frame) == 0) {
        shown.push_back(frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp);
        av_frame_unref(frame);
      }
    };
    int64_t sent = 0;
    while (ok && av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == videoIndex && pictureHeader(packet).found) {
        packet->pts = sent++;
        packet->dts = AV_NOPTS_VALUE;
        while (avcodec_send_packet(c, packet) == AVERROR(EAGAIN)) drain();
        drain();
      }
      av_packet_unref(packet);
    }
    if (ok) {
      avcodec_send_packet(c, nullptr);
      drain();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    if (!ok || shown.size() != n) return;
    std::vector<bool> seen(n, false);
    for (int64_t d : shown) {
      if (d < 0 || d >= int64_t(n) || seen[size_t(d)]) return;
      seen[size_t(d)] = true;
    }
    for (size_t r = 0; r < n; ++r) {
      m_displayToDecode[r] = int32_t(shown[r]);
      m_entries[size_t(shown[r])].display = int32_t(r);
    }
  }

  // Display order from the temporal references: each group's pictures follow
  // the previous group's, in the order of their references. Pictures missing
  // from a group (a cut-off file) leave no gap. Decode order when two pictures
  // claim one place.
  void orderPictures(const std::vector<PictureHeader>& headers) {
    const size_t n = m_entries.size();
    std::vector<std::pair<int64_t, int32_t>> keys(n);  // (place, decode index)
    int64_t groupBase = 0, groupSpan = 0;
    for (size_t i = 0; i < n; ++i) {
      if (headers[i].groupStart && i > 0) {
        groupBase += groupSpan;
        groupSpan = 0;
      }
      keys[i] = {groupBase + headers[i].temporalReference, int32_t(i)};
      groupSpan = std::max<int64_t>(groupSpan, headers[i].temporalReference + 1);
    }
    std::sort(keys.begin(), keys.end());
    bool clean = true;
    for (size_t r = 1; r < n && clean; ++r) clean = keys[r].first != keys[r - 1].first;
    m_displayToDecode.assign(n, 0);
    for (size_t r = 0; r < n; ++r) {
      const int32_t decodeIndex = clean ? keys[r].second : int32_t(r);
      m_displayToDecode[r] = decodeIndex;
      m_entries[size_t(decodeIndex)].display = int32_t(r);
    }
  }

  int openVideoDecoder() {
    const AVStream* st = m_video.format->streams[m_video.index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return fail(CODEC_ERR_CODEC, "no decoder for the video");
    m_video.decoder = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    if (m_video.decoder == nullptr || m_frame == nullptr) return fail(CODEC_ERR_MEMORY, "out of memory");
    if (avcodec_parameters_to_context(m_video.decoder, st->codecpar) < 0)
      return fail(CODEC_ERR_CODEC, "bad video parameters");
    m_video.decoder->thread_count = std::max(1, m_options.videoThreads);
    m_video.decoder->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(m_video.decoder, codec, nullptr) < 0)
      return fail(CODEC_ERR_CODEC, "the video decoder did not open");
    m_positioned = false;
    m_lastOut = -1;
    return CODEC_OK;
  }

  int openAudioDecoder() {
    const AVStream* st = m_audio.format->streams[m_audio.index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return fail(CODEC_ERR_CODEC, "no decoder for the audio");
    m_audio.decoder = avcodec_alloc_context3(codec);
    if (m_audio.decoder == nullptr) return fail(CODEC_ERR_MEMORY, "out of memory");
    if (avcodec_parameters_to_context(m_audio.decoder, st->codecpar) < 0 ||
        avcodec_open2(m_audio.decoder, codec, nullptr) < 0) {
      avcodec_free_context(&m_audio.decoder);
      return fail(CODEC_ERR_CODEC, "the audio decoder did not open");
    }
    const int channels = m_audio.decoder->ch_layout.nb_channels;
    if (channels < 1 || channels > 16 || m_audio.decoder->sample_rate <= 0) {
      avcodec_free_context(&m_audio.decoder);
      return fail(CODEC_ERR_FORMAT, "audio layout not supported");
    }
    // Every frame is delivered in the layout the stream starts with.
    m_outChannels = channels;
    m_outRate = m_audio.decoder->sample_rate;
    m_audioDone = m_audioEntries.empty();
    // Read from the start.
    if (!m_audioEntries.empty() &&
        !position(m_audio, m_audioEntries[0].pos, m_audioEntries[0].size, m_audioEntries[0].ordinal))
      return fail(CODEC_ERR_IO, "audio not found again");
    return CODEC_OK;
  }

  // Reads the next packet of the demuxer's stream (the held one first).
  bool nextPacket(Demuxer& d) {
    if (d.held) {
      d.held = false;
      return true;
    }
    for (;;) {
      av_packet_unref(d.packet);
      if (av_read_frame(d.format, d.packet) < 0) return false;
      if (d.packet->stream_index == d.index) return true;
    }
  }

  // Positions a demuxer so that its next packet is the one noted at `pos`
  // with `size` (the `ordinal`-th of its stream): a byte seek when the packet
  // is met again there, else a read from the start counting packets.
  bool position(Demuxer& d, int64_t pos, int32_t size, int64_t ordinal) {
    d.held = false;
    if (ordinal > 0 && pos > 0 && av_seek_frame(d.format, -1, pos, AVSEEK_FLAG_BYTE) >= 0) {
      for (int guard = 0; guard < 4096 && nextPacket(d); ++guard) {
        if (d.packet->pos == pos && d.packet->size == size) {
          d.held = true;
          return true;
        }
        if (d.packet->pos > pos) break;
      }
    }
    if (av_seek_frame(d.format, -1, 0, AVSEEK_FLAG_BYTE) < 0) return false;
    // Counting from the start sees the packets exactly as the scan did.
    int64_t seen = 0;
    while (nextPacket(d)) {
      if (seen == ordinal) {
        d.held = true;
        return d.packet->size == size;
      }
      ++seen;
    }
    return false;
  }

  // The decode index where decoding for display picture `frame` starts.
  int64_t startFor(int64_t frame) const {
    for (int64_t i = m_displayToDecode[size_t(frame)]; i >= 0; --i) {
      const VideoEntry& e = m_entries[size_t(i)];
      if (e.key && e.display <= frame) return i;
    }
    return 0;
  }

  int seekVideo(int64_t start) {
    ++m_stats.seeks;
    m_positioned = false;
    avcodec_flush_buffers(m_video.decoder);
    m_video.eofSent = false;
    const VideoEntry& e = m_entries[size_t(start)];
    if (!position(m_video, e.pos, e.size, e.ordinal)) return fail(CODEC_ERR_IO, "picture not found again");
    m_nextDecode = start;
    m_lastOut = m_entries[size_t(start)].display - 1;
    m_positioned = true;
    return CODEC_OK;
  }

  int decodeTo(int64_t frame) {
    const int64_t guard = int64_t(m_entries.size()) * 2 + 64;
    for (int64_t step = 0; step < guard; ++step) {
      const int got = avcodec_receive_frame(m_video.decoder, m_frame);
      if (got == 0) {
        ++m_stats.picturesDecoded;
        const int64_t shown = m_frame->pts != AV_NOPTS_VALUE ? m_frame->pts : m_frame->best_effort_timestamp;
        if (shown == frame) {
          const int converted = convert();
          av_frame_unref(m_frame);
          m_lastOut = frame;
          return converted;
        }
        av_frame_unref(m_frame);
        if (shown > frame) {
          m_positioned = false;
          return fail(CODEC_ERR_CODEC, "the picture could not be decoded");
        }
        continue;
      }
      if (got == AVERROR_EOF) {
        m_positioned = false;
        return fail(CODEC_ERR_END, "the picture was not in the stream");
      }
      if (got != AVERROR(EAGAIN)) {
        m_positioned = false;
        return fail(CODEC_ERR_CODEC, "decoding failed");
      }
      if (m_video.eofSent) {
        m_positioned = false;
        return fail(CODEC_ERR_END, "the picture was not in the stream");
      }
      bool have = nextPacket(m_video);
      while (have && !pictureHeader(m_video.packet).found) have = nextPacket(m_video);
      if (!have) {
        avcodec_send_packet(m_video.decoder, nullptr);
        m_video.eofSent = true;
        continue;
      }
      m_video.packet->pts =
          m_nextDecode < int64_t(m_entries.size()) ? m_entries[size_t(m_nextDecode)].display : AV_NOPTS_VALUE;
      m_video.packet->dts = AV_NOPTS_VALUE;
      ++m_nextDecode;
      const int sent = avcodec_send_packet(m_video.decoder, m_video.packet);
      av_packet_unref(m_video.packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA) {
        m_positioned = false;
        return fail(CODEC_ERR_CODEC, "decoding failed");
      }
    }
    m_positioned = false;
    return fail(CODEC_ERR_CODEC, "the picture could not be decoded");
  }

  int convert() {
    if (m_out.buffer == nullptr) return fail(CODEC_ERR_STATE, "no output picture");
    if (m_frame->width != m_out.width || m_frame->height != m_out.height)
      return fail(CODEC_ERR_FORMAT, "the picture size changed in the stream");
    const AVPixelFormat target = m_out.fourcc == CODEC_FOURCC_YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422;
    m_scaler = sws_getCachedContext(m_scaler, m_frame->width, m_frame->height, AVPixelFormat(m_frame->format),
                                    m_out.width, m_out.height, target, SWS_POINT, nullptr, nullptr, nullptr);
    if (m_scaler == nullptr) return fail(CODEC_ERR_FORMAT, "picture format not supported");
    // The scaler may write past the end of a line at some widths: it writes
    // into a padded buffer and the lines are copied out.
    const size_t bytes = size_t(m_out.width) * 2;
    const size_t stride = (bytes + 63) & ~size_t(63);
    m_converted.resize(stride * (size_t(m_out.height) + 1) + 64);
    uint8_t* dst[4] = {m_converted.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(stride), 0, 0, 0};
    sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, m_frame->height, dst, dstStride);
    auto* out = static_cast<uint8_t*>(m_out.buffer);
    for (int y = 0; y < m_out.height; ++y)
      std::memcpy(out + size_t(y) * size_t(m_out.lineBytes), m_converted.data() + size_t(y) * stride, bytes);
    return CODEC_OK;
  }

  // Decodes the next audio packet into the sample buffer; false at the end.
  bool decodeAudio() {
    if (m_audioDone) return false;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return false;
    bool produced = false;
    for (int guard = 0; guard < 1024 && !produced; ++guard) {
      const int got = avcodec_receive_frame(m_audio.decoder, frame);
      if (got == 0) {
        produced = appendSamples(frame);
        av_frame_unref(frame);
        if (!produced) break;
        continue;
      }
      if (got != AVERROR(EAGAIN) || m_audio.eofSent) break;
      if (!nextPacket(m_audio)) {
        avcodec_send_packet(m_audio.decoder, nullptr);
        m_audio.eofSent = true;
        continue;
      }
      avcodec_send_packet(m_audio.decoder, m_audio.packet);
      av_packet_unref(m_audio.packet);
    }
    av_frame_free(&frame);
    if (!produced) m_audioDone = true;
    return produced;
  }

  bool appendSamples(AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels < 1 || channels > 16 || frame->sample_rate <= 0 || frame->nb_samples <= 0) return false;
    // A damaged stream may change its layout from frame to frame: each frame
    // is converted from its own layout to the stream's.
    if (m_resampler == nullptr || av_channel_layout_compare(&m_resamplerLayout, &frame->ch_layout) != 0 ||
        m_resamplerFormat != frame->format || m_resamplerRate != frame->sample_rate) {
      swr_free(&m_resampler);
      AVChannelLayout out;
      av_channel_layout_default(&out, m_outChannels);
      const bool made =
          swr_alloc_set_opts2(&m_resampler, &out, AV_SAMPLE_FMT_S16, m_outRate, &frame->ch_layout,
                              AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) >= 0 &&
          swr_init(m_resampler) >= 0;
      av_channel_layout_uninit(&out);
      if (!made || av_channel_layout_copy(&m_resamplerLayout, &frame->ch_layout) < 0) {
        swr_free(&m_resampler);
        return false;
      }
      m_resamplerFormat = frame->format;
      m_resamplerRate = frame->sample_rate;
    }
    const size_t block = size_t(m_outChannels) * 2;
    if (m_pcmOffset > 0) {
      m_pcm.erase(m_pcm.begin(), m_pcm.begin() + std::ptrdiff_t(m_pcmOffset));
      m_pcmOffset = 0;
    }
    const int room = swr_get_out_samples(m_resampler, frame->nb_samples);
    if (room <= 0) return false;
    const size_t before = m_pcm.size();
    m_pcm.resize(before + size_t(room) * block);
    uint8_t* out[1] = {m_pcm.data() + before};
    const int made = swr_convert(m_resampler, out, room, const_cast<const uint8_t**>(frame->extended_data),
                                 frame->nb_samples);
    if (made < 0) {
      m_pcm.resize(before);
      return false;
    }
    m_pcm.resize(before + size_t(made) * block);
    return true;
  }

  CodecDecoderOptions m_options{1, 2, 1, 1};
  uint32_t m_fourcc = CODEC_FOURCC_UYVY;
  bool m_h264 = false;  // the video stream is H.264
  std::string m_path;
  std::string m_error;
  Demuxer m_video;
  Demuxer m_audio;
  AVFrame* m_frame = nullptr;
  SwsContext* m_scaler = nullptr;
  std::vector<uint8_t> m_converted;
  SwrContext* m_resampler = nullptr;
  AVChannelLayout m_resamplerLayout{};  // what the resampler takes
  int m_resamplerFormat = -1;
  int m_resamplerRate = 0;
  int m_outChannels = 0;  // what it delivers
  int m_outRate = 0;
  AVRational m_rate{0, 1};
  std::vector<VideoEntry> m_entries;  // decode order
  std::vector<int32_t> m_displayToDecode;
  std::vector<AudioEntry> m_audioEntries;
  int64_t m_audioTotal = 0;
  std::vector<uint8_t> m_pcm;  // decoded audio not yet delivered, from m_pcmOffset
  size_t m_pcmOffset = 0;
  bool m_audioDone = true;
  CodecPictureDesc m_out{};
  bool m_positioned = false;
  int64_t m_lastOut = -1;    // display index of the last picture delivered
  int64_t m_nextDecode = 0;  // decode index of the next packet sent
  CodecDecoderStats m_stats{};
};

extern "C" {

CodecDecoder* codecDecoderCreate(CodecAllocatorLookup allocator, int32_t) {
  return makeHandle<CodecDecoder>(allocator);
}

int codecDecoderSetOptions(CodecDecoder* decoder, const CodecDecoderOptions* options) {
  return decoder == nullptr || options == nullptr ? CODEC_ERR_ARGUMENT : decoder->setOptions(*options);
}

int codecDecoderSetOutputFourCC(CodecDecoder* decoder, uint32_t fourcc) {
  return decoder == nullptr ? CODEC_ERR_ARGUMENT : decoder->setOutputFourCC(fourcc);
}

int codecDecoderOpen(CodecDecoder* decoder, const char* path) {
  return decoder == nullptr ? CODEC_ERR_ARGUMENT : decoder->open(path);
}

int codecDecoderGetInfo(const CodecDecoder* decoder, CodecStreamInfo* info) {
  return decoder == nullptr || info == nullptr ? CODEC_ERR_ARGUMENT : decoder->info(*info);
}

int codecDecoderSetOutputPicture(CodecDecoder* decoder, const CodecPictureDesc* desc) {
  return decoder == nullptr || desc == nullptr ? CODEC_ERR_ARGUMENT : decoder->setOutputPicture(*desc);
}

int codecDecoderDecodeFrame(CodecDecoder* decoder, int64_t frame) {
  return decoder == nullptr ? CODEC_ERR_ARGUMENT : decoder->decodeFrame(frame);
}

int codecDecoderDecodeNext(CodecDecoder* decoder) {
  return decoder == nullptr ? CODEC_ERR_ARGUMENT : decoder->decodeNext();
}

int32_t codecDecoderGetAudio(CodecDecoder* decoder, void* buffer, int32_t sampleFrames) {
  return decoder == nullptr ? 0 : decoder->getAudio(buffer, sampleFrames);
}

int codecDecoderSeekAudio(CodecDecoder* decoder, int32_t, uint32_t sampleLow, int32_t sampleHigh, int32_t) {
  if (decoder == nullptr) return CODEC_ERR_ARGUMENT;
  return decoder->seekAudio(int64_t((uint64_t(uint32_t(sampleHigh)) << 32) | sampleLow));
}

int codecDecoderGetStats(const CodecDecoder* decoder, CodecDecoderStats* stats) {
  return decoder == nullptr || stats == nullptr ? CODEC_ERR_ARGUMENT : decoder->stats(*stats);
}

const char* codecDecoderLastError(const CodecDecoder* decoder) {
  return decoder == nullptr ? "no decoder" : decoder->lastError();
}

int codecDecoderClose(CodecDecoder* decoder) {
  return decoder == nullptr ? CODEC_ERR_ARGUMENT : decoder->close();
}

void codecDecoderFree(CodecDecoder* decoder) { freeHandle(decoder); }

}  // extern "C"
