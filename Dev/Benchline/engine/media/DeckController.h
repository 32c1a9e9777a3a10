// The application's deck controller: one deck-control handle through which
// every 9-pin exchange with the tape deck goes, the table of known decks, and
// the reader of the card's LTC input.
#pragma once

#include <TarnSonyRS.h>
#include <windows.h>

#include <cstring>

// The deck's status word and fifth status byte, compared bytewise.
#pragma pack(push, 1)
struct DeckStatus {
  DWORD status = 0;
  BYTE fifth = 0;
  BYTE reserved[5] = {};
  bool operator==(const DeckStatus& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};
#pragma pack(pop)
static_assert(sizeof(DeckStatus) == 10);

// Reads a time code from somewhere other than the deck.
class LTCCableTC_V {
 public:
  virtual ~LTCCableTC_V() = default;
  // The BCD time code word (byte 0 frames … byte 3 hours).
  virtual bool read(DWORD* timecode) = 0;
};

// The card's LTC input, through the card status's device object 1.
class LTCCableTC : public LTCCableTC_V {
 public:
  bool read(DWORD* timecode) override;
  // The BCD word of a one-digit-a-byte value (byte 0 frame units … byte 7
  // hour tens).
  static DWORD packDigits(UINT64 digits);
};

// Time codes are BCD words: byte 0 frames, 1 seconds, 2 minutes, 3 hours.
class VTRControllerV {
 public:
  virtual ~VTRControllerV() = default;
  virtual bool open(const char* port, int card) = 0;
  virtual bool close() = 0;
  virtual bool play() = 0;
  virtual bool stop() = 0;
  virtual bool rewind() = 0;
  virtual bool fastForward() = 0;
  virtual bool pause() = 0;
  virtual bool autoEdit() = 0;
  virtual bool eject() = 0;
  virtual bool standby(bool on) = 0;
  virtual bool jog(int direction, WORD speed) = 0;
  virtual bool jog(int direction, BYTE speed, BYTE fine) = 0;
  virtual bool variable(int direction, WORD speed) = 0;
  virtual bool variable(int direction, BYTE speed, BYTE fine) = 0;
  virtual bool shuttle(int direction, WORD speed) = 0;
  virtual bool shuttle(int direction, BYTE speed, BYTE fine) = 0;
  virtual bool step(int direction) = 0;
  virtual bool cueUp(DWORD timecode) = 0;
  virtual bool presetIn(DWORD timecode) = 0;
  virtual bool presetOut(DWORD timecode) = 0;
  virtual bool senseIn(DWORD* timecode) = 0;
  virtual bool senseOut(DWORD* timecode) = 0;
  virtual bool resetIn() = 0;
  virtual bool resetOut() = 0;
  virtual bool setEditPreset(WORD flags) = 0;
  virtual bool getEditPreset(DWORD* flags) = 0;
  virtual bool statusByte2Bit7() = 0;
  virtual bool getTimecode(DWORD* timecode) = 0;
  virtual bool getStatus(DeckStatus* status) = 0;
  virtual void setShortPreset(bool on) = 0;
  virtual void setTimecodeSource(int source) = 0;
  virtual int timecodeSource() = 0;
  virtual bool autoMode(bool on) = 0;
};

// One row of the known-deck table.
struct KnownDeck {
  const char* model;
  WORD type;
  WORD mask;
  bool shortPreset;
};
const KnownDeck* knownDeckTable(size_t* count);

// The deck-port flags of a port name and card number: "TARNFELL PORT" is
// the card's RS-422 port, COM1 to COM15 their numbers, anything else 0x1F.
DWORD deckPortFlags(const char* port, int card, bool* cardPort);

class VTRController : public VTRControllerV {
 public:
  VTRController() = default;
  ~VTRController() override;

  bool open(const char* port, int card) override;
  bool close() override;
  bool play() override;
  bool stop() override;
  bool rewind() override;
  bool fastForward() override;
  bool pause() override;
  bool autoEdit() override;
  bool eject() override;
  bool standby(bool on) override;
  bool jog(int direction, WORD speed) override;
  bool jog(int direction, BYTE speed, BYTE fine) override;
  bool variable(int direction, WORD speed) override;
  bool variable(int direction, BYTE speed, BYTE fine) override;
  bool shuttle(int direction, WORD speed) override;
  bool shuttle(int direction, BYTE speed, BYTE fine) override;
  bool step(int direction) override;
  bool cueUp(DWORD timecode) override;
  bool presetIn(DWORD timecode) override;
  bool presetOut(DWORD timecode) override;
  bool senseIn(DWORD* timecode) override;
  bool senseOut(DWORD* timecode) override;
  bool resetIn() override;
  bool resetOut() override;
  bool setEditPreset(WORD flags) override;
  bool getEditPreset(DWORD* flags) override;
  bool statusByte2Bit7() override;
  // With the card's LTC input as the source (4) and a reader: its reading,
  // with or without a deck. Otherwise false without a deck, else the deck's.
  bool getTimecode(DWORD* timecode) override;
  bool getStatus(DeckStatus* status) override;
  void setShortPreset(bool on) override { m_shortPreset = on; }
  void setTimecodeSource(int source) override;
  int timecodeSource() override { return m_timecodeSource; }
  bool autoMode(bool on) override;
  virtual bool deckPresent();
  virtual bool deckTimecode(DWORD* timecode);

  // Searches the table (first match wins), then lets TFVTR_SHORTPRESET force
  // the preset form. False only for device type 0.
  bool isKnownDeck(WORD type, bool* shortPreset);

  TarnSonyRSHandle handle() const { return m_handle; }
  bool connected() const { return m_connected; }
  bool shortPreset() const { return m_shortPreset; }

  LTCCableTC_V* ltc = nullptr;  // not owned
  bool keptForApplication = true;

 private:
  // Sends CMD1 CMD2 data; the reply comes back in `reply` (at least 20
  // bytes). False when the exchange failed.
  bool raw(const BYTE* message, size_t count, BYTE* reply);
  bool rawAck(const BYTE* message, size_t count);
  bool motion(BYTE forward, BYTE reverse, int direction, BYTE speed, BYTE fine);
  bool timecodeCommand(BYTE cmd1, BYTE cmd2, DWORD timecode);
  bool sense(BYTE cmd2, BYTE altReply, DWORD* timecode);

  bool m_connected = false;
  bool m_shortPreset = false;
  int m_timecodeSource = 3;
  TarnSonyRSHandle m_handle = nullptr;
};

// The application's one deck controller (not owned; null until it makes one).
void setAppDeckController(VTRController* controller);
VTRController* appDeckController();
