// The end of a deck process in the running application, with a simulated
// deck on the in-memory card's RS-422 port playing its tape into the card:
// a batch capture stopped part way keeps the clips it captured (in the bin,
// with their description files) and leaves the rest without media; one that
// ends by itself finishes each clip once. The bench runs on the layer's
// paced clock: the deck moves a frame every 1001/30 ms of that clock and the
// clock waits while the deck waits for the capture engine, so a slow host
// slows the deck, the card and the application's timed waits alike.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BinWindow.h"
#include "AppLog.h"
#include "Clip.h"
#include "CmdManager.h"
#include "FileMap.h"
#include "FrameSlider.h"
#include "RecorderWnd.h"
#include "SkinControls.h"
#include "TimeCodeEdit.h"
#include "app_on_card.h"
#include "tarn/clock.h"
#include "testing/paced_clock.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using app_test::AppOnCard;
using app_test::CardSetup;

TimeCode timeCode(int frames, int mode) {
  TimeCode t;
  t.fromFrames(unsigned(frames), mode);
  return t;
}


// How often each file of a folder was written and closed.
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& folder) {
    m_fd = inotify_init1(IN_NONBLOCK);
    if (m_fd >= 0) inotify_add_watch(m_fd, folder.c_str(), IN_CLOSE_WRITE);
  }
  ~WriteCounter() {
    if (m_fd >= 0) close(m_fd);
  }
  std::map<std::string, int> counts() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0) ++m_counts[event->name];
        at += sizeof(inotify_event) + event->len;
      }
    return m_counts;
  }

 private:
  int m_fd = -1;
  std::map<std::string, int> m_counts;
};

