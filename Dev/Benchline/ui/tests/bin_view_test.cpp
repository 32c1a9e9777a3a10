/*
 * Drives a real bin window, with its bin and play list views, through simulated mouse, key and
 * menu input and checks the selection, the lists, the events and the commands that result. The
 * fixture owns the clips and both lists; events reach the Recorder through the bin window, and
 * commands end up in the host or another owner window. Tests pump the message loop after input and
 * before they check, and they advance a test clock where two presses must not join into a double
 * click.
 */
#include <afxwin.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BinWindow.h"
#include "BitmapCache.h"
#include "Clip.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "MainWnd.h"
#include "Settings.h"
#include "Status.h"
#include "ui_fixture.h"

using arv_ui_test::Rgb;
using arv_ui_test::UiFixture;

namespace {

// Records the events of a view.
struct Recorder : Listener {
  std::vector<int> kinds;
  // One list of clips a drop, in the order the drop carried them.
  std::vector<std::vector<Clip*>> drops;
  void onEvent(Evoker::EventInfo* e) override {
    kinds.push_back(e->kind);
    if (e->kind != EVENT_BIN_DROP) return;
    // The cast holds only for this kind, hence the early return above. The clip pointers are
    // copied out, so the tests need not keep the event.
    auto* drop = static_cast<CBinView::UIDropClipEvent*>(e);
    std::vector<Clip*> clips;
    for (size_t i = 0; i < drop->list->count(); ++i) clips.push_back(drop->list->at(i)->clip);
    drops.push_back(clips);
  }
};

class BinTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
    app.m_pMainWnd = &host;
    // Settings are shared by the process, so the copy is taken before the changes below and
    // TearDown assigns it back.
    saved = std::make_unique<Settings>(Settings::instance());
    Settings::instance().VideoMode = 0;
    // 0x7f sets bits 0 to 6, which turns on the seven details in both views.
    Settings::instance().BinViewDetails = 0x7f;
    Settings::instance().PlayListViewDetails = 0x7f;
    wnd = std::make_unique<CBinWindow>();
    ASSERT_TRUE(wnd->Create(nullptr, "BinWindow", WS_CHILD | WS_VISIBLE, BIN_WINDOW_RECT, &host, 1003));
    wnd->setOwner(&host);
    wnd->setBinList(&bin);
    wnd->setPlayList(&playList);
    wnd->addListener(&events);
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    // The active clip may point to an entry of bin, so it is reset first; the window goes next,
    // because it was given the addresses of both lists, and only then are the lists emptied.
    Status::instance().setActiveClip(nullptr);
    wnd.reset();
    bin.clear();
    playList.clear();
    Settings::instance().assign(*saved);
    app.m_pMainWnd = nullptr;
    UiFixture::TearDown();
  }
  // A PAL clip with video and the first audio pair, 25 frames from 10:00:00:00.
  Clip* makeClip(const std::string& name, DWORD tracks = 0x3, bool offline = false) {
    // The fixture's clips vector keeps ownership; lists and tests get the bare pointer, valid
    // until the fixture is destroyed.
    auto clip = std::make_unique<Clip>();
    clip->clipPath.name = name;
    clip->videoPath.name = name + ".avi";
    clip->audioPath.name = name + ".wav";
    clip->videoMode = 0;
    clip->timeCodeMode = TC_MODE_25;
    clip->frameWidth = 720;
    clip->frameHeight = 576;
    clip->trackMask = tracks;
    // Two digits a field from the top: 10:00:00:00 here and 10:00:01:00 below, one second or 25
    // frames at 25 a second.
    clip->inPoint.fromWord(0x10000000);
    clip->outPoint.fromWord(0x10000100);
    if (offline) clip->status |= Clip::STATUS_OFFLINE;
    clips.push_back(std::move(clip));
    return clips.back().get();
  }
  // Appends, so a second call makes the list longer: 5 and then 15 entries give 20. The names
  // start again at clip0.
  void fill(ClipList& list, int n) {
    for (int i = 0; i < n; ++i) list.addClip(makeClip("clip" + std::to_string(i)));
    wnd->binView().Invalidate(TRUE);
    wnd->playListView().Invalidate(TRUE);
  }
  // Client point of a row's middle in a view.
  POINT rowPoint(CBinView& view, int row) { return POINT{60, row * view.pitch() + view.pitch() / 2 + 2}; }
  std::set<int> selected(CBinView& view) {
    std::set<int> out;
    for (int r = 0; r < int(view.list()->count()); ++r)
      if (view.isSelected(r)) out.insert(r);
    return out;
  }
  POINT screenOf(CWnd& w, POINT p) {
    w.ClientToScreen(&p);
    return p;
  }

  CWinApp app;
  std::unique_ptr<Settings> saved;
  std::vector<std::unique_ptr<Clip>> clips;
  ClipList bin;
  ClipList playList;
  Recorder events;
  std::unique_ptr<CBinWindow> wnd;
};

