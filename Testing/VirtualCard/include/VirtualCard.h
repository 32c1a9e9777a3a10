// VirtualCard: cards held in memory behind CLoomset4, for the tests of every
// card-facing component above the device library.
//
// A VirtualCardBench holds up to five cards and the field clock they share.
// Device objects made by the bench (NewDevice, or LoomsetFactory4 once the
// bench is installed) enumerate and attach those cards by number, as on a
// machine with the cards fitted. Each card keeps its property store per
// channel, its supported lists by card type, a field count per channel, card
// buffers that DMA fills and drains, the playback FIFO (allocate, present in
// order, underrun count), the capture FIFO (harvest, compost, timecodes per
// frame), audio capture and playback rings, HANC buffers and four RS-422 ports
// whose far end the test (or a simulated VTR) speaks.
//
// Time moves only when the test says so: StepFields/StepFrames advance the
// clock; every sync wait, including tarn_wait_video_sync_async, completes on
// it. With SetAutoStep(true) a wait advances the clock itself (and the waits
// already pending complete), so a single thread can run a transfer loop
// without a stepping partner.
//
// Every device-object call is recorded (Calls) and one-shot faults can be
// armed (InjectFault); a card without input signal reports VID_INVALID.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Loomset3.h"
#include "tarn/Loomset3Testing.h"

namespace tarn {

class VirtualCardBench;
struct BenchState;
struct CardState;

// Faults a test arms; each fires once per count, at the next matching call.
enum class VirtualCardFault {
  Attach,       // device_attach fails (-1)
  Dma,          // the next system_buffer_* transfer fails
  Present,      // video_playback_present* fails
  Allocate,     // video_playback_allocate finds no buffer
  Harvest,      // video_capture_harvest finds no frame
  SyncWait,     // the next sync wait fails (-1)
  Property,     // the next SetCardProperty / QueryCardProperty fails
  SerialWrite,  // WriteSerialPort fails (-1)
  // The next sync wait ends at once with a failure: an asynchronous one is
  // started (0) and completes at once with a device error; a blocking one
  // returns -1 at once. Armed with a large count, every wait does.
  SyncWaitEnds,
};

struct VirtualCardConfig {
  unsigned card_type = 25;
  unsigned playback_buffers = 8;        // per output channel
  unsigned capture_buffers = 8;         // per input channel
  unsigned framestore_buffers = 8;
  unsigned hanc_buffers = 8;            // per channel
  unsigned buffer_limit = 64u << 20;    // bytes a card buffer can hold
  unsigned audio_input_channels = 8;
  unsigned audio_output_channels = 8;
  unsigned audio_ring_frames = 48000 * 4;
  unsigned hd_subtype = 1;              // GetHDCardType for card type 7
  unsigned firmware_version = 0x20100;
  // Video on the two inputs; VID_INVALID means no signal. Unset (~0u): the
  // first mode of the card's list.
  unsigned input_mode[2] = {~0u, ~0u};
};

// One frame the output showed.
struct DisplayedFrame {
  unsigned channel;
  unsigned unique_id;
  unsigned buffer_id;
  uint32_t field_count;
  uint64_t frame_index;          // output frames since playback start
  std::vector<uint8_t> head;     // first bytes of the buffer (up to 64)
  uint64_t hash;                 // FNV-1a of the bytes written to the buffer
  uint32_t bytes;                // bytes written to the buffer
};

// One captured frame as the card stored it.
struct CapturedFrame {
  unsigned channel;
  unsigned buffer_id;
  uint64_t frame_index;  // frames since capture start
  uint32_t field_count;
  // LTC, VITC, RP188, RP188 second link; each the RP188 time word (one digit
  // a byte: frame units in bits 0-3, frame tens 8-9, second units 16-19, ...).
  uint64_t timecodes[4];
};

// A device-object call as the card saw it.
struct VirtualCardCall {
  unsigned device;        // id of the device object (order of creation, from 1)
  std::string op;         // operation name, as in the slot tables
  std::vector<int64_t> args;
  int64_t result;
};

// The far end of one RS-422 port.
class SerialFarEnd {
 public:
  // Bytes to the card: the device object reads them.
  void Write(const void* bytes, size_t count);
  // Bytes the device object wrote, taken in order.
  std::vector<uint8_t> Read(size_t max = SIZE_MAX);
  size_t Available() const;
  // Called with each block the device object writes, on the writer's thread
  // and outside the card's locks (a responder may Write back from it). The
  // bytes stay readable with Read as well unless `consume` is true.
  void SetOnBytes(std::function<void(const uint8_t*, size_t)> on_bytes, bool consume = true);