// The deck plays tape frames 0 … 899, each stamped with its position, into
// the card's input; a thread that keeps the paced clock's pace moves the deck
// a frame, then the card, at the deck's rate on that clock, and holds the
// clock while it waits for the capture engine taking frames.
class AppProcessEnd : public AppOnCard {
 public:
  static void SetUpTestSuite() {
    CardSetup setup;
    setup.deckPort = "TARNFELL PORT";
    setup.card.capture_buffers = 64;
    setup.card.input_mode[0] = VID_FMT_486I_5994;  // the settings' NTSC
    setup.autoStep = false;
    setup.started = [](tarn::VirtualCardBench& bench, tarn::VirtualCard& card) {
      tarnhw::VtrConfig config;
      config.rate = 30;
      config.cueMinimumFrames = 4;
      s_vtr = new tarnhw::VtrModel(config);
      for (uint32_t p = 0; p < 900; ++p) {
        std::vector<uint8_t> frame(4);
        std::memcpy(frame.data(), &p, 4);
        s_vtr->Tape().Record(p, frame);
      }
      tarn::SerialFarEnd farEnd = card.Serial(0);
      s_line = new std::shared_ptr<tarnhw::VtrLine>(std::make_shared<tarnhw::VtrLine>(
          *s_vtr, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); }));
      auto wire = *s_line;
      card.Serial(0).SetOnBytes(
          [wire](const uint8_t* b, size_t n) {
            std::lock_guard<std::mutex> line(s_wireLock);
            std::vector<uint8_t> bytes(b, b + n);
            {
              std::lock_guard<std::mutex> hold(s_lineLock);
              s_toDeck.insert(s_toDeck.end(), b, b + n);
              // A deck that takes only the first channel of the first pair.
              if (s_halfPair12 && n == 5 && b[0] == 0x42 && b[1] == 0x30 && (b[3] & 0x03) == 0x03) {
                bytes[3] = uint8_t(b[3] & ~0x02);
                bytes[4] = uint8_t(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
              }
            }
            wire->FromController(bytes.data(), bytes.size());
          },
          true);
      card.SetCaptureSource([](unsigned, uint64_t, std::vector<uint8_t>& frame) {
        uint32_t stamp[2] = {};
        s_vtr->OutputFrame(&stamp[0], &stamp[1], nullptr);
        if (frame.size() < sizeof stamp) frame.resize(sizeof stamp);
        std::memcpy(frame.data(), stamp, sizeof stamp);
      });
      s_paced = new testing_support::PacedVirtualClock;
      s_paced->KeepSteadyPace(true);
      s_paced->Lockstep(true);
      s_paced->PaceLimit(std::chrono::seconds(5));  // past the wait for the capture engine
      s_paced->Start();
      s_run = true;
      s_clock = new std::thread([&bench] {
        tarn::clock::KeepPace pace;
        bool capturing = false;
        // A frame of tape every 1001/30 ms of the layer's clock, as a real
        // deck plays.
        int64_t next = tarn::clock::Now();
        while (s_run.load()) {
          next += 33'366'667;
          tarn::clock::SleepUntil(next);
          const size_t before = bench.Calls("video_capture_compost").size();
          if (!s_holdDeck.load()) s_vtr->OnVideoFrame();
          bench.StepFrames(1);
          // The clock stands while the capture engine takes the frame: while
          // the card captures, until the engine gives the frame's buffer back
          // (20 ms for the first frame, up to 2 s once it takes them) or the
          // capture stops. No frame is waited for while the card does not
          // capture, nor past the capture's end.
          const size_t stops = bench.Calls("video_capture_stop").size();
          const bool running = bench.Calls("video_capture_start").size() > stops;
          const int wait = !running ? 0 : capturing ? 2000 : 20;
          capturing = false;
          bool stopped = false;
          for (int i = 0; i < wait && s_run.load() && !capturing && !stopped; ++i) {
            capturing = bench.Calls("video_capture_compost").size() > before;
            stopped = !capturing && bench.Calls("video_capture_stop").size() > stops;
            if (!capturing && !stopped) std::this_thread::sleep_for(1ms);
          }
        }
      });
    };
    setup.stopping = [] {
      s_run = false;
      if (s_clock != nullptr) s_clock->join();
      delete s_clock;
      s_clock = nullptr;
      if (s_paced != nullptr) s_paced->Stop();
      delete s_paced;
      s_paced = nullptr;
    };
    AppOnCard::SetUpTestSuite(setup);
  }
  static void TearDownTestSuite() {
    AppOnCard::TearDownTestSuite();
    delete s_line;
    s_line = nullptr;
    delete s_vtr;
    s_vtr = nullptr;
  }

 protected:
  void SetUp() override {
    AppOnCard::SetUp();
    fs::remove_all(s_root + "/batch");
    fs::create_directories(s_root + "/batch");
    Project* project = Status::instance().newProject();
    project->folder = "D:\\batch\\";
    project->name = "batch.xml";
    project->modified = false;
    Settings& s = Settings::instance();
    s.CaptureTimecodeSource = 0;  // the deck's
    s.Tracks = Clip::TRACK_VIDEO;
    s.ChannelMask = 0;
    s.Preroll = 3;
    s.CaptureOffset = 0;
    s.UIFlags = UI_NO_TAPE_PROMPT;
    s.PreCreate = false;
    s.AudioInterleaved = false;
  }
  void TearDown() override {
    s_holdDeck = false;
    if (app().busy.load()) command(ID_DECK_STOP);
    app().OnActivateBin();
    for (size_t i = 0; i < app().binList.count(); ++i) app().binList.at(i)->flags |= ENTRY_SELECTED;
    app().OnDeleteClips();
    app().OnPlaybackMode();
    tarn::ui::PumpUntilIdle();
    AppOnCard::TearDown();
  }
  // Offline clips to capture, `frames` long each, from the tape positions
  // given, all selected in the bin.
  std::vector<Clip*> batch(const std::vector<int>& ins, int frames) {
    std::vector<Clip*> clips;
    for (size_t i = 0; i < ins.size(); ++i) {
      const std::string name = "D:\\batch\\take" + std::to_string(i);
      Clip* clip = app().makeClip(name + ".arv", name + ".mov", "", timeCode(ins[i], 1), timeCode(ins[i] + frames, 1));
      clip->status |= Clip::STATUS_OFFLINE;
      clip->thumbnailId = app().noMediaPicture;
      app().binList.addClip(clip)->flags |= ENTRY_SELECTED;
      clips.push_back(clip);
    }
    return clips;
  }
  // Pumps the window thread until `done` holds, at most `seconds` of the
  // layer's clock.
  template <typename Done>
  static bool pumpUntil(Done done, int seconds) {
    const int64_t end = tarn::clock::Now() + seconds * 1'000'000'000LL;
    while (!done()) {
      if (tarn::clock::Now() > end) return false;
      tarn::ui::PumpUntilIdle();
      Sleep(5);
    }
    return true;
  }
  static inline tarnhw::VtrModel* s_vtr = nullptr;
  static inline std::shared_ptr<tarnhw::VtrLine>* s_line = nullptr;
  static inline std::thread* s_clock = nullptr;
  static inline testing_support::PacedVirtualClock* s_paced = nullptr;
  static inline std::mutex s_wireLock;  // one message at a time through the deck
  static inline std::atomic<bool> s_run{false};
  static inline std::atomic<bool> s_holdDeck{false};  // the tape stands still, the card runs on
  static inline std::mutex s_lineLock;
  static inline std::vector<uint8_t> s_toDeck;  // every byte the deck was sent
  static inline bool s_halfPair12 = false;
};

