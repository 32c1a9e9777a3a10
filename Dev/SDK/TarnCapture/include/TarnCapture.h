// The capture engine's C interface: one handle captures one input channel of
// a card into ten frame buffers it owns, offers the newest frames for preview
// and writes clips through file adapters, under deck control or at once.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

class CTarnFormatAdapter;
typedef void* TarnCaptureHandle;

#pragma pack(push, 1)
// The frame record: the engine keeps one per buffer and copies it out in
// TarnCaptureGetAVFrame. Field order as documented, pointers native width.
struct av_buffer {
  void* video;            // the caller's copy: start of the image
  void* audio;            // 67,200 bytes
  void* anc;              // 92,160 bytes; not copied to the caller
  uint32_t bufferId;      // 16 + pool index
  uint32_t videoBytes;    // bytes of one frame
  uint32_t audioSamples;  // sample frames read for this frame
  uint32_t fieldCount;    // card field count of the frame
  uint32_t videoMode;     // always VID_INVALID; not copied
  uint32_t frameNumber;   // frame of the frame's timecode at the deck's rate; not copied
  uint32_t reserved;      // 0
  uint32_t memoryFormat;  // the caller's copy only
  uint32_t dataOffset;    // bytes free in front of the image; not copied
  uint32_t reserved2;
  uint64_t timecode[3];  // RP188 time words of sources 1..3
  uint8_t reserved3;
};

// Status of a handle, filled by TarnCaptureGetVideoCaptureInfo.
struct CaptureInfo {
  uint32_t videoMode;
  uint32_t pixelsPerLine;
  uint32_t lines;
  uint8_t running;
  uint8_t prerollAndPlayStarted;
  uint8_t writing;
  uint8_t writerFinished;
  uint32_t dropCause;  // TarnCaptureDropCause
  uint8_t timecodeBreak;
  uint32_t framesWritten;
  uint32_t firstFrame;
  uint32_t lastFrame;
};
#pragma pack(pop)

static_assert(sizeof(CaptureInfo) == 33 && offsetof(CaptureInfo, dropCause) == 16 &&
              offsetof(CaptureInfo, timecodeBreak) == 20 && offsetof(CaptureInfo, framesWritten) == 21 &&
              offsetof(CaptureInfo, lastFrame) == 29);
static_assert(offsetof(av_buffer, bufferId) == 3 * sizeof(void*) &&
              offsetof(av_buffer, timecode) == 3 * sizeof(void*) + 40 &&
              sizeof(av_buffer) == 3 * sizeof(void*) + 65);

// Why a clip ended early (CaptureInfo::dropCause).
enum TarnCaptureDropCause : uint32_t {
  DROP_NONE = 0,
  DROP_WRITER_BEHIND = 1,   // no free buffer shortly before
  DROP_UNSTABLE_INPUT = 2,  // the card's field count jumped shortly before
  DROP_OTHER = 3,           // any other dropped frame, or a failed transfer
  DROP_WRITE_FAILED = 4,    // an adapter refused a frame or its audio
  DROP_DECK_LOST = 5,       // the deck stopped answering: no timecode for a frame
};

// Timecode sources (TarnCaptureSetTCSource).
enum TarnCaptureTimecodeSource : int {
  TC_SOURCE_DECK = 0,
  TC_SOURCE_RP188_1 = 1,
  TC_SOURCE_RP188_2 = 2,
  TC_SOURCE_RP188_3 = 3,
};

constexpr uint32_t TARNCAPTURE_BUFFERS = 10;
constexpr uint32_t TARNCAPTURE_VIDEO_BYTES = 0xC29000;
constexpr uint32_t TARNCAPTURE_AUDIO_BYTES = 67200;
constexpr uint32_t TARNCAPTURE_ANC_BYTES = 92160;

extern "C" {
__declspec(dllexport) TarnCaptureHandle TarnCaptureCreate(void);
__declspec(dllexport) int TarnCaptureConfig(TarnCaptureHandle handle, int card, int inputChannel,
                                            int videoMode, int memoryFormat, int updateFormat, int property43,
                                            int property37, int audioChannelMask, int deckPortFlags,
                                            int outputChannel, void* deck);
__declspec(dllexport) int TarnCaptureSetTCSource(TarnCaptureHandle handle, int source);
__declspec(dllexport) void TarnCaptureGetGoldenValue(TarnCaptureHandle handle, int* frameBytes, int* value);
__declspec(dllexport) void TarnCaptureGetVideoInfo(TarnCaptureHandle handle, int* videoMode, int* pixels,
                                                   int* lines);
__declspec(dllexport) void TarnCaptureGetVideoCaptureInfo(TarnCaptureHandle handle, CaptureInfo* info);
__declspec(dllexport) int TarnCaptureSetInOutPoints(TarnCaptureHandle handle, DWORD in, DWORD out,
                                                    const WCHAR* path);
__declspec(dllexport) int TarnCaptureStart(TarnCaptureHandle handle, int useDeck);
__declspec(dllexport) int TarnCaptureGetAVFrame(TarnCaptureHandle handle, av_buffer* frame);
__declspec(dllexport) int TarnReleaseBuffers(void* handle, ...);
__declspec(dllexport) int TarnCaptureDeckCueTo(void* handle, ...);
__declspec(dllexport) int TarnCaptureGetTimeCode(TarnCaptureHandle handle, int* frame, int* fieldCount);
__declspec(dllexport) int TarnCaptureStop(TarnCaptureHandle handle);
__declspec(dllexport) void TarnCaptureDestroy(TarnCaptureHandle handle);
__declspec(dllexport) void* TarnCaptureGetDeckControl(TarnCaptureHandle handle);
__declspec(dllexport) int TarnCaptureGetClip(TarnCaptureHandle handle, DWORD in, DWORD out,
                                             const WCHAR* path);
__declspec(dllexport) int TarnCaptureGetClipTFF(TarnCaptureHandle handle, DWORD in, DWORD out,
                                                int prerollSeconds, int frameOffset,
                                                CTarnFormatAdapter* video, int dataOffset,
                                                CTarnFormatAdapter* audio);
__declspec(dllexport) int TarnCaptureCrashRecord(TarnCaptureHandle handle, const WCHAR* path);
__declspec(dllexport) int TarnCaptureCrashRecordTFF(TarnCaptureHandle handle, CTarnFormatAdapter* video,
                                                    int dataOffset, CTarnFormatAdapter* audio,
                                                    bool singleFrame);
__declspec(dllexport) int TarnCaptureStopRecord(TarnCaptureHandle handle);
__declspec(dllexport) int TarnCaptureGetProgressInformation(TarnCaptureHandle handle, int* total, int* done);
__declspec(dllexport) bool TarnCaptureIsWriteInProgress(TarnCaptureHandle handle, int* count);
__declspec(dllexport) bool TarnCaptureHasDropFrame(TarnCaptureHandle handle, int* flag);
}
