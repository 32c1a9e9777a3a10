// Numbered Cineon files (V4.5) of three 10-bit channels packed into one
// 32-bit word per pixel, one frame per file, in either byte order: memory
// format 7 is a big-endian file, memory format 5 a little-endian one.
#pragma once

#include <cstdint>

#include "../dpx/DPXBase.h"
#include "../dpx/ImageSequenceAdapter.h"
#include "TFFormatAdapter.h"

struct CineonHeaderInfo {
  bool bigEndian = false;
  uint32_t dataOffset = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float frameRate = 0;  // 0 when the file carries none
  int scaling = 1;
  int flip = 0;
};

class CineonImpl : public DPXBase {
 public:
  int byteOrder() const override { return m_valid ? (m_bigEndian ? 1 : 2) : 0; }

  // Checks a header of `bytes` bytes.
  static bool parse(const BYTE* header, size_t bytes, CineonHeaderInfo& out);
  bool build(uint32_t width, uint32_t height, float rate, int scaling, bool bigEndian);
  void stamp(BYTE* buffer, const char* fileName, int index);
  void accept(const CineonHeaderInfo& info);
};

struct CineonFormat {
  using Impl = CineonImpl;
  using HeaderInfo = CineonHeaderInfo;
  static constexpr int kInfoKind = kInfoCineon;
  static constexpr DWORD kHeaderBytes = 2048;
  static constexpr int kBigFileFormat = 3;
  static constexpr int kLittleFileFormat = 5;
};

class CineonAdapter : public ImageSequenceAdapter<CineonFormat> {
 public:
  CineonAdapter();
  ~CineonAdapter() override;

  bool readFile(FileHandle& file, Info* request) override;
  bool prepareHeader() override;
  bool writeFile(FileHandle& file, Info* request) override;

 protected:
  void takeOwnDescription(Info& info) override;
  void giveOwnDescription(Info& info) override;
  void tookHeader(const CineonHeaderInfo& header) override;

 private:
  int m_scaling = 1;
  int m_flip = 0;
};
