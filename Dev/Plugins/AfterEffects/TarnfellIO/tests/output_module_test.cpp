// The output module in the compositing host: the card video mode of each
// format and the defaults of each size; every supported size and rate
// renders a movie ffprobe reads as v210 of the mode's size, rate and frame
// count, whose pictures ffmpeg decodes close to the composition; 720 x 480
// is written as 486 lines ending in black; a write that fails is reported
// and the movie keeps the frames before it; options of another size are not
// read; dialog 101 (screenshot) shows and stores the options.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "aehost/output.h"
#include "options.h"
#include "resource.h"
#include "tarn/disk_space.h"
#include "tarn/paths.h"
#include "tarn/ui_test.h"
#include "video_formats.h"

namespace {

using namespace tfio;

const char* kModule = "TarnfellIO.aex";

// Checks the mapping functions directly, with no host or dialog. The rates come in both accepted
// units, such as 29970 and 3000, and -1 stands for kInvalidMode.
TEST(TarnfellIOFormats, VideoModeForFormatAndDefaultsBySize) {
  struct Case {
    int32_t rate, width, height, scan;
    bool segmented;
    int mode;
  };
  const Case kCases[] = {
      {29970, 720, 486, 1, false, 1},    {29970, 720, 480, 1, false, 1},    {3000, 720, 486, 2, false, 1},
      {25000, 720, 576, 1, false, 0},    {600, 720, 576, 1, false, 0},      {25, 720, 576, 2, false, 0},
      {59940, 1280, 720, 2, false, 2},   {60000, 1280, 720, 2, false, 3},   {25000, 1280, 720, 2, false, -1},
      {24000, 1920, 1080, 2, false, 7},  {24000, 1920, 1080, 2, true, 5},   {24000, 1920, 1080, 1, false, 5},
      {25000, 1920, 1080, 1, false, 8},  {25000, 1920, 1080, 2, false, 11}, {25000, 1920, 1080, 2, true, -1},
      {30000, 1920, 1080, 1, false, 10}, {30000, 1920, 1080, 2, false, 13}, {23976, 1920, 1080, 2, false, 6},
      {23976, 1920, 1080, 1, false, 4},  {2398, 1920, 1080, 2, true, 4},    {29970, 1920, 1080, 1, false, 9},
      {29970, 1920, 1080, 2, false, 12}, {59940, 1920, 1080, 1, false, -1}, {25000, 2048, 1556, 2, true, -1},
      {25000, 720, 486, 1, false, -1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(videoModeForFormat(c.rate, c.width, c.height, c.scan, c.segmented), c.mode)
        << c.rate << " " << c.width << "x" << c.height << " scan " << c.scan << " segmented " << c.segmented;
  struct Default {
    int32_t width, height, scan, rate;
  };
  for (Default d : {Default{720, 486, 1, 29970}, Default{720, 480, 1, 29970}, Default{720, 576, 1, 25000},
                    Default{1280, 720, 2, 59940}, Default{1920, 1080, 1, 23976}}) {
    int32_t scan = 0, rate = 0;
    // Starts as true so that the check below proves the call cleared it.
    bool segmented = true;
    ASSERT_TRUE(defaultFormatForSize(d.width, d.height, &scan, &rate, &segmented));
    EXPECT_EQ(scan, d.scan);
    EXPECT_EQ(rate, d.rate);
    EXPECT_FALSE(segmented);
  }
  int32_t scan, rate;
  bool segmented;
  EXPECT_FALSE(defaultFormatForSize(2048, 1556, &scan, &rate, &segmented));
  // The 933,120 bytes of pixels fill 227.8 pages of 4096 and so take 228; the 1080-line frame
  // below is exactly 1350 pages and gains nothing.
  EXPECT_EQ(V210FrameBytes(1), 933888u);  // 720 x 486 x 8 / 3, to whole pages
  EXPECT_EQ(V210FrameBytes(9), 5529600u);
  EXPECT_EQ(V210FrameBytes(14), 0u);
  EXPECT_EQ(V210Pitch(1280), 3456u);
  EXPECT_EQ(V210Pitch(720), 1920u);
}

// Runs a command and returns what it prints. The exit status is dropped and a pipe that cannot be
// opened gives an empty string, so callers must judge the output by its content or size.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveFfmpeg() {
  return std::system("ffprobe -version >/dev/null 2>&1 && ffmpeg -version >/dev/null 2>&1") == 0;
}

// count_frames makes ffprobe read the whole stream, so nb_read_frames counts frames really present
// instead of repeating the header. Error text is merged into the result and thus shows up in the
// failure message.
std::string Probe(const std::string& path) {
  return Shell(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames "
      "-of compact '" +
      path + "' 2>&1");
}

// Gives the tests a folder named after the process and a registered QuickTime folder. The modal
// responder and the disk limit are state outside the fixture, so TearDown resets both even when an
// assertion ended the test early.
class TarnfellIO : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tarnfellio_" + std::to_string(getpid());
    std::system(("mkdir -p '" + dir_ + "'").c_str());
    tarn::ui::ResetUnexpectedModalCount();
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Apple Computer, Inc.\\QuickTime", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char folder[] = "C:\\Program Files\\QuickTime\\QTSystem";
    // sizeof counts the terminating zero, which a REG_SZ value is meant to include.
    RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                   sizeof folder);
    RegCloseKey(key);
  }
  void TearDown() override {
    tarn::ui::SetModalResponder(nullptr);
    tarn::disk_space::ClearFolder(dir_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failed load
  // the caller still gets the host object.
  std::unique_ptr<aehost::OutputHost> Loaded(aehost::OutputComposition comp, aehost::OutputSwitches sw = {}) {
    auto host = std::make_unique<aehost::OutputHost>(comp, sw);
    std::string error;
    EXPECT_TRUE(host->Load(kModule, "GPMain_IO", &error)) << error;
    return host;
  }
  // The module gets the path in Windows form, while the tests reach the same file through dir_ for
  // ffprobe and ffmpeg.
  aehost::OutputComposition Comp(int w, int h, double fps, int frames, const std::string& name) {
    aehost::OutputComposition comp;
    comp.width = w, comp.height = h, comp.fps = fps, comp.depth = 32, comp.frames = frames;
    comp.path = tarn::paths::ToWindows(dir_ + "/" + name);
    return comp;
  }
  std::string dir_;
};

// A responder for dialog 101 that sets the rate, scan and segmented box and
// presses OK (the first round), then Cancel if the dialog is still open.
std::function<int(const tarn::ui::ModalBox&)> Choose(int rate_button, int scan_button, bool segmented,
                                                     std::vector<std::string>* boxes) {
  // The capture copies the pointer, not the vector, so boxes must outlive the responder. A box
  // without a window is a plain message: its text is recorded and OK pressed. Cancel on a later
  // round keeps a refused OK from repeating without end.
  return [=](const tarn::ui::ModalBox& b) -> int {
    if (!b.window) {
      boxes->push_back(b.text);
      return IDOK;
    }
    if (b.round > 0) return IDCANCEL;
    // Sweeping the ids clears the button the dialog had set from the stored options; a rate_button
    // of 0 leaves all of them clear.
    for (int id = IDC_RATE_23976; id <= IDC_RATE_60; ++id) CheckDlgButton(b.window, id, id == rate_button);
    CheckRadioButton(b.window, IDC_PROGRESSIVE, IDC_INTERLACED, scan_button);
    // CheckRadioButton sends the dialog no click, so one is sent by hand; it makes the dialog
    // enable or disable the segmented box before that is ticked.
    SendMessageA(b.window, WM_COMMAND, MAKEWPARAM(scan_button, BN_CLICKED), 0);
    CheckDlgButton(b.window, IDC_SEGMENTED, segmented);
    return IDOK;
  };
}

// Takes each case through load, register, options, render and unload, then reads the finished
// movie back twice: ffprobe for its format and frame count, ffmpeg for its pixels.
TEST_F(TarnfellIO, EachSizeAndRateRendersAMovieOfItsMode) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
  struct Case {
    int width, height;
    int rate_button, scan_button;  // 0: no dialog (the defaults)
    bool segmented;
    const char* probe;
  };
  // ffprobe prints the rate as a reduced fraction: 5994/100 appears as 2997/50 and 2500/100 as
  // 25/1. The 1080 default of 23976 appears as 2397/100 because the mode's rate is held in
  // hundredths with the last digit dropped.
  const Case kCases[] = {
      {720, 486, 0, 0, false, "codec_name=v210|width=720|height=486|r_frame_rate=2997/100|nb_read_frames=3"},
      {720, 576, 0, 0, false, "codec_name=v210|width=720|height=576|r_frame_rate=25/1|nb_read_frames=3"},
      {1280, 720, 0, 0, false, "codec_name=v210|width=1280|height=720|r_frame_rate=2997/50|nb_read_frames=3"},
      {1280, 720, IDC_RATE_60, IDC_PROGRESSIVE, false,
       "codec_name=v210|width=1280|height=720|r_frame_rate=60/1|nb_read_frames=3"},
      {1920, 1080, 0, 0, false,
       "codec_name=v210|width=1920|height=1080|r_frame_rate=2397/100|nb_read_frames=3"},
      {1920, 1080, IDC_RATE_24, IDC_PROGRESSIVE, true,
       "codec_name=v210|width=1920|height=1080|r_frame_rate=24/1|nb_read_frames=3"},
      {1920, 1080, IDC_RATE_25, IDC_INTERLACED, false,
       "codec_name=v210|width=1920|height=1080|r_frame_rate=25/1|nb_read_frames=3"},
      {1920, 1080, IDC_RATE_2997, IDC_PROGRESSIVE, false,
       "codec_name=v210|width=1920|height=1080|r_frame_rate=2997/100|nb_read_frames=3"},
      {1920, 1080, IDC_RATE_30, IDC_INTERLACED, false,
       "codec_name=v210|width=1920|height=1080|r_frame_rate=30/1|nb_read_frames=3"},
  };
  for (const Case& c : kCases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                             std::to_string(c.rate_button) + ".mov";
    SCOPED_TRACE(name);
    std::vector<std::string> boxes;
    tarn::ui::SetModalResponder(Choose(c.rate_button, c.scan_button, c.segmented, &boxes));
    // The composition runs at 25 in every case; the expected movie rates differ, which shows that
    // the options decide them.
    auto host = Loaded(Comp(c.width, c.height, 25, 3, name));
    ASSERT_EQ(host->Register(), A_Err_NONE);
    EXPECT_EQ(std::string(host->Info().name), "Tarnfell QuickTime Export");
    EXPECT_EQ(host->Options(c.rate_button != 0), A_Err_NONE);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_EQ(host->Render(), A_Err_NONE) << host->TranscriptText();
    host->Unload();
    EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
    const std::string movie = dir_ + "/" + name;
    EXPECT_NE(Probe(movie).find(c.probe), std::string::npos) << Probe(movie);
    // The pictures: frame n has red = x + 16 n, green = y, blue = 40 n
    // (8-bit, as the host stamped them); compared away from the edge where red wraps.
    const std::string raw =
        Shell("ffmpeg -v error -i '" + movie +
              "' -vf scale=in_color_matrix=" + (c.width > 720 ? "bt709" : "bt601") +
              ":flags=accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    // Three frames of three bytes a pixel, 3,149,280 bytes at 720 x 486. It has to be an ASSERT,
    // as the loops below index raw without further checks.
    ASSERT_EQ(raw.size(), size_t(c.width) * c.height * 3 * 3);
    int worst = 0;
    for (int n = 0; n < 3; ++n)
      for (int y = 0; y < c.height; ++y)
        for (int x = 2; x + 2 < c.width; ++x) {
          const int red = (x + n * 16) & 0xFF;
          // In frame 1 the wrap falls at x = 240, so columns 234 to 245 are passed over.
          if (red < 6 || red > 249) continue;  // 4:2:2 chroma cannot hold the wrap's edge
          const uint8_t* p =
              reinterpret_cast<const uint8_t*>(raw.data()) + ((size_t(n) * c.height + y) * c.width + x) * 3;
          // Green wraps too, between rows 255 and 256, but 4:2:2 halves chroma only along the
          // line, so no rows need leaving out.
          const int want[3] = {red, y & 0xFF, (n * 40) & 0xFF};
          for (int k = 0; k < 3; ++k) {
            const int d = std::abs(int(p[k]) - want[k]);
            worst = std::max(worst, d);
          }
        }
    EXPECT_LE(worst, 1) << "largest difference from the composition";
  }
}

// 720 x 480 is written in the 486-line mode: the host's 480 lines, then 6
// lines of black; nothing of the host frame is read past its own lines.
TEST_F(TarnfellIO, A480LineCompositionIsWrittenAs486LinesEndingInBlack) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
  auto host = Loaded(Comp(720, 480, 29.97, 2, "ntsc480.mov"));
  ASSERT_EQ(host->Register(), A_Err_NONE);
  ASSERT_EQ(host->Options(false), A_Err_NONE);
  ASSERT_EQ(host->Render(), A_Err_NONE);
  host->Unload();
  const std::string movie = dir_ + "/ntsc480.mov";
  EXPECT_NE(Probe(movie).find("codec_name=v210|width=720|height=486|r_frame_rate=2997/100|nb_read_frames=2"),
            std::string::npos)
      << Probe(movie);
  // yuv422p10le keeps the 10-bit samples as decoded, with no colour conversion, so black can be
  // compared exactly.
  const std::string raw =
      Shell("ffmpeg -v error -i '" + movie + "' -f rawvideo -pix_fmt yuv422p10le - 2>/dev/null");
  // plane counts samples: Y takes 349,920 x 2 = 699,840 bytes, Cb and Cr half that each, so a
  // frame is 1,399,680 bytes.
  const size_t plane = 720 * 486, frame = plane * 2 * 2;  // Y, then Cb and Cr of half width, 16-bit samples
  ASSERT_EQ(raw.size(), frame * 2);
  // p picks Y, Cb or Cr. A chroma plane has half the samples at two bytes each, so its size in
  // bytes equals plane: Cb of frame 0 at row 480 starts at 699,840 + 480 x 360 x 2 = 1,045,440.
  auto sample = [&](size_t f, int p, int x, int y) {
    const size_t offset =
        f * frame + (p == 0 ? 0 : plane * 2 + (p - 1) * plane) + (size_t(y) * (p ? 360 : 720) + x) * 2;
    uint16_t v;
    std::memcpy(&v, raw.data() + offset, 2);
    return v;
  };
  for (size_t f = 0; f < 2; ++f) {
    for (int y = 480; y < 486; ++y)
      for (int x = 0; x < 720; ++x) {
        ASSERT_EQ(sample(f, 0, x, y), 64) << "Y at " << x << "," << y;
        if (x < 360) {
          ASSERT_EQ(sample(f, 1, x, y), 512);
          ASSERT_EQ(sample(f, 2, x, y), 512);
        }
      }
    // Row 479 has green 223 and column 400 of frame 0 has red 144, far brighter than the black
    // level of 64.
    EXPECT_GT(sample(f, 0, 400, 479), 100) << "the host's last line is the picture";
  }
}

