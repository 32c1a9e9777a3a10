/*
 * Runs the recorder window: it builds its child controls over a skin bitmap, keeps them in step
 * with the status and settings, and turns edits into clip changes or commands to the main window.
 * Work from other threads reaches the slider through posted messages that carry a heap object or a
 * counted entry, which the handler gives up. Frame messages and slider events meet in m_shown,
 * m_target and m_hold, which decide whether the slider follows the frames. The controls are made
 * in OnCreate, so methods that may run earlier test their pointers for null.
 */
#include "RecorderWnd.h"

#include "BitmapCache.h"
#include "CardAccess.h"
#include "Clip.h"
#include "ClipList.h"
#include "DeckProcess.h"
#include "FrameSlider.h"
#include "MainWnd.h"
#include "Preview.h"
#include "RecorderText.h"
#include "Settings.h"
#include "Status.h"
#include "TrimWnd.h"
#include "UIGlobals.h"

namespace {

// ON_REGISTERED_MESSAGE stores the address of the variable, so the numbers, known only at run
// time, are kept in named variables that live as long as the message map.
const UINT kFrameMessage = UIGlobals::instance().frameMessage();
const UINT kClipBeginMessage = UIGlobals::instance().clipBeginMessage();
const UINT kTimeControlMessage = UIGlobals::instance().timeControlMessage();
const UINT kUpdateMessage = UIGlobals::instance().updateMessage();
// A batch thread's entry handed to the user-interface thread (lParam: the
// entry, holding one reference).
constexpr UINT WM_BATCH_FOCUS = WM_APP + 189;
// A slider range from another thread (lParam: the SliderRange, the
// window's to delete).
constexpr UINT WM_SLIDER_RANGE = WM_APP + 190;
struct SliderRange {
  INT64 frames, position, further;
};

constexpr UINT_PTR kFreeSpaceTimer = 1;
constexpr UINT kFreeSpacePeriod = 1000;

// Set by the constructor. The destructor clears it only if it still points to the window being
// destroyed, so a newer window keeps its place.
CRecorderWnd* g_recorder = nullptr;

struct ButtonSpec {
  UINT id;
  // A position in the whole skin. toChild shifts it for the child window, while setRect gets it
  // unshifted.
  RECT skin;
  int mode;
  const char* text;
};
const ButtonSpec kButtons[] = {
    {32816, {884, 464, 931, 487}, 2, "Mark IN"},      {32817, {1144, 464, 1190, 487}, 2, "Mark OUT"},
    {32914, {1212, 464, 1267, 487}, 2, "Log"},        {32915, {1212, 494, 1267, 517}, 1, "Trim"},
    {32916, {1212, 419, 1265, 437}, 2, "Cue IN"},     {32917, {1212, 440, 1265, 457}, 2, "Cue OUT"},
    {32912, {582, 157, 670, 182}, 1, "Capture"},      {32913, {582, 274, 670, 299}, 1, "Print"},
    {32918, {582, 187, 670, 212}, 1, "Batch"},        {32919, {582, 303, 670, 328}, 1, "Loop"},
    {32920, {582, 217, 670, 242}, 2, "Grab"},         {32864, {582, 76, 670, 101}, 1, "Playback"},
    {32865, {582, 105, 670, 130}, 1, "Capture mode"}, {32867, {1233, 8, 1265, 24}, 1, "16:9"},
    {32824, {582, 389, 670, 414}, 2, "Open list"},    {32866, {581, 24, 670, 49}, 2, "Settings"},
    {33292, {582, 419, 670, 444}, 2, "New"},          {33294, {582, 479, 670, 504}, 2, "Open"},
    {33293, {582, 449, 670, 474}, 2, "Save"},         {32818, {919, 500, 983, 527}, 2, "Play"},
    {32819, {790, 500, 854, 527}, 2, "Stop"},         {32821, {1049, 500, 1113, 527}, 2, "Capture now"},
    {32822, {990, 500, 1042, 527}, 2, "Step"},        {32823, {861, 500, 912, 527}, 2, "Back"},
    {32832, {581, 566, 630, 585}, 2, "Link"},         {32833, {632, 566, 681, 585}, 2, "Split"},
    {32838, {581, 620, 681, 639}, 1, "Video"},        {32834, {581, 648, 630, 667}, 1, "CH12"},
    {32835, {632, 648, 681, 667}, 1, "CH34"},         {32836, {581, 670, 630, 689}, 1, "CH56"},
    {32837, {632, 670, 681, 689}, 1, "CH78"},
};
constexpr RECT kSliderTrack{698, 386, 1263, 410};
constexpr RECT kSliderThumb{721, 388, 727, 410};
constexpr RECT kTimeCodeRect{1064, 8, 1227, 25};
constexpr RECT kTrimRect{691, 362, 1272, 386};
constexpr RECT kTrimIn{691, 364, 703, 386};
constexpr RECT kTrimOut{1260, 362, 1272, 386};
constexpr RECT kInRect{716, 420, 931, 455};
constexpr RECT kOutRect{976, 420, 1190, 455};
constexpr RECT kNameRect{802, 585, 1012, 601};
constexpr RECT kReelRect{802, 612, 1013, 629};
constexpr RECT kCommentRect{802, 637, 1013, 680};
constexpr RECT kFreeSpaceRect{698, 3, 1056, 25};
// The index is the bit in a clip's trackMask: a mask of 3 checks Video and CH12, the first two.
constexpr UINT kTrackButtons[] = {32838, 32834, 32835, 32836, 32837};

RECT toChild(const RECT& skin) {
  return RECT{skin.left - CRecorderWnd::ORIGIN.x, skin.top - CRecorderWnd::ORIGIN.y,
              skin.right - CRecorderWnd::ORIGIN.x, skin.bottom - CRecorderWnd::ORIGIN.y};
}

bool activeClipHasVideo() {
  const Clip* clip = Status::instance().activeClip;
  return clip != nullptr && clip->hasVideo();
}

}  // namespace

