/*
 * Runs one capture and print cycle for a file format against a bench of card and deck, and gathers
 * the findings in a RunReport. RunFormat turns the settings into a Plan of tape positions, Capture
 * records that stretch of tape into files and judges them, and Print plays the same files back
 * onto blank tape only if Capture returned true. Failures travel as text in report->problems,
 * while an injected fault that ended a run as intended goes into report->ended instead. Both
 * halves poll the engines and the deck every 5 ms against deadlines divided by the run's speed,
 * and both read tape positions from the one Stack.
 */
#include "runs.h"

#include <Loomset3.h>
#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <TarnPlayback.h>
#include <TarnSonyRS.h>
#include <TimeCode.h>
#include <tarn/disk_space.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "card/VideoModes.h"
#include "file_judges.h"
#include "tool_runner.h"

namespace stackrun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every embedded channel of the bench's input, captured and printed.
constexpr int kChannels = kPlayedChannels;
// One bit for each channel from bit 0 up: four channels would give (1u << 4) - 1 = 0xF. The shift
// holds for at most 31 channels.
constexpr DWORD kAudioMask = (1u << kChannels) - 1;

std::string Timecode(uint32_t bcd) { return TimecodeText(bcd); }

const char* DropCauseName(uint32_t cause) {
  switch (cause) {
    case DROP_NONE:
      return "none";
    case DROP_WRITER_BEHIND:
      return "the writer fell behind (no free buffer)";
    case DROP_UNSTABLE_INPUT:
      return "the input signal was lost or unstable";
    case DROP_OTHER:
      return "a frame was lost (failed transfer or missing frame)";
    case DROP_WRITE_FAILED:
      return "the file refused a write";
    case DROP_DECK_LOST:
      return "the deck stopped answering (no timecode from it)";
  }
  return "unknown";
}

// What a clip's drop cause says, with what the run saw beside it: a frame
// lost (cause 3) is named by its cause where the run knows it.
std::string DropCauseText(uint32_t cause, uint64_t fieldsOverUntaken, bool dmaFaultArmed) {
  // Only DROP_OTHER is vague enough to need the run's own evidence. Field overruns are tested
  // before the armed fault, so when both happened the text names the overrun.
  if (cause != DROP_OTHER) return DropCauseName(cause);
  if (fieldsOverUntaken)
    return "a frame was lost: the card's field interrupts overran its driver (" +
           std::to_string(fieldsOverUntaken) +
           " field events raised over ones not yet taken), so the driver's field count skipped a frame";
  if (dmaFaultArmed) return "a frame was lost: its transfer failed (the injected DMA fault)";
  return DropCauseName(cause);
}

const char* AutoEditStateName(int state) {
  // The state number is the index, so the order is fixed and the upper bound in the return must
  // grow with the table. Print relies on the same numbers: 3 to 5 allow the play-out to start, 5
  // is a finished edit, and 6 and up end the loop.
  static const char* const kNames[] = {"reset",
                                       "positioning",
                                       "waiting for play",
                                       "start known",
                                       "passed IN",
                                       "done",
                                       "stopped",
                                       "the deck did not reach the preroll point",
                                       "the deck refused the edit or never played"};
  return state >= 0 && state <= 8 ? kNames[state] : "unknown";
}

// The part of CaptureInfo that judges a clip, with the engine's integer flags turned into bools.
struct CaptureStatus {
  uint32_t dropCause, framesWritten, firstFrame, lastFrame;
  bool writerFinished, timecodeBreak;
};
CaptureStatus StatusOf(TarnCaptureHandle handle) {
  // Zeroed first, so a field the engine leaves alone reads as 0 and not as stack garbage.
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(handle, &info);
  return CaptureStatus{info.dropCause, info.framesWritten,       info.firstFrame,
                       info.lastFrame, info.writerFinished != 0, info.timecodeBreak != 0};
}

int MemoryFormatOf(Format format) { return format == Format::DpxWave ? MEM_FMT_DPX : MEM_FMT_V210; }

// --- files -------------------------------------------------------------------------

struct Writers {
  // Writers owns both adapters. Where one adapter takes pictures and sound, both pointers hold the
  // same address, which is how Close tells the two cases apart.
  CTarnFormatAdapter* video = nullptr;
  CTarnFormatAdapter* audio = nullptr;  // the same adapter, or the WAVE writer
  // Taken from the file info once the picture writer is open, and handed to the capture engine
  // with the clip.
  int headerRoom = 0;
  // The order matters to Capture: the first entry is read for pictures and the last for audio. A
  // movie has one entry that serves as both.
  std::vector<std::string> files;  // DPX sequences by their first file
  ~Writers() { Close(); }
  void Close() {
    // A shared adapter must be closed and deleted once only, so the audio side is skipped when it
    // equals the video side. The pointers are nulled at the end, which makes the destructor's
    // second Close do nothing after Capture has called it by hand.
    if (audio && audio != video) {
      audio->CloseWrite(0);
      DeleteFormatAdapter(audio);
    }
    if (video) {
      video->CloseWrite(0);
      DeleteFormatAdapter(video);
    }
    video = audio = nullptr;
  }
};

template <typename InfoType>
bool OpenWriter(CTarnFormatAdapter* adapter, const std::string& path, InfoType& info, std::string* error) {
  // Name, info and open follow in that order and stop at the first refusal. The comma in the
  // return sets the error text and then yields false.
  if (!adapter) return *error = "the adapter library made no adapter", false;
  if (adapter->SetFileName(path.c_str()) != 1 || adapter->SetFileInfo(info) != 1 ||
      adapter->OpenWrite(0) != 1)
    return *error = "the adapter refused to write " + path, false;
  return true;
}

