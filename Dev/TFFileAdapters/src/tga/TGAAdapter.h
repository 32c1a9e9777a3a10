// Numbered Targa files, one frame per file, uncompressed true colour of 32
// bits a pixel (memory format 6) or 24 (memory format 9). Targa carries no
// frame rate, so the adapter reports no video mode.
#pragma once

#include <cstdint>

#include "../sequence/SequentialFile.h"
#include "TFFormatAdapter.h"

struct TgaHeaderInfo {
  uint16_t width = 0;
  uint16_t height = 0;
  int bits = 0;
  int flip = 0;
  uint32_t pixelOffset = 0;  // 18 + identification + colour map
};

class TGAAdapter : public CTarnFormatAdapter, public SequentialFile {
 public:
  TGAAdapter();
  ~TGAAdapter() override;

  // Checks a header; only uncompressed 24- and 32-bit true colour is taken.
  static bool parse(const BYTE* header, size_t bytes, TgaHeaderInfo& out);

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
  int GetFileInfo(Info& info) override;
  int ReadVideoFrame(Info& frame) override;
  int CloseRead() override;

  bool readFile(FileHandle& file, Info* request) override;
  bool prepareHeader() override;
  DWORD fileBytes() override;
  bool writeFile(FileHandle& file, Info* request) override;

  int flip() const { return m_flip; }

 private:
  DWORD roundToSector(DWORD bytes) const;

  BYTE* m_header;  // page-aligned block: the header to write or the sector last read
  uint16_t m_width = 0;
  uint16_t m_height = 0;
  int m_bits = 32;
  int m_flip = 0;
  bool m_valid = false;
  DWORD m_sector = 512;
  OVERLAPPED m_overlapped;
};
