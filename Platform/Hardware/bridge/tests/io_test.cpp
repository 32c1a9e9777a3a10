// The FPGA's side channels: HANC word streams of each input frame (checked
// with TarnHancUtils), the audio rings, the RS-422 ports with a deck on the
// far end, and the I2C chips behind the bit-banged lines.
#include <TarnHancUtils.h>

#include "bridge_fixture.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace bridgetest {
namespace {

// Base of this file's tests. It configures the FPGA first because every test below works through
// its registers, and it offers stepping from one field event to the next.
class Io : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Configure();
    SetFpga(kOutputModeI2c, Fpga(kOutputModeI2c) | 0xFF00);  // no output clock
  }
  // Runs virtual time to events 0 through last of a signal that began at start. Each target is
  // computed from start, so rounding does not add up, and events already behind the clock are
  // skipped. A test can therefore call it again with a larger last and go on where it stopped.
  void StepEventsOf(int mode, int64_t start, uint64_t last) {
    const auto& t = *tarnhw::FindVideoTiming(mode);
    for (uint64_t k = 0; k <= last; ++k) {
      const int64_t at = start + tarnhw::FieldEventTime(t, k + 1);
      if (at > tarn::clock::Now()) Step(at - tarn::clock::Now());
    }
  }
};

// --- HANC ---------------------------------------------------------------------------
// The driver's reading of a word stream: audio packets by group, each sample
// word's channel and its 20 bits.
struct Decoded {
  // Indexed by 4 * group + channel within the group, so channel 2 of the second group lands in
  // samples[6].
  std::vector<uint32_t> samples[16];
};
// Walks the stream one 32-bit word at a time. Only packets with one of the four audio DIDs are
// unpacked, and other words are passed over. Every read is checked against the vector's end, so a
// cut-off stream ends the walk early.
Decoded DecodeAudio(const std::vector<uint32_t>& words) {
  static constexpr uint32_t kDids[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};
  Decoded d;
  for (size_t i = 0; i < words.size();) {
    const uint32_t w = words[i++];
    // Words with both top bits set carry no packet data here. Bit 15 in such a word ends the
    // stream, so whatever an earlier frame left further on in the buffer is not decoded.
    if ((w >> 30) == 3) {
      if (w & 0x8000) break;
      continue;
    }
    // The marker announces a packet whose header is the next word. A marker in the last place has
    // no header and is ignored.
    if (w != 0xBFFFFC00u || i >= words.size()) continue;
    const uint32_t header = words[i++];
    // The DID is compared with all ten bits, parity bits included. The data count sits in bits 20
    // to 27.
    const uint32_t did = header & 0x3FF, dc = (header >> 20) & 0xFF;
    int group = -1;
    for (int g = 0; g < 4; ++g)
      if (kDids[g] == did) group = g;
    // The words of a packet of another kind are not skipped by its count. They go through the loop
    // like any others.
    if (group < 0) continue;
    // The count is in 10-bit words, three to each 32-bit word, rounded up: 36 gives 35 / 3 + 1 =
    // 12 sample words.
    for (uint32_t k = 0; k < (dc - 1) / 3 + 1 && i < words.size(); ++k) {
      const uint32_t s = words[i++];
      const uint32_t channel = (s >> 1) & 3;
      // The 20 bits lie in three pieces: 6 bits from bit 3, 9 from bit 10 and 5 from bit 20. They
      // are joined as value bits 0-5, 6-14 and 15-19.
      const uint32_t value = ((s >> 3) & 0x3F) | ((s >> 10) & 0x1FF) << 6 | ((s >> 20) & 0x1F) << 15;
      d.samples[4 * group + int(channel)].push_back(value);
    }
    ++i;  // checksum
  }
  return d;
}

