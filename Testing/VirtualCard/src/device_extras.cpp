// Device object: audio rings, HANC buffers, the RS-422 ports, metadata,
// lookup tables and connector routing.
#include <algorithm>
#include <bit>
#include <cstring>

#include "device.h"

namespace tarn {

// --- fixed answers of the stream-audio slots -----------------------------------

int VirtualCardDevice::audio_playback_start(unsigned synch) { return Record("audio_playback_start", {synch}, 0); }
int VirtualCardDevice::audio_playback_stop() { return Record("audio_playback_stop", {}, 0); }
// The sample pointer is left unnamed because nothing reads it. Only the offset and loop values
// reach Record, so playing a stream this way leaves the output ring untouched.
int VirtualCardDevice::audio_playback_stream(char*, int offset, int loop) {
  return Record("audio_playback_stream", {offset, loop}, 0);
}
int VirtualCardDevice::audio_playback_stream_mono(unsigned channel, char*, int offset, int loop) {
  return Record("audio_playback_stream_mono", {channel, offset, loop}, 0);
}
int VirtualCardDevice::audio_playback_stream_stereo(unsigned pair, char*, int offset, int flags) {
  return Record("audio_playback_stream_stereo", {pair, offset, flags}, 0);
}
// Both the address array and the samples behind it are ignored. The numeric arguments are logged
// in signature order, which a caller that inspects the log has to match.
int VirtualCardDevice::audio_playback_buffer(unsigned global, unsigned*, unsigned length, unsigned chunk, int loop) {
  return Record("audio_playback_buffer", {global, length, chunk, loop}, 0);
}
int VirtualCardDevice::audio_playback_buffer_mono(unsigned channel, unsigned global, unsigned*, unsigned length,
                                                  unsigned chunk, int loop) {
  return Record("audio_playback_buffer_mono", {channel, global, length, chunk, loop}, 0);
}
int VirtualCardDevice::audio_playback_buffer_stereo(unsigned pair, unsigned global, unsigned*, unsigned length,
                                                    unsigned chunk, int flags) {
  return Record("audio_playback_buffer_stereo", {pair, global, length, chunk, flags}, 0);
}
int VirtualCardDevice::audio_playback_deregister() { return Record("audio_playback_deregister", {}, 0); }
int VirtualCardDevice::audio_playback_deregister_mono(unsigned c) { return Record("audio_playback_deregister_mono", {c}, 0); }
int VirtualCardDevice::audio_playback_deregister_stereo(unsigned p) {
  return Record("audio_playback_deregister_stereo", {p}, 0);
}
int VirtualCardDevice::AudioHandlerPlay(unsigned*) { return Record("AudioHandlerPlay", {}, 0); }
int VirtualCardDevice::audio_capture_start(unsigned synch, unsigned playthru) {
  return Record("audio_capture_start", {synch, playthru}, 0);
}
int VirtualCardDevice::audio_capture_stop() { return Record("audio_capture_stop", {}, 0); }
// No data is written to the caller's buffer, so its contents after the call are whatever they were
// before.
int VirtualCardDevice::audio_capture_stream(char*, int offset, int flags) {
  return Record("audio_capture_stream", {offset, flags}, 0);
}
int VirtualCardDevice::audio_capture_stream_mono(unsigned channel, char*, int offset, int flags) {
  return Record("audio_capture_stream_mono", {channel, offset, flags}, 0);
}
int VirtualCardDevice::audio_capture_stream_stereo(unsigned pair, char*, int offset, int flags) {
  return Record("audio_capture_stream_stereo", {pair, offset, flags}, 0);
}
int VirtualCardDevice::audio_capture_buffer(unsigned global, unsigned*, unsigned length, unsigned chunk, int flags) {
  return Record("audio_capture_buffer", {global, length, chunk, flags}, 0);
}
int VirtualCardDevice::audio_capture_buffer_mono(unsigned channel, unsigned global, unsigned*, unsigned length,
                                                 unsigned chunk, int flags) {
  return Record("audio_capture_buffer_mono", {channel, global, length, chunk, flags}, 0);
}
int VirtualCardDevice::audio_capture_buffer_stereo(unsigned pair, unsigned global, unsigned*, unsigned length,
                                                   unsigned chunk, int flags) {
  return Record("audio_capture_buffer_stereo", {pair, global, length, chunk, flags}, 0);
}
int VirtualCardDevice::audio_capture_deregister() { return Record("audio_capture_deregister", {}, 0); }
int VirtualCardDevice::audio_capture_deregister_mono(unsigned c) { return Record("audio_capture_deregister_mono", {c}, 0); }
int VirtualCardDevice::audio_capture_deregister_stereo(unsigned p) {
  return Record("audio_capture_deregister_stereo", {p}, 0);
}
int VirtualCardDevice::audio_playback_threshold(unsigned chunk, unsigned snooze) {
  return Record("audio_playback_threshold", {chunk, snooze}, 0);
}
// The count is always zero, however long capture has been "running". A null pointer is accepted
// and merely skips the store.
int VirtualCardDevice::audio_capture_sample_count(unsigned* count) {
  if (count) *count = 0;
  return Record("audio_capture_sample_count", {}, 0);
}
int VirtualCardDevice::audio_capture_sample_count_mono(unsigned channel, unsigned* count) {
  if (count) *count = 0;
  return Record("audio_capture_sample_count_mono", {channel}, 0);
}
int VirtualCardDevice::audio_capture_sample_count_stereo(unsigned pair, unsigned* count) {
  if (count) *count = 0;
  return Record("audio_capture_sample_count_stereo", {pair}, 0);
}
int VirtualCardDevice::reserved_audio_operation(unsigned value) { return Record("reserved_audio_operation", {value}, 0); }

// --- card audio: capture ring ----------------------------------------------------------

int VirtualCardDevice::wait_audio_input_interrupt() { return Record("wait_audio_input_interrupt", {}, card_ ? 0 : -1); }

// First step of card capture: StartAudioCapture and ReadAudioSample both return -1 until this has
// set audio_in_mode. It fails without a card or when the configuration has no input channels. Old
// samples and owed silence are dropped so that a new session cannot read leftovers from the
// previous one.
int VirtualCardDevice::InitAudioCaptureMode() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->config.audio_input_channels) {
    card_->audio_in_mode = true;
    card_->audio_in.clear();
    card_->audio_in_silence_owed = 0;
    result = 0;
  }
  // The result is fixed under the lock and the lock is released before Record runs. The other
  // methods that take the bench lock keep the same order, so logging never happens with it held
  // here.
  lock.unlock();
  return Record("InitAudioCaptureMode", {}, result);
}
// Needs the mode set by InitAudioCaptureMode. It restarts the frame and lost counters but leaves
// the ring as it is. The field count is only logged and limits nothing.
int VirtualCardDevice::StartAudioCapture(unsigned field_count) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->audio_in_mode) {
    card_->audio_in_running = true;
    card_->audio_in_frames = 0;
    card_->audio_in_lost = 0;
    result = 0;
  }
  lock.unlock();
  return Record("StartAudioCapture", {field_count}, result);
}
// Clears only the running flag. The mode and the ring survive, so ReadAudioSample can still drain
// what was captured before the stop.
int VirtualCardDevice::StopAudioCapture() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    card_->audio_in_running = false;
    result = 0;
  }
  lock.unlock();
  return Record("StopAudioCapture", {}, result);
}
// Also clears the running flag, so a caller may end the mode without stopping first. It succeeds
// whenever a card is present, even if the mode was never entered, and unread samples are
// discarded.
int VirtualCardDevice::EndAudioCaptureMode() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    card_->audio_in_running = false;
    card_->audio_in_mode = false;
    card_->audio_in.clear();
    card_->audio_in_silence_owed = 0;
    result = 0;
  }
  lock.unlock();
  return Record("EndAudioCaptureMode", {}, result);
}

