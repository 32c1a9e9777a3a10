#include "ViewDetailsDlg.h"

#include <cstdio>

const UINT ViewDetailsDlg::kBoxIds[DETAIL_COUNT] = {1056, 1059, 1048, 1060, 1057, 1058, 1091};

ViewDetailsDlg::ViewDetailsDlg(UINT mask, CWnd* parent) : CDialog(IDD, parent), m_mask(mask) {
  for (int i = 0; i < DETAIL_COUNT; ++i) m_box[i] = (mask >> i) & 1;
}

void ViewDetailsDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  for (int i = 0; i < DETAIL_COUNT; ++i) DDX_Check(dx, int(kBoxIds[i]), m_box[i]);
}

void ViewDetailsDlg::OnOK() {
  if (!UpdateData(TRUE)) return;
  for (int i = 0; i < DETAIL_COUNT; ++i) {
    if (m_box[i] != 0)
      m_mask |= 1u << i;
    else
      m_mask &= ~(1u << i);
  }
  EndDialog(IDOK);
}

namespace {

// The card models by card type; null rows have no model.
const char* const kCardModels[] = {
    "Bridge SD",           // 0
    "Bridge SD Plus",      // 1
    "Bridge SD Duo",       // 2
    "Bridge SD Key",       // 3
    "Bridge HD",           // 4
    "Bridge HD Plus",      // 5
    "Bridge HD Duo",       // 6
    "Bridge HD Series",    // 7
    "Bridge HD Key",       // 8
    "Quill 2K",            // 9
    nullptr,               // 10
    "Bridge SD LT",        // 11
    "Bridge SD LT Plus",   // 12
    "Bridge HD LT",        // 13
    "Bridge HD LT Plus",   // 14
    "Bridge HD Dual",      // 15
    "Bridge HD Dual Key",  // 16
    "Bridge HD 444",       // 17
    "Bridge HD 444 Key",   // 18
    "Bridge 2K",           // 19
    "Bridge 2K Key",       // 20
    "Bridge 2K Dual",      // 21
    "Bridge SD Lite",      // 22
    "Bridge HD Lite",      // 23
    "Bridge HD Lite Key",  // 24
    "Quill HD",            // 25
    "Quill HD Key",        // 26
    "Quill HD Dual",       // 27
    "Quill 2K Key",        // 28
    "Quill 2K Dual",       // 29
    "Quill 444",           // 30
    "Quill 444 Key",       // 31
    "Quill 4K",            // 32
};

const char* const kHdModels[] = {
    nullptr,           // 0
    "Bridge HD",       // 1
    "Bridge HD Plus",  // 2
    "Bridge HD Key",   // 3
    "Bridge HD Dual",  // 4
    "Bridge HD 444",   // 5
};

template <size_t N>
const char* displayName(const char* const (&table)[N], int index, char (&buffer)[256]) {
  const char* model = index >= 0 && size_t(index) < N ? table[index] : nullptr;
  std::snprintf(buffer, sizeof buffer, "%s\n", model != nullptr ? model : "Unknow");
  return buffer;
}

}  // namespace

const char* ViewDetailsDlg::cardTypeDisplayName(int cardType) {
  static char buffer[256];
  return displayName(kCardModels, cardType, buffer);
}

const char* ViewDetailsDlg::hdCardDisplayName(int subType) {
  static char buffer[256];
  return displayName(kHdModels, subType, buffer);
}
