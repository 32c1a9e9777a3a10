// MPEG-2 and H.264 video encoders over libavcodec.
extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "codec/video_encoder.h"
#include "internal.h"

namespace codec {

// The handle type below holds these, so they keep the handle's linkage.
enum class VideoKind { Mpeg2, H264 };

// What both encoders need, taken from their settings records.
struct VideoSetup {
  int width = 0;
  int height = 0;
  // Pictures per second as a fraction; its inverse is the time base, so 25/1 gives 1/25. A zero
  // numerator marks a refused rate.
  AVRational rate{0, 1};
  int chroma = 422;
  int64_t bitRate = 0;
  // 0 means no ceiling.
  int64_t maxBitRate = 0;
  int gop = 12;
  int bFrames = 0;
  bool interlaced = false;
  // H.264 only.
  int rateMode = 0;
  int quality = 23;
  int refFrames = 3;
  // An index into kSpeedPresets, where 3 is "faster".
  int speed = 3;
};

namespace {

// Ordered from fastest to slowest. createH264() admits speeds 0 to 9, so the table must keep ten
// entries.
const char* const kSpeedPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                     "medium",    "slow",      "slower",   "veryslow", "placebo"};

}  // namespace
}  // namespace codec

using namespace codec;

// Runs one encoding from start() through encode() for each picture to finish(). The codec itself
// is opened by the first encode(), which is why setOptions() still works after start(). Packets
// leave through drain(), which hands them to the output stream.
struct CodecVideoEncoder : Handle {
 public:
  CodecVideoEncoder(VideoKind kind, const VideoSetup& setup) : m_kind(kind), m_setup(setup) {}
  ~CodecVideoEncoder() override { release(); }

  int start(CodecStream* output) {
    if (output == nullptr) return CODEC_ERR_ARGUMENT;
    if (m_output != nullptr) return CODEC_ERR_STATE;
    m_output = output;
    // The stream learns the coding parameters now, so a multiplexer can write
    // its header before the first picture if audio comes first.
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (par == nullptr) return CODEC_ERR_MEMORY;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = m_kind == VideoKind::Mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_H264;
    par->width = m_setup.width;
    par->height = m_setup.height;
    // Must agree with the pixel format open() picks, since the multiplexer's header is built from
    // these parameters and not from the opened codec.
    par->format = m_setup.chroma == 422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
    par->bit_rate = m_setup.bitRate;
    // The stream makes its own copy, so par can be freed right after.
    output->setParameters(par, av_inv_q(m_setup.rate), bufferBits());
    avcodec_parameters_free(&par);
    return CODEC_OK;
  }

  int setOptions(uint32_t word1, uint32_t word2) {
    if (m_context != nullptr) return CODEC_ERR_STATE;  // too late: the first picture is out
    // word1 holds three flag bits. word2 is either 0, which leaves the DC precision alone, or 8 to
    // 11.
    if (word1 > 7 || (word2 != 0 && (word2 < 8 || word2 > 11))) return CODEC_ERR_ARGUMENT;
    m_word1 = word1;
    m_word2 = word2;
    return CODEC_OK;
  }

  int encode(const void* picture, int32_t lineBytes, int32_t width, int32_t height, uint32_t fourcc) {
    if (picture == nullptr || m_output == nullptr)
      return picture == nullptr ? CODEC_ERR_ARGUMENT : CODEC_ERR_STATE;
    if (m_failed || m_finished) return CODEC_ERR_STATE;
    // The source is packed 4:2:2 at two bytes per pixel, so a 720-pixel line needs at least 1440
    // bytes. Negative strides fail the same test.
    if (width != m_setup.width || height != m_setup.height || lineBytes < width * 2)
      return CODEC_ERR_ARGUMENT;
    AVPixelFormat source;
    if (fourcc == CODEC_FOURCC_UYVY)
      source = AV_PIX_FMT_UYVY422;
    else if (fourcc == CODEC_FOURCC_YUY2)
      source = AV_PIX_FMT_YUYV422;
    else
      return CODEC_ERR_ARGUMENT;
    if (m_context == nullptr) {
      const int opened = open();
      if (opened != CODEC_OK) {
        // A failed open is final: m_context may already be set by then, and without this flag the
        // next call would use a codec that never opened.
        m_failed = true;
        return opened;
      }
    }
    // The context is reused while nothing changes and rebuilt if the caller switches between UYVY
    // and YUY2. The size stays the same, so this only converts the packed layout to the planar
    // one, reducing chroma for 4:2:0.
    m_scaler = sws_getCachedContext(m_scaler, width, height, source, width, height, m_context->pix_fmt,
                                    SWS_POINT, nullptr, nullptr, nullptr);
    // The codec may still hold references to the previous picture, for example while reordering
    // for B pictures. Without this call the next conversion could overwrite it.
    if (m_scaler == nullptr || av_frame_make_writable(m_frame) < 0) return CODEC_ERR_MEMORY;
    const uint8_t* src[4] = {static_cast<const uint8_t*>(picture), nullptr, nullptr, nullptr};
    const int srcStride[4] = {lineBytes, 0, 0, 0};
    sws_scale(m_scaler, src, srcStride, 0, height, m_frame->data, m_frame->linesize);
    // The time base is one picture long, so the picture number is the timestamp: number 50 at 25
    // per second is 2 seconds in.
    m_frame->pts = m_frames;
    const int sent = avcodec_send_frame(m_context, m_frame);
    if (sent < 0) return CODEC_ERR_CODEC;
    ++m_frames;
    return drain();
  }