// Captures three frames per case into two alternating buffers. Each finished frame is checked
// twice, by the library's analyzer and by DecodeAudio against the expected tone.
TEST_F(Io, HancStreamsOfEachInputFrameDecodeWithTheAncillaryDataLibrary) {
  struct Case {
    int mode;
    BridgeInput input;
    int channels;
  };
  const Case cases[] = {{9, BridgeInput::SdiA, 8}, {0, BridgeInput::SdiB, 16}, {8, BridgeInput::SdiA, 2}};
  for (const auto& c : cases) {
    const auto& t = *tarnhw::FindVideoTiming(c.mode);
    SCOPED_TRACE(t.name);
    const bool b = c.input == BridgeInput::SdiB;
    const uint32_t control = b ? kHancControlB : kHancControlA, address = b ? kHancAddressB : kHancAddressA;
    // Taken right before the signal is applied, because StepEventsOf counts the field events from
    // this moment.
    const int64_t start = tarn::clock::Now();
    card_->SetInputSignal(
        c.input, {.mode = c.mode, .timecode = 0x10595928, .rate = 30, .embeddedChannels = c.channels});
    // The buffers are 0x40000 bytes apart, exactly the 0x10000 words read back below, so a read
    // never reaches into the other buffer.
    const uint32_t buffers[2] = {0x200000, 0x240000};
    // One state serves all frames of a case, so the analyzer carries what it keeps from one frame
    // into the next.
    HancAnalyzerState state{};
    for (auto& l : state.last_data_block_number) l = -1;
    // Samples per channel already checked. The tone runs on across frames, so the expected index
    // must not restart at each one.
    uint64_t sets = 0;
    SetFpga(address, buffers[0]);
    SetFpga(control, Fpga(control) | kHancCaptureEnable);
    StepEventsOf(c.mode, start, 0);  // frame 0 starts with buffer 0
    for (int frame = 1; frame <= 3; ++frame) {
      // The address has to be set before the frame that uses it begins. For frame 1 this sets
      // buffer 1 while frame 0 is still going to buffer 0, which is then read.
      SetFpga(address, buffers[frame & 1]);
      StepEventsOf(c.mode, start, uint64_t(2 * frame));  // frame - 1 is written, frame latched
      std::vector<uint32_t> words(0x10000);
      {
        std::lock_guard l(card_->Lock());
        ASSERT_TRUE(card_->Memory().Read(buffers[(frame - 1) & 1], words.data(), words.size() * 4));
      }
      EXPECT_TRUE(hanc_stream_analyzer(words.data(), uint32_t(words.size()), &state))
          << "frame " << frame - 1;
      const Decoded d = DecodeAudio(words);
      const uint64_t perFrame = d.samples[0].size();
      // A frame need not hold a whole number of samples. At 30000/1001 frames a second it is
      // 1601.6, so both 1601 and 1602 pass.
      EXPECT_NEAR(double(perFrame), 48000.0 * t.rateDen / t.rateNum, 1.0);
      for (int ch = 0; ch < 16; ++ch) {
        SCOPED_TRACE(ch);
        // Audio is embedded in whole groups of four. With 2 channels the count rounds up to 4:
        // channels 2 and 3 are present but silent, and 4 to 15 have no samples.
        ASSERT_EQ(d.samples[ch].size(), ch < (c.channels + 3) / 4 * 4 ? perFrame : 0u);
        for (size_t s = 0; s < d.samples[ch].size(); ++s) {
          // The tone is a 24-bit sample while the packet carries 20 bits, so the low four are
          // dropped. SDI A is source 2 and SDI B source 3.
          const uint32_t want = ch < c.channels ? tarnhw::TestAudioSample(b ? 3 : 2, ch, sets + s) >> 4 : 0;
          ASSERT_EQ(d.samples[ch][s], want) << "sample " << s;
        }
      }
      sets += perFrame;
    }
    // Capture and signal are both taken away so that the next case begins with its own signal and
    // start time; SDI A is used twice.
    SetFpga(control, Fpga(control) & ~kHancCaptureEnable);
    card_->SetInputSignal(c.input, {});
  }
}

