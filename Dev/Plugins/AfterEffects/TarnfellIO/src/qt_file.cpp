/*
 * Writes a movie through the TXQT wrapper calls. open() looks up the mode in the settings that
 * video points to, fills the wrapper's file description from it and sets the image size and line
 * pitch that writeVideo() relies on. Each frame is then either packed from 8-bit ARGB into one
 * reused buffer or handed over as v210 already. The caller must set video before open() and its
 * conversion before writeVideo(), which otherwise answer false.
 */
#include "qt_file.h"

#include <cstring>

#include "Pixpack.h"
#include "video_formats.h"

namespace tfio {

namespace {
constexpr size_t kLineBufferBytes = 8376320;

// One v210 line of black (Y 64, Cb = Cr = 512).
void BlackLine(uint8_t* line, uint32_t pitch) {
  // Each word holds three 10-bit samples, lowest bits first, and four words hold six pixels: Cb Y
  // Cr, Y Cb Y, Cr Y Cb, Y Cr Y. Chroma and luma therefore swap places from word to word.
  const uint32_t words[4] = {512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20,
                             512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20};
  for (uint32_t i = 0; i + 4 <= pitch; i += 4) std::memcpy(line + i, &words[(i / 4) % 4], 4);
}
}  // namespace

CTFQTFile::CTFQTFile() : lines_(kLineBufferBytes, 0) { TXQTNew(&handle_); }

CTFQTFile::~CTFQTFile() {
  if (handle_) TXQTDelete(handle_);
  TXQTDeinitialize();
}

bool CTFQTFile::open(const char* path, int mode) {
  if (!handle_ || !video) return false;
  const ModeFormat* f = FormatOfMode(video->videoMode);
  if (!f) return false;
  TXFileInfoTag info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.recordSize = sizeof info;
  info.hasVideo = 1;
  info.video.kind = 1, info.video.bits = 10, info.video.wordSize = 32;  // memory format 3
  info.video.throughQuickTime = 0;
  info.video.width = f->width;
  info.video.height = f->height;
  // A time scale of 2997 with a duration of 100 a frame gives 29.97 frames a second.
  info.video.timeScale = video->rate100;
  info.video.frameDuration = video->scale;
  info.video.frameBytes = int32_t(V210FrameBytes(video->videoMode));
  info.video.slotBytes = info.video.frameBytes;
  info.video.fieldMode = f->scan == 1 ? 1 : f->scan == 2 ? 2 : 0;
  info.video.pixelAspect = video->wide;
  if (TXQTOpen(handle_, path, mode, &info, 0) != 0) return false;
  std::memset(static_cast<void*>(&image_), 0, sizeof image_);
  std::memset(static_cast<void*>(&audio_tag_), 0, sizeof audio_tag_);
  image_.width = f->width;
  image_.height = f->height;
  pitch = V210Pitch(f->width);
  open_ = true;
  return true;
}

bool CTFQTFile::close() {
  if (!open_) return false;
  // Cleared before the wrapper is asked, so that even after a failed close further writes and a
  // second close are refused.
  open_ = false;
  return TXQTClose(handle_) == 0;
}

bool CTFQTFile::writeVideo(int32_t frame, const uint8_t* pixels, int32_t rowBytes, int32_t srcWidth,
                           int32_t srcHeight) {
  if (!open_ || !video || !video->conversion || !pixels) return false;
  image_.frameNumber = frame;
  if (video->conversion->sourceKind == 0) {
    const uint32_t lines = uint32_t(image_.height);
    // The buffer keeps the size it got at construction; a 1920 x 1080 frame needs 5120 x 1080 =
    // 5,529,600 bytes of it.
    if (size_t(pitch) * lines > lines_.size()) return false;
    // The host's own lines are read, no more: a frame narrower than the mode
    // or with rows shorter than its pixels is not converted.
    if (srcWidth < image_.width || rowBytes < image_.width * 4 || srcHeight <= 0) return false;
    const uint32_t from_host = std::min(lines, uint32_t(srcHeight));
    for (uint32_t i = 0; i < from_host; ++i)
      CompressStripV210(reinterpret_cast<char*>(lines_.data() + size_t(i) * pitch),
                        const_cast<uint8_t*>(pixels + size_t(i) * size_t(rowBytes)), 6,
                        unsigned(image_.width), unsigned(video->conversion->matrix), 0);
    // Lines of the mode the host frame lacks (a 480-line composition in a
    // 486-line mode) are black.
    for (uint32_t i = from_host; i < lines; ++i) BlackLine(lines_.data() + size_t(i) * pitch, pitch);
    image_.buffer = lines_.data();
  } else if (video->conversion->sourceKind == 3) {
    // No conversion and no copy: the wrapper gets the caller's own buffer, which must already hold
    // the mode's layout.
    image_.buffer = const_cast<uint8_t*>(pixels);
  } else {
    return false;
  }
  image_.wait = 1;
  return TXQTWriteImageFrame(handle_, &image_) == 0;
}

}  // namespace tfio
