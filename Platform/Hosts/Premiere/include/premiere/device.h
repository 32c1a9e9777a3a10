// Device-control plug-ins: the host drives a tape deck through the plug-in's
// one entry, xDevice, with a selector and the host's device record.
//
//   int16_t xDevice(int16_t selector, PrDeviceHandle device);
//
// A device-control plug-in carries the descriptor resource "PIPL" 16000
// (premiere/descriptor.h): kind 'DevC' and its name.
//
// Print to tape, as this host runs it:
//   1. the host sends execute command cmd_PrintToTape (10) with the programme
//      length; the plug-in answers 0 and sets `printProc`, or answers
//      device_ExportFailed with `printProc` null;
//   2. the host calls printProc(device, print_Start); the plug-in answers once
//      the deck is running towards the edit, and any start field count it
//      found is then there for the playback module;
//   3. the host has the playback module play the programme (its play reads
//      that start field);
//   4. the host calls printProc(device, print_Progress) once a frame until it
//      answers print_Finished (or a failure);
//   5. the host calls printProc(device, print_End) and stops the playback.
// Answers of printProc: 0 go on, print_ErrTimecode, print_ErrFailed,
// print_Finished.
#pragma once

#include "premiere/host.h"

enum PrDeviceSelector : int16_t {
  device_Init = 0,
  device_Setup = 1,    // the Options dialog
  device_Execute = 2,  // run `command`
  device_Cleanup = 3,
  device_Restart = 4,
  device_Quiet = 5,
  device_Idle = 6,
};

enum PrDeviceCommand : int16_t {
  cmd_GetFeatures = 0,
  cmd_Status = 1,
  cmd_NewMode = 2,
  cmd_GoTo = 3,
  cmd_Locate = 4,   // locate `timecode` with `preroll` frames
  cmd_Shuttle = 5,  // speed in `mode`
  cmd_Jog = 6,
  cmd_Reserved7 = 7,
  cmd_Reserved8 = 8,
  cmd_Reserved9 = 9,
  cmd_PrintToTape = 10,
  cmd_Reserved11 = 11,
  cmd_GetDeviceName = 12,
};

// Device modes.
enum PrDeviceMode : int16_t {
  mode_Stop = 0,
  mode_Play = 1,
  mode_PlayFwd1_5 = 2,
  mode_PlayFwd1_10 = 3,
  mode_Pause = 4,
  mode_FastFwd = 5,
  mode_Rewind = 6,
  mode_Record = 7,
  mode_GoTo = 8,
  mode_StepFwd = 9,
  mode_StepBack = 10,
  mode_PlayRev = 11,
  mode_PlayRev1_5 = 12,
  mode_PlayRev1_10 = 13,
  mode_FastFwdShuttle = 17,
  mode_FastRevShuttle = 18,
};

// Results of xDevice.
constexpr int16_t device_ErrNone = 0;
constexpr int16_t device_NotConnected = 1;
constexpr int16_t device_ExportFailed = 5;
constexpr int16_t device_ErrorPosted = 6;
constexpr int16_t device_InfoPosted = 10;
constexpr int16_t device_WarningPosted = 11;
constexpr int16_t device_NoPrivateData = -1;
constexpr int16_t device_Unsupported = -100;

// Phases and answers of the print procedure.
constexpr int32_t print_Start = 1;
constexpr int32_t print_Progress = 2;
constexpr int32_t print_End = 3;
constexpr int32_t print_ErrTimecode = 3;
constexpr int32_t print_ErrFailed = 5;
constexpr int32_t print_Finished = 7;

struct PrDeviceRecord;
typedef PrDeviceRecord** PrDeviceHandle;

// Callbacks of the device record. The abort check answers non-zero when the
// user cancelled; the failure notice tells the host that a locate or print
// failed; the timecode report passes each new deck timecode while the plug-in
// waits for the deck.
typedef int32_t (*PrDeviceAbortProc)();
typedef void (*PrDeviceFailureProc)();
typedef void (*PrDeviceTimecodeProc)(int32_t frame, intptr_t context);
typedef int32_t (*PrDevicePrintProc)(PrDeviceHandle device, int32_t phase);

struct PrDeviceRecord {
  PrMemoryHandle privateData;  // the plug-in's block, kept and handed back by the host
  int16_t command;             // PrDeviceCommand (device_Execute)
  int16_t mode;                // requested / reported mode, shuttle speed
  int32_t timecode;            // frame number
  int16_t dropFrame;           // written by cmd_Status
  int16_t frameRate;           // written by cmd_Status
  int32_t features;            // written by cmd_GetFeatures
  int16_t preroll;             // frames (cmd_Locate)
  PrDeviceAbortProc abortCheck;
  PrDeviceFailureProc failureNotice;
  int32_t programLength;        // frames (cmd_PrintToTape)
  PrDevicePrintProc printProc;  // set by cmd_PrintToTape
  HWND parentWindow;
  PrHostFunctions* hostFuncs;
  char* nameBuffer;        // cmd_GetDeviceName
  int32_t nameBufferSize;  // bytes of nameBuffer
  PrDeviceTimecodeProc timecodeReport;
  intptr_t timecodeContext;
};

typedef int16_t (*PrDeviceEntryFunc)(int16_t selector, PrDeviceHandle device);
#define kPrDeviceEntryName "xDevice"