BEGIN_MESSAGE_MAP(CRecorderWnd, CWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_CTLCOLOR()
ON_WM_TIMER()
ON_WM_CLOSE()
ON_REGISTERED_MESSAGE(kFrameMessage, OnFrame)
ON_REGISTERED_MESSAGE(kClipBeginMessage, OnClipBegin)
ON_REGISTERED_MESSAGE(kTimeControlMessage, OnTimeControl)
ON_REGISTERED_MESSAGE(kUpdateMessage, OnUpdate)
ON_MESSAGE(WM_BATCH_FOCUS, OnBatchFocus)
ON_MESSAGE(WM_SLIDER_RANGE, OnSliderRange)
END_MESSAGE_MAP()

CRecorderWnd::CRecorderWnd() { g_recorder = this; }

CRecorderWnd* CRecorderWnd::instance() { return g_recorder; }

CRecorderWnd::~CRecorderWnd() {
  releasePreview();
  for (CTimeCodeEdit* f : {&m_in, &m_out})
    for (int i = 0; i < CTimeCodeEdit::FIELD_COUNT; ++i) NoTranslateWindows::remove(&f->field(i));
  // Taken off the list before the edits are deleted with m_controls below, so the list keeps no
  // dead pointers to them.
  for (CBMPEdit* e : {m_name, m_reel, m_comment}) NoTranslateWindows::remove(e);
  if (GetSafeHwnd() != nullptr) DestroyWindow();
  delete m_preview;
  delete m_slider;
  delete m_trim;
  // Also deletes the edits, the time code and the free-space text; m_buttons points to button
  // objects deleted here and is only cleared.
  for (ControlMix* c : m_controls) delete c;
  m_controls.clear();
  m_buttons.clear();
  m_screens.clear();
  if (previewState().recorder == this) previewState().recorder = nullptr;
  if (g_recorder == this) g_recorder = nullptr;
}

// ---- creation -------------------------------------------------------------------

int CRecorderWnd::OnCreate(LPCREATESTRUCT) {
  // The base handling comes first, and its -1 is passed on so that the creation of the window
  // fails.
  if (Default() == -1) return -1;
  setOrigin(&ORIGIN);
  m_card = new CardAp2DX;
  // Without a preview the window still gets its controls; only the preview
  // and the card access object are missing.
  initPreview();
  BitmapCache& cache = BitmapCache::instance();
  if (cache.referenceDC() == nullptr) {
    CClientDC dc(this);
    cache.setReferenceDC(&dc);
  }
  createControls();
  // The free-space text is created empty and gets its first value on the first tick, about a
  // second later.
  SetTimer(kFreeSpaceTimer, kFreeSpacePeriod);
  refresh();
  return 0;
}

void CRecorderWnd::createControls() {
  m_skins.setBitmaps(SKIN_LIT, SKIN_NORMAL);

  m_slider = new CFrameSlider;
  m_slider->setSkin(kSliderTrack, SKIN_NORMAL, kSliderThumb, SKIN_LIT, true);
  m_slider->Create(nullptr, "Position", WS_CHILD | WS_VISIBLE | WS_TABSTOP, toChild(kSliderTrack), this,
                   ID_RECORDER_SLIDER);
  m_slider->setRect(&kSliderTrack);
  m_slider->setRange(0, 0, 1);
  m_slider->notifyWindow = GetSafeHwnd();
  m_slider->notifyMessage = kFrameMessage;

  m_timeCode = new CBMPTextButton;
  m_timeCode->setBitmaps(SKIN_LIT, SKIN_NORMAL);
  m_timeCode->setMode(CBMPButton::MODE_COMMAND);
  m_timeCode->Create(nullptr, "", WS_CHILD | WS_VISIBLE, toChild(kTimeCodeRect), this, ID_RECORDER_TIMECODE);
  m_timeCode->setRect(&kTimeCodeRect);
  m_timeCode->setFlag(false);
  m_timeCode->setText("--:--:--:--");
  showTimeCode(-1, -1);

  // The trim window is built on the slider, so the slider must exist by now.
  m_trim = new CTrimWnd(m_slider);
  m_trim->setSkin(kTrimRect, SKIN_NORMAL, kTrimIn, kTrimOut, SKIN_LIT);
  m_trim->Create(nullptr, "Trim", WS_CHILD | WS_VISIBLE | WS_TABSTOP, toChild(kTrimRect), this,
                 ID_RECORDER_TRIM);
  m_trim->setRect(&kTrimRect);
  m_trim->setRange(0, 1);
  m_trim->setInOut(0, -1);
  m_trim->setFlag(false);
  m_trim->notifyWindow = GetSafeHwnd();
  m_trim->notifyMessage = kFrameMessage;

  struct {
    CTimeCodeEdit* field;
    const RECT* rect;
    UINT id;
  } fields[] = {{&m_in, &kInRect, ID_RECORDER_IN}, {&m_out, &kOutRect, ID_RECORDER_OUT}};
  for (auto& f : fields) {
    f.field->setOrigin(f.rect);
    f.field->setDigitBitmap(SKIN_DIGITS);
    f.field->setEditable(true);
    f.field->setParentMessage(kTimeControlMessage);
    f.field->Create(nullptr, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, toChild(*f.rect), this, f.id);
    // Digits typed into the fields are not accelerators (Space plays).
    for (int i = 0; i < CTimeCodeEdit::FIELD_COUNT; ++i) NoTranslateWindows::add(&f.field->field(i));
  }
  // Fields without a window are skipped there, so this comes after both have been created.
  updateTimeCodeLimits();
  // Borrowed from the cache and not released here. OnPaint copies nothing while m_background is
  // null.
  if (BitmapCache::Entry* e = BitmapCache::instance().get(SKIN_NORMAL)) m_background = e->dc;

  for (const ButtonSpec& s : kButtons) {
    auto* b = new CBMPButton;
    b->setBitmaps(SKIN_LIT, SKIN_NORMAL);
    b->setMode(s.mode);
    b->Create(nullptr, s.text, WS_CHILD | WS_VISIBLE, toChild(s.skin), this, s.id);
    b->setRect(&s.skin);
    m_controls.push_back(b);
    // The name field shares the mark-IN button's id: buttons are looked up
    // here, never the field.
    m_buttons[s.id] = b;
  }
  // These are Cue IN, Cue OUT and 16:9. For an id that is not in kButtons, operator[] would add a
  // null entry and the call would go through it, so these ids and those of the two mode buttons
  // below must stay in that table.
  for (UINT id : {32916u, 32917u, 32867u}) m_buttons[id]->setFlag(true);
  const int mode = Status::instance().operatingMode;
  m_buttons[ID_PLAYBACK_MODE]->setChecked(mode == 2);
  m_buttons[ID_CAPTURE_MODE]->setChecked(mode == 1);

  struct {
    CBMPEdit** edit;
    const RECT* rect;
    UINT id;
  } edits[] = {{&m_name, &kNameRect, ID_NAME_FIELD},
               {&m_reel, &kReelRect, ID_REEL_FIELD},
               {&m_comment, &kCommentRect, ID_COMMENT_FIELD}};
  for (auto& e : edits) {
    auto* edit = new CBMPEdit;
    edit->setSkin(SKIN_LIT);
    edit->setOwner(this);
    edit->Create(WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | ES_CENTER, toChild(*e.rect), this,
                 e.id);
    edit->setRect(e.rect);
    edit->setFlag(true);
    NoTranslateWindows::add(edit);
    edit->SetFont(UIGlobals::instance().font(), TRUE);
    m_controls.push_back(edit);
    *e.edit = edit;
  }

  m_freeSpace = new CBMPTextButton;
  m_freeSpace->setBitmaps(SKIN_LIT, SKIN_NORMAL);
  m_freeSpace->setMode(CBMPButton::MODE_COMMAND);
  m_freeSpace->Create(nullptr, "", WS_CHILD | WS_VISIBLE, toChild(kFreeSpaceRect), this,
                      ID_RECORDER_FREE_SPACE);
  m_freeSpace->setRect(&kFreeSpaceRect);
  m_freeSpace->setFlag(false);
  // Handed to m_controls for deletion; the slider, the trim window and the preview child are not
  // in it and are deleted by name.
  m_controls.push_back(m_timeCode);
  m_controls.push_back(m_freeSpace);
}

CBMPButton* CRecorderWnd::button(UINT id) const {
  // find leaves the map as it is, where operator[] would add a null entry. An unknown id, or a
  // call before the controls exist, gives null.
  auto it = m_buttons.find(id);
  return it == m_buttons.end() ? nullptr : it->second;
}

// ---- operations -------------------------------------------------------------------

void CRecorderWnd::postUpdate() {
  if (GetSafeHwnd() != nullptr) PostMessage(kUpdateMessage, 0, 0);
}

// Once the post succeeds the range belongs to OnSliderRange and must not be touched here. Without
// a window, or when the post fails, no handler will get it, so it is deleted at once.
void CRecorderWnd::postSliderRange(INT64 frames, INT64 position, INT64 further) {
  auto* range = new SliderRange{frames, position, further};
  if (GetSafeHwnd() == nullptr || !PostMessage(WM_SLIDER_RANGE, 0, reinterpret_cast<LPARAM>(range)))
    delete range;
}

LRESULT CRecorderWnd::OnSliderRange(WPARAM, LPARAM l) {
  auto* range = reinterpret_cast<SliderRange*>(l);
  if (m_slider != nullptr) m_slider->setRange(range->frames, range->position, range->further);
  delete range;
  return 0;
}

void CRecorderWnd::showTimeCode(INT64 frame, int flag) {
  if (m_timeCode != nullptr)
    m_timeCode->setText(timeCodeDisplayText(frame, flag, Settings::instance().TimeCodeMode));
}

void CRecorderWnd::updateTimeCodeLimits() {
  if (m_in.GetSafeHwnd() != nullptr) m_in.updateFrameLimit();
  if (m_out.GetSafeHwnd() != nullptr) m_out.updateFrameLimit();
}

// Copies the status into the controls. The three text fields can be edited only for an offline
// clip while operatingMode is 1, the capture mode. Their texts are rewritten from the active clip,
// so typing that was not accepted is lost; OnCommand relies on this to undo it.
void CRecorderWnd::refresh() {
  Status& status = Status::instance();
  if (CBMPButton* b = button(ID_PLAYBACK_MODE)) b->setChecked(status.operatingMode == 2);
  if (CBMPButton* b = button(ID_CAPTURE_MODE)) b->setChecked(status.operatingMode == 1);
  const Clip* clip = status.activeClip;
  const bool editable = clip != nullptr && clip->isOffline() && status.operatingMode == 1;
  for (CBMPEdit* e : {m_name, m_reel, m_comment})
    if (e != nullptr) e->setFlag(editable);
  if (m_name != nullptr) {
    m_name->SetWindowText(clip != nullptr ? clip->clipPath.name.c_str() : "");
    m_reel->SetWindowText(clip != nullptr ? clip->reel.c_str() : "");
    m_comment->SetWindowText(clip != nullptr ? clip->comment.c_str() : "");
  }
  // Without a clip the track buttons keep their last state.
  if (clip != nullptr)
    for (int bit = 0; bit < 5; ++bit)
      if (CBMPButton* b = button(kTrackButtons[bit])) b->setChecked((clip->trackMask & (1u << bit)) != 0);
  if (status.operatingMode == 1) showTimeCode(-1, -1);
}

void CRecorderWnd::showFreeSpace() {
  std::string text;
  if (m_freeSpace != nullptr && queryFreeSpaceText(scratchDrive(Settings::instance().ScratchDisk), &text))
    m_freeSpace->setText(text);
}

// ---- messages -------------------------------------------------------------------

void CRecorderWnd::OnPaint() {
  CPaintDC dc(this);
  // Only the invalid rectangle is copied. Adding ORIGIN turns window positions back into skin
  // positions, the reverse of toChild.
  const RECT& r = dc.m_ps.rcPaint;
  if (m_background != nullptr)
    dc.BitBlt(r.left, r.top, r.right - r.left, r.bottom - r.top, m_background, r.left + ORIGIN.x,
              r.top + ORIGIN.y, SRCCOPY);
}

HBRUSH CRecorderWnd::OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
  HBRUSH brush = CWnd::OnCtlColor(dc, wnd, kind);
  // The background colour fills behind the letters and the brush the rest of the field, so both
  // have to be black.
  if (wnd != nullptr && (wnd == m_name || wnd == m_reel || wnd == m_comment)) {
    dc->SetTextColor(RGB(255, 255, 255));
    dc->SetBkColor(RGB(0, 0, 0));
    return HBRUSH(*UIGlobals::instance().blackBrush());
  }
  return brush;
}

