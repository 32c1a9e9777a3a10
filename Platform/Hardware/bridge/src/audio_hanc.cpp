// The card's audio engine and its HANC writer.
//
// Audio runs in blocks of 20 ms (960 sample frames at 48 kHz). While AES or
// analog capture is on, each block's tagged sample words go into the input
// ring and the head register moves on, with an audio input interrupt. While
// the output plays from its ring, each block consumes one chunk of ten
// channels from the read position, never past the output pointer the driver
// set, with an audio output interrupt.
//
// At each input frame with HANC capture on, the card writes the frame's HANC
// word stream: the frame's RP188 timecode packet on line 9, then per line a
// control word and the audio data packets of the input's embedded groups
// (ADF, header, four subframe words per sample set, checksum), and an end
// word.
//
// At each output frame an SDI port with HANC insertion on takes the word
// stream at its HANC address into the frame; the card keeps what each frame
// carried, and what its audio output consumed, so that what was played can be
// read back.
#include <tarn/clock.h>

#include <algorithm>

#include "bridge/BridgeCard.h"
#include "internal.h"

namespace tarnhw {

using namespace bridge;

namespace {
constexpr int kBlockFrames = 960;
constexpr int64_t kBlockNs = 20'000'000;
constexpr size_t kLogLimit = 1u << 23;  // words: about 17 s of the ten outputs
constexpr int kAesTags[8] = {0, 32, 1, 33, 2, 34, 3, 35};
constexpr int kAnalogTags[2] = {8, 40};
constexpr int kSourceAes = 0, kSourceAnalog = 1, kSourceSdiA = 2, kSourceSdiB = 3;

uint32_t SampleWord(int tag, uint32_t sample24) {
  const uint32_t reversed = ((sample24 >> 16) & 0xFF) | (sample24 & 0xFF00) | ((sample24 & 0xFF) << 16);
  return uint32_t(tag) << 24 | reversed;
}

uint32_t Parity8(uint32_t v) { return uint32_t(__builtin_popcount(v & 0xFF) & 1); }
uint32_t WithParity(uint32_t byte) {
  byte &= 0xFF;
  const uint32_t p = Parity8(byte);
  return byte | p << 8 | (p ^ 1u) << 9;
}
uint32_t WithInverse9(uint32_t v) {
  v &= 0x1FF;
  return v | (((v >> 8) ^ 1u) << 9);
}
uint32_t ThreeValues(uint32_t a, uint32_t b, uint32_t c) {
  return 0x80000000u | (c & 0x3FF) << 20 | (b & 0x3FF) << 10 | (a & 0x3FF);
}
// One AES3 subframe of a 20-bit sample in the three-value word of a packet.
uint32_t Subframe(uint32_t sample20, uint32_t channel, bool z) {
  const uint32_t a = (z ? 1u : 0u) | (channel & 3u) << 1 | (sample20 & 0x3F) << 3;
  const uint32_t b = (sample20 >> 6) & 0x1FF;
  uint32_t c = (sample20 >> 15) & 0x1F;
  const uint32_t bits = (a & 0x1FF) | (b & 0x1FF) << 9 | (c & 0xFF) << 18;
  c |= uint32_t(__builtin_popcount(bits) & 1) << 8;
  return ThreeValues(WithInverse9(a), WithInverse9(b), WithInverse9(c));
}
constexpr uint32_t kAudioDid[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};
constexpr size_t kHancStreamWords = 0x40000 / 4;  // one HANC buffer
constexpr size_t kOutputHancLimit = 1u << 23;     // words kept
constexpr uint32_t kEndWord = 0xC0008000u;
constexpr uint32_t kAdf = 0xBFFFFC00u;

uint32_t Unreversed(uint32_t word) { return ((word & 0xFF) << 16) | (word & 0xFF00) | ((word >> 16) & 0xFF); }
int32_t Signed24(uint32_t v) { return int32_t(v << 8) >> 8; }
}  // namespace

// The output a tag plays: AES outputs 1, 3, 5, 7 take tags 0-3, AES outputs
// 2, 4, 6, 8 tags 32-35, the analog outputs tags 8 and 40.
std::vector<int32_t> PlayedOutputSamples(const std::vector<uint32_t>& words, int output) {
  if (output < 0 || output > 9) return {};
  const uint32_t tag = output < 8 ? uint32_t(output / 2 + (output % 2 ? 32 : 0)) : (output == 8 ? 8u : 40u);
  std::vector<int32_t> samples;
  for (uint32_t w : words)
    if (w >> 24 == tag) samples.push_back(Signed24(Unreversed(w)));
  return samples;
}

std::vector<int32_t> PlayedEmbeddedSamples(const std::vector<OutputHancFrame>& frames, int port,
                                           int channel) {
  std::vector<int32_t> samples;
  if (channel < 0 || channel > 15) return samples;
  const uint32_t did = kAudioDid[channel / 4];
  for (const OutputHancFrame& f : frames) {
    if (f.port != port) continue;
    const std::vector<uint32_t>& w = f.words;
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == kEndWord) break;
      if (w[i] != kAdf || (w[i + 1] & 0x3FF) != did) continue;
      const uint32_t count = ((w[i + 1] >> 20) & 0xFF) / 3;  // subframe words
      i += 2;
      for (uint32_t k = 0; k < count && i < w.size(); ++k, ++i) {
        const uint32_t s = w[i];
        if (int((s >> 1) & 3) != channel % 4) continue;
        const uint32_t value = ((s >> 3) & 0x3F) | ((s >> 10) & 0x1FF) << 6 | ((s >> 20) & 0x1F) << 15;
        samples.push_back(Signed24(value << 4));
      }
    }
  }
  return samples;
}