// A write that fails (the disk fills) is reported to the host; the movie is
// still closed with the frames written before it.
TEST_F(TarnfellIO, AFailingWriteAnswersOneAndTheMovieKeepsItsEarlierFrames) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
  auto host = Loaded(Comp(720, 576, 25, 5, "full.mov"));
  ASSERT_EQ(host->Register(), A_Err_NONE);
  ASSERT_EQ(host->Options(false), A_Err_NONE);
  // Room for two frames of 720 x 576 v210 and the movie's own structure.
  tarn::disk_space::LimitFolder(dir_, 2 * uint64_t(V210FrameBytes(0)) + 64 * 1024);
  EXPECT_EQ(host->Render(), A_Err_GENERIC);
  host->Unload();
  tarn::disk_space::ClearFolder(dir_);
  std::vector<std::string> frames;
  for (const std::string& line : host->Transcript())
    if (line.rfind("call AddFrame", 0) == 0) frames.push_back(line);
  // The host goes on to call AddFrame for the remaining frames after the third fails; what those
  // last two answer is left open.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], "call AddFrame 0 -> 0");
  EXPECT_EQ(frames[1], "call AddFrame 1 -> 0");
  EXPECT_EQ(frames[2], "call AddFrame 2 -> 1");
  const std::string probe = Probe(dir_ + "/full.mov");
  EXPECT_NE(probe.find("codec_name=v210"), std::string::npos) << probe;
  // Frames 0 and 1 must still be readable although Render reported an error.
  EXPECT_NE(probe.find("nb_read_frames=2"), std::string::npos) << probe;
}

