// The bin's "View details" dialog: which details a clip row shows, as a bit
// mask; and the display names of the card models.
#pragma once

#include <afxwin.h>

class ViewDetailsDlg : public CDialog {
 public:
  enum { IDD = 182 };
  // Bits 0 to 6 of the mask, one check box each.
  static constexpr int DETAIL_COUNT = 7;
  static const UINT kBoxIds[DETAIL_COUNT];

  ViewDetailsDlg(UINT mask, CWnd* parent);
  // The chosen set after OK; unchanged after Cancel. Bits 7 and up are kept.
  UINT mask() const { return m_mask; }

  // "<model>\n" of a card type (0 to 9 and 11 to 32) or HD sub-type (1 to 5);
  // "Unknow\n" for any other value. The text lives in a buffer of the
  // function that the next call overwrites (user-interface thread only). The
  // application answers the engine's card-name questions with these.
  static const char* cardTypeDisplayName(int cardType);
  static const char* hdCardDisplayName(int subType);

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;

 private:
  UINT m_mask;
  int m_box[DETAIL_COUNT] = {};
};
