// Any bytes as an MPEG file: opening fails cleanly or gives a stream whose
// pictures and audio read without overrunning the caller's buffers.
//
// Corpus inputs named regress_* once broke the decoder:
//   regress_mp2_channels_change_mid_stream.mpg: a mono stream with one stereo
//   frame overran the sample buffer (audio frames were converted with the
//   first frame's layout).
//   regress_68x49_picture_past_buffer.m2v: pictures whose lines are not a
//   multiple of 16 bytes were written past the end of the caller's picture.
#include <codec/decoder.h>

#include <cstring>
#include <vector>

#include "fuzz_file.h"

namespace {
void* allocator(const char* name) {
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&std::malloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&std::free);
  return nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = codec_fuzz::inputPath(".mpg");
  if (!codec_fuzz::writeInput(path, data, size)) return 0;
  CodecDecoder* d = codecDecoderCreate(allocator, 0);
  if (d == nullptr) return 0;
  CodecStreamInfo info;
  if (codecDecoderOpen(d, path.c_str()) == 0 && codecDecoderGetInfo(d, &info) == 0) {
    if (info.hasVideo) {
      if (info.width <= 0 || info.height <= 0 || info.width > 8192 || info.height > 8192 ||
          info.frameCount <= 0)
        __builtin_trap();
      std::vector<uint8_t> picture(size_t(info.width) * size_t(info.height) * 2);
      CodecPictureDesc desc{info.width, info.height, CODEC_FOURCC_YUY2, info.width * 2, picture.data()};
      if (codecDecoderSetOutputPicture(d, &desc) == 0) {
        codecDecoderDecodeFrame(d, info.frameCount - 1);
        codecDecoderDecodeFrame(d, info.frameCount / 2);
        codecDecoderDecodeNext(d);
      }
    }
    if (info.hasAudio) {
      if (info.channels <= 0 || info.channels > 16) __builtin_trap();
      std::vector<int16_t> samples(size_t(info.channels) * 2000);
      if (codecDecoderGetAudio(d, samples.data(), 2000) > 2000) __builtin_trap();
      codecDecoderSeekAudio(d, 0, uint32_t(info.audioSampleCount / 2), 0, 0);
      if (codecDecoderGetAudio(d, samples.data(), 2000) > 2000) __builtin_trap();
    }
  }
  codecDecoderClose(d);
  codecDecoderFree(d);
  std::remove(path.c_str());
  return 0;
}