 private:
  friend class VirtualCard;
  friend class VirtualCardDevice;
  friend struct CardState;
  struct Port;
  explicit SerialFarEnd(Port* port) : port_(port) {}
  Port* port_;
};

// One card of the bench (the hardware side).
class VirtualCard {
 public:
  // False for a card that could not be fitted or does not exist; every other
  // member needs a card.
  explicit operator bool() const { return state_ != nullptr; }
  unsigned CardType() const;
  unsigned Number() const;  // 1-based

  void InjectFault(VirtualCardFault fault, unsigned count = 1);
  // Video on input channel 2 or 3; VID_INVALID takes the signal away.
  void SetInputSignal(unsigned channel, unsigned video_mode);
  // Off (default), an input without a signal captures nothing. On, it keeps
  // capturing a frame each frame period while it has no signal: no picture,
  // zero timecodes and no audio, the input mode answering VID_INVALID.
  void SetFramesWithoutSignal(unsigned channel, bool on);
  // First timecode of the next capture, as hours, minutes, seconds, frames.
  void SetInputTimecode(unsigned hours, unsigned minutes, unsigned seconds, unsigned frames);
  // Fills each captured frame; default: the frame index as 8 little-endian
  // bytes at offset 0, then the channel number.
  using CaptureSource = std::function<void(unsigned channel, uint64_t frame_index, std::vector<uint8_t>& frame)>;
  void SetCaptureSource(CaptureSource source);
  // Audio of the inputs; default: sample = (frame index * 16 + channel) & 0x7FFF.
  using AudioSource = std::function<int16_t(uint64_t sample_index, unsigned channel)>;
  void SetAudioSource(AudioSource source);
  // Bytes of the HANC buffer each input frame fills; default zeros.
  void SetHancInputBytes(std::vector<uint8_t> bytes);

  SerialFarEnd Serial(unsigned port = 0);

  // Inspection.
  uint32_t FieldCount(unsigned channel) const;
  std::vector<DisplayedFrame> Displayed(unsigned channel = 0) const;
  std::vector<CapturedFrame> Captured(unsigned channel = 2) const;
  unsigned Underruns(unsigned channel = 0) const;
  // Frames presented to an output and not shown yet (a frame presented for
  // several frame periods counts once).
  unsigned OutputQueued(unsigned channel = 0) const;
  unsigned DroppedCaptures(unsigned channel = 2) const;
  // Property value as stored for a channel (32 bits, or 64 for 64-bit ids).
  uint64_t Property(unsigned id, unsigned channel) const;
  bool HasProperty(unsigned id, unsigned channel) const;
  // Interleaved 16-bit samples the audio output played, per channel pair
  // as written (channel count = bits of the writer's mask).
  std::vector<int16_t> PlayedAudio() const;
  // HANC output buffers in the order the output took them, as written.
  std::vector<std::vector<uint8_t>> PlayedHanc(unsigned channel = 0) const;
  std::vector<uint8_t> BufferBytes(unsigned buffer_word) const;
  std::vector<TarnLookupTable1D> LoadedLookupTables() const;

 private:
  friend class VirtualCardBench;
  explicit VirtualCard(CardState* state) : state_(state) {}
  CardState* state_;
};

class VirtualCardBench {
 public:
  VirtualCardBench();
  ~VirtualCardBench();
  VirtualCardBench(const VirtualCardBench&) = delete;
  VirtualCardBench& operator=(const VirtualCardBench&) = delete;

  // Fits the next card (at most five); returns it.
  VirtualCard AddCard(const VirtualCardConfig& config = {});
  VirtualCard AddCard(unsigned card_type);
  VirtualCard Card(int number);
  unsigned CardCount() const;

  // A new device object over this bench, not attached. Delete it (or
  // LoomsetDestroy it) before the bench goes.
  CLoomset4* NewDevice();
  // Makes LoomsetFactory4 / LoomsetFactory / tarn_attach_to_device of the
  // core library answer with this bench while the returned guard lives.
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> Install();

  // The field clock.
  void StepFields(unsigned fields = 1);
  void StepFrames(unsigned frames = 1);
  void SetAutoStep(bool on);
  // Whether each frame shown gets its hash (DisplayedFrame::hash; on by
  // default). Off, a real-time run saves hashing every picture.
  void SetOutputHashes(bool on);
  // Blocks until `count` sync waits (blocking or asynchronous) are pending or
  // `timeout_ms` of real time passed; true when they are. For tests that step
  // a clock which other threads wait on.
  bool WaitUntilWaiting(unsigned count, unsigned timeout_ms = 10000);
  // Fails every pending and later blocking wait (-1) so that threads blocked
  // on the clock return; used before stopping the workers of a test.
  void ReleaseWaiters();

  std::vector<VirtualCardCall> Calls() const;
  // Calls of one operation, in order.
  std::vector<VirtualCardCall> Calls(const std::string& op) const;
  void ClearCalls();

 private:
  std::shared_ptr<BenchState> state_;
};

}  // namespace tarn
