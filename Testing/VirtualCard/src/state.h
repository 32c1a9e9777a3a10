// Internal state of the virtual cards. One bench lock guards every card's
// state; serial ports have their own locks so that far-end callbacks can run
// outside the bench lock.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VirtualCard.h"
#include "tarn/thread_priority.h"

namespace tarn {

class VirtualCardDevice;

struct SerialFarEnd::Port {
  Port() : arrived(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Port() {
    if (arrived) CloseHandle(arrived);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  threads::InheritingMutex m;
  // Set while bytes wait for the device object (changed with m held); timed
  // waits for them run on the layer's clock.
  HANDLE arrived;
  std::deque<uint8_t> to_device;    // written by the far end
  std::deque<uint8_t> from_device;  // written by the device object
  std::function<void(const uint8_t*, size_t)> on_bytes;
  bool consume = true;
};

struct OutputChannel {
  unsigned engine = FRAMESTORE;
  bool running = false;
  bool paused = false;
  bool showing = false;  // a frame was shown since the start
  // Set by the start-field property: nothing goes out (video, or the card's
  // audio with channel 0) before the frame that brings the field count there.
  bool start_pending = false;
  uint32_t start_field = 0;
  std::deque<unsigned> free;
  std::set<unsigned> allocated;
  struct Request {
    unsigned unique_id;
    unsigned buffer_id;
    unsigned remaining;
    uint32_t flags;
  };
  std::deque<Request> queue;
  unsigned underruns = 0;
  uint64_t frames_shown = 0;
  unsigned next_unique = 1;
  std::vector<DisplayedFrame> shown;
  // HANC output
  bool hanc_running = false;
  std::deque<unsigned> hanc_free;
  std::deque<unsigned> hanc_queue;
  std::vector<std::vector<uint8_t>> hanc_played;
};

struct InputChannel {
  unsigned signal_mode = VID_INVALID;
  bool frames_without_signal = false;  // keeps capturing (empty frames) without a signal
  bool running = false;
  std::deque<unsigned> free;
  std::deque<CapturedFrame> ready;
  std::set<unsigned> harvested;
  uint64_t frames = 0;
  unsigned dropped = 0;
  std::vector<CapturedFrame> log;
  bool have_last = false;
  CapturedFrame last{};
  // HANC input
  bool hanc_running = false;
  bool hanc_seen_frame = false;
  std::deque<unsigned> hanc_ready;
  unsigned hanc_next = 0;
};

struct BlockingWait {
  CardState* card;
  uint32_t target;
  bool done = false;
};

struct AsyncWait {
  CardState* card;
  unsigned device;
  uint32_t target;
  OVERLAPPED* overlapped;
  VideoSyncWaitInfo* info;
};

constexpr unsigned kFaultCount = 9;
constexpr unsigned kHancInputBase = 0x100;  // HANC input buffer numbers
constexpr unsigned kMaxAudioChannels = 16;

struct CardState {
  BenchState* bench = nullptr;
  unsigned number = 0;
  VirtualCardConfig config;
  const loomset::CardTypeInfo* info = nullptr;
  uint32_t field_count = 0;
  OutputChannel out[2];
  InputChannel in[2];
  std::map<std::pair<unsigned, unsigned>, uint64_t> props;
  std::map<uint32_t, std::vector<uint8_t>> memory;  // (data type << 12) | buffer id
  unsigned faults[kFaultCount] = {};
  uint64_t timecode_base = 0;  // frames counted from 00:00:00:00
  VirtualCard::CaptureSource capture_source;
  VirtualCard::AudioSource audio_source;
  std::vector<uint8_t> hanc_input_bytes;
  // Audio capture ring (sample frames of 16 channels) and output ring.
  bool audio_in_mode = false;
  bool audio_in_running = false;
  uint64_t audio_in_produced = 0;
  uint64_t audio_in_frames = 0;  // input frames that produced audio
  std::deque<std::array<int16_t, kMaxAudioChannels>> audio_in;
  // Samples the full ring dropped (its oldest) before they were read: a read
  // hands silence for them first, as the device library does for the
  // driver's ring; and the silence handed since StartAudioCapture.
  uint64_t audio_in_silence_owed = 0;
  uint64_t audio_in_lost = 0;
  bool audio_out_mode = false;
  bool audio_out_running = false;
  unsigned audio_out_channels = 0;
  std::deque<int16_t> audio_out;  // interleaved, audio_out_channels a frame
  uint64_t audio_out_frames = 0;  // output frames that consumed audio
  std::vector<int16_t> audio_played;
  std::deque<std::vector<uint16_t>> lut_values;
  std::vector<TarnLookupTable1D> luts;
  std::vector<ConnectorSetting> connectors;
  SerialFarEnd::Port ports[SERIAL_PORT_COUNT];
  std::unique_ptr<Loomset3Backend> connector_backend;

  bool HasGroup(uint32_t group) const { return (info->groups & group) != 0; }
  bool OutputCapable() const { return !HasGroup(CARD_GROUP_NO_OUTPUT); }
  bool InputCapable() const { return !HasGroup(CARD_GROUP_NO_INPUT); }
  bool TakeFault(VirtualCardFault f) {
    unsigned& n = faults[static_cast<unsigned>(f)];
    if (!n) return false;
    --n;
    return true;
  }
  uint32_t PropertyOr(unsigned id, unsigned channel, uint32_t fallback) const {
    auto it = props.find({id, channel});
    return it == props.end() ? fallback : static_cast<uint32_t>(it->second);
  }
  std::vector<uint8_t>& Buffer(uint32_t key) { return memory[key]; }
};

struct BenchState {
  // Inheriting: a card's time-critical threads are never kept waiting behind
  // ordinary ones while a test thread of ordinary priority holds the lock.
  mutable threads::InheritingMutex m;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<CardState>> cards;
  bool auto_step = false;
  bool hash_output = true;  // DisplayedFrame::hash of every frame shown
  bool released = false;
  unsigned waiting = 0;
  std::vector<AsyncWait> async;
  std::vector<BlockingWait*> blocking;
  unsigned next_device = 1;

  mutable threads::InheritingMutex calls_m;
  std::vector<VirtualCardCall> calls;

  // With m held.
  void StepFieldsLocked(unsigned fields);
  void CompleteAsync(const AsyncWait& wait, bool ok);
  void CancelAsyncOf(unsigned device);
};

// The next frame boundary after `count` (frames start at even counts).
inline uint32_t NextFrameCount(uint32_t count) { return (count / 2 + 1) * 2; }
// Audio sample frames of the first `frames` frames of a mode, at 48 kHz.
uint64_t AudioSamplesBefore(unsigned video_mode, uint64_t frames);
// Packed BCD timecode word of a frame count at a mode's whole frame rate.
uint32_t TimecodeWord(unsigned video_mode, uint64_t frames);
// A packed BCD timecode word spread one digit a byte, as the RP188 time word
// and the LTC register hold it.
inline uint64_t TimecodeDigits(uint32_t bcd) {
  uint64_t out = 0;
  for (unsigned i = 0; i < 8; ++i) out |= static_cast<uint64_t>((bcd >> (4 * i)) & 0xF) << (8 * i);
  return out;
}
uint64_t Fnv1a(const uint8_t* bytes, size_t count);
// The backend of tarn_attach_to_device for a card. Bench lock held.
Loomset3Backend* ConnectorBackendOf(CardState& card);

}  // namespace tarn
