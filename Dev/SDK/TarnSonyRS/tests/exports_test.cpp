// The library's C interface: every function refuses a null handle, the port
// selector, the edit preset bytes and the conversions over a handle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "RS232Adaptor.h"
#include "RS422Adaptor.h"
#include "TarnSonyRS.h"
#include "deck_bench.h"

namespace {

// The locals below double as sentinels. The lambdas capture them by reference and pass them as
// outputs, so a function that stored a result before checking its handle would change a value
// compared after the loop.
TEST(TarnSonyRSExports, EveryFunctionRefusesANullHandle) {
  BYTE bytes[32] = {1};
  DWORD word = 7;
  WORD type = 7;
  int a = 7, b = 7;
  char text[16] = "x";
  EditPresetFlags flags{};
  TarnDeckTimecode timecode{};
  TarnVTRStatusRaw raw{};
  HANDLE event = nullptr;
  void* h = nullptr;
  struct Entry {
    const char* name;
    // Gives calls with different parameter lists one type, so a single loop can run them.
    std::function<BOOL()> call;
  };
  const Entry table[] = {
      {"change_TarnSonyRS_SerialPortAdapter",
       [&] { return change_TarnSonyRS_SerialPortAdapter(h, 0x20, nullptr); }},
      {"SetExportMode_TarnSonyRS", [&] { return SetExportMode_TarnSonyRS(h, 1); }},
      {"DoFC_TCMap_TarnSonyRS", [&] { return DoFC_TCMap_TarnSonyRS(h, 1); }},
      {"DoStatusUpdate_TarnSonyRS", [&] { return DoStatusUpdate_TarnSonyRS(h, 1); }},
      {"cmd_SetTimecodeSource_TarnSonyRS", [&] { return cmd_SetTimecodeSource_TarnSonyRS(h, 1); }},
      {"cmd_GetFrameRateDFMode_TarnSonyRS", [&] { return cmd_GetFrameRateDFMode_TarnSonyRS(h, &a, &b); }},
      {"startPollTimecode_TarnSonyRS", [&] { return startPollTimecode_TarnSonyRS(h); }},
      {"stopPollTimecode_TarnSonyRS", [&] { return stopPollTimecode_TarnSonyRS(h); }},
      {"beingDestroyed_TarnSonyRS", [&] { return beingDestroyed_TarnSonyRS(h); }},
      {"waitSomeFrames_TarnSonyRS", [&] { return waitSomeFrames_TarnSonyRS(h, 1); }},
      {"cmd_Play_TarnSonyRS", [&] { return cmd_Play_TarnSonyRS(h); }},
      {"cmd_Stop_TarnSonyRS", [&] { return cmd_Stop_TarnSonyRS(h); }},
      {"cmd_Record_TarnSonyRS", [&] { return cmd_Record_TarnSonyRS(h); }},
      {"cmd_StandBy_TarnSonyRS", [&] { return cmd_StandBy_TarnSonyRS(h, 1); }},
      {"cmd_Forward_TarnSonyRS", [&] { return cmd_Forward_TarnSonyRS(h); }},
      {"cmd_Rewind_TarnSonyRS", [&] { return cmd_Rewind_TarnSonyRS(h); }},
      {"cmd_Preroll_TarnSonyRS", [&] { return cmd_Preroll_TarnSonyRS(h); }},
      {"cmd_Pause_TarnSonyRS", [&] { return cmd_Pause_TarnSonyRS(h); }},
      {"cmd_Forward1_5_TarnSonyRS", [&] { return cmd_Forward1_5_TarnSonyRS(h); }},
      {"cmd_Rewind1_5_TarnSonyRS", [&] { return cmd_Rewind1_5_TarnSonyRS(h); }},
      {"cmd_Forward1_10_TarnSonyRS", [&] { return cmd_Forward1_10_TarnSonyRS(h); }},
      {"cmd_Rewind1_10_TarnSonyRS", [&] { return cmd_Rewind1_10_TarnSonyRS(h); }},
      {"cmd_Forward_Shuttle_TarnSonyRS", [&] { return cmd_Forward_Shuttle_TarnSonyRS(h, 0x40); }},
      {"cmd_Rewind_Shuttle_TarnSonyRS", [&] { return cmd_Rewind_Shuttle_TarnSonyRS(h, 0x40); }},
      {"cmd_CueUpToSonyTimecode_TarnSonyRS", [&] { return cmd_CueUpToSonyTimecode_TarnSonyRS(h, 0x100); }},
      {"cmd_CueUp_TarnSonyRS", [&] { return cmd_CueUp_TarnSonyRS(h, 25); }},
      {"cmd_AutoEdit_TarnSonyRS", [&] { return cmd_AutoEdit_TarnSonyRS(h); }},
      {"cmd_EditOff_TarnSonyRS", [&] { return cmd_EditOff_TarnSonyRS(h); }},
      {"cmd_EditOn_TarnSonyRS", [&] { return cmd_EditOn_TarnSonyRS(h); }},
      {"cmd_Eject_TarnSonyRS", [&] { return cmd_Eject_TarnSonyRS(h); }},
      {"cmd_SetAutoModeOff_TarnSonyRS", [&] { return cmd_SetAutoModeOff_TarnSonyRS(h); }},
      {"cmd_SetAutoModeOn_TarnSonyRS", [&] { return cmd_SetAutoModeOn_TarnSonyRS(h); }},
      {"cmd_AutoMode_TarnSonyRS", [&] { return cmd_AutoMode_TarnSonyRS(h, 1); }},
      {"cmd_ForwardStep_TarnSonyRS", [&] { return cmd_ForwardStep_TarnSonyRS(h); }},
      {"cmd_RewindStep_TarnSonyRS", [&] { return cmd_RewindStep_TarnSonyRS(h); }},
      {"cmd_ResetInIndicator_TarnSonyRS", [&] { return cmd_ResetInIndicator_TarnSonyRS(h); }},
      {"cmd_ResetOutIndicator_TarnSonyRS", [&] { return cmd_ResetOutIndicator_TarnSonyRS(h); }},
      {"cmd_Preset_InPoint_TarnSonyRS", [&] { return cmd_Preset_InPoint_TarnSonyRS(h, 25); }},
      {"cmd_Preset_OutPoint_TarnSonyRS", [&] { return cmd_Preset_OutPoint_TarnSonyRS(h, 25); }},
      {"cmd_Preset_Edit_TarnSonyRS", [&] { return cmd_Preset_Edit_TarnSonyRS(h, &flags); }},
      {"cmd_Clear_Preset_Edit_TarnSonyRS", [&] { return cmd_Clear_Preset_Edit_TarnSonyRS(h); }},
      {"cmd_Preset_Preroll_TarnSonyRS", [&] { return cmd_Preset_Preroll_TarnSonyRS(h, 25); }},
      {"cmd_Preset_Postroll_TarnSonyRS", [&] { return cmd_Preset_Postroll_TarnSonyRS(h, 25); }},
      {"cmd_GetDeckStatus_TarnSonyRS", [&] { return cmd_GetDeckStatus_TarnSonyRS(h, bytes, 0x04, &word); }},
      {"cmd_GetDeckType_TarnSonyRS", [&] { return cmd_GetDeckType_TarnSonyRS(h, &type); }},
      {"cmd_GetVTRStatus_TarnSonyRS", [&] { return cmd_GetVTRStatus_TarnSonyRS(h, bytes); }},
      {"cmd_GetVTRStatus_Raw_TarnSonyRS", [&] { return cmd_GetVTRStatus_Raw_TarnSonyRS(h, &raw); }},
      {"cmd_GetTimecode_TarnSonyRS", [&] { return cmd_GetTimecode_TarnSonyRS(h, &timecode); }},
      {"cmd_GetTimecodeByFieldCount_TarnSonyRS",
       [&] { return cmd_GetTimecodeByFieldCount_TarnSonyRS(h, 2, &word); }},
      {"SetTimecodeEvent_TarnSonyRS", [&] { return SetTimecodeEvent_TarnSonyRS(h, event, 25); }},
      {"cmd_ComControlRaw_TarnSonyRS", [&] { return cmd_ComControlRaw_TarnSonyRS(h, bytes, &word, 0); }},
      {"cmd_ConvertSecondToFrame_TarnSonyRS",
       [&] { return cmd_ConvertSecondToFrame_TarnSonyRS(h, 1, &word); }},
      {"cmd_ConvertFrameToSecond_TarnSonyRS",
       [&] { return cmd_ConvertFrameToSecond_TarnSonyRS(h, 25, &word); }},
      {"cmd_ConvertSonyToFrameInVTR_TarnSonyRS",
       [&] { return cmd_ConvertSonyToFrameInVTR_TarnSonyRS(h, 0x100, &word); }},
      {"cmd_ConvertRP188ToFrameInVTR_TarnSonyRS",
       [&] { return cmd_ConvertRP188ToFrameInVTR_TarnSonyRS(h, 0, 0, &word); }},
      {"cmd_ConvertStringTimecodeToFrame_TarnSonyRS",
       [&] { return cmd_ConvertStringTimecodeToFrame_TarnSonyRS(h, "00:00:01:00", &word); }},
      {"cmd_ConvertFrameToSonyTimecode_TarnSonyRS",
       [&] { return cmd_ConvertFrameToSonyTimecode_TarnSonyRS(h, 25, &word); }},
      {"cmd_ConvertFrameToStringTimecode_TarnSonyRS",
       [&] { return cmd_ConvertFrameToStringTimecode_TarnSonyRS(h, 25, text); }},
      {"cmd_StartPrerollAndPlay_TarnSonyRS",
       [&] { return cmd_StartPrerollAndPlay_TarnSonyRS(h, 0x100, event); }},
      {"cmd_StopPrerollAndPlay_TarnSonyRS", [&] { return cmd_StopPrerollAndPlay_TarnSonyRS(h); }},
      {"cmd_IsPrerollAndPlaySucess_TarnSonyRS", [&] { return cmd_IsPrerollAndPlaySucess_TarnSonyRS(h); }},
      {"startPrerollAndAutoEdit_TarnSonyRS",
       [&] { return startPrerollAndAutoEdit_TarnSonyRS(h, 100, 200, 50); }},
      {"stopPrerollAndAutoEdit_TarnSonyRS", [&] { return stopPrerollAndAutoEdit_TarnSonyRS(h); }},
      {"checkPrerollAndAutoEdit_TarnSonyRS",
       [&] { return checkPrerollAndAutoEdit_TarnSonyRS(h, &a, &word); }},
      {"destroy_TarnSonyRS",
       [&] {
         // There is no result to compare here: the lambda supplies FALSE itself, so this entry
         // checks just that destroying a null handle comes back.
         destroy_TarnSonyRS(h);
         return FALSE;
       }},
  };
  // With create_TarnSonyRS, the only function without a handle: 66 in all.
  EXPECT_EQ(std::size(table) + 1, 66u);
  // EXPECT lets the loop go on after a failure, so one run names each function that accepted the
  // null handle.
  for (const Entry& entry : table) {
    EXPECT_EQ(entry.call(), FALSE) << entry.name;
  }
  // Nothing else was touched.
  EXPECT_EQ(bytes[0], 1);
  // Several entries share this word as their output, so one comparison after the loop covers them
  // together.
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(a, 7);
  EXPECT_STREQ(text, "x");
}

// Bit 0x20 selects the card port, bits 8 to 11 hold the card number and the low four bits hold the
// port number. A card number of 0 is taken as card 1.
TEST(TarnSonyRSExports, PortFlags) {
  struct Case {
    DWORD flags;
    bool cardPort;
    int card;
    int port;
  };
  // 0x225 has bit 0x20 set, 2 in the card nibble and 5 in the port nibble. In 0xFFFFF0DF the D
  // nibble leaves bit 0x20 clear, the card nibble is 0 and so gives card 1, the port nibble gives
  // 15, and the bits above the card nibble change nothing.
  const Case cases[] = {
      {0x20, true, 1, 0},  {0x00, false, 1, 0},   {0x305, false, 3, 5},
      {0x225, true, 2, 5}, {0xF2F, true, 15, 15}, {0xFFFFF0DF, false, 1, 15},
  };
  for (const Case& c : cases) {
    const DeckPortSelection s = ParseDeckPortFlags(c.flags);
    EXPECT_EQ(s.cardPort, c.cardPort) << std::hex << c.flags;
    EXPECT_EQ(s.cardNumber, c.card) << std::hex << c.flags;
    EXPECT_EQ(s.portNumber, c.port) << std::hex << c.flags;
  }
}

TEST(TarnSonyRSExports, CreateMakesTheAdaptorTheFlagsAskFor) {
  tarn::VirtualCardBench bench;
  bench.AddCard(7);
  bench.AddCard(25);
  bench.AddCard(25);
  // Kept in a local so that the installed bench outlives the handle, which is destroyed by hand at
  // the end of the test.
  auto installed = bench.Install();
  // Card port of card 1 (type 7: port 2), card timing on card 1.
  TarnSonyRSHandle h = create_TarnSonyRS(0x20, nullptr);
  ASSERT_NE(h, nullptr);
  auto* cmd = static_cast<CSonyCommand*>(h);
  // The cast is the test of which adaptor was made: another kind gives null, and the ASSERT stops
  // before the pointer is used.
  auto* card = dynamic_cast<CRS422Adaptor*>(cmd->Adaptor());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->Port(), 2u);
  EXPECT_TRUE(cmd->Sync()->Attached());
  // A COM port by name that cannot be opened still gives a handle; card 3
  // times it. Its commands fail.
  ASSERT_TRUE(change_TarnSonyRS_SerialPortAdapter(h, 0x305, "COM250"));
  // The adaptor is fetched again because the port change replaced the old one; the card pointer
  // from above must not be used past that call.
  EXPECT_NE(dynamic_cast<CRS232Adaptor*>(cmd->Adaptor()), nullptr);
  EXPECT_TRUE(cmd->Sync()->Attached());
  EXPECT_FALSE(cmd_Play_TarnSonyRS(h));
  WORD type = 0;
  EXPECT_FALSE(cmd_GetDeckType_TarnSonyRS(h, &type));
  EXPECT_FALSE(beingDestroyed_TarnSonyRS(h));
  destroy_TarnSonyRS(h);
}

