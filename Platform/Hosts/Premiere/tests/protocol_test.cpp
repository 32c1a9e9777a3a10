// The print-to-tape and record protocols against the sample device plug-in,
// which reports the phases and callbacks it sees.
#include "test_util.h"

namespace {

using namespace prhost;

// The position of the first transcript line holding `text` at or after `from`.
size_t Find(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  // npos is the largest size_t, so a missing line on the left of EXPECT_LT fails the comparison,
  // and a search that starts from npos finds nothing.
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return std::string::npos;
}

// GoogleTest builds a new fixture for each test, so each starts with its own host and transcript.
// The timeline set here runs at 25 frames a second.
class Protocols : public ::testing::Test {
 protected:
  void SetUp() override {
    prtest::EnterScratch();
    std::string error;
    ASSERT_TRUE(host.SetTimelines("timeline 1 rate=25/1\nclip 0 50 media=\"C:\\m\\a.mov\"\n", &error))
        << error;
  }
  // Outlives the plug-ins and drivers, which are locals of the test bodies and are built on it.
  Host host;
};

TEST_F(Protocols, PrintToTapeRunsItsPhasesInOrderAroundThePlay) {
  host.options().printDialogTexts = {{1019, "00;00;10;00"}};
  std::string error;
  auto play_plugin = Plugin::Load(host, PluginKind::Playback, "PrSamplePlay.prm", &error);
  auto deck_plugin = Plugin::Load(host, PluginKind::DeviceControl, "PrSampleDevice.prm", &error);
  ASSERT_TRUE(play_plugin && deck_plugin) << error;
  {
    // The drivers live in this inner block so that they are gone before the plug-ins under them
    // are reset.
    PlaybackDriver play(host, *play_plugin);
    DeviceDriver deck(host, *deck_plugin);
    ASSERT_EQ(play.Startup(), 0);
    ASSERT_EQ(play.Open(1), 0);
    ASSERT_EQ(deck.Init(), 0);
    // Hands over the open playback driver and a range from 0 to 20 frames in ticks, so that the
    // print can start and stop the play itself.
    DeviceDriver::PrintRun run = deck.Print(20, &play, 0, 20 * play.ticksPerFrame());
    EXPECT_EQ(run.command, 0);
    EXPECT_EQ(run.start, 0);
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back(), print_Finished);
    // Five phase 2 calls, the last of which answers print_Finished, go with the five frames played
    // below. The transcript folds them into one line, "print phase 2 x5 -> 7".
    EXPECT_EQ(run.progress.size(), 5u) << "phase 2 once a frame until the plug-in answers";
    EXPECT_EQ(run.end, print_Finished);
    EXPECT_EQ(run.framesPlayed, 5);

    // A copy taken before the clean-up calls, so their lines cannot enter the order checks.
    std::vector<std::string> t = host.transcript().Lines();
    size_t typed = Find(t, "print: \"00;00;10;00\" typed into control 1019");
    size_t in_set = Find(t, "IN set to 00;00;10;00");
    size_t armed = Find(t, "START pressed: armed");
    ASSERT_NE(typed, std::string::npos);
    EXPECT_LT(typed, in_set);
    EXPECT_LT(in_set, armed) << "the texts are typed before START";
    size_t phase1 = Find(t, "print phase 1 -> 0");
    // Searching from phase 1 skips earlier lines with the same text; the field and play searches
    // do likewise.
    size_t preroll = Find(t, "xPlayEntry(60 playmod_Preroll)", phase1);
    size_t field = Find(t, "\"start field read\"", phase1);
    size_t play_call = Find(t, "xPlayEntry(55 playmod_Play) -> 0", phase1);
    size_t phase2 = Find(t, "print phase 2 x5 -> 7");
    size_t phase3 = Find(t, "print phase 3 -> 7");
    // Sought only after phase 3. If the phase 3 line were missing, this search would start at
    // npos, so the check on `stop` covers that as well.
    size_t stop = Find(t, "xPlayEntry(10 playmod_Stop)", phase3);
    ASSERT_NE(armed, std::string::npos);
    EXPECT_LT(armed, phase1);
    EXPECT_LT(phase1, preroll);
    EXPECT_LT(phase1, field) << "the start field is read after phase 1";
    EXPECT_LT(field, play_call) << "... and before the play";
    EXPECT_NE(Find(t, "play starts at field 1234"), std::string::npos);
    EXPECT_LT(play_call, phase2);
    EXPECT_LT(phase2, phase3);
    EXPECT_NE(stop, std::string::npos);
    // These compare first occurrences over the whole transcript: seek, then arm, then record.
    EXPECT_LT(Find(t, "PlaymodDeviceControl.seek"), Find(t, "PlaymodDeviceControl.arm"));
    EXPECT_LT(Find(t, "PlaymodDeviceControl.arm"), Find(t, "PlaymodDeviceControl.record"));

    EXPECT_EQ(deck.Cleanup(), 0);
    play.Simple(playmod_Activate);
    EXPECT_EQ(play.Close(), 0);
    EXPECT_EQ(play.Shutdown(), 0);
  }
  // Both plug-ins are let go before Problems() is read, so whatever they still held would be
  // reported.
  play_plugin.reset();
  deck_plugin.reset();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(host.Problems().empty()) << host.Problems().front();
}

