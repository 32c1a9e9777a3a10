// Device object: attach, capabilities, settings and card properties.
#include <algorithm>

#include "device.h"

namespace tarn {

namespace {

// Each known card reports this size: 256 << 20 is 268435456 bytes, which still fits the int that
// has_video_memory returns.
constexpr uint32_t kVideoMemoryBytes = 256u << 20;
// Lies outside the channel keys 0 to 3 that PropertyChannel can return, so an analog property
// never overwrites a card property with the same id.
constexpr unsigned kAnalogPropertyChannel = 0x100;

// Builds the VIDEO_CAP_ mask from the card's configuration on each query. The first four bits are
// set for every card; the SDI bits follow the input and output ability, and the composite, YUV and
// S-video bits come as one block with the bridge chip group. A new bit added here also needs a
// has_ method that tests it through Capability.
uint32_t CapabilityBits(const CardState& card) {
  uint32_t bits = VIDEO_CAP_VERTICAL_FLIP | VIDEO_CAP_OUTPUT_KEY | VIDEO_CAP_OUTPUT_RGB | VIDEO_CAP_SCALED_RGB;
  if (card.InputCapable()) bits |= VIDEO_CAP_INPUT_SDI;
  if (card.OutputCapable()) bits |= VIDEO_CAP_OUTPUT_SDI;
  if (card.HasGroup(CARD_GROUP_NEWEST_FAMILY)) bits |= VIDEO_CAP_OUTPUT_KEY_V4444;
  if (card.HasGroup(CARD_GROUP_BRIDGE_CHIP))
    bits |= VIDEO_CAP_INPUT_COMPOSITE | VIDEO_CAP_OUTPUT_COMPOSITE | VIDEO_CAP_INPUT_YUV | VIDEO_CAP_OUTPUT_YUV |
            VIDEO_CAP_INPUT_SVIDEO | VIDEO_CAP_OUTPUT_SVIDEO;
  return bits;
}

// An empty list gives false, so a card type without entries refuses every value checked against
// it.
bool InList(const uint32_t* list, uint32_t count, uint32_t value) {
  return std::find(list, list + count, value) != list + count;
}

// Ids whose value QueryCardProperty returns as VT_UI8. Other ids are cut to their low 32 bits on
// reading, which for the start field would lose the flag in bit 63.
bool Is64BitProperty(unsigned id) {
  return id == CARD_PROPERTY_LTC_INPUT_TIMECODE || id == CARD_PROPERTY_START_FIELD || id == FIRMWARE_FLASH_PROPERTY;
}

// The LTC timecode of property 28: one digit a byte, frame units first.
}  // namespace

VirtualCardDevice::VirtualCardDevice(std::shared_ptr<BenchState> bench, unsigned id)
    : bench_(std::move(bench)), id_(id) {}

VirtualCardDevice::~VirtualCardDevice() {
  // The lock is a local of this body, so it is released before the members are destroyed. That
  // order matters: bench_ may hold the last reference, and the mutex must not go away while it is
  // locked.
  Lock lock(bench_->m);
  bench_->CancelAsyncOf(id_);
  card_ = nullptr;
  m_hDevice = INVALID_HANDLE_VALUE;
}

// Uses calls_m rather than the bench mutex m. The methods here let go of m before calling it, so
// they never hold both and impose no order between the two. With several threads, the log
// therefore need not match the order in which calls changed a card.
int VirtualCardDevice::Record(const char* op, std::initializer_list<int64_t> args, int result) {
  std::lock_guard<threads::InheritingMutex> lock(bench_->calls_m);
  bench_->calls.push_back(VirtualCardCall{id_, op, std::vector<int64_t>(args), result});
  return result;
}

// The caller holds bench_->m. After a successful attach to card 2 without any enumeration,
// read_records_ is 2 (bit 1 set), so CardFor(2) finds the card while CardFor(1) gives null.
CardState* VirtualCardDevice::CardFor(int device) const {
  if (device <= 0) return card_;
  if (static_cast<size_t>(device) > bench_->cards.size()) return nullptr;
  const bool known = static_cast<unsigned>(device) <= enumerated_ || (read_records_ >> (device - 1)) & 1u;
  if (!known) return nullptr;
  return bench_->cards[static_cast<size_t>(device - 1)].get();
}

// The lock ends with this function, ahead of the Record call that its result is passed to. No card
// gives 0, the same as a missing capability.
int VirtualCardDevice::Capability(int device, uint32_t bit) {
  Lock lock(bench_->m);
  CardState* card = CardFor(device);
  return card && (CapabilityBits(*card) & bit) ? 1 : 0;
}

// --- attach ----------------------------------------------------------------

int VirtualCardDevice::device_enumerate(int* count) {
  Lock lock(bench_->m);
  // The cap keeps the reported numbers within the range device_attach accepts. From here on,
  // queries about cards 1 to enumerated_ are answered without an attach.
  enumerated_ = static_cast<unsigned>(std::min<size_t>(bench_->cards.size(), TARN_MAX_CARDS));
  if (count) *count = static_cast<int>(enumerated_);
  lock.unlock();
  return Record("device_enumerate", {static_cast<int64_t>(enumerated_)}, 0);
}

int VirtualCardDevice::device_attach(int device, int do_audio) {
  Lock lock(bench_->m);
  // An out-of-range number still makes the cards known: attaching device 0 on a bench of three
  // cards fails with -2 but leaves enumerated_ at 3, so has_input_sdi(3) answers for card 3
  // afterwards.
  if (device < 1 || device > static_cast<int>(TARN_MAX_CARDS)) {
    enumerated_ = static_cast<unsigned>(bench_->cards.size());
    lock.unlock();
    return Record("device_attach", {device, do_audio}, -2);
  }
  // The number is in range but the bench has no such card. Unlike the branch above, this one
  // changes nothing.
  if (static_cast<size_t>(device) > bench_->cards.size()) {
    lock.unlock();
    return Record("device_attach", {device, do_audio}, -1);
  }
  CardState* card = bench_->cards[static_cast<size_t>(device - 1)].get();
  // The fault is tested before any member changes, so a failed attach keeps the earlier card,
  // handle and channel selection.
  if (card->TakeFault(VirtualCardFault::Attach)) {
    lock.unlock();
    return Record("device_attach", {device, do_audio}, -1);
  }
  card_ = card;
  read_records_ |= 1u << (device - 1);  // attach reads the card's property records again
  // Made from the device number by a cast, 0x7A001 for device 1. No Windows object is opened for
  // it, so detaching only resets the field and closes nothing.
  m_hDevice = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7A000 + device));
  // Each attach starts from the first output and the first input again, so a selection made on an
  // earlier card does not carry over.
  out_channel_ = 0;
  in_channel_ = 2;
  lock.unlock();
  return Record("device_attach", {device, do_audio}, 0);
}

