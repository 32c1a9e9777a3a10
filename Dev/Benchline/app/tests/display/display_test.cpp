// Arvenna.exe at a display, as a new user meets it: the program started in a
// process of its own on the short bench with an X server of the test's own
// (Xvfb, a free display it chooses), driven only by input the server makes
// through its XTEST extension. The start-up project dialog takes a typed
// name, a real error (no root folder) raises its box over the dialog, the
// master settings sheet opens from its button and applies a change by OK
// and drops one by Cancel, the bin's menu opens where it was clicked, and a
// clip opened by its typed name plays to its end on Ctrl+P, ten times over.
// Each window shown is read back from the server, kept as a PNG beside the
// run's files and compared with its reference.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/outside_tools.h"
#include "testing/scratch.h"
#include "testing/x_display.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Shown = testing_support::XShown;

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::XDisplay::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    root = fs::path(testing_support::ScratchRoot()) / "display_run";
    fs::remove_all(root);
    for (const char* d : {"prog", "D", "registry"}) fs::create_directories(root / d);
    shots = fs::path(ARV_DISPLAY_ARTEFACTS);
    fs::create_directories(shots);
    for (const auto& e : fs::directory_iterator(shots)) fs::remove(e.path());
    fs::current_path(shots);  // where a mismatch's images go
    const fs::path bin = fs::path(ARV_PROGRAM).parent_path();
    for (const char* f : {"Arvenna.exe", "libTarnDriverMT.so", "libTarnQuillDriver.so"}) {
      std::error_code ec;
      fs::create_hard_link(bin / f, root / "prog" / f, ec);
      if (ec) fs::copy_file(bin / f, root / "prog" / f, fs::copy_options::overwrite_existing);
    }
    // An NTSC picture (the bench's first card's mode), three seconds, whose
    // frames each look different.
    if (!testing_support::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg makes the clip";
    fs::create_directories(root / "D" / "media");
    ASSERT_EQ(testing_support::RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 "
                                       "-frames:v 90 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy -timecode "
                                       "01:00:00:00 " +
                                       testing_support::ShellQuoted((root / "D" / "media" / "picture.mov").string()))
                  .status,
              0);
    ASSERT_TRUE(x.Start()) << x.Problem();
    display_name = x.Name();
    display = x.Connection();
  }

  void TearDown() override {
    if (program > 0) {
      kill(program, SIGKILL);
      waitpid(program, nullptr, 0);
    }
    x.Stop();
  }

  void start() {
    program = fork();
    if (program == 0) {
      setenv("DISPLAY", display_name.c_str(), 1);
      setenv("TARNFELL_REGISTRY", (root / "registry").c_str(), 1);
      setenv("TARNFELL_DRIVE_D", (root / "D").c_str(), 1);
      setenv("TARNFELL_BENCH", ARV_BENCH, 1);
      setenv("TARNFELL_CLOCK", "paced", 1);
      setenv("TARNFELL_DEBUG_STDERR", "1", 1);  // the program's debug output beside its own
      unsetenv("TF_ARV_SCRIPT");
      if (chdir((root / "prog").c_str()) != 0) _exit(126);
      freopen((root / "program_output.txt").c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      execl("./Arvenna.exe", "Arvenna.exe", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(program, 0);
  }

  std::optional<Shown> waitFor(const std::string& title, int seconds, bool part = false) {
    return x.WaitFor(title, seconds, part);
  }
  bool gone(const std::string& title, int seconds = 20) { return x.Gone(title, seconds); }
  std::optional<Shown> topAt(int px, int py) { return x.TopAt(px, py); }
  // Reads the window back from the server (after a moment to paint), keeps
  // it as <name>.png among the run's artefacts and compares it with its
  // reference, the rectangles in `masks` (window coordinates: what changes
  // from run to run, such as the scratch folder's name, the free disk space,
  // an edit's caret) painted over in both. A mismatch leaves
  // <name>.actual.png and <name>.diff.png beside it.
  void keep(const Shown& s, const std::string& name, std::vector<RECT> masks = {}, bool compare = true) {
    // Painted once it stands still (a busy machine paints late).
    tarn::ui::Image out = x.Grab(s);
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      tarn::ui::Image again = x.Grab(s);
      if (again.pixels == out.pixels) break;
      out = std::move(again);
    }
    ASSERT_GT(out.width, 0) << name;
    EXPECT_TRUE(tarn::ui::WritePng(out, (shots / (name + ".png")).string()));
    if (!compare) return;
    for (const RECT& r : masks)
      for (int y = std::max<int>(0, r.top); y < std::min<int>(out.height, r.bottom); ++y)
        for (int px = std::max<int>(0, r.left); px < std::min<int>(out.width, r.right); ++px)
          out.pixels[size_t(y) * size_t(out.width) + size_t(px)] = 0xFF00FF;
    std::string message;
    EXPECT_TRUE(tarn::ui::MatchesReference(out, (fs::path(ARV_DISPLAY_REFERENCES) / (name + ".png")).string(), 0,
                                           &message))
        << name << ": " << message;
  }
  void pointerTo(int px, int py) { x.PointerTo(px, py); }
  void click(int px, int py) { x.Click(px, py); }
  void key(KeySym k) { x.Key(k); }
  void type(const std::string& text) { x.Type(text); }
  // The stored value of one of the program's settings in its registry.
  std::string setting(const std::string& name) {
    const std::string hive = readAll(root / "registry" / "User.hive");
    const std::string keyLine = "K :Software\\Tarnfell\\Arvenna\\" + name + "\n";
    size_t at = hive.find(keyLine);
    if (at == std::string::npos) return {};
    size_t start = at + keyLine.size(), end = hive.find('\n', start);
    return hive.substr(start, end - start);
  }

  testing_support::XDisplay x;
  fs::path root, shots;
  std::string display_name;
  Display* display = nullptr;
  pid_t xvfb = -1, program = -1;
};

TEST_F(DisplayTest, TheProgramsDialogsBoxesAndSheetAreUsedAtTheDisplay) {
  start();
  // The start-up project dialog, the first window asking for input.
  std::optional<Shown> project = waitFor("New project", 120);
  ASSERT_TRUE(project) << readAll(root / "program_output.txt");
  keep(*project, "new_project", {{150, 50, 470, 75}});
  pointerTo(project->x + project->width / 2, project->y + 20);
  type("demo");
  // OK with no root folder: the program's own error, a box over the dialog.
  key(XK_Return);
  std::optional<Shown> box = waitFor("Invalid root folder", 20);
  ASSERT_TRUE(box) << "the missing root folder raised no box";
  EXPECT_NEAR(box->x + box->width / 2, project->x + project->width / 2, 2) << "centred on the dialog";
  keep(*box, "invalid_root_folder");
  pointerTo(box->x + box->width / 2, box->y + 10);
  key(XK_Return);
  ASSERT_TRUE(gone("Invalid root folder")) << "Enter did not dismiss the box";
  // The root folder's Browse button; the folder browser opens on the
  // program's folder, which Enter takes.
  click(project->x + 428, project->y + 118);
  std::optional<Shown> browse = waitFor("Browse For Folder", 20);
  ASSERT_TRUE(browse) << "Browse opened no folder browser";
  keep(*browse, "browse_for_folder", {{90, 30, 425, 58}, {90, 92, 412, 126}});
  pointerTo(browse->x + browse->width / 2, browse->y + 10);
  key(XK_Return);
  ASSERT_TRUE(gone("Browse For Folder"));
  pointerTo(project->x + project->width / 2, project->y + 20);
  key(XK_Return);
  ASSERT_TRUE(gone("New project")) << "OK did not take the project";
  // The main window names the project typed.
  std::optional<Shown> main = waitFor("\\demo", 30, true);
  ASSERT_TRUE(main) << "the main window does not name the new project";
  // The bin's frame shows whether it has the focus, which the program
  // gives it after the window comes up.
  keep(*main, "main_window",
       {{0, 0, main->width, 26}, {695, 28, 1062, 52}, {8, 45, 356, 51}, {8, 842, 356, 852}, {8, 45, 14, 852},
        {348, 45, 356, 852}});

  // The master settings sheet from its button: "Pre create files" ticked
  // and OK stores it; ticked again and Cancel leaves the stored value.
  // The program names the project before it stores its settings anew
  // (their key emptied, then written): they are read once they are there.
  for (int i = 0; i < 200 && setting("PreCreate").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(setting("PreCreate"), "V : 1 3000");
  struct Round {
    KeySym end;
    const char* stored;
  } rounds[] = {{XK_Return, "V : 1 3100"}, {XK_Escape, "V : 1 3100"}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.end == XK_Return ? "OK" : "Cancel");
    click(main->x + 628, main->y + 60);
    std::optional<Shown> sheet = waitFor("Master Settings", 20);
    ASSERT_TRUE(sheet) << "the Settings button opened no sheet";
    EXPECT_NEAR(sheet->x + sheet->width / 2, main->x + main->width / 2, 2) << "centred on the main window";
    click(sheet->x + 160, sheet->y + 243);
    if (r.end == XK_Return) keep(*sheet, "master_settings");
    key(r.end);
    ASSERT_TRUE(gone("Master Settings"));
    if (r.end == XK_Return) {
      // Applied, the settings reach the registry; the program then tries
      // the deck on the default port, which the bench does not have, and
      // says so in a box that Enter answers.
      for (int i = 0; i < 200 && setting("PreCreate") != r.stored; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::optional<Shown> error = waitFor("Error", 20);
      ASSERT_TRUE(error) << "no box said the deck was not there";
      keep(*error, "settings_error");
      pointerTo(error->x + error->width / 2, error->y + 10);
      key(XK_Return);
      ASSERT_TRUE(gone("Error"));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(setting("PreCreate"), r.stored);
  }
  // The bin's menu on a right click there: its own window where the click
  // was; Up three times from the end reaches "New project ...", and Enter
  // opens the project dialog, which Escape cancels.
  const int bx = main->x + 180, by = main->y + 300;
  pointerTo(bx, by);
  XTestFakeButtonEvent(display, 3, True, 0);
  XTestFakeButtonEvent(display, 3, False, 0);
  XSync(display, False);
  std::optional<Shown> menu;
  for (int i = 0; i < 100 && !(menu && menu->xw != main->xw); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    menu = topAt(bx + 5, by + 5);
  }
  ASSERT_TRUE(menu && menu->xw != main->xw) << "the right click opened no menu";
  EXPECT_EQ(menu->x, bx);
  EXPECT_EQ(menu->y, by);
  keep(*menu, "bin_menu");
  for (KeySym k : {XK_Up, XK_Up, XK_Up}) key(k);
  key(XK_Return);
  std::optional<Shown> again = waitFor("New project", 20);
  ASSERT_TRUE(again) << "the menu's New project opened no dialog";
  EXPECT_FALSE(topAt(bx + 5, by + 5) && topAt(bx + 5, by + 5)->xw == menu->xw) << "the menu stayed";
  pointerTo(again->x + again->width / 2, again->y + 20);
  key(XK_Escape);
  EXPECT_TRUE(gone("New project"));

  // A clip opened from the list's file dialog by its typed name, and made
  // the active clip by a click on its row in the bin.
  click(main->x + 624, main->y + 422);
  std::optional<Shown> open = waitFor("Open", 20);
  ASSERT_TRUE(open) << "Open list showed no file dialog";
  pointerTo(open->x + open->width / 2, open->y + 10);
  type("D:\\media\\picture.mov");
  key(XK_Return);
  ASSERT_TRUE(gone("Open"));
  click(main->x + 100, main->y + 60);
  keep(*main, "main_window_clip", {{0, 0, main->width, 26}, {695, 28, 1062, 52}});

  // Ctrl+P plays the clip, ten times over, each play to its end (the
  // position the program shows runs through the clip's frames to its last,
  // 00:00:02:29) with no box over the window, so no drop.
  const RECT position{1075, 35, 1225, 50};
  auto shownPosition = [&] {
    return x.Grab(*main, position.left, position.top, position.right - position.left,
                  position.bottom - position.top)
        .pixels;
  };
  const std::string endReference = (fs::path(ARV_DISPLAY_REFERENCES) / "play_end_position.png").string();
  // The transport buttons show whether the program plays: Stop lit while
  // it stands (Ctrl+P stops a play that has not ended yet).
  const RECT transport{790, 522, 990, 550};
  auto shownTransport = [&] {
    return x.Grab(*main, transport.left, transport.top, transport.right - transport.left,
                  transport.bottom - transport.top)
        .pixels;
  };
  const std::vector<uint32_t> standing = shownTransport();
  auto waitStanding = [&] {
    for (int i = 0; i < 300 && shownTransport() != standing; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return shownTransport() == standing;
  };
  for (int play = 0; play < 10; ++play) {
    SCOPED_TRACE("play " + std::to_string(play + 1));
    ASSERT_TRUE(waitStanding()) << "the program did not come to a stop";
    std::vector<std::vector<uint32_t>> seen{shownPosition()};
    x.Chord(XK_Control_L, XK_p);
    // The play has ended when the program shows it stands again, the
    // position having moved and then stood still for half a second.
    bool played = false;
    auto still = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
      if (i % 10 == 0) {
        std::optional<Shown> top = topAt(main->x + main->width / 2, main->y + main->height / 2);
        ASSERT_TRUE(top && top->xw == main->xw) << "a box came up during the play\n"
                                                << readAll(root / "program_output.txt");
      }
      const std::vector<uint32_t> now = shownPosition();
      const bool standingNow = shownTransport() == standing;
      played |= !standingNow;
      if (now != seen.back()) {
        seen.push_back(now);
        still = std::chrono::steady_clock::now();
      } else if (seen.size() > 1 && standingNow &&
                 std::chrono::steady_clock::now() - still > std::chrono::milliseconds(500)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(played) << "the transport never showed the play";
    EXPECT_GE(seen.size(), 3u) << "the position did not run through the clip's frames";
    tarn::ui::Image shot;
    shot.width = position.right - position.left, shot.height = position.bottom - position.top;
    shot.pixels = seen.back();
    std::string message;
    if (!tarn::ui::MatchesReference(shot, endReference, 0, &message)) {
      keep(*main, "main_window_play_" + std::to_string(play + 1), {}, false);
      FAIL() << "the play stopped short of the clip's last frame: " << message << "\n"
             << readAll(root / "program_output.txt");
    }
  }
  keep(*main, "main_window_played", {{0, 0, main->width, 26}, {695, 28, 1062, 52}});

  // Nothing was answered for the person at the display.
  const std::string log = readAll(root / "program_output.txt");
  EXPECT_EQ(log.find("answered "), std::string::npos) << log;
}

}  // namespace
