// The simulated deck: 9-pin message parser and dispatcher, and the transport
// model that moves the tape one video frame at a time.
#include "vtr/VtrModel.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tarnhw {
namespace {
constexpr int64_t kUnit = 1000;  // positions and speeds in thousandths of a frame
// Or-ed into the first byte of a time reply on a drop-frame tape, because TimecodeAt gives the
// word without flags.
constexpr uint8_t kDropFrameFlag = 0x40;

// Speed byte of the jog, variable and shuttle commands: 64 is play speed and
// every 32 steps is ten times faster or slower.
int64_t SpeedFromByte(uint8_t speed) {
  // Zero means standstill. The formula below would turn it into a hundredth of play speed, 10
  // units a frame.
  if (speed == 0) return 0;
  // Byte 64 gives 10^0, so 1000 units or one frame per video frame; 96 gives 10000 and 32 gives
  // 100.
  const double times = std::pow(10.0, double(speed) / 32.0 - 2.0);
  return std::max<int64_t>(1, int64_t(std::llround(times * double(kUnit))));
}

// The first command byte goes on top, so 20 01 becomes 0x2001. The message counts and the switch
// in Dispatch share this form.
uint16_t Key(uint8_t cmd1, uint8_t cmd2) { return uint16_t(cmd1 << 8 | cmd2); }
}  // namespace

const char* VtrModeName(VtrMode mode) {
  switch (mode) {
    case VtrMode::Stop:
      return "stop";
    case VtrMode::Still:
      return "still";
    case VtrMode::Play:
      return "play";
    case VtrMode::Record:
      return "record";
    case VtrMode::FastForward:
      return "fast forward";
    case VtrMode::Rewind:
      return "rewind";
    case VtrMode::Jog:
      return "jog";
    case VtrMode::Variable:
      return "variable";
    case VtrMode::Shuttle:
      return "shuttle";
    case VtrMode::Cue:
      return "cue";
    case VtrMode::AutoEdit:
      return "auto edit";
    case VtrMode::Ejected:
      return "ejected";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler that checks
  // enum switches can point out a missing case.
  return "unknown";
}

// An auto edit goes from Seek through Lockup and Run to Postroll, then back to None. Dispatch
// enters at Seek, or at Lockup when the tape already stands at the start point; Step makes the
// later moves.
enum class AutoEditPhase { None, Seek, Lockup, Run, Postroll };

// What the commands set and the video frames move on. The public methods take m_mutex before
// touching it; Dispatch, BuildStatus and Step take no lock and rely on their caller's.
struct VtrModel::State {
  VtrMode mode = VtrMode::Stop;
  int64_t position = 0;  // thousandths of a frame
  int64_t velocity = 0;  // per video frame, for jog, variable and shuttle
  // Survives a change of mode, so it has meaning only in jog, variable and shuttle.
  bool reverse = false;
  // One single-frame step is still owed; Step clears it once the step is made.
  bool jogSingle = false;
  bool standby = true;
  bool servoLock = false;
  int lockCountdown = 0;
  bool cueComplete = false;
  // Seek (cue up, preroll, the start of an auto edit).
  int64_t cueFrom = 0, cueTarget = 0;
  int cueTicks = 0, cueTicksDone = 0;
  bool cueToEnd = false;  // the point lies past the tape's end
  // Points and presets.
  bool inSet = false, outSet = false;
  // Clearing a point drops only its flag. The old number stays here and is still what a query for
  // the point returns.
  uint32_t in = 0, out = 0;
  uint32_t preroll = 0, postroll = 0;
  bool autoMode = false;
  bool editOn = false;
  uint8_t editPreset[2] = {0, 0};
  uint8_t shortPreset = 0;
  // Auto edit.
  AutoEditPhase phase = AutoEditPhase::None;
  // Video frames left in Lockup or in Postroll; the two phases never overlap, so they share it.
  int phaseCountdown = 0;
  // Copies taken when the edit starts, so that points set during the run do not move the edit
  // under way.
  uint32_t editIn = 0, editOut = 0;
  bool editOutSet = false;
  // Faults and counters.
  std::vector<VtrFault> faults;
  // Messages with a bad checksum count here too, but not in the counts per command below.
  uint32_t messages = 0, naks = 0;
  std::map<uint16_t, uint32_t> counts;
};

VtrModel::VtrModel(const VtrConfig& config) : m_config(config), m_state(std::make_unique<State>()) {
  m_tape = std::make_unique<VtrTape>(config.rate, config.dropFrame, config.tapeFrames);
  const uint32_t perSecond = uint32_t(m_tape->Rate());
  // Zero in the configuration selects five seconds of preroll and two of postroll: at 25 frames
  // per second, 125 and 50 frames.
  m_state->preroll = config.prerollFrames ? config.prerollFrames : 5 * perSecond;
  m_state->postroll = config.postrollFrames ? config.postrollFrames : 2 * perSecond;
  m_state->position = int64_t(std::min(config.startPosition, m_tape->Length() - 1)) * kUnit;
}

VtrModel::~VtrModel() = default;

// The model keeps the bare pointer and Step calls it with the lock held, so the sink must stay
// alive until it is replaced. Null turns the picture output off.
void VtrModel::SetVideoSink(VtrVideoSink* sink) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  m_sink = sink;
}