// Copies up to sample_frames frames, interleaved over the selected channels, and returns the
// number of frames rather than samples. Owed silence goes out first, then ring data. It checks the
// mode and not the running flag, and it does not wait: an empty ring with no silence owed gives 0.
int VirtualCardDevice::ReadAudioSample(unsigned channel_mask, void* buffer, unsigned sample_frames, unsigned flags,
                                       unsigned reserved) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && buffer && card_->audio_in_mode) {
    unsigned channels[kMaxAudioChannels];
    unsigned n_channels = 0;
    // Turns the mask into a packed list of channel indexes, ignoring bits beyond the configured
    // inputs. Mask 0b101 on a four-channel card gives channels 0 and 2 with n_channels 2, so
    // channel 2 lands in the second slot of each output frame.
    for (unsigned c = 0; c < kMaxAudioChannels && c < card_->config.audio_input_channels; ++c)
      if (channel_mask & (1u << c)) channels[n_channels++] = c;
    const bool sixteen = (flags & 8) != 0;
    // Silence stands in front of the ring data in time. With 100 frames owed, 300 in the ring and
    // 256 requested, 100 zero frames are written, then 156 from the ring, leaving 144 there and
    // nothing owed.
    const size_t silent = std::min<uint64_t>(sample_frames, card_->audio_in_silence_owed);
    // The size is in bytes: 100 silent frames of two 16-bit channels are 100 * 2 * 2 = 400.
    memset(buffer, 0, silent * n_channels * (sixteen ? 2 : 4));
    card_->audio_in_silence_owed -= silent;
    card_->audio_in_lost += silent;
    // The subtraction cannot wrap, since silent was capped at sample_frames above.
    size_t frames = silent + std::min<size_t>(sample_frames - silent, card_->audio_in.size());
    // Starting at silent makes f the index into the caller's buffer, so ring frames follow
    // directly after the zeros. In the 32-bit format the 16-bit sample is scaled into the upper
    // half: 1 becomes 65536 and -1 becomes -65536.
    for (size_t f = silent; f < frames; ++f) {
      const auto& frame = card_->audio_in.front();
      for (unsigned i = 0; i < n_channels; ++i) {
        if (sixteen)
          static_cast<int16_t*>(buffer)[f * n_channels + i] = frame[channels[i]];
        else
          static_cast<int32_t*>(buffer)[f * n_channels + i] = static_cast<int32_t>(frame[channels[i]]) * 65536;
      }
      // A whole frame is consumed at a time, so channels left out of the mask are lost for that
      // frame and cannot be fetched by a second call. The reference taken from front() must not be
      // used after this.
      card_->audio_in.pop_front();
    }
    result = static_cast<int>(frames);
  }
  lock.unlock();
  return Record("ReadAudioSample", {channel_mask, sample_frames, flags, reserved}, result);
}

