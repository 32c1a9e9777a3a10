// The playback engine on each card family through the whole stack: a frame
// whose transfer the card aborts is not played (nothing stale of the card's
// buffer goes on air); it is sent again first, and the frames go on air in
// order.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "TarnPlayback.h"
#include "stack_fixture.h"

namespace {

class EngineOnStack : public stack::BootedBench {
 protected:
  explicit EngineOnStack(std::string bench) : BootedBench(std::move(bench)) {}
  void SetUp() override {
    BootedBench::SetUp();
    // The first open boots the bench.
    probe_ = LoomsetFactory4();
    ASSERT_NE(probe_, nullptr);
    ASSERT_EQ(probe_->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
    handle_ = TarnPlaybackCreate();
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(TarnPlaybackConfig(handle_, 1, 0, VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME), 0);
  }
  void TearDown() override {
    if (handle_) TarnPlaybackDestroy(handle_);
    if (probe_) {
      probe_->device_detach();
      LoomsetDestroy(probe_);
    }
    BootedBench::TearDown();
  }
  av_play_buffer* Take(uint32_t tag) {
    av_play_buffer* record = nullptr;
    EXPECT_TRUE(TarnPlaybackGetFreeAVBuffer(handle_, &record));
    if (record) {
      std::memcpy(record->pVideoBuffer + record->videoOffset, &tag, sizeof tag);
      record->audioSamples = 0;
    }
    return record;
  }

  // The card of either family: its DMA records, its fault and the tagged
  // frames of the output in the order they went on air.
  template <typename Card, typename Tagged>
  void AbortedTransferIsSentAgain(Card& card, Tagged taggedOnAir) {
    const size_t transfersBefore = card.DmaTransfers().size();
    card.ArmFault(tarnhw::CardFault::DmaError);
    av_play_buffer* first = Take(0xF00D);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(handle_, first));
    // The aborted transfer was the frame's: the engine kept it back.
    auto transfers = card.DmaTransfers();
    ASSERT_GT(transfers.size(), transfersBefore);
    EXPECT_EQ(transfers[transfersBefore].reason, "injected DMA error");
    av_play_buffer played{};
    EXPECT_EQ(TarnPlaybackGetAVFrame(handle_, &played), 1) << "nothing was played";

    av_play_buffer* second = Take(0xBEEF);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(handle_, second));
    const size_t airBefore = card.OnAir().size();
    ASSERT_EQ(TarnPlaybackStart(handle_, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 20 fields
    TarnPlaybackStop(handle_);
    // On air: the retried frame, then the next, each from its own transfer.
    std::vector<uint32_t> tags;
    const auto air = card.OnAir();
    for (size_t i = airBefore; i < air.size(); ++i) {
      uint32_t tag = 0;
      if (!taggedOnAir(air[i], &tag) || (tag != 0xF00D && tag != 0xBEEF)) continue;
      if (tags.empty() || tags.back() != tag) tags.push_back(tag);
    }
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0], 0xF00Du);
    EXPECT_EQ(tags[1], 0xBEEFu);
    transfers = card.DmaTransfers();
    size_t failed = 0;
    for (size_t i = transfersBefore; i < transfers.size(); ++i) failed += transfers[i].error;
    EXPECT_EQ(failed, 1u) << "only the armed transfer failed";
  }

  CLoomset4* probe_ = nullptr;
  TarnPlaybackHandle handle_ = nullptr;
};

class PlaybackEngineStack : public EngineOnStack {
 protected:
  PlaybackEngineStack() : EngineOnStack("card bridge 0x210 sdia=576i50\n") {}
};

class QuillPlaybackEngineStack : public EngineOnStack {
 protected:
  QuillPlaybackEngineStack() : EngineOnStack("card quill 9 sdia=576i50 output=576i50\n") {}
};

TEST_F(PlaybackEngineStack, AFrameWhoseTransferTheCardAbortsIsSentAgainAndNothingStaleGoesOnAir) {
  AbortedTransferIsSentAgain(*Booted()->Bridge(0), [](const tarnhw::OnAirField& field, uint32_t* tag) {
    if (field.channel != 0 || !field.videoOn) return false;
    std::memcpy(tag, field.head.data(), sizeof *tag);
    return true;
  });
}

TEST_F(QuillPlaybackEngineStack, AFrameWhoseTransferTheCardAbortsIsSentAgainAndNothingStaleGoesOnAir) {
  AbortedTransferIsSentAgain(*Booted()->Quill(0), [](const tarnhw::QuillOnAirField& field, uint32_t* tag) {
    if (field.black) return false;
    std::memcpy(tag, field.head.data(), sizeof *tag);
    return true;
  });
}

}  // namespace
