// The record module as the host drives it, with the device-control module in
// the same process: the deck on the card's RS-422 port plays its tape (each
// frame stamped with its tape position) into the card's SDI A input, over
// the real driver stack of each card family, on the layer's virtual clock.
//
// Two programs are built from this file. tfrecord_tests holds the benches
// whose every part runs on the layer's clock; that clock runs ahead of real
// time whenever the whole process waits on it. tfrecord_line_tests (built
// with TFRECORD_LINE_DECKS) holds the decks on COM lines, whose line server
// keeps real time: they keep real time and run alone.
#include <Loomset3.h>
#include <TFFileAdapters.h>
#include <gtest/gtest.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <tarn/paced_clock.h>
#include <tarn/ui_test.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/outside_tools.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace {

using testing_support::HaveTool;
using testing_support::RunTool;
using testing_support::ShellQuoted;

// The capture settings word, the channel masks and the capture path check
// are the module's own: exercised through the entry below.

// A bench to capture on: its cards and deck, the deck's timecode counting
// and IN (BCD) of the captures.
struct Family {
  const char* name;
  const char* bench;
  int deckRate = 25;
  bool drop = false;
  uint32_t in = 0x01001000;  // 01:00:10:00
  bool everyCase = true;  // the three channel settings, or stereo only
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

constexpr int32_t kIn = 90000 + 10 * 25;  // 01:00:10:00 at 25 frames

// Tape position of a BCD timecode on a family's deck.
int32_t PositionOf(const Family& f, uint32_t timecode) {
  return int32_t(tarnhw::VtrTape(f.deckRate, f.drop, 1).PositionOf(timecode));
}

class TFRecordOnTheBench : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    static int serial = 0;
    std::string error;
    root = testing_support::ScratchRoot() + "/RecordBench" + std::to_string(serial++);
    ASSERT_TRUE(prhost::BootBenchText(GetParam().bench, &error, root, true)) << error;
    // The clock runs ahead of real time whenever the whole process waits on
    // it, unless the deck sits on a COM line: its line's server keeps real
    // time.
    if (std::string(GetParam().bench).find("vtr COM") == std::string::npos) prhost::BenchClock()->RunAhead(true);
    CLoomset4* card = LoomsetFactory4();
    ASSERT_EQ(card->device_attach(1, 0), 0);
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 202;  // the card follows SDI A, which the deck plays into
    card->SetCardProperty(43, &source);
    card->device_detach();
    LoomsetDestroy(card);
    CreateDirectoryA((root + "/clips").c_str(), nullptr);
  }
  void TearDown() override { prhost::ShutdownBench(); }
  tarnhw::VtrModel& deck() { return tarnhw::BootedBench()->Vtr(0); }

  // The device-control and record modules loaded in that order into one
  // host, which answers its boxes OK; the record module's driver, and the
  // device module's unless the host is to leave that module alone.
  struct Session {
    prhost::Host host;
    std::unique_ptr<prhost::Plugin> deviceModule, recordModule;
    std::unique_ptr<prhost::DeviceDriver> device;
    std::unique_ptr<prhost::RecordDriver> record;
    static prhost::Options answeringOK() {
      prhost::Options options;
      options.modalAnswer = IDOK;
      return options;
    }
    Session() : host(answeringOK()) {}
    // A failed check ends a test early: a capture it left open is stopped and
    // the module deactivated and closed here, before the bench goes (the
    // engine's threads and its own deck still running crashed the bench's
    // shutdown).
    ~Session() {
      if (!record || record->session() == nullptr) return;
      record->Simple(recmod_StopRecord);
      record->SetActive(false);
      record->Close();
    }
    void Load(bool driveTheDevice = true) {
      std::string error;
      deviceModule = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
      ASSERT_NE(deviceModule, nullptr) << error;
      recordModule = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
      ASSERT_NE(recordModule, nullptr) << error;
      if (driveTheDevice) device = std::make_unique<prhost::DeviceDriver>(host, *deviceModule);
      record = std::make_unique<prhost::RecordDriver>(host, *recordModule);
    }
  };

  // The device-control module with the deck's timecode known (the decks
  // here are parked at 01:00:00:00 or later).
  void InitDevice(prhost::DeviceDriver& device) {
    const int32_t parked = PositionOf(GetParam(), 0x01000000);
    ASSERT_EQ(device.Init(), 0);
    for (int polls = 0; polls < 200 && device.record().timecode < parked; ++polls) {
      device.Execute(cmd_Status);
      Sleep(20);
    }
    ASSERT_GE(device.record().timecode, parked);
  }

  // Services a started recording until the module answers 9 or 17 (or about
  // `seconds` of the layer's clock pass), a frame time apart.
  static std::vector<PrResult> ServiceUntilDone(prhost::RecordDriver& record, int seconds = 30) {
    std::vector<PrResult> answers;
    for (int i = 0; i < seconds * 25; ++i) {
      const PrResult r = record.Simple(recmod_ServiceRecord);
      if (answers.empty() || answers.back() != r) answers.push_back(r);
      if (r == rmCaptureDone || r == rmStatusDropped) break;
      Sleep(40);
    }
    return answers;
  }

  // The tape positions the frames of a captured file show, in order.
  static std::vector<int64_t> Positions(const std::string& path, int* frameCount) {
    std::vector<int64_t> positions;
    const std::u16string wide(path.begin(), path.end());
    CTarnFormatAdapter* reader = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), false);
    *frameCount = -1;
    if (reader == nullptr) return positions;
    *frameCount = reader->GetFrameCount();
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, size_t(16) << 20)),
                                                     std::free);
    for (int f = 0; f < *frameCount; ++f) {
      TFFA_QTFrameInfo request;
      request.buffer = buffer.get();
      if (reader->Seek(f, -1) == 0 || reader->ReadVideoFrame(request) == 0) {
        positions.push_back(-2);
        continue;
      }
      uint32_t position = 0, timecode = 0;
      positions.push_back(tarnhw::ReadBenchTapeFrame(buffer.get() + request.dataOffset, tarnhw::kBenchTapeFrameBytes,
                                                     &position, &timecode)
                              ? int64_t(position)
                              : -1);
    }
    reader->CloseRead();
    DeleteFormatAdapter(reader);
    return positions;
  }

  // The interleaved 16-bit samples of a captured file, and its channels.
  static std::vector<int16_t> Samples(const std::string& path, int* channels) {
    std::vector<int16_t> samples;
    const std::u16string wide(path.begin(), path.end());
    CTarnFormatAdapter* reader = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), false);
    *channels = 0;
    if (reader == nullptr) return samples;
    TFFA_FileInfo info;
    if (reader->GetFileInfo(info) != 0 && info.hasAudio != 0 && info.bitsPerSample == 16 && info.channels > 0) {
      *channels = info.channels;
      const int count = reader->GetAudioSampleCount();
      samples.resize(size_t(count) * size_t(info.channels));
      if (count <= 0 || reader->Seek(0, 0) == 0 || reader->ReadAudioSamples(0, samples.data(), 0, count) != count)
        samples.clear();
    }
    reader->CloseRead();
    DeleteFormatAdapter(reader);
    return samples;
  }

  std::string root;
};

