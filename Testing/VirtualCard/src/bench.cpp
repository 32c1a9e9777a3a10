// The bench, its field clock and what each card does at a field or frame.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "device.h"
#include "state.h"
#include "tarn/overlapped.h"

namespace tarn {

// Folds the bytes in order, xor before multiply, so both content and position change the result.
// An empty buffer returns the starting constant, not 0, while ShowOutputFrame stores 0 when
// hashing is off.
uint64_t Fnv1a(const uint8_t* bytes, size_t count) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// Gives a running total, not a per-frame count: callers subtract the totals of two neighbouring
// frames, so rounding never builds up. At 30000/1001 the totals 1601, 3203, 4804, 6406 and 8008
// give frames of 1601, 1602, 1601, 1602 and 1602 samples. Multiplying before dividing keeps the
// fraction until the last step. An unknown mode counts 1920 samples a frame, which is 48000 / 25.
uint64_t AudioSamplesBefore(unsigned video_mode, uint64_t frames) {
  const loomset::VideoModeInfo* row = loomset::VideoModeRow(video_mode);
  if (!row) return frames * 1920;
  return frames * 48000 * row->rate_den / row->rate_num;
}

// Packs a frame number as two BCD digits per unit, frames in the lowest byte and hours in the
// highest. At 25 frames a second, 1510 frames are one minute and 10 frames, so the word is
// 0x00010010. Hours wrap at 24, and no frame numbers are skipped at fractional rates.
uint32_t TimecodeWord(unsigned video_mode, uint64_t frames) {
  const loomset::VideoModeInfo* row = loomset::VideoModeRow(video_mode);
  // Rounds a fractional rate up to the whole number of frame labels in a second: (30000 + 1000) /
  // 1001 gives 30. An unknown mode counts at 25.
  uint64_t fps = row ? (row->rate_num + row->rate_den - 1) / row->rate_den : 25;
  // A mode that is not progressive and has a rate above 30 counts half of it, so 50 becomes 25
  // timecode frames a second. SetInputTimecode uses the same rule and must stay in step with this
  // one.
  if (row && row->scan != loomset::ScanKind::Progressive && fps > 30) fps /= 2;
  uint64_t f = frames % fps, s = frames / fps % 60, m = frames / fps / 60 % 60, h = frames / fps / 3600 % 24;
  auto bcd = [](uint64_t v) { return static_cast<uint32_t>((v / 10) << 4 | (v % 10)); };
  return bcd(f) | bcd(s) << 8 | bcd(m) << 16 | bcd(h) << 24;
}

namespace {

// Shows the request at the head of the queue for one frame period. The request stays at the head
// until its periods are used up, and each period adds its own entry to the shown list with the
// same unique_id.
void ShowOutputFrame(CardState& card, unsigned ch, bool hash) {
  OutputChannel& out = card.out[ch];
  if (!out.running || out.paused) return;
  if (out.start_pending) {
    // The signed difference keeps the comparison right when the 32-bit counter wraps: with a start
    // at 0xFFFFFFFE and the count at 2 the difference is 4, so playback has begun.
    if (static_cast<int32_t>(card.field_count - out.start_field) < 0) return;
    out.start_pending = false;
  }
  if (out.queue.empty()) {
    // An empty queue counts as an underrun only once a frame has been shown; waiting for the first
    // frame costs nothing.
    if (out.showing) ++out.underruns;
    return;
  }
  OutputChannel::Request& req = out.queue.front();
  DisplayedFrame shown;
  shown.channel = ch;
  shown.unique_id = req.unique_id;
  shown.buffer_id = req.buffer_id;
  shown.field_count = card.field_count;
  shown.frame_index = out.frames_shown++;
  // The low 12 bits hold the buffer number; the data type sits above them in the key, as the HANC
  // functions below build it.
  const std::vector<uint8_t>& bytes = card.Buffer(req.buffer_id & 0xFFF);
  shown.head.assign(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
  shown.hash = hash ? Fnv1a(bytes.data(), bytes.size()) : 0;
  shown.bytes = static_cast<uint32_t>(bytes.size());
  out.shown.push_back(std::move(shown));
  out.showing = true;
  // A request for three periods is shown with remaining at 3, 2 and 1, and only the last pass goes
  // on to release the buffer.
  if (req.remaining > 1) {
    --req.remaining;
    return;
  }
  // The buffer becomes free in the same period as its last showing, after its head and hash were
  // taken, so a later refill cannot alter what was recorded.
  out.free.push_back(req.buffer_id);
  out.queue.pop_front();
}

// Takes one HANC buffer per frame. An empty queue is passed over without counting an underrun.
void PlayHanc(CardState& card, unsigned ch) {
  OutputChannel& out = card.out[ch];
  if (!out.hanc_running || out.hanc_queue.empty()) return;
  unsigned id = out.hanc_queue.front();
  out.hanc_queue.pop_front();
  // The contents are copied into the log before the id returns to the free list, because the
  // buffer may be filled again from then on.
  out.hanc_played.push_back(card.Buffer(DMA_DATA_HANC << 12 | id));
  out.hanc_free.push_back(id);
}

// Drains one frame's share of the output ring. It must run after ShowOutputFrame for channel 0,
// which clears start_pending, so that sound begins in the same frame as the picture.
void PlayAudio(CardState& card) {
  if (!card.audio_out_running || card.audio_out_channels == 0 || card.out[0].start_pending) return;
  unsigned mode = card.PropertyOr(VIDEO_OUTPUT_FORMAT, 0, VID_FMT_1080I_5000);
  uint64_t want = AudioSamplesBefore(mode, card.audio_out_frames + 1) - AudioSamplesBefore(mode, card.audio_out_frames);
  // Advances even when the ring runs short, so the sample cadence follows the frames and not the
  // amount of audio supplied.
  ++card.audio_out_frames;
  // At 1920 samples a frame and two channels this asks for 3840 values; a ring holding fewer is
  // simply emptied.
  size_t samples = std::min<size_t>(want * card.audio_out_channels, card.audio_out.size());
  constexpr size_t kPlayedLimit = 48000u * 16 * 60;
  for (size_t i = 0; i < samples; ++i) {
    // Past the limit of 46,080,000 values the log stops growing, but samples still leave the ring,
    // so the writer sees no difference.
    if (card.audio_played.size() < kPlayedLimit) card.audio_played.push_back(card.audio_out.front());
    card.audio_out.pop_front();
  }
}

// Moves a buffer from the free list to the ready list, filled with one frame. Input index 0 is
// channel 2 and index 1 is channel 3.
void CaptureFrame(CardState& card, unsigned index) {
  InputChannel& in = card.in[index];
  unsigned ch = index + 2;
  if (!in.running) return;
  // With no free buffer the frame is only counted as dropped. The frame index does not advance, so
  // stored frames keep consecutive indexes and timecodes.
  if (in.free.empty()) {
    ++in.dropped;
    return;
  }
  unsigned id = in.free.front();
  in.free.pop_front();
  uint64_t frame_index = in.frames++;
  unsigned format = card.PropertyOr(VIDEO_INPUT_MEMORY_FORMAT, ch, MEM_FMT_V210);
  int golden = loomset::Golden(in.signal_mode, format, UPD_FMT_FRAME, LOOMSET_CORE_MODE_COUNT);
  std::vector<uint8_t>& frame = card.Buffer(id);
  // Clears the whole buffer, so nothing from an earlier capture remains in a frame without signal
  // or behind a short pattern. If no positive size is known for the mode and format, the frame
  // gets 64 bytes.
  frame.assign(static_cast<size_t>(golden > 0 ? golden : 64), 0);
  const bool signal = in.signal_mode < VID_INVALID;
  if (!signal) {
    // A frame without signal: no picture and no timecode.
  } else if (card.capture_source) {
    // The source runs inside the clock step, while StepFields and StepFrames hold the bench mutex.
    // It may resize the frame, and the next line cuts it back to the card's buffer limit.
    card.capture_source(ch, frame_index, frame);
    if (frame.size() > card.config.buffer_limit) frame.resize(card.config.buffer_limit);
  } else {
    // Writes the index low byte first: frame 258 starts with the bytes 2, 1 and then zeros.
    for (unsigned i = 0; i < 8 && i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(frame_index >> (8 * i));
    if (frame.size() > 8) frame[8] = static_cast<uint8_t>(ch);
  }
  CapturedFrame cap{};
  cap.channel = ch;
  cap.buffer_id = id;
  cap.frame_index = frame_index;
  cap.field_count = card.field_count;
  // The card keeps each timecode as the RP188 time word: one digit a byte.
  uint64_t tc = signal ? TimecodeDigits(TimecodeWord(in.signal_mode, card.timecode_base + frame_index)) : 0;
  for (uint64_t& t : cap.timecodes) t = tc;
  // The ready list is what a harvest can take, while the log keeps every stored frame for
  // Captured, whatever happens to the ready entry.
  in.ready.push_back(cap);
  in.log.push_back(cap);
  in.last = cap;
  in.have_last = true;
}

// Fills the channel's HANC buffers in rotation, whether or not they were read, so there is no free
// list and no drop count here.
void CaptureHanc(CardState& card, unsigned index) {
  InputChannel& in = card.in[index];
  if (!in.hanc_running) return;
  unsigned id = in.hanc_next;
  // The lower bound of 1 keeps the modulo defined when the card is configured with no HANC
  // buffers.
  in.hanc_next = (in.hanc_next + 1) % std::max(1u, card.config.hanc_buffers);
  // Each input has a block of 0x40 numbers: index 1 with id 3 gives the base plus 0x43.
  unsigned number = kHancInputBase + index * 0x40 + id;
  card.Buffer(DMA_DATA_HANC << 12 | number) = card.hanc_input_bytes;
  // A buffer not read in time is overwritten: drop its old entry.
  in.hanc_ready.erase(std::remove(in.hanc_ready.begin(), in.hanc_ready.end(), number), in.hanc_ready.end());
  // Joining the tail after the old entry is removed keeps the list in capture order, with each
  // buffer in it at most once.
  in.hanc_ready.push_back(number);
  in.hanc_seen_frame = true;
}

// Produces one frame's worth of samples at the rate of the first input, whose signal alone decides
// whether audio arrives.
void CaptureAudio(CardState& card) {
  if (!card.audio_in_running) return;
  unsigned mode = card.in[0].signal_mode;
  uint64_t count = AudioSamplesBefore(mode, card.audio_in_frames + 1) - AudioSamplesBefore(mode, card.audio_in_frames);
  ++card.audio_in_frames;
  for (uint64_t i = 0; i < count; ++i) {
    std::array<int16_t, kMaxAudioChannels> frame{};
    // Counts every sample produced, including those the ring later drops, so a gap shows up as a
    // jump in the sample values. The default pattern gives sample 1 on channel 2 the value 18.
    uint64_t sample = card.audio_in_produced++;
    for (unsigned c = 0; c < kMaxAudioChannels; ++c)
      frame[c] = card.audio_source ? card.audio_source(sample, c) : static_cast<int16_t>((sample * 16 + c) & 0x7FFF);
    card.audio_in.push_back(frame);
    // A full ring loses its oldest sample frame, and each loss is added to the silence owed.
    if (card.audio_in.size() > card.config.audio_ring_frames) {
      card.audio_in.pop_front();
      ++card.audio_in_silence_owed;
    }
  }
}

}  // namespace

// Advances every card by one field at a time, then settles the waits that field satisfies. The
// caller must hold the bench mutex. Going field by field matters: a step of several fields still
// completes each wait at its own target, with the count of that moment.
void BenchState::StepFieldsLocked(unsigned fields) {
  for (unsigned f = 0; f < fields; ++f) {
    for (auto& card : cards) {
      ++card->field_count;
      // Picture, HANC and audio work happens only when the count turns even: five fields from 0
      // process frames at 2 and 4. This skips only the card's frame work; waits are still checked
      // on odd fields.
      if (card->field_count % 2) continue;
      for (unsigned ch = 0; ch < 2; ++ch) {
        ShowOutputFrame(*card, ch, hash_output);
        PlayHanc(*card, ch);
      }
      PlayAudio(*card);
      for (unsigned i = 0; i < 2; ++i) {
        // An input without signal is passed over entirely unless SetFramesWithoutSignal turned it
        // on. Audio has its own test below and stays silent either way.
        if (card->in[i].signal_mode >= VID_INVALID && !card->in[i].frames_without_signal) continue;
        CaptureFrame(*card, i);
        CaptureHanc(*card, i);
      }
      if (card->in[0].signal_mode < VID_INVALID) CaptureAudio(*card);
    }
    // Waits are settled after all cards have done their frame work, so a waiter released at a
    // frame finds that frame already captured or shown.
    for (BlockingWait* w : blocking) {
      if (!w->done && w->card->field_count >= w->target) {
        w->done = true;
        // ReleaseWaiters sets the count to 0, so the test keeps it from wrapping below zero.
        if (waiting) --waiting;
      }
    }
    for (size_t i = 0; i < async.size();) {
      if (async[i].card->field_count >= async[i].target) {
        CompleteAsync(async[i], true);
        // Erasing shifts the next entry into place i, which is why the index advances only when
        // nothing was removed.
        async.erase(async.begin() + static_cast<ptrdiff_t>(i));
        if (waiting) --waiting;
      } else {
        ++i;
      }
    }
  }
  cv.notify_all();
}

// Finishes one asynchronous wait but leaves the list and the waiting count to the caller. A failed
// wait reports the cancelled status and a length of 0.
void BenchState::CompleteAsync(const AsyncWait& wait, bool ok) {
  // Must come before Complete, since the owner may read the result, or reuse its memory, as soon
  // as the completion is signalled.
  wait.info->field_count = wait.card->field_count;
  overlapped::Complete(wait.overlapped, ok ? 0 : NTSTATUS(TARN_STATUS_CANCELLED),
                       ok ? sizeof(VideoSyncWaitInfo) : 0);
}

// Ends the pending waits of one device object as cancelled and leaves those of other devices
// alone. It takes no lock itself, so the caller must hold the bench mutex.
void BenchState::CancelAsyncOf(unsigned device) {
  for (size_t i = 0; i < async.size();) {
    if (async[i].device == device) {
      CompleteAsync(async[i], false);
      async.erase(async.begin() + static_cast<ptrdiff_t>(i));
      if (waiting) --waiting;
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// VirtualCard

unsigned VirtualCard::CardType() const { return state_ ? state_->config.card_type : CARD_TYPE_NONE; }
unsigned VirtualCard::Number() const { return state_ ? state_->number : 0; }

// Counts add up: arming a fault once and then twice more leaves three to fire.
void VirtualCard::InjectFault(VirtualCardFault fault, unsigned count) {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  state_->faults[static_cast<unsigned>(fault)] += count;
}

// Channels other than 2 and 3 are ignored, and any value at or above VID_INVALID is stored as
// exactly VID_INVALID.
void VirtualCard::SetInputSignal(unsigned channel, unsigned video_mode) {
  if (channel != 2 && channel != 3) return;
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  state_->in[channel - 2].signal_mode = video_mode < VID_INVALID ? video_mode : VID_INVALID;
}

void VirtualCard::SetFramesWithoutSignal(unsigned channel, bool on) {
  if (channel != 2 && channel != 3) return;
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  state_->in[channel - 2].frames_without_signal = on;
}

// Turns the time into a frame number, which CaptureFrame adds to the frame index for both inputs.
// At 25 frames a second, 1:00:00:05 becomes 90005. The rate is that of the first input at the time
// of the call, so set the signal first; in a running capture the frames already stored are added
// on top.
void VirtualCard::SetInputTimecode(unsigned hours, unsigned minutes, unsigned seconds, unsigned frames) {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  const loomset::VideoModeInfo* row = loomset::VideoModeRow(state_->in[0].signal_mode);
  uint64_t fps = row ? (row->rate_num + row->rate_den - 1) / row->rate_den : 25;
  if (row && row->scan != loomset::ScanKind::Progressive && fps > 30) fps /= 2;
  state_->timecode_base = ((hours * 60ull + minutes) * 60 + seconds) * fps + frames;
}

void VirtualCard::SetCaptureSource(CaptureSource source) {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  state_->capture_source = std::move(source);
}

void VirtualCard::SetAudioSource(AudioSource source) {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  state_->audio_source = std::move(source);
}

void VirtualCard::SetHancInputBytes(std::vector<uint8_t> bytes) {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  state_->hanc_input_bytes = std::move(bytes);
}

// The port number is masked, not range-checked, so a larger one wraps onto an existing port. The
// returned object only points into the card and must not outlive it.
SerialFarEnd VirtualCard::Serial(unsigned port) { return SerialFarEnd(&state_->ports[port & SERIAL_PORT_MASK]); }

// The channel is ignored because all channels of a card share one counter.
uint32_t VirtualCard::FieldCount(unsigned) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return state_->field_count;
}

// Like the other inspection calls, returns a copy made under the lock, so the test can examine it
// while another thread steps the clock.
std::vector<DisplayedFrame> VirtualCard::Displayed(unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return channel < 2 ? state_->out[channel].shown : std::vector<DisplayedFrame>{};
}

std::vector<CapturedFrame> VirtualCard::Captured(unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return channel == 2 || channel == 3 ? state_->in[channel - 2].log : std::vector<CapturedFrame>{};
}

unsigned VirtualCard::Underruns(unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return channel < 2 ? state_->out[channel].underruns : 0;
}

unsigned VirtualCard::OutputQueued(unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return channel < 2 ? static_cast<unsigned>(state_->out[channel].queue.size()) : 0;
}

unsigned VirtualCard::DroppedCaptures(unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return channel == 2 || channel == 3 ? state_->in[channel - 2].dropped : 0;
}

// A property that was never set reads as 0, the same as one stored as 0; HasProperty tells them
// apart.
uint64_t VirtualCard::Property(unsigned id, unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  auto it = state_->props.find({id, channel});
  return it == state_->props.end() ? 0 : it->second;
}

bool VirtualCard::HasProperty(unsigned id, unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return state_->props.count({id, channel}) != 0;
}

std::vector<int16_t> VirtualCard::PlayedAudio() const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return state_->audio_played;
}

std::vector<std::vector<uint8_t>> VirtualCard::PlayedHanc(unsigned channel) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return channel < 2 ? state_->out[channel].hanc_played : std::vector<std::vector<uint8_t>>{};
}

std::vector<uint8_t> VirtualCard::BufferBytes(unsigned buffer_word) const {
  DmaRequestOffset req{};
  DmaRequestOffset::FromOverlapped(0, buffer_word, &req);
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  // Looks the buffer up without creating it, so a buffer the card has no memory for gives an empty
  // result.
  auto it = state_->memory.find(req.data_type << 12 | req.buffer_id);
  return it == state_->memory.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<TarnLookupTable1D> VirtualCard::LoadedLookupTables() const {
  std::lock_guard<threads::InheritingMutex> lock(state_->bench->m);
  return state_->luts;
}

// ---------------------------------------------------------------------------
// SerialFarEnd

void SerialFarEnd::Write(const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  {
    std::lock_guard<threads::InheritingMutex> lock(port_->m);
    port_->to_device.insert(port_->to_device.end(), p, p + count);
    // The event is set after the bytes are in place and under the port's lock, so a woken reader
    // finds them. An empty write wakes nobody.
    if (count) SetEvent(port_->arrived);
  }
}

// Does not wait: it returns what is there, up to max, and leaves the rest for the next call.
std::vector<uint8_t> SerialFarEnd::Read(size_t max) {
  std::lock_guard<threads::InheritingMutex> lock(port_->m);
  size_t n = std::min(max, port_->from_device.size());
  std::vector<uint8_t> out(port_->from_device.begin(), port_->from_device.begin() + static_cast<ptrdiff_t>(n));
  port_->from_device.erase(port_->from_device.begin(), port_->from_device.begin() + static_cast<ptrdiff_t>(n));
  return out;
}

size_t SerialFarEnd::Available() const {
  std::lock_guard<threads::InheritingMutex> lock(port_->m);
  return port_->from_device.size();
}

void SerialFarEnd::SetOnBytes(std::function<void(const uint8_t*, size_t)> on_bytes, bool consume) {
  // The callback and its consume flag change under one hold of the lock, so they are replaced as a
  // pair.
  std::lock_guard<threads::InheritingMutex> lock(port_->m);
  port_->on_bytes = std::move(on_bytes);
  port_->consume = consume;
}

// ---------------------------------------------------------------------------
// VirtualCardBench

VirtualCardBench::VirtualCardBench() : state_(std::make_shared<BenchState>()) {}

// Lets threads blocked on the clock return, since nobody can step it through this bench any more.
VirtualCardBench::~VirtualCardBench() { ReleaseWaiters(); }

VirtualCard VirtualCardBench::AddCard(unsigned card_type) {
  VirtualCardConfig config;
  config.card_type = card_type;
  return AddCard(config);
}

VirtualCard VirtualCardBench::AddCard(const VirtualCardConfig& config) {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  // A full bench or an unknown card type gives an empty handle, which the caller must test before
  // using it.
  if (state_->cards.size() >= TARN_MAX_CARDS || !loomset::CardTypeRow(config.card_type))
    return VirtualCard(nullptr);
  auto card = std::make_unique<CardState>();
  card->bench = state_.get();
  card->number = static_cast<unsigned>(state_->cards.size() + 1);
  card->config = config;
  card->info = loomset::CardTypeRow(config.card_type);
  unsigned first_mode = card->info->video_mode_count ? card->info->video_modes[0] : VID_INVALID;
  for (unsigned i = 0; i < 2; ++i) {
    // The unset marker ~0u must be replaced by the card's first mode here, before the range test
    // below can treat it as no signal.
    unsigned mode = config.input_mode[i] == ~0u ? first_mode : config.input_mode[i];
    card->in[i].signal_mode = card->InputCapable() && mode < VID_INVALID ? mode : VID_INVALID;
    // Ids come in blocks of 0x40 per channel: outputs start at 0 and 0x40, inputs at 0x80 and
    // 0xC0. A configured count above 0x40 would run into the next channel's block.
    for (unsigned b = 0; b < config.playback_buffers; ++b) card->out[i].free.push_back(i * 0x40 + b);
    for (unsigned b = 0; b < config.capture_buffers; ++b) card->in[i].free.push_back(0x80 + i * 0x40 + b);
    for (unsigned b = 0; b < config.hanc_buffers; ++b) card->out[i].hanc_free.push_back(i * 0x40 + b);
  }
  // Settings a card starts with.
  unsigned first_format = card->info->memory_format_count ? card->info->memory_formats[0] : MEM_FMT_NONE;
  for (unsigned ch = 0; ch < 2; ++ch) {
    card->props[{VIDEO_OUTPUT_FORMAT, ch}] = first_mode;
    card->props[{VIDEO_MEMORY_FORMAT, ch}] = first_format;
    card->props[{VIDEO_UPDATE_FORMAT, ch}] = UPD_FMT_FRAME;
  }
  for (unsigned ch = 2; ch < 4; ++ch) {
    card->props[{VIDEO_INPUT_MEMORY_FORMAT, ch}] = first_format;
    card->props[{VIDEO_INPUT_UPDATE_FORMAT, ch}] = UPD_FMT_FRAME;
  }
  // The handle keeps a plain pointer to the card. It stays valid as more cards are added, because
  // the list holds owning pointers and the card itself does not move.
  CardState* raw = card.get();
  state_->cards.push_back(std::move(card));
  return VirtualCard(raw);
}

VirtualCard VirtualCardBench::Card(int number) {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  if (number < 1 || number > static_cast<int>(state_->cards.size())) return VirtualCard(nullptr);
  return VirtualCard(state_->cards[static_cast<size_t>(number - 1)].get());
}

unsigned VirtualCardBench::CardCount() const {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  return static_cast<unsigned>(state_->cards.size());
}

CLoomset4* VirtualCardBench::NewDevice() {
  unsigned id;
  {
    std::lock_guard<threads::InheritingMutex> lock(state_->m);
    id = state_->next_device++;
  }
  return new VirtualCardDevice(state_, id);
}

std::unique_ptr<tarn::testing::ScopedDeviceFactory> VirtualCardBench::Install() {
  // Both functions capture this bench by address, so the returned guard must be destroyed before
  // the bench.
  auto make = [this]() -> CLoomset4* { return NewDevice(); };
  auto connectors = [this](int card) -> Loomset3Backend* {
    std::lock_guard<threads::InheritingMutex> lock(state_->m);
    if (card < 1 || card > static_cast<int>(state_->cards.size())) return nullptr;
    return ConnectorBackendOf(*state_->cards[static_cast<size_t>(card - 1)]);
  };
  return std::make_unique<tarn::testing::ScopedDeviceFactory>(make, connectors);
}

void VirtualCardBench::StepFields(unsigned fields) {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  state_->StepFieldsLocked(fields);
}

void VirtualCardBench::StepFrames(unsigned frames) {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  for (unsigned i = 0; i < frames; ++i) {
    // The first card's counter sets the frame boundary for the whole bench and is read again for
    // each frame; a bench without cards counts from 0.
    uint32_t now = state_->cards.empty() ? 0 : state_->cards[0]->field_count;
    state_->StepFieldsLocked(NextFrameCount(now) - now);
  }
}

void VirtualCardBench::SetOutputHashes(bool on) {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  state_->hash_output = on;
}

void VirtualCardBench::SetAutoStep(bool on) {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  state_->auto_step = on;
  // Waits already pending advance the clock as a wait made now would: a
  // test that turns the stepping on to end (say after a failed check, with
  // the clock still) must not leave a thread waiting on a field that never
  // comes.
  uint32_t fields = 0;
  if (on) {
    for (const AsyncWait& w : state_->async) {
      // A signed distance makes a target already reached count as nothing to do. With the count at
      // 2 and targets 4 and 7 the distances are 2 and 5, so one step of 5 fields completes both,
      // each at its own field.
      const int32_t ahead = int32_t(w.target - w.card->field_count);
      if (ahead > 0) fields = std::max(fields, uint32_t(ahead));
    }
  }
  if (fields) state_->StepFieldsLocked(fields);
  // Blocking waits are not part of the distance above; this wakes their threads even when no field
  // was stepped.
  state_->cv.notify_all();
}

bool VirtualCardBench::WaitUntilWaiting(unsigned count, unsigned timeout_ms) {
  std::unique_lock<threads::InheritingMutex> lock(state_->m);
  // A release also ends the wait early, but the count is tested again afterwards, so a release or
  // timeout that leaves too few waiters returns false.
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return state_->waiting >= count || state_->released; }) &&
         state_->waiting >= count;
}

// Completes asynchronous waits as cancelled and marks blocking ones done. The released flag stays
// set, and nothing here clears it, so call this only when the test has finished with the clock.
void VirtualCardBench::ReleaseWaiters() {
  std::lock_guard<threads::InheritingMutex> lock(state_->m);
  state_->released = true;
  for (const AsyncWait& w : state_->async) state_->CompleteAsync(w, false);
  state_->async.clear();
  for (BlockingWait* w : state_->blocking) w->done = true;
  state_->waiting = 0;
  state_->cv.notify_all();
}

// The call log has its own mutex, so reading it does not hold up the clock or wait for a step in
// progress.
std::vector<VirtualCardCall> VirtualCardBench::Calls() const {
  std::lock_guard<threads::InheritingMutex> lock(state_->calls_m);
  return state_->calls;
}

std::vector<VirtualCardCall> VirtualCardBench::Calls(const std::string& op) const {
  std::lock_guard<threads::InheritingMutex> lock(state_->calls_m);
  std::vector<VirtualCardCall> out;
  for (const VirtualCardCall& c : state_->calls)
    if (c.op == op) out.push_back(c);
  return out;
}

void VirtualCardBench::ClearCalls() {
  std::lock_guard<threads::InheritingMutex> lock(state_->calls_m);
  state_->calls.clear();
}

}  // namespace tarn
