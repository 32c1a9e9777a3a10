// The card clock on the real stack: driven by the output field interrupts
// of a bridge-chip card through its driver, it reads one second for every
// 50 fields at 25 frames a second, never runs backwards, and an advise fires
// on the card's time; configured again on the same card it keeps it, on
// another card it follows that one.
#include <gtest/gtest.h>
#include <stack_fixture.h>

#include <atomic>
#include <thread>

#include "LibraryState.h"
#include "RefClock.h"

namespace {

class StackClock : public stack::BootedBench {
 protected:
  StackClock() : BootedBench("card bridge 0x210 sdia=576i50\ncard bridge 0x210 sdia=576i50\n", true) {}
  void SetUp() override {
    BootedBench::SetUp();
    own = LoomsetFactory4();
    ASSERT_EQ(own->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
    HRESULT hr = S_OK;
    clock = new CTFRefClock(nullptr, &hr, &LoomsetFactory4);
    clock->NonDelegatingAddRef();
  }
  void TearDown() override {
    if (clock) clock->NonDelegatingRelease();
    if (own) {
      own->device_detach();
      LoomsetDestroy(own);
    }
    BootedBench::TearDown();
  }
  // The output fields card `card` has counted.
  unsigned Fields(int card) {
    CLoomset4* d = card == 1 ? own : other;
    unsigned count = 0;
    d->get_output_video_synch_count(&count);
    return count;
  }
  // Real time, bounded: until the output of `card` has counted `fields` more.
  void WaitFields(int card, unsigned fields) {
    const unsigned from = Fields(card);
    for (int i = 0; i < 20000 && Fields(card) - from < fields; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  CLoomset4* own = nullptr;
  CLoomset4* other = nullptr;
  CTFRefClock* clock = nullptr;
};

TEST_F(StackClock, OneSecondFor50FieldsMonotonicAndAdvisesOnTheCardsTime) {
  clock->SetRate(0);
  ASSERT_EQ(clock->configure(1, VID_FMT_576I_5000, kOutputChannelA, 0), 0);
  clock->SetRate(25);
  IReferenceClock* reference = nullptr;
  ASSERT_EQ(clock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&reference)),
            S_OK);
  WaitFields(1, 4);

  REFERENCE_TIME start = 0;
  reference->GetTime(&start);
  const unsigned startFields = Fields(1);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Between steps of the clock: the field at which the advise fired. Once it
  // is due (a second and a field on), the clock waits for it, however late
  // the host runs the card clock's threads.
  std::atomic<unsigned> firedAt{0};
  Clock().Gate([&] {
    if (firedAt) return false;
    const unsigned now = Fields(1);
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
      firedAt = now;
      return false;
    }
    return now - startFields >= 51;
  });
  DWORD_PTR cookie = 0;
  ASSERT_EQ(reference->AdviseTime(start, 10'000'000, HEVENT(event), &cookie), S_OK);
  REFERENCE_TIME last = start;
  // Until it fires, or 3 s of the layer's time (a loaded host runs the
  // clock slower than real time), at most a minute of real time.
  const int64_t until = tarn::clock::Now() + 3'000'000'000;
  for (int i = 0; i < 60000 && !firedAt && tarn::clock::Now() < until; ++i) {
    REFERENCE_TIME now = 0;
    reference->GetTime(&now);
    ASSERT_GE(now, last) << "the clock ran backwards";
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Clock().Gate(nullptr);
  ASSERT_NE(firedAt.load(), 0u) << "the advise never fired";
  EXPECT_EQ(Clock().GateLapses(), 0u) << "the due advise kept the clock waiting for 2 s";
  // A second of card time is 50 fields; the advise may see the one after.
  EXPECT_GE(firedAt - startFields, 49u);
  EXPECT_LE(firedAt - startFields, 52u);

  // Read at an interrupt, time is the card's fields (the clock held for
  // each reading).
  WaitFields(1, 50);
  REFERENCE_TIME a = 0, b = 0;
  Clock().Hold();
  const unsigned fa = Fields(1);
  reference->GetTime(&a);
  Clock().Release();
  WaitFields(1, 50);
  Clock().Hold();
  const unsigned fb = Fields(1);
  reference->GetTime(&b);
  Clock().Release();
  const double seconds = double(b - a) / 1e7, byFields = double(fb - fa) / 50.0;
  EXPECT_NEAR(seconds, byFields, 0.05);
  reference->Release();
  CloseHandle(event);
}

TEST_F(StackClock, ConfiguredAgainItKeepsItsCardOrFollowsAnother) {
  other = LoomsetFactory4();
  ASSERT_EQ(other->device_attach(2, 0), 0);
  // Configured on a card that has run a second, the clock reads that card's
  // time at once, before the first field it waits for (the clock held).
  WaitFields(1, 50);
  Clock().Hold();
  clock->SetRate(0);
  ASSERT_EQ(clock->configure(1, VID_FMT_576I_5000, kOutputChannelA, 0), 0);
  clock->SetRate(25);
  EXPECT_NEAR(double(clock->GetPrivateTime()) / 1e7, Fields(1) / 50.0, 0.03) << "card 1's fields at once";
  Clock().Release();
  WaitFields(1, 4);
  EXPECT_EQ(clock->configure(1, VID_FMT_576I_5000, kOutputChannelA, 0), 0);
  EXPECT_EQ(clock->attachedCard(), 1);
  WaitFields(1, 4);
  Clock().Hold();
  REFERENCE_TIME one = clock->GetPrivateTime();
  EXPECT_NEAR(double(one) / 1e7, Fields(1) / 50.0, 0.1) << "card 1's fields";
  Clock().Release();

  ASSERT_EQ(clock->configure(2, VID_FMT_576I_5000, kOutputChannelA, 0), 0);
  EXPECT_EQ(clock->attachedCard(), 2);
  WaitFields(2, 4);
  Clock().Hold();
  REFERENCE_TIME two = clock->GetPrivateTime();
  EXPECT_NEAR(double(two) / 1e7, Fields(2) / 50.0, 0.1) << "card 2's fields";
  Clock().Release();
  other->device_detach();
  LoomsetDestroy(other);
}

}  // namespace
