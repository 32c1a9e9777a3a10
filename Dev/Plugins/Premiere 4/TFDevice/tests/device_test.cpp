// The device-control module on the bench: the host drives the deck on the
// card's RS-422 port through xDevice over the real driver stack of each card
// family; the deck's received commands are counted by the simulated VTR. The
// extra exports are called as the playback and record modules call them.
//
// Two programs are built from this file. tfdevice_tests holds the benches
// whose every part runs on the layer's clock; that clock runs ahead of real
// time whenever the whole process waits on it. tfdevice_line_tests (built
// with TFDEVICE_LINE_DECKS) holds the decks on COM lines, whose line server
// keeps real time, and the test host program's own run: they keep real time
// and run alone.
#include <Loomset3.h>
#include <gtest/gtest.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <sys/wait.h>
#include <tarn/kernel.h>
#include <tarn/paced_clock.h>
#include <tarn/ui_test.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceState.h"
#include "RegistryRoot.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace {

#ifndef TFDEVICE_LINE_DECKS
TEST(TFDevicePorts, PortNamesToFlagsAndNames) {
  struct Case {
    const char16_t* name;
    int card;
    uint32_t flags;
    const char* portName;
  } cases[] = {
      {u"TARNFELL PORT", 2, 0x120, ""},
      {u"Tarnfell Port (card2)", 2, 0x220, ""},
      {u"Tarnfell Port (card8)", 1, 0x820, ""},
      {u"COM1", 1, 0x110, "COM1"},
      {u"COM3", 2, 0x212, "COM3"},  // the card whose timing the deck library follows
      {u"COM3", 1, 0x112, "COM3"},  // as the Options dialog maps it
      {u"COM16", 1, 0x11F, "COM16"},
      {u"COM20", 1, 0x11F, "COM20"},  // opened by its own name, not as COM16
      {u"COM98", 3, 0x31F, "COM98"},
      {u"Printer", 1, 0x11F, "COM16"},
  };
  for (const Case& c : cases) {
    uint32_t flags = 0;
    char name[10] = "x";
    mapPortName(c.name, c.card, &flags, name);
    EXPECT_EQ(flags, c.flags) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_STREQ(name, c.portName);
  }
  EXPECT_EQ(timecodeSourceFor(0), 3);
  EXPECT_EQ(timecodeSourceFor(1), 1);
  EXPECT_EQ(timecodeSourceFor(2), 2);
}

TEST(TFDeviceShuttle, SpeedsToModesAndCodes) {
  struct Case {
    int speed;
    int16_t mode;
    int code;
  } cases[] = {{50, 1, 64},   {100, 17, 73}, {-50, 11, 64}, {0, 4, 0},    {-81, 18, 70}, {-80, 11, 70},
               {-41, 11, 61}, {-40, 12, 60}, {-21, 12, 51}, {-20, 13, 51}, {-1, 13, 9},   {1, 3, 9},
               {20, 3, 51},   {21, 2, 51},   {40, 2, 60},   {41, 1, 61},   {80, 1, 70},   {81, 17, 70}};
  for (const Case& c : cases) {
    EXPECT_EQ(shuttleMode(c.speed), c.mode) << c.speed;
    EXPECT_EQ(shuttleCode(c.speed), c.code) << c.speed;
  }
}

struct Family {
  const char* name;
  const char* bench;
};

// A case's name, stable from run to run: family and input mode, e.g. bridge_576i50.
std::string CaseName(const Family& f) {
  const std::string bench = f.bench;
  const auto at = bench.find("sdia=");
  std::string n = f.name;
  if (at != std::string::npos) n += "_" + bench.substr(at + 5, bench.find_first_of(" \n", at + 5) - (at + 5));
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

void PrintTo(const Family& f, std::ostream* os) { *os << CaseName(f); }
#endif

// The card follows its SDI A input, which the deck plays into.
void followSdiA() {
  CLoomset4* card = LoomsetFactory4();
  ASSERT_EQ(card->device_attach(1, 0), 0);
  VARIANT source{};
  source.vt = VT_UI4;
  source.ulVal = 202;
  card->SetCardProperty(43, &source);
  card->device_detach();
  LoomsetDestroy(card);
}

// Boots a bench on the layer's virtual clock (the deck, the card and the
// host's waits keep one time, however busy the machine) with the card
// following its SDI A input, which the deck plays into. The clock runs ahead
// of real time whenever the whole process waits on it, unless a deck sits on
// a COM line: its line's server keeps real time.
void bootDeviceBench(const char* bench) {
  static int serial = 0;
  std::string error;
  ASSERT_TRUE(prhost::BootBenchText(bench, &error,
                                    testing_support::ScratchRoot() + "/DeviceBench" + std::to_string(serial++),
                                    true))
      << error;
  if (std::string(bench).find("vtr COM") == std::string::npos) prhost::BenchClock()->RunAhead(true);
  ASSERT_NO_FATAL_FAILURE(followSdiA());
}

#ifndef TFDEVICE_LINE_DECKS
// The device module in a host of the test's: loaded, initialised on the
// bench's deck, and its status polled until the deck's timecode (01:00:00:00
// or later, where the bench's tape starts) has come with it.
struct DeviceHost {
  prhost::Host host;
  std::unique_ptr<prhost::Plugin> plugin;
  std::unique_ptr<prhost::DeviceDriver> device;
  explicit DeviceHost(const prhost::Options& options = {}) : host(options) {}
  void Load() {
    std::string error;
    plugin = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
    ASSERT_NE(plugin, nullptr) << error;
    device = std::make_unique<prhost::DeviceDriver>(host, *plugin);
  }
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(device->Init(), 0);
    PollUntilTheDeckIsRead();
  }
  void PollUntilTheDeckIsRead() {
    for (int polls = 0; polls < 100 && device->record().timecode < 90000; ++polls) {
      EXPECT_EQ(device->Execute(cmd_Status), 0);
      Sleep(20);
    }
  }
};

class TFDeviceOnTheBench : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override { bootDeviceBench(GetParam().bench); }
  void TearDown() override {
    prhost::ShutdownBench();
  }
  tarnhw::VtrModel& deck() { return tarnhw::BootedBench()->Vtr(0); }

  // The exports, as the other modules bind them.
  struct Exports {
    template <typename F>
    static F bind(HMODULE module, const char* name) {
      return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    explicit Exports(HMODULE module)
        : getSonyRS(bind<BOOL (*)(TarnSonyRSHandle*)>(module, "_TFDeviceGetSonyRS@4")),
          setHackFlag(bind<void (*)(uint8_t, uint32_t)>(module, "_TFDeviceSetHackFlag@8")),
          getPrerollSet(bind<void (*)(int16_t*)>(module, "_TFDeviceGetPrerollSet@4")),
          getStartPlayFC(bind<BOOL (*)(uint32_t*)>(module, "_TFDeviceGetStartPlayFC@4")) {}
    BOOL (*getSonyRS)(TarnSonyRSHandle*);
    void (*setHackFlag)(uint8_t, uint32_t);
    void (*getPrerollSet)(int16_t*);
    BOOL (*getStartPlayFC)(uint32_t*);
  };
};

