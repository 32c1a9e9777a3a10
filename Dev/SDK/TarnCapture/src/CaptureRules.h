// The capture engine's rules as plain functions over plain values: the mode
// it captures in, the audio of each frame, the timecode arithmetic and the
// checks the clip writers make on every frame.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace tarncapture {

// The mode to capture in: a requested 2048-wide mode replaces the detected
// 1920-wide mode of the same rate and scan; otherwise the detected mode.
uint32_t CaptureVideoMode(uint32_t requested, uint32_t detected);

// 48 kHz sample frames of the frame at `frameIndex` (a running count) for
// a video mode; a five-frame cadence where the rate is not a whole number of
// samples per frame.
uint32_t AudioSamplesPerFrame(uint32_t videoMode, uint32_t frameIndex);

// Packed timecode words: one unit a byte, frames in the low byte.
DWORD BcdToInt(DWORD bcd);
DWORD IntToBcd(DWORD units);
DWORD SubtractSeconds(DWORD bcd, int seconds);
// The RP188 time word (frame units bits 0-3, tens 8-9, ...) as a packed word.
DWORD Rp188ToBcd(uint64_t word);
// The RP188 time word `frames` frames later (earlier when negative), counted
// at the deck rate `rate` (Sony convention: above 30 the frame digits count
// pairs), in drop frame when the word's drop-frame flag (bit 10) is set at
// 30 or 60; through midnight both ways. Bits outside the time digits are
// kept. A rate without a timecode count leaves the word as it is.
uint64_t Rp188Step(uint64_t word, int64_t frames, int rate);

// Frame width and height of the engine's own TGA files; false without a row.
bool TgaFrameSize(uint32_t videoMode, int* width, int* height);

// The indicators the capture thread raises and lets decay.
struct Indicators {
  bool noFreeBuffer = false;
  bool fieldJump = false;
  bool cardCountGrew = false;
};

// The drop cause of a dropped field seen by the deck-controlled writer
// (the card count decides between an unstable input and any other drop) or
// by the crash-record writer.
uint32_t DeckDropCause(const Indicators& indicators);
uint32_t CrashDropCause(const Indicators& indicators);

// The per-frame checks of the deck-controlled writer, fed one record after
// the other.
class ClipFrameChecks {
 public:
  ClipFrameChecks(uint32_t videoMode, uint32_t inFrame) : m_videoMode(videoMode), m_inFrame(inFrame) {}

  struct Verdict {
    bool dropped = false;        // the field count did not step by 2
    bool timecodeBreak = false;  // second discontinuous frame in a row
  };
  Verdict Check(uint32_t fieldCount, uint32_t frameNumber);
  uint32_t BreakCount() const { return m_breakCount; }

 private:
  uint32_t m_videoMode;
  uint32_t m_inFrame;
  bool m_first = true;
  uint32_t m_prevFieldCount = 0;
  uint32_t m_prevFrame = 0;
  uint32_t m_breakCount = 0;
};

// An indicator that stays up until more than 20 frames have passed since its
// last cause. The capture thread raises and counts; writers read and clear.
class DecayingIndicator {
 public:
  void Raise() {
    m_count = 0;
    m_on.store(true);
  }
  void Frame() {
    if (m_on.load() && ++m_count > 20) m_on.store(false);
  }
  void Clear() { m_on.store(false); }
  bool On() const { return m_on.load(); }

 private:
  std::atomic<bool> m_on{false};
  uint32_t m_count = 0;
};

}  // namespace tarncapture
