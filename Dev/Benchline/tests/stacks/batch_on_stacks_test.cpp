// The application's batch capture and print over each card family's real
// stack: the engines open the card through Loomset3 and the kernel layer, the
// family's driver runs the bench's simulated card, and the deck answers on the
// card's RS-422 port (once on a serial port instead). Every captured picture must be the tape frame of its
// place (the bench burns each frame's position into it), and the print must
// put the clips back on blank tape frame for frame. The bench runs on the
// layer's virtual clock, paced against real time and stepped in lockstep with
// the card's interrupts, so a busy host delays the run rather than the card's
// fields.
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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
#include "stack.h"
#include "testing/paced_clock.h"
#include "vtr/VtrPtyPort.h"

namespace {

struct Family {
  const char* name;
  const char* family;
  int timeCodeMode;       // the deck's
  const char* deckOnCom;  // the deck answers on this serial port (a pseudo-
                          // terminal) rather than the card's RS-422 port
};

std::string familyName(const ::testing::TestParamInfo<Family>& info) { return info.param.name; }
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

class BatchOnRealStack : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    GetCurrentDirectoryA(sizeof m_cwd, m_cwd);
    std::ifstream in(ARV_STACK_BENCH, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    tarnhw::BenchDescription description;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench(text.str(), &description, &error)) << error;
    for (const stackrun::FamilyBench& f : stackrun::FamiliesOf(description))
      if (f.family == GetParam().family) m_bench = f;
    ASSERT_EQ(m_bench.family, GetParam().family) << "the bench has no such card with a deck";
    std::string whyNot;
    m_stack = stackrun::MakeRealStack(m_bench, &whyNot);
    if (!m_stack) GTEST_SKIP() << whyNot;
    m_clock.Start();
    ASSERT_TRUE(m_stack->Open(1.0, &error)) << error;
    m_clock.Lockstep(true);
    root = engine_test::mapScratchDrive('D', std::string("stack_") + GetParam().name);
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_2K_MODES);
    Settings& s = Settings::instance();
    s.DeviceId = m_stack->CardNumber();
    s.VideoMode = m_stack->VideoMode();
    s.MemoryFormat = MEM_FMT_V210;
    s.CaptureTimecodeSource = 0;  // the deck's
    s.Tracks = Clip::TRACK_VIDEO;
    s.ChannelMask = 0;
    s.Preroll = 2;
    s.CaptureOffset = 0;
    s.PrintOffset = 0;
    s.TimeCodeMode = GetParam().timeCodeMode;
    s.UIFlags = UI_NO_TAPE_PROMPT;
    s.PreCreate = false;
    const char* port = "TARNFELL PORT";
    if (GetParam().deckOnCom != nullptr) {
      // The deck's video stays wired to the card; its control moves to the
      // serial line.
      m_pty = std::make_unique<tarnhw::VtrPtyPort>(m_stack->Deck());
      ASSERT_TRUE(m_pty->Open(GetParam().deckOnCom));
      port = GetParam().deckOnCom;
    }
    ASSERT_TRUE(deck.open(port, m_stack->CardNumber()));
    setAppDeckController(&deck);
  }
  void TearDown() override {
    setAppDeckController(nullptr);
    deck.close();
    m_pty.reset();
    // The clock keeps moving while the stack shuts down (its waits end on it).
    m_clock.Lockstep(false);
    if (m_stack) m_stack->Close();
    m_clock.Stop();
    Settings::instance().UIFlags = 0;
    SetCurrentDirectoryA(m_cwd);
  }

  // What the error log holds, for a failure's message.
  static std::string errorLogText() {
    std::list<std::string> lines;
    ErrorLog::instance().copyTo(lines);
    std::string text;
    for (const std::string& line : lines) text += "\n  error log: " + line;
    return text;
  }

  // The tape position burnt into a picture, or -1.
  static int64_t positionOf(const uint8_t* bytes, size_t size) {
    uint32_t position = 0, timecode = 0;
    return tarnhw::ReadBenchTapeFrame(bytes, size, &position, &timecode) ? int64_t(position) : -1;
  }

  stackrun::FamilyBench m_bench;
  testing_support::PacedVirtualClock m_clock;
  std::unique_ptr<stackrun::Stack> m_stack;
  std::unique_ptr<tarnhw::VtrPtyPort> m_pty;
  VTRController deck;
  std::string root;

 private:
  char m_cwd[4096] = {};
};

