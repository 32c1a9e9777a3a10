// The contract's virtual-card backends: a card held in memory behind the
// core library's test factory, one per card family.
#include <memory>

#include "VirtualCard.h"
#include "contract_backend.h"

namespace contract {
namespace {

// Runs contract checks against a simulated card that advances only when a method steps its bench
// or after RunClockFreely. Construction adds the card to the bench, then installs the bench's
// device factory. Methods announcing an expected answer are empty, while those standing for
// outside events change the card's state and, where time matters, step frames or fields. Results
// are read back from the card or from the bench's call record.
class VirtualCardBackend : public Backend {
 public:
  explicit VirtualCardBackend(unsigned card_type)
      : card_(bench_.AddCard(Config(card_type))),
        card_type_(card_type),
        firmware_(Config(card_type).firmware_version) {
    install_ = bench_.Install();
  }
  ~VirtualCardBackend() override { bench_.ReleaseWaiters(); }

  unsigned CardType() const override { return card_type_; }
  unsigned FirmwareVersion() const override { return firmware_; }
  bool RoutesConnectors() const override { return true; }
  bool HasScaler() const override { return true; }
  bool LoadsLookupTables() const override { return true; }
  bool PlaysAudioOutput() const override { return true; }

  // The card keeps what was set: nothing to arrange.
  void WillAnswerProperty(unsigned, uint64_t) override {}
  void FailNextProperty() override { card_.InjectFault(tarn::VirtualCardFault::Property); }
  void WillAnswerAnalog(unsigned, int32_t) override {}
  void SerialArrives(unsigned port, const std::vector<uint8_t>& bytes) override {
    card_.Serial(port).Write(bytes.data(), bytes.size());
  }
  void AudioArrives(CLoomset4*, unsigned, unsigned, bool) override {
    // The card numbers its samples from its own start; the contract's
    // samples count from the first one that arrives now.
    auto base = std::make_shared<uint64_t>(~0ull);
    // The callback shares ownership of base, so the value outlives this method. If the card first
    // asks for frame 48000, that becomes the base, and frame 48003 then yields sample 3, on
    // whichever channel.
    card_.SetAudioSource([base](uint64_t frame, unsigned channel) {
      if (*base == ~0ull) *base = frame;
      return AudioSample(static_cast<unsigned>(frame - *base), channel);
    });
    bench_.StepFrames(1);
  }
  bool PlayedAudio(unsigned, unsigned frames, std::vector<int16_t>* samples) override {
    bench_.StepFrames(frames);
    *samples = card_.PlayedAudio();
    return true;
  }
  void SyncWaitPends() override {}
  uint32_t CompleteSyncWait(HANDLE event, unsigned channel) override {
    // The zero timeout only polls, so an event already signalled costs no step. Otherwise time
    // moves one field per poll, eight at most, and the count is returned either way.
    for (int i = 0; i < 8 && WaitForSingleObject(event, 0) != WAIT_OBJECT_0; ++i) bench_.StepFields(1);
    return card_.FieldCount(channel);
  }
  void HancOutputBufferFree() override {}
  void HancOutputExhausted(CLoomset4* device) override {
    // Takes buffers without giving any back until a negative result says none is left; 256 bounds
    // the loop.
    for (int i = 0; i < 256 && GetHancBuffer(device, nullptr, 0) >= 0; ++i) {
    }
  }
  void HancInputFrame(bool signal) override {
    card_.SetInputSignal(VIDEO_CHANNEL_INPUT_A, signal ? VID_FMT_576I_5000 : VID_INVALID);
    bench_.StepFrames(1);
  }
  void NothingCaptured() override {}
  CapturedFrameFacts CaptureFrame(CLoomset4* device) override {
    unsigned engine = CAPTURE;
    device->set_video_engine(&engine);
    device->video_capture_start(0);
    bench_.StepFrames(1);
    std::vector<tarn::CapturedFrame> captured = card_.Captured(VIDEO_CHANNEL_INPUT_A);
    // An all-ones buffer id tells the caller that the step captured nothing.
    if (captured.empty()) return CapturedFrameFacts{0xFFFFFFFFu, 0, 0};
    const tarn::CapturedFrame& f = captured.front();
    return CapturedFrameFacts{f.buffer_id, f.field_count, static_cast<uint32_t>(f.timecodes[0])};
  }
  void WillAnswerConnectors(const std::vector<ConnectorSetting>&) override {}

  uint64_t StoredProperty(unsigned id) override { return card_.Property(id, 0); }
  std::vector<uint8_t> SerialSent(unsigned port) override { return card_.Serial(port).Read(); }
  uint32_t FrameMemoryFormat(unsigned buffer_id) override {
    // Only the low 12 bits of the id pick the channel: 0x3005 reads channel 0x205.
    return static_cast<uint32_t>(card_.Property(VIDEO_MEMORY_FORMAT, 0x200 + (buffer_id & 0xFFF)));
  }
  bool SawOperation(const std::string& op) override {
    // The card records the present variants under the one they all take.
    bool seen = false;
    // Matches by prefix, so a longer recorded name starting with op counts too.
    for (const tarn::VirtualCardCall& call : bench_.Calls()) seen = seen || call.op.rfind(op, 0) == 0;
    // Each query empties the record, so the next one sees only later calls.
    bench_.ClearCalls();
    return seen;
  }
  void RunClockFreely() override { bench_.SetAutoStep(true); }

 private:
  // Must stay declared before card_, whose initialiser calls AddCard on it; it is also destroyed
  // after card_ and install_.
  tarn::VirtualCardBench bench_;
  // Static because the constructor calls it while members are still being initialised.
  static tarn::VirtualCardConfig Config(unsigned card_type) {
    tarn::VirtualCardConfig config;
    config.card_type = card_type;
    config.input_mode[0] = VID_FMT_576I_5000;
    return config;
  }

  tarn::VirtualCard card_;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> install_;
  unsigned card_type_ = 0;
  unsigned firmware_ = 0;
};

// Constructed during static initialisation; the lambda builds a fresh backend on every call.
const ContractBackendRegistrar kNewest("VirtualCardNewestFamily",
                                       [] { return std::make_unique<VirtualCardBackend>(25); });
const ContractBackendRegistrar kBridge("VirtualCardBridgeChip",
                                       [] { return std::make_unique<VirtualCardBackend>(17); });

}  // namespace
}  // namespace contract
