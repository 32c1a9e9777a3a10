// Reading ahead: which frames come from the cache, which are read on the
// host's thread, what the cache gives up first, frames the file cannot give,
// frames too large for the buffers, and the importer called from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <FrameFormats.h>

#include "Import.h"
#include "ImportPrefetcher.h"
#include "import_support.h"

namespace {

constexpr int kWidth = 720, kHeight = 576;

// A V210 source in memory that counts its reads per frame and the thread
// that made them, can hold the read of one frame until released, and fails
// the frames it is told to.
class CountingAdapter : public CTarnFormatAdapter {
 public:
  explicit CountingAdapter(int frames) : m_frames(frames) {
    m_read = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_gate = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~CountingAdapter() override {
    CloseHandle(m_read);
    CloseHandle(m_gate);
  }
  int Seek(INT64 frame, INT64) override {
    if (frame < 0 || frame >= m_frames) return 0;
    m_position = int(frame);
    return 1;
  }
  int ReadVideoFrame(Info& info) override {
    auto& request = static_cast<TFFA_VideoFrameInfo&>(info);
    const int frame = m_position++;
    if (frame == m_holdFrame) WaitForSingleObject(m_gate, INFINITE);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_reads[frame];
      m_threads[frame] = std::this_thread::get_id();
    }
    const bool ok = m_failing.count(frame) == 0;
    if (ok) {
      request.dataOffset = 0;
      memset(request.buffer, frame + 1, frameBytes(3, kWidth, kHeight));
    }
    SetEvent(m_read);
    return ok ? 1 : 0;
  }
  int reads(int frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads[frame];
  }
  std::thread::id reader(int frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads[frame];
  }
  // Waits until frame `frame` has been read `count` times.
  bool waitForReads(int frame, int count) {
    for (int i = 0; i < 500; ++i) {
      if (reads(frame) >= count) return true;
      WaitForSingleObject(m_read, 20);
    }
    return reads(frame) >= count;
  }
  void hold(int frame) {
    m_holdFrame = frame;
    ResetEvent(m_gate);
  }
  void release() { SetEvent(m_gate); }
  std::set<int> m_failing;

