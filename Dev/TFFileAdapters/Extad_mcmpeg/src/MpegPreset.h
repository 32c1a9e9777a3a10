// Encoder settings of the MPEG-2 adapter: the codec layer's settings block,
// made from a video mode and audio format (Init) or from a preset file (Load).
#pragma once

#include <codec/settings.h>

#include <string>

#include "TFFormatAdapter.h"

class MpegPreset : public Preset {
 public:
  static constexpr int kPresetId = 101;

  MpegPreset() = default;
  ~MpegPreset() override;

  bool Init(PresetInit& request) override;
  bool Load(PresetInit& request, const char* path) override;
  int ShowDialog() override;
  bool Save(const char* path) override;
  void* GetSettings() override { return m_settings; }

  const std::string& lastError() const { return m_error; }

 private:
  // A new block with the video part for the record's mode; null when the
  // mode has no row.
  static CodecMpegSettings* newBlockForMode(const PresetInit& request);
  void replace(CodecMpegSettings* settings);

  CodecMpegSettings* m_settings = nullptr;
  std::string m_error;
};
