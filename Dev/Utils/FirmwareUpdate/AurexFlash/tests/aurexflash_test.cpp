// The firmware update program on a bench booted through the kernel layer:
// the core library, the newest family's driver and the simulated card with
// its flash, on the layer's virtual clock, driven by messages. The clock is
// held after boot and moved by the test in steps, each step followed by the
// worker's next look at the card, so the program's waits see the card's
// busy times and never a clock that ran past them unseen.
#include <gtest/gtest.h>

#include <hostbooks/bench_boot.h>
#include <tarn/ui_test.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AurexFlash.h"
#include "AurexFlashDlg.h"
#include "quill/QuillCard.h"

namespace {

using tarn::clock::kNsPerMs;

constexpr int64_t kStepNs = 20 * kNsPerMs;
// Controller accesses after which the worker has done all a step let it do:
// a command costs 4 (the ready look, the data word and its read-back, the
// command), a status round 21, a program word 28; the most a step allows is
// the end of an erase, the next sector's unlock and the start of its erase
// (about 180), then the first rounds of its wait.
// A test that compares pictures of the bars waits for all of it; any other
// needs only the worker's next full status round (at most 42).
constexpr uint64_t kSettledForPictures = 320;
constexpr uint64_t kSettled = 48;

std::string Text(HWND dialog, int id) {
  char buffer[256] = {};
  GetDlgItemTextA(dialog, id, buffer, sizeof buffer);
  return buffer;
}
bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

void Press(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  RECT r;
  GetClientRect(button, &r);
  tarn::ui::Click(button, r.right / 2, r.bottom / 2);
  tarn::ui::PumpUntilIdle();
}

void ChooseCard(HWND dialog, int index) {
  HWND combo = GetDlgItem(dialog, IDC_CARD);
  SendMessageA(combo, CB_SETCURSEL, WPARAM(index), 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_CARD, CBN_SELCHANGE), LPARAM(combo));
  tarn::ui::PumpUntilIdle();
}

std::vector<std::string> ComboEntries(HWND dialog) {
  HWND combo = GetDlgItem(dialog, IDC_CARD);
  std::vector<std::string> out;
  const int n = int(SendMessageA(combo, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char buffer[256] = {};
    SendMessageA(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(buffer));
    out.push_back(buffer);
  }
  return out;
}

bool Screenshot(HWND window, const std::string& name) {
  std::string message;
  const bool same = tarn::ui::MatchesReference(tarn::ui::CaptureWindow(window),
                                               std::string(AUREXFLASH_SCREENSHOTS) + "/" + name, 0, &message);
  EXPECT_TRUE(same) << name << ": " << message;
  return same;
}

// The image words as the program writes them: little-endian, an odd last
// byte followed by erased flash.
std::vector<uint16_t> ImageWords(const std::vector<uint8_t>& image) {
  std::vector<uint16_t> words((image.size() + 1) / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = uint16_t(image[2 * i] | (2 * i + 1 < image.size() ? image[2 * i + 1] : 0xFF) << 8);
  return words;
}

// The image the tests' build of the program carries.
std::vector<uint8_t> BuiltInImage() {
  HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(IDR_QUILL_RBF), RT_RCDATA);
  if (!r) return {};
  const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, r)));
  return std::vector<uint8_t>(p, p + SizeofResource(nullptr, r));
}

