// Audio encoders: linear PCM and MPEG Layer II. Samples come in as
// interleaved 16-bit little-endian frames of the settings' channel count.
#pragma once

#include "settings.h"

extern "C" {

struct CodecAudioEncoder;

CODEC_API CodecAudioEncoder* codecPcmAudioCreate(CodecAllocatorLookup allocator,
                                                 const CodecAudioSettings* audio, void* reserved,
                                                 int32_t instance, int32_t sampleRate);
CODEC_API CodecAudioEncoder* codecMpegAudioCreate(CodecAllocatorLookup allocator,
                                                  const CodecAudioSettings* audio, void* reserved,
                                                  int32_t instance, int32_t sampleRate);
CODEC_API int codecAudioStart(CodecAudioEncoder* encoder, CodecStream* output);
// `bytes` must be whole sample frames.
CODEC_API int codecAudioPut(CodecAudioEncoder* encoder, const void* buffer, uint32_t bytes);
// Encodes what is held (the last MPEG frame padded with silence) and drains.
CODEC_API int codecAudioFinish(CodecAudioEncoder* encoder, int abort);
CODEC_API void codecAudioFree(CodecAudioEncoder* encoder);

}  // extern "C"
