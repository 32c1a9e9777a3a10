// The configuration-flash controller: bus sequences of the flash commands,
// word reads, the operations of the flash request, and the identification of
// the board from the block the flash holds.
#include "QuillPrivate.h"

namespace {

constexpr ULONG kBusIdle = 0x1E, kBusWrite = 0x0E, kBusReadLow = 0x16, kBusReadHigh = 0x17;
constexpr ULONG kControllerReady = 1u << 30, kDataValid = 1u << 31;
constexpr UCHAR kDeviceReady = 0x80;
constexpr UCHAR kErrorBits = 0x3A;  // erase, program, voltage and lock errors

// Bounds of the waits, in microseconds of the layer's clock. The controller
// takes a command within a few bus cycles; a read strobe completes as fast;
// a main-sector erase of the part takes well under the status bound.
constexpr LONGLONG kControllerWaitUs = 1000;
constexpr LONGLONG kStatusWaitUs = 5'000'000;

LONGLONG NowUs() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
  return frequency.QuadPart ? now.QuadPart * 1'000'000 / frequency.QuadPart : now.QuadPart;
}

// A pair of (command word, data word).
struct BusCycle {
  ULONG command;
  ULONG data;
};

NTSTATUS Send(PQUILL_CARD card, const BusCycle* cycles, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const NTSTATUS s =
        QuillFlashWriteCommand(card, ULONGLONG(cycles[i].data) << 32 | cycles[i].command, nullptr);
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

// Command byte written, then the second cycle at the address when there is one.
NTSTATUS SendCommand(PQUILL_CARD card, ULONG command, bool withSecond, ULONG address, ULONG second) {
  const ULONG a = (address & 0xFFFFFF) << 8;
  const BusCycle first[] = {{kBusIdle, 0}, {kBusWrite, command}, {kBusIdle, command}, {kBusIdle, 0}};
  NTSTATUS s = Send(card, first, 4);
  if (!NT_SUCCESS(s) || !withSecond) return s;
  const BusCycle rest[] = {{kBusWrite | a, second}, {kBusIdle | a, second}, {kBusIdle, 0}};
  return Send(card, rest, 3);
}

// Sends a read strobe and waits for the byte.
NTSTATUS ReadStrobe(PQUILL_CARD card, ULONG control, ULONG address, UCHAR* byte) {
  NTSTATUS s = QuillFlashWriteCommand(card, control | (address & 0xFFFFFF) << 8, nullptr);
  if (!NT_SUCCESS(s)) return s;
  const LONGLONG start = NowUs();
  for (;;) {
    const ULONG status = QuillFlashReadStatus(card);
    if ((status & (kControllerReady | kDataValid)) == (kControllerReady | kDataValid)) {
      *byte = UCHAR(status >> 16);
      return STATUS_SUCCESS;
    }
    if (NowUs() - start > kControllerWaitUs) return STATUS_IO_TIMEOUT;
    KeStallExecutionProcessor(1);
  }
}

}  // namespace

ULONG QuillFlashReadStatus(PQUILL_CARD card) { return QuillRead(card, QREG_FLASH_DATA); }

NTSTATUS QuillFlashWriteCommand(PQUILL_CARD card, ULONGLONG command, ULONG* readBack) {
  if (!card || !card->Context) return STATUS_INVALID_PARAMETER;
  const LONGLONG start = NowUs();
  while (!(QuillFlashReadStatus(card) & kControllerReady)) {
    if (NowUs() - start > kControllerWaitUs) return STATUS_IO_TIMEOUT;
    KeStallExecutionProcessor(1);
  }
  QuillWrite(card, QREG_FLASH_DATA, ULONG(command >> 32));
  const ULONG back = QuillWrite(card, QREG_FLASH_COMMAND, ULONG(command));
  if (readBack) *readBack = back;
  return STATUS_SUCCESS;
}