// --- card audio: output ring --------------------------------------------------------------

int VirtualCardDevice::MaxAudioOutBufferSize(unsigned* samples) {
  // Cleared before any check, so a call that fails for lack of a card still leaves a defined 0.
  // The capacity reported on success is in sample frames and does not depend on the playback mode.
  if (samples) *samples = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && samples) {
    *samples = card_->config.audio_ring_frames;
    result = 0;
  }
  lock.unlock();
  return Record("MaxAudioOutBufferSize", {}, result);
}
int VirtualCardDevice::GetAudioOutBufferFreeSpace(unsigned* samples) {
  if (samples) *samples = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && samples) {
    // The ring holds single interleaved samples, so its size is divided by the channel count to
    // get frames. The count is 0 until the first write, and the test avoids dividing by it. With a
    // ring of 4096 frames and 2000 stereo samples queued, 1000 frames are used and 3096 free.
    // Capping used at the capacity keeps the unsigned subtraction from wrapping.
    size_t used = card_->audio_out_channels ? card_->audio_out.size() / card_->audio_out_channels : 0;
    *samples = card_->config.audio_ring_frames - static_cast<unsigned>(std::min<size_t>(used, card_->config.audio_ring_frames));
    result = 0;
  }
  lock.unlock();
  return Record("GetAudioOutBufferFreeSpace", {samples ? *samples : 0}, result);
}
int VirtualCardDevice::wait_audio_output_interrupt() {
  return Record("wait_audio_output_interrupt", {}, card_ ? 0 : -1);
}
// Entry point for card playback, refused unless the card can output and has audio output channels.
// Setting the channel count to 0 means the layout is unknown until WriteAudioSample fixes it.
int VirtualCardDevice::InitAudioPlaybackMode() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->OutputCapable() && card_->config.audio_output_channels) {
    card_->audio_out_mode = true;
    card_->audio_out.clear();
    card_->audio_out_channels = 0;
    result = 0;
  }
  lock.unlock();
  return Record("InitAudioPlaybackMode", {}, result);
}
// Needs InitAudioPlaybackMode first. The ring is not cleared, so samples written before the start
// are kept. Only the frame counter begins again.
int VirtualCardDevice::StartAudioPlayback(unsigned field_count) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && card_->audio_out_mode) {
    card_->audio_out_running = true;
    card_->audio_out_frames = 0;
    result = 0;
  }
  lock.unlock();
  return Record("StartAudioPlayback", {field_count}, result);
}
// Leaves the mode and the queued samples in place, so playback can be started again without a new
// InitAudioPlaybackMode.
int VirtualCardDevice::StopAudioPlayback() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    card_->audio_out_running = false;
    result = 0;
  }
  lock.unlock();
  return Record("StopAudioPlayback", {}, result);
}
// Drops whatever is still queued. After this WriteAudioSample and StartAudioPlayback return -1
// until the mode is initialised again.
int VirtualCardDevice::EndAudioPlaybackMode() {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    card_->audio_out_running = false;
    card_->audio_out_mode = false;
    card_->audio_out.clear();
    result = 0;
  }
  lock.unlock();
  return Record("EndAudioPlaybackMode", {}, result);
}

