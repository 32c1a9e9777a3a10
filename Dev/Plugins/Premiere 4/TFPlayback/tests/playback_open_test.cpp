// Opening a player: the card mode of the sequence, the prefs' psf choice,
// invalid settings, suites the host refuses, and the segment answers.
#include <gtest/gtest.h>
#include <prhost/drivers.h>
#include <tarn/ui_test.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "Playback.h"
#include "RegistryRoot.h"
#include "testing/scratch.h"

namespace {

// The record keeps the rate and prefs pointers as given, so the caller's objects must outlive the
// open. The fields not set here stay zero, so there is no media path unless a test fills one in.
PrPlayOpenRecord openRecord(int32_t timeline, PrFrameRate* rate, int32_t width, int32_t height, void* prefs) {
  PrPlayOpenRecord record{};
  record.frameRate = rate;
  record.playerId = 7;
  record.timelineId = timeline;
  record.filePrefs = prefs;
  record.width = width;
  record.height = height;
  record.fieldType = PrFieldsNone;
  return record;
}

TEST(TFPlaybackOpen, SequenceModeAndThePsfChoice) {
  prhost::Host host;
  PrFrameRate rate{24000, 1001};
  {
    Playback player;
    PrPlayOpenRecord record = openRecord(1, &rate, 1920, 1080, nullptr);
    // The current prefs are shared by the players in the process. This open passes no prefs of its
    // own, so they are reset first, or a psf choice left by an earlier test could decide the mode.
    currentPlaybackPrefs() = kDefaultPlaybackPrefs;
    ASSERT_EQ(player.open(host.StandardParms(), &record), 0);
    EXPECT_EQ(player.videoMode(), 6);
    // One frame lasts 1001/24000 of a second; multiplying before dividing keeps the whole ticks
    // that dividing first could lose.
    EXPECT_EQ(player.ticksPerFrame(), prhost::kTicksPerSecond * 1001 / 24000);
    PlaybackPrefs psf = kDefaultPlaybackPrefs;
    psf.psf = 1;
    player.setFilePrefs(&psf);  // a prefs change swaps 6 for 4
    EXPECT_EQ(player.videoMode(), 4);
    player.close();
  }
  {
    Playback player;
    PlaybackPrefs prefs = kDefaultPlaybackPrefs;
    prefs.psf = 1;
    PrPlayOpenRecord record = openRecord(1, &rate, 1920, 1080, &prefs);
    ASSERT_EQ(player.open(host.StandardParms(), &record), 0);
    EXPECT_EQ(player.videoMode(), 4);
    // Prefs that come with the open record become the current ones, not just this player's.
    EXPECT_EQ(currentPlaybackPrefs().psf, 1u);
    player.close();
  }
  {
    // The record's matrix range is remembered for the card.
    Playback player;
    PlaybackPrefs prefs = kDefaultPlaybackPrefs;
    prefs.matrixRange = 1;
    PrPlayOpenRecord record = openRecord(1, &rate, 1920, 1080, &prefs);
    ASSERT_EQ(player.open(host.StandardParms(), &record), 0);
    RegistryRoot registry;
    ASSERT_TRUE(registry.open("Software\\Tarnfell\\Premiere Pro\\CS4", HKEY_CURRENT_USER));
    // Both the starting value and the default passed to getInt are -1, so a 1 can only have come
    // from the registry.
    int range = -1;
    EXPECT_TRUE(registry.getInt("RGBMatrixRange", -1, range));
    EXPECT_EQ(range, 1);
    player.close();
  }
  // The opens above changed the shared prefs, so the defaults are put back for the tests that
  // follow.
  currentPlaybackPrefs() = kDefaultPlaybackPrefs;
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Ten frames a second has no card mode. With prefs in the record the user gets one message and the
// host a bad-settings error; without prefs the open fails silently with the general error.
TEST(TFPlaybackOpen, TenFramesASecond) {
  prhost::Host host;
  std::vector<std::string> boxes;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    boxes.push_back(box.caption + ": " + box.text);
    return IDOK;
  });
  PrFrameRate rate{10, 1};
  PlaybackPrefs prefs = kDefaultPlaybackPrefs;
  struct Case {
    void* prefs;
    PrResult result;
    size_t boxes;
  };
  for (const Case& c : {Case{&prefs, playmod_ErrBadSettings, 1}, Case{nullptr, playmod_ErrFailed, 0}}) {
    // The boxes are counted per case, so those of the case before must go.
    boxes.clear();
    Playback player;
    PrPlayOpenRecord record = openRecord(1, &rate, 1920, 1080, c.prefs);
    EXPECT_EQ(player.open(host.StandardParms(), &record), c.result);
    EXPECT_EQ(player.videoMode(), kInvalidVideoMode);
    // Asserted and not just expected, because boxes[0] is read next.
    ASSERT_EQ(boxes.size(), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(boxes[0],
                "Attention: Premiere Pro gives a frame rate of 10.\nTarnfell Player can not play it!");
    }
    player.close();
  }
  // Another rate without a card mode names the settings.
  boxes.clear();
  // Twelve frames a second has no mode either, but gets the general message: the text that names
  // the rate is the one shown for 10.
  PrFrameRate odd{12, 1};
  Playback player;
  PrPlayOpenRecord record = openRecord(1, &odd, 1920, 1080, &prefs);
  EXPECT_EQ(player.open(host.StandardParms(), &record), playmod_ErrBadSettings);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Attention: Invalid video settings!\nPremiere Pro is going to crash!");
  player.close();
  // The responder pushes into the local boxes and must not stay installed after it is gone.
  tarn::ui::SetModalResponder(nullptr);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Through the module: a player whose suites the host refused answers 99 to
// activate and play, does nothing for the rest, and divides by nothing.
TEST(TFPlaybackOpen, RefusedSuitesAtOpen) {
  for (const char* refused : {kPrVideoSegmentSuite, kPrPlaymodDeviceControlSuite, kPrLegacySuite,
                              kPrPlaymodAudioSuite, kPrTimeSuite}) {
    // Each pass builds a fresh host that refuses a single suite, so one missing suite at a time is
    // shown to be enough to fail the open.
    SCOPED_TRACE(refused);
    prhost::Options options;
    options.refusedSuites.insert(refused);
    prhost::Host host(options);
    std::string error;
    ASSERT_TRUE(host.SetTimelines("timeline 1\nclip 0 10 media=\"a.dpx\"\n", &error)) << error;
    auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
    ASSERT_NE(plugin, nullptr) << error;
    prhost::PlaybackDriver play(host, *plugin);
    ASSERT_EQ(play.Startup(), 0);
    EXPECT_EQ(play.Open(1), playmod_ErrFailed);
    // The failed open still hands back a player, and the calls below need it: the host may go on
    // driving a player whose open failed.
    ASSERT_NE(play.player(), nullptr);
    EXPECT_EQ(play.Activate(true), playmod_ErrFailed);
    PrPlayPrerollRecord preroll{};
    preroll.outTime = 10 * play.ticksPerFrame();
    preroll.speed = 1.0f;
    // Preroll answers 0 although play then fails, so the host learns of the failure from Play and
    // not from here.
    EXPECT_EQ(play.Preroll(preroll), 0);
    EXPECT_EQ(play.Play(0, 10 * play.ticksPerFrame(), 0), playmod_ErrFailed);
    EXPECT_EQ(play.SetPos(play.ticksPerFrame()), 0);
    EXPECT_EQ(play.Step(play.ticksPerFrame()), 0);
    EXPECT_EQ(play.Simple(playmod_EnterScrub), 0);
    EXPECT_EQ(play.Simple(playmod_LeaveScrub), 0);
    float speed = 2.0f;
    // A speed request, 2.0 here, is answered as unchanged, since this player has nothing to run
    // faster.
    EXPECT_EQ(play.SetSpeed(&speed), playmod_SpeedUnchanged);
    EXPECT_EQ(play.PutFrame(0), playmod_FrameNotShown);
    EXPECT_EQ(play.Simple(playmod_Update), 0);
    EXPECT_EQ(play.Simple(playmod_Stop), 0);
    // Closing and shutting down must succeed after a failed open too.
    EXPECT_EQ(play.Close(), 0);
    EXPECT_EQ(play.Shutdown(), 0);
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
  }
}

// Without a card the player opens (the host asks for its formats), but
// activation and play answer 99 and a frame put is not shown: nothing is
// reported done that never went out.
TEST(TFPlaybackOpen, WithoutACardActivationAndPlayFail) {
  prhost::Host host;
  std::string error;
  ASSERT_TRUE(host.SetTimelines("timeline 1 width=720 height=576 rate=25/1\nrender 0 30\n", &error)) << error;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
  ASSERT_NE(plugin, nullptr) << error;
  prhost::PlaybackDriver play(host, *plugin);
  ASSERT_EQ(play.Startup(), 0);
  // Unlike a refused suite, a missing card does not fail the open; the failure shows first at
  // activation.
  ASSERT_EQ(play.Open(1), 0);
  EXPECT_EQ(play.Activate(true), playmod_ErrFailed);
  PrPlayPrerollRecord preroll{};
  preroll.outTime = 10 * play.ticksPerFrame();
  preroll.speed = 1.0f;
  EXPECT_EQ(play.Preroll(preroll), 0);
  EXPECT_EQ(play.Play(0, 10 * play.ticksPerFrame(), 0), playmod_ErrFailed);
  EXPECT_EQ(play.Simple(playmod_Stop), 0);
  EXPECT_EQ(play.PutFrame(3), playmod_FrameNotShown);
  // Deactivating succeeds even though the activation before it failed.
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// A single clip goes into the file map only when its frames fit a frame
// buffer: a 4096 x 2160 DPX is refused there (the player plays nothing of it).
TEST(TFPlaybackOpen, ASingleClipWhoseFramesExceedTheBuffer) {
  // The clips are made with ffmpeg, so a machine without it skips the test instead of failing it.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/single-clip";
  std::filesystem::create_directories(folder);
  prhost::Host host;
  PrFrameRate rate{25, 1};
  // Each size is paired with the number of files expected in the map: 1 for the clip that fits, 0
  // for the one that does not. The open itself answers 0 for both.
  for (const auto& [size, opened] : {std::pair{std::string("1920x1080"), size_t(1)}, std::pair{std::string("4096x2160"), size_t(0)}}) {
    SCOPED_TRACE(size);
    const std::string path = folder + "/clip" + size + ".0000000.dpx";
    // One test frame in 10-bit RGB is enough; -y overwrites a clip left by an earlier run, and the
    // quotes keep a folder name with spaces in one piece.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size +
                           " -frames:v 1 -pix_fmt gbrp10le '" + path + "' 2>/dev/null")
                              .c_str()),
              0);
    Playback player;
    // Timeline 0 means no sequence here: the player is opened on the file in mediaPath, with the
    // file type and subtype the module itself describes to the host.
    PrPlayOpenRecord record = openRecord(0, &rate, 1920, 1080, nullptr);
    record.fileType = PrFourCC("MooV");
    record.subType = PrFourCC("TRmv");
    snprintf(record.mediaPath, sizeof record.mediaPath, "%s", path.c_str());
    EXPECT_EQ(player.open(host.StandardParms(), &record), 0);
    EXPECT_EQ(player.files().size(), opened);
    player.close();
  }
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

