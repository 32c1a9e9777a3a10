// LoomsetGlobals and the exported geometry functions: the core library's
// answers, unchanged.
#include "loomset_interface.h"

// Passes version and frame-geometry questions to the core library, through COM methods for
// automation clients and through WINAPI functions for callers that load the DLL directly. Each COM
// method tests its out pointer before anything else, then stores the core's number and returns
// S_OK, whatever that number is. The `::` prefix is needed here because the unqualified name
// inside the class would find the method itself. No state is kept between calls, so they can come
// in any order.
STDMETHODIMP CLoomsetGlobals::LoomsetVersion(BSTR* Version) {
  if (!Version) return E_POINTER;
  const char* text = ::LoomsetVersion();
  if (!text) text = "";
  // A length of -1 makes the count include the terminating null: "3.1" gives 4, and the BSTR is
  // allocated for 3 characters. SysAllocStringLen adds room for the terminator, so the second
  // conversion may write all 4.
  int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  BSTR version = SysAllocStringLen(nullptr, UINT(chars > 0 ? chars - 1 : 0));
  if (!version) return E_OUTOFMEMORY;
  if (chars > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, version, chars);
  *Version = version;
  return S_OK;
}

STDMETHODIMP CLoomsetGlobals::LoomsetGolden(LONG VidFmt, LONG MemFmt, LONG UpdFmt, LONG* Golden) {
  if (!Golden) return E_POINTER;
  *Golden = ::LoomsetGolden(unsigned(VidFmt), unsigned(MemFmt), unsigned(UpdFmt));
  return S_OK;
}

STDMETHODIMP CLoomsetGlobals::LoomsetLineBytes(LONG VidFmt, LONG MemFmt, LONG* LineBytes) {
  if (!LineBytes) return E_POINTER;
  *LineBytes = ::LoomsetLineBytes(unsigned(VidFmt), unsigned(MemFmt));
  return S_OK;
}

STDMETHODIMP CLoomsetGlobals::LoomsetFrameBytes(LONG VidFmt, LONG MemFmt, LONG UpdFmt, LONG* FrameBytes) {
  if (!FrameBytes) return E_POINTER;
  *FrameBytes = ::LoomsetFrameBytes(unsigned(VidFmt), unsigned(MemFmt), unsigned(UpdFmt));
  return S_OK;
}

STDMETHODIMP CLoomsetGlobals::LoomsetFrameLines(LONG VidFmt, LONG UpdFmt, LONG* FrameLines) {
  if (!FrameLines) return E_POINTER;
  *FrameLines = ::LoomsetFrameLines(unsigned(VidFmt), unsigned(UpdFmt));
  return S_OK;
}

STDMETHODIMP CLoomsetGlobals::LoomsetLinePixels(LONG VidFmt, LONG* LinePixels) {
  if (!LinePixels) return E_POINTER;
  *LinePixels = ::LoomsetLinePixels(unsigned(VidFmt));
  return S_OK;
}

extern "C" {
int WINAPI LoomsetGoldenCom(unsigned video_mode, unsigned memory_format, unsigned update_format) {
  return LoomsetGolden(video_mode, memory_format, update_format);
}
int WINAPI LoomsetLineBytesCom(unsigned video_mode, unsigned memory_format) {
  return LoomsetLineBytes(video_mode, memory_format);
}
int WINAPI LoomsetFrameBytesCom(unsigned video_mode, unsigned memory_format, unsigned update_format) {
  return LoomsetFrameBytes(video_mode, memory_format, update_format);
}
int WINAPI LoomsetFrameLinesCom(unsigned video_mode, unsigned update_format) {
  return LoomsetFrameLines(video_mode, update_format);
}
int WINAPI LoomsetLinePixelsCom(unsigned video_mode) { return LoomsetLinePixels(video_mode); }
}
