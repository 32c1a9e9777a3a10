// Numbered Cineon files (V4.5) of three 10-bit channels packed into one
// 32-bit word per pixel, one frame per file, in either byte order: memory
// format 7 is a big-endian file, memory format 5 a little-endian one.
#pragma once

#include <cstdint>

#include "../dpx/DPXBase.h"
#include "../sequence/SequentialFile.h"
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

class CineonAdapter : public CTarnFormatAdapter, public SequentialFile {
 public:
  CineonAdapter();
  ~CineonAdapter() override;

  int SetFileName(const char* path) override;
  int OpenWrite(int flag) override;
  int SetFileInfo(Info& info) override;
  int WriteVideoFrame(Info& frame) override;
  int CloseWrite(int flag) override;
  int OpenReadAt(int frame, int sample, int unused) override;
  int OpenRead(int flag) override;
  int Seek(INT64 frame, INT64 sample) override;
  int GetFrameSize() override;
  int GetFrameCount() override;
  int GetVideoFormat(int* height, int* width, int* frameBytes, float* fps) override;
  int GetFileInfo(Info& info) override;
  int ReadVideoFrame(Info& frame) override;
  int CloseRead() override;

  bool readFile(FileHandle& file, Info* request) override;
  bool endRead() override;
  bool prepareHeader() override;
  DWORD fileBytes() override;
  bool writeFile(FileHandle& file, Info* request) override;
  bool endWrite() override;

  const CineonImpl& impl() const { return m_impl; }

 private:
  CineonImpl m_impl;
  int m_width = 0;
  int m_height = 0;
  float m_rate = 0;
  int m_scaling = 1;
  int m_flip = 0;
};