// The time-code mode of a deck's rate, for the file's start time code.
int TimeCodeModeOf(int rate, bool dropFrame) {
  // Drop-frame counting changes the mode only at 30 and 60; at the other rates the flag is
  // ignored. A rate not listed gives TC_MODE_NONE, and OpenWriters then leaves the movie without a
  // time-code track.
  switch (rate) {
    case 24:
      return TC_MODE_24;
    case 25:
      return TC_MODE_25;
    case 30:
      return dropFrame ? TC_MODE_2997DF : TC_MODE_30;
    case 50:
      return TC_MODE_50;
    case 60:
      return dropFrame ? TC_MODE_5994DF : TC_MODE_60;
  }
  return TC_MODE_NONE;
}

// The start time code goes into the formats that hold one (QuickTime's
// time-code track), as the capture engine's callers put it there.
bool OpenWriters(Format format, const std::string& folder, int mode, DWORD startTimecode, int timeCodeMode,
                 Writers* w, std::string* error) {
  // This overload does not throw, and ec is not looked at: whether the folder can be used is
  // decided when the adapter opens its file.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  switch (format) {
    case Format::QuickTime:
    case Format::Avi: {
      const bool qt = format == Format::QuickTime;
      const std::string path = folder + (qt ? "/clip.mov" : "/clip.avi");
      TFFA_QuickTimeInfo qtInfo;
      TFFA_AVIFileInfo aviInfo;
      // Refers to the common part of whichever info object is in use, so the shared fields are
      // filled once for both movie types. The time code exists only in qtInfo and is set there
      // directly.
      TFFA_FileInfo& info = qt ? static_cast<TFFA_FileInfo&>(qtInfo) : static_cast<TFFA_FileInfo&>(aviInfo);
      info.hasVideo = 1;
      info.video_mode = mode;
      info.memory_format = MEM_FMT_V210;
      info.hasAudio = 1;
      info.bitsPerSample = 16;
      info.sampleRate = 48000;
      info.channels = kChannels;
      if (qt && timeCodeMode != TC_MODE_NONE) {
        qtInfo.timeCode.hasTimeCodeTrack = 1;
        qtInfo.timeCode.start.fromWord(startTimecode);
        qtInfo.timeCode.start.mode = timeCodeMode;
      }
      // Stored in w before it is opened, so an adapter that refuses is still deleted by Writers.
      w->video = CreateFormatAdapter(qt ? TFFA_TYPE_QUICKTIME : TFFA_TYPE_AVI);
      w->audio = w->video;
      if (!OpenWriter(w->video, path, info, error)) return false;
      // Read only after OpenWriter, which passes info by non-const reference and so lets the
      // adapter fill this in.
      w->headerRoom = info.frameHeaderRoom;
      w->files.push_back(path);
      return true;
    }
    case Format::DpxWave: {
      const std::string path = folder + "/clip.0000000.dpx", wave = folder + "/clip.wav";
      TFFA_DPXFileInfo info;
      info.hasVideo = 1;
      info.video_mode = mode;
      info.memory_format = MEM_FMT_DPX;
      w->video = CreateFormatAdapter(TFFA_TYPE_DPX);
      if (!OpenWriter(w->video, path, info, error)) return false;
      w->headerRoom = info.frameHeaderRoom;
      TFFA_WaveFileInfo waveInfo;
      waveInfo.hasAudio = 1;
      waveInfo.bitsPerSample = 16;
      waveInfo.sampleRate = 48000;
      waveInfo.channels = kChannels;
      // The picture writer is already open here. If the WAVE file is refused, Writers still closes
      // and deletes both.
      w->audio = CreateFormatAdapter(TFFA_TYPE_WAVE);
      if (!OpenWriter(w->audio, wave, waveInfo, error)) return false;
      w->files = {path, wave};
      return true;
    }
  }
  return false;
}

// --- outside judges ---------------------------------------------------------------

// A clip's share of samples at a mode's rate.
bool AudioCountFits(size_t sampleFrames, uint32_t frames, const tarnhw::VideoTiming& t) {
  // The qualified name reaches the function declared directly in stackrun. Unqualified, the lookup
  // would stop at this wrapper's own name in the unnamed namespace.
  return stackrun::AudioCountFits(sampleFrames, frames, t.rateNum, t.rateDen);
}
bool FollowsTone(const std::vector<int16_t>& pcm, int input, std::string* problem) {
  return stackrun::FollowsTone(pcm, input, kChannels, problem);
}

// --- the runs ------------------------------------------------------------------------

struct Deck {
  // Timecode polling lasts as long as the object does. The handle may be null, so users test it
  // before relying on it. Don't copy a Deck: both copies would destroy the same handle.
  explicit Deck(DWORD flags) : handle(create_TarnSonyRS(flags, nullptr)) {
    if (handle) startPollTimecode_TarnSonyRS(handle);
  }
  ~Deck() {
    if (!handle) return;
    // Undone in reverse: a running edit is stopped first, then the polling, and only then is the
    // handle destroyed.
    stopPrerollAndAutoEdit_TarnSonyRS(handle);
    stopPollTimecode_TarnSonyRS(handle);
    destroy_TarnSonyRS(handle);
  }
  TarnSonyRSHandle handle;
};

