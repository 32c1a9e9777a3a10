// The video side: detection words from the input scenario per mode, output
// fields at the output mode's exact rate with the on-air record, input
// interrupts at the signal's rate (at the output's without a signal), test
// frames and the audio-and-timecode block written into card memory on each
// input frame, an audio sample source in place of the test tone, and the
// reference measurement.
#include <TarnHancUtils.h>

#include <algorithm>

#include "quill_fixture.h"

namespace quilltest {
namespace {

class QuillVideo : public QuillTest {
 protected:
  QuillVideo() : QuillTest(32) {}  // two inputs
  // Counts output fields (on-air records) from now over `ns`.
  std::vector<QuillOnAirField> FieldsOver(int64_t ns) {
    const size_t before = card_->OnAir().size();
    Step(ns);
    auto all = card_->OnAir();
    return {all.begin() + long(before), all.end()};
  }
};

TEST_F(QuillVideo, DetectionWordsDescribeTheSignalOnEachInput) {
  struct Case {
    const char* mode;
    uint32_t active, blanking, progressive, lines, fps, fractional;
  };
  const Case cases[] = {
      {"576i50", 720, 144, 0, 288, 25, 0},       {"486i59.94", 720, 138, 0, 243, 30, 1},
      {"720p59.94", 1280, 370, 1, 720, 60, 1},   {"720p50", 1280, 700, 1, 720, 50, 0},
      {"1080i50", 1920, 720, 0, 540, 25, 0},     {"1080i59.94", 1920, 280, 0, 540, 30, 1},
      {"1080psf25", 1920, 720, 0, 540, 25, 0},  // a segmented frame measures as interlaced
      {"1080p23.98", 1920, 830, 1, 1080, 24, 1}, {"1080p50", 1920, 720, 1, 1080, 50, 0},
      {"1080p60", 1920, 280, 1, 1080, 60, 0},    {"2kpsf15", 2048, 452, 0, 778, 15, 0},
      {"2k1080p24", 2048, 702, 1, 1080, 24, 0},
  };
  for (int input = 0; input < 2; ++input) {
    const uint32_t base = uint32_t(input) * kDetectionStride;
    // The driver's bits of word 2 stay; the measured bits are the card's.
    SetReg(kDetection2 + base, (1u << 25) | (1u << 28) | (1u << 29) | kDetectionMeasured);
    EXPECT_EQ(Reg(kDetection2 + base), (1u << 25) | (1u << 28) | (1u << 29));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.mode << " on input " << input);
      card_->SetInputSignal(input, {.mode = FindVideoTiming(c.mode)->mode});
      const uint32_t w0 = Reg(kDetection0 + base), w1 = Reg(kDetection1 + base), w2 = Reg(kDetection2 + base);
      EXPECT_EQ(w0 & 0x1FFF, c.active);
      EXPECT_EQ((w0 >> 16) & 0x1FFF, c.blanking);
      EXPECT_EQ(w0 >> 31, c.progressive);
      EXPECT_EQ(w1 & 0x1FFF, c.lines);
      EXPECT_EQ((w2 >> 16) & 0x7F, c.fps);
      EXPECT_EQ((w2 >> 23) & 1, c.fractional);
      EXPECT_EQ(w2 >> 31, 1u) << "signal present";
      EXPECT_EQ(w2 & ((1u << 25) | (1u << 28) | (1u << 29)), (1u << 25) | (1u << 28) | (1u << 29));
      // The other input is not disturbed.
      EXPECT_EQ(Reg(kDetection2 + (1 - input) * kDetectionStride) >> 31, 0u);
    }
    card_->SetInputSignal(input, {.mode = kNoVideoMode});
    EXPECT_EQ(Reg(kDetection2 + base) >> 31, 0u);
    EXPECT_EQ(Reg(kDetection0 + base), 0u);
  }
}

TEST_F(QuillVideo, DetectionWordMarksSegmentedFrames) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"1080psf25", 1}, {"1080i50", 0}, {"1080p25", 0}, {"1080psf23.98", 1}, {"576i50", 0}};
  for (const auto& [mode, segmented] : cases) {
    card_->SetInputSignal(0, {.mode = FindVideoTiming(mode)->mode});
    EXPECT_EQ((Reg(kDetection0) >> 30) & 1, segmented) << mode;
  }
}

class QuillOneInput : public QuillTest {};

TEST_F(QuillOneInput, ACardWithOneInputMeasuresNothingOnTheSecond) {
  card_->SetInputSignal(1, {.mode = 9});
  Step(100'000'000);
  EXPECT_EQ(Reg(kDetection2 + kDetectionStride), 0u);
  EXPECT_EQ(Reg(kInterruptStatus) & kInputBField, 0u);
}

