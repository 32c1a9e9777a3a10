/*
 * Compares what a run left in its files and on the tape with what the bench put in. Sound goes
 * first through AudioOf, which has ffmpeg decode a file to plain samples, and then to FollowsTone
 * for its content and AudioCountFits for its length. Pictures are read through the adapters that
 * OpenReaders opens, and each must carry the stamp of the tape position it was taken from; the
 * tape checks look for the same stamp in the recorded frames. Checks that count frames stop at the
 * first miss, describe it in `problems` and return how many held before it.
 */
#include "media_checks.h"

#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "card/Scenario.h"
#include "tool_runner.h"
#include "vtr/VtrTape.h"
#include "workbench/Bench.h"

namespace stackrun {

// Main also uses this text as the last part of the folder it deletes after a run that held, so a
// changed name changes that path too.
const char* FormatName(Format format) {
  switch (format) {
    case Format::QuickTime:
      return "QuickTime";
    case Format::Avi:
      return "AVI";
    case Format::DpxWave:
      return "DPX+WAVE";
  }
  return "?";
}

// The mask keeps the BCD digits and drops the flag bits beside them. Printed in hex, each byte
// shows its two digits as they stand: 0x01020304 gives "01:02:03:04", and a frame byte of 0x52
// loses its flag and prints 12.
std::string TimecodeText(uint32_t bcd) {
  bcd &= 0x3F7F7F3Fu;
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x", bcd >> 24, (bcd >> 16) & 0xFF, (bcd >> 8) & 0xFF,
                bcd & 0xFF);
  return text;
}

// Drops the low byte of the 24-bit sample: 0x123456 becomes 0x1234.
int16_t ToneSample(int input, int channel, uint64_t index) {
  return int16_t(uint16_t(tarnhw::TestAudioSample(input, channel, index) >> 8));
}

