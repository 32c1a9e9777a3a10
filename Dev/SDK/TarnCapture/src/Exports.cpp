// The flat C interface: every export checks its handle first.
#include <new>

#include "CaptureEngine.h"

using tarncapture::CTarnCapture;

namespace {
// Holds no check of its own: a null handle stays null through the cast, which TarnCaptureDestroy
// relies on.
CTarnCapture* Engine(TarnCaptureHandle handle) { return static_cast<CTarnCapture*>(handle); }
}  // namespace

extern "C" {

TarnCaptureHandle TarnCaptureCreate(void) {
  // Failing to allocate the object gives a null handle instead of throwing std::bad_alloc across
  // the C interface.
  CTarnCapture* engine = new (std::nothrow) CTarnCapture;
  // An engine whose Create() fails is deleted here, so the caller gets null and has nothing to
  // destroy.
  if (engine && !engine->Create()) {
    delete engine;
    engine = nullptr;
  }
  return engine;
}

int TarnCaptureConfig(TarnCaptureHandle handle, int card, int inputChannel, int videoMode, int memoryFormat,
                      int updateFormat, int property43, int property37, int audioChannelMask,
                      int deckPortFlags, int outputChannel, void* deck) {
  if (!handle) return -1;
  return Engine(handle)->Config(card, inputChannel, videoMode, memoryFormat, updateFormat, property43,
                                property37, audioChannelMask, deckPortFlags, outputChannel, deck);
}

int TarnCaptureSetTCSource(TarnCaptureHandle handle, int source) {
  return handle ? Engine(handle)->SetTCSource(source) : -1;
}

// With a null handle the outputs stay untouched and nothing is reported, so the caller should set
// them beforehand.
void TarnCaptureGetGoldenValue(TarnCaptureHandle handle, int* frameBytes, int* value) {
  if (handle) Engine(handle)->GetGoldenValue(frameBytes, value);
}

void TarnCaptureGetVideoInfo(TarnCaptureHandle handle, int* videoMode, int* pixels, int* lines) {
  if (handle) Engine(handle)->GetVideoInfo(videoMode, pixels, lines);
}

void TarnCaptureGetVideoCaptureInfo(TarnCaptureHandle handle, CaptureInfo* info) {
  if (handle) Engine(handle)->GetCaptureInfo(info);
}

// OUT is exclusive: IN at frame 100 and OUT at 110 make a clip of 10 frames, 100 to 109. OUT at or
// before IN returns -1. A null path sets the points without preparing a TGA sequence.
int TarnCaptureSetInOutPoints(TarnCaptureHandle handle, DWORD in, DWORD out, const WCHAR* path) {
  return handle ? Engine(handle)->SetInOutPoints(in, out, path) : -1;
}

int TarnCaptureStart(TarnCaptureHandle handle, int useDeck) {
  return handle ? Engine(handle)->Start(useDeck) : -1;
}

int TarnCaptureGetAVFrame(TarnCaptureHandle handle, av_buffer* frame) {
  return handle ? Engine(handle)->GetAVFrame(frame) : -1;
}

int TarnReleaseBuffers(void* handle, ...) { return handle ? 0 : -1; }

int TarnCaptureDeckCueTo(void*, ...) { return -1; }

int TarnCaptureGetTimeCode(TarnCaptureHandle handle, int* frame, int* fieldCount) {
  return handle ? Engine(handle)->GetTimeCode(frame, fieldCount) : -1;
}

int TarnCaptureStop(TarnCaptureHandle handle) { return handle ? Engine(handle)->Stop() : -1; }

// Needs no null check, since deleting a null pointer does nothing.
void TarnCaptureDestroy(TarnCaptureHandle handle) { delete Engine(handle); }

void* TarnCaptureGetDeckControl(TarnCaptureHandle handle) {
  return handle ? Engine(handle)->Deck() : nullptr;
}

// Zero does not mean the clip is written: the deck is still prerolling, and the writer thread
// stores the frames later.
int TarnCaptureGetClip(TarnCaptureHandle handle, DWORD in, DWORD out, const WCHAR* path) {
  return handle ? Engine(handle)->GetClip(in, out, path) : -1;
}

// The adapters are used by the writer thread after this returns, so they must outlive it. One of
// the two may be null, not both. The preroll and frame offset stay in the engine after the clip.
int TarnCaptureGetClipTFF(TarnCaptureHandle handle, DWORD in, DWORD out, int prerollSeconds, int frameOffset,
                          CTarnFormatAdapter* video, int dataOffset, CTarnFormatAdapter* audio) {
  return handle ? Engine(handle)->StartGetClip(in, out, prerollSeconds, frameOffset, video, dataOffset, audio)
                : -1;
}

// Unlike TarnCaptureGetClip, a null path is refused here.
int TarnCaptureCrashRecord(TarnCaptureHandle handle, const WCHAR* path) {
  return handle ? Engine(handle)->CrashRecord(path) : -1;
}

// With singleFrame the writer ends by itself after one frame is written.
int TarnCaptureCrashRecordTFF(TarnCaptureHandle handle, CTarnFormatAdapter* video, int dataOffset,
                              CTarnFormatAdapter* audio, bool singleFrame) {
  return handle ? Engine(handle)->CrashRecordTFF(video, dataOffset, audio, singleFrame) : -1;
}

// Only signals the writer and does not wait for it: a frame in hand may still reach the adapters
// after this returns.
int TarnCaptureStopRecord(TarnCaptureHandle handle) { return handle ? Engine(handle)->StopRecord() : -1; }

int TarnCaptureGetProgressInformation(TarnCaptureHandle handle, int* total, int* done) {
  if (!handle) return -1;
  return Engine(handle)->GetProgressInformation(total, done);
}

// False for a null handle too, with count left untouched.
bool TarnCaptureIsWriteInProgress(TarnCaptureHandle handle, int* count) {
  return handle ? Engine(handle)->IsWriteInProgress(count) : false;
}

bool TarnCaptureHasDropFrame(TarnCaptureHandle handle, int* flag) {
  return handle ? Engine(handle)->HasDropFrame(flag) : false;
}

}  // extern "C"
