// The engine's interface on a virtual card: null handles, configuration,
// start and stop with the drain, the free-record rules, the status word and
// the output device's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "playback_test_support.h"
#include "tarn/clock.h"

using namespace playback_test;

namespace {

// Every export on a null handle: -1, false or nothing.
TEST(NullHandle, EveryExportAnswersWithoutTouchingAnything) {
  av_play_buffer record{};
  av_play_buffer* out = &record;
  PlaybackInfo info{};
  std::memset(&info, 0x5A, sizeof info);
  int mode = 77, pixels = 77, lines = 77;
  ReaderClip clip{};
  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"Config", [] { return TarnPlaybackConfig(nullptr, 1, 0, 0, 3, 1); }, -1},
      {"Start", [] { return TarnPlaybackStart(nullptr, 0); }, -1},
      {"Stop", [] { return TarnPlaybackStop(nullptr); }, -1},
      {"GetAVFrame", [&] { return TarnPlaybackGetAVFrame(nullptr, &record); }, -1},
      {"GetFreeAVBuffer", [&] { return int(TarnPlaybackGetFreeAVBuffer(nullptr, &out)); }, 0},
      {"PutPlayAVBuffer", [&] { return int(TarnPlaybackPutPlayAVBuffer(nullptr, &record)); }, 0},
      {"RetuenFreeAVBuffer", [&] { return int(TarnPlaybackRetuenFreeAVBuffer(nullptr, &record)); }, 0},
      {"ReaderStart", [] { return int(TarnPlaybackReaderStart(nullptr)); }, 0},
      {"GetVideoInfo",
       [&] {
         TarnPlaybackGetVideoInfo(nullptr, &mode, &pixels, &lines);
         return 0;
       },
       0},
      {"GetVideoPlaybackInfo",
       [&] {
         TarnPlaybackGetVideoPlaybackInfo(nullptr, &info);
         return 0;
       },
       0},
      {"WaitAFrame",
       [] {
         TarnPlaybackWaitAFrame(nullptr, 1);
         return 0;
       },
       0},
      {"ReaderAdd",
       [&] {
         TarnPlaybackReaderAdd(nullptr, &clip);
         return 0;
       },
       0},
      {"ReaderClear",
       [] {
         TarnPlaybackReaderClear(nullptr);
         return 0;
       },
       0},
      {"ReaderStop",
       [] {
         TarnPlaybackReaderStop(nullptr);
         return 0;
       },
       0},
      {"ReaderPause",
       [] {
         TarnPlaybackReaderPause(nullptr);
         return 0;
       },
       0},
      {"ReaderResume",
       [] {
         TarnPlaybackReaderResume(nullptr);
         return 0;
       },
       0},
      {"SetStartFrame",
       [] {
         TarnPlaybackSetStartFrame(nullptr, 1, 0, 1);
         return 0;
       },
       0},
      {"ReaderReadAFrame",
       [] {
         TarnPlaybackReaderReadAFrame(nullptr, 0, 0);
         return 0;
       },
       0},
      {"Destroy",
       [] {
         TarnPlaybackDestroy(nullptr);
         return 0;
       },
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(out, nullptr) << "GetFreeAVBuffer clears the caller's pointer";
  EXPECT_EQ(mode, 77);
  EXPECT_EQ(DWORD{info.status}, 0x5A5A5A5Au);
}

// No card: configuration and every card-facing export refuse.
TEST(NoCard, ConfigRefusesAndWaitSleeps) {
  tarn::VirtualCardBench bench;  // no card fitted
  auto factory = bench.Install();
  TarnPlaybackHandle handle = TarnPlaybackCreate();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(TarnPlaybackConfig(handle, 1, 0, kMode, kMemoryFormat, kUpdateFormat), -1);
  EXPECT_EQ(TarnPlaybackConfig(handle, 0, 0, kMode, kMemoryFormat, kUpdateFormat), -1);
  av_play_buffer record{};
  EXPECT_EQ(TarnPlaybackGetAVFrame(handle, &record), -1);
  EXPECT_EQ(TarnPlaybackStart(handle, 0), -1);
  EXPECT_EQ(TarnPlaybackStop(handle), -1);
  av_play_buffer* out = nullptr;
  EXPECT_FALSE(TarnPlaybackGetFreeAVBuffer(handle, &out));
  TarnPlaybackDestroy(handle);
}

// Takes a free record and marks its first bytes with `tag`.
av_play_buffer* Take(TarnPlaybackHandle handle, uint32_t tag) {
  av_play_buffer* record = nullptr;
  EXPECT_TRUE(TarnPlaybackGetFreeAVBuffer(handle, &record));
  if (record) {
    std::memcpy(record->pVideoBuffer, &tag, sizeof tag);
    record->audioSamples = 0;
  }
  return record;
}

DWORD StatusOf(TarnPlaybackHandle handle) {
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(handle, &info);
  return info.status;
}

class Engine : public CardFixture {
 protected:
  void TearDown() override {
    m_bench.SetAutoStep(true);  // lets Stop and Destroy wait out their interrupts
    CardFixture::TearDown();
  }
  av_play_buffer* Take(uint32_t tag) { return ::Take(m_handle, tag); }
  DWORD Status() {
    PlaybackInfo info{};
    TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
    return info.status;
  }
  // The device object that the output device uses (the one that allocates).
  unsigned PlayDeviceId() {
    auto calls = m_bench.Calls("video_playback_allocate");
    return calls.empty() ? 0 : calls.front().device;
  }
  size_t CallsOn(const std::string& op, unsigned device) {
    size_t n = 0;
    for (const auto& c : m_bench.Calls(op)) n += c.device == device ? 1 : 0;
    return n;
  }
};

TEST_F(Engine, ConfigFillsTheFreeQueueAndGetAVFrameFollowsTheState) {
  av_play_buffer record{};
  EXPECT_EQ(TarnPlaybackGetAVFrame(m_handle, &record), -1) << "not configured";
  EXPECT_EQ(TarnPlaybackConfig(m_handle, 2, 0, kMode, kMemoryFormat, kUpdateFormat), -1) << "one card fitted";
  Configure();
  EXPECT_EQ(TarnPlaybackGetAVFrame(m_handle, &record), 1) << "configured, stopped";

  int mode = 0, pixels = 0, lines = 0;
  TarnPlaybackGetVideoInfo(m_handle, &mode, &pixels, &lines);
  EXPECT_EQ(mode, kMode);
  EXPECT_EQ(pixels, 720);
  EXPECT_EQ(lines, LoomsetFrameLines(kMode, kUpdateFormat));

  std::vector<av_play_buffer*> records;
  av_play_buffer* out = nullptr;
  while (records.size() < 12 && TarnPlaybackGetFreeAVBuffer(m_handle, &out)) records.push_back(out);
  ASSERT_EQ(records.size(), 10u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->bufferId, 16 + i) << "index order";
    EXPECT_EQ(records[i]->videoBytes, DWORD(LoomsetFrameBytes(kMode, kMemoryFormat, kUpdateFormat)));
    EXPECT_EQ(records[i]->audioSamples, 2100u);
    EXPECT_EQ(records[i]->videoOffset, 0u);
  }
  av_play_buffer foreign{};
  EXPECT_FALSE(TarnPlaybackPutPlayAVBuffer(m_handle, nullptr));
  EXPECT_FALSE(TarnPlaybackPutPlayAVBuffer(m_handle, &foreign)) << "not a record of this handle";
  EXPECT_FALSE(TarnPlaybackRetuenFreeAVBuffer(m_handle, nullptr));
  EXPECT_TRUE(TarnPlaybackRetuenFreeAVBuffer(m_handle, records[3]));
  ASSERT_TRUE(TarnPlaybackGetFreeAVBuffer(m_handle, &out));
  EXPECT_EQ(out, records[3]);
}