// Stop while the second of three clips prerolls: the first is in the bin
// with its description file, written once, and its media open for reading;
// the second and third stay without media and without description; the
// deck is told to stop.
TEST_F(AppProcessEnd, ABatchStoppedPartWayKeepsTheClipsItCaptured) {
  std::vector<Clip*> clips = batch({120, 260, 400}, 12);
  WriteCounter writes(s_root + "/batch");
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_BATCH_CAPTURE); }, 20))
      << "the deck answers; flags " << Status::instance().flags << ", mode " << Status::instance().operatingMode;
  for (Clip* c : clips) app().binList.findClip(c)->flags |= ENTRY_SELECTED;
  command(ID_BATCH_CAPTURE);
  ASSERT_TRUE(app().busy.load()) << "the batch started";
  // The second clip's preroll is held up while the user presses Stop.
  ASSERT_TRUE(pumpUntil(
      [&] {
        const bool second = !clips[0]->isOffline() && Status::instance().activeClip == clips[1];
        if (second) s_holdDeck = true;
        return second;
      },
      60))
      << "the first clip captured";
  const uint32_t stops = s_vtr->CountOf(0x20, 0x00);
  command(ID_DECK_STOP);
  s_holdDeck = false;
  EXPECT_FALSE(app().busy.load());
  EXPECT_GT(s_vtr->CountOf(0x20, 0x00), stops) << "the deck was told to stop";

  EXPECT_FALSE(clips[0]->isOffline());
  EXPECT_NE(app().binList.findClip(clips[0]), nullptr);
  ASSERT_TRUE(clips[0]->videoFile);
  EXPECT_EQ(clips[0]->videoFile->mode, FILE_MODE_READ);
  EXPECT_EQ(clips[0]->videoFile->frameCount, 12);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(clips[size_t(i)]->isOffline());
    EXPECT_EQ(clips[size_t(i)]->thumbnailId, app().noMediaPicture);
    EXPECT_NE(app().binList.findClip(clips[size_t(i)]), nullptr) << "still in the bin";
  }
  tarn::ui::PumpUntilIdle();
  const std::map<std::string, int> written = writes.counts();
  EXPECT_EQ(written.count("take0.arv") ? written.at("take0.arv") : 0, 1);
  EXPECT_EQ(written.count("take1.arv"), 0u);
  EXPECT_EQ(written.count("take2.arv"), 0u);
  EXPECT_EQ(app().binList.count(), 3u) << "no clip added twice";
  EXPECT_TRUE(Status::instance().project()->modified);
}