 private:
  int m_frames;
  int m_position = 0;
  std::atomic<int> m_holdFrame{-1};
  HANDLE m_read, m_gate;
  std::mutex m_mutex;
  std::map<int, int> m_reads;
  std::map<int, std::thread::id> m_threads;
};

TFFA_FileInfo V210Info(int width = kWidth, int height = kHeight, int memoryFormat = 3) {
  TFFA_FileInfo info;
  info.hasVideo = 1;
  info.frame_width = width;
  info.frame_height = height;
  info.memory_format = memoryFormat;
  return info;
}

// A prefetcher whose worker waits at a gate before each cycle, so that a
// scheduled frame stays unread as long as a test needs.
class GatedPrefetcher : public ImportPrefetcher {
 public:
  GatedPrefetcher() : m_gate(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~GatedPrefetcher() override {
    SetEvent(m_gate);
    stop(true);
    CloseHandle(m_gate);
  }
  void workCycle() override {
    if (WaitForSingleObject(m_gate, 5) != WAIT_OBJECT_0) return;
    ImportPrefetcher::workCycle();
  }
  void open() { SetEvent(m_gate); }

 private:
  HANDLE m_gate;
};

std::vector<uint8_t> Destination() { return std::vector<uint8_t>(frameBytes(3, kWidth, kHeight), 0xEE); }
bool Holds(const std::vector<uint8_t>& d, int frame) {
  return std::all_of(d.begin(), d.end(), [&](uint8_t b) { return b == uint8_t(frame + 1); });
}

TEST(ImportPrefetch, ConsecutiveFramesComeFromTheCache) {
  CountingAdapter adapter(10);
  TFFA_FileInfo info = V210Info();
  ImportPrefetcher prefetcher;
  prefetcher.setSource(&adapter, &info, 0);
  auto dest = Destination();
  const int n = 4;
  ASSERT_TRUE(prefetcher.getFrame(n, kTargetV210, dest.data()));
  EXPECT_TRUE(Holds(dest, n));
  EXPECT_EQ(adapter.reader(n), std::this_thread::get_id());
  for (int k = n + 1; k <= n + 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(adapter.waitForReads(k, 1));  // read ahead by the worker
    ASSERT_TRUE(prefetcher.getFrame(k, kTargetV210, dest.data()));
    EXPECT_TRUE(Holds(dest, k));
    EXPECT_EQ(adapter.reads(k), 1);
    EXPECT_NE(adapter.reader(k), std::this_thread::get_id());
  }
  // The same frame again: still from the cache.
  ASSERT_TRUE(prefetcher.getFrame(n + 2, kTargetV210, dest.data()));
  EXPECT_EQ(adapter.reads(n + 2), 1);
  prefetcher.reset();
}

TEST(ImportPrefetch, AScheduledFrameAskedForFirstIsReadOnceOnTheHostsThread) {
  CountingAdapter adapter(10);
  TFFA_FileInfo info = V210Info();
  GatedPrefetcher prefetcher;
  prefetcher.setSource(&adapter, &info, 0);
  auto dest = Destination();
  ASSERT_TRUE(prefetcher.getFrame(0, kTargetV210, dest.data()));
  EXPECT_EQ(prefetcher.scheduledCount(), 1);  // frame 1, held unread by the gate
  ASSERT_TRUE(prefetcher.getFrame(1, kTargetV210, dest.data()));
  EXPECT_TRUE(Holds(dest, 1));
  EXPECT_EQ(adapter.reads(1), 1);
  EXPECT_EQ(adapter.reader(1), std::this_thread::get_id());
  EXPECT_EQ(prefetcher.scheduledCount(), 1);  // now frame 2
  prefetcher.open();
  ASSERT_TRUE(adapter.waitForReads(2, 1));
  ASSERT_TRUE(prefetcher.getFrame(2, kTargetV210, dest.data()));
  EXPECT_EQ(adapter.reads(1), 1);
  EXPECT_EQ(adapter.reads(2), 1);
  prefetcher.reset();
}

// A frame being read by the worker when the host asks for it is waited for,
// not read a second time.
TEST(ImportPrefetch, AFrameInTheWorkersHandsIsWaitedFor) {
  CountingAdapter adapter(10);
  TFFA_FileInfo info = V210Info();
  ImportPrefetcher prefetcher;
  prefetcher.setSource(&adapter, &info, 0);
  auto dest = Destination();
  adapter.hold(1);
  ASSERT_TRUE(prefetcher.getFrame(0, kTargetV210, dest.data()));
  std::thread release([&] {
    Sleep(50);
    adapter.release();
  });
  ASSERT_TRUE(prefetcher.getFrame(1, kTargetV210, dest.data()));
  release.join();
  EXPECT_TRUE(Holds(dest, 1));
  EXPECT_EQ(adapter.reads(1), 1);
  prefetcher.reset();
}

TEST(ImportPrefetch, TheOldestInsertedFrameIsEvictedFirst) {
  ImportCache cache;
  cache.preallocate();
  ASSERT_EQ(cache.framesMade(), 5);
  GlobalCache::FrameInfo::Owner owner;
  std::vector<GlobalCache::FrameInfo*> frames;
  for (int n = 0; n < 5; ++n) {
    GlobalCache::FrameInfo* f = cache.acquire(&owner);
    ASSERT_NE(f, nullptr);
    f->frameNumber = n;
    cache.insert(f);
    f->frameLock.unlock();
    frames.push_back(f);
  }
  // No free frame: the next acquire takes frame 0, the first inserted.
  GlobalCache::FrameInfo* next = cache.acquire(&owner);
  ASSERT_EQ(next, frames[0]);
  EXPECT_FALSE(cache.contains({&owner, 0}));
  for (int n = 1; n < 5; ++n) EXPECT_TRUE(cache.contains({&owner, n}));
  next->frameNumber = 5;
  cache.insert(next);
  next->frameLock.unlock();
  EXPECT_EQ(cache.acquire(&owner), frames[1]);
  frames[1]->frameNumber = 6;
  cache.insert(frames[1]);
  frames[1]->frameLock.unlock();
  // A frame found is handed out locked; another owner's keys are apart.
  GlobalCache::FrameInfo::Owner other;
  EXPECT_EQ(cache.find({&other, 6}), nullptr);
  GlobalCache::FrameInfo* found = cache.find({&owner, 6});
  ASSERT_EQ(found, frames[1]);
  found->frameLock.unlock();
  cache.releaseOwner(&owner);
  EXPECT_EQ(cache.framesMade(), 0);
}

TEST(ImportPrefetch, FramesTheFileCannotGiveAreNotDelivered) {
  CountingAdapter adapter(6);
  adapter.m_failing = {2};
  TFFA_FileInfo info = V210Info();
  ImportPrefetcher prefetcher;
  prefetcher.setSource(&adapter, &info, 0);
  auto dest = Destination();
  ASSERT_TRUE(prefetcher.getFrame(1, kTargetV210, dest.data()));
  ASSERT_TRUE(adapter.waitForReads(2, 1));  // the worker's read of 2 fails
  std::fill(dest.begin(), dest.end(), 0xEE);
  EXPECT_FALSE(prefetcher.getFrame(2, kTargetV210, dest.data()));  // read again here: fails again
  EXPECT_EQ(adapter.reads(2), 2);
  EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xEE; }));
  // Past the end the seek fails; the frame after the last is scheduled like any other.
  EXPECT_FALSE(prefetcher.getFrame(6, kTargetV210, dest.data()));
  ASSERT_TRUE(prefetcher.getFrame(5, kTargetV210, dest.data()));
  EXPECT_TRUE(Holds(dest, 5));
  prefetcher.reset();
}