class AurexFlashBench : public ::testing::Test {
 protected:
  void Boot(const std::string& bench) {
    boot_ = std::make_unique<hostbooks::BenchBoot>(bench, "AurexFlash", true);
    boot_->Boot();
    boot_->Clock().Hold();
    tarn::ui::SetModalResponder(nullptr);
    tarn::ui::ResetUnexpectedModalCount();
  }
  void TearDown() override {
    tarn::ui::PumpUntilIdle();
    tarn::ui::SetModalResponder(nullptr);
    EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 0) << "a message box nobody expected opened";
    boot_.reset();
  }
  // The bench's first card of the newest family.
  tarnhw::QuillCard* Card() {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    for (size_t i = 0; bench && i < 4; ++i)
      if (tarnhw::QuillCard* card = bench->Quill(i)) return card;
    return nullptr;
  }

  // Power off and on, and the driver starts the card again.
  void PowerCycle(bool expectConfigured = true) {
    ASSERT_NE(Card(), nullptr);
    EXPECT_EQ(Card()->PowerCycle(), expectConfigured);
    for (const tarn::kernel::BusDevice& d : tarn::kernel::PciBusDevices())
      if (d.card.vendor_id == 0x1172) {
        EXPECT_TRUE(tarn::kernel::RestartPciDevice(d.slot));
      }
  }

  // Runs the program; `inDialog` drives the main dialog once it is up.
  // Message boxes are answered OK and kept in `boxes`. False when no
  // dialog came up.
  bool RunProgram(HMODULE imageModule, const std::function<void(HWND, CAurexFlashApp&)>& inDialog) {
    CAurexFlashApp app(imageModule);
    bool shown = false;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      if (b.template_id == 0) {
        boxes.push_back(b.text);
        return IDOK;
      }
      if (b.template_id == IDD_ABOUTBOX) {
        ++abouts;
        tarn::ui::PumpUntilIdle();
        Screenshot(b.window, "about.png");
        return IDOK;
      }
      EXPECT_EQ(b.template_id, IDD_AUREXFLASH_DIALOG);
      if (b.round > 0) return IDCANCEL;
      shown = true;
      tarn::ui::PumpUntilIdle();
      inDialog(b.window, app);
      Press(b.window, IDCANCEL);  // Exit
      return 0;
    });
    EXPECT_EQ(AfxWinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWNORMAL), 0);
    tarn::ui::SetModalResponder(nullptr);
    MSG m;
    while (PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return shown;
  }

  // Moves the clock in steps until the update's worker has ended, each step
  // followed by the worker's next look at the card and the dialog's
  // messages. `each` sees the dialog after every step. The virtual time the
  // update took.
  int64_t StepUntilUpdated(HWND window, CAurexFlashDlg& dialog, const std::function<void()>& each = nullptr,
                           int64_t limitNs = 300'000 * kNsPerMs) {
    const int64_t start = tarn::clock::Now();
    while (dialog.Updating() && tarn::clock::Now() - start < limitNs) {
      const uint64_t before = Card()->FlashControllerAccesses();
      tarn::clock::Advance(kStepNs);
      tarn::kernel::WaitIdle();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        const uint64_t now = Card()->FlashControllerAccesses();
        if (now >= before + settled_ || dialog.Job().ended.load() ||
            (now > before && tarn::clock::SleeperCount() > sleepers_))
          break;
        std::this_thread::yield();
      }
      tarn::ui::PumpUntilIdle();
      if (each) each();
    }
    // The worker's last status and the timer's last tick.
    tarn::ui::PumpUntilIdle();
    tarn::clock::Advance(500 * kNsPerMs);
    tarn::ui::PumpUntilIdle();
    if (each) each();
    return tarn::clock::Now() - start;
  }

  void PressUpdate(HWND window) {
    sleepers_ = tarn::clock::SleeperCount();
    Press(window, IDC_UPDATE);
  }

  std::unique_ptr<hostbooks::BenchBoot> boot_;
  std::vector<std::string> boxes;
  int abouts = 0;
  uint64_t settled_ = kSettled;
  size_t sleepers_ = 0;
};

