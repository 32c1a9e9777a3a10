// The left third of the main window: the bin and the play list side by side,
// the status panel below them, two arrows that scroll the view used last and
// a text button the application writes the play list's length into. A drag
// of clips released over the play list inserts them there, unless they
// cannot play together.
#pragma once

#include <afxwin.h>

#include "BinView.h"
#include "Events.h"
#include "SkinControls.h"
#include "StatusWnd.h"

constexpr UINT ID_BIN_SCROLL_UP = 33024;
constexpr UINT ID_BIN_SCROLL_DOWN = 33025;
constexpr UINT ID_SHOW_ERROR_LOG = 34053;

class CBinWindow : public CWnd, public ControlMix, public Listener {
 public:
  static constexpr RECT BIN_VIEW_RECT{7, 22, 350, 825};
  static constexpr RECT PLAYLIST_VIEW_RECT{362, 22, 570, 826};
  static constexpr RECT STATUS_RECT{9, 870, 562, 924};

  CBinWindow();
  ~CBinWindow() override;

  void setBinList(ClipList* list);
  void setPlayList(ClipList* list);
  void focusView(int id);
  void redrawClip(ClipList::ClipInfo* entry);
  void addListener(Listener* listener);
  void setOwner(CWnd* owner) override;
  void onEvent(Evoker::EventInfo* event) override;

  CBinView& binView() { return m_binView; }
  CBinView& playListView() { return m_playListView; }
  CStatusWnd& statusPanel() { return m_status; }
  CBinView* currentView() const { return m_currentView; }
  CBMPButton& upButton() { return m_up; }
  CBMPButton& downButton() { return m_down; }
  CBMPTextButton* textButton() const { return m_text; }

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnTimer(UINT_PTR id);
  BOOL OnMouseWheel(UINT flags, short delta, CPoint point);
  BOOL OnCommand(WPARAM w, LPARAM l) override;
  void OnClose();
  DECLARE_MESSAGE_MAP()

 private:
  void onDrop(const CBinView::UIDropClipEvent& drop);

  CBinView m_binView;
  CBinView m_playListView;
  CStatusWnd m_status;
  CBMPButton m_up;
  CBMPButton m_down;
  CBinView* m_currentView;
  CBMPTextButton* m_text = nullptr;
  CDC* m_skin = nullptr;
};