// What is wrong with captured sound against the card's embedded test tone
// (a ramp a channel that moves on one 16-bit step every 16 samples, the
// channels 0x1000 apart): empty when every sample frame follows the one
// before with every channel in its place.
std::string ToneFault(const std::vector<int16_t>& samples, int channels) {
  const size_t frames = channels > 0 ? samples.size() / size_t(channels) : 0;
  auto at = [&](size_t n, int c) { return uint16_t(samples[n * size_t(channels) + size_t(c)]); };
  for (size_t n = 0; n < frames; ++n)
    for (int c = 1; c < channels; ++c)
      if (uint16_t(at(n, c) - at(n, 0)) != uint16_t(c * 0x1000))
        return "sample " + std::to_string(n) + " channel " + std::to_string(c) + ": " + std::to_string(at(n, c)) +
               " against " + std::to_string(at(n, 0)) + " on channel 0";
  for (size_t n = 0; n + 16 < frames; ++n)
    if (uint16_t(at(n + 16, 0) - at(n, 0)) != 1)
      return "sample " + std::to_string(n) + ": " + std::to_string(at(n, 0)) + " then, 16 later, " +
             std::to_string(at(n + 16, 0));
  return "";
}

std::string Text(const std::vector<int64_t>& values) {
  std::string text;
  for (int64_t v : values) text += std::to_string(v) + " ";
  return text;
}

std::string Text(const std::vector<PrResult>& values) {
  std::string text;
  for (PrResult v : values) text += std::to_string(v) + " ";
  return text;
}

// The same bench fixture over every deck of the captures.
class TFRecordCaptureOnTheBench : public TFRecordOnTheBench {};

