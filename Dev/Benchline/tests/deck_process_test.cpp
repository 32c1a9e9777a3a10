// Deck processes: the framework's states, stops and children; the capture
// algorithm's refusals; the batch tape checks; edits to tape that must not
// reach the tape; and the pace of preview and of an idle converter.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <atomic>
#include <functional>
#include <list>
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
#include "deck_on_card.h"
#include "engine_test_support.h"

namespace {

std::vector<std::string> errorLines() {
  std::list<std::string> lines;
  ErrorLog::instance().copyTo(lines);
  return {lines.begin(), lines.end()};
}

// A process whose run waits at a gate and leaves the state it is told.
class GatedProcess : public VTRProcess {
 public:
  GatedProcess() : gate(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~GatedProcess() override {
    SetEvent(gate);
    VTRProcess::stop(INFINITE);
    CloseHandle(gate);
  }
  bool run() override {
    ran = true;
    WaitForSingleObject(gate, INFINITE);
    if (verdict >= 0) setState(verdict);
    return verdict == STATE_DONE;
  }
  HANDLE gate;
  std::atomic<bool> ran{false};
  INT32 verdict = -1;
};

TEST(DeckProcess, StatesOfInitStartAndStop) {
  VTRController deck;
  VTRProcess::InitInfo none, with;
  with.context = &deck;
  {
    GatedProcess p;
    EXPECT_FALSE(p.init(nullptr));
    EXPECT_EQ(p.state(), VTRProcess::STATE_FAILED);
    EXPECT_FALSE(p.init(&none));
    EXPECT_EQ(p.state(), VTRProcess::STATE_FAILED);
    EXPECT_TRUE(p.init(&with));
    EXPECT_EQ(p.state(), VTRProcess::STATE_READY);
    // A run that gives no verdict leaves state 3.
    SetEvent(p.gate);
    p.start(true);
    EXPECT_EQ(p.state(), VTRProcess::STATE_NO_VERDICT);
    // A synchronous process has no thread to stop; the stop is still asked.
    EXPECT_FALSE(p.stop(0));
    EXPECT_TRUE(p.stopRequested());
    // The next start clears the request.
    p.start(true);
    EXPECT_FALSE(p.stopRequested());
  }
  {
    GatedProcess p;
    p.verdict = VTRProcess::STATE_DONE;
    ASSERT_TRUE(p.init(&with));
    ASSERT_TRUE(p.start(false));
    // Started asynchronously: the caller never sees the ready state.
    EXPECT_EQ(p.state(), VTRProcess::STATE_RUNNING);
    SetEvent(p.gate);
    EXPECT_TRUE(p.stop(10000));
    EXPECT_EQ(p.state(), VTRProcess::STATE_DONE);
  }
}

TEST(DeckProcess, TimedOutStopKeepsTheThreadForTheDestructor) {
  VTRController deck;
  VTRProcess::InitInfo with;
  with.context = &deck;
  auto* p = new GatedProcess;
  ASSERT_TRUE(p->init(&with));
  ASSERT_TRUE(p->start(false));
  EXPECT_FALSE(p->stop(20));  // the run is held at its gate
  EXPECT_TRUE(p->hasThread());
  // The destructor opens the gate and waits for the thread before the
  // object goes (a use after free under ASan otherwise).
  delete p;
}

TEST(DeckProcess, ChildWhoseInitFailsIsNeverStarted) {
  VTRController deck;
  VTRProcess::InitInfo with;
  with.context = &deck;
  VTRParentProcess parent;
  ASSERT_TRUE(parent.init(&with));
  GatedProcess child;
  VTRProcess::InitInfo none;
  EXPECT_FALSE(parent.runChild(&child, &none));
  EXPECT_FALSE(child.ran.load());
  // With no record the child gets the parent's context.
  SetEvent(child.gate);
  child.verdict = VTRProcess::STATE_DONE;
  EXPECT_TRUE(parent.runChild(&child, nullptr));
  EXPECT_EQ(child.context(), &deck);
}

struct CaptureFixture : ::testing::Test {
  void SetUp() override {
    GetCurrentDirectoryA(sizeof cwd, cwd);
    root = engine_test::mapScratchDrive('D', "deck_process");
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_2K_MODES);
    ErrorLog::instance().clear();
    clip.clipPath.set("D:\\media\\clip1\\");
    clip.videoPath.set("D:\\media\\clip1\\clip1.mov");
    clip.audioPath.set("D:\\media\\clip1\\clip1.wav");
    clip.fileFormat = FILE_FORMAT_QT;
    clip.videoMode = 8;
    clip.memoryFormat = 3;
    clip.timeCodeMode = TC_MODE_25;
    clip.inPoint.fromString("00:00:10:00");
    clip.outPoint.fromString("00:00:11:00");
    entry = ClipListInfo::create(&clip);
    entry->addRef(1);
    context.card = &card;
    context.worker = &worker;
    context.entry = entry;
  }
  void TearDown() override {
    clip.videoFile.reset();
    clip.audioFile.reset();
    entry->release(1);
    SetCurrentDirectoryA(cwd);  // the capture made the clip's folder current
  }
  char cwd[4096] = {};
  std::string root;
  Clip clip;
  ClipListInfo* entry = nullptr;
  CardAp2DX card;
  int worker = 0;
  AlgorithmContext context;
};

TEST_F(CaptureFixture, NoTrackSelectedOpensNothing) {
  clip.trackMask = 0;
  GetClipAlgorithmImpl algorithm;
  EXPECT_FALSE(algorithm.start(&context));
  EXPECT_EQ(errorLines(), std::vector<std::string>{"Invalid Channel Selection"});
  EXPECT_FALSE(clip.videoFile);
  EXPECT_EQ(FileMap::instance().find(clip.videoPath.full()), nullptr);
}

TEST_F(CaptureFixture, MissingCardOrWorkerFails) {
  clip.trackMask = Clip::TRACK_VIDEO;
  context.worker = nullptr;
  GetClipAlgorithmImpl algorithm;
  EXPECT_FALSE(algorithm.start(&context));
  EXPECT_EQ(errorLines(),
            std::vector<std::string>{"GetClip: failed (no card, no worker, no deck state or no clip)."});
}

TEST_F(CaptureFixture, VideoPathOpenForReadingRefusesTheCapture) {
  // A clip's movie, written and then held open for reading.
  clip.trackMask = Clip::TRACK_VIDEO | 0x2;
  {
    GetClipAlgorithmImpl writer;
    ASSERT_TRUE(writer.start(&context));
    // One frame, so that the movie can be read.
    const int room = clip.videoFile->info->frameHeaderRoom;
    const SIZE_T bytes = SIZE_T(16) << 20;  // a whole frame buffer of the card
    void* frame = VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    TFFA_VideoFrameInfo request(frame, room);
    ASSERT_EQ(clip.videoFile->adapter->WriteVideoFrame(request), 1);
    VirtualFree(frame, 0, MEM_RELEASE);
    clip.videoFile.reset();
    clip.audioFile.reset();
  }
  Clip reader;
  reader.videoMode = 8;

  RefPtr<FileMapFile> reading =
      FileMap::instance().open(clip.videoPath.full(), FILE_FORMAT_QT, FILE_MODE_READ, &reader);
  ASSERT_TRUE(reading);
  ErrorLog::instance().clear();
  GetClipAlgorithmImpl algorithm;
  EXPECT_FALSE(algorithm.start(&context));
  EXPECT_EQ(errorLines(), std::vector<std::string>{"GetClip failed (cannot open file)."});
  // Nothing is left open for writing, the sound file included.
  EXPECT_FALSE(clip.videoFile);
  EXPECT_FALSE(clip.audioFile);
  EXPECT_EQ(FileMap::instance().find(clip.audioPath.full()), nullptr);
  // The same for an immediate capture.
  SCSIWorker feeder;
  CaptureNow now;
  CaptureNow::CaptureNowInfo info;
  VTRController deck;
  info.context = &deck;
  info.card = &card;
  info.feeder = &feeder;
  info.third = &worker;
  info.clip = &clip;
  Settings::instance().Tracks = Clip::TRACK_VIDEO | 0x2;
  ErrorLog::instance().clear();
  EXPECT_FALSE(now.init(&info));
  ASSERT_GE(errorLines().size(), 1u);
  EXPECT_EQ(errorLines()[0], "Could not open " + clip.videoPath.full() + " for writing.");
  EXPECT_EQ(errorLines().back(), "File already exists.");
}

TEST_F(CaptureFixture, CaptureNowNeedsVideo) {
  clip.trackMask = 0x2;
  SCSIWorker feeder;
  VTRController deck;
  CaptureNow now;
  CaptureNow::CaptureNowInfo info;
  info.context = &deck;
  info.card = &card;
  info.feeder = &feeder;
  info.third = &worker;
  info.clip = &clip;
  EXPECT_FALSE(now.init(&info));
  EXPECT_EQ(errorLines(), std::vector<std::string>{"Invalid Channel Selection (Please select video)"});
  info.third = nullptr;
  EXPECT_FALSE(now.init(&info));
}

// A batch's tape check sets the reel on the batch's thread while the window
// thread reads it for a clip it makes (or clears it at an eject).
TEST(BatchTapeCheck, TheReelSetOnTheBatchsThreadIsReadSafelyOnAnother) {
  engine_test::ScopedServices ui;
  Settings::instance().UIFlags = 0;
  Status::instance().setReel("OLD");
  ui.services.answers.push_back(IDOK);
  std::thread batch([] {
    Clip clip;
    clip.reel = "NEW";
    std::set<std::string> refused;
    EXPECT_TRUE(batchTapeCheck(&clip, refused));
  });
  const std::string seen = Status::instance().reel();
  batch.join();
  EXPECT_TRUE(seen == "OLD" || seen == "NEW") << seen;
  EXPECT_EQ(Status::instance().reel(), "NEW");
  Status::instance().setReel("");
}

TEST(BatchTapeCheck, PromptsOncePerReelAndSkipsRefusedReels) {
  engine_test::ScopedServices ui;
  Settings::instance().UIFlags = 0;
  Status::instance().setReel("OTHER");
  struct Step {
    const char* reel;
    int answer;  // scripted answer when a prompt comes, -1 none expected
    bool runs;
  };
  const Step steps[] = {
      {"A", IDOK, true},       // prompt, accepted
      {"A", -1, true},         // same reel: no prompt
      {"B", IDCANCEL, false},  // refused
      {"", -1, true},          // an empty reel never prompts
      {"B", -1, false},        // refused earlier: skipped without a prompt
      {"A", -1, true},
  };
  std::set<std::string> refused;
  size_t prompts = 0;
  for (const Step& s : steps) {
    if (s.answer >= 0) ui.services.answers.push_back(s.answer);
    Clip clip;
    clip.reel = s.reel;
    EXPECT_EQ(batchTapeCheck(&clip, refused), s.runs) << s.reel;
    if (s.answer >= 0) ++prompts;
    EXPECT_EQ(ui.services.prompts.size(), prompts) << s.reel;
  }
  EXPECT_EQ(Status::instance().reel(), "A");
  // Prompting switched off: only refused reels are skipped.
  Settings::instance().UIFlags = UI_NO_TAPE_PROMPT;
  Clip c;
  c.reel = "C";
  EXPECT_TRUE(batchTapeCheck(&c, refused));
  c.reel = "B";
  EXPECT_FALSE(batchTapeCheck(&c, refused));
  EXPECT_EQ(ui.services.prompts.size(), prompts);
  Settings::instance().UIFlags = 0;
}

// An edit to tape with a deck on the card's port and a card access object
// that must be playing out.
struct EditFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(deck.open("TARNFELL PORT", 1));
    stopPollTimecode_TarnSonyRS(deck.handle());
    setAppDeckController(nullptr);  // engines stay unconfigured: no card work
    record.context = &deck;
    record.timeCodeMode = TC_MODE_25;
    record.in.fromString("00:00:20:00");
    record.out.fromString("00:00:22:00");
    record.card = &card;
    record.feeder = &feeder;
    record.deck = deck.handle();
    record.preroll = 1;
    bench.takeMessages();
  }
  // Messages of the edit itself (the deck's time and status polls aside).
  std::vector<std::vector<uint8_t>> editMessages() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& m : bench.takeMessages())
      if (m[0] != 0x61 && m[0] != 0x60 && !(m[0] == 0x00 && m[1] == 0x11)) out.push_back(m);
    return out;
  }
  DeckOnCard bench;
  VTRController deck;
  CardAp2DX card;
  SCSIWorker feeder;
  ClipProcessInfo record;
};

