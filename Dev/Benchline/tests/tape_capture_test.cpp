// Batch capture from a simulated deck on an in-memory card, and the print
// back to tape: the deck plays its tape into the card's input, records the
// card's output and answers on the card's RS-422 port. The clip's file must
// hold exactly the tape's frames IN … OUT − 1, and the printed stretch the
// clip's frames from the list's IN on, no gap or repeat.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <tarn/disk_space.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "CardAccess.h"
#include "Clip.h"
#include "DeckController.h"
#include "DeckProcess.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "PreviewConverter.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"
#include "vtr/VtrPtyPort.h"

namespace {

using namespace std::chrono_literals;

struct Stamp {
  uint32_t position;
  uint32_t timecode;
  uint32_t content;  // the tape frame's own bytes
};

class TapeCapture : public ::testing::Test {
 protected:
  static tarn::VirtualCardConfig cardConfig() {
    tarn::VirtualCardConfig config;
    config.card_type = 25;
    config.capture_buffers = 64;
    config.input_mode[0] = VID_FMT_576I_5000;
    return config;
  }
  static tarnhw::VtrConfig deckConfig() {
    tarnhw::VtrConfig config;
    config.rate = 25;
    config.cueMinimumFrames = 4;
    return config;
  }
  void SetUp() override {
    GetCurrentDirectoryA(sizeof m_cwd, m_cwd);
    root = engine_test::mapScratchDrive('D', "tape_capture");
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_2K_MODES);
    // The tape: every frame carries its position.
    for (uint32_t p = 0; p < 400; ++p) {
      std::vector<uint8_t> frame(4);
      std::memcpy(frame.data(), &p, 4);
      vtr.Tape().Record(p, frame);
    }
    tarn::SerialFarEnd farEnd = card.Serial(0);
    line = std::make_shared<tarnhw::VtrLine>(
        vtr, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
    auto wire = line;
    card.Serial(0).SetOnBytes([wire](const uint8_t* b, size_t n) { wire->FromController(b, n); }, true);
    vtr.SetVideoSource(&m_recorder);
    card.SetCaptureSource([this](unsigned, uint64_t, std::vector<uint8_t>& frame) {
      Stamp stamp{};
      std::vector<uint8_t> tape;
      if (vtr.OutputFrame(&stamp.position, &stamp.timecode, &tape) && tape.size() >= 4)
        std::memcpy(&stamp.content, tape.data(), 4);
      if (frame.size() < sizeof stamp) frame.resize(sizeof stamp);
      std::memcpy(frame.data(), &stamp, sizeof stamp);
    });
    Settings& s = Settings::instance();
    s.DeviceId = 1;
    s.VideoMode = VID_FMT_576I_5000;
    s.MemoryFormat = MEM_FMT_V210;
    s.CaptureTimecodeSource = 0;  // the deck's
    s.Tracks = Clip::TRACK_VIDEO;
    s.ChannelMask = 0;
    s.Preroll = 3;
    s.CaptureOffset = 0;
    s.UIFlags = UI_NO_TAPE_PROMPT;
    s.PreCreate = false;
    // The clock: the deck moves a frame, then the card counts it, sampling
    // its input and putting its next frame on air. A recording deck takes
    // the frame the card shows while its heads pass the position, so its
    // take is completed once the card has stepped. While the playback
    // engine streams to the card (from a present until it gives none for
    // two seconds) a step waits until the card has a frame to show, and
    // while the capture engine takes the card's frames, until it took the
    // last: engines slowed down (a sanitizer build) are not taken for late.
    m_run = true;
    m_clock = std::thread([this] {
      size_t presented = 0;
      bool streaming = false, capturing = false;
      while (m_run.load()) {
        if (bench.Calls("video_playback_present_detail").size() > presented) streaming = true;
        if (streaming) {
          for (int i = 0; i < 2000 && m_run.load() && card.OutputQueued(0) == 0; ++i)
            std::this_thread::sleep_for(1ms);
          streaming = card.OutputQueued(0) != 0;
        }
        presented = bench.Calls("video_playback_present_detail").size();
        const size_t before = bench.Calls("video_capture_compost").size();
        m_recorder.pending.reset();
        vtr.OnVideoFrame();
        bench.StepFrames(1);
        if (m_recorder.pending) {
          const std::vector<tarn::DisplayedFrame> shown = card.Displayed(0);
          if (!shown.empty() && shown.back().head.size() >= sizeof(Stamp))
            vtr.Tape().Record(*m_recorder.pending, std::vector<uint8_t>(shown.back().head.begin() + 8,
                                                                        shown.back().head.begin() + 12));
        }
        // Once the capture engine has taken the frame, and the deck's time
        // code has been read for it. An engine that took the last frame is
        // waited for up to two seconds, one that did not for 20 ms.
        const int wait = capturing ? 2000 : 20;
        capturing = false;
        for (int i = 0; i < wait && m_run.load() && !capturing; ++i) {
          capturing = bench.Calls("video_capture_compost").size() > before;
          if (!capturing) std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    ASSERT_TRUE(deck.open(m_deckPort.c_str(), 1));
    setAppDeckController(&deck);
  }
  void TearDown() override {
    setAppDeckController(nullptr);
    deck.close();
    m_run = false;
    if (m_clock.joinable()) m_clock.join();
    bench.ReleaseWaiters();
    Settings::instance().UIFlags = 0;
    SetCurrentDirectoryA(m_cwd);
  }

  tarn::VirtualCardBench bench;
  tarn::VirtualCard card{bench.AddCard(cardConfig())};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed{bench.Install()};
  tarnhw::VtrModel vtr{deckConfig()};
  std::shared_ptr<tarnhw::VtrLine> line;
  VTRController deck;
  std::string root;
  std::string m_deckPort = "TARNFELL PORT";  // where the application opens the deck

 private:
  // The deck's record side: the position its heads reached this tick (the
  // clock thread's only).
  struct DeferredRecorder : tarnhw::VtrVideoSource {
    bool TakeFrame(uint32_t position, std::vector<uint8_t>*) override {
      pending = position;
      return false;
    }
    std::optional<uint32_t> pending;
  };
  DeferredRecorder m_recorder;
  char m_cwd[4096] = {};
  std::atomic<bool> m_run{false};
  std::thread m_clock;
};

TEST_F(TapeCapture, CaptureFromTapeThenPrintBackToABlankStretch) {
  engine_test::ScopedServices ui;
  CardAp2DX access;
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  Clip clip;
  clip.clipPath.set("D:\\tape\\");
  clip.videoPath.set("D:\\tape\\take.mov");
  clip.fileFormat = FILE_FORMAT_QT;
  clip.videoMode = int(VID_FMT_576I_5000);
  clip.memoryFormat = MEM_FMT_V210;
  clip.timeCodeMode = TC_MODE_25;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.inPoint.fromFrames(150, TC_MODE_25);
  clip.outPoint.fromFrames(175, TC_MODE_25);
  ClipList list;
  list.addClip(&clip);
  AlgorithmContext context;
  context.card = &access;
  context.worker = &worker;
  context.feeder = &feeder;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  EXPECT_EQ(batch.state(), VTRProcess::STATE_DONE);
  EXPECT_FALSE(clip.isOffline());
  EXPECT_EQ(clip.exportIn, clip.inPoint);
  EXPECT_EQ(clip.exportOut, clip.outPoint);
  access.stopEngine();
  ASSERT_TRUE(FileMap::setQuickTimeTimecode(&clip));
  if (testing_support::HaveTool("ffprobe")) {
    const auto probe = testing_support::RunTool(
        "ffprobe -v error -show_entries stream=nb_frames:stream_tags=timecode -of default=nw=1 " +
        testing_support::ShellQuoted(root + "/tape/take.mov"));
    EXPECT_NE(probe.output.find("TAG:timecode=00:00:06:00"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_frames=25"), std::string::npos) << probe.output;
  }
  // The file: 25 frames, the tape's 150 … 174 in order.
  Clip reader;
  reader.videoMode = int(VID_FMT_576I_5000);
  RefPtr<FileMapFile> file =
      FileMap::instance().open("D:\\tape\\take.mov", FILE_FORMAT_QT, FILE_MODE_READ, &reader);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->frameCount, 25);
  std::vector<BYTE> buffer(size_t(16) << 20);
  for (int f = 0; f < 25; ++f) {
    ASSERT_NE(file->adapter->Seek(f, -1), 0);
    TFFA_QTFrameInfo request;
    request.buffer = buffer.data();
    ASSERT_EQ(file->adapter->ReadVideoFrame(request), 1) << f;
    Stamp stamp;
    std::memcpy(&stamp, buffer.data() + request.dataOffset, sizeof stamp);
    EXPECT_EQ(stamp.content, uint32_t(150 + f)) << f;
  }
  file.reset();

  // Print it back as one edit, twice on the same deck and playback handles:
  // from 00:00:12:00 as the user leaves the print offset, then from
  // 00:00:14:00 with the material one frame late. Every other frame of the
  // tape keeps what it held.
  clip.videoFile = FileMap::instance().open("D:\\tape\\take.mov", FILE_FORMAT_QT, FILE_MODE_READ, &clip);
  ASSERT_TRUE(clip.videoFile);
  ClipList playList;
  playList.addClip(&clip);
  engine_test::MessageWindow window;
  access.notifyWindow = window.hwnd;
  Settings::instance().TimeCodeMode = TC_MODE_25;
  access.start(int(VID_FMT_576I_5000), MEM_FMT_V210);
  access.stopEngine();
  struct Edit {
    uint32_t in;
    int printOffset;
  };
  for (const Edit e : {Edit{300, 0}, Edit{350, 1}}) {
    SCOPED_TRACE("edit at " + std::to_string(e.in) + ", print offset " + std::to_string(e.printOffset));
    playList.inPoint.fromFrames(int(e.in), TC_MODE_25);
    Settings::instance().PrintOffset = e.printOffset;
    access.startEngine(CardAp2DX::MODE_PLAYBACK);
    BatchPutClip::BatchInfo print;
    print.context = &deck;
    print.algorithmContext = &context;
    print.list = &playList;
    print.progress = &progress;
    print.wholeList = true;
    BatchPutClip edit;
    ASSERT_TRUE(edit.init(&print));
    edit.start(true);
    EXPECT_EQ(edit.state(), VTRProcess::STATE_DONE);
    EXPECT_EQ(edit.childrenRun(), 1);
    access.stopEngine();
    std::string shown;
    std::vector<uint32_t> onTape;
    for (uint32_t p = e.in - 5; p < e.in + 30; ++p) {
      const std::vector<uint8_t>* f = vtr.Tape().FrameAt(p);
      uint32_t content = 0;
      if (f != nullptr && f->size() >= 4) std::memcpy(&content, f->data(), 4);
      onTape.push_back(content);
      shown += std::to_string(content) + " ";
    }
    // IN .. OUT - 1 holds the clip's frames moved by the offset (with an
    // offset of 1, IN holds what the card showed before the clip).
    for (uint32_t p = e.in - 5; p < e.in + 30; ++p) {
      const uint32_t k = p - e.in;
      const uint32_t got = onTape[p - (e.in - 5)];
      if (p < e.in || p >= e.in + 25) {
        EXPECT_EQ(got, p) << "tape " << p << " untouched: " << shown;
      } else if (k >= uint32_t(e.printOffset)) {
        EXPECT_EQ(got, 150 + k - uint32_t(e.printOffset)) << "tape " << p << ": " << shown;
      }
    }
    const auto commands = window.takeCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), WPARAM(CMD_PLAY_CLIP_CHANGED)), 1)
        << commands.size();
  }
  Settings::instance().PrintOffset = 0;
  clip.videoFile.reset();
  Status::instance().setActiveClip(nullptr);
}

// The sound the bench's card hears: each channel a ramp of its own, so a
// missing, repeated or shifted sample shows.
int16_t toneSample(uint64_t index, unsigned channel) {
  return int16_t(uint16_t(index * 3 + channel * 10007));
}

// The 16-bit samples of a WAVE file, interleaved, as sox reads them.
bool soxSamples(const std::string& wave, std::vector<int16_t>* pcm) {
  const std::string raw = wave + ".raw";
  if (testing_support::RunTool("sox " + testing_support::ShellQuoted(wave) + " -t raw -e signed -b 16 " +
                           testing_support::ShellQuoted(raw))
          .status != 0)
    return false;
  const std::string bytes = engine_test::readFile(raw);
  std::filesystem::remove(raw);
  pcm->resize(bytes.size() / 2);
  std::memcpy(pcm->data(), bytes.data(), pcm->size() * 2);
  return true;
}

class FocusOrder : public Listener {
 public:
  void onEvent(Evoker::EventInfo* event) override {
    if (event->kind == EVENT_BATCH_FOCUS)
      focused.push_back(static_cast<BatchGetClip::FocusClip*>(event)->entry->clip->reel);
  }
  std::vector<std::string> focused;
};

// A batch of three clips, two on the tape's reel and one on a reel the user
// refuses, into DPX pictures with WAVE sound: each captured clip holds its
// tape frames IN .. OUT - 1 in order with its time code and reel in every
// picture's header, and the card's sound sample for sample; the refused reel
// is asked for once and its clip skipped.
TEST_F(TapeCapture, BatchOfThreeIntoDpxAndWaveSkipsTheRefusedReel) {
  card.SetAudioSource(toneSample);
  engine_test::ScopedServices ui;
  ui.services.answers = {IDOK, IDCANCEL};
  Settings& s = Settings::instance();
  s.UIFlags = 0;
  s.MemoryFormat = MEM_FMT_DPX;
  s.Tracks = Clip::TRACK_VIDEO | 0x2;
  s.ChannelMask = 0x3;
  struct Take {
    const char* name;
    const char* reel;
    uint32_t in, out;
  };
  const Take takes[] = {{"a", "TAPE1", 150, 162}, {"b", "OTHER", 170, 180}, {"c", "TAPE1", 200, 209}};
  Clip clips[3];
  ClipList list;
  for (int i = 0; i < 3; ++i) {
    Clip& c = clips[i];
    const std::string folder = std::string("D:\\batch\\") + takes[i].name + "\\";
    c.clipPath.set(folder);
    c.videoPath.set(folder + takes[i].name + ".???????.dpx");
    c.audioPath.set(folder + takes[i].name + ".wav");
    c.fileFormat = FILE_FORMAT_DPX;
    c.videoMode = int(VID_FMT_576I_5000);
    c.memoryFormat = MEM_FMT_DPX;
    c.timeCodeMode = TC_MODE_25;
    c.trackMask = Clip::TRACK_VIDEO | 0x2;
    c.reel = takes[i].reel;
    c.inPoint.fromFrames(takes[i].in, TC_MODE_25);
    c.outPoint.fromFrames(takes[i].out, TC_MODE_25);
    list.addClip(&c);
  }
  CardAp2DX access;
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  AlgorithmContext context;
  context.card = &access;
  context.worker = &worker;
  context.feeder = &feeder;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  FocusOrder focus;
  batch.addListener(&focus);
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  access.stopEngine();
  batch.removeListener(&focus);
  EXPECT_EQ(batch.state(), VTRProcess::STATE_DONE);
  EXPECT_EQ(focus.focused, (std::vector<std::string>{"TAPE1", "OTHER", "TAPE1"})) << "one focus an entry";
  EXPECT_EQ(ui.services.prompts, (std::vector<std::string>{"TAPE1", "OTHER"}));
  EXPECT_FALSE(std::filesystem::exists(root + "/batch/b")) << "the refused reel's clip is skipped";
  for (int i : {0, 2}) {
    const Take& t = takes[i];
    SCOPED_TRACE(t.name);
    const Clip& c = clips[i];
    const int frames = int(t.out - t.in);
    EXPECT_FALSE(c.isOffline());
    EXPECT_EQ(c.exportIn.toFrames(TC_MODE_25), int(t.in));
    EXPECT_EQ(c.exportOut.toFrames(TC_MODE_25), int(t.out));
    // The pictures: the tape's frames IN .. OUT - 1.
    Clip reader;
    reader.videoMode = int(VID_FMT_576I_5000);
    const std::string folder = std::string("D:\\batch\\") + t.name + "\\";
    RefPtr<FileMapFile> file =
        FileMap::instance().open(folder + t.name + ".???????.dpx", FILE_FORMAT_DPX, FILE_MODE_READ, &reader);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frameCount, frames);
    EXPECT_EQ(file->startTimeCode.toFrames(TC_MODE_25), int(t.in));
    EXPECT_EQ(file->reel, "TAPE1");
    // Page-aligned, as the adapters read straight from the disk.
    std::unique_ptr<BYTE, void (*)(void*)> buffer(
        static_cast<BYTE*>(std::aligned_alloc(4096, size_t(16) << 20)), std::free);
    for (int f = 0; f < frames; ++f) {
      ASSERT_NE(file->adapter->Seek(f, -1), 0);
      TFFA_DPXFrameInfo request;
      request.buffer = buffer.get();
      ASSERT_EQ(file->adapter->ReadVideoFrame(request), 1) << f;
      Stamp stamp;
      std::memcpy(&stamp, buffer.get() + request.dataOffset, sizeof stamp);
      EXPECT_EQ(stamp.content, t.in + uint32_t(f)) << f;
    }
    file.reset();
    const std::string posix = root + "/batch/" + t.name + "/" + t.name;
    if (testing_support::HaveTool("identify")) {
      char last[32];
      std::snprintf(last, sizeof last, ".%07d.dpx", frames - 1);
      const auto id = testing_support::RunTool("identify -verbose " + testing_support::ShellQuoted(posix + last));
      TimeCode tc;
      tc.fromFrames(t.in + uint32_t(frames - 1), TC_MODE_25);
      char text[12] = {};
      tc.toString(text, ':');
      EXPECT_NE(id.output.find(std::string("dpx:television.time.code: ") + text), std::string::npos)
          << id.output;
      EXPECT_NE(id.output.find("dpx:orientation.device: TAPE1"), std::string::npos) << id.output;
    }
    // The sound: one pair, the card's samples in order, a frame's worth
    // for every picture.
    if (testing_support::HaveTool("sox")) {
      const auto soxi = testing_support::RunTool("soxi -c " + testing_support::ShellQuoted(posix + ".wav"));
      EXPECT_EQ(soxi.output, "2\n");
      std::vector<int16_t> pcm;
      ASSERT_TRUE(soxSamples(posix + ".wav", &pcm));
      ASSERT_EQ(pcm.size(), size_t(frames) * 1920 * 2);
      // The ramp's index at the first sample (3 x 43691 = 1 modulo 65536),
      // then every sample must follow from it.
      const uint64_t first = uint16_t(uint16_t(pcm[0]) * 43691u);
      size_t broken = 0;
      while (broken < pcm.size() && pcm[broken] == toneSample(first + broken / 2, unsigned(broken % 2)))
        ++broken;
      if (broken == pcm.size()) broken = 0;
      EXPECT_EQ(broken, 0u) << "sample " << broken / 2 << " of channel " << broken % 2 << " breaks the tone";
    }
  }
  s.MemoryFormat = MEM_FMT_V210;
  Status::instance().setActiveClip(nullptr);
}

// A deck that refuses the preroll: the capture never starts; the clip is
// offline, the batch fails and the movie begun for it is still one.
TEST_F(TapeCapture, DeckRefusingPrerollFailsTheCapture) {
  engine_test::ScopedServices ui;
  CardAp2DX access;
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  Clip clip;
  clip.clipPath.set("D:\\nak\\");
  clip.videoPath.set("D:\\nak\\take.mov");
  clip.fileFormat = FILE_FORMAT_QT;
  clip.videoMode = int(VID_FMT_576I_5000);
  clip.memoryFormat = MEM_FMT_V210;
  clip.timeCodeMode = TC_MODE_25;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.inPoint.fromFrames(150, TC_MODE_25);
  clip.outPoint.fromFrames(160, TC_MODE_25);
  ClipList list;
  list.addClip(&clip);
  AlgorithmContext context;
  context.card = &access;
  context.worker = &worker;
  context.feeder = &feeder;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  // The capture's preroll is a cue to IN less the preroll time.
  tarnhw::VtrFault nak;
  nak.cmd1 = 0x24;  // CUE UP WITH DATA
  nak.cmd2 = 0x31;
  nak.count = 100;
  vtr.ArmFault(nak);
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  access.stopEngine();
  EXPECT_EQ(batch.state(), VTRProcess::STATE_FAILED);
  EXPECT_TRUE(clip.isOffline());
  const UINT32 written = access.captureInfo().framesWritten;  // a packed field: copied
  EXPECT_EQ(written, 0u);
  clip.videoFile.reset();
  if (testing_support::HaveTool("ffprobe")) {
    const auto probe =
        testing_support::RunTool("ffprobe -v error -show_entries stream=codec_tag_string -of default=nw=1 " +
                             testing_support::ShellQuoted(root + "/nak/take.mov"));
    EXPECT_EQ(probe.status, 0) << probe.output;
  }
  Status::instance().setActiveClip(nullptr);
}

// A movie of `frames` pictures whose stamps count from `first`, opened for
// reading into the clip, for prints that need no capture first.
void stampedMovie(Clip& clip, const std::string& path, uint32_t first, int frames) {
  clip.videoPath.set(path);
  clip.fileFormat = FILE_FORMAT_QT;
  clip.videoMode = int(VID_FMT_576I_5000);
  clip.memoryFormat = MEM_FMT_V210;
  clip.timeCodeMode = TC_MODE_25;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.inPoint.fromFrames(first, TC_MODE_25);
  clip.outPoint.fromFrames(first + uint32_t(frames), TC_MODE_25);
  clip.videoFile = FileMap::instance().open(path, FILE_FORMAT_QT, FILE_MODE_WRITE, &clip);
  ASSERT_TRUE(clip.videoFile);
  ASSERT_TRUE(FileMap::instance().prepareWrite(&clip, false, 0, true, true, 0, 0));
  const int room = clip.videoFile->info->frameHeaderRoom;
  std::unique_ptr<BYTE, void (*)(void*)> buffer(static_cast<BYTE*>(std::aligned_alloc(4096, size_t(8) << 20)),
                                                std::free);
  std::memset(buffer.get(), 0, size_t(8) << 20);
  for (int f = 0; f < frames; ++f) {
    const Stamp stamp{0, 0, first + uint32_t(f)};
    std::memcpy(buffer.get() + room, &stamp, sizeof stamp);
    TFFA_VideoFrameInfo request(buffer.get(), room);
    ASSERT_EQ(clip.videoFile->adapter->WriteVideoFrame(request), 1) << f;
  }
  clip.videoFile.reset();
  clip.videoFile = FileMap::instance().open(path, FILE_FORMAT_QT, FILE_MODE_READ, &clip);
  ASSERT_TRUE(clip.videoFile);
}

// The process's threads.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Edits that end early, as one edit of a list to tape: the deck refusing
// PREROLL (its auto edit ends outside the tolerance, state 7) fails the
// print before the card plays a frame, and the tape keeps what it held; a
// user's stop while the deck records stops the deck and the play-out, and
// leaves every frame from the stop on as it was. Either way no thread of the
// edit outlives it, and the deck handle closes with none left.
TEST_F(TapeCapture, EditsEndingEarlyLeaveTheRestOfTheTapeAlone) {
  enum class End { RefusedPreroll, UserStop };
  for (const End end : {End::RefusedPreroll, End::UserStop}) {
    SCOPED_TRACE(end == End::RefusedPreroll ? "refused preroll" : "user stop");
    engine_test::ScopedServices ui;
    CardAp2DX access;
    SCSIWorker feeder;
    int worker = 0, progress = 0;
    Clip clip;
    std::filesystem::create_directories(root + "/print");
    stampedMovie(clip, end == End::RefusedPreroll ? "D:\\print\\refused.mov" : "D:\\print\\stopped.mov", 1000,
                 40);
    if (HasFatalFailure()) return;
    ClipList playList;
    playList.addClip(&clip);
    playList.inPoint.fromFrames(300, TC_MODE_25);
    Settings::instance().TimeCodeMode = TC_MODE_25;
    Settings::instance().PrintOffset = 0;
    AlgorithmContext context;
    context.card = &access;
    context.worker = &worker;
    context.feeder = &feeder;
    BatchPutClip::BatchInfo print;
    print.context = &deck;
    print.algorithmContext = &context;
    print.list = &playList;
    print.progress = &progress;
    print.wholeList = true;
    const size_t threadsBefore = threadCount();
    const size_t shownBefore = card.Displayed(0).size();
    if (end == End::RefusedPreroll) {
      tarnhw::VtrFault nak;
      nak.cmd1 = 0x20;  // PREROLL, sent once an edit
      nak.cmd2 = 0x30;
      vtr.ArmFault(nak);
    }
    access.start(int(VID_FMT_576I_5000), MEM_FMT_V210);
    access.startEngine(CardAp2DX::MODE_PLAYBACK);
    uint32_t stoppedAt = 0;
    {
      BatchPutClip edit;
      ASSERT_TRUE(edit.init(&print));
      if (end == End::RefusedPreroll) {
        edit.start(true);
        EXPECT_EQ(edit.state(), VTRProcess::STATE_FAILED);
        int autoEdit = 0;
        DWORD startField = 0;
        checkPrerollAndAutoEdit_TarnSonyRS(deck.handle(), &autoEdit, &startField);
        EXPECT_EQ(autoEdit, 7) << "the deck stayed outside the preroll tolerance";
      } else {
        ASSERT_TRUE(edit.start(false));
        // Stop once the deck has recorded a few frames of the edit.
        for (int i = 0; i < 6000 && !(vtr.Position() >= 310 && vtr.Position() < 340); ++i)
          std::this_thread::sleep_for(5ms);
        ASSERT_GE(vtr.Position(), 310u);
        EXPECT_TRUE(edit.stop(20000));
        stoppedAt = vtr.Position();
        EXPECT_EQ(edit.state(), VTRProcess::STATE_DONE);
      }
      EXPECT_FALSE(access.transferRunning());
    }
    access.stopEngine();
    // The deck no longer records.
    const uint32_t settled = vtr.Position();
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(vtr.Mode(), tarnhw::VtrMode::Record);
    if (end == End::UserStop) {
      EXPECT_LT(settled, 340u) << "the deck went on after the stop";
    }
    uint32_t untouchedFrom = 295;
    if (end == End::RefusedPreroll) {
      // The card never played the clip.
      const std::vector<tarn::DisplayedFrame> shown = card.Displayed(0);
      for (size_t i = shownBefore; i < shown.size(); ++i) {
        uint32_t content = 0;
        if (shown[i].head.size() >= sizeof(Stamp)) std::memcpy(&content, shown[i].head.data() + 8, 4);
        EXPECT_LT(content, 1000u) << "frame " << i << " on air";
      }
    } else {
      untouchedFrom = stoppedAt + 2;
    }
    std::string shownTape;
    for (uint32_t p = 295; p < 350; ++p) {
      const std::vector<uint8_t>* f = vtr.Tape().FrameAt(p);
      uint32_t content = 0;
      if (f != nullptr && f->size() >= 4) std::memcpy(&content, f->data(), 4);
      shownTape += std::to_string(content) + " ";
      if (p >= untouchedFrom || p < 300) {
        EXPECT_EQ(content, p) << "tape " << p << " untouched: " << shownTape;
      }
    }
    EXPECT_LE(threadCount(), threadsBefore) << "a thread of the edit outlived it";
    clip.videoFile.reset();
    Status::instance().setActiveClip(nullptr);
    // Put the tape back for the next case.
    for (uint32_t p = 295; p < 350; ++p) {
      std::vector<uint8_t> frame(4);
      std::memcpy(frame.data(), &p, 4);
      vtr.Tape().Record(p, frame);
    }
  }
  // The deck handle closes with no thread of its own left.
  const size_t withDeck = threadCount();
  setAppDeckController(nullptr);
  deck.close();
  EXPECT_LT(threadCount(), withDeck);
}

// A play list of two clips printed to blank tape, as one edit of the whole
// list (the first clip trimmed) and clip by clip at each clip's export IN;
// the second clip counts its time code at 30 frames, the deck at 25.
// The preview window asks the converter for a refresh at each of its paints,
// as the recorder's does; the converter tells it of each clip once
// ("ClipBegin") and the card access tells its window once a clip (33311).
TEST_F(TapeCapture, PlayListOfTwoClipsToTapeInWholeListAndClipMode) {
  const UINT frameMessage = RegisterWindowMessageA("Frame");
  const UINT clipBeginMessage = RegisterWindowMessageA("ClipBegin");
  for (const bool wholeList : {true, false}) {
    SCOPED_TRACE(wholeList ? "whole list" : "clip by clip");
    engine_test::ScopedServices ui;
    CardAp2DX access;
    SCSIWorker feeder;
    int worker = 0, progress = 0;
    std::filesystem::create_directories(root + "/list");
    Clip first, second;
    stampedMovie(first, wholeList ? "D:\\list\\a1.mov" : "D:\\list\\a2.mov", 1000, 20);
    stampedMovie(second, wholeList ? "D:\\list\\b1.mov" : "D:\\list\\b2.mov", 2000, 12);
    if (HasFatalFailure()) return;
    // A clip that counts in another mode than the deck: its edit still
    // runs in the deck's (the settings') mode from IN to OUT.
    second.timeCodeMode = TC_MODE_30;
    first.exportIn.fromFrames(300, TC_MODE_25);
    second.exportIn.fromFrames(345, TC_MODE_25);  // its 12 frames cross a second
    ClipList playList;
    playList.addClip(&first);
    playList.addClip(&second);
    playList.inPoint.fromFrames(300, TC_MODE_25);
    // The whole list plays frames 5 .. 14 of the first clip.
    uint32_t firstFrom = 0, firstCount = 20;
    if (wholeList) {
      auto* trims = new Clip::TrimRangeSet;
      first.addAttrib(trims);
      auto* trim = new Clip::TrimRange(INT32(playList.at(0)->trimId));
      trim->in = 5;
      trim->out = 15;
      trims->addAttrib(trim);
      playList.at(0)->calcLength();
      firstFrom = 5;
      firstCount = 10;
    }
    Settings::instance().TimeCodeMode = TC_MODE_25;
    Settings::instance().PrintOffset = 0;
    engine_test::MessageWindow cardWindow, recorder;
    access.notifyWindow = cardWindow.hwnd;
    access.converter()->attach(nullptr, nullptr, nullptr, nullptr, {}, recorder.hwnd, frameMessage,
                               clipBeginMessage);
    AlgorithmContext context;
    context.card = &access;
    context.worker = &worker;
    context.feeder = &feeder;
    BatchPutClip::BatchInfo print;
    print.context = &deck;
    print.algorithmContext = &context;
    print.list = &playList;
    print.progress = &progress;
    print.wholeList = wholeList;
    access.start(int(VID_FMT_576I_5000), MEM_FMT_V210);
    access.startEngine(CardAp2DX::MODE_PLAYBACK);
    // The preview window's paints, each asking for the next picture.
    std::atomic<bool> painting{true};
    std::thread paints([&] {
      while (painting.load()) {
        access.converter()->requestRefresh();
        std::this_thread::sleep_for(4ms);
      }
    });
    BatchPutClip edit;
    bool ran = edit.init(&print);
    if (ran) edit.start(true);
    painting = false;
    paints.join();
    access.stopEngine();
    ASSERT_TRUE(ran);
    EXPECT_EQ(edit.state(), VTRProcess::STATE_DONE);
    EXPECT_EQ(edit.childrenRun(), wholeList ? 1 : 2);

    // The tape: each clip's frames from where it goes, nothing between or
    // beside them changed.
    std::map<uint32_t, uint32_t> expected;
    const uint32_t secondAt = wholeList ? 300 + firstCount : 345;
    for (uint32_t k = 0; k < firstCount; ++k) expected[300 + k] = 1000 + firstFrom + k;
    for (uint32_t k = 0; k < 12; ++k) expected[secondAt + k] = 2000 + k;
    std::string shown;
    for (uint32_t p = 295; p < 360; ++p) {
      const std::vector<uint8_t>* f = vtr.Tape().FrameAt(p);
      uint32_t content = 0;
      if (f != nullptr && f->size() >= 4) std::memcpy(&content, f->data(), 4);
      shown += std::to_string(content) + " ";
    }
    for (uint32_t p = 295; p < 360; ++p) {
      const std::vector<uint8_t>* f = vtr.Tape().FrameAt(p);
      uint32_t content = 0;
      if (f != nullptr && f->size() >= 4) std::memcpy(&content, f->data(), 4);
      const auto it = expected.find(p);
      EXPECT_EQ(content, it != expected.end() ? it->second : p) << "tape " << p << ": " << shown;
    }
    // One word of each clip to each window.
    const auto commands = cardWindow.takeCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), WPARAM(CMD_PLAY_CLIP_CHANGED)), 2);
    size_t clipBegins = 0, frames = 0;
    for (const auto& m : recorder.take()) {
      clipBegins += m.message == clipBeginMessage;
      frames += m.message == frameMessage;
    }
    EXPECT_EQ(clipBegins, 2u);
    EXPECT_GT(frames, 0u);
    access.converter()->attach(nullptr, nullptr, nullptr, nullptr, {}, nullptr, 0, 0);
    first.videoFile.reset();
    second.videoFile.reset();
    Status::instance().setActiveClip(nullptr);
    // Put the tape back for the next case.
    for (uint32_t p = 295; p < 360; ++p) {
      std::vector<uint8_t> frame(4);
      std::memcpy(frame.data(), &p, 4);
      vtr.Tape().Record(p, frame);
    }
  }
}