// Capture under deck control: prepare with IN and a duration (the host's
// preroll asked through the device-control module), start, service until 9,
// stop: the file holds exactly the duration's frames, each the tape's frame
// IN + k, with the settings' channels of the card's sound, every sample in
// order; the flag bit of a running capture is set from the prepare to the
// stop.
TEST_P(TFRecordCaptureOnTheBench, CaptureUnderDeckControlHoldsTheTapeFromIn) {
  const Family& family = GetParam();
  const int32_t in = PositionOf(family, family.in);
  const int rateNum = family.deckRate == 25 ? 25 : 30000, rateDen = family.deckRate == 25 ? 1 : 1001;
  struct Case {
    const char* name;
    int channels;  // from the settings block (0: no settings block)
    int duration;
  } cases[] = {{"stereo", 2, 20}, {"5.1", 6, 12}, {"no settings block", 0, 8}};
  for (const Case& c : cases) {
    if (!family.everyCase && c.channels != 2) continue;
    SCOPED_TRACE(c.name);
    Session run;
    ASSERT_NO_FATAL_FAILURE(run.Load());
    prhost::Host& host = run.host;
    prhost::DeviceDriver& device = *run.device;
    prhost::RecordDriver& record = *run.record;
    InitDevice(device);
    ASSERT_EQ(record.Startup8(nullptr), 0);
    if (c.channels != 0) {
      // The settings dialog answered OK with the channel count chosen.
      ASSERT_EQ(record.ShowOptions(), 0);
      ASSERT_NE(record.settings(), nullptr);
      record.settings()->flags = c.channels == 6 ? 1 : 0;
    }
    ASSERT_EQ(record.Open(), 0);
    ASSERT_EQ(record.SetActive(true), 0);
    const std::string path = root + "/clips/deck" + std::to_string(c.channels) + ".avi";
    ASSERT_EQ(record.Prepare(path, in, c.duration, true, true, family.drop ? 1 : 0), 0);
    EXPECT_EQ(record.deviceControlCalls, 1);
    const uint32_t received = deck().MessagesReceived();
    EXPECT_EQ(device.Execute(cmd_NewMode, 1), 0);  // the host's transport waits for the capture
    EXPECT_EQ(deck().MessagesReceived(), received);
    ASSERT_EQ(record.Simple(recmod_StartRecord), 0);
    const std::vector<PrResult> answers = ServiceUntilDone(record);
    EXPECT_EQ(answers.back(), rmCaptureDone) << Text(answers);
    EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
    EXPECT_EQ(record.SetActive(false), 0);
    EXPECT_EQ(record.Close(), 0);
    EXPECT_EQ(device.Cleanup(), 0);
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;

    int frames = 0;
    const std::vector<int64_t> positions = Positions(path, &frames);
    EXPECT_EQ(frames, c.duration) << Text(positions);
    for (int k = 0; k < int(positions.size()); ++k)
      EXPECT_EQ(positions[size_t(k)], in + k) << "frame " << k << ": " << Text(positions);
    const int channels = c.channels == 6 ? 6 : 2;
    int fileChannels = 0;
    const std::vector<int16_t> samples = Samples(path, &fileChannels);
    EXPECT_EQ(fileChannels, channels);
    EXPECT_EQ(int64_t(samples.size()) / (fileChannels ? fileChannels : 1),
              int64_t(c.duration) * 48000 * rateDen / rateNum);
    EXPECT_EQ(ToneFault(samples, fileChannels), "");
    if (HaveTool("ffprobe")) {
      const auto probe = RunTool("ffprobe -v error -count_frames -show_entries stream=codec_type,channels,"
                                 "nb_read_frames -of csv=p=0 " + ShellQuoted(path));
      EXPECT_NE(probe.output.find("video," + std::to_string(c.duration)), std::string::npos) << probe.output;
      EXPECT_NE(probe.output.find("audio," + std::to_string(channels)), std::string::npos) << probe.output;
    }
  }
}

#ifdef TFRECORD_LINE_DECKS
// A device-control module without a connected deck hands the engine no deck:
// the engine opens its own on the first serial line and captures from IN
// under its control as it would with the borrowed one.
class TFRecordOwnDeckOnTheBench : public TFRecordOnTheBench {};

