/*
 * Lets the user type a time code digit by digit into four child fields. Each field keeps its own
 * two digits, checks them against its maximum and blinks while focused; it does not move the focus
 * itself but sends the control a notification for a navigation key, a click or a finished entry.
 * The control's OnNotify then changes m_current, focuses that field, or posts the result to its
 * own parent. The digit bitmap, message and position must be given to a field before its window is
 * created, as OnCreate does.
 */
#include "TimeCodeEdit.h"

#include "BitmapCache.h"
#include "RecorderText.h"
#include "Settings.h"
#include "UIGlobals.h"

namespace {
// A variable rather than a direct call, because ON_REGISTERED_MESSAGE stores the address of the
// message id in the map.
const UINT kNotifyMessage = UIGlobals::instance().notifyMessage();
}  // namespace

// ---- CTimeEdit ------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CTimeEdit, CWnd)
ON_WM_CHAR()
ON_WM_KEYDOWN()
ON_WM_KEYUP()
ON_WM_GETDLGCODE()
ON_WM_LBUTTONDOWN()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_TIMER()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CTimeEdit::setDigits(CDC* digits, int width, int height) {
  m_digits = digits;
  m_width = width;
  m_height = height;
}

void CTimeEdit::show(int value) {
  m_tens = char('0' + value / 10 % 10);
  m_units = char('0' + value % 10);
  if (GetSafeHwnd() != nullptr) Invalidate(FALSE);
}

void CTimeEdit::setBcd(BYTE bcd) {
  // The byte is decoded first because the maximum is a plain number: 0x23 becomes 23.
  int value = (bcd >> 4) * 10 + (bcd & 0x0f);
  if (value > m_maximum) return;
  show(value);
}

void CTimeEdit::tellParent(WPARAM what, LPARAM l) {
  if (CWnd* parent = GetParent()) parent->SendMessage(m_notify, what, l);
}

// The first digit of an entry shows as 0 and the digit; the second pushes it into the tens. With a
// maximum of 23, typing 1 and 9 gives 19 and completes. Typing 2 and 9 would give 29, so the 9
// replaces the 2, the field shows 09 and still waits for a second digit.
void CTimeEdit::OnChar(UINT ch, UINT, UINT) {
  bool changed = false;
  bool complete = false;
  if (ch >= '0' && ch <= '9') {
    char typed = char(ch);
    if (m_state == 2) {
      m_units = typed;
      m_tens = '0';
      m_state = 1;
    } else if ((m_units - '0') * 10 + (typed - '0') > m_maximum) {
      m_units = typed;
      m_tens = '0';
    } else {
      m_tens = m_units;
      m_units = typed;
      m_state = 2;
      complete = true;
    }
    changed = true;
  } else if (ch == VK_BACK) {
    // Backspace takes off the last digit: 19 becomes 01 with one digit counted as typed, and a
    // second Backspace gives 00 and a fresh entry.
    if (m_state == 2) {
      m_units = m_tens;
      m_state = 1;
    } else {
      m_units = '0';
      m_state = 2;
    }
    m_tens = '0';
    changed = true;
  }
  // Skips the hidden phase, so the digits stay readable while the user types.
  m_blink = 1;
  if (changed) Invalidate(FALSE);
  Default();
  // Told last: the control moves the focus on, which ends this entry.
  if (complete) tellParent(TIMEEDIT_COMPLETE, 0);
}

void CTimeEdit::OnKeyDown(UINT key, UINT, UINT) {
  switch (key) {
    case VK_TAB:
    case VK_RETURN:
    case VK_LEFT:
    case VK_RIGHT:
      tellParent(TIMEEDIT_KEY, LPARAM(key));
      return;
    case VK_UP:
      m_blink = 1;
      // Up and Down wrap around within the field and do not carry into its neighbour. They also
      // leave m_state alone, so a half-typed entry stays open.
      show(value() >= m_maximum ? 0 : value() + 1);
      return;
    case VK_DOWN:
      m_blink = 1;
      show(value() <= 0 ? m_maximum : value() - 1);
      return;
    default:
      Default();
  }
}

