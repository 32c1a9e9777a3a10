// MPEG-2 files through the codec layer: writes a video elementary stream or a
// program stream with video and audio, and reads MPEG-1/2 files as 8-bit
// 4:2:2 frames (UYVY or YUY2) with 16-bit audio.
#pragma once

#include <codec/audio_encoder.h>
#include <codec/decoder.h>
#include <codec/multiplexer.h>
#include <codec/video_encoder.h>

#include "TFFormatAdapter.h"

class MpegFileAdapter : public CTarnFormatAdapter {
 public:
  MpegFileAdapter();
  ~MpegFileAdapter() override;

  int SetFileInfo(Info& info) override;
  int OpenWrite(int flag) override;
  int WriteVideoFrame(Info& frame) override;
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseWrite(int flag) override;

  int OpenReadWithInfo(Info* info) override;
  int OpenReadAt(int frame, int sample, int unused) override;
  int OpenRead(int flag) override;
  int Seek(INT64 frame, INT64 sample) override;
  int GetFrameSize() override;
  int GetFrameCount() override;
  int GetAudioSampleCount() override;
  int GetFileInfo(Info& info) override;
  int ReadVideoFrame(Info& frame) override;
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseRead() override;

  // How the decoder found the frames read so far (null stats when closed).
  bool decoderStats(CodecDecoderStats& stats) const;

  // Lines of black put under a 480-line picture to make the card's 486.
  static constexpr int kPadLines = 6;
  static constexpr int kPadWidth = 720;

 private:
  // Finishes and frees every writer component; false when the file could not
  // be completed.
  bool closeWriter();
  void fillPadLines(UINT32 fourcc);

  // Writer.
  BYTE m_hasVideo = 0;
  BYTE m_hasAudio = 0;
  UINT32 m_fourcc = 0;  // 0: the writer is unusable
  CodecMpegSettings m_settings{};
  bool m_haveSettings = false;
  CodecVideoEncoder* m_videoEncoder = nullptr;
  CodecAudioEncoder* m_pcmEncoder = nullptr;
  CodecAudioEncoder* m_mpegAudioEncoder = nullptr;
  CodecMux* m_mux = nullptr;
  CodecStream* m_videoStream = nullptr;
  CodecStream* m_audioStream = nullptr;
  CodecStream* m_fileStream = nullptr;
  bool m_multiplex = false;

  // Reader.
  CodecDecoder* m_decoder = nullptr;
  CodecPictureDesc m_picture{};
  CodecStreamInfo m_info{};
  INT64 m_nextAfterLast = -1;  // the frame after the last one decoded
  INT64 m_requested = -1;      // the frame the next read delivers (-1: the first)
  BYTE m_black[kPadLines * kPadWidth * 2] = {};

  HANDLE m_readLock = nullptr;
  HANDLE m_writeLock = nullptr;
};

CTarnFormatAdapter* newMpegFileAdapter();
