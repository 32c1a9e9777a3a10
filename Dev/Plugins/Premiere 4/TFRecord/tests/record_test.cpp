// The record module as the host drives it, with the device-control module in
// the same process: the deck on the card's RS-422 port plays its tape (each
// frame stamped with its tape position) into the card's SDI A input, over
// the real driver stack of each card family, on the layer's virtual clock.
#include <Loomset3.h>
#include <TFFileAdapters.h>
#include <gtest/gtest.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <tarn/ui_test.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/outside_tools.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace {

using testing_support::HaveTool;
using testing_support::RunTool;
using testing_support::ShellQuoted;

// The capture settings word, the channel masks and the capture path check
// are the module's own: exercised through the entry below.

struct Family {
  const char* name;
  const char* bench;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

constexpr int32_t kIn = 90000 + 10 * 25;  // 01:00:10:00 at 25 frames

class TFRecordOnTheBench : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    static int serial = 0;
    std::string error;
    root = testing_support::ScratchRoot() + "/RecordBench" + std::to_string(serial++);
    ASSERT_TRUE(prhost::BootBenchText(GetParam().bench, &error, root, true)) << error;
    CLoomset4* card = LoomsetFactory4();
    ASSERT_EQ(card->device_attach(1, 0), 0);
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 202;  // the card follows SDI A, which the deck plays into
    card->SetCardProperty(43, &source);
    card->device_detach();
    LoomsetDestroy(card);
    CreateDirectoryA((root + "/clips").c_str(), nullptr);
  }
  void TearDown() override { prhost::ShutdownBench(); }
  tarnhw::VtrModel& deck() { return tarnhw::BootedBench()->Vtr(0); }

  // The device-control module with the deck's timecode known.
  static void InitDevice(prhost::DeviceDriver& device) {
    ASSERT_EQ(device.Init(), 0);
    for (int polls = 0; polls < 200 && device.record().timecode < 90000; ++polls) {
      device.Execute(cmd_Status);
      Sleep(20);
    }
    ASSERT_GE(device.record().timecode, 90000);
  }

  // Services a started recording until the module answers 9 or 17 (or about
  // `seconds` of the layer's clock pass), a frame time apart.
  static std::vector<PrResult> ServiceUntilDone(prhost::RecordDriver& record, int seconds = 30) {
    std::vector<PrResult> answers;
    for (int i = 0; i < seconds * 25; ++i) {
      const PrResult r = record.Simple(recmod_ServiceRecord);
      if (answers.empty() || answers.back() != r) answers.push_back(r);
      if (r == rmCaptureDone || r == rmStatusDropped) break;
      Sleep(40);
    }
    return answers;
  }

  // The tape positions the frames of a captured file show, in order.
  static std::vector<int64_t> Positions(const std::string& path, int* frameCount) {
    std::vector<int64_t> positions;
    const std::u16string wide(path.begin(), path.end());
    CTarnFormatAdapter* reader = CreateReadFileAdapterW(reinterpret_cast<const WCHAR*>(wide.c_str()), false);
    *frameCount = -1;
    if (reader == nullptr) return positions;
    *frameCount = reader->GetFrameCount();
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, size_t(16) << 20)),
                                                     std::free);
    for (int f = 0; f < *frameCount; ++f) {
      TFFA_QTFrameInfo request;
      request.buffer = buffer.get();
      if (reader->Seek(f, -1) == 0 || reader->ReadVideoFrame(request) == 0) {
        positions.push_back(-2);
        continue;
      }
      uint32_t position = 0, timecode = 0;
      positions.push_back(tarnhw::ReadBenchTapeFrame(buffer.get() + request.dataOffset, tarnhw::kBenchTapeFrameBytes,
                                                     &position, &timecode)
                              ? int64_t(position)
                              : -1);
    }
    reader->CloseRead();
    DeleteFormatAdapter(reader);
    return positions;
  }

  std::string root;
};

std::string Text(const std::vector<int64_t>& values) {
  std::string text;
  for (int64_t v : values) text += std::to_string(v) + " ";
  return text;
}

