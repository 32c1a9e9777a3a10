// The program-stream multiplexer: takes the packets its input memory streams
// receive from the encoders and writes them interleaved to a file stream.
#pragma once

#include "settings.h"

extern "C" {

struct CodecMux;

enum CodecMuxStreamKind : uint32_t {
  CODEC_MUX_VIDEO = 0x10000,
  CODEC_MUX_AUDIO = 0x20000,
};

// Describes one input stream; zero it and set the kind.
struct CodecMuxStreamDesc {
  uint32_t kind;  // CodecMuxStreamKind
  uint8_t reserved[76];
};
static_assert(sizeof(CodecMuxStreamDesc) == 80);

CODEC_API CodecMux* codecMuxCreate(CodecAllocatorLookup allocator, const CodecMuxSettings* settings);
CODEC_API int codecMuxStart(CodecMux* mux, void* reserved, CodecStream* output);
// `input` is a memory stream an encoder has been started on. Inputs are added
// before the first packet reaches any of them.
CODEC_API int codecMuxAddStream(CodecMux* mux, const CodecMuxStreamDesc* desc, CodecStream* input);
// Writes what the inputs still hold and the stream's end.
CODEC_API int codecMuxFinish(CodecMux* mux, int abort);
CODEC_API void codecMuxFree(CodecMux* mux);

}  // extern "C"
