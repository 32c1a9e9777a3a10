// CLoomset_Imp: construction, enumeration, attach and detach, the memory
// windows, the capability queries and supported lists, and the audio
// operations this library answers without a request.
#include <cstdio>
#include <cstring>
#include <new>

#include "loomset_imp.h"

namespace {

// Enumeration and both opens of an attach ask for this access, so a card that cannot be opened for
// reading and writing is neither counted nor attached.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// The index counts from 0 while public device numbers count from 1, so callers subtract one first:
// device 1 opens the name ending in 0. Taking the array by reference keeps sizeof at 40; through a
// plain pointer snprintf would be given the size of the pointer instead.
void DeviceFileName(uint32_t index, char (&name)[40]) {
  snprintf(name, sizeof name, "%s%u", TARN_CARD_USER_DEVICE_PREFIX, index);
}

// A manual-reset event; null when none can be made.
HANDLE NewEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

// Opens no card; device_attach() does that. A failed event or mutex is not reported here: it
// leaves null in its member, and the destructor skips nulls.
CLoomset_Imp::CLoomset_Imp() {
  m_hDevice = INVALID_HANDLE_VALUE;
  m_inputSync.hEvent = NewEvent();
  m_outputSync.hEvent = NewEvent();
  m_dmaRead.hEvent = NewEvent();
  m_dmaWrite.hEvent = NewEvent();
  m_mutex = CreateMutexA(nullptr, FALSE, nullptr);
}

// Detaches first, so the card's files are closed while the events named in the OVERLAPPED records
// still exist. Closing the events earlier would leave a pending request with a dead handle to
// signal.
CLoomset_Imp::~CLoomset_Imp() {
  if (Attached()) device_detach();
  for (OVERLAPPED* record : {&m_inputSync, &m_outputSync, &m_dmaRead, &m_dmaWrite})
    if (record->hEvent) CloseHandle(record->hEvent);
  if (m_mutex) CloseHandle(m_mutex);
}

// True means failure, so a guard reads "if (NotAttached(name)) return -1". The name serves only
// the trace line.
bool CLoomset_Imp::NotAttached(const char* operation) const {
  if (Attached()) return false;
  loomset::Trace("CLoomset::%s - FAILED: invalid handle\n", operation);
  return true;
}

// Turns a public device number into a position in m_video and m_audio, or -1. A positive number
// counts from 1; zero or less means the current card. Device 3 gives position 2, valid once the
// enumeration has found at least three cards. If device 2 was attached without an enumeration,
// position 1 is valid through the second test, while device 1 still gives -1. The capability
// queries rely on this check before they index the arrays.
int CLoomset_Imp::CardIndex(int device) const {
  uint32_t index = device > 0 ? uint32_t(device - 1) : m_currentCard;
  if (index >= TARN_MAX_CARDS) return -1;
  // A record is held for the cards the last enumeration found and for the
  // attached card; any other position has no card.
  if (index < m_cardCount || (Attached() && index == m_currentCard)) return int(index);
  return -1;
}

// CARD_TYPE_NONE here means that the number names no card. A card whose properties could not be
// read still has a position, and yields the type held in its blank record.
uint32_t CLoomset_Imp::CardTypeOf(int device) const {
  int index = CardIndex(device);
  return index < 0 ? CARD_TYPE_NONE : m_video[index].card_type;
}

// The pointer leads into m_video itself, so the next enumeration or attach can change what it
// shows. Copy the record if it must outlive either. Null means no card.
const VideoPropertiesRecord* CLoomset_Imp::CardRecord(int device) const {
  int index = CardIndex(device);
  return index < 0 ? nullptr : &m_video[index];
}

// Reduces the masked bit to 1 or 0, so callers get a plain truth value whichever bit they ask for.
// No card reads as 0, the same as a missing capability.
uint32_t CLoomset_Imp::CapabilityBit(int device, uint32_t bit) const {
  int index = CardIndex(device);
  return index >= 0 && (m_video[index].capabilities & bit) ? 1 : 0;
}

// Reads the two property records one after the other; a failure of the first does not stop the
// second. Each is stored only if the driver filled it completely, otherwise a blank record
// replaces it, so old or partial data never stays behind. The file must be opened without
// FILE_FLAG_OVERLAPPED, because the requests pass no OVERLAPPED. The index is not checked here and
// must be below TARN_MAX_CARDS.
bool CLoomset_Imp::ReadCardRecords(HANDLE file, uint32_t index) {
  DWORD returned = 0;
  VideoPropertiesRecord video{};
  AudioPropertiesRecord audio{};
  bool ok = DeviceIoControl(file, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video,
                            &returned, nullptr) &&
            returned == sizeof video;
  m_video[index] = ok ? video : VideoPropertiesRecord{};
  returned = 0;
  bool audio_ok = DeviceIoControl(file, IOCTL_CARD_GET_AUDIO_PROPERTIES, nullptr, 0, &audio, sizeof audio,
                                  &returned, nullptr) &&
                  returned == sizeof audio;
  m_audio[index] = audio_ok ? audio : AudioPropertiesRecord{};
  return ok && audio_ok;
}

// Each member goes back to INVALID_HANDLE_VALUE after its close, so a second call closes nothing
// twice.
void CLoomset_Imp::CloseHandles() {
  // The driver takes the process's views when its last handle goes.
  ForgetSystemBufferMappings();
  if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
  m_hDevice = INVALID_HANDLE_VALUE;
  if (m_hControl != INVALID_HANDLE_VALUE) CloseHandle(m_hControl);
  m_hControl = INVALID_HANDLE_VALUE;
}

// Tries the device names from 0 upward and stops at the first that will not open, so cards must be
// numbered without a gap to be found. With names 0 and 1 present the count is 2, and the valid
// device numbers are 1 and 2. All records are blanked first, the attached card's included, and
// come back only as the walk reaches them. The result is 0 even when no card is found, and count
// may be null.
int CLoomset_Imp::device_enumerate(int* count) {
  for (uint32_t i = 0; i < TARN_MAX_CARDS; ++i) {
    m_video[i] = VideoPropertiesRecord{};
    m_audio[i] = AudioPropertiesRecord{};
  }
  m_cardCount = 0;
  while (m_cardCount < TARN_MAX_CARDS) {
    char name[40];
    DeviceFileName(m_cardCount, name);
    HANDLE file = CreateFileA(name, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) break;
    // The result is ignored on purpose of position: a card that opens but does not answer still
    // counts, with blank records, so later cards keep the index that matches their device name.
    ReadCardRecords(file, m_cardCount);
    CloseHandle(file);
    ++m_cardCount;
  }
  if (count) *count = int(m_cardCount);
  return 0;
}

// Returns 0 on success, -1 when either file cannot be opened, and -2 for a number outside 1 to
// TARN_MAX_CARDS. An attached object holds two files on the same device: an overlapped one in
// m_hDevice, and a plain one in m_hControl for the requests that go through Control().
int CLoomset_Imp::device_attach(int device, int do_audio) {
  if (device < 1 || device > int(TARN_MAX_CARDS)) {
    int found = 0;
    // A number out of range still refreshes the card list, so the count and capability queries
    // work afterwards. The number found is not handed back.
    device_enumerate(&found);
    loomset::Trace("CLoomset::device_attach - FAILED Device=%d\n", device);
    return -2;
  }
  // Attaching again replaces the earlier attach rather than leaking its files.
  if (Attached()) device_detach();
  // Any earlier attach has ended by now, so a failure below leaves the object detached, not on its
  // former card.
  char name[40];
  DeviceFileName(uint32_t(device - 1), name);
  HANDLE overlapped = CreateFileA(name, kReadWrite, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (overlapped == INVALID_HANDLE_VALUE) {
    loomset::Trace("CLoomset::device_attach - FAILED CreateFile() Err=%ld\n", long(GetLastError()));
    return -1;
  }
  // Opened without FILE_FLAG_OVERLAPPED because Control() and ReadCardRecords() pass a null
  // OVERLAPPED, which Windows does not allow on an overlapped file.
  HANDLE control = CreateFileA(name, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) {
    // Saved before CloseHandle(), which may replace the thread's last error.
    DWORD error = GetLastError();
    // A half-made attach is not kept: the object stays detached.
    CloseHandle(overlapped);
    loomset::Trace("CLoomset::device_attach - FAILED CreateFile() Err=%ld\n", long(error));
    return -1;
  }
  // The members are filled only after both opens have succeeded, so no path leaves one handle set
  // without the other.
  m_hDevice = overlapped;
  m_hControl = control;
  memcpy(m_deviceName, name, sizeof name);
  m_currentCard = uint32_t(device - 1);
  // Reads the records of this card even if no enumeration has run, which is why CardIndex()
  // accepts the attached card by itself. A failed read does not fail the attach; the groups below
  // are then taken from the blank record's type.
  ReadCardRecords(m_hControl, m_currentCard);

  uint32_t groups = loomset::CardTypeGroups(m_video[m_currentCard].card_type);
  m_newerEngine = (groups & CARD_GROUP_ENGINE_RECORD) != 0;
  // Starts from full capability and takes away what the card type's groups rule out. A card
  // without input loses duplex too, since duplex needs a capture side. The transport and buffer
  // methods test these flags before they send anything.
  m_duplexCapable = m_inputCapable = m_outputCapable = 1;
  if (groups & CARD_GROUP_NO_INPUT) m_duplexCapable = m_inputCapable = 0;
  if (groups & CARD_GROUP_NO_OUTPUT) m_outputCapable = 0;
  if (do_audio) device_attach_audio();
  return 0;
}

// Audio goes first, while the files are still open, then the handles. Resetting m_currentCard
// makes device 0 mean the first card again. The capability flags keep the values of the last
// attach, so a method called after a detach can pass its capability test and depends on
// NotAttached() to refuse it.
int CLoomset_Imp::device_detach() {
  if (NotAttached("device_detach")) return -1;
  device_detach_audio();
  CloseHandles();
  m_currentCard = 0;
  loomset::Trace("CLoomset::device_detach - OK!\n");
  return 0;
}

// The audio attach operations do nothing and report success, so do_audio does not change the
// outcome of device_attach(). The separate input and output detaches answer -1, even after their
// attach has answered 0.
int CLoomset_Imp::device_attach_audio() { return 0; }
int CLoomset_Imp::device_detach_audio() { return 0; }
int CLoomset_Imp::device_attach_audio_in() { return 0; }
int CLoomset_Imp::device_detach_audio_in() { return -1; }
int CLoomset_Imp::device_attach_audio_out() { return 0; }
int CLoomset_Imp::device_detach_audio_out() { return -1; }

// Asks the driver for the process's own address of one memory window. The address is nulled before
// any test, so a failed call leaves null rather than a stale pointer, while length is written only
// on success. The bar number goes to the driver unchecked.
int CLoomset_Imp::device_get_bar(int bar, void** address, unsigned* length) {
  if (address) *address = nullptr;
  if (NotAttached("device_get_bar")) return -1;
  if (!address || !length) return -1;
  BarInfoRecord64 record{};
  record.bar = uint32_t(bar);
  BarInfoRecord64 answer{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_GET_BAR, &record, sizeof record, &answer, sizeof answer, &returned)) return -1;
  // A short answer would leave address or length at zero in the local record, so it counts as a
  // failure.
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::device_get_bar - FAILED: invalid DeviceIoControl\n");
    return -1;
  }
  *address = reinterpret_cast<void*>(uintptr_t(answer.user_address));
  *length = answer.length;
  loomset::Trace("CLoomset::device_get_bar - Bar%ld=%p, L=%ld\n", long(bar), *address, long(*length));
  return 0;
}

