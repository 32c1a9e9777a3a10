// The skinned controls: each knows its rectangle in skin coordinates (the
// main window's client coordinates) and paints itself by copying that
// rectangle out of the normal or the lit skin picture, with white text laid
// over where it shows one.
#pragma once

#include <afxwin.h>

#include <string>

// Skin picture ids among the program's JPEG resources.
constexpr UINT SKIN_LIT = 173;
constexpr UINT SKIN_NORMAL = 174;
constexpr UINT SKIN_DIGITS = 142;
// Buttons with ids below this are lamps: never darkened when disabled.
constexpr UINT FIRST_COMMAND_BUTTON_ID = 32769;
// Commands a skinned edit sends to its owner.
constexpr WPARAM EDIT_ACCEPTED = 32896;
constexpr WPARAM EDIT_LEFT = 32897;

// A control's place in the skin, its origin, its owner and two flags.
class ControlMix {
 public:
  virtual ~ControlMix() = default;
  virtual void setPlacement(const CREATESTRUCT* cs);
  virtual void setRect(const RECT* rect);
  virtual void setOrigin(const POINT* origin);
  void setOrigin(const RECT* rect) {
    POINT p{rect->left, rect->top};
    setOrigin(&p);
  }
  virtual void setFlag(bool enabled) { m_enabled = enabled; }
  virtual void setOwner(CWnd* owner) { m_owner = owner; }
  // The owner, or the application's main window when none is set.
  CWnd* getOwner() const;

  const RECT& rect() const { return m_rect; }
  POINT origin() const { return m_origin; }
  bool enabled() const { return m_enabled; }
  // A hosting window with this set ignores WM_CLOSE.
  void setCloseBlock(bool block) { m_closeBlock = block; }
  bool closeBlock() const { return m_closeBlock; }

 protected:
  RECT m_rect{};
  POINT m_origin{};
  CWnd* m_owner = nullptr;
  bool m_enabled = false;
  bool m_closeBlock = false;
};

// The lit and the normal picture of a skinned window.
class BitmapStates {
 public:
  void setBitmaps(UINT litId, UINT normalId);
  CDC* litPicture() const { return m_litDC; }
  CDC* normalPicture() const { return m_normalDC; }

 protected:
  CDC* m_litDC = nullptr;
  CDC* m_normalDC = nullptr;
};

// The closed one-pixel grey frame of a focused skinned control of size w x h.
void drawFocusFrame(CDC* dc, int w, int h);
// White text centred on the bottom edge of a w x h control, OR-ed into dc.
void overlayText(CDC* dc, int w, int h, const std::string& text);

class CBMPButton : public CWnd, public BitmapStates, public ControlMix {
 public:
  enum Mode { MODE_TOGGLE = 1, MODE_COMMAND = 2 };

  void setMode(int mode) { m_mode = mode; }
  int mode() const { return m_mode; }
  void setChecked(bool lit);
  bool isChecked() const { return m_lit; }
  void setFlag(bool enabled) override;
  virtual void draw(CDC* dc, const RECT* clip);

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  DECLARE_MESSAGE_MAP()

  bool inside(CPoint point) const;

  bool m_lit = false;
  int m_mode = MODE_TOGGLE;
  bool m_tracking = false;
  bool m_litBeforePress = false;
};

class CBMPTextButton : public CBMPButton {
 public:
  // True when the text changed.
  bool setText(const std::string& text);
  const std::string& text() const { return m_text; }
  void draw(CDC* dc, const RECT* clip) override;

 private:
  std::string m_text;
};

class CBMPEdit : public CEdit, public ControlMix {
 public:
  void setSkin(UINT id);
  void setFlag(bool enabled) override;
  bool focused() const { return m_focused; }
  virtual void draw(CDC* dc);

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnPaint();
  void OnLButtonDown(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnSetFocus(CWnd* old);
  void OnKillFocus(CWnd* next);
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  void OnKeyUp(UINT key, UINT repeat, UINT flags);
  UINT OnGetDlgCode();
  DECLARE_MESSAGE_MAP()

 private:
  void sendToOwner(WPARAM command);

  bool m_pressed = false;
  bool m_pressInside = false;
  bool m_focused = false;
  CDC* m_skin = nullptr;
};
