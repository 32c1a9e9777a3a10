/*
 * Builds the panel's child controls from rectangles given in skin coordinates and keeps them in
 * step with the deck. DeckState posts the update message, OnUpdate() takes a snapshot, and
 * showState() turns its bits into lit buttons. In the other direction a completed time-code entry
 * becomes a GotoTC command to the main window. The window must exist before attachDeckState(),
 * which passes its handle on as the target.
 */
#include "DeckWnd.h"

#include "BitmapCache.h"
#include "MainWnd.h"
#include "UIGlobals.h"

namespace {

// Registered message numbers are known only at run time, and the message map stores the addresses
// of these variables, so they have to be objects with static lifetime.
const UINT kUpdateMessage = UIGlobals::instance().updateMessage();
const UINT kTimeControlMessage = UIGlobals::instance().timeControlMessage();
constexpr UINT ID_TIMECODE_FIELD = 1005;
constexpr RECT kTimeCodeRect{800, 717, 1015, 752};

struct ButtonSpec {
  const char* text;
  UINT id;
  RECT skin;
  int mode;
};
// The rows follow the order of ButtonIndex, because the same index picks a row here and a button
// in m_buttons; a new button needs both changed alike.
const ButtonSpec kButtons[CDeckWnd::BUTTON_COUNT] = {
    {"Play", 32769, {995, 785, 1024, 814}, 1},   {"Stop", 32770, {908, 785, 946, 814}, 1},
    {"FF", 32771, {956, 785, 985, 814}, 1},      {"REW", 32772, {837, 783, 871, 817}, 1},
    {"REC", 1000, {1036, 786, 1063, 813}, 1},    {"EDJECT", 32773, {798, 785, 826, 813}, 1},
    {"STANDBY", 32775, {876, 788, 897, 810}, 1}, {"REMOTE", 1001, {1249, 713, 1269, 734}, 1},
    {"INSERT", 32779, {868, 861, 925, 880}, 2},  {"ASSEMBLE", 32778, {936, 861, 993, 880}, 2},
    {"VIDEO", 32780, {800, 861, 857, 880}, 1},   {"CH12", 32781, {800, 886, 857, 905}, 1},
    {"CH34", 32782, {868, 886, 925, 905}, 1},    {"CH56", 32783, {936, 886, 993, 905}, 1},
    {"CH78", 32784, {1006, 886, 1063, 905}, 1},  {"GotoTC", 32785, {1029, 717, 1082, 735}, 2},
};
constexpr RECT kJogOuter{1114, 722, 1237, 845};
constexpr RECT kJogKnob{1163, 803, 1187, 827};
constexpr RECT kShuttleTrack{1099, 879, 1246, 902};
constexpr RECT kShuttleThumb{1169, 879, 1176, 902};

// Skin coordinates count from the main window's picture, child coordinates from this window's
// corner. Play's corner 995,785 becomes 423,90 after taking off 572,695.
RECT toChild(const RECT& skin) {
  return RECT{skin.left - CDeckWnd::ORIGIN.x, skin.top - CDeckWnd::ORIGIN.y, skin.right - CDeckWnd::ORIGIN.x,
              skin.bottom - CDeckWnd::ORIGIN.y};
}

}  // namespace