// --- Capabilities ------------------------------------------------------------------------------

int CLoomset_Imp::has_timing_adjust(int) { return 1; }
// The queries built on CapabilityBit() take device 0 as the current card and read 0 for no card.
// Those that return a constant ignore the device, and answer the same with nothing attached.
int CLoomset_Imp::has_vertical_flip(int device) {
  return int(CapabilityBit(device, VIDEO_CAP_VERTICAL_FLIP));
}
int CLoomset_Imp::has_half_res(int) { return 1; }
int CLoomset_Imp::has_dissolve(int) { return 0; }
// Returns the field's value, not 0 or 1. A result of 0 can mean either no card or a field that
// holds 0.
int CLoomset_Imp::has_aperture(int device) {
  int index = CardIndex(device);
  return index < 0 ? 0 : int(m_video[index].aperture);
}
int CLoomset_Imp::has_input_sdi(int device) { return int(CapabilityBit(device, VIDEO_CAP_INPUT_SDI)); }
int CLoomset_Imp::has_output_sdi(int device) { return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_SDI)); }
int CLoomset_Imp::has_input_composite(int device) {
  return int(CapabilityBit(device, VIDEO_CAP_INPUT_COMPOSITE));
}
int CLoomset_Imp::has_output_composite(int device) {
  return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_COMPOSITE));
}
int CLoomset_Imp::has_input_yuv(int device) { return int(CapabilityBit(device, VIDEO_CAP_INPUT_YUV)); }
int CLoomset_Imp::has_output_yuv(int device) { return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_YUV)); }
int CLoomset_Imp::has_output_rgb(int device) { return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_RGB)); }
int CLoomset_Imp::has_input_svideo(int device) { return int(CapabilityBit(device, VIDEO_CAP_INPUT_SVIDEO)); }
int CLoomset_Imp::has_output_svideo(int device) {
  return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_SVIDEO));
}
int CLoomset_Imp::has_output_key(int device) { return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_KEY)); }
int CLoomset_Imp::has_output_key_v4444(int device) {
  return int(CapabilityBit(device, VIDEO_CAP_OUTPUT_KEY_V4444));
}
int CLoomset_Imp::has_letterbox(int) { return 1; }
int CLoomset_Imp::has_video_memory(int device) {
  int index = CardIndex(device);
  return index < 0 ? 0 : int(m_video[index].video_memory);
}
int CLoomset_Imp::has_video_memory_base(int device) {
  int index = CardIndex(device);
  return index < 0 ? 0 : int(m_video[index].video_memory_base);
}
// With no card this gives CARD_TYPE_NONE, where the neighbouring queries give 0.
int CLoomset_Imp::has_video_cardtype(int device) { return int(CardTypeOf(device)); }

