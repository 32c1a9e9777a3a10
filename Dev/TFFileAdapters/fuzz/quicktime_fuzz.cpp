// Any bytes as a QuickTime movie: the movie atom parser and the whole reader
// (open, describe, frames, audio) end without overrunning, and whatever the
// parser keeps stays inside what it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../src/quicktime/QTFileAdapter.h"
#include "QTMovie.h"
#include "sequence_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as the payload of a 'moov' atom.
  {
    qt::QTMovie movie;
    qt::QTReader in(data, size);
    std::string error;
    const bool ok = movie.Read(in, size, error);
    if (!ok && error.empty()) __builtin_trap();
    if (movie.tracks.size() > qt::QTMovie::kMaxTracks) __builtin_trap();
    for (const auto& t : movie.tracks) {
      // Every entry kept was read from the input, 4 bytes or more each.
      if (t->chunkOffsets.size() > size / 4 || t->sampleToChunk.size() > size / 12 ||
          t->timeToSample.size() > size / 8 || t->sampleSizes.size() > size / 4 ||
          t->edits.size() > size / 12)
        __builtin_trap();
      for (const auto& d : t->descriptions)
        if (d.decoderSpecific.size() > size || d.name.size() > size) __builtin_trap();
    }
  }
  // The bytes as a movie file.
  static const std::string path = tffa_fuzz::folder() + "movie.mov";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  CQTFileAdapter& reader = tffa_fuzz::keptReader<CQTFileAdapter>();
  const tffa_fuzz::CloseAtEnd<CQTFileAdapter> close{reader};
  reader.SetFileName(path.c_str());
  if (reader.OpenRead(0) == 1) {
    TFFA_QuickTimeInfo info;
    reader.GetFileInfo(info);
    const int frameBytes = reader.GetFrameSize();
    if (frameBytes > 0 && size_t(frameBytes) <= tffa_fuzz::kMaxFrameBytes) {
      TFFA_QTFrameInfo request;
      request.buffer = tffa_fuzz::frameBuffer(size_t(frameBytes) + 8192);
      for (int i = 0; i < 4 && reader.ReadVideoFrame(request) == 1; ++i) {
      }
    }
    int bits = 0, rate = 0, channels = 0;
    if (reader.GetAudioFormat(&bits, &rate, &channels) > 0) {
      // At most four tracks of at most 64 channels of 32 bits are delivered.
      static std::vector<uint8_t> audio(size_t(256) * 4 * 4 * 64);
      const int got = reader.ReadAudioSamples(0, audio.data(), 0, 256);
      if (got < 0 || got > 256) __builtin_trap();
      reader.Seek(1, 7);
      reader.ReadAudioSamples(0, audio.data(), 0, 256);
    }
  }
  return 0;
}