TEST_F(EditFixture, CardNotPlayingOutLeavesTheTapeAlone) {
  for (int mode : {CardAp2DX::MODE_NONE, CardAp2DX::MODE_CAPTURE}) {
    card.startEngine(mode);
    PutClip edit;
    ASSERT_TRUE(edit.init(&record));
    edit.start(true);
    EXPECT_EQ(edit.state(), VTRProcess::STATE_FAILED) << mode;
    EXPECT_TRUE(editMessages().empty()) << mode;
    EXPECT_FALSE(card.transferRunning());
  }
}

TEST_F(EditFixture, FeederWithoutAListStopsTheAutoEdit) {
  card.startEngine(CardAp2DX::MODE_PLAYBACK);
  PutClip edit;
  ASSERT_TRUE(edit.init(&record));
  edit.start(true);
  EXPECT_EQ(edit.state(), VTRProcess::STATE_FAILED);
  EXPECT_FALSE(card.transferRunning());
  // No edit is left armed on the deck.
  DWORD unused = 0;
  int state = -1;
  checkPrerollAndAutoEdit_TarnSonyRS(deck.handle(), &state, &unused);
  EXPECT_TRUE(state == 0 || state == 6) << state;
}

TEST_F(EditFixture, DeckRefusingThePrerollFailsTheEditBeforeTheCardStarts) {
  // A feeder with a loaded single clip, so only the deck can fail.
  Clip clip;
  clip.trackMask = Clip::TRACK_VIDEO;
  auto* file = new FileMapFile("D:\\x.mov");
  clip.videoFile = file;
  ClipList list;
  list.addClip(&clip);
  struct OneFrame : CTarnFormatAdapter {
    int Seek(INT64, INT64) override { return 1; }
    int GetFrameCount() override { return 100; }
  } adapter;
  file->adapter = &adapter;
  ASSERT_TRUE(feeder.setPlayList(&list));
  card.startEngine(CardAp2DX::MODE_PLAYBACK);
  tarnhw::VtrFault nak;
  nak.kind = tarnhw::VtrFaultKind::Nak;
  nak.count = 100;
  bench.vtr().ArmFault(nak);
  PutClip edit;
  ASSERT_TRUE(edit.init(&record));
  edit.start(true);
  EXPECT_EQ(edit.state(), VTRProcess::STATE_FAILED);
  EXPECT_FALSE(card.transferRunning());
  EXPECT_EQ(card.getPlayClipIndex(), 0);
  feeder.close();
  file->adapter = nullptr;
  clip.videoFile.reset();
}

