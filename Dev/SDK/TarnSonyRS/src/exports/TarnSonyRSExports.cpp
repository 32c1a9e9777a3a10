// The library's flat C interface over the deck-control handle.
#include <cstring>
#include <new>

#include "NinePin.h"
#include "RS422Adaptor.h"
#include "SonyTimecode.h"
#include "TarnSonyRS.h"
#include "handle/SonyCommand.h"
#if TARNSONYRS_HAVE_COM
#include "RS232Adaptor.h"
#endif

// Card number 0 in the flags means card 1; other numbers pass unchanged. The number matters for a
// COM port too, because MakePort creates the card timing from it in both cases.
DeckPortSelection ParseDeckPortFlags(DWORD flags) {
  DeckPortSelection selection;
  selection.cardPort = (flags & TARNSONYRS_CARD_PORT) != 0;
  const int card = int((flags & TARNSONYRS_CARD_MASK) >> TARNSONYRS_CARD_SHIFT);
  selection.cardNumber = card == 0 ? 1 : card;
  selection.portNumber = int(flags & TARNSONYRS_PORT_MASK);
  return selection;
}

// Works out the two data bytes of the edit preset: d1 holds the mode with flags 1 and 2, d2 one
// bit for each of flags 3 to 10. Flags 1 and 3 give d1 = 0x10 | 0x40 = 0x50 and d2 = 0x01; flag 0
// gives 0x20 and 0 whatever else is set.
void EditPresetBytes(const EditPresetFlags& flags, BYTE* d1, BYTE* d2) {
  *d1 = 0;
  *d2 = 0;
  if (flags.flag[0]) {
    *d1 = 0x20;  // assemble: the other flags do not count
    return;
  }
  if (flags.flag[1]) *d1 |= 0x10;
  if (flags.flag[2]) *d1 |= 0x04;
  for (int channel = 0; channel < 8; ++channel) {
    if (flags.flag[3 + channel]) *d2 |= BYTE(1u << channel);
  }
  // With no flag set both bytes stay 0, which is what cmd_Clear_Preset_Edit_TarnSonyRS sends.
  if (*d1 || *d2) *d1 |= 0x40;  // insert
}

namespace {

CSonyCommand* Cmd(TarnSonyRSHandle handle) { return static_cast<CSonyCommand*>(handle); }

// The adaptor and card timing a port selector asks for, the adaptor opened.
void MakePort(DWORD flags, const char* portName, CComAdaptor** adaptor, CardSync** cardSync) {
  const DeckPortSelection selection = ParseDeckPortFlags(flags);
  *adaptor = nullptr;
  if (selection.cardPort) {
    *adaptor = new (std::nothrow) CRS422Adaptor();
  } else {
#if TARNSONYRS_HAVE_COM
    *adaptor = new (std::nothrow) CRS232Adaptor();
#endif
  }
  *cardSync = new (std::nothrow) CardSync(selection.cardNumber);
  // The result of Open is not passed on, so a handle is still created when its port cannot be
  // opened.
  if (*adaptor) (*adaptor)->Open(selection.cardNumber, portName, selection.portNumber);
}

// While the rate was never determined it is read first; true when there is one.
bool RateKnown(CSonyCommand* cmd) {
  // Only kRateUnknown leads to a query; a rate of 0 is a separate case that cmd_CueUp_TarnSonyRS
  // tests for itself.
  if (cmd->Rate() == CSonyCommand::kRateUnknown) cmd->GetFrameRateDFMode(nullptr, nullptr);
  return cmd->Rate() != CSonyCommand::kRateUnknown;
}

}  // namespace

// Declares cmd in the body of the function that uses it, so it has to stand there as a statement
// of its own before the first use of cmd; the using line supplies the closing semicolon.
#define HANDLE_OR_FALSE            \
  CSonyCommand* cmd = Cmd(handle); \
  if (!cmd) return FALSE