// --- Audio ------------------------------------------------------------------------------
TEST_F(Io, AudioCaptureWritesTaggedSampleWordsAndMovesTheHead) {
  SetFpga(kAudioInputControl, 1u << 14);  // AES capture
  Step(20'000'000);
  // 20 ms at 48 kHz are 960 sample frames of eight words. The head counts words, not bytes.
  EXPECT_EQ(Fpga(kAudioInputHead) & 0x3FFFF, 960u * 8);
  EXPECT_TRUE(Fpga(kAvStatus) & kAudioInputEvent);
  EXPECT_TRUE(Fpga(kAudioInputControl) & (1u << 28));
  std::lock_guard l(card_->Lock());
  // The tag each of a frame's eight words carries in its top byte, in ring order.
  const int tags[8] = {0, 32, 1, 33, 2, 34, 3, 35};
  for (uint32_t frame : {0u, 1u, 959u}) {
    for (int ch = 0; ch < 8; ++ch) {
      const uint32_t w = card_->Memory().Read32(kAudioInputRing + (frame * 8 + uint32_t(ch)) * 4);
      const uint32_t s = tarnhw::TestAudioSample(0, ch, frame);
      EXPECT_EQ(w >> 24, uint32_t(tags[ch]));
      // The low 24 bits hold the sample with its bytes swapped end for end: 0x123456 is stored as
      // 0x563412.
      EXPECT_EQ(w & 0xFFFFFF, ((s >> 16) & 0xFF) | (s & 0xFF00) | ((s & 0xFF) << 16)) << "bytes reversed";
    }
  }
}

// A source given by the test replaces the test tone on every audio input:
// the AES ring's words and the embedded samples of an input's HANC stream
// carry its samples, and an empty source brings the tone back.
TEST_F(Io, AnAudioSampleSourceReplacesTheTestToneOnEveryInput) {
  // Keeps a source number only when it differs from the one before, so the list shows the order in
  // which inputs asked for samples.
  std::vector<int> sources;
  card_->SetAudioSampleSource([&sources](int source, int channel, uint64_t index) {
    if (sources.empty() || sources.back() != source) sources.push_back(source);
    return uint32_t(0x1000000u | uint32_t(source) << 20 | uint32_t(channel) << 16 | uint32_t(index & 0xFFFF));
  });
  auto want = [](int source, int channel, uint64_t index) {
    return uint32_t(source) << 20 | uint32_t(channel) << 16 | uint32_t(index & 0xFFFF);  // bit 24 cut off
  };
  SetFpga(kAudioInputControl, 1u << 14);  // AES capture
  Step(20'000'000);
  // Capture must stop here. Otherwise the AES input would go on asking for samples during the SDI
  // part and source 0 would turn up in the list again.
  SetFpga(kAudioInputControl, 0);
  {
    std::lock_guard l(card_->Lock());
    for (uint32_t frame : {0u, 1u, 959u})
      for (int ch = 0; ch < 8; ++ch) {
        const uint32_t w = card_->Memory().Read32(kAudioInputRing + (frame * 8 + uint32_t(ch)) * 4);
        const uint32_t s = want(0, ch, frame);
        ASSERT_EQ(w & 0xFFFFFF, ((s >> 16) & 0xFF) | (s & 0xFF00) | ((s & 0xFF) << 16))
            << "frame " << frame << " channel " << ch;
      }
  }
  // Embedded audio of SDI A, two frames of 1080i59.94.
  const int64_t start = tarn::clock::Now();
  card_->SetInputSignal(BridgeInput::SdiA,
                        {.mode = 9, .timecode = 0x01000000, .rate = 30, .embeddedChannels = 4});
  SetFpga(kHancAddressA, 0x200000);
  SetFpga(kHancControlA, Fpga(kHancControlA) | kHancCaptureEnable);
  // Event 2 completes frame 0, the only frame read, so the address is not moved on.
  StepEventsOf(9, start, 2);
  std::vector<uint32_t> words(0x10000);
  {
    std::lock_guard l(card_->Lock());
    ASSERT_TRUE(card_->Memory().Read(0x200000, words.data(), words.size() * 4));
  }
  const Decoded d = DecodeAudio(words);
  // Without this check an empty decode would pass, since the loops below would compare nothing.
  ASSERT_FALSE(d.samples[0].empty());
  // Four low bits are lost on the way: source 2, channel 3, index 5 is 0x230005 and arrives as
  // 0x23000. The channel and source stay exact, the index only in steps of 16.
  for (int ch = 0; ch < 4; ++ch)
    for (size_t s = 0; s < d.samples[ch].size(); ++s)
      ASSERT_EQ(d.samples[ch][s], want(2, ch, s) >> 4) << "channel " << ch << " sample " << s;
  EXPECT_EQ(sources, (std::vector<int>{0, 2}));

  // Without a source the tone is back.
  card_->SetAudioSampleSource(nullptr);
  // Byte offset where capture will resume, read before it is enabled again. The sample expected
  // there is number 960: the count goes on from the first run and leaves out the time capture was
  // off.
  const uint32_t head = (Fpga(kAudioInputHead) & 0x3FFFF) * 4;
  SetFpga(kAudioInputControl, 1u << 14);
  Step(20'000'000);
  std::lock_guard l(card_->Lock());
  const uint32_t w = card_->Memory().Read32(kAudioInputRing + head);
  const uint32_t s = tarnhw::TestAudioSample(0, 0, 960);
  EXPECT_EQ(w & 0xFFFFFF, ((s >> 16) & 0xFF) | (s & 0xFF00) | ((s & 0xFF) << 16));
}

