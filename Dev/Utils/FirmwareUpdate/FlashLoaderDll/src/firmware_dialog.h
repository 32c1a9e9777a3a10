// The firmware dialog the library carries (dialog 102) with its progress
// base. No entry of the library shows it: the entries make the object and
// let it go again, and it holds no flash, serial-bus or key code.
#pragma once

#include <windows.h>

class FlashControl {
 public:
  virtual ~FlashControl() = default;

 protected:
  int progress_ = 0;
  int range_ = 0;
};

class CFirmwareFlashDlg : public FlashControl {
 public:
  enum { IDD = 102 };
  CFirmwareFlashDlg() = default;
  ~CFirmwareFlashDlg() override = default;
};
