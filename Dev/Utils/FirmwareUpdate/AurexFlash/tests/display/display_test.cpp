// The firmware update program at a display, as a person meets it: the
// program started in a process of its own on a bench with one card of the
// newest family, whose flash the bench keeps in a file, with an X server of
// the test's own, driven only by input the server makes (XTEST). The
// program's build here carries a small image (the shipped image takes the
// card many minutes to take), or a damaged one. The windows shown are kept
// as PNGs beside the build's other artefacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quill/QuillCard.h"
#include "testing/scratch.h"
#include "testing/x_display.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The flash words from the image's start address as the file holds them.
std::vector<uint16_t> flashImageWords(const fs::path& flash, size_t count) {
  const std::vector<uint8_t> bytes = readBytes(flash);
  std::vector<uint16_t> words;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 2 * (size_t(tarnhw::kFlashImageStart) + i);
    if (at + 1 >= bytes.size()) break;
    words.push_back(uint16_t(bytes[at] | bytes[at + 1] << 8));
  }
  return words;
}

// An image's words as the card stores them: little-endian, an odd last
// byte followed by erased flash.
std::vector<uint16_t> imageWords(const std::vector<uint8_t>& image) {
  std::vector<uint16_t> words((image.size() + 1) / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = uint16_t(image[2 * i] | (2 * i + 1 < image.size() ? image[2 * i + 1] : 0xFF) << 8);
  return words;
}

class AurexFlashDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::XDisplay::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    root = fs::path(testing_support::ScratchRoot()) / "aurexflash_display";
    fs::remove_all(root);
    for (const char* d : {"prog", "registry"}) fs::create_directories(root / d);
    shots = fs::path(AUREXFLASH_DISPLAY_ARTEFACTS);
    fs::create_directories(shots);
    std::ofstream(root / "bench") << "card quill 9 flashfile=card0.flash\n";
    ASSERT_TRUE(x.Start("1280x1024x24")) << x.Problem();
  }

  void TearDown() override {
    if (program > 0) {
      kill(program, SIGKILL);
      waitpid(program, nullptr, 0);
    }
    x.Stop();
  }

  // Starts the program built with the image `variant`.
  void start(const std::string& variant) {
    const fs::path bin(AUREXFLASH_PROGRAMS);
    for (const std::string& f : {"AurexFlash_" + variant, std::string("libTarnQuillDriver.so")}) {
      const fs::path to = root / "prog" / (f.rfind("AurexFlash_", 0) == 0 ? "AurexFlash" : f);
      fs::remove(to);
      std::error_code ec;
      fs::create_hard_link(bin / f, to, ec);
      if (ec) fs::copy_file(bin / f, to, fs::copy_options::overwrite_existing);
    }
    program = fork();
    if (program == 0) {
      setenv("DISPLAY", x.Name().c_str(), 1);
      setenv("TARNFELL_REGISTRY", (root / "registry").c_str(), 1);
      setenv("TARNFELL_BENCH", (root / "bench").c_str(), 1);
      setenv("TARNFELL_CLOCK", "paced", 1);
      setenv("TARNFELL_DEBUG_STDERR", "1", 1);
      if (chdir((root / "prog").c_str()) != 0) _exit(126);
      freopen((root / ("program_output_" + variant + ".txt")).c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      execl("./AurexFlash", "AurexFlash", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(program, 0);
  }

  // The program's exit code once it has ended (-1: still running).
  int ended(int seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (waitpid(program, &status, WNOHANG) == program) {
        program = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  void keep(const testing_support::XShown& s, const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const tarn::ui::Image image = x.Grab(s);
    ASSERT_GT(image.width, 0) << name;
    EXPECT_TRUE(tarn::ui::WritePng(image, (shots / (name + ".png")).string()));
  }

  // The window on top at the dialog's middle: the dialog, or what it shows
  // over itself.
  std::optional<testing_support::XShown> overDialog() {
    return x.TopAt(dialog.x + dialog.width / 2, dialog.y + dialog.height / 2);
  }

  void clickUpdate() { x.Click(dialog.x + dialog.width * 252 / 419, dialog.y + dialog.height * 244 / 273); }
  void clickExit() { x.Click(dialog.x + dialog.width * 357 / 419, dialog.y + dialog.height * 244 / 273); }

  std::string output(const std::string& variant) {
    const std::vector<uint8_t> b = readBytes(root / ("program_output_" + variant + ".txt"));
    return std::string(b.begin(), b.end());
  }

  testing_support::XDisplay x;
  testing_support::XShown dialog;
  fs::path root, shots;
  pid_t program = -1;
};

// Update pressed: the card's image area is erased, the image written and
// verified while Exit stays disabled; then Exit ends the program, and the
// card's flash holds the image word for word.
TEST_F(AurexFlashDisplay, UpdateFlashesTheCardAndTheImageReadsBackEqual) {
  start("small");
  std::optional<testing_support::XShown> shown = x.WaitFor("AurexFlash", 120);
  ASSERT_TRUE(shown) << "no dialog came up\n" << output("small");
  dialog = *shown;
  keep(dialog, "aurexflash_start");
  clickUpdate();
  // Exit takes no click until the update has ended; no box comes up.
  int rounds = 0;
  for (; rounds < 240 && ended(0) == -1; ++rounds) {
    std::optional<testing_support::XShown> top = overDialog();
    if (!top) break;  // the dialog has gone
    ASSERT_EQ(top->xw, dialog.xw) << "a box came up during the update\n" << output("small");
    keep(dialog, rounds == 0 ? "aurexflash_updating" : "aurexflash_done");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clickExit();
  }
  EXPECT_GT(rounds, 5) << "Exit ended the program while the card was written";
  ASSERT_EQ(ended(30), 0) << output("small");

  const std::vector<uint16_t> wanted = imageWords(readBytes(fs::path(AUREXFLASH_IMAGES) / "small" / "Quill_275.rbf"));
  ASSERT_FALSE(wanted.empty());
  EXPECT_EQ(flashImageWords(root / "card0.flash", wanted.size()), wanted);
}

// A damaged image: its box comes up over the dialog when Update is pressed,
// Enter dismisses it, and the card's flash still holds its old image.
TEST_F(AurexFlashDisplay, ADamagedImageShowsItsBoxAndLeavesTheCardsImage) {
  start("checksum");
  std::optional<testing_support::XShown> shown = x.WaitFor("AurexFlash", 120);
  ASSERT_TRUE(shown) << "no dialog came up\n" << output("checksum");
  dialog = *shown;
  clickUpdate();
  std::optional<testing_support::XShown> box;
  for (int i = 0; i < 100; ++i) {
    box = overDialog();
    if (box && box->xw != dialog.xw) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(box && box->xw != dialog.xw) << "the damaged image raised no box\n" << output("checksum");
  EXPECT_NEAR(box->x + box->width / 2, dialog.x + dialog.width / 2, 2) << "centred on the dialog";
  keep(*box, "aurexflash_damaged_image");
  x.PointerTo(box->x + box->width / 2, box->y + 10);
  x.Key(XK_Return);
  for (int i = 0; i < 100 && overDialog() && overDialog()->xw != dialog.xw; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(overDialog() && overDialog()->xw == dialog.xw) << "Enter did not dismiss the box";
  // Exit is enabled again at once.
  clickExit();
  ASSERT_EQ(ended(30), 0) << output("checksum");

  const std::vector<uint16_t> factory = imageWords(tarnhw::MakeQuillImage(9, 275, 0x10000));
  EXPECT_EQ(flashImageWords(root / "card0.flash", factory.size()), factory) << "the card's image was touched";
}

}  // namespace