// Thins out the progress messages of a loop that polls every 5 ms. It keeps a reference to the
// settings, which must outlive it.
class Progress {
 public:
  Progress(const RunSettings& settings, std::string what) : m_settings(settings), m_what(std::move(what)) {}
  // Shows the count when it moved by a tenth or two seconds passed.
  void Show(long done, long total, const std::string& extra = {}) {
    // Frames beyond the total (a card that repeats its last frame) are not
    // the clip's: the count stops at its total.
    if (total > 0) done = std::min(done, total);
    const auto now = Clock::now();
    // An unchanged count is repeated only after 2 s. A changed one must have moved by a tenth of
    // the total, have reached the total, or have waited 2 s. Of 100 frames with 0 shown last, 5 is
    // held back (50 < 100) and 10 is shown.
    if (done == m_last && now - m_shown < 2s) return;
    if (done != m_last && total > 0 && done != total && (done - m_last) * 10 < total && now - m_shown < 2s)
      return;
    m_last = done;
    m_shown = now;
    if (m_settings.progress)
      m_settings.progress(m_what + ": " + std::to_string(done) + "/" + std::to_string(total) + " frames" +
                          extra);
  }

 private:
  const RunSettings& m_settings;
  std::string m_what;
  long m_last = -1;
  Clock::time_point m_shown{};
};

struct Plan {
  // out is the position after the clip's last frame, so out - in equals frames.
  uint32_t in, out;  // tape positions of the clip
  uint32_t printIn;  // where the print goes
  uint32_t frames;
  double fps;
};

Plan PlanOf(const FamilyBench& bench, const tarnhw::VideoTiming& timing, int turn, const RunSettings& s) {
  // Tape positions count in the deck's whole-number rate, while fps keeps the exact fraction:
  // 30000/1001 gives about 29.97 beside a deck rate of 30.
  const int rate = bench.deck.config.rate;
  Plan p;
  p.fps = double(timing.rateNum) / timing.rateDen;
  // Rounds to the nearest frame and keeps at least one. At rate 25, 2 s gives 50 frames, while
  // 0.01 s rounds to 0 and is raised to 1.
  p.frames = std::max<uint32_t>(1, uint32_t(s.seconds * rate + 0.5));
  // Clips follow each other on the recorded stretch, past the preroll.
  p.in = bench.deck.tapeFirst + uint32_t(rate) * uint32_t(s.prerollSeconds + 2) +
         uint32_t(turn) * (p.frames + uint32_t(rate));
  // At rate 25 with tapeFirst 0, a 5 s preroll and a 2 s clip, turn 0 takes 25 * 7 = 175 up to
  // 225. Turn 1 starts at 175 + 75 = 250, one second after the first clip ends.
  p.out = p.in + p.frames;
  // Prints go to blank tape after the recorded stretch.
  p.printIn = bench.deck.tapeEnd + uint32_t(rate) * uint32_t(s.prerollSeconds + 10) +
              uint32_t(turn) * (p.frames + uint32_t(rate) * 4);
  // With the same numbers and tapeEnd 1000, turn 0 prints at 1000 + 25 * 15 = 1375 and turn 1 at
  // 1375 + 150 = 1525. That leaves four seconds of blank tape between prints, which Print's check
  // on either side of its edit needs.
  return p;
}