NTSTATUS GetAT49BV640DStatus(PQUILL_CARD card, UCHAR* statusByte) {
  const LONGLONG start = NowUs();
  UCHAR byte = 0;
  ULONG rounds = 0;
  for (;;) {
    NTSTATUS s = SendCommand(card, 0x70, false, 0, 0);
    if (NT_SUCCESS(s)) s = ReadStrobe(card, kBusReadLow, 0, &byte);
    if (!NT_SUCCESS(s)) {
      if (statusByte) *statusByte = byte;
      return s;
    }
    if (byte & kDeviceReady) {
      if (statusByte) *statusByte = byte;
      if (!(byte & kErrorBits)) return STATUS_SUCCESS;
      // The command failed. The part keeps its error bits until they are
      // cleared; the failure is reported once and the next command starts clean.
      const BusCycle clear[] = {{kBusIdle, 0}, {kBusWrite, 0x50}, {kBusIdle, 0x50}, {kBusIdle, 0}};
      Send(card, clear, 4);
      return STATUS_DEVICE_DATA_ERROR;
    }
    if (NowUs() - start > kStatusWaitUs) {
      if (statusByte) *statusByte = byte;
      return STATUS_IO_TIMEOUT;
    }
    // A program completes within microseconds; an erase takes up to seconds,
    // so the pause between samples grows after the first ones.
    KeStallExecutionProcessor(++rounds < 64 ? 1 : (rounds < 72 ? 1u << (rounds - 64) : 256));
  }
}

NTSTATUS QuillFlashReadWord(PQUILL_CARD card, ULONG wordAddress, USHORT* word) {
  UCHAR low = 0, high = 0;
  NTSTATUS s = ReadStrobe(card, kBusReadLow, wordAddress, &low);
  if (NT_SUCCESS(s)) s = ReadStrobe(card, kBusReadHigh, wordAddress, &high);
  if (word) *word = NT_SUCCESS(s) ? USHORT(high << 8 | low) : 0;
  return s;
}

NTSTATUS QuillFlashOperation(PQUILL_CARD card, ULONG opcode, ULONG wordAddress, USHORT data, UCHAR* status) {
  if (!card || !card->Context) return STATUS_INVALID_PARAMETER;
  NTSTATUS s;
  switch (opcode) {
    case QUILL_FLASH_ERASE_SECTOR:
      s = SendCommand(card, 0x20, true, wordAddress, 0xD0);
      break;
    case QUILL_FLASH_UNLOCK_SECTOR:
      s = SendCommand(card, 0x60, true, wordAddress, 0xD0);
      break;
    case QUILL_FLASH_PROGRAM_WORD:
      s = SendCommand(card, 0x40, true, wordAddress, data);
      break;
    case QUILL_FLASH_RESET:
      return SendCommand(card, 0xFF, false, 0, 0);
    default:
      return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(s)) return s;
  return GetAT49BV640DStatus(card, status);
}

ULONG QuillIdentifyCard(PQUILL_CARD card) {
  static const USHORT kSignature30[8] = {0xFBBE, 0xB5B7, 0x74D7, 0x425D, 0x9DB9, 0x5EF5, 0x9351, 0xBEE4};
  static const USHORT kSignature31[8] = {0x1A95, 0x9D7C, 0xACF8, 0x4C8C, 0xA23F, 0xF420, 0xFAFD, 0xE200};
  static const USHORT kSignature32[8] = {0xE0D0, 0xB396, 0xE4C5, 0x4B28, 0xA365, 0xD53F, 0x5D7D, 0xEE3D};
  SendCommand(card, 0xFF, false, 0, 0);
  USHORT words[8] = {};
  for (ULONG i = 0; i < 8; ++i) QuillFlashReadWord(card, 4096 + i, &words[i]);
  const ULONG identity = QuillRead(card, QREG_IDENTITY);
  const bool variant = (identity >> 8) & 1;
  auto matches = [&](const USHORT* signature) {
    for (int i = 0; i < 8; ++i)
      if (words[i] != signature[i]) return false;
    return true;
  };
  ULONG type;
  if (matches(kSignature30) && variant)
    type = 30;
  else if (matches(kSignature31) && variant)
    type = 31;
  else if (matches(kSignature32) && !variant)
    type = 32;
  else
    type = variant ? 27 : 9;
  if (card && card->Context) card->Context->firmwareVersion = (identity >> 16) & 0x3FF;
  return type;
}