// The pool's memory is locked when output starts, not when the handle is
// made or configured: a program that makes its engines at start-up holds no
// locked memory until it plays. Of each record's video only the mode's frame
// is locked.
TEST_F(Engine, ThePoolIsLockedWhenOutputStartsNotWhenTheHandleIsMade) {
  const uint64_t pool = uint64_t{TARNPLAYBACK_POOL_RECORDS} * TARNPLAYBACK_VIDEO_BUFFER_BYTES;
  if (!MayLock(pool)) GTEST_SKIP() << "this process may not lock the pool";
  Configure();
  EXPECT_LT(LockedKb(), long(TARNPLAYBACK_VIDEO_BUFFER_BYTES / 1024)) << "locked before output started";
  ASSERT_EQ(TarnPlaybackStart(m_handle, 1234), 0);
  const int frame = LoomsetFrameBytes(kMode, kMemoryFormat, kUpdateFormat);
  ASSERT_GT(frame, 0);
  // The mode's frames, but not ten records of the largest frame.
  EXPECT_GE(LockedKb(), long(uint64_t{TARNPLAYBACK_POOL_RECORDS} * uint64_t(frame) / 1024));
  EXPECT_LT(LockedKb(), long(pool / 2 / 1024)) << "records locked whole";
  RunningClock clock(m_bench);
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
}