TEST_F(TapeCapture, FullDiskMidCaptureFailsTheClip) {
  engine_test::ScopedServices ui;
  ErrorLog::instance().clear();
  CardAp2DX access;
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  Clip clip;
  clip.clipPath.set("D:\\full\\");
  clip.videoPath.set("D:\\full\\take.mov");
  clip.fileFormat = FILE_FORMAT_QT;
  clip.videoMode = int(VID_FMT_576I_5000);
  clip.memoryFormat = MEM_FMT_V210;
  clip.timeCodeMode = TC_MODE_25;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.inPoint.fromFrames(150, TC_MODE_25);
  clip.outPoint.fromFrames(175, TC_MODE_25);
  // Room for about ten frames of the clip.
  std::filesystem::create_directories(root + "/full");
  tarn::disk_space::LimitFolder(root + "/full", uint64_t(10) * 1920 * 576 + 64 * 1024);
  ClipList list;
  list.addClip(&clip);
  AlgorithmContext context;
  context.card = &access;
  context.worker = &worker;
  context.feeder = &feeder;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  access.stopEngine();
  tarn::disk_space::ClearFolder(root + "/full");
  EXPECT_EQ(batch.state(), VTRProcess::STATE_FAILED);
  EXPECT_TRUE(clip.isOffline());
  std::list<std::string> lines;
  ErrorLog::instance().copyTo(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GetClip failed (cannot write file)."), lines.end());
  clip.videoFile.reset();
  clip.audioFile.reset();
  // What was written stays readable.
  if (testing_support::HaveTool("ffprobe")) {
    const auto probe =
        testing_support::RunTool("ffprobe -v error -show_entries stream=codec_tag_string -of default=nw=1 " +
                             testing_support::ShellQuoted(root + "/full/take.mov"));
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_tag_string=v210"), std::string::npos) << probe.output;
  }
  Status::instance().setActiveClip(nullptr);
}

// The same bench with the deck on a serial port (a pseudo-terminal the
// application opens by its COM name) instead of the card's RS-422 port.
class TapeCaptureOnCom : public TapeCapture {
 protected:
  void SetUp() override {
    m_pty = std::make_unique<tarnhw::VtrPtyPort>(vtr);
    ASSERT_TRUE(m_pty->Open("COM7"));
    m_deckPort = "COM7";
    TapeCapture::SetUp();
  }
  void TearDown() override {
    TapeCapture::TearDown();
    m_pty.reset();
  }
  std::unique_ptr<tarnhw::VtrPtyPort> m_pty;
};

// A clip captured from tape and printed back, every frame in its place, with
// the deck answering on COM7.
TEST_F(TapeCaptureOnCom, CaptureAndPrintFrameForFrame) {
  engine_test::ScopedServices ui;
  CardAp2DX access;
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  Clip clip;
  clip.clipPath.set("D:\\com\\");
  clip.videoPath.set("D:\\com\\take.mov");
  clip.fileFormat = FILE_FORMAT_QT;
  clip.videoMode = int(VID_FMT_576I_5000);
  clip.memoryFormat = MEM_FMT_V210;
  clip.timeCodeMode = TC_MODE_25;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.inPoint.fromFrames(150, TC_MODE_25);
  clip.outPoint.fromFrames(165, TC_MODE_25);
  ClipList list;
  list.addClip(&clip);
  AlgorithmContext context;
  context.card = &access;
  context.worker = &worker;
  context.feeder = &feeder;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  access.stopEngine();
  EXPECT_EQ(batch.state(), VTRProcess::STATE_DONE);
  EXPECT_GT(m_pty->BytesReceived(), 0u) << "the deck was driven over the serial line";

  clip.videoFile = FileMap::instance().open("D:\\com\\take.mov", FILE_FORMAT_QT, FILE_MODE_READ, &clip);
  ASSERT_TRUE(clip.videoFile);
  ASSERT_EQ(clip.videoFile->frameCount, 15);
  ClipList playList;
  playList.addClip(&clip);
  playList.inPoint.fromFrames(300, TC_MODE_25);
  Settings::instance().TimeCodeMode = TC_MODE_25;
  Settings::instance().PrintOffset = 0;
  access.start(int(VID_FMT_576I_5000), MEM_FMT_V210);
  access.startEngine(CardAp2DX::MODE_PLAYBACK);
  BatchPutClip::BatchInfo print;
  print.context = &deck;
  print.algorithmContext = &context;
  print.list = &playList;
  print.progress = &progress;
  print.wholeList = true;
  BatchPutClip edit;
  ASSERT_TRUE(edit.init(&print));
  edit.start(true);
  access.stopEngine();
  EXPECT_EQ(edit.state(), VTRProcess::STATE_DONE);
  std::string shown;
  std::vector<uint32_t> onTape;
  for (uint32_t p = 295; p < 320; ++p) {
    const std::vector<uint8_t>* f = vtr.Tape().FrameAt(p);
    uint32_t content = 0;
    if (f != nullptr && f->size() >= 4) std::memcpy(&content, f->data(), 4);
    onTape.push_back(content);
    shown += std::to_string(content) + " ";
  }
  for (uint32_t p = 295; p < 320; ++p) {
    const uint32_t expected = p >= 300 && p < 315 ? 150 + (p - 300) : p;
    EXPECT_EQ(onTape[p - 295], expected) << "tape " << p << ": " << shown;
  }
  clip.videoFile.reset();
  Status::instance().setActiveClip(nullptr);
}

}  // namespace