TEST_P(TFDeviceOnTheBench, SelectorsStatusTransportAndTheExports) {
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Load());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  Exports x(GetModuleHandleA("TFDevice.prm"));
  ASSERT_TRUE(x.getSonyRS && x.setHackFlag && x.getPrerollSet && x.getStartPlayFC);

  // Before init: nothing there.
  EXPECT_EQ(device.Idle(), 0);
  EXPECT_EQ(device.Call(7), device_Unsupported);
  EXPECT_EQ(device.Execute(cmd_Status), 0);
  uint32_t field = 99;
  EXPECT_FALSE(x.getStartPlayFC(&field));
  TarnSonyRSHandle handle = reinterpret_cast<TarnSonyRSHandle>(1);
  EXPECT_TRUE(x.getSonyRS(&handle));
  EXPECT_EQ(handle, nullptr);

  ASSERT_EQ(device.Init(), 0);
  EXPECT_EQ(device.Execute(cmd_GetFeatures), 0);
  EXPECT_EQ(device.record().features, 0x011FFDE8);
  EXPECT_EQ(device.Execute(cmd_GetDeviceName), 0);
  EXPECT_STREQ(device.record().nameBuffer, "Tarnfell Device");
  // The host polls the status; the deck's timecode arrives with the poll.
  for (int polls = 0; polls < 100 && device.record().timecode < 90000; ++polls) {
    EXPECT_EQ(device.Execute(cmd_Status), 0);
    Sleep(20);
  }
  EXPECT_EQ(device.record().frameRate, 25);
  EXPECT_EQ(device.record().dropFrame, 0);
  EXPECT_GE(device.record().timecode, 90000);  // 01:00:00:00 at 25 frames
  EXPECT_TRUE(x.getSonyRS(&handle));
  EXPECT_NE(handle, nullptr);
  EXPECT_TRUE(x.getStartPlayFC(&field));
  EXPECT_EQ(field, 0u);
  int16_t preroll = 0;
  x.getPrerollSet(&preroll);
  EXPECT_EQ(preroll, 2);  // no host preroll asked: 2, not the stored 3
  x.setHackFlag(1, 4);  // the record module asks for the host's preroll
  x.getPrerollSet(&preroll);
  EXPECT_EQ(preroll, 3);
  // A locate while the record module asks for the host's preroll only
  // converts it (75 frames at 25: 3 s) and moves nothing.
  const uint32_t presets = deck().CountOf(0x44, 0x14);
  EXPECT_EQ(device.Execute(cmd_Locate, 0, 90100, 100), 0);
  x.getPrerollSet(&preroll);
  EXPECT_EQ(preroll, 4);
  EXPECT_EQ(deck().CountOf(0x44, 0x14), presets);
  x.setHackFlag(1, 0);  // bits 0: all cleared
  x.getPrerollSet(&preroll);
  EXPECT_EQ(preroll, 2);

  // Host modes and shuttle speeds: the deck's commands.
  struct Step {
    int16_t command, mode;
    uint8_t cmd1, cmd2;
  } steps[] = {
      {cmd_NewMode, 1, 0x20, 0x01},  {cmd_NewMode, 4, 0x21, 0x11},  {cmd_NewMode, 5, 0x20, 0x10},
      {cmd_NewMode, 6, 0x20, 0x20},  {cmd_NewMode, 2, 0x21, 0x13},  {cmd_NewMode, 13, 0x21, 0x21},
      {cmd_NewMode, 9, 0x21, 0x11},  {cmd_NewMode, 0, 0x20, 0x00},  {cmd_Shuttle, 50, 0x21, 0x13},
      {cmd_Shuttle, 100, 0x21, 0x13}, {cmd_Shuttle, -50, 0x21, 0x23}, {cmd_Shuttle, 0, 0x21, 0x11},
  };
  for (const Step& s : steps) {
    const uint32_t before = deck().CountOf(s.cmd1, s.cmd2);
    EXPECT_EQ(device.Execute(s.command, s.mode), 0);
    EXPECT_GT(deck().CountOf(s.cmd1, s.cmd2), before) << s.command << " " << s.mode;
  }
  // While the record module's capture runs, transport requests reach no deck.
  x.setHackFlag(1, 2);
  const uint32_t received = deck().MessagesReceived();
  EXPECT_EQ(device.Execute(cmd_NewMode, 1), 0);
  EXPECT_EQ(device.Execute(cmd_NewMode, 0), 0);
  EXPECT_EQ(deck().MessagesReceived(), received);
  x.setHackFlag(0, 2);

  // A locate before the tape's preroll point: the timecode error, no move.
  host.transcript().Clear();
  EXPECT_EQ(device.Execute(cmd_Locate, 0, 10, 75), device_ErrorPosted);
  EXPECT_NE(host.transcript().Text().find("Timecode error. Check VTR, the tape and PremierePro setup!"),
            std::string::npos);
  EXPECT_EQ(deck().CountOf(0x44, 0x14), presets);

  // Quiet lets the deck go; restart takes it again; cleanup forgets the state.
  EXPECT_EQ(device.Quiet(), 0);
  EXPECT_TRUE(x.getSonyRS(&handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(device.Restart(), 0);
  EXPECT_TRUE(x.getSonyRS(&handle));
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(device.Cleanup(), 0);
  EXPECT_FALSE(x.getStartPlayFC(&field));
  EXPECT_EQ(device.Execute(cmd_Status), 0);  // no block: nothing done
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The host may init the module before the playback module has activated the
// card: the card's mode is then not the one it plays in, and the deck's rate
// read at init is wrong. The activation the playback module reports makes the
// next status read the rate again, on the card's own mode.
TEST(TFDeviceCardActivation, TheStatusFollowsTheCardActivatedAfterInit) {
  std::string error;
  ASSERT_TRUE(prhost::BootBenchText("card bridge 0x210 sdia=576i50\nvtr card0:0 rate=25 start=01:00:00:00\n", &error,
                                    testing_support::ScratchRoot() + "/DeviceBenchLateCard", true))
      << error;
  prhost::BenchClock()->RunAhead(true);
  {
    prhost::Host host;
    auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
    ASSERT_NE(plugin, nullptr) << error;
    prhost::DeviceDriver device(host, *plugin);
    auto setHackFlag = reinterpret_cast<void (*)(uint8_t, uint32_t)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("TFDevice.prm"), "_TFDeviceSetHackFlag@8")));
    ASSERT_NE(setHackFlag, nullptr);
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.Execute(cmd_Status), 0);
    const int16_t before = device.record().frameRate;
    // The playback module's activation: the card takes the mode of the
    // picture it plays (here its SDI A input's), then clears its bit.
    ASSERT_NO_FATAL_FAILURE(followSdiA());
    setHackFlag(0, 1);
    for (int polls = 0; polls < 100 && device.record().timecode < 90000; ++polls) {
      EXPECT_EQ(device.Execute(cmd_Status), 0);
      Sleep(20);
    }
    EXPECT_NE(before, 25) << "the card's mode before activation already gave the deck's rate: nothing shown";
    EXPECT_EQ(device.record().frameRate, 25);
    EXPECT_GE(device.record().timecode, 90000);  // 01:00:00:00 at 25 frames
    EXPECT_EQ(device.Cleanup(), 0);
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
  }
  prhost::ShutdownBench();
}

// The playback and record modules set and clear their bits from their own
// threads while the host runs commands on a third: no bit is lost.
TEST_P(TFDeviceOnTheBench, FlagBitsFromTwoThreadsWhileTheHostRunsCommands) {
  prhost::Options options;
  options.modalAnswer = IDOK;
  DeviceHost run(options);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  Exports x(GetModuleHandleA("TFDevice.prm"));
  std::atomic<bool> go{false};
  // The playback module's bit 1 (not activated); the record module's 2
  // (capture running) and 4 (host preroll asked), as they pass them.
  auto toggler = [&](std::vector<uint32_t> bits) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i)
      for (uint32_t bit : bits) {
        x.setHackFlag(1, bit);
        x.setHackFlag(0, bit);
      }
    for (uint32_t bit : bits) x.setHackFlag(1, bit);
  };
  std::thread playback(toggler, std::vector<uint32_t>{1}), record(toggler, std::vector<uint32_t>{2, 4});
  go = true;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(device.Execute(cmd_Status), 0);
  playback.join();
  record.join();
  int16_t preroll = 0;
  x.getPrerollSet(&preroll);
  EXPECT_EQ(preroll, 3) << "the record module's bit was lost";
  const uint32_t received = deck().MessagesReceived();
  EXPECT_EQ(device.Execute(cmd_NewMode, 1), 0);
  EXPECT_EQ(deck().MessagesReceived(), received) << "the record module's capture bit was lost";
  host.transcript().Clear();
  EXPECT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 100), device_ExportFailed)
      << "the playback module's bit was lost";
  EXPECT_NE(host.transcript().Text().find("playback is not activated"), std::string::npos);
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}


