/*
 * Carries flash controller commands and status between the update program and a card through one
 * card property. Open must come first: without a device object, status reads come back as zero and
 * the card type as 33.
 */
#include "FPGAConfigController.h"

#include "loomset_defs.h"

// Callers use -1 and 33 for an unknown card; both must stay outside these ranges.
bool IsFlashCardType(int cardType) { return cardType == 9 || (cardType >= 25 && cardType <= 32); }

void IOCTLFPGAConfigController::Open(int card) {
  // Frees the former device object, so Open may be called again for another card.
  Close();
  m_device = LoomsetFactory4();
  if (!m_device) return;
  int count = 0;
  m_device->device_enumerate(&count);
  if (count >= 1) m_device->device_attach(card, 0);
}

void IOCTLFPGAConfigController::Close() {
  if (!m_device) return;
  m_device->device_detach();
  LoomsetDestroy(m_device);
  m_device = nullptr;
}

bool IOCTLFPGAConfigController::WriteCommand(DWORD command, DWORD data) {
  if (!m_device) return true;
  VARIANT value{};
  value.vt = VT_UI8;
  value.ullVal = ULONGLONG(data) << 32 | command;  // command word at byte 8, data word at byte 12
  m_device->SetCardProperty(FpgaConfigProperty, &value);
  return true;
}

void IOCTLFPGAConfigController::ReadStatus(BYTE* data, BOOL* flagA, BOOL* flagB) {
  VARIANT value{};
  value.vt = VT_UI8;
  // A failed query counts as zero, with both flags clear, so pollers go on until their time limit.
  // Example: 0x380 gives data 0x80 and both flags set.
  if (!m_device || m_device->QueryCardProperty(FpgaConfigProperty, &value) != 0) value.ullVal = 0;
  const DWORD word = DWORD(value.ullVal);
  *data = BYTE(word);
  *flagA = (word >> 8) & 1;
  *flagB = (word >> 9) & 1;
}

int IOCTLFPGAConfigController::GetCardInfo(int card, CString* text) {
  *text = "?\n";
  if (!m_device) return 33;
  const int type = m_device->has_video_cardtype(card);
  if (IsFlashCardType(type)) text->Format("%d\n", m_device->GetFirmwareVersion());
  return type;
}

CString CardListEntry(int card) {
  CString entry;
  // type stays -1 without a device object or after a failed attach; card 3 is then listed as "3:
  // ?".
  int type = -1, hdType = -1;
  if (CLoomset* device = LoomsetFactory()) {
    int count = 0;
    device->device_enumerate(&count);
    if (device->device_attach(card, 0) == 0) {
      type = device->has_video_cardtype(card);
      if (type == 7) hdType = device->GetHDCardType(card);
      device->device_detach();
    }
    LoomsetDestroy(device);
  }
  if (type == 7)
    entry.Format("%d: %s (type %d)", card, loomset::CardTypeDisplayName(7), hdType);
  else
    entry.Format("%d: %s", card, type < 0 ? "?" : loomset::CardTypeDisplayName(uint32_t(type)));
  return entry;
}
