/*
 * Draws a clip list as rows of fixed height and turns mouse input into selection, reordering and
 * drops. A row's place is its index times pitch() plus m_scrollOffset, which is zero or negative
 * in normal scrolling; hit testing, invalidation and painting all rely on that formula. Selection
 * lives in the flags of the list entries, while m_anchor holds the row last selected, for shift
 * ranges. A press records the row, movement past a threshold starts a drag, and the release
 * decides between a drop event, a move inside the list and a plain click. Results go out as events
 * to listeners or as commands to the owner.
 */
#include "BinView.h"

#include <cstdlib>
#include <string>

#include "BitmapCache.h"
#include "Clip.h"
#include "FormatTables.h"
#include "RecorderText.h"
#include "Settings.h"
#include "Status.h"
#include "UIGlobals.h"

namespace {

constexpr RECT kBinSkin{7, 22, 350, 825};
constexpr RECT kPlayListSkin{362, 22, 570, 826};
constexpr COLORREF kActiveGrey = RGB(100, 100, 100);
constexpr COLORREF kVideoBox = RGB(50, 50, 196);
constexpr COLORREF kAudioBox = RGB(196, 196, 50);
constexpr COLORREF kLengthMark = RGB(255, 0, 0);
constexpr int kDragDistance = 10;

// Context menu commands.
enum : UINT {
  ID_SELECT_ALL = 33304,
  ID_SELECT_OFFLINE = 33305,
  ID_CLEAR_LIST = 33295,
  ID_SORT_NAME = 33297,
  ID_SORT_REEL = 33298,
  ID_SORT_TIMECODE = 33299,
  ID_SORT_OFFLINE = 33300,
  ID_SORT_TRANSFER = 33301,
  ID_VIEW_DETAILS = 33302,
  ID_DELETE_CLIPS = 33288,
  ID_LINK_MEDIA = 33306,
  ID_UNLINK_CLIPS = 33289,
  ID_NEW_PROJECT = 33292,
  ID_SAVE_PROJECT = 33293,
  ID_OPEN_PROJECT = 33294,
};

// Video modes whose description says which time-code counting the clip uses.
bool showsDropFrameKind(int mode) {
  switch (mode) {
    case 1:
    case 2:
    case 9:
    case 10:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
    case 22:
      return true;
    default:
      return false;
  }
}

// The IN and OUT the row shows: the entry's range of the play list when the
// clip files one under the entry's trim id, else the clip's own.
void rowInOut(const ClipList::ClipInfo* entry, TimeCode* in, TimeCode* out) {
  const Clip* clip = entry->clip;
  *in = clip->inPoint;
  *out = clip->outPoint;
  // A cast of a null pointer yields null, so a clip without the attribute, or a set without this
  // trim id, keeps the clip's own points.
  auto* set = dynamic_cast<Clip::TimeRangeSet*>(clip->findAttrib(Clip::kTimeRangeSetId));
  if (set == nullptr) return;
  auto* range = dynamic_cast<Clip::TimeRange*>(set->findAttrib(INT32(entry->trimId)));
  if (range == nullptr) return;
  *in = range->in;
  *out = range->out;
}

}  // namespace

