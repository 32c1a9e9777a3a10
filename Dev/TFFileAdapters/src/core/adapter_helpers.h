// Helpers the adapters of this library share.
#pragma once

#include "TFFormatAdapter.h"

namespace tffa {

// Longest narrow path SetFileNameW hands on, in bytes.
constexpr size_t kMaxNarrowPath = 32767;

// True for the description records (kinds 1 to 8 and 110), which all derive
// from TFFA_FileInfo.
bool isFileInfoKind(int kind);
// True for the frame requests (kinds 50, 51, 52).
bool isFrameKind(int kind);

// False when `path` names something that is there but is no file (a folder,
// a device, a pipe): opening or reading such a thing may never return.
bool isFileOrAbsent(const char* path);
bool isFileOrAbsentW(const WCHAR* path);

// printf-style debug text (Windows dialect) for the debug output, never for
// the program's standard output.
void debugPrint(const char* format, ...);

// The steps of the base SetFileInfo after its kind check: video format when
// the record has video, audio format when it has audio; 1 only when every
// part called answered 1, and 0 for a record with neither.
inline int applyFileInfo(CTarnFormatAdapter& adapter, const TFFA_FileInfo& info) {
  if (!info.hasVideo && !info.hasAudio) return 0;
  int ok = 1;
  if (info.hasVideo && adapter.SetVideoFormat(info.video_mode, info.memory_format) != 1) ok = 0;
  if (info.hasAudio &&
      adapter.SetAudioFormat(info.bitsPerSample, info.sampleRate, info.channels, info.samplesPerChunk) != 1)
    ok = 0;
  return ok;
}

}  // namespace tffa