void CRecorderWnd::OnTimer(UINT_PTR id) {
  Default();
  if (id == kFreeSpaceTimer) showFreeSpace();
}

void CRecorderWnd::OnClose() {
  // Returning without Default swallows the message, and the window stays open.
  if (closeBlock()) return;
  Default();
}

LRESULT CRecorderWnd::OnFrame(WPARAM w, LPARAM l) {
  // Going through UINT32 keeps the frame from being negative, so it can never match the -1 that
  // stands for no target in m_target.
  const INT64 frame = INT64(UINT32(w));
  m_shown = frame;
  // Say frame 110 comes with lParam 1 and the clip has video: m_hold is set, and frames with
  // lParam 0 no longer move the slider. The user lets go at 120, and onEvent makes that the
  // target. When frame 120 arrives, target and hold are cleared, and later frames with lParam 0
  // move the slider again.
  if (frame == m_target) {
    m_target = -1;
    m_hold = false;
  } else if (l == 1) {
    if (activeClipHasVideo()) {
      m_hold = true;
      m_target = -1;
    }
  } else if (l == 0 && !m_hold && m_slider != nullptr) {
    m_slider->setPosition(frame, true, false, false);
  }
  showTimeCode(frame, 0);
  return 1;
}

LRESULT CRecorderWnd::OnClipBegin(WPARAM w, LPARAM) {
  // wParam: the frames of the clip that begins.
  if (m_slider != nullptr) m_slider->setRange(INT64(w), 0, 1);
  return 1;
}

