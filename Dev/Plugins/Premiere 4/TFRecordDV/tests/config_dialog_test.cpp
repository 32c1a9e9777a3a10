// Dialog 104, the card choice: the numbers it takes (1 to the number of
// cards), the message for any other, Cancel, and the arrows.
#include <gtest/gtest.h>
#include <prhost/bench_boot.h>
#include <prhost/drivers.h>
#include <objbase.h>
#include <tarn/ui_test.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/scratch.h"

namespace {

void RegisterStandIns() {
  static bool done = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE m = LoadLibraryA("TarnOlderSources.dll");
    auto reg = m ? reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")))
                 : nullptr;
    return reg && SUCCEEDED(reg());
  }();
  ASSERT_TRUE(done);
}

std::string EditText(HWND d) {
  char text[32] = {};
  GetDlgItemTextA(d, 1011, text, sizeof text);
  return text;
}

TEST(RecordDVConfigDialog, TheRangeOfDeviceNumbers) {
  RegisterStandIns();
  std::string booted;
  // Three cards set the count that the expected message (1 to 3) and the wrap from 1 down to 3
  // rely on.
  ASSERT_TRUE(prhost::BootBenchText("card bridge 0x210 sdia=486i59.94\n"
                                    "card bridge 0x210 sdia=486i59.94\n"
                                    "card bridge 0x210 sdia=486i59.94\n",
                                    &booted, testing_support::ScratchRoot() + "/RecordDVThreeCards"))
      << booted;
  prhost::Host host;
  std::string error;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Recorder2, "TFRecordDV.prm", &error);
  ASSERT_NE(plugin, nullptr) << error;
  prhost::Recorder2Driver driver(host, *plugin);
  ASSERT_EQ(driver.Startup(nullptr), 400);
  ASSERT_EQ(driver.Open(), 0);

  // Each round types a number and presses a button; the message boxes shown.
  struct Step {
    const char* typed;
    int button;
  };
  std::vector<Step> steps;
  size_t next = 0;
  std::vector<std::string> messages, shown;
  std::string caption;
  std::function<void(HWND)> look;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    // A box without a window is a plain message box: it is recorded and answered OK without using
    // up a step.
    if (box.window == nullptr) {
      messages.push_back(box.caption + "|" + box.text);
      EXPECT_EQ(box.type & 0xF, UINT(MB_OK));
      return IDOK;
    }
    // With the script used up, Cancel closes the dialog, so an unexpected extra round cannot keep
    // it open.
    if (next >= steps.size()) return IDCANCEL;
    if (box.round == 0) {
      char text[64] = {};
      GetWindowTextA(box.window, text, sizeof text);
      caption = text;
      if (look) look(box.window);
    }
    shown.push_back(EditText(box.window));
    const Step& s = steps[next++];
    // A null text leaves the field as it stands, so OK takes what the arrows set.
    if (s.typed) SetDlgItemTextA(box.window, 1011, s.typed);
    return s.button;
  });
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int32_t result;
    size_t messages;
  };
  const std::string message = "Invalid Device ID|Please select a device ID in range 1 to 3\n";
  // The order matters, as the stored number carries over: the first case is refused at 0 and 4
  // (two messages) and stores 3, the second stores 1, and the cancelled 2 must leave that 1.
  const Case cases[] = {
      {"0, count + 1, then count", {{"0", IDOK}, {"4", IDOK}, {"3", IDOK}}, 3, 2},
      {"1 at once", {{"1", IDOK}}, 1, 0},
      {"Cancel keeps the number", {{"2", IDCANCEL}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    steps = c.steps;
    next = 0;
    messages.clear();
    ASSERT_EQ(driver.ShowOptions(), 0);
    EXPECT_EQ(next, steps.size());
    EXPECT_EQ(caption, "Tarnfell DV Recorder");
    ASSERT_NE(driver.deviceNumber(), nullptr);
    EXPECT_EQ(*driver.deviceNumber(), c.result);
    ASSERT_EQ(messages.size(), c.messages);
    for (const std::string& m : messages) EXPECT_EQ(m, message);
  }
  // The dialog opens on the stored number; the arrows step it and wrap.
  steps = {{nullptr, IDOK}};
  next = 0;
  // From the stored 1, down gives 3, up returns to 1 and up again gives 2, which the step's OK
  // then stores.
  look = [&](HWND d) {
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(EditText(d), "1");
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(d),
                                           std::string(RECORDDV_SCREENSHOTS) + "/config_dialog.png"));
    SetFocus(GetDlgItem(d, 1011));
    tarn::ui::PressKeys({VK_DOWN});
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(EditText(d), "3");  // below 1 wraps to the count
    tarn::ui::PressKeys({VK_UP});
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(EditText(d), "1");
    tarn::ui::PressKeys({VK_UP});
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(EditText(d), "2");
  };
  ASSERT_EQ(driver.ShowOptions(), 0);
  EXPECT_EQ(*driver.deviceNumber(), 2);
  // The responder refers to this test's locals, so it is removed before they go out of scope.
  tarn::ui::SetModalResponder(nullptr);
  EXPECT_EQ(driver.Close(), 0);
  driver.Shutdown();
  prhost::ShutdownBench();
}

}  // namespace
