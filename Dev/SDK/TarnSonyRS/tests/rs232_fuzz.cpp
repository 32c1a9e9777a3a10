// Fuzz entry: arbitrary bytes arriving on a COM port (a pseudo-terminal whose
// far end is the simulated deck). Input: the capacity of the caller's message
// buffer, then the bytes, which are put on the line and taken as messages
// until none is left. A message read never passes the caller's buffer, a
// message cut short is refused, and the reads end on their own time bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "NinePin.h"
#include "RS232Adaptor.h"
#include "vtr/VtrModel.h"
#include "vtr/VtrPtyPort.h"

namespace {
constexpr const char* kPort = "COM61";

struct Line {
  Line() : port(vtr) {
    if (!port.Open(kPort) || !adaptor.Open(0, kPort, 0)) __builtin_trap();
    port.HoldReplies(true);  // the deck stays silent: only the input is on the line
  }
  tarnhw::VtrModel vtr;
  tarnhw::VtrPtyPort port;
  CRS232Adaptor adaptor;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line* line = new Line;
  if (size < 1) return 0;
  const DWORD capacity = DWORD(data[0]) + 1;
  ++data;
  --size;
  if (size > 4096) return 0;  // a pseudo-terminal holds a few kilobytes
  if (size > 0) line->port.SendNoise(data, size);
  if (size > 0 && !line->port.WaitPendingToProgram(size)) return 0;
  for (int i = 0; i < 1024 && line->port.PendingToProgram() > 0; ++i) {
    std::vector<BYTE> message(capacity);  // exact, so a longer copy is caught
    DWORD length = 0;
    const bool whole = line->adaptor.ReadMessage(message.data(), capacity, &length, 0);
    if (length > capacity || (whole && length == 0)) __builtin_trap();
    if (!whole) break;
  }
  // Whatever is left (after a message that was cut short) goes before the next input.
  for (size_t left; (left = line->port.PendingToProgram()) > 0;) {
    BYTE rest[64];
    DWORD count = DWORD(std::min<size_t>(left, sizeof rest));
    if (!line->adaptor.Read(rest, &count)) break;
  }
  return 0;
}