int VirtualCardDevice::device_detach() {
  Lock lock(bench_->m);
  if (!card_) {
    lock.unlock();
    return Record("device_detach", {}, -1);
  }
  // Cancelling and clearing the card happen in one locked section, so no other holder of the lock
  // can see this device halfway through its detach.
  bench_->CancelAsyncOf(id_);
  card_ = nullptr;
  m_hDevice = INVALID_HANDLE_VALUE;
  lock.unlock();
  return Record("device_detach", {}, 0);
}

// The audio attach and detach calls give fixed answers without looking at card_, so they do not
// depend on device_attach having run.
int VirtualCardDevice::device_attach_audio() { return Record("device_attach_audio", {}, 0); }
int VirtualCardDevice::device_detach_audio() { return Record("device_detach_audio", {}, 0); }
int VirtualCardDevice::device_attach_audio_in() { return Record("device_attach_audio_in", {}, 0); }
int VirtualCardDevice::device_detach_audio_in() { return Record("device_detach_audio_in", {}, -1); }
int VirtualCardDevice::device_attach_audio_out() { return Record("device_attach_audio_out", {}, 0); }
int VirtualCardDevice::device_detach_audio_out() { return Record("device_detach_audio_out", {}, -1); }

// Fails in all cases, yet clears the outputs first, so a caller that ignores the result gets null
// and 0 rather than stale values. Either pointer may be null.
int VirtualCardDevice::device_get_bar(int bar, void** address, unsigned* length) {
  // The virtual card has no memory windows to map.
  if (address) *address = nullptr;
  if (length) *length = 0;
  return Record("device_get_bar", {bar}, -1);
}

// --- capabilities ----------------------------------------------------------

int VirtualCardDevice::has_timing_adjust(int device) { return Record("has_timing_adjust", {device}, 1); }
int VirtualCardDevice::has_vertical_flip(int device) {
  return Record("has_vertical_flip", {device}, Capability(device, VIDEO_CAP_VERTICAL_FLIP));
}
// Fixed answers such as this one ignore the device number: they are the same for an unknown card
// or none.
int VirtualCardDevice::has_half_res(int device) { return Record("has_half_res", {device}, 1); }
int VirtualCardDevice::has_dissolve(int device) { return Record("has_dissolve", {device}, 0); }
int VirtualCardDevice::has_aperture(int device) { return Record("has_aperture", {device}, 0); }
int VirtualCardDevice::has_input_sdi(int device) {
  return Record("has_input_sdi", {device}, Capability(device, VIDEO_CAP_INPUT_SDI));
}
int VirtualCardDevice::has_output_sdi(int device) {
  return Record("has_output_sdi", {device}, Capability(device, VIDEO_CAP_OUTPUT_SDI));
}
int VirtualCardDevice::has_input_composite(int device) {
  return Record("has_input_composite", {device}, Capability(device, VIDEO_CAP_INPUT_COMPOSITE));
}
int VirtualCardDevice::has_output_composite(int device) {
  return Record("has_output_composite", {device}, Capability(device, VIDEO_CAP_OUTPUT_COMPOSITE));
}
int VirtualCardDevice::has_input_yuv(int device) {
  return Record("has_input_yuv", {device}, Capability(device, VIDEO_CAP_INPUT_YUV));
}
int VirtualCardDevice::has_output_yuv(int device) {
  return Record("has_output_yuv", {device}, Capability(device, VIDEO_CAP_OUTPUT_YUV));
}
int VirtualCardDevice::has_output_rgb(int device) {
  return Record("has_output_rgb", {device}, Capability(device, VIDEO_CAP_OUTPUT_RGB));
}
int VirtualCardDevice::has_input_svideo(int device) {
  return Record("has_input_svideo", {device}, Capability(device, VIDEO_CAP_INPUT_SVIDEO));
}
int VirtualCardDevice::has_output_svideo(int device) {
  return Record("has_output_svideo", {device}, Capability(device, VIDEO_CAP_OUTPUT_SVIDEO));
}
int VirtualCardDevice::has_output_key(int device) {
  return Record("has_output_key", {device}, Capability(device, VIDEO_CAP_OUTPUT_KEY));
}
int VirtualCardDevice::has_output_key_v4444(int device) {
  return Record("has_output_key_v4444", {device}, Capability(device, VIDEO_CAP_OUTPUT_KEY_V4444));
}
int VirtualCardDevice::has_letterbox(int device) { return Record("has_letterbox", {device}, 1); }
int VirtualCardDevice::has_video_memory(int device) {
  Lock lock(bench_->m);
  // The size is tied to the card being known, so 0 means that there is no card this query can
  // answer for.
  int answer = CardFor(device) ? static_cast<int>(kVideoMemoryBytes) : 0;
  lock.unlock();
  return Record("has_video_memory", {device}, answer);
}
int VirtualCardDevice::has_video_memory_base(int device) { return Record("has_video_memory_base", {device}, 0); }
int VirtualCardDevice::has_video_cardtype(int device) {
  Lock lock(bench_->m);
  CardState* card = CardFor(device);
  int answer = card ? static_cast<int>(card->config.card_type) : static_cast<int>(CARD_TYPE_NONE);
  lock.unlock();
  return Record("has_video_cardtype", {device}, answer);
}