// A start field count goes to the card as property 61 and playback starts at
// once; without one the device waits an output interrupt first. A second
// Start starts nothing.
TEST_F(Engine, StartWithAndWithoutAStartFieldCount) {
  Configure();
  ASSERT_EQ(TarnPlaybackStart(m_handle, 1234), 0);
  EXPECT_EQ(TarnPlaybackStart(m_handle, 1234), -1) << "already running";
  ASSERT_TRUE(Eventually([&] { return !m_bench.Calls("video_playback_start").empty(); }));
  EXPECT_EQ(m_card.Property(CARD_PROPERTY_START_FIELD, 0), (uint64_t{0x80000000u} << 32) | 1234u);
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
  EXPECT_EQ(DWORD{info.running}, 1u);
  {
    RunningClock clock(m_bench);
    EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
  }
  EXPECT_EQ(m_bench.Calls("video_playback_start").size(), 1u);

  m_bench.ClearCalls();
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  ASSERT_TRUE(m_bench.WaitUntilWaiting(2));  // the thread's interrupt and the device's start
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m_bench.Calls("video_playback_start").empty()) << "started before an output interrupt";
  m_bench.StepFrames(1);
  EXPECT_TRUE(Eventually([&] { return !m_bench.Calls("video_playback_start").empty(); }));
  EXPECT_TRUE(m_bench.Calls("SetCardProperty").size() == 0 ||
              m_bench.Calls("SetCardProperty").back().args[0] != CARD_PROPERTY_START_FIELD);
  RunningClock clock(m_bench);
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
}