// A card with an older image: the program lists it, shows its version,
// erases, uploads and verifies with both bars moving, and after a power
// cycle the card runs the new image, as the program shows.
TEST_F(AurexFlashBench, AnUpdateWritesTheImageAndThePowerCycleLoadsIt) {
  Boot("card quill 30\n");
  ASSERT_NE(Card(), nullptr);
  settled_ = kSettledForPictures;
  Card()->WriteFlashImage(tarnhw::MakeQuillImage(30, 260, 2000));
  PowerCycle();
  const std::vector<uint8_t> image = BuiltInImage();
  ASSERT_EQ(image.size(), 3001u) << "the tests' image has an odd size";
  const std::vector<uint16_t> words = ImageWords(image);
  // Words outside the image sectors: the parameter sectors (the board's
  // identification among them) and the sector after the last image sector.
  auto outside = [&] {
    std::vector<uint16_t> w;
    for (uint32_t a = 0; a < 0x8000; ++a) w.push_back(Card()->FlashWord(a));
    for (uint32_t a = tarnhw::FlashSectorStart(71); a < tarnhw::FlashSectorStart(72); ++a)
      w.push_back(Card()->FlashWord(a));
    return w;
  };
  const std::vector<uint16_t> before = outside();

  std::vector<std::pair<int, int>> bars;  // (upper, lower) whenever they moved
  std::vector<std::string> statuses;
  std::string version;
  const bool shown = RunProgram(nullptr, [&](HWND w, CAurexFlashApp& app) {
    EXPECT_EQ(ComboEntries(w), std::vector<std::string>{"1: Tarnfell HD Quill Monitor"});
    EXPECT_EQ(Text(w, IDC_CURRENT_VERSION), "260");
    EXPECT_EQ(Text(w, IDC_UPDATE_TO), "275");
    EXPECT_EQ(Text(w, IDC_STATUS), "");
    EXPECT_TRUE(Enabled(w, IDC_UPDATE));
    Screenshot(w, "start.png");
    PressUpdate(w);
    EXPECT_FALSE(Enabled(w, IDC_UPDATE));
    EXPECT_FALSE(Enabled(w, IDCANCEL));
    EXPECT_FALSE(Enabled(w, IDC_CARD)) << "no other card while this one is written";
    bool midShot = false;
    HWND upper = GetDlgItem(w, IDC_PROGRESS), lower = GetDlgItem(w, IDC_PHASE);
    StepUntilUpdated(w, *app.m_pDialog, [&] {
      const std::pair<int, int> now{int(SendMessageA(upper, PBM_GETPOS, 0, 0)),
                                    int(SendMessageA(lower, PBM_GETPOS, 0, 0))};
      if (bars.empty() || bars.back() != now) bars.push_back(now);
      const std::string status = Text(w, IDC_STATUS);
      if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
      if (!midShot && now.second == 1 && now.first >= 1500) midShot = Screenshot(w, "uploading.png") || true;
    });
    EXPECT_TRUE(midShot);
    EXPECT_EQ(Text(w, IDC_STATUS), "Done! (Power off to activate.)");
    EXPECT_FALSE(Enabled(w, IDC_UPDATE));
    EXPECT_TRUE(Enabled(w, IDCANCEL));
    EXPECT_TRUE(Enabled(w, IDC_CARD));
    Screenshot(w, "done.png");
  });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(statuses, (std::vector<std::string>{"Erasing existing firmware ...  (Do not power off!)",
                                                 "Uploading new firmware ...  (Do not power off!)",
                                                 "Verifying ...  (Do not power off!)",
                                                 "Done! (Power off to activate.)"}));
  // Both bars moved: the upper one through every phase, the lower one 0 to 3.
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.back(), std::make_pair(3001, 3));
  int erasing = 0, uploading = 0;
  for (auto [upper, lower] : bars) {
    if (lower == 0 && upper > 0) ++erasing;
    if (lower == 1 && upper > 0) ++uploading;
  }
  EXPECT_GE(erasing, 10);
  EXPECT_GE(uploading, 10);
  for (size_t i = 1; i < bars.size(); ++i) EXPECT_GE(bars[i].second, bars[i - 1].second) << i;

  // Every image word is in the flash, the rest of the image sectors erased,
  // nothing outside them changed.
  for (size_t i = 0; i < words.size(); ++i)
    ASSERT_EQ(Card()->FlashWord(0x8000 + uint32_t(i)), words[i]) << "word " << i;
  EXPECT_EQ(words.back() >> 8, 0xFF) << "the odd size's last byte";
  for (uint32_t a = 0x8000 + uint32_t(words.size()); a < tarnhw::FlashSectorStart(71); a += 97)
    ASSERT_EQ(Card()->FlashWord(a), 0xFFFF) << std::hex << a;
  EXPECT_TRUE(outside() == before) << "words outside the image sectors changed";

  // The card still runs the old firmware until its power cycle.
  EXPECT_EQ(Card()->FirmwareVersion(), 260u);
  PowerCycle();
  EXPECT_EQ(Card()->FirmwareVersion(), 275u);
  ASSERT_TRUE(RunProgram(nullptr, [&](HWND w, CAurexFlashApp&) { version = Text(w, IDC_CURRENT_VERSION); }));
  EXPECT_EQ(version, "275");
}