// The caller holds the bench lock while card data is read through the pointer. The return after
// the switch covers an enum value outside the three cases.
static int ListCount(const CardState* card, ListKind kind) {
  if (!card) return 0;
  switch (kind) {
    case ListKind::Mode: return static_cast<int>(card->info->video_mode_count);
    case ListKind::Memory: return static_cast<int>(card->info->memory_format_count);
    case ListKind::Update: return static_cast<int>(card->info->update_format_count);
  }
  return 0;
}

// Picks a list together with its own outside value, which answers for a missing card and a bad
// index alike. With three modes, index 1 gives list[0], index 3 gives list[2], and 0 or 4 gives
// VID_INVALID.
static int ListEntry(const CardState* card, ListKind kind, int index) {
  const uint32_t* list = nullptr;
  uint32_t count = 0;
  uint32_t outside = 0;
  switch (kind) {
    case ListKind::Mode: outside = VID_INVALID; if (card) { list = card->info->video_modes; count = card->info->video_mode_count; } break;
    case ListKind::Memory: outside = MEM_FMT_NONE; if (card) { list = card->info->memory_formats; count = card->info->memory_format_count; } break;
    case ListKind::Update: outside = UPD_FMT_NONE; if (card) { list = card->info->update_formats; count = card->info->update_format_count; } break;
  }
  // The test for index < 1 is what stops 0: cast to unsigned, 0 does not exceed count and would
  // read list[-1].
  if (!list || index < 1 || static_cast<uint32_t>(index) > count) return static_cast<int>(outside);
  return static_cast<int>(list[index - 1]);
}

int VirtualCardDevice::ListQuery(const char* op, ListKind kind, bool count, int device, int index) {
  Lock lock(bench_->m);
  const int answer = count ? ListCount(CardFor(device), kind) : ListEntry(CardFor(device), kind, index);
  lock.unlock();
  // The logged arguments keep the order of the public call: device alone for a count, index then
  // device for an entry.
  return count ? Record(op, {device}, answer) : Record(op, {index, device}, answer);
}
int VirtualCardDevice::count_video_mode(int device) {
  return ListQuery("count_video_mode", ListKind::Mode, true, device);
}
int VirtualCardDevice::enum_video_mode(int index, int device) {
  return ListQuery("enum_video_mode", ListKind::Mode, false, device, index);
}
int VirtualCardDevice::count_memory_format(int device) {
  return ListQuery("count_memory_format", ListKind::Memory, true, device);
}
int VirtualCardDevice::enum_memory_format(int index, int device) {
  return ListQuery("enum_memory_format", ListKind::Memory, false, device, index);
}
int VirtualCardDevice::count_update_method(int device) {
  return ListQuery("count_update_method", ListKind::Update, true, device);
}
int VirtualCardDevice::enum_update_method(int index, int device) {
  return ListQuery("enum_update_method", ListKind::Update, false, device, index);
}
// Output channels are capped at 8 while input channels are passed on uncapped: a card configured
// with 16 of each answers 16 for input and 8 for output.
int VirtualCardDevice::AudioChannels(int device, bool input) {
  Lock lock(bench_->m);
  CardState* card = CardFor(device);
  if (!card) return 0;
  return static_cast<int>(input ? card->config.audio_input_channels : std::min(card->config.audio_output_channels, 8u));
}
int VirtualCardDevice::has_audio_input(int device) {
  return Record("has_audio_input", {device}, AudioChannels(device, true));
}
int VirtualCardDevice::has_audio_output(int device) {
  return Record("has_audio_output", {device}, AudioChannels(device, false));
}
int VirtualCardDevice::count_audio_input_rate(int device) {
  // One rate exists as soon as the card has an input channel, matching the single index that
  // enum_audio_input_rate accepts.
  return Record("count_audio_input_rate", {device}, AudioChannels(device, true) ? 1 : 0);
}
int VirtualCardDevice::count_audio_output_rate(int device) {
  return Record("count_audio_output_rate", {device}, AudioChannels(device, false) ? 1 : 0);
}
int VirtualCardDevice::enum_audio_input_rate(int index, int device) {
  // The whole && expression is the condition of the ?:, so an index other than 1 gives -1 without
  // looking up the card at all.
  return Record("enum_audio_input_rate", {index, device}, index == 1 && AudioChannels(device, true) ? 48000 : -1);
}
int VirtualCardDevice::enum_audio_output_rate(int index, int device) {
  return Record("enum_audio_output_rate", {index, device}, index == 1 && AudioChannels(device, false) ? 48000 : -1);
}
// Playthrough needs both directions, so a card with only inputs or only outputs answers 0.
int VirtualCardDevice::has_audio_playthru(int device) {
  return Record("has_audio_playthru", {device},
                AudioChannels(device, true) && AudioChannels(device, false) ? 1 : 0);
}
int VirtualCardDevice::has_dma_control(int device) { return Record("has_dma_control", {device}, 1); }
int VirtualCardDevice::has_scaled_rgb(int device) {
  return Record("has_scaled_rgb", {device}, Capability(device, VIDEO_CAP_SCALED_RGB));
}

