// The windows under the engine's threads: the preview converter's "Frame"
// messages at the field rate and the level meter's readings while the
// user-interface thread pumps; a batch capture that announces its clips,
// asks for a tape from its own thread and sets the slider's range, all while
// the user-interface thread goes on. Clean under ThreadSanitizer.
#include <afxwin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "AudioView.h"
#include "Clip.h"
#include "ClipList.h"
#include "DeckProcess.h"
#include "DeckWnd.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "MainWnd.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"
#include "TrimWnd.h"
#include "UIGlobals.h"
#include "WindowServices.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

// Puts a recorder and a deck window on the host and registers the services through which calls
// such as uiSetLevels reach them from other threads.
class WindowThreadsTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    buildFormatTables({0, 1, 2, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
    app.m_pMainWnd = &host;
    // Settings is shared by the whole process, so a copy is kept here and TearDown puts it back.
    saved = std::make_unique<Settings>(Settings::instance());
    Settings::instance().TimeCodeMode = TC_MODE_30;
    Settings::instance().UIFlags = 0;
    Status::instance().operatingMode = 2;
    Status::instance().setReel("");
    // Answers OK to a dialog by default, so that none waits for a user; a test may install its own
    // responder.
    tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDOK; });
    recorder = std::make_unique<CRecorderWnd>();
    ASSERT_TRUE(
        recorder->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, &host, 1002));
    deck = std::make_unique<CDeckWnd>();
    ASSERT_TRUE(deck->Create(nullptr, "DeckWindow", WS_CHILD | WS_VISIBLE, DECK_WINDOW_RECT, &host, 1000));
    services = std::make_unique<WindowServices>(&host, recorder.get(), deck->meters());
    setAppServices(services.get());
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // Unregistered before the windows are destroyed, because the services were built with pointers
    // to them.
    setAppServices(nullptr);
    Status::instance().setActiveClip(nullptr);
    Status::instance().operatingMode = 0;
    Status::instance().setReel("");
    deck.reset();
    recorder.reset();
    Settings::instance().assign(*saved);
    // Cleared before the base class destroys the host, so the application does not keep a pointer
    // to a dead window.
    app.m_pMainWnd = nullptr;
    UiFixture::TearDown();
  }
  // Pumps and moves the virtual clock on in 1 ms steps until `done`.
  template <class Done>
  void pumpUntil(Done done) {
    // The condition runs once per turn and may have side effects: the batch test posts a frame
    // from it. The pump after the loop handles messages that arrived between the last pump and the
    // condition turning true.
    while (!done()) {
      tarn::ui::PumpUntilIdle();
      tarn::clock::Advance(1'000'000);
      std::this_thread::yield();
    }
    tarn::ui::PumpUntilIdle();
  }

  CWinApp app;
  std::unique_ptr<Settings> saved;
  std::unique_ptr<CRecorderWnd> recorder;
  std::unique_ptr<CDeckWnd> deck;
  std::unique_ptr<WindowServices> services;
};

TEST_F(WindowThreadsTest, FramesAt60HzAndLevelsArriveWhileTheWindowThreadPumps) {
  constexpr int kFrames = 180;  // three seconds of fields
  recorder->slider()->setRange(kFrames, 0, 1);
  const UINT frameMessage = UIGlobals::instance().frameMessage();
  const HWND target = recorder->GetSafeHwnd();
  // Starts at 2, before either thread exists, and each thread counts down as its last act. Zero
  // therefore means that every frame and level has been sent.
  std::atomic<int> running{2};
  std::thread converter([&] {
    for (int i = 0; i < kFrames; ++i) {
      ::PostMessageA(target, frameMessage, WPARAM(i), 0);
      ::Sleep(i % 3 == 2 ? 16 : 17);  // 50 ms every three fields
    }
    --running;
  });
  std::thread meter([&] {
    // 150 readings 20 ms apart last three seconds, like the frames. Values stay within 0 to 100,
    // and the last reading is 100 on all channels, so the final state is known whatever was shown
    // in between.
    for (int i = 0; i < 150; ++i) {
      unsigned int levels[8];
      for (int c = 0; c < 8; ++c) levels[c] = unsigned((i * 7 + c * 13) % 101);
      if (i == 149)
        for (int c = 0; c < 8; ++c) levels[c] = 100;
      uiSetLevels(levels, 8);
      ::Sleep(20);
    }
    --running;
  });
  pumpUntil([&] { return running.load() == 0; });
  converter.join();
  meter.join();
  EXPECT_EQ(recorder->shownPosition(), kFrames - 1);
  EXPECT_EQ(recorder->slider()->position(), kFrames - 1);
  // Frame 179 at 30 frames per second is 5 * 30 + 29, so 5 seconds and 29 frames.
  EXPECT_EQ(recorder->timeCodeDisplay()->text(), "00:00:05:29");
  for (int c = 0; c < CAudioView::CHANNELS; ++c) EXPECT_EQ(deck->meters()->shown(c), 100u) << c;
}