void CTimeEdit::OnKeyUp(UINT key, UINT, UINT) {
  // The presses of these keys were kept from the default handling, so their releases are too.
  if (key == VK_TAB || key == VK_RETURN || key == VK_LEFT || key == VK_RIGHT) return;
  Default();
}

// Inside a dialog, Tab and the arrows would otherwise move the focus and never reach OnKeyDown.
UINT CTimeEdit::OnGetDlgCode() { return UINT(Default()) | DLGC_WANTCHARS | DLGC_WANTTAB | DLGC_WANTARROWS; }

void CTimeEdit::OnLButtonDown(UINT, CPoint) {
  Default();
  // The field does not take the focus itself; the control finds it by this handle and focuses it,
  // or ignores the click when it is not editable.
  tellParent(TIMEEDIT_FOCUS, reinterpret_cast<LPARAM>(GetSafeHwnd()));
}

void CTimeEdit::OnSetFocus(CWnd*) {
  Default();
  m_blink = 0;
  SetTimer(BLINK_TIMER, BLINK_MS);
  Invalidate(FALSE);
  // The control draws its focus frame when one of its children has the focus, so it must repaint
  // here and on losing it.
  if (CWnd* parent = GetParent()) parent->Invalidate(FALSE);
}

void CTimeEdit::OnKillFocus(CWnd*) {
  Invalidate(FALSE);
  if (CWnd* parent = GetParent()) parent->Invalidate(FALSE);
  KillTimer(BLINK_TIMER);
  // The timer may have stopped in the hidden phase, so the digits are switched back on. A
  // half-typed entry ends here too: its digit stays, but the next one starts afresh.
  m_visible = true;
  m_state = 2;
  Default();
}

void CTimeEdit::OnTimer(UINT_PTR id) {
  if (id != BLINK_TIMER) {
    Default();
    return;
  }
  if (m_blink == 0) {
    m_visible = false;
    Invalidate(FALSE);
  } else if (!m_visible) {
    m_visible = true;
    Invalidate(FALSE);
  }
  // One step in five is hidden: with a 200 ms timer the digits vanish for 200 ms and show for 800.
  m_blink = (m_blink + 1) % 5;
}

void CTimeEdit::OnPaint() {
  CPaintDC dc(this);
  if (!m_visible || m_digits == nullptr) {
    dc.FillSolidRect(0, 0, 2 * m_width, m_height, RGB(0, 0, 0));
    return;
  }
  // The strip stacks the digits 0 to 9 downwards, so a 7 in a strip of 20-pixel digits starts at
  // row 140.
  dc.BitBlt(0, 0, m_width, m_height, m_digits, 0, (m_tens - '0') * m_height, SRCCOPY);
  dc.BitBlt(m_width, 0, m_width, m_height, m_digits, 0, (m_units - '0') * m_height, SRCCOPY);
}

// ---- CTimeCodeEdit --------------------------------------------------------------

BEGIN_MESSAGE_MAP(CTimeCodeEdit, CWnd)
ON_WM_CREATE()
ON_WM_SETFOCUS()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_REGISTERED_MESSAGE(kNotifyMessage, OnNotify)
END_MESSAGE_MAP()

CTimeCodeEdit::CTimeCodeEdit() {
  for (int i = 0; i < FIELD_COUNT; ++i) m_field[i] = &m_fields[i];
  m_parentMessage = UIGlobals::instance().timeControlMessage();
}

int CTimeCodeEdit::OnCreate(LPCREATESTRUCT cs) {
  if (Default() == -1) return -1;
  setPlacement(cs);
  BitmapCache& cache = BitmapCache::instance();
  if (BitmapCache::Entry* e = cache.get(SKIN_NORMAL)) m_background = e->dc;
  if (BitmapCache::Entry* e = cache.get(m_digitId)) {
    m_digits = e->dc;
    m_digitWidth = e->width;
    m_digitHeight = e->height / 10;
  }
  RECT client;
  GetClientRect(&client);
  const int w = m_digitWidth;
  const int h = m_digitHeight;
  // Four fields of two digits leave five equal gaps: 200 pixels with 20-pixel digits give gaps of
  // 8 and fields at 8, 56, 104 and 152.
  const int gap = (client.right - 8 * w) / 5;
  for (int i = 0; i < FIELD_COUNT; ++i) {
    const int left = gap + i * (2 * w + gap);
    const int top = (client.bottom - h) / 2;
    RECT r{left, top, left + 2 * w, top + h};
    m_field[i]->setDigits(m_digits, w, h);
    m_field[i]->setNotifyMessage(kNotifyMessage);
    m_field[i]->Create(nullptr, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, r, this, FIRST_FIELD_ID + UINT(i));
  }
  m_field[HOURS]->setMaximum(23);
  m_field[MINUTES]->setMaximum(59);
  m_field[SECONDS]->setMaximum(59);
  updateFrameLimit();
  return 0;
}

