// The export test host driving the sample module through every call its
// kind uses: the transcript equals the reviewed one and the handles balance;
// bands are delivered as asked for a table of image sizes, modes and data
// limits; the abort and delivery-error switches end the copy; the alias
// written at finish comes back at the next start; bad records and missing
// procedures reach the module without crashing the host.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pshost/host.h"
#include "tarn/ui_test.h"

namespace {

const char* kModule = "PsSampleExport.8be";

std::string DataPath(const std::string& name) {
  const char* dir = std::getenv("PSHOST_TEST_DATA");
  return std::string(dir ? dir : ".") + "/" + name;
}

// The sample's frame after its last start.
std::vector<uint8_t> Frame() {
  // GetModuleHandleA finds only a module that is already loaded, so a host must have loaded the
  // sample before this runs.
  HMODULE m = GetModuleHandleA(kModule);
  auto get = reinterpret_cast<const uint8_t* (*)(int*, int*)>(
      reinterpret_cast<void*>(GetProcAddress(m, "PsSampleFrame")));
  if (!get) return {};
  int w, h;
  const uint8_t* f = get(&w, &h);
  // The result is a copy of 64 * 48 * 4 = 12288 bytes, because the next start clears and refills
  // the module's buffer in place.
  return std::vector<uint8_t>(f, f + size_t(w) * h * 4);
}

// A failed load is recorded and the host still returned, since gtest's ASSERT macros work only in
// functions returning void. The switches are taken by value, so set them before the call.
std::unique_ptr<pshost::Host> Loaded(pshost::Image image, pshost::Switches sw) {
  auto host = std::make_unique<pshost::Host>(std::move(image), std::move(sw));
  std::string error;
  EXPECT_TRUE(host->Load(kModule, &error)) << error;
  return host;
}

TEST(PsHost, TranscriptEqualsTheReviewedOneAndHandlesBalance) {
  pshost::Switches sw;
  sw.alias = "C:\\stills\\frame.tif";
  sw.max_data = 1 << 20;
  auto host = Loaded(pshost::Image::Pattern(plugInModeRGBColor, 16, 10, 3), sw);
  EXPECT_EQ(host->Properties().at("name"), "Sample Export...");
  EXPECT_EQ(host->Properties().at("modes"), "0,1,2,3,4,5,6,7,8,9");
  // Two exports: the alias the first writes at finish is read at the second start.
  EXPECT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(host->WrittenAlias(), sw.alias);
  EXPECT_EQ(host->RunExport(), noErr);
  // The sample drops its alias handle once finish has written it, so the second finish has a path
  // to write only if the second start read one.
  EXPECT_EQ(host->WrittenAlias(), sw.alias);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(host->Unbalanced().empty()) << host->Unbalanced().front();
  std::string path = DataPath("export.transcript");
  // With the variable set to 1 the stored file is rewritten first, so the comparison below proves
  // nothing in that run. The temporary stream closes at the end of its statement, before the file
  // is read back.
  if (const char* u = std::getenv("PSHOST_UPDATE_TRANSCRIPTS"); u && std::string(u) == "1")
    std::ofstream(path) << host->TranscriptText();
  std::stringstream want;
  want << std::ifstream(path).rdbuf();
  EXPECT_EQ(host->TranscriptText(), want.str());
}

// Rows a request as the sample asks them: the offer capped at 0x80000, at least one row.
int RowsPerRequest(int32_t offered, int width, int planes) {
  int32_t max = std::min<int32_t>(offered, 0x80000);
  // Both divisions round down: 1000 bytes at 100 x 3 give 10 / 3 = 3 rows, while 100 bytes at 50 x
  // 3 give 2 / 3 = 0, raised to 1. A step of 0 would keep the band loop from advancing.
  return std::max(1, int(max / width / planes));
}

TEST(PsHost, BandsAreDeliveredAsAskedWithinTheDataSize) {
  // The odd limit is 667 bytes, so 667 / 33 / 4 = 5 rows a band and 2 in the last of 17 rows. The
  // capped offer gives 524288 / 1000 / 3 = 174 rows: three full bands, then 78.
  struct Case {
    const char* what;
    int16_t mode;
    int width, height, planes;
    int32_t max_data;
  } cases[] = {
      {"one band", plugInModeRGBColor, 64, 48, 3, 1 << 20},
      {"bands of three rows", plugInModeRGBColor, 100, 30, 3, 1000},
      {"a row a band, four planes", plugInModeCMYKColor, 7, 5, 4, 30},
      {"grayscale: a black frame", plugInModeGrayScale, 20, 10, 1, 1 << 20},
      {"two planes: a black frame", plugInModeDuotone, 20, 10, 2, 1 << 20},
      {"a limit below one row: single rows", plugInModeRGBColor, 50, 6, 3, 100},
      {"an offer over the cap is held to 524288", plugInModeLabColor, 1000, 600, 3, 1 << 22},
      {"larger than the frame: cropped", plugInModeRGBColor, 80, 60, 3, 5000},
      {"an odd limit", plugInModeMultichannel, 33, 17, 4, 33 * 4 * 5 + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pshost::Image image = pshost::Image::Pattern(c.mode, c.width, c.height, c.planes);
    pshost::Switches sw;
    sw.max_data = c.max_data;
    auto host = Loaded(image, sw);
    EXPECT_EQ(host->RunExport(), noErr);
    EXPECT_EQ(host->Record().maxData, std::min<int32_t>(c.max_data, 0x80000));
    std::vector<pshost::Band> want;
    int rows = RowsPerRequest(c.max_data, c.width, c.planes);
    // The sample asks for bands down to the image's last row even when its 48-row frame is full,
    // so 80 x 60 still expects three bands of 20 rows.
    for (int top = 0; top < c.height; top += rows)
      want.push_back({top, 0, std::min(top + rows, c.height), c.width, 0, c.planes - 1, c.width * c.planes});
    EXPECT_EQ(host->Bands(), want);
    // The frame: the image's top left, 255 or the fourth plane first; black elsewhere.
    std::vector<uint8_t> f = Frame();
    ASSERT_EQ(f.size(), 64u * 48 * 4);
    for (int y : {0, std::min(c.height, 48) - 1})
      for (int x : {0, std::min(c.width, 64) - 1}) {
        // The frame's rows are 64 pixels apart whatever the image's width. Pixel (6, 4) of the 7 x
        // 5 image is at byte (4 * 64 + 6) * 4 = 1048 here and (4 * 7 + 6) * 4 = 136 in the
        // samples.
        const uint8_t* px = &f[(size_t(y) * 64 + x) * 4];
        const uint8_t* in = &image.samples[(size_t(y) * c.width + x) * c.planes];
        if (c.planes == 3 || c.planes == 4) {
          EXPECT_EQ(px[0], c.planes == 4 ? in[3] : 255) << x << "," << y;
          EXPECT_EQ(px[1], in[0]);
          EXPECT_EQ(px[3], in[2]);
        } else {
          EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0) << "black";
        }
      }
    // From a width of 64 on there is no column to the right; the index would land in row 1, on
    // image pixels.
    if (c.width < 64) {
      EXPECT_EQ(f[size_t(c.width) * 4], 0) << "right of the image";
    }
    EXPECT_TRUE(host->Unbalanced().empty());
  }
}

TEST(PsHost, AbortAndDeliveryErrorsEndTheCopy) {
  // Here -1 switches an abort or error off, and requests count from 0, so an error at request 1
  // leaves one band delivered. Row 10 lies in the third band, rows 8 to 11; two bands on record
  // mean the sample saw the abort before requesting that one.
  struct Case {
    const char* what;
    int abort_at_row;
    OSErr error;
    int error_at;
    OSErr result;
    size_t bands;
  } cases[] = {
      {"abort at row 10 (bands of 4 rows): the third band is never asked", 10, 0, -1, userCanceledErr, 2},
      {"abort at row 0: nothing delivered", 0, 0, -1, userCanceledErr, 0},
      {"a delivery error at the second request", -1, -36, 1, -36, 1},
      {"a delivery error at the first request", -1, memFullErr, 0, memFullErr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pshost::Switches sw;
    sw.max_data = 40 * 3 * 4;  // four rows of 40 pixels
    sw.abort_at_row = c.abort_at_row;
    sw.delivery_error = c.error;
    sw.delivery_error_at = c.error_at;
    auto host = Loaded(pshost::Image::Pattern(plugInModeRGBColor, 40, 20, 3), sw);
    EXPECT_EQ(host->RunExport(), c.result);
    EXPECT_EQ(host->Bands().size(), c.bands);
    // Finish still runs and the books balance.
    EXPECT_EQ(host->Transcript().back().rfind("-> 0", 0), 0u) << host->Transcript().back();
    EXPECT_TRUE(host->Unbalanced().empty());
  }
}

TEST(PsHost, BadRecordsAndMissingProceduresReachTheModuleWithoutACrash) {
  // The sample answers paramErr before touching a null record, and memFullErr when it has no
  // handle to keep its globals in. Without advanceState its copy substitutes userCanceledErr.
  // Missing descriptor procedures only skip the alias, and an unknown selector falls through its
  // switch, so both end in noErr.
  struct Case {
    const char* what;
    void (*set)(pshost::Switches&);
    OSErr result;
  } cases[] = {
      {"a null record", [](pshost::Switches& s) { s.null_record = true; }, paramErr},
      {"no handle procedures", [](pshost::Switches& s) { s.no_handle_procs = true; }, memFullErr},
      {"no advance-state procedure", [](pshost::Switches& s) { s.no_advance_proc = true; }, userCanceledErr},
      {"no descriptor procedures", [](pshost::Switches& s) { s.no_descriptor_procs = true; }, noErr},
      {"an unknown selector", [](pshost::Switches& s) { s.extra_selector = 77; }, noErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pshost::Switches sw;
    sw.alias = "C:\\a.tif";
    c.set(sw);
    auto host = Loaded(pshost::Image::Pattern(plugInModeRGBColor, 8, 8, 3), sw);
    EXPECT_EQ(host->RunExport(), c.result);
    EXPECT_TRUE(host->Unbalanced().empty());
  }
}

TEST(PsHost, ModulesAndPropertyListsThatAreNoExportModulesAreRefused) {
  pshost::Host host(pshost::Image::Pattern(plugInModeRGBColor, 4, 4, 3), {});
  std::string error;
  EXPECT_FALSE(host.Load("NoSuchModule.8be", &error));
  EXPECT_NE(error.find("cannot be loaded"), std::string::npos);
  // Property lists cut short anywhere, or without a kind or an entry.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Two numbers, the second the property count, precede the properties. Each property has 8 bytes
  // of codes, a number, a data length and its data: 8 + 2 * 20 = 48 bytes.
  std::string good =
      u32(0) + u32(2) + "8BIMkind" + u32(0) + u32(4) + "8BEM" + "8BIMwx86" + u32(0) + u32(4) + "Main";
  std::map<std::string, std::string> props;
  ASSERT_TRUE(
      pshost::ReadPropertyList(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &props, &error))
      << error;
  EXPECT_EQ(props["entry"], "Main");
  // Each shorter length must fail, even 28, where the first property ends cleanly but the count
  // still promises a second. Clearing the map keeps an earlier parse's entries out.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    props.clear();
    EXPECT_FALSE(pshost::ReadPropertyList(reinterpret_cast<const uint8_t*>(good.data()), cut, &props, &error))
        << cut;
  }
  // The data starts at offset 24, and 24 + 0xFFFFFFF0 wraps to 8 in 32 bits, which would seem to
  // lie inside the 25 bytes.
  std::string huge = u32(0) + u32(1) + "8BIMname" + u32(0) + u32(0xFFFFFFF0u) + "x";
  EXPECT_FALSE(
      pshost::ReadPropertyList(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), &props, &error));
  std::string no_entry = u32(0) + u32(1) + "8BIMkind" + u32(0) + u32(4) + "8BEM";
  EXPECT_FALSE(pshost::ReadPropertyList(reinterpret_cast<const uint8_t*>(no_entry.data()), no_entry.size(),
                                        &props, &error));
}

TEST(PsHost, APngIsOfferedAsThreePlanes) {
  std::string png = ::testing::TempDir() + "pshost_image.png";
  tarn::ui::Image picture;
  picture.width = 5, picture.height = 3;
  // The factor puts i, 2i and 3i in the three low bytes; the largest is 3 * 14 = 42, so none
  // carries into the next.
  for (int i = 0; i < 15; ++i) picture.pixels.push_back(uint32_t(i * 0x010203));
  ASSERT_TRUE(tarn::ui::WritePng(picture, png));
  pshost::Image image;
  std::string error;
  ASSERT_TRUE(pshost::Image::FromPng(png, &image, &error)) << error;
  EXPECT_EQ(image.planes, 3);
  EXPECT_EQ(image.mode, plugInModeRGBColor);
  auto host = Loaded(image, {});
  EXPECT_EQ(host->RunExport(), noErr);
  std::vector<uint8_t> f = Frame();
  // Pixel (4, 2) is number 14: red 14, green 28, blue 42, behind 255.
  const uint8_t* px = &f[(size_t(2) * 64 + 4) * 4];
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 14, 28, 42}));
  std::ofstream(png) << "not a png";
  EXPECT_FALSE(pshost::Image::FromPng(png, &image, &error));
  std::remove(png.c_str());
}