// Held in the same way as the sink. With a null source a recording moves the tape but leaves its
// frames as they were.
void VtrModel::SetVideoSource(VtrVideoSource* source) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  m_source = source;
}

// The one way out of the ejected mode, since the transport commands leave an ejected deck alone.
// Null is ignored and keeps the present tape; points and presets carry over to the new one.
void VtrModel::LoadTape(std::unique_ptr<VtrTape> tape) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  if (!tape) return;
  m_tape = std::move(tape);
  m_state->position = 0;
  m_state->mode = VtrMode::Stop;
}

// Changes the position and nothing else. A seek under way works from its own start and target, so
// its next frame overwrites the parked position.
void VtrModel::Park(uint32_t position) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  m_state->position = int64_t(std::min(position, m_tape->Length() - 1)) * kUnit;
}

void VtrModel::ArmFault(const VtrFault& fault) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  // Dispatch lowers the count only after it has used a fault, so an entry with a count of zero
  // would still strike once.
  if (fault.count > 0) m_state->faults.push_back(fault);
}

// Gives the frame now playing, or false when the deck is not playing out. Each output pointer may
// be null.
bool VtrModel::OutputFrame(uint32_t* position, uint32_t* timecode, std::vector<uint8_t>* frame) const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  const State& s = *m_state;
  // Play with edit on is left out because Step records in that state instead of showing the frame.
  const bool playing =
      (s.mode == VtrMode::Play && !s.editOn) ||
      (s.mode == VtrMode::AutoEdit && (s.phase == AutoEditPhase::Run || s.phase == AutoEditPhase::Postroll));
  if (!playing) return false;
  const uint32_t at = uint32_t(s.position / kUnit);
  if (position) *position = at;
  if (timecode) *timecode = m_tape->TimecodeAt(at);
  if (frame) {
    const std::vector<uint8_t>* recorded = m_tape->FrameAt(at);
    if (recorded) {
      *frame = *recorded;
    } else {
      // Blank tape still counts as playing: the call returns true with an empty frame, so old
      // contents must not remain in the caller's buffer.
      frame->clear();
    }
  }
  return true;
}

