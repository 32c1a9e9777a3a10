// Timecode arithmetic: BCD words, RP188 words, frame numbers, seconds, text.
#include "SonyTimecode.h"

#include <DropFrame.h>

namespace {

// Shared by the BCD and RP188 readers. Where labels count pairs, the frames digits advance once
// per two frames and are doubled: 00:00:01:20 at 60 is 60 + 40 = 100. Without drop frame, a rate
// of zero or less gives 0.
DWORD DigitsToFrame(unsigned hours, unsigned minutes, unsigned seconds, unsigned frames, int rate,
                    int dropFrame) {
  const DWORD m = hours * 60u + minutes;
  if (dropFrame) {
    // The drop-frame count is the 29.97 count whatever the rate; doubled at 60.
    DWORD n = DWORD(DropFrameCount(0, m, seconds, frames, 30));
    // Ten minutes of drop-frame labels are 17982 frames at 30 and 35964 at 60.
    if (rate == 60) n *= 2;
    return n;
  }
  if (rate <= 0) return 0;
  if (SonyTimecodeCountsPairs(rate)) return DWORD(rate) * (60u * m + seconds) + 2u * frames;
  return DWORD(rate) * (60u * m + seconds) + frames;
}

}  // namespace

// Hours sit in the top byte and frames in the lowest: 0x00010203 at 25 without drop frame is 62 *
// 25 + 3 = 1553.
DWORD SonyTimecodeToFrame(DWORD timecode, int rate, int dropFrame) {
  return DigitsToFrame(FromBcd(BYTE(timecode >> 24)), FromBcd(BYTE(timecode >> 16)),
                       FromBcd(BYTE(timecode >> 8)), FromBcd(BYTE(timecode)), rate, dropFrame);
}

// Units and tens lie in separate bytes, and the masks drop the other bits around them. A low word
// of 0x02040105 reads as 24 seconds and 15 frames.
DWORD RP188ToFrame(DWORD low, DWORD high, int rate, int dropFrame) {
  const unsigned frames = (low & 0x0F) + 10 * ((low >> 8) & 0x03);
  const unsigned seconds = ((low >> 16) & 0x0F) + 10 * ((low >> 24) & 0x07);
  const unsigned minutes = (high & 0x0F) + 10 * ((high >> 8) & 0x07);
  const unsigned hours = ((high >> 16) & 0x0F) + 10 * ((high >> 24) & 0x03);
  return DigitsToFrame(hours, minutes, seconds, frames, rate, dropFrame);
}

// On false the output is left untouched. Drop frame works only at rates DropFrameRate accepts.
bool FrameToSonyTimecode(int rate, DWORD n, int dropFrame, DWORD* timecode) {
  if (!timecode) return false;
  if (dropFrame) {
    if (!DropFrameRate(rate)) return false;
    const DropFrameDigits d = DropFrameLabel(n, rate);
    DWORD frames = DWORD(d.frames);
    if (SonyTimecodeCountsPairs(rate)) frames /= 2;
    // Hours are not reduced modulo 24 here; two BCD digits hold up to 99.
    *timecode = MakeSonyTimecode(DWORD(d.hours) % 100, DWORD(d.minutes), DWORD(d.seconds), frames);
    return true;
  }
  // The upper limit keeps the frames within two BCD digits.
  if (rate <= 0 || rate > 99) return false;
  DWORD frames = n % DWORD(rate);
  if (SonyTimecodeCountsPairs(rate)) frames /= 2;
  // Hours wrap after a day here: frame 2160000 at 25 is 00:00:00:00 again.
  const DWORD s = n / DWORD(rate);
  *timecode = MakeSonyTimecode((s / 3600) % 24, (s / 60) % 60, s % 60, frames);
  return true;
}

// In drop frame the seconds come from the label, not from a division: frame 107892 at 30 is
// 01:00:00;00 and gives 3600, where dividing would give 3596.
DWORD FrameToSecond(int rate, int dropFrame, DWORD n) {
  if (!dropFrame) return rate > 0 ? n / DWORD(rate) : 0;
  if (!DropFrameRate(rate)) return 0;
  const DropFrameDigits d = DropFrameLabel(n, rate);
  return DWORD(d.seconds + 60 * d.minutes + 3600 * d.hours);
}

DWORD SecondToFrame(int rate, int dropFrame, DWORD s) {
  if (!dropFrame) return rate > 0 ? s * DWORD(rate) : 0;
  if (DropFrameRate(rate)) return DWORD(DropFrameCount(0, s / 60, s % 60, 0, rate));
  if (rate <= 0) return 0;
  // For other rates the same rule is written out: two numbers are dropped each minute except every
  // tenth. 600 seconds at 25 give 15000 - 18 = 14982.
  return DWORD(rate) * (s % 60) + 2 * ((30 * DWORD(rate) - 1) * (s / 60) + s / 600);
}

// Clearing the buffer first supplies the terminator. The separator is a semicolon with or without
// drop frame, and StringToSonyTimecode accepts it.
void SonyTimecodeToString(DWORD timecode, char text[kSonyTimecodeTextBuffer]) {
  for (size_t i = 0; i < kSonyTimecodeTextBuffer; ++i) text[i] = 0;
  size_t at = 0;
  for (int byte = 3; byte >= 0; --byte) {
    const BYTE b = BYTE(timecode >> (8 * byte));
    text[at++] = char('0' + (b >> 4));
    text[at++] = char('0' + (b & 0x0F));
    if (byte != 0) text[at++] = ';';
  }
}

// Takes exactly two digits per field with a colon, semicolon or point between; the output is
// written only on success.
bool StringToSonyTimecode(const char* text, DWORD* timecode, size_t maxLength) {
  if (!text || !timecode) return false;
  // Look at no more than the 11 characters and the terminator, and never past
  // the first zero or the caller's length.
  char c[kSonyTimecodeTextLength + 1];
  size_t length = 0;
  // Room for a twelfth character lets longer text be noticed and refused, while a maxLength of 11
  // accepts text without a terminator.
  const size_t limit = maxLength < sizeof c ? maxLength : sizeof c;
  while (length < limit && text[length] != 0) {
    c[length] = text[length];
    ++length;
  }
  if (length != kSonyTimecodeTextLength) return false;
  auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
  auto isSeparator = [](char ch) { return ch == ':' || ch == ';' || ch == '.'; };
  unsigned values[4];
  for (int pair = 0; pair < 4; ++pair) {
    const char hi = c[pair * 3], lo = c[pair * 3 + 1];
    if (!isDigit(hi) || !isDigit(lo)) return false;
    if (pair < 3 && !isSeparator(c[pair * 3 + 2])) return false;
    values[pair] = unsigned(hi - '0') * 10 + unsigned(lo - '0');
  }
  // No rate is known here, so frames up to 59 pass and are not checked against one.
  if (values[0] > 23 || values[1] > 59 || values[2] > 59 || values[3] > 59) return false;
  *timecode = MakeSonyTimecode(values[0], values[1], values[2], values[3]);
  return true;
}