TEST_F(Protocols, PrintWithoutStartFailsAtPhaseOne) {
  host.options().printStartControl = 4711;  // the host presses another control: not armed
  std::string error;
  auto deck_plugin = Plugin::Load(host, PluginKind::DeviceControl, "PrSampleDevice.prm", &error);
  ASSERT_TRUE(deck_plugin) << error;
  {
    DeviceDriver deck(host, *deck_plugin);
    ASSERT_EQ(deck.Init(), 0);
    // No playback driver is needed, because the print is expected to fail before any play.
    DeviceDriver::PrintRun run = deck.Print(20, nullptr, 0, 0);
    EXPECT_EQ(run.start, print_ErrFailed);
    EXPECT_TRUE(run.progress.empty()) << "no phase 2 after a failed start";
    EXPECT_EQ(run.end, -1);
    EXPECT_EQ(deck.Cleanup(), 0);
  }
  deck_plugin.reset();
  EXPECT_TRUE(host.Problems().empty());
}

TEST_F(Protocols, PrepareLocatesTheDeckWithTheHostsPreroll) {
  // Differs from the recorder's own arguments, so a 90 arriving at the deck can be traced to this
  // option.
  host.options().hostPreroll = 90;
  std::string error;
  auto deck_plugin = Plugin::Load(host, PluginKind::DeviceControl, "PrSampleDevice.prm", &error);
  auto rec_plugin = Plugin::Load(host, PluginKind::Record, "PrSampleRecord.prm", &error);
  ASSERT_TRUE(deck_plugin && rec_plugin) << error;
  {
    DeviceDriver deck(host, *deck_plugin);
    RecordDriver rec(host, *rec_plugin);
    ASSERT_EQ(deck.Init(), 0);
    ASSERT_EQ(rec.Open(), 0);
    // The recorder calls back to the host during this call, and the host passes the locate to the
    // deck driver. That is why the deck's record can be inspected right afterwards.
    ASSERT_EQ(rec.Prepare("C:\\capture\\a.avi", 5000, 250), 0);
    EXPECT_EQ(rec.deviceControlCalls, 1);
    EXPECT_EQ(deck.record().command, cmd_Locate);
    EXPECT_EQ(deck.record().timecode, 5000);
    EXPECT_EQ(deck.record().preroll, 90);
    // The deck runs up from the preroll point: 5000 - 90 = 4910, then one timecode at a time.
    EXPECT_EQ(deck.timecodes, (std::vector<int32_t>{4910, 4911, 4912})) << "the deck reported its timecodes";
    std::vector<std::string> t = host.transcript().Lines();
    size_t callback = Find(t, "record callback: device control, locate 5000 with preroll 90");
    // An entry's result line is written when it returns, so a locate nested in the prepare has to
    // appear before the prepare's own line. Both searches start at the callback.
    size_t locate = Find(t, "xDevice(2 device_Execute) command 4 -> 0", callback);
    size_t prepared = Find(t, "RecEntry(28 recmod_PrepRecord8) -> 0", callback);
    ASSERT_NE(callback, std::string::npos);
    EXPECT_LT(locate, prepared) << "the locate runs inside the prepare";
    RecordDriver::RecordRun run = rec.Record();
    EXPECT_EQ(run.start, 0);
    // Three calls return 0 and the fourth rmCaptureDone, which ends the loop. The status callback
    // count below matches, one for each call.
    EXPECT_EQ(run.service, (std::vector<PrResult>{0, 0, 0, rmCaptureDone})) << "service until 9";
    EXPECT_EQ(run.stop, 0);
    EXPECT_EQ(rec.statusCalls, 4);
    // Without an IN point there is no locate.
    ASSERT_EQ(rec.Prepare("C:\\capture\\b.avi", -1, 250), 0);
    // Still 1 from the first prepare, so the IN point of -1 caused no new callback.
    EXPECT_EQ(rec.deviceControlCalls, 1);
    // An abort during the locate ends it with a failure notice.
    deck.abortAfter = 1;
    ASSERT_EQ(rec.Prepare("C:\\capture\\c.avi", 6000, 250), 0);
    // The prepare above still returns 0; the aborted locate shows only in this count.
    EXPECT_EQ(deck.failureNotices, 1);
    EXPECT_EQ(rec.Close(), 0);
    EXPECT_EQ(deck.Cleanup(), 0);
  }
  deck_plugin.reset();
  rec_plugin.reset();
  EXPECT_TRUE(host.Problems().empty()) << host.Problems().front();
}

}  // namespace