// Appends as many whole frames as fit and returns that number, which may be less than requested or
// 0 when the ring is full; the caller has to offer the rest again. Playback need not be running,
// so the ring can be filled ahead of StartAudioPlayback.
int VirtualCardDevice::WriteAudioSample(unsigned channel_mask, void* samples, unsigned sample_frames, unsigned flags,
                                        unsigned reserved) {
  Lock lock(bench_->m);
  int result = -1;
  // Only the number of selected channels among the low 16 bits matters here, not which ones: masks
  // 0b0011 and 0b1100 both mean two interleaved channels. A mask with none of these bits set fails
  // the call.
  unsigned channels = static_cast<unsigned>(std::popcount(channel_mask & 0xFFFFu));
  if (card_ && card_->audio_out_mode && samples && channels) {
    // Queued samples are interleaved by the old channel count. Mixing two layouts in one ring
    // would shift channels and spoil the frame arithmetic, so a change of count throws the old
    // samples away.
    if (card_->audio_out_channels != channels) card_->audio_out.clear();
    card_->audio_out_channels = channels;
    size_t used = card_->audio_out.size() / channels;
    // With a ring of 1000 frames and 900 used, room is 100, so a request for 256 stereo frames
    // stores 100 frames, or 200 samples, and returns 100.
    size_t room = card_->config.audio_ring_frames > used ? card_->config.audio_ring_frames - used : 0;
    size_t frames = std::min<size_t>(sample_frames, room);
    bool sixteen = (flags & 8) != 0;
    // In the 32-bit format the shift keeps the upper half, so 0x12345678 is stored as 0x1234. This
    // mirrors the scaling in ReadAudioSample.
    for (size_t i = 0; i < frames * channels; ++i)
      card_->audio_out.push_back(sixteen ? static_cast<const int16_t*>(samples)[i]
                                         : static_cast<int16_t>(static_cast<const int32_t*>(samples)[i] >> 16));
    result = static_cast<int>(frames);
  }
  lock.unlock();
  return Record("WriteAudioSample", {channel_mask, sample_frames, flags, reserved}, result);
}

