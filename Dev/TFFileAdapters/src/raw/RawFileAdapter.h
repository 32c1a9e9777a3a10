// Headerless files of back-to-back card frames, each one card buffer long,
// written and read without buffering.
#pragma once

#include "TFFormatAdapter.h"

class CRawFileAdapter : public CTarnFormatAdapter {
 public:
  CRawFileAdapter();
  ~CRawFileAdapter() override;
  int OpenWrite(int flag) override;
  int WriteVideoFrame(Info& frame) override;
  int CloseWrite(int flag) override;
  int OpenRead(int flag) override;
  int GetFrameBufferSize() override;
  int ReadVideoBuffer(void* buffer, int unused) override;
  int CloseRead() override;

  int framesRead() const { return m_framesRead; }

 private:
  // F for the adapter's video format, or 0 when it has none.
  DWORD goldenFrameBytes() const;
  void closeFile();

  HANDLE m_file;
  DWORD m_frameBytes = 0;
  int m_framesRead = 0;
};

CTarnFormatAdapter* newRawFileAdapter();
