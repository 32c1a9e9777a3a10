/*
 * Binds a filter to one video card through a device object made by the factory, and adds stateless
 * helpers for card properties, connectors, frame times and dialog controls. The constructor makes
 * the device object and claims an instance number; attach() then ties it to a card, and the
 * format, mode and loss methods work on that card. They share `device`, `cardNumber` and
 * `channelKind`, and `channelKind` must be set before attach(), which accepts or refuses the card
 * by it. Without a device object the methods answer failure or false instead of calling into it.
 */
#include "FilterMix.h"

#include <streams.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TFFilterInterfaces.h"

// A result of 0 may be a real value or a failed read; only `ok` tells them apart.
uint32_t tfReadCardProperty(CLoomset4* device, unsigned id, bool* ok) {
  VARIANT v{};
  v.vt = VT_UI4;
  const bool read = device && device->QueryCardProperty(id, &v) == 0;
  if (ok) *ok = read;
  return read ? v.ulVal : 0;
}

bool tfWriteCardProperty(CLoomset4* device, unsigned id, uint32_t value) {
  if (!device) return false;
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  return device->SetCardProperty(id, &v) == 0;
}

// Needs a device object, as there is no null check here. The answer of the write is ignored, so a
// refusal does not stop attach().
void tfIdentifyClient(CLoomset4* device) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = CLIENT_IDENTIFY_VALUE;
  device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &v);
}

long tfSetConnectorProperty(int card, int count, const ConnectorSetting* records, long withoutHandle) {
  TARN_ATTACH_HANDLE handle = tarn_attach_to_device(card);
  if (!handle) return withoutHandle;
  const unsigned n = unsigned(std::min(count, int(CONNECTOR_SETTINGS_MAX)));
  ConnectorSetting copy[CONNECTOR_SETTINGS_MAX];
  std::memcpy(copy, records, n * sizeof(ConnectorSetting));
  tarn_set_connector_property(handle, n, copy);
  tarn_detach_from_device(&handle);
  return S_OK;
}

// `*count` is only written, never read as a capacity, so `records` needs room for
// CONNECTOR_SETTINGS_MAX entries.
long tfGetConnectorProperty(int card, int connector, int* count, ConnectorSetting* records, long withoutHandle) {
  TARN_ATTACH_HANDLE handle = tarn_attach_to_device(card);
  if (!handle) return withoutHandle;
  ConnectorSetting read[CONNECTOR_SETTINGS_MAX] = {};
  unsigned n = CONNECTOR_SETTINGS_MAX;
  tarn_get_connector_property(handle, unsigned(connector), &n, read);
  // `n` goes in as the capacity and comes back as the count; the clamp keeps the copy within
  // `read`.
  n = std::min(n, unsigned(CONNECTOR_SETTINGS_MAX));
  std::memcpy(records, read, n * sizeof(ConnectorSetting));
  *count = int(n);
  tarn_detach_from_device(&handle);
  return S_OK;
}

namespace {

// Must stay a single digit, because the event name is built with one character, '0' + i.
constexpr int kInstanceLimit = 9;
constexpr uint32_t kNoCard = 33;

bool WriteProperty(CLoomset4* device, unsigned id, uint32_t value) { return tfWriteCardProperty(device, id, value); }

bool IsInputKind(int kind) { return kind == kInputChannelA || kind == kInputChannelB; }
bool IsOutputKind(int kind) { return kind == kOutputChannelA || kind == kOutputChannelB; }

}  // namespace

// A null factory leaves `device` null. The name must be stored before the claim, since the event
// names are made from it.
TFFilterMix::TFFilterMix(const char* name, LoomsetFactory4Fn factory) : m_factory(factory) {
  if (factory) device = factory();
  const char* text = name ? name : "";
  filterName = new char[std::strlen(text) + 1];
  std::strcpy(filterName, text);
  claimInstanceNumber();
}