// Export to Tape needs the playback module's output active: while it is
// not, the module says so and answers 5; once the playback module has
// activated it again, the dialog opens. Transport requests reach the deck
// either way.
TEST_P(TFDeviceOnTheBench, ExportToTapeWaitsForThePlaybackToBeActivated) {
  prhost::Options options;
  options.modalAnswer = IDOK;
  DeviceHost run(options);
  prhost::Host& host = run.host;
  std::string error;
  ASSERT_TRUE(host.SetTimelines("timeline 1 width=720 height=576 rate=25/1\nrender 0 20\n", &error)) << error;
  auto playModule = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
  ASSERT_NE(playModule, nullptr) << error;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::DeviceDriver& device = *run.device;
  prhost::PlaybackDriver play(host, *playModule);
  ASSERT_EQ(play.Startup(), 0);
  ASSERT_EQ(play.Open(1), 0);
  ASSERT_EQ(play.Call(playmod_VideoSequenceHasChanged, play.player(), 0), 0);
  ASSERT_EQ(play.SetDisp(), 0);
  ASSERT_EQ(play.Activate(true), 0);
  ASSERT_EQ(play.Activate(false), 0);

  host.transcript().Clear();
  EXPECT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 100), device_ExportFailed);
  EXPECT_EQ(device.record().printProc, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Export to Tape"), nullptr);
  EXPECT_NE(host.transcript().Text().find("\"Tarnfell Device\" \"Due to Adobe bug 1934246, playback is not "
                                          "activated.\nPlease click the preview area and try again.\""),
            std::string::npos)
      << host.transcript().Text();
  const uint32_t plays = deck().CountOf(0x20, 0x01);
  EXPECT_EQ(device.Execute(cmd_NewMode, 1), 0);
  EXPECT_GT(deck().CountOf(0x20, 0x01), plays) << "the playback module's bit held the deck's transport";
  EXPECT_EQ(device.Execute(cmd_NewMode, 0), 0);

  ASSERT_EQ(play.Activate(true), 0);
  host.transcript().Clear();
  EXPECT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 100), 0);
  EXPECT_NE(device.record().printProc, nullptr);
  EXPECT_EQ(host.transcript().Text().find("playback is not activated"), std::string::npos);
  HWND dialog = FindWindowA(nullptr, "Export to Tape");
  ASSERT_NE(dialog, nullptr);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(play.Activate(false), 0);
  EXPECT_EQ(play.Close(), 0);
  EXPECT_EQ(play.Shutdown(), 0);
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}