DWORD CTimeCodeEdit::getTimeCode() const {
  DWORD word = 0;
  // Hours are shifted by 24 bits and frames by 0, so 01:02:03:04 reads as 0x01020304.
  for (int i = 0; i < FIELD_COUNT; ++i) word |= DWORD(m_field[i]->bcd()) << (8 * (3 - i));
  return word;
}

void CTimeCodeEdit::setTimeCode(DWORD timecode, bool notify) {
  for (int i = 0; i < FIELD_COUNT; ++i) {
    BYTE byte = BYTE(timecode >> (8 * (3 - i)));
    if (m_field[i]->bcd() != byte) m_field[i]->setBcd(byte);
  }
  if (notify) postToParent(TIMECONTROL_COMPLETE);
}

void CTimeCodeEdit::updateFrameLimit() {
  int limit = frameLimit(Settings::instance().TimeCodeMode);
  m_field[FRAMES]->setMaximum(limit > 0 ? limit : 24);
}

void CTimeCodeEdit::postToParent(WPARAM code) {
  // Posted, not sent, so the parent acts on it later from its message queue, not in the middle of
  // the key being handled.
  if (CWnd* parent = GetParent())
    parent->PostMessage(m_parentMessage, code, reinterpret_cast<LPARAM>(GetSafeHwnd()));
}

void CTimeCodeEdit::focusCurrent() {
  if (m_field[m_current]->GetSafeHwnd() != nullptr) m_field[m_current]->SetFocus();
}

void CTimeCodeEdit::OnSetFocus(CWnd*) {
  Default();
  if (m_editable) focusCurrent();
}

void CTimeCodeEdit::OnPaint() {
  CPaintDC dc(this);
  RECT client;
  GetClientRect(&client);
  if (m_background != nullptr)
    dc.BitBlt(0, 0, client.right, client.bottom, m_background, m_origin.x, m_origin.y, SRCCOPY);
  HWND focus = ::GetFocus();
  if (focus != nullptr && (focus == GetSafeHwnd() || ::IsChild(GetSafeHwnd(), focus)))
    drawFocusFrame(&dc, client.right, client.bottom);
}

LRESULT CTimeCodeEdit::OnNotify(WPARAM what, LPARAM l) {
  if (!m_editable) return 0;
  switch (what) {
    case TIMEEDIT_KEY:
      if (l == VK_TAB) {
        postToParent(TIMECONTROL_TAB);
      } else if (l == VK_RETURN) {
        postToParent(TIMECONTROL_COMPLETE);
      } else if (l == VK_LEFT) {
        // Adding FIELD_COUNT - 1 instead of taking 1 off keeps the remainder from going negative:
        // from hours, 0 + 3 gives frames.
        m_current = (m_current + FIELD_COUNT - 1) % FIELD_COUNT;
        focusCurrent();
      } else if (l == VK_RIGHT) {
        m_current = (m_current + 1) % FIELD_COUNT;
        focusCurrent();
      }
      break;
    case TIMEEDIT_FOCUS:
      for (int i = 0; i < FIELD_COUNT; ++i) {
        if (m_field[i]->GetSafeHwnd() == reinterpret_cast<HWND>(l)) {
          m_current = i;
          focusCurrent();
        }
      }
      break;
    case TIMEEDIT_COMPLETE:
      if (m_current == FRAMES) {
        // Only the remembered field goes back to hours; the focus stays put until the control is
        // next asked to focus a field.
        m_current = HOURS;
        postToParent(TIMECONTROL_COMPLETE);
      } else {
        ++m_current;
        focusCurrent();
      }
      break;
    default:
      break;
  }
  return 0;
}