TFFilterMix::~TFFilterMix() {
  // Virtual calls in a destructor do not reach derived overrides, so a derived class that
  // overrides detach() must do its own cleanup in its own destructor. The card is let go here
  // before the device object is destroyed.
  TFFilterMix::detach();
  if (instanceEvent) CloseHandle(instanceEvent);
  if (dropSink) dropSink->Release();
  if (device) LoomsetDestroy(device);
  delete[] filterName;
}

// Instance numbers 1..9 are held through named events: an event that is
// already set belongs to another live filter of the same name, in this or
// another process.
void TFFilterMix::claimInstanceNumber() {
  // For a filter named "Mix" the names tried are "Mix1" to "Mix9". When all are taken,
  // instanceNumber stays 0 and instanceEvent null.
  for (int i = 1; i <= kInstanceLimit; ++i) {
    std::string name = std::string(filterName) + char('0' + i);
    // Manual reset matters: the zero-length wait below must not clear an event that another filter
    // has set, or the next one to look would take the number as free. Windows drops the event with
    // its last handle, which frees the number again.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!event) continue;
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
      CloseHandle(event);
      continue;
    }
    SetEvent(event);
    instanceEvent = event;
    instanceNumber = i;
    return;
  }
}

bool TFFilterMix::attach(int card, int) {
  // Counted anew on every attach; `cardCount` keeps the result even when the attach then fails.
  if (device) device->device_enumerate(&cardCount);
  if (cardCount == 0 || card > cardCount || !device) return false;

  CLoomset4* scratch = m_factory ? m_factory() : nullptr;
  if (device->device_attach(card, 0) != 0) {
    device->device_detach();
    if (scratch) LoomsetDestroy(scratch);
    return false;
  }
  tfIdentifyClient(device);
  if (scratch) {
    // The card's channel selection starts on the B channels; each family
    // selects its own channel on its own device object.
    if (scratch->device_attach(card, 0) == 0) {
      WriteProperty(scratch, VIDEO_INPUT_CHANNEL, kInputChannelB);
      WriteProperty(scratch, VIDEO_OUTPUT_CHANNEL, kOutputChannelB);
      scratch->device_detach();
    }
    LoomsetDestroy(scratch);
  }
  cardNumber = card;
  cardType = device->has_video_cardtype(card);

  // With type 18, for example, kInputChannelA (2) is accepted while kOutputChannelB (1) is
  // detached again and refused.
  const bool noInputs = cardType == 2 || cardType == 19 || cardType == 21;
  const bool noOutputs = cardType == 18;
  if ((IsInputKind(channelKind) && noInputs) || (IsOutputKind(channelKind) && noOutputs)) {
    device->device_detach();
    return false;
  }
  return true;
}

void TFFilterMix::detach() {
  if (device && cardNumber >= 0) {
    device->device_detach();
    cardNumber = 0;
  }
}

int TFFilterMix::setOutputFormat(int videoMode, int memoryFormat) {
  if (!device) return 1;
  VARIANT current{};
  // The mode is written only when it differs from the card's present one or that cannot be read;
  // the memory and update formats below are written either way.
  if (device->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &current) != 0 || int(current.ulVal) != videoMode) {
    // A mode the card does not take leaves it on its old one, whatever the
    // write answered: the card's own reading tells.
    if (!WriteProperty(device, VIDEO_OUTPUT_FORMAT, uint32_t(videoMode))) return 1;
    bool read = false;
    // `read` is checked too because a failed read gives 0, which would pass for a mode of value 0.
    if (int(tfReadCardProperty(device, VIDEO_OUTPUT_FORMAT, &read)) != videoMode || !read) return 1;
  }
  if (!WriteProperty(device, VIDEO_MEMORY_FORMAT, uint32_t(memoryFormat))) return 1;
  if (!WriteProperty(device, VIDEO_UPDATE_FORMAT, UPD_FMT_FRAME)) return 1;
  return 0;
}