TEST_F(QuillVideo, OutputFieldsRunAtTheOutputModesExactRate) {
  struct Case {
    int mode;
    int64_t period;  // ns in which `fields` fields fall exactly
    size_t fields;
    bool interlaced;
  };
  const Case cases[] = {
      {0, 1'000'000'000, 50, true}, {1, 1'001'000'000, 60, true},   {8, 1'000'000'000, 50, true},
      {9, 1'001'000'000, 60, true}, {2, 1'001'000'000, 60, false},  {11, 1'000'000'000, 25, false},
      {4, 1'001'000'000, 48, true}, {27, 1'001'000'000, 60, false}, {16, 1'000'000'000, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetReg(kCardControl, uint32_t(c.mode) << 8);
    const auto fields = FieldsOver(c.period);
    ASSERT_EQ(fields.size(), c.fields);
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].mode, c.mode);
      EXPECT_EQ(fields[i].secondField, c.interlaced && i % 2 == 1);
    }
    // One field period more brings exactly one more.
    EXPECT_EQ(FieldsOver(1).size(), 0u);
    EXPECT_EQ(FieldsOver(c.period / int64_t(c.fields) - 1).size(), 1u);
  }
}

TEST_F(QuillVideo, TheOnAirRecordKeepsTheFrameAddressAndTheBlackGenerator) {
  SetReg(kCardControl, 8u << 8);
  SetReg(kOutputControl, 1);
  SetReg(kOutputFrameAddress, 0x44040000);
  auto fields = FieldsOver(40'000'000);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_TRUE(fields[0].black);
  EXPECT_EQ(fields[0].address, 0x44040000u);
  SetReg(kOutputControl, 0);
  SetReg(kOutputFrameAddress, 0x44A00000);
  fields = FieldsOver(20'000'000);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_FALSE(fields[0].black);
  EXPECT_EQ(fields[0].address, 0x44A00000u);
  // Each field raised the output event, the second field with its bit.
  EXPECT_EQ(Reg(kInterruptStatus) & (kOutputField | kOutputSecondField), kOutputField);
}

// With the output off an input without a signal is quiet; each input then
// interrupts at its own signal's rate.
// With its HANC on the output carries, each frame, the audio word stream at
// its HANC address as it stood at the frame's start (here as the ancillary
// data library encodes it); the samples read back are the ones encoded, and
// with HANC off nothing is carried.
TEST_F(QuillVideo, TheOutputCarriesTheAudioWordStreamOfEachFrame) {
  SetReg(kCardControl, 8u << 8);  // 1080i50: 1920 sample sets a frame
  constexpr uint32_t kBlocks[2] = {0x44000000, 0x44040000};
  constexpr uint32_t kChannels = 8;
  std::vector<int16_t> pcm(kChannels * 1920 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(0x1234 + 7 * i * (i % 2 ? -1 : 1));
  std::vector<uint32_t> streams[2];
  for (int f = 0; f < 2; ++f) {
    std::vector<uint32_t> words(8 + kChannels * 1920 + 1);
    HancEncodeDescriptor desc{};
    desc.output = words.data();
    desc.v1[0] = 0x10203040u + uint32_t(f);
    ASSERT_EQ(
        encode_hanc_frame_ex(nullptr, &desc, pcm.data() + size_t(f) * kChannels * 1920, kChannels, 1920, 8),
        int(kChannels * 1920));
    std::lock_guard l(card_->Lock());
    card_->Bank(0).Write(kBlocks[f] & 0x3FFFFFFFu, words.data(), words.size() * 4);
    streams[f] = words;
  }
  SetReg(kOutputHancAddress, kBlocks[0]);
  SetReg(kOutputControl, kHancOn);
  Step(20'000'000);
  SetReg(kOutputHancAddress, kBlocks[1]);
  Step(40'000'000);
  SetReg(kOutputControl, kHancOn & ~(1u << 5));  // off, as the driver switches it
  Step(40'000'000);
  const auto frames = card_->OutputHanc();
  ASSERT_EQ(frames.size(), 2u) << "one stream a frame, none with HANC off";
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(frames[size_t(f)].field, uint64_t(2 * f));
    EXPECT_EQ(frames[size_t(f)].words, streams[f]) << "frame " << f;
  }
  for (int ch = 0; ch < 16; ++ch) {
    const std::vector<int32_t> played = PlayedQuillSamples(frames, ch);
    ASSERT_EQ(played.size(), ch < int(kChannels) ? 2u * 1920 : 0u) << "channel " << ch;
    for (size_t s = 0; s < played.size(); ++s)
      ASSERT_EQ(played[s], int32_t(pcm[kChannels * s + size_t(ch)]) << 8)
          << "channel " << ch << " sample " << s;
  }
  EXPECT_TRUE(PlayedQuillSamples(frames, 0, true).empty()) << "no AES words";
}

