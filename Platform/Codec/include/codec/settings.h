// Encoder settings records. They hold no pointers and keep their layout, so
// they can be copied as blocks and kept by the callers' presets.
#pragma once

#include <cstdint>

#include "codec_base.h"

extern "C" {

// MPEG-2 video types.
enum CodecMpegVideoType : int32_t {
  CODEC_MPEG_VIDEO_MAIN = 1,  // main profile, 4:2:0
  CODEC_MPEG_VIDEO_422 = 2,   // 4:2:2 profile
};

// The first option word (flags).
enum CodecMpegOptionFlags : uint32_t {
  CODEC_MPEG_OPT_CLOSED_GOP = 0x1,      // every group of pictures decodes on its own
  CODEC_MPEG_OPT_INTRA_VLC = 0x2,       // the alternative table for intra coefficients
  CODEC_MPEG_OPT_ALTERNATE_SCAN = 0x4,  // the alternate coefficient scan
};
// The second option word: intra DC precision, 8 to 11 bits (0 leaves the
// encoder's choice).

struct CodecMpegVideoSettings {
  int32_t videoType;  // CodecMpegVideoType
  int32_t pal;        // 1 for the 25/50 Hz family
  double frameRate;   // frames per second
  int32_t width;
  int32_t height;
  int32_t chromaFormat;  // 420 or 422
  int32_t bitRate;       // bits per second
  int32_t maxBitRate;    // 0: not capped
  int32_t gopLength;     // pictures from one I picture to the next
  int32_t bFrames;       // B pictures between reference pictures
  int32_t interlaced;    // 1: field-aware coding
  uint32_t optionWord1;  // CodecMpegOptionFlags, passed to the encoder after it starts
  uint32_t optionWord2;  // intra DC precision
  int32_t reserved[4];
};
static_assert(sizeof(CodecMpegVideoSettings) == 72);

// Audio types.
enum CodecAudioType : int32_t {
  CODEC_AUDIO_MPEG1_LAYER2 = 1,
  CODEC_AUDIO_MPEG2_LAYER2 = 2,
  CODEC_AUDIO_PCM = 4,  // linear PCM, 16-bit
};

struct CodecAudioSettings {
  int32_t audioType;  // CodecAudioType
  int32_t channels;
  int32_t bits;
  int32_t sampleRate;
  int32_t bitRate;  // bits per second: MPEG audio, 32000 to 384000 (other values code at 384000)
  int32_t reserved[3];
};
static_assert(sizeof(CodecAudioSettings) == 32);

// Stream types.
enum CodecStreamType : int32_t {
  CODEC_STREAM_PROGRAM = 2,     // MPEG-2 program stream: video and audio multiplexed
  CODEC_STREAM_ELEMENTARY = 7,  // the video elementary stream alone
};

struct CodecMuxSettings {
  int32_t streamType;  // CodecStreamType
  int32_t muxRate;     // bits per second, 0: worked out from the streams
  int32_t packetSize;  // bytes per pack
  int32_t reserved[5];
};
static_assert(sizeof(CodecMuxSettings) == 32);

struct CodecMpegSettings {
  CodecMpegVideoSettings video;
  CodecAudioSettings audio;
  CodecMuxSettings mux;
};
static_assert(sizeof(CodecMpegSettings) == 136);

// H.264 video types: by picture size and rate family.
enum CodecH264VideoType : int32_t {
  CODEC_H264_SD = 4,        // 525 and 625 lines
  CODEC_H264_HD = 5,        // high definition up to 30 frames
  CODEC_H264_HD_HIGH = 11,  // 720-line at 50 to 60 frames
};

enum CodecH264RateMode : int32_t {
  CODEC_H264_RATE_AVERAGE = 0,      // average bit rate
  CODEC_H264_RATE_CONSTRAINED = 1,  // average, capped at the maximum
  CODEC_H264_RATE_QUALITY = 2,      // constant quality
};

// The two blocks the settings dialog edits.
struct CodecH264RateSettings {
  int32_t rateMode;  // CodecH264RateMode
  int32_t bitRate;
  int32_t maxBitRate;
  int32_t quality;  // 0 (best) to 51, for the quality mode
};
static_assert(sizeof(CodecH264RateSettings) == 16);

struct CodecH264StructureSettings {
  int32_t idrInterval;  // pictures from one IDR picture to the next
  int32_t bFrames;
  int32_t refFrames;
  int32_t speed;         // 0 (fastest) to 9 (slowest)
  int32_t chromaFormat;  // 420 or 422
  int32_t interlaced;
};
static_assert(sizeof(CodecH264StructureSettings) == 24);

struct CodecH264Settings {
  int32_t videoType;  // CodecH264VideoType
  int32_t pal;
  double frameRate;
  int32_t width;
  int32_t height;
  CodecH264RateSettings rate;
  CodecH264StructureSettings structure;
  int32_t reserved[6];
};
static_assert(sizeof(CodecH264Settings) == 88);

// Defaults. 0, or CODEC_ERR_ARGUMENT for a null record or an unknown type.
CODEC_API int codecMpegVideoDefaults(CodecMpegVideoSettings* video, int videoType, int pal);
CODEC_API int codecAudioDefaults(CodecAudioSettings* audio, int audioType);
CODEC_API int codecMuxDefaults(CodecMuxSettings* mux, int streamType);
CODEC_API int codecH264Defaults(CodecH264Settings* settings, int videoType, int pal);

// 0 when the audio encoders take the format (PCM: 16 bits, 1 to 8 channels;
// MPEG audio: 16 bits, 1 or 2 channels; both 48000 Hz).
CODEC_API int codecAudioCheck(const CodecAudioSettings* audio);

}  // extern "C"
