// The null adapter: writing and reading succeed without touching any file.
#pragma once

#include "TFFormatAdapter.h"

class CRDVFileAdapter : public CTarnFormatAdapter {
 public:
  CRDVFileAdapter();
  int SetAudioFormat(int bits, int rate, int channels, int perChunk) override;
  int WriteVideoBuffer(void* buffer, int unused) override;
  int ReadVideoBuffer(void* buffer, int unused) override;
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseRead() override;
};

CTarnFormatAdapter* newRDVFileAdapter();