// --- HANC ---------------------------------------------------------------------------------

int VirtualCardDevice::GetHancBuffer(unsigned channel) {
  Lock lock(bench_->m);
  int result = -1;
  // A buffer taken here is in neither the free list nor the queue until PutHancBuffer returns it,
  // and that absence is how PutHancBuffer knows the caller holds it. An empty free list gives -1
  // at once instead of waiting.
  if (card_ && channel < 2 && card_->OutputCapable() && !card_->out[channel].hanc_free.empty()) {
    result = static_cast<int>(card_->out[channel].hanc_free.front());
    card_->out[channel].hanc_free.pop_front();
  }
  lock.unlock();
  return Record("GetHancBuffer", {channel}, result);
}

// Queues a buffer that the caller got from GetHancBuffer. Putting the same id twice fails the
// second time, because it is then already in the queue.
int VirtualCardDevice::PutHancBuffer(unsigned buffer_id, unsigned channel) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && channel < 2) {
    OutputChannel& out = card_->out[channel];
    // Each output channel has its own id range, 0x40 apart. With 32 buffers configured, channel 0
    // accepts 0x00 to 0x1F and channel 1 accepts 0x40 to 0x5F.
    bool in_range = buffer_id >= channel * 0x40 && buffer_id < channel * 0x40 + card_->config.hanc_buffers;
    bool held = std::find(out.hanc_free.begin(), out.hanc_free.end(), buffer_id) == out.hanc_free.end() &&
                std::find(out.hanc_queue.begin(), out.hanc_queue.end(), buffer_id) == out.hanc_queue.end();
    if (in_range && held) {
      out.hanc_queue.push_back(buffer_id);
      result = 0;
    }
  }
  lock.unlock();
  return Record("PutHancBuffer", {buffer_id, channel}, result);
}

int VirtualCardDevice::GetHancInputBuffer(unsigned channel, unsigned* signal_state) {
  *signal_state = 0;
  Lock lock(bench_->m);
  int result = -1;
  // Channels 2 and 3 are the inputs and map to in[0] and in[1]. The signal state is filled in even
  // if no buffer is ready, so a caller that gets -1 can still tell a missing signal from an empty
  // list.
  if (card_ && (channel == 2 || channel == 3) && card_->InputCapable()) {
    InputChannel& in = card_->in[channel - 2];
    *signal_state = in.signal_mode >= VID_INVALID ? HANC_INPUT_NO_SIGNAL : 0;
    if (!in.hanc_ready.empty()) {
      result = static_cast<int>(in.hanc_ready.front());
      in.hanc_ready.pop_front();
    }
  }
  lock.unlock();
  return Record("GetHancInputBuffer", {channel, *signal_state}, result);
}

// The first count depends on the direction: free buffers for output channels 0 and 1, filled
// buffers waiting to be read for input channels 2 and 3. The second is the configured total for
// either.
int VirtualCardDevice::GetHancQueuesInfo(unsigned channel, unsigned* first, unsigned* second, unsigned* state) {
  *first = *second = *state = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && channel < 4) {
    *second = card_->config.hanc_buffers;
    if (channel < 2) {
      *first = static_cast<unsigned>(card_->out[channel].hanc_free.size());
      *state = card_->out[channel].hanc_running ? HANC_FIFO_STATE_RUNNING : 0;
    } else {
      // An input is reported as running only once a frame has been seen since HANC_INPUT_START, so
      // the state can still be 0 right after a successful start.
      InputChannel& in = card_->in[channel - 2];
      *first = static_cast<unsigned>(in.hanc_ready.size());
      *state = in.hanc_running && in.hanc_seen_frame ? HANC_FIFO_STATE_RUNNING : 0;
    }
    result = 0;
  }
  lock.unlock();
  return Record("GetHancQueuesInfo", {channel, *first, *second, *state}, result);
}

