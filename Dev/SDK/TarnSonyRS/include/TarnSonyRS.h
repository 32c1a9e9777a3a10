// The deck-control library's C interface: 66 functions over an opaque handle.
// Every function that takes a handle returns 0 at once for a null handle.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// An untyped pointer, so the compiler accepts any object pointer in its place. Pass only what
// create_TarnSonyRS returned, and nothing after destroy_TarnSonyRS has taken it.
typedef void* TarnSonyRSHandle;

// create_TarnSonyRS / change_TarnSonyRS_SerialPortAdapter port selector.
#define TARNSONYRS_CARD_PORT 0x20u  // the card's RS-422 port, else a COM port by name
// With the selector bit set, flags 0x220 mean the card port of card 2: (0x220 & 0xF00) >> 8 = 2.
// Both 0x020 and 0x120 mean card 1.
#define TARNSONYRS_CARD_SHIFT 8u    // bits 8-11: card number, 0 means card 1
#define TARNSONYRS_CARD_MASK 0xF00u
#define TARNSONYRS_PORT_MASK 0x0Fu  // bits 0-3: port number

// The flags of an edit preset: assemble, video, timecode, audio 1-8.
typedef struct EditPresetFlags {
  // One byte per flag in the order above: 0 assemble, 1 video, 2 timecode, then audio channel k at
  // index 2 + k, so audio 8 is the last, index 10. Callers fill this by position, so the order is
  // part of the interface.
  BYTE flag[11];
} EditPresetFlags;

// One timecode reading (7 words).
typedef struct TarnDeckTimecode {
  DWORD frame;
  DWORD timecode;
  // HH;MM;SS;FF with its zero takes 12 of the 16 bytes. The size fixes the layout callers compile
  // against: text starts at offset 8 and fieldCount at 24, 28 bytes in all.
  char text[16];
  DWORD fieldCount;
} TarnDeckTimecode;

// Status word and fifth status byte.
typedef struct TarnVTRStatusRaw {
  // Status byte k sits in bits 8k to 8k+7, as in NinePinStatus, so the NinePinStatusBit masks
  // apply: play is 0x100, bit 0 of byte 1.
  DWORD status;
  BYTE fifth;
} TarnVTRStatusRaw;

__declspec(dllexport) TarnSonyRSHandle create_TarnSonyRS(DWORD flags, const char* portName);
__declspec(dllexport) void destroy_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL
    change_TarnSonyRS_SerialPortAdapter(TarnSonyRSHandle handle, DWORD flags, const char* portName);
__declspec(dllexport) BOOL SetExportMode_TarnSonyRS(TarnSonyRSHandle handle, int on);
__declspec(dllexport) BOOL DoFC_TCMap_TarnSonyRS(TarnSonyRSHandle handle, int on);
__declspec(dllexport) BOOL DoStatusUpdate_TarnSonyRS(TarnSonyRSHandle handle, int on);
// Sources are numbered as in NinePinTimeSource: 1 LTC, 2 VITC, 3 auto.
__declspec(dllexport) BOOL cmd_SetTimecodeSource_TarnSonyRS(TarnSonyRSHandle handle, int source);
// Drop frame pairs only with rates 30 and 60; FrameToSonyTimecode refuses it at any other rate.
__declspec(dllexport) BOOL
    cmd_GetFrameRateDFMode_TarnSonyRS(TarnSonyRSHandle handle, int* rate, int* dropFrame);
__declspec(dllexport) BOOL startPollTimecode_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL stopPollTimecode_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL beingDestroyed_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL waitSomeFrames_TarnSonyRS(TarnSonyRSHandle handle, int frames);

__declspec(dllexport) BOOL cmd_Play_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Stop_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Record_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_StandBy_TarnSonyRS(TarnSonyRSHandle handle, int on);
__declspec(dllexport) BOOL cmd_Forward_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Rewind_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Preroll_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Pause_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Forward1_5_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Rewind1_5_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Forward1_10_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Rewind1_10_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Forward_Shuttle_TarnSonyRS(TarnSonyRSHandle handle, int speed);
__declspec(dllexport) BOOL cmd_Rewind_Shuttle_TarnSonyRS(TarnSonyRSHandle handle, int speed);
// Takes the BCD word, not a frame number: 01;00;00;00 is 0x01000000 here, while
// cmd_CueUp_TarnSonyRS would need frame 108000 for it at 30 non-drop.
__declspec(dllexport) BOOL cmd_CueUpToSonyTimecode_TarnSonyRS(TarnSonyRSHandle handle, DWORD timecode);
__declspec(dllexport) BOOL cmd_CueUp_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame);
__declspec(dllexport) BOOL cmd_AutoEdit_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_EditOff_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_EditOn_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_Eject_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_SetAutoModeOff_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_SetAutoModeOn_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_AutoMode_TarnSonyRS(TarnSonyRSHandle handle, int on);

__declspec(dllexport) BOOL cmd_ForwardStep_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_RewindStep_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_ResetInIndicator_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL cmd_ResetOutIndicator_TarnSonyRS(TarnSonyRSHandle handle);
// NinePinLink::PresetPoint makes up to 4 tries and waits 5 frames after an acknowledged one before
// reading the point back, so a preset by that route can hold its caller for many frames.
__declspec(dllexport) BOOL cmd_Preset_InPoint_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame);
__declspec(dllexport) BOOL cmd_Preset_OutPoint_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame);
__declspec(dllexport) BOOL cmd_Preset_Edit_TarnSonyRS(TarnSonyRSHandle handle, const EditPresetFlags* flags);
__declspec(dllexport) BOOL cmd_Clear_Preset_Edit_TarnSonyRS(TarnSonyRSHandle handle);
// A duration in frames, unlike the IN and OUT presets above, which take a position on the tape.
__declspec(dllexport) BOOL cmd_Preset_Preroll_TarnSonyRS(TarnSonyRSHandle handle, DWORD frames);
__declspec(dllexport) BOOL cmd_Preset_Postroll_TarnSonyRS(TarnSonyRSHandle handle, DWORD frames);

