/*
 * Turns a bit mask of details into check boxes and back, and supplies display names for card
 * types. The constructor spreads the mask over m_box, DoDataExchange moves those values to and
 * from the boxes, and OnOK folds them into the mask again. The name functions are independent of
 * the dialog's state and share one table lookup.
 */
#include "ViewDetailsDlg.h"

#include <cstdio>

// The position in this list is the bit number in the mask, so reordering the ids changes which
// detail a box stands for.
const UINT ViewDetailsDlg::kBoxIds[DETAIL_COUNT] = {1056, 1059, 1048, 1060, 1057, 1058, 1091};

ViewDetailsDlg::ViewDetailsDlg(UINT mask, CWnd* parent) : CDialog(IDD, parent), m_mask(mask) {
  // A mask of 5 checks boxes 0 and 2.
  for (int i = 0; i < DETAIL_COUNT; ++i) m_box[i] = (mask >> i) & 1;
}

void ViewDetailsDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  for (int i = 0; i < DETAIL_COUNT; ++i) DDX_Check(dx, int(kBoxIds[i]), m_box[i]);
}

void ViewDetailsDlg::OnOK() {
  // When the exchange fails the dialog stays open and the mask is unchanged.
  if (!UpdateData(TRUE)) return;
  // Bits from DETAIL_COUNT upwards keep their value, because only the boxes' own bits are set or
  // cleared.
  for (int i = 0; i < DETAIL_COUNT; ++i) {
    if (m_box[i] != 0)
      m_mask |= 1u << i;
    else
      m_mask &= ~(1u << i);
  }
  EndDialog(IDOK);
}

namespace {

// The card models by card type, as the device library names them; type 10
// (the audio-only card) has no model here.
const char* const kCardModels[] = {
    "Tarnfell SD",                    // 0
    "Tarnfell SD Duo",                // 1
    "Tarnfell SD Key",                // 2
    "Tarnfell SD Analog",             // 3
    "Tarnfell SD Lite",               // 4
    "Tarnfell HD",                    // 5
    "Tarnfell SD 10",                 // 6
    "Tarnfell HD Plus",               // 7
    "Tarnfell SD Studio",             // 8
    "Tarnfell HD Quill",              // 9
    nullptr,                          // 10
    "Tarnfell SD 10 Duo",             // 11
    "Tarnfell SD 10 Key",             // 12
    "Tarnfell SD Engine",             // 13
    "Tarnfell SD 10 Analog",          // 14
    "Tarnfell SD 10 Lite",            // 15
    "Tarnfell HD Film",               // 16
    "Tarnfell SD Engine Duo",         // 17
    "Tarnfell SD Engine Link",        // 18
    "Tarnfell SD Engine Key",         // 19
    "Tarnfell SD Engine Analog",      // 20
    "Tarnfell SD Engine Studio",      // 21
    "Tarnfell SD Out",                // 22
    "Tarnfell SD Out Duo",            // 23
    "Tarnfell SD Out Key",            // 24
    "Tarnfell HD Quill 2",            // 25
    "Tarnfell HD Quill 2 Duo",        // 26
    "Tarnfell HD Quill 2 Key",        // 27
    "Tarnfell HD Quill 2 Link",       // 28
    "Tarnfell HD Quill 2 Studio",     // 29
    "Tarnfell HD Quill Monitor",      // 30
    "Tarnfell HD Quill Monitor Duo",  // 31
    "Tarnfell HD Quill Monitor Key",  // 32
};

// The sub-types of the HD Plus card.
const char* const kHdModels[] = {
    nullptr,                    // 0
    "Tarnfell HD Plus",         // 1
    "Tarnfell HD Plus Duo",     // 2
    "Tarnfell HD Plus Key",     // 3
    "Tarnfell HD Plus Link",    // 4
    "Tarnfell HD Plus Studio",  // 5
};

template <size_t N>
const char* displayName(const char* const (&table)[N], int index, char (&buffer)[256]) {
  // An index outside the table and an empty entry, such as card type 10, both end in the fallback
  // text. The size comes from the table itself, so new entries need no other change.
  const char* model = index >= 0 && size_t(index) < N ? table[index] : nullptr;
  std::snprintf(buffer, sizeof buffer, "%s\n", model != nullptr ? model : "Unknow");
  return buffer;
}

}  // namespace

const char* ViewDetailsDlg::cardTypeDisplayName(int cardType) {
  // The returned text is overwritten by the next call of this function, so a caller that needs it
  // longer must copy it. The other name function has its own buffer, so one result of each can be
  // used together.
  static char buffer[256];
  return displayName(kCardModels, cardType, buffer);
}

const char* ViewDetailsDlg::hdCardDisplayName(int subType) {
  static char buffer[256];
  return displayName(kHdModels, subType, buffer);
}