// What the host may get wrong, each answered plainly with nothing else
// changed: no record at all, unknown selectors, a record whose private block
// is missing or is not the one the module made (never read), missing
// callbacks and name buffers.
TEST_P(TFDeviceOnTheBench, BadHostInputIsAnsweredAndChangesNothing) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the answers do not depend on the card";
  prhost::Options options;
  options.modalAnswer = IDOK;
  DeviceHost run(options);
  ASSERT_NO_FATAL_FAILURE(run.Load());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  Exports x(GetModuleHandleA("TFDevice.prm"));
  auto entry = reinterpret_cast<PrDeviceEntryFunc>(run.plugin->entry());
  struct Answer {
    int16_t selector;
    int16_t answer;
  };
  // No record: a null handle, or a handle to a null record.
  const Answer noRecord[] = {{device_Init, device_NoPrivateData},    {device_Setup, device_NoPrivateData},
                             {device_Execute, device_NoPrivateData}, {device_Cleanup, device_NoPrivateData},
                             {device_Restart, device_NoPrivateData}, {device_Quiet, device_NoPrivateData},
                             {device_Idle, 0},                       {7, device_Unsupported},
                             {-1, device_Unsupported},               {100, device_Unsupported}};
  PrDeviceRecord* none = nullptr;
  for (const Answer& a : noRecord) {
    EXPECT_EQ(entry(a.selector, nullptr), a.answer) << "selector " << a.selector;
    EXPECT_EQ(entry(a.selector, &none), a.answer) << "selector " << a.selector;
  }
  ASSERT_EQ(device.Init(), 0);
  run.PollUntilTheDeckIsRead();
  TarnSonyRSHandle sony = nullptr;
  ASSERT_TRUE(x.getSonyRS(&sony));
  ASSERT_NE(sony, nullptr);

  // A block the module did not make, filled with what is not a state, and
  // none at all: every selector that needs the state answers -1 and the
  // deck stays as it was.
  PrMemoryHandle own = device.record().privateData;
  // The state is built in the host's block itself, the size of the state:
  // the deck the exports hand out is the one held there.
  ASSERT_NE(own, nullptr);
  EXPECT_NE(host.transcript().Text().find("memory.newHandle(" + std::to_string(sizeof(DeviceState)) + ")"),
            std::string::npos);
  EXPECT_EQ(reinterpret_cast<const DeviceState*>(*own)->deck.load(), sony);
  EXPECT_EQ(reinterpret_cast<const DeviceState*>(*own)->connected.load(), 1);
  PrMemoryHandle foreign = host.Functions()->memory->newHandle(136);
  memset(*foreign, 0x41, 136);
  for (PrMemoryHandle block : {foreign, PrMemoryHandle(nullptr)}) {
    SCOPED_TRACE(block ? "a block of the host's" : "no block");
    device.record().privateData = block;
    const uint32_t received = deck().MessagesReceived();
    for (int16_t selector : {device_Init, device_Setup, device_Execute, device_Cleanup, device_Restart, device_Quiet})
      EXPECT_EQ(device.Call(selector), device_NoPrivateData) << "selector " << selector;
    EXPECT_EQ(device.Execute(cmd_NewMode, 1), device_NoPrivateData);
    EXPECT_EQ(deck().MessagesReceived() - received, 0u) << "the deck was told something";
    EXPECT_TRUE(x.getSonyRS(&sony));
    EXPECT_NE(sony, nullptr) << "the deck was let go";
    EXPECT_EQ(device.record().privateData, block);
  }
  host.Functions()->memory->disposeHandle(foreign);
  device.record().privateData = own;
  EXPECT_EQ(device.Execute(cmd_Status), 0);
  EXPECT_GE(device.record().timecode, 90000);

  // The name into buffers of the host's: none, too small, exactly right.
  struct Name {
    int32_t size;
    const char* expected;
  } names[] = {{0, ""}, {1, ""}, {5, "Tarn"}, {16, "Tarnfell Device"}, {64, "Tarnfell Device"}};
  char* const buffer = device.record().nameBuffer;
  const int32_t bufferSize = device.record().nameBufferSize;
  for (const Name& n : names) {
    char text[64];
    memset(text, 0, sizeof text);
    device.record().nameBuffer = text;
    device.record().nameBufferSize = n.size;
    EXPECT_EQ(device.Execute(cmd_GetDeviceName), 0);
    EXPECT_STREQ(text, n.expected) << "a buffer of " << n.size;
  }
  device.record().nameBuffer = nullptr;
  device.record().nameBufferSize = 64;
  EXPECT_EQ(device.Execute(cmd_GetDeviceName), 0);
  device.record().nameBuffer = buffer;
  device.record().nameBufferSize = bufferSize;

  // No callbacks and no host functions: a locate that cannot be made is
  // refused without a message (nothing to post it through), answering 0.
  PrHostFunctions* functions = device.record().hostFuncs;
  device.record().abortCheck = nullptr;
  device.record().failureNotice = nullptr;
  device.record().timecodeReport = nullptr;
  device.record().hostFuncs = nullptr;
  const uint32_t presets = deck().CountOf(0x44, 0x14);
  EXPECT_EQ(device.Execute(cmd_Locate, 0, 10, 75), 0);
  EXPECT_EQ(deck().CountOf(0x44, 0x14), presets);
  device.record().hostFuncs = functions;
  EXPECT_EQ(device.Cleanup(), 0);
  EXPECT_EQ(device.Cleanup(), 0) << "a second cleanup has nothing to do";
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Locate with preroll: the deck cued to the preroll point, then played into
// the target. With a preroll longer than the play the locate waits for (400
// idle reads of 5 ms: some 50 frames at 25), the locate ends while the deck
// still plays towards the target, short of it by the rest of the preroll.
TEST_P(TFDeviceOnTheBench, LocateWithPrerollPlaysIntoTheTarget) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the deck does not depend on the card";
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  constexpr int32_t kTarget = 90000 + 500;
  struct Case {
    int16_t preroll;
    int64_t shortOfTargetMin, shortOfTargetMax;  // where the deck is when the locate returns
  } cases[] = {{25, 0, 0}, {75, 10, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a preroll of " + std::to_string(c.preroll) + " frames");
    deck().Park(90000 + 100);
    device.Execute(cmd_NewMode, 0);
    for (int polls = 0; polls < 100 && device.record().timecode != 90000 + 100; ++polls) {
      device.Execute(cmd_Status);
      Sleep(20);
    }
    const uint32_t steps = deck().CountOf(0x21, 0x11) + deck().CountOf(0x21, 0x21);
    const uint32_t plays = deck().CountOf(0x20, 0x01);
    const int failures = device.failureNotices;
    EXPECT_EQ(device.Execute(cmd_Locate, 0, kTarget, c.preroll), 0);
    const int64_t shortOf = int64_t(kTarget) - int64_t(deck().Position());
    EXPECT_EQ(device.record().mode, 1);
    EXPECT_EQ(deck().Mode(), tarnhw::VtrMode::Play);
    EXPECT_EQ(deck().CountOf(0x21, 0x11) + deck().CountOf(0x21, 0x21), steps) << "stepped on the preroll point";
    EXPECT_EQ(deck().CountOf(0x20, 0x01) - plays, 1u);
    EXPECT_EQ(device.failureNotices, failures);
    EXPECT_GE(shortOf, c.shortOfTargetMin - 2);
    EXPECT_LE(shortOf, c.shortOfTargetMax);
    EXPECT_EQ(deck().InPoint(), uint32_t(kTarget));
    Sleep(2000);
    EXPECT_GT(int64_t(deck().Position()), int64_t(kTarget)) << "the deck plays on through the target";
  }
  device.Execute(cmd_NewMode, 0);
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The deck library's steps, as the deck counts them: a step forward is a
// jog still, one frame forward and a jog still; a step back a jog still, one
// frame back and a jog still.
constexpr uint32_t kForwardJogsOfAStep = 3, kForwardJogsOfAStepBack = 2;

// Locate with preroll when the deck stops off the preroll point: a deck
// whose search lands 1 to 10 frames off is stepped onto it and played into
// the target; more than 10 off, or a tape that ends before the point, posts
// the timecode error; a deck that does not move under the steps (at the
// tape's end) posts it too, and is still told to play.
TEST_P(TFDeviceOnTheBench, LocateOffThePrerollPoint) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the deck does not depend on the card";
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  constexpr int32_t kTarget = 90000 + 500, kPreroll = 25, kPoint = kTarget - kPreroll;
  constexpr uint32_t kDay = 24u * 3600u * 25u;
  struct Case {
    const char* name;
    int seekOff;            // the deck's search stops this short of the point (past it when negative)
    uint32_t tapeFrames;    // the tape's length
    int16_t result;
    uint32_t forward, back;  // steps sent
    bool failed;             // a failure notice and the timecode error
    uint32_t plays;
  } cases[] = {
      {"4 short: stepped forward onto it", 4, kDay, 0, 4, 0, false, 1},
      {"3 past: stepped back onto it", -3, kDay, 0, 0, 3, false, 1},
      {"10 short: the most it steps", 10, kDay, 0, 10, 0, false, 1},
      {"11 short: too far off", 11, kDay, device_ErrorPosted, 0, 0, true, 0},
      {"the tape ends 30 before the point", 0, uint32_t(kPoint) - 30 + 1, device_ErrorPosted, 0, 0, true, 0},
      {"the tape ends 5 before the point: the step does not move it", 0, uint32_t(kPoint) - 5 + 1,
       device_ErrorPosted, 1, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deck().LoadTape(std::make_unique<tarnhw::VtrTape>(25, false, c.tapeFrames));
    deck().Park(90000 + 100);
    device.Execute(cmd_NewMode, 0);
    for (int polls = 0; polls < 100 && device.record().timecode != 90000 + 100; ++polls) {
      device.Execute(cmd_Status);
      Sleep(20);
    }
    if (c.seekOff != 0) deck().ArmFault({tarnhw::VtrFaultKind::SeekOff, 1, 0x20, 0x30, c.seekOff});
    const uint32_t forward = deck().CountOf(0x21, 0x11), back = deck().CountOf(0x21, 0x21);
    const uint32_t plays = deck().CountOf(0x20, 0x01);
    const int failures = device.failureNotices;
    host.transcript().Clear();
    EXPECT_EQ(device.Execute(cmd_Locate, 0, kTarget, kPreroll), c.result);
    EXPECT_EQ(deck().CountOf(0x21, 0x21) - back, c.back);
    EXPECT_EQ(deck().CountOf(0x21, 0x11) - forward, kForwardJogsOfAStep * c.forward + kForwardJogsOfAStepBack * c.back);
    EXPECT_EQ(deck().CountOf(0x20, 0x01) - plays, c.plays);
    EXPECT_EQ(device.failureNotices - failures, c.failed ? 1 : 0);
    EXPECT_EQ(host.transcript().Text().find("Timecode error. Check VTR, the tape and PremierePro setup!") !=
                  std::string::npos,
              c.failed);
    if (c.result == 0) {
      // Stepped onto the point, then played the preroll into the target.
      EXPECT_EQ(device.record().mode, 1);
      EXPECT_EQ(deck().Mode(), tarnhw::VtrMode::Play);
      EXPECT_LE(std::abs(int64_t(deck().Position()) - kTarget), 2);
    }
  }
  device.Execute(cmd_NewMode, 0);
  deck().LoadTape(std::make_unique<tarnhw::VtrTape>(25, false, kDay));
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

#else
// The Options dialog on a bench with decks on two COM lines and on the card's
// port, each tape at its own hour: the ports that open are listed with the card's
// port, a stored choice out of range is reset and stored back, OK stores the
// port and the timecode source and the next deck the module takes is on the
// chosen line (COM20 by its own name), Cancel changes nothing.
TEST(TFDeviceOptions, ThePortsListedAndTheChoiceDrivesTheDeckItNames) {
  std::string error;
  ASSERT_TRUE(
      prhost::BootBenchText("card quill 9 sdia=576i50\nvtr card0:0 rate=25 start=01:00:00:00\n"
                            "vtr COM3 rate=25 start=02:00:00:00\nvtr COM20 rate=25 start=03:00:00:00\n",
                            &error, testing_support::ScratchRoot() + "/DeviceOptionsBench", true))
      << error;
  {
    RegistryRoot registry;
    ASSERT_TRUE(registry.open("Software\\Tarnfell\\Premiere Pro\\CS4", HKEY_CURRENT_USER));
    registry.setInt("TFDevicePort", 7);
    registry.setInt("TFDeviceTCS", 5);
  }
  auto stored = [](const char* name) {
    RegistryRoot registry;
    int value = -1;
    if (registry.open("Software\\Tarnfell\\Premiere Pro\\CS4", HKEY_CURRENT_USER))
      registry.getInt(name, -1, value);
    return value;
  };
  prhost::Host host;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
  ASSERT_NE(plugin, nullptr) << error;
  prhost::DeviceDriver device(host, *plugin);
  ASSERT_EQ(device.Init(), 0);
  EXPECT_EQ(stored("TFDevicePort"), 0);
  EXPECT_EQ(stored("TFDeviceTCS"), 0);
  // The deck the module drives, known by its tape's hour.
  auto deckHour = [&] {
    device.record().timecode = 0;
    for (int polls = 0; polls < 100 && device.record().timecode == 0; ++polls) {
      device.Execute(cmd_Status);
      Sleep(20);
    }
    return int(device.record().timecode / (3600 * 25));
  };
  auto reconnect = [&] {
    EXPECT_EQ(device.Quiet(), 0);
    EXPECT_EQ(device.Restart(), 0);
  };
  EXPECT_EQ(deckHour(), 2) << "the first port listed: COM3";

  struct Shown {
    std::vector<std::string> ports, sources;
    int port = -2, source = -2;
  } shown;
  auto items = [](HWND combo) {
    std::vector<std::string> out;
    const int n = int(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      char text[64] = {};
      SendMessageA(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(text));
      out.push_back(text);
    }
    return out;
  };
  std::function<int(HWND)> act;
  std::string caption;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    if (box.window == nullptr) return IDCANCEL;
    caption = box.caption;
    HWND ports = GetDlgItem(box.window, 2001), sources = GetDlgItem(box.window, 2002);
    shown.ports = items(ports);
    shown.sources = items(sources);
    shown.port = int(SendMessageA(ports, CB_GETCURSEL, 0, 0));
    shown.source = int(SendMessageA(sources, CB_GETCURSEL, 0, 0));
    return act(box.window);
  });
  auto choose = [](int port, int source) {
    return [port, source](HWND dialog) {
      SendDlgItemMessageA(dialog, 2001, CB_SETCURSEL, WPARAM(port), 0);
      SendDlgItemMessageA(dialog, 2002, CB_SETCURSEL, WPARAM(source), 0);
      return IDOK;
    };
  };

  // As stored: the first port and AUTO. The picture as the user sees it.
  act = [](HWND dialog) {
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(dialog),
                                           std::string(TFDEVICE_SCREENSHOTS) + "/options_dialog.png"));
    return IDCANCEL;
  };
  EXPECT_EQ(device.Setup(), 0);
  EXPECT_EQ(caption, "Options");
  EXPECT_EQ(shown.ports, (std::vector<std::string>{"COM3", "COM20", "TARNFELL PORT"}));
  EXPECT_EQ(shown.sources, (std::vector<std::string>{"AUTO", "LTC", "VITC"}));
  EXPECT_EQ(shown.port, 0);
  EXPECT_EQ(shown.source, 0);

  struct Choice {
    int port, source;
    int hour;  // of the tape in the deck on that line
  } choices[] = {{2, 2, 1}, {1, 1, 3}, {0, 0, 2}};
  for (const Choice& c : choices) {
    SCOPED_TRACE("port " + std::to_string(c.port));
    act = choose(c.port, c.source);
    EXPECT_EQ(device.Setup(), 0);
    EXPECT_EQ(stored("TFDevicePort"), c.port);
    EXPECT_EQ(stored("TFDeviceTCS"), c.source);
    reconnect();
    EXPECT_EQ(deckHour(), c.hour);
  }
  // Cancel after choosing: nothing stored, the same deck.
  act = [](HWND dialog) {
    SendDlgItemMessageA(dialog, 2001, CB_SETCURSEL, 2, 0);
    SendDlgItemMessageA(dialog, 2002, CB_SETCURSEL, 1, 0);
    return IDCANCEL;
  };
  EXPECT_EQ(device.Setup(), 0);
  EXPECT_EQ(stored("TFDevicePort"), 0);
  EXPECT_EQ(stored("TFDeviceTCS"), 0);
  reconnect();
  EXPECT_EQ(deckHour(), 2);
  // OK with no port chosen keeps the port.
  act = choose(-1, 2);
  EXPECT_EQ(device.Setup(), 0);
  EXPECT_EQ(stored("TFDevicePort"), 0);
  EXPECT_EQ(stored("TFDeviceTCS"), 2);
  reconnect();
  EXPECT_EQ(deckHour(), 2);
  tarn::ui::SetModalResponder(nullptr);
  EXPECT_EQ(device.Cleanup(), 0);
  prhost::ShutdownBench();
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

