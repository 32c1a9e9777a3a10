// Windows base types, as the system's code sees them on this platform.
// LONG and DWORD stay 32 bits (LLP64), WCHAR is UTF-16, pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINAPIV
#define __stdcall
#define __cdecl
#define __fastcall
#define _stdcall
#define _cdecl
#define FAR
#define NEAR
#define CONST const
#define VOID void
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// __declspec(dllexport) marks a module's exports; everything is visible to the
// loader here, so both forms reduce to the default visibility attribute.
#define __declspec(x) __tarn_declspec_##x
// __declspec(x) pastes its argument onto a prefix, so __declspec(dllexport) becomes this name and
// then the attribute. An argument without a matching macro here turns into an unknown identifier
// and stops the build, so a new form needs its own line.
#define __tarn_declspec_dllexport __attribute__((visibility("default")))
#define __tarn_declspec_dllimport
#define __tarn_declspec_noinline __attribute__((noinline))
#define __tarn_declspec_noreturn __attribute__((noreturn))
#define __tarn_declspec_thread thread_local
#define __tarn_declspec_novtable
// Lets several files define the same object: the linker merges weak definitions instead of
// reporting a duplicate.
#define __tarn_declspec_selectany __attribute__((weak))
// Works with arguments because the paste joins the prefix to the word align alone:
// __declspec(align(16)) becomes __tarn_declspec_align(16), which is then expanded as a call of
// this macro.
#define __tarn_declspec_align(n) __attribute__((aligned(n)))
#define __forceinline inline __attribute__((always_inline))

// An int, not a bool: other nonzero values also count as true, so test against FALSE or zero and
// not for equality with TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
// One byte, unlike the four-byte BOOL; the two are not interchangeable in structures or through
// pointers.
typedef unsigned char BOOLEAN;
typedef char CHAR;
typedef signed char INT8;
typedef unsigned char UINT8;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int INT;
typedef unsigned int UINT;
typedef int32_t INT32;
typedef uint32_t UINT32;
// Built on int32_t because long is 64 bits on many non-Windows targets, which would change
// structure layouts and wraparound.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint64_t DWORDLONG;
typedef int64_t __int64;
typedef int32_t __int32;
typedef int16_t __int16;
typedef int8_t __int8;
typedef float FLOAT;
typedef double DOUBLE;

typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef ULONG_PTR KAFFINITY;

// A type of its own in C++, distinct from wchar_t, so u"" literals match it and L"" literals do
// not. This is also what allows overloads of the wide-string functions.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
#ifdef UNICODE
typedef WCHAR TCHAR;
#define __TEXT(s) u##s
#else
typedef char TCHAR;
#define __TEXT(s) s
#endif
// The extra level expands the argument before the prefix is pasted: with NAME defined as "abc",
// TEXT(NAME) becomes u"abc" under UNICODE, while __TEXT(NAME) would paste to uNAME.
#define TEXT(s) __TEXT(s)
#define _T(s) __TEXT(s)
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef INT* PINT;
typedef INT* LPINT;
typedef UINT* PUINT;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef SIZE_T* PSIZE_T;
typedef float* PFLOAT;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Gives each handle kind its own dummy structure, so passing an HWND where an HKEY is expected
// does not compile. Such handles still convert to HANDLE, which is void*, without a cast.
#define DECLARE_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__* name
DECLARE_HANDLE(HINSTANCE);
typedef HINSTANCE HMODULE;
DECLARE_HANDLE(HKEY);
typedef HKEY* PHKEY;
DECLARE_HANDLE(HWND);
typedef void* HGLOBAL;
typedef void* HLOCAL;
typedef int HFILE;
typedef DWORD LCID;
typedef WORD LANGID;
typedef LONG HRESULT;
typedef LONG NTSTATUS;
typedef DWORD ACCESS_MASK;
typedef DWORD COLORREF;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
// In C++ the empty brackets mean no parameters, so a looked-up address must be cast to its real
// signature before it is called.
typedef LONG_PTR (*FARPROC)();
typedef LONG_PTR (*PROC)();

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260
// Has all bits set and is therefore not null: a test for null does not catch it, and callers need
// to know which of the two a function returns on failure.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234. MAKELONG follows the same
// order with words.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b) & 0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a) & 0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
// Takes bits 16 to 31 and the cast drops anything above: 0x12345678 gives 0x1234. The result is
// unsigned, so a packed -1 reads as 65535 until it is cast to SHORT.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))
// The sublanguage goes above the ten bits of the primary language: MAKELANGID(0x09, 0x01) is
// 0x0400 | 0x09 = 0x0409.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// Overlays a 64-bit value with its halves, low half first, which matches QuadPart on a
// little-endian machine. HighPart is signed and carries the sign: -1 reads as HighPart -1 and
// LowPart 0xFFFFFFFF.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// The fields fill 16 bytes without padding (4 + 2 + 2 + 8). The first three are numbers in machine
// byte order, while Data4 is plain bytes.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#define IsEqualGUID(a, b) ((a) == (b))
#define IsEqualIID(a, b) ((a) == (b))
#define IsEqualCLSID(a, b) ((a) == (b))

// A 64-bit count of 100-nanosecond steps split into halves. The structure is aligned to four
// bytes, so copy the halves into a ULARGE_INTEGER for arithmetic instead of casting the pointer.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Stands between the month and the day, so a positional initialiser must include it. Sunday is
  // 0, while months count from 1.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // The file position as two halves or as one pointer-sized value, sharing the same storage.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE, *LPSIZE;


#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Needs a real array. A pointer, such as an array parameter inside a function, also compiles but
// gives the pointer size divided by the element size.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#define ZeroMemory(p, n) __builtin_memset((p), 0, (n))
#define RtlZeroMemory(p, n) __builtin_memset((p), 0, (n))
// Length comes before value here, the reverse of memset, so the macro swaps them.
#define FillMemory(p, n, v) __builtin_memset((p), (v), (n))
#define CopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
// Source and destination may overlap, which the CopyMemory forms do not allow.
#define MoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))

// Success is the sign bit being clear, not the value being 0: 1 counts as success, and 0x80004005
// is negative as an HRESULT and counts as failure.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