// --- properties ------------------------------------------------------------

unsigned VirtualCardDevice::PropertyChannel(unsigned id) const {
  // The groups decide which selection a property follows. An id that is not listed falls to the
  // output channel, so a new input property must join the first group or it would be stored and
  // read per output.
  switch (id) {
    case VIDEO_INPUT_FORMAT:
    case VIDEO_INPUT_UPDATE_FORMAT:
    case VIDEO_INPUT_MEMORY_FORMAT:
    case AUDIO_INPUT_SOURCE:
    case CARD_PROPERTY_ANALOG_INPUT:
    case CARD_PROPERTY_INPUT_CHANNEL_FLAGS:
    case CARD_PROPERTY_AUDIO_SAMPLES_WAITING:
      // Input keys are 2 or 3 and output keys 0 or 1, so the two sides never share a map entry
      // even under the same id.
      return in_channel_;
    case VIDEO_GENLOCK_FORMAT:
    case CARD_PROPERTY_SETTINGS_APPLY:
    case CARD_PROPERTY_LTC_INPUT_TIMECODE:
    case CLIENT_IDENTIFY_PROPERTY:
    case FIRMWARE_FLASH_PROPERTY:
      // These ids keep a single copy under key 0, so switching channels between a write and a read
      // still finds it.
      return 0;
    default:
      return out_channel_;
  }
}

// Checks one value and stores it in the card's property map under id and channel. A refused value
// returns before the store at the end, so the old one stays. Selecting a channel or setting a
// start field also changes live state in the switch. The caller holds the bench lock and chooses
// the channel key; ids without a case are stored unchecked.
int VirtualCardDevice::SetPropertyLocked(CardState& card, unsigned id, unsigned channel, uint64_t value) {
  const loomset::CardTypeInfo& info = *card.info;
  switch (id) {
    // QueryCardProperty computes these from live card state and would not look at a stored value.
    case VIDEO_INPUT_FORMAT:
    case CARD_PROPERTY_AUDIO_SAMPLES_WAITING:
    case CARD_PROPERTY_AUDIO_SAMPLES_LOST:
    case CARD_PROPERTY_FRAMES_QUEUED:
      return -1;  // read only
    case VIDEO_OUTPUT_CHANNEL:
      // The selection is later used as an array index without another check, so this range test
      // must match the size of the card's arrays. The map entry written at the end goes under the
      // channel passed in, which SetCardProperty worked out before the switch; queries read the
      // member instead.
      if (value > 1) return -1;
      out_channel_ = static_cast<unsigned>(value);
      break;
    case VIDEO_INPUT_CHANNEL:
      if (value != 2 && value != 3) return -1;
      in_channel_ = static_cast<unsigned>(value);
      break;
    case VIDEO_OUTPUT_FORMAT:
      // The check sits here so that SetCardProperty, set_video_output_format and the style setter
      // all apply the same list.
      if (!InList(info.video_modes, info.video_mode_count, static_cast<uint32_t>(value))) return -1;
      break;
    case VIDEO_MEMORY_FORMAT:
    case VIDEO_INPUT_MEMORY_FORMAT:
      // Input and output formats are checked against one list, which set_video_memory_format
      // relies on to change both sides or neither.
      if (!InList(info.memory_formats, info.memory_format_count, static_cast<uint32_t>(value))) return -1;
      break;
    case VIDEO_UPDATE_FORMAT:
    case VIDEO_INPUT_UPDATE_FORMAT:
      if (!InList(info.update_formats, info.update_format_count, static_cast<uint32_t>(value))) return -1;
      break;
    case CARD_PROPERTY_START_FIELD:
      if (channel < 2) {
        // Bit 63 carries the pending flag and the low 32 bits the field: 0x8000000000000064 sets
        // start_pending and start_field 100. A value from a 32-bit variant has no bit 63, so it
        // clears start_pending.
        card.out[channel].start_pending = (value >> 63) != 0;
        card.out[channel].start_field = static_cast<uint32_t>(value);
      }
      break;
    default:
      break;
  }
  card.props[{id, channel}] = value;
  return 0;
}

