// The Master Settings sheet on an in-memory card: a settings record, the
// card status attached, the tables built, and helpers to drive the sheet's
// pages from inside the modal responder.
#pragma once

#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeckPorts.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "Presets.h"
#include "Settings.h"
#include "SettingsSheet.h"
#include "Status.h"
#include "testing/scratch.h"
#include "ui_fixture.h"

namespace arv_ui_test {

class SheetFixture : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    tarn::ui::ResetUnexpectedModalCount();
    CMasterSettings::rememberedPage() = 0;
    DeckPortList() = {"COM1", "COM2", "TARNFELL PORT"};
    setProgramFolderForTests(testing_support::ScratchRoot() + "/program/");
    ErrorLog::instance().clear();
  }
  void TearDown() override {
    Status::instance().close();
    installed.reset();
    cards.clear();
    UiFixture::TearDown();
  }
  // Fits the cards (types), attaches the first through the card status with
  // `record`, which is first given the card's first mode.
  void fitCards(std::vector<unsigned> types) {
    for (unsigned t : types) cards.push_back(std::make_unique<tarn::VirtualCard>(bench.AddCard(t)));
    installed = bench.Install();
    bench.SetAutoStep(true);
    CLoomset4* d = bench.NewDevice();
    d->device_attach(1, 0);
    record.VideoMode = d->enum_video_mode(1, 1);
    d->device_detach();
    LoomsetDestroy(d);
    record.MemoryFormat = MEM_FMT_V210;
    record.FileFormat = 2;
    record.DeviceId = 1;
    record.SingleLink = true;
    record.DeckPort = "COM2";
    Status::instance().init(record);
  }

  // Runs the sheet; `steps` is called on each round of the responder with
  // the sheet's window and answers the button to press (0 leaves it open).
  // Message boxes go to `onBox` (default: OK, kept in `boxes`).
  INT_PTR run(CMasterSettings& sheet, std::function<int(HWND, int)> steps) {
    tarn::ui::SetModalResponder([&, steps](const tarn::ui::ModalBox& b) -> int {
      if (b.file) return onFile ? onFile(b) : IDCANCEL;
      if (b.window == nullptr) {
        boxes.push_back(b.text);
        return IDOK;
      }
      if (b.template_id != 0) return onDialog ? onDialog(b) : IDCANCEL;
      return steps(b.window, b.round);
    });
    sheet.setSettings(&record);
    return sheet.DoModal();
  }

 public:
  // The queue pumped with the sheet's dialog manager.
  static void pump(HWND sheet) {
    tarn::ui::PumpUntilIdle([sheet](MSG& m) { return ::IsDialogMessageA(sheet, &m) != FALSE; });
  }
  // Picks a row of a list by one Down from the row above it: one change.
  static void pickRow(HWND sheet, HWND combo, int row) {
    ::SendMessageA(combo, CB_SETCURSEL, WPARAM(row - 1), 0);
    ::SetFocus(combo);
    EXPECT_EQ(::GetFocus(), combo);
    tarn::ui::PressKeys({VK_DOWN});
    pump(sheet);
    EXPECT_EQ(::SendMessageA(combo, CB_GETCURSEL, 0, 0), row);
  }
  static HWND item(CWnd& page, int id) { return ::GetDlgItem(page.GetSafeHwnd(), id); }
  static bool checked(CWnd& page, int id) { return ::SendMessageA(item(page, id), BM_GETCHECK, 0, 0) == 1; }
  static bool enabled(CWnd& page, int id) { return ::IsWindowEnabled(item(page, id)) != FALSE; }
  static std::string text(CWnd& page, int id) {
    char t[512] = {};
    ::GetWindowTextA(item(page, id), t, sizeof t);
    return t;
  }
  // The system's own form of a path: a drive and backslashes.
  static std::string win(const std::string& posix) {
    std::string s = "C:" + posix;
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }

 protected:
  // A click in the middle of a control, a second after the last one.
  static void click(HWND control) {
    tarn::clock::Advance(1'000'000'000);
    RECT r;
    ::GetClientRect(control, &r);
    tarn::ui::Click(control, r.right / 2 > 6 ? 6 : r.right / 2, r.bottom / 2);
    tarn::ui::PumpUntilIdle();
  }
  // Selects list row `row` by keys: Home, then Down.
  static void chooseRow(HWND sheet, HWND combo, int row) {
    ::SetFocus(combo);
    tarn::ui::PressKeys({VK_HOME});
    for (int i = 0; i < row; ++i) tarn::ui::PressKeys({VK_DOWN});
    pump(sheet);
  }
  // Replaces an edit's text by typing it.
  static void typeInto(HWND sheet, HWND edit, const std::string& text) {
    ::SetFocus(edit);
    ::SendMessageA(edit, EM_SETSEL, 0, -1);
    tarn::ui::PressKeys({VK_DELETE});
    for (char c : text) {
      int vk = c >= 'a' && c <= 'z' ? c - 32 : c == '-' ? VK_OEM_MINUS : c == '.' ? VK_OEM_PERIOD : c;
      tarn::ui::PressKeys({vk});
    }
    pump(sheet);
  }

  tarn::VirtualCardBench bench;
  std::vector<std::unique_ptr<tarn::VirtualCard>> cards;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed;
  Settings record;
  std::vector<std::string> boxes;
  std::function<int(const tarn::ui::ModalBox&)> onDialog;
  std::function<int(const tarn::ui::ModalBox&)> onFile;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace arv_ui_test
