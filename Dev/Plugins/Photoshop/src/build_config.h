// What one build of the export module programs: its output video mode and
// the frame it copies the image into. Each deliverable defines these.
#pragma once

#ifndef TARN_EXPORT_VIDEO_MODE
#error "a build of the export module names its video mode"
#endif

namespace tfexport {

constexpr unsigned kVideoMode = TARN_EXPORT_VIDEO_MODE;
constexpr int kFrameWidth = TARN_EXPORT_FRAME_WIDTH;
constexpr int kFrameHeight = TARN_EXPORT_FRAME_HEIGHT;
constexpr const char* kModuleName = TARN_EXPORT_NAME;

}  // namespace tfexport
