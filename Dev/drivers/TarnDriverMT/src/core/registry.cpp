// Driver settings under the service key: genlock reference, default output
// mode, bypass relays, analog monitor channels and the analog attributes.
#include <cstring>

#include "TarnDriver.h"

namespace {

const char16_t* const kReferenceSource = u"MIREN_REF_SIG_SRC";
// Both source bits lie in the upper half of the word, the half that WriteReferenceSettings keeps
// with its 0xFFFF0000 mask.
constexpr ULONG kSourceSdiA = 1u << 17;
constexpr ULONG kSourceSdiB = 1u << 16;

// Timing value name of a reference source; null for a source without one.
const char16_t* TimingName(ULONG source) {
  // The whole word is compared, so a source with both SDI bits set (0x30000) or with a stray low
  // bit has no timing name.
  switch (source) {
    case 0:
      return u"MIREN_GEN_REF_SIG_TIM";
    case kSourceSdiA:
      return u"MIREN_SDIA_REF_SIG_TIM";
    case kSourceSdiB:
      return u"MIREN_SDIB_REF_SIG_TIM";
    default:
      return nullptr;
  }
}

// The index is the attribute number. The gaps (6, 7, 14, 15) and numbers from 17 up both answer
// null, which StoreRead and StoreWrite turn into FALSE.
const char16_t* AnalogValueName(ULONG attribute) {
  static const char16_t* const kNames[17] = {u"InputSignalType",
                                             u"InputPed",
                                             u"InputBlackLevel",
                                             u"InputHue",
                                             u"InputLumaGain",
                                             u"InputChromaGain",
                                             nullptr,
                                             nullptr,
                                             u"OutputPed",
                                             u"OutputBlackLevel",
                                             u"OutputHue",
                                             u"OutputLumaGain",
                                             u"OutputChromaGain",
                                             u"OutputSharpness",
                                             nullptr,
                                             nullptr,
                                             u"OutputSignalType"};
  return attribute < 17 ? kNames[attribute] : nullptr;
}



// On FALSE the caller's value stays as it was, because the word is read into a local first.
BOOLEAN StoreRead(PVOID, ULONG attribute, LONG* value) {
  const char16_t* name = AnalogValueName(attribute);
  ULONG v = 0;
  if (!name || !NT_SUCCESS(ReadServiceDword(name, &v))) return FALSE;
  *value = LONG(v);
  return TRUE;
}

// A negative value is stored as its 32-bit pattern: -5 is written as 0xFFFFFFFB, and the cast in
// StoreRead turns it back into -5.
BOOLEAN StoreWrite(PVOID, ULONG attribute, LONG value) {
  const char16_t* name = AnalogValueName(attribute);
  if (!name) return FALSE;
  return NT_SUCCESS(WriteServiceDword(name, ULONG(value)));
}

// A value read with its default; a missing one is created with the default.
ULONG ReadOrCreate(PCWSTR name, ULONG defaultValue) {
  ULONG value = 0;
  NTSTATUS status = ReadServiceDword(name, &value);
  if (NT_SUCCESS(status)) return value;
  // Other failures leave the registry alone, so a value stored under this name with another type
  // is not overwritten. The result of the write does not matter here: the caller gets the default
  // either way.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) WriteServiceDword(name, defaultValue);
  return defaultValue;
}

}  // namespace

// Only a REG_DWORD of exactly four bytes is taken: a value of another type or
// size under the same name leaves the out value untouched.
NTSTATUS ReadServiceDword(PCWSTR valueName, PULONG value) {
  HANDLE key = nullptr;
  // A key that cannot be opened is reported like a missing value, so ReadOrCreate also tries its
  // write in that case.
  if (!NT_SUCCESS(CardOpenKey(ServiceKeyPath(), &key))) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS status = CardReadRegistryDword(key, valueName, value);
  ZwClose(key);
  return status;
}

NTSTATUS WriteServiceDword(PCWSTR valueName, ULONG value) {
  const UNICODE_STRING* path = ServiceKeyPath();
  // RtlWriteRegistryValue takes the absolute path as a plain string without a length, so the
  // buffer must end in a null character.
  if (!path->Buffer) return STATUS_OBJECT_NAME_NOT_FOUND;
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path->Buffer, valueName, REG_DWORD, &value,
                               sizeof value);
}

