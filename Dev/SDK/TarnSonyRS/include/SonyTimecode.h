// Deck timecode: the BCD timecode word the 9-pin deck speaks, RP188 words from
// the capture path, frame numbers, seconds and the HH;MM;SS;FF text form.
#pragma once

#include <windows.h>

// The 32-bit BCD word: byte 0 frames, 1 seconds, 2 minutes, 3 hours, each as two
// BCD digits (tens in the high nibble). The bits outside this mask carry flags.
constexpr DWORD kSonyTimecodeMask = 0x3F7F7F3F;
// Bit 6 of the frames byte: the deck's time code is drop frame.
constexpr DWORD kSonyTimecodeDropFrameBit = 0x40;
// Text form: HH;MM;SS;FF, 11 characters in a 12-byte buffer.
constexpr size_t kSonyTimecodeTextLength = 11;
constexpr size_t kSonyTimecodeTextBuffer = 12;

// Rates at which the frames byte counts frame pairs: above 30 frames per second
// the frames digits only go to 29 (24 at 50), and a frame number stands for the
// even frame of its pair. Drop frame and non-drop frame share this convention.
constexpr bool SonyTimecodeCountsPairs(int rate) { return rate > 30; }

// One BCD byte from a value 0..99 and back (no masking).
constexpr BYTE ToBcd(unsigned value) { return static_cast<BYTE>(((value / 10) << 4) | (value % 10)); }
constexpr unsigned FromBcd(BYTE bcd) { return (bcd >> 4) * 10u + (bcd & 0x0Fu); }

constexpr DWORD MakeSonyTimecode(unsigned hours, unsigned minutes, unsigned seconds, unsigned frames) {
  return DWORD(ToBcd(frames)) | DWORD(ToBcd(seconds)) << 8 | DWORD(ToBcd(minutes)) << 16 |
         DWORD(ToBcd(hours)) << 24;
}

// Frame number of a timecode word at a rate and drop-frame mode. The word is
// decoded as it stands (callers mask words read from a deck first).
DWORD SonyTimecodeToFrame(DWORD timecode, int rate, int dropFrame);

// Frame number of an RP188 word (one digit in the low bits of each byte).
DWORD RP188ToFrame(DWORD low, DWORD high, int rate, int dropFrame);

// Timecode word of a frame number. Writes nothing and returns false where no
// timecode exists: rate 0 or below, a rate above 99, or drop frame at a rate other
// than 30 or 60.
bool FrameToSonyTimecode(int rate, DWORD frame, int dropFrame, DWORD* timecode);

// Whole seconds in a frame count and frames in a number of seconds (0 where the
// rate/drop-frame pair has no timecode).
DWORD FrameToSecond(int rate, int dropFrame, DWORD frame);
DWORD SecondToFrame(int rate, int dropFrame, DWORD seconds);

// HH;MM;SS;FF of the word's eight nibbles, zero-terminated in 12 bytes.
void SonyTimecodeToString(DWORD timecode, char text[kSonyTimecodeTextBuffer]);

// Parses HH;MM;SS;FF (':' ';' or '.' between the pairs). The text must be exactly
// 11 characters long, all eight digits, hours below 24, minutes and seconds below
// 60 and frames below 60; anything else fails and leaves *timecode untouched.
// Never reads past the text's terminating zero or past maxLength characters.
bool StringToSonyTimecode(const char* text, DWORD* timecode, size_t maxLength = kSonyTimecodeTextBuffer);

// Frame rate of the deck for a card video mode (0 for a mode without a rate).
int VideoModeFrameRate(int videoMode);