int TFFilterMix::setInputMemoryFormat(int, int memoryFormat) {
  if (!device) return 1;
  if (!WriteProperty(device, VIDEO_INPUT_MEMORY_FORMAT, uint32_t(memoryFormat))) return 1;
  if (!WriteProperty(device, VIDEO_INPUT_UPDATE_FORMAT, UPD_FMT_FRAME)) return 1;
  return 0;
}

bool TFFilterMix::supportsVideoMode(int videoMode) {
  if (!device) return false;
  // The library numbers its modes from 1, hence the loop from 1 to count inclusive.
  const int count = device->count_video_mode(cardNumber);
  for (int i = 1; i <= count; ++i)
    if (device->enum_video_mode(i, cardNumber) == videoMode) return true;
  return false;
}

bool TFFilterMix::supportsMemoryFormat(int memoryFormat) {
  if (!device) return false;
  const int count = device->count_memory_format(cardNumber);
  for (int i = 1; i <= count; ++i)
    if (device->enum_memory_format(i, cardNumber) == memoryFormat) return true;
  return false;
}

// Only whether the read succeeds counts, not the value. An unattached filter (cardNumber 0) is
// never reported as lost.
bool TFFilterMix::cardLost() {
  if (!device || cardNumber <= 0) return false;
  bool answered = false;
  tfReadCardProperty(device, IsInputKind(channelKind) ? VIDEO_INPUT_FORMAT : VIDEO_OUTPUT_FORMAT, &answered);
  return !answered;
}

void TFFilterMix::setDropSink(ITFDropFrameEvent* sink) {
  // The new reference first: setting the sink it holds keeps it alive.
  if (sink) sink->AddRef();
  if (dropSink) dropSink->Release();
  dropSink = sink;
}

bool TFFilterMix::cardInventory(uint32_t inventory[10], LoomsetFactory4Fn factory) {
  // Filled first, so slots without a card, and the whole array on an early false, read 33.
  for (int i = 0; i < 10; ++i) inventory[i] = kNoCard;
  if (!factory) return false;
  CLoomset4* scratch = factory();
  if (!scratch) return false;
  int count = 0;
  scratch->device_enumerate(&count);
  for (int i = 1; i <= count && i <= 10; ++i) {
    int type = scratch->has_video_cardtype(i);
    // A type 7 card with HD sub-type 2 gives 2 * 65536 + 7 = 131079; other types are stored as
    // they are.
    inventory[i - 1] = type == 7 ? uint32_t(scratch->GetHDCardType(i)) * 65536u + 7u : uint32_t(type);
  }
  LoomsetDestroy(scratch);
  return count > 0;
}

// The size 20 is repeated in the header's declaration and in kVideoModeNameCount; change all of
// them together.
const VideoModeName VideoModeNameTable[20] = {
    {VID_FMT_576I_5000, "720x576 PAL"},           {VID_FMT_486I_5994, "720x486 NTSC"},
    {VID_FMT_720P_2397, "1280x720p 23.97"},       {VID_FMT_720P_2400, "1280x720p 24"},
    {VID_FMT_720P_2500, "1280x720p 25"},          {VID_FMT_720P_2997, "1280x720p 29.97"},
    {VID_FMT_720P_3000, "1280x720p 30"},          {VID_FMT_720P_5000, "1280x720p 50"},
    {VID_FMT_720P_5994, "1280x720p 59"},          {VID_FMT_720P_6000, "1280x720p 60"},
    {VID_FMT_1080PSF_2397, "1920x1080 23.97psf"}, {VID_FMT_1080PSF_2400, "1920x1080 24psf"},
    {VID_FMT_1080P_2397, "1920x1080 23p"},        {VID_FMT_1080P_2400, "1920x1080 24p"},
    {VID_FMT_1080I_5000, "1920x1080 50i"},        {VID_FMT_1080I_5994, "1920x1080 59i"},
    {VID_FMT_1080I_6000, "1920x1080 60i"},        {VID_FMT_1080P_2500, "1920x1080 25p"},
    {VID_FMT_1080P_2997, "1920x1080 29.97p"},     {VID_FMT_1080P_3000, "1920x1080 30p"},
};

