// The sound converter: integer PCM of 8 to 32 bits, big- or little-endian,
// mono or stereo, to the same kind at the same rate. Rate conversion is not
// offered.
#include <cstring>
#include <new>

#include "Movies.h"

struct QTSoundConverterObject {
  AudioStreamDescription in, out;
};

namespace {

constexpr uint32_t kTwos = 0x74776F73;  // big-endian signed
constexpr uint32_t kSowt = 0x736F7774;  // little-endian signed
constexpr uint32_t kRaw = 0x72617720;   // 8-bit offset binary

bool supported(const AudioStreamDescription& d) {
  const bool format = d.format == kTwos || d.format == kSowt || d.format == kRaw;
  const bool bits = d.sampleSize == 8 || d.sampleSize == 16 || d.sampleSize == 24 || d.sampleSize == 32;
  return format && bits && (d.numChannels == 1 || d.numChannels == 2);
}

// One sample as a signed 32-bit value, most significant bits first.
int32_t load(const uint8_t* p, const AudioStreamDescription& d) {
  const uint32_t bytes = d.sampleSize / 8;
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint8_t b = d.format == kSowt ? p[bytes - 1 - i] : p[i];
    v = v << 8 | b;
  }
  // Left-justifies the sample so that all sizes share one full scale: 16-bit 0x1234 becomes
  // 0x12340000. supported() admits only 8 to 32 bits, which keeps the shift between 0 and 24.
  v <<= 32 - d.sampleSize;
  // Offset binary has its zero at mid-scale; flipping the top bit turns an 8-bit 0x80 into 0 and
  // 0xFF into 0x7F000000.
  if (d.format == kRaw) v ^= 0x80000000u;
  return int32_t(v);
}

// The reverse of load: the sign bit is flipped while it is still at the top, then the low bits are
// cut off without rounding, so 0x7F000100 stored in 16 bits gives 0x7F00.
void store(uint8_t* p, int32_t value, const AudioStreamDescription& d) {
  const uint32_t bytes = d.sampleSize / 8;
  uint32_t v = uint32_t(value);
  if (d.format == kRaw) v ^= 0x80000000u;
  v >>= 32 - d.sampleSize;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint8_t b = uint8_t(v >> (8 * (bytes - 1 - i)));
    if (d.format == kSowt)
      p[bytes - 1 - i] = b;
    else
      p[i] = b;
  }
}

}  // namespace

extern "C" {

OSErr SoundConverterOpen(const AudioStreamDescription* input, const AudioStreamDescription* output,
                         SoundConverter* converter) {
  if (input == nullptr || output == nullptr || converter == nullptr) return paramErr;
  *converter = nullptr;
  // The caller's pointer is already null here, so a refused format leaves no stale converter
  // behind.
  if (!supported(*input) || !supported(*output) || input->sampleRate != output->sampleRate) return paramErr;
  *converter = new (std::nothrow) QTSoundConverterObject{*input, *output};
  return *converter == nullptr ? memFullErr : noErr;
}

OSErr SoundConverterConvertBuffer(SoundConverter c, const void* input, unsigned long frames, void* output,
                                  unsigned long* outputFrames, unsigned long* outputBytes) {
  // Zero frames may come with null buffers; the loop is then skipped and both reported counts are
  // 0.
  if (c == nullptr || (frames != 0 && (input == nullptr || output == nullptr))) return paramErr;
  // Two channels of 24 bits make 6 bytes a frame.
  const uint32_t inFrame = c->in.numChannels * c->in.sampleSize / 8;
  const uint32_t outFrame = c->out.numChannels * c->out.sampleSize / 8;
  const auto* src = static_cast<const uint8_t*>(input);
  auto* dst = static_cast<uint8_t*>(output);
  for (unsigned long f = 0; f < frames; ++f) {
    const uint8_t* s = src + f * inFrame;
    int32_t ch[2];
    ch[0] = load(s, c->in);
    ch[1] = c->in.numChannels == 2 ? load(s + c->in.sampleSize / 8, c->in) : ch[0];
    uint8_t* d = dst + f * outFrame;
    if (c->out.numChannels == 2) {
      store(d, ch[0], c->out);
      store(d + c->out.sampleSize / 8, ch[1], c->out);
    } else {
      // Summed in 64 bits because two full-scale samples overflow 32. Mono input put the same
      // value in both channels, so the average returns it unchanged.
      store(d, int32_t((int64_t(ch[0]) + ch[1]) / 2), c->out);
    }
  }
  if (outputFrames != nullptr) *outputFrames = frames;
  if (outputBytes != nullptr) *outputBytes = frames * outFrame;
  return noErr;
}

OSErr SoundConverterClose(SoundConverter converter) {
  delete converter;
  return noErr;
}

}  // extern "C"