// A start forgets buffers left from an earlier run, so the first one read belongs to the new run.
// A stop keeps ready buffers for GetHancInputBuffer. Other commands return -1 and change nothing.
int VirtualCardDevice::HancInputFifoControl(unsigned channel, unsigned command) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && (channel == 2 || channel == 3) && card_->InputCapable()) {
    InputChannel& in = card_->in[channel - 2];
    if (command == HANC_INPUT_START) {
      in.hanc_running = true;
      in.hanc_seen_frame = false;
      in.hanc_ready.clear();
      result = 0;
    } else if (command == HANC_INPUT_STOP) {
      in.hanc_running = false;
      result = 0;
    }
  }
  lock.unlock();
  return Record("HancInputFifoControl", {channel, command}, result);
}

int VirtualCardDevice::HancOutputFifoControl(unsigned channel, unsigned command) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && channel < 2 && card_->OutputCapable()) {
    OutputChannel& out = card_->out[channel];
    switch (command) {
      // Takes back everything queued, in queue order, behind the buffers already free. Buffers
      // still held by the caller are not touched and can be put afterwards.
      case HANC_OUTPUT_PREPARE:
        for (unsigned id : out.hanc_queue) out.hanc_free.push_back(id);
        out.hanc_queue.clear();
        result = 0;
        break;
      case HANC_OUTPUT_START: out.hanc_running = true; result = 0; break;
      case HANC_OUTPUT_STOP: out.hanc_running = false; result = 0; break;
      default: break;
    }
  }
  lock.unlock();
  return Record("HancOutputFifoControl", {channel, command}, result);
}

// --- metadata and lookup tables ------------------------------------------------------------

int VirtualCardDevice::SetMetaDataInfo(unsigned buffer_id, unsigned property, const VARIANT& value) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    // Only the low 12 bits of the buffer id select the slot, offset by 0x200: id 0x1005 is stored
    // under 0x205. Setting the same property again for that slot replaces the earlier value.
    card_->props[{property, 0x200 + (buffer_id & 0xFFF)}] = value.ulVal;
    result = 0;
  }
  lock.unlock();
  return Record("SetVideo_MetaDataInfo", {buffer_id, property, value.ulVal}, result);
}

int VirtualCardDevice::LoadLookupTable(const TarnLookupTable1D& table) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_) {
    // The values are copied because the stored table outlives this call, while the caller's array
    // need not.
    card_->lut_values.emplace_back(table.values, table.values + table.count);
    TarnLookupTable1D kept = table;
    // The stored descriptor must point at the card's own copy. Keep lut_values and luts in step,
    // since each entry in luts borrows storage from its partner.
    kept.values = card_->lut_values.back().data();
    card_->luts.push_back(kept);
    result = 0;
  }
  lock.unlock();
  return Record("tarn_load_1D_lookup_table", {table.table_id, table.count}, result);
}

// --- connectors (also through tarn_attach_to_device) -----------------------------------------