bool debugPrint(int level, const char* format, ...) {
  if (level < 16) return true;
  char text[1024];
  va_list args;
  va_start(args, format);
  _vsnprintf(text, sizeof text, format, args);
  // _vsnprintf writes no terminator when the text fills the buffer, so long text ends after 1023
  // characters.
  text[sizeof text - 1] = 0;
  va_end(args);
  OutputDebugStringA(text);
  return true;
}

bool isZeroRect(const int32_t rect[4]) {
  return rect[0] == 0 && rect[1] == 0 && rect[2] == 0 && rect[3] == 0;
}

LONGLONG frameToReferenceTime(LONGLONG rateNumerator, LONGLONG rateDenominator, double framesPerSecond,
                              LONGLONG index) {
  // At 25 frames per second frame 3 starts at 40 ms * 3 = 120 ms, or 1200000 units.
  if (framesPerSecond != 0) return LONGLONG(1000.0 / framesPerSecond * double(index) * 10000.0);
  if (rateNumerator == 0) return 0;
  // Multiplying before dividing keeps the fraction: frame 30 at 30000/1001 gives 30 * 1001 *
  // 10000000 / 30000 = 10010000.
  return index * rateDenominator * 10000000 / rateNumerator;
}

DWORD overlappedResult(HANDLE file, OVERLAPPED* overlapped, BOOL wait) {
  if (wait) WaitForSingleObject(overlapped->hEvent, INFINITE);
  ResetEvent(overlapped->hEvent);
  DWORD bytes = 0;
  // The final TRUE makes this call wait as well if the transfer is still pending, even when `wait`
  // is false.
  GetOverlappedResult(file, overlapped, &bytes, TRUE);
  return bytes;
}

IPin* findPinByDirection(IBaseFilter* filter, int direction) {
  if (!filter) return nullptr;
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return nullptr;
  IPin* found = nullptr;
  IPin* pin = nullptr;
  ULONG got = 0;
  // The loop stops at the first match, whose reference passes to the caller. A pin that fails to
  // tell its direction counts as no match and is released.
  while (!found && pins->Next(1, &pin, &got) == S_OK && pin) {
    PIN_DIRECTION d;
    if (SUCCEEDED(pin->QueryDirection(&d)) && int(d) == direction)
      found = pin;
    else
      pin->Release();
  }
  pins->Release();
  return found;
}

bool setCheck(HWND dialog, int id, bool checked) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return false;
  SendMessageA(control, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  return true;
}

// `*checked` is left untouched when the control is missing; an indeterminate box reads as false.
bool getCheck(HWND dialog, int id, bool* checked) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return false;
  *checked = SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
  return true;
}

bool setInt(HWND dialog, int id, int value) {
  if (!GetDlgItem(dialog, id)) return false;
  // Room enough for the longest int, "-2147483648", with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%i", value);
  SetDlgItemTextA(dialog, id, text);
  return true;
}

bool getInt(HWND dialog, int id, int* value) {
  if (!GetDlgItem(dialog, id)) return false;
  char text[256] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  // "25\r\n30" yields 25. Text without leading digits, such as "abc", yields 0 and still answers
  // true, since only an empty line is refused.
  std::string line(text, std::strcspn(text, "\r\n"));
  if (line.size() > 63) line.resize(63);
  if (line.empty()) return false;
  *value = std::atoi(line.c_str());
  return true;
}

bool enableControl(HWND dialog, int id, bool enable) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return false;
  EnableWindow(control, enable ? TRUE : FALSE);
  return true;
}
