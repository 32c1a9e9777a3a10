// The skinned list of clips: the bin and the play list of the bin window.
// Rows of fixed height show a thumbnail, track boxes and a description of
// the clip; the mouse selects rows, drags them inside the view to reorder or
// out of it to drop them elsewhere, and opens a menu of list commands.
#pragma once

#include <afxwin.h>

#include "ClipList.h"
#include "Events.h"
#include "SkinControls.h"

// View kinds; also the commands that activate the view.
constexpr int BIN_VIEW_KIND = 34049;
constexpr int PLAYLIST_VIEW_KIND = 34050;
constexpr UINT ID_SHOW_CLIP_IN_PREVIEW = 33287;
constexpr UINT CURSOR_DRAG = 104;

// The detail bits of BinViewDetails and PlayListViewDetails.
enum : int {
  DETAIL_THUMBNAIL = 0x01,
  DETAIL_TRACKS = 0x02,
  DETAIL_VIDEO_MODE = 0x04,
  DETAIL_FILE_FORMAT = 0x08,
  DETAIL_TIME_CODES = 0x10,
  DETAIL_FRAMES = 0x20,
  DETAIL_TRANSFER = 0x40,
};

class CBinView : public CWnd, public ControlMix, public Evoker {
 public:
  // Kind 501: the selected entries dragged out and released at a screen
  // point. The list is the view's and lives only during the call.
  class UIDropClipEvent : public Evoker::EventInfo {
   public:
    UIDropClipEvent(ClipList* list_, int x_, int y_) : EventInfo(EVENT_BIN_DROP), list(list_), x(x_), y(y_) {}
    ClipList* list;
    int x;
    int y;
  };
  // Kinds 502 (focus gained) and 503 (rows reordered).
  class UIBinViewEvent : public Evoker::EventInfo {
   public:
    UIBinViewEvent(int kind_, CBinView* view_) : EventInfo(kind_), view(view_) {}
    CBinView* view;
  };

  explicit CBinView(int kind);

  void setList(ClipList* list) { m_list = list; }
  ClipList* list() const { return m_list; }
  void setGeometry(int thumbnailWidth, int rowHeight, int rowGap) {
    m_thumbWidth = thumbnailWidth;
    m_rowHeight = rowHeight;
    m_rowGap = rowGap;
  }
  void setBusy(bool busy) { m_busy = busy; }
  int kind() const { return m_kind; }
  int pitch() const { return m_rowHeight + m_rowGap; }

  void selectRow(int row, bool selected);
  bool isSelected(int row) const;
  void clearSelection();
  int getCurrentRow() const { return m_anchor; }
  // The row under a screen point (may be past the last entry), -1 outside
  // the view.
  int hitRow(POINT screen) const;
  void setTopRow(int row);
  void scrollBy(int delta);

  int topRow() const { return m_topRow; }
  int rowsPerPage() const { return m_rowsPerPage; }
  int menuSelectionCount() const { return m_menuSelectionCount; }
  // Cursor 104 of the program, loaded once.
  static HCURSOR dragCursor();

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnLButtonDblClk(UINT flags, CPoint point);
  void OnRButtonDown(UINT flags, CPoint point);
  void OnContextMenu(CWnd* wnd, CPoint point);
  void OnSetFocus(CWnd* old);
  void OnKillFocus(CWnd* next);
  UINT OnGetDlgCode();
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
  DECLARE_MESSAGE_MAP()

 private:
  int count() const { return m_list != nullptr ? int(m_list->count()) : 0; }
  void paintRow(CDC* dc, ClipList::ClipInfo* entry, int index, int details, const RECT& area,
                const RECT& update);
  void endDrag();

  ClipList* m_list = nullptr;  // the host's
  int m_thumbWidth = 0;
  int m_rowHeight = 0;
  int m_rowGap = 0;
  int m_kind;
  bool m_busy = false;
  CDC* m_skin = nullptr;
  RECT m_skinRect{};
  int m_scrollOffset = 0;
  int m_topRow = 0;
  int m_rowsPerPage = 0;
  int m_anchor = -1;
  int m_dragRow = -1;
  POINT m_press{};
  HCURSOR m_savedCursor = nullptr;
  bool m_dragging = false;  // the cursor was replaced (the saved one may be null)
  bool m_deferredSelect = false;
  int m_menuSelectionCount = 0;
};