BEGIN_MESSAGE_MAP(CDeckWnd, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_REGISTERED_MESSAGE(kUpdateMessage, OnUpdate)
ON_REGISTERED_MESSAGE(kTimeControlMessage, OnTimeControl)
END_MESSAGE_MAP()

CDeckWnd::~CDeckWnd() {
  // The fields live inside m_timeCode, which is destroyed after this body, so the list must drop
  // their addresses now.
  for (int i = 0; i < CTimeCodeEdit::FIELD_COUNT; ++i) NoTranslateWindows::remove(&m_timeCode.field(i));
  for (CBMPButton*& b : m_buttons) {
    delete b;
    b = nullptr;
  }
  delete m_jog;
  delete m_meters;
  delete m_shuttle;
}

int CDeckWnd::OnCreate(LPCREATESTRUCT) {
  if (Default() == -1) return -1;
  BitmapCache& cache = BitmapCache::instance();
  // Pictures can't be decoded without a reference context, so this window supplies one if none has
  // been set yet.
  if (cache.referenceDC() == nullptr) {
    CClientDC dc(this);
    cache.setReferenceDC(&dc);
  }
  // The context belongs to the cache; this is a borrowed pointer and isn't deleted here.
  if (BitmapCache::Entry* e = cache.get(SKIN_NORMAL)) m_background = e->dc;

  CWnd* main = AfxGetMainWnd();
  for (int i = 0; i < BUTTON_COUNT; ++i) {
    const ButtonSpec& s = kButtons[i];
    auto* b = new CBMPButton;
    m_buttons[i] = b;
    b->setBitmaps(SKIN_LIT, SKIN_NORMAL);
    b->Create(nullptr, s.text, WS_CHILD | WS_VISIBLE, toChild(s.skin), this, s.id);
    b->setRect(&s.skin);
    b->setOwner(main);
    b->setMode(s.mode);
  }
  for (int i = 0; i < BUTTON_COUNT; ++i) m_buttons[i]->setFlag(i == GOTO_TC);

  m_jog = new CJog;
  m_jog->setBitmaps(SKIN_LIT, SKIN_NORMAL);
  // Must come before Create: the jog's OnCreate places the knob with the radius worked out here.
  // The outer rectangle is in this window's coordinates because the jog invalidates its parent
  // with them.
  m_jog->setGeometry(toChild(kJogOuter), kJogKnob);
  m_jog->Create(nullptr, "Jog", WS_CHILD | WS_VISIBLE, toChild(kJogOuter), this, 1002);

  m_meters = new CAudioView;
  m_meters->setBitmaps(SKIN_LIT, SKIN_NORMAL);
  m_meters->Create(nullptr, "AudioView", WS_CHILD | WS_VISIBLE, toChild(CAudioView::METER_RECT), this, 1003);
  m_meters->setRect(&CAudioView::METER_RECT);

  m_shuttle = new CFrameSlider;
  m_shuttle->setSkin(kShuttleTrack, SKIN_NORMAL, kShuttleThumb, SKIN_LIT, true);
  m_shuttle->Create(nullptr, "Shuttle", WS_CHILD | WS_VISIBLE | WS_TABSTOP, toChild(kShuttleTrack), this,
                    1004);
  m_shuttle->setRect(&kShuttleTrack);
  // Positions 0 to 100 with 50 as rest, to which the lever springs back on release. The track is
  // 147 wide and the thumb 7, so the travel is 133, or 1.33 pixels a position. This follows Create
  // because creation resets the position to 0.
  m_shuttle->setRange(101, 50, 1);
  m_shuttle->setFlag(true);
  m_shuttle->springBack = true;
  m_shuttle->home = 50;

  m_timeCode.setDigitBitmap(SKIN_DIGITS);
  m_timeCode.setOrigin(&kTimeCodeRect);
  m_timeCode.setParentMessage(kTimeControlMessage);
  m_timeCode.setEditable(true);
  m_timeCode.Create(nullptr, "TimeCode", WS_CHILD | WS_VISIBLE | WS_TABSTOP, toChild(kTimeCodeRect), this,
                    ID_TIMECODE_FIELD);
  m_timeCode.setRect(&kTimeCodeRect);
  // Digits typed there are not accelerators (Space plays).
  for (int i = 0; i < CTimeCodeEdit::FIELD_COUNT; ++i) NoTranslateWindows::add(&m_timeCode.field(i));

  // Posted rather than sent, so the main window handles it after this creation has returned.
  if (main != nullptr) main->PostMessage(WM_COMMAND, ID_DECK_INTERFACE_READY, 0);
  return 0;
}

void CDeckWnd::attachDeckState(DeckState* state) {
  m_state = state;
  if (state == nullptr) return;
  state->setTarget(GetSafeHwnd(), kUpdateMessage);
  // Asks for a full update, so a state collected before the window was attached appears at once.
  state->postUpdate();
}

void CDeckWnd::OnPaint() {
  CPaintDC dc(this);
  const RECT& r = dc.m_ps.rcPaint;
  // Copies just the damaged area, shifted by ORIGIN into the full skin picture.
  if (m_background != nullptr)
    dc.BitBlt(r.left, r.top, r.right - r.left, r.bottom - r.top, m_background, ORIGIN.x + r.left,
              ORIGIN.y + r.top, SRCCOPY);
}

void CDeckWnd::showState(LPARAM l) {
  if (m_state == nullptr) return;
  DeckState::Snapshot s = m_state->snapshot();
  BYTE b0 = s.statusByte(0), b1 = s.statusByte(1);
  DWORD preset = s.editPreset;
  // Assemble overrides the other preset lamps: 0x0320 lights ASSEMBLE but not CH12. A pair needs
  // both of its bits: 0x0340 lights INSERT and CH12, while 0x0140 lights INSERT alone.
  bool assemble = (preset & 0x20) != 0;
  auto both = [&](DWORD bits) { return !assemble && (preset & bits) == bits; };
  struct Lit {
    ButtonIndex index;
    bool lit;
  } lits[] = {
      {PLAY, (b1 & 0x01) != 0},
      {STOP, (b1 & 0x20) != 0},
      {FF, (b1 & 0x04) != 0},
      {REW, (b1 & 0x08) != 0},
      {STANDBY, (b1 & 0x80) != 0},
      {ASSEMBLE, assemble},
      {INSERT, !assemble && (preset & 0x40) != 0},
      {VIDEO, !assemble && (preset & 0x10) != 0},
      {CH12, both(0x0300)},
      {CH34, both(0x0C00)},
      {CH56, both(0x3000)},
      {CH78, both(0xC000)},
      {EJECT, (b0 & 0x20) != 0},
  };
  for (const Lit& lit : lits) {
    // The buttons are found among the children by id; a missing one is skipped.
    auto* b = dynamic_cast<CBMPButton*>(
        CWnd::FromHandlePermanent(::GetDlgItem(GetSafeHwnd(), int(kButtons[lit.index].id))));
    if (b != nullptr) b->setChecked(lit.lit);
  }
  m_buttons[REC]->setChecked((b1 & 0x02) != 0);
  // The lamp is lit by a clear bit, so the zeroed status held before the first report would light
  // it without the statusValid test.
  m_buttons[REMOTE]->setChecked(s.statusValid && (b0 & 0x01) == 0);
  if (CWnd* main = AfxGetMainWnd()) main->PostMessage(WM_COMMAND, ID_DECK_STATE_SHOWN, l);
}

LRESULT CDeckWnd::OnUpdate(WPARAM what, LPARAM l) {
  // The bits are tested separately, since ALL_CHANGED sets both and needs both updates.
  if (what & DeckState::STATUS_CHANGED) showState(l);
  if ((what & DeckState::TIMECODE_CHANGED) && m_state != nullptr)
    m_timeCode.setTimeCode(m_state->snapshot().timecode, false);
  return 1;
}

LRESULT CDeckWnd::OnTimeControl(WPARAM code, LPARAM) {
  if (code != TIMECONTROL_COMPLETE) return 1;
  // Takes the focus out of the digit fields once the entry is complete.
  if (m_buttons[STOP] != nullptr) m_buttons[STOP]->SetFocus();
  Invalidate(FALSE);
  if (CWnd* main = AfxGetMainWnd()) main->PostMessage(WM_COMMAND, kButtons[GOTO_TC].id, 0);
  return 1;
}

void CDeckWnd::updateFrameLimit() {
  if (m_timeCode.GetSafeHwnd() != nullptr) m_timeCode.updateFrameLimit();
}
