// The clip-description adapter names itself with its own wide operation
// (slot 34) in place of SetFileNameW; the factories reach it through this base.
#pragma once

#include "TFFormatAdapter.h"

class ClipPathAdapter : public CTarnFormatAdapter {
 public:
  virtual bool SetClipPath(const WCHAR* path) = 0;  // 34
};