// Stop drains the play queue an interrupt at a time while the card takes
// frames, gives up after 11 unchanged interrupts when it takes none, and
// sends a record handed in while stopping back to the free queue.
TEST_F(Engine, StopDrains) {
  struct Case {
    const char* name;
    bool cardTakesFrames;
    int records;
    size_t minPresented;  // frames the card got before Stop returned
    size_t waits;         // interrupts Stop waited for on the output device, 0: not counted
    bool putWhileStopping;
    size_t minFree, maxFree;  // records to be had afterwards
  };
  // The record being played when the queue ran empty may or may not have
  // reached the card before the thread saw the stop.
  const Case cases[] = {
      {"five waiting, card takes one per interrupt", true, 6, 5, 0, false, 9, 10},
      {"card takes none: 11 unchanged interrupts", false, 3, 0, 11 + 2, true, 7, 7},
      {"nothing waiting", true, 0, 0, 2, false, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::VirtualCardConfig config;
    config.playback_buffers = 1;
    Rig rig(config);
    ASSERT_TRUE(rig.configured);
    tarn::VirtualCardBench& bench = rig.bench;
    tarn::VirtualCard& card = rig.card;
    TarnPlaybackHandle handle = rig.handle;
    if (!c.cardTakesFrames) card.InjectFault(tarn::VirtualCardFault::Allocate, 100000);
    ASSERT_EQ(TarnPlaybackStart(handle, 1), 0);
    ASSERT_TRUE(Eventually([&] { return !bench.Calls("video_playback_start").empty(); }));
    std::vector<av_play_buffer*> taken;
    for (int i = 0; i < c.records; ++i) {
      av_play_buffer* record = nullptr;
      ASSERT_TRUE(TarnPlaybackGetFreeAVBuffer(handle, &record));
      record->audioSamples = 0;
      taken.push_back(record);
    }
    for (av_play_buffer* record : taken) ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(handle, record));
    // The thread plays at the next interrupt; let it take what the card accepts.
    bench.StepFrames(1);
    if (c.records) {
      ASSERT_TRUE(Eventually([&] { return !bench.Calls("video_playback_allocate").empty(); }));
    }
    ASSERT_FALSE(bench.Calls("InitAudioPlaybackMode").empty());
    const unsigned playDevice = bench.Calls("InitAudioPlaybackMode").front().device;
    bench.ClearCalls();

    av_play_buffer* late = nullptr;
    if (c.putWhileStopping) {
      ASSERT_TRUE(TarnPlaybackGetFreeAVBuffer(handle, &late));
      late->audioSamples = 0;
    }
    RunningClock clock(bench, 2000);
    std::thread stopper([&] { EXPECT_EQ(TarnPlaybackStop(handle), 0); });
    if (c.putWhileStopping) {
      // Handed in while stopping: back to the free queue, never played.
      PlaybackInfo info{};
      ASSERT_TRUE(Eventually([&] {
        TarnPlaybackGetVideoPlaybackInfo(handle, &info);
        return info.running == 0;
      }));
      EXPECT_TRUE(TarnPlaybackPutPlayAVBuffer(handle, late));
    }
    stopper.join();
    clock.Halt();

    size_t presented = 0, waits = 0;
    for (const auto& call : bench.Calls("video_playback_present_detail")) presented += call.result == 0;
    for (const auto& call : bench.Calls("tarn_wait_video_sync_async")) waits += call.device == playDevice;
    const size_t earlier = c.cardTakesFrames && c.records ? 1 : 0;  // the one the card took before
    EXPECT_GE(presented + earlier, c.minPresented);
    if (!c.cardTakesFrames) {
      EXPECT_EQ(presented, 0u);
    }
    if (c.waits) {
      EXPECT_EQ(waits, c.waits) << "drain interrupts plus the two of stopping the device";
    }
    av_play_buffer* again = nullptr;
    size_t free = 0;
    while (free < 12 && TarnPlaybackGetFreeAVBuffer(handle, &again)) ++free;
    EXPECT_GE(free, c.minFree);
    EXPECT_LE(free, c.maxFree);
  }
}

// The record GetAVFrame copied out is the caller's until its next call: a
// preview still reading its picture when play stops, restarts or the handle
// is configured anew never sees a feeder write into it. The next call gives
// it back to the pool.
TEST_F(Engine, TheFrameHandedToThePreviewStaysItsUntilItsNextCall) {
  struct Case {
    const char* name;
    std::function<void(TarnPlaybackHandle)> then;
  };
  const Case cases[] = {
      {"stop", [](TarnPlaybackHandle h) { EXPECT_EQ(TarnPlaybackStop(h), 0); }},
      {"stop and configure",
       [](TarnPlaybackHandle h) {
         EXPECT_EQ(TarnPlaybackStop(h), 0);
         EXPECT_EQ(TarnPlaybackConfig(h, 1, 0, kMode, kMemoryFormat, kUpdateFormat), 0);
       }},
      {"stop and start",
       [](TarnPlaybackHandle h) {
         EXPECT_EQ(TarnPlaybackStop(h), 0);
         EXPECT_EQ(TarnPlaybackStart(h, 0), 0);
       }},
  };
  Configure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RunningClock clock(m_bench);
      if (PlaybackInfo info{}; TarnPlaybackGetVideoPlaybackInfo(m_handle, &info), !info.running)
        ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
      ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, Take(0xA11CE)));
      av_play_buffer seen{};
      ASSERT_TRUE(Eventually([&] { return TarnPlaybackGetAVFrame(m_handle, &seen) == 0; }));
      // The preview reads the picture while the caller's thread goes on.
      std::vector<BYTE> field(64 * 1024);
      std::thread preview([&] { std::memcpy(field.data(), seen.pVideoBuffer, field.size()); });
      c.then(m_handle);
      // A feeder takes every free record and writes into it.
      std::vector<av_play_buffer*> taken;
      av_play_buffer* out = nullptr;
      while (taken.size() < 12 && TarnPlaybackGetFreeAVBuffer(m_handle, &out)) {
        std::memset(out->pVideoBuffer, 0x5A, 16);
        taken.push_back(out);
      }
      preview.join();
      uint32_t tag = 0;
      std::memcpy(&tag, field.data(), sizeof tag);
      EXPECT_EQ(tag, 0xA11CEu) << "the preview read the frame it was handed";
      EXPECT_EQ(taken.size(), TARNPLAYBACK_POOL_RECORDS - 1);
      for (av_play_buffer* r : taken)
        EXPECT_NE(r->pVideoBuffer, seen.pVideoBuffer) << "the preview's record went to the feeder";
      for (av_play_buffer* r : taken) TarnPlaybackRetuenFreeAVBuffer(m_handle, r);
    }
    // The preview's next call gives it back.
    av_play_buffer next{};
    TarnPlaybackGetAVFrame(m_handle, &next);
    std::vector<av_play_buffer*> pool;
    av_play_buffer* out = nullptr;
    while (pool.size() < 12 && TarnPlaybackGetFreeAVBuffer(m_handle, &out)) pool.push_back(out);
    EXPECT_EQ(pool.size(), TARNPLAYBACK_POOL_RECORDS);
    for (av_play_buffer* r : pool) TarnPlaybackRetuenFreeAVBuffer(m_handle, r);
  }
  RunningClock clock(m_bench);
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
}