uint32_t VtrModel::Position() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  // Drops the fraction: a slow jog at 12700 units is still on frame 12.
  return uint32_t(m_state->position / kUnit);
}
VtrMode VtrModel::Mode() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->mode;
}
bool VtrModel::InPointSet() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->inSet;
}
uint32_t VtrModel::InPoint() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->in;
}
bool VtrModel::OutPointSet() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->outSet;
}
uint32_t VtrModel::OutPoint() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->out;
}
uint32_t VtrModel::PrerollFrames() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->preroll;
}
uint8_t VtrModel::EditPreset(int index) const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  // Indexes 0 and 1 give the two edit preset bytes; any other index gives the short preset.
  return index == 0 || index == 1 ? m_state->editPreset[index] : m_state->shortPreset;
}
uint32_t VtrModel::MessagesReceived() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->messages;
}
uint32_t VtrModel::NaksSent() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_state->naks;
}
// Counts messages with a good checksum, including those then refused or left unanswered by an
// armed fault.
uint32_t VtrModel::CountOf(uint8_t cmd1, uint8_t cmd2) const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  auto it = m_state->counts.find(Key(cmd1, cmd2));
  return it == m_state->counts.end() ? 0 : it->second;
}
void VtrModel::StatusBytes(uint8_t out[16]) const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  BuildStatus(out);
}

size_t VtrModel::PendingOutput() const {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  return m_tx.size();
}

// Moves queued answer bytes out in order and forgets them. With a nonzero capacity, 0 means the
// queue is empty, which is how the serial port ends its loop.
size_t VtrModel::Transmit(uint8_t* buffer, size_t capacity) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  const size_t n = std::min(capacity, m_tx.size());
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = m_tx.front();
    m_tx.pop_front();
  }
  return n;
}

// Drops a partly received message. Otherwise the first bytes of the next one would be taken as its
// missing tail.
void VtrModel::ResetReceiver() {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  m_rx.clear();
}

void VtrModel::Receive(const uint8_t* bytes, size_t count) {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  for (size_t i = 0; i < count; ++i) {
    m_rx.push_back(bytes[i]);
    // The low four bits of the first byte count the data bytes; two command bytes and the checksum
    // come on top. A message starting with 24 is 4 + 3 = 7 bytes long.
    const size_t length = size_t(m_rx[0] & 0x0F) + 3;
    // An unfinished message stays in m_rx, so it may arrive split over several calls.
    if (m_rx.size() < length) continue;
    unsigned sum = 0;
    for (size_t k = 0; k + 1 < length; ++k) sum += m_rx[k];
    ++m_state->messages;
    // The checksum is the low byte of the sum of all bytes before it: 20 01 must be followed by
    // 21. A message that fails is refused and never reaches Dispatch.
    if (uint8_t(sum) != m_rx[length - 1]) {
      Nak(0x04);
    } else {
      ++m_state->counts[Key(m_rx[0], m_rx[1])];
      Dispatch(m_rx.data());
    }
    m_rx.clear();
  }
}

// Queues a message and its checksum. The length comes from the low four bits of the first byte, so
// an array starting with 0x74 must hold six bytes.
void VtrModel::Reply(const uint8_t* message) {
  const size_t n = size_t(message[0] & 0x0F);
  unsigned sum = 0;
  for (size_t i = 0; i < n + 2; ++i) {
    m_tx.push_back(message[i]);
    sum += message[i];
  }
  m_tx.push_back(uint8_t(sum));
}

void VtrModel::Ack() {
  const uint8_t ack[2] = {0x10, 0x01};
  Reply(ack);
}

// The reason is sent as the data byte: 0x04 for a bad checksum, 0x01 for a command or argument the
// deck does not know.
void VtrModel::Nak(uint8_t reason) {
  const uint8_t nak[3] = {0x11, 0x12, reason};
  Reply(nak);
  ++m_state->naks;
}

