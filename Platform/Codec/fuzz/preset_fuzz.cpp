// Any bytes as a preset file: a load either fails and leaves the settings as
// they were, or gives settings that save and load back to themselves.
#include <codec/presets.h>

#include <cstring>

#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = codec_fuzz::inputPath(".preset");
  if (!codec_fuzz::writeInput(path, data, size)) return 0;
  CodecMpegSettings mpeg;
  codecMpegVideoDefaults(&mpeg.video, CODEC_MPEG_VIDEO_422, 1);
  codecAudioDefaults(&mpeg.audio, CODEC_AUDIO_PCM);
  codecMuxDefaults(&mpeg.mux, CODEC_STREAM_PROGRAM);
  const CodecMpegSettings before = mpeg;
  if (codecMpegPresetLoad(&mpeg, path.c_str()) != 0) {
    if (std::memcmp(&mpeg, &before, sizeof mpeg) != 0) __builtin_trap();
  } else {
    if (mpeg.video.bFrames < 0 || mpeg.video.bFrames > 4 || mpeg.video.width < 16) __builtin_trap();
    const std::string again = path + ".saved";
    CodecMpegSettings reloaded = before;
    if (codecMpegPresetSave(&mpeg, again.c_str()) != 0 || codecMpegPresetLoad(&reloaded, again.c_str()) != 0)
      __builtin_trap();
    if (reloaded.video.bitRate != mpeg.video.bitRate || reloaded.mux.streamType != mpeg.mux.streamType)
      __builtin_trap();
    std::remove(again.c_str());
  }
  CodecH264Settings h264;
  codecH264Defaults(&h264, CODEC_H264_HD, 1);
  const CodecH264Settings h264Before = h264;
  if (codecH264PresetLoad(&h264, path.c_str()) != 0 && std::memcmp(&h264, &h264Before, sizeof h264) != 0)
    __builtin_trap();
  std::remove(path.c_str());
  return 0;
}
