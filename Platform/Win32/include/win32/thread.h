// Threads: creation, exit codes, identity, priorities (best effort).
#pragma once
#include "win32/types.h"

// Declares the thread calls in two families, the Win32 one around CreateThread and the C runtime
// one around _beginthreadex. A thread starts at a routine that takes one untyped pointer, and the
// value it returns becomes the exit code that GetExitCodeThread reads. Data behind that pointer
// must stay alive until the new thread has finished with it.
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The thread does not run until ResumeThread is called on its handle, which leaves time to set its
// priority first.
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
// Reported as the exit code while the thread still runs. A thread that itself returns 259 looks
// the same, so wait on the handle to learn whether it has ended.
#define STILL_ACTIVE 259L

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
// Far outside the range from -15 to 15, so it cannot be mistaken for a priority.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// The class values are flags, not a scale: idle is 0x40 and normal is 0x20, so comparing them by
// size gives a wrong order.
#define IDLE_PRIORITY_CLASS 0x00000040
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define NORMAL_PRIORITY_CLASS 0x00000020
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
[[noreturn]] void WINAPI ExitThread(DWORD dwExitCode);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI ResumeThread(HANDLE hThread);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetThreadId(HANDLE hThread);
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
BOOL WINAPI SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);
DWORD WINAPI GetPriorityClass(HANDLE hProcess);
DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask);
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
BOOL WINAPI SwitchToThread(void);

// The C runtime's thread calls. The handle from _beginthreadex is a thread
// handle (close it with CloseHandle); _beginthread's closes itself.
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start_address)(void*),
                         void* arglist, unsigned initflag, unsigned* thrdaddr);
// Because this handle closes itself when the thread ends, it may already be invalid when the
// caller uses it. Use _beginthreadex for a thread that has to be waited on.
uintptr_t _beginthread(void(__cdecl* start_address)(void*), unsigned stack_size, void* arglist);
[[noreturn]] void _endthreadex(unsigned retval);
[[noreturn]] void _endthread(void);