// A batch that runs to its end: each clip finished once, its description
// written once, its file holding the tape's frames IN … OUT − 1.
TEST_F(AppProcessEnd, ABatchEndingByItselfFinishesEachClipOnce) {
  std::vector<Clip*> clips = batch({120, 260}, 10);
  WriteCounter writes(s_root + "/batch");
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_BATCH_CAPTURE); }, 20))
      << "the deck answers; flags " << Status::instance().flags << ", mode " << Status::instance().operatingMode;
  for (Clip* c : clips) app().binList.findClip(c)->flags |= ENTRY_SELECTED;
  command(ID_BATCH_CAPTURE);
  ASSERT_TRUE(app().busy.load()) << "the batch started";
  ASSERT_TRUE(pumpUntil([&] { return !app().busy.load(); }, 90)) << "the batch ended";
  {
    std::list<std::string> lines;
    ErrorLog::instance().copyTo(lines);
    for (const std::string& l : lines) ADD_FAILURE() << l;
  }
  tarn::ui::PumpUntilIdle();
  const std::map<std::string, int> written = writes.counts();
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(clips[i]->isOffline());
    ASSERT_TRUE(clips[i]->videoFile);
    EXPECT_EQ(clips[i]->videoFile->frameCount, 10);
    const std::string arv = "take" + std::to_string(i) + ".arv";
    EXPECT_EQ(written.count(arv) ? written.at(arv) : 0, 1) << arv;
  }
  EXPECT_EQ(app().binList.count(), 2u);
  EXPECT_EQ(Status::instance().operatingMode, 1) << "back in capture mode";
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// A batch whose second clip the deck refuses (it answers NAK to every cue-up
// after the first): the process fails, yet the first clip, captured whole,
// is finished as after a good end: its description written once, its
// movie's time-code track starting at its IN. The second stays without
// media.
TEST_F(AppProcessEnd, AFailedBatchFinishesTheClipsCapturedBeforeTheFault) {
  std::vector<Clip*> clips = batch({120, 260}, 10);
  WriteCounter writes(s_root + "/batch");
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_BATCH_CAPTURE); }, 20))
      << "the deck answers; flags " << Status::instance().flags << ", mode " << Status::instance().operatingMode;
  for (Clip* c : clips) app().binList.findClip(c)->flags |= ENTRY_SELECTED;
  tarnhw::VtrFault refuse;
  refuse.kind = tarnhw::VtrFaultKind::Nak;
  refuse.cmd1 = 0x24;
  refuse.cmd2 = 0x31;
  refuse.count = 1;
  refuse.skip = 1;
  s_vtr->ArmFault(refuse);
  command(ID_BATCH_CAPTURE);
  ASSERT_TRUE(app().busy.load()) << "the batch started";
  ASSERT_TRUE(pumpUntil([&] { return !app().busy.load(); }, 90)) << "the batch ended";
  tarn::ui::PumpUntilIdle();
  EXPECT_GT(s_vtr->NaksSent(), 0u) << "the second clip's cue-up was refused";
  const std::map<std::string, int> written = writes.counts();
  EXPECT_FALSE(clips[0]->isOffline());
  EXPECT_EQ(written.count("take0.arv") ? written.at("take0.arv") : 0, 1);
  ASSERT_TRUE(clips[0]->videoFile) << "the captured clip's media is open for reading";
  EXPECT_EQ(clips[0]->videoFile->mode, FILE_MODE_READ);
  EXPECT_EQ(clips[0]->videoFile->frameCount, 10);
  EXPECT_EQ(clips[0]->videoFile->startTimeCode.toFrames(1), 120) << "the time-code track starts at IN";
  EXPECT_TRUE(clips[1]->isOffline());
  EXPECT_EQ(written.count("take1.arv"), 0u);
}

// A window command a script posts runs later, in its handler: when that
// handler fails (CaptureClip of a clip whose IN is after its OUT) the
// command log says which command failed and what the user was told. A
// handler that succeeds, or the same failure from the user's own click,
// writes no such line.
TEST_F(AppProcessEnd, AScriptedWindowCommandThatFailsIsNamedInTheCommandLog) {
  ASSERT_TRUE(openCommandLog("D:\\batch\\cmdlog.txt"));
  Clip* clip = app().makeClip("D:\\batch\\bad.arv", "D:\\batch\\bad.mov", "", timeCode(300, 1), timeCode(200, 1));
  clip->status |= Clip::STATUS_OFFLINE;
  app().activateClip(app().binList.addClip(clip));
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_CAPTURE_CLIP); }, 20))
      << "the deck answers";
  struct Case {
    const char* command;
    bool scripted;
    const char* box;   // what the user is told
    const char* line;  // in the command log
  } cases[] = {
      {"CaptureClip", true, "Error: Incorrect IN and OUT points.\n",
       "command CaptureClip failed: Incorrect IN and OUT points.\n"},
      {"CaptureClip", false, "Error: Incorrect IN and OUT points.\n", nullptr},
      {"ActivateBin", true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.scripted ? " from a script" : " clicked"));
    boxes().clear();
    const size_t before = engine_test::readFile(s_root + "/batch/cmdlog.txt").size();
    CommandInfo* info = CommandTable::instance().find(c.command);
    ASSERT_NE(info, nullptr);
    if (c.scripted) {
      ArvCommand posted(info);
      EXPECT_TRUE(app().executor->execute(&posted)) << "posted";
      tarn::ui::PumpUntilIdle();
    } else {
      command(info->windowCommand);
    }
    EXPECT_EQ(app().executor->pendingCommand(), 0u);
    EXPECT_EQ(boxes(), c.box != nullptr ? std::vector<std::string>{c.box} : std::vector<std::string>{});
    const std::string log = engine_test::readFile(s_root + "/batch/cmdlog.txt").substr(before);
    if (c.line != nullptr) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    }
  }
  EXPECT_FALSE(app().busy.load()) << "nothing was started";
  closeCommandLog();
}