TEST_F(WindowThreadsTest, ABatchAsksForItsTapeFromItsThreadWhileTheWindowThreadGoesOn) {
  std::vector<std::unique_ptr<Clip>> clips;
  ClipList list;
  for (const char* reel : {"A001", "A001", "B002"}) {
    auto clip = std::make_unique<Clip>();
    clip->reel = reel;
    clip->videoMode = 0;
    clip->timeCodeMode = TC_MODE_25;
    clip->trackMask = 0x1;
    clip->inPoint.fromWord(0x01000000);
    clip->outPoint.fromWord(0x01000100 * (clips.size() + 1));
    ClipList::ClipInfo* entry = list.addClip(clip.get());
    // The clip is not yet in the vector, so the lengths come out as 25, 50 and 75. Moving the
    // pointer in afterwards leaves the clip's address, which the list was given, unchanged.
    entry->length = 25 * int(clips.size() + 1);
    clips.push_back(std::move(clip));
  }
  std::vector<std::string> prompts;
  std::set<DWORD> promptThreads;
  // Runs on the thread that opens the dialog, here the batch's. What it stores is read only after
  // the join, so it needs no lock.
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    char text[128] = {};
    ::GetDlgItemTextA(b.window, 1086, text, sizeof text);
    prompts.push_back(text);
    promptThreads.insert(b.thread_id);
    return b.round == 0 && prompts.size() == 2 ? IDCANCEL : IDOK;  // skips B002
  });

  Evoker batch;  // the batch process raising its events
  batch.addListener(recorder.get());
  std::atomic<bool> finished{false};
  std::vector<bool> ran;
  const DWORD uiThread = ::GetCurrentThreadId();
  DWORD batchThread = 0;
  std::thread worker([&] {
    batchThread = ::GetCurrentThreadId();
    std::set<std::string> refused;
    for (size_t i = 0; i < list.count(); ++i) {
      BatchGetClip::FocusClip focus(list.at(i));
      batch.notify(&focus);
      const bool run = batchTapeCheck(list.at(i)->clip, refused);
      ran.push_back(run);
      // Reached for the two A001 clips only, with 25 and then 50. The 75 checked at the end comes
      // from the skipped third clip, through the FocusClip event raised before its tape check.
      if (run) uiSetSliderRange(list.at(i)->length, 0, 1);
      ::Sleep(40);
    }
    finished = true;
  });
  // The window thread keeps drawing frames meanwhile.
  int frames = 0;
  pumpUntil([&] {
    // Frame numbers stay within 0 to 24, which fits even the shortest clip, while the counter
    // itself shows how often the window thread got its turn.
    recorder->PostMessage(UIGlobals::instance().frameMessage(), WPARAM(frames++ % 25), 0);
    return finished.load();
  });
  worker.join();
  // The worker has been joined, so its plain variables can be read here without a lock.
  EXPECT_EQ(ran, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(prompts, (std::vector<std::string>{"Please insert tape: A001", "Please insert tape: B002"}))
      << "the current reel is not asked for again";
  EXPECT_EQ(promptThreads, (std::set<DWORD>{batchThread})) << "the dialog runs on the batch's thread";
  EXPECT_NE(batchThread, uiThread);
  EXPECT_GT(frames, 100) << "the window thread went on while the dialogs were up";
  EXPECT_EQ(recorder->slider()->count(), 75) << "the last clip's range, from its 189";
  for (size_t i = 0; i < list.count(); ++i)
    EXPECT_EQ(list.at(i)->refCount(), 1) << "posted references given back";
}

}  // namespace