extern "C" {

TarnSonyRSHandle create_TarnSonyRS(DWORD flags, const char* portName) {
  CComAdaptor* adaptor;
  CardSync* cardSync;
  MakePort(flags, portName, &adaptor, &cardSync);
  CSonyCommand* cmd = new (std::nothrow) CSonyCommand(adaptor);
  if (!cmd) {
    delete cardSync;
    delete adaptor;
    return nullptr;
  }
  cmd->Install(adaptor, cardSync);
  cmd->GetFrameRateDFMode(nullptr, nullptr);
  return cmd;
}

// The poll thread is joined first; then the flag goes up, so that callers of
// beingDestroyed_TarnSonyRS can see it while the handle still exists. A null handle is ignored.
void destroy_TarnSonyRS(TarnSonyRSHandle handle) {
  CSonyCommand* cmd = Cmd(handle);
  if (!cmd) return;
  cmd->StopTimecodeThread();
  cmd->SetBeingDestroyed();
  // Other components that poll the flag get time to stop using the handle.
  if (cmd->Sync() && cmd->Sync()->ExportMode()) Sleep(500);
  delete cmd;
}

BOOL change_TarnSonyRS_SerialPortAdapter(TarnSonyRSHandle handle, DWORD flags, const char* portName) {
  HANDLE_OR_FALSE;
  // Every thread that talks to the deck or waits on the card stops before
  // the port and the card timing it uses are replaced, as at destruction.
  cmd->StopPrerollAndAutoEdit();
  cmd->StopPrerollAndPlay();
  cmd->StopTimecodeThread();
  // The stops above still need the old pair: stopping a running auto edit sends commands to the
  // deck, and stopping the poll thread cancels its wait on the old card timing. The COM adaptor
  // opens its port unshared, so the old one has to let go before MakePort can open the same port
  // again.
  cmd->Install(nullptr, nullptr);
  CComAdaptor* adaptor;
  CardSync* cardSync;
  MakePort(flags, portName, &adaptor, &cardSync);
  cmd->Install(adaptor, cardSync);
  // The new deck may run at another rate, so the rate is read again. The poll thread is not
  // restarted here; the caller has to start it.
  cmd->GetFrameRateDFMode(nullptr, nullptr);
  return TRUE;
}

BOOL SetExportMode_TarnSonyRS(TarnSonyRSHandle handle, int on) {
  HANDLE_OR_FALSE;
  cmd->SetExportMode(on != 0);
  return TRUE;
}
// With the map off the poll thread still reads the deck's time but files no field counts.
BOOL DoFC_TCMap_TarnSonyRS(TarnSonyRSHandle handle, int on) {
  HANDLE_OR_FALSE;
  cmd->SetMapOn(on != 0);
  return TRUE;
}
// Takes effect in the poll thread, which asks for the status on every fifth pass while this is on;
// without that thread the switch polls nothing.
BOOL DoStatusUpdate_TarnSonyRS(TarnSonyRSHandle handle, int on) {
  HANDLE_OR_FALSE;
  cmd->SetStatusPollOn(on != 0);
  return TRUE;
}
BOOL cmd_SetTimecodeSource_TarnSonyRS(TarnSonyRSHandle handle, int source) {
  HANDLE_OR_FALSE;
  cmd->SetTimecodeSource(source);
  return TRUE;
}
BOOL cmd_GetFrameRateDFMode_TarnSonyRS(TarnSonyRSHandle handle, int* rate, int* dropFrame) {
  HANDLE_OR_FALSE;
  return cmd->GetFrameRateDFMode(rate, dropFrame);
}
BOOL startPollTimecode_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  cmd->StartTimecodeThread();
  return TRUE;
}
// Returns only when the poll thread has ended; its wait for a card field is cancelled, so that a
// card giving no syncs does not hold this up.
BOOL stopPollTimecode_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  cmd->StopTimecodeThread();
  return TRUE;
}
BOOL beingDestroyed_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->BeingDestroyed();
}
BOOL waitSomeFrames_TarnSonyRS(TarnSonyRSHandle handle, int frames) {
  HANDLE_OR_FALSE;
  cmd->WaitSomeFrames(frames);
  return TRUE;
}