BEGIN_MESSAGE_MAP(CBinView, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDBLCLK()
ON_WM_RBUTTONDOWN()
ON_WM_CONTEXTMENU()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_GETDLGCODE()
END_MESSAGE_MAP()

CBinView::CBinView(int kind) : m_kind(kind) {}

int CBinView::OnCreate(LPCREATESTRUCT cs) {
  if (Default() == -1) return -1;
  setPlacement(cs);
  // The device context belongs to the cache and is only borrowed here; when the picture is not
  // available, m_skin stays null and OnPaint leaves the background out.
  if (BitmapCache::Entry* e = BitmapCache::instance().get(SKIN_NORMAL)) {
    m_skin = e->dc;
    m_skinRect = m_kind == BIN_VIEW_KIND ? kBinSkin : kPlayListSkin;
  }
  m_topRow = 0;
  m_scrollOffset = 0;
  RECT client;
  GetClientRect(&client);
  // Computed only here, so setGeometry must be called before the window is created. With rows of
  // 52 and a gap of 2, a client area 803 pixels high gives 803 / 54 = 14 whole rows; without a
  // geometry the result is 0.
  m_rowsPerPage = pitch() > 0 ? (client.bottom - client.top) / pitch() : 0;
  return 0;
}

// ---- selection and scrolling --------------------------------------------------

void CBinView::selectRow(int row, bool selected) {
  if (row < 0 || row >= count()) return;
  ClipList::ClipInfo* entry = m_list->at(size_t(row));
  // A row already in the wanted state returns early and leaves the anchor as it is.
  if (((entry->flags & ENTRY_SELECTED) != 0) == selected) return;
  if (selected)
    entry->flags |= ENTRY_SELECTED;
  else
    entry->flags &= ~DWORD(ENTRY_SELECTED);
  m_anchor = selected ? row : -1;
  if (GetSafeHwnd() == nullptr) return;
  RECT client;
  GetClientRect(&client);
  int y = row * pitch() + m_scrollOffset;
  // The two extra pixels cover the selection frame, which paintRow draws 2 pixels below the row's
  // nominal place.
  RECT strip{0, y, client.right, y + m_rowHeight + 2};
  InvalidateRect(&strip, FALSE);
}

bool CBinView::isSelected(int row) const {
  if (row < 0 || row >= count()) return false;
  return (m_list->at(size_t(row))->flags & ENTRY_SELECTED) != 0;
}

void CBinView::clearSelection() {
  for (int row = 0; row < count(); ++row)
    if (isSelected(row)) selectRow(row, false);
  // Needed for the case where no row was selected: selectRow then never ran, and an old anchor
  // would survive.
  m_anchor = -1;
}

int CBinView::hitRow(POINT screen) const {
  if (GetSafeHwnd() == nullptr || pitch() <= 0) return -1;
  RECT window;
  GetWindowRect(&window);
  if (!::PtInRect(&window, screen)) return -1;
  // Subtracting the negative offset adds the scrolled distance: with a pitch of 54 and row 3 on
  // top the offset is -162, so a point 20 pixels down gives 182 / 54 = 3. The gap under a row
  // counts as part of that row. Callers have to compare the result with count().
  return (screen.y - m_scrollOffset - window.top) / pitch();
}

void CBinView::setTopRow(int row) {
  m_topRow = row;
  // The row is not checked against the list, so callers pass a valid one; scrollBy does its own
  // range check first.
  m_scrollOffset = -row * pitch();
  if (GetSafeHwnd() != nullptr) Invalidate(FALSE);
}

void CBinView::scrollBy(int delta) {
  if (count() < m_rowsPerPage) return;
  int top = m_topRow + delta;
  // A step that would pass either end is dropped as a whole, not shortened. With 20 entries and 14
  // rows per page the top row runs from 0 to 6.
  if (top < 0 || top > count() - m_rowsPerPage) return;
  setTopRow(top);
}

// ---- mouse ------------------------------------------------------------------

void CBinView::OnLButtonDown(UINT flags, CPoint point) {
  if (m_busy) return;
  if (m_list == nullptr) {
    SetFocus();
    Default();
    return;
  }
  POINT screen = point;
  ClientToScreen(&screen);
  int row = hitRow(screen);
  if (row == -1 || row >= count()) {
    clearSelection();
  } else if ((flags & MK_SHIFT) != 0) {
    if (m_anchor == -1 || m_anchor >= count()) {
      selectRow(row, !isSelected(row));
    } else {
      // Copied because selectRow overwrites m_anchor for each row it changes, which would move the
      // end of the loop while it runs.
      int anchor = m_anchor;
      bool state = !isSelected(row);
      // The walk goes from the pressed row back to the anchor. With anchor 2 and an unselected row
      // 5 pressed it selects 5, 4, 3, 2; if row 5 was already selected it deselects 4, 3, 2.
      int step = row <= anchor ? 1 : -1;
      // Deselecting keeps the pressed row itself; on the anchor that leaves
      // nothing to walk.
      int start = state ? row : row + step;
      for (int r = start; step > 0 ? r <= anchor : r >= anchor; r += step) selectRow(r, state);
      // Set after the loop, since deselecting rows leaves the anchor at -1.
      m_anchor = row;
    }
  } else if ((flags & MK_CONTROL) != 0) {
    selectRow(row, !isSelected(row));
  } else if (isSelected(row)) {
    // Pressing a selected row may begin a drag of the whole selection, so reducing the selection
    // to this row waits for a release without a drag.
    m_deferredSelect = true;
  } else {
    clearSelection();
    selectRow(row, true);
  }
  // May be -1 or lie past the last entry; OnMouseMove ignores -1, and OnLButtonUp compares the row
  // with count() before moving anything.
  m_dragRow = row;
  m_press = point;
  m_savedCursor = nullptr;
  m_dragging = false;
  SetFocus();
  Default();
}

void CBinView::OnMouseMove(UINT, CPoint point) {
  Default();
  if (m_dragRow == -1) return;
  // The distance is the sum of both axes: a movement of 6 and 4 is still a click, 6 and 5 starts
  // the drag.
  if (std::abs(point.x - m_press.x) + std::abs(point.y - m_press.y) <= kDragDistance) return;
  if (!m_dragging) {
    // Saved only on the first move of a drag; saving again would store the drag cursor itself as
    // the one to restore.
    m_savedCursor = ::SetCursor(dragCursor());
    m_dragging = true;
  }
  // With the capture held, the button release reaches this window even when the pointer is outside
  // it, which dropping elsewhere depends on.
  SetCapture();
}

HCURSOR CBinView::dragCursor() {
  static HCURSOR cursor = ::LoadCursorA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(CURSOR_DRAG));
  return cursor;
}