// A project whose settings are loaded while a batch capture runs starts the
// deck's reconnect timer; the process monitor's timer goes on beside it, so
// the batch is still finished when it ends.
TEST_F(AppProcessEnd, AProjectLoadedDuringABatchLeavesTheProcessMonitor) {
  std::vector<Clip*> clips = batch({120, 260}, 10);
  std::ofstream(s_root + "/batch/settings.xml")
      << "<?xml version=\"1.0\"?>\n<ArvennaProject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
         "<Version dt:dt=\"int\">14393</Version><Path dt:dt=\"string\">D:\\batch\\</Path><Settings/>"
         "<BinList/><PlayList/></ArvennaProject>";
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_BATCH_CAPTURE); }, 20))
      << "the deck answers";
  for (Clip* c : clips) app().binList.findClip(c)->flags |= ENTRY_SELECTED;
  command(ID_BATCH_CAPTURE);
  ASSERT_TRUE(app().busy.load()) << "the batch started";
  ASSERT_TRUE(app().loadProject("D:\\batch\\", "settings.xml"));
  ASSERT_TRUE(pumpUntil([&] { return !app().busy.load(); }, 60)) << "the batch was finished";
  tarn::ui::PumpUntilIdle();
  for (Clip* c : clips) {
    EXPECT_FALSE(c->isOffline());
    EXPECT_TRUE(c->videoFile) << "finished: its media open for reading";
  }
}

// Marking takes the deck's time code, as the deck reports it, into the
// recorder's IN or OUT field, and the capture target takes it from there;
// Go to IN and Go to OUT cue the deck back to those fields.
TEST_F(AppProcessEnd, MarkingTakesTheDecksTimeCodeAndGoToCuesBackToIt) {
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_DECK_STOP); }, 20))
      << "the deck answers";
  // The tape stands still wherever it is parked.
  command(ID_DECK_STOP);
  ASSERT_TRUE(pumpUntil([&] { return s_vtr->Mode() == tarnhw::VtrMode::Stop; }, 20));
  auto frames = [](DWORD word) {
    TimeCode t;
    t.fromWord(word);
    return t.toFrames(1);
  };
  struct Mark {
    UINT mark;
    uint32_t at;
    CTimeCodeEdit* field;
  } marks[] = {{ID_MARK_IN, 150, &app().recorderWnd->inField()},
               {ID_MARK_OUT, 210, &app().recorderWnd->outField()}};
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.mark);
    s_vtr->Park(m.at);
    ASSERT_TRUE(pumpUntil([&] { return frames(app().deckState->snapshot().timecode) == int(m.at); }, 20))
        << "the deck reports its place";
    command(m.mark);
    EXPECT_EQ(frames(m.field->getTimeCode()), int(m.at));
  }
  EXPECT_EQ(frames(app().recorderWnd->inField().getTimeCode()), 150) << "marking OUT left IN alone";
  // The capture target took both, as the fields' change asks.
  Clip* target = Status::instance().activeClip;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->inPoint.toFrames(1), 150);
  EXPECT_EQ(target->outPoint.toFrames(1), 210);
  // Go to OUT and Go to IN: one cue-up each, and the deck comes to stand at
  // the field's time code.
  s_vtr->Park(40);
  struct Go {
    UINT id;
    uint32_t to;
  } goes[] = {{ID_GOTO_OUT, 210}, {ID_GOTO_IN, 150}};
  for (const Go& g : goes) {
    SCOPED_TRACE(g.id);
    const uint32_t cues = s_vtr->CountOf(0x24, 0x31);
    command(g.id);
    EXPECT_EQ(s_vtr->CountOf(0x24, 0x31), cues + 1) << "one cue-up sent";
    EXPECT_TRUE(pumpUntil([&] { return s_vtr->Position() == g.to && s_vtr->Mode() != tarnhw::VtrMode::Cue; }, 30))
        << "the deck stands at " << s_vtr->Position();
  }
}