// True means the files may be printed. False covers a refusal by the engine or a problem found,
// and also a Dma, DiskFull or SignalLoss run that ended just as planned. Fault::DeckNak has no
// effect here, as Print injects it.
bool Capture(Stack& stack, const FamilyBench& bench, Format format, const Plan& plan, const RunSettings& s,
             RunReport* report, std::vector<int16_t>* fileAudio) {
  tarnhw::VtrTape& tape = stack.Deck().Tape();
  const int mode = stack.VideoMode();
  const tarnhw::VideoTiming& timing = *tarnhw::FindVideoTiming(mode);
  const std::string folder = s.folder + "/" + FormatName(format);
  std::string error;
  Writers writers;
  // The mask clears the top two bits of the first and last bytes and the top bit of the two
  // between. The same masked word is what ffprobe's reading of the movie is compared with further
  // down.
  const DWORD startTimecode = tape.TimecodeAt(plan.in) & 0x3F7F7F3Fu;
  if (!OpenWriters(format, folder, mode, startTimecode,
                   TimeCodeModeOf(bench.deck.config.rate, bench.deck.config.dropFrame), &writers, &error)) {
    report->problems.push_back(error);
    return false;
  }
  // Print opens these same paths later, and RunFormat probes them after a fault run.
  report->files = writers.files;
  if (s.fault == Fault::DiskFull) {
    // Room for half the clip's pictures: the disk fills in mid-clip.
    const uint64_t frameBytes = uint64_t(LoomsetFrameBytes(mode, MemoryFormatOf(format), UPD_FMT_FRAME));
    // Set after the writers have opened, so the limit is met by the pictures and not by the
    // opening. A 50-frame clip gets room for 25 pictures plus 64 KiB. ClearFolder lifts the limit
    // once the clip is over.
    tarn::disk_space::LimitFolder(folder, frameBytes * (plan.frames / 2) + 64 * 1024);
  }

  // The counter is compared with a later reading, so overruns from before this clip are not blamed
  // on it.
  const uint64_t overUntakenBefore = stack.FieldEventsOverUntaken();
  // The engine is given this deck's handle and the writers' adapters, so it must be gone before
  // either. That is why it is stopped and destroyed by hand below, ahead of writers.Close() and of
  // this object's destructor.
  Deck deck(stack.DeckFlags());
  TarnCaptureHandle handle = TarnCaptureCreate();
  bool ok = deck.handle && handle;
  if (!ok) report->problems.push_back("the capture engine or the deck handle could not be made");
  if (ok) {
    // Stays null if every step is accepted. Otherwise it holds the words for the first step
    // refused, and the chain skips the rest.
    const char* refused = nullptr;
    if (TarnCaptureConfig(handle, stack.CardNumber(), 2 + bench.input, mode, MemoryFormatOf(format),
                          UPD_FMT_FRAME, 202 + bench.input, 8, kAudioMask, int(stack.DeckFlags()), -1,
                          deck.handle) != 0)
      refused = "its configuration";
    else if (TarnCaptureSetTCSource(handle, TC_SOURCE_DECK) != 0)
      refused = "the deck as timecode source";
    else if (TarnCaptureStart(handle, 1) != 0)
      refused = "to start";
    if (refused) {
      report->problems.push_back(std::string("the capture engine refused ") + refused +
                                 " on the card's input");
      ok = false;
    }
  }
  // The engine gets the tape's timecodes unmasked, unlike the file's start code. OUT is the frame
  // after the last one wanted: a whole clip ends at plan.in + plan.frames - 1.
  const uint32_t inTc = tape.TimecodeAt(plan.in), outTc = tape.TimecodeAt(plan.out);
  if (ok && TarnCaptureGetClipTFF(handle, inTc, outTc, s.prerollSeconds, 0, writers.video, writers.headerRoom,
                                  writers.audio) != 0) {
    report->problems.push_back("the capture engine refused the clip " + report->clip);
    ok = false;
  }
  bool armed = false;  // the run's fault is in (at half the clip)
  if (ok) {
    Progress progress(s, std::string("capture ") + FormatName(format));
    long lastDone = -1;
    // Before the first frame: cue, preroll and lock-up; after it, a frame
    // period at most between frames. Judged in clock time.
    auto deadline =
        Clock::now() + std::chrono::milliseconds(int64_t((s.prerollSeconds + 20) * 1000 / s.speed));
    for (;;) {
      int total = 0, done = 0;
      TarnCaptureGetProgressInformation(handle, &total, &done);
      if (total > 0) progress.Show(done, total);
      const CaptureStatus st = StatusOf(handle);
      // Whole clips and clips the engine cut short both leave here. Which it was is judged after
      // the loop, from the drop cause and the number of frames written.
      if (st.writerFinished) break;
      // The first poll moves lastDone from -1 to 0 without touching the deadline, so the long
      // preroll allowance stands until a frame is counted. From then on each change in the count
      // renews a 5 s wait, which at speed 2 is 2.5 s of clock time.
      if (done != lastDone) {
        lastDone = done;
        if (done > 0) deadline = Clock::now() + std::chrono::milliseconds(int64_t(5000 / s.speed));
      }
      // The fault goes in as the deck's heads reach the clip's middle: the
      // card has half the clip still to capture. (The written count lags the
      // card by as many frames as the engine holds, more than half a short
      // clip when the disk is slow: armed by it, the fault could come after
      // the clip's last transfer and go unnoticed.)
      if (!armed && total > 0 && stack.Deck().Position() >= plan.in + plan.frames / 2) {
        // Set at the middle of the clip whatever the fault, even with none, so later tests of
        // armed also look at s.fault. A full disk was already arranged before the capture began.
        armed = true;
        if (s.fault == Fault::Dma) stack.FailNextDma();
        if (s.fault == Fault::SignalLoss) stack.LoseSignal();
      }
      if (Clock::now() > deadline) {
        // Where the stalled capture stood, read before the stop clears it.
        CaptureInfo info{};
        TarnCaptureGetVideoCaptureInfo(handle, &info);
        TarnCaptureStopRecord(handle);
        const std::string why =
            (done > 0 ? "no frame arrived for 5 s" : "no frame arrived after the preroll") +
            std::string(" (deck ") + tarnhw::VtrModeName(stack.Deck().Mode()) + " at " +
            Timecode(tape.TimecodeAt(stack.Deck().Position())) +
            (info.prerollAndPlayStarted ? ", preroll and play started" : ", no preroll and play") +
            (info.writing ? ", writing" : "") + ")";
        // A stall is the expected end once the signal has been taken away, so it goes into ended.
        // In any other run it is a problem.
        if (s.fault == Fault::SignalLoss && armed)
          report->ended = "the input signal was lost after " + std::to_string(done) + " of " +
                          std::to_string(total) + " frames (" + why + "); the clip was stopped";
        else
          report->problems.push_back("the capture stalled at frame " + std::to_string(done) + " of " +
                                     std::to_string(total) + ": " + why);
        // Gives the writer up to 5 s (500 times 10 ms, not scaled by speed) to finish after the
        // stop, so that the status read below is settled.
        for (int i = 0; i < 500 && !StatusOf(handle).writerFinished; ++i) std::this_thread::sleep_for(10ms);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Done however the loop ended, even if the signal was not yet lost, so the next run on this
  // stack starts with a picture.
  if (s.fault == Fault::SignalLoss) stack.RestoreSignal();
  CaptureStatus st{};
  if (handle) {
    // Read before the stop and the destroy, since everything judged below rests on this status.
    // Without a handle st stays all zero.
    st = StatusOf(handle);
    TarnCaptureStop(handle);
    TarnCaptureDestroy(handle);
  }
  // The files have to be closed before they are read back, and the engine writing through the
  // adapters has to be destroyed before they are closed.
  writers.Close();
  tarn::disk_space::ClearFolder(folder);

  report->written = st.framesWritten;
  // A clip that stopped short lost the frames it never wrote, whatever
  // ended it (a fault, a drop, a timecode break): it never reads "drops 0".
  if (ok && st.framesWritten < plan.frames) report->drops = plan.frames - st.framesWritten;
  if (ok && st.framesWritten < plan.frames && st.dropCause == DROP_NONE && st.timecodeBreak &&
      report->ended.empty())
    report->problems.push_back("capture ended after " + std::to_string(st.framesWritten) + " of " +
                               std::to_string(plan.frames) + " frames on a break in the deck's time code");
  // With plan.in 175 and 50 frames written, the first frame must be 175 and the last 224. An empty
  // clip does not count as continuous.
  report->timecodeContinuous = ok && !st.timecodeBreak && st.framesWritten > 0 && st.firstFrame == plan.in &&
                               st.lastFrame == plan.in + st.framesWritten - 1;
  if (st.dropCause != DROP_NONE) {
    const std::string cause = std::string("capture ended after ") + std::to_string(st.framesWritten) +
                              " of " + std::to_string(plan.frames) +
                              " frames: " +
                              DropCauseText(st.dropCause, stack.FieldEventsOverUntaken() - overUntakenBefore,
                                            armed && s.fault == Fault::Dma);
    // Each fault has its own matching cause. A lost signal accepts every drop cause except a slow
    // writer, which the loss of the input would not explain.
    const bool expected = (s.fault == Fault::Dma && st.dropCause == DROP_OTHER) ||
                          (s.fault == Fault::DiskFull && st.dropCause == DROP_WRITE_FAILED) ||
                          (s.fault == Fault::SignalLoss && st.dropCause != DROP_WRITER_BEHIND);
    // If the stall above already filled ended, an expected cause adds nothing and the first
    // account is kept. An unexpected cause is a problem even in a fault run.
    if (expected && report->ended.empty())
      report->ended = cause;
    else if (!expected)
      report->problems.push_back(cause);
  }
  if (!ok) return false;
  // Runs with these faults stop here and are not printed. If ended is still empty, the fault did
  // not show as planned: either a timecode break cut the clip first, or no drop was reported at
  // all. Any other cause has already been added as a problem.
  if (!report->ended.empty() || s.fault == Fault::Dma || s.fault == Fault::DiskFull ||
      s.fault == Fault::SignalLoss) {
    if (report->ended.empty() && st.timecodeBreak)
      report->problems.push_back(std::string("the injected fault (") + FaultName(s.fault) +
                                 ") ended the clip on a timecode break after " +
                                 std::to_string(st.framesWritten) + " frames, not on the fault");
    else if (report->ended.empty() && st.dropCause == DROP_NONE)
      report->problems.push_back(std::string("the injected fault (") + FaultName(s.fault) +
                                 ") went unnoticed: the clip was reported whole");
    return false;
  }
  if (st.framesWritten != plan.frames)
    report->problems.push_back("frames written " + std::to_string(st.framesWritten) + ", expected " +
                               std::to_string(plan.frames));
  if (!report->timecodeContinuous)
    report->problems.push_back("timecode not continuous from IN: first frame " +
                               std::to_string(st.firstFrame) + ", last " + std::to_string(st.lastFrame) +
                               ", break flag " + std::to_string(st.timecodeBreak));

  report->picturesChecked = CheckPictures(format, writers.files, plan.in, st.framesWritten, &report->problems);

  // The files as an outside reader sees them.
  if (!HaveFfmpeg()) {
    // A missing tool is a note and not a problem, so the print can still follow. fileAudio stays
    // empty, which Print takes as the sign to judge the played sound by its tone.
    report->notes.push_back("ffprobe/ffmpeg not installed: the files were not read back by an outside tool");
    return report->Ok();
  }
  std::string says;
  const long packets = VideoPackets(writers.files[0], plan.fps, &says);
  // A negative count means the probe itself failed, and says then holds its reason.
  if (packets != long(plan.frames))
    report->problems.push_back("ffprobe reads " + std::to_string(packets) + " frames in " + writers.files[0] +
                               (packets < 0 ? ": " + says : ""));
  if (format == Format::QuickTime) {
    // The movie's start time code as ffprobe reads it: IN.
    const auto r =
        tffa_test::runTool("ffprobe -v error -show_entries stream_tags=timecode -of default=nw=1 " +
                           tffa_test::quoted(writers.files[0]));
    std::string expected = Timecode(startTimecode);
    // Index 8 is the separator before the frames: in drop-frame time code 01:00:07:00 is written
    // 01:00:07;00.
    if (bench.deck.config.dropFrame) expected[8] = ';';
    const size_t at = r.output.find("timecode=");
    // Skips the 9 characters of "timecode=" and takes the 11 of the time code itself.
    report->startTimecode = at == std::string::npos ? "none" : r.output.substr(at + 9, 11);
    if (report->startTimecode != expected)
      report->problems.push_back("ffprobe reads the start time code " + report->startTimecode + " in " +
                                 writers.files[0] + ", expected " + expected);
  }
  // The WAVE file for a DPX clip, or the movie itself for the other formats.
  const std::string audioFile = writers.files.back();
  if (!AudioOf(audioFile, folder + "/audio.pcm", fileAudio, &says)) {
    report->problems.push_back("ffmpeg cannot read the audio of " + audioFile + ": " + says);
  } else {
    std::string problem;
    // The samples are interleaved, so dividing by the channel count gives sample frames.
    if (!AudioCountFits(fileAudio->size() / kChannels, plan.frames, timing))
      report->problems.push_back("the file holds " + std::to_string(fileAudio->size() / kChannels) +
                                 " audio sample frames for " + std::to_string(plan.frames) + " frames");
    if (!FollowsTone(*fileAudio, bench.input, &problem))
      report->problems.push_back("captured audio: " + problem);
    else
      report->audioCaptured += fileAudio->size() / kChannels;
  }
  // Anything entered as a problem above counts here, so a file that failed its checks is not put
  // on tape.
  return report->Ok();
}

// The tape frame a picture begins with, if any.
bool StampOf(const std::vector<uint8_t>& bytes, uint32_t* position) {
  // Filled by the call below but not passed on, as callers compare tape positions only.
  uint32_t timecode = 0;
  return tarnhw::ReadBenchTapeFrame(bytes.data(), bytes.size(), position, &timecode);
}

// The on-air frames from the first that shows the clip's first frame (tape
// frame `in`) on, a first picture held until the start counting once.
size_t FirstClipFrameOnAir(const std::vector<Stack::OnAirFrame>& air, uint32_t in) {
  // With in = 175 and air showing 90, 90, 175, 175, 176, the search stops at index 2 and the skip
  // over identical pictures moves it to 3, so two clip frames count as aired. If the clip's first
  // frame is not found, the result is air.size() and the count is 0.
  size_t first = 0;
  uint32_t shown = 0;
  while (first < air.size() && !(StampOf(air[first].head, &shown) && shown == in)) ++first;
  while (first + 1 < air.size() && air[first + 1].head == air[first].head) ++first;
  return first;
}
size_t ClipFramesOnAir(const std::vector<Stack::OnAirFrame>& air, uint32_t in) {
  return air.size() - std::min(air.size(), FirstClipFrameOnAir(air, in));
}

// Plays the files Capture left and records them on blank tape at plan.printIn. The play-out is
// started on the field the deck handle reports for the edit. Once everything is stopped, the
// on-air record, the tape and the played audio are each compared with the clip.
void Print(Stack& stack, const FamilyBench& bench, Format format, const Plan& plan, const RunSettings& s,
           RunReport* report, const std::vector<int16_t>& fileAudio) {
  const int mode = stack.VideoMode();
  FileReaders readers;
  std::string error;
  if (!OpenReaders(format, report->files, &readers, &error)) {
    report->problems.push_back(error);
    return;
  }
  const DWORD frames = DWORD(readers.video->GetFrameCount());
  std::vector<int16_t> played;
  // Returns false when the stack cannot report played audio. The comparison at the end is then
  // replaced by a note.
  const bool hearsAudio = stack.PlayedAudio(&played);
  // The card's on-air record may keep only its latest fields: what the print
  // put on air is told by field number, not by the record's length.
  const std::vector<Stack::OnAirFrame> air0 = stack.OnAir();
  // Kept apart from the field number, so an empty record is not confused with one whose last field
  // is 0.
  const bool airedBefore = !air0.empty();
  const uint64_t fieldBefore = airedBefore ? air0.back().field : 0;
  // Fetches the record afresh on each call and keeps what came after this print began: if the last
  // earlier field was 800, fields from 801 on.
  auto airSince = [&] {
    std::vector<Stack::OnAirFrame> since;
    for (Stack::OnAirFrame& f : stack.OnAir())
      if (!airedBefore || f.field > fieldBefore) since.push_back(std::move(f));
    return since;
  };
  // Samples up to this point come from earlier play-outs and are cut off before the comparison.
  const size_t audioBefore = played.size();
  const uint32_t printOut = plan.printIn + frames;
  // Nothing owns this handle, so each way out has to destroy it by hand, whereas the deck cleans
  // up after itself.
  TarnPlaybackHandle playback = TarnPlaybackCreate();
  Deck deck(stack.DeckFlags());
  if (!playback || !deck.handle ||
      TarnPlaybackConfig(playback, stack.CardNumber(), 0, mode, MemoryFormatOf(format), UPD_FMT_FRAME) != 0) {
    report->problems.push_back("the playback engine refused the card's output");
    if (playback) TarnPlaybackDestroy(playback);
    return;
  }
  ReaderClip clip{};
  clip.videoAdapter = readers.video;
  clip.dpx = format == Format::DpxWave;
  clip.videoBytes = DWORD(readers.video->GetFrameSize());
  clip.videoMode = DWORD(mode);
  clip.memoryFormat = DWORD(MemoryFormatOf(format));
  clip.startFrame = 0;
  clip.endFrame = frames;
  clip.audioAdapter = readers.audio;
  clip.audioChannelMask = kAudioMask;
  TarnPlaybackReaderAdd(playback, &clip);
  // The reader is started before the deck is cued, while the play-out has to wait for the deck's
  // start field.
  TarnPlaybackReaderStart(playback);

  // Has to be armed before the auto edit below begins, since the command to be refused belongs to
  // it.
  if (s.fault == Fault::DeckNak) {
    tarnhw::VtrFault nak;
    nak.cmd1 = 0x20;  // PREROLL
    nak.cmd2 = 0x30;
    stack.Deck().ArmFault(nak);
  }
  const DWORD preroll = DWORD(bench.deck.config.rate * s.prerollSeconds);
  bool started = false, editDone = false, startPassed = false;
  int state = 0;
  if (!startPrerollAndAutoEdit_TarnSonyRS(deck.handle, plan.printIn, printOut, preroll)) {
    report->problems.push_back("the deck handle refused the auto edit");
  } else {
    Progress progress(s, std::string("print ") + FormatName(format));
    const auto deadline =
        Clock::now() +
        std::chrono::milliseconds(int64_t((2 * s.prerollSeconds + s.seconds + 30) * 1000 / s.speed));
    for (;;) {
      DWORD startField = 0;
      checkPrerollAndAutoEdit_TarnSonyRS(deck.handle, &state, &startField);
      // A start field of 0 means it is not known yet. started ensures that the play-out is begun
      // once only, although the loop keeps seeing the same field.
      if (!started && startField != 0 && state >= 3 && state <= 5) {
        if (TarnPlaybackStart(playback, int(startField)) == TARNPLAYBACK_START_PASSED) {
          // The deck's start point went by before the play-out could start:
          // started, every frame would reach tape a place late.
          startPassed = true;
          report->problems.push_back("the print never started: the card's output was past the deck's start "
                                     "point (field " + std::to_string(startField) +
                                     ") when the play-out was started; the edit was stopped");
          stopPrerollAndAutoEdit_TarnSonyRS(deck.handle);
          break;
        }
        started = true;
      }
      // These states are failed endings, so waiting longer is pointless. Only an injected refusal
      // makes this the planned end of the run.
      if (state >= 6) {
        const std::string why = std::string("the auto edit ended: ") + AutoEditStateName(state);
        if (s.fault == Fault::DeckNak)
          report->ended = why + " (the deck refused PREROLL); nothing was recorded";
        else
          report->problems.push_back(why);
        break;
      }
      const std::vector<Stack::OnAirFrame> air = airSince();
      const size_t onAir = air.size();
      // The progress counts the print's own frames once the deck has passed
      // IN: from its first (the frame of IN), not the idle picture the
      // output showed before it nor the first picture held for the start.
      progress.Show(state >= 4 ? long(ClipFramesOnAir(air, plan.in)) : 0L, long(frames),
                    std::string(", deck ") + AutoEditStateName(state));
      // The state alone is not enough: the deck must also have reached OUT. The on-air count
      // tested next includes idle and held pictures, so it only tells when to stop waiting, and
      // the exact count is made after the loop.
      editDone = state == 5 && stack.Deck().Position() >= printOut;
      if (editDone && onAir >= frames) break;
      if (Clock::now() > deadline) {
        report->problems.push_back(
            std::string("the print did not finish (deck at ") + std::to_string(stack.Deck().Position()) +
            " for OUT " + std::to_string(printOut) + ", " + AutoEditStateName(state) + ", " +
            std::to_string(onAir) + " of " + std::to_string(frames) + " frames on air)");
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(playback, &info);
  // Taken before the engine is stopped and destroyed, and judged afterwards.
  const DWORD status = info.status;
  TarnPlaybackStop(playback);
  TarnPlaybackReaderStop(playback);
  TarnPlaybackDestroy(playback);
  // Both cases are already explained in the report. The checks below would only add complaints
  // that follow from them.
  if (!report->ended.empty() || startPassed) return;
  if (s.fault == Fault::DeckNak) {
    report->problems.push_back("the deck's refused PREROLL went unnoticed");
    return;
  }
  report->printed = started && editDone;
  if (status != TARNPLAYBACK_STATUS_NONE) {
    report->problems.push_back(
        "the playback engine reported status " + std::to_string(status) +
        (status == TARNPLAYBACK_STATUS_DROPPED ? " (frames dropped)" : " (feed too slow)"));
    // Counts the reported status once; it is not the number of frames lost.
    report->drops += 1;
  }

  // On air: the clip's frames, each once, in order. What the output showed
  // before the clip's first frame (its idle picture, the last clip's last
  // frame) is not the print's, and a card that puts the first buffer on air
  // as it is presented holds it there until the start field: that frame
  // counts once. (Shown again after the start, it would be on tape twice.)
  const auto air = airSince();
  const size_t first = FirstClipFrameOnAir(air, plan.in);
  // Also the offset of the next frame expected. With plan.in 175 and 175, 176, 176 on air after
  // the start, the third is reported as tape frame 176 where 177 was due, and onAir is 2.
  uint32_t inOrder = 0;
  for (size_t i = first; i < air.size() && inOrder < frames; ++i) {
    uint32_t position = 0;
    if (!StampOf(air[i].head, &position) || position != plan.in + inOrder) {
      report->problems.push_back("on air frame " + std::to_string(i - first) + " is " +
                                 (StampOf(air[i].head, &position) ? "tape frame " + std::to_string(position)
                                                                  : std::string("no tape frame")) +
                                 ", expected " + std::to_string(plan.in + inOrder));
      break;
    }
    ++inOrder;
  }
  report->onAir = inOrder;
  if (inOrder != frames)
    report->problems.push_back("on air " + std::to_string(inOrder) + " of " + std::to_string(frames) +
                               " frames");

  // On tape: the same frames from IN to OUT, and nothing either side.
  tarnhw::VtrTape& tape = stack.Deck().Tape();
  std::vector<uint32_t> clipFrames(frames);
  for (uint32_t k = 0; k < frames; ++k) clipFrames[k] = plan.in + k;
  report->onTape = CheckTapeStretch(tape, plan.printIn, clipFrames, &report->problems);
  // OUT is the first position after the edit, so it must still be blank, like the one before IN.
  if (tape.FrameAt(plan.printIn - 1) || tape.FrameAt(printOut))
    report->problems.push_back("the edit recorded outside IN and OUT");

  // Audio: what the card played is the file's audio, sample for sample.
  stack.PlayedAudio(&played);
  // The min keeps the start inside the vector: if the new record is shorter than the old one, out
  // is empty.
  const std::vector<int16_t> out(played.begin() + std::ptrdiff_t(std::min(audioBefore, played.size())),
                                 played.end());
  if (!hearsAudio) {
    report->notes.push_back("this stack does not report the audio its card played: not compared");
  } else if (fileAudio.empty()) {
    // No outside reader of the file: the card's output is held to the tone.
    std::string problem;
    if (!AudioCountFits(out.size() / kChannels, frames, *tarnhw::FindVideoTiming(mode)))
      report->problems.push_back("the card played " + std::to_string(out.size() / kChannels) +
                                 " audio sample frames for " + std::to_string(frames) + " frames");
    else if (!FollowsTone(out, bench.input, &problem))
      report->problems.push_back("played audio: " + problem);
    else
      report->audioPlayed += out.size() / kChannels;
  } else if (out.size() != fileAudio.size() || out != fileAudio) {
    // Ends as the index of the first differing sample, counted across all interleaved channels;
    // divided by kChannels it gives the sample frame. If one side is just the beginning of the
    // other, it is the length of the shorter.
    size_t first = 0;
    while (first < std::min(out.size(), fileAudio.size()) && out[first] == fileAudio[first]) ++first;
    report->problems.push_back("played audio differs from the file's: " + std::to_string(out.size()) +
                               " samples against " + std::to_string(fileAudio.size()) +
                               ", first difference at " + std::to_string(first));
  } else {
    report->audioPlayed += out.size() / kChannels;
  }
}

}  // namespace

// ParseFault compares its input with these words, so changing one changes what it accepts.
const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "none";
    case Fault::Dma:
      return "dma";
    case Fault::DeckNak:
      return "deck-nak";
    case Fault::DiskFull:
      return "disk-full";
    case Fault::SignalLoss:
      return "signal-loss";
  }
  return "?";
}

bool ParseFault(const std::string& text, Fault* fault) {
  // A new fault must be added to this list as well as to FaultName, or its name is not recognised.
  // When nothing matches, *fault keeps its old value.
  for (Fault f : {Fault::None, Fault::Dma, Fault::DeckNak, Fault::DiskFull, Fault::SignalLoss})
    if (text == FaultName(f)) return *fault = f, true;
  return false;
}

bool HaveFfmpeg() {
  // The static makes the check run once; later calls reuse the answer.
  static const bool have = tffa_test::haveFfmpeg();
  return have;
}

void ProbeFiles(const std::vector<std::string>& files, uint32_t maxFrames, double fps, RunReport* report) {
  JudgeFiles(files, maxFrames, fps, &report->problems, &report->notes);
}

// Runs that share a tape need different turns, since the turn alone moves the clip and the print
// to a fresh stretch when the settings are the same.
RunReport RunFormat(Stack& stack, const FamilyBench& bench, Format format, int turn,
                    const RunSettings& settings) {
  RunReport report;
  report.format = format;
  const tarnhw::VideoTiming* timing = tarnhw::FindVideoTiming(stack.VideoMode());
  // Capture and Print dereference the timing of the same mode without testing it, so a missing
  // signal has to be caught here.
  if (!timing) {
    report.problems.push_back("the bench's card has no signal");
    return report;
  }
  const Plan plan = PlanOf(bench, *timing, turn, settings);
  tarnhw::VtrTape& tape = stack.Deck().Tape();
  report.expected = plan.frames;
  report.audioChannels = kChannels;
  report.clip = Timecode(tape.TimecodeAt(plan.in)) + "-" + Timecode(tape.TimecodeAt(plan.out));
  // out lies one past the last frame needed, so a clip ending exactly at tapeEnd still passes.
  if (plan.out > bench.deck.tapeEnd) {
    report.problems.push_back("the clip " + report.clip + " runs past the recorded tape");
    return report;
  }
  std::vector<int16_t> fileAudio;
  report.periodMs = 1000.0 * timing->rateDen / timing->rateNum;
  // The result is dropped on purpose: this take comes just before the run so that the one after it
  // covers this run alone.
  stack.TakeLateness();
  if (Capture(stack, bench, format, plan, settings, &report, &fileAudio))
    Print(stack, bench, format, plan, settings, &report, fileAudio);
  report.lateness = stack.TakeLateness();
  // Capture returns before its own ffprobe checks when one of its faults was injected, so the
  // files such a run left are judged here, against the frames actually written.
  if (settings.fault != Fault::None) ProbeFiles(report.files, report.written, plan.fps, &report);
  return report;
}

}  // namespace stackrun