TEST_F(QuillVideo, InputInterruptsFollowEachInputsSignal) {
  SetReg(kCardControl, 0xFF00);
  Step(100'000'000);
  EXPECT_EQ(Reg(kInterruptStatus), 0u);
  card_->SetInputSignal(0, {.mode = 9});
  card_->SetInputSignal(1, {.mode = 11});
  Step(16'683'333);  // one 59.94 field
  EXPECT_EQ(Reg(kInterruptStatus) & (kInputAField | kInputASecondField | kInputBField), kInputAField);
  SetReg(kInterruptStatus, kInputAField << 1);
  Step(16'683'334);
  EXPECT_EQ(Reg(kInterruptStatus) & (kInputAField | kInputASecondField), kInputAField | kInputASecondField);
  Step(10'000'000);  // the first 25p frame of input B
  EXPECT_TRUE(Reg(kInterruptStatus) & kInputBField);
  // Acknowledging input A clears its second-field bit too, and nothing of B.
  SetReg(kInterruptStatus, kInputAField << 1);
  EXPECT_EQ(Reg(kInterruptStatus) & (kInputAField | kInputASecondField | kInputBField), kInputBField);
  card_->SetInputSignal(0, {.mode = kNoVideoMode});
  card_->SetInputSignal(1, {.mode = kNoVideoMode});
  SetReg(kInterruptStatus, kInputBField << 1);
  Step(200'000'000);
  EXPECT_EQ(Reg(kInterruptStatus), 0u);
}

// Without a signal an input's receiver runs on the output's timing: the
// driver still gets input frames, reads "no signal" from the detection words
// and finds an empty block (no timecode, no audio); no picture is written.
// With the output stopped too, nothing interrupts.
TEST_F(QuillVideo, WithoutASignalAnInputRunsOnTheOutputsTiming) {
  SetReg(kCardControl, 8u << 8);  // 1080i 50 out
  SetReg(kInputLineBytes, 5120);
  SetReg(kInputFrameAddress, 0x40000000u | 0x80000);
  SetReg(kInputHancAddress, 0x40000000u | 0x40000);
  SetReg(kInputControl, kStreamOn | kHancOn);
  {
    std::lock_guard l(card_->Lock());
    const std::vector<uint32_t> stale(16, 0xA5A5A5A5u);
    card_->Bank(0).Write(0x40000, stale.data(), stale.size() * 4);
  }
  card_->SetInputSignal(0, {.mode = kNoVideoMode, .timecode = 0x01000000, .rate = 25, .embeddedChannels = 4});
  Step(20'000'000);
  EXPECT_EQ(Reg(kInterruptStatus) & (kInputAField | kInputASecondField), kInputAField) << "a first field";
  EXPECT_EQ(Reg(kDetection2) >> 31, 0u) << "no signal measured";
  Step(20'000'000 * 5);
  const auto frames = card_->InputFrames();
  ASSERT_EQ(frames.size(), 2u) << "three frame starts at the output's rate: two frames have passed";
  for (const QuillInputFrame& f : frames) {
    EXPECT_EQ(f.hancAddress, 0x40040000u);
    EXPECT_EQ(f.timecode, 0u);
  }
  {
    std::lock_guard l(card_->Lock());
    CardMemory& bank = card_->Bank(0);
    EXPECT_EQ(bank.Read32(0x80000), 0u) << "no picture";
    std::vector<uint32_t> words(16);
    ASSERT_TRUE(bank.Read(0x40000, words.data(), words.size() * 4));
    for (int k = 0; k < 8; ++k) EXPECT_EQ(words[size_t(k)], 0u) << "timecode word " << k;
    EXPECT_EQ(words[8], 1u) << "the end word, no sample before it";
  }
  // The input follows the output's mode, and stops with it.
  SetReg(kCardControl, 0xFF00);
  SetReg(kInterruptStatus, kInputAField << 1);
  SetReg(kInterruptStatus, kInputBField << 1);  // input B has no signal either
  Step(200'000'000);
  EXPECT_EQ(Reg(kInterruptStatus) & (kInputAField | kInputBField), 0u);
  SetReg(kCardControl, 16u << 8);  // 720p 50: a frame every 20 ms
  Step(20'000'000 * 3 + 1);
  EXPECT_EQ(card_->InputFrames().size(), 4u);
}