// Each case sets up a selection and an anchor, clicks one row with at most one modifier held and
// compares the selected rows and the current row.
TEST_F(BinTest, ClicksSelectRowsWithShiftAndCtrlAsTheTableSays) {
  fill(bin, 12);
  CBinView& view = wnd->binView();
  struct Case {
    const char* what;
    std::set<int> before;
    int anchor;  // -1: none
    int row;
    int modifier;  // 0, VK_SHIFT or VK_CONTROL
    std::set<int> after;
    int anchorAfter;
  } cases[] = {
      {"shift on a selected row inside the range keeps it and the far side",
       {2, 3, 4, 5, 6, 7, 8},
       2,
       5,
       VK_SHIFT,
       {5, 6, 7, 8},
       5},
      {"shift without an anchor toggles the row", {}, -1, 3, VK_SHIFT, {3}, 3},
      {"shift below the anchor selects down to it", {2}, 2, 6, VK_SHIFT, {2, 3, 4, 5, 6}, 6},
      {"shift above the anchor selects up to it", {6}, 6, 2, VK_SHIFT, {2, 3, 4, 5, 6}, 2},
      {"shift on the selected anchor itself changes nothing (the walk once never ended)",
       {4},
       4,
       4,
       VK_SHIFT,
       {4},
       4},
      {"ctrl toggles a selected row off", {1, 3}, 3, 3, VK_CONTROL, {1}, -1},
      {"ctrl adds a row", {1}, 1, 7, VK_CONTROL, {1, 7}, 7},
      {"a plain click replaces the selection", {1, 2}, 2, 4, 0, {4}, 4},
      {"a click below the last row clears", {1, 2}, 2, 14, 0, {}, -1},
      {"a plain click on a selected row selects only it on release", {1, 2, 3}, 3, 2, 0, {2}, 2},
  };
  for (const Case& c : cases) {
    view.clearSelection();
    for (int r : c.before)
      if (r != c.anchor) view.selectRow(r, true);
    // Selected after the others, so that it ends up as the current row.
    if (c.anchor >= 0) view.selectRow(c.anchor, true);
    if (c.modifier != 0) tarn::ui::SetKeyDown(c.modifier, true);
    // Row 14 in the case below the last row gives 14 * 54 + 27 + 2 = 785, still inside the
    // 803-pixel view but past the 12 entries.
    POINT p = rowPoint(view, c.row);
    tarn::ui::Click(view, p.x, p.y);
    if (c.modifier != 0) tarn::ui::SetKeyDown(c.modifier, false);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(selected(view), c.after) << c.what;
    EXPECT_EQ(view.getCurrentRow(), c.anchorAfter) << c.what;
  }
}