int VirtualCardDevice::SetCardProperty(unsigned id, VARIANT* value) {
  Lock lock(bench_->m);
  int result = -1;
  uint64_t v = 0;
  // The order of the tests matters: TakeFault is asked only when there is a card and a value, so a
  // call that would fail anyway does not reach it.
  if (card_ && value && !card_->TakeFault(VirtualCardFault::Property)) {
    bool ok = true;
    switch (value->vt) {
      // Signed 32-bit values are read as unsigned and zero-extended: a VT_I4 of -1 becomes
      // 4294967295, not 64 one bits.
      case VT_UI4: case VT_I4: case VT_UINT: case VT_INT: v = value->ulVal; break;
      case VT_UI8: case VT_I8: v = value->ullVal; break;
      // v stays 0 for a refused type, and 0 is what the log entry then shows.
      default: ok = false;
    }
    if (ok) result = SetPropertyLocked(*card_, id, PropertyChannel(id), v);
  }
  lock.unlock();
  return Record("SetCardProperty", {id, static_cast<int64_t>(v)}, result);
}

// Answers from live card state or this object's channel selection where the switch has a case, and
// from the property map otherwise. The variant is written only after the value is complete, so the
// failure paths leave it alone.
int VirtualCardDevice::QueryCardProperty(unsigned id, VARIANT* value) {
  Lock lock(bench_->m);
  int result = -1;
  uint64_t v = 0;
  if (card_ && value && !card_->TakeFault(VirtualCardFault::Property)) {
    unsigned channel = PropertyChannel(id);
    // in_channel_ is 2 or 3, so this takes in[0] or in[1]. It stands inside the attached test
    // because it goes through card_.
    InputChannel& in = card_->in[in_channel_ - 2];
    switch (id) {
      case VIDEO_INPUT_FORMAT: v = in.signal_mode; break;
      case VIDEO_OUTPUT_CHANNEL: v = out_channel_; break;
      case VIDEO_INPUT_CHANNEL: v = in_channel_; break;
      case VIDEO_ENGINE: v = card_->out[out_channel_].engine; break;
      case CARD_PROPERTY_AUDIO_SAMPLES_WAITING:
        // Silence still owed counts as waiting too: 800 owed and 200 buffered read as 1000.
        v = card_->audio_in_silence_owed + card_->audio_in.size();
        break;
      // Capped because the answer goes out as 32 bits: a count of 5000000000 reads as 4294967295
      // instead of wrapping to 705032704.
      case CARD_PROPERTY_AUDIO_SAMPLES_LOST: v = std::min<uint64_t>(card_->audio_in_lost, 0xFFFFFFFFu); break;
      case CARD_PROPERTY_FRAMES_QUEUED: v = card_->out[out_channel_].queue.size(); break;
      case CARD_PROPERTY_LTC_INPUT_TIMECODE:
        // in.last counts only once have_last is set; before that the answer is 0 and the call
        // still succeeds.
        v = in.have_last ? in.last.timecodes[0] : 0;
        break;
      default: {
        // find is used rather than operator[] so that a query does not create an entry for an id
        // that was never written.
        auto it = card_->props.find({id, channel});
        v = it == card_->props.end() ? 0 : it->second;
      }
    }
    *value = VARIANT{};
    // The type follows the id and not the size of the value, so a caller can rely on the same
    // union field for a property each time.
    if (Is64BitProperty(id)) {
      value->vt = VT_UI8;
      value->ullVal = v;
    } else {
      value->vt = VT_UI4;
      value->ulVal = static_cast<ULONG>(v);
    }
    result = 0;
  }
  lock.unlock();
  return Record("QueryCardProperty", {id, static_cast<int64_t>(v)}, result);
}

// Writes to the same map as SetCardProperty but without its value checks or the property fault.
int VirtualCardDevice::SetAnalogCardProperty(unsigned id, VARIANT* value) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && value) {
    card_->props[{id, kAnalogPropertyChannel}] = value->ulVal;
    result = 0;
  }
  lock.unlock();
  return Record("SetAnalogCardProperty", {id}, result);
}

int VirtualCardDevice::GetAnalogCardProperty(unsigned id, VARIANT* value) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && value) {
    *value = VARIANT{};
    value->vt = VT_UI4;
    // A property that was never set falls back to 0 with success, so only a missing card or a null
    // pointer gives -1.
    value->ulVal = card_->PropertyOr(id, kAnalogPropertyChannel, 0);
    result = 0;
  }
  lock.unlock();
  return Record("GetAnalogCardProperty", {id}, result);
}

