// Win32 time calls over the layer clock. The performance counter runs at
// 10 MHz; file times count 100 ns units from 1601-01-01 UTC.
#include <time.h>

#include "tarn/clock.h"
#include "windows.h"

namespace {

// Answers time queries by scaling the nanosecond readings of the layer clock and by converting
// between three forms: a count of 100 ns units, the two halves of a FILETIME, and calendar fields.
// The monotonic reading feeds the counters and ticks, the wall reading feeds the dates.
// Conversions to and from calendar fields pass through a day number relative to 1970, and local
// times add or subtract the zone offset in the same units. No state is kept here, so the calls
// need no particular order.
constexpr int64_t kCounterHz = 10'000'000;
// 1,000,000,000 / 10,000,000 = 100 ns per tick, so the division is exact; a counter rate that does
// not divide a second evenly would make the counter drift.
constexpr int64_t kNsPerTick = 1'000'000'000 / kCounterHz;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// A value with the top bit set turns negative here, which ToSystemTime then refuses.
int64_t FileTimeValue(const FILETIME& ft) {
  return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void SetFileTime(FILETIME* ft, int64_t v) {
  ft->dwLowDateTime = DWORD(uint64_t(v));
  ft->dwHighDateTime = DWORD(uint64_t(v) >> 32);
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day zero to 1970-01-01. For that date: y
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is
// January 1, and the year gets its 1 back for 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// 100 ns units since 1601 -> SYSTEMTIME.
bool ToSystemTime(int64_t v, SYSTEMTIME* st) {
  if (v < 0) return false;
  int64_t units_per_day = 864000000000LL;
  int64_t days = v / units_per_day - 134774;  // days since 1970
  int64_t rem = v % units_per_day;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // The limit is tested before the first write, so a refused value leaves the output untouched.
  // SystemTimeToFileTime uses the same upper year.
  if (y > 30827) return false;
  st->wYear = WORD(y);
  st->wMonth = WORD(m);
  st->wDay = WORD(d);
  // The remainder is negative before 1970, hence the added 7. Day -134774 leaves -3, and (-3 + 7 +
  // 4) % 7 = 1, a Monday.
  st->wDayOfWeek = WORD(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st->wHour = WORD(rem / 36000000000LL);
  st->wMinute = WORD(rem / 600000000LL % 60);
  st->wSecond = WORD(rem / 10000000LL % 60);
  st->wMilliseconds = WORD(rem / 10000LL % 1000);
  return true;
}

int64_t WallFileTime() { return tarn::clock::WallNow() / 100 + kEpochDelta; }

// Offset of local time from UTC at a given UTC time, in 100 ns units.
int64_t LocalOffset(int64_t filetime) {
  time_t t = time_t((filetime - kEpochDelta) / 10000000);
  struct tm local;
  // When the zone lookup fails, local time falls back to UTC.
  if (!localtime_r(&t, &local)) return 0;
  return int64_t(local.tm_gmtoff) * 10000000;
}

}  // namespace

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart = tarn::clock::Now() / kNsPerTick;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = kCounterHz;
  return TRUE;
}

ULONGLONG WINAPI GetTickCount64(void) { return ULONGLONG(tarn::clock::Now() / tarn::clock::kNsPerMs); }
// Keeps the low 32 bits, so the count wraps to zero after about 49.7 days; compare ticks by
// unsigned subtraction.
DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }
DWORD WINAPI timeGetTime(void) { return DWORD(GetTickCount64()); }
// Any nonzero period is accepted and changes nothing.
MMRESULT WINAPI timeBeginPeriod(UINT period) { return period ? TIMERR_NOERROR : TIMERR_NOCANDO; }
MMRESULT WINAPI timeEndPeriod(UINT period) { return period ? TIMERR_NOERROR : TIMERR_NOCANDO; }

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (ft) SetFileTime(ft, WallFileTime());
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
  if (st) ToSystemTime(WallFileTime(), st);
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  // One reading serves both the offset and the sum, so they belong to the same instant.
  int64_t now = WallFileTime();
  ToSystemTime(now + LocalOffset(now), st);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || !ToSystemTime(FileTimeValue(*ft), st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range must be tested before kDays is indexed with it. February passes with 29 here
  // and is settled by the leap test below; wDayOfWeek is ignored.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > kDays[st->wMonth - 1] || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
  if (st->wMonth == 2 && st->wDay == 29 && !leap) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
  int64_t v = days * 864000000000LL + int64_t(st->wHour) * 36000000000LL +
              int64_t(st->wMinute) * 600000000LL + int64_t(st->wSecond) * 10000000LL +
              int64_t(st->wMilliseconds) * 10000LL;
  SetFileTime(ft, v);
  return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The input is read in full before the output is written, so both pointers may name the same
  // FILETIME.
  int64_t v = FileTimeValue(*ft);
  SetFileTime(local, v + LocalOffset(v));
  return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t v = FileTimeValue(*local);
  SetFileTime(ft, v - LocalOffset(v));
  return TRUE;
}
