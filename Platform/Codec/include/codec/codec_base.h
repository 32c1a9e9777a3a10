// The codec layer's common pieces: the allocator look-up every create call
// takes, the picture FourCCs, and the buffered output streams that encoders
// and the multiplexer write to.
//
// Every call is C linkage. Results are 0 for success and a nonzero code for
// failure unless a call says otherwise; no exception leaves the layer. Paths
// are Windows path strings (mapped through the platform's drive table).
#pragma once

#include <cstdint>

#define CODEC_API __attribute__((visibility("default")))

extern "C" {

// Answers the allocation function for the name "malloc" and the release
// function for "free" (null for any other name). Handles are allocated
// through what it answers; a create call fails when either is missing.
typedef void* (*CodecAllocatorLookup)(const char* name);

constexpr uint32_t codecFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
// 8-bit 4:2:2 pictures, two bytes a pixel: Cb Y0 Cr Y1 and Y0 Cb Y1 Cr.
constexpr uint32_t CODEC_FOURCC_UYVY = codecFourCC('U', 'Y', 'V', 'Y');
constexpr uint32_t CODEC_FOURCC_YUY2 = codecFourCC('Y', 'U', 'Y', '2');

// Failure codes.
enum CodecResult : int {
  CODEC_OK = 0,
  CODEC_ERR_ARGUMENT = 1,   // a null handle, or a value outside what the call takes
  CODEC_ERR_STATE = 2,      // the call does not fit the object's state
  CODEC_ERR_IO = 3,         // a file could not be opened, read or written
  CODEC_ERR_FORMAT = 4,     // the file or stream is not one the layer reads
  CODEC_ERR_CODEC = 5,      // the encoder or decoder refused the data
  CODEC_ERR_MEMORY = 6,     // an allocation failed, or a stream is over its capacity
  CODEC_ERR_END = 7,        // the end of the stream was reached
  CODEC_ERR_CANCELLED = 8,  // a dialog was dismissed
};

// A byte or packet sink. File streams write through a buffer of their own to a
// file; memory streams hold encoded packets (up to a capacity) until the
// multiplexer they feed takes them.
struct CodecStream;

// Creates (or truncates) the file at `path`; null when it cannot be opened.
CODEC_API CodecStream* codecFileStreamOpen(const char* path, uint32_t bufferBytes);
CODEC_API CodecStream* codecMemoryStreamCreate(uint32_t capacityBytes);
// Bytes written so far (file streams) or held now (memory streams).
CODEC_API int64_t codecStreamBytes(const CodecStream* stream);
// Flushes, closes and frees the stream. 0, or CODEC_ERR_IO when buffered bytes
// could not be written.
CODEC_API int codecStreamClose(CodecStream* stream);

}  // extern "C"