LRESULT CRecorderWnd::OnBatchFocus(WPARAM, LPARAM l) {
  auto* entry = reinterpret_cast<ClipList::ClipInfo*>(l);
  if (m_slider != nullptr && entry->clip != nullptr) {
    // A clip without video is measured by its audio length. The slider keeps its position.
    const INT64 count = entry->clip->hasVideo() ? entry->length : entry->audioLength;
    m_slider->setRange(count, m_slider->position(), 1);
  }
  // Given back even when the slider was not touched, to match the addRef made before the message
  // was posted.
  entry->release(1);
  return 0;
}

LRESULT CRecorderWnd::OnUpdate(WPARAM, LPARAM) {
  refresh();
  const INT32 state = Status::instance().previewState;
  // The state is a set of bits: 5 lights Play and Capture now.
  const std::pair<UINT, INT32> lamps[] = {{ID_PLAY, 1}, {ID_STOP, 2}, {ID_CAPTURE_NOW, 4}};
  for (const auto& [id, bit] : lamps)
    if (CBMPButton* b = button(id)) b->setChecked((state & bit) != 0);
  return 1;
}

LRESULT CRecorderWnd::OnTimeControl(WPARAM code, LPARAM l) {
  // The field names itself by its window.
  const HWND from = reinterpret_cast<HWND>(l);
  CTimeCodeEdit* field = from == nullptr                ? nullptr
                         : from == m_in.GetSafeHwnd()  ? &m_in
                         : from == m_out.GetSafeHwnd() ? &m_out
                                                        : nullptr;
  if (field == nullptr) return 1;
  // Both codes apply the typed value and differ in where the focus goes: to the preview when the
  // entry is complete, to the other field on a tab.
  if (code == TIMECONTROL_COMPLETE) {
    applyTimeCode(field);
    if (m_preview != nullptr) m_preview->SetFocus();
  } else if (code == TIMECONTROL_TAB) {
    applyTimeCode(field);
    (field == &m_in ? m_out : m_in).SetFocus();
  }
  return 1;
}