TEST_F(Io, TheInputHeadWrapsAndTheResetPulseReturnsItToTheStart) {
  SetFpga(kAudioInputControl, (1u << 14) | (1u << 30));  // AES and analog: 10 words a frame
  Step(20'000'000LL * 28);                               // 28 x 38400 bytes passes 1 MB
  // 28 x 38400 is 1075200 bytes, which is 26624 past 1 MB, so the head has wrapped once.
  EXPECT_EQ((Fpga(kAudioInputHead) & 0x3FFFF) * 4, 28u * 38400 % kAudioRingBytes);
  // The reset is a pulse, bit 12 set and then cleared. Capture stays enabled, but no virtual time
  // is stepped before the head is read.
  SetFpga(kAudioInputControl, Fpga(kAudioInputControl) | (1u << 12));
  SetFpga(kAudioInputControl, Fpga(kAudioInputControl) & ~(1u << 12));
  EXPECT_EQ(Fpga(kAudioInputHead) & 0x3FFFF, 0u);
}

TEST_F(Io, AudioOutputConsumesItsRingUpToThePointer) {
  {
    std::lock_guard l(card_->Lock());
    // Each word holds its own index, so a skipped or repeated word would show in the comparison.
    for (uint32_t i = 0; i < 12000; ++i) card_->Memory().Write32(kAudioOutputRing + 4 * i, 0xA0000000u + i);
  }
  SetFpga(kAudioOutputPointer, 12000);  // in words
  SetFpga(kAudioOutputControl, 1u << 29);
  Step(20'000'000);
  auto words = card_->AudioOutputWords();
  ASSERT_EQ(words.size(), 9600u) << "one block of ten channels";
  EXPECT_EQ(words[9599], 0xA0000000u + 9599);
  // Only 2400 of the next block's 9600 words lie before the pointer. The returned list covers
  // everything played since the start, hence 12000.
  Step(20'000'000);
  words = card_->AudioOutputWords();
  ASSERT_EQ(words.size(), 12000u) << "stops at the pointer";
  EXPECT_TRUE(Fpga(kAvStatus) & kAudioOutputEvent);
  SetFpga(kAudioOutputControl, 0);
  Step(20'000'000);
  EXPECT_EQ(card_->AudioOutputWords().size(), 12000u) << "stopped";
}

