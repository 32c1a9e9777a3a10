/*
 * Hosts the bin and the play list side by side with a status panel, scroll arrows and a text
 * button, all placed over a shared skin. m_currentView is the view that had the focus last, at
 * first the play list, and the wheel, the arrows and slider events all scroll it. The window
 * listens to both views: a focus event changes m_currentView, and a drop event leads to onDrop,
 * which checks the dragged clips against each other and the play list before inserting any. Lists
 * belong to the caller and are only passed through.
 */
#include "BinWindow.h"

#include "BitmapCache.h"
#include "Clip.h"
#include "ErrorLog.h"
#include "FrameSlider.h"

namespace {

constexpr UINT ID_BIN_VIEW = 1000;
constexpr UINT ID_PLAYLIST_VIEW = 1001;
constexpr UINT ID_STATUS_PANEL = 1002;
constexpr UINT ID_TEXT_BUTTON = 1003;
constexpr UINT_PTR kStatusTimer = 1;
constexpr UINT kStatusPeriod = 5000;
constexpr RECT kUpRect{311, 834, 329, 852};
constexpr RECT kDownRect{334, 835, 350, 851};
constexpr RECT kTextRect{363, 833, 526, 850};
constexpr POINT kStatusColorAt{285, 897};

}  // namespace

BEGIN_MESSAGE_MAP(CBinWindow, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_TIMER()
ON_WM_MOUSEWHEEL()
ON_WM_CLOSE()
END_MESSAGE_MAP()

CBinWindow::CBinWindow()
    : m_binView(BIN_VIEW_KIND), m_playListView(PLAYLIST_VIEW_KIND), m_currentView(&m_playListView) {}

CBinWindow::~CBinWindow() {
  // The children go with the window; the text button is this window's.
  if (GetSafeHwnd() != nullptr) DestroyWindow();
  // Deleted after DestroyWindow, so the button's window is already gone when its object is freed.
  delete m_text;
}

int CBinWindow::OnCreate(LPCREATESTRUCT) {
  if (Default() == -1) return -1;
  POINT origin{0, 0};
  setOrigin(&origin);
  BitmapCache& cache = BitmapCache::instance();
  if (cache.referenceDC() == nullptr) {
    CClientDC dc(this);
    cache.setReferenceDC(&dc);
  }
  // Windows sends double-click messages only to classes with CS_DBLCLKS; without it the views'
  // double-click handler would never run.
  LPCSTR viewClass = AfxRegisterWndClass(CS_DBLCLKS);
  struct {
    CBinView* view;
    const RECT* rect;
    UINT id;
  } views[] = {{&m_binView, &BIN_VIEW_RECT, ID_BIN_VIEW},
               {&m_playListView, &PLAYLIST_VIEW_RECT, ID_PLAYLIST_VIEW}};
  for (auto& v : views) {
    // Must precede Create: the view's OnCreate divides its height by the pitch, here 52 + 2 = 54,
    // to get the rows per page, and scrollBy depends on that number.
    v.view->setGeometry(89, 52, 2);
    v.view->Create(viewClass, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, *v.rect, this, v.id);
    v.view->EnableWindow(TRUE);
    v.view->Evoker::addListener(this);
    v.view->setBusy(false);
  }
  m_status.Create(nullptr, "Status", WS_CHILD | WS_VISIBLE | WS_TABSTOP, STATUS_RECT, this, ID_STATUS_PANEL);
  m_status.EnableWindow(TRUE);
  m_currentView = &m_playListView;

  if (BitmapCache::Entry* e = cache.get(SKIN_NORMAL)) {
    m_skin = e->dc;
    // The panel's background colour is sampled from one pixel of the skin, so it follows the
    // picture instead of being a fixed value.
    m_status.setBackground(::GetPixel(m_skin->GetSafeHdc(), kStatusColorAt.x, kStatusColorAt.y));
  }

  struct {
    CBMPButton* button;
    const RECT* rect;
    UINT id;
  } arrows[] = {{&m_up, &kUpRect, ID_BIN_SCROLL_UP}, {&m_down, &kDownRect, ID_BIN_SCROLL_DOWN}};
  // The ids given to the arrows are the ones OnCommand turns into steps of one row.
  for (auto& a : arrows) {
    a.button->setBitmaps(SKIN_LIT, SKIN_NORMAL);
    a.button->setMode(CBMPButton::MODE_COMMAND);
    a.button->Create(nullptr, "", WS_CHILD | WS_VISIBLE, *a.rect, this, a.id);
    a.button->setRect(a.rect);
    a.button->setFlag(true);
    a.button->setOwner(this);
  }

  m_text = new CBMPTextButton;
  m_text->setBitmaps(SKIN_LIT, SKIN_NORMAL);
  m_text->setFlag(false);
  m_text->setMode(CBMPButton::MODE_COMMAND);
  m_text->Create(nullptr, "", WS_CHILD | WS_VISIBLE, kTextRect, this, ID_TEXT_BUTTON);
  m_text->setRect(&kTextRect);
  m_text->EnableWindow(FALSE);

  SetTimer(kStatusTimer, kStatusPeriod);
  return 0;
}

void CBinWindow::setBinList(ClipList* list) {
  // Null is ignored and the view keeps its present list, so a list can't be detached this way; the
  // owner must keep it alive while the view uses it.
  if (list == nullptr) return;
  m_binView.setList(list);
  if (m_binView.GetSafeHwnd() != nullptr) m_binView.Invalidate(TRUE);
}

void CBinWindow::setPlayList(ClipList* list) {
  if (list == nullptr) return;
  m_playListView.setList(list);
  if (m_playListView.GetSafeHwnd() != nullptr) m_playListView.Invalidate(TRUE);
}

void CBinWindow::focusView(int id) {
  // OnCreate makes both views together, so testing one handle is enough for either.
  if (m_binView.GetSafeHwnd() == nullptr) return;
  if (id == BIN_VIEW_KIND) m_binView.SetFocus();
  if (id == PLAYLIST_VIEW_KIND) m_playListView.SetFocus();
}

void CBinWindow::redrawClip(ClipList::ClipInfo* entry) {
  if (entry == nullptr) return;
  // viewKind and rowRect were filled in by the view that last painted the entry; any other kind
  // leads to no redraw.
  CBinView* view = entry->viewKind == BIN_VIEW_KIND        ? &m_binView
                   : entry->viewKind == PLAYLIST_VIEW_KIND ? &m_playListView
                                                           : nullptr;
  if (view != nullptr && view->GetSafeHwnd() != nullptr) view->InvalidateRect(&entry->rowRect, TRUE);
}

void CBinWindow::addListener(Listener* listener) {
  m_binView.Evoker::addListener(listener);
  m_playListView.Evoker::addListener(listener);
}

void CBinWindow::setOwner(CWnd* owner) {
  ControlMix::setOwner(owner);
  m_binView.setOwner(owner);
}

void CBinWindow::OnPaint() {
  CPaintDC dc(this);
  const RECT& r = dc.m_ps.rcPaint;
  if (m_skin != nullptr)
    dc.BitBlt(r.left, r.top, r.right - r.left, r.bottom - r.top, m_skin, m_origin.x + r.left,
              m_origin.y + r.top, SRCCOPY);
}

void CBinWindow::OnTimer(UINT_PTR id) {
  if (id == kStatusTimer) {
    // The rectangle is given in skin coordinates. OnPaint adds the origin to get from window to
    // skin, so it is subtracted here.
    RECT status = STATUS_RECT;
    ::OffsetRect(&status, -m_origin.x, -m_origin.y);
    InvalidateRect(&status, TRUE);
  }
  Default();
}

BOOL CBinWindow::OnMouseWheel(UINT, short delta, CPoint) {
  Default();
  // One row for each message, whatever the size of delta; a positive delta, the wheel turned away
  // from the user, moves towards the start of the list.
  m_currentView->scrollBy(delta > 0 ? -1 : 1);
  return TRUE;
}

BOOL CBinWindow::OnCommand(WPARAM w, LPARAM l) {
  switch (LOWORD(w)) {
    case ID_BIN_SCROLL_UP:
      m_currentView->scrollBy(-1);
      return TRUE;
    case ID_BIN_SCROLL_DOWN:
      m_currentView->scrollBy(1);
      return TRUE;
    default:
      return CWnd::OnCommand(w, l);
  }
}

void CBinWindow::OnClose() {
  // While closeBlock() returns true the message is swallowed and default handling, which would
  // destroy the window, isn't reached.
  if (closeBlock()) return;
  Default();
}

void CBinWindow::onEvent(Evoker::EventInfo* event) {
  switch (event->kind) {
    case EVENT_SLIDER_MOVED:
      // The position is used as the top row directly, without the range check scrollBy makes, so
      // the slider's range has to fit the list.
      m_currentView->setTopRow(int(INT32(static_cast<CFrameSlider::PosInfo*>(event)->position)));
      break;
    case EVENT_BIN_FOCUS:
      m_currentView = static_cast<CBinView::UIBinViewEvent*>(event)->view;
      break;
    case EVENT_BIN_DROP:
      onDrop(*static_cast<CBinView::UIDropClipEvent*>(event));
      break;
    default:
      break;
  }
}

void CBinWindow::onDrop(const CBinView::UIDropClipEvent& drop) {
  // Views send this event only for a release outside themselves, so a drag begun in the play list
  // gets -1 here and is ignored.
  int target = m_playListView.hitRow(POINT{drop.x, drop.y});
  ClipList* playList = m_playListView.list();
  ClipList* dragged = drop.list;
  if (target == -1 || playList == nullptr || dragged == nullptr || dragged->count() == 0) return;

  // The first dragged clip sets the standard: all the others, and those already in the play list,
  // must have the same track mask and flip state.
  const Clip* reference = dragged->at(0)->clip;
  const DWORD tracks = reference->trackMask;
  const bool flip = (reference->flags & Clip::FLAG_FLIP) != 0;
  auto differs = [&](const Clip* clip) {
    return clip->trackMask != tracks || ((clip->flags & Clip::FLAG_FLIP) != 0) != flip;
  };
  bool empty = false, mixed = false;
  // The scan ends at the first clip that fails, and that clip alone decides which of the two
  // messages is logged.
  for (size_t i = 0; i < dragged->count() && !empty && !mixed; ++i) {
    const Clip* clip = dragged->at(i)->clip;
    if (clip->isOffline())
      empty = true;
    else if (differs(clip))
      mixed = true;
  }
  if (!empty && !mixed)
    for (size_t i = 0; i < playList->count() && !mixed; ++i)
      if (differs(playList->at(i)->clip)) mixed = true;

  if (!empty && !mixed) {
    // Reached only when every clip has passed, so a drop is taken whole or not at all. Adding i
    // keeps the dragged order: three clips dropped on row 4 go in at 4, 5 and 6.
    for (size_t i = 0; i < dragged->count(); ++i)
      playList->insertClip(size_t(target) + i, dragged->at(i)->clip);
    m_playListView.Invalidate(TRUE);
    return;
  }
  ErrorLog::instance().add(empty ? "Cannot add empty clips into play list"
                                 : "Cannot add clips with different tracks set or flip mode into play list");
  // Posted rather than sent, so the view's button-up handler can finish and release the capture
  // before the error log is shown.
  if (CWnd* main = AfxGetMainWnd()) main->PostMessage(WM_COMMAND, ID_SHOW_ERROR_LOG, 0);
}