LRESULT CBinView::WindowProc(UINT msg, WPARAM w, LPARAM l) {
  // The drag cursor stays while the pointer moves during a drag.
  if (msg == WM_SETCURSOR && m_dragging) {
    ::SetCursor(dragCursor());
    // TRUE ends the message here, so default handling can't put the class cursor back during the
    // drag.
    return TRUE;
  }
  return CWnd::WindowProc(msg, w, l);
}

void CBinView::endDrag() {
  ::SetCursor(m_savedCursor);
  m_savedCursor = nullptr;
  m_dragging = false;
  ::ReleaseCapture();
}

void CBinView::OnLButtonUp(UINT, CPoint point) {
  Default();
  POINT screen = point;
  ClientToScreen(&screen);
  int row = hitRow(screen);
  if (m_dragging && m_dragRow != -1) {
    // Released outside the view: the selected entries are gathered in row order, so the receiver
    // sees them in the order of the list. The list is a local of this block, so listeners have to
    // finish with it inside notify.
    if (row == -1) {
      // The temporary list holds its own references to the selected entries.
      ClipList dragged;
      for (int r = 0; r < count(); ++r)
        if (isSelected(r)) dragged.add(m_list->at(size_t(r)));
      UIDropClipEvent drop(&dragged, screen.x, screen.y);
      notify(&drop);
    } else if (m_list != nullptr && count() > 0) {
      // Released inside the view: only the pressed row moves, even when several are selected. A
      // release below the last entry counts as the last row.
      int target = row < count() ? row : count() - 1;
      if (target != m_dragRow && m_dragRow < count()) {
        m_list->move(size_t(m_dragRow), size_t(target));
        UIBinViewEvent reordered(EVENT_BIN_REORDER, this);
        notify(&reordered);
        Invalidate(FALSE);
      }
    }
    // Comes after the notification, so the capture and the drag cursor are still in force while
    // listeners handle the drop.
    endDrag();
  } else if (row != -1 && row < count() && m_deferredSelect && isSelected(row)) {
    clearSelection();
    selectRow(row, true);
  }
  m_dragRow = -1;
  m_deferredSelect = false;
}

void CBinView::OnLButtonDblClk(UINT flags, CPoint point) {
  if (m_busy) return;
  Default();
  if (m_list == nullptr || pitch() <= 0) return;
  clearSelection();
  // The point is already in client coordinates here, so the row is worked out directly instead of
  // through hitRow, which takes screen coordinates.
  int row = (point.y - m_scrollOffset) / pitch();
  if (row < 0 || row >= count()) return;
  if ((flags & MK_SHIFT) == 0) clearSelection();
  selectRow(row, true);
  // Sent, not posted, so the owner handles the command with this row as the selection before the
  // call returns.
  if (CWnd* owner = getOwner()) owner->SendMessage(WM_COMMAND, ID_SHOW_CLIP_IN_PREVIEW, 0);
}

void CBinView::OnRButtonDown(UINT, CPoint) {
  Default();
  SetFocus();
}