// The output plays each word by its tag, the 24-bit sample in the card's
// byte order: the samples read back per output are the ones put in the ring.
TEST_F(Io, PlayedOutputsAreReadBackByTagInTheCardsByteOrder) {
  constexpr uint32_t kTags[10] = {0, 1, 2, 3, 8, 32, 33, 34, 35, 40};  // AES 1, 3, 5, 7, analog 1, AES 2 ...
  // Output played by each slot of a frame: slot 5 carries tag 32 and belongs to output 1. Ring
  // order and output order differ, so reading back by position would fail.
  constexpr int kOutputOfSlot[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  auto sample = [](int output, uint32_t n) {
    // Shifting up and back down extends the sign from bit 23. For output 0, n = 128 gives
    // 0x810180, which becomes -8322688, so negative samples are covered too.
    return int32_t((n * 0x10203u + uint32_t(output) * 0x51u) << 8) >> 8;
  };
  {
    std::lock_guard l(card_->Lock());
    for (uint32_t n = 0; n < 960; ++n)
      for (int slot = 0; slot < 10; ++slot) {
        // The extended sign is masked off because the top byte of the ring word belongs to the
        // tag.
        const uint32_t v = uint32_t(sample(kOutputOfSlot[slot], n)) & 0xFFFFFF;
        const uint32_t reversed = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
        card_->Memory().Write32(kAudioOutputRing + 4 * (10 * n + uint32_t(slot)),
                                kTags[slot] << 24 | reversed);
      }
  }
  SetFpga(kAudioOutputPointer, 9600);
  SetFpga(kAudioOutputControl, 1u << 29);
  Step(20'000'000);
  const auto words = card_->AudioOutputWords();
  for (int output = 0; output < 10; ++output) {
    const std::vector<int32_t> played = tarnhw::PlayedOutputSamples(words, output);
    ASSERT_EQ(played.size(), 960u) << "output " << output;
    for (uint32_t n = 0; n < 960; ++n) ASSERT_EQ(played[n], sample(output, n)) << output << " " << n;
  }
}

// --- RS-422 ----------------------------------------------------------------------------
class Serial : public Io {
 protected:
  // What a driver does: wait for the transmitter, send with the strobe.
  bool Send(int port, uint8_t byte) {
    uint32_t v = Fpga(kSerialData);
    if (!(v & (1u << 26))) return false;
    // Port in bits 24-25, byte in bits 16-23, both cleared first, and bit 27 as the strobe. Byte
    // 0x11 for port 2 adds 0x0A110000.
    SetFpga(kSerialData, (v & ~0x3FF0000u) | uint32_t(port) << 24 | uint32_t(byte) << 16 | (1u << 27));
    return true;
  }
  // Drains the receiver: while bit 10 reports a byte, its port and value are noted and writing bit
  // 11 takes it, which brings up the next one.
  std::vector<std::pair<int, uint8_t>> Receive() {
    std::vector<std::pair<int, uint8_t>> got;
    for (uint32_t v; (v = Fpga(kSerialData)) & (1u << 10);) {
      got.emplace_back(int((v >> 8) & 3), uint8_t(v));
      SetFpga(kSerialData, v | (1u << 11));
    }
    return got;
  }
};

TEST_F(Serial, TheTransmitterIsBusyForOneByteTimeAt38400Baud) {
  ASSERT_TRUE(Send(0, 0x55));
  EXPECT_FALSE(Fpga(kSerialData) & (1u << 26));
  EXPECT_FALSE(Send(0, 0x66)) << "busy";
  // Steps to one nanosecond before the end and then over it, pinning the busy time exactly.
  Step(kSerialByteNs - 1);
  EXPECT_FALSE(Fpga(kSerialData) & (1u << 26));
  Step(1);
  EXPECT_TRUE(Fpga(kSerialData) & (1u << 26));
}

TEST_F(Serial, BytesReachADeckOnTheirPortAndItsAnswerComesBack) {
  // The reference deck gets the same request directly, without the card, so its answer is the
  // expected one and no reply bytes are written into the test.
  tarnhw::VtrModel deck, reference;
  tarnhw::VtrLine line(deck, [this](const uint8_t* b, size_t n) { card_->SerialReceive(2, b, n); });
  card_->ConnectSerialPort(2, [&line](const uint8_t* b, size_t n) { line.FromController(b, n); });
  int peerOnOtherPort = 0;
  card_->ConnectSerialPort(1, [&](const uint8_t*, size_t) { ++peerOnOtherPort; });
  const uint8_t request[] = {0x00, 0x11, 0x11};  // device type request
  for (uint8_t b : request) {
    ASSERT_TRUE(Send(2, b));
    EXPECT_TRUE(Receive().empty()) << "nothing before the byte time is over";
    Step(kSerialByteNs);
  }
  auto got = Receive();
  reference.Receive(request, sizeof request);
  uint8_t want[16];
  const size_t n = reference.Transmit(want, sizeof want);
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].first, 2);
    EXPECT_EQ(got[i].second, want[i]);
  }
  EXPECT_EQ(peerOnOtherPort, 0);
  EXPECT_EQ(deck.MessagesReceived(), 1u);
}