namespace {

// Takes no lock itself; both callers hold the bench lock. A setting with a known channel and
// connector pair overwrites its entry, so updates work even when the table is full. A new pair
// beyond CONNECTOR_SETTINGS_MAX returns -1, with the settings before it already applied.
int SetConnectors(CardState& card, unsigned count, const ConnectorSetting* settings) {
  for (unsigned i = 0; i < count; ++i) {
    auto it = std::find_if(card.connectors.begin(), card.connectors.end(), [&](const ConnectorSetting& s) {
      return s.channel == settings[i].channel && s.connector == settings[i].connector;
    });
    if (it != card.connectors.end())
      *it = settings[i];
    else if (card.connectors.size() < CONNECTOR_SETTINGS_MAX)
      card.connectors.push_back(settings[i]);
    else
      return -1;
  }
  return 0;
}

// On entry *count is the room in the caller's array, on return the number of entries written. With
// room for 2 and 3 matches, the first 2 are copied and *count stays 2. No match is a success with
// a count of 0.
int GetConnectors(const CardState& card, unsigned channel, unsigned* count, ConnectorSetting* settings) {
  unsigned room = *count, n = 0;
  for (const ConnectorSetting& s : card.connectors)
    if (s.channel == channel && n < room) settings[n++] = s;
  *count = n;
  return 0;
}

// The connector functions of one card, for tarn_attach_to_device.
class CardConnectors : public Loomset3Backend {
 public:
  // Holds a plain pointer, because the card owns this object through connector_backend and owning
  // the card in turn would form a cycle.
  explicit CardConnectors(CardState* card) : card_(card) {}
  // Only the connector calls and the scaler do anything useful on this backend; the other
  // operations answer -1 and leave their output arguments unset.
  int WaitVideoSyncAsync(OVERLAPPED*, VideoSyncWaitInfo*) override { return -1; }
  int GetHancBuffer(unsigned) override { return -1; }
  int PutHancBuffer(unsigned, unsigned) override { return -1; }
  int GetHancInputBuffer(unsigned, unsigned*) override { return -1; }
  int GetHancQueuesInfo(unsigned, unsigned*, unsigned*, unsigned*) override { return -1; }
  int HancInputFifoControl(unsigned, unsigned) override { return -1; }
  int HancOutputFifoControl(unsigned, unsigned) override { return -1; }
  int GetCaptureFrameInfo(TarnCaptureFrameInfo*, unsigned) override { return -1; }
  int SetMetaDataInfo(unsigned, unsigned, const VARIANT&) override { return -1; }
  int GetTimecodes(unsigned, uint32_t*, uint32_t*) override { return -1; }
  int LoadLookupTable(const TarnLookupTable1D&) override { return -1; }
  int SetConnectorProperty(unsigned count, const ConnectorSetting* settings) override {
    // Uses the same bench lock as the device methods, so settings made through either route act on
    // one table without interleaving. Nothing is recorded on this route.
    std::lock_guard<threads::InheritingMutex> lock(card_->bench->m);
    return SetConnectors(*card_, count, settings);
  }
  int GetConnectorProperty(unsigned channel, unsigned* count, ConnectorSetting* settings) override {
    std::lock_guard<threads::InheritingMutex> lock(card_->bench->m);
    return GetConnectors(*card_, channel, count, settings);
  }
  int ControlVideoScaler(unsigned, bool, float*) override { return 0; }

 private:
  CardState* card_;
};

}  // namespace

// Builds the backend on first use and hands out the same object afterwards. The card keeps
// ownership, so callers must not delete the pointer.
Loomset3Backend* ConnectorBackendOf(CardState& card) {
  if (!card.connector_backend) card.connector_backend = std::make_unique<CardConnectors>(&card);
  return card.connector_backend.get();
}

int VirtualCardDevice::SetConnectorProperty(unsigned count, const ConnectorSetting* settings) {
  Lock lock(bench_->m);
  int result = card_ ? SetConnectors(*card_, count, settings) : -1;
  lock.unlock();
  return Record("tarn_set_connector_property", {count}, result);
}

int VirtualCardDevice::GetConnectorProperty(unsigned channel, unsigned* count, ConnectorSetting* settings) {
  Lock lock(bench_->m);
  int result = card_ ? GetConnectors(*card_, channel, count, settings) : -1;
  lock.unlock();
  return Record("tarn_get_connector_property", {channel}, result);
}

// The float argument is neither read nor written; the answer depends only on whether a card is
// attached.
int VirtualCardDevice::ControlVideoScaler(unsigned channel, bool only_read, float*) {
  return Record("tarn_control_video_scaler", {channel, only_read}, card_ ? 0 : -1);
}

// --- RS-422 ports ----------------------------------------------------------------------------