// Images the card would not load are refused before anything is erased:
// the reason in a message box, the buttons back, the flash as it was, and
// the card still loads its old image.
TEST_F(AurexFlashBench, ImagesTheCardWouldNotLoadAreRefusedBeforeAnythingIsErased) {
  Boot("card quill 30\n");
  ASSERT_NE(Card(), nullptr);
  std::vector<uint16_t> flash;
  for (uint32_t a = 0; a < tarnhw::FlashSectorStart(72); ++a) flash.push_back(Card()->FlashWord(a));
  struct Case {
    const char* module;
    const char* message;
  };
  const Case cases[] = {
      {"checksum", "Firmware image is damaged (checksum mismatch)!\n"},
      {"truncated", "Firmware image is truncated (2000 of 3001 bytes)!\n"},
      {"otherfamily", "Firmware image is made for another card family (card type 16)!\n"},
      {"toolarge", "Firmware image is larger than the flash area (4128769 of 4128768 bytes)!\n"},
      {"empty", "Can't get handle to rbf resource!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    boxes.clear();
    HMODULE module = LoadLibraryA((std::string("AurexFlashImage_") + c.module + ".dll").c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    const uint64_t accesses = Card()->FlashControllerAccesses();
    ASSERT_TRUE(RunProgram(module, [&](HWND w, CAurexFlashApp& app) {
      PressUpdate(w);
      EXPECT_FALSE(app.m_pDialog->Updating());
      EXPECT_TRUE(Enabled(w, IDC_UPDATE));
      EXPECT_TRUE(Enabled(w, IDCANCEL));
      EXPECT_EQ(Text(w, IDC_STATUS), "");
    }));
    EXPECT_EQ(boxes, std::vector<std::string>{c.message});
    // Reading the card's version takes no flash access; the update took none.
    EXPECT_EQ(Card()->FlashControllerAccesses(), accesses);
    FreeLibrary(module);
  }
  for (uint32_t a = 0; a < flash.size(); ++a) ASSERT_EQ(Card()->FlashWord(a), flash[a]) << std::hex << a;
  PowerCycle();
  EXPECT_EQ(Card()->FirmwareVersion(), 275u);
}

// The image the program carries is one the program's check and the card
// both take: its size and version as the program announces them.
TEST_F(AurexFlashBench, TheProgramsOwnImageChecksOutAndTheCardLoadsIt) {
  Boot("card quill 30\n");
  ASSERT_NE(Card(), nullptr);
  HMODULE module = LoadLibraryA("AurexFlashImage_builtin.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(IDR_QUILL_RBF), RT_RCDATA);
  ASSERT_NE(r, nullptr);
  const DWORD size = SizeofResource(module, r);
  const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, r)));
  EXPECT_EQ(size, 1797085u);
  CString reason;
  EXPECT_TRUE(CheckFlashImage(bytes, size, &reason)) << LPCSTR(reason);
  Card()->WriteFlashImage(std::vector<uint8_t>(bytes, bytes + size));
  PowerCycle();
  EXPECT_TRUE(Card()->Configured());
  EXPECT_EQ(Card()->FirmwareVersion(), 275u);
  FreeLibrary(module);
}

