/*
 * Checks when a DeckState tells its window about deck events. Events go in through onEvent, the
 * state keeps the latest values, and a changed value is posted as the update message, whose wParam
 * gives the kind of news: 1 for time code, 2 for status or edit preset, -1 for an explicit
 * postUpdate. The tests pump the queue and compare the collected wParams.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "DeckObserver.h"
#include "DeckState.h"
#include "UIGlobals.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

using DeckStateTest = UiFixture;

TEST_F(DeckStateTest, PostsOnlyWhatChangedAndNothingWithoutAWindow) {
  DeckState state;
  UINT update = UIGlobals::instance().updateMessage();
  VTRObserver::StatusEvent status;
  state.setTarget(host.GetSafeHwnd(), update);
  std::vector<WPARAM> first;
  state.onEvent(&status);  // an all-zero first block is news too
  tarn::ui::PumpUntilIdle([&](MSG& m) {
    if (m.message == update) first.push_back(m.wParam);
    return m.message == update;
  });
  EXPECT_EQ(first, std::vector<WPARAM>{2});
  EXPECT_TRUE(state.snapshot().statusValid);
  state.setTarget(nullptr, update);
  status.status.status = 0x21;
  state.onEvent(&status);  // no window: stored, nothing posted
  // Giving the window back must not announce the 0x21 stored meanwhile; the first step below would
  // catch a stray message.
  state.setTarget(host.GetSafeHwnd(), update);

  VTRObserver::TimeCodeEvent tc;
  VTRObserver::EditPresetEvent preset;
  std::vector<WPARAM> posted;
  auto pump = [&] {
    tarn::ui::PumpUntilIdle([&](MSG& m) {
      if (m.message == update) posted.push_back(m.wParam);
      return m.message == update;
    });
  };
  struct Step {
    Evoker::EventInfo* event;
    DWORD value;
    std::vector<WPARAM> want;
  } steps[] = {
      {&status, 0x21, {}},  // the same block again
      {&status, 0x0121, {2}}, {&tc, 0x10000000, {1}}, {&tc, 0x10000000, {}},
      {&preset, 0x20, {2}},   {&preset, 0x20, {}},
  };
  for (Step& s : steps) {
    posted.clear();
    if (s.event == &status) status.status.status = s.value;
    if (s.event == &tc) tc.timecode = s.value;
    if (s.event == &preset) preset.preset = s.value;
    // Events are delivered from another thread, and the join makes sure that onEvent has returned
    // before the queue is read.
    std::thread observer([&] { state.onEvent(s.event); });
    observer.join();
    pump();
    EXPECT_EQ(posted, s.want) << std::hex << s.value;
  }
  posted.clear();
  state.postUpdate();
  pump();
  EXPECT_EQ(posted, std::vector<WPARAM>{WPARAM(-1)});
  DeckState::Snapshot snap = state.snapshot();
  // Byte 0 is the lowest: the last status, 0x0121, splits into 0x21 and 0x01.
  EXPECT_EQ(snap.statusByte(0), 0x21);
  EXPECT_EQ(snap.statusByte(1), 0x01);
  EXPECT_EQ(snap.timecode, 0x10000000u);
  EXPECT_EQ(snap.editPreset, 0x20u);
}

}  // namespace