// The free-record rules when the free queue is empty: reuse the oldest played
// record while fewer than 3 wait; fail with 8 waiting, reporting a stalled
// output after the third failure once frames have played.
TEST_F(Engine, GetFreeAVBufferRules) {
  struct Case {
    const char* name;
    int playedFirst;  // records played while the card takes frames
    int stuckAfter;   // records handed in after it stops taking them
    bool succeeds;
    DWORD statusAfterThree;
  };
  const Case cases[] = {
      {"two waiting: the oldest played record", 5, 2, true, 0},
      {"eight waiting after frames played: stall", 1, 9, false, TARNPLAYBACK_STATUS_DROPPED},
      {"nine waiting, nothing played yet", 0, 10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.configured);
    TarnPlaybackHandle m_handle = rig.handle;
    tarn::VirtualCard& m_card = rig.card;
    auto Status = [&] {
      PlaybackInfo info{};
      TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
      return info.status;
    };
    std::vector<av_play_buffer*> records;
    av_play_buffer* out = nullptr;
    while (TarnPlaybackGetFreeAVBuffer(m_handle, &out)) {
      out->audioSamples = 0;
      records.push_back(out);
    }
    ASSERT_EQ(records.size(), 10u);
    int next = 0;
    for (int i = 0; i < c.playedFirst; ++i)
      ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, records[next++]));
    m_card.InjectFault(tarn::VirtualCardFault::Allocate, 100000);
    for (int i = 0; i < c.stuckAfter; ++i)
      ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, records[next++]));

    std::vector<DWORD> statuses;
    bool got = false;
    for (int i = 0; i < 3; ++i) {
      got = TarnPlaybackGetFreeAVBuffer(m_handle, &out);
      statuses.push_back(Status());
      if (got) break;
    }
    EXPECT_EQ(got, c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(out, records[0]) << "the oldest played record";
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(statuses, (std::vector<DWORD>{0, 0, c.statusAfterThree}));
    }
  }
}