TEST(TFPlaybackOpen, SegmentsAndFrameFormatsThroughTheModule) {
  prhost::Host host;
  std::string error;
  // The clip's media does not exist, so the answers below must come from the segments of the
  // timeline and not from an opened file.
  ASSERT_TRUE(
      host.SetTimelines("timeline 1 width=1280 height=720 rate=50/1\n"
                        "transition 0 5\n"
                        "clip 5 10 media=\"C:\\proj\\missing.dpx\"\n",
                        &error))
      << error;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
  ASSERT_NE(plugin, nullptr) << error;
  prhost::PlaybackDriver play(host, *plugin);
  ASSERT_EQ(play.Startup(), 0);
  ASSERT_EQ(play.Open(1), 0);
  EXPECT_EQ(play.Call(playmod_VideoSequenceHasChanged, play.player(), 0), 0);
  const PrTicks f = play.ticksPerFrame();
  struct Case {
    PrTicks time, end;
    int32_t status;
  };
  // The end is that of the whole segment, not of the frame asked about: time 0 lies in the
  // transition, which ends at frame 5, and frame 6 in the clip, which ends at 10. From frame 10 on
  // nothing is left, so the run has no end and the status is 0.
  for (const Case& c : {Case{0, 5 * f, 1}, Case{6 * f, 10 * f, 2}, Case{10 * f, kEndOfTime, 0}}) {
    PrPlayRTStatus status{};
    EXPECT_EQ(play.RTStatus(c.time, &status), 0);
    EXPECT_EQ(status.runEnd, c.end) << c.time;
    EXPECT_EQ(status.status, c.status) << c.time;
  }
  // Idle: not playing, at the position last set or stepped to.
  PrPlayPosition position{-1, -1};
  EXPECT_EQ(play.GetPos(&position), 0);
  EXPECT_EQ(position.position, 0);
  EXPECT_EQ(position.playing, 0);
  EXPECT_EQ(play.SetPos(4 * f), 0);
  // Step is relative to the position last set: 4 frames plus 2 gives the 6 checked below.
  EXPECT_EQ(play.Step(2 * f), 0);
  EXPECT_EQ(play.GetPos(&position), 0);
  EXPECT_EQ(position.position, 6 * f);
  EXPECT_EQ(position.playing, 0);

  PrPlayFrameFormats formats{};
  EXPECT_EQ(play.FrameRequest(&formats), 0);
  // The order counts, as the two entries are checked by place, v210 first. The size is that of the
  // sequence, not a fixed one.
  EXPECT_EQ(formats.pixelFormatCount, 2);
  EXPECT_EQ(formats.pixelFormats[0], PrPixelFormat("v210"));
  EXPECT_EQ(formats.pixelFormats[1], PrPixelFormat("bgra"));
  EXPECT_EQ(formats.width, 1280);
  EXPECT_EQ(formats.height, 720);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

}  // namespace
