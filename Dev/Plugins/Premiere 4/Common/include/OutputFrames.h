// Helpers of the SDI output engine that touch no card: buffer counts, audio
// channel masks and sample conversion, and the frames that must be enlarged
// before they go to the card.
#pragma once

#include <cstddef>
#include <cstdint>

// The card type whose buffers are shared four ways.
constexpr int kQuarterBufferCardType = 13;

struct OutputBufferCounts {
  int initial;  // frames queued on the card before the show starts
  int maximum;
};
// From the card's render buffer count: half of them (a quarter on card type
// 13) are the engine's; the initial count stays below that, never under 0.
OutputBufferCounts outputBufferCounts(int cardType, int cardBuffers, OutputBufferCounts current);

// The card's audio channel mask for a channel count (0x3 for counts without
// their own mask).
uint32_t audioChannelMask(int channels);

// One float sample as a 16-bit sample: x 32767, rounded half away from zero,
// saturated to -32768..32767.
int16_t floatTo16(float value);
// Interleaves `samples` samples of each channel (c + s x channels); channels
// without a buffer are left as they are. Writes nothing past `capacity`
// samples of the target: answers false, writing nothing, when they would not fit.
bool interleaveSamples(const float* const* buffers, int channels, int samples, int16_t* target,
                       size_t capacity);

// How a host frame reaches the card.
enum class FrameWrite {
  Direct,   // the frame's own data covers the output frame
  Enlarge,  // a smaller 32-bit frame, enlarged into the scale buffer first
  Missing,  // neither: the card buffer goes back and nothing is shown
};
FrameWrite chooseFrameWrite(int memoryFormat, int frameWidth, size_t frameBytes, int outputWidth,
                            int outputLines);

// Enlarges a 32-bit frame into an output frame of outputWidth x outputLines
// pixels (rows outputWidth x 4 bytes apart): factor = outputWidth /
// frameWidth; each pixel is repeated factor times when that fills the output
// line exactly (otherwise copied once), each line repeated on factor lines,
// top line first. Writes only inside the output frame and reads only inside
// the source. False for sizes it cannot use.
bool enlargeFrame(const uint8_t* source, int frameWidth, int frameLines, size_t sourceRowBytes,
                  uint8_t* target, int outputWidth, int outputLines);