// Acknowledging and taking are separate: the status write lets the line go while both bytes still
// wait in the receiver.
TEST_F(Serial, AReceivedByteRaisesTheSerialReceiveEventUntilTaken) {
  SetBridge(kIntcsr, kPciInterruptEnable | kLocalInterruptEnable);
  SetFpga(kInterruptEnable, 1u << 4);
  const uint8_t bytes[] = {1, 2};
  card_->SerialReceive(3, bytes, 2);
  EXPECT_TRUE(Fpga(kAvStatus) & kSerialReceiveEvent);
  EXPECT_TRUE(card_->Pci().InterruptLine());
  SetFpga(kAvStatus, 1u << 3);
  EXPECT_FALSE(card_->Pci().InterruptLine());
  auto got = Receive();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::make_pair(3, uint8_t(2)));
}

// --- I2C --------------------------------------------------------------------------------
// The bit-banged master a driver runs on register 0x1C.
class I2c : public Io {
 protected:
  static constexpr uint32_t kScl = 1u << 28, kSda = 1u << 30;
  // The register also holds the output mode bits, so only the two line bits are replaced.
  void Lines(bool scl, bool sda) {
    SetFpga(kOutputModeI2c, (Fpga(kOutputModeI2c) & ~(kScl | kSda)) | (scl ? kScl : 0) | (sda ? kSda : 0));
  }
  bool SdaSense() { return Fpga(kOutputModeI2c) & (1u << 31); }
  // Data falls while the clock is high, which is what marks a start, and the clock is left low so
  // that data may change.
  void Start() {
    Lines(true, true);
    Lines(true, false);
    Lines(false, false);
  }
  // Data is pulled low under a low clock first, so that it can rise while the clock is high, the
  // mark of a stop.
  void Stop() {
    Lines(false, false);
    Lines(true, false);
    Lines(true, true);
  }
  // 0 acknowledged, 2 SDA held low, 3 no acknowledge.
  int WriteByte(uint8_t byte) {
    for (int b = 7; b >= 0; --b) {
      const bool bit = (byte >> b) & 1;
      Lines(false, bit);
      // A released line that still reads low is held by something else. Only 1 bits can reveal
      // this, as a 0 looks the same either way.
      if (bit && !SdaSense()) return 2;
      Lines(true, bit);
      Lines(false, bit);
    }
    // Releases data for the ninth clock, in which the addressed chip pulls it low to acknowledge.
    Lines(false, true);
    Lines(true, true);
    const int result = SdaSense() ? 3 : 0;
    Lines(false, true);
    return result;
  }
  uint8_t ReadByte(bool ack) {
    uint8_t v = 0;
    Lines(false, true);
    for (int b = 0; b < 8; ++b) {
      Lines(true, true);
      v = uint8_t(v << 1 | (SdaSense() ? 1 : 0));
      Lines(false, true);
    }
    // Acknowledging asks the chip for another byte. The last byte of a read goes without it, so
    // the chip lets go of the line before the stop.
    Lines(false, !ack);
    Lines(true, !ack);
    Lines(false, !ack);
    Lines(false, true);
    return v;
  }
  // After the first failure the remaining bytes are skipped and its code is returned, but the stop
  // is sent regardless, leaving the bus idle. With no values it only sets the register pointer.
  int WriteRegisters(uint8_t chip, uint8_t reg, std::vector<uint8_t> values) {
    Start();
    int r = WriteByte(uint8_t(chip << 1));
    if (!r) r = WriteByte(reg);
    for (uint8_t v : values)
      if (!r) r = WriteByte(v);
    Stop();
    return r;
  }
};

