// The output file: a v210 QuickTime movie written through the QuickTime
// file wrapper, one frame at a time.
#pragma once

#include <TXQTPremiere.h>

#include <cstdint>
#include <vector>

namespace tfio {

// What a render writes (built at StartAdding).
struct ConversionRecord {
  int32_t sourceKind;  // 0: 8-bit ARGB to convert; 3: already v210
  int32_t matrix;
  uint8_t flag;
};
struct OutputVideoSettings {
  int32_t videoMode;
  int32_t memoryFormat;  // 3 (v210)
  uint8_t wide;
  int32_t rate100;
  int32_t scale;  // 100
  int32_t width, height;
  ConversionRecord* conversion;
};

class CTFFile {
 public:
  virtual ~CTFFile() = default;
  virtual bool open(const char* path, int mode) = 0;
  virtual bool close() = 0;
  virtual bool writeAudio(const void*, uint32_t) { return false; }
  virtual bool readAudio(void*, uint32_t) { return false; }
  // One frame from the host's pixels (rows of rowBytes), as the settings say.
  virtual bool writeVideo(int32_t frame, const uint8_t* pixels, int32_t rowBytes, int32_t srcWidth,
                          int32_t srcHeight) = 0;
  virtual bool readVideo(int32_t, uint8_t*) { return false; }

  OutputVideoSettings* video = nullptr;
  void* audio = nullptr;
  uint32_t pitch = 0;  // of a v210 line
};

class CTFQTFile final : public CTFFile {
 public:
  CTFQTFile();
  ~CTFQTFile() override;
  bool open(const char* path, int mode) override;
  bool close() override;
  bool writeVideo(int32_t frame, const uint8_t* pixels, int32_t rowBytes, int32_t srcWidth,
                  int32_t srcHeight) override;

 private:
  TXQTPremiere* handle_ = nullptr;
  TXImageFormatTag image_{};
  TXAudioFormatTag audio_tag_{};
  std::vector<uint8_t> lines_;  // the converted frame
  bool open_ = false;
};

}  // namespace tfio