// Derives the status bits afresh from the state at each call, so no separate copy has to be kept
// in step. Bytes 7 to 15 stay zero.
void VtrModel::BuildStatus(uint8_t b[16]) const {
  const State& s = *m_state;
  std::fill(b, b + 16, uint8_t(0));
  const bool ejected = s.mode == VtrMode::Ejected;
  const bool editRunning =
      s.mode == VtrMode::AutoEdit && (s.phase == AutoEditPhase::Run || s.phase == AutoEditPhase::Postroll);
  const uint32_t frame = uint32_t(s.position / kUnit);
  // The out point is exclusive, as in Step: with in at 100 and out at 200, frames 100 to 199
  // report recording.
  const bool recording =
      s.mode == VtrMode::Record || (s.mode == VtrMode::Play && s.editOn) ||
      (s.phase == AutoEditPhase::Run && frame >= s.editIn && (!s.editOutSet || frame < s.editOut));
  const bool seeking =
      s.mode == VtrMode::Cue ||
      (s.mode == VtrMode::AutoEdit && (s.phase == AutoEditPhase::Seek || s.phase == AutoEditPhase::Lockup));
  if (m_config.local) b[0] |= 0x01;
  if (ejected) b[0] |= 0x20;
  if (s.mode == VtrMode::Play || s.mode == VtrMode::Record || editRunning) b[1] |= 0x01;
  if (recording) b[1] |= 0x02;
  if (s.mode == VtrMode::FastForward) b[1] |= 0x04;
  if (s.mode == VtrMode::Rewind) b[1] |= 0x08;
  if (s.mode == VtrMode::Stop) b[1] |= 0x20;
  if (s.standby) b[1] |= 0x80;
  if (s.cueComplete) b[2] |= 0x01;
  // A jog that has made its single step, or was sent speed zero, counts as halted although the
  // mode is still Jog.
  const bool halted = s.mode == VtrMode::Still || (s.mode == VtrMode::Jog && s.velocity == 0 && !s.jogSingle);
  if (halted) b[2] |= 0x02;
  // The mode is tested as well because the reverse flag outlives the command that set it.
  if ((s.reverse && (s.mode == VtrMode::Jog || s.mode == VtrMode::Variable || s.mode == VtrMode::Shuttle)) ||
      s.mode == VtrMode::Rewind)
    b[2] |= 0x04;
  if (s.mode == VtrMode::Variable) b[2] |= 0x08;
  if (s.mode == VtrMode::Jog) b[2] |= 0x10;
  if (s.mode == VtrMode::Shuttle) b[2] |= 0x20;
  if (s.servoLock) b[2] |= 0x80;
  if (s.inSet) b[3] |= 0x01;
  if (s.outSet) b[3] |= 0x02;
  if (seeking) b[4] |= 0x01;
  if (s.mode == VtrMode::AutoEdit || s.editOn) b[4] |= 0x10;
  b[5] = s.editPreset[0];
  b[6] = s.editPreset[1];
}

namespace {
// Lowest byte first, the order in which Dispatch reads the time words of incoming commands.
void PutWord(uint8_t* out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(word >> (8 * i));
}
}  // namespace