void CRecorderWnd::applyTimeCode(CTimeCodeEdit* field) {
  TimeCode t;
  t.fromWord(field->getTimeCode());
  TimeCode fixed = t;
  fixDropFrameLabel(&fixed, Settings::instance().TimeCodeMode);
  // Written back only when the label was one that drop-frame counting skips. The command below is
  // posted, so it runs after this handler has returned.
  if (fixed != t) field->setTimeCode(fixed.toWord(), false);
  if (CWnd* main = AfxGetMainWnd())
    main->PostMessage(WM_COMMAND, field == &m_in ? ID_APPLY_IN : ID_APPLY_OUT, 0);
}

BOOL CRecorderWnd::OnCommand(WPARAM w, LPARAM l) {
  // Control notifications are no commands (the name field shares an id with
  // the mark-IN button).
  if (HIWORD(w) != 0) return CWnd::OnCommand(w, l);
  const WPARAM command = LOWORD(w);
  Clip* clip = Status::instance().activeClip;
  HWND from = reinterpret_cast<HWND>(l);
  CBMPEdit* field = nullptr;
  for (CBMPEdit* e : {m_name, m_reel, m_comment})
    if (e != nullptr && from != nullptr && e->GetSafeHwnd() == from) field = e;
  // Past this test there is a clip, and the command is one of the two an edit field ends with.
  // Other commands go on to the base class, after a refresh if they did not come from one of the
  // fields.
  if (clip == nullptr || (command != EDIT_ACCEPTED && command != EDIT_LEFT)) {
    if (field == nullptr && clip != nullptr) refresh();
    return CWnd::OnCommand(w, l);
  }
  if (field == nullptr) {
    refresh();
    return CWnd::OnCommand(w, l);
  }
  // Accepting stores the text; leaving stores nothing, and the refresh below puts the clip's value
  // back into the field.
  if (command == EDIT_ACCEPTED) {
    CString text;
    field->GetWindowText(text);
    std::string value(static_cast<LPCSTR>(text));
    // An empty name is stored nowhere, and the refresh brings the old one back. A name that is
    // taken also becomes the name pattern in the settings.
    if (field == m_name && !value.empty()) {
      clip->buildPaths(value);
      Settings::instance().setNamePattern(value);
    } else if (field == m_reel) {
      clip->reel = value;
    } else if (field == m_comment) {
      clip->comment = value;
    }
  }
  if (m_slider != nullptr) m_slider->SetFocus();
  refresh();
  return TRUE;
}

