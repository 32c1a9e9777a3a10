// What the bench's runs check, for every program that runs them (stackrun,
// and the application's end-to-end driver): the pictures of a file read back
// through its adapter are the tape frames they were taken from, the sound is
// the bench's test tone sample for sample, and a stretch of tape holds the
// frames it should and nothing beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CTarnFormatAdapter;

namespace tarnhw {
class VtrTape;
}

namespace stackrun {

enum class Format { QuickTime, Avi, DpxWave };
const char* FormatName(Format format);

// "hh:mm:ss:ff" of a BCD time-code word (flags masked off).
std::string TimecodeText(uint32_t bcd);

// The 16-bit sample the bench's test tone gives a channel at a sample index
// (the 24-bit test sample, its top 16 bits).
int16_t ToneSample(int input, int channel, uint64_t index);

// The file's audio as interleaved 16-bit samples: its audio streams side by
// side, in order (a QuickTime movie keeps a track per channel pair), as
// ffmpeg reads them. `scratch` is a file it may write and removes.
bool AudioOf(const std::string& file, const std::string& scratch, std::vector<int16_t>* pcm, std::string* says);
// Whether interleaved samples of `channels` channels follow the bench's tone
// of `input` from whatever sample the stretch starts at, every sample of
// every channel; false with the first that does not.
bool FollowsTone(const std::vector<int16_t>& pcm, int input, int channels, std::string* problem);
// Whether a clip of `frames` frames at rateNum/rateDen frames a second holds
// between the floor and the ceiling of its share of 48 kHz samples.
bool AudioCountFits(size_t sampleFrames, uint32_t frames, uint32_t rateNum, uint32_t rateDen);

// The adapters reading a run's files: one for a movie, a DPX reader and a
// WAVE reader for a sequence with its sound (files: the sequence's first
// file, then the WAVE).
struct FileReaders {
  CTarnFormatAdapter* video = nullptr;
  CTarnFormatAdapter* audio = nullptr;
  FileReaders() = default;
  FileReaders(const FileReaders&) = delete;
  FileReaders& operator=(const FileReaders&) = delete;
  ~FileReaders();
};
bool OpenReaders(Format format, const std::vector<std::string>& files, FileReaders* readers, std::string* error);

// Reads `frames` pictures of the file back through its adapter: picture k
// must begin with the bench's stamp of tape position firstPosition + k, and
// a DPX picture's own time code must be that frame's. Answers how many held
// before the first that did not (which goes to `problems`).
uint32_t CheckPictures(Format format, const std::vector<std::string>& files, uint32_t firstPosition,
                       uint32_t frames, std::vector<std::string>* problems);

// The tape from `at` on holds the stamps of `positions` in order, one a
// frame. Answers how many held before the first that did not (which goes to
// `problems`).
uint32_t CheckTapeStretch(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions,
                          std::vector<std::string>* problems);
// Nothing recorded at `position`, or the bench's own frame of that position.
bool TapeUntouchedAt(const tarnhw::VtrTape& tape, uint32_t position);

}  // namespace stackrun