// Before the card's output reaches the start field it takes no frames, and a
// reader finds no free record while the preroll fills the queue: a record that
// comes back through the preview now and then is no stall, however slowly it
// comes. Once the output runs, the same wait twice over is one (status 3).
TEST_F(Engine, AQueueHeldFullBeforeTheStartFieldIsNoStall) {
  Configure();
  const uint32_t start = m_card.FieldCount(0) + 200;
  ASSERT_EQ(TarnPlaybackStart(m_handle, int(start)), 0);
  ASSERT_TRUE(Eventually([&] { return !m_bench.Calls("video_playback_start").empty(); }));
  // One frame goes to the card; then its buffers hold the preroll and it
  // takes no more: one played, one being played, eight waiting.
  av_play_buffer* first = Take(1);
  ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, first));
  m_bench.StepFrames(1);  // the thread plays at the next interrupt
  av_play_buffer seen{};
  ASSERT_TRUE(Eventually([&] { return TarnPlaybackGetAVFrame(m_handle, &seen) == 0; }));
  m_card.InjectFault(tarn::VirtualCardFault::Allocate, 1000000);
  for (uint32_t tag = 2; tag <= 10; ++tag) ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, Take(tag)));

  av_play_buffer* out = nullptr;
  auto starve = [&] {
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(TarnPlaybackGetFreeAVBuffer(m_handle, &out));
  };
  starve();
  // The preview took the played frame; it goes back to the free queue when
  // the preview looks for the next.
  EXPECT_EQ(TarnPlaybackGetAVFrame(m_handle, &seen), 1);
  ASSERT_TRUE(TarnPlaybackGetFreeAVBuffer(m_handle, &out));
  av_play_buffer* held = out;
  starve();
  EXPECT_EQ(Status(), 0u) << "the preroll was reported as a stall";

  // The output reaches the start field.
  const size_t waits = m_bench.Calls("tarn_wait_video_sync_async").size();
  m_bench.StepFields(200);
  ASSERT_TRUE(m_bench.WaitUntilWaiting(1));
  m_bench.StepFrames(1);
  ASSERT_TRUE(Eventually([&] { return m_bench.Calls("tarn_wait_video_sync_async").size() > waits + 1; }));
  ASSERT_GE(int32_t(m_card.FieldCount(0) - start), 0);

  starve();
  EXPECT_EQ(Status(), 0u) << "the first wait after the start";
  ASSERT_TRUE(TarnPlaybackRetuenFreeAVBuffer(m_handle, held));
  ASSERT_TRUE(TarnPlaybackGetFreeAVBuffer(m_handle, &out));
  held = out;
  starve();
  EXPECT_EQ(Status(), DWORD{TARNPLAYBACK_STATUS_DROPPED}) << "the second";
  ASSERT_TRUE(TarnPlaybackRetuenFreeAVBuffer(m_handle, held));
  RunningClock clock(m_bench);
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
}

// The card's underrun count against the status word, frames played on the
// caller's thread (stopped engine, no start field count).
TEST_F(Engine, UnderrunSetsTheStatusAfterTheGraceFrames) {
  struct Case {
    int underrunBeforeFrame;
    DWORD status;
  };
  const Case cases[] = {{2, 0}, {4, 0}, {5, TARNPLAYBACK_STATUS_DROPPED}, {6, TARNPLAYBACK_STATUS_DROPPED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.underrunBeforeFrame);
    Rig rig;
    ASSERT_TRUE(rig.configured);
    tarn::VirtualCardBench& m_bench = rig.bench;
    tarn::VirtualCard& m_card = rig.card;
    TarnPlaybackHandle m_handle = rig.handle;
    auto Take = [&](uint32_t tag) { return ::Take(m_handle, tag); };
    auto Status = [&] { return StatusOf(m_handle); };
    // The card's output runs, started by a device object of the test.
    CLoomset4* output = m_bench.NewDevice();
    ASSERT_EQ(output->device_attach(1, 0), 0);
    ASSERT_EQ(output->video_playback_start(0, 0), 0);
    for (int frame = 1; frame <= c.underrunBeforeFrame; ++frame) {
      if (frame == c.underrunBeforeFrame) {
        m_bench.StepFrames(frame + 2);  // the card shows what it has, then runs dry
        ASSERT_GT(m_card.Underruns(0), 0u);
      }
      av_play_buffer* record = Take(frame);
      ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, record));
    }
    EXPECT_EQ(Status(), c.status);
    output->video_playback_stop(0, 1);
    LoomsetDestroy(output);
  }
}