TEST_P(TFRecordOwnDeckOnTheBench, TheEngineCapturesUnderItsOwnDeck) {
  const Family& family = GetParam();
  const int32_t in = PositionOf(family, family.in);
  constexpr int kDuration = 8;
  Session run;
  ASSERT_NO_FATAL_FAILURE(run.Load(false));
  prhost::Host& host = run.host;
  prhost::RecordDriver& record = *run.record;
  ASSERT_EQ(record.Startup8(nullptr), 0);
  ASSERT_EQ(record.Open(), 0);
  ASSERT_EQ(record.SetActive(true), 0);
  const std::string path = root + "/clips/owndeck.avi";
  ASSERT_EQ(record.Prepare(path, in, kDuration), 0);
  EXPECT_EQ(record.deviceControlCalls, 0) << "no deck of the device-control module to ask";
  ASSERT_EQ(record.Simple(recmod_StartRecord), 0);
  const std::vector<PrResult> answers = ServiceUntilDone(record);
  EXPECT_EQ(answers.back(), rmCaptureDone) << Text(answers);
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  EXPECT_EQ(record.SetActive(false), 0);
  EXPECT_EQ(record.Close(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;

  int frames = 0;
  const std::vector<int64_t> positions = Positions(path, &frames);
  EXPECT_EQ(frames, kDuration) << Text(positions);
  for (int k = 0; k < int(positions.size()); ++k)
    EXPECT_EQ(positions[size_t(k)], in + k) << "frame " << k << ": " << Text(positions);
}

#else
// The start waits for the deck to preroll into the clip, at most the preroll
// and ten seconds of the layer's clock from the start: a deck that stands at
// its preroll point and never plays, and one still locating (moving all the
// while, never at IN), each end the start with 99 once that has passed,
// the flag bit of the capture cleared and no file left.
class TFRecordLocateOnTheBench : public TFRecordOnTheBench {};

TEST_P(TFRecordLocateOnTheBench, TheStartEndsAtThePrerollAndTenSecondsFromItsBeginning) {
  const Family& family = GetParam();
  Session run;
  ASSERT_NO_FATAL_FAILURE(run.Load());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  prhost::RecordDriver& record = *run.record;
  InitDevice(device);
  ASSERT_EQ(record.Startup8(nullptr), 0);
  // The preroll the host's query answers (the device-control module's print
  // preroll, 3 seconds unless set), and the slack.
  constexpr int kPrerollSeconds = 3;
  constexpr ULONGLONG kBoundMs = (kPrerollSeconds + 10) * 1000;
  struct Case {
    const char* name;
    uint32_t in;        // BCD
    bool refusePlay;    // the deck cues up but answers PLAY with a NAK
  };
  // The refusal stays armed: the locate after it never gets to playing.
  // Each case in a session of its own.
  const Case cases[] = {
      {"stands at the preroll point", 0x01010000, true},
      // Seventeen minutes of tape: at cue speed far longer than the bound.
      {"still locating", 0x01180000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusePlay) deck().ArmFault({tarnhw::VtrFaultKind::Nak, 1 << 30, 0x20, 0x01, 0x01});
    const int32_t in = PositionOf(family, c.in);
    const std::string path = root + "/clips/" + std::to_string(c.in) + ".avi";
    ASSERT_EQ(record.Open(), 0);
    ASSERT_EQ(record.SetActive(true), 0);
    ASSERT_EQ(record.Prepare(path, in, 5), 0);
    const ULONGLONG begun = GetTickCount64();
    EXPECT_EQ(record.Simple(recmod_StartRecord), rmFailed);
    const ULONGLONG waited = GetTickCount64() - begun;
    EXPECT_GE(waited, kBoundMs);
    EXPECT_LT(waited, kBoundMs + 3000);
    if (c.refusePlay) {
      EXPECT_EQ(deck().Mode(), tarnhw::VtrMode::Still);
      EXPECT_EQ(int64_t(deck().Position()), in - kPrerollSeconds * family.deckRate);
    } else {
      EXPECT_LT(int64_t(deck().Position()) + 1000, in - kPrerollSeconds * family.deckRate)
          << "the deck was not still far from its preroll point";
    }
    const uint32_t received = deck().MessagesReceived();
    EXPECT_EQ(device.Execute(cmd_NewMode, 0), 0);
    EXPECT_GT(deck().MessagesReceived(), received) << "the flag bit of the capture is still set";
    EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_EQ(record.SetActive(false), 0);
    EXPECT_EQ(record.Close(), 0);
  }
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// A bench with no card: the session opens (the host asks nothing else of an
// open), but activating it, preparing and starting a capture, with an IN
// point or without, and servicing it each answer 99, the host's failure;
// no file is left at the capture path.
TEST(TFRecordWithoutACard, EveryStepThatNeedsTheCardFails) {
  const std::string root = testing_support::ScratchRoot() + "/RecordNoCard";
  std::string error;
  ASSERT_TRUE(prhost::BootBenchText("", &error, root, true)) << error;
  prhost::BenchClock()->RunAhead(true);
  CreateDirectoryA((root + "/clips").c_str(), nullptr);
  {
    prhost::Options options;
    options.modalAnswer = IDOK;
    prhost::Host host(options);
    auto deviceModule = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
    ASSERT_NE(deviceModule, nullptr) << error;
    auto recordModule = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
    ASSERT_NE(recordModule, nullptr) << error;
    prhost::DeviceDriver device(host, *deviceModule);
    prhost::RecordDriver record(host, *recordModule);
    device.Init();
    ASSERT_EQ(record.Startup8(nullptr), 0);
    for (int32_t in : {-1, 250}) {
      SCOPED_TRACE("IN " + std::to_string(in));
      const std::string path = root + "/clips/in" + std::to_string(in) + ".avi";
      ASSERT_EQ(record.Open(), 0);
      EXPECT_EQ(record.SetActive(true), rmFailed);
      EXPECT_EQ(record.Prepare(path, in, 25), rmFailed);
      EXPECT_EQ(record.Simple(recmod_StartRecord), rmFailed);
      EXPECT_EQ(record.Simple(recmod_ServiceRecord), rmFailed);
      EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
      EXPECT_EQ(record.SetActive(false), 0);
      EXPECT_EQ(record.Close(), 0);
      EXPECT_FALSE(std::ifstream(path).good()) << path;
    }
    device.Cleanup();
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
  }
  prhost::ShutdownBench();
}

// The test host program captures from its script: the device-control and
// record modules in one process on a bench of the program's own, on the
// layer's paced clock; its record step services the capture as the host's
// idle loop does, so the file holds the 25 frames from IN.
TEST(TFRecordScript, PprohostCapturesFromTapeWithItsRecordStep) {
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string bin = std::string(exe).substr(0, std::string(exe).rfind('/'));
  const std::string folder = testing_support::ScratchRoot() + "/PprohostRecord";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // A card that follows its SDI A input from the start, as the deck plays
  // into it (the script sets no card property).
  std::ofstream(folder + "/record.bench") << "card quill 9 sdia=576i50 embedded.sdia=8\n"
                                             "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00\n";
  const int32_t in = int32_t(tarnhw::VtrTape(25, false, 1).PositionOf(0x01001000));
  const std::string clip = folder + "/clip.avi";
  std::ofstream(folder + "/record.script")
      << "bench record.bench\n"
         "option modal-answer 1\n"
         // Polls enough for the preroll and the clip on a slow (sanitized) run.
         "option max-frames 3000\n"
         "load deck device TFDevice.prm\n"
         "load rec record TFRecord.prm\n"
         "deck init\n"
         "deck exec 1\nwait 200\ndeck exec 1\nwait 200\ndeck exec 1\n"
         "rec startup8\nrec open\nrec active 1\n"
         "rec prepare "
      << clip << " " << in << " 25\n"
      << "rec record\n"
         "rec active 0\nrec close\ndeck cleanup\n";
  const std::string command = "cd '" + folder + "' && TARNFELL_CLOCK=paced TARNFELL_REGISTRY='" + folder +
                              "/registry' '" + bin + "/pprohost' -t record.script 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  struct Reads : TFRecordOnTheBench {
    using TFRecordOnTheBench::Positions;
  };
  int frames = 0;
  const std::vector<int64_t> positions = Reads::Positions(clip, &frames);
  ASSERT_EQ(frames, 25) << out;
  for (int k = 0; k < frames; ++k) EXPECT_EQ(positions[size_t(k)], in + k) << "frame " << k;
}

// The device-control module's flag word as its exports show it: bit 4 by
// the preroll it answers, bit 2 by whether the host's transport reaches the
// deck.
struct FlagProbe {
  explicit FlagProbe(HMODULE module)
      : setHackFlag(reinterpret_cast<void (*)(uint8_t, uint32_t)>(
            reinterpret_cast<void*>(GetProcAddress(module, "_TFDeviceSetHackFlag@8")))),
        getPrerollSet(reinterpret_cast<void (*)(int16_t*)>(
            reinterpret_cast<void*>(GetProcAddress(module, "_TFDeviceGetPrerollSet@4")))) {}
  void (*setHackFlag)(uint8_t, uint32_t);
  void (*getPrerollSet)(int16_t*);
};

// The module's answers without a capture, and the captures that need no
// second family: a crash record, a stop before any frame, a clip
// description under deck control, a device-control module without a deck,
// and the close that clears every flag bit.
TEST_P(TFRecordOnTheBench, SelectorsSettingsAndTheOtherCaptures) {
  if (std::string(GetParam().name) != "bridge") GTEST_SKIP() << "these cases do not depend on the card";
  Session run;
  ASSERT_NO_FATAL_FAILURE(run.Load());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  prhost::RecordDriver& record = *run.record;
  EXPECT_EQ(run.recordModule->descriptorName(), "SDK Sample Record");
  FlagProbe flags(GetModuleHandleA("TFDevice.prm"));
  ASSERT_TRUE(flags.setHackFlag && flags.getPrerollSet);

  // The module's description, old and new, and its fixed answers.
  PrRecInfoRecord info{};
  ASSERT_EQ(record.Startup8(&info), 0);
  EXPECT_EQ(info.fileType, PrFourCC("AVIY"));
  EXPECT_EQ(info.classId, PrFourCC("TARN"));
  EXPECT_EQ(info.interfaceVersion, 9);
  EXPECT_EQ(info.maxWidth, 1920);
  EXPECT_EQ(info.maxHeight, 1080);
  EXPECT_EQ(info.previewWidth, 320);
  EXPECT_EQ(info.previewHeight, 240);
  EXPECT_EQ(prhost::Utf16Text(info.name, 256), "TF AVI Record");
  EXPECT_EQ(std::string(info.moduleId, 36), "94F329A2-9B9B-4ce3-9B2C-094D05F709DF");
  PrRecInfoRecordOld old{};
  EXPECT_EQ(record.Startup(&old), rmInterfaceVersion);
  EXPECT_STREQ(old.name, "TF AVI Record");
  EXPECT_EQ(memcmp(old.head, &info, sizeof old.head), 0);
  PrRecSetupInfo setup{};
  EXPECT_EQ(record.GetSetupInfo(&setup), 0);
  EXPECT_EQ(setup.count, 1);
  EXPECT_STREQ(setup.name, "Setup");
  PrRecSetupInfo8 setup8{};
  EXPECT_EQ(record.GetSetupInfo8(&setup8), 0);
  EXPECT_EQ(prhost::Utf16Text(setup8.name, 256), "Setup");
  EXPECT_EQ(record.GetAudioIndFormat(0), 0);
  EXPECT_EQ(record.GetAudioIndFormat(1), rmBadFormatIndex);
  EXPECT_NE(host.transcript().Text().find("audio format 'TRmv' {15, 48000}"), std::string::npos);
  for (int32_t selector : {9, 10, 16, 17, 18, 20, 21, 22, 23, 24, 25, 29, 30, 31, 32, 33, 34, 60, -1})
    EXPECT_EQ(record.Simple(selector), rmUnsupported) << selector;

  // Settings word 0x21 (six channels, LTC) comes back through the dialog
  // unchanged on a card whose timecode source cannot be chosen.
  ASSERT_EQ(record.ShowOptions(), 0);
  ASSERT_NE(record.settings(), nullptr);
  record.settings()->flags = 0x21;
  ASSERT_EQ(record.Open(), 0);
  EXPECT_EQ(record.ShowOptions(), 0);
  EXPECT_EQ(record.settings()->flags, 0x21u);
  ASSERT_EQ(record.Close(), 0);
  record.settings()->flags = 0;

  // A device-control module whose deck is not connected: the session is
  // bound, nothing is asked of the host's device control, and the engine
  // looks for a deck of its own on the serial port (none on this bench), so
  // a capture under deck control cannot start; no flag bit was sent.
  ASSERT_EQ(record.Open(), 0);
  EXPECT_EQ(record.SetActive(true), 0);
  const std::string own = root + "/clips/owndeck.avi";
  EXPECT_EQ(record.Prepare(own, kIn + 100, 6), 0);
  EXPECT_EQ(record.deviceControlCalls, 0);
  EXPECT_EQ(record.Simple(recmod_StartRecord), rmFailed);
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  EXPECT_FALSE(std::ifstream(own).good());
  EXPECT_EQ(record.SetActive(false), 0);
  EXPECT_EQ(record.Close(), 0);
  int frames = 0;
  std::vector<int64_t> positions;
  std::vector<PrResult> answers;

  InitDevice(device);
  ASSERT_EQ(record.Open(), 0);
  ASSERT_EQ(record.SetActive(true), 0);

  // Stopped before any frame: no file is left.
  const std::string none = root + "/clips/none.avi";
  ASSERT_EQ(record.Prepare(none, -1, 0), 0);
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  EXPECT_FALSE(std::ifstream(none).good());
  // A path whose extension is not the module's file type: 99.
  EXPECT_EQ(record.Prepare(root + "/clips/wrong.mov", -1, 0), rmFailed);
  EXPECT_EQ(record.Prepare(root + "/clips/nodot", -1, 0), rmFailed);

  // Crash record while the deck plays: at once, the tape's frames in order,
  // and the host's transport still reaches the deck (bit 2 clear).
  ASSERT_EQ(device.Execute(cmd_NewMode, 1), 0);  // play
  Sleep(400);
  const std::string crash = root + "/clips/CRASH.AVI";
  const int asked = record.deviceControlCalls;
  ASSERT_EQ(record.Prepare(crash, -1, 0), 0);
  EXPECT_EQ(record.deviceControlCalls, asked + 1);  // the preroll asked; no locate follows
  ASSERT_EQ(record.Simple(recmod_StartRecord), 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(record.Simple(recmod_ServiceRecord), 0);
    Sleep(40);
  }
  uint32_t received = deck().MessagesReceived();
  EXPECT_EQ(device.Execute(cmd_NewMode, 1), 0);
  EXPECT_GT(deck().MessagesReceived(), received) << "the flag bit of a deck-controlled capture is set";
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  positions = Positions(crash, &frames);
  EXPECT_GE(frames, 5) << Text(positions);
  for (size_t k = 1; k < positions.size(); ++k)
    EXPECT_EQ(positions[k], positions[k - 1] + 1) << "frame " << k << ": " << Text(positions);
  ASSERT_EQ(device.Execute(cmd_NewMode, 0), 0);  // stop

  // A clip description under deck control: the placeholder text at the
  // path from the prepare on, and the description in the clip's folder
  // carrying IN as its start frame and naming the AVI that holds the
  // tape's frames from IN with their sound.
  const std::string arv = root + "/clips/clip.arv";
  ASSERT_EQ(record.Prepare(arv, kIn + 200, 5), 0);
  std::ifstream placeholder(arv);
  const std::string text((std::istreambuf_iterator<char>(placeholder)), {});
  EXPECT_EQ(text, "This is a dummy Tarnfell .arv file.\nPremiere Pro will check if this file exists before "
                  "importing.\n\nAnother working .arv file is in the folder with the same name as this file "
                  "name.\n\n");
  ASSERT_EQ(record.Simple(recmod_StartRecord), 0);
  answers = ServiceUntilDone(record, 5);
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  std::ifstream descriptionFile(root + "/clips/clip/clip.arv");
  std::string line, startLine;
  while (std::getline(descriptionFile, line))
    if (line.rfind("start_frame_index", 0) == 0) startLine = line.substr(0, line.find_last_not_of("\r") + 1);
  EXPECT_EQ(startLine, "start_frame_index " + std::to_string(kIn + 200));
  EXPECT_EQ(answers.back(), rmCaptureDone) << Text(answers);
  positions = Positions(root + "/clips/clip/clip.arv", &frames);
  EXPECT_EQ(frames, 5) << Text(positions);
  for (int k = 0; k < int(positions.size()); ++k)
    EXPECT_EQ(positions[size_t(k)], kIn + 200 + k) << "frame " << k << ": " << Text(positions);
  if (HaveTool("ffprobe")) {
    const auto probe = RunTool("ffprobe -v error -count_frames -show_entries stream=codec_type,channels,"
                               "nb_read_frames -of csv=p=0 " + ShellQuoted(root + "/clips/clip/clip.avi"));
    EXPECT_NE(probe.output.find("video,5"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("audio,2"), std::string::npos) << probe.output;
  }

  // A deck that refuses the cue to the preroll point: the start answers 99
  // at once, the host's transport reaches the deck again, no file is left.
  const std::string refused = root + "/clips/refused.avi";
  ASSERT_EQ(record.Prepare(refused, kIn + 300, 5), 0);
  deck().ArmFault({tarnhw::VtrFaultKind::Nak, 1, 0x24, 0x31, 0x01});
  EXPECT_EQ(record.Simple(recmod_StartRecord), rmFailed);
  received = deck().MessagesReceived();
  EXPECT_EQ(device.Execute(cmd_NewMode, 0), 0);
  EXPECT_GT(deck().MessagesReceived(), received) << "bit 2 is still set";
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  EXPECT_FALSE(std::ifstream(refused).good());

  // Closing clears every bit of the flag word, the playback module's too.
  flags.setHackFlag(1, 0x1);
  flags.setHackFlag(1, 0x2);
  flags.setHackFlag(1, 0x4);
  EXPECT_EQ(record.SetActive(false), 0);
  EXPECT_EQ(record.Close(), 0);
  int16_t preroll = 0;
  flags.getPrerollSet(&preroll);
  EXPECT_EQ(preroll, 2) << "bit 4 is still set";
  received = deck().MessagesReceived();
  EXPECT_EQ(device.Execute(cmd_NewMode, 0), 0);
  EXPECT_GT(deck().MessagesReceived(), received) << "bit 2 is still set";
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Once the host lets them go after a session on the card, the record
// module, the device-control module it borrowed the deck from and the
// playback module are gone from the process; loaded again, the deck answers
// the new device-control module as before.
TEST_P(TFRecordOnTheBench, TheModulesUnloadAfterASession) {
  if (std::string(GetParam().name) != "bridge") GTEST_SKIP() << "these cases do not depend on the card";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      prhost::Options options;
      options.modalAnswer = IDOK;
      prhost::Host host(options);
      std::string error;
      auto deviceModule = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
      ASSERT_NE(deviceModule, nullptr) << error;
      auto recordModule = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
      ASSERT_NE(recordModule, nullptr) << error;
      auto playModule = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
      ASSERT_NE(playModule, nullptr) << error;
      prhost::DeviceDriver device(host, *deviceModule);
      prhost::RecordDriver record(host, *recordModule);
      prhost::PlaybackDriver play(host, *playModule);
      InitDevice(device);
      ASSERT_EQ(record.Startup8(nullptr), 0);
      ASSERT_EQ(record.Open(), 0);
      ASSERT_EQ(record.SetActive(true), 0);
      ASSERT_TRUE(record.Prepare(root + "/clips/unload" + std::to_string(round) + ".avi", -1, 0) == 0);
      EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
      EXPECT_EQ(record.SetActive(false), 0);
      EXPECT_EQ(record.Close(), 0);
      EXPECT_EQ(record.Simple(recmod_Shutdown), 0);
      EXPECT_EQ(play.Startup(), 0);
      EXPECT_EQ(play.Shutdown(), 0);
      EXPECT_EQ(device.Cleanup(), 0);
      for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
    }
    for (const char* name : {"TFRecord.prm", "TFDevice.prm", "TFPlayback.prm"})
      EXPECT_EQ(GetModuleHandleA(name), nullptr) << name << " is still loaded";
  }
}

// The capture settings as the user sees them: the one file type, the
// channel choice as the settings stand, and the timecode source only on the
// cards that read timecode from the picture. Choosing 5.1 and OK sets the
// settings word's bit 0; Cancel keeps the settings.
TEST_P(TFRecordOnTheBench, TheCaptureSettingsDialog) {
  const std::string family = GetParam().name;
  prhost::Host host;
  std::string error;
  auto recordModule = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
  ASSERT_NE(recordModule, nullptr) << error;
  prhost::RecordDriver record(host, *recordModule);
  int shown = 0;
  int answer = IDOK;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    if (box.window == nullptr) return IDOK;  // "not selected": no device-control module here
    EXPECT_EQ(box.caption, "Capture Settings");
    HWND dialog = box.window;
    auto item = [&](int combo, int index) {
      char text[64] = {};
      SendDlgItemMessageA(dialog, combo, CB_GETLBTEXT, WPARAM(index), LPARAM(text));
      return std::string(text);
    };
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1002, CB_GETCOUNT, 0, 0), 1);
    EXPECT_EQ(item(1002, 0), "AVI YUV 8 bit (.avi)");
    EXPECT_EQ(item(1003, 0), "2 Channels (stereo)");
    EXPECT_EQ(item(1003, 1), "6 Channels (5.1)");
    EXPECT_EQ(item(1004, 2), "RP188 LTC");
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1003, CB_GETCURSEL, 0, 0), shown == 0 ? 0 : 1);
    EXPECT_EQ(IsWindowEnabled(GetDlgItem(dialog, 1004)) != FALSE, family == "quill");
    if (shown++ == 0) {
      tarn::ui::PumpUntilIdle();
      EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(dialog), std::string(TFRECORD_SCREENSHOTS) +
                                                                                  "/capture_settings_" + family +
                                                                                  ".png"));
      SendDlgItemMessageA(dialog, 1003, CB_SETCURSEL, 1, 0);
    } else {
      SendDlgItemMessageA(dialog, 1003, CB_SETCURSEL, 0, 0);
    }
    return answer;
  });
  ASSERT_EQ(record.Startup8(nullptr), 0);
  ASSERT_EQ(record.Open(), 0);  // the card is chosen
  ASSERT_EQ(record.ShowOptions(), 0);
  ASSERT_NE(record.settings(), nullptr);
  EXPECT_EQ(record.settings()->flags & 1, 1u);
  answer = IDCANCEL;
  ASSERT_EQ(record.ShowOptions(), 0);
  EXPECT_EQ(record.settings()->flags & 1, 1u);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(record.Close(), 0);
  tarn::ui::SetModalResponder(nullptr);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Host input the module must survive: selectors before any session, null