// The connector queries in this group are fixed at 0 and do not consult CapabilityBits, unlike the
// similarly named has_input_ and has_output_ queries above.
int VirtualCardDevice::has_analog_connector(int device) { return Record("has_analog_connector", {device}, 0); }
int VirtualCardDevice::has_svideo_input(int device) { return Record("has_svideo_input", {device}, 0); }
int VirtualCardDevice::has_component_input(int device) { return Record("has_component_input", {device}, 0); }
int VirtualCardDevice::has_composite_input(int device) { return Record("has_composite_input", {device}, 0); }
int VirtualCardDevice::has_svideo_output(int device) { return Record("has_svideo_output", {device}, 0); }
int VirtualCardDevice::has_component_output(int device) { return Record("has_component_output", {device}, 0); }
int VirtualCardDevice::has_analog_rgb_output(int device) { return Record("has_analog_rgb_output", {device}, 0); }
int VirtualCardDevice::has_composite_output(int device) { return Record("has_composite_output", {device}, 0); }

// --- settings --------------------------------------------------------------

int VirtualCardDevice::SetOutputProperty(const char* op, unsigned id, unsigned* value) {
  Lock lock(bench_->m);
  int result = -1;
  // Shares the value checks of SetCardProperty, but passes the output channel directly and does
  // not test the property fault.
  if (card_ && value) result = SetPropertyLocked(*card_, id, out_channel_, *value);
  lock.unlock();
  // In the log -1 can only mean a null pointer, since a real value comes from an unsigned and is
  // at least 0.
  return Record(op, {id, value ? static_cast<int64_t>(*value) : -1}, result);
}

int VirtualCardDevice::GetProperty(const char* op, unsigned id, unsigned channel, unsigned* value) {
  if (value) *value = 0;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && value) {
    *value = card_->PropertyOr(id, channel, 0);
    result = 0;
  }
  lock.unlock();
  return Record(op, {id}, result);
}

int VirtualCardDevice::set_timing_adjust(unsigned h_phase, unsigned v_phase) {
  // The horizontal phase goes in the low 16 bits and the vertical in the high 16: 3 and 2 give
  // 0x00020003. The mask keeps a large horizontal value from spilling into the vertical half.
  unsigned packed = (h_phase & 0xFFFF) | (v_phase << 16);
  return SetOutputProperty("set_timing_adjust", TIMING_ADJUST, &packed);
}
int VirtualCardDevice::set_vertical_flip(unsigned* on) { return SetOutputProperty("set_vertical_flip", VERTICAL_FLIP, on); }
int VirtualCardDevice::set_output_key(unsigned* on, unsigned* v4444, unsigned* invert, unsigned* white) {
  // With | all four setters run even after one has failed; || would stop at the first failure. C++
  // does not fix the order of these operands, so the four log entries may come in any order, but
  // the summary entry below follows them.
  int r = set_output_key_on(on) | set_output_key_v4444(v4444) | set_output_key_invert(invert) |
          set_output_key_white(white);
  return Record("set_output_key", {}, r ? -1 : 0);
}
int VirtualCardDevice::set_output_key_on(unsigned* on) { return SetOutputProperty("set_output_key_on", OUTPUT_KEY_ON, on); }
int VirtualCardDevice::set_output_key_v4444(unsigned* v) { return SetOutputProperty("set_output_key_v4444", OUTPUT_KEY_V4444, v); }
int VirtualCardDevice::set_output_key_invert(unsigned* v) { return SetOutputProperty("set_output_key_invert", OUTPUT_KEY_INVERT, v); }
int VirtualCardDevice::set_output_key_white(unsigned* v) { return SetOutputProperty("set_output_key_white", OUTPUT_KEY_WHITE, v); }
int VirtualCardDevice::set_letterbox(unsigned* lines, unsigned* black) {
  // Both parts are tried even if one fails, and the log gets three entries for one call.
  int r = set_letterbox_lines(lines) | set_letterbox_black(black);
  return Record("set_letterbox", {}, r ? -1 : 0);
}
int VirtualCardDevice::set_letterbox_lines(unsigned* v) { return SetOutputProperty("set_letterbox_lines", LETTERBOX_LINES, v); }
int VirtualCardDevice::set_letterbox_black(unsigned* v) { return SetOutputProperty("set_letterbox_black", LETTERBOX_BLACK, v); }
int VirtualCardDevice::set_safearea(unsigned* title, unsigned* picture) {
  int r = set_safearea_title(title) | set_safearea_picture(picture);
  return Record("set_safearea", {}, r ? -1 : 0);
}
int VirtualCardDevice::set_safearea_title(unsigned* v) { return SetOutputProperty("set_safearea_title", SAFEAREA_TITLE, v); }
int VirtualCardDevice::set_safearea_picture(unsigned* v) { return SetOutputProperty("set_safearea_picture", SAFEAREA_PICTURE, v); }
int VirtualCardDevice::set_output_video(unsigned* enable) {
  // Property 41 takes 0 to enable the output and 1 to disable it.
  unsigned word = enable && *enable ? 0 : 1;
  // A null pointer is passed on as null so that the call fails; sending word instead would store 1
  // and disable the output. The caller's own variable is not changed, since word is a copy.
  return SetOutputProperty("set_output_video", OUTPUT_VIDEO, enable ? &word : nullptr);
}
// The rate is only logged; get_audio_rate reports 48000 on an attached card whatever was passed
// here.
int VirtualCardDevice::set_audio_rate(unsigned* rate) { return Record("set_audio_rate", {rate ? *rate : 0}, 0); }
int VirtualCardDevice::set_audio_playthrough(unsigned* playthrough) {
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && playthrough) {
    // A nonzero request is stored as 1. The key uses channel 0, so the setting does not follow the
    // channel selection.
    card_->props[{0x10001, 0}] = *playthrough ? 1 : 0;
    result = 0;
  }
  lock.unlock();
  return Record("set_audio_playthrough", {playthrough ? *playthrough : 0}, result);
}
int VirtualCardDevice::set_scaled_rgb(unsigned* on) { return SetOutputProperty("set_scaled_rgb", SCALED_RGB, on); }
int VirtualCardDevice::wait_pci_interrupt(unsigned wait) { return Record("wait_pci_interrupt", {wait}, 0); }
int VirtualCardDevice::get_audio_rate(unsigned* rate) {
  if (rate) *rate = 0;
  int result = -1;
  {
    // The inner block ends the lock before Record runs.
    Lock lock(bench_->m);
    if (card_ && rate) {
      *rate = 48000;
      result = 0;
    }
  }
  return Record("get_audio_rate", {}, result);
}