// ---- events ------------------------------------------------------------------------

void CRecorderWnd::onEvent(Evoker::EventInfo* event) {
  Status& status = Status::instance();
  switch (event->kind) {
    case EVENT_SLIDER_MOVED: {
      const INT64 position = static_cast<CFrameSlider::PosInfo*>(event)->position;
      if (m_reporting) {
        // The forced report below coming back: nothing more to do.
      } else if ((status.previewState & 1) != 0) {
        // Sent, not posted: the main window has handled the stop before the slider is set.
        if (CWnd* main = AfxGetMainWnd()) main->SendMessage(WM_COMMAND, ID_STOP, 0);
        // Reported even when the slider already stands there. The report
        // comes back here: it does not stop and report again.
        m_reporting = true;
        if (m_slider != nullptr) m_slider->setPosition(position, true, true, true);
        m_reporting = false;
      } else if (status.trimMode && m_trim != nullptr && ::GetFocus() == m_trim->GetSafeHwnd() &&
                 status.activeClip != nullptr) {
        // 1 selects the in field and 2 the out field; with neither, both stay as they are.
        const int selected = m_trim->selected();
        CTimeCodeEdit* field = selected == 1 ? &m_in : selected == 2 ? &m_out : nullptr;
        const Clip* clip = status.activeClip;
        if (field != nullptr) {
          TimeCode tc;
          // The position counts from the clip's in point: with an in point at frame 1000, position
          // 25 gives the time code of frame 1025.
          tc.fromFrames(unsigned(clip->inPoint.toFrames(clip->timeCodeMode) + position), clip->timeCodeMode);
          field->setTimeCode(tc.toWord(), false);
        }
      }
      // Paint messages wait behind other messages, so pending painting is done at once and the
      // windows keep up with the slider.
      for (CWnd* w : {m_preview, static_cast<CWnd*>(m_slider), static_cast<CWnd*>(m_trim)})
        if (w != nullptr && w->GetSafeHwnd() != nullptr) w->UpdateWindow();
      break;
    }
    case EVENT_SLIDER_RELEASED: {
      const INT64 position = static_cast<CFrameSlider::PosInfo*>(event)->position;
      // The frame is already on show, so there is nothing to wait for and the slider may follow
      // again.
      if (position == m_shown) {
        m_target = -1;
        m_hold = false;
      } else if (activeClipHasVideo()) {
        m_target = position;
      }
      break;
    }
    case EVENT_BATCH_FOCUS: {
      // Raised on the batch thread: the slider changes on the user-interface
      // thread, the entry kept alive until then.
      ClipList::ClipInfo* entry = static_cast<BatchGetClip::FocusClip*>(event)->entry;
      if (entry == nullptr || GetSafeHwnd() == nullptr) break;
      // Taken before posting, as the handler may run and release the entry before PostMessage
      // returns.
      entry->addRef(1);
      if (!PostMessage(WM_BATCH_FOCUS, 0, reinterpret_cast<LPARAM>(entry))) entry->release(1);
      break;
    }
    default:
      break;
  }
}