// Grab takes one frame of picture into the capture target: the sound's
// path and tracks are dropped before the capture opens its files, so no
// sound file is made; the process ends by itself and the clip has media.
TEST_F(AppProcessEnd, GrabTakesOneFrameOfPictureOnly) {
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_LOG_CLIP); }, 20))
      << "a target is active and the deck answers";
  Clip* clip = Status::instance().activeClip;
  ASSERT_NE(clip, nullptr);
  ASSERT_TRUE(app().isCommandEnabled(ID_GRAB));
  clip->audioPath.set("D:\\batch\\grab.wav");
  clip->trackMask = Clip::TRACK_VIDEO | 0x6;  // and the first pair of sound
  command(ID_GRAB);
  ASSERT_TRUE(app().busy.load()) << "the grab started";
  EXPECT_TRUE(clip->audioPath.full().empty());
  EXPECT_FALSE(clip->hasAudioPairs());
  ASSERT_TRUE(pumpUntil([&] { return !app().busy.load(); }, 60)) << "a single frame ends by itself";
  tarn::ui::PumpUntilIdle();
  EXPECT_FALSE(clip->isOffline());
  ASSERT_TRUE(clip->videoFile) << "the picture reopened for reading";
  EXPECT_EQ(clip->videoFile->frameCount, 1);
  EXPECT_FALSE(clip->audioFile);
  EXPECT_FALSE(fs::exists(s_root + "/batch/grab.wav")) << "no sound file made";
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// Capture clip says why it starts nothing: a process running (its control
// is refreshed only later), and a clip the capture cannot open (no track to
// capture), after which the capture's media path is forgotten. Nothing is
// started and the deck is not cued. (Without an active clip the command is
// disabled and never reaches the handler.)
TEST_F(AppProcessEnd, CaptureClipSaysWhyItStartsNothing) {
  command(ID_MODE_CAPTURE);
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_CAPTURE_CLIP); }, 20))
      << "the deck answers";
  Clip* good = app().makeClip("D:\\batch\\good.arv", "D:\\batch\\good.mov", "", timeCode(100, 1), timeCode(110, 1));
  good->status |= Clip::STATUS_OFFLINE;
  ClipList::ClipInfo* goodEntry = app().binList.addClip(good);
  Clip* silent = app().makeClip("D:\\batch\\silent.arv", "D:\\batch\\silent.mov", "", timeCode(100, 1),
                                timeCode(110, 1));
  silent->status |= Clip::STATUS_OFFLINE;
  silent->trackMask = 0;
  ClipList::ClipInfo* silentEntry = app().binList.addClip(silent);
  struct Case {
    const char* what;
    ClipList::ClipInfo* active;
    bool running;
    const char* box;
  } cases[] = {
      {"a process runs", goodEntry, true, "Error: Some process is still running.\n"},
      {"nothing to capture", silentEntry, false, "Error: Invalid Channel Selection\nCannot start GetClip.\n"},
  };
  Settings& s = Settings::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().activateClip(c.active);
    tarn::ui::PumpUntilIdle();
    s.CaptureFolder = "D:\\batch\\";
    s.CaptureFileName = "kept";
    const uint32_t cues = s_vtr->CountOf(0x24, 0x31);
    // A process the handler itself must refuse: the control still shows
    // the state before the process started.
    app().busy = c.running;
    boxes().clear();
    command(ID_CAPTURE_CLIP);
    const bool started = !c.running && app().busy.load();
    app().busy = false;
    EXPECT_FALSE(started) << "nothing started";
    EXPECT_EQ(boxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(s_vtr->CountOf(0x24, 0x31), cues) << "the deck was not cued";
    if (c.active == silentEntry) {
      EXPECT_TRUE(s.CaptureFolder.empty() && s.CaptureFileName.empty()) << "the capture's media path forgotten";
      EXPECT_TRUE(silent->isOffline()) << "the clip still has no media";
    }
  }
}