void BridgeCard::SetAudioSampleSource(AudioSampleSource source) {
  std::lock_guard l(m_lock);
  m_audioSource = std::move(source);
}

void BridgeCard::StartAudioClock() {
  const uint64_t generation = ++m_audioGeneration;
  const int64_t due = tarn::clock::Now() + kBlockNs;
  m_audioTickId = m_scheduler.At(due, [this, generation](int64_t at) {
    std::lock_guard l(m_lock);
    if (generation != m_audioGeneration) return;
    OnAudioTick(at);
  });
}

void BridgeCard::OnAudioTick(int64_t due) {
  const uint32_t inputControl = m_fpga->Peek(kAudioInputControl);
  const bool aes = inputControl & (1u << 14), analog = inputControl & (1u << 30);
  if (aes || analog) {
    auto sample = [this](int source, int channel, uint64_t index) {
      return m_audioSource ? m_audioSource(source, channel, index) & 0xFFFFFFu
                           : TestAudioSample(source, channel, index);
    };
    for (int f = 0; f < kBlockFrames; ++f) {
      const uint64_t n = m_audioInputSamples++;
      auto put = [&](uint32_t word) {
        m_memory.Write32(kAudioInputRing + m_audioInputHead, word);
        m_audioInputHead = (m_audioInputHead + 4) % kAudioRingBytes;
      };
      if (aes)
        for (int c = 0; c < 8; ++c) put(SampleWord(kAesTags[c], sample(kSourceAes, c, n)));
      if (analog)
        for (int c = 0; c < 2; ++c) put(SampleWord(kAnalogTags[c], sample(kSourceAnalog, c, n)));
    }
    RaiseEvent(kAudioInputEvent);
  }
  const uint32_t outputControl = m_fpga->Peek(kAudioOutputControl);
  if (outputControl & (3u << 29)) {
    const uint32_t limit = (m_fpga->Peek(kAudioOutputPointer) & 0x3FFFFu) * 4 % kAudioRingBytes;
    for (int w = 0; w < kBlockFrames * kAudioOutputChannels && m_audioOutputRead != limit; ++w) {
      m_audioOutputLog.push_back(m_memory.Read32(kAudioOutputRing + m_audioOutputRead));
      m_audioOutputRead = (m_audioOutputRead + 4) % kAudioRingBytes;
    }
    while (m_audioOutputLog.size() > kLogLimit) m_audioOutputLog.pop_front();
    RaiseEvent(kAudioOutputEvent);
  }
  UpdateLine();
  const uint64_t generation = m_audioGeneration;
  m_audioTickId = m_scheduler.At(due + kBlockNs, [this, generation](int64_t at) {
    std::lock_guard l(m_lock);
    if (generation != m_audioGeneration) return;
    OnAudioTick(at);
  });
}

void BridgeCard::TakeOutputHanc(uint64_t field) {
  const uint32_t ports[2] = {kSdiPortA, kSdiPortB};
  const uint32_t addresses[2] = {kOutputHancAddressA, kOutputHancAddressB};
  for (int p = 0; p < 2; ++p) {
    const uint32_t port = m_fpga->Peek(ports[p]);
    if (!(port & kPortHanc)) continue;
    const uint32_t address = m_fpga->Peek(addresses[p]) & 0x1FFFFFFFu;
    OutputHancFrame frame{field, p, int((port & kPortChannel) >> 1), {}};
    // One copy of the whole buffer (or what of it the memory holds), then cut
    // after the end word: the output takes this at every frame.
    const uint64_t room = address < m_memory.Size() ? (m_memory.Size() - address) / 4 : 0;
    m_hancScratch.resize(size_t(std::min<uint64_t>(kHancStreamWords, room)));
    if (m_memory.Read(address, m_hancScratch.data(), m_hancScratch.size() * 4)) {
      auto end = std::find(m_hancScratch.begin(), m_hancScratch.end(), kEndWord);
      if (end != m_hancScratch.end()) ++end;
      frame.words.assign(m_hancScratch.begin(), end);
    }
    m_outputHancWords += frame.words.size();
    m_outputHanc.push_back(std::move(frame));
  }
  while (m_outputHancWords > kOutputHancLimit && !m_outputHanc.empty()) {
    m_outputHancWords -= m_outputHanc.front().words.size();
    m_outputHanc.pop_front();
  }
}

