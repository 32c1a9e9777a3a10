// Fuzz entry: arbitrary bytes on a card's RS-422 port. Input: the capacity of
// the caller's message buffer, then the bytes. First the bytes lie waiting on
// the line and are taken as messages and fixed-size reads until none is left;
// then a deck answers each command with the next part of them (a length byte,
// then that many bytes). No read may pass the caller's buffer, and the line is
// empty afterwards.
#include <VirtualCard.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "NinePin.h"
#include "RS422Adaptor.h"

namespace {
struct Bench {
  Bench() : guard(bench.Install()), card(bench.AddCard(25)) {}
  tarn::VirtualCardBench bench;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> guard;
  tarn::VirtualCard card;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bench* rig = new Bench;
  if (size < 1) return 0;
  const DWORD capacity = DWORD(data[0]) + 1;
  ++data;
  --size;
  rig->bench.ClearCalls();
  tarn::SerialFarEnd line = rig->card.Serial(0);
  line.SetOnBytes(nullptr);

  CRS422Adaptor adaptor;
  if (!adaptor.Open(1, nullptr, 0)) return 0;
  // Bytes waiting on the line, as messages and as three-byte reads.
  line.Write(data, size);
  for (int i = 0; i < 4096; ++i) {
    std::vector<BYTE> message(capacity);  // exact, so a longer copy is caught
    DWORD length = 0;
    if (!adaptor.ReadMessage(message.data(), capacity, &length, 0)) break;
    if (length == 0 || length > capacity) __builtin_trap();
    std::vector<BYTE> three(3);
    DWORD count = 3;
    if (!adaptor.Read(three.data(), &count) && count > 3) __builtin_trap();
  }

  // A deck that answers each command with the next part of the input.
  size_t at = 0;
  line.SetOnBytes(
      [&](const uint8_t*, size_t) {
        if (at >= size) return;
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        line.Write(data + at + 1, n);
        at += 1 + n;
      },
      true);
  NinePinLink link(&adaptor);
  link.SetReplyPause(0);
  for (int round = 0; round < 16 && at < size; ++round) {
    NinePinStatus status;
    WORD type;
    DWORD word, count;
    BYTE bytes[16];
    int df;
    switch (round % 5) {
      case 0: link.SenseStatus(&status); break;
      case 1: link.GetDeckType(&type); break;
      case 2: link.GetDeckStatus(bytes, sizeof bytes, 0x58, &count); break;
      case 3: link.SenseCurrentTime(kTimeAuto, &word); break;
      case 4: link.SenseDropFrameFlag(&df); break;
    }
  }
  line.SetOnBytes(nullptr);
  adaptor.Close();
  // Nothing may be left for the next input.
  line.Read();
  return 0;
}
