// The file-format adapter interface, its description and request records and
// the encoder preset interface. These classes are shared by the adapter
// library, the external adapter libraries and every caller: the slot order of
// the virtual operations and the record layouts are a contract between
// separately built modules.
//
// Layout on this platform: every record starts with its class's table pointer
// (8 bytes) and the 32-bit kind at offset 8. The fields of TFFA_FileInfo keep
// their order; from offset 24 on they keep the offsets of the 32-bit form
// byte for byte (the wider table pointer fills the old alignment gap). Records
// that carry further pointers keep their field order with 64-bit pointers.
#pragma once

#include <windows.h>

#include "TimeCode.h"

// Values of the shared numberings that the records default to.
constexpr int TFFA_NO_VIDEO_MODE = 32;            // the invalid video mode
constexpr int TFFA_NO_MEMORY_FORMAT = 10;         // no memory format
constexpr DWORD TFFA_NO_TIME_CODE = 0xFFFFFFFFu;  // a frame request without a time code

// Kind numbers: a receiver tests the kind before it reads anything else.
enum AdapterInfoKind : int {
  kInfoFile = 1,
  kInfoQuickTime = 2,
  kInfoWave = 3,
  kInfoDPX = 4,
  kInfoCineon = 5,
  kInfoAVI = 6,
  kInfoTGA = 7,
  kInfoMCMP2 = 8,
  kInfoVideoFrame = 50,
  kInfoQTFrame = 51,
  kInfoDPXFrame = 52,
  kInfoMetaData = 75,
  kInfoPresetInit = 110,
  kInfoQuickTimeModify = 120,
};

const char* adapterInfoKindName(int kind);

// Root of every record.
class Info {
 public:
  explicit Info(int kind_) : kind(kind_) {}
  virtual ~Info() = default;
  INT32 kind;
};

// Kind 1: description of a media file.
class TFFA_FileInfo : public Info {
 public:
  TFFA_FileInfo() : TFFA_FileInfo(kInfoFile) {}

  BYTE hasVideo = 0;
  INT32 frame_width = 0;
  INT32 frame_height = 0;
  double frameDuration = 0.0;  // in units of timeScale
  double timeScale = 1.0;      // units per second
  INT32 frameHeaderRoom = 0;   // out of SetFileInfo: bytes to leave before each frame
  INT32 decodedFrameBytes = 0;
  INT32 video_mode = TFFA_NO_VIDEO_MODE;
  INT32 memory_format = TFFA_NO_MEMORY_FORMAT;
  INT32 frameBytes = 0;
  INT32 file_format = 0;
  INT32 timeCodeMode = 0;
  INT32 quickTimeMarker = 0;
  BYTE hasAudio = 0;
  INT32 bitsPerSample = 0;
  INT32 sampleRate = 0;
  INT32 channels = 0;
  INT32 samplesPerChunk = 0;
  INT64 sampleCount = 0;
  BYTE sharedRead = 0;
  INT32 expectedFrames = 0;
  INT32 start_frame_index = 0;
  INT32 scaling = 0;
  INT32 flip = 0;
  INT32 startTimeCode = 0;
  // Fields the record's users fill ("unset" in the record's description) start
  // at 0 here rather than holding stray values.

 protected:
  explicit TFFA_FileInfo(int kind_) : Info(kind_) {}
};

// Marker and time-code track of a QuickTime file.
struct QTTimecodeTrack {
  BYTE hasMarker = 0;
  BYTE reserved1[3] = {};
  TimeCodeEx marker;  // the marker's time code, its text the marker's name
  BYTE hasTimeCodeTrack = 0;
  BYTE reserved2[3] = {};
  TimeCodeEx start;         // the track's start time code, its text the track's name
  INT64 sampleOffset = -1;  // file offset of the time-code sample, -1 when none
};

// Kind 2.
class TFFA_QuickTimeInfo : public TFFA_FileInfo {
 public:
  TFFA_QuickTimeInfo() : TFFA_FileInfo(kInfoQuickTime) { expectedFrames = 0; }
  INT32 frameBufferSize = 0;
  float framesPerSecond = 0.0f;
  char codec[4] = {};
  char codecEnd = 0;
  INT32 frameCount = 0;
  // Byte order of the stored sound (0 no audio, 1 big-endian: 'twos', 'in24',
  // 'in32'; 2 little-endian: 'sowt', or an 'enda' atom); samples are always
  // read back little-endian, and 8-bit ones unsigned (silence at 128).
  INT32 audioByteOrder = 0;
  QTTimecodeTrack timeCode;
};

