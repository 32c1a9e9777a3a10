// Settings dialogs and preset files.
//
// Preset file format (text, UTF-8, at most 64 KB): the first line is
//   "TarnfellCodecPreset 1 <kind>"
// with <kind> "mpeg2" or "h264"; each further line is "<name>=<value>" for one
// settings field, named as in the records ("video.bitRate", "audio.channels",
// "mux.streamType", "rate.quality", "structure.bFrames", ...), integers in
// decimal and the frame rate as a decimal fraction. Blank lines and lines
// starting with '#' are skipped. Names the reader does not know are skipped
// too, so newer files load; a malformed line, a second header or a value
// outside its field's range fails the whole load and leaves the settings as
// they were.
//
// Dialogs: there is no window here. A dialog hands a copy of the settings to
// the process's responder, which may edit it and answers 0 to confirm; the
// copy replaces the settings only then. With no responder set a dialog
// confirms at once and changes nothing.
#pragma once

#include "settings.h"

extern "C" {

enum CodecDialogKind : int32_t {
  CODEC_DIALOG_MPEG = 1,
  CODEC_DIALOG_H264 = 2,
};

// `settings` is a CodecMpegSettings or CodecH264Settings copy by kind;
// `pages` the page flags the caller passed.
typedef int (*CodecDialogResponder)(int32_t kind, void* settings, int32_t pages, void* context);
CODEC_API void codecSetDialogResponder(CodecDialogResponder responder, void* context);

// 0 when confirmed, CODEC_ERR_CANCELLED when dismissed.
CODEC_API int codecMpegDialog(CodecMpegSettings* settings, void* parent, int32_t pages, int32_t enabledPages);
CODEC_API int codecMpegPresetSave(const CodecMpegSettings* settings, const char* path);
CODEC_API int codecMpegPresetLoad(CodecMpegSettings* settings, const char* path);

// `rate` and `structure` are the blocks inside `settings` the dialog edits.
CODEC_API int codecH264Dialog(CodecH264Settings* settings, CodecH264RateSettings* rate,
                              CodecH264StructureSettings* structure, int32_t pages, void* parent);
CODEC_API int codecH264PresetSave(const CodecH264Settings* settings, const char* path);
CODEC_API int codecH264PresetLoad(CodecH264Settings* settings, const char* path);

}  // extern "C"
