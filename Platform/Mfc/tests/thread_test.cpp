// Queues across threads: posts from workers, cross-thread sends answered while
// the owner pumps or sits in a message box, message boxes on workers, and
// window calls from a worker while the owner waits for it.
#include <atomic>
#include <thread>

#include "tarn/debug_sink.h"
#include "ui_fixture.h"

using namespace ui_test;

namespace {

// Pumps with GetMessage until `done` is set (a worker posts WM_NULL to wake it).
void PumpUntil(std::atomic<bool>& done) {
  MSG m;
  // GetMessage blocks, so the flag alone can't end this loop. A worker must set `done` first and
  // post second; the other way round, the wake-up could be used up while the flag still reads
  // false.
  while (!done.load()) {
    if (!GetMessageA(&m, nullptr, 0, 0)) break;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

}  // namespace

TEST_F(UiTest, PostsFromTwoWorkersAllArriveInEachWorkersOrder) {
  HWND top = Top("top", 0, 0, 50, 50);
  tarn::ui::PumpUntilIdle();
  constexpr int kEach = 2000;
  std::vector<WPARAM> got;
  // The handler runs on this thread, from DispatchMessage, so `got` needs no lock.
  Rec().handlers[WM_USER + 1] = [&](HWND, WPARAM w, LPARAM) -> LRESULT {
    got.push_back(w);
    return 0;
  };
  auto worker = [&](WPARAM tag) {
    // Packs the worker's tag above bit 20 and the counter below it. Message 5 of worker 2 is
    // 0x200005; 2000 messages stay far below the 2^20 limit.
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageA(top, WM_USER + 1, tag | WPARAM(i), 0));
  };
  std::thread a(worker, WPARAM(1) << 20), b(worker, WPARAM(2) << 20);
  MSG m;
  while (got.size() < 2 * kEach && GetMessageA(&m, nullptr, 0, 0)) DispatchMessageA(&m);
  a.join();
  b.join();
  ASSERT_EQ(got.size(), size_t(2 * kEach));
  // Indexed by tag, so slot 0 stays unused. The workers may interleave freely, but the numbers of
  // one worker must rise without a gap.
  int next[3] = {0, 0, 0};
  for (WPARAM w : got) {
    int tag = int(w >> 20), i = int(w & 0xFFFFF);
    ASSERT_EQ(i, next[tag]) << "worker " << tag;
    ++next[tag];
  }
}

TEST_F(UiTest, CrossThreadSendCompletesWhileTheOwnerPumps) {
  HWND top = Top("top", 0, 0, 50, 50);
  tarn::ui::PumpUntilIdle();
  DWORD owner = GetCurrentThreadId();
  DWORD ran_on = 0;
  Rec().handlers[WM_USER + 2] = [&](HWND, WPARAM w, LPARAM) -> LRESULT {
    ran_on = GetCurrentThreadId();
    return LRESULT(w * 2);
  };
  std::atomic<bool> done{false};
  LRESULT result = 0;
  std::thread t([&] {
    // Blocks the worker until the owner's handler has returned; 21 comes back doubled as 42.
    // `result` is written before the flag is set and read after the join.
    result = SendMessageA(top, WM_USER + 2, 21, 0);
    done = true;
    PostMessageA(top, WM_NULL, 0, 0);
  });
  PumpUntil(done);
  t.join();
  EXPECT_EQ(result, 42);
  // A sent message has to run on the thread that owns the window, not on the sender's.
  EXPECT_EQ(ran_on, owner);
}

TEST_F(UiTest, CrossThreadSendCompletesWhileTheOwnerSitsInAMessageBox) {
  HWND top = Top("top", 0, 0, 50, 50);
  tarn::ui::PumpUntilIdle();
  Rec().handlers[WM_USER + 3] = [&](HWND, WPARAM w, LPARAM) -> LRESULT { return LRESULT(w + 1); };
  tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return 0; });  // left open
  LRESULT result = 0;
  bool owner_enabled_during_box = true;
  std::thread t([&] {
    std::shared_ptr<tarn::ui::ModalBox> box;
    // Waits until the box is really open; a send made earlier might be answered before the box's
    // own loop is running.
    while (!box) {
      auto open = tarn::ui::OpenModalBoxes();
      if (!open.empty()) box = open.front();
      std::this_thread::yield();
    }
    result = SendMessageA(top, WM_USER + 3, 9, 0);  // answered by the box's loop
    // Must be sampled before the box is answered, because closing it enables the owner again.
    owner_enabled_during_box = IsWindowEnabled(top);
    tarn::ui::AnswerModal(box, IDYES);
  });
  // Blocks here until the worker answers the box. Only the box's own loop can serve the worker's
  // send meanwhile, and it returns 9 + 1 = 10.
  int answer = MessageBoxA(top, "Continue?", "Question", MB_YESNO);
  t.join();
  EXPECT_EQ(answer, IDYES);
  EXPECT_EQ(result, 10);
  EXPECT_FALSE(owner_enabled_during_box);
  EXPECT_TRUE(IsWindowEnabled(top));
}

