// Debugger trace output of the device library.
#pragma once

namespace loomset {
// printf-style; goes to the debugger trace sink of the Win32 layer.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace loomset
