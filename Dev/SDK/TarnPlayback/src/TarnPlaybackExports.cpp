// The engine's flat C interface over CTarnPlayback.
#include "PlaybackReader.h"
#include "TarnPlayback.h"
#include "TarnPlaybackEngine.h"

namespace {

// The handle is the pointer TarnPlaybackCreate returned, so the cast recovers the object with no
// check of its type. Null stays null, which is why callers test the handle before using the
// result.
CTarnPlayback* Engine(TarnPlaybackHandle handle) { return static_cast<CTarnPlayback*>(handle); }

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// Low 5 with high 1 gives 4294967301; a high half with its top bit set gives a negative position.
int64_t Position(DWORD low, DWORD high) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

extern "C" {

// The caller owns the engine until it passes the handle to TarnPlaybackDestroy.
TarnPlaybackHandle TarnPlaybackCreate(void) { return new CTarnPlayback; }

int TarnPlaybackConfig(TarnPlaybackHandle handle, int card, int outputChannel, int videoMode,
                       int memoryFormat, int updateFormat) {
  return handle ? Engine(handle)->Config(card, outputChannel, videoMode, memoryFormat, updateFormat) : -1;
}

// On a null handle the outputs keep their old values, so a caller must set them beforehand.
void TarnPlaybackGetVideoInfo(TarnPlaybackHandle handle, int* videoMode, int* linePixels, int* lines) {
  if (handle) Engine(handle)->GetVideoInfo(videoMode, linePixels, lines);
}

void TarnPlaybackGetVideoPlaybackInfo(TarnPlaybackHandle handle, PlaybackInfo* info) {
  if (handle) Engine(handle)->GetVideoPlaybackInfo(info);
}

int TarnPlaybackStart(TarnPlaybackHandle handle, int startFieldCount) {
  return handle ? Engine(handle)->Start(startFieldCount) : -1;
}

int TarnPlaybackGetAVFrame(TarnPlaybackHandle handle, av_play_buffer* frame) {
  return handle ? Engine(handle)->GetAVFrame(frame) : -1;
}

bool TarnPlaybackGetFreeAVBuffer(TarnPlaybackHandle handle, av_play_buffer** frame) {
  if (!handle) {
    // Clears the caller's pointer so that a record from an earlier call isn't taken for a new one.
    if (frame) *frame = nullptr;
    return false;
  }
  // Must return before the write below, which needs a record in *frame.
  if (!Engine(handle)->GetFreeAVBuffer(frame)) return false;
  // A caller fills the record with 16-bit samples, whatever the reader last
  // put in it.
  (*frame)->audioSampleBytes = 2;
  return true;
}

bool TarnPlaybackPutPlayAVBuffer(TarnPlaybackHandle handle, av_play_buffer* frame) {
  return handle && Engine(handle)->PutPlayAVBuffer(frame);
}

bool TarnPlaybackRetuenFreeAVBuffer(TarnPlaybackHandle handle, av_play_buffer* frame) {
  return handle && Engine(handle)->ReturnFreeAVBuffer(frame);
}

int TarnPlaybackStop(TarnPlaybackHandle handle) { return handle ? Engine(handle)->Stop() : -1; }

// Deleting null does nothing, so no test is needed. The records are members of the engine, so
// pointers to them die with it.
void TarnPlaybackDestroy(TarnPlaybackHandle handle) { delete Engine(handle); }

// With a null handle this returns at once, so a loop paced by it would not pause.
void TarnPlaybackWaitAFrame(TarnPlaybackHandle handle, int type) {
  if (handle) Engine(handle)->WaitAFrame(type);
}

void TarnPlaybackReaderAdd(TarnPlaybackHandle handle, ReaderClip* clip) {
  if (handle) Engine(handle)->Reader()->Add(clip);
}

void TarnPlaybackReaderClear(TarnPlaybackHandle handle) {
  if (handle) Engine(handle)->Reader()->Clear();
}

bool TarnPlaybackReaderStart(TarnPlaybackHandle handle) {
  return handle && Engine(handle)->Reader()->Start();
}

void TarnPlaybackReaderStop(TarnPlaybackHandle handle) {
  if (handle) Engine(handle)->Reader()->Stop();
}

void TarnPlaybackReaderPause(TarnPlaybackHandle handle) {
  if (handle) Engine(handle)->Reader()->Pause();
}

void TarnPlaybackReaderResume(TarnPlaybackHandle handle) {
  if (handle) Engine(handle)->Reader()->Resume();
}

// The position comes as two 32-bit halves, low first, and reaches the reader as one signed 64-bit
// value.
void TarnPlaybackSetStartFrame(TarnPlaybackHandle handle, DWORD positionLow, DWORD positionHigh,
                               int clipsToSkip) {
  if (handle) Engine(handle)->Reader()->SetStartFrame(Position(positionLow, positionHigh), clipsToSkip);
}

void TarnPlaybackReaderReadAFrame(TarnPlaybackHandle handle, DWORD positionLow, DWORD positionHigh) {
  if (handle) Engine(handle)->Reader()->ReadAFrame(Position(positionLow, positionHigh));
}

}  // extern "C"