int VirtualCardDevice::WriteSerialPort(unsigned command, BYTE* bytes, unsigned count) {
  bool fault = false;
  bool attached = false;
  SerialFarEnd::Port* port = nullptr;
  {
    // The bench lock covers only the port lookup and the fault check. It is released before the
    // port's own lock is taken, so the two are never nested here.
    Lock lock(bench_->m);
    attached = card_ != nullptr;
    if (card_) {
      port = &card_->ports[command & SERIAL_PORT_MASK];
      fault = card_->TakeFault(VirtualCardFault::SerialWrite);
    }
  }
  if (!attached || fault || (command & SERIAL_COMMAND_WRITE) == 0 || (count && !bytes))
    return Record("WriteSerialPort", {command, count}, -1);
  // The handler is copied under the port lock and called after its release. A handler that answers
  // by using the same port therefore does not run inside this lock.
  std::function<void(const uint8_t*, size_t)> on_bytes;
  {
    std::lock_guard<threads::InheritingMutex> lock(port->m);
    on_bytes = port->on_bytes;
    // Bytes are kept in from_device unless a handler is set and the port is marked consume. A
    // handler without consume sees the bytes and they are stored as well.
    if (!on_bytes || !port->consume) port->from_device.insert(port->from_device.end(), bytes, bytes + count);
  }
  if (on_bytes && count) on_bytes(bytes, count);
  return Record("WriteSerialPort", {command, count}, static_cast<int>(count));
}

int VirtualCardDevice::ReadSerialPort(unsigned command, BYTE* buffer, unsigned count) {
  SerialFarEnd::Port* port = nullptr;
  {
    Lock lock(bench_->m);
    if (card_) port = &card_->ports[command & SERIAL_PORT_MASK];
  }
  if (!port || (count && !buffer)) return Record("ReadSerialPort", {command, count}, -1);
  size_t n;
  {
    std::lock_guard<threads::InheritingMutex> lock(port->m);
    // Returns what is there without waiting: asking for 10 bytes with 4 queued gives 4, and an
    // empty queue gives 0. QuerySerialPort is the call that can wait.
    n = std::min<size_t>(count, port->to_device.size());
    std::copy_n(port->to_device.begin(), n, buffer);
    port->to_device.erase(port->to_device.begin(), port->to_device.begin() + static_cast<ptrdiff_t>(n));
    // The event is reset only once the queue is empty, and under the port lock. If it stayed set
    // with nothing queued, the next wait in QuerySerialPort would end at once without a byte.
    if (port->to_device.empty()) ResetEvent(port->arrived);
  }
  return Record("ReadSerialPort", {command, count}, static_cast<int>(n));
}

// Reports the number of bytes waiting both through count, which may be null, and as the result. It
// removes nothing, so a following ReadSerialPort still gets them.
int VirtualCardDevice::QuerySerialPort(unsigned command, unsigned command2, unsigned* count) {
  if (count) *count = 0;
  SerialFarEnd::Port* port = nullptr;
  {
    Lock lock(bench_->m);
    if (card_) port = &card_->ports[command & SERIAL_PORT_MASK];
  }
  if (!port) return Record("QuerySerialPort", {command, command2}, -1);
  // The upper bits of command carry the wait in milliseconds and the lower ones the port. A wait
  // of 0 makes this a plain poll.
  unsigned wait_ms = command >> SERIAL_QUERY_WAIT_SHIFT;
  size_t waiting;
  {
    std::lock_guard<threads::InheritingMutex> lock(port->m);
    waiting = port->to_device.size();
  }
  // The wait runs without the port lock, so the far end can take it to deliver bytes. The queue is
  // measured again afterwards whether the event fired or the time ran out, so a timeout reports 0
  // unless bytes have arrived.
  if (!waiting && wait_ms) {
    // A far end on another thread may still be answering: wait up to the
    // caller's wait value (on the layer's clock) for the first byte.
    WaitForSingleObject(port->arrived, wait_ms);
    std::lock_guard<threads::InheritingMutex> lock(port->m);
    waiting = port->to_device.size();
  }
  if (count) *count = static_cast<unsigned>(waiting);
  return Record("QuerySerialPort", {command, command2}, static_cast<int>(waiting));
}

}  // namespace tarn
