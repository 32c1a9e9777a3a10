// The playback engine's C interface: frames with audio out through one output
// channel of a card, fed by the caller or by the handle's clip reader.
//
// Functions returning int answer -1 for a null handle, those returning a
// boolean false, the others do nothing.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

class CTarnFormatAdapter;

// One output frame record. The exported functions hand out pointers to it and
// copy it whole; the two buffers are native pointers, the rest 32-bit words.
struct av_play_buffer {
  BYTE* pVideoBuffer;      // 12,783,616 bytes
  DWORD videoOffset;       // bytes from the buffer's start to the first byte to send
  BYTE* pAudioBuffer;      // 67,200 bytes
  DWORD audioChannelMask;  // non-zero needs an audio buffer
  DWORD bufferId;          // 16 + pool index
  DWORD videoBytes;        // 0: no video for this frame
  DWORD audioSamples;      // 0: no audio for this frame
  DWORD uniqueId;          // the card's id of the queued frame
  DWORD memoryFormat;      // the frame's metadata
  DWORD framePosition;     // frame within its clip (clip reader)
  // Bytes of one sample in the audio buffer: 4 for 32-bit words (24-bit sound
  // in their upper three bytes), any other value 16-bit samples. Records
  // handed out by TarnPlaybackGetFreeAVBuffer say 2; the clip reader sets it
  // by the width of the clip's sound.
  DWORD audioSampleBytes;
};
static_assert(offsetof(av_play_buffer, pVideoBuffer) < offsetof(av_play_buffer, videoOffset) &&
              offsetof(av_play_buffer, videoOffset) < offsetof(av_play_buffer, pAudioBuffer) &&
              offsetof(av_play_buffer, pAudioBuffer) < offsetof(av_play_buffer, audioChannelMask) &&
              offsetof(av_play_buffer, memoryFormat) < offsetof(av_play_buffer, framePosition) &&
              offsetof(av_play_buffer, framePosition) < offsetof(av_play_buffer, audioSampleBytes));

constexpr DWORD TARNPLAYBACK_VIDEO_BUFFER_BYTES = 0xC31000;  // 12,783,616
constexpr DWORD TARNPLAYBACK_AUDIO_BUFFER_BYTES = 67200;
constexpr DWORD TARNPLAYBACK_AUDIO_SAMPLES = 2100;
constexpr DWORD TARNPLAYBACK_POOL_RECORDS = 10;
constexpr DWORD TARNPLAYBACK_FIRST_BUFFER_ID = 16;

// Status word of PlaybackInfo.
enum TarnPlaybackStatus : DWORD {
  TARNPLAYBACK_STATUS_NONE = 0,
  TARNPLAYBACK_STATUS_FEED_TOO_SLOW = 1,  // the card ran dry while nothing waited
  TARNPLAYBACK_STATUS_DROPPED = 3,        // ran dry while frames waited, or the output stalled
};

#pragma pack(push, 1)
struct PlaybackInfo {
  BYTE running;
  DWORD status;
  BYTE readerActive;
  DWORD readerPosition;  // frame within the current clip, low 32 bits
  DWORD clipFrames;      // end - start of the current clip, 0 without one
  DWORD clipsDone;
};
static_assert(sizeof(PlaybackInfo) == 18 && offsetof(PlaybackInfo, status) == 1 &&
              offsetof(PlaybackInfo, readerActive) == 5 && offsetof(PlaybackInfo, readerPosition) == 6 &&
              offsetof(PlaybackInfo, clipFrames) == 10 && offsetof(PlaybackInfo, clipsDone) == 14);

// A clip of the reader's list: field order kept, adapters as native pointers.
struct ReaderClip {
  CTarnFormatAdapter* videoAdapter;  // or null
  BYTE dpx;                          // frames are read with a DPX frame request
  DWORD videoBytes;                  // video bytes of one frame
  DWORD videoMode;                   // audio samples per frame and frame duration
  DWORD memoryFormat;
  DWORD startFrame;                  // within the media files
  DWORD endFrame;                    // the clip has end - start frames
  CTarnFormatAdapter* audioAdapter;  // or null
  DWORD audioChannelMask;
};
#pragma pack(pop)

typedef void* TarnPlaybackHandle;

// TarnPlaybackStart's answer when its start field count has passed.
constexpr int TARNPLAYBACK_START_PASSED = -2;

extern "C" {
__declspec(dllexport) TarnPlaybackHandle TarnPlaybackCreate(void);
__declspec(dllexport) int TarnPlaybackConfig(TarnPlaybackHandle handle, int card, int outputChannel,
                                             int videoMode, int memoryFormat, int updateFormat);
__declspec(dllexport) void TarnPlaybackGetVideoInfo(TarnPlaybackHandle handle, int* videoMode,
                                                    int* linePixels, int* lines);
__declspec(dllexport) void TarnPlaybackGetVideoPlaybackInfo(TarnPlaybackHandle handle, PlaybackInfo* info);
// 0 started; -1 already running (nothing changes), no card, or the thread could not start;
// TARNPLAYBACK_START_PASSED: the card's output is already at or past a start field count
// given (not 0): started, the clip would go on air behind its start point, so nothing starts.
__declspec(dllexport) int TarnPlaybackStart(TarnPlaybackHandle handle, int startFieldCount);
// 0 a played frame was copied out; 1 stopped or none waiting; -1 not configured.
// The buffers of the record copied out are the caller's until its next call
// (a stop, a start or a new configuration leaves them alone): no reader
// refills them while the caller reads its picture.
__declspec(dllexport) int TarnPlaybackGetAVFrame(TarnPlaybackHandle handle, av_play_buffer* frame);
__declspec(dllexport) bool TarnPlaybackGetFreeAVBuffer(TarnPlaybackHandle handle, av_play_buffer** frame);
__declspec(dllexport) bool TarnPlaybackPutPlayAVBuffer(TarnPlaybackHandle handle, av_play_buffer* frame);
__declspec(dllexport) bool TarnPlaybackRetuenFreeAVBuffer(TarnPlaybackHandle handle, av_play_buffer* frame);
__declspec(dllexport) int TarnPlaybackStop(TarnPlaybackHandle handle);
__declspec(dllexport) void TarnPlaybackDestroy(TarnPlaybackHandle handle);
__declspec(dllexport) void TarnPlaybackWaitAFrame(TarnPlaybackHandle handle, int type);

__declspec(dllexport) void TarnPlaybackReaderAdd(TarnPlaybackHandle handle, ReaderClip* clip);
__declspec(dllexport) void TarnPlaybackReaderClear(TarnPlaybackHandle handle);
__declspec(dllexport) bool TarnPlaybackReaderStart(TarnPlaybackHandle handle);
__declspec(dllexport) void TarnPlaybackReaderStop(TarnPlaybackHandle handle);
__declspec(dllexport) void TarnPlaybackReaderPause(TarnPlaybackHandle handle);
__declspec(dllexport) void TarnPlaybackReaderResume(TarnPlaybackHandle handle);
__declspec(dllexport) void TarnPlaybackSetStartFrame(TarnPlaybackHandle handle, DWORD positionLow,
                                                     DWORD positionHigh, int clipsToSkip);
__declspec(dllexport) void TarnPlaybackReaderReadAFrame(TarnPlaybackHandle handle, DWORD positionLow,
                                                        DWORD positionHigh);
}
