// Numbered DPX files of 10-bit RGB (three samples filled into one 32-bit word,
// method A), one frame per file, in either byte order: memory format 7 is a
// big-endian file, memory format 5 a little-endian one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DPXBase.h"
#include "ImageSequenceAdapter.h"
#include "TFFormatAdapter.h"

// What a DPX header says, once checked.
struct DpxHeaderInfo {
  bool bigEndian = false;
  uint32_t dataOffset = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t orientation = 0;
  float frameRate = 0;  // 0 when the file carries none
  bool hasTimeCode = false;
  uint32_t timeCode = 0;  // 0 when undefined
  int scaling = 2;
  int flip = 0;
  int transfer = 0;
  char deviceName[32] = {};
};

class DPXImpl : public DPXBase {
 public:
  int byteOrder() const override { return m_valid ? (m_bigEndian ? 1 : 2) : 0; }

  // Checks a header of `bytes` bytes; false (with the reason in the debug
  // output and the library log) when it is not one this reader takes.
  static bool parse(const BYTE* header, size_t bytes, DpxHeaderInfo& out);

  // Builds the header of a written sequence.
  bool build(uint32_t width, uint32_t height, float rate, int scaling, int transfer, const char* deviceName,
             bool bigEndian);
  // Per-frame fields, then the header into the start of `buffer`.
  void stamp(BYTE* buffer, const char* fileName, int index, DWORD timeCode);
  // Takes a checked header as the sequence's.
  void accept(const DpxHeaderInfo& info);
  uint32_t width() const { return m_width; }
  uint32_t height() const { return m_height; }

 private:
  uint32_t m_width = 0;
  uint32_t m_height = 0;
};

struct DPXFormat {
  using Impl = DPXImpl;
  using HeaderInfo = DpxHeaderInfo;
  static constexpr int kInfoKind = kInfoDPX;
  static constexpr DWORD kHeaderBytes = 2048;
  static constexpr int kBigFileFormat = 4;
  static constexpr int kLittleFileFormat = 6;
};

class DPXAdapter : public ImageSequenceAdapter<DPXFormat> {
 public:
  DPXAdapter();
  ~DPXAdapter() override;

  bool readFile(FileHandle& file, Info* request) override;
  bool prepareHeader() override;
  bool writeFile(FileHandle& file, Info* request) override;

  DWORD timeCode() const { return m_timeCode; }

 protected:
  void takeOwnDescription(Info& info) override;
  void giveOwnDescription(Info& info) override;
  void tookHeader(const DpxHeaderInfo& header) override;

 private:
  int m_scaling = 2;
  int m_flip = 2;
  DWORD m_timeCode = 0;
  char m_deviceName[32] = {};
  int m_transfer = 2;
};