// Carries out one complete, checked message and queues its answer. The caller holds the lock.
void VtrModel::Dispatch(const uint8_t* m) {
  State& s = *m_state;
  const uint8_t cmd1 = m[0], cmd2 = m[1];
  const uint8_t* data = m + 2;

  // One-shot faults that replace the answer.
  int misSet = 0, seekOff = 0;
  bool corrupt = false;
  int keep = -1;
  // The first matching fault in arming order decides, and the search ends there. A negative
  // command byte in a fault matches any command.
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if ((it->cmd1 >= 0 && it->cmd1 != cmd1) || (it->cmd2 >= 0 && it->cmd2 != cmd2)) continue;
    // With skip 2 and count 1, two matching messages pass untouched and the third is hit.
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    // Copied first, because the erase below destroys the entry.
    const VtrFault fault = *it;
    if (--it->count <= 0) s.faults.erase(it);
    switch (fault.kind) {
      case VtrFaultKind::Nak:
        // Returning here leaves the command undone. The faults further down let it run and alter
        // only its effect or its answer.
        Nak(uint8_t(fault.value));
        return;
      case VtrFaultKind::Silence:
        return;
      case VtrFaultKind::BadChecksum:
        corrupt = true;
        break;
      case VtrFaultKind::MisSetPoint:
        misSet = fault.value;
        break;
      case VtrFaultKind::SeekOff:
        seekOff = fault.value;
        break;
      case VtrFaultKind::Truncate:
        keep = fault.value;
        break;
    }
    break;
  }
  // Earlier answers may still be queued; this marks where the new one begins, so that the faults
  // at the end touch nothing older.
  const size_t before = m_tx.size();

  const uint32_t frame = uint32_t(s.position / kUnit);
  const uint8_t dfFlag = m_tape->DropFrame() ? kDropFrameFlag : 0;
  auto timeReply = [&](uint8_t c2, uint32_t position) {
    uint8_t r[6] = {0x74, c2};
    PutWord(r + 2, m_tape->TimecodeAt(position));
    // Must follow PutWord, which overwrites this byte.
    r[2] |= dfFlag;
    Reply(r);
  };
  // A search for a point past the tape's end runs to the end and stops
  // there, without cue up complete.
  auto startSeek = [&](uint32_t point, VtrMode mode) {
    const int64_t last = int64_t(m_tape->Length()) - 1;
    // A seek fault of 2 on point 100 lands on 98. Whether the point lies past the end is judged
    // from the point asked for, without the fault.
    const int64_t target = std::clamp<int64_t>(int64_t(point) - seekOff, 0, last);
    s.cueToEnd = int64_t(point) > last;
    s.mode = mode;
    s.cueFrom = s.position;
    s.cueTarget = target * kUnit;
    const int64_t distance = std::llabs(s.cueTarget - s.cueFrom) / kUnit;
    // Rounds up: 250 frames at a cue speed of 100 take 3 video frames.
    const int64_t ticks = (distance + m_config.cueSpeed - 1) / std::max(1, m_config.cueSpeed);
    s.cueTicks = int(std::max<int64_t>(m_config.cueMinimumFrames, ticks));
    s.cueTicksDone = 0;
    s.cueComplete = false;
    s.velocity = 0;
    s.servoLock = false;
  };
  // Each motion command begins here, wiping what the last one left. This also turns edit on off,
  // so 20 65 has to come after the play command.
  auto transport = [&](VtrMode mode) {
    s.phase = AutoEditPhase::None;
    s.cueComplete = false;
    s.velocity = 0;
    s.jogSingle = false;
    s.editOn = false;
    s.mode = mode;
    s.servoLock = false;
    s.lockCountdown = m_config.lockupFrames;
  };
  // Motion commands to an ejected deck are acknowledged but move nothing.
  const bool ejected = s.mode == VtrMode::Ejected;

  // The low four bits of the first command byte are the data count, so a matching case also proves
  // that the data bytes it reads have arrived.
  switch (Key(cmd1, cmd2)) {
    case 0x0011: {
      const uint8_t r[4] = {0x12, 0x11, uint8_t(m_config.deviceType), uint8_t(m_config.deviceType >> 8)};
      Reply(r);
      break;
    }
    case 0x2000:
      if (!ejected) transport(VtrMode::Stop);
      Ack();
      break;
    case 0x2001:
      if (!ejected) transport(VtrMode::Play);
      Ack();
      break;
    case 0x2002:
      if (!ejected) transport(VtrMode::Record);
      Ack();
      break;
    case 0x2004:
      s.standby = false;
      Ack();
      break;
    case 0x2005:
      s.standby = true;
      Ack();
      break;
    case 0x200F:
      transport(VtrMode::Ejected);
      Ack();
      break;
    case 0x2010:
      if (!ejected) transport(VtrMode::FastForward);
      Ack();
      break;
    case 0x2020:
      if (!ejected) transport(VtrMode::Rewind);
      Ack();
      break;
    case 0x2030: {
      if (!ejected) {
        const uint32_t in = s.inSet ? s.in : frame;
        transport(VtrMode::Cue);
        // The comparison keeps the unsigned subtraction from wrapping: in at 1000 with preroll 125
        // cues to 875, in at 100 cues to 0.
        startSeek(in > s.preroll ? in - s.preroll : 0, VtrMode::Cue);
      }
      Ack();
      break;
    }
    case 0x2042: {
      if (!ejected) {
        // Without an in point the edit begins one preroll ahead: at frame 500 with preroll 125, in
        // becomes 625 and the start is 500, so no seek is needed.
        const uint32_t in = s.inSet ? s.in : frame + s.preroll;
        const uint32_t start = in > s.preroll ? in - s.preroll : 0;
        transport(VtrMode::AutoEdit);
        s.editIn = in;
        s.editOut = s.out;
        s.editOutSet = s.outSet;
        if (frame != start) {
          startSeek(start, VtrMode::AutoEdit);
          // Set after transport, which resets the phase to None.
          s.phase = AutoEditPhase::Seek;
        } else {
          s.phase = AutoEditPhase::Lockup;
          s.phaseCountdown = m_config.autoEditStartFrames;
        }
      }
      Ack();
      break;
    }
    case 0x2064:
      s.editOn = false;
      Ack();
      break;
    case 0x2065:
      s.editOn = true;
      Ack();
      break;
    case 0x2431: {
      if (!ejected) {
        const uint32_t word =
            uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        transport(VtrMode::Cue);
        startSeek(m_tape->PositionOf(word), VtrMode::Cue);
      }
      Ack();
      break;
    }
    case 0x4020:
      s.inSet = false;
      Ack();
      break;
    case 0x4021:
      s.outSet = false;
      Ack();
      break;
    case 0x4040:
      s.autoMode = false;
      Ack();
      break;
    case 0x4041:
      s.autoMode = true;
      Ack();
      break;
    case 0x4130:
      s.shortPreset = data[0];
      Ack();
      break;
    case 0x4230:
      s.editPreset[0] = data[0];
      s.editPreset[1] = data[1];
      Ack();
      break;
    case 0x4414:
    case 0x4415:
    case 0x4431:
    case 0x443C: {
      const uint32_t word =
          uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
      const uint32_t value = m_tape->PositionOf(word);
      if (cmd2 == 0x14) {
        // The answer is a plain acknowledgement even when a fault shifts the point, so the shift
        // shows only when the point is read back.
        s.in = uint32_t(int64_t(value) + misSet);
        s.inSet = true;
      } else if (cmd2 == 0x15) {
        s.out = uint32_t(int64_t(value) + misSet);
        s.outSet = true;
      } else if (cmd2 == 0x31) {
        // Preroll arrives as a timecode and is kept as a frame count: 00:00:05:00 at 25 frames per
        // second is 125.
        s.preroll = value;
      } else {
        s.postroll = value;
      }
      Ack();
      break;
    }
    case 0x6010:
      timeReply(0x10, s.in);
      break;
    case 0x6011:
      timeReply(0x11, s.out);
      break;
    case 0x610C: {
      // The data byte chooses the second byte of the reply; the time in it is the current frame in
      // each case.
      switch (data[0]) {
        case 0x01:
          timeReply(0x04, frame);
          break;
        case 0x02:
          timeReply(0x06, frame);
          break;
        case 0x03:
          timeReply(0x04, frame);
          break;
        case 0x04:
          timeReply(0x00, frame);
          break;
        default:
          Nak(0x01);
          break;
      }
      break;
    }
    case 0x6120: {
      // High four bits are the first status byte, low four the number wanted: 0x88 asks for bytes
      // 8 to 15, while 0x89 would run past the sixteenth and is refused.
      const unsigned start = data[0] >> 4, count = data[0] & 0x0F;
      if (count == 0 || start + count > 16) {
        Nak(0x01);
        break;
      }
      uint8_t status[16];
      BuildStatus(status);
      uint8_t r[2 + 15] = {uint8_t(0x70 | count), 0x20};
      std::copy(status + start, status + start + count, r + 2);
      Reply(r);
      break;
    }
    case 0x6130: {
      if (data[0] == 0x01) {
        const uint8_t r[3] = {0x71, 0x30, s.shortPreset};
        Reply(r);
      } else if (data[0] == 0x02) {
        const uint8_t r[4] = {0x72, 0x30, s.editPreset[0], s.editPreset[1]};
        Reply(r);
      } else {
        Nak(0x01);
      }
      break;
    }
    default: {
      // Jog, variable and shuttle: 21 xx speed, or 22 xx speed fine-speed.
      if ((cmd1 == 0x21 || cmd1 == 0x22) &&
          (cmd2 == 0x11 || cmd2 == 0x21 || cmd2 == 0x12 || cmd2 == 0x22 || cmd2 == 0x13 || cmd2 == 0x23)) {
        if (!ejected) {
          // The high four bits of the second byte give the direction and the low four the kind, so
          // 0x23 is shuttle in reverse.
          const bool reverse = (cmd2 & 0xF0) == 0x20;
          const uint8_t kind = cmd2 & 0x0F;
          const VtrMode mode = kind == 1 ? VtrMode::Jog : kind == 2 ? VtrMode::Variable : VtrMode::Shuttle;
          transport(mode);
          s.reverse = reverse;
          // In jog this byte asks for a single frame step, not for a speed.
          if (mode == VtrMode::Jog && data[0] == 0x1C) {
            s.jogSingle = true;
          } else {
            s.velocity = (reverse ? -1 : 1) * SpeedFromByte(data[0]);
          }
        }
        Ack();
        break;
      }
      Nak(0x01);
      break;
    }
  }
  // Changes only the checksum byte; XOR with a nonzero mask is sure to make it wrong.
  if (corrupt && m_tx.size() > before) m_tx.back() = uint8_t(m_tx.back() ^ 0x5A);
  // Keeps the first bytes of the new answer. With 0 the deck stays silent, yet the command has
  // been carried out.
  if (keep >= 0) {
    while (m_tx.size() > before + size_t(keep)) m_tx.pop_back();
  }
}

