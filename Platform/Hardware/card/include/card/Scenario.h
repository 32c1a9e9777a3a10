// What a test or the bench can set on a simulated card from outside: the
// signals on its inputs, the reference, the content they carry, and one-shot
// faults. Shared by every card family.
#pragma once

#include <cstdint>
#include <functional>

#include "card/VideoModes.h"

namespace tarnhw {

// The signal on one input: its mode (kNoVideoMode: no signal), its timecode
// (BCD hh:mm:ss:ff word, advanced one frame per input frame) and how many
// channels of embedded audio it carries (0-16).
struct InputSignal {
  int mode = kNoVideoMode;
  uint32_t timecode = 0;
  int rate = 30;  // timecode frames per second
  bool dropFrame = false;  // drop-frame counting (rates 30 and 60)
  int embeddedChannels = 0;
};

// One-shot faults: armed by a test, cleared by the card once they have acted.
enum class CardFault {
  StuckI2cLine,         // SDA held low until the driver gives up one transaction
  DmaError,             // the next DMA transfer aborts (master abort), moving nothing
  SurpriseRemoval,      // the card leaves the bus: every read answers all ones
  StuckFlashController  // the flash controller stays busy 10 ms, taking no command
};
const char* CardFaultName(CardFault fault);

// The 24-bit test-tone sample of a source's channel at a sample index: a
// ramp per channel, so that a reader can check order and continuity.
constexpr uint32_t TestAudioSample(int source, int channel, uint64_t index) {
  return uint32_t((index * 0x10u + uint64_t(channel) * 0x100000u + uint64_t(source) * 0x40000u) & 0xFFFFFFu);
}

// What an input's audio carries instead of the test tone: the 24-bit sample
// of `source` (0 AES, 1 analog, 2 SDI A embedded, 3 SDI B embedded), channel
// and sample index, as TestAudioSample numbers them. Called on the card's
// clock with the card's lock held: it must not call back into the card.
using AudioSampleSource = std::function<uint32_t(int source, int channel, uint64_t index)>;

// Advances a BCD timecode word by one frame at `rate` frames per second, in
// drop-frame counting when `dropFrame` (rates 30 and 60); hours wrap at 24.
uint32_t NextTimecode(uint32_t bcd, int rate, bool dropFrame = false);

}  // namespace tarnhw
