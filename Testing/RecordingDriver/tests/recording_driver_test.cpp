// The recording driver as its users see it: through CreateFile,
// DeviceIoControl, ReadFile/WriteFile, CancelIo and CloseHandle.
#include "testing/recording_driver.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <future>

namespace {

using recdrv::Answer;
using recdrv::Kind;
using recdrv::Match;

// The low two bits of a Windows control code choose how buffers are passed. Both codes here end in
// 00, the buffered method, in which input and output share one system buffer.
constexpr DWORD kCode = 0x80002A00;
constexpr DWORD kOther = 0x80002A04;

class RecordingDriverTest : public ::testing::Test {
 protected:
  // Two cards, so the tests can open numbers 0 and 1 and tell their traffic apart.
  RecordingDriverTest() : bench_(2) {}
  // Each check string the bench returns becomes a failure of its own, so a test whose expectations
  // all held still fails if the kernel side complained.
  void TearDown() override {
    for (const std::string& check : bench_.Checks()) ADD_FAILURE() << "kernel check: " << check;
  }
  // Without the overlapped flag each call blocks until the request completes; with it, calls must
  // pass an OVERLAPPED and may return while still pending. The caller owns the handle.
  HANDLE Open(int card, bool overlapped) {
    std::string name = "\\\\.\\TarnfellCard" + std::to_string(card);
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }
  recdrv::Bench bench_;
};

// A direct-I/O control request carries its output in the caller's locked
// buffer, larger than the input: the answer lands there, and the short input
// buffer is never written past its end (this once overran it).
TEST_F(RecordingDriverTest, DirectControlAnswersIntoTheCallersBuffer) {
  // The low two bits are 2 for 0x80002A0A (output direct) and 1 for 0x80002A09 (input direct),
  // unlike the buffered codes above.
  constexpr DWORD kOutDirect = 0x80002A0A, kInDirect = 0x80002A09;
  recdrv::Recorder& rec = bench_.recorder();
  std::vector<uint8_t> answer(4096);
  // The product wraps at 256, so byte 37 holds 259 - 256 = 3. Neighbouring bytes differ, and an
  // answer shifted by a few bytes fails the comparison.
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = uint8_t(i * 7);
  Answer scripted;
  scripted.output = answer;
  rec.Once(Match::Control(kOutDirect), scripted);
  HANDLE card = Open(0, false);
  ASSERT_NE(card, INVALID_HANDLE_VALUE);
  uint32_t header[4] = {1, 2, 3, 4};
  std::vector<uint8_t> out(4096, 0xEE);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(card, kOutDirect, header, sizeof header, out.data(), DWORD(out.size()), &n, nullptr));
  // The script sets no length for this answer, yet the count equals the 4096 bytes of its output.
  EXPECT_EQ(n, out.size());
  EXPECT_EQ(out, answer);
  // Unscripted, the caller's buffer is left as it was.
  std::vector<uint8_t> samples(2048, 0x5A);
  ASSERT_TRUE(DeviceIoControl(card, kInDirect, header, sizeof header, samples.data(), DWORD(samples.size()), &n,
                              nullptr));
  EXPECT_EQ(samples, std::vector<uint8_t>(2048, 0x5A));
  // Filtering by code leaves one of the two control requests sent. Its input is the header, whose
  // first word is 1.
  auto sent = rec.Requests(Kind::Control, kOutDirect);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].As<uint32_t>(), 1u);
  CloseHandle(card);
}

TEST_F(RecordingDriverTest, AnswersFollowTheScript) {
  recdrv::Recorder& rec = bench_.recorder();
  rec.Always(Match::Control(kCode), Answer::With(uint32_t(1)));
  rec.Always(Match::Control(kCode, 1), Answer::With(uint32_t(2)));  // later, and for card 1 only
  rec.Once(Match::Control(kCode), Answer::With(uint32_t(10)));
  rec.Once(Match::Control(kCode), Answer::With(uint32_t(11)));
  HANDLE card0 = Open(0, false), card1 = Open(1, false);
  ASSERT_NE(card0, INVALID_HANDLE_VALUE);
  ASSERT_NE(card1, INVALID_HANDLE_VALUE);
  struct Step {
    HANDLE file;
    uint32_t expected;
  };
  // The two single-use answers go first, in the order they were added and to whichever card asks:
  // 10, then 11. After that the standing answers apply, 1 for card 0 and 2 for card 1, where the
  // later, narrower rule wins.
  for (Step s : {Step{card1, 10}, Step{card0, 11}, Step{card0, 1}, Step{card1, 2}}) {
    uint32_t out = 0;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(s.file, kCode, nullptr, 0, &out, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out, s.expected);
  }
  // Unscripted: the input comes back, zero beyond it, the whole output reported.
  uint8_t in[3] = {7, 8, 9}, out[6] = {1, 1, 1, 1, 1, 1};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(card0, kOther, in, 3, out, 6, &n, nullptr));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{7, 8, 9, 0, 0, 0}));
  // Reported lengths never pass the caller's output; failures carry their status.
  rec.Once(Match::Control(kOther), Answer::Bytes(100));
  // The answer claims 100 bytes but the caller offered 6, so 6 is reported.
  ASSERT_TRUE(DeviceIoControl(card0, kOther, nullptr, 0, out, 6, &n, nullptr));
  EXPECT_EQ(n, 6u);
  rec.Once(Match::Control(kOther), Answer::Fail(STATUS_INVALID_PARAMETER));
  EXPECT_FALSE(DeviceIoControl(card0, kOther, nullptr, 0, out, 6, &n, nullptr));
  // The NT status set in the script reaches the caller as its Win32 equivalent.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  std::vector<recdrv::Recorded> sent = rec.Requests(Kind::Control);
  // Four requests from the loop, one echoed, one clipped and one failed make seven, so failed
  // requests are recorded too. Index 4 below is the echoed one.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].card, 1);
  EXPECT_EQ(sent[4].input, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(sent[4].output_length, 6u);
  // Card 0 was opened first, so its create record is the first one, and its later requests carry
  // the same file value.
  EXPECT_EQ(sent[4].file, rec.Requests(Kind::Create)[0].file);
  CloseHandle(card0);
  CloseHandle(card1);
  EXPECT_EQ(rec.Requests(Kind::Close).size(), 2u);
}