namespace {

// Entry `index` (1-based) of a list, or `none` outside it.
int ListEntry(const uint32_t* list, uint32_t count, int index, int none) {
  // The lower bound matters because index 0 would read the element before the list. With three
  // entries, 1 gives list[0], 3 gives list[2], and 0 or 4 gives none.
  return index >= 1 && uint32_t(index) <= count ? int(list[index - 1]) : none;
}

}  // namespace

// The supported lists belong to the card type, not to the single card. Each count and its enum
// method read the same row, so a caller walks the index from 1 to the count. A type without a row
// counts 0 and enumerates only the invalid value.
int CLoomset_Imp::count_video_mode(int device) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CardTypeOf(device));
  return row ? int(row->video_mode_count) : 0;
}
int CLoomset_Imp::enum_video_mode(int index, int device) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CardTypeOf(device));
  return row ? ListEntry(row->video_modes, row->video_mode_count, index, VID_INVALID) : int(VID_INVALID);
}
int CLoomset_Imp::count_memory_format(int device) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CardTypeOf(device));
  return row ? int(row->memory_format_count) : 0;
}
// The same list decides what set_video_memory_format() accepts.
int CLoomset_Imp::enum_memory_format(int index, int device) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CardTypeOf(device));
  return row ? ListEntry(row->memory_formats, row->memory_format_count, index, MEM_FMT_NONE)
             : int(MEM_FMT_NONE);
}
int CLoomset_Imp::count_update_method(int device) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CardTypeOf(device));
  return row ? int(row->update_format_count) : 0;
}
// The update methods are the row's update formats, the list that set_video_update_format() checks
// against.
int CLoomset_Imp::enum_update_method(int index, int device) {
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CardTypeOf(device));
  return row ? ListEntry(row->update_formats, row->update_format_count, index, UPD_FMT_NONE)
             : int(UPD_FMT_NONE);
}

