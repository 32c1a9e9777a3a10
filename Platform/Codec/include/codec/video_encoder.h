// Video encoders: MPEG-2 and H.264. An encoder is created from its settings,
// started on an output stream (a file stream for an elementary stream, a
// memory stream feeding a multiplexer), fed pictures, finished and freed.
// Pictures are 8-bit 4:2:2 (UYVY or YUY2) of the settings' size.
#pragma once

#include "settings.h"

extern "C" {

struct CodecVideoEncoder;

// MPEG-2. `reserved` arguments are 0 (pointers) and -1 (`instance`).
CODEC_API CodecVideoEncoder* codecMpegVideoCreate(CodecAllocatorLookup allocator,
                                                  const CodecMpegVideoSettings* settings, void* reserved,
                                                  int32_t instance, void* reserved2, void* reserved3);
CODEC_API int codecMpegVideoStart(CodecVideoEncoder* encoder, CodecStream* output, void* reserved);
// The settings' two option words; takes effect when the first picture is
// encoded, so it belongs between start and the first picture.
CODEC_API int codecMpegVideoSetOptions(CodecVideoEncoder* encoder, uint32_t word1, uint32_t word2,
                                       void* reserved);
CODEC_API int codecMpegVideoEncode(CodecVideoEncoder* encoder, const void* picture, int32_t lineBytes,
                                   int32_t width, int32_t height, uint32_t fourcc, void* reserved);
// Drains the encoder into its stream (`abort` nonzero: drops what is pending).
CODEC_API int codecMpegVideoFinish(CodecVideoEncoder* encoder, int abort);
CODEC_API void codecMpegVideoFree(CodecVideoEncoder* encoder);

// H.264, the same steps.
CODEC_API CodecVideoEncoder* codecH264Create(CodecAllocatorLookup allocator,
                                             const CodecH264Settings* settings, void* reserved,
                                             int32_t instance, void* reserved2, void* reserved3);
CODEC_API int codecH264Start(CodecVideoEncoder* encoder, CodecStream* output, void* reserved,
                             void* reserved2);
CODEC_API int codecH264Encode(CodecVideoEncoder* encoder, const void* picture, int32_t lineBytes,
                              int32_t width, int32_t height, uint32_t fourcc, void* reserved,
                              void* reserved2);
CODEC_API int codecH264Finish(CodecVideoEncoder* encoder, int abort);
CODEC_API void codecH264Free(CodecVideoEncoder* encoder);

// Pictures encoded so far.
CODEC_API int64_t codecVideoEncodedFrames(const CodecVideoEncoder* encoder);

}  // extern "C"
