// The in-memory model of a QuickTime movie: the atoms this adapter writes and
// the ones it reads, one record per atom. QTMovie::Write turns the model into
// a 'moov' atom in the stream's buffer; QTMovie::Read fills it from a 'moov'
// atom held in memory, checking every count and size against the atom that
// holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QTAtomStream.h"

namespace qt {

enum class TrackKind { Unknown, Video, Sound, BaseMedia };

struct QTSampleDescription {
  uint32_t format = 0;
  uint16_t dataReferenceIndex = 1;
  // video
  uint16_t version = 0, revision = 0;
  uint32_t vendor = 0, temporalQuality = 0, spatialQuality = 0;
  uint16_t width = 0, height = 0;
  uint32_t dataSize = 0;
  uint16_t frameCount = 1;
  std::string compressorName;
  uint16_t depth = 24;
  int16_t colorTableId = -1;
  // 'pasp' extension (pixel aspect ratio); written when both are non-zero
  uint32_t pixelAspectH = 0, pixelAspectV = 0;
  // sound
  uint16_t channels = 0, sampleSize = 0;
  int16_t compressionId = 0;
  uint16_t packetSize = 0;
  double sampleRate = 0;
  // Byte order of the stored samples: by the data format ('twos', 'in24' and
  // 'in32' big-endian, 'sowt' little-endian), or an 'enda' atom where one is
  // present (directly or in the entry's 'wave' atom).
  bool bigEndian = false;
  // time code
  bool isTimeCode = false;
  uint32_t tcFlags = 0, tcTimeScale = 0, tcFrameDuration = 0;
  uint8_t numberOfFrames = 0;
  bool hasName = false;
  std::string name;
  // decoder-specific bytes of an 'esds' child
  std::vector<uint8_t> decoderSpecific;
};

struct QTEdit {
  uint32_t duration = 0;
  int32_t mediaTime = 0;
  uint32_t rate = 0x00010000;
};

struct QTSampleToChunk {
  uint32_t firstChunk, samplesPerChunk, descriptionId;
};

struct QTTrack {
  TrackKind kind = TrackKind::Unknown;
  // 'tkhd'
  uint32_t flags = 15, trackId = 0, duration = 0;
  uint16_t volume = 0x00FF;
  uint32_t width = 0, height = 0;  // 16.16
  // 'elst'
  std::vector<QTEdit> edits;
  // 'tref'
  uint32_t referenceType = 0;
  std::vector<uint32_t> referenceIds;
  // 'mdhd'
  uint32_t timeScale = 0, mediaDuration = 0;
  // handlers
  uint32_t handlerSubtype = 0;
  std::string handlerName;
  uint32_t dataHandlerFlags = 1, dataHandlerMask = 0x000100E2;
  uint32_t dataReferenceCount = 0;
  // sample table
  std::vector<QTSampleDescription> descriptions;
  std::vector<std::pair<uint32_t, uint32_t>> timeToSample;  // count, duration
  std::vector<QTSampleToChunk> sampleToChunk;
  uint32_t sampleSize = 0, sampleCount = 0;
  std::vector<uint32_t> sampleSizes;  // only when sampleSize is 0
  std::vector<uint64_t> chunkOffsets;
  bool offsets64 = false;

  uint64_t MediaDurationFromTable() const;
};

class QTMovie {
 public:
  static constexpr size_t kMaxTracks = 1024;

  uint32_t timeScale = 90000, duration = 0;
  std::vector<std::unique_ptr<QTTrack>> tracks;

  QTTrack* AddTrack();
  // Writes 'moov' into the stream's buffer (the caller flushes).
  void Write(QTAtomStream& out);
  // Reads the payload of a 'moov' atom. False with `error` set when the
  // movie is malformed.
  bool Read(QTReader& in, size_t end, std::string& error);
};

// Track duration in the movie time scale (rounded up, so the track covers
// its last sample; 0 for a media time scale of 0).
uint64_t convertDuration(uint64_t duration, uint32_t fromScale, uint32_t toScale);

}  // namespace qt