void CBinView::OnContextMenu(CWnd*, CPoint point) {
  int row = hitRow(point);
  Clip* clicked = nullptr;
  if (row == -1 || row >= count()) {
    clearSelection();
  } else {
    // A right click on a selected row keeps the whole selection, so the commands can apply to
    // several clips; on another row it selects that row alone.
    if (!isSelected(row)) {
      clearSelection();
      selectRow(row, true);
    }
    clicked = m_list->at(size_t(row))->clip;
  }
  int selected = 0;
  for (int r = 0; r < count(); ++r)
    if (isSelected(r)) ++selected;
  // Kept in a member so that menuSelectionCount() can still report it when the chosen command is
  // handled elsewhere.
  m_menuSelectionCount = selected;

  auto state = [](bool enabled) -> UINT { return enabled ? MF_ENABLED : MF_DISABLED | MF_GRAYED; };
  CMenu sort;
  sort.CreatePopupMenu();
  std::string name = "Clip name ";
  if (clicked != nullptr && !clicked->clipPath.name.empty()) name += "(" + clicked->clipPath.name + ")";
  std::string reel = "Reel name ";
  if (clicked != nullptr && !clicked->reel.empty()) reel += "(" + clicked->reel + ")";
  sort.AppendMenu(MF_STRING, ID_SORT_NAME, name.c_str());
  sort.AppendMenu(MF_STRING, ID_SORT_REEL, reel.c_str());
  sort.AppendMenu(MF_STRING, ID_SORT_TIMECODE, "Timecode");
  sort.AppendMenu(MF_STRING, ID_SORT_OFFLINE, "Offline status");
  sort.AppendMenu(MF_STRING, ID_SORT_TRANSFER, "Linear\\Log data");

  CMenu menu;
  menu.CreatePopupMenu();
  menu.AppendMenu(MF_STRING | state(selected == 1), ID_SHOW_CLIP_IN_PREVIEW, "Show clip in preview");
  menu.AppendMenu(MF_STRING, ID_SELECT_ALL, "Select all");
  if (m_kind == BIN_VIEW_KIND) menu.AppendMenu(MF_STRING, ID_SELECT_OFFLINE, "Select offline clips");
  menu.AppendMenu(MF_STRING | state(selected >= 1), ID_CLEAR_LIST, "Clear list");
  // Detach passes the submenu to the parent menu, which destroys it with itself; otherwise the
  // destructor of sort would destroy it a second time.
  menu.AppendMenu(MF_POPUP, UINT_PTR(sort.Detach()), "Sort list by...");
  menu.AppendMenu(MF_STRING, ID_VIEW_DETAILS, "View details");
  menu.AppendMenu(MF_SEPARATOR);
  menu.AppendMenu(MF_STRING | state(selected >= 1), ID_DELETE_CLIPS, "Delete(s) clip from list");
  menu.AppendMenu(MF_STRING | state(selected >= 1), ID_LINK_MEDIA, "Link clip to media");
  menu.AppendMenu(MF_STRING | state(selected >= 2), ID_UNLINK_CLIPS, "Unlink clip(s)");
  menu.AppendMenu(MF_SEPARATOR);
  menu.AppendMenu(MF_STRING, ID_NEW_PROJECT, "New project ...");
  menu.AppendMenu(MF_STRING, ID_SAVE_PROJECT, "Save project ...");
  menu.AppendMenu(MF_STRING, ID_OPEN_PROJECT, "Open project ...");
  menu.TrackPopupMenu(TPM_LEFTBUTTON, point.x, point.y, getOwner());
}

// ---- focus and keys -----------------------------------------------------------

void CBinView::OnSetFocus(CWnd*) {
  Default();
  // CBinWindow uses this event to decide which view the wheel, the arrows and the slider scroll.
  // The repaint after it draws the focus frame, and the one in OnKillFocus removes it.
  UIBinViewEvent focused(EVENT_BIN_FOCUS, this);
  notify(&focused);
  Invalidate(FALSE);
}

void CBinView::OnKillFocus(CWnd*) {
  Default();
  Invalidate(FALSE);
}

UINT CBinView::OnGetDlgCode() { return UINT(Default()) | DLGC_WANTALLKEYS; }

// ---- painting -----------------------------------------------------------------