// records and standard parameters, a refused memory function.
TEST_P(TFRecordOnTheBench, BadHostInputIsAnswered) {
  if (std::string(GetParam().name) != "bridge") GTEST_SKIP() << "these cases do not depend on the card";
  {
    prhost::Host host;
    std::string error;
    auto module = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
    ASSERT_NE(module, nullptr) << error;
    auto entry = reinterpret_cast<PrRecEntryFunc>(module->entry());
    struct Case {
      int32_t selector;
      PrResult answer;
    } cases[] = {{recmod_Startup, rmInterfaceVersion}, {recmod_Startup8, 0},      {recmod_Open, rmFailed},
                 {recmod_Close, 0},                    {recmod_StartRecord, rmFailed}, {recmod_ServiceRecord, 0},
                 {recmod_StopRecord, 0},               {recmod_SetActive, rmFailed},   {recmod_ShowOptions, 0},
                 {recmod_GetAudioIndFormat, 0},        {recmod_SetDisp, 0},            {recmod_GetSetupInfo, 0},
                 {recmod_GetSetupInfo8, 0},            {recmod_PrepRecord8, rmFailed}, {77, rmUnsupported}};
    for (const Case& c : cases) {
      EXPECT_EQ(entry(c.selector, nullptr, nullptr, 0), c.answer) << c.selector;
      EXPECT_EQ(entry(c.selector, host.StandardParms(), nullptr, 0), c.answer) << c.selector;
    }
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
  }
  // Every record as null through the host's switch, and a host whose
  // memory function gives nothing for the settings block.
  prhost::Options options;
  options.nullRecords = true;
  prhost::Host host(options);
  std::string error;
  auto module = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
  ASSERT_NE(module, nullptr) << error;
  prhost::RecordDriver record(host, *module);
  EXPECT_EQ(record.Startup8(nullptr), 0);
  EXPECT_EQ(record.Open(), 0);
  EXPECT_EQ(record.ShowOptions(), 0);
  EXPECT_EQ(record.GetAudioIndFormat(0), 0);
  EXPECT_EQ(record.SetDisp(), 0);
  EXPECT_EQ(record.Prepare(root + "/clips/null.avi", -1, 0), rmFailed);
  EXPECT_EQ(record.Simple(recmod_StartRecord), rmFailed);
  EXPECT_EQ(record.Simple(recmod_ServiceRecord), 0);
  EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
  EXPECT_EQ(record.Close(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

#endif

#ifndef TFRECORD_LINE_DECKS
const Family kBridge{"bridge", "card bridge 0x210 sdia=576i50 embedded.sdia=8\n"
                               "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00\n"};
const Family kQuill{"quill", "card quill 9 sdia=576i50 embedded.sdia=8\n"
                             "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00\n"};

INSTANTIATE_TEST_SUITE_P(Families, TFRecordOnTheBench, ::testing::Values(kBridge, kQuill),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Decks, TFRecordCaptureOnTheBench,
    ::testing::Values(
        kBridge, kQuill,
        // 20 frames from 01:00:59;20 run over the minute whose first two
        // frame numbers the count drops.
        Family{"bridge_486i59_94_drop_frame",
               "card bridge 0x210 sdia=486i59.94 embedded.sdia=8\n"
               "vtr card0:0 rate=30 drop=1 start=01:00:50:00 tape=01:00:00:00-01:02:00:00\n",
               30, true, 0x01005920, false},
        Family{"quill_486i59_94_drop_frame",
               "card quill 9 sdia=486i59.94 embedded.sdia=8\n"
               "vtr card0:0 rate=30 drop=1 start=01:00:50:00 tape=01:00:00:00-01:02:00:00\n",
               30, true, 0x01005920, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Decks, TFRecordLocateOnTheBench,
    ::testing::Values(Family{"bridge_576i50_long_tape",
                             "card bridge 0x210 sdia=576i50 embedded.sdia=8\n"
                             "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:20:00:00\n"}),
    [](const auto& info) { return std::string(info.param.name); });

#else
INSTANTIATE_TEST_SUITE_P(
    Decks, TFRecordCaptureOnTheBench,
    ::testing::Values(Family{"bridge_576i50_deck_on_COM5",
                             "card bridge 0x210 sdia=576i50 embedded.sdia=8\n"
                             "vtr COM5 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00 video=0\n",
                             25, false, 0x01001000, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Decks, TFRecordOwnDeckOnTheBench,
    ::testing::Values(Family{"bridge_576i50_deck_on_COM1",
                             "card bridge 0x210 sdia=576i50 embedded.sdia=8\n"
                             "vtr COM1 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00 video=0\n",
                             25, false, 0x01001000, false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
