// The framework's common controls.
#pragma once
#include <afxwin.h>

class CProgressCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(PROGRESS_CLASSA, nullptr, style, rect, parent, id);
  }
  // MAKELPARAM packs both limits into 16 bits each; SetRange32 carries limits beyond that.
  void SetRange(short low, short high) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(low, high)); }
  void SetRange32(int low, int high) { SendMessage(PBM_SETRANGE32, WPARAM(low), LPARAM(high)); }
  // PBM_GETRANGE returns one limit per call: TRUE in wParam asks for the low one, FALSE for the
  // high one.
  void GetRange(int& low, int& high) const {
    low = int(SendMessage(PBM_GETRANGE, TRUE));
    high = int(SendMessage(PBM_GETRANGE, FALSE));
  }
  // Returns the position before the change, as OffsetPos and StepIt do.
  int SetPos(int pos) { return int(SendMessage(PBM_SETPOS, WPARAM(pos))); }
  int GetPos() const { return int(SendMessage(PBM_GETPOS)); }
  int OffsetPos(int delta) { return int(SendMessage(PBM_DELTAPOS, WPARAM(delta))); }
  int SetStep(int step) { return int(SendMessage(PBM_SETSTEP, WPARAM(step))); }
  int StepIt() { return int(SendMessage(PBM_STEPIT)); }
};