// Runs `work` on a thread while the layer's clock moves on, 40 ms at a time.
void whileAdvancing(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  while (!done.load()) {
    tarn::clock::Advance(40'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
}

TEST(PreviewPace, PreviewWithoutADeckWaitsFortyMillisecondsAFrame) {
  tarn::clock::UseVirtual();
  {
    CardAp2DX card;
    card.startEngine(CardAp2DX::MODE_PLAYBACK);  // no deck controller: mode only
    SCSIWorker feeder;
    VTRController deck;
    ClipProcessInfo record;
    record.context = &deck;
    record.card = &card;
    record.feeder = &feeder;
    PreviewClip preview;
    ASSERT_TRUE(preview.init(&record));
    const int64_t before = tarn::clock::Now();
    std::thread run([&] { preview.start(true); });
    // The preview's frame wait and the converter's (started with the reader).
    ASSERT_TRUE(tarn::clock::WaitForSleepers(2));
    EXPECT_EQ(preview.framesWaited(), 0u);
    tarn::clock::Advance(40'000'000);
    run.join();
    // Nothing plays: one frame waited, one state check, then done.
    EXPECT_EQ(preview.framesWaited(), 1u);
    EXPECT_EQ(tarn::clock::Now() - before, 40'000'000);
    EXPECT_EQ(preview.state(), VTRProcess::STATE_DONE);
    whileAdvancing([&] { card.stopEngine(); });
  }
  tarn::clock::UseReal();
}

TEST(PreviewPace, IdleConverterInPlaybackWaitsAFramePerCycle) {
  tarn::clock::UseVirtual();
  {
    CardAp2DX card;
    card.startEngine(CardAp2DX::MODE_PLAYBACK);
    DDConverter* converter = card.converter();
    converter->ActiveWorker::start();
    // Never more cycles than frames of the layer's clock: an idle converter
    // waits a frame per cycle instead of spinning.
    unsigned frames = 0;
    while (converter->cycles.load() < 10 && frames < 100) {
      tarn::clock::Advance(40'000'000);
      ++frames;
      const unsigned before = converter->cycles.load();
      for (int i = 0; i < 50 && converter->cycles.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A cycle is counted as it begins: the one now waiting is the extra.
      EXPECT_LE(converter->cycles.load(), frames + 1);
    }
    EXPECT_GE(converter->cycles.load(), 10u);
    std::thread stopper([&] { converter->ActiveWorker::stop(false); });
    ASSERT_TRUE(tarn::clock::WaitForSleepers(2));
    tarn::clock::Advance(40'000'000);
    stopper.join();
    EXPECT_EQ(converter->drawn.load(), 0u);
  }
  tarn::clock::UseReal();
}

}  // namespace

namespace {

class FocusCounter : public Listener {
 public:
  void onEvent(Evoker::EventInfo* event) override {
    if (event->kind == EVENT_BATCH_FOCUS)
      focused.push_back(static_cast<BatchGetClip::FocusClip*>(event)->entry->clip->reel);
  }
  std::vector<std::string> focused;
};

TEST_F(CaptureFixture, BatchSkipsRefusedReelsAndMarksTheFailedClipOffline) {
  engine_test::ScopedServices ui;
  Settings::instance().UIFlags = 0;
  Status::instance().setReel("OLD");
  // Two clips on a reel the user refuses, then one on a reel accepted; no
  // deck answers, so that capture cannot start.
  Clip a, b;
  for (Clip* c : {&a, &b}) {
    c->reel = "BAD";
    c->trackMask = Clip::TRACK_VIDEO;
  }
  clip.reel = "GOOD";
  clip.trackMask = Clip::TRACK_VIDEO;
  ui.services.answers = {IDCANCEL, IDOK};
  ClipList list;
  list.addClip(&a);
  list.addClip(&b);
  list.add(entry);
  VTRController deck;
  int progress = 0;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  FocusCounter focus;
  batch.addListener(&focus);
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  EXPECT_EQ(batch.state(), VTRProcess::STATE_FAILED);
  EXPECT_EQ(focus.focused, (std::vector<std::string>{"BAD", "BAD", "GOOD"}));
  EXPECT_EQ(ui.services.prompts, (std::vector<std::string>{"BAD", "GOOD"}));
  EXPECT_FALSE(a.isOffline());
  EXPECT_FALSE(b.isOffline());
  EXPECT_TRUE(clip.isOffline());
  EXPECT_EQ(Status::instance().reel(), "GOOD");
  batch.removeListener(&focus);
  Status::instance().setActiveClip(nullptr);
}

TEST_F(CaptureFixture, BatchWhoseCaptureCannotStartEndsAtThatClip) {
  engine_test::ScopedServices ui;
  Settings::instance().UIFlags = UI_NO_TAPE_PROMPT;
  clip.trackMask = 0;  // nothing selected: the start fails
  Clip after;
  after.trackMask = Clip::TRACK_VIDEO;
  ClipList list;
  list.add(entry);
  list.addClip(&after);
  VTRController deck;
  int progress = 0;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  EXPECT_EQ(batch.state(), VTRProcess::STATE_FAILED);
  EXPECT_TRUE(clip.isOffline());
  EXPECT_FALSE(after.isOffline());
  EXPECT_EQ(errorLines(), std::vector<std::string>{"Invalid Channel Selection"});
  // An empty list or no progress display: no batch.
  ClipList empty;
  info.list = &empty;
  BatchGetClip none;
  EXPECT_FALSE(none.init(&info));
  Settings::instance().UIFlags = 0;
  Status::instance().setActiveClip(nullptr);
}

}  // namespace

namespace {

TEST_F(CaptureFixture, StopFromAnotherThreadWhileThePromptIsUp) {
  engine_test::ScopedServices ui;
  Settings::instance().UIFlags = 0;
  Status::instance().setReel("OLD");
  clip.reel = "NEW";
  clip.trackMask = Clip::TRACK_VIDEO;
  ClipList list;
  list.add(entry);
  VTRController deck;
  int progress = 0;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  // The prompt stays up until the user-interface thread has asked for the
  // stop; the stop waits for the batch without blocking the prompt.
  std::atomic<bool> prompting{false};
  ui.services.whilePrompting = [&] {
    prompting = true;
    for (int i = 0; i < 5000 && !batch.stopRequested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Status::instance().setTitle("batch");
  };
  ui.services.answers = {IDCANCEL};
  ASSERT_TRUE(batch.start(false));
  for (int i = 0; i < 5000 && !prompting.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(prompting.load());
  EXPECT_TRUE(batch.stop(10000));
  EXPECT_FALSE(batch.hasThread());
  EXPECT_EQ(batch.state(), VTRProcess::STATE_DONE);  // the refused reel's clip was skipped
  EXPECT_FALSE(clip.isOffline());
  Status::instance().setActiveClip(nullptr);
}

}  // namespace

namespace {

TEST(GetClipVerdict, NothingWrittenOrARefusedWriteFails) {
  struct Case {
    UINT32 dropCause, framesWritten;
    INT32 state;
    const char* error;
  };
  const Case cases[] = {
      {0, 25, VTRProcess::STATE_DONE, ""},
      {1, 25, VTRProcess::STATE_DONE, ""},   // a drop is posted, the clip stands
      {0, 0, VTRProcess::STATE_FAILED, ""},  // a preroll that failed wrote nothing
      {4, 12, VTRProcess::STATE_FAILED, "GetClip failed (cannot write file)."},
      {4, 0, VTRProcess::STATE_FAILED, "GetClip failed (cannot write file)."},
  };
  for (const Case& c : cases) {
    CaptureInfo info{};
    info.dropCause = c.dropCause;
    info.framesWritten = c.framesWritten;
    std::string error = "x";
    EXPECT_EQ(captureVerdict(info, &error), c.state) << c.dropCause << " " << c.framesWritten;
    EXPECT_EQ(error, c.error);
  }
}

// A capture algorithm that records until told, counting its steps.
class ScriptedCapture : public GetClipAlgorithm, public Algorithm {
 public:
  bool prepare() override { return ++prepared, true; }
  bool step() override { return true; }
  bool record() override { return true; }
  void progress(bool* preroll, bool* writing, bool* finished) override {
    *preroll = true;
    *writing = true;
    *finished = false;
  }
  bool finish() override { return true; }
  bool started() override { return prepared > 0; }
  void stopRecord() override { ++stops; }
  void checkErrors() override {}
  bool start(AlgorithmContext*) override { return true; }
  bool captured(CaptureInfo* info) override {
    if (written < 0) return false;
    info->framesWritten = UINT32(written);
    return true;
  }
  int written = -1;  // frames the writer reports; -1 no report
  std::atomic<int> prepared{0};
  std::atomic<int> stops{0};
};

// A stop the user asked for ends the capture as done whatever was written,
// also before the first frame (in the preroll): the caller keeps the clip
// without media when nothing was written.
TEST(GetClipRun, AUserStopEndsTheCaptureAsDone) {
  for (const int written : {-1, 0, 12}) {
    SCOPED_TRACE(written);
    VTRController deck;
    auto* algorithm = new ScriptedCapture;
    algorithm->written = written;
    ClipProcessInfo record;
    record.context = &deck;
    record.algorithm = algorithm;
    GetClip capture;
    ASSERT_TRUE(capture.init(&record));
    ASSERT_TRUE(capture.start(false));
    for (int i = 0; i < 5000 && algorithm->prepared.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(capture.stop(10000));
    EXPECT_EQ(capture.state(), VTRProcess::STATE_DONE);
    EXPECT_EQ(algorithm->stops.load(), 1);
  }
}

}  // namespace
