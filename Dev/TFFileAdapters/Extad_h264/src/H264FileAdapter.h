// H.264 elementary video files through the codec layer, written from 8-bit
// 4:2:2 frames (UYVY or YUY2). No audio and no reading.
#pragma once

#include <codec/video_encoder.h>

#include "TFFormatAdapter.h"

class H264FileAdapter : public CTarnFormatAdapter {
 public:
  H264FileAdapter();
  ~H264FileAdapter() override;

  int SetFileInfo(Info& info) override;
  int OpenWrite(int flag) override;
  int WriteVideoFrame(Info& frame) override;
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseWrite(int flag) override;

 private:
  bool closeWriter();

  BYTE m_hasVideo = 0;
  BYTE m_hasAudio = 0;
  UINT32 m_fourcc = 0;
  CodecH264Settings m_settings{};
  bool m_haveSettings = false;
  CodecVideoEncoder* m_encoder = nullptr;
  CodecStream* m_fileStream = nullptr;
  HANDLE m_writeLock = nullptr;
};

CTarnFormatAdapter* newH264FileAdapter();
