// A backend of the CLoomset4 contract: one card behind the core library's
// factory, and the means to arrange what that card holds next and to read
// what it received. The contract's tests are written against this interface
// only, so each backend runs the same tests.
//
// Arrangements are made just before the call they serve: a card that keeps
// its own state (the virtual card) arranges it for real; a scripted driver
// queues the answer that call will get.
//
// A backend registers itself with ContractBackendRegistrar in its own file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Loomset3.h"

namespace contract {

// A sample of the input audio: sample frame `frame`, channel `channel`.
inline int16_t AudioSample(unsigned frame, unsigned channel) {
  return static_cast<int16_t>((frame * 16 + channel + 1) & 0x7FFF);
}

// One captured frame as the card reports it.
struct CapturedFrameFacts {
  uint32_t buffer_id;
  uint32_t field_count;
  uint32_t timecode;  // low word of the first timecode
  // How many fields the card's count may run ahead of field_count: a card
  // running in real time can take a frame's count a frame late.
  uint32_t field_count_slack = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The card: type, firmware, and what it offers.
  virtual unsigned CardType() const = 0;
  virtual unsigned FirmwareVersion() const = 0;
  bool NewestFamily() const;
  virtual bool RoutesConnectors() const = 0;
  virtual bool HasScaler() const = 0;
  virtual bool LoadsLookupTables() const = 0;
  virtual bool PlaysAudioOutput() const = 0;
  // False for a property id the card's driver does not answer: setting and
  // querying it fail cleanly and change nothing.
  virtual bool HandlesProperty(unsigned /*id*/) const { return true; }
  // False when the card's driver has no analog attribute request: setting and
  // getting an attribute fail cleanly and change nothing.
  virtual bool KeepsAnalogAttributes() const { return true; }
  // An analog attribute the card keeps and answers (the contract sets it to 5).
  virtual unsigned AnalogAttribute() const { return 18; }
  // True when the card still hands out input HANC buffers, marked, while its
  // input has no signal; a card without input frames then has none to give.
  virtual bool HancInputWithoutSignal() const { return true; }
  // True when the card has analog video connectors besides its SDI ones.
  virtual bool HasAnalogConnectors() const { return false; }

  // Arrangements.
  virtual void WillAnswerProperty(unsigned id, uint64_t value) = 0;
  virtual void FailNextProperty() = 0;
  virtual void WillAnswerAnalog(unsigned id, int32_t value) = 0;
  virtual void SerialArrives(unsigned port, const std::vector<uint8_t>& bytes) = 0;
  // `frames` sample frames of AudioSample on the input, read next with
  // `channel_mask` in 16-bit (sixteen) or 32-bit samples.
  virtual void AudioArrives(CLoomset4* device, unsigned frames, unsigned channel_mask, bool sixteen) = 0;
  // The next sync wait stays pending until CompleteSyncWait.
  virtual void SyncWaitPends() = 0;
  // Completes the pending asynchronous sync wait whose event is `event`;
  // answers the field count it reports.
  virtual uint32_t CompleteSyncWait(HANDLE event, unsigned channel) = 0;
  virtual void HancOutputBufferFree() = 0;
  virtual void HancOutputExhausted(CLoomset4* device) = 0;
  // An input frame's HANC buffer waits on channel 2, with or without signal.
  virtual void HancInputFrame(bool signal) = 0;
  virtual void NothingCaptured() = 0;
  virtual CapturedFrameFacts CaptureFrame(CLoomset4* device) = 0;
  virtual void WillAnswerConnectors(const std::vector<ConnectorSetting>& settings) = 0;
  // Playback buffer `buffer_id` is held by the device, ready to be tagged and
  // presented (a card whose driver keeps settings per held frame needs it).
  virtual void FrameHeld(CLoomset4* /*device*/, unsigned /*buffer_id*/) {}

  // What the card received.
  virtual uint64_t StoredProperty(unsigned id) = 0;
  virtual std::vector<uint8_t> SerialSent(unsigned port) = 0;
  virtual uint32_t FrameMemoryFormat(unsigned buffer_id) = 0;
  // True when the card saw the CLoomset operation `op` (named as in the slot
  // tables) since the last call.
  virtual bool SawOperation(const std::string& op) = 0;
  // Lets operations that wait on the card's clock complete on their own.
  virtual void RunClockFreely() = 0;
  // Runs the card's input `fields` fields on the card's own clock; false when
  // the backend cannot step its card.
  virtual bool RunInputFields(unsigned /*fields*/) { return false; }
  // Faults the layers under the card noticed (refused lengths, overruns).
  virtual std::vector<std::string> Problems() const { return {}; }
  // Runs the card's output `frames` frames, then answers what its audio
  // outputs (channels 1 to `channels`) have played since the card started,
  // as interleaved 16-bit samples; false when the backend cannot tell.
  virtual bool PlayedAudio(unsigned /*channels*/, unsigned /*frames*/, std::vector<int16_t>* /*samples*/) {
    return false;
  }

 protected:
  // For cards behind a real driver: sets another memory format first (so
  // that the tag is seen to change it), selects the playback engine and
  // allocates buffers until `buffer_id` is the device's. Answers the device
  // when it holds that buffer, null otherwise.
  static CLoomset4* HoldPlaybackBuffer(CLoomset4* device, unsigned buffer_id) {
    unsigned format = MEM_FMT_2VUY;
    device->set_video_memory_format(&format);
    unsigned engine = PLAYBACK;
    device->set_video_engine(&engine);
    unsigned id = ~0u;
    for (int i = 0; i < 32 && id != buffer_id; ++i)
      if (device->video_playback_allocate(nullptr, &id, nullptr) != 0) break;
    return id == buffer_id ? device : nullptr;
  }
};

struct BackendEntry {
  std::string name;
  std::function<std::unique_ptr<Backend>()> make;
};

std::vector<BackendEntry>& RegisteredBackends();
inline void PrintTo(const BackendEntry& entry, std::ostream* os) { *os << entry.name; }

struct ContractBackendRegistrar {
  ContractBackendRegistrar(std::string name, std::function<std::unique_ptr<Backend>()> make) {
    RegisteredBackends().push_back(BackendEntry{std::move(name), std::move(make)});
  }
};

}  // namespace contract