// Options the project holds flat: read only from a handle of exactly 20
// bytes; 19 or 21 bytes give the module's own copy, read no further.
TEST_F(TarnfellIO, FlatOptionsOfAnotherSizeAreNotRead) {
  for (uint32_t bytes : {19u, 21u, 20u}) {
    SCOPED_TRACE(bytes);
    aehost::OutputSwitches sw;
    sw.flat_options_bytes = bytes;
    auto host = Loaded(Comp(1920, 1080, 25, 1, "flat.mov"), sw);
    ASSERT_EQ(host->Register(), A_Err_NONE);
    ASSERT_EQ(host->Options(false), A_Err_NONE);
    const std::vector<uint8_t> in = host->InSpecOptions();
    ASSERT_EQ(in.size(), 20u);
    CTFAEBuffer o;
    std::memcpy(&o, in.data(), sizeof o);
    if (bytes == 20) {
      // 0x7F7F7F7F differs from the default 23976, so finding it shows that the handle's own bytes
      // were used.
      EXPECT_EQ(o.rate, 0x7F7F7F7F) << "a handle of the options' size is taken as it is";
    } else {
      EXPECT_EQ(o.rate, 23976) << "the module's copy: the default of the size";
      EXPECT_EQ(o.scan, 1);
    }
    host->Unload();
    EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
  }
}