// With a start field count every underrun counts; while the thread found
// nothing to play the feed was too slow (1). A Start while running is refused
// and keeps the status and the count of frames played.
TEST_F(Engine, UnderrunWhileNothingWaitedIsASlowFeed) {
  Configure();
  ASSERT_EQ(TarnPlaybackStart(m_handle, 100), 0);
  ASSERT_TRUE(Eventually([&] { return !m_bench.Calls("video_playback_start").empty(); }));
  ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, Take(1)));
  RunningClock clock(m_bench);
  ASSERT_TRUE(Eventually([&] { return m_card.Underruns(0) > 0; }));
  // Let the thread look at the empty queue a few interrupts later.
  const size_t waits = m_bench.Calls("tarn_wait_video_sync_async").size();
  ASSERT_TRUE(Eventually([&] { return m_bench.Calls("tarn_wait_video_sync_async").size() > waits + 3; }));
  ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, Take(2)));
  EXPECT_TRUE(Eventually([&] { return Status() == TARNPLAYBACK_STATUS_FEED_TOO_SLOW; })) << Status();
  clock.Halt();
  EXPECT_EQ(TarnPlaybackStart(m_handle, 100), -1) << "already running";
  EXPECT_EQ(Status(), DWORD{TARNPLAYBACK_STATUS_FEED_TOO_SLOW});
  RunningClock again(m_bench);
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
}

// A failed transfer or present gives the card buffer back and the frame is not
// played; the next attempt sends the same record.
TEST_F(Engine, FailedTransferOrPresentIsNotPlayed) {
  const tarn::VirtualCardFault faults[] = {tarn::VirtualCardFault::Dma, tarn::VirtualCardFault::Present};
  for (tarn::VirtualCardFault fault : faults) {
    SCOPED_TRACE(int(fault));
    Rig rig;
    ASSERT_TRUE(rig.configured);
    tarn::VirtualCardBench& m_bench = rig.bench;
    tarn::VirtualCard& m_card = rig.card;
    TarnPlaybackHandle m_handle = rig.handle;
    auto Take = [&](uint32_t tag) { return ::Take(m_handle, tag); };
    m_bench.ClearCalls();
    m_card.InjectFault(fault);
    av_play_buffer* first = Take(0xF00D);
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, first));
    EXPECT_EQ(
        m_bench.Calls("video_playback_present_detail").size() - (fault == tarn::VirtualCardFault::Present),
        0u);
    auto releases = m_bench.Calls("video_playback_release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].result, 0) << "the allocated card buffer went back";
    av_play_buffer record{};
    EXPECT_EQ(TarnPlaybackGetAVFrame(m_handle, &record), 1) << "nothing was played";

    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, Take(0xBEEF)));
    auto presents = m_bench.Calls("video_playback_present_detail");
    size_t ok = 0;
    for (const auto& p : presents) ok += p.result == 0;
    EXPECT_EQ(ok, 1u) << "the failed record, retried first";
    CLoomset4* output = m_bench.NewDevice();
    ASSERT_EQ(output->device_attach(1, 0), 0);
    ASSERT_EQ(output->video_playback_start(0, 0), 0);
    m_bench.StepFrames(1);
    auto shown = m_card.Displayed(0);
    ASSERT_EQ(shown.size(), 1u);
    uint32_t tag = 0;
    std::memcpy(&tag, shown[0].head.data(), 4);
    EXPECT_EQ(tag, 0xF00Du);
    output->video_playback_stop(0, 1);
    LoomsetDestroy(output);
  }
}

// A card whose sync waits all end at once with a failure: the playback thread
// issues the next one 40 ms of the layer's clock after the last, not at once
// (at real-time priority that would keep a processor spinning: thousands of
// waits where the clock shows 26).
TEST_F(Engine, SyncWaitsThatFailAtOnceAreIssuedAgainAfterAPause) {
  Configure();
  m_card.InjectFault(tarn::VirtualCardFault::SyncWaitEnds, 1000000);
  m_bench.ClearCalls();
  auto waits = [&] { return m_bench.Calls("tarn_wait_video_sync_async").size(); };
  tarn::clock::UseVirtual();
  ASSERT_EQ(TarnPlaybackStart(m_handle, 1234), 0);
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1)) << "the thread never rests: " << waits() << " waits";
  EXPECT_EQ(waits(), 1u);
  // A second of the clock, a millisecond at a time, each step once the thread
  // rests again.
  for (size_t ms = 1; ms <= 1000; ++ms) {
    tarn::clock::Advance(tarn::clock::kNsPerMs);
    if (ms % 40 == 0) {
      ASSERT_TRUE(Eventually([&] { return waits() >= 1 + ms / 40; }, 10)) << ms;
    }
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1)) << "at " << ms << " ms: " << waits() << " waits";
  }
  EXPECT_EQ(waits(), 26u);
  // The stop, with the clock moving under it.
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
    stopped = true;
  });
  while (!stopped) {
    tarn::clock::WaitForSleepers(1, std::chrono::milliseconds(1));
    tarn::clock::Advance(tarn::clock::kNsPerMs);
  }
  stop.join();
  tarn::clock::UseReal();
}