void InstallAnalogStore(PDEVICE_EXTENSION ext) {
  ext->CardContext.analogStore = {ext, StoreRead, StoreWrite};
}

void ReadReferenceSettings(PDEVICE_EXTENSION ext) {
  PTARN_CARD card = ext->Card;
  ULONG source = 0;
  // Without a stored source the card keeps the genlock source and timing it has.
  if (!card || !NT_SUCCESS(ReadServiceDword(kReferenceSource, &source))) return;
  if (card->ops.SetGenlockSource) card->ops.SetGenlockSource(card, source);
  const char16_t* timingName = TimingName(source);
  if (!timingName) return;  // no timing belongs to this source
  ULONG timing = 0;         // a missing timing is 0, never the source word
  if (!NT_SUCCESS(ReadServiceDword(timingName, &timing))) timing = 0;
  if (card->ops.SetGenLockTiming) card->ops.SetGenLockTiming(card, timing);
}

void WriteReferenceSettings(PDEVICE_EXTENSION ext) {
  PTARN_CARD card = ext->Card;
  // Both getters are required before anything is written, so a source is not stored without its
  // timing having been read.
  if (!card || !card->ops.GetGenlockFormat || !card->ops.GetGenLockTiming) return;
  // The low half is dropped so that the word matches the cases of TimingName: 0x00020009 becomes
  // 0x00020000, which is SDI A.
  const ULONG source = card->ops.GetGenlockFormat(card) & 0xFFFF0000u;
  const ULONG timing = card->ops.GetGenLockTiming(card);
  // Each source has its own timing value, so saving one leaves the timings of the others in place.
  // A source without a timing name is still stored below.
  if (const char16_t* name = TimingName(source)) WriteServiceDword(name, timing);
  WriteServiceDword(kReferenceSource, source);
}

// Answers 0 both for a source that has no timing and for a timing that cannot be read; callers
// cannot tell these from a stored 0.
ULONG ReadSourceTiming(PDEVICE_EXTENSION, ULONG source) {
  const char16_t* name = TimingName(source);
  ULONG timing = 0;
  if (!name || !NT_SUCCESS(ReadServiceDword(name, &timing))) return 0;
  return timing;
}

void ReadDefaultVideoMode(PDEVICE_EXTENSION ext) {
  PTARN_CARD card = ext->Card;
  ULONG value = 1;
  ULONG mode = 1;
  // Mode 0 needs a stored 0. A missing or unreadable value, or any other number, gives mode 1.
  if (NT_SUCCESS(ReadServiceDword(u"DfltVidMode", &value)) && value == 0) mode = 0;
  if (!card || !card->ops.SetVideoOutputMode) return;
  for (ULONG channel = 0; channel < 2; ++channel) {
    if (!PlaybackFifoOf(ext, channel)) continue;
    // The card call takes a pointer, so each channel gets a fresh copy and cannot pass a changed
    // mode on to the next.
    ULONG m = mode;
    card->ops.SetVideoOutputMode(card, &m, channel);
  }
}

void ReadBypassRelaySettings(PDEVICE_EXTENSION ext) {
  PTARN_CARD card = ext->Card;
  const char16_t* const names[2] = {u"BYPASS_RELAY_A", u"BYPASS_RELAY_B"};
  for (ULONG relay = 0; relay < 2; ++relay) {
    // ReadOrCreate stands first in the condition so that the value is created even when there is
    // no card. A nonzero setting leaves the relay untouched.
    if (ReadOrCreate(names[relay], 0) == 0 && card && card->ops.SetVideoOutputBypassRelay)
      card->ops.SetVideoOutputBypassRelay(card, relay, 0);
  }
}

void ReadAnalogMonitorSettings(PDEVICE_EXTENSION ext) {
  ext->AnalogMonitorLeft = ReadOrCreate(u"ANALOG_MONITOR_LEFT", 1);
  ext->AnalogMonitorRight = ReadOrCreate(u"ANALOG_MONITOR_RIGHT", 2);
}

void WriteAnalogMonitorSettings(PDEVICE_EXTENSION ext) {
  WriteServiceDword(u"ANALOG_MONITOR_LEFT", ext->AnalogMonitorLeft);
  WriteServiceDword(u"ANALOG_MONITOR_RIGHT", ext->AnalogMonitorRight);
}