// Each case is checked twice: first the bytes EditPresetBytes computes, then the bytes the
// simulated deck holds after the same flags went through the handle.
TEST(TarnSonyRSExports, EditPresetBytesOnTheWire) {
  struct Case {
    std::vector<int> set;
    BYTE d1, d2;
  };
  // Flag 0 gives 0x20 and overrides the others, as {0, 1, 2, 10} shows. Without it, a set flag
  // from 1 to 10 turns on 0x40 in the first byte; flag 1 adds 0x10 and flag 2 adds 0x04. Flags 3
  // to 10 fill the second byte. So {1, 3, 4} gives 0x40 + 0x10 = 0x50 and 0x03, and {10} gives
  // 0x40 and 0x80.
  const Case cases[] = {
      {{1, 3, 4}, 0x50, 0x03},
      {{0}, 0x20, 0x00},
      {{}, 0x00, 0x00},
      {{0, 1, 2, 10}, 0x20, 0x00},
      {{2}, 0x44, 0x00},
      {{10}, 0x40, 0x80},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x54, 0xFF},
  };
  DeckBench bench({});
  // The card's field count moves only when the bench steps it, so a command that waits for frames
  // needs this thread to end its wait.
  bench.StartClock(1);
  for (const Case& c : cases) {
    EditPresetFlags flags{};
    for (int i : c.set) flags.flag[i] = 1;
    // Neither fill value is an expected result, so a byte left unwritten fails even in the cases
    // that expect 0x00.
    BYTE d1 = 0xEE, d2 = 0xEE;
    EditPresetBytes(flags, &d1, &d2);
    EXPECT_EQ(d1, c.d1);
    EXPECT_EQ(d2, c.d2);
    // ASSERT, because after a failed command the deck would still hold the bytes of the case
    // before.
    ASSERT_TRUE(cmd_Preset_Edit_TarnSonyRS(bench.cmd, &flags));
    EXPECT_EQ(bench.Vtr().EditPreset(0), c.d1);
    EXPECT_EQ(bench.Vtr().EditPreset(1), c.d2);
  }
  EXPECT_FALSE(cmd_Preset_Edit_TarnSonyRS(bench.cmd, nullptr));
}