  // Sending a null frame tells the codec that no more pictures come, and drain() then collects the
  // delayed packets. An abort skips this and loses them. Repeated calls return CODEC_OK whatever
  // the first one returned.
  int finish(int abort) {
    if (m_finished) return CODEC_OK;
    m_finished = true;
    if (m_context == nullptr || abort) return CODEC_OK;
    if (avcodec_send_frame(m_context, nullptr) < 0) return CODEC_ERR_CODEC;
    return drain();
  }

  int64_t frames() const { return m_frames; }

  // The MPEG-2 video buffer of the profile and level the picture size falls in.
  int64_t bufferBits() const {
    if (m_kind != VideoKind::Mpeg2) return 0;
    // Heights of 480 and 576 fall below this limit; 720 and 1080 lie above it.
    const bool high = m_setup.height > 608;
    if (m_setup.chroma == 422) return high ? 47185920 : 9437184;
    // The sizes are whole multiples of 16384 bits, the unit in which MPEG-2 states its buffer
    // size: 1835008 is 112 of them.
    return high ? 9781248 : 1835008;
  }

 private:
  // Sets up the context, frame and packet for the first picture. An early return may leave some of
  // them allocated; release() frees those in the destructor.
  int open() {
    routeLibraryLog();
    // H.264 is looked up by name because the "preset" and "crf" options set below belong to
    // libx264. A library built without it gives CODEC_ERR_CODEC.
    const AVCodec* codec = m_kind == VideoKind::Mpeg2 ? avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO)
                                                      : avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return CODEC_ERR_CODEC;
    m_context = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_context == nullptr || m_frame == nullptr || m_packet == nullptr) return CODEC_ERR_MEMORY;
    AVCodecContext* c = m_context;
    c->width = m_setup.width;
    c->height = m_setup.height;
    c->time_base = av_inv_q(m_setup.rate);
    c->framerate = m_setup.rate;
    c->pix_fmt = m_setup.chroma == 422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
    c->gop_size = m_setup.gop;
    c->max_b_frames = m_setup.bFrames;
    c->thread_count = 0;  // as many as the machine has
    if (m_setup.interlaced) c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    if (m_kind == VideoKind::Mpeg2) {
      c->bit_rate = m_setup.bitRate;
      if (m_setup.maxBitRate > 0) {
        c->rc_max_rate = m_setup.maxBitRate;
        // The same figure start() passed to the stream, so the encoder's rate control and the
        // multiplexer work with one buffer size.
        c->rc_buffer_size = int(bufferBits());
      }
      if (m_setup.chroma == 422) c->profile = FF_PROFILE_MPEG2_422;
      if (m_word1 & CODEC_MPEG_OPT_CLOSED_GOP) {
        // Closed groups keep their fixed length: no extra I pictures at scene cuts.
        c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
        av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
      }
      if (m_word1 & CODEC_MPEG_OPT_INTRA_VLC) av_opt_set_int(c->priv_data, "intra_vlc", 1, 0);
      if (m_word1 & CODEC_MPEG_OPT_ALTERNATE_SCAN) av_opt_set_int(c->priv_data, "alternate_scan", 1, 0);
      // Maps 8 to 11 onto 0 to 3, so 10 gives 2.
      if (m_word2 != 0) c->intra_dc_precision = int(m_word2) - 8;
    } else {
      c->refs = m_setup.refFrames;
      av_opt_set(c->priv_data, "preset", kSpeedPresets[m_setup.speed], 0);
      // Quality mode leaves both the bit rate and the ceiling unset, so maxBitRate has no effect
      // in it.
      if (m_setup.rateMode == CODEC_H264_RATE_QUALITY) {
        av_opt_set_double(c->priv_data, "crf", m_setup.quality, 0);
      } else {
        c->bit_rate = m_setup.bitRate;
        if (m_setup.rateMode == CODEC_H264_RATE_CONSTRAINED && m_setup.maxBitRate > 0) {
          c->rc_max_rate = m_setup.maxBitRate;
          // The buffer holds one second at the ceiling: a maximum of 20000000 bits per second
          // gives 20000000 bits.
          c->rc_buffer_size = int(m_setup.maxBitRate);
        }
      }
    }
    // Every option above has to be set before this call, which reads them as it configures the
    // encoder.
    if (avcodec_open2(c, codec, nullptr) < 0) return CODEC_ERR_CODEC;
    m_frame->format = c->pix_fmt;
    m_frame->width = c->width;
    m_frame->height = c->height;
    if (av_frame_get_buffer(m_frame, 0) < 0) return CODEC_ERR_MEMORY;
    return CODEC_OK;
  }

  // One picture may yield no packet or several, so this loops until the codec has nothing ready.
  // EAGAIN means it wants more input and EOF that the flush is complete; both are normal ends.
  int drain() {
    for (;;) {
      const int got = avcodec_receive_packet(m_context, m_packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return CODEC_OK;
      if (got < 0) return CODEC_ERR_CODEC;
      // Packet timestamps are in the codec's time base, which travels along so the multiplexer can
      // convert them.
      const bool put = m_output->putPacket(m_packet, m_context->time_base);
      av_packet_unref(m_packet);
      if (!put) {
        // Blocks further encode() calls, since the output already lacks a packet.
        m_failed = true;
        return CODEC_ERR_IO;
      }
    }
  }

  // The free functions accept null, so this also works if nothing was opened or open() stopped
  // halfway.
  void release() {
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
  }

  VideoKind m_kind;
  VideoSetup m_setup;
  uint32_t m_word1 = 0;
  uint32_t m_word2 = 0;
  // Borrowed from the caller, so it must stay open as long as encode() or finish() may deliver
  // packets.
  CodecStream* m_output = nullptr;
  // Null until the first encode(), and tested as the sign that options can still change.
  AVCodecContext* m_context = nullptr;
  // One frame is refilled for each picture.
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_scaler = nullptr;
  int64_t m_frames = 0;
  bool m_failed = false;
  bool m_finished = false;
};