#endif

#ifndef TFDEVICE_LINE_DECKS
// Go-to: the deck cued to the target, the host's mode 8 kept while the deck
// travels and 0 once it is there; a go-to onto the frame the deck stands on
// pauses a deck that moved and sends nothing to a stopped one.
TEST_P(TFDeviceOnTheBench, GoToCuesTheDeckAndReportsItThere) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the deck does not depend on the card";
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  // The host hands back the mode it was last told.
  auto poll = [&] { return device.Execute(cmd_Status, device.record().mode); };
  auto settleAt = [&](int32_t frame) {
    for (int polls = 0; polls < 500 && device.record().timecode != frame; ++polls) {
      poll();
      Sleep(20);
    }
    ASSERT_EQ(device.record().timecode, frame);
  };
  auto cues = [&] { return deck().CountOf(0x24, 0x31); };
  auto pauses = [&] { return deck().CountOf(0x21, 0x11); };
  deck().Park(90100);
  device.Execute(cmd_NewMode, 0);
  ASSERT_NO_FATAL_FAILURE(settleAt(90100));

  struct Leg {
    int32_t target;
    const char* what;
  } legs[] = {{92600, "forward"}, {91000, "back"}};
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.what);
    const uint32_t cuesBefore = cues();
    EXPECT_EQ(device.Execute(cmd_GoTo, 0, leg.target), 0);
    EXPECT_EQ(device.record().mode, 8);
    EXPECT_EQ(cues() - cuesBefore, 1u);
    Sleep(200);  // the deck library's status poll has seen the deck leave
    EXPECT_EQ(poll(), 0);
    EXPECT_NE(device.record().timecode, leg.target) << "the deck is there at once";
    EXPECT_EQ(device.record().mode, 8) << "the travelling deck's mode is the host's";
    ASSERT_NO_FATAL_FAILURE(settleAt(leg.target));
    EXPECT_EQ(device.record().mode, 0) << "there: the host is told so";
    EXPECT_EQ(deck().Position(), uint32_t(leg.target));
    EXPECT_EQ(cues() - cuesBefore, 1u);
  }
  // There after a move: the same go-to pauses the deck and reports 4.
  uint32_t cuesBefore = cues(), pausesBefore = pauses();
  EXPECT_EQ(device.Execute(cmd_GoTo, 0, 91000), 0);
  EXPECT_EQ(device.record().mode, 4);
  EXPECT_EQ(pauses() - pausesBefore, 1u);
  EXPECT_EQ(cues(), cuesBefore);

  // Stopped on the target: nothing sent; the status reports it there.
  device.Execute(cmd_NewMode, 0);
  ASSERT_NO_FATAL_FAILURE(settleAt(91000));
  const uint32_t stopsBefore = deck().CountOf(0x20, 0x00);
  pausesBefore = pauses();
  EXPECT_EQ(device.Execute(cmd_GoTo, 0, 91000), 0);
  EXPECT_EQ(device.record().mode, 8);
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(device.record().mode, 0);
  EXPECT_EQ(cues(), cuesBefore);
  EXPECT_EQ(pauses(), pausesBefore);
  EXPECT_EQ(deck().CountOf(0x20, 0x00), stopsBefore);
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The status reconciles the module's mode with the deck's own status, by
// mode: 0 becomes play when the deck plays; the modes the deck may be seen
// stopped in become 0 when it is; steps, pause, go-to and the modes above 18
// are left as they are whatever the deck shows.
TEST_P(TFDeviceOnTheBench, TheStatusReconcilesTheModeWithTheDeck) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the deck does not depend on the card";
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  Exports x(GetModuleHandleA("TFDevice.prm"));
  struct Case {
    bool playing;  // the deck's own state
    int16_t mode;  // the module's mode
    int16_t reported;
  } cases[] = {
      {false, 0, 0},  {true, 0, 1},    {false, 1, 0},   {true, 1, 1},    {false, 2, 0},   {false, 3, 0},
      {false, 5, 0},  {true, 5, 5},    {false, 6, 0},   {false, 7, 0},   {false, 11, 0},  {false, 12, 0},
      {false, 13, 0}, {false, 17, 0},  {false, 18, 0},  {true, 18, 18},  {false, 4, 4},   {false, 8, 8},
      {false, 9, 9},  {false, 10, 10}, {false, 14, 14}, {false, 15, 15}, {false, 16, 16}, {true, 4, 4},
      {true, 16, 16}, {false, 19, 19}, {false, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.playing ? "playing" : "stopped") + ", mode " + std::to_string(c.mode));
    device.Execute(cmd_NewMode, c.playing ? 1 : 0);
    for (int polls = 0; polls < 50 && (deck().Mode() == tarnhw::VtrMode::Play) != c.playing; ++polls)
      Sleep(20);
    ASSERT_EQ(deck().Mode() == tarnhw::VtrMode::Play, c.playing);
    Sleep(200);  // the deck library's status poll has seen it
    // The module's mode set as while a capture runs: no deck command.
    x.setHackFlag(1, 2);
    device.Execute(cmd_NewMode, c.mode);
    x.setHackFlag(0, 2);
    EXPECT_EQ(device.Execute(cmd_Status, -1), 0);
    EXPECT_EQ(device.record().mode, c.reported);
    EXPECT_EQ(deck().Mode() == tarnhw::VtrMode::Play, c.playing) << "the status moved the deck";
  }
  device.Execute(cmd_NewMode, 0);
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// Dialog 107 in each edit mode: the tracks and the print's preroll and delay
// for Assemble (all tracks, fixed) and Insert (V1 and A1-A8 to choose, TC
// off); the manual edit timing instead for Record, the edit points fixed.
TEST_P(TFDeviceOnTheBench, TheExportToTapeDialogInEachEditMode) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the dialog does not depend on the card";
  // Before the deck's timecode is known the host has no Export to Tape.
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  ASSERT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 250), 0);
  EXPECT_NE(device.record().printProc, nullptr);
  EXPECT_EQ(device.record().mode, 7);
  HWND dialog = FindWindowA(nullptr, "Export to Tape");
  ASSERT_NE(dialog, nullptr);
  char text[32] = {};
  GetDlgItemTextA(dialog, 1019, text, sizeof text);
  EXPECT_STREQ(text, "00;00;00;00");
  GetDlgItemTextA(dialog, 1018, text, sizeof text);
  EXPECT_STREQ(text, "00;00;09;24");  // OUT: the duration's last frame
  GetDlgItemTextA(dialog, 1020, text, sizeof text);
  EXPECT_STREQ(text, "00;00;10;00");
  // IN typed: OUT follows over the duration; OUT typed: IN follows, not below 0.
  SetDlgItemTextA(dialog, 1019, "01:00:10:00");
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1019, EN_KILLFOCUS), 0);
  GetDlgItemTextA(dialog, 1018, text, sizeof text);
  EXPECT_STREQ(text, "01;00;19;24");
  SetDlgItemTextA(dialog, 1018, "00:00:02:00");
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1018, EN_KILLFOCUS), 0);
  GetDlgItemTextA(dialog, 1019, text, sizeof text);
  EXPECT_STREQ(text, "00;00;00;00");
  SetDlgItemTextA(dialog, 1019, "00:00:04:00");
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1019, EN_KILLFOCUS), 0);
  struct Mode {
    int control;
    const char* png;
    bool tracksShown, inEnabled;
  } modes[] = {{1022, "export_to_tape_assemble.png", true, true},
               {1023, "export_to_tape_insert.png", true, true},
               {1016, "export_to_tape_record.png", false, false}};
  for (const Mode& m : modes) {
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(m.control, BN_CLICKED), LPARAM(GetDlgItem(dialog, m.control)));
    EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, 1026)) != FALSE, m.tracksShown) << m.png;
    EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, 1045)) != FALSE, !m.tracksShown) << m.png;
    EXPECT_EQ(IsWindowEnabled(GetDlgItem(dialog, 1019)) != FALSE, m.inEnabled) << m.png;
    // The deck's timecode and status as the dialog shows them are the bench's
    // of the moment: blanked for the picture.
    for (int id : {1038, 1039, 1040}) SetDlgItemTextA(dialog, id, "");
    KillTimer(dialog, 1);
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(dialog),
                                           std::string(TFDEVICE_SCREENSHOTS) + "/" + m.png))
        << m.png;
  }
  // Insert: TC is off and cannot be chosen; V1 and the audio tracks can.
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1023, BN_CLICKED), LPARAM(GetDlgItem(dialog, 1023)));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 1005), BST_UNCHECKED);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 1005)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, 1027)));
  // CLOSE: the dialog goes; the next Export to Tape answers 5 once, the one
  // after opens it again.
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 250), device_ExportFailed);
  EXPECT_EQ(device.record().printProc, nullptr);
  EXPECT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 250), 0);
  dialog = FindWindowA(nullptr, "Export to Tape");
  ASSERT_NE(dialog, nullptr);
  // The window frame closes it too.
  SendMessageA(dialog, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The print procedure's failures, its phases called as the host calls them:
// STOP during the print, a deck already past IN + offset when the start
// field is sought, a refused auto edit; and Record mode, which runs until
// the host's end.
TEST_P(TFDeviceOnTheBench, ExportToTapeStopsFailuresAndRecordMode) {
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  ASSERT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 100), 0);
  HWND dialog = FindWindowA(nullptr, "Export to Tape");
  ASSERT_NE(dialog, nullptr);
  auto type = [&](int id, const char* text) {
    SetDlgItemTextA(dialog, id, text);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), 0);
  };
  auto press = [&](int id) { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id))); };
  auto phase = [&](int32_t p) { return device.record().printProc(device.handle(), p); };
  const uint8_t stop[2] = {0x20, 0x00};
  press(1022);  // Assemble

  // STOP pressed while printing: the deck stopped, the preset cleared.
  type(1019, "01:00:10:00");
  press(1017);
  EXPECT_EQ(phase(print_Start), 0);
  EXPECT_EQ(phase(print_Progress), 0);
  press(1042);
  uint32_t stops = deck().CountOf(stop[0], stop[1]);
  const uint32_t failures = uint32_t(device.failureNotices);
  EXPECT_EQ(phase(print_Progress), print_ErrFailed);
  EXPECT_GT(deck().CountOf(stop[0], stop[1]), stops);
  EXPECT_EQ(uint32_t(device.failureNotices), failures + 1);
  Sleep(200);
  EXPECT_NE(deck().Mode(), tarnhw::VtrMode::AutoEdit);
  EXPECT_EQ(phase(print_End), print_Finished);

  // No preroll: the deck is on IN before a field count could be found.
  type(1044, "0");
  press(1017);
  EXPECT_EQ(phase(print_Start), print_ErrFailed);
  EXPECT_EQ(uint32_t(device.failureNotices), failures + 2);
  type(1044, "3");

  // The deck refuses the auto edit.
  deck().ArmFault({tarnhw::VtrFaultKind::Nak, 1, 0x20, 0x42, 0x01});
  press(1017);
  EXPECT_EQ(phase(print_Start), print_ErrFailed);
  EXPECT_EQ(uint32_t(device.failureNotices), failures + 3);

  // Record mode: recording at once, never finished by the progress calls.
  press(1016);
  press(1017);
  EXPECT_EQ(phase(print_Start), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(phase(print_Progress), 0);
    Sleep(40);
  }
  EXPECT_EQ(deck().Mode(), tarnhw::VtrMode::Record);
  stops = deck().CountOf(stop[0], stop[1]);
  EXPECT_EQ(phase(print_End), print_Finished);
  EXPECT_GT(deck().CountOf(stop[0], stop[1]), stops);

  // Closed before START: phase 1 answers 5 without touching the deck.
  press(1022);
  press(IDCANCEL);
  const uint32_t presets = deck().CountOf(0x44, 0x14);
  EXPECT_EQ(phase(print_Start), print_ErrFailed);
  EXPECT_EQ(deck().CountOf(0x44, 0x14), presets);
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