// Two clips of a second each from the recorded stretch, captured as a batch
// into QuickTime files, then printed back as one edit to blank tape.
TEST_P(BatchOnRealStack, CaptureTwoClipsThenPrintThemBack) {
  engine_test::ScopedServices ui;
  const int mode = GetParam().timeCodeMode;
  const uint32_t rate = uint32_t(m_bench.deck.config.rate);
  const uint32_t frames = rate;
  const uint32_t ins[2] = {m_bench.deck.tapeFirst + rate * 5, m_bench.deck.tapeFirst + rate * 8};
  CardAp2DX access;
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  Clip clips[2];
  ClipList list;
  for (int i = 0; i < 2; ++i) {
    Clip& c = clips[i];
    const std::string name = "D:\\stack\\take" + std::to_string(i) + ".mov";
    c.clipPath.set("D:\\stack\\");
    c.videoPath.set(name);
    c.fileFormat = FILE_FORMAT_QT;
    c.videoMode = m_stack->VideoMode();
    c.memoryFormat = MEM_FMT_V210;
    c.timeCodeMode = mode;
    c.trackMask = Clip::TRACK_VIDEO;
    c.inPoint.fromFrames(ins[i], mode);
    c.outPoint.fromFrames(ins[i] + frames, mode);
    list.addClip(&c);
  }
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
  EXPECT_EQ(batch.state(), VTRProcess::STATE_DONE) << errorLogText();

  std::unique_ptr<BYTE, void (*)(void*)> buffer(
      static_cast<BYTE*>(std::aligned_alloc(4096, size_t(16) << 20)), std::free);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("clip " + std::to_string(i));
    Clip& c = clips[i];
    EXPECT_FALSE(c.isOffline());
    c.videoFile = FileMap::instance().open(c.videoPath.full(), FILE_FORMAT_QT, FILE_MODE_READ, &c);
    ASSERT_TRUE(c.videoFile);
    EXPECT_EQ(c.videoFile->frameCount, int(frames));
    std::string seen;
    for (uint32_t f = 0; f < std::min(frames, uint32_t(c.videoFile->frameCount)); ++f) {
      ASSERT_NE(c.videoFile->adapter->Seek(f, -1), 0);
      TFFA_QTFrameInfo request;
      request.buffer = buffer.get();
      ASSERT_EQ(c.videoFile->adapter->ReadVideoFrame(request), 1) << f;
      const int64_t position = positionOf(buffer.get() + request.dataOffset, tarnhw::kBenchTapeFrameBytes);
      seen += std::to_string(position) + " ";
      EXPECT_EQ(position, int64_t(ins[i] + f)) << "picture " << f << ": " << seen;
    }
  }

  // The print: blank tape past the recorded stretch, the two clips in a row.
  const uint32_t printIn = m_bench.deck.tapeEnd + rate * 12;
  ClipList playList;
  for (Clip& c : clips) playList.addClip(&c);
  playList.inPoint.fromFrames(printIn, mode);
  access.start(m_stack->VideoMode(), MEM_FMT_V210);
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
  EXPECT_EQ(edit.state(), VTRProcess::STATE_DONE) << errorLogText();
  tarnhw::VtrTape& tape = m_stack->Deck().Tape();
  std::string onTape;
  for (uint32_t k = 0; k < 2 * frames; ++k) {
    const std::vector<uint8_t>* f = tape.FrameAt(printIn + k);
    const int64_t position = f != nullptr ? positionOf(f->data(), f->size()) : -1;
    onTape += std::to_string(position) + " ";
    EXPECT_EQ(position, int64_t(ins[k / frames] + k % frames)) << "tape " << printIn + k << ": " << onTape;
  }
  EXPECT_EQ(tape.FrameAt(printIn - 1), nullptr) << "the frame before IN stays blank";
  EXPECT_EQ(tape.FrameAt(printIn + 2 * frames), nullptr) << "the frame at OUT stays blank";

  // The same print further on, its play-out due three seconds before the
  // deck passes IN (a print offset that far back, as a host held off past
  // the start point would find it): the play-out cannot start at its
  // field, so the print ends failed with the cause in the error log, and
  // the deck records nothing.
  const uint32_t lateIn = printIn + 2 * frames + rate * 12;
  playList.inPoint.fromFrames(lateIn, mode);
  Settings::instance().PrintOffset = -3 * int(rate);
  ErrorLog::instance().clear();
  access.startEngine(CardAp2DX::MODE_PLAYBACK);
  BatchPutClip late;
  ASSERT_TRUE(late.init(&print));
  late.start(true);
  access.stopEngine();
  Settings::instance().PrintOffset = 0;
  EXPECT_EQ(late.state(), VTRProcess::STATE_FAILED) << "a print that never started counted as done";
  std::list<std::string> errors;
  ErrorLog::instance().copyTo(errors);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Print to tape failed: the deck passed IN before the play-out could start."),
            errors.end())
      << "the print's failure names no cause" << errorLogText();
  for (uint32_t k = 0; k < 2 * frames; ++k)
    EXPECT_EQ(tape.FrameAt(lateIn + k), nullptr)
        << "tape " << lateIn + k << " recorded by a print that never started";
  for (Clip& c : clips) c.videoFile.reset();
  Status::instance().setActiveClip(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Families, BatchOnRealStack,
                         ::testing::Values(Family{"bridge", "bridge", TC_MODE_2997DF, nullptr},
                                           Family{"quill", "quill", TC_MODE_25, nullptr},
                                           Family{"quill_deck_on_COM5", "quill", TC_MODE_25, "COM5"}),
                         familyName);

}  // namespace