// The high nibble of startCount is the first status byte and the low nibble how many: 0x23 asks
// for three bytes from index 2. No buffer size is passed, so bytes needs room for the number
// requested.
__declspec(dllexport) BOOL
    cmd_GetDeckStatus_TarnSonyRS(TarnSonyRSHandle handle, BYTE* bytes, BYTE startCount, DWORD* count);
__declspec(dllexport) BOOL cmd_GetDeckType_TarnSonyRS(TarnSonyRSHandle handle, WORD* type);
// flags17 must hold kVTRStatus17Size (17) bytes, one per flag.
__declspec(dllexport) BOOL cmd_GetVTRStatus_TarnSonyRS(TarnSonyRSHandle handle, BYTE* flags17);
__declspec(dllexport) BOOL cmd_GetVTRStatus_Raw_TarnSonyRS(TarnSonyRSHandle handle, TarnVTRStatusRaw* raw);
__declspec(dllexport) BOOL cmd_GetTimecode_TarnSonyRS(TarnSonyRSHandle handle, TarnDeckTimecode* timecode);
__declspec(dllexport) BOOL
    cmd_GetTimecodeByFieldCount_TarnSonyRS(TarnSonyRSHandle handle, DWORD fieldCount, DWORD* frame);
// The parameter named event is a Windows HANDLE, so this header needs windows.h even for plain C
// callers.
__declspec(dllexport) BOOL SetTimecodeEvent_TarnSonyRS(TarnSonyRSHandle handle, HANDLE event, DWORD frame);
// Command and reply share the buffer, and its size is not passed. A whole 9-pin message can reach
// 18 bytes: CMD1, CMD2, 15 data bytes and the checksum, so a buffer sized for the command alone
// can be too short.
__declspec(dllexport) BOOL
    cmd_ComControlRaw_TarnSonyRS(TarnSonyRSHandle handle, BYTE* buffer, DWORD* replyLength, DWORD wait);

// The conversions take no rate or drop-frame argument, so the same input can give different
// results on different handles: 10 seconds are 300 frames at 30 non-drop but 250 at 25.
__declspec(dllexport) BOOL
    cmd_ConvertSecondToFrame_TarnSonyRS(TarnSonyRSHandle handle, DWORD seconds, DWORD* frames);
__declspec(dllexport) BOOL
    cmd_ConvertFrameToSecond_TarnSonyRS(TarnSonyRSHandle handle, DWORD frames, DWORD* seconds);
// FromBcd does not mask, so flag bits left in a deck's word count as digits: with the drop-frame
// bit set, frames byte 0x52 decodes to 52 instead of 12. kSonyTimecodeMask removes them.
__declspec(dllexport) BOOL
    cmd_ConvertSonyToFrameInVTR_TarnSonyRS(TarnSonyRSHandle handle, DWORD timecode, DWORD* frame);
__declspec(dllexport) BOOL
    cmd_ConvertRP188ToFrameInVTR_TarnSonyRS(TarnSonyRSHandle handle, DWORD low, DWORD high, DWORD* frame);
__declspec(dllexport) BOOL
    cmd_ConvertStringTimecodeToFrame_TarnSonyRS(TarnSonyRSHandle handle, const char* text, DWORD* frame);
__declspec(dllexport) BOOL
    cmd_ConvertFrameToSonyTimecode_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame, DWORD* timecode);
// text needs at least kSonyTimecodeTextBuffer (12) bytes: 11 characters and the terminating zero.
__declspec(dllexport) BOOL
    cmd_ConvertFrameToStringTimecode_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame, char* text);

__declspec(dllexport) BOOL
    cmd_StartPrerollAndPlay_TarnSonyRS(TarnSonyRSHandle handle, DWORD target, HANDLE event);
__declspec(dllexport) BOOL cmd_StopPrerollAndPlay_TarnSonyRS(TarnSonyRSHandle handle);
// The spelling is part of the exported name; changing it breaks programs that already link to it
// or look it up.
__declspec(dllexport) BOOL cmd_IsPrerollAndPlaySucess_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL
    startPrerollAndAutoEdit_TarnSonyRS(TarnSonyRSHandle handle, DWORD inFrame, DWORD outFrame, DWORD preroll);
__declspec(dllexport) BOOL stopPrerollAndAutoEdit_TarnSonyRS(TarnSonyRSHandle handle);
__declspec(dllexport) BOOL
    checkPrerollAndAutoEdit_TarnSonyRS(TarnSonyRSHandle handle, int* state, DWORD* startFieldCount);

#ifdef __cplusplus
}

// Flag parsing and the edit preset bytes, shared with the tests.
struct DeckPortSelection {
  // Declared after the extern "C" block closes and only for C++, so C callers see neither this
  // type nor the two helpers below.
  bool cardPort;
  int cardNumber;  // 1-based
  int portNumber;
};
DeckPortSelection ParseDeckPortFlags(DWORD flags);
// Eleven flags do not fit in one byte, hence two outputs; they correspond to the d1 and d2 that
// NinePinLink::PresetEdit sends.
void EditPresetBytes(const EditPresetFlags& flags, BYTE* d1, BYTE* d2);
#endif