// Print clips with a selected clip that has no media prints nothing: the
// main log names that clip's video file, no process starts and the deck
// gets no edit; the operating mode becomes playback (2) all the same.
TEST_F(AppProcessEnd, PrintClipsWithAClipWithoutMediaPrintsNothing) {
  ASSERT_TRUE(openAppLogsIn("D:\\batch\\"));
  std::vector<Clip*> clips = batch({120}, 10);
  Settings::instance().PutVideo = true;
  command(ID_MODE_PLAYBACK);
  app().OnActivateBin();
  for (size_t i = 0; i < app().binList.count(); ++i) app().binList.at(i)->flags &= ~DWORD(ENTRY_SELECTED);
  app().binList.findClip(clips[0])->flags |= ENTRY_SELECTED;
  ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_PRINT_CLIPS); }, 20))
      << "the deck answers";
  Status::instance().operatingMode = 1;
  const uint32_t cues = s_vtr->CountOf(0x24, 0x31);
  boxes().clear();
  command(ID_PRINT_CLIPS);
  EXPECT_FALSE(app().busy.load()) << "nothing printed";
  EXPECT_EQ(Status::instance().operatingMode, 2);
  EXPECT_EQ(s_vtr->CountOf(0x24, 0x31), cues) << "the deck was not cued";
  EXPECT_TRUE(boxes().empty()) << boxes().front();
  const std::string logPath = appLogPath();
  closeAppLogs();
  const std::string log = engine_test::readFile(s_root + "/batch/" + logPath.substr(logPath.rfind('\\') + 1));
  EXPECT_NE(log.find("File D:\\batch\\take0.mov is empty\n"), std::string::npos) << log;
}

// Log clip in capture mode: the IN and OUT typed into the recorder make the
// active clip a capture target in the bin (without media, the settings'
// tracks and counting); IN at or after OUT logs nothing and says why.
TEST_F(AppProcessEnd, LogClipPutsATargetInTheBinOrSaysWhyNot) {
  command(ID_MODE_CAPTURE);
  struct Case {
    int in, out;
    bool logged;
  } cases[] = {{100, 160, true}, {300, 300, false}, {400, 350, false}, {500, 530, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
    ASSERT_TRUE(pumpUntil([&] { return app().updateControls(), app().isCommandEnabled(ID_LOG_CLIP); }, 20))
        << "a target is active and the deck answers";
    Clip* clip = Status::instance().activeClip;
    ASSERT_NE(clip, nullptr);
    const size_t before = app().binList.count();
    app().recorderWnd->inField().setTimeCode(timeCode(c.in, 1).toWord(), true);
    app().recorderWnd->outField().setTimeCode(timeCode(c.out, 1).toWord(), true);
    tarn::ui::PumpUntilIdle();
    boxes().clear();
    command(ID_LOG_CLIP);
    if (c.logged) {
      EXPECT_TRUE(boxes().empty()) << boxes().front();
      ASSERT_EQ(app().binList.count(), before + 1);
      EXPECT_EQ(app().binList.at(before)->clip, clip);
      EXPECT_TRUE(clip->isOffline());
      EXPECT_EQ(clip->inPoint.toFrames(1), c.in);
      EXPECT_EQ(clip->outPoint.toFrames(1), c.out);
      EXPECT_EQ(clip->trackMask, DWORD(Settings::instance().Tracks));
      EXPECT_TRUE(Status::instance().project()->modified);
    } else {
      EXPECT_EQ(boxes(), std::vector<std::string>{"Error: Incorrect IN and OUT points.\n"});
      EXPECT_EQ(app().binList.count(), before);
    }
  }
}

// The edit preset as the deck receives it on its line: assemble sends 0x0020
// whatever the switches; insert sends the switches, each turned on in turn.
// A deck that reports only half of the first pair (0x0100) clears that
// switch.
TEST_F(AppProcessEnd, TheEditPresetReachesTheDeckAsTheSwitchesSay) {
  ASSERT_TRUE(pumpUntil([&] { return app().deck != nullptr && app().deckState->snapshot().statusValid; }, 20))
      << "the deck answers";
  auto lastPreset = [] {
    std::lock_guard<std::mutex> hold(s_lineLock);
    std::vector<uint8_t> found;
    for (size_t i = 0; i + 5 <= s_toDeck.size(); ++i)
      if (s_toDeck[i] == 0x42 && s_toDeck[i + 1] == 0x30) found.assign(s_toDeck.begin() + long(i), s_toDeck.begin() + long(i) + 5);
    s_toDeck.clear();
    return found;
  };
  auto message = [](WORD word) {
    const uint8_t lo = uint8_t(word & 0xFF), hi = uint8_t(word >> 8);
    return std::vector<uint8_t>{0x42, 0x30, lo, hi, uint8_t(0x42 + 0x30 + lo + hi)};
  };
  Settings& s = Settings::instance();
  s.PutVideo = s.Pair12 = s.Pair34 = s.Pair56 = s.Pair78 = true;
  lastPreset();
  command(ID_EDIT_ASSEMBLE);
  EXPECT_EQ(lastPreset(), message(0x0020)) << "assemble, all switches on";
  EXPECT_EQ(s_vtr->EditPreset(0), 0x20);
  EXPECT_EQ(s_vtr->EditPreset(1), 0x00);

  s.PutVideo = s.Pair12 = s.Pair34 = s.Pair56 = s.Pair78 = false;
  command(ID_EDIT_INSERT);
  EXPECT_EQ(lastPreset(), message(0x0040));
  const struct {
    UINT id;
    WORD word;
  } steps[] = {{ID_EDIT_VIDEO, 0x0050},    {ID_EDIT_CH12, 0x0350},     {ID_EDIT_CH12 + 1, 0x0F50},
               {ID_EDIT_CH12 + 2, 0x3F50}, {ID_EDIT_CH78, 0xFF50}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.word);
    command(step.id);
    EXPECT_EQ(lastPreset(), message(step.word));
    EXPECT_EQ(s_vtr->EditPreset(0) | s_vtr->EditPreset(1) << 8, step.word);
  }
  EXPECT_TRUE(s.PutVideo && s.Pair12 && s.Pair34 && s.Pair56 && s.Pair78) << "the deck reported every switch";

  command(ID_EDIT_CH12);  // off
  EXPECT_EQ(lastPreset(), message(0xFC50));
  {
    std::lock_guard<std::mutex> hold(s_lineLock);
    s_halfPair12 = true;
  }
  command(ID_EDIT_CH12);  // on, but the deck keeps channel 1 only
  {
    std::lock_guard<std::mutex> hold(s_lineLock);
    s_halfPair12 = false;
  }
  EXPECT_EQ(s_vtr->EditPreset(1), 0xFD);
  EXPECT_FALSE(s.Pair12) << "the deck reported 0x0100 of the first pair";
  EXPECT_TRUE(s.PutVideo && s.Pair34 && s.Pair56 && s.Pair78);
  command(ID_EDIT_ASSEMBLE);
}