int CLoomset_Imp::has_audio_input(int device) {
  int index = CardIndex(device);
  return index < 0 ? 0 : int(m_audio[index].input_channels);
}
int CLoomset_Imp::has_audio_output(int device) {
  int index = CardIndex(device);
  if (index < 0) return 0;
  uint32_t channels = m_audio[index].output_channels;
  // Output channels are capped at 8, so a record that says 16 reports 8. The input count above is
  // passed on uncapped.
  return int(channels > 8 ? 8 : channels);
}
int CLoomset_Imp::count_audio_input_rate(int device) {
  int index = CardIndex(device);
  if (index < 0) return 0;
  uint32_t flags = m_audio[index].flags;
  // Adds one for each flag, giving 0, 1 or 2. The flags are counted independently of each other.
  return int((flags & AUDIO_PROP_INPUTS ? 1 : 0) + (flags & AUDIO_PROP_INPUT_96K ? 1 : 0));
}
int CLoomset_Imp::count_audio_output_rate(int device) {
  int index = CardIndex(device);
  if (index < 0) return 0;
  uint32_t flags = m_audio[index].flags;
  return int((flags & AUDIO_PROP_OUTPUTS ? 1 : 0) + (flags & AUDIO_PROP_OUTPUT_96K ? 1 : 0));
}

namespace {
// The order is fixed, 48000 and then 96000, and other positions give -1.
int AudioRateEntry(int index) { return index == 1 ? 48000 : index == 2 ? 96000 : -1; }
}  // namespace

