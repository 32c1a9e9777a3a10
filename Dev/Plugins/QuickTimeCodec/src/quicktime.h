// The QuickTime runtime as the codec reaches it: found at run time, bound by
// name, every call through its dispatcher table.
#pragma once

#include <Components.h>

namespace tfcodec {

struct QuickTime {
  const QTDispatcher* qt = nullptr;
  ComponentResult (*call_with_storage)(Handle, ComponentParameters*, ComponentFunction) = nullptr;
  ComponentResult (*call)(ComponentInstance, ComponentParameters*) = nullptr;
};

// The bound runtime, or null when none can be found.
const QuickTime* BindQuickTime();

}  // namespace tfcodec