// Reads the signal on the selected input channel, not a stored setting. VID_INVALID is written
// first and so remains when no card is attached.
int VirtualCardDevice::get_video_input_format(unsigned* mode) {
  if (mode) *mode = VID_INVALID;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && mode) {
    *mode = card_->in[in_channel_ - 2].signal_mode;
    result = 0;
  }
  lock.unlock();
  return Record("get_video_input_format", {mode ? *mode : VID_INVALID}, result);
}
// Passes VID_INVALID as the fallback for a property that was never set, whereas QueryCardProperty
// reads 0 for the same id.
int VirtualCardDevice::get_video_genlock_format(unsigned* mode) {
  if (mode) *mode = VID_INVALID;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && mode) {
    *mode = card_->PropertyOr(VIDEO_GENLOCK_FORMAT, 0, VID_INVALID);
    result = 0;
  }
  lock.unlock();
  return Record("get_video_genlock_format", {}, result);
}
int VirtualCardDevice::get_video_output_format(unsigned* mode) {
  return GetProperty("get_video_output_format", VIDEO_OUTPUT_FORMAT, out_channel_, mode);
}
int VirtualCardDevice::set_video_output_format(unsigned* mode) {
  return SetOutputProperty("set_video_output_format", VIDEO_OUTPUT_FORMAT, mode);
}
int VirtualCardDevice::get_video_memory_format(unsigned* format) {
  return GetProperty("get_video_memory_format", VIDEO_MEMORY_FORMAT, out_channel_, format);
}
int VirtualCardDevice::set_video_memory_format(unsigned* format) {
  Lock lock(bench_->m);
  int result = -1;
  // The input side goes first and a refusal there skips the output side. As both ids are checked
  // against the same list, a format is taken on both sides or on neither.
  if (card_ && format && SetPropertyLocked(*card_, VIDEO_INPUT_MEMORY_FORMAT, in_channel_, *format) == 0)
    result = SetPropertyLocked(*card_, VIDEO_MEMORY_FORMAT, out_channel_, *format);
  lock.unlock();
  return Record("set_video_memory_format", {format ? *format : MEM_FMT_NONE}, result);
}
int VirtualCardDevice::get_video_update_format(unsigned* format) {
  return GetProperty("get_video_update_format", VIDEO_UPDATE_FORMAT, out_channel_, format);
}
int VirtualCardDevice::set_video_update_format(unsigned* format) {
  Lock lock(bench_->m);
  int result = -1;
  // Input and output update formats share one list as well, so the second store cannot be refused
  // once the first has passed.
  if (card_ && format && SetPropertyLocked(*card_, VIDEO_INPUT_UPDATE_FORMAT, in_channel_, *format) == 0)
    result = SetPropertyLocked(*card_, VIDEO_UPDATE_FORMAT, out_channel_, *format);
  lock.unlock();
  return Record("set_video_update_format", {format ? *format : UPD_FMT_NONE}, result);
}
int VirtualCardDevice::get_video_zoom_format(unsigned* format) {
  if (format) *format = RES_FMT_NORMAL;
  return Record("get_video_zoom_format", {}, format ? 0 : -1);
}
int VirtualCardDevice::set_video_zoom_format(unsigned* format) {
  if (format) *format = RES_FMT_NORMAL;
  return Record("set_video_zoom_format", {}, format ? 0 : -1);
}
int VirtualCardDevice::get_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update,
                                                  unsigned* resolution) {
  // All four reads run even if one fails, so each non-null pointer gets a value. With no card the
  // three formats become 0 and the resolution RES_FMT_NORMAL.
  int r = get_video_memory_format(memory) | get_video_output_format(mode) | get_video_update_format(update) |
          get_video_zoom_format(resolution);
  return Record("get_video_framestore_style", {}, r ? -1 : 0);
}
int VirtualCardDevice::set_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update,
                                                  unsigned* resolution) {
  // Each setter answers for itself; the style as a whole reports success.
  set_video_memory_format(memory);
  // The setters refuse null pointers without storing anything, so passing null leaves that part of
  // the style as it was.
  set_video_output_format(mode);
  set_video_update_format(update);
  if (resolution) *resolution = RES_FMT_NORMAL;
  return Record("set_video_framestore_style",
                {mode ? *mode : VID_INVALID, memory ? *memory : MEM_FMT_NONE, update ? *update : UPD_FMT_NONE}, 0);
}