// A source given by the test replaces the test tone of each input's embedded
// audio (source 2 for SDI A, 3 for SDI B) from the next frame; an empty
// source brings the tone back.
TEST_F(QuillVideo, AnAudioSampleSourceReplacesTheTestToneOfTheEmbeddedAudio) {
  SetReg(kCardControl, 0xFF00);
  for (int input = 0; input < 2; ++input) {
    const uint32_t regs = uint32_t(input) * kInputStride;
    SetReg(kInputHancAddress + regs, kQuillBankTags[input] | 0x40000);
    SetReg(kInputControl + regs, kHancOn);
    card_->SetInputSignal(input, {.mode = 8, .embeddedChannels = 2});
  }
  std::vector<int> sources;
  card_->SetAudioSampleSource([&sources](int source, int channel, uint64_t index) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
    return uint32_t(0x1000000u | uint32_t(source) << 20 | uint32_t(channel) << 16 | uint32_t(index & 0xFFFF));
  });
  auto block = [this](int input) {
    std::vector<uint32_t> words(8 + 1920 * 2 + 1);
    std::lock_guard l(card_->Lock());
    EXPECT_TRUE(card_->Bank(input).Read(0x40000, words.data(), words.size() * 4));
    return words;
  };
  Step(40'000'000 * 3 + 1);  // frames 0 and 1 written; the bank holds frame 1
  for (int input = 0; input < 2; ++input) {
    SCOPED_TRACE(input);
    const auto words = block(input);
    for (uint32_t s : {0u, 1u, 1919u})
      for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t w = words[8 + s * 2 + c];
        EXPECT_EQ(w & 0xFF, c << 3) << "an embedded word of channel " << c;
        EXPECT_EQ(w >> 8, uint32_t(2 + input) << 20 | c << 16 | (1920 + s))
            << "sample " << s << ", bit 24 cut off";
      }
    EXPECT_EQ(words[8 + 1920 * 2], 1u);
  }
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<int>{2, 3}));

  card_->SetAudioSampleSource(nullptr);
  Step(40'000'000);  // frame 2, sample 3840 on
  const auto words = block(0);
  EXPECT_EQ(words[8] >> 8, TestAudioSample(0, 0, 3840));
  EXPECT_EQ(words[9] >> 8, TestAudioSample(0, 1, 3840));
}

TEST_F(QuillVideo, CapturedFramesAndTheirAudioAndTimecodeBlockLandInCardMemory) {
  SetReg(kCardControl, 0xFF00);
  const uint32_t lineBytes = 5120;  // 1920 pixels of V210
  SetReg(kInputLineBytes, lineBytes);
  SetReg(kInputFrameAddress, 0x40000000u | 0x80000);
  SetReg(kInputHancAddress, 0x40000000u | 0x40000);
  SetReg(kInputControl, kStreamOn | kHancOn);
  card_->SetInputSignal(0, {.mode = 8, .timecode = 0x01000024, .rate = 25, .embeddedChannels = 4});
  Step(40'000'000 * 3 + 1);  // three frames: two have passed since the first latch
  const auto frames = card_->InputFrames();
  ASSERT_EQ(frames.size(), 2u);
  std::lock_guard l(card_->Lock());
  CardMemory& bank = card_->Bank(0);
  uint64_t samples = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(frames[f].frame, f);
    EXPECT_EQ(frames[f].address, 0x40080000u);
    EXPECT_EQ(frames[f].bytes, lineBytes * 1080);
    EXPECT_EQ(frames[f].hancAddress, 0x40040000u);
    // Hardware writes each frame over the last at the same address; the
    // second is what is there now.
    if (f == 1) {
      for (uint32_t line : {0u, 1u, 539u, 1079u}) {
        uint32_t head[4];
        ASSERT_TRUE(bank.Read(0x80000 + line * lineBytes, head, sizeof head));
        EXPECT_EQ(head[0], 0x4E494654u);  // "TFIN"
        EXPECT_EQ(head[1], 1u);
        EXPECT_EQ(head[2], line);
        EXPECT_EQ(head[3], 0u);
      }
      EXPECT_EQ(bank.Read32(0x80000 + 1080 * lineBytes), 0u) << "nothing past the frame";
      // The block: four timecodes, then the samples of the four embedded
      // channels, read back by the library's decoder for that word stream.
      std::vector<uint32_t> words(0x10000);
      ASSERT_TRUE(bank.Read(0x40000, words.data(), words.size() * 4));
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(words[size_t(2 * k)], 0x00010000u) << "01:00:01:00, one digit a byte: frames, seconds";
        EXPECT_EQ(words[size_t(2 * k + 1)], 0x00010000u) << "minutes, hours";
      }
      EXPECT_EQ(words[8 + 1920 * 4], 1u) << "the end word follows the last sample";
      std::vector<int16_t> decoded(1920 * 4 * 2);
      HancDecodeDescriptor desc{};
      desc.samples = decoded.data();
      desc.channel_mask = 0xF;
      desc.sample_capacity = uint32_t(decoded.size());
      ASSERT_TRUE(hanc_decoder_ex(nullptr, words.data(), uint32_t(words.size()), &desc));
      EXPECT_EQ(desc.header[0], words[0]);
      EXPECT_EQ(desc.header[7], words[7]);
      ASSERT_EQ(desc.sample_count, 1920u * 4);
      samples = 1920;  // frame 1 starts at sample 1920 of the input
      for (uint32_t s = 0; s < 1920; ++s)
        for (uint32_t c = 0; c < 4; ++c)
          ASSERT_EQ(decoded[s * 4 + c], int16_t(TestAudioSample(0, int(c), samples + s) >> 8))
              << s << ":" << c;
    }
  }
  EXPECT_EQ(frames[0].timecode, 0x01000024u);
  EXPECT_EQ(frames[1].timecode, 0x01000100u);
}

