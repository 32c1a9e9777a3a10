// A simulated videotape recorder that answers the 9-pin remote protocol.
//
// The model is a byte-in, byte-out protocol engine over a tape model. Its tape
// moves only when its owner reports a video frame (OnVideoFrame): a test steps
// it, a card's field clock drives it, or a transport paces it in real time. It
// plays the frames on its tape into a video sink and records frames taken from
// a video source, so tests can check what landed where. Faults are armed one at
// a time and clear themselves after use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn/thread_priority.h"
#include "vtr/VtrTape.h"

namespace tarnhw {

// Where a playing deck sends its frames (a card input).
class VtrVideoSink {
 public:
  virtual ~VtrVideoSink() = default;
  // One frame per video frame while the deck plays at normal speed. frame is
  // null where the tape is blank. Called with the deck's lock held: do not call
  // back into the deck.
  virtual void ShowFrame(uint32_t position, uint32_t timecode, const std::vector<uint8_t>* frame) = 0;
};

// Where a recording deck takes its frames from (a card output).
class VtrVideoSource {
 public:
  virtual ~VtrVideoSource() = default;
  // The frame on the line now; false when there is none (the tape keeps what it held).
  virtual bool TakeFrame(uint32_t position, std::vector<uint8_t>* frame) = 0;
};

struct VtrConfig {
  uint16_t deviceType = 0x2100;  // reported by the device type request (low byte first)
  int rate = 30;                 // timecode rate of the tape
  bool dropFrame = false;
  uint32_t tapeFrames = 0;  // 0: 24 hours at the rate
  uint32_t startPosition = 0;
  bool local = false;           // status byte 0 bit 0
  int fastSpeed = 50;           // fast forward / rewind, times play speed
  int cueSpeed = 50;            // seeks of cue up and preroll, times play speed
  int cueMinimumFrames = 15;    // shortest seek, so the preroll flag is seen
  int lockupFrames = 3;         // from play to servo lock
  int autoEditStartFrames = 2;  // from AUTO EDIT at the preroll point to play
  uint32_t prerollFrames = 0;   // 0: 5 seconds at the rate
  uint32_t postrollFrames = 0;  // 0: 2 seconds at the rate
  int latencyMicroseconds = 0;  // reply delay, applied by the transports
  int receiveGapMs = 50;        // silence after which a transport drops a partial message
};

// One-shot faults, armed by a test and cleared by the deck after use.
enum class VtrFaultKind {
  Nak,          // answer NAK (value = reason byte) instead of the reply
  Silence,      // answer nothing
  BadChecksum,  // answer with a corrupted checksum
  MisSetPoint,  // IN/OUT preset: store the point value frames off
  Truncate,     // send only the first value bytes of the answer
  SeekOff,      // cue up, preroll or the start of an auto edit: the search
                // stops value frames short of its point (past it when
                // negative) and reports itself complete, as a deck whose
                // servo lands off the frame
};
struct VtrFault {
  VtrFaultKind kind = VtrFaultKind::Nak;
  int count = 1;  // how many matching messages it applies to
  int cmd1 = -1;  // match CMD1 (with its data count); -1 any
  int cmd2 = -1;  // match CMD2; -1 any
  int value = 0x01;
  int skip = 0;  // matching messages answered as usual before it applies
};

enum class VtrMode {
  Stop,
  Still,
  Play,
  Record,
  FastForward,
  Rewind,
  Jog,
  Variable,
  Shuttle,
  Cue,
  AutoEdit,
  Ejected
};
const char* VtrModeName(VtrMode mode);

class VtrModel {
 public:
  explicit VtrModel(const VtrConfig& config = {});
  ~VtrModel();
  VtrModel(const VtrModel&) = delete;
  VtrModel& operator=(const VtrModel&) = delete;

  const VtrConfig& Config() const { return m_config; }

  // Protocol side. Bytes from the controller; replies wait in the output queue.
  void Receive(const uint8_t* bytes, size_t count);
  // Takes up to capacity reply bytes; returns how many.
  size_t Transmit(uint8_t* buffer, size_t capacity);
  size_t PendingOutput() const;
  // Forgets a partly received message (a transport calls this after a gap).
  void ResetReceiver();

  // Video clock: one video frame has passed.
  void OnVideoFrame();
  void OnVideoFrames(int frames);

  // Video paths (may be null).
  void SetVideoSink(VtrVideoSink* sink);
  void SetVideoSource(VtrVideoSource* source);

  // Tape handling.
  VtrTape& Tape() { return *m_tape; }
  void LoadTape(std::unique_ptr<VtrTape> tape);
  // Runs `use` on the tape with the deck's lock held: the deck records
  // nothing meanwhile.
  template <typename Use>
  auto WithTape(Use use) const {
    std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
    return use(static_cast<const VtrTape&>(*m_tape));
  }
  void Park(uint32_t position);

  void ArmFault(const VtrFault& fault);

  // The frame on the deck's video output now, for a card input that samples
  // it: true while the deck plays at normal speed (frame empty where the tape
  // is blank).
  bool OutputFrame(uint32_t* position, uint32_t* timecode, std::vector<uint8_t>* frame) const;

  // Inspection, for tests.
  uint32_t Position() const;
  VtrMode Mode() const;
  bool InPointSet() const;
  uint32_t InPoint() const;
  bool OutPointSet() const;
  uint32_t OutPoint() const;
  uint32_t PrerollFrames() const;
  void StatusBytes(uint8_t out[16]) const;
  uint8_t EditPreset(int index) const;
  uint32_t MessagesReceived() const;
  uint32_t NaksSent() const;
  // Messages received with this CMD1/CMD2.
  uint32_t CountOf(uint8_t cmd1, uint8_t cmd2) const;

 private:
  struct State;
  void Dispatch(const uint8_t* message);
  void Reply(const uint8_t* message);
  void Ack();
  void Nak(uint8_t reason);
  void Step();
  void BuildStatus(uint8_t out[16]) const;

  VtrConfig m_config;
  // Inheriting: the threads that drive the deck (its serial line, a card's
  // field clock) may run time-critical and must not wait behind an ordinary
  // thread that holds it.
  mutable tarn::threads::InheritingMutex m_mutex;
  std::unique_ptr<VtrTape> m_tape;
  std::unique_ptr<State> m_state;
  std::vector<uint8_t> m_rx;
  std::deque<uint8_t> m_tx;
  VtrVideoSink* m_sink = nullptr;
  VtrVideoSource* m_source = nullptr;
};

}  // namespace tarnhw