int VirtualCardDevice::get_video_engine(unsigned* engine) {
  if (engine) *engine = INVALID;
  Lock lock(bench_->m);
  int result = -1;
  if (card_ && engine) {
    *engine = card_->out[out_channel_].engine;
    result = 0;
  }
  lock.unlock();
  return Record("get_video_engine", {engine ? *engine : INVALID}, result);
}

int VirtualCardDevice::set_video_engine(unsigned* engine) {
  Lock lock(bench_->m);
  int result = -1;
  unsigned wanted = engine ? *engine : INVALID;
  if (card_ && engine) {
    unsigned taken = wanted;
    // Duplex on a card without inputs is lowered to playback and succeeds if the card has outputs.
    // The caller learns of it only from the value written back.
    if (taken == DUPLEX && !card_->InputCapable()) taken = PLAYBACK;
    // After this range check the next two tests demand the ability each engine needs. A card with
    // inputs only that is asked for DUPLEX is not lowered to CAPTURE: it fails for want of an
    // output and gets INVALID.
    bool ok = taken <= DUPLEX;
    if ((taken == PLAYBACK || taken == DUPLEX) && !card_->OutputCapable()) ok = false;
    if ((taken == CAPTURE || taken == DUPLEX) && !card_->InputCapable()) ok = false;
    if (ok) {
      card_->out[out_channel_].engine = taken;
      // The map copy is written along with the engine field so that lookups through the property
      // map agree with it.
      card_->props[{VIDEO_ENGINE, out_channel_}] = taken;
      result = 0;
    } else {
      taken = INVALID;
    }
    *engine = taken;
  }
  lock.unlock();
  // Logs the engine that was asked for, not the one taken.
  return Record("set_video_engine", {wanted}, result);
}

// --- core library additions -------------------------------------------------

int VirtualCardDevice::set_video_output_option(int* option) {
  // Held in this object and not on the card, so it can be set while detached and survives a new
  // attach.
  if (option) output_option_ = static_cast<unsigned>(*option);
  return Record("set_video_output_option", {option ? *option : -1}, option ? 0 : -1);
}
int VirtualCardDevice::get_video_output_option(int* option) {
  if (option) *option = static_cast<int>(output_option_);
  return Record("get_video_output_option", {}, option ? 0 : -1);
}
int VirtualCardDevice::has_downconverter_bnc(int device) { return Record("has_downconverter_bnc", {device}, 0); }
int VirtualCardDevice::has_onboard_keyer(int device) { return Record("has_onboard_keyer", {device}, 0); }
int VirtualCardDevice::has_duallink_input(int device) { return Record("has_duallink_input", {device}, 0); }
int VirtualCardDevice::has_programmable_colorspace_matrix(int device) {
  return Record("has_programmable_colorspace_matrix", {device}, 0);
}
int VirtualCardDevice::set_key_output_mode(unsigned* mode) {
  // A null pointer fails and leaves the remembered mode as it was.
  if (mode) key_mode_ = *mode;
  return Record("set_key_output_mode", {mode ? *mode : 0}, mode ? 0 : -1);
}
int VirtualCardDevice::set_key_output_switch_a(unsigned* on) {
  // The switch value is logged but not kept; only a null pointer makes the call fail.
  return Record("set_key_output_switch_a", {on ? *on : 0}, on ? 0 : -1);
}
int VirtualCardDevice::set_key_output_switch_b(unsigned* on) {
  return Record("set_key_output_switch_b", {on ? *on : 0}, on ? 0 : -1);
}
// Logs the mode last remembered by set_key_output_mode, or 0 if none was set, and succeeds without
// a card.
int VirtualCardDevice::apply_key_output_mode() { return Record("apply_key_output_mode", {key_mode_}, 0); }
int VirtualCardDevice::GetHDCardType(int device) {
  Lock lock(bench_->m);
  CardState* card = CardFor(device);
  // The subtype is read only for the one card type that has it; no card and other types both give
  // 0.
  int answer = card && card->config.card_type == CARD_TYPE_HD_WITH_SUBTYPE ? static_cast<int>(card->config.hd_subtype) : 0;
  lock.unlock();
  return Record("GetHDCardType", {device}, answer);
}
int VirtualCardDevice::GetFirmwareVersion() {
  Lock lock(bench_->m);
  // Speaks for the attached card only and takes no device number; -1 means that nothing is
  // attached.
  int answer = card_ ? static_cast<int>(card_->config.firmware_version) : -1;
  lock.unlock();
  return Record("GetFirmwareVersion", {}, answer);
}

}  // namespace tarn