TEST(TarnSonyRSExports, ConversionsFollowTheHandlesRate) {
  // The bench reads the rate while it is being built, so the first conversions already run at its
  // default of 25.
  DeckBench bench({});
  TarnSonyRSHandle h = bench.cmd;
  char text[16] = {};
  DWORD frame = 0, word = 0;
  // 251 frames at 25 are 10 seconds (250 frames) and 1 frame over.
  ASSERT_TRUE(cmd_ConvertFrameToStringTimecode_TarnSonyRS(h, 251, text));
  EXPECT_STREQ(text, "00;00;10;01");
  ASSERT_TRUE(cmd_ConvertSonyToFrameInVTR_TarnSonyRS(h, MakeSonyTimecode(0, 1, 0, 0), &frame));
  // One minute is 60 * 25 = 1500 frames.
  EXPECT_EQ(frame, 1500u);
  // A mode without a deck rate: no word and a zero text.
  bench.cmd->SetRate(0, 0);
  ASSERT_TRUE(cmd_ConvertFrameToStringTimecode_TarnSonyRS(h, 251, text));
  EXPECT_STREQ(text, "00;00;00;00");
  // A recognisable pattern, so that the check below can tell an untouched word from one set to
  // zero.
  word = 0x12345678;
  ASSERT_TRUE(cmd_ConvertFrameToSonyTimecode_TarnSonyRS(h, 251, &word));
  EXPECT_EQ(word, 0x12345678u);
  // The rate never read: it is read first.
  bench.cmd->SetRate(CSonyCommand::kRateUnknown, 1);
  ASSERT_TRUE(cmd_ConvertSonyToFrameInVTR_TarnSonyRS(h, MakeSonyTimecode(0, 0, 2, 0), &frame));
  // The bench card's 576i input mode gives 25, so two seconds are 50 frames. The rate read for
  // this conversion then stays in the handle, as the next line checks.
  EXPECT_EQ(frame, 50u);
  EXPECT_EQ(bench.cmd->Rate(), 25);
}