TEST_F(RecordingDriverTest, ReadsAndWritesCarryTheirOffsetAndBytes) {
  recdrv::Recorder& rec = bench_.recorder();
  HANDLE file = Open(0, true);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Answer data;
  data.output = {1, 2, 3, 4};
  data.information = 4;
  rec.Once(Match::Read(), data);
  uint8_t buffer[100] = {};
  OVERLAPPED ov{};
  // The two halves join into one 64-bit offset: 0x0FFF shifted up 32 bits plus 0x10 gives the
  // 0x0FFF00000010 expected below.
  ov.Offset = 0x10;
  ov.OffsetHigh = 0x0FFF;
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  // Success on an overlapped handle means the request completed within the call, so the count is
  // valid at once and the same OVERLAPPED can be used again for the write.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &n, &ov));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(buffer[3], 4);
  std::vector<uint8_t> frame(200, 0xAB);
  ASSERT_TRUE(WriteFile(file, frame.data(), 200, &n, &ov));
  EXPECT_EQ(n, 200u);
  std::vector<recdrv::Recorded> reads = rec.Requests(Kind::Read), writes = rec.Requests(Kind::Write);
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(reads[0].offset, 0x0FFF00000010ull);
  EXPECT_EQ(reads[0].length, 100u);
  EXPECT_EQ(writes[0].input, std::vector<uint8_t>(64, 0xAB)) << "the first bytes written are kept";
  CloseHandle(ov.hEvent);
  CloseHandle(file);
}

// A held request completes when the test releases it, or is cancelled by
// CancelIo or by closing its handle.
TEST_F(RecordingDriverTest, HeldRequestsCompleteLaterOrAreCancelled) {
  recdrv::Recorder& rec = bench_.recorder();
  // A standing rule, so the request of each of the three passes is held.
  rec.Always(Match::Control(kCode), Answer::Held());
  enum End { Released, CancelIoCalled, HandleClosed };
  for (End end : {Released, CancelIoCalled, HandleClosed}) {
    SCOPED_TRACE(end);
    HANDLE file = Open(0, true);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint32_t out = 0;
    // The request keeps using `out` and `ov` while pending, so both must stay alive until the
    // event is signalled.
    EXPECT_FALSE(DeviceIoControl(file, kCode, nullptr, 0, &out, 4, nullptr, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(rec.HeldCount(), 1u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_TIMEOUT));
    if (end == Released) {
      EXPECT_TRUE(rec.Release(0, Answer::With(uint32_t(42))));
    } else if (end == CancelIoCalled) {
      // CancelIo reaches only requests issued by the calling thread, which is this one.
      EXPECT_TRUE(CancelIo(file));
    } else {
      CloseHandle(file);
    }
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), DWORD(WAIT_OBJECT_0));
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(file, &ov, &n, FALSE);
    EXPECT_EQ(ok != FALSE, end == Released);
    // A cancelled request leaves the output at its initial zero.
    EXPECT_EQ(out, end == Released ? 42u : 0u);
    EXPECT_EQ(rec.HeldCount(), 0u);
    EXPECT_FALSE(rec.Release(0, Answer{}));
    EXPECT_EQ(rec.CancelledCount(), end == Released ? 0u : 1u);
    if (end != HandleClosed) CloseHandle(file);
    CloseHandle(ov.hEvent);
    // The second and third passes each expect exactly one cancelled request, so the count must not
    // carry over from the pass before.
    rec.ClearRequests();
  }
}

}  // namespace
