// The card's configuration-flash controller as the update program reaches
// it: every controller command is one card property of the core library,
// and the controller's status comes back as a property query.
#pragma once

#include <afxwin.h>

#include "Loomset3.h"

// The card property that carries the controller commands (shared with the
// core library).
constexpr unsigned FpgaConfigProperty = FIRMWARE_FLASH_PROPERTY;

class FPGAConfigController {
 public:
  // Makes a device object, enumerates the cards and attaches `card` (1-based)
  // when there is at least one.
  virtual void Open(int card) = 0;
  // Detaches the card and lets the device object go.
  virtual void Close() = 0;
  // One controller command: the command word and the data word latched with it.
  virtual bool WriteCommand(DWORD command, DWORD data) = 0;
  // The controller's status: the byte of the last read strobe, "ready" (A)
  // and "data valid" (B). Both flags set: the last read has completed.
  virtual void ReadStatus(BYTE* data, BOOL* flagA, BOOL* flagB) = 0;
  // The card's type (33 without a device object) and, for a card of the
  // newest family, its firmware version as "%d\n" in `text` ("?\n" otherwise).
  virtual int GetCardInfo(int card, CString* text) = 0;
  virtual ~FPGAConfigController() = default;
};

class IOCTLFPGAConfigController : public FPGAConfigController {
 public:
  IOCTLFPGAConfigController() = default;
  ~IOCTLFPGAConfigController() override { Close(); }
  IOCTLFPGAConfigController(const IOCTLFPGAConfigController&) = delete;
  IOCTLFPGAConfigController& operator=(const IOCTLFPGAConfigController&) = delete;

  void Open(int card) override;
  void Close() override;
  bool WriteCommand(DWORD command, DWORD data) override;
  void ReadStatus(BYTE* data, BOOL* flagA, BOOL* flagB) override;
  int GetCardInfo(int card, CString* text) override;

 private:
  CLoomset4* m_device = nullptr;
};

// Card types 9 and 25 to 32: the cards whose firmware lives in the flash.
bool IsFlashCardType(int cardType);
// The entry of the card list for card `card` (1-based): "%d: " and the
// model's display name; each asked through a device object of its own.
CString CardListEntry(int card);