// Frames handed over before the start put their audio into the card's ring at
// once. Whatever state the card's audio output was left in, the first samples
// played are the clip's first and every frame's audio plays with it, in a
// second run on the same handle too.
TEST_F(Engine, AudioHandedOverBeforeTheStartPlaysFromTheFirstSample) {
  constexpr DWORD kSamples = 1920;  // one 576i50 frame at 48 kHz
  constexpr int kBefore = 6, kAfter = 4;
  auto Sample = [](int frame, DWORD sample, int channel) {
    return static_cast<int16_t>(((uint32_t(frame) * kSamples + sample) * 2 + uint32_t(channel)) % 0x7FFF + 1);
  };
  auto Put = [&](TarnPlaybackHandle handle, int frame) {
    // Records come back through the played queue once the card took them.
    av_play_buffer* record = nullptr;
    ASSERT_TRUE(Eventually([&] { return TarnPlaybackGetFreeAVBuffer(handle, &record); }));
    std::memcpy(record->pVideoBuffer, &frame, sizeof frame);
    record->audioChannelMask = 0x3;
    record->audioSamples = kSamples;
    auto* pcm = reinterpret_cast<int16_t*>(record->pAudioBuffer);
    for (DWORD i = 0; i < kSamples; ++i)
      for (int c = 0; c < 2; ++c) pcm[i * 2 + c] = Sample(frame, i, c);
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(handle, record));
  };
  std::vector<int16_t> clip;
  for (int f = 0; f < kBefore + kAfter; ++f)
    for (DWORD i = 0; i < kSamples; ++i)
      for (int c = 0; c < 2; ++c) clip.push_back(Sample(f, i, c));

  struct Case {
    const char* name;
    bool leftOpen;  // an earlier user left the output mode on, stale samples in the ring
  };
  const Case cases[] = {
      {"output mode left on with stale samples: the ring takes audio before the start", true},
      {"output mode off: the card takes audio only once the mode is entered", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.configured);
    CLoomset4* earlier = rig.bench.NewDevice();
    ASSERT_EQ(earlier->device_attach(1, 0), 0);
    if (c.leftOpen) {
      ASSERT_EQ(earlier->InitAudioPlaybackMode(), 0);
      std::vector<int16_t> stale(kSamples * 2, -1);
      ASSERT_EQ(earlier->WriteAudioSample(0x3, stale.data(), kSamples, 8, 0), int(kSamples));
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      const size_t playedBefore = rig.card.PlayedAudio().size();
      for (int f = 0; f < kBefore; ++f) Put(rig.handle, f);
      ASSERT_EQ(TarnPlaybackStart(rig.handle, 0), 0);
      RunningClock clock(rig.bench);
      ASSERT_TRUE(Eventually([&] { return !rig.bench.Calls("video_playback_start").empty(); }));
      for (int f = kBefore; f < kBefore + kAfter; ++f) Put(rig.handle, f);
      EXPECT_TRUE(Eventually([&] { return rig.card.PlayedAudio().size() >= playedBefore + clip.size(); }));
      EXPECT_EQ(TarnPlaybackStop(rig.handle), 0);
      clock.Halt();
      const std::vector<int16_t> played = rig.card.PlayedAudio();
      ASSERT_GE(played.size(), playedBefore + clip.size());
      const std::vector<int16_t> got(played.begin() + std::ptrdiff_t(playedBefore),
                                     played.begin() + std::ptrdiff_t(playedBefore + clip.size()));
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), clip.front()) << "first sample played";
      EXPECT_EQ(got, clip);
      rig.bench.ClearCalls();
    }
    LoomsetDestroy(earlier);
  }
}

}  // namespace