namespace {
using VideoEncoder = CodecVideoEncoder;

bool validSize(int width, int height) {
  // The width must be even because two neighbouring pixels share their chroma in the packed
  // source. Height parity depends on the chroma format, so the create functions check it.
  return width >= 16 && height >= 16 && width <= 4096 && height <= 4096 && width % 2 == 0;
}

VideoEncoder* createMpeg(CodecAllocatorLookup allocator, const CodecMpegVideoSettings* s) {
  if (s == nullptr || !validSize(s->width, s->height)) return nullptr;
  if (s->chromaFormat != 420 && s->chromaFormat != 422) return nullptr;
  // 4:2:0 halves the chroma rows, so the number of lines has to be even.
  if (s->chromaFormat == 420 && s->height % 2 != 0) return nullptr;
  VideoSetup setup;
  setup.width = s->width;
  setup.height = s->height;
  setup.rate = rateFromDouble(s->frameRate);
  setup.chroma = s->chromaFormat;
  setup.bitRate = s->bitRate;
  setup.maxBitRate = s->maxBitRate;
  setup.gop = s->gopLength;
  setup.bFrames = s->bFrames;
  setup.interlaced = s->interlaced != 0;
  // A frame rate rateFromDouble() refused arrives here with a numerator of 0.
  if (setup.rate.num <= 0 || setup.bitRate <= 0 || setup.gop < 1 || setup.bFrames < 0 || setup.bFrames > 4)
    return nullptr;
  auto* encoder = makeHandle<VideoEncoder>(allocator, VideoKind::Mpeg2, setup);
  if (encoder == nullptr) return nullptr;
  encoder->setOptions(s->optionWord1 & 7, s->optionWord2 <= 11 ? s->optionWord2 : 0);
  return encoder;
}

VideoEncoder* createH264(CodecAllocatorLookup allocator, const CodecH264Settings* s) {
  if (s == nullptr || !validSize(s->width, s->height)) return nullptr;
  const CodecH264StructureSettings& st = s->structure;
  if (st.chromaFormat != 420 && st.chromaFormat != 422) return nullptr;
  if (st.chromaFormat == 420 && s->height % 2 != 0) return nullptr;
  // The speed check also protects the table lookup in open(), which uses the value as an index
  // unchecked.
  if (st.speed < 0 || st.speed > 9 || st.idrInterval < 1 || st.bFrames < 0 || st.refFrames < 1)
    return nullptr;
  VideoSetup setup;
  setup.width = s->width;
  setup.height = s->height;
  setup.rate = rateFromDouble(s->frameRate);
  setup.chroma = st.chromaFormat;
  setup.bitRate = s->rate.bitRate;
  setup.maxBitRate = s->rate.maxBitRate;
  // The IDR interval takes the place of the MPEG-2 group length; both end up in gop_size.
  setup.gop = st.idrInterval;
  setup.bFrames = st.bFrames;
  setup.interlaced = st.interlaced != 0;
  setup.rateMode = s->rate.rateMode;
  setup.quality = s->rate.quality;
  setup.refFrames = st.refFrames;
  setup.speed = st.speed;
  // A bit rate of 0 is acceptable in quality mode, where open() does not use it.
  if (setup.rate.num <= 0 || (setup.rateMode != CODEC_H264_RATE_QUALITY && setup.bitRate <= 0))
    return nullptr;
  return makeHandle<VideoEncoder>(allocator, VideoKind::H264, setup);
}

}  // namespace

