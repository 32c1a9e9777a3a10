/*
 * Builds and keeps the codec settings for one video mode. Init and Load both drop the previous
 * settings and start from the mode's defaults, and Load then reads the preset file over them. A
 * pointer obtained from GetSettings is therefore stale after either call gets that far.
 */
#include "H264Preset.h"

#include <codec/presets.h>

#include <new>

#include "VideoModeTable.h"

H264Preset::~H264Preset() { delete m_settings; }

bool H264Preset::videoTypeForMode(int videoMode, int& videoType, int& pal) {
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  if (row == nullptr) return false;
  if (videoMode == 0 || videoMode == 1)
    videoType = CODEC_H264_SD;
  else if (videoMode == 2 || videoMode == 3)
    videoType = CODEC_H264_HD_HIGH;
  else
    videoType = CODEC_H264_HD;
  pal = row->rateNumerator == 25 || row->rateNumerator == 50 ? 1 : 0;
  return true;
}

bool H264Preset::applyVideoDefaults(CodecH264Settings& settings, int videoMode) {
  int videoType = 0, pal = 0;
  if (!videoTypeForMode(videoMode, videoType, pal)) return false;
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  if (codecH264Defaults(&settings, videoType, pal) != CODEC_OK) return false;
  // The defaults know only a type and a PAL flag, so the mode's exact rate and size must be set
  // after them.
  settings.frameRate = double(row->rateNumerator) / double(row->rateDenominator);
  settings.width = row->width;
  settings.height = row->height;
  return true;
}

bool H264Preset::Init(PresetInit& request) {
  if (request.kind != kInfoPresetInit) return false;
  delete m_settings;
  m_settings = new (std::nothrow) CodecH264Settings{};
  if (m_settings == nullptr) return false;
  // Without video the mode is not looked up, and the settings stay value-initialized.
  const bool video = !request.hasVideo || applyVideoDefaults(*m_settings, request.video_mode);
  if (video && !request.hasAudio) return true;
  delete m_settings;
  m_settings = nullptr;
  return false;
}

bool H264Preset::Load(PresetInit& request, const char* path) {
  // A request refused here leaves the earlier settings in place, whereas a mode without a row,
  // found later, leaves none.
  if (request.kind != kInfoPresetInit || request.hasAudio) return false;
  delete m_settings;
  m_settings = new (std::nothrow) CodecH264Settings{};
  if (m_settings == nullptr) return false;
  if (!applyVideoDefaults(*m_settings, request.video_mode)) {
    delete m_settings;
    m_settings = nullptr;
    return false;
  }
  // If the file can't be loaded the result is false, but m_settings is still allocated.
  return codecH264PresetLoad(m_settings, path) == CODEC_OK;
}

int H264Preset::ShowDialog() {
  if (m_settings == nullptr) return 1;
  return codecH264Dialog(m_settings, &m_settings->rate, &m_settings->structure, 87, nullptr);
}

bool H264Preset::Save(const char* path) {
  return m_settings != nullptr && codecH264PresetSave(m_settings, path) == CODEC_OK;
}
