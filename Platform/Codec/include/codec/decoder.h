// The MPEG decoder: opens an MPEG-1/2 video elementary stream or a program
// stream (with or without audio), decodes pictures by index or in sequence
// into a caller's 8-bit 4:2:2 picture, and delivers the audio as
// interleaved 16-bit samples with sample-accurate seeking.
#pragma once

#include "codec_base.h"

extern "C" {

struct CodecDecoder;

struct CodecDecoderOptions {
  int32_t videoThreads;      // slice threads for the picture decoder (0: one)
  int32_t seekScanGops;      // groups of pictures a forward read may skip before it seeks instead
  int32_t exactSeek;         // 1: decoding by index lands on that picture, never a nearby one
  int32_t audioInterleaved;  // 1: audio as interleaved 16-bit frames (the only form)
};

struct CodecStreamInfo {
  int32_t hasVideo;
  int32_t width;
  int32_t height;
  int32_t rateNumerator;
  int32_t rateDenominator;
  int32_t reserved1;
  double frameRate;
  int64_t frameCount;
  uint32_t outputFourCC;
  int32_t hasAudio;
  int32_t channels;
  int32_t sampleRate;
  int32_t bitsPerSample;  // of the delivered samples: 16
  int32_t reserved2;
  int64_t audioSampleCount;  // sample frames
};

// Where decoded pictures go.
struct CodecPictureDesc {
  int32_t width;
  int32_t height;
  uint32_t fourcc;    // CODEC_FOURCC_UYVY or CODEC_FOURCC_YUY2
  int32_t lineBytes;  // at least width x 2
  void* buffer;       // lineBytes x height bytes
};

// How the pictures were found: counts since the file was opened.
struct CodecDecoderStats {
  int64_t decodeByIndex;  // codecDecoderDecodeFrame calls
  int64_t decodeNext;     // codecDecoderDecodeNext calls
  int64_t seeks;          // times the picture decoder was moved to a new start
  int64_t picturesDecoded;
};

CODEC_API CodecDecoder* codecDecoderCreate(CodecAllocatorLookup allocator, int32_t reserved);
CODEC_API int codecDecoderSetOptions(CodecDecoder* decoder, const CodecDecoderOptions* options);
// The FourCC pictures are delivered in (before open; default UYVY).
CODEC_API int codecDecoderSetOutputFourCC(CodecDecoder* decoder, uint32_t fourcc);
CODEC_API int codecDecoderOpen(CodecDecoder* decoder, const char* path);
CODEC_API int codecDecoderGetInfo(const CodecDecoder* decoder, CodecStreamInfo* info);
CODEC_API int codecDecoderSetOutputPicture(CodecDecoder* decoder, const CodecPictureDesc* desc);
// Picture `frame` (display order, from 0) into the output picture.
CODEC_API int codecDecoderDecodeFrame(CodecDecoder* decoder, int64_t frame);
// The picture after the last one delivered (the first after opening).
CODEC_API int codecDecoderDecodeNext(CodecDecoder* decoder);
// Up to `sampleFrames` frames into `buffer`; answers the frames delivered.
CODEC_API int32_t codecDecoderGetAudio(CodecDecoder* decoder, void* buffer, int32_t sampleFrames);
// Positions the audio at the sample frame (high:low).
CODEC_API int codecDecoderSeekAudio(CodecDecoder* decoder, int32_t reserved, uint32_t sampleLow,
                                    int32_t sampleHigh, int32_t reserved2);
CODEC_API int codecDecoderGetStats(const CodecDecoder* decoder, CodecDecoderStats* stats);
// The reason the last failing call failed, for logs.
CODEC_API const char* codecDecoderLastError(const CodecDecoder* decoder);
CODEC_API int codecDecoderClose(CodecDecoder* decoder);
CODEC_API void codecDecoderFree(CodecDecoder* decoder);

}  // extern "C"
