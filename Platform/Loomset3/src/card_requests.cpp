// CLoomset4_Imp: control requests, attach, card and analog properties, the
// analog connector answers and the core library's CLoomset additions.
#include <cstring>

#include "card_device.h"

namespace loomset3 {

namespace {

HANDLE NewEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

bool Is64BitValue(const VARIANT& value) { return value.vt == VT_UI8 || value.vt == VT_I8; }

bool IsIntegerValue(const VARIANT& value) {
  switch (value.vt) {
    case VT_UI4:
    case VT_I4:
    case VT_UINT:
    case VT_INT:
    case VT_UI8:
    case VT_I8:
      return true;
    default:
      return false;
  }
}

// Properties whose value the driver carries in the 64-bit word.
bool Is64BitProperty(uint32_t id) {
  return id == CARD_PROPERTY_LTC_INPUT_TIMECODE || id == CARD_PROPERTY_START_FIELD ||
         id == FIRMWARE_FLASH_PROPERTY;
}

}  // namespace

CLoomset4_Imp::CLoomset4_Imp() {}

CLoomset4_Imp::~CLoomset4_Imp() {
  if (m_audioRing) system_buffer_unmap(m_audioRing);
  m_audioRing = nullptr;
}

bool CLoomset4_Imp::Request(uint32_t code, const void* in, DWORD in_length, void* out, DWORD out_length,
                            DWORD* returned) const {
  if (returned) *returned = 0;
  if (m_hDevice == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  OVERLAPPED record{};
  record.hEvent = NewEvent();
  if (!record.hEvent) return false;
  DWORD count = 0;
  BOOL ok =
      DeviceIoControl(m_hDevice, code, const_cast<void*>(in), in_length, out, out_length, &count, &record);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(m_hDevice, &record, &count, TRUE);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  CloseHandle(record.hEvent);
  if (returned) *returned = count;
  SetLastError(error);
  return ok != FALSE;
}

// --- attach ---------------------------------------------------------------------------------

int CLoomset4_Imp::device_attach(int device, int do_audio) {
  m_family = CardFamily::None;
  m_card = VideoPropertiesRecord{};
  m_audioProps = AudioPropertiesRecord{};
  int result = CLoomset_Imp::device_attach(device, do_audio);
  if (result != 0) return result;
  DWORD returned = 0;
  if (Request(IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &m_card, sizeof m_card, &returned) &&
      returned == sizeof m_card) {
    m_family = (loomset::CardTypeGroups(m_card.card_type) & CARD_GROUP_NEWEST_FAMILY)
                   ? CardFamily::Newest
                   : CardFamily::BridgeChip;
  } else {
    m_card = VideoPropertiesRecord{};
    m_family = CardFamily::BridgeChip;
  }
  m_audioProps = AudioPropertiesRecord{};
  if (!Request(IOCTL_CARD_GET_AUDIO_PROPERTIES, nullptr, 0, &m_audioProps, sizeof m_audioProps, &returned) ||
      returned != sizeof m_audioProps)
    m_audioProps = AudioPropertiesRecord{};
  m_outputChannel4 = VIDEO_CHANNEL_OUTPUT_A;
  m_inputChannel4 = VIDEO_CHANNEL_INPUT_A;
  for (uint32_t& flags : m_channelFlags) flags = 0;
  return 0;
}

int CLoomset4_Imp::device_detach() {
  if (m_audioCapture) EndAudioCaptureMode();
  if (m_audioRing) system_buffer_unmap(m_audioRing);
  m_audioRing = nullptr;
  m_family = CardFamily::None;
  return CLoomset_Imp::device_detach();
}

// --- card properties ------------------------------------------------------------------------

uint32_t CLoomset4_Imp::PropertyChannel(uint32_t id) const {
  switch (id) {
    case VIDEO_INPUT_FORMAT:
    case VIDEO_INPUT_UPDATE_FORMAT:
    case VIDEO_INPUT_MEMORY_FORMAT:
    case AUDIO_INPUT_SOURCE:
    case CARD_PROPERTY_ANALOG_INPUT:
    case CARD_PROPERTY_INPUT_CHANNEL_FLAGS:
    case CARD_PROPERTY_AUDIO_SAMPLES_WAITING:
      return m_inputChannel4;
    case VIDEO_GENLOCK_FORMAT:
    case CARD_PROPERTY_SETTINGS_APPLY:
    case CARD_PROPERTY_LTC_INPUT_TIMECODE:
    case CLIENT_IDENTIFY_PROPERTY:
    case FIRMWARE_FLASH_PROPERTY:
      return 0;
    default:
      return m_outputChannel4;
  }
}

uint32_t* CLoomset4_Imp::ChannelFlags(uint32_t id) {
  if (id == CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS) return &m_channelFlags[m_outputChannel4 & 3];
  if (id == CARD_PROPERTY_INPUT_CHANNEL_FLAGS) return &m_channelFlags[m_inputChannel4 & 3];
  return nullptr;
}

// Neither driver has a property for the captured samples waiting: the
// bridge-chip driver's audio input ring of the selected input tells them, and
// the newest family's ring status (the samples queued in the ring the input
// reports).
bool CLoomset4_Imp::AudioSamplesWaiting(uint32_t* frames) const {
  if (NewestFamily()) {
    AudioInputFrameRecord record{};
    record.channel = m_inputChannel4;
    record.operation = AUDIO_FRAME_STATUS;
    if (!AudioFrame(&record)) return false;
    // With what is left of the entry a read took in part, and the silence
    // owed for entries the ring lost before it.
    uint64_t waiting =
        uint64_t(record.ring_status[1]) + m_audioSilenceOwed +
        (m_audioCarryChannels && m_audioCarryAt < m_audioCarry.size()
             ? (m_audioCarry.size() - m_audioCarryAt) / m_audioCarryChannels
             : 0);
    *frames = waiting > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(waiting);
    return true;
  }
  if (m_family != CardFamily::BridgeChip) return false;
  AudioInputFifoStatus status{};
  if (!InputRingStatus(&status)) return false;
  // With the silence owed for frames the ring lost, seen or not yet.
  uint32_t unseen = 0;
  const bool counted = InputRingLossSinceSeen(status, &unseen);
  const uint64_t waiting = uint64_t(status.available) + m_audioSilenceOwed + (counted ? unseen : 0);
  *frames = waiting > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(waiting);
  return true;
}

// The firmware tool's controller commands travel as the driver's raw flash
// requests: a set sends one command (the value's low 32 bits the command
// word, the high 32 bits the data word, operation 5), a query reads the
// controller's status (operation 6) and answers the latched byte in bits
// 0-7, "ready" in bit 8 and "data valid" in bit 9.
int CLoomset4_Imp::FlashCommand(const VARIANT* value) {
  if (!value || !IsIntegerValue(*value)) return -1;
  FpgaFlashRequest request{};
  request.operation = FPGA_FLASH_COMMAND_STATUS;
  request.command = Is64BitValue(*value) ? value->ullVal : value->ulVal;
  return Exchange(IOCTL_CARD_FPGA_FLASH, &request) ? 0 : -1;
}

int CLoomset4_Imp::FlashStatus(VARIANT* value) {
  FpgaFlashRequest request{};
  request.operation = FPGA_FLASH_STATUS;
  if (!Exchange(IOCTL_CARD_FPGA_FLASH, &request)) return -1;
  *value = VARIANT{};
  value->vt = VT_UI8;
  value->ullVal = ULONGLONG(request.data_byte) | ULONGLONG(request.ready & 1) << 8 |
                  ULONGLONG(request.data_valid & 1) << 9;
  return 0;
}

int CLoomset4_Imp::SetCardProperty(unsigned id, VARIANT* value) {
  if (id == FIRMWARE_FLASH_PROPERTY) return FlashCommand(value);
  if (!value || !IsIntegerValue(*value)) return -1;
  CardPropertyRecord record{};
  record.id = id;
  if (Is64BitValue(*value))
    record.value64 = value->ullVal;
  else
    record.value = value->ulVal;
  record.get = 0;
  record.channel = PropertyChannel(id);
  const bool driverAnswered = Exchange(IOCTL_CARD_PROPERTY, &record);
  // The channel selections decide where later properties go; they and the
  // channel flags are this library's own settings, kept here when the card's
  // driver has no such property (the bridge-chip and newest-family drivers
  // answer none of them).
  const bool selectsOutput = id == VIDEO_OUTPUT_CHANNEL && value->ulVal < VIDEO_CHANNEL_INPUT_A;
  const bool selectsInput = id == VIDEO_INPUT_CHANNEL &&
                            (value->ulVal == VIDEO_CHANNEL_INPUT_A || value->ulVal == VIDEO_CHANNEL_INPUT_B);
  uint32_t* flags = ChannelFlags(id);
  if (!driverAnswered && !selectsOutput && !selectsInput && !flags) return -1;
  if (selectsOutput) m_outputChannel4 = value->ulVal;
  if (selectsInput) m_inputChannel4 = value->ulVal;
  if (flags) *flags = value->ulVal;
  return 0;
}

int CLoomset4_Imp::QueryCardProperty(unsigned id, VARIANT* value) {
  if (!value) return -1;
  if (id == FIRMWARE_FLASH_PROPERTY) return FlashStatus(value);
  if (id == CARD_PROPERTY_AUDIO_SAMPLES_LOST) {
    *value = VARIANT{};
    value->vt = VT_UI4;
    value->ulVal = m_audioSamplesLost > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(m_audioSamplesLost);
    return 0;
  }
  CardPropertyRecord record{};
  record.id = id;
  record.get = 1;
  record.channel = PropertyChannel(id);
  // A failed get leaves the caller's value as it was.
  if (!Exchange(IOCTL_CARD_PROPERTY, &record)) {
    const uint32_t* flags = ChannelFlags(id);
    if (flags)
      record.value = *flags;
    else if (id == VIDEO_OUTPUT_CHANNEL)
      record.value = m_outputChannel4;
    else if (id == VIDEO_INPUT_CHANNEL)
      record.value = m_inputChannel4;
    else if (id != CARD_PROPERTY_AUDIO_SAMPLES_WAITING || !AudioSamplesWaiting(&record.value))
      return -1;
  }
  // The property decides where the driver put its value, not the caller's tag.
  *value = VARIANT{};
  if (Is64BitProperty(id)) {
    value->vt = VT_UI8;
    value->ullVal = record.value64;
  } else {
    value->vt = VT_UI4;
    value->ulVal = record.value;
  }
  return 0;
}

// --- analog signal attributes and connectors ------------------------------------------------

int CLoomset4_Imp::SetAnalogCardProperty(unsigned id, VARIANT* value) {
  if (!value || !IsIntegerValue(*value)) return -1;
  AnalogPropertyRecord record{};
  record.attribute = id;
  record.value = static_cast<int32_t>(value->lVal);
  record.get = 0;
  return Exchange(IOCTL_CARD_ANALOG_PROPERTY, &record) ? 0 : -1;
}

int CLoomset4_Imp::GetAnalogCardProperty(unsigned id, VARIANT* value) {
  if (!value) return -1;
  AnalogPropertyRecord record{};
  record.attribute = id;
  record.get = 1;
  if (!Exchange(IOCTL_CARD_ANALOG_PROPERTY, &record)) return -1;
  *value = VARIANT{};
  value->vt = VT_UI4;
  value->ulVal = static_cast<ULONG>(record.value);
  return 0;
}

// The connectors of the card named (the attached card for 0 and below), from
// its stored record: attached or not, each card answers for itself.
int CLoomset4_Imp::AnalogCapability(int device, uint32_t bits) const {
  const VideoPropertiesRecord* card = CardRecord(device);
  return card && (card->capabilities & bits) ? 1 : 0;
}

int CLoomset4_Imp::has_analog_connector(int device) {
  return AnalogCapability(device, VIDEO_CAP_INPUT_COMPOSITE | VIDEO_CAP_OUTPUT_COMPOSITE |
                                      VIDEO_CAP_INPUT_YUV | VIDEO_CAP_OUTPUT_YUV | VIDEO_CAP_INPUT_SVIDEO |
                                      VIDEO_CAP_OUTPUT_SVIDEO | VIDEO_CAP_OUTPUT_RGB);
}
int CLoomset4_Imp::has_svideo_input(int device) { return AnalogCapability(device, VIDEO_CAP_INPUT_SVIDEO); }
int CLoomset4_Imp::has_component_input(int device) { return AnalogCapability(device, VIDEO_CAP_INPUT_YUV); }
int CLoomset4_Imp::has_composite_input(int device) {
  return AnalogCapability(device, VIDEO_CAP_INPUT_COMPOSITE);
}
int CLoomset4_Imp::has_svideo_output(int device) { return AnalogCapability(device, VIDEO_CAP_OUTPUT_SVIDEO); }
int CLoomset4_Imp::has_component_output(int device) { return AnalogCapability(device, VIDEO_CAP_OUTPUT_YUV); }
int CLoomset4_Imp::has_analog_rgb_output(int device) {
  return AnalogCapability(device, VIDEO_CAP_OUTPUT_RGB);
}
int CLoomset4_Imp::has_composite_output(int device) {
  return AnalogCapability(device, VIDEO_CAP_OUTPUT_COMPOSITE);
}

// --- the core library's CLoomset additions --------------------------------------------------

int CLoomset4_Imp::set_video_output_option(int* option) {
  if (!option || m_family == CardFamily::None) return -1;
  m_outputOption = *option;
  return 0;
}

int CLoomset4_Imp::get_video_output_option(int* option) {
  if (!option || m_family == CardFamily::None) return -1;
  *option = m_outputOption;
  return 0;
}

int CLoomset4_Imp::GetHDCardType(int device) {
  const VideoPropertiesRecord* card = CardRecord(device);
  if (!card || card->card_type != CARD_TYPE_HD_WITH_SUBTYPE) return 0;
  // The HD card's sub-type is its card-layer word.
  uint32_t subtype = card->layer_word;
  return subtype >= 1 && subtype <= 5 ? static_cast<int>(subtype) : 1;
}

int CLoomset4_Imp::GetFirmwareVersion() {
  if (m_family == CardFamily::None) return -1;
  return static_cast<int>(m_card.revision);
}

}  // namespace loomset3
