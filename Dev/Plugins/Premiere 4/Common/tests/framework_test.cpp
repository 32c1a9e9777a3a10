// The module log, the object registry and the pixel-format mapping.
#include <gtest/gtest.h>
#include <tarn/paths.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "DebugLog.h"
#include "FrameFormats.h"
#include "GlobalUtils.h"
#include "testing/scratch.h"

namespace {

// Checks the log by the text it leaves on disk, and the registry by the ids it hands out and a
// count of destroyed objects. A log test creates a DebugLog, installs it with setModuleDebugLog so
// that logPrint reaches it, and closes it before readFile compares the text. The installed log and
// the registry are shared by the whole process, so the fixture's TearDown removes the log, and
// each test that calls GlobalUtils::init ends with shutdown.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drive C: is the test's scratch folder, as the plug-ins' "c:\..." log names need.
class PremiereLogTest : public ::testing::Test {
 protected:
  void SetUp() override { tarn::paths::SetDriveRoot('C', testing_support::ScratchRoot()); }
  void TearDown() override {
    if (DebugLog* log = moduleDebugLog()) {
      // Uninstalled before the delete, so that the module's pointer never refers to a destroyed
      // log. This also covers a test that stopped early at a failed ASSERT.
      setModuleDebugLog(nullptr);
      delete log;
    }
    tarn::paths::SetDriveRoot('C', "");
  }
  std::string posix(const char* name) { return testing_support::ScratchRoot() + "/" + name; }
};

TEST_F(PremiereLogTest, EntriesGoThroughTheModulesLogWhileThereIsOne) {
  // With no log installed the entry is dropped, which is why "before 1" is missing from the
  // expected text.
  EXPECT_FALSE(logPrint("before %d\n", 1));
  DebugLog* log = DebugLog::create("c:\\TFCS4PlaybackLog.txt", 7, false);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->storedWord(), 7u);
  setModuleDebugLog(log);
  // The value needs more than 32 bits, so a %I64d read as a plain int would show in the file.
  EXPECT_TRUE(logPrint("frame %I64d of %ld\n", 123456789012LL, 42L));
  EXPECT_TRUE(logPrintW(u"card %s\n", u"two"));
  // An unknown pixel format is logged and mapped to the invalid format.
  EXPECT_EQ(memFormatFromFourCC(fourCC('y', 'u', 'v', '2')), kInvalidMemFormat);
  // Closing leaves the object installed and alive; print then reports false, and TearDown deletes
  // it.
  log->close();
  EXPECT_FALSE(log->print("after close\n"));
  EXPECT_EQ(readFile(posix("TFCS4PlaybackLog.txt")),
            "frame 123456789012 of 42\ncard two\nINVALID MEM FORMAT \n");
}

TEST_F(PremiereLogTest, TimeStampsAndWritersOneAtATime) {
  DebugLog* log = DebugLog::create("c:\\TFCS4RecordLog.txt", 0, true);
  ASSERT_NE(log, nullptr);
  setModuleDebugLog(log);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logPrint("writer %d entry %d\n", t, i);
    });
  // All writers must be done before the close, or their late entries would be refused and the
  // count would fall short.
  for (auto& w : writers) w.join();
  log->close();
  std::istringstream lines(readFile(posix("TFCS4RecordLog.txt")));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    long long ms = -1;
    int t = -1, i = -1;
    // An entry broken up by another thread would fail this pattern or upset the total of 4 x 200 =
    // 800.
    ASSERT_EQ(sscanf(line.c_str(), "tm:%lld writer %d entry %d", &ms, &t, &i), 3) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST_F(PremiereLogTest, ALogThatCannotOpenIsNone) {
  // The folder does not exist, so the file cannot be created; TearDown resets the drive.
  tarn::paths::SetDriveRoot('C', testing_support::ScratchRoot() + "/missing-folder");
  EXPECT_EQ(DebugLog::create("c:\\TFCS4ImportLog.txt", 0, false), nullptr);
  EXPECT_EQ(DebugLog::create(nullptr, 0, false), nullptr);
}

