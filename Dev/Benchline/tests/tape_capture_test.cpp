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
#include <cstring>
#include <filesystem>
#include <list>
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
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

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
    // take is completed once the card has stepped.
    m_run = true;
    m_clock = std::thread([this] {
      while (m_run.load()) {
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
        // Once the capture engine has taken the frame (or 20 ms without),
        // and the deck's time code has been read for it.
        for (int i = 0; i < 20 && m_run.load(); ++i) {
          if (bench.Calls("video_capture_compost").size() > before) break;
          std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    ASSERT_TRUE(deck.open("TARNFELL PORT", 1));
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
  if (engine_test::haveTool("ffprobe")) {
    const auto probe = engine_test::runTool(
        "ffprobe -v error -show_entries stream=nb_frames:stream_tags=timecode -of default=nw=1 " +
        engine_test::quoted(root + "/tape/take.mov"));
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
      if (p < e.in || p >= e.in + 25)
        EXPECT_EQ(got, p) << "tape " << p << " untouched: " << shown;
      else if (k >= uint32_t(e.printOffset))
        EXPECT_EQ(got, 150 + k - uint32_t(e.printOffset)) << "tape " << p << ": " << shown;
    }
    const auto commands = window.takeCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), WPARAM(CMD_PLAY_CLIP_CHANGED)), 1)
        << commands.size();
  }
  Settings::instance().PrintOffset = 0;
  clip.videoFile.reset();
  Status::instance().setActiveClip(nullptr);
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
  if (engine_test::haveTool("ffprobe")) {
    const auto probe =
        engine_test::runTool("ffprobe -v error -show_entries stream=codec_tag_string -of default=nw=1 " +
                             engine_test::quoted(root + "/full/take.mov"));
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_tag_string=v210"), std::string::npos) << probe.output;
  }
  Status::instance().setActiveClip(nullptr);
}

}  // namespace