namespace {
CodecVideoEncoder* self(CodecVideoEncoder* e) { return e; }
CodecVideoEncoder* wrap(CodecVideoEncoder* e) { return e; }
}  // namespace

extern "C" {

CodecVideoEncoder* codecMpegVideoCreate(CodecAllocatorLookup allocator,
                                        const CodecMpegVideoSettings* settings, void*, int32_t, void*,
                                        void*) {
  return wrap(createMpeg(allocator, settings));
}

int codecMpegVideoStart(CodecVideoEncoder* encoder, CodecStream* output, void*) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : self(encoder)->start(output);
}

int codecMpegVideoSetOptions(CodecVideoEncoder* encoder, uint32_t word1, uint32_t word2, void*) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : self(encoder)->setOptions(word1, word2);
}

int codecMpegVideoEncode(CodecVideoEncoder* encoder, const void* picture, int32_t lineBytes, int32_t width,
                         int32_t height, uint32_t fourcc, void*) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT
                            : self(encoder)->encode(picture, lineBytes, width, height, fourcc);
}

int codecMpegVideoFinish(CodecVideoEncoder* encoder, int abort) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : self(encoder)->finish(abort);
}

void codecMpegVideoFree(CodecVideoEncoder* encoder) { freeHandle(self(encoder)); }

CodecVideoEncoder* codecH264Create(CodecAllocatorLookup allocator, const CodecH264Settings* settings, void*,
                                   int32_t, void*, void*) {
  return wrap(createH264(allocator, settings));
}

int codecH264Start(CodecVideoEncoder* encoder, CodecStream* output, void*, void*) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : self(encoder)->start(output);
}

int codecH264Encode(CodecVideoEncoder* encoder, const void* picture, int32_t lineBytes, int32_t width,
                    int32_t height, uint32_t fourcc, void*, void*) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT
                            : self(encoder)->encode(picture, lineBytes, width, height, fourcc);
}

int codecH264Finish(CodecVideoEncoder* encoder, int abort) {
  return encoder == nullptr ? CODEC_ERR_ARGUMENT : self(encoder)->finish(abort);
}

void codecH264Free(CodecVideoEncoder* encoder) { freeHandle(self(encoder)); }

// Counts pictures the codec has accepted, which can run ahead of the packets delivered until
// finish() drains the delayed ones.
int64_t codecVideoEncodedFrames(const CodecVideoEncoder* encoder) {
  return encoder == nullptr ? 0 : encoder->frames();
}

}  // extern "C"