// Transport.
BOOL cmd_Play_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::Play);
}
BOOL cmd_Stop_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::Stop);
}
BOOL cmd_Record_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::Record);
}
BOOL cmd_StandBy_TarnSonyRS(TarnSonyRSHandle handle, int on) {
  HANDLE_OR_FALSE;
  return cmd->Send(on ? NinePinCommand::StandbyOn : NinePinCommand::StandbyOff);
}
BOOL cmd_Forward_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::FastForward);
}
BOOL cmd_Rewind_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::Rewind);
}
BOOL cmd_Preroll_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::Preroll);
}
// The deck is stilled by a jog, with the same message the auto edit uses to still it when an edit
// ends.
BOOL cmd_Pause_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::JogForward, kJogStill);
}
BOOL cmd_Forward1_5_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::ShuttleForward, kShuttleFifth);
}
BOOL cmd_Rewind1_5_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::ShuttleReverse, kShuttleFifth);
}
BOOL cmd_Forward1_10_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::JogForward, kJogTenth);
}
BOOL cmd_Rewind1_10_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::JogReverse, kJogTenth);
}
// Only the low byte is sent: 0x140 goes out as 0x40. The direction is in the command, so a
// negative speed does not reverse the shuttle.
BOOL cmd_Forward_Shuttle_TarnSonyRS(TarnSonyRSHandle handle, int speed) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::ShuttleForward, BYTE(speed & 0xFF));
}
BOOL cmd_Rewind_Shuttle_TarnSonyRS(TarnSonyRSHandle handle, int speed) {
  HANDLE_OR_FALSE;
  return cmd->SendByte(NinePinCommand::ShuttleReverse, BYTE(speed & 0xFF));
}
BOOL cmd_CueUpToSonyTimecode_TarnSonyRS(TarnSonyRSHandle handle, DWORD timecode) {
  HANDLE_OR_FALSE;
  return cmd->CueUp(timecode);
}
// Takes a frame number and turns it into a timecode word; cmd_CueUpToSonyTimecode_TarnSonyRS takes
// the word ready made.
BOOL cmd_CueUp_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame) {
  HANDLE_OR_FALSE;
  if (!RateKnown(cmd)) return FALSE;  // no word from a rate never read
  DWORD word = frame;                 // a mode without a rate sends the number as it is
  if (cmd->Rate() != 0 && !FrameToSonyTimecode(cmd->Rate(), frame, cmd->DropFrame(), &word)) return FALSE;
  return cmd->CueUp(word);
}
BOOL cmd_AutoEdit_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::AutoEdit);
}
BOOL cmd_EditOff_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::EditOff);
}
BOOL cmd_EditOn_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::EditOn);
}
BOOL cmd_Eject_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::Eject);
}
BOOL cmd_SetAutoModeOff_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::AutoModeOff);
}
BOOL cmd_SetAutoModeOn_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->Send(NinePinCommand::AutoModeOn);
}
BOOL cmd_AutoMode_TarnSonyRS(TarnSonyRSHandle handle, int on) {
  HANDLE_OR_FALSE;
  return cmd->Send(on ? NinePinCommand::AutoModeOn : NinePinCommand::AutoModeOff);
}

// Steps, resets and presets.
BOOL cmd_ForwardStep_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->StepForward();
}
BOOL cmd_RewindStep_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->StepRewind();
}
BOOL cmd_ResetInIndicator_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->ResetInIndicator();
}
BOOL cmd_ResetOutIndicator_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->ResetOutIndicator();
}
BOOL cmd_Preset_InPoint_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame) {
  HANDLE_OR_FALSE;
  return cmd->PresetInPoint(frame);
}
BOOL cmd_Preset_OutPoint_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame) {
  HANDLE_OR_FALSE;
  return cmd->PresetOutPoint(frame);
}
BOOL cmd_Preset_Edit_TarnSonyRS(TarnSonyRSHandle handle, const EditPresetFlags* flags) {
  HANDLE_OR_FALSE;
  if (!flags) return FALSE;
  BYTE d1, d2;
  EditPresetBytes(*flags, &d1, &d2);
  return cmd->PresetEdit(d1, d2);
}
BOOL cmd_Clear_Preset_Edit_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->PresetEdit(0, 0);
}
BOOL cmd_Preset_Preroll_TarnSonyRS(TarnSonyRSHandle handle, DWORD frames) {
  HANDLE_OR_FALSE;
  return cmd->PresetPreroll(frames);
}
BOOL cmd_Preset_Postroll_TarnSonyRS(TarnSonyRSHandle handle, DWORD frames) {
  HANDLE_OR_FALSE;
  return cmd->PresetPostroll(frames);
}

