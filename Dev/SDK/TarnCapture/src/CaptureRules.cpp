/*
 * Chooses capture modes, sizes audio and pictures by mode, does timecode arithmetic and judges
 * dropped frames, without touching the card or the deck. The mode lookups search constant tables.
 * The timecode functions unpack a word into units, compute, and pack it again. Only
 * ClipFrameChecks keeps state between calls, so its frames must come in the order they were
 * queued.
 */
#include "CaptureRules.h"

#include <SonyTimecode.h>
#include <loomset_defs.h>

namespace tarncapture {

namespace {

// Sample frames of five consecutive frames at 48 kHz, by video mode.
struct AudioCadence {
  uint32_t samples[5];
};
// The five counts add up to a whole number of samples, 8008 here for an average of 1601.6, so
// sound does not drift from picture.
constexpr AudioCadence k2997 = {{1602, 1601, 1602, 1601, 1602}};
constexpr AudioCadence k5994 = {{801, 800, 801, 801, 801}};
constexpr AudioCadence k1498 = {{3203, 3203, 3204, 3203, 3203}};
constexpr AudioCadence k2398 = {{2002, 2002, 2002, 2002, 2002}};
constexpr AudioCadence k24 = {{2000, 2000, 2000, 2000, 2000}};
constexpr AudioCadence k25 = {{1920, 1920, 1920, 1920, 1920}};
constexpr AudioCadence k30 = {{1600, 1600, 1600, 1600, 1600}};
constexpr AudioCadence k15 = {{3200, 3200, 3200, 3200, 3200}};
constexpr AudioCadence k50 = {{960, 960, 960, 960, 960}};
constexpr AudioCadence k60 = {{800, 800, 800, 800, 800}};

// Indexed directly by mode number, so the order of rows must follow the mode values.
constexpr AudioCadence kAudioCadence[VID_INVALID] = {
    k25,    // 0 576i 50
    k2997,  // 1 486i 59.94
    k5994,  // 2 720p 59.94
    k60,    // 3 720p 60
    k2398,  // 4 1080psf 23.98
    k24,    // 5 1080psf 24
    k2398,  // 6 1080p 23.98
    k24,    // 7 1080p 24
    k25,    // 8 1080i 50
    k2997,  // 9 1080i 59.94
    k30,    // 10 1080i 60
    k25,    // 11 1080p 25
    k2997,  // 12 1080p 29.97
    k30,    // 13 1080p 30
    k1498,  // 14 HSDL 14.98
    k15,    // 15 HSDL 15
    k50,    // 16 720p 50
    k2398,  // 17 720p 23.98
    k24,    // 18 720p 24
    k2398,  // 19 2048 psf 23.98
    k24,    // 20 2048 psf 24
    k2398,  // 21 2048 p 23.98
    k24,    // 22 2048 p 24
    k25,    // 23 1080psf 25
    k2997,  // 24 1080psf 29.97
    k30,    // 25 1080psf 30
    k50,    // 26 1080p 50
    k5994,  // 27 1080p 59.94
    k60,    // 28 1080p 60
    k25,    // 29 720p 25
    k2997,  // 30 720p 29.97
    k30,    // 31 720p 30
};

// A requested 2048-wide mode and the 1920-wide mode of the same rate and scan
// that the card reports for it.
struct WideMode {
  uint32_t requested;
  uint32_t detected;
};
constexpr WideMode kWideModes[] = {
    {VID_FMT_2048_1080PSF_2397, VID_FMT_1080PSF_2397},
    {VID_FMT_2048_1080PSF_2400, VID_FMT_1080PSF_2400},
    {VID_FMT_2048_1080P_2397, VID_FMT_1080P_2397},
    {VID_FMT_2048_1080P_2400, VID_FMT_1080P_2400},
};

struct TgaSize {
  uint32_t mode;
  int width;
  int height;
};
constexpr TgaSize kTgaSizes[] = {
    {VID_FMT_576I_5000, 720, 576},
    {VID_FMT_486I_5994, 720, 486},
    {VID_FMT_1080I_5000, 1920, 1080},
    {VID_FMT_1080I_5994, 1920, 1080},
};

}  // namespace

// CheckInputSignal passes the running mode as requested: any other result means the input changed.
// A 2048-wide mode therefore survives the card reporting its 1920-wide partner.
uint32_t CaptureVideoMode(uint32_t requested, uint32_t detected) {
  for (const WideMode& w : kWideModes)
    if (w.requested == requested && w.detected == detected) return requested;
  return detected;
}

uint32_t AudioSamplesPerFrame(uint32_t videoMode, uint32_t frameIndex) {
  // A mode outside the table gets 1920 samples a frame instead of a read past its end.
  const AudioCadence& cadence = videoMode < VID_INVALID ? kAudioCadence[videoMode] : k25;
  return cadence.samples[frameIndex % 5];
}

DWORD BcdToInt(DWORD bcd) {
  DWORD out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    DWORD b = (bcd >> shift) & 0xFF;
    out |= ((b >> 4) * 10 + (b & 15)) << shift;
  }
  return out;
}

// Each byte must be at most 99 to give decimal digits; from 160 the tens would spill into the next
// byte.
DWORD IntToBcd(DWORD units) {
  DWORD out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    DWORD v = (units >> shift) & 0xFF;
    out |= (((v / 10) << 4) | (v % 10)) << shift;
  }
  return out;
}