TEST_F(UiTest, MessageBoxOnAWorkerWhileTheInterfaceThreadPumps) {
  HWND top = Top("top", 0, 0, 50, 50);
  tarn::ui::PumpUntilIdle();
  std::string seen_text;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    seen_text = b.text;
    return IDOK;
  });
  std::atomic<bool> done{false};
  int answer = 0;
  std::thread t([&] {
    // The box belongs to the worker although its owner window lives on the interface thread, which
    // keeps pumping below. The flag and wake-up follow once the box has been answered.
    answer = MessageBoxA(top, "Please insert tape: A001", "Tape", MB_OK);
    done = true;
    PostMessageA(top, WM_NULL, 0, 0);
  });
  PumpUntil(done);
  t.join();
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(seen_text, "Please insert tape: A001");
  EXPECT_TRUE(IsWindowEnabled(top));
}

// Its caption and text reach the debug output, so that a run nobody watches
// still says what it was asked.
TEST_F(UiTest, UnexpectedMessageBoxIsCountedAnsweredWithItsDefaultAndLogged) {
  struct Case {
    UINT type;
    int answer;
  } cases[] = {{MB_YESNO, IDNO}, {MB_OK | MB_ICONEXCLAMATION, IDOK}, {MB_OKCANCEL, IDCANCEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new capture for each case keeps the text of earlier boxes out of the search below.
    tarn::debug::Capture debug;
    EXPECT_EQ(MessageBoxA(nullptr, "Cannot open project file\nD:\\p.xml", "Arvenna", c.type), c.answer);
    EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 1);
    // Starts the next case from zero, so that the expected count is 1 each time.
    tarn::ui::ResetUnexpectedModalCount();
    EXPECT_NE(debug.Text().find("message box \"Arvenna\" answered " + std::to_string(c.answer) +
                                " by default: Cannot open project file\nD:\\p.xml\n"),
              std::string::npos)
        << debug.Text();
  }
  // A box a responder takes is the test's, not the log's.
  tarn::debug::Capture debug;
  tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDYES; });
  EXPECT_EQ(MessageBoxA(nullptr, "expected", "x", MB_YESNO), IDYES);
  EXPECT_EQ(debug.Text().find("message box"), std::string::npos) << debug.Text();
}

TEST_F(UiTest, WaitingForAWorkerThatRetitlesTheMainWindowDoesNotDeadlock) {
  HWND top = Top("top", 0, 0, 50, 50);
  HWND child = Child(top, "child", 5, 0, 0, 10, 10);
  tarn::ui::PumpUntilIdle();
  // The interface thread waits without limit and does not pump: the worker's
  // title, enable, show and invalidate calls must not wait for it.
  std::thread t([&] {
    SetWindowTextA(top, "Capturing clip 3 of 7");
    EnableWindow(child, FALSE);
    ShowWindow(child, SW_HIDE);
    InvalidateRect(top, nullptr, TRUE);
    EnableWindow(child, TRUE);
    ShowWindow(child, SW_SHOW);
  });
  // Nothing is pumped before this join, so a call in the worker that waited for an answer from
  // this thread would hang the test.
  t.join();
  char buf[64];
  GetWindowTextA(top, buf, sizeof buf);
  EXPECT_STREQ(buf, "Capturing clip 3 of 7");
  // The worker hid and disabled the child, then undid both, so its last calls must be the ones
  // that count.
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_TRUE(IsWindowEnabled(child));
  RECT r;
  EXPECT_TRUE(GetUpdateRect(top, &r, FALSE));  // repainted later, by the owner
  tarn::ui::PumpUntilIdle();
  EXPECT_FALSE(GetUpdateRect(top, &r, FALSE));
}