// Dialog 101: what it shows for the stored options, what OK stores, and the
// refusal of settings without a mode for the composition's size.
TEST_F(TarnfellIO, TheOptionsDialogShowsAndStoresTheOptions) {
  // The fields up to segmented say what is pressed, rate to stored_segmented what the project must
  // hold afterwards. refusal is the expected message box, or null when OK is accepted; a refused
  // case expects the defaults of the size.
  struct Case {
    const char* what;
    int width, height;
    int rate_button, scan_button;
    bool segmented;
    int32_t rate, scan;
    uint8_t stored_segmented;
    const char* refusal;
  };
  const Case kCases[] = {
      {"24, progressive, segmented at 1080", 1920, 1080, IDC_RATE_24, IDC_PROGRESSIVE, true, 24000, 2, 1,
       nullptr},
      {"25 interlaced at 1080: segmented is disabled", 1920, 1080, IDC_RATE_25, IDC_INTERLACED, true, 25000,
       1, 0, nullptr},
      {"none of the first six rates: 60", 1280, 720, 0, IDC_PROGRESSIVE, false, 60000, 2, 0, nullptr},
      {"25 at 720 lines has no mode", 1280, 720, IDC_RATE_25, IDC_PROGRESSIVE, false, 59940, 2, 0,
       "These settings cannot be saved for the selected video mode"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> boxes;
    bool shown = false;
    // Captures by reference, so it is valid only during this pass; the next pass or TearDown
    // replaces it. A message box is recorded with its caption, and Cancel ends the dialog after a
    // refused OK.
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      if (!b.window) {
        boxes.push_back(b.text + " | " + b.caption);
        return IDOK;
      }
      if (b.round > 0) return IDCANCEL;
      char caption[64] = {};
      GetWindowTextA(b.window, caption, sizeof caption);
      EXPECT_STREQ(caption, "Tarnfell v210 Encoder");
      if (!shown) {
        // As opened from the defaults of the size.
        const int stored_rate = c.width == 1920 ? IDC_RATE_23976 : IDC_RATE_5994;
        for (int id = IDC_RATE_23976; id <= IDC_RATE_60; ++id)
          EXPECT_EQ(IsDlgButtonChecked(b.window, id), id == stored_rate ? 1u : 0u) << id;
        EXPECT_EQ(IsDlgButtonChecked(b.window, c.width == 1920 ? IDC_INTERLACED : IDC_PROGRESSIVE), 1u);
        EXPECT_EQ(IsWindowEnabled(GetDlgItem(b.window, IDC_SEGMENTED)), c.width == 1920 ? FALSE : TRUE);
        EXPECT_EQ(IsDlgButtonChecked(b.window, IDC_MATRIX_CGR), 1u);
        if (c.width == 1920 && c.rate_button == IDC_RATE_24) {
          tarn::ui::PumpUntilIdle();
          const tarn::ui::Image shot = tarn::ui::CaptureWindow(b.window);
          tarn::ui::WritePng(shot, ::testing::TempDir() + "tarnfellio_dialog101.png");
        }
        shown = true;
      }
      for (int id = IDC_RATE_23976; id <= IDC_RATE_60; ++id)
        CheckDlgButton(b.window, id, id == c.rate_button);
      CheckRadioButton(b.window, IDC_PROGRESSIVE, IDC_INTERLACED, c.scan_button);
      SendMessageA(b.window, WM_COMMAND, MAKEWPARAM(c.scan_button, BN_CLICKED), 0);
      // Ticked even when disabled: the 25 interlaced case relies on this to show that OK stores 0
      // for a disabled box.
      CheckDlgButton(b.window, IDC_SEGMENTED, c.segmented);
      EXPECT_EQ(IsWindowEnabled(GetDlgItem(b.window, IDC_SEGMENTED)), c.scan_button == IDC_PROGRESSIVE);
      // The dialog opened on CGR, so a stored matrix of 1 proves that OK wrote it, and 0 that a
      // refusal did not.
      CheckRadioButton(b.window, IDC_MATRIX_CGR, IDC_MATRIX_SMPTE, IDC_MATRIX_SMPTE);
      return IDOK;
    });
    auto host = Loaded(Comp(c.width, c.height, 25, 1, "dialog.mov"));
    ASSERT_EQ(host->Register(), A_Err_NONE);
    // Cancelling after a refusal is no error to the host, so the refused case expects A_Err_NONE
    // too.
    ASSERT_EQ(host->Options(true), A_Err_NONE);
    EXPECT_TRUE(shown);
    if (c.refusal) {
      EXPECT_EQ(boxes, std::vector<std::string>{std::string(c.refusal) + " | Tarnfell QT"});
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    const std::vector<uint8_t> in = host->InSpecOptions();  // the options as the project keeps them
    ASSERT_EQ(in.size(), 20u);
    CTFAEBuffer o;
    std::memcpy(&o, in.data(), sizeof o);
    EXPECT_EQ(o.rate, c.rate);
    EXPECT_EQ(o.scan, c.scan);
    EXPECT_EQ(o.segmented, c.stored_segmented);
    EXPECT_EQ(o.matrix, c.refusal ? 0 : 1);
    host->Unload();
    EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
  }
}

// 2048 x 1556 has entries in the mode table but is not a supported size, so the module must refuse
// it with a message and A_Err_PARAMETER. No movie is read back, so ffmpeg is not needed.
TEST_F(TarnfellIO, AnUnsupportedCompositionIsRefused) {
  std::vector<std::string> boxes;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    boxes.push_back(b.text + " | " + b.caption);
    return IDOK;
  });
  aehost::OutputSwitches sw;
  sw.foreign_options = true;
  auto host = Loaded(Comp(2048, 1556, 15, 1, "2k.mov"), sw);
  ASSERT_EQ(host->Register(), A_Err_NONE);
  EXPECT_EQ(host->Options(false), A_Err_PARAMETER);
  EXPECT_EQ(
      boxes,
      std::vector<std::string>{
          "The frame size of the selected composition is not supported by Tarnfell devices! | Tarnfell QT"});
  host->Probe();
  host->Unload();
  EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
}

}  // namespace