TEST_F(QuillVideo, InFieldUpdateEachFieldIsItsOwnCaptureAndOnlyTheFirstHasABlock) {
  SetReg(kCardControl, 0xFF00);
  SetReg(kInputLineBytes + kInputStride, 1440);
  SetReg(kInputFrameAddress + kInputStride, 0x80000000u | 0x100000);
  SetReg(kInputHancAddress + kInputStride, 0x80000000u | 0xC0000);
  SetReg(kInputControl + kInputStride, kStreamOn | kHancOn | kFieldUpdate);
  card_->SetInputSignal(1, {.mode = 0});
  Step(20'000'000 * 5 + 1);  // five fields: four have passed since the first latch
  const auto frames = card_->InputFrames();
  ASSERT_EQ(frames.size(), 4u);
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(frames[f].input, 1);
    EXPECT_EQ(frames[f].bytes, 1440u * 288);
    EXPECT_EQ(frames[f].address, 0x80100000u);
    EXPECT_EQ(frames[f].hancAddress, f % 2 ? 0u : 0x800C0000u);
  }
  // Input B writes into its own bank.
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Bank(1).Read32(0x100000), 0x4E494654u);
  EXPECT_EQ(card_->Bank(0).Resident(), 0u);
}

TEST_F(QuillVideo, AFrameAddressOutsideTheBankWritesNothing) {
  SetReg(kCardControl, 0xFF00);
  SetReg(kInputLineBytes, 5120);
  SetReg(kInputFrameAddress, 0x40000000u | (0x8000000 - 4096));
  SetReg(kInputHancAddress, 0x40000000u | (0x8000000 - 16));
  SetReg(kInputControl, kStreamOn | kHancOn);
  card_->SetInputSignal(0, {.mode = 8});
  Step(200'000'000);
  EXPECT_FALSE(card_->InputFrames().empty());
  std::lock_guard l(card_->Lock());
  EXPECT_EQ(card_->Bank(0).Resident(), 0u);
}

TEST_F(QuillVideo, TheReferenceMeasurementDescribesTheReferenceSignal) {
  struct Case {
    const char* mode;
    uint32_t value;
  };
  const Case cases[] = {
      {"576i50", 625u | 25u << 16 | 1u << 31},
      {"486i59.94", 525u | 30u << 16 | 1u << 23 | 1u << 31},
      {"1080i59.94", 1125u | 30u << 16 | 1u << 23 | 1u << 31},
      {"1080p24", 1125u | 24u << 16 | 1u << 30 | 1u << 31},
      {"720p50", 750u | 50u << 16 | 1u << 30 | 1u << 31},
  };
  EXPECT_EQ(Reg(kReference), 0u);
  for (const Case& c : cases) {
    card_->SetReference(FindVideoTiming(c.mode)->mode);
    EXPECT_EQ(Reg(kReference), c.value) << c.mode;
    SetReg(kReference, 0);
    EXPECT_EQ(Reg(kReference), c.value) << "read-only";
  }
  card_->SetReference(kNoVideoMode);
  EXPECT_EQ(Reg(kReference), 0u);
}

}  // namespace
}  // namespace quilltest