// Kind 3.
class TFFA_WaveFileInfo : public TFFA_FileInfo {
 public:
  TFFA_WaveFileInfo() : TFFA_FileInfo(kInfoWave) { expectedFrames = 0; }
  BYTE extensible = 1;  // write the 40-byte format chunk
  INT32 reserveSamples = 0;
  BYTE broadcastExtension = 0;  // write a bext chunk
  INT64 timeReference = 0;
};

// Observer of image-sequence pre-creation.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void fileCreated(int index) = 0;
  virtual void fileSized(int index) = 0;
  virtual void fileDeleted(int index) = 0;
};

// Base of the three image-sequence records.
class SeqentialFileInfo : public TFFA_FileInfo {
 public:
  ProgressListener* listener = nullptr;  // not owned, may be null
  INT32 reserved = 0;
  INT32 padding = 0;  // keeps the derived records' fields at 144

 protected:
  explicit SeqentialFileInfo(int kind_) : TFFA_FileInfo(kind_) {
    expectedFrames = 0;
    start_frame_index = 0;
    flip = 0;
  }
};

// Kind 5.
class TFFA_CineonFileInfo : public SeqentialFileInfo {
 public:
  TFFA_CineonFileInfo() : SeqentialFileInfo(kInfoCineon) { scaling = 1; }
};

// Kind 4.
class TFFA_DPXFileInfo : public SeqentialFileInfo {
 public:
  TFFA_DPXFileInfo() : SeqentialFileInfo(kInfoDPX) {
    scaling = 2;
    flip = 2;
    startTimeCode = 0;
  }
  char deviceName[32] = {};
  INT32 transferCharacteristic = 2;
  INT32 reserved2 = 0;
};

// Kind 7.
class TFFA_TGAFileInfo : public SeqentialFileInfo {
 public:
  TFFA_TGAFileInfo() : SeqentialFileInfo(kInfoTGA) {}
};

// Kind 6.
class TFFA_AVIFileInfo : public TFFA_FileInfo {
 public:
  TFFA_AVIFileInfo() : TFFA_FileInfo(kInfoAVI) {
    expectedFrames = 0;
    flip = 0;
  }
  INT32 audioLength = 0;  // initial length of the audio stream header, in sample frames
};

class Preset;

// Kind 8: both external encoders.
class TFFA_MCMP2FileInfo : public TFFA_FileInfo {
 public:
  TFFA_MCMP2FileInfo() : TFFA_FileInfo(kInfoMCMP2) { expectedFrames = 0; }
  Preset* preset = nullptr;  // not owned
};

// Kind 110: request for Preset::Init and Preset::Load.
class PresetInit : public TFFA_FileInfo {
 public:
  PresetInit() : TFFA_FileInfo(kInfoPresetInit) {
    expectedFrames = 0;
    bitsPerSample = 16;
    sampleRate = 48000;
    channels = 2;
  }
};

// Kind 50: one frame to write or read.
class TFFA_VideoFrameInfo : public Info {
 public:
  TFFA_VideoFrameInfo() : Info(kInfoVideoFrame) {}
  TFFA_VideoFrameInfo(void* buffer_, int offset_)
      : Info(kInfoVideoFrame), buffer(buffer_), dataOffset(offset_) {}
  void* buffer = nullptr;
  INT32 dataOffset = 0;  // write: where the data begins; read: where the frame was put
  // The frame's time code, the packed BCD word with frames in the low byte.
  // Kind 52 names it; image-sequence writers take it from any frame request,
  // and write none while it is TFFA_NO_TIME_CODE.
  DWORD timeCode = TFFA_NO_TIME_CODE;

 protected:
  explicit TFFA_VideoFrameInfo(int kind_) : Info(kind_) {}
};

// Kind 51.
class TFFA_QTFrameInfo : public TFFA_VideoFrameInfo {
 public:
  TFFA_QTFrameInfo() : TFFA_VideoFrameInfo(kInfoQTFrame) {}
};

// Kind 52: a frame with its time code (the field at offset 28 that every
// frame request has).
class TFFA_DPXFrameInfo : public TFFA_VideoFrameInfo {
 public:
  TFFA_DPXFrameInfo() : TFFA_VideoFrameInfo(kInfoDPXFrame) {}
};

// Kind 75: a metadata block.
class TFFA_MetaData : public Info {
 public:
  TFFA_MetaData() : Info(kInfoMetaData) {}
  void* data = nullptr;
  INT32 reserved = 0;
  INT64 size = 0;
};

