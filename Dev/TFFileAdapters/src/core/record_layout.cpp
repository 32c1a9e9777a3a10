// The record layouts are shared with separately built libraries; these checks
// keep them from drifting.
#include <cstddef>

#include "TFFormatAdapter.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// The # operators put type and field into the message, so a failed check names the member that
// moved.
#define PIN(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

static_assert(sizeof(void*) == 8, "records are laid out for 64-bit pointers");

PIN(Info, kind, 8);
// Info has 16 bytes, yet hasVideo is pinned at 12 below: the derived record begins inside the
// base's tail padding, so its fields cannot be located by counting from sizeof(Info).
static_assert(sizeof(Info) == 16);

// From offset 24 on, the 32-bit form's offsets hold byte for byte.
PIN(TFFA_FileInfo, hasVideo, 12);
PIN(TFFA_FileInfo, frame_width, 16);
PIN(TFFA_FileInfo, frame_height, 20);
PIN(TFFA_FileInfo, frameDuration, 24);
PIN(TFFA_FileInfo, timeScale, 32);
PIN(TFFA_FileInfo, frameHeaderRoom, 40);
PIN(TFFA_FileInfo, decodedFrameBytes, 44);
PIN(TFFA_FileInfo, video_mode, 48);
PIN(TFFA_FileInfo, memory_format, 52);
PIN(TFFA_FileInfo, frameBytes, 56);
PIN(TFFA_FileInfo, file_format, 60);
PIN(TFFA_FileInfo, timeCodeMode, 64);
PIN(TFFA_FileInfo, quickTimeMarker, 68);
PIN(TFFA_FileInfo, hasAudio, 72);
PIN(TFFA_FileInfo, bitsPerSample, 76);
PIN(TFFA_FileInfo, sampleRate, 80);
PIN(TFFA_FileInfo, channels, 84);
PIN(TFFA_FileInfo, samplesPerChunk, 88);
PIN(TFFA_FileInfo, sampleCount, 96);
PIN(TFFA_FileInfo, sharedRead, 104);
PIN(TFFA_FileInfo, expectedFrames, 108);
PIN(TFFA_FileInfo, start_frame_index, 112);
PIN(TFFA_FileInfo, scaling, 116);
PIN(TFFA_FileInfo, flip, 120);
PIN(TFFA_FileInfo, startTimeCode, 124);
// The QuickTime, wave, sequence, AVI and MCMP2 records place their first own field at 128, right
// after this base, so a larger TFFA_FileInfo would move theirs too.
static_assert(sizeof(TFFA_FileInfo) == 128);

PIN(TFFA_QuickTimeInfo, frameBufferSize, 128);
PIN(TFFA_QuickTimeInfo, framesPerSecond, 132);
PIN(TFFA_QuickTimeInfo, codec, 136);
PIN(TFFA_QuickTimeInfo, codecEnd, 140);
PIN(TFFA_QuickTimeInfo, frameCount, 144);
PIN(TFFA_QuickTimeInfo, audioByteOrder, 148);
PIN(TFFA_QuickTimeInfo, timeCode, 152);
// This holds the order of the track's members, not their offsets.
static_assert(offsetof(QTTimecodeTrack, hasMarker) < offsetof(QTTimecodeTrack, marker) &&
              offsetof(QTTimecodeTrack, marker) < offsetof(QTTimecodeTrack, hasTimeCodeTrack) &&
              offsetof(QTTimecodeTrack, hasTimeCodeTrack) < offsetof(QTTimecodeTrack, start) &&
              offsetof(QTTimecodeTrack, start) < offsetof(QTTimecodeTrack, sampleOffset));

PIN(TFFA_WaveFileInfo, extensible, 128);
PIN(TFFA_WaveFileInfo, reserveSamples, 132);
PIN(TFFA_WaveFileInfo, broadcastExtension, 136);
PIN(TFFA_WaveFileInfo, timeReference, 144);
static_assert(sizeof(TFFA_WaveFileInfo) == 152);

// The sequence base ends at 136 + 8 = 144. The Cineon and TGA records have that same size and so
// add no storage, while the DPX record goes on at 144, with deviceName in the 32 bytes before 176.
PIN(SeqentialFileInfo, listener, 128);
PIN(SeqentialFileInfo, reserved, 136);
static_assert(sizeof(TFFA_CineonFileInfo) == 144);
static_assert(sizeof(TFFA_TGAFileInfo) == 144);
PIN(TFFA_DPXFileInfo, deviceName, 144);
PIN(TFFA_DPXFileInfo, transferCharacteristic, 176);
static_assert(sizeof(TFFA_DPXFileInfo) == 184);

PIN(TFFA_AVIFileInfo, audioLength, 128);
static_assert(sizeof(TFFA_AVIFileInfo) == 136);
PIN(TFFA_MCMP2FileInfo, preset, 128);
static_assert(sizeof(TFFA_MCMP2FileInfo) == 136);
static_assert(sizeof(PresetInit) == 128);

// The QuickTime and DPX frame records below have the same 32 bytes as this one.
PIN(TFFA_VideoFrameInfo, buffer, 16);
PIN(TFFA_VideoFrameInfo, dataOffset, 24);
PIN(TFFA_VideoFrameInfo, timeCode, 28);
static_assert(sizeof(TFFA_VideoFrameInfo) == 32);
static_assert(sizeof(TFFA_QTFrameInfo) == 32);
PIN(TFFA_DPXFrameInfo, timeCode, 28);
static_assert(sizeof(TFFA_DPXFrameInfo) == 32);

PIN(TFFA_MetaData, data, 16);
PIN(TFFA_MetaData, size, 32);
static_assert(sizeof(TFFA_MetaData) == 40);

// changeStartTimeCode takes the single byte at 12, and startTimeCode follows at the odd offset 13
// without padding.
PIN(TFFA_QuickTimeModify, changeStartTimeCode, 12);
PIN(TFFA_QuickTimeModify, startTimeCode, 13);
static_assert(sizeof(TFFA_QuickTimeModify) == 24);

// One byte each for hours, minutes, seconds and frames, with nothing between them.
static_assert(sizeof(TimeCode) == 4);
