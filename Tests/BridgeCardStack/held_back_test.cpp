// A bench whose thread is held back: each family's card, under its driver,
// with a deck playing on the card's RS-422 port, on the layer's virtual
// clock. The clock first moves a field at a time, then jumps several fields
// at once (up to more than a second, as far as a busy host was seen to hold
// the bench's thread back), as a simulation thread that the host did not run
// for a while finds them all due. A card keeps time whatever the host does:
// the driver counts every field, the input keeps its signal and the tape
// moves a frame for each frame that passed, never more.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Loomset3.h"
#include "card/VideoModes.h"
#include "hostbooks/bench_start.h"
#include "testing/scratch.h"
#include "testing/virtual_steps.h"
#include "workbench/Bench.h"

namespace {

struct Family {
  const char* name;
  const char* bench;
  int mode;
};

class HeldBack : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) { checks_.push_back(m); });
    static std::atomic<int> serial{0};
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/HeldBack" + std::to_string(serial++));
    tarnhw::BenchDescription d;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench(GetParam().bench, &d, &error)) << error;
    // Paced until the card runs; the test moves the clock itself after.
    tarn::clock::UseVirtual(1'000'000'000);
    pauses_ = std::make_unique<testing_support::PassingPauses>();
    pacing_ = true;
    pacer_ = std::thread([this] {
      while (pacing_) {
        tarn::clock::Advance(1'000'000);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    tarnhw::InstallBenchMachine(d, hostbooks::ProgramFolder());
  }

  void TearDown() override {
    StopPacing();
    // The stack's waits end on the clock while it shuts down.
    pacing_ = true;
    pacer_ = std::thread([this] {
      while (pacing_) {
        tarn::clock::Advance(1'000'000);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    StopPacing();
    pauses_.reset();
    tarn::clock::UseReal();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }

  void StopPacing() {
    pacing_ = false;
    if (pacer_.joinable()) pacer_.join();
  }

  // Moves the clock by `fields` field periods, in one step or one at a time,
  // letting the kernel layer settle after it.
  void Fields(const tarnhw::VideoTiming& t, int fields, bool oneStep) {
    const int64_t period = int64_t(1'000'000'000) * t.rateDen / t.rateNum / tarnhw::EventsPerFrame(t);
    if (oneStep) {
      tarn::clock::Advance(period * fields);
    } else {
      for (int i = 0; i < fields; ++i) {
        tarn::clock::Advance(period);
        tarn::kernel::WaitIdle();
      }
    }
    tarn::kernel::WaitIdle();
  }

  std::unique_ptr<testing_support::PassingPauses> pauses_;  // the drivers' pauses pass
  std::atomic<bool> pacing_{false};
  std::thread pacer_;
  std::vector<std::string> checks_;
};

TEST_P(HeldBack, LateFieldsAllReachTheDriverAndTheTapeMovesOncePerFrame) {
  const tarnhw::VideoTiming& timing = *tarnhw::FindVideoTiming(GetParam().mode);
  CLoomset4* d = LoomsetFactory4();
  ASSERT_EQ(d->device_attach(1, 0), 0);
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = 202;  // the input follows SDI A
  d->SetCardProperty(43, &v);
  v.ulVal = VIDEO_CHANNEL_INPUT_A;
  d->SetCardProperty(VIDEO_INPUT_CHANNEL, &v);
  unsigned mode = unsigned(GetParam().mode);
  d->set_video_output_format(&mode);
  tarnhw::Bench* bench = tarnhw::BootedBench();
  ASSERT_NE(bench, nullptr);
  tarnhw::VtrModel& deck = bench->Vtr(0);
  const uint8_t play[3] = {0x20, 0x01, 0x21};
  deck.Receive(play, sizeof play);
  // Let the card, its driver and the deck run a while.
  for (int i = 0; i < 200 && deck.Mode() != tarnhw::VtrMode::Play; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(deck.Mode(), tarnhw::VtrMode::Play);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StopPacing();
  Fields(timing, 4, false);

  auto OverUntaken = [](tarnhw::Bench* b) {
    return b->Bridge(0) ? b->Bridge(0)->FieldEventsOverUntaken() : b->Quill(0)->FieldEventsOverUntaken();
  };
  const uint64_t overUntakenBefore = OverUntaken(bench);
  struct Step {
    int fields;
    bool oneStep;  // all due at once: a thread held back that long
  };
  // Past a quarter of a second the late fields once ran without waiting for
  // the driver, which then counted several of them as one.
  for (const Step& s : {Step{8, false}, Step{8, true}, Step{12, true}, Step{6, false}, Step{4, true},
                        Step{30, true}, Step{60, true}, Step{4, false}}) {
    SCOPED_TRACE(testing::Message() << s.fields << " fields" << (s.oneStep ? " at once" : " one by one"));
    unsigned before = 0, after = 0;
    ASSERT_EQ(d->get_input_video_synch_count(&before), 0);
    const uint32_t position = deck.Position();
    Fields(timing, s.fields, s.oneStep);
    ASSERT_EQ(d->get_input_video_synch_count(&after), 0);
    EXPECT_EQ(after - before, unsigned(s.fields));
    EXPECT_EQ(deck.Position() - position, uint32_t(s.fields / tarnhw::EventsPerFrame(timing)));
    VARIANT format{};
    ASSERT_EQ(d->QueryCardProperty(VIDEO_INPUT_FORMAT, &format), 0);
    EXPECT_EQ(format.ulVal, unsigned(GetParam().mode));
  }
  // Each field's interrupt was taken before the next field raised its own.
  EXPECT_EQ(OverUntaken(bench), overUntakenBefore);
  d->device_detach();
  LoomsetDestroy(d);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, HeldBack,
    ::testing::Values(Family{"Bridge",
                             "card bridge 0x210 sdia=486i59.94\n"
                             "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n",
                             1},
                      Family{"Quill",
                             "card quill 9 sdia=576i50 output=576i50\n"
                             "vtr card0:0 rate=25 start=10:00:00:00 tape=10:00:00:00-10:01:00:00\n",
                             0}),
    [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
