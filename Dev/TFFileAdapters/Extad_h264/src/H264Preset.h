// Encoder settings of the H.264 adapter: the codec layer's H.264 settings,
// made from a video mode (Init) or read from a preset file (Load). Video
// only: a request with audio is refused.
#pragma once

#include <codec/settings.h>

#include "TFFormatAdapter.h"

class H264Preset : public Preset {
 public:
  static constexpr int kPresetId = 102;

  H264Preset() = default;
  ~H264Preset() override;

  bool Init(PresetInit& request) override;
  bool Load(PresetInit& request, const char* path) override;
  int ShowDialog() override;
  bool Save(const char* path) override;
  void* GetSettings() override { return m_settings; }

  // The encoder's video type and PAL flag for a video mode; false for a mode
  // without a row.
  static bool videoTypeForMode(int videoMode, int& videoType, int& pal);

 private:
  static bool applyVideoDefaults(CodecH264Settings& settings, int videoMode);

  CodecH264Settings* m_settings = nullptr;
};