void CBinView::OnPaint() {
  CPaintDC dc(this);
  RECT client;
  GetClientRect(&client);
  if (m_skin != nullptr)
    dc.BitBlt(0, 0, m_skinRect.right - m_skinRect.left, m_skinRect.bottom - m_skinRect.top, m_skin,
              m_skinRect.left, m_skinRect.top, SRCCOPY);
  const Settings& settings = Settings::instance();
  int details = m_kind == BIN_VIEW_KIND ? settings.BinViewDetails : settings.PlayListViewDetails;
  if (::GetFocus() == GetSafeHwnd()) drawFocusFrame(&dc, client.right, client.bottom);
  if (m_list == nullptr) return;
  RECT area = client;
  ::InflateRect(&area, -2, -2);
  // Every entry is passed on, including those out of sight, because paintRow also records each
  // entry's position; it decides itself whether there is anything to draw.
  for (int i = 0; i < count(); ++i) paintRow(&dc, m_list->at(size_t(i)), i, details, area, dc.m_ps.rcPaint);
}

void CBinView::paintRow(CDC* dc, ClipList::ClipInfo* entry, int index, int details, const RECT& area,
                        const RECT& update) {
  const int y = m_scrollOffset + index * pitch();
  const int w = area.right - area.left;
  const int h = m_rowHeight;
  // Recorded before the visibility test, since CBinWindow::redrawClip uses both fields to find the
  // view and the area to invalidate. The rectangle doesn't include the 2-pixel inset of area.top,
  // which is added separately for drawing.
  entry->rowRect = RECT{area.left, y, area.right, y + h};
  entry->viewKind = m_kind;
  RECT onScreen{area.left, y + area.top, area.right, y + area.top + h};
  RECT meet;
  Clip* clip = entry->clip;
  if (w > 0 && h > 0 && clip != nullptr && ::IntersectRect(&meet, &onScreen, &update)) {
    const bool active = Status::instance().activeEntry == entry;
    const COLORREF background = active ? kActiveGrey : RGB(0, 0, 0);
    const int thumb = (details & DETAIL_THUMBNAIL) != 0 ? m_thumbWidth : 0;
    // A fifth of the row for each track box: one strip for video and four for audio. A row height
    // of 52 gives 10 pixels.
    const int e = (details & DETAIL_TRACKS) != 0 ? m_rowHeight / 5 : 0;

    // The row is composed in memory and copied in one step, so the cleared background never shows
    // on screen as flicker.
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap bitmap;
    bitmap.CreateCompatibleBitmap(dc, w, h);
    CBitmap* oldBitmap = mem.SelectObject(&bitmap);
    mem.FillSolidRect(0, 0, w, h, background);

    // The thumbnail, when its column is part of what needs painting.
    RECT thumbColumn{area.left, onScreen.top, area.left + m_thumbWidth, onScreen.bottom};
    // When the column lies outside the update area it stays blank in the bitmap, but the paint DC
    // clips the final copy, so the picture already on screen is kept.
    RECT thumbMeet;
    if (clip->thumbnailId != 0 && thumb > 0 && ::IntersectRect(&thumbMeet, &thumbColumn, &update))
      if (BitmapCache::Entry* picture = BitmapCache::instance().get(clip->thumbnailId))
        mem.BitBlt(0, 0, m_thumbWidth, h, picture->dc, 0, 0, SRCCOPY);

    // The description.
    std::string text;
    if (clip->hasVideo()) text += clip->videoPath.name;
    if (clip->hasAudioPairs() && !clip->isInterleaved()) {
      if (clip->hasVideo()) text += " + ";
      text += clip->audioPath.name;
    }
    TimeCode in, out;
    rowInOut(entry, &in, &out);
    const bool noTimeCodes = in == out && in.toWord() == 0;
    if ((details & DETAIL_TIME_CODES) != 0) {
      if (noTimeCodes)
        text += " no time codes ";
      else
        text += " " + formatTimeCode(in.toWord(), ':') + " - " + formatTimeCode(out.toWord(), ':');
    }
    if (!noTimeCodes && (details & DETAIL_FRAMES) != 0) {
      const int span = out.toFrames(clip->timeCodeMode) - in.toFrames(clip->timeCodeMode);
      // An offline clip shows the span of its time codes, so it never gets the mark. For others
      // the entry's length is shown, and a red mark appears in the lower right corner when it
      // disagrees with the span, such as 90 frames against 100. A length of 1 with equal IN and
      // OUT is accepted as a still.
      const int length = clip->isOffline() ? span : entry->length;
      text += "  Frames: " + std::to_string(length);
      if (length != span && !(length == 1 && span == 0)) {
        int markH = m_rowHeight / 5, markW = 2 * markH;
        mem.FillSolidRect(w - 1 - markW, h - 1 - markH, markW, markH, kLengthMark);
      }
    }
    if ((details & DETAIL_VIDEO_MODE) != 0 && clip->videoMode != -1) {
      if ((clip->flags & Clip::FLAG_2K) != 0) {
        text += " Resolution: 2K";
      } else {
        std::string mode;
        getVideoModeName(clip->videoMode, mode);
        text += " Video mode: " + mode;
        if (showsDropFrameKind(clip->videoMode))
          text += clip->timeCodeMode == TC_MODE_2997DF || clip->timeCodeMode == TC_MODE_5994DF
                      ? " (TC drop frame) "
                      : " (TC non drop frame) ";
      }
    }
    // Null for a format the table doesn't know; both the file format and the transfer text are
    // then left out.
    const CaptureFormatInfo* format = findCaptureFormat(clip->fileFormat);
    if ((details & DETAIL_FILE_FORMAT) != 0 && format != nullptr) {
      std::string name;
      getCaptureFormatName(clip->fileFormat, clip->memoryFormat, name);
      text += " Fileformat: " + name;
    }
    if ((details & DETAIL_TRANSFER) != 0 && format != nullptr && (format->flags & CF_FLAG_TRANSFER) != 0)
      text += clip->transferCharacteristic == 2 ? " Linear" : " Log";
    if (!clip->reel.empty() || !clip->comment.empty()) {
      text += "\n";
      if (!clip->reel.empty()) text += clip->reel + " ";
      if (!clip->comment.empty()) text += clip->comment + " ";
    }

    // The track boxes: video on top, the audio pairs below in two halves.
    if (e > 0) {
      if (clip->hasVideo()) mem.FillSolidRect(thumb, 1, e, e - 2, kVideoBox);
      for (int pair = 1; pair <= 8; ++pair) {
        if ((clip->trackMask & (1u << pair)) == 0) continue;
        // Pairs 1 to 4 fill the left half from top to bottom, 5 to 8 the right. With e = 10, pair
        // 6 gives k = 1, so its box starts 5 pixels into the column at y = 21 and is 8 high.
        int k = (pair - 1) % 4;
        int left = pair <= 4 ? thumb : thumb + e / 2;
        int right = pair <= 4 ? thumb + e / 2 - 1 : thumb + e - 1;
        mem.FillSolidRect(left, e + 1 + k * e, right - left + 1, e - 2, kAudioBox);
      }
    }

    // White for the settings' mode, yellow for a 2K clip in a 2K mode, red
    // for anything else.
    const Settings& settings = Settings::instance();
    COLORREF color = RGB(255, 0, 0);
    // A video mode of -1 counts as a match, so such a clip isn't shown as being in conflict with
    // the settings.
    if (clip->videoMode == settings.VideoMode || clip->videoMode == -1) {
      color = RGB(255, 255, 255);
    } else if (const VideoModeInfo* mode = findVideoMode(settings.VideoMode)) {
      if (clip->frameWidth == mode->width && mode->width == 2048) color = RGB(200, 200, 0);
    }
    mem.SetTextColor(color);
    mem.SetBkColor(background);
    CFont* oldFont = mem.SelectObject(UIGlobals::instance().font());
    RECT textRect{thumb + e, 0, w, h};
    mem.DrawText(text.c_str(), int(text.size()), &textRect, DT_WORDBREAK | DT_END_ELLIPSIS);
    mem.SelectObject(oldFont);

    dc->BitBlt(area.left, y + area.top, w, h, &mem, 0, 0, SRCCOPY);
    // The bitmap is declared after the memory DC and so destroyed before it; it must be deselected
    // first, because GDI doesn't delete a bitmap that is still selected.
    mem.SelectObject(oldBitmap);
  }
  if ((entry->flags & ENTRY_SELECTED) != 0) {
    // Drawn straight to the window, outside the visibility block; the shift of 2 brings the
    // recorded rectangle to where the row was copied.
    RECT frame = entry->rowRect;
    ::OffsetRect(&frame, 0, 2);
    CBrush white(RGB(255, 255, 255));
    dc->FrameRect(&frame, &white);
  }
}
