// QuickTime movies written and read with this library's own atom code:
// uncompressed video one frame per chunk, 16-bit audio in chunk blocks of
// one run per stereo pair, an optional time-code track and the 1024-byte
// metadata block at the start of the movie data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QTAtomStream.h"
#include "QTMovie.h"
#include "QTRecords.h"
#include "TFFormatAdapter.h"

// Time-code modes with their frames per second and drop-frame flag.
struct QTTimeCodeMode {
  int mode;
  int framesPerSecond;
  bool dropFrame;
};
extern const QTTimeCodeMode QTTimeCodeModeTable[8];

class CQTFileAdapter : public CTarnFormatAdapter {
 public:
  // Name of the machine-wide mutex that serialises the writes of every
  // movie on the machine (other programs of the system open it too).
  static constexpr const char* kWriteMutexName = "MutexToProtectWrite";
  static constexpr DWORD kDefaultMutexWaitMs = 30000;

  CQTFileAdapter();
  ~CQTFileAdapter() override;

  int SetVideoFormat(int videoMode, int memoryFormat) override;
  int SetAudioFormat(int bits, int rate, int channels, int perChunk) override;
  int SetFileInfo(Info& info) override;
  int SetMetaData(Info& info) override;
  int OpenWrite(int flag) override;
  int WriteVideoFrame(Info& frame) override;
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseWrite(int flag) override;
  int ResetWrite() override;

  int OpenReadWithInfo(Info* info) override;
  int OpenReadAt(int frame, int sample, int unused) override;
  int OpenRead(int flag) override;
  int Seek(INT64 frame, INT64 sample) override;
  int GetFrameBufferSize() override;
  int GetFrameSize() override;
  int GetFrameCount() override;
  int GetAudioSampleCount() override;
  int GetAudioFormat(int* bits, int* rate, int* channels) override;
  int GetVideoFormat(int* height, int* width, int* frameBytes, float* fps) override;
  int GetFileInfo(Info& info) override;
  int GetMetaData(Info& info) override;
  int ReadVideoFrame(Info& frame) override;
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseRead() override;
  int ModifyFile(Info& info) override;

  // Tests: the 'mdat' size above which the 64-bit forms are written, and
  // the longest wait for the write mutex.
  void setLargeFileThreshold(uint64_t bytes) { m_largeThreshold = bytes; }
  void setMutexWaitMs(DWORD ms) { m_mutexWaitMs = ms; }
  // Why the last operation failed (empty when it did not).
  const std::string& lastError() const { return m_lastError; }
  const QTTimecodeTrack& timeCodeTrack() const { return m_timeCode; }
  void setTimeCodeTrack(const QTTimecodeTrack& track) { m_timeCode = track; }
  const uint8_t* metaDataBlock() const { return m_metaBlock; }

 private:
  struct PairTrack {
    std::vector<uint64_t> chunkOffsets;
  };
  struct SoundCursor {
    qt::QTTrack* track = nullptr;
    uint32_t frameBytes = 0;  // bytes of one sample frame of this track
    uint32_t channels = 0;
    uint64_t first = 0;  // samples before the media time of the first edit
  };
  class MutexHold;

  bool fail(const std::string& why);
  bool acquireWriteMutex();
  void releaseWriteMutex();
  bool writeAudioChunk();
  // What closing writes behind the movie data (the last audio chunk, the
  // time-code page, 'moov' and its 'free' atom) at most, for a movie of
  // `frames` frames and `chunksPerPair` audio chunks in each pair track.
  uint64_t closingBytes(uint64_t frames, uint64_t chunksPerPair) const;
  // Makes sure the file reaches past `dataBytes` more movie data (holding
  // `newFrames` frames and `newChunks` audio chunks per pair) and what closing
  // then writes, growing the file ahead of the data when it does not; false
  // when the disk has no room for it. So a movie cut short by a full disk can
  // always be closed with the frames it holds.
  bool reserveRoom(uint64_t dataBytes, uint32_t newFrames, uint32_t newChunks);
  bool setFileEnd(uint64_t end);
  void buildModel(bool is64);
  bool videoTimeScale(uint32_t* timeScale, uint32_t* frameDuration) const;
  void composeMetaBlock();
  void parseMetaBlock();
  void findTimeCode();
  // OpenReadWithInfo without its log line.
  int openMovie(Info* info);
  // Sample position -> chunk, index in chunk, samples left in the chunk.
  bool locate(const qt::QTTrack& t, uint64_t sample, uint64_t* chunk, uint64_t* index, uint64_t* left) const;
  void resetReadState();

  qt::QTAtomStream m_stream;
  qt::QTMovie m_movie;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  HANDLE m_audioFile = INVALID_HANDLE_VALUE;
  HANDLE m_mutex = nullptr;
  DWORD m_mutexWaitMs = kDefaultMutexWaitMs;
  uint64_t m_largeThreshold = qt::kLargeMediaThreshold;
  std::string m_lastError;

  // writing
  uint32_t m_codec = 0;
  uint32_t m_frameSize = 0;    // slot bytes when writing, sample bytes when reading
  uint32_t m_sampleBytes = 0;  // exact frame bytes
  uint32_t m_width = 1, m_height = 1;
  double m_frameRate = 1.0;
  uint32_t m_frameCount = 0;
  qt::QTAtomRef m_mdat;
  uint64_t m_fileEnd = 0;  // the end of the file as set, at or past the movie data
  bool m_is64 = false;
  bool m_open = false;
  bool m_closed = false;
  uint32_t m_perChunk = 0;
  uint32_t m_chunkFill = 0;
  uint64_t m_samplesWritten = 0;
  qt::AlignedBuffer m_chunkBuffer;
  std::vector<PairTrack> m_pairs;
  std::vector<uint64_t> m_videoOffsets;
  uint8_t m_metaBlock[qt::kMetaBlockBytes] = {};
  QTTimecodeTrack m_timeCode;
  int m_blockStartTimeCode = 0;
  int m_markerValue = 0;

  // reading
  qt::QTTrack* m_videoTrack = nullptr;
  uint64_t m_videoFirst = 0;
  uint64_t m_videoFrame = 0;  // next frame to read
  uint32_t m_frameDuration = 0;
  std::vector<SoundCursor> m_sound;
  uint64_t m_audioPosition = 0;
  uint64_t m_audioDuration = 0;
  uint64_t m_fileSize = 0;
  // Byte ranges of the top-level media data ('mdat' payloads) of the movie
  // read, and whether the time-code sample lies whole inside one of them.
  std::vector<std::pair<uint64_t, uint64_t>> m_mediaData;
  bool m_timeCodeInMediaData = false;
  uint32_t m_sectorSize = 512;
  std::vector<uint8_t> m_staging;
};

CTarnFormatAdapter* newQuickTimeFileAdapter();
