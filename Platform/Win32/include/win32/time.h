// Time: performance counter, tick counts, system and local time, all read
// from the layer's clock (tarn/clock.h).
#pragma once
#include "win32/types.h"

// Declares the clock calls: counters and ticks for measuring intervals, and calendar time as
// SYSTEMTIME fields or as a FILETIME count, with conversions between the two.
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
typedef UINT MMRESULT;

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counts per second; an interval in seconds is the difference of two counter readings divided by
// this.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// Wraps to 0 after about 49.7 days. Subtract as DWORD and the interval stays right: 0x10 -
// 0xFFFFFFF0 gives 0x20.
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);
DWORD WINAPI timeGetTime(void);
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