// Standby follows what the deck reports, not the button's own state: with
// the deck in standby (as it starts) the button sends standby off, out of
// it standby on; after the deck left standby by itself, the button sends
// standby on again.
TEST_F(AppProcessEnd, StandbyFollowsTheDecksReportedStatus) {
  ASSERT_TRUE(pumpUntil([&] { return app().deck != nullptr && app().deckState->snapshot().statusValid; }, 20))
      << "the deck answers";
  auto standby = [] { return (app().deckState->snapshot().statusByte(1) & 0x80) != 0; };
  auto press = [](bool expectOn) {
    const uint32_t off = s_vtr->CountOf(0x20, 0x04), on = s_vtr->CountOf(0x20, 0x05);
    command(ID_DECK_STANDBY);
    EXPECT_EQ(s_vtr->CountOf(0x20, 0x05) - on, expectOn ? 1u : 0u) << "standby on sent";
    EXPECT_EQ(s_vtr->CountOf(0x20, 0x04) - off, expectOn ? 0u : 1u) << "standby off sent";
  };
  ASSERT_TRUE(pumpUntil(standby, 10)) << "the deck starts in standby";
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return !standby(); }, 10)) << "the deck reports it left standby";
  press(true);
  ASSERT_TRUE(pumpUntil(standby, 10)) << "the deck reports standby";
  {
    // The deck leaves standby by itself (its own panel).
    std::lock_guard<std::mutex> line(s_wireLock);
    const uint8_t off[3] = {0x20, 0x04, 0x24};
    s_vtr->Receive(off, sizeof off);
    uint8_t answer[16];
    while (s_vtr->Transmit(answer, sizeof answer) != 0) {
    }
  }
  ASSERT_TRUE(pumpUntil([&] { return !standby(); }, 10));
  press(true);
  ASSERT_TRUE(pumpUntil(standby, 10));
}

}  // namespace
