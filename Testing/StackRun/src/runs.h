// The runs of one card family: a clip captured from tape into files through
// the capture engine, the same files played out and recorded to tape with an
// auto edit through the playback engine and the deck handle, and the checks
// of what arrived where.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stack.h"

namespace stackrun {

enum class Fault { None, Dma, DeckNak, DiskFull, SignalLoss };
const char* FaultName(Fault fault);
bool ParseFault(const std::string& text, Fault* fault);

struct RunSettings {
  double seconds = 2;      // clip length
  int prerollSeconds = 3;  // capture preroll; the auto edit prerolls as long
  std::string folder;      // where this family's files go
  Fault fault = Fault::None;
  double speed = 1;  // the clock's speed against real time (stalls are judged in clock time)
  std::function<void(const std::string&)> progress;  // one line at a time
};

// What one run (one family, one file format) found.
struct RunReport {
  std::string stack;  // "virtual bridge-chip", ...
  Format format = Format::QuickTime;
  std::string clip;  // "01:00:10:00-01:00:12:00"
  uint32_t expected = 0;
  uint32_t written = 0;
  uint32_t onAir = 0;
  uint32_t onTape = 0;
  uint32_t drops = 0;
  uint32_t picturesChecked = 0;  // pictures of the file that are their tape frame, with its time code
  // Sample frames (of every channel) compared: the captured file's against
  // the bench's tone, what the card played against the file.
  int audioChannels = 0;
  uint64_t audioCaptured = 0;
  uint64_t audioPlayed = 0;
  bool timecodeContinuous = false;
  std::string startTimecode;  // the file's start time code as ffprobe reads it, where the format holds one
  bool printed = false;
  std::string ended;                  // why the run ended early (an injected fault)
  std::vector<std::string> problems;  // every mismatch
  std::vector<std::string> notes;     // checks skipped, with the reason
  std::vector<std::string> files;
  // The stack's clock over the run: the frame period and how late each of
  // its ticks ran (ns); the slack of a tick is the period minus its lateness.
  double periodMs = 0;
  std::vector<int64_t> lateness;
  bool Ok() const { return problems.empty(); }
};

// Captures the clip of `format`'s turn from the family's tape and prints it
// back to a blank stretch of the same tape. `turn` places the clip and the
// print on the tape (0, 1, 2 ...).
RunReport RunFormat(Stack& stack, const FamilyBench& bench, Format format, int turn,
                    const RunSettings& settings);

// Whether ffprobe and ffmpeg can be run here.
bool HaveFfmpeg();
// Checks that each file (or sequence) of a run is readable by its outside
// reader (JudgeFiles) and holds at most `maxFrames` frames; problems are
// added.
void ProbeFiles(const std::vector<std::string>& files, uint32_t maxFrames, double fps, RunReport* report);

}  // namespace stackrun