void VtrModel::OnVideoFrames(int frames) {
  // The lock is taken anew for each frame, so a message from another thread can be handled between
  // two frames.
  for (int i = 0; i < frames; ++i) OnVideoFrame();
}

void VtrModel::OnVideoFrame() {
  std::lock_guard<tarn::threads::InheritingMutex> lock(m_mutex);
  Step();
}

// Moves the tape by one video frame according to the mode. The caller holds the lock.
void VtrModel::Step() {
  State& s = *m_state;
  const int64_t last = int64_t(m_tape->Length() - 1) * kUnit;
  auto clampStop = [&]() {
    // Running off either end puts the tape on its first or last frame and stops the deck, ending
    // an auto edit too.
    if (s.position < 0 || s.position > last) {
      s.position = std::clamp<int64_t>(s.position, 0, last);
      s.mode = VtrMode::Stop;
      s.velocity = 0;
      s.phase = AutoEditPhase::None;
    }
  };
  auto lockServo = [&]() {
    if (s.lockCountdown > 0 && --s.lockCountdown == 0) s.servoLock = true;
    // Covers a lockup of zero frames, which locks on the first frame; a lockup of 3 locks on the
    // third through the line above.
    if (s.lockCountdown == 0) s.servoLock = true;
  };
  auto show = [&]() {
    const uint32_t at = uint32_t(s.position / kUnit);
    if (m_sink) m_sink->ShowFrame(at, m_tape->TimecodeAt(at), m_tape->FrameAt(at));
  };
  auto record = [&]() {
    const uint32_t at = uint32_t(s.position / kUnit);
    std::vector<uint8_t> frame;
    // When the source has no frame to give, what the tape held at this position stays.
    if (m_source && m_source->TakeFrame(at, &frame)) m_tape->Record(at, std::move(frame));
  };
  auto seek = [&]() -> bool {  // true when the target is reached
    ++s.cueTicksDone;
    if (s.cueTicksDone >= s.cueTicks) {
      // Lands exactly on the target, whatever the rounding of the steps before.
      s.position = s.cueTarget;
      return true;
    }
    // Multiplies before dividing to keep precision: from 0 to 250000 in 3 steps the tape passes
    // 83333 and 166666.
    s.position = s.cueFrom + (s.cueTarget - s.cueFrom) * s.cueTicksDone / s.cueTicks;
    return false;
  };

  switch (s.mode) {
    case VtrMode::Play:
    case VtrMode::Record:
      s.position += kUnit;
      clampStop();
      lockServo();
      // The mode is tested again because clampStop may just have stopped the deck at the tape's
      // end, and then nothing is recorded or shown.
      if (s.mode == VtrMode::Record || (s.mode == VtrMode::Play && s.editOn)) {
        record();
      } else if (s.mode == VtrMode::Play) {
        show();
      }
      break;
    case VtrMode::FastForward:
      s.position += kUnit * m_config.fastSpeed;
      clampStop();
      break;
    case VtrMode::Rewind:
      s.position -= kUnit * m_config.fastSpeed;
      clampStop();
      break;
    case VtrMode::Jog:
    case VtrMode::Variable:
    case VtrMode::Shuttle:
      if (s.jogSingle) {
        s.position += s.reverse ? -kUnit : kUnit;
        s.jogSingle = false;
        s.velocity = 0;
      } else {
        s.position += s.velocity;
      }
      clampStop();
      break;
    case VtrMode::Cue:
      if (seek()) {
        // A reached point leaves the deck in still with cue up complete; a point past the end
        // leaves it stopped without.
        s.mode = s.cueToEnd ? VtrMode::Stop : VtrMode::Still;
        s.cueComplete = !s.cueToEnd;
      }
      break;
    case VtrMode::AutoEdit:
      switch (s.phase) {
        case AutoEditPhase::Seek:
          if (!seek()) break;
          if (s.cueToEnd) {  // no preroll point on this tape: no edit
            s.phase = AutoEditPhase::None;
            s.mode = VtrMode::Stop;
          } else {
            s.phase = AutoEditPhase::Lockup;
            s.phaseCountdown = m_config.autoEditStartFrames;
          }
          break;
        case AutoEditPhase::Lockup:
          // Counts down before the test, so a start delay of 0 or 1 both wait one video frame.
          if (--s.phaseCountdown <= 0) {
            s.phase = AutoEditPhase::Run;
            s.lockCountdown = m_config.lockupFrames;
          }
          break;
        case AutoEditPhase::Run: {
          s.position += kUnit;
          clampStop();
          lockServo();
          const uint32_t at = uint32_t(s.position / kUnit);
          // Tested before the in point, so an out point at or before in records nothing. The frame
          // at the out point is already shown, not recorded.
          if (s.editOutSet && at >= s.editOut) {
            s.phase = AutoEditPhase::Postroll;
            s.phaseCountdown = int(s.postroll);
            show();
          } else if (at >= s.editIn) {
            record();
          } else {
            show();
          }
          break;
        }
        case AutoEditPhase::Postroll:
          s.position += kUnit;
          clampStop();
          show();
          // A postroll of 50 shows fifty frames after the out point's, then leaves the tape in
          // still.
          if (--s.phaseCountdown <= 0) {
            s.phase = AutoEditPhase::None;
            s.mode = VtrMode::Still;
            s.servoLock = false;
          }
          break;
        case AutoEditPhase::None:
          break;
      }
      break;
    case VtrMode::Stop:
    case VtrMode::Still:
    case VtrMode::Ejected:
      break;
  }
}

}  // namespace tarnhw
