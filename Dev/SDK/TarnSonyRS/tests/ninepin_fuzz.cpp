// Fuzz entry: arbitrary bytes as a deck's replies to every exchange, as the
// simulated deck's input, and as timecode text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "NinePin.h"
#include "vtr/VtrModel.h"

namespace {
class ReplayAdaptor : public CComAdaptor {
 public:
  ReplayAdaptor(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}
  bool Open(int, const char*, int) override { return true; }
  void Close() override {}
  bool Write(const BYTE*, DWORD) override { return true; }
  bool ReadReserved(BYTE*, DWORD*) override { return false; }
  bool Read(BYTE* buffer, DWORD* count) override {
    const DWORD wanted = *count;
    DWORD got = 0;
    while (got < wanted && !m_bytes.empty()) {
      buffer[got++] = m_bytes.front();
      m_bytes.pop_front();
    }
    *count = got;
    return got == wanted;
  }
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD) override {
    DWORD got = 0;
    while (got < capacity && !m_bytes.empty()) {
      buffer[got++] = m_bytes.front();
      m_bytes.pop_front();
    }
    *length = got;
    return got != 0;
  }
  bool Empty() const { return m_bytes.empty(); }

 private:
  std::deque<uint8_t> m_bytes;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Replies: every exchange in turn until the bytes run out.
  ReplayAdaptor line(data, size);
  NinePinLink link(&line);
  link.SetReplyPause(0);
  NinePinPacing pacing;  // no waits
  for (int round = 0; round < 32 && !line.Empty(); ++round) {
    NinePinStatus status;
    WORD type;
    DWORD word, count;
    int df;
    BYTE bytes[16];
    switch (round % 8) {
      case 0:
        link.SenseStatus(&status);
        break;
      case 1:
        link.GetDeckType(&type);
        break;
      case 2:
        link.GetDeckStatus(bytes, sizeof bytes, 0x58, &count);
        break;
      case 3:
        link.SenseCurrentTime(kTimeAuto, &word);
        break;
      case 4:
        link.SenseDropFrameFlag(&df);
        break;
      case 5:
        link.PresetPoint(false, 1234, 30, 1, pacing);
        break;
      case 6: {
        BYTE raw[8] = {0x61, 0x20, 0x05};
        link.Raw(raw, sizeof raw, &count, round & 1);
        break;
      }
      case 7:
        link.ResetPoint(true, pacing);
        break;
    }
  }
  // The deck takes the same bytes as commands.
  tarnhw::VtrModel vtr;
  vtr.Receive(data, size);
  vtr.OnVideoFrames(3);
  uint8_t out[64];
  while (vtr.Transmit(out, sizeof out) != 0) {
  }
  // Text, bounded by the input's own length.
  DWORD word = 0;
  StringToSonyTimecode(reinterpret_cast<const char*>(data), &word, size);
  return 0;
}
