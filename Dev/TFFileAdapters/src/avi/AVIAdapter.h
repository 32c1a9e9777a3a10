// Uncompressed video with interleaved PCM audio as OpenDML AVI files: frames
// go to disk with one unbuffered, sector-aligned write each, straight from the
// caller's buffer; the file grows as a chain of RIFF segments, each stream
// indexed per segment under a super index.
#pragma once

#include <vector>

#include "AviFormat.h"
#include "TFFormatAdapter.h"

class AVIAdapter : public CTarnFormatAdapter {
 public:
  static constexpr UINT32 kSegmentLimit = 0x3FFC0000;
  static constexpr UINT32 kDefaultSegmentCapacity = 10240;
  static constexpr int kFrameHeaderRoom = 32;

  AVIAdapter();
  ~AVIAdapter() override;

  int SetFileInfo(Info& info) override;
  int OpenWrite(int flag) override;
  int WriteVideoFrame(Info& frame) override;
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseWrite(int flag) override;
  int OpenRead(int flag) override;
  int OpenReadAt(int frame, int sample, int unused) override;
  int Seek(INT64 frame, INT64 sample) override;
  int GetFrameSize() override;
  int GetFrameCount() override;
  int GetAudioSampleCount() override;
  int GetFileInfo(Info& info) override;
  int ReadVideoFrame(Info& frame) override;
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseRead() override;
  virtual int WriteAudioBytes(void* buffer, int offset, int length);  // 34
  virtual int ReadAudioBytes(void* buffer, int length);               // 35

  // Bytes per RIFF segment; tests set a small one before SetFileInfo.
  void setSegmentLimit(UINT32 bytes) { m_segmentLimit = bytes; }
  UINT32 headerSize() const { return m_headerSize; }
  int segmentCount() const { return int(m_segmentEnds.size()); }

 private:
  struct Stream {
    bool present = false;
    int number = 0;
    char chunkId[4] = {};
    tffa::avi::AviStreamHeader header{};
    tffa::avi::BitmapHeader video{};
    tffa::avi::AudioFormat audio{};
    std::vector<tffa::avi::SuperIndexEntry> superEntries;  // one per closed segment with entries
    std::vector<tffa::avi::StandardIndexEntry> entries;    // the current segment's
    UINT64 baseOffset = 0;
    UINT32 segmentUnits = 0;  // frames or sample frames in the current segment
    UINT32 formatBytes() const { return video.size != 0 ? 40 : 18; }
  };

  UINT32 roundToSector(UINT64 bytes) const;
  int writeChunk(Stream& s, BYTE* buffer, UINT32 room, UINT32 size, UINT32 units);
  bool closeSegment(bool last);
  bool writeIndex(Stream& s);
  int flushAudio();
  bool writeHeaders(HANDLE file);
  void lock();
  void unlock();
  void releaseWriter();
  void closeReaders();
  bool seekAudio(INT64 sample);

  // Writer.
  HANDLE m_file = INVALID_HANDLE_VALUE;
  HANDLE m_lock = nullptr;
  tffa::avi::AviMainHeader m_main{};
  Stream m_video, m_audio;
  UINT32 m_segmentLimit = kSegmentLimit;
  UINT32 m_segmentCapacity = kDefaultSegmentCapacity;
  std::vector<UINT64> m_segmentEnds;
  UINT32 m_indexCapacity = 0;
  UINT32 m_indexBufferBytes = 0;
  BYTE* m_indexBuffer = nullptr;
  BYTE* m_audioBuffer = nullptr;
  UINT32 m_audioBufferBytes = 0;
  UINT32 m_audioFill = 0;
  UINT32 m_audioPayload = 0;
  UINT32 m_frameBytes = 0;
  UINT32 m_framesWritten = 0;
  UINT32 m_framesInFirstSegment = 0;
  UINT64 m_audioBytesWritten = 0;
  INT32 m_expectedFrames = 0;
  UINT32 m_headerSize = 0;
  UINT64 m_position = 0;
  bool m_writing = false;

  // Reader.
  HANDLE m_videoFile = INVALID_HANDLE_VALUE;
  HANDLE m_audioFile = INVALID_HANDLE_VALUE;
  tffa::avi::ParsedAvi m_parsed;
  size_t m_nextFrame = 0;
  INT64 m_audioPosition = 0;
  size_t m_audioChunk = 0;
  UINT32 m_audioLeft = 0;
};

CTarnFormatAdapter* newAVIFileAdapter();
