// Card start: registry values (only 4-byte REG_DWORDs are taken), the
// reference timing of the registered source, the relays; the RS-422 record
// bounds; open and close across processes; and a stop while the audio thread
// waits for a transfer.
#include "driver_fixture.h"

namespace quilldrv {
namespace {

// Leaves the card unstarted in SetUp, so that each test can first write registry values under the
// driver's service key and then start the device itself. What the start made of them is read back
// through card properties, a card register or the registry. The serial and process tests write no
// values and start the card as their first step. Property calls need a started card, so none comes
// before StartDevice.
class QuillStart : public DriverTest {
 protected:
  void SetUp() override {
    // Must be cleared before the base SetUp runs; otherwise the card could start before a test has
    // written its values.
    start_ = false;
    DriverTest::SetUp();
  }
  void SetValue(const char* name, DWORD type, const void* data, size_t size) {
    tarn::registry::SetValue(tarn::kernel::ServiceKeyPath(kService), name, type, data, size);
  }
  // Applies the test's own strict check: type 4 and exactly four bytes. On failure the caller's
  // value stays as it was, so callers preset one that differs from what they expect.
  bool GetDword(const char* name, uint32_t* value) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (tarn::registry::QueryValue(tarn::kernel::ServiceKeyPath(kService), name, &type, &data) != 0)
      return false;
    if (type != 4 || data.size() != 4) return false;
    memcpy(value, data.data(), 4);
    return true;
  }
  uint32_t OutputMode() {
    uint32_t v = 0;
    EXPECT_TRUE(GetProperty(VIDEO_OUTPUT_FORMAT, VIDEO_CHANNEL_OUTPUT_A, &v));
    return v;
  }
};

TEST_F(QuillStart, DefaultModeComesFromAFourByteDwordOnly) {
  // The last two rows must fall back to the default. The string is six bytes of type 1. The binary
  // row starts with 2, 0, 0, 0, so a reader that took the first four bytes without checking type
  // and size would choose mode 2.
  struct Row {
    const char* what;
    DWORD type;
    std::vector<uint8_t> data;
    uint32_t mode;
  } rows[] = {
      {"absent", 0, {}, VID_FMT_1080I_5000},
      {"28", 4, {28, 0, 0, 0}, 28},
      {"29 has no row", 4, {29, 0, 0, 0}, VID_FMT_1080I_5000},
      {"a string", 1, {'1', 0, '2', 0, 0, 0}, VID_FMT_1080I_5000},
      {"eight binary bytes", 3, {2, 0, 0, 0, 9, 9, 9, 9}, VID_FMT_1080I_5000},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tarn::registry::DeleteValue(tarn::kernel::ServiceKeyPath(kService), "DfltVidMode");
    // Type 0 marks the row that writes nothing, so the delete above leaves the value truly absent.
    if (row.type) SetValue("DfltVidMode", row.type, row.data.data(), row.data.size());
    // A stopped card starts again (resource rebalance) and reads its settings anew.
    ASSERT_EQ(first ? tarn::kernel::StartDevice(pdo_, driver_) : tarn::kernel::RestartDevice(pdo_), 0);
    first = false;
    EXPECT_EQ(OutputMode(), row.mode);
    Close(Sync());
    tarn::kernel::WaitIdle();
    // Each pass ends stopped, which is why later passes use RestartDevice instead of StartDevice.
    ASSERT_EQ(tarn::kernel::StopDevice(pdo_), 0);
  }
  // Missing relay settings are written back as 0.
  uint32_t relay = 7;
  EXPECT_TRUE(GetDword("BYPASS_RELAY_A", &relay));
  EXPECT_EQ(relay, 0u);
}

TEST_F(QuillStart, ReferenceTimingOfTheRegisteredSource) {
  uint32_t source = 0x20000, timing = 0x1234;
  SetValue("QUILL_REF_SIG_SRC", 4, &source, 4);
  SetValue("QUILL_SDIA_REF_SIG_TIM", 4, &timing, 4);
  ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  uint32_t v = 0;
  ASSERT_TRUE(GetProperty(VIDEO_GENLOCK_FORMAT, VIDEO_CHANNEL_OUTPUT_A, &v));
  // Only the upper 16 bits are compared with the source.
  EXPECT_EQ(v & 0xFFFF0000u, 0x20000u);
  // Property 72 writes the current source and its timing back.
  ASSERT_TRUE(SetProperty(TIMING_ADJUST, 0, VIDEO_CHANNEL_OUTPUT_A, (7ull << 32) | 0x55));
  // The low half of the 64-bit value, 0x55, must replace the registered 0x1234, and the high half,
  // 7, goes to the RAW value.
  ASSERT_TRUE(SetProperty(72, 0, VIDEO_CHANNEL_OUTPUT_A));
  uint32_t stored = 0;
  ASSERT_TRUE(GetDword("QUILL_SDIA_REF_SIG_TIM", &stored));
  EXPECT_EQ(stored, 0x55u);
  ASSERT_TRUE(GetDword("QUILL_SDIA_REF_SIG_TIM_RAW", &stored));
  EXPECT_EQ(stored, 7u);
}

// A source registered without its timing value: the timing programmed is 0,
// never the source code the read left behind.
TEST_F(QuillStart, AMissingReferenceTimingProgramsZero) {
  uint32_t source = 0x20000;
  SetValue("QUILL_REF_SIG_SRC", 4, &source, 4);
  ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  // The mask keeps the low 25 bits. The source code 0x20000 is bit 17, so it would show here if it
  // leaked into the timing.
  EXPECT_EQ(card_->Peek(0x18) & 0x1FFFFFFu, 0u);
}

TEST_F(QuillStart, SerialRecordsNameOneOfFourPortsAndAtMost64Bytes) {
  ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  // Ports 3 and 4 and counts 64 and 65 sit on either side of the limits. Port 0xFFFFFFFF would
  // pass a signed comparison as -1.
  struct Row {
    uint32_t port, count, flags;
    bool ok;
  } rows[] = {
      {0, 4, SERIAL_SEND, true},
      {3, 64, SERIAL_SEND, true},
      {4, 4, SERIAL_SEND, false},
      {0, 65, SERIAL_SEND, false},
      {0, 200, SERIAL_RECEIVE, false},
      {0xFFFFFFFF, 1, SERIAL_WAIT, false},
      {1, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    SerialPortRecord r{};
    r.port = row.port;
    r.count = row.count;
    r.flags = row.flags;
    DWORD error = 0;
    EXPECT_EQ(Exchange(IOCTL_CARD_SERIAL_IO, &r, &error), row.ok);
    if (!row.ok) {
      EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
    }
  }
}

TEST_F(QuillStart, TheLastProcessToLeaveStopsTheChannelsAndOthersDoNot) {
  ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_OUTPUT_A, PLAYBACK));
  ASSERT_TRUE(Transport(VIDEO_CHANNEL_OUTPUT_A, TRANSPORT_PLAYBACK_START));
  HANDLE other = nullptr;
  {
    // The open and close run as process 9100; the scope ends before the state is queried, so the
    // query comes from the test's own process.
    tarn::kernel::ScopedProcess as(9100, false);
    other = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
  }
  uint32_t state = 0;
  ASSERT_TRUE(GetProperty(53, VIDEO_CHANNEL_OUTPUT_A, &state));
  EXPECT_EQ(state, 2u) << "another process left: playback runs on";
  Close(Sync());
  // Lets the work set off by the close finish before the state is read.
  tarn::kernel::WaitIdle();
  ASSERT_TRUE(GetProperty(53, VIDEO_CHANNEL_OUTPUT_A, &state));
  EXPECT_EQ(state, 5u) << "the last process left: playback stopped";
}

}  // namespace
}  // namespace quilldrv