// Status and timecode.
BOOL cmd_GetDeckStatus_TarnSonyRS(TarnSonyRSHandle handle, BYTE* bytes, BYTE startCount, DWORD* count) {
  HANDLE_OR_FALSE;
  if (!bytes || !count) return FALSE;
  // The caller's buffer needs room for 16 bytes, the capacity passed below. Clearing the first
  // byte and the count keeps old contents from passing for an answer after a failure.
  bytes[0] = 0;
  *count = 0;
  // At most 15 bytes are asked for in the start-and-count byte.
  return cmd->GetDeckStatus(bytes, 16, startCount, count);
}
BOOL cmd_GetDeckType_TarnSonyRS(TarnSonyRSHandle handle, WORD* type) {
  HANDLE_OR_FALSE;
  if (!type) return FALSE;
  return cmd->GetDeckType(type);
}
BOOL cmd_GetVTRStatus_TarnSonyRS(TarnSonyRSHandle handle, BYTE* flags17) {
  HANDLE_OR_FALSE;
  if (!flags17) return FALSE;
  // Cleared before the query, so flags17 holds zeros when that fails; it needs room for
  // kVTRStatus17Size bytes.
  std::memset(flags17, 0, kVTRStatus17Size);
  NinePinStatus status;
  if (!cmd->GetVTRStatus(&status)) return FALSE;
  NinePinStatusToVTRStatus17(status, flags17);
  return TRUE;
}
BOOL cmd_GetVTRStatus_Raw_TarnSonyRS(TarnSonyRSHandle handle, TarnVTRStatusRaw* raw) {
  HANDLE_OR_FALSE;
  if (!raw) return FALSE;
  NinePinStatus status;
  if (!cmd->GetVTRStatus(&status)) return FALSE;
  raw->status = status.word;
  raw->fifth = BYTE(status.fifth);
  return TRUE;
}
BOOL cmd_GetTimecode_TarnSonyRS(TarnSonyRSHandle handle, TarnDeckTimecode* timecode) {
  HANDLE_OR_FALSE;
  if (!timecode) return FALSE;
  std::memset(timecode->text, 0, sizeof timecode->text);
  return cmd->GetTimecode(&timecode->frame, &timecode->timecode, timecode->text, &timecode->fieldCount);
}
// Relies on the readings the poll thread files by field count. That thread drops the lowest counts
// once there are more than kMapLimit, so ask while the count is recent.
BOOL cmd_GetTimecodeByFieldCount_TarnSonyRS(TarnSonyRSHandle handle, DWORD fieldCount, DWORD* frame) {
  HANDLE_OR_FALSE;
  if (!frame) return FALSE;
  return cmd->GetTimecodeByFieldCount(fieldCount, frame);
}
// The poll thread signals the event when a reading it keeps has exactly this frame, then forgets
// the target, so one call gives at most one signal.
BOOL SetTimecodeEvent_TarnSonyRS(TarnSonyRSHandle handle, HANDLE event, DWORD frame) {
  HANDLE_OR_FALSE;
  return cmd->SetTimecodeEvent(event, frame);
}
BOOL cmd_ComControlRaw_TarnSonyRS(TarnSonyRSHandle handle, BYTE* buffer, DWORD* replyLength, DWORD wait) {
  HANDLE_OR_FALSE;
  if (!buffer || !replyLength) return FALSE;
  return cmd->ComControlRaw(buffer, kNinePinMaxMessage + 1, replyLength, wait);
}

