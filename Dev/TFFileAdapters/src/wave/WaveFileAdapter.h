// PCM audio as RIFF WAVE files, optionally with a broadcast extension chunk
// carrying a time reference. Samples are stored bits / 8 bytes each, packed,
// in the caller's buffers as in the file.
#pragma once

#include "TFFormatAdapter.h"
#include "WaveFormat.h"

// Builds and writes the header bytes of one file.
class CWaveFileImpl {
 public:
  CWaveFileImpl();
  virtual ~CWaveFileImpl();

  // Fills the format record; false for depths and channel counts the
  // library does not write.
  bool setFormat(int bits, int rate, int channels, bool extensible);
  // Header bytes for the current data size into `out` (at most kMaxHeader).
  DWORD buildHeader(BYTE* out) const;
  // Writes the header at offset 0; false when it could not be written whole.
  bool writeHeader();

  static constexpr DWORD kMaxHeader = 12 + 8 + 602 + 8 + 40 + 8;

  tffa::wave::WaveFormatRecord m_format;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  DWORD m_fileSize = 0;
  INT64 m_dataSize = 0;
  BYTE m_broadcast = 0;
  INT64 m_timeReference = 0;
  INT64 m_dataOffset = 0;
  BYTE m_extensible = 1;
};

class CWaveFileAdapter : public CTarnFormatAdapter {
 public:
  CWaveFileAdapter();
  ~CWaveFileAdapter() override;

  int SetFileInfo(Info& info) override;
  int OpenWrite(int mode) override;
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseWrite(int mode) override;
  int OpenRead(int mode) override;
  int OpenReadAt(int unused, int sample, int mode) override;
  int Seek(INT64 frame, INT64 sample) override;
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override;
  int GetAudioSampleCount() override;
  int GetAudioFormat(int* bits, int* rate, int* channels) override;
  int GetFileInfo(Info& info) override;
  int CloseRead() override;

 private:
  DWORD blockBytes() const { return DWORD(m_channels) * DWORD(m_bitsPerSample / 8); }
  void closeFile();

  CWaveFileImpl m_impl;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  INT64 m_dataCounter = 0;  // bytes while writing, sample frames while reading
  bool m_writing = false;   // open for writing (Seek takes samples back)
  BYTE m_extensible = 1;
  INT32 m_reserveSamples = 0;
  BYTE m_broadcast = 0;
  INT64 m_timeReference = 0;
  INT64 m_readPosition = 0;  // sample frame of the next read
};

CTarnFormatAdapter* newWaveFileAdapter();