// Asks ffprobe how many audio streams there are, then has ffmpeg write them to `scratch` as one
// interleaved stream. If either tool fails, `says` holds its output. A file that decodes to
// nothing gives true with empty `pcm`, so the length needs its own check.
bool AudioOf(const std::string& file, const std::string& scratch, std::vector<int16_t>* pcm,
             std::string* says) {
  const auto streams = tffa_test::runTool(
      "ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + tffa_test::quoted(file));
  if (streams.status != 0) return *says = streams.output, false;
  // ffprobe prints one line for each stream, so the newlines count them. With none, the plain map
  // below finds no stream and ffmpeg reports the error.
  const long count = std::count(streams.output.begin(), streams.output.end(), '\n');
  std::string map = " -map 0:a:0";
  if (count > 1) {
    // Two streams give [0:a:0][0:a:1]amerge=inputs=2, in quotes so that the graph stays one
    // argument.
    map = " -filter_complex \"";
    for (long i = 0; i < count; ++i) map += "[0:a:" + std::to_string(i) + "]";
    map += "amerge=inputs=" + std::to_string(count) + "\"";
  }
  const auto r = tffa_test::runTool("ffmpeg -v error -y -i " + tffa_test::quoted(file) + map + " -f s16le " +
                                    tffa_test::quoted(scratch));
  if (r.status != 0) return *says = r.output, false;
  std::ifstream in(scratch, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The raw output has no header, so two bytes make one sample; the copy relies on a little-endian
  // host.
  pcm->resize(bytes.size() / 2);
  std::memcpy(pcm->data(), bytes.data(), pcm->size() * 2);
  std::filesystem::remove(scratch);
  return true;
}

bool FollowsTone(const std::vector<int16_t>& pcm, int input, int channels, std::string* problem) {
  // Less than one sample for each channel gives nothing to compare and passes; the test also keeps
  // the modulo below from dividing by zero.
  if (channels <= 0 || pcm.size() < size_t(channels)) return true;
  // The tone's index is known to 16 bits from the first sample; the rest of
  // it is tried.
  const uint64_t k = uint16_t(uint16_t(pcm[0]) - uint16_t(ToneSample(input, 0, 0)));
  size_t best = 0;
  for (uint64_t j = 0; j < 16; ++j) {
    const uint64_t base = k * 16 + j;
    size_t i = 0;
    for (; i < pcm.size(); ++i)
      if (pcm[i] != ToneSample(input, int(i % size_t(channels)), base + i / size_t(channels))) break;
    if (i == pcm.size()) return true;
    // Keeps the longest match of the 16 tries, so the message names the break in the best fitting
    // one and not where a wrong start gave out.
    best = std::max(best, i);
  }
  *problem = "sample " + std::to_string(best / size_t(channels)) + " of channel " +
             std::to_string(best % size_t(channels)) + " breaks the test tone";
  return false;
}

// At 30000/1001 a frame has 1601.6 samples; three frames make 4804.8, and 4803 to 4805 are
// accepted. The 1 is added on the left because subtracting it from an unsigned zero would wrap.
bool AudioCountFits(size_t sampleFrames, uint32_t frames, uint32_t rateNum, uint32_t rateDen) {
  const double perFrame = 48000.0 * rateDen / rateNum;
  return sampleFrames + 1 >= size_t(frames * perFrame) && sampleFrames <= size_t(frames * perFrame) + 1;
}

FileReaders::~FileReaders() {
  // For a movie both pointers are the same adapter, which must be deleted once.
  if (audio && audio != video) DeleteFormatAdapter(audio);
  if (video) DeleteFormatAdapter(video);
}

namespace {
// The adapter is stored before the file is opened, so after a failure it still belongs to the
// caller's FileReaders, which deletes it.
bool OpenReader(int type, const std::string& path, CTarnFormatAdapter** adapter, std::string* error) {
  *adapter = CreateFormatAdapter(type);
  if (!*adapter || (*adapter)->SetFileName(path.c_str()) != 1 || (*adapter)->OpenRead(0) != 1)
    return *error = "the adapter cannot read " + path, false;
  return true;
}
}  // namespace

bool OpenReaders(Format format, const std::vector<std::string>& files, FileReaders* r, std::string* error) {
  if (files.empty() || (format == Format::DpxWave && files.size() < 2))
    return *error = "no files to read", false;
  switch (format) {
    case Format::QuickTime:
    case Format::Avi:
      if (!OpenReader(format == Format::QuickTime ? TFFA_TYPE_QUICKTIME : TFFA_TYPE_AVI, files[0], &r->video,
                      error))
        return false;
      r->audio = r->video;
      return true;
    case Format::DpxWave:
      return OpenReader(TFFA_TYPE_DPX, files[0], &r->video, error) &&
             OpenReader(TFFA_TYPE_WAVE, files[1], &r->audio, error);
  }
  return false;
}

uint32_t CheckPictures(Format format, const std::vector<std::string>& files, uint32_t firstPosition,
                       uint32_t frames, std::vector<std::string>* problems) {
  FileReaders readers;
  std::string error;
  if (!OpenReaders(format, files, &readers, &error)) {
    problems->push_back(error);
    return 0;
  }
  const int64_t size = readers.video->GetFrameSize();
  if (size <= 0) {
    problems->push_back("the adapter gives no frame size for " + files[0]);
    return 0;
  }
  // Page-aligned, as the engines' buffers are: the readers read unbuffered.
  struct Pages {
    // A failed allocation leaves `at` null without throwing; the caller tests data() before the
    // first read.
    explicit Pages(size_t n)
        : bytes(n),
          at(static_cast<uint8_t*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
    ~Pages() {
      // MEM_RELEASE demands a size of 0 and frees the whole reservation.
      if (at) VirtualFree(at, 0, MEM_RELEASE);
    }
    uint8_t* data() const { return at; }
    size_t size() const { return bytes; }
    size_t bytes;
    uint8_t* at;
  } buffer(size_t(size) + (1u << 20));  // the frame with its file header and sector rounding
  if (!buffer.data()) {
    problems->push_back("no memory to read back " + files[0]);
    return 0;
  }
  // The request is not given `k`: the check counts on successive reads delivering successive
  // pictures.
  for (uint32_t k = 0; k < frames; ++k) {
    TFFA_VideoFrameInfo movieRequest(buffer.data(), 0);
    TFFA_DPXFrameInfo dpxRequest;
    dpxRequest.buffer = buffer.data();
    // A reference to the shared base type, so the DPX request is not sliced and the code below
    // serves both formats.
    TFFA_VideoFrameInfo& request = format == Format::DpxWave ? dpxRequest : movieRequest;
    uint32_t position = 0, timecode = 0;
    const int got = readers.video->ReadVideoFrame(request);
    // The offset is checked before it is added to the buffer's address and subtracted from its
    // size, where a bad one would wrap.
    if (!got || request.dataOffset < 0 || size_t(request.dataOffset) >= buffer.size()) {
      problems->push_back("picture " + std::to_string(k) + " of " + files[0] + " cannot be read back");
      return k;
    }
    const bool stamped = tarnhw::ReadBenchTapeFrame(buffer.data() + request.dataOffset,
                                                    buffer.size() - size_t(request.dataOffset), &position,
                                                    &timecode);
    // With firstPosition 1000, picture 3 must be tape frame 1003. Finding 1004 there means a frame
    // was lost, and the 3 pictures before it are the answer.
    if (!stamped || position != firstPosition + k) {
      problems->push_back("picture " + std::to_string(k) + " of " + files[0] + " is " +
                          (stamped ? "tape frame " + std::to_string(position) : std::string("no tape frame")) +
                          ", expected " + std::to_string(firstPosition + k));
      return k;
    }
    // Flag bits are masked off on both sides, so a difference in them alone is no mismatch.
    if (format == Format::DpxWave && (request.timeCode & 0x3F7F7F3Fu) != (timecode & 0x3F7F7F3Fu)) {
      problems->push_back("picture " + std::to_string(k) + " of " + files[0] + " (tape " +
                          TimecodeText(timecode) + ") carries the time code " + TimecodeText(request.timeCode));
      return k;
    }
  }
  return frames;
}

// `held` is both the count and the offset on the tape: with `at` 500 and positions 100 and 101,
// tape frame 500 must carry stamp 100 and 501 stamp 101.
uint32_t CheckTapeStretch(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions,
                          std::vector<std::string>* problems) {
  uint32_t held = 0;
  for (const uint32_t expected : positions) {
    const uint32_t p = at + held;
    // Null means nothing is recorded there, which the message tells apart from a frame without a
    // stamp and from the wrong tape frame.
    const std::vector<uint8_t>* frame = tape.FrameAt(p);
    uint32_t position = 0, timecode = 0;
    const bool stamped = frame && tarnhw::ReadBenchTapeFrame(frame->data(), frame->size(), &position, &timecode);
    if (!stamped || position != expected) {
      problems->push_back("tape " + TimecodeText(tape.TimecodeAt(p)) + " holds " +
                          (stamped ? "tape frame " + std::to_string(position)
                                   : frame ? std::string("no bench frame") : std::string("nothing")) +
                          ", expected tape frame " + std::to_string(expected));
      break;
    }
    ++held;
  }
  return held;
}

// A frame recorded by an edit carries the stamp of the place it came from: frame 100 laid down at
// 500 reads 100 and answers false. A recorded frame without a stamp also counts as touched.
bool TapeUntouchedAt(const tarnhw::VtrTape& tape, uint32_t position) {
  const std::vector<uint8_t>* frame = tape.FrameAt(position);
  if (!frame) return true;
  uint32_t p = 0, timecode = 0;
  return tarnhw::ReadBenchTapeFrame(frame->data(), frame->size(), &p, &timecode) && p == position;
}

}  // namespace stackrun