// Kind 120: an edit of a finished file. Byte-packed after the kind.
class TFFA_QuickTimeModify : public Info {
 public:
  TFFA_QuickTimeModify() : Info(kInfoQuickTimeModify) {}
  BYTE changeStartTimeCode = 0;  // 1 = set the start time code
  TimeCode startTimeCode;        // unaligned, right after the flag
  BYTE reserved[3] = {};
};

// The abstract adapter. Every slot has a base behaviour that an adapter keeps
// for the operations it does not implement.
class CTarnFormatAdapter {
 public:
  CTarnFormatAdapter();
  CTarnFormatAdapter(const CTarnFormatAdapter&) = delete;
  CTarnFormatAdapter& operator=(const CTarnFormatAdapter&) = delete;

  virtual ~CTarnFormatAdapter();                                                     // 0
  virtual int SetFileName(const char* path);                                         // 1
  virtual int SetFileNameW(const WCHAR* path);                                       // 2
  virtual int OpenWrite(int flag);                                                   // 3
  virtual int SetVideoFormat(int videoMode, int memoryFormat);                       // 4
  virtual int SetAudioFormat(int bits, int rate, int channels, int perChunk);        // 5
  virtual int SetFileInfo(Info& info);                                               // 6
  virtual int SetMetaData(Info& info);                                               // 7
  virtual int WriteVideoFrame(Info& frame);                                          // 8
  virtual int WriteVideoBuffer(void* buffer, int unused);                            // 9
  virtual int WriteAudioSamples(int unused, void* buffer, int offset, int count);    // 10
  virtual int ReservedWrite1(int, int, int);                                         // 11
  virtual int ReservedWrite2(int, int, int, int, int);                               // 12
  virtual int CloseWrite(int flag);                                                  // 13
  virtual int ResetWrite();                                                          // 14
  virtual int OpenReadWithInfo(Info* info);                                          // 15
  virtual int OpenReadAt(int frame, int sample, int unused);                         // 16
  virtual int OpenRead(int flag);                                                    // 17
  virtual int Seek(INT64 frame, INT64 sample);                                       // 18
  virtual int GetFrameBufferSize();                                                  // 19
  virtual int GetFrameSize();                                                        // 20
  virtual int GetFrameCount();                                                       // 21
  virtual int GetAudioSampleCount();                                                 // 22
  virtual int GetAudioFormat(int* bits, int* rate, int* channels);                   // 23
  virtual int GetVideoFormat(int* height, int* width, int* frameBytes, float* fps);  // 24
  virtual int GetFileInfo(Info& info);                                               // 25
  virtual int GetMetaData(Info& info);                                               // 26
  virtual int ReadVideoFrame(Info& frame);                                           // 27
  virtual int ReadVideoBuffer(void* buffer, int unused);                             // 28
  virtual int ReadAudioSamples(int unused, void* buffer, int offset, int count);     // 29
  virtual int ReservedRead1(int, int, int);                                          // 30
  virtual int ReservedRead2(int, int, int, int, int);                                // 31
  virtual int CloseRead();                                                           // 32
  virtual int ModifyFile(Info& info);                                                // 33

  // Read-only views for callers and tests.
  const char* fileName() const { return m_fileName; }
  int adapterType() const { return m_adapterType; }
  int videoMode() const { return m_videoMode; }
  int memoryFormat() const { return m_memoryFormat; }
  bool sharedRead() const { return m_sharedRead != 0; }

 protected:
  char* m_fileName = nullptr;
  int m_videoMode = TFFA_NO_VIDEO_MODE;
  int m_memoryFormat = TFFA_NO_MEMORY_FORMAT;
  int m_bitsPerSample = 0;
  int m_sampleRate = 0;
  int m_channels = 0;
  int m_samplesPerChunk = 0;
  BYTE m_audioSet = 0;
  BYTE m_videoSet = 0;
  int m_sectorSize = 512;
  int m_sequenceValue = 0;
  BYTE m_sharedRead = 0;
  int m_adapterType = 0;
};

// Encoder settings of an external adapter.
class Preset {
 public:
  virtual ~Preset() = default;                                   // 0
  virtual bool Init(PresetInit& request) = 0;                    // 1
  virtual bool Load(PresetInit& request, const char* path) = 0;  // 2
  virtual int ShowDialog() = 0;                                  // 3
  virtual bool Save(const char* path) = 0;                       // 4
  virtual void* GetSettings() = 0;                               // 5
};
