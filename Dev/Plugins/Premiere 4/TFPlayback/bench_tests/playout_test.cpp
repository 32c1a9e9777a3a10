// Play-out on the bench: the host plays a timeline through TFPlayback, which
// reaches the card only through the device library, over the real driver
// stack of each card family. What the card put on air is checked frame by
// frame against the timeline.
#include <TFFileAdapters.h>
#include <gtest/gtest.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <tarn/kernel.h>
#include <tarn/ui_test.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Preview.h"
#include "testing/scratch.h"
#include "tarn/paced_clock.h"
#include "workbench/Bench.h"

namespace {

using Head = std::array<uint8_t, 16>;

struct Family {
  const char* name;
  const char* bench;
};

// The mode of a family's card input, as the bench text gives it.
std::string ModeOf(const std::string& bench) {
  const auto at = bench.find("sdia=");
  if (at == std::string::npos) return "";
  const auto from = at + 5;
  return bench.substr(from, bench.find_first_of(" \n", from) - from);
}

// A case's name, stable from run to run: family and mode, e.g. bridge_576i50.
std::string CaseName(const Family& f) {
  std::string n = std::string(f.name) + "_" + ModeOf(f.bench);
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

void PrintTo(const Family& f, std::ostream* os) { *os << CaseName(f); }

class TFPlaybackOnTheBench : public ::testing::TestWithParam<Family> {
 protected:
  // The bench of the test: the family's card, its input in the mode given.
  virtual std::string benchText() const { return GetParam().bench; }
  void SetUp() override {
    static int serial = 0;
    std::string error;
    // On the layer's paced clock: the card, its driver and the module's
    // reader, output and preview threads keep one time, however busy the
    // machine.
    ASSERT_TRUE(prhost::BootBenchText(benchText(), &error,
                                      testing_support::ScratchRoot() + "/PlayoutBench" + std::to_string(serial++),
                                      true))
        << error;
  }
  void TearDown() override {
    // A thread of the module kept off the processor for the pace limit lets
    // the clock go on (a lapse); the frames on air above show whether that
    // cost anything. Lapses are listed, not failed on their own.
    if (tarn::kernel::PacedClock* clock = prhost::BenchClock()) {
      RecordProperty("pace_lapses", int(clock->PaceLapses()));
      if (clock->PaceLapses() != 0) std::cout << "pace lapses: " << clock->PaceLapses() << "\n";
    }
    prhost::ShutdownBench();
  }

  // The heads the card shows of every timeline frame: the frame's first
  // bytes, and its last line's first bytes (a frame the card flips).
  struct Heads {
    std::map<Head, int64_t> firstLine, lastLine;
  };
  static Heads headsOf(prhost::Host& host, int width, int height, uint32_t format, int64_t frames,
                       PrTicks ticksPerFrame) {
    Heads heads;
    PrPixelsHandle picture = host.NewPicture(width, height, format);
    prhost::Picture* p = host.FindPicture(picture);
    for (int64_t f = 0; f < frames; ++f) {
      host.FillFrame(p, f * ticksPerFrame);
      Head first{}, last{};
      memcpy(first.data(), p->data.data(), 16);
      memcpy(last.data(), p->data.data() + size_t(p->rowBytes) * size_t(height - 1), 16);
      heads.firstLine[first] = f;
      heads.lastLine[last] = f;
    }
    host.DisposePicture(picture);
    return heads;
  }

  // What went out on the output, one entry a frame (heads of both fields
  // must agree), as the timeline frames they show; -1 for anything else.
  std::vector<int64_t> onAirFrames(const Heads& heads, bool* allFlipped) {
    std::vector<Head> raw;
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (bench == nullptr) return {};
    if (bench->Bridge(0) != nullptr) {
      for (const auto& f : bench->Bridge(0)->OnAir())
        if (f.channel == 0 && f.videoOn) raw.push_back(f.head);
    } else if (bench->Quill(0) != nullptr) {
      for (const auto& f : bench->Quill(0)->OnAir())
        if (!f.black) raw.push_back(f.head);
    }
    std::vector<int64_t> frames;
    *allFlipped = true;
    for (const Head& h : raw) {
      auto last = heads.lastLine.find(h);
      auto first = heads.firstLine.find(h);
      if (last != heads.lastLine.end()) {
        frames.push_back(last->second);
      } else if (first != heads.firstLine.end()) {
        frames.push_back(first->second);
        *allFlipped = false;
      } else {
        frames.push_back(-1);
      }
    }
    return frames;
  }

  // The host's sample as the card gets it: x 32767, rounded, saturated.
  static int16_t hostSample16(prhost::Host& host, int channel, int64_t index) {
    const float v = std::round(host.Sample(channel, index) * 32767.0f);
    return int16_t(std::clamp(v, -32768.0f, 32767.0f));
  }

  // The playback module in a host of the test's that keeps real time:
  // Start loads it, opens timeline 1 of a description and activates the
  // output.
  struct Playout {
    prhost::Host host;
    std::unique_ptr<prhost::Plugin> plugin;
    std::unique_ptr<prhost::PlaybackDriver> play;
    static prhost::Options inRealTime(prhost::Options options) {
      options.realTime = true;
      return options;
    }
    explicit Playout(const prhost::Options& options = {}) : host(inRealTime(options)) {}
    void Start(const std::string& timelines) {
      std::string error;
      ASSERT_TRUE(host.SetTimelines(timelines, &error)) << error;
      plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
      ASSERT_NE(plugin, nullptr) << error;
      play = std::make_unique<prhost::PlaybackDriver>(host, *plugin);
      ASSERT_EQ(play->Startup(), 0);
      ASSERT_EQ(play->Open(1), 0);
      ASSERT_EQ(play->Call(playmod_VideoSequenceHasChanged, play->player(), 0), 0);
      ASSERT_EQ(play->SetDisp(), 0);
      ASSERT_EQ(play->Activate(true), 0);
    }
  };

  // From `first` on, the frames on air are first..last in order, each for
  // one frame time (two fields); the last may stay on air after the end.
  static void expectOnceAFrame(const std::vector<int64_t>& air, int64_t first, int64_t last) {
    std::string airText;
    for (int64_t a : air) airText += std::to_string(a) + " ";
    auto from = std::find(air.begin(), air.end(), first);
    ASSERT_NE(from, air.end()) << "frame " << first << " never went out: " << airText;
    std::vector<int64_t> shown;
    std::vector<int> fields;
    for (auto it = from; it != air.end() && *it != -1 && *it <= last; ++it) {
      if (shown.empty() || shown.back() != *it) {
        shown.push_back(*it);
        fields.push_back(0);
      }
      ++fields.back();
    }
    for (size_t i = 1; i + 1 < fields.size(); ++i)
      EXPECT_EQ(fields[i], 2) << "frame " << shown[i] << ": " << airText;
    std::vector<int64_t> expected;
    for (int64_t i = first; i <= last; ++i) expected.push_back(i);
    EXPECT_EQ(shown, expected) << airText;
  }

  // The display window comes to show what the preview draws of the host's
  // frame at `time` (the preview's worker draws it at a card sync): the
  // window against the same frame drawn by a preview of the framework's own
  // into a window of the same size.
  static void expectStillInDisplay(prhost::Host& host, PrTicks time) {
    HWND mirror = CreateWindowExW(0, u"PremiereTestHost", u"expected", WS_CHILD | WS_VISIBLE, 0, 370, 640, 360,
                                  host.MainWindow(), nullptr, nullptr, nullptr);
    ASSERT_NE(mirror, nullptr);
    PrPixelsHandle picture = host.NewPicture(720, 576, PrPixelFormat("v210"));
    prhost::Picture* p = host.FindPicture(picture);
    host.FillFrame(p, time);
    VideoRes res;
    res.hostData = p->data.data();
    res.hostBytes = res.dataBytes = p->data.size();
    res.fromHost = true;
    res.width = 720;
    res.lines = 576;
    res.memoryFormat = 3;
    {
      Preview preview;
      preview.setDisplay({mirror, 0, 0, 640, 360});
      preview.previewDirect(&res);
    }
    const tarn::ui::Image expected = tarn::ui::CaptureClient(mirror);
    host.DisposePicture(picture);
    DestroyWindow(mirror);
    size_t differing = 0;
    tarn::ui::Image shown;
    for (int waited = 0; waited <= 5000; waited += 20) {
      shown = tarn::ui::CaptureClient(host.DisplayWindow());
      differing = shown.pixels.size() == expected.pixels.size() ? 0 : expected.pixels.size();
      for (size_t i = 0; i < shown.pixels.size() && i < expected.pixels.size(); ++i)
        differing += shown.pixels[i] != expected.pixels[i];
      if (differing == 0) break;
      Sleep(20);
    }
    EXPECT_EQ(differing, 0u) << "the display window does not show frame " << time;
  }
};

TEST_P(TFPlaybackOnTheBench, AudioPositionsLoopsAndStillFrames) {
  Playout run;
  ASSERT_NO_FATAL_FAILURE(run.Start("timeline 1 width=720 height=576 rate=25/1\nrender 0 100\n"));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  PrPlayAudioInfo audio{};
  ASSERT_EQ(play.AudioInfo(&audio), 0);
  const int channels = audio.channelCount;
  ASSERT_GE(channels, 2);
  const PrTicks f = play.ticksPerFrame();
  const Heads heads = headsOf(host, 720, 576, PrPixelFormat("v210"), 100, f);

  // A play: the position follows the frame on air and ends one past the out frame.
  std::vector<PrPlayPosition> positions;
  play.PlayRange(20 * f, 50 * f, 20 * f, false, 1.0f, [&](int, const PrPlayPosition& p) {
    positions.push_back(p);
    return true;
  });
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back().playing, 0);
  EXPECT_EQ(positions.back().position, 51 * f);
  for (size_t i = 1; i < positions.size(); ++i)
    EXPECT_GE(positions[i].position, positions[i - 1].position) << "poll " << i;

  // The sound: the host's samples from the start time, converted and
  // interleaved, sample for sample on every output.
  const std::vector<std::vector<int16_t>> played = prhost::PlayedCardAudio(channels);
  const int64_t first = 20 * 1920;
  const size_t wanted = 25 * 1920;  // the whole run but its last frames
  // Where the run's first sample went out (the still frame before it had
  // sound of its own).
  auto startsAt = [&](size_t at) {
    for (int c = 0; c < channels; ++c)
      for (size_t k = 0; k < 64; ++k)
        if (at + k >= played[size_t(c)].size() ||
            played[size_t(c)][at + k] != hostSample16(host, c, first + int64_t(k)))
          return false;
    return true;
  };
  size_t at = 0;
  while (at < played[0].size() && !startsAt(at)) ++at;
  ASSERT_GE(played[0].size(), at + wanted) << "the card played " << played[0].size() << " samples";
  for (int c = 0; c < channels; ++c) {
    size_t mismatches = 0;
    for (size_t k = 0; k < wanted; ++k)
      if (played[size_t(c)][at + k] != hostSample16(host, c, first + int64_t(k))) ++mismatches;
    EXPECT_EQ(mismatches, 0u) << "channel " << c;
  }

  // A looped range wraps: out is followed by in, on air and in the position.
  bool wrapped = false;
  PrTicks last = 0;
  play.PlayRange(60 * f, 66 * f, 60 * f, true, 1.0f, [&](int polls, const PrPlayPosition& p) {
    EXPECT_EQ(p.playing, 1) << "a loop never reports the end";
    if (p.position < last) wrapped = true;
    last = p.position;
    return polls < 30;
  });
  EXPECT_TRUE(wrapped);
  bool flipped = false;
  std::vector<int64_t> air = onAirFrames(heads, &flipped);
  std::vector<int64_t> loop;
  for (int64_t a : air)
    if (a >= 60 && a <= 66 && (loop.empty() || loop.back() != a)) loop.push_back(a);
  bool outThenIn = false;
  for (size_t i = 1; i < loop.size(); ++i) outThenIn |= loop[i - 1] == 66 && loop[i] == 60;
  EXPECT_TRUE(outThenIn);

  // Set position and step put the still frame on air and in the display window.
  ASSERT_EQ(play.DisplayType(9), 0);
  ASSERT_EQ(play.SetPos(80 * f), 0);
  Sleep(200);
  air = onAirFrames(heads, &flipped);
  ASSERT_FALSE(air.empty());
  EXPECT_EQ(air.back(), 80);
  expectStillInDisplay(host, 80 * f);
  ASSERT_EQ(play.Step(3 * f), 0);
  Sleep(200);
  air = onAirFrames(heads, &flipped);
  EXPECT_EQ(air.back(), 83);
  expectStillInDisplay(host, 83 * f);
  PrPlayPosition idle{};
  play.GetPos(&idle);
  EXPECT_EQ(idle.playing, 0);
  EXPECT_EQ(idle.position, 83 * f);

  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The still frame after the activation, then a rendered range: each goes on
// air whole (the first frame of a show written in the card's line geometry
// of its own memory format), the range once a frame, in order.
TEST_P(TFPlaybackOnTheBench, ARenderedRangeGoesOnAirOnceAFrameInOrder) {
  Playout run;
  ASSERT_NO_FATAL_FAILURE(run.Start("timeline 1 width=720 height=576 rate=25/1\nrender 0 60\n"));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  const PrTicks f = play.ticksPerFrame();
  const Heads heads = headsOf(host, 720, 576, PrPixelFormat("v210"), 60, f);
  // The first frame after the activation, the still frame at the position,
  // goes on air whole (its first line is the host frame's last).
  bool flipped = false;
  std::vector<int64_t> air;
  for (int waited = 0; waited <= 5000 && (air.empty() || air.back() != 0); waited += 20) {
    Sleep(20);
    air = onAirFrames(heads, &flipped);
  }
  ASSERT_FALSE(air.empty());
  EXPECT_EQ(air.back(), 0) << "the still frame after the activation";
  std::vector<PrPlayPosition> positions;
  play.PlayRange(10 * f, 40 * f, 10 * f, false, 1.0f, [&](int, const PrPlayPosition& p) {
    positions.push_back(p);
    return true;
  });
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back().playing, 0) << "the end was found";
  air = onAirFrames(heads, &flipped);
  expectOnceAFrame(air, 10, 40);
  EXPECT_TRUE(flipped) << "host-rendered frames go out with the vertical flip";
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// A shuttle, then play at normal speed: the output keeps its full queue
// depth again (every frame once, for one frame time) and the still frame
// after the stop reaches the display window.
TEST_P(TFPlaybackOnTheBench, PlayAfterAShuttle) {
  Playout run;
  ASSERT_NO_FATAL_FAILURE(run.Start("timeline 1 width=720 height=576 rate=25/1\nrender 0 100\n"));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  ASSERT_EQ(play.DisplayType(9), 0);
  const PrTicks f = play.ticksPerFrame();
  play.PlayRange(0, 40 * f, 0, false, 2.0f, [](int polls, const PrPlayPosition&) { return polls < 8; });
  play.PlayRange(50 * f, 75 * f, 50 * f);
  const Heads heads = headsOf(host, 720, 576, PrPixelFormat("v210"), 100, f);
  bool flipped = false;
  expectOnceAFrame(onAirFrames(heads, &flipped), 50, 75);
  ASSERT_EQ(play.SetPos(90 * f), 0);
  Sleep(200);
  expectStillInDisplay(host, 90 * f);
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Every transport call in one run, the workers busy between them (the
// threaded cycle the sanitizer build runs): activate, preroll and play, a
// scrub, a shuttle stopped midway, set position, stop, deactivate, close.
TEST_P(TFPlaybackOnTheBench, AFullTransportCycle) {
  Playout run;
  ASSERT_NO_FATAL_FAILURE(run.Start("timeline 1 width=720 height=576 rate=25/1\nrender 0 100\n"));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  ASSERT_EQ(play.DisplayType(9), 0);
  const PrTicks f = play.ticksPerFrame();
  play.PlayRange(0, 20 * f, 0);
  EXPECT_EQ(play.Simple(playmod_EnterScrub), 0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(play.SetPos((30 + 3 * k) * f), 0);
  EXPECT_EQ(play.Simple(playmod_LeaveScrub), 0);
  play.PlayRange(40 * f, 90 * f, 40 * f, false, 1.0f, [](int polls, const PrPlayPosition&) { return polls < 6; });
  play.PlayRange(60 * f, 90 * f, 60 * f, false, -2.0f, [](int polls, const PrPlayPosition&) { return polls < 4; });
  EXPECT_EQ(play.SetPos(70 * f), 0);
  EXPECT_EQ(play.Simple(playmod_Stop), 0);
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Activate(true), 0);
  play.PlayRange(10 * f, 14 * f, 10 * f);
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  const Heads heads = headsOf(host, 720, 576, PrPixelFormat("v210"), 100, f);
  bool flipped = false;
  const std::vector<int64_t> air = onAirFrames(heads, &flipped);
  EXPECT_NE(std::find(air.begin(), air.end(), 14), air.end()) << "the last play went out";
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Each card at the largest frame it holds: the newest family with a
// 1080-line input for 1080-line sequences; the bridge family's frame slots
// (720 x 608 x 4 bytes) hold standard-definition frames only.
class TFPlaybackOnTheLargestBench : public TFPlaybackOnTheBench {
 protected:
  bool hd() const { return ModeOf(GetParam().bench).rfind("1080", 0) == 0; }
  int outWidth() const { return hd() ? 1920 : 720; }
  int outHeight() const { return hd() ? 1080 : 576; }
};

// A host frame of half the sequence's size goes out enlarged to the whole
// output: each pixel twice on a line, each line twice.
TEST_P(TFPlaybackOnTheLargestBench, AHalfSizeHostFrameGoesOutEnlarged) {
  const int w = outWidth() / 2, h = outHeight() / 2;
  prhost::Options options;
  options.renderFormat = PrPixelFormat("bgra");
  options.renderWidth = w;
  options.renderHeight = h;
  Playout run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start("timeline 1 width=" + std::to_string(outWidth()) + " height=" + std::to_string(outHeight()) +
                      " rate=25/1\nrender 0 40\n"));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  const PrTicks f = play.ticksPerFrame();
  play.PlayRange(5 * f, 25 * f, 5 * f);
  // The card's first line is the host frame's last (flipped), enlarged.
  Heads heads;
  PrPixelsHandle picture = host.NewPicture(w, h, PrPixelFormat("bgra"));
  prhost::Picture* p = host.FindPicture(picture);
  for (int64_t t = 0; t < 40; ++t) {
    host.FillFrame(p, t * f);
    const uint8_t* last = p->data.data() + size_t(p->rowBytes) * size_t(h - 1);
    Head head{};
    for (int k = 0; k < 4; ++k) memcpy(head.data() + 4 * k, last + 4 * (k / 2), 4);
    heads.lastLine[head] = t;
  }
  host.DisposePicture(picture);
  bool flipped = false;
  const std::vector<int64_t> air = onAirFrames(heads, &flipped);
  std::vector<int64_t> shown, expected;
  for (int64_t a : air)
    if (a >= 5 && (shown.empty() || shown.back() != a)) shown.push_back(a);
  for (int64_t t = 5; t <= 25; ++t) expected.push_back(t);
  std::string airText;
  for (int64_t a : air) airText += std::to_string(a) + " ";
  EXPECT_EQ(shown, expected) << airText;
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The first 16 bytes of each frame of a media file as the adapters read it.
std::vector<Head> fileHeads(const std::string& path, int frames) {
  std::vector<Head> heads;
  std::u16string wide(path.begin(), path.end());
  CTarnFormatAdapter* adapter = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), true);
  if (adapter == nullptr) return heads;
  // Page-aligned, as the plug-in's frame buffers are.
  auto* buffer =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, 0xC29000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (int k = 0; k < frames; ++k) {
    TFFA_VideoFrameInfo request(buffer, 0);
    Head h{};
    if (adapter->Seek(k, -1) != 0 && adapter->ReadVideoFrame(request) != 0)
      memcpy(h.data(), buffer + request.dataOffset, 16);
    heads.push_back(h);
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
  adapter->CloseRead();
  DeleteFormatAdapter(adapter);
  return heads;
}

bool ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -v error -y " + arguments + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// What each timeline frame looks like (`expected`, all different) against
// the card's on-air record: the frames named by their timeline number, as
// wanted and as shown from the first frame to the last (a frame that stays
// on air for several fields counts once; "?" for a frame of no timeline
// frame).
void namesOnAir(const std::vector<Head>& expected, std::vector<std::string>* wanted,
                std::vector<std::string>* shown) {
  const int64_t frames = int64_t(expected.size());
  auto name = [&](const Head& h) {
    for (int64_t t = 0; t < frames; ++t)
      if (expected[size_t(t)] == h) return std::to_string(t);
    return std::string("?");
  };
  for (int64_t t = 0; t < frames; ++t) wanted->push_back(name(expected[size_t(t)]));
  ASSERT_EQ(std::set<Head>(expected.begin(), expected.end()).size(), expected.size())
      << "every frame its own head";
  std::vector<Head> raw;
  tarnhw::Bench* bench = tarnhw::BootedBench();
  ASSERT_NE(bench, nullptr);
  if (bench->Bridge(0) != nullptr) {
    for (const auto& fld : bench->Bridge(0)->OnAir())
      if (fld.channel == 0 && fld.videoOn && !fld.secondField) raw.push_back(fld.head);
  } else {
    for (const auto& fld : bench->Quill(0)->OnAir())
      if (!fld.black && !fld.secondField) raw.push_back(fld.head);
  }
  bool started = false;
  const std::string last = std::to_string(frames - 1);
  for (const Head& h : raw) {
    const std::string n = name(h);
    if (n == "0") started = true;
    if (!started) continue;
    if (shown->empty() || shown->back() != n) shown->push_back(n);
    if (n == last) break;
  }
}

// A timeline of a QuickTime V210 movie, a DPX sequence and an AVI, a
// transition, a frame hold, a host-rendered file that is not there and a
// nested sequence: file frames go out as the files hold them, the rest as
// the host renders them (flipped), every frame once, in timeline order.
TEST_P(TFPlaybackOnTheBench, ATimelineOfFilesAndHostRenderedFrames) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/timeline-media";
  std::filesystem::create_directories(folder);
  // Each file its own pictures, each frame its own first pixels.
  auto source = [](int step, int base) {
    return "-f lavfi -i \"color=black:s=720x576:r=25,format=yuv444p,geq=lum='16+mod(N*" +
           std::to_string(step) + "+" + std::to_string(base) +
           "+X*3,200)':cb='64+mod(N*5+X,128)':cr='64+mod(N*3+X*2,128)'\" -frames:v 12";
  };
  const std::string mov = folder + "/a.mov", avi = folder + "/b.avi", dpx = folder + "/seq.%07d.dpx";
  const std::string nestedMov = folder + "/c.mov";
  ASSERT_TRUE(ffmpeg(source(7, 0) + " -c:v v210 '" + mov + "'"));
  ASSERT_TRUE(ffmpeg(source(17, 30) + " -c:v v210 '" + nestedMov + "'"));
  ASSERT_TRUE(ffmpeg(source(11, 50) + " -c:v v210 '" + avi + "'"));
  ASSERT_TRUE(ffmpeg(source(13, 100) + " -pix_fmt gbrp10le -start_number 0 -c:v dpx '" + dpx + "'"));
  const std::string dpxFirst = folder + "/seq.0000000.dpx";
  const std::vector<Head> movHeads = fileHeads(mov, 12), aviHeads = fileHeads(avi, 12),
                          nestedHeads = fileHeads(nestedMov, 12), dpxHeads = fileHeads(dpxFirst, 10);

  Playout run;
  const std::string timelines =
      "timeline 1 width=720 height=576 rate=25/1\n"
      "clip 0 10 media=\"C:" +
      mov +
      "\"\n"
      "clip 10 20 media=\"C:" +
      dpxFirst +
      "\"\n"
      "clip 20 30 media=\"C:" +
      avi +
      "\" offset=2\n"
      "transition 30 33\n"
      "hold 33 36 media=\"C:" +
      mov +
      "\"\n"
      "clip 36 39 media=\"C:\\proj\\Rendered - 0001.mov\"\n"
      "nested 39 44 timeline=2\n"
      "timeline 2 width=720 height=576 rate=25/1\n"
      "clip 0 5 media=\"C:" +
      nestedMov + "\" offset=3\n";
  ASSERT_NO_FATAL_FAILURE(run.Start(timelines));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  const PrTicks f = play.ticksPerFrame();
  play.PlayRange(0, 43 * f, 0);

  // What each timeline frame looks like on air.
  const Heads rendered = headsOf(host, 720, 576, PrPixelFormat("v210"), 44, f);
  std::map<Head, int64_t> byHead;
  std::vector<Head> expected(44);
  for (int64_t t = 0; t < 44; ++t) {
    if (t < 10)
      expected[size_t(t)] = movHeads[size_t(t)];
    else if (t < 20)
      expected[size_t(t)] = dpxHeads[size_t(t - 10)];
    else if (t < 30)
      expected[size_t(t)] = aviHeads[size_t(t - 20 + 2)];
    else if (t >= 39)
      expected[size_t(t)] = nestedHeads[size_t(t - 39 + 3)];
    else
      for (const auto& [h, frame] : rendered.lastLine)
        if (frame == t) expected[size_t(t)] = h;
  }
  std::vector<std::string> wanted, shown;
  ASSERT_NO_FATAL_FAILURE(namesOnAir(expected, &wanted, &shown));
  EXPECT_EQ(shown, wanted);
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// A 4096 x 2160 DPX sequence on the timeline: its frames do not fit the
// reader's buffers, so its segment is not read from the file (nothing is
// written past a buffer) but rendered by the host, and the timeline plays
// through it in order: the movie's frames, the host's, the movie's again.
TEST_P(TFPlaybackOnTheBench, AClipTooLargeForTheBuffersIsRenderedByTheHost) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/timeline-large";
  std::filesystem::create_directories(folder);
  const std::string mov = folder + "/a.mov", dpx = folder + "/big.%07d.dpx",
                    dpxFirst = folder + "/big.0000000.dpx";
  ASSERT_TRUE(
      ffmpeg("-f lavfi -i \"color=black:s=720x576:r=25,format=yuv444p,geq=lum='16+mod(N*7+X*3,200)'"
             ":cb='64+mod(N*5+X,128)':cr='64+mod(N*3+X*2,128)'\" -frames:v 12 -c:v v210 '" +
             mov + "'"));
  ASSERT_TRUE(
      ffmpeg("-f lavfi -i \"color=gray:s=4096x2160:r=25\" -frames:v 3 -pix_fmt gbrp10le -start_number 0 "
             "-c:v dpx '" +
             dpx + "'"));
  const std::vector<Head> movHeads = fileHeads(mov, 12);

  Playout run;
  const std::string timelines =
      "timeline 1 width=720 height=576 rate=25/1\n"
      "clip 0 5 media=\"C:" +
      mov +
      "\"\n"
      "clip 5 8 media=\"C:" +
      dpxFirst +
      "\"\n"
      "clip 8 12 media=\"C:" +
      mov + "\" offset=5\n";
  ASSERT_NO_FATAL_FAILURE(run.Start(timelines));
  prhost::Host& host = run.host;
  prhost::PlaybackDriver& play = *run.play;
  const PrTicks f = play.ticksPerFrame();
  play.PlayRange(0, 11 * f, 0);

  const Heads rendered = headsOf(host, 720, 576, PrPixelFormat("v210"), 12, f);
  std::vector<Head> expected(12);
  for (int64_t t = 0; t < 12; ++t) {
    if (t < 5 || t >= 8)
      expected[size_t(t)] = movHeads[size_t(t < 5 ? t : t - 8 + 5)];
    else
      for (const auto& [h, frame] : rendered.lastLine)
        if (frame == t) expected[size_t(t)] = h;
  }
  std::vector<std::string> wanted, shown;
  ASSERT_NO_FATAL_FAILURE(namesOnAir(expected, &wanted, &shown));
  EXPECT_EQ(shown, wanted);
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Families, TFPlaybackOnTheBench,
                         ::testing::Values(Family{"bridge", "card bridge 0x210 sdia=576i50\n"},
                                           Family{"quill", "card quill 9 sdia=576i50\n"}),
                         [](const auto& info) { return CaseName(info.param); });
// Each family's largest output: standard definition on bridge, high on quill.
INSTANTIATE_TEST_SUITE_P(Families, TFPlaybackOnTheLargestBench,
                         ::testing::Values(Family{"bridge", "card bridge 0x210 sdia=576i50\n"},
                                           Family{"quill", "card quill 9 sdia=1080i50\n"}),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