// Text that is no timecode is refused, not taken for 00:00:00:00.
TEST(TarnSonyRSExports, StringTimecodeThatDoesNotParseIsRefused) {
  // The default bench runs at 25, so 00:01:00:00 is 1500 frames. The accepted texts show that both
  // semicolons and colons separate fields; the refused ones include an hour of 25 and a one-digit
  // frame field.
  DeckBench bench({});
  struct Case {
    const char* text;
    BOOL ok;
    DWORD frame;
  } cases[] = {
      {"00;00;00;00", TRUE, 0}, {"00:01:00:00", TRUE, 1500}, {"garbage", FALSE, 77},
      {"", FALSE, 77},          {"25:00:00:00", FALSE, 77},  {"00:00:00:0", FALSE, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set again for each text: a refusal must leave the caller's value alone, so 77 has to survive
    // it.
    DWORD frame = 77;
    EXPECT_EQ(cmd_ConvertStringTimecodeToFrame_TarnSonyRS(bench.cmd, c.text, &frame), c.ok);
    EXPECT_EQ(frame, c.frame);
  }
}

// A new port replaces the old one only after every thread that used it, and
// the card timing, has stopped; freeing them under a waiting auto edit once
// left it using freed memory.
TEST(TarnSonyRSExports, ChangingThePortStopsTheDeckThreadsFirst) {
  // Each pass builds its own bench with a different deck thread running. At the end of a pass the
  // bench's destructor runs the clock again while it deletes the handle, so that threads still
  // waiting on the card can finish.
  for (const bool autoEdit : {false, true}) {
    SCOPED_TRACE(autoEdit ? "auto edit waiting for play" : "preroll and play");
    DeckBenchConfig config;
    config.deck.autoEditStartFrames = 1000000;  // the deck never plays
    DeckBench bench(config);
    // Must come before StartClock, because the clock thread reads this plain bool without a lock.
    bench.SampleStates();
    bench.cmd->StartTimecodeThread();
    // Two waits are expected, one from the timecode thread and one from the auto edit or preroll
    // thread. The clock falls back to a single wait after a pause, so it keeps stepping when one
    // of them is busy.
    bench.StartClock(2);
    if (autoEdit) {
      ASSERT_TRUE(bench.cmd->StartPrerollAndAutoEdit(1000, 1040, 50));
      // Waits until the clock thread has sampled state 2, so the port changes while the auto edit
      // is under way and not before its thread got going.
      ASSERT_TRUE(bench.SawState(2));
    } else {
      ASSERT_TRUE(bench.cmd->StartPrerollAndPlay(MakeSonyTimecode(1, 0, 0, 0), nullptr));
      // Proves there is a running thread to stop; otherwise the check after the change could pass
      // without testing anything.
      ASSERT_TRUE(bench.cmd->PrerollAndPlayRunning());
    }
    // The clock is still stepping here, which lets threads that wait on the card wake and end
    // while the change waits for them.
    ASSERT_TRUE(change_TarnSonyRS_SerialPortAdapter(bench.cmd, 0x305, "COM250"));
    EXPECT_FALSE(bench.cmd->AutoEditRunning());
    EXPECT_FALSE(bench.cmd->PrerollAndPlayRunning());
    // The timecode thread was started in both passes, so this check counts in each of them.
    EXPECT_FALSE(bench.cmd->Polling());
    EXPECT_NE(dynamic_cast<CRS232Adaptor*>(bench.cmd->Adaptor()), nullptr);
  }
}

}  // namespace
