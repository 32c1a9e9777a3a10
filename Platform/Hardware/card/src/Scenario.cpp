/*
 * Names the card faults and steps BCD timecode by decoding it, carrying from frames up to hours,
 * and encoding it again.
 */
#include "card/Scenario.h"

namespace tarnhw {

const char* CardFaultName(CardFault fault) {
  switch (fault) {
    case CardFault::StuckI2cLine:
      return "StuckI2cLine";
    case CardFault::DmaError:
      return "DmaError";
    case CardFault::SurpriseRemoval:
      return "SurpriseRemoval";
    case CardFault::StuckFlashController:
      return "StuckFlashController";
  }
  return "?";
}

namespace {
int FromBcd(uint32_t v) { return int((v >> 4) & 0xF) * 10 + int(v & 0xF); }
uint32_t ToBcd(int v) { return uint32_t((v / 10) << 4 | (v % 10)); }
}  // namespace

// In drop-frame counting at 30, 00:00:59:29 carries to minute 1 and skips to 00:01:00:02, as 30 /
// 15 is 2; 00:09:59:29 goes to 00:10:00:00.
uint32_t NextTimecode(uint32_t bcd, int rate, bool dropFrame) {
  int f = FromBcd(bcd & 0x3F), s = FromBcd((bcd >> 8) & 0x7F), m = FromBcd((bcd >> 16) & 0x7F),
      h = FromBcd((bcd >> 24) & 0x3F);
  // A rate of zero or less would otherwise roll the seconds on every call.
  if (rate <= 0) rate = 30;
  if (++f >= rate) {
    f = 0;
    if (++s >= 60) {
      s = 0;
      if (++m >= 60) {
        m = 0;
        if (++h >= 24) h = 0;
      }
      // Drop frame: the first labels of each minute but every tenth do
      // not exist (two at 30 frames, four at 60).
      if (dropFrame && (rate == 30 || rate == 60) && s == 0 && m % 10 != 0) f = rate / 15;
    }
  }
  return ToBcd(h) << 24 | ToBcd(m) << 16 | ToBcd(s) << 8 | ToBcd(f);
}

}  // namespace tarnhw