// A press with two rows selected has two outcomes, told apart by the distance moved: a click
// reduces the selection to the pressed row, a drag carries both.
TEST_F(BinTest, DraggingStartsBeyondTenPixelsAndCarriesExactlyTheSelectedEntries) {
  fill(bin, 6);
  CBinView& view = wnd->binView();
  view.selectRow(1, true);
  view.selectRow(4, true);
  POINT p = rowPoint(view, 4);

  // Ten pixels is still a click: the press on a selected row selects only it.
  tarn::ui::MouseDown(view, p.x, p.y);
  // 6 + 4 = 10: the two axes are added, and ten is not yet beyond the limit.
  tarn::ui::MouseMove(view, p.x + 6, p.y + 4);
  tarn::ui::MouseUp(view, p.x + 6, p.y + 4);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(selected(view), (std::set<int>{4}));
  EXPECT_TRUE(events.drops.empty());

  // Eleven pixels and a release over the play list: 501 with rows 1 and 4, in
  // list order, at the release point.
  view.selectRow(1, true);
  tarn::clock::Advance(2'000'000'000);  // no double click
  tarn::ui::MouseDown(view, p.x, p.y);
  tarn::ui::MouseMove(view, p.x + 6, p.y + 5);
  tarn::ui::PumpUntilIdle();
  HCURSOR during = ::GetCursor();
  RECT target;
  wnd->playListView().GetWindowRect(&target);
  // The play list's rectangle is in screen coordinates, but the mouse input goes to the bin view,
  // so the point is converted to that view's client area, beyond its right edge.
  POINT release{target.left + 20 - 0, target.top + 30};
  ::ScreenToClient(view, &release);
  tarn::ui::MouseMove(view, release.x, release.y);
  tarn::ui::PumpUntilIdle();
  tarn::ui::MouseUp(view, release.x, release.y);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(during, CBinView::dragCursor());
  EXPECT_NE(::GetCursor(), during) << "the saved cursor is back";
  ASSERT_EQ(events.drops.size(), 1u);
  EXPECT_EQ(events.drops[0], (std::vector<Clip*>{bin.at(1)->clip, bin.at(4)->clip}));
  // A capture left behind would keep sending mouse input to the view.
  EXPECT_EQ(::GetCapture(), nullptr);
  EXPECT_EQ(playList.count(), 2u) << "the bin window inserted the compatible drop";
}

TEST_F(BinTest, DraggingInsideReordersAndReports503) {
  fill(bin, 5);
  CBinView& view = wnd->binView();
  std::vector<Clip*> order;
  for (size_t i = 0; i < bin.count(); ++i) order.push_back(bin.at(i)->clip);
  auto drag = [&](int from, POINT to) {
    // Moves past the double-click time, so the press starts a new drag.
    tarn::clock::Advance(2'000'000'000);
    POINT p = rowPoint(view, from);
    tarn::ui::MouseDown(view, p.x, p.y);
    tarn::ui::PumpUntilIdle();
    tarn::ui::MouseMove(view, to.x, to.y);
    tarn::ui::PumpUntilIdle();
    tarn::ui::MouseUp(view, to.x, to.y);
    tarn::ui::PumpUntilIdle();
  };
  events.kinds.clear();
  // 0 1 2 3 4 becomes 0 2 3 1 4: the dragged clip takes row 3 and the ones between move up.
  drag(1, rowPoint(view, 3));
  EXPECT_EQ(bin.at(3)->clip, order[1]);
  EXPECT_EQ(bin.at(1)->clip, order[2]);
  EXPECT_EQ(events.kinds.back(), EVENT_BIN_REORDER);

  // Below the last row: to the end.
  drag(0, POINT{60, 5 * view.pitch() + 200});
  // 0 2 3 1 4 becomes 2 3 1 4 0.
  EXPECT_EQ(bin.at(4)->clip, order[0]);

  // On its own row after a long way round: nothing and no event.
  events.kinds.clear();
  POINT own = rowPoint(view, 2);
  POINT p = rowPoint(view, 2);
  tarn::ui::MouseDown(view, p.x, p.y);
  tarn::ui::PumpUntilIdle();
  // 40 pixels is well past the drag limit, so this is a real drag that ends where it began.
  tarn::ui::MouseMove(view, p.x + 40, p.y);
  tarn::ui::PumpUntilIdle();
  tarn::ui::MouseUp(view, own.x, own.y);
  tarn::ui::PumpUntilIdle();
  for (int k : events.kinds) EXPECT_NE(k, EVENT_BIN_REORDER);
}

TEST_F(BinTest, ScrollingKeepsTheLastPageFullAndShortListsStill) {
  CBinView& view = wnd->binView();
  ASSERT_EQ(view.rowsPerPage(), (825 - 22) / 54);
  fill(bin, 5);
  view.scrollBy(1);
  EXPECT_EQ(view.topRow(), 0) << "a list shorter than a page never scrolls";
  fill(bin, 15);  // 20 entries, 14 a page
  // With 20 entries and 14 a page the last top row is 20 - 14 = 6. A step past either end is
  // refused whole, not shortened: from 0, 7 leaves 0, while 6 reaches 6.
  struct Step {
    int delta;
    int top;
  } steps[] = {{-1, 0}, {1, 1}, {5, 6}, {1, 6}, {-6, 0}, {7, 0}, {6, 6}};
  for (const Step& s : steps) {
    view.scrollBy(s.delta);
    EXPECT_EQ(view.topRow(), s.top) << s.delta;
  }
  // A row hit honours the scroll.
  POINT p = screenOf(view, rowPoint(view, 0));
  // The top row is 6 after the last step, so the first visible row is entry 6.
  EXPECT_EQ(view.hitRow(p), 6);
  EXPECT_EQ(view.hitRow(POINT{-100, -100}), -1);
}

TEST_F(BinTest, ArrowsAndWheelScrollTheViewFocusedLast) {
  fill(bin, 20);
  fill(playList, 20);
  EXPECT_EQ(wnd->currentView(), &wnd->playListView());
  tarn::ui::Click(wnd->downButton(), 5, 5);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(wnd->playListView().topRow(), 1);
  POINT p = rowPoint(wnd->binView(), 0);
  tarn::ui::Click(wnd->binView(), p.x, p.y);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(wnd->currentView(), &wnd->binView());
  tarn::ui::Click(wnd->downButton(), 5, 5);
  // One notch towards the user scrolls one row, on top of the button's one: 0, 1, 2.
  tarn::ui::Wheel(*wnd, 300, 850, -120);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(wnd->binView().topRow(), 2);
  tarn::ui::Click(wnd->upButton(), 5, 5);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(wnd->binView().topRow(), 1);
  // The slider gives an absolute top row: 4 replaces the 1 reached before, where adding would make
  // 5.
  CFrameSlider::PosInfo pos(EVENT_SLIDER_MOVED, 4);
  wnd->onEvent(&pos);
  EXPECT_EQ(wnd->binView().topRow(), 4);
  EXPECT_EQ(wnd->playListView().topRow(), 1);
}

TEST_F(BinTest, DoubleClickShowsTheClipInThePreview) {
  fill(bin, 3);
  CBinView& view = wnd->binView();
  view.selectRow(0, true);
  POINT p = rowPoint(view, 2);
  tarn::ui::Click(view, p.x, p.y);
  // No clock step between the two clicks, so the second counts as a double click.
  tarn::ui::Click(view, p.x, p.y);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(selected(view), (std::set<int>{2}));
  ASSERT_FALSE(host.commands.empty());
  EXPECT_EQ(host.commands.back().first, WPARAM(ID_SHOW_CLIP_IN_PREVIEW));
  // Busy: presses and double clicks are ignored.
  host.commands.clear();
  view.setBusy(true);
  p = rowPoint(view, 1);
  tarn::ui::Click(view, p.x, p.y);
  tarn::ui::Click(view, p.x, p.y);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(selected(view), (std::set<int>{2}));
  EXPECT_TRUE(host.commands.empty());
}

// Hands the drop event straight to the bin window, without a mouse drag, so the dragged tracks,
// the present ones and the point can vary freely.
TEST_F(BinTest, DropsOntoThePlayListInsertOnlyClipsThatPlayTogether) {
  RECT plRect;
  struct Case {
    const char* what;
    std::vector<DWORD> dragged;  // track masks; 0x100 marks offline
    std::vector<DWORD> present;
    bool overPlayList;
    int row;
    size_t countAfter;
    const char* error;  // null: none
  } cases[] = {
      {"empty play list takes any compatible set", {0x3, 0x3}, {}, true, 0, 2, nullptr},
      {"second row of a matching list", {0x3, 0x3}, {0x3, 0x3, 0x3}, true, 1, 5, nullptr},
      {"mixed tracks among the dragged",
       {0x3, 0x1},
       {},
       true,
       0,
       0,
       "Cannot add clips with different tracks set or flip mode into play list"},
      {"the list holds other tracks",
       {0x1},
       {0x3},
       true,
       0,
       1,
       "Cannot add clips with different tracks set or flip mode into play list"},
      {"an offline clip before mixed ones reports only empty",
       {0x103, 0x1},
       {},
       true,
       0,
       0,
       "Cannot add empty clips into play list"},
      {"over the bin nothing happens", {0x3}, {}, false, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    playList.clear();
    for (DWORD t : c.present) playList.addClip(makeClip("present", t));
    ClipList dragged;
    // The low byte is the track mask and bit 0x100 the offline mark: 0x103 is an offline clip with
    // tracks 0x3.
    for (DWORD t : c.dragged) dragged.addClip(makeClip("dragged", t & 0xff, (t & 0x100) != 0));
    wnd->playListView().GetWindowRect(&plRect);
    // 2 pixels of margin, 54 a row and 20 into it: row 1 gives 76, inside the second row at 56 to
    // 109.
    POINT at{plRect.left + 10, plRect.top + 2 + c.row * 54 + 20};
    if (!c.overPlayList) {
      at = POINT{10, 10};
      wnd->binView().ClientToScreen(&at);
    }
    // Both would otherwise carry over from the case before.
    ErrorLog::instance().clear();
    host.commands.clear();
    CBinView::UIDropClipEvent drop(&dragged, at.x, at.y);
    wnd->onEvent(&drop);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(playList.count(), c.countAfter) << c.what;
    if (c.error == nullptr) {
      EXPECT_TRUE(host.commands.empty()) << c.what;
    } else {
      ASSERT_FALSE(host.commands.empty()) << c.what;
      EXPECT_EQ(host.commands.back().first, WPARAM(ID_SHOW_ERROR_LOG));
      std::list<std::string> lines;
      ErrorLog::instance().copyTo(lines);
      // One line only: in the offline case the mixed tracks go unreported.
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines.front(), c.error);
    }
    // Only the second case: the two clips go in before the old rows 1 and 2, in dragged order.
    if (c.present.size() == 3 && c.error == nullptr) {
      EXPECT_EQ(playList.at(1)->clip, dragged.at(0)->clip);
      EXPECT_EQ(playList.at(2)->clip, dragged.at(1)->clip);
    }
  }
}

TEST_F(BinTest, TheContextMenuOffersTheListCommandsBySelection) {
  fill(bin, 4);
  bin.at(2)->clip->reel = "A001";
  CBinView& view = wnd->binView();
  struct Item {
    UINT id;
    std::string text;
    bool enabled;
  };
  std::vector<Item> items;
  std::string sortName, sortReel;
  // The chooser stands in for the user: it runs with the open menu, notes its items and returns
  // the id to choose. Three openings follow, with one, two and no rows selected, then one on the
  // play list.
  tarn::ui::SetMenuChooser([&](HMENU menu) -> UINT {
    items.clear();
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
      char text[128] = {};
      ::GetMenuStringA(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
      UINT state = ::GetMenuState(menu, UINT(i), MF_BYPOSITION);
      if (HMENU sub = ::GetSubMenu(menu, i)) {
        char s[128] = {};
        ::GetMenuStringA(sub, 33297, s, sizeof s, MF_BYCOMMAND);
        sortName = s;
        ::GetMenuStringA(sub, 33298, s, sizeof s, MF_BYCOMMAND);
        sortReel = s;
      }
      // A submenu has no id of its own and gives -1; it is still counted in items.
      items.push_back({::GetMenuItemID(menu, i), text, (state & (MF_GRAYED | MF_DISABLED)) == 0});
    }
    return 33302;
  });
  auto open = [&](int row) {
    POINT p = rowPoint(view, row);
    tarn::ui::Click(view, p.x, p.y, tarn::ui::Button::Right);
    tarn::ui::PumpUntilIdle();
  };
  auto enabled = [&](UINT id) {
    for (const Item& i : items)
      if (i.id == id) return i.enabled;
    // Without this a missing item would pass as disabled.
    ADD_FAILURE() << "no item " << id;
    return false;
  };

  open(2);
  EXPECT_EQ(selected(view), (std::set<int>{2}));
  EXPECT_EQ(view.menuSelectionCount(), 1);
  ASSERT_EQ(items.size(), 14u);
  EXPECT_EQ(items[0].text, "Show clip in preview");
  EXPECT_EQ(items[4].text, "Sort list by...");
  EXPECT_EQ(sortName, "Clip name (clip2)");
  EXPECT_EQ(sortReel, "Reel name (A001)");
  EXPECT_TRUE(enabled(33287));
  EXPECT_TRUE(enabled(33295));
  EXPECT_FALSE(enabled(33289)) << "unlinking needs two";
  EXPECT_EQ(host.commands.back().first, WPARAM(33302)) << "the choice goes to the owner";

  view.selectRow(3, true);
  // The right click lands on a selected row and keeps the other one selected, hence 2.
  open(3);
  EXPECT_EQ(view.menuSelectionCount(), 2);
  EXPECT_FALSE(enabled(33287));
  EXPECT_TRUE(enabled(33289));

  // Row 9 of 4 clears the selection, so the sort text has no name in brackets.
  open(9);  // outside the rows
  EXPECT_EQ(view.menuSelectionCount(), 0);
  EXPECT_FALSE(enabled(33288));
  EXPECT_EQ(sortName, "Clip name ");

  // The play list has no "Select offline clips".
  fill(playList, 1);
  POINT p = rowPoint(wnd->playListView(), 0);
  tarn::ui::Click(wnd->playListView(), p.x, p.y, tarn::ui::Button::Right);
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(items.size(), 13u);
  // The chooser refers to locals of this test, so it must go before they do.
  tarn::ui::SetMenuChooser(nullptr);
}

// An owner frame standing in for the application's: its command-update pass
// has the final word on each item when the menu opens.
class UpdatingFrame : public CFrameWnd {
 public:
  // Must be set before the menu opens, as the update handler reads it.
  CBinView* view = nullptr;
  std::vector<UINT> chosen;

 protected:
  void OnUpdateShow(CCmdUI* ui) { ui->Enable(view->menuSelectionCount() < 2); }
  void OnUpdateAlways(CCmdUI* ui) { ui->Enable(TRUE); }
  BOOL OnCommand(WPARAM w, LPARAM l) override {
    chosen.push_back(UINT(LOWORD(w)));
    return CFrameWnd::OnCommand(w, l);
  }
  DECLARE_MESSAGE_MAP()
};
// Ids not listed here have no handler, and CFrameWnd then disables their items: 33295 and 33302
// for example.
BEGIN_MESSAGE_MAP(UpdatingFrame, CFrameWnd)
ON_UPDATE_COMMAND_UI(33287, OnUpdateShow)
ON_UPDATE_COMMAND_UI_RANGE(33288, 33289, OnUpdateAlways)
ON_UPDATE_COMMAND_UI_RANGE(33297, 33299, OnUpdateAlways)
ON_UPDATE_COMMAND_UI_RANGE(33304, 33305, OnUpdateAlways)
END_MESSAGE_MAP()

TEST_F(BinTest, TheOwnersUpdatePassDecidesTheMenuItems) {
  fill(bin, 4);
  auto* frame = new UpdatingFrame;  // deletes itself with its window
  ASSERT_TRUE(frame->Create(nullptr, "Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, RECT{1400, 0, 1800, 300}));
  frame->view = &wnd->binView();
  wnd->setOwner(frame);
  CBinView& view = wnd->binView();
  view.selectRow(1, true);
  view.selectRow(2, true);
  std::vector<std::pair<UINT, bool>> states;
  tarn::ui::SetMenuChooser([&](HMENU menu) -> UINT {
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
      UINT id = ::GetMenuItemID(menu, i);
      if (id == 0 || id == UINT(-1)) continue;
      states.emplace_back(id,
                          (::GetMenuState(menu, UINT(i), MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED)) == 0);
    }
    // The chooser runs while the menu is shown. The menu opens at the click point, so five pixels
    // inside it hits the menu's window.
    POINT at = screenOf(view, rowPoint(view, 2));
    HWND shown = tarn::ui::HitTest(POINT{at.x + 5, at.y + 5});
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(shown), reference("bin_menu.png"), 2));
    return 33288;
  });
  POINT p = rowPoint(view, 2);
  tarn::ui::Click(view, p.x, p.y, tarn::ui::Button::Right);
  tarn::ui::PumpUntilIdle();
  tarn::ui::SetMenuChooser(nullptr);
  const std::vector<std::pair<UINT, bool>> expected = {
      {33287, false}, {33304, true}, {33305, true},  {33295, false}, {33302, false}, {33288, true},
      {33306, false}, {33289, true}, {33292, false}, {33293, false}, {33294, false}};
  EXPECT_EQ(states, expected) << "two rows: no preview; the rest as the owner's table says";
  EXPECT_EQ(frame->chosen, std::vector<UINT>{33288});
  // The bin window must not keep a pointer to the frame, which deletes itself on the next line.
  wnd->setOwner(&host);
  frame->DestroyWindow();
}

TEST_F(BinTest, RowsShowTheirDetailsTrackBoxesActiveGreyAndLengthMark) {
  // A thumbnail in the cache: a blue-green gradient.
  auto* thumb = new BitmapCache::Entry;
  {
    CClientDC screen(&host);
    thumb->dc = new CDC;
    thumb->dc->CreateCompatibleDC(&screen);
    thumb->bitmap = new CBitmap;
    thumb->bitmap->CreateCompatibleBitmap(&screen, 89, 52);
    thumb->dc->SelectObject(thumb->bitmap);
    // Column x has the colour (0, 60 + x, 200 - x), so a single pixel tells which column was
    // drawn.
    for (int x = 0; x < 89; ++x) thumb->dc->FillSolidRect(x, 0, 1, 52, RGB(0, 60 + x, 200 - x));
    thumb->width = 89;
    thumb->height = 52;
  }
  UINT thumbId = BitmapCache::instance().newId();
  ASSERT_TRUE(BitmapCache::instance().add(thumbId, thumb));

  Clip* a = makeClip("take1", 0x1FF);  // video and all eight pairs
  a->thumbnailId = thumbId;
  a->reel = "A001";
  a->comment = "wide shot";
  Clip* b = makeClip("take2", 0x3);
  b->videoMode = 1;  // another mode than the settings': red
  b->timeCodeMode = TC_MODE_2997DF;
  Clip* c = makeClip("voice", 0x6);  // audio only
  c->inPoint.fromWord(0);
  c->outPoint.fromWord(0);
  Clip* d = makeClip("offline", 0x1, true);
  for (Clip* clip : {a, b, c, d}) bin.addClip(clip);
  bin.at(1)->length = 40;  // differs from OUT - IN: the red mark
  Status::instance().setActiveClip(bin.at(0));
  wnd->binView().selectRow(2, true);
  playList.addClip(a);
  playList.addClip(b);
  Settings::instance().PlayListViewDetails = DETAIL_TIME_CODES | DETAIL_FRAMES;
  wnd->Invalidate(TRUE);
  wnd->binView().Invalidate(TRUE);
  wnd->playListView().Invalidate(TRUE);
  tarn::ui::PumpUntilIdle();

  tarn::ui::Image shot = tarn::ui::CaptureClient(*wnd);
  // Row 0 (active): grey behind the text; its thumbnail; the video box and
  // eight audio boxes; row 1's red mark; row 2's white selection frame.
  const int left = 7 + 2, top = 22 + 2;
  EXPECT_EQ(shot.At(left + 300, top + 40), 0x646464u) << "active row grey";
  // Column 10 of the thumbnail: 60 + 10 = 70 and 200 - 10 = 190.
  EXPECT_EQ(shot.At(left + 10, top + 10), Rgb(RGB(0, 70, 190))) << "thumbnail";
  EXPECT_EQ(shot.At(left + 89 + 5, top + 5), 0x3232C4u) << "video box";
  EXPECT_EQ(shot.At(left + 89 + 2, top + 10 + 1 + 5), 0xC4C432u) << "pair 1";
  EXPECT_EQ(shot.At(left + 89 + 7, top + 10 + 1 + 35), 0xC4C432u) << "pair 8";
  const int w = 343 - 4;
  EXPECT_EQ(shot.At(left + w - 5, top + 54 + 52 - 5), 0xFF0000u) << "row 1 length mark";
  EXPECT_EQ(shot.At(left + w - 5, top + 52 - 5), 0x646464u) << "no mark on row 0";
  EXPECT_EQ(shot.At(left + 150, 22 + 2 * 54 + 2), 0xFFFFFFu) << "selection frame top";
  EXPECT_TRUE(tarn::ui::MatchesReference(shot, reference("bin_window.png"), 2));
  // The cache outlives this test, so the entry is taken out again.
  BitmapCache::instance().remove(thumbId);
}

}  // namespace