// Conversions with the handle's rate and drop frame.
BOOL cmd_ConvertSecondToFrame_TarnSonyRS(TarnSonyRSHandle handle, DWORD seconds, DWORD* frames) {
  HANDLE_OR_FALSE;
  if (!frames) return FALSE;
  *frames = SecondToFrame(cmd->Rate(), cmd->DropFrame(), seconds);
  return TRUE;
}
BOOL cmd_ConvertFrameToSecond_TarnSonyRS(TarnSonyRSHandle handle, DWORD frames, DWORD* seconds) {
  HANDLE_OR_FALSE;
  if (!seconds) return FALSE;
  *seconds = FrameToSecond(cmd->Rate(), cmd->DropFrame(), frames);
  return TRUE;
}
BOOL cmd_ConvertSonyToFrameInVTR_TarnSonyRS(TarnSonyRSHandle handle, DWORD timecode, DWORD* frame) {
  HANDLE_OR_FALSE;
  if (!frame) return FALSE;
  *frame = 0;
  // The rate is read first if need be; when it stays unknown the frame stays 0 and the call still
  // returns TRUE.
  if (RateKnown(cmd))
    *frame = SonyTimecodeToFrame(timecode & kSonyTimecodeMask, cmd->Rate(), cmd->DropFrame());
  return TRUE;
}
BOOL cmd_ConvertRP188ToFrameInVTR_TarnSonyRS(TarnSonyRSHandle handle, DWORD low, DWORD high, DWORD* frame) {
  HANDLE_OR_FALSE;
  if (!frame) return FALSE;
  *frame = 0;
  if (RateKnown(cmd)) *frame = RP188ToFrame(low, high, cmd->Rate(), cmd->DropFrame());
  return TRUE;
}
BOOL cmd_ConvertStringTimecodeToFrame_TarnSonyRS(TarnSonyRSHandle handle, const char* text, DWORD* frame) {
  HANDLE_OR_FALSE;
  if (!text || !frame) return FALSE;
  DWORD word = 0;
  if (!StringToSonyTimecode(text, &word)) return FALSE;
  *frame = SonyTimecodeToFrame(word, cmd->Rate(), cmd->DropFrame());
  return TRUE;
}
BOOL cmd_ConvertFrameToSonyTimecode_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame, DWORD* timecode) {
  HANDLE_OR_FALSE;
  if (!timecode) return FALSE;
  if (cmd->Rate() != 0) FrameToSonyTimecode(cmd->Rate(), frame, cmd->DropFrame(), timecode);
  return TRUE;
}
BOOL cmd_ConvertFrameToStringTimecode_TarnSonyRS(TarnSonyRSHandle handle, DWORD frame, char* text) {
  HANDLE_OR_FALSE;
  if (!text) return FALSE;
  DWORD word = 0;
  // A rate of 0 or a failed conversion writes the text of word 0, so text is filled whenever the
  // call returns TRUE.
  if (cmd->Rate() != 0 && !FrameToSonyTimecode(cmd->Rate(), frame, cmd->DropFrame(), &word)) word = 0;
  SonyTimecodeToString(word, text);
  return TRUE;
}

// Preroll-and-play and auto edit.
BOOL cmd_StartPrerollAndPlay_TarnSonyRS(TarnSonyRSHandle handle, DWORD target, HANDLE event) {
  // The target is a timecode word, not a frame number. The event is signalled when the run ends,
  // whether it succeeded, failed or was stopped, so the outcome has to be asked for with
  // cmd_IsPrerollAndPlaySucess_TarnSonyRS.
  HANDLE_OR_FALSE;
  return cmd->StartPrerollAndPlay(target, event);
}
BOOL cmd_StopPrerollAndPlay_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  cmd->StopPrerollAndPlay();
  return TRUE;
}
BOOL cmd_IsPrerollAndPlaySucess_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->PrerollAndPlaySucceeded();
}
BOOL startPrerollAndAutoEdit_TarnSonyRS(TarnSonyRSHandle handle, DWORD inFrame, DWORD outFrame,
                                        DWORD preroll) {
  // The edit runs on a thread of its own and is followed through
  // checkPrerollAndAutoEdit_TarnSonyRS. inFrame must be below outFrame, and no second edit starts
  // while one is running.
  HANDLE_OR_FALSE;
  cmd->StartPrerollAndAutoEdit(inFrame, outFrame, preroll);
  return TRUE;
}
// Waits for the edit's thread to end. If the edit was still running, the deck is then stilled,
// auto mode turned off and both points cleared.
BOOL stopPrerollAndAutoEdit_TarnSonyRS(TarnSonyRSHandle handle) {
  HANDLE_OR_FALSE;
  return cmd->StopPrerollAndAutoEdit();
}
// Both values are taken under one lock, and either pointer may be null. The field count is 0 until
// the edit has worked out where the deck passes the in point.
BOOL checkPrerollAndAutoEdit_TarnSonyRS(TarnSonyRSHandle handle, int* state, DWORD* startFieldCount) {
  HANDLE_OR_FALSE;
  cmd->CheckPrerollAndAutoEdit(state, startFieldCount);
  return TRUE;
}

}  // extern "C"