TEST_F(UiTest, GetMessageWakesForATimerWhenTheClockIsAdvanced) {
  HWND top = Top("top", 0, 0, 50, 50);
  tarn::ui::PumpUntilIdle();
  // The timer follows the virtual clock, so 40 ms pass when the worker advances it and not by
  // waiting.
  SetTimer(top, 1, 40, nullptr);
  std::atomic<bool> fired{false};
  Rec().handlers[WM_TIMER] = [&](HWND, WPARAM, LPARAM) -> LRESULT {
    fired = true;
    return 0;
  };
  std::thread t([] {
    // Moves the virtual clock while the owner blocks in GetMessage.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Advances by exactly the timer's period, so the timer must fire when it becomes due, not just
    // after.
    tarn::clock::Advance(40 * tarn::clock::kNsPerMs);
  });
  MSG m;
  while (!fired && GetMessageA(&m, nullptr, 0, 0)) DispatchMessageA(&m);
  t.join();
  EXPECT_TRUE(fired);
  KillTimer(top, 1);
}

TEST_F(UiTest, AWorkerChangingTheWindowWhileTheOwnerPaintsStaysConsistent) {
  HWND top = Top("top", 0, 0, 200, 100, WS_POPUP | WS_VISIBLE | WS_CAPTION);
  HWND child = Child(top, "child", 5, 0, 0, 100, 50);
  // BeginPaint and EndPaint validate the window. Without them WM_PAINT would be generated again
  // and again, and the loop below would not find the queue empty.
  Rec().handlers[WM_PAINT] = [](HWND h, WPARAM, LPARAM) -> LRESULT {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r{0, 0, 100, 30};
    DrawTextA(dc, "Capturing", -1, &r, DT_SINGLELINE | DT_CENTER);
    EndPaint(h, &ps);
    return 0;
  };
  tarn::ui::PumpUntilIdle();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    char title[32];
    for (int i = 0; i < 300; ++i) {
      snprintf(title, sizeof title, "Capturing clip %d", i);
      SetWindowTextA(top, title);
      // The remainders by 2 and by 3 drift apart, so rounds 0 to 3 already cover the four mixes of
      // enabled and shown.
      EnableWindow(child, i % 2);
      ShowWindow(child, i % 3 ? SW_SHOW : SW_HIDE);
      InvalidateRect(top, nullptr, TRUE);
      PostMessageA(top, WM_USER + 7, WPARAM(i), 0);
    }
    // Sets a known final state, whatever the last round left, for the checks after the join.
    ShowWindow(child, SW_SHOW);
    EnableWindow(child, TRUE);
    done = true;
    PostMessageA(top, WM_NULL, 0, 0);
  });
  // The owner keeps pumping and painting with the stock font meanwhile.
  MSG m;
  // Goes on until the worker is done and the queue is empty. While the flag is unset the closing
  // WM_NULL is still to come, so GetMessage can't block for good; once it is set, the peek
  // confirms that a message is waiting.
  while (!done.load() || PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE)) {
    if (!GetMessageA(&m, nullptr, 0, 0)) break;
    DispatchMessageA(&m);
    // Draws outside WM_PAINT as well, so text output on this thread overlaps the worker's window
    // calls.
    HDC dc = GetDC(top);
    TextOutA(dc, 0, 0, "x", 1);
    ReleaseDC(top, dc);
    if (done.load() && !PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE)) break;
  }
  worker.join();
  tarn::ui::PumpUntilIdle();
  char buf[32];
  GetWindowTextA(top, buf, sizeof buf);
  // The loop's last round is i = 299, and its title must not be lost or overtaken by an earlier
  // one.
  EXPECT_STREQ(buf, "Capturing clip 299");
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_TRUE(IsWindowEnabled(child));
}
