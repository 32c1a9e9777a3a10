// What the device-control module keeps about its deck: the record in the
// host's private block, the module's pointer to it, and the HackFlag bits by
// which the playback and record modules tell it what they are doing.
#pragma once

#include <TarnSonyRS.h>
#include <premiere/device.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// HackFlag bits, as the other modules pass them to _TFDeviceSetHackFlag@8.
constexpr uint32_t kPlaybackInactive = 0x1;  // TFPlayback's playback is not activated in the host
constexpr uint32_t kCaptureRunning = 0x2;    // TFRecord runs a deck-controlled capture
constexpr uint32_t kHostPrerollAsked = 0x4;  // TFRecord asks for the host's preroll

// Device modes the module sets besides the host's.
constexpr int16_t kModeExportToTape = 7;

struct DeviceState {
  int16_t mode = 0;
  uint32_t gotoFlag = 0;
  int32_t gotoTarget = 0;
  int32_t lastTimecode = 0;
  int32_t frameRate = 30;
  int32_t dropFrame = 0;
  uint8_t dialogMayOpen = 1;
  // Written by the Export to Tape dialog, read by the print procedure.
  std::atomic<uint8_t> armed{0};
  std::atomic<uint8_t> dialogClosed{0};
  // Read by the playback and record modules from their threads.
  std::atomic<TarnSonyRSHandle> deck{nullptr};
  uint32_t portFlags = 0x110;
  char portName[10] = "COM1";
  int32_t portIndex = 0;
  int32_t timecodeSourceIndex = 0;
  int32_t timecodeSource = 3;
  std::vector<std::u16string> portList;
  std::atomic<uint32_t> startPlayFieldCount{0};
  int32_t in = 0, out = 0;
  int32_t duration = 0;
  int32_t cueTarget = 0;
  int32_t editMode = 1;
  std::atomic<int32_t> printPreroll{3};
  int32_t prerollFrames = 90;
  int32_t printOffset = 0;
  uint32_t manualEditTiming = 0;
  EditPresetFlags editPreset{};
  std::atomic<uint8_t> connected{0};
  std::atomic<uint32_t> hackFlag{0};
  // Set when the playback module (re)activates the card: the card's video
  // mode, and with it the deck's frame rate and the card's field clock the
  // timecode poll keeps to, may differ from what the last connect read.
  std::atomic<uint8_t> cardChanged{0};
};

// The state the last xDevice call selected (null before init and after
// cleanup); the extra exports read it from other modules' threads.
DeviceState* currentState();
void setCurrentState(DeviceState* state);

// The deck handle, when the deck answered at the last connect.
TarnSonyRSHandle connectedDeck(const DeviceState& state);

// ---- the port list and the Options dialog ----
// Builds the private block and the port list, reads the stored choices and
// maps the chosen port; false when the host gives no block.
bool openDeviceState(PrDeviceRecord* record);
// The state kept in a record's private block (null when there is none).
DeviceState* stateOf(PrDeviceRecord* record);
// Frees the state and the block.
void closeDeviceState(PrDeviceRecord* record);
// Port flags and name for a port's name: `cardAtInit` is the card chosen for
// a COM port's timing (1 in the Options dialog).
void mapPortName(const std::u16string& name, int cardAtInit, uint32_t* flags, char portName[10]);
// Timecode source for a source index: 1 LTC, 2 VITC, 3 auto.
int32_t timecodeSourceFor(int32_t index);
// Dialog 2002; 1 after OK, 0 after Cancel.
int runOptionsDialog(PrDeviceRecord* record, DeviceState& state);

// ---- the shuttle ----
// The device mode for a shuttle speed, and the deck's speed code (|v| = 50
// is play speed, 64).
int16_t shuttleMode(int speed);
int shuttleCode(int speed);

// ---- Export to Tape ----
// Timecode text as typed (up to 12 characters) normalised to hh;mm;ss;ff for
// a deck frame rate; false when a digit was out of range (it is corrected).
bool normaliseTimecode(const char* text, int frameRate, char out[12]);
// The deck status texts of the dialog from the deck's 17 status flags.
void deckStatusTexts(const BYTE flags[17], char first[64], char second[64]);
// Opens dialog 107 (modeless) over `owner`; null when it could not be made.
HWND openExportToTapeDialog(HWND owner);
// The open dialog 107, or null.
HWND exportToTapeDialog();
// The print procedure the host calls with phases 1, 2 and 3.
int32_t printToTape(PrDeviceHandle device, int32_t phase);

// ---- messages through the host's error suite ----
// Levels 1-3; the answer to give the host (10, 11, 6), 0 when no message
// could be posted.
int16_t postMessage(PrDeviceRecord* record, uint32_t level, bool timecodeError = false);