int CLoomset_Imp::enum_audio_input_rate(int index, int device) {
  // Tests only that the card type is below CARD_TYPE_NONE, not the audio flags. Index 2 therefore
  // gives 96000 even where the count is 1, so callers must stay within count_audio_input_rate().
  return CardTypeOf(device) >= CARD_TYPE_NONE ? -1 : AudioRateEntry(index);
}
int CLoomset_Imp::enum_audio_output_rate(int index, int device) {
  return CardTypeOf(device) >= CARD_TYPE_NONE ? -1 : AudioRateEntry(index);
}
int CLoomset_Imp::has_audio_playthru(int device) {
  int index = CardIndex(device);
  return index >= 0 && (m_audio[index].flags & AUDIO_PROP_PLAYTHROUGH) ? 1 : 0;
}
int CLoomset_Imp::has_dma_control(int) { return 1; }
int CLoomset_Imp::has_scaled_rgb(int device) { return int(CapabilityBit(device, VIDEO_CAP_SCALED_RGB)); }

// --- Audio streams: the card's audio is reached through the core library; this
// library's object answers without a request. ------------------------------------------------

int CLoomset_Imp::audio_playback_start(unsigned) { return 0; }
int CLoomset_Imp::audio_playback_stop() { return 0; }
int CLoomset_Imp::audio_playback_stream(char*, int, int) { return 0; }
int CLoomset_Imp::audio_playback_stream_mono(unsigned, char*, int, int) { return 0; }
int CLoomset_Imp::audio_playback_stream_stereo(unsigned, char*, int, int) { return 0; }
int CLoomset_Imp::audio_playback_buffer(unsigned, unsigned*, unsigned, unsigned, int) { return 0; }
int CLoomset_Imp::audio_playback_buffer_mono(unsigned, unsigned, unsigned*, unsigned, unsigned, int) {
  return 0;
}
int CLoomset_Imp::audio_playback_buffer_stereo(unsigned, unsigned, unsigned*, unsigned, unsigned, int) {
  return 0;
}
int CLoomset_Imp::audio_playback_deregister() { return 0; }
int CLoomset_Imp::audio_playback_deregister_mono(unsigned) { return 0; }
int CLoomset_Imp::audio_playback_deregister_stereo(unsigned) { return 0; }
int CLoomset_Imp::AudioHandlerPlay(unsigned*) { return 0; }
int CLoomset_Imp::audio_capture_start(unsigned, unsigned) { return 0; }
int CLoomset_Imp::audio_capture_stop() { return 0; }
int CLoomset_Imp::audio_capture_stream(char*, int, int) { return 0; }
int CLoomset_Imp::audio_capture_stream_mono(unsigned, char*, int, int) { return 0; }
int CLoomset_Imp::audio_capture_stream_stereo(unsigned, char*, int, int) { return 0; }
int CLoomset_Imp::audio_capture_buffer(unsigned, unsigned*, unsigned, unsigned, int) { return 0; }
int CLoomset_Imp::audio_capture_buffer_mono(unsigned, unsigned, unsigned*, unsigned, unsigned, int) {
  return 0;
}
int CLoomset_Imp::audio_capture_buffer_stereo(unsigned, unsigned, unsigned*, unsigned, unsigned, int) {
  return 0;
}
int CLoomset_Imp::audio_capture_deregister() { return 0; }
int CLoomset_Imp::audio_capture_deregister_mono(unsigned) { return 0; }
int CLoomset_Imp::audio_capture_deregister_stereo(unsigned) { return 0; }
int CLoomset_Imp::audio_playback_threshold(unsigned, unsigned) { return 0; }
// The pointer is not written, so the caller's variable keeps whatever it held. The same goes for
// the other pointer arguments in this group.
int CLoomset_Imp::audio_capture_sample_count(unsigned*) { return 0; }
int CLoomset_Imp::audio_capture_sample_count_mono(unsigned, unsigned*) { return 0; }
int CLoomset_Imp::audio_capture_sample_count_stereo(unsigned, unsigned*) { return 0; }
int CLoomset_Imp::reserved_audio_operation(unsigned) { return 0; }

// C linkage keeps the exported name undecorated, so it can be looked up by that name. The nothrow
// form gives null when memory runs out instead of letting an exception cross the C boundary. The
// object starts detached.
extern "C" CLoomset* LoomsetFactory(void) {
  auto* object = new (std::nothrow) CLoomset_Imp;
  return object;
}
