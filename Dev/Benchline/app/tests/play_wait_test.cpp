// The wait before preview play starts, on the layer's virtual clock: Shift
// held (the title says "Buffering...") or a script command just issued holds
// the start in steps of 200 ms, two seconds at most.
#include <TFFileAdapters.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppServices.h"
#include "ArvennaApp.h"
#include "Clip.h"
#include "DeckProcess.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "tarn/clock.h"
#include "tarn/ui_test.h"
#include "testing/outside_tools.h"

namespace {

// The titles the application gives its main window, with the time each came.
class TitleBook : public AppServices {
 public:
  void setLevels(const unsigned int*, int) override {}
  void setSliderRange(INT64, INT64, INT64) override {}
  int promptInsertTape(const std::string&) override { return IDCANCEL; }
  void postRecorderUpdate() override {}
  std::string cardTypeDisplayName(int) override { return {}; }
  std::string hdCardDisplayName(int) override { return {}; }
  void setMainWindowTitle(const std::string& title) override {
    std::lock_guard<std::mutex> hold(m_lock);
    titles.push_back(title);
    if (cleared < 0 && !title.empty() && title.back() == ' ') cleared = tarn::clock::Now();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> t;
    t.swap(titles);
    cleared = -1;
    return t;
  }
  // When the title was first cleared since the last take(): the moment the
  // wait ended and play was let start, -1 if it has not been.
  int64_t clearedAt() {
    std::lock_guard<std::mutex> hold(m_lock);
    return cleared;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> titles;
  int64_t cleared = -1;
};

TEST(PlayWait, ShiftOrAFreshScriptCommandHoldsTheStartTwoSecondsAtMost) {
  if (!testing_support::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg makes the clip";
  InitExternalAdapters();
  const std::string root = engine_test::mapScratchDrive('D', "play_wait");
  ASSERT_EQ(testing_support::RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 "
                                     "-frames:v 10 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy " +
                                     testing_support::ShellQuoted(root + "/picture.mov"))
                .status,
            0);
  buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES | CAP_1556_MODES);
  Settings saved(Settings::instance());
  Settings::instance().VideoMode = 1;
  Settings::instance().FileFormat = 2;
  ErrorLog::instance().clear();

  CArvennaApp app;
  auto* clip = new Clip;
  ASSERT_TRUE(app.importMediaFile("D:\\picture.mov", clip));
  ClipList::ClipInfo* entry = app.binList.addClip(clip);
  app.feeder = new SCSIWinWorker;
  app.previewList.add(entry);
  ASSERT_TRUE(app.feeder->setPlayList(&app.previewList));
  TitleBook titles;
  setAppServices(&titles);

  struct Case {
    const char* what;
    bool shift;
    int letGoMs;  // Shift let go this long after play was pressed, -1 never
    bool issued;  // a script command was just issued
    int waitedMs;
    bool buffering;
  } cases[] = {
      {"Shift held throughout", true, -1, false, 2000, true},
      {"Shift let go after 700 ms: seen at the next look", true, 700, false, 800, true},
      {"a script command just issued", false, -1, true, 2000, false},
      {"neither", false, -1, false, 0, false},
  };
  tarn::clock::UseVirtual();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status::instance().previewState = 2;
    tarn::ui::SetKeyDown(VK_SHIFT, c.shift);
    app.commandIssued = c.issued;
    titles.take();
    // This thread keeps pace: the clock moves, a millisecond at a time,
    // only while it sleeps; Shift is let go at its moment on the clock.
    std::atomic<bool> done{false};
    std::optional<tarn::clock::KeepPace> pace;
    pace.emplace();
    const int64_t start = tarn::clock::Now();
    std::thread clock([&] {
      while (!done.load()) {
        if (tarn::clock::PacedWorkDue()) {
          std::this_thread::yield();
          continue;
        }
        if (c.letGoMs >= 0 && tarn::clock::Now() - start >= c.letGoMs * tarn::clock::kNsPerMs)
          tarn::ui::SetKeyDown(VK_SHIFT, false);
        tarn::clock::Advance(tarn::clock::kNsPerMs);
      }
    });
    app.OnPlay();
    // Judged up to the title's clearing: starting the preview after it
    // waits for threads that do not keep pace, and the clock runs on while
    // this thread stands in such a wait.
    const int64_t waited = titles.clearedAt() - start;
    pace.reset();
    done = true;
    clock.join();
    tarn::ui::SetKeyDown(VK_SHIFT, false);
    ASSERT_GE(titles.clearedAt(), 0) << "the title was never cleared";
    // The 200 ms waits counted; the clock may also pass a millisecond while
    // this thread stands in one of the application's short waits.
    EXPECT_GE(waited, c.waitedMs * tarn::clock::kNsPerMs);
    EXPECT_LT(waited, (c.waitedMs + 100) * tarn::clock::kNsPerMs);
    EXPECT_FALSE(app.commandIssued.load()) << "the flag is spent";
    EXPECT_EQ(Status::instance().previewState, 1) << "play started";
    const std::vector<std::string> shown = titles.take();
    bool buffering = false;
    for (const std::string& t : shown) buffering = buffering || t.find(" Buffering...") != std::string::npos;
    EXPECT_EQ(buffering, c.buffering);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().back(), ' ') << "the title's text cleared once play starts";
    if (app.previewProcess != nullptr) {
      app.previewProcess->stop(INFINITE);  // no card: it ended at once
      delete app.previewProcess;
      app.previewProcess = nullptr;
    }
  }
  tarn::clock::UseReal();
  setAppServices(nullptr);
  app.previewList.clear();
  delete app.feeder;
  app.feeder = nullptr;
  Settings::instance().assign(saved);
  ErrorLog::instance().clear();
}

}  // namespace