// The print's preroll when the deck stops off the preroll point: 1 to 10
// frames off it is stepped onto the point and the auto edit starts; more
// than 10 off answers 5 with the timecode error; a tape that ends before the
// point (the steps and the auto edit cannot move it) answers 5, nothing
// recorded.
TEST_P(TFDeviceOnTheBench, ExportToTapeStepsOntoThePrerollPoint) {
  if (std::string(GetParam().name) != "quill") GTEST_SKIP() << "the deck does not depend on the card";
  DeviceHost run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  prhost::Host& host = run.host;
  prhost::DeviceDriver& device = *run.device;
  ASSERT_EQ(device.Execute(cmd_PrintToTape, 0, 0, 0, 100), 0);
  HWND dialog = FindWindowA(nullptr, "Export to Tape");
  ASSERT_NE(dialog, nullptr);
  auto press = [&](int id) { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id))); };
  auto phase = [&](int32_t p) { return device.record().printProc(device.handle(), p); };
  press(1022);  // Assemble
  SetDlgItemTextA(dialog, 1019, "01:00:10:00");
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1019, EN_KILLFOCUS), 0);
  constexpr uint32_t kPoint = 90250 - 75;  // IN less the 3-second preroll
  constexpr uint32_t kDay = 24u * 3600u * 25u;
  struct Case {
    const char* name;
    int seekOff;
    uint32_t tapeFrames;
    int32_t answer;
    uint32_t forward, back;  // steps sent
    bool timecodeError;
  } cases[] = {
      {"4 short: stepped forward onto it", 4, kDay, 0, 4, 0, false},
      {"6 past: stepped back onto it", -6, kDay, 0, 0, 6, false},
      {"12 short: too far off", 12, kDay, print_ErrFailed, 0, 0, true},
      {"the tape ends 5 before the point", 0, kPoint - 5 + 1, print_ErrFailed, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deck().LoadTape(std::make_unique<tarnhw::VtrTape>(25, false, c.tapeFrames));
    deck().Park(90000);
    // The host's status polls: the module knows where the deck stands.
    Sleep(200);  // the deck library's poll has seen it parked
    device.Execute(cmd_Status);
    for (int polls = 0; polls < 100 && device.record().timecode != 90000; ++polls) {
      Sleep(20);
      device.Execute(cmd_Status);
    }
    ASSERT_EQ(device.record().timecode, 90000);
    if (c.seekOff != 0) deck().ArmFault({tarnhw::VtrFaultKind::SeekOff, 1, 0x20, 0x30, c.seekOff});
    const uint32_t forward = deck().CountOf(0x21, 0x11), back = deck().CountOf(0x21, 0x21);
    const uint32_t autoEdits = deck().CountOf(0x20, 0x42);
    const int failures = device.failureNotices;
    host.transcript().Clear();
    press(1017);
    EXPECT_EQ(phase(print_Start), c.answer);
    EXPECT_EQ(deck().CountOf(0x21, 0x21) - back, c.back);
    EXPECT_EQ(deck().CountOf(0x21, 0x11) - forward, kForwardJogsOfAStep * c.forward + kForwardJogsOfAStepBack * c.back);
    EXPECT_EQ(host.transcript().Text().find("Timecode error. Check VTR, the tape and PremierePro setup!") !=
                  std::string::npos,
              c.timecodeError);
    if (c.answer == 0) {
      // On the point: the deck's auto edit runs towards IN.
      EXPECT_EQ(deck().CountOf(0x20, 0x42) - autoEdits, 1u);
      EXPECT_EQ(deck().Mode(), tarnhw::VtrMode::AutoEdit);
      EXPECT_EQ(device.failureNotices, failures);
      press(1042);  // STOP
      EXPECT_EQ(phase(print_Progress), print_ErrFailed);
    } else {
      EXPECT_EQ(device.failureNotices - failures, 1);
      EXPECT_NE(deck().Mode(), tarnhw::VtrMode::AutoEdit);
    }
    EXPECT_EQ(deck().WithTape([](const tarnhw::VtrTape& tape) { return tape.RecordedFrames(); }), 0u)
        << "recorded before IN";
    EXPECT_EQ(phase(print_End), print_Finished);
  }
  press(IDCANCEL);
  deck().LoadTape(std::make_unique<tarnhw::VtrTape>(25, false, kDay));
  EXPECT_EQ(device.Cleanup(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

#endif

// The timeline's frames as the card puts them on air (host frames go out
// flipped: the card's first line is the frame's last), by their first bytes.
std::map<std::vector<uint8_t>, int64_t> timelineHeads(prhost::Host& host, int frames, PrTicks ticksPerFrame,
                                                      int width, int height) {
  std::map<std::vector<uint8_t>, int64_t> heads;
  PrPixelsHandle picture = host.NewPicture(width, height, PrPixelFormat("v210"));
  prhost::Picture* p = host.FindPicture(picture);
  for (int64_t f = 0; f < frames; ++f) {
    host.FillFrame(p, f * ticksPerFrame);
    const uint8_t* last = p->data.data() + size_t(p->rowBytes) * size_t(height - 1);
    heads[std::vector<uint8_t>(last, last + tarnhw::kBenchTapeFrameBytes)] = f;
  }
  host.DisposePicture(picture);
  return heads;
}

// How many times the card's outputs played the timeline's sound from its
// first sample on for `samples` samples, sample for sample on each of
// `channels` channels: the host's samples converted to 16 bits as the card
// gets them (x 32767, rounded, saturated), interleaved over its outputs.
// `longest`, when given, receives the longest run of them the card played
// whole from the first.
int timelineSoundRuns(prhost::Host& host, int channels, size_t samples, size_t* longest = nullptr) {
  const std::vector<std::vector<int16_t>> played = prhost::PlayedCardAudio(channels);
  std::vector<std::vector<int16_t>> wanted(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c)
    for (size_t k = 0; k < samples; ++k) {
      const float v = std::round(host.Sample(c, int64_t(k)) * 32767.0f);
      wanted[size_t(c)].push_back(int16_t(std::clamp(v, -32768.0f, 32767.0f)));
    }
  int runs = 0;
  for (size_t at = 0; channels > 0 && at + samples <= played[0].size(); ++at) {
    size_t same = samples;
    for (int c = 0; c < channels; ++c) {
      const std::vector<int16_t>& out = played[size_t(c)];
      size_t k = 0;
      while (k < same && at + k < out.size() && out[at + k] == wanted[size_t(c)][k]) ++k;
      same = k;
    }
    runs += same == samples;
    if (longest) *longest = std::max(*longest, same);
  }
  return runs;
}

struct PrintCase {
  const char* name;
  int editMode;  // control of the mode pressed: Assemble 1022, Insert 1023
  int offset;
};

// What a print runs on: the bench (its deck at the start timecode given), the
// sequence's size and rate, and IN as the user types it.
struct PrintBench {
  const char* name;
  const char* bench;
  int width, height;
  int rateNum, rateDen;
  int deckRate;  // the deck's timecode rate, and its drop-frame counting
  bool drop;
  uint32_t start;  // the bench deck's start timecode (BCD)
  const char* inText;
  uint32_t inTimecode;  // IN (BCD)
  PrintCase print;      // the print of TFDevicePrintOnTheBench
};

// Export to Tape with the playback module in the same process, one print
// per case: the deck records the timeline from IN + offset, the first frame
// exactly there, the last at OUT (or at the programme's end when it comes
// first), nothing outside the edit; the phases answer 0, 0 ... 7, 7.
void printsTheTimelineFromInPlusTheOffset(const PrintBench& b, std::initializer_list<PrintCase> cases) {
  tarnhw::VtrModel& deck = tarnhw::BootedBench()->Vtr(0);
  const tarnhw::VtrTape counting(b.deckRate, b.drop, 1);
  const uint32_t parked = counting.PositionOf(b.start);
  const int32_t in = int32_t(counting.PositionOf(b.inTimecode));
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kFrames = 40;
    prhost::Options options;
    options.realTime = true;
    options.renderFormat = PrPixelFormat("v210");
    options.printDialogTexts = {{1019, b.inText}, {1046, std::to_string(c.offset)}};
    prhost::Host host(options);
    std::string error;
    ASSERT_TRUE(host.SetTimelines("timeline 1 width=" + std::to_string(b.width) + " height=" +
                                      std::to_string(b.height) + " rate=" + std::to_string(b.rateNum) + "/" +
                                      std::to_string(b.rateDen) + "\nrender 0 " + std::to_string(kFrames) + "\n",
                                  &error))
        << error;
    auto playModule = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
    ASSERT_NE(playModule, nullptr) << error;
    auto deviceModule = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
    ASSERT_NE(deviceModule, nullptr) << error;
    prhost::PlaybackDriver play(host, *playModule);
    prhost::DeviceDriver device(host, *deviceModule);
    // A failed check ends the case early: what it started is stopped here
    // then, before the bench goes (a playback left running on the card
    // crashed the bench's shutdown), and what the case stopped itself is not
    // stopped twice.
    HWND dialog = nullptr;
    bool deviceUp = false, playUp = false, playOpen = false, playActive = false;
    struct Undo {
      std::function<void()> undo;
      ~Undo() { undo(); }
    } stopWhatIsStarted{[&] {
      if (dialog != nullptr && IsWindow(dialog))
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      if (playActive) play.Activate(false);
      if (playOpen) play.Close();
      if (playUp) play.Shutdown();
      if (deviceUp) device.Cleanup();
    }};
    ASSERT_EQ(device.Init(), 0);
    deviceUp = true;
    for (int polls = 0; polls < 100 && device.record().timecode < int32_t(parked); ++polls) {
      device.Execute(cmd_Status);
      Sleep(20);
    }
    ASSERT_EQ(play.Startup(), 0);
    playUp = true;
    ASSERT_EQ(play.Open(1), 0);
    playOpen = true;
    ASSERT_EQ(play.Call(playmod_VideoSequenceHasChanged, play.player(), 0), 0);
    ASSERT_EQ(play.SetDisp(), 0);
    ASSERT_EQ(play.Activate(true), 0);
    playActive = true;
    const PrTicks f = play.ticksPerFrame();
    PrPlayAudioInfo audio{};
    ASSERT_EQ(play.AudioInfo(&audio), 0);
    ASSERT_GE(audio.channelCount, 2);
    // The sound of the range but its last frames, which the stop may cut.
    const size_t sound = size_t((kFrames - 4) * int64_t(48000) * b.rateDen / b.rateNum);
    const int soundRunsBefore = timelineSoundRuns(host, audio.channelCount, sound);
    // The edit mode is chosen before START.
    if (device.Execute(cmd_PrintToTape, 0, 0, 0, kFrames) == 0) dialog = FindWindowA(nullptr, "Export to Tape");
    ASSERT_NE(dialog, nullptr) << "the deck's timecode " << device.record().timecode << ", parked at " << parked
                               << "; the host was told: " << host.transcript().Text();
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(c.editMode, BN_CLICKED), LPARAM(GetDlgItem(dialog, c.editMode)));
    const prhost::DeviceDriver::PrintRun run = device.Print(kFrames, &play, 0, (kFrames - 1) * f);
    EXPECT_EQ(run.command, 0);
    EXPECT_EQ(run.start, 0);
    EXPECT_EQ(run.end, print_Finished);
    // The tape is judged in a function of its own: a failed check leaves it,
    // not the test, so the dialog, the play and the device still close below.
    [&] {
      ASSERT_FALSE(run.progress.empty());
      EXPECT_EQ(run.progress.back(), print_Finished);
      const auto heads = timelineHeads(host, kFrames, f, b.width, b.height);
      const auto recorded = deck.WithTape([](const tarnhw::VtrTape& tape) { return tape.Frames(); });
      std::string text;
      for (const auto& [position, frame] : recorded) {
        auto it = heads.find(frame);
        text += std::to_string(int64_t(position) - in) + ":" +
                (it == heads.end() ? "?" : std::to_string(it->second)) + " ";
      }
      // The tape's sound: what the card played into the deck while it
      // recorded, the timeline's samples from its first on.
      size_t longest = 0;
      EXPECT_EQ(timelineSoundRuns(host, audio.channelCount, sound, &longest), soundRunsBefore + 1)
          << "the card did not play the timeline's " << sound << " samples during the print: at most the first "
          << longest;
      ASSERT_FALSE(recorded.empty());
      EXPECT_GE(recorded.begin()->first, uint32_t(in)) << "recorded before IN: " << text;
      EXPECT_LE(recorded.rbegin()->first, uint32_t(in + kFrames - 1)) << "recorded after OUT: " << text;
      for (int k = std::max(c.offset, 0); k < kFrames + std::min(c.offset, 0); ++k) {
        auto at = recorded.find(uint32_t(in + k));
        ASSERT_NE(at, recorded.end()) << "nothing at IN + " << k << ": " << text;
        auto it = heads.find(at->second);
        ASSERT_NE(it, heads.end()) << "not a timeline frame at IN + " << k << ": " << text;
        EXPECT_EQ(it->second, k - c.offset) << "at IN + " << k << ": " << text;
      }
    }();
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_FALSE(IsWindow(dialog));
    playActive = false;
    EXPECT_EQ(play.Activate(false), 0);
    playOpen = false;
    EXPECT_EQ(play.Close(), 0);
    playUp = false;
    EXPECT_EQ(play.Shutdown(), 0);
    deviceUp = false;
    EXPECT_EQ(device.Cleanup(), 0);
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
    // A blank tape for the next case, parked where the bench's tape started.
    deck.LoadTape(std::make_unique<tarnhw::VtrTape>(b.deckRate, b.drop, 24u * 3600u * uint32_t(b.deckRate)));
    deck.Park(parked);
  }
}

#ifndef TFDEVICE_LINE_DECKS
TEST_P(TFDeviceOnTheBench, ExportToTapePrintsTheTimelineFromInPlusTheOffset) {
  const PrintBench b{"", GetParam().bench, 720, 576, 25, 1, 25, false, 0x01000000u, "01:00:10:00", 0x01001000u, {}};
  printsTheTimelineFromInPlusTheOffset(
      b, {PrintCase{"assemble", 1022, 0}, PrintCase{"insert", 1023, 2},
          PrintCase{"insert, the programme starting before IN", 1023, -2}});
}

#else
// The test host program runs a print from its script: TFDevice and
// TFPlayback in one process on a bench of the program's own, on the layer's
// paced clock, the deck keeping its tape in a file. The file then holds the
// timeline from IN + offset, the first frame exactly there, nothing outside
// the edit; the phases answer 0 ... 7.
TEST(TFDeviceScript, PprohostPrintsATimelineOntoTheDecksTape) {
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string bin = std::string(exe).substr(0, std::string(exe).rfind('/'));
  const std::string folder = testing_support::ScratchRoot() + "/PprohostPrint";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string tapeFile = folder + "/deck.tape";
  std::ofstream(folder + "/print.bench")
      << "card bridge 0x210 sdia=576i50\nvtr card0:0 rate=25 start=01:00:00:00 tapefile=" << tapeFile << "\n";
  constexpr int kFrames = 30, kOffset = 2;
  std::ofstream(folder + "/print.script")
      << "bench print.bench\n"
         "option real-time 1\n"
         "option render-format v210\n"
         "option print-text 1019=01:00:10:00\n"
         "option print-text 1046="
      << kOffset
      << "\n"
         "timelines\n"
         "timeline 1 width=720 height=576 rate=25/1\n"
         "render 0 "
      << kFrames
      << "\n"
         "end\n"
         "load play playback TFPlayback.prm\n"
         "load deck device TFDevice.prm\n"
         "play startup\nplay open 1\nplay sequence\nplay disp\nplay activate 1\n"
         "deck init\n"
         // The host polls the deck's status a while.
         "deck exec 1\nwait 200\ndeck exec 1\nwait 200\ndeck exec 1\nwait 200\ndeck exec 1\n"
         "deck print "
      << kFrames << " play 0 " << kFrames - 1
      << "\n"
         "play activate 0\nplay close\nplay shutdown\ndeck cleanup\n";
  // The program keeps its settings (the print's offset) in a store of its own.
  const std::string command = "cd '" + folder + "' && TARNFELL_CLOCK=paced TARNFELL_REGISTRY='" + folder +
                              "/registry' '" + bin + "/pprohost' -t print.script 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("print phase 1 -> 0"), std::string::npos) << out;
  EXPECT_NE(out.find("print phase 3 -> " + std::to_string(print_Finished)), std::string::npos) << out;

  std::string error;
  const std::unique_ptr<tarnhw::VtrTape> tape = tarnhw::ReadTapeFile(tapeFile, &error);
  ASSERT_NE(tape, nullptr) << error;
  prhost::Options options;
  options.renderFormat = PrPixelFormat("v210");
  prhost::Host host(options);
  const auto heads = timelineHeads(host, kFrames, prhost::kTicksPerSecond / 25, 720, 576);
  const uint32_t in = tape->PositionOf(0x01001000u);
  std::string text;
  for (const auto& [position, frame] : tape->Frames()) {
    auto it = heads.find(frame);
    text += std::to_string(int64_t(position) - in) + ":" + (it == heads.end() ? "?" : std::to_string(it->second)) + " ";
  }
  ASSERT_FALSE(tape->Frames().empty());
  EXPECT_GE(tape->Frames().begin()->first, in) << "recorded before IN: " << text;
  EXPECT_LE(tape->Frames().rbegin()->first, in + kFrames - 1) << "recorded after OUT: " << text;
  for (int k = kOffset; k < kFrames; ++k) {
    const std::vector<uint8_t>* frame = tape->FrameAt(in + uint32_t(k));
    ASSERT_NE(frame, nullptr) << "nothing at IN + " << k << ": " << text;
    auto it = heads.find(*frame);
    ASSERT_NE(it, heads.end()) << "not a timeline frame at IN + " << k << ": " << text;
    EXPECT_EQ(it->second, k - kOffset) << "at IN + " << k << ": " << text;
  }
}

#endif

// The same print at 29.97 frames a second with a drop-frame deck, on each
// card family (the edit runs over the minute whose first two frame numbers
// the count drops: 01:00:59;29 is followed by 01:01:00;02), and with the
// deck on a COM line, its video cabled to the card: one print each, the
// edit modes and offsets of the 25-frame prints shared among them.
class TFDevicePrintOnTheBench : public ::testing::TestWithParam<PrintBench> {
 protected:
  void SetUp() override { bootDeviceBench(GetParam().bench); }
  void TearDown() override { prhost::ShutdownBench(); }
};

TEST_P(TFDevicePrintOnTheBench, ExportToTapePrintsTheTimelineFromInPlusTheOffset) {
  printsTheTimelineFromInPlusTheOffset(GetParam(), {GetParam().print});
}

#ifndef TFDEVICE_LINE_DECKS
INSTANTIATE_TEST_SUITE_P(
    Families, TFDeviceOnTheBench,
    ::testing::Values(Family{"bridge", "card bridge 0x210 sdia=576i50\nvtr card0:0 rate=25 start=01:00:00:00\n"},
                      Family{"quill", "card quill 9 sdia=576i50\nvtr card0:0 rate=25 start=01:00:00:00\n"}),
    [](const auto& info) { return CaseName(info.param); });
#endif

void PrintTo(const PrintBench& b, std::ostream* os) { *os << b.name; }

#ifndef TFDEVICE_LINE_DECKS
INSTANTIATE_TEST_SUITE_P(
    Decks, TFDevicePrintOnTheBench,
    ::testing::Values(PrintBench{"bridge_486i59_94_drop_frame",
                                 "card bridge 0x210 sdia=486i59.94\nvtr card0:0 rate=30 drop=1 start=01:00:50:00\n",
                                 720, 486, 30000, 1001, 30, true, 0x01005000u, "01:00:59;20", 0x01005920u,
                                 PrintCase{"assemble", 1022, 0}},
                      PrintBench{"quill_486i59_94_drop_frame",
                                 "card quill 9 sdia=486i59.94\nvtr card0:0 rate=30 drop=1 start=01:00:50:00\n",
                                 720, 486, 30000, 1001, 30, true, 0x01005000u, "01:00:59;20", 0x01005920u,
                                 PrintCase{"insert", 1023, 2}}),
    [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    Decks, TFDevicePrintOnTheBench,
    ::testing::Values(PrintBench{"bridge_576i50_deck_on_COM5",
                                 "card bridge 0x210 sdia=576i50\nvtr COM5 rate=25 start=01:00:00:00 video=0\n", 720,
                                 576, 25, 1, 25, false, 0x01000000u, "01:00:10:00", 0x01001000u,
                                 PrintCase{"insert", 1023, 2}}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