// Frames larger than the buffers are never read into them.
TEST(ImportPrefetch, FramesLargerThanTheBuffersAreRefused) {
  CountingAdapter adapter(3);
  TFFA_FileInfo info = V210Info(4096, 2160, 5);
  ImportPrefetcher prefetcher;
  prefetcher.setSource(&adapter, &info, 0);
  std::vector<uint8_t> dest(size_t(4096) * 2160 * 4);
  EXPECT_FALSE(prefetcher.getFrame(0, kTargetBGRA, dest.data()));
  EXPECT_EQ(adapter.reads(0), 0);
  prefetcher.reset();
  EXPECT_FALSE(isAcceptedFileInfo(info));
}

// The importer called from two host threads: frame requests on one, quiets
// (which reset the prefetcher) and second information requests on the other.
TEST(ImportPrefetch, TwoHostThreadsForThousandsOfRounds) {
  const std::string folder = import_test::Folder("threads");
  import_test::ClipSpec spec;
  spec.path = folder + "/clip.mov";
  spec.videoMode = 0;
  spec.frames = 8;
  spec.audio = false;
  ASSERT_TRUE(import_test::WriteClip(spec));
  prhost::Host host;
  const std::u16string wide = import_test::Wide(spec.path);
  PrImportFileRecord access{};
  access.path = import_test::W(wide);
  auto* import = new Import();
  PrImportFileInfo info{};
  ASSERT_EQ(import->getInfo(&access, &info, host.BasicSuite()), imNoErr);
  const PrTicks frameTicks = prhost::kTicksPerSecond / 25;
#if defined(__SANITIZE_THREAD__)
  // The race checker slows each round's conversion some fifty times; a few
  // hundred rounds still interleave every request with the quiets below.
  constexpr int kRounds = 300;
#else
  constexpr int kRounds = 2000;
#endif
  std::atomic<int> delivered{0}, refused{0};
  std::thread frames([&] {
    for (int i = 0; i < kRounds; ++i) {
      PrImportPixelFormatEntry formats[] = {{0, 0, PrPixelFormat("bgra")}};
      PrImportSourceVideo request{};
      request.time = frameTicks * (i % 11);
      request.formats = formats;
      request.formatCount = 1;
      if (import->getSourceVideo(&request) == imNoErr)
        ++delivered;
      else
        ++refused;
    }
  });
  // Each quiet gives up the buffers and the next request makes them anew:
  // fewer of these, spread over the frame requests.
  for (int i = 0; i < 60 && delivered + refused < kRounds; ++i) {
    Sleep(5);
    if (i % 2) {
      PrImportFileInfo again{};
      EXPECT_EQ(import->getInfo(&access, &again, host.BasicSuite()), imNoErr);
    } else {
      import->quiet(nullptr);
    }
  }
  frames.join();
  EXPECT_EQ(delivered + refused, kRounds);
  EXPECT_EQ(refused, 0);
  import->close(nullptr);
  delete import;
  EXPECT_TRUE(host.Problems().empty()) << ::testing::PrintToString(host.Problems());
}

}  // namespace