std::vector<OutputHancFrame> BridgeCard::OutputHanc() const {
  std::lock_guard l(m_lock);
  return {m_outputHanc.begin(), m_outputHanc.end()};
}

std::vector<uint32_t> BridgeCard::AudioOutputWords() const {
  std::lock_guard l(m_lock);
  return {m_audioOutputLog.begin(), m_audioOutputLog.end()};
}

void BridgeCard::WriteHancFrame(BridgeInput input, uint32_t address, uint64_t frame, uint32_t timecode) {
  const InputSignal& signal = m_inputs[size_t(input)];
  const VideoTiming* t = FindVideoTiming(signal.mode);
  if (!t) return;
  const int source = input == BridgeInput::SdiA ? kSourceSdiA : kSourceSdiB;
  const int channels = std::min(std::max(signal.embeddedChannels, 0), 16);
  const int groups = (channels + 3) / 4;
  // Sample sets of this frame at 48 kHz: the exact share of the frame period.
  auto setsBefore = [&](uint64_t f) {
    return uint64_t((unsigned __int128)f * 48000 * t->rateDen / t->rateNum);
  };
  const uint64_t first = setsBefore(frame);
  uint64_t left = setsBefore(frame + 1) - first;
  const uint32_t usable = t->lines > 40 ? t->lines - 20u : t->lines;
  const uint64_t perLine = std::max<uint64_t>(1, (left + usable - 1) / usable);
  auto& dbnOf = m_dbn[size_t(input)];
  std::vector<uint32_t> words;
  words.reserve(size_t(t->lines) + size_t(left) * 4 * size_t(groups) + 64);
  // RP188: sixteen user values, each with a nibble of the 64-bit timecode word
  // (one digit a byte) in bits 4-7.
  {
    uint64_t tc = 0;
    for (int d = 0; d < 8; ++d) tc |= uint64_t((timecode >> (4 * d)) & 0xF) << (8 * d);
    const uint32_t did = 0x260, sdid = 0x260, dc = 0x110;
    words.push_back(0xC0000000u | (9u << 16));
    words.push_back(0xBFFFFC00u);
    words.push_back(ThreeValues(did, sdid, dc));
    uint32_t sum = (did & 0x1FF) + (sdid & 0x1FF) + (dc & 0x1FF);
    for (int k = 0; k < 16; ++k) {
      const uint32_t v = WithParity(uint32_t((tc >> (4 * k)) & 0xF) << 4);
      sum += v & 0x1FF;
      words.push_back(v);
    }
    words.push_back(WithInverse9(sum));
  }
  uint64_t done = 0;
  for (uint32_t line = 10; line <= t->lines && left && groups; ++line) {
    const uint64_t n = std::min(left, perLine);
    words.push_back(0xC0000000u | (line << 16));
    for (int g = 0; g < groups; ++g) {
      const uint32_t did = kAudioDid[g], dbn = WithParity(dbnOf[size_t(g)]),
                     dc = WithParity(uint32_t(12 * n));
      words.push_back(0xBFFFFC00u);
      words.push_back(ThreeValues(did, dbn, dc));
      uint32_t sum = (did & 0x1FF) + (dbn & 0x1FF) + (dc & 0x1FF);
      for (uint64_t s = 0; s < n; ++s) {
        const uint64_t index = first + done + s;
        for (uint32_t j = 0; j < 4; ++j) {
          const int channel = 4 * g + int(j);
          uint32_t sample = 0;
          if (channel < channels)
            sample = (m_audioSource ? m_audioSource(source, channel, index) & 0xFFFFFFu
                                    : TestAudioSample(source, channel, index)) >>
                     4;
          const uint32_t w = Subframe(sample, j, index % 192 == 0);
          sum += (w & 0x1FF) + ((w >> 10) & 0x1FF) + ((w >> 20) & 0x1FF);
          words.push_back(w);
        }
      }
      words.push_back(WithInverse9(sum));
      dbnOf[size_t(g)] = dbnOf[size_t(g)] == 255 ? 1 : uint8_t(dbnOf[size_t(g)] + 1);
    }
    done += n;
    left -= n;
  }
  words.push_back(0xC0008000u);
  const size_t bytes = std::min<size_t>(words.size() * 4, 0x40000);
  if (m_memory.Contains(address, bytes)) m_memory.Write(address, words.data(), bytes);
}

}  // namespace tarnhw