DWORD SubtractSeconds(DWORD bcd, int seconds) {
  // At most 59 seconds, so one borrowed minute is enough.
  DWORD n = seconds < 0 ? 0 : seconds > 59 ? 59 : DWORD(seconds);
  DWORD units = BcdToInt(bcd);
  DWORD frames = units & 0xFF;
  DWORD secs = (units >> 8) & 0xFF;
  DWORD mins = (units >> 16) & 0xFF;
  DWORD hours = (units >> 24) & 0xFF;
  if (secs >= n) {
    secs -= n;
  } else if (mins >= 1) {
    secs += 60 - n;
    mins -= 1;
  } else if (hours >= 1) {
    // 01:00:02:10 less 5 seconds becomes 00:59:57:10.
    secs += 60 - n;
    mins = 59;
    hours -= 1;
  } else {
    // Does not wrap through midnight: 00:00:03:12 less 5 seconds gives 0, its frames dropped too.
    return 0;
  }
  return IntToBcd(frames | secs << 8 | mins << 16 | hours << 24);
}

DWORD Rp188ToBcd(uint64_t word) {
  // Tens sit 8 bits above their units; the mask removes flags sharing their nibble, such as drop
  // frame at bit 10.
  auto digits = [word](int unitsShift, uint64_t tensMask) {
    DWORD units = DWORD((word >> unitsShift) & 0xF);
    DWORD tens = DWORD((word >> (unitsShift + 8)) & tensMask);
    return tens * 10 + units;
  };
  DWORD frames = digits(0, 0x3);
  DWORD seconds = digits(16, 0x7);
  DWORD minutes = digits(32, 0x7);
  DWORD hours = digits(48, 0x3);
  return IntToBcd(frames | seconds << 8 | minutes << 16 | hours << 24);
}

uint64_t Rp188Step(uint64_t word, int64_t frames, int rate) {
  // Digit bits of each 32-bit half: units 0-3 and tens 8-9 (frames, hours) or
  // 8-10 (seconds, minutes), units 16-19 and tens 24-26 or 24-25.
  constexpr uint64_t kDigits = 0x030F070F070F030Full;
  constexpr uint64_t kDropFrameFlag = 1ull << 10;
  if (frames == 0 || rate <= 0 || rate > 99) return word;
  const int dropFrame = (word & kDropFrameFlag) && (rate == 30 || rate == 60) ? 1 : 0;
  const int64_t day = SecondToFrame(rate, dropFrame, 24 * 3600);
  if (day <= 0) return word;
  const int64_t at = RP188ToFrame(DWORD(word), DWORD(word >> 32), rate, dropFrame);
  // The second modulo brings a negative remainder back into the day: one frame before 0 is day -
  // 1.
  const int64_t to = ((at + frames) % day + day) % day;
  DWORD bcd = 0;
  if (!FrameToSonyTimecode(rate, DWORD(to), dropFrame, &bcd)) return word;
  uint64_t digits = 0;
  // Spreads packed nibbles to every other nibble: the frame tens move from bit 4 to bit 8.
  for (int i = 0; i < 8; ++i) digits |= uint64_t((bcd >> (4 * i)) & 0xF) << (8 * i);
  return (word & ~kDigits) | (digits & kDigits);
}

bool TgaFrameSize(uint32_t videoMode, int* width, int* height) {
  for (const TgaSize& row : kTgaSizes) {
    if (row.mode == videoMode) {
      *width = row.width;
      *height = row.height;
      return true;
    }
  }
  return false;
}

uint32_t DeckDropCause(const Indicators& indicators) {
  // Comes first because a want of records can itself make the field count jump.
  if (indicators.noFreeBuffer) return 1;
  if (indicators.fieldJump && !indicators.cardCountGrew) return 2;
  return 3;
}

// Ignores the card count: a jump while it grew gives 2 here but 3 for the deck writer.
uint32_t CrashDropCause(const Indicators& indicators) {
  if (indicators.noFreeBuffer) return 1;
  if (indicators.fieldJump) return 2;
  return 3;
}

ClipFrameChecks::Verdict ClipFrameChecks::Check(uint32_t fieldCount, uint32_t frameNumber) {
  Verdict verdict;
  // A previous field count of 0 counts as unknown, so nothing is judged against it.
  if (!m_first && m_prevFieldCount != 0) {
    verdict.dropped = fieldCount != m_prevFieldCount + 2;
    const bool slowRate = m_videoMode == VID_FMT_720P_5994 || m_videoMode == VID_FMT_720P_6000;
    bool continuous = frameNumber == m_prevFrame + 1;
    // At these rates a number may repeat or skip one: after 100, each of 100, 101 and 102 passes.
    if (slowRate) continuous = continuous || frameNumber == m_prevFrame + 2 || frameNumber == m_prevFrame;
    // Numbers up to IN never count as breaks; this includes 0, which StampTimecodes sets when no
    // reading was found.
    if (frameNumber > m_inFrame && !continuous) {
      ++m_breakCount;
    } else {
      m_breakCount = 0;
    }
    // After 500, the numbers 700, 701 give no break, since 701 resets the count; 700, 900 do.
    verdict.timecodeBreak = m_breakCount > 1;
  }
  m_first = false;
  // Stored after a drop too, so one gap is reported once.
  m_prevFieldCount = fieldCount;
  m_prevFrame = frameNumber;
  return verdict;
}

}  // namespace tarncapture