TEST_F(I2c, ChipsTakeWritesAnswerReadsAndOtherAddressesAreNotAcknowledged) {
  EXPECT_EQ(WriteRegisters(0x2B, 0x4C, {0xCB, 0x8A, 0x09, 0x2A}), 0);
  EXPECT_EQ(card_->I2cRegister(0x2B, 0x4E), 0x09);
  const auto log = card_->I2cWrites();
  // The register number advances with each value, from 0x4C to 0x4F. The log holds the four
  // values, not the address or pointer bytes.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].reg, 0x4F);
  EXPECT_EQ(log[3].value, 0x2A);
  EXPECT_EQ(WriteRegisters(0x55, 0x00, {1}), 3) << "nobody at 0x55";
  // Read back: pointer, repeated start, read address, two bytes.
  EXPECT_EQ(WriteRegisters(0x2B, 0x4D, {}), 0);
  Start();
  // The low bit set asks for a read. The pointer set to 0x4D has outlived the stop in between, so
  // 0x4D and 0x4E are returned.
  ASSERT_EQ(WriteByte(uint8_t(0x2B << 1 | 1)), 0);
  EXPECT_EQ(ReadByte(true), 0x8A);
  EXPECT_EQ(ReadByte(false), 0x09);
  Stop();
}

TEST_F(I2c, TheDecoderStatusTellsWhetherTheAnalogInputHasASignal) {
  for (int mode : {tarnhw::kNoVideoMode, 1}) {
    card_->SetInputSignal(BridgeInput::Analog, {.mode = mode});
    ASSERT_EQ(WriteRegisters(0x20, 0x10, {}), 0);
    Start();
    // 0x41 is chip 0x20 with the read bit. Bit 0 of its register 0x10 follows the signal.
    ASSERT_EQ(WriteByte(0x41), 0);
    EXPECT_EQ(ReadByte(false) & 1, mode == 1 ? 1 : 0);
    Stop();
  }
}

TEST_F(I2c, AStuckDataLineFailsOneTransactionThenClears) {
  card_->ArmFault(tarnhw::CardFault::StuckI2cLine);
  Stop();  // a closing stop before any start does not end the fault
  EXPECT_FALSE(SdaSense());
  // The address byte is 0x56, binary 01010110. Its leading 0 goes out unnoticed and the following
  // 1 reads back low, which gives 2.
  EXPECT_EQ(WriteRegisters(0x2B, 0x01, {0x11}), 2);
  EXPECT_TRUE(SdaSense()) << "released after the failed transaction's stop";
  EXPECT_EQ(WriteRegisters(0x2B, 0x01, {0x11}), 0);
  EXPECT_EQ(card_->I2cRegister(0x2B, 0x01), 0x11);
}

// --- Surprise removal -------------------------------------------------------------------------
TEST_F(Io, ASurpriseRemovedCardReadsAllOnesAndLetsItsLineGo) {
  SetBridge(kIntcsr, kPciInterruptEnable | kLocalInterruptEnable);
  SetFpga(kInterruptEnable, 1u << 4);
  const uint8_t byte = 1;
  card_->SerialReceive(0, &byte, 1);
  ASSERT_TRUE(card_->Pci().InterruptLine());
  card_->ArmFault(tarnhw::CardFault::SurpriseRemoval);
  EXPECT_FALSE(card_->Pci().InterruptLine());
  EXPECT_EQ(Bridge(kIntcsr), 0xFFFFFFFFu);
  EXPECT_EQ(Fpga(kVersion), 0xFFFFFFFFu);
  SetFpga(kLtcOutLow, 5);
  uint32_t id = 0;
  card_->Pci().Card().read_config(0, &id, 4);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  Step(100'000'000);  // the clocks run on without reaching anything
}

}  // namespace
}  // namespace bridgetest