TEST(PremiereFourCC, PixelFormatsOfHostFrames) {
  // '012v' is 'v210' spelled backwards: it must not match, which pins the byte order of the codes.
  const std::pair<uint32_t, int> cases[] = {
      {fourCC('v', '2', '1', '0'), 3},
      {fourCC('v', '2', '1', '1'), 3},
      {fourCC('b', 'g', 'r', 'a'), 6},
      {fourCC('v', 'u', 'y', 'a'), 6},
      {fourCC('a', 'r', 'g', 'b'), 0},
      {fourCC('0', '1', '2', 'v'), 32},
      {0, 32},
  };
  for (const auto& [code, format] : cases) EXPECT_EQ(memFormatFromFourCC(code), format) << std::hex << code;
  // The code is the word whose bytes in memory spell the characters.
  const char text[4] = {'v', '2', '1', '0'};
  uint32_t word;
  memcpy(&word, text, 4);
  EXPECT_EQ(memFormatFromFourCC(word), 3);
}

// Counts destructions through a pointer to the test's local variable, so the registry has to be
// shut down before that variable goes out of scope.
struct Tracked : GlobalUtils::GlobalObject {
  explicit Tracked(int* destroyed) : destroyed(destroyed) {}
  ~Tracked() override { ++*destroyed; }
  int* destroyed;
};

TEST(PremiereGlobalUtils, IdsFindObjectsAndShutdownDestroysThem) {
  int destroyed = 0;
  EXPECT_EQ(GlobalUtils::registerObject(new Tracked(&destroyed)), 0u);  // no registry: refused, not leaked
  EXPECT_EQ(destroyed, 1);
  GlobalUtils::init();
  auto* a = new Tracked(&destroyed);
  auto* b = new Tracked(&destroyed);
  const uint32_t idA = GlobalUtils::registerObject(a);
  const uint32_t idB = GlobalUtils::registerObject(b);
  EXPECT_EQ(idA, 1u);
  EXPECT_EQ(idB, 2u);
  EXPECT_EQ(a->id(), idA);
  EXPECT_EQ(GlobalUtils::findObject(idA), a);
  EXPECT_EQ(GlobalUtils::findObject(idA), a);  // the last hit
  EXPECT_EQ(GlobalUtils::findObject(idB), b);
  EXPECT_EQ(GlobalUtils::findObject(99), nullptr);
  EXPECT_EQ(GlobalUtils::findObject(idA), a);  // after a miss
  GlobalUtils::shutdown();
  // The refused object and the two registered ones.
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(GlobalUtils::findObject(idA), nullptr);
}

TEST(PremiereGlobalUtils, IdsAroundTheWrapSkipZeroAndIdsInUse) {
  // The argument is the last id given out, so next() starts one above it.
  IdGenerator ids(0xFFFFFFFEu);
  EXPECT_EQ(ids.next(), 0xFFFFFFFFu);
  EXPECT_EQ(ids.next(), 1u);  // 0 is never an id
  EXPECT_EQ(ids.next(), 2u);

  int destroyed = 0;
  GlobalUtils::init();
  // Numbering starts at 1 after init, whatever an earlier registry had given out.
  const uint32_t first = GlobalUtils::registerObject(new Tracked(&destroyed));
  const uint32_t second = GlobalUtils::registerObject(new Tracked(&destroyed));
  // Puts the counter one short of the largest id: the next object gets 0xFFFFFFFF, and the one
  // after it has to pass over 0, 1 and 2.
  GlobalUtils::setLastIdForTest(0xFFFFFFFEu);
  EXPECT_EQ(GlobalUtils::registerObject(new Tracked(&destroyed)), 0xFFFFFFFFu);
  // Ids 1 and 2 are still held: the next free id after the wrap is 3.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(GlobalUtils::registerObject(new Tracked(&destroyed)), 3u);
  GlobalUtils::shutdown();
  EXPECT_EQ(destroyed, 4);
}

}  // namespace