TEST(PsHost, TheProgramRunsAModuleOnRawPlanes) {
  std::string raw = ::testing::TempDir() + "pshost_planes.raw";
  {
    pshost::Image image = pshost::Image::Pattern(plugInModeCMYKColor, 12, 9, 4);
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.samples.data()), std::streamsize(image.samples.size()));
  }
  char self[4096] = {};
  // readlink writes no terminator; the byte held back from the zeroed buffer supplies it. The
  // pshost program is expected in this test's own directory.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string dir = std::string(self).substr(0, std::string(self).rfind('/'));
  std::string out = ::testing::TempDir() + "pshost_out.txt";
  auto run = [&](const std::string& args) {
    return std::system((dir + "/pshost " + kModule + " --raw " + raw + " --size 12x9x4 --mode 4 " + args +
                        " >" + out + " 2>&1")
                           .c_str());
  };
  // 96 bytes allow 96 / 12 / 4 = 2 rows a band, so nine rows end in a one-row band, the rectangle
  // (8,0,9,12) looked for below.
  EXPECT_EQ(run("--max-data 96"), 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_NE(text.str().find("proc advanceState rect=(8,0,9,12) planes 0..3 -> 0"), std::string::npos)
      << text.str();
  EXPECT_NE(run("--delivery-error -36@0"), 0);
  EXPECT_NE(run("--size 12x9"), 0) << "a size without planes is refused";
  std::remove(raw.c_str());
  std::remove(out.c_str());
}

}  // namespace