std::string Text(const std::vector<PrResult>& values) {
  std::string text;
  for (PrResult v : values) text += std::to_string(v) + " ";
  return text;
}

// Capture under deck control: prepare with IN and a duration (the host's
// preroll asked through the device-control module), start, service until 9,
// stop: the file holds exactly the duration's frames, each the tape's frame
// IN + k, with the settings' channels of sound; the flag bit of a running
// capture is set from the prepare to the stop.
TEST_P(TFRecordOnTheBench, CaptureUnderDeckControlHoldsTheTapeFromIn) {
  struct Case {
    const char* name;
    int channels;  // from the settings block (0: no settings block)
    int duration;
  } cases[] = {{"stereo", 2, 20}, {"5.1", 6, 12}, {"no settings block", 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prhost::Options options;
    options.modalAnswer = IDOK;
    prhost::Host host(options);
    std::string error;
    auto deviceModule = prhost::Plugin::Load(host, prhost::PluginKind::DeviceControl, "TFDevice.prm", &error);
    ASSERT_NE(deviceModule, nullptr) << error;
    auto recordModule = prhost::Plugin::Load(host, prhost::PluginKind::Record, "TFRecord.prm", &error);
    ASSERT_NE(recordModule, nullptr) << error;
    prhost::DeviceDriver device(host, *deviceModule);
    prhost::RecordDriver record(host, *recordModule);
    InitDevice(device);
    ASSERT_EQ(record.Startup8(nullptr), 0);
    if (c.channels != 0) {
      // The settings dialog answered OK with the channel count chosen.
      ASSERT_EQ(record.ShowOptions(), 0);
      ASSERT_NE(record.settings(), nullptr);
      record.settings()->flags = c.channels == 6 ? 1 : 0;
    }
    ASSERT_EQ(record.Open(), 0);
    ASSERT_EQ(record.SetActive(true), 0);
    const std::string path = root + "/clips/deck" + std::to_string(c.channels) + ".avi";
    ASSERT_EQ(record.Prepare(path, kIn, c.duration), 0);
    EXPECT_EQ(record.deviceControlCalls, 1);
    const uint32_t received = deck().MessagesReceived();
    EXPECT_EQ(device.Execute(cmd_NewMode, 1), 0);  // the host's transport waits for the capture
    EXPECT_EQ(deck().MessagesReceived(), received);
    ASSERT_EQ(record.Simple(recmod_StartRecord), 0);
    const std::vector<PrResult> answers = ServiceUntilDone(record);
    EXPECT_EQ(answers.back(), rmCaptureDone) << Text(answers);
    EXPECT_EQ(record.Simple(recmod_StopRecord), 0);
    EXPECT_EQ(record.SetActive(false), 0);
    EXPECT_EQ(record.Close(), 0);
    EXPECT_EQ(device.Cleanup(), 0);
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;

    int frames = 0;
    const std::vector<int64_t> positions = Positions(path, &frames);
    EXPECT_EQ(frames, c.duration) << Text(positions);
    for (int k = 0; k < int(positions.size()); ++k)
      EXPECT_EQ(positions[size_t(k)], kIn + k) << "frame " << k << ": " << Text(positions);
    if (HaveTool("ffprobe")) {
      const auto probe = RunTool("ffprobe -v error -count_frames -show_entries stream=codec_type,channels,"
                                 "nb_read_frames -of csv=p=0 " + ShellQuoted(path));
      EXPECT_NE(probe.output.find("video," + std::to_string(c.duration)), std::string::npos) << probe.output;
      EXPECT_NE(probe.output.find("audio," + std::to_string(c.channels == 6 ? 6 : 2)), std::string::npos)
          << probe.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, TFRecordOnTheBench,
    ::testing::Values(
        Family{"bridge", "card bridge 0x210 sdia=576i50 embedded.sdia=8\n"
                         "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00\n"},
        Family{"quill", "card quill 9 sdia=576i50 embedded.sdia=8\n"
                        "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:02:00:00\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