// A failure in the flash stops the update where it happens: the status
// line and a message box name the phase and the flash word, "Done" never
// shows, Exit (and Update, for a new attempt) come back, and the worker
// ends within the status wait's limit.
TEST_F(AurexFlashBench, AFlashFailureStopsTheUpdateAndNamesThePhaseAndAddress) {
  Boot("card quill 30\n");
  ASSERT_NE(Card(), nullptr);
  struct Case {
    tarnhw::FlashFault fault;
    uint32_t address;
    const char* status;
    const char* box;
  };
  const Case cases[] = {
      {tarnhw::FlashFault::RefuseUnlock, tarnhw::FlashSectorStart(10) + 7,
       "Unlocking failed at flash word 0x018000!  (Do not power off!)",
       "Firmware update failed while unlocking at flash word 0x018000.\n"
       "Do not power off the card before a new update has completed!\n"},
      {tarnhw::FlashFault::ProgramError, 0x8000 + 100, "Uploading failed at flash word 0x008064!  (Do not power off!)",
       "Firmware update failed while uploading at flash word 0x008064.\n"
       "Do not power off the card before a new update has completed!\n"},
      {tarnhw::FlashFault::StuckRead, 0x8000 + 50,
       "Verifying failed at flash word 0x008032: no answer!  (Do not power off!)",
       "Firmware update failed while verifying at flash word 0x008032.\n"
       "Do not power off the card before a new update has completed!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    boxes.clear();
    Card()->ArmFlashFault(c.fault, c.address);
    std::vector<std::string> statuses;
    int64_t failedAfter = -1;
    ASSERT_TRUE(RunProgram(nullptr, [&](HWND w, CAurexFlashApp& app) {
      PressUpdate(w);
      // The failing wait begins with the job's last step forward.
      int64_t lastStep = tarn::clock::Now();
      LONG progress = 0;
      StepUntilUpdated(w, *app.m_pDialog, [&] {
        const std::string status = Text(w, IDC_STATUS);
        if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
        const LONG now = app.m_pDialog->Job().progress.load();
        if (now != progress) progress = now, lastStep = tarn::clock::Now();
        if (failedAfter < 0 && app.m_pDialog->Job().ended.load()) failedAfter = tarn::clock::Now() - lastStep;
      });
      EXPECT_EQ(Text(w, IDC_STATUS), c.status);
      EXPECT_TRUE(Enabled(w, IDCANCEL));
      EXPECT_TRUE(Enabled(w, IDC_UPDATE));
    }));
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    for (const std::string& s : statuses) EXPECT_EQ(s.find("Done"), std::string::npos) << s;
    // A failed wait gives up after its 7 s, not later.
    EXPECT_GE(failedAfter, 7000 * kNsPerMs - 5 * kStepNs);
    EXPECT_LE(failedAfter, 7000 * kNsPerMs + 2 * kStepNs);
  }
}

// The program's start on benches without a card of the family, and with a
// bridge-chip card listed first; the About box.
TEST_F(AurexFlashBench, WithoutACardOfTheFamilyNothingShows) {
  Boot("card bridge 0x210\n");
  ASSERT_NE(boot_->Bridge(), nullptr);
  EXPECT_FALSE(RunProgram(nullptr, [](HWND, CAurexFlashApp&) {}));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(AurexFlashBench, ACardOfAnotherFamilyFirstHasNoImageToWrite) {
  Boot("card bridge 0x210\ncard quill 30\n");
  ASSERT_NE(Card(), nullptr);
  std::vector<std::string> entries;
  std::string current, target;
  ASSERT_TRUE(RunProgram(nullptr, [&](HWND w, CAurexFlashApp& app) {
    entries = ComboEntries(w);
    EXPECT_EQ(Text(w, IDC_CURRENT_VERSION), "?");
    EXPECT_EQ(Text(w, IDC_UPDATE_TO), "N/A");
    EXPECT_TRUE(Enabled(w, IDC_UPDATE)) << "enabled at start, whatever the first card";
    PressUpdate(w);
    EXPECT_FALSE(app.m_pDialog->Updating());
    EXPECT_TRUE(Enabled(w, IDC_UPDATE));
    EXPECT_TRUE(Enabled(w, IDCANCEL));
    ChooseCard(w, 1);
    EXPECT_EQ(Text(w, IDC_CURRENT_VERSION), "275");
    EXPECT_EQ(Text(w, IDC_UPDATE_TO), "275");
    EXPECT_TRUE(Enabled(w, IDC_UPDATE));
    ChooseCard(w, 0);
    EXPECT_FALSE(Enabled(w, IDC_UPDATE)) << "chosen again, the other family's card cannot be updated";
    EXPECT_EQ(Text(w, IDC_UPDATE_TO), "N/A");
    // The About box from the system menu.
    HMENU menu = GetSystemMenu(w, FALSE);
    char item[64] = {};
    GetMenuStringA(menu, IDM_ABOUTBOX, item, sizeof item, MF_BYCOMMAND);
    EXPECT_STREQ(item, "&About AurexFlash...");
    SendMessageA(w, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    tarn::ui::PumpUntilIdle();
  }));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind("1: Tarnfell", 0), 0u) << entries[0];
  EXPECT_EQ(entries[1], "2: Tarnfell HD Quill Monitor");
  EXPECT_EQ(boxes, std::vector<std::string>{"Firmware string not set!\n"});
  EXPECT_EQ(abouts, 1);
}

}  // namespace
