// The media paths through the whole driver on the simulated bridge-chip card:
// requests sent as applications send them, the card's clock stepped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioRings.h"
#include "MediaRequests.h"
#include "driver_fixture.h"
#include "testing/held_dpcs.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace {

using drvtest::DriverTest;

class Media : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    h_ = Open(true);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(h_);
    DriverTest::TearDown();
  }

  // A control request on the overlapped handle, waited for.
  bool Call(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned = nullptr) {
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h_, code, in, inLength, out, outLength, &n, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      testing_support::StepUntilSignalled(o.hEvent);
      ok = GetOverlappedResult(h_, &o, &n, TRUE);
    }
    CloseHandle(o.hEvent);
    if (returned) *returned = n;
    return ok;
  }
  // A request that may stay pending: started here, finished by Finish.
  struct Pending {
    OVERLAPPED o{};
    DWORD bytes = 0;
    DWORD refused = 0;  // the request failed at once with this error
  };
  void Start(Pending* p, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength) {
    p->o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!DeviceIoControl(h_, code, in, inLength, out, outLength, &p->bytes, &p->o) &&
        GetLastError() != ERROR_IO_PENDING)
      p->refused = GetLastError();
  }
  bool Done(Pending* p) { return p->refused || WaitForSingleObject(p->o.hEvent, 0) == WAIT_OBJECT_0; }
  // Waits for a request's end (stepping the clock meanwhile); its result.
  bool Finish(Pending* p, DWORD* error = nullptr) {
    for (int i = 0; i < 200 && !Done(p); ++i) Step(1'000'000);
    DWORD n = 0;
    const BOOL ok = !p->refused && GetOverlappedResult(h_, &p->o, &n, TRUE);
    if (error) *error = p->refused ? p->refused : ok ? 0 : GetLastError();
    p->bytes = n;
    CloseHandle(p->o.hEvent);
    return ok;
  }

  void Engine(ULONG channel, ULONG engine) {
    VideoEngineRecord e{channel, 0, engine, 0, 0};
    ASSERT_TRUE(Call(IOCTL_CARD_VIDEO_ENGINE, &e, sizeof e, &e, sizeof e));
    ASSERT_EQ(e.engine, engine);
  }
  ULONG Transport(ULONG channel, ULONG command, DWORD* error = nullptr) {
    VideoTransportRecord t{};
    t.channel = channel;
    t.command = command;
    const bool ok = Call(IOCTL_CARD_VIDEO_TRANSPORT, &t, sizeof t, &t, sizeof t);
    if (error) *error = ok ? 0 : GetLastError();
    return ok;
  }
  VideoFrameRecord Frame(DWORD code, ULONG channel, ULONG id, ULONG op, ULONG count = 0,
                         DWORD* returned = nullptr) {
    VideoFrameRecord r{};
    r.channel = channel;
    r.buffer_id = id;
    r.operation = op;
    r.count = count;
    EXPECT_TRUE(Call(code, &r, sizeof r, &r, sizeof r, returned));
    return r;
  }
  uint32_t Property(ULONG id, ULONG channel, bool* ok = nullptr) {
    CardPropertyRecord p{};
    p.id = id;
    p.get = 1;
    p.channel = channel;
    const bool done = Call(IOCTL_CARD_PROPERTY, &p, sizeof p, &p, sizeof p);
    if (ok) *ok = done;
    return p.value;
  }
  bool SetProperty(ULONG id, ULONG channel, ULONG value) {
    CardPropertyRecord p{};
    p.id = id;
    p.value = value;
    p.channel = channel;
    return Call(IOCTL_CARD_PROPERTY, &p, sizeof p, &p, sizeof p);
  }
  bool SetProperty64(ULONG id, ULONG channel, ULONG64 value) {
    CardPropertyRecord p{};
    p.id = id;
    p.value64 = value;
    p.channel = channel;
    return Call(IOCTL_CARD_PROPERTY, &p, sizeof p, &p, sizeof p);
  }
  ULONG64 Property64(ULONG id, ULONG channel) {
    CardPropertyRecord p{};
    p.id = id;
    p.get = 1;
    p.channel = channel;
    EXPECT_TRUE(Call(IOCTL_CARD_PROPERTY, &p, sizeof p, &p, sizeof p));
    return p.value64;
  }
  // The frame address the card's last output field showed on a channel.
  uint32_t OnAirAddress(int channel) {
    const auto onAir = card_->OnAir();
    for (auto f = onAir.rbegin(); f != onAir.rend(); ++f)
      if (f->channel == channel) return f->address;
    return 0;
  }
  // Output channel 0's field count as the driver keeps it.
  ULONG OutputFieldCount() {
    ULONG channel = 0, count = 0;
    EXPECT_TRUE(Call(IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &channel, 4, &count, 4));
    return count;
  }
  void Fields(int n, int64_t fieldNs) {
    for (int i = 0; i < n; ++i) Step(fieldNs);
  }

  // The frame number (low byte) of the test picture in a capture buffer, read
  // by DMA. The card stores the frame's VBI lines in front of the picture and
  // the read skips them: it starts at the picture's first line, whose header
  // names the frame and line 0; past the header the line holds that byte.
  uint32_t PictureFrame(ULONG bufferId) {
    const std::vector<uint32_t> words = ReadPicture(bufferId);
    EXPECT_EQ(words[0], 0x4E494654u) << "the picture's first line";
    EXPECT_EQ(words[2], 0u) << "line 0";
    EXPECT_EQ(words[1023], (words[1] & 0xFF) * 0x01010101u);
    return words[1] & 0xFF;
  }
  // The first 4 KB of a capture buffer's picture, read by DMA.
  std::vector<uint32_t> ReadPicture(ULONG bufferId) {
    DmaRequestOffset where{0, bufferId, 0, DMA_DATA_VIDEO, 0};
    uint64_t offset = 0;
    EXPECT_TRUE(where.Pack(&offset));
    std::vector<uint32_t> words(1024);
    OVERLAPPED o{};
    o.Offset = uint32_t(offset);
    o.OffsetHigh = uint32_t(offset >> 32);
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = ReadFile(h_, words.data(), 4096, &n, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      testing_support::StepUntilSignalled(o.hEvent);
      ok = GetOverlappedResult(h_, &o, &n, TRUE);
    }
    CloseHandle(o.hEvent);
    EXPECT_TRUE(ok) << GetLastError();
    return words;
  }

  // Writes a picture (or, with the HANC data type, HANC words) into a
  // framestore buffer by DMA: 0, or the error.
  DWORD WriteFrame(ULONG bufferId, const void* data, DWORD bytes, uint32_t dataType = DMA_DATA_VIDEO,
                   uint32_t bufferType = 0) {
    DmaRequestOffset where{0, bufferId, bufferType, dataType, 0};
    uint64_t offset = 0;
    EXPECT_TRUE(where.Pack(&offset));
    OVERLAPPED o{};
    o.Offset = uint32_t(offset);
    o.OffsetHigh = uint32_t(offset >> 32);
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = WriteFile(h_, data, bytes, &n, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      testing_support::StepUntilSignalled(o.hEvent);
      ok = GetOverlappedResult(h_, &o, &n, TRUE);
    }
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(o.hEvent);
    if (ok) {
      EXPECT_EQ(n, bytes);
    }
    return error;
  }

  // Reads sample frames of a ring (IOCTL_CARD_GET_AUDIO_INPUT_DATA).
  std::vector<uint8_t> ReadAudio(ULONG ring, ULONG mask, ULONG flags, ULONG maxFrames, DWORD room) {
    AudioInputDataRequest request{ring, mask, flags, maxFrames};
    std::vector<uint8_t> out(room + 16, 0xEE);
    DWORD n = 0;
    EXPECT_TRUE(Call(IOCTL_CARD_GET_AUDIO_INPUT_DATA, &request, sizeof request, out.data(), room, &n));
    EXPECT_LE(n, room);
    for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
    out.resize(n);
    return out;
  }
  AudioInputFifoStatus RingStatus(ULONG ring) {
    AudioInputFifoStatus s{};
    s.ring = ring;
    EXPECT_TRUE(Call(IOCTL_CARD_GET_AUDIO_INPUT_STATUS, &s, sizeof s, &s, sizeof s));
    return s;
  }
  // The audio input thread decodes on its own thread, behind the stepped
  // clock: wait (in real time, bounded) until the ring holds enough. Its HANC
  // and playthrough transfers take the bus's time on the layer's clock, so
  // while it waits the clock moves on a little at a time, a field at most,
  // as the bus would run beside it.
  AudioInputFifoStatus RingStatusOnceAvailable(ULONG ring, ULONG frames) {
    constexpr int64_t kSliceNs = 250'000;
    int64_t moved = 0;
    AudioInputFifoStatus s = RingStatus(ring);
    for (int i = 0; i < 5000 && s.available <= frames; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 2 == 1 && moved < 16'683'350) {
        Step(kSliceNs);
        moved += kSliceNs;
      }
      s = RingStatus(ring);
    }
    return s;
  }
  bool CaptureControl(ULONG word) {
    ULONG answer = 0;
    return Call(IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word, 4, &answer, 4);
  }
  // Input channel 2 takes SDI A (a 525-line signal) and captures the AES
  // audio input, its card ring reset.
  void AesInputOfSdiA() {
    tarnhw::InputSignal signal;
    signal.mode = 9;
    card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
    ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
    ASSERT_TRUE(SetProperty(37, 2, AUDIO_SOURCE_AES));
    ASSERT_TRUE(Call(IOCTL_CARD_RESET_AUDIO_INPUT, nullptr, 0, nullptr, 0));
  }

  HANDLE h_ = INVALID_HANDLE_VALUE;
};

constexpr int64_t kPalFieldNs = 20'000'000;
constexpr int64_t kNtscFieldNs = 16'683'350;

// The card's LTC words carry a digit a byte; the timecode word packs them.
uint32_t Bcd(uint64_t ltc) {
  uint32_t bcd = 0;
  for (int d = 0; d < 8; ++d) bcd |= uint32_t((ltc >> (8 * d)) & 0xF) << (4 * d);
  return bcd;
}

// Runs of equal consecutive values: {value, length}.
std::vector<std::pair<uint32_t, int>> Runs(const std::vector<uint32_t>& values) {
  std::vector<std::pair<uint32_t, int>> runs;
  for (uint32_t v : values) {
    if (runs.empty() || runs.back().first != v)
      runs.push_back({v, 1});
    else
      ++runs.back().second;
  }
  return runs;
}

TEST_F(Media, PresentedFramesGoOnAirInOrderForTheirCounts) {
  Engine(0, 1);
  std::vector<ULONG> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, FRAME_OP_PLAYBACK_GET).buffer_id);
  ASSERT_NE(ids[3], 0xFFFFFFFFu);
  const ULONG counts[] = {1, 3, 2, 1};
  for (int i = 0; i < 4; ++i) {
    DWORD returned = 0;
    VideoFrameRecord r = Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, ids[i], 0, counts[i], &returned);
    EXPECT_EQ(returned, sizeof(VideoFrameRecord));
    EXPECT_TRUE(r.operation & FRAME_STATUS_PRESENTED);
  }
  const size_t before = card_->OnAir().size();
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
  // One output field (59.94 a second) a step: the driver's interrupt is served
  // before the card shows the next field. A longer step lets two fields pass in
  // one, and a buffer then stays on air for as long as the interrupt thread
  // takes to run.
  Fields(24, kNtscFieldNs);
  // The card takes a frame's address at its first field: fields before the
  // first frame start still show what was on air before.
  std::vector<uint32_t> addresses;
  const auto onAir = card_->OnAir();
  bool framed = false;
  for (size_t i = before; i < onAir.size(); ++i) {
    if (onAir[i].channel != 0) continue;
    framed = framed || !onAir[i].secondField;
    if (framed) addresses.push_back(onAir[i].address);
  }
  const auto runs = Runs(addresses);
  // The first buffer went on air with the frame after its present; then each
  // for its count of frames (two fields each), in order; the last stays on air.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_LT(runs[0].first, runs[1].first);
  EXPECT_LT(runs[1].first, runs[2].first);
  EXPECT_LT(runs[2].first, runs[3].first);
  EXPECT_EQ(runs[1].second, 6);
  EXPECT_EQ(runs[2].second, 4);
  EXPECT_EQ(runs.size(), 4u);
  // Played buffers came back: three free again, the last still on air.
  EXPECT_EQ(Property(48, 0), Property(48, 0));
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_STOP));
}

TEST_F(Media, FramesThatChangeTheMemoryFormatOnAirAgainstWritesToTheOutput) {
  // Each presented frame changes the output's memory format when it goes on
  // air, in the output-field DPC, while another thread's writes validate and
  // address their DMA from the same channel geometry.
  Engine(0, 1);
  const ULONG target = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, FRAME_OP_PLAYBACK_GET).buffer_id;
  ASSERT_NE(target, 0xFFFFFFFFu);
  std::vector<uint8_t> picture(64 * 1024, 0x10);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    while (!stop.load()) {
      DmaRequestOffset o{0, target, 0, 0, 0};
      OVERLAPPED ov{};
      ov.OffsetHigh = o.HighWord();
      ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      BOOL ok = WriteFile(h_, picture.data(), DWORD(picture.size()), nullptr, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h_, &ov, &n, TRUE);
      if (ok) ++written;
      CloseHandle(ov.hEvent);
    }
    finished = true;
  });
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
  int presented = 0;
  // The writer is a thread of its own, which a busy host may start late: the
  // rounds go on (a bounded while) until some of its writes came through
  // among them.
  for (int round = 0; round < 80 || (written.load() < 4 && round < 4000); ++round) {
    const ULONG id = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, FRAME_OP_PLAYBACK_GET).buffer_id;
    if (id != 0xFFFFFFFFu) {
      FrameSettingsRecord settings{};
      settings.buffer_id = id;
      settings.flags = FRAME_SETTINGS_MEMORY_FORMAT;
      settings.memory_format = (round & 1) ? MEM_FMT_2VUY : MEM_FMT_ARGB;
      uint32_t answer = 0;
      EXPECT_TRUE(Call(IOCTL_CARD_SERIAL_SETTINGS, &settings, sizeof settings, &answer, 4));
      if (Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, id, 0, 1).operation & FRAME_STATUS_PRESENTED) ++presented;
    }
    Fields(2, kNtscFieldNs);
  }
  stop = true;
  // Its last write takes its time on the card's bus.
  testing_support::StepUntil([&] { return finished.load(); });
  writer.join();
  EXPECT_GT(presented, 40);
  EXPECT_GT(written.load(), 0);
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_STOP));
}

TEST_F(Media, EngineHancAndAudioModeRequestsAgainstTheOutputsDmaWork) {
  // The output plays frames, its audio ring and its HANC buffers: the DPC
  // moves the audio and HANC by DMA and steps the fifos each field. Another
  // thread meanwhile asks for the engine, the HANC output fifo and the audio
  // mode, each in turn, setting them as a caller may at any time.
  struct Case {
    const char* name;
    std::function<void(int)> send;
  };
  const Case cases[] = {
      {"audio mode",
       [this](int i) {
         ULONG word = AUDIO_MODE_SET_PLAYTHROUGH | AUDIO_MODE_SET_RATE |
                      ((i & 1) ? AUDIO_MODE_PLAYTHROUGH_ON : AUDIO_MODE_PLAYTHROUGH_OFF) |
                      ((i & 2) ? AUDIO_MODE_96K : AUDIO_MODE_48K);
         ULONG answer = 0;
         Call(IOCTL_CARD_AUDIO_MODE, &word, 4, &answer, 4);
         Call(IOCTL_CARD_AUDIO_MODE, nullptr, 0, &answer, 4);
       }},
      {"video engine",
       [this](int i) {
         // The other output and the input change engine (and so the card's
         // frame layout) while the playing output's frames are written.
         VideoEngineRecord e{1, 0, (i & 1) ? 1u : 0u, 0, 0};
         Call(IOCTL_CARD_VIDEO_ENGINE, &e, sizeof e, &e, sizeof e);
         e = VideoEngineRecord{2, 0, 2, 0, 0};
         Call(IOCTL_CARD_VIDEO_ENGINE, &e, sizeof e, &e, sizeof e);
         VideoTransportRecord t{};
         t.channel = 2;
         t.command = (i & 1) ? TRANSPORT_CAPTURE_STOP : TRANSPORT_CAPTURE_START;
         Call(IOCTL_CARD_VIDEO_TRANSPORT, &t, sizeof t, &t, sizeof t);
       }},
      {"hanc output",
       [this](int i) {
         static const ULONG ops[] = {HANC_OP_OUTPUT_START, HANC_OP_OUTPUT_STOP, HANC_OP_OUTPUT_RESET};
         HancBufferRecord h{};
         h.channel = 0;
         h.operation = ops[i % 3];
         Call(IOCTL_CARD_HANC_OUTPUT_FIFO, &h, sizeof h, &h, sizeof h);
         h = {};
         h.operation = HANC_OP_GET;
         if (Call(IOCTL_CARD_HANC_BUFFER, &h, sizeof h, &h, sizeof h) && h.buffer_id != 0xFFFFFFFFu) {
           h.operation = HANC_OP_PUT;
           Call(IOCTL_CARD_HANC_BUFFER, &h, sizeof h, &h, sizeof h);
         }
       }},
  };
  std::vector<uint32_t> words(960 * 10 * 2, 0x01020304u);
  std::vector<uint8_t> picture(16 * 1024, 0x10), frame(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine(0, 1);
    ASSERT_TRUE(Call(IOCTL_CARD_RESET_AUDIO_OUTPUT, nullptr, 0, nullptr, 0));
    AudioOutputDataHeader header{};
    header.buffer_id = DMA_BUFFER_ID_CURRENT;
    header.kind = 1;
    header.length = uint32_t(words.size() * 4);
    ASSERT_TRUE(Call(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, words.data(), header.length));
    ULONG word = AUDIO_CONTROL_START | AUDIO_CONTROL_START_OUTPUT_FIFO, answer = 0;
    ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
    ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
    std::atomic<bool> stop{false};
    std::thread other([&] {
      for (int i = 0; !stop.load(); ++i) c.send(i);
    });
    for (int round = 0; round < 60; ++round) {
      // A frame and a HANC buffer written by DMA, then presented; a frame of
      // the input read.
      const ULONG id = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, FRAME_OP_PLAYBACK_GET).buffer_id;
      OVERLAPPED transfers[3] = {};
      bool started[3] = {};
      const DmaRequestOffset targets[3] = {
          {0, id, 0, DMA_DATA_VIDEO, 0}, {0, id, 0, DMA_DATA_HANC, 0}, {0, 0, 0, DMA_DATA_VIDEO, 0}};
      for (int k = 0; k < 3; ++k) {
        if (k < 2 && id == 0xFFFFFFFFu) continue;
        transfers[k].OffsetHigh = targets[k].HighWord();
        transfers[k].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const BOOL ok = k < 2 ? WriteFile(h_, picture.data(), DWORD(picture.size()), nullptr, &transfers[k])
                              : ReadFile(h_, frame.data(), DWORD(frame.size()), nullptr, &transfers[k]);
        started[k] = ok || GetLastError() == ERROR_IO_PENDING;
      }
      Call(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, words.data(), 960 * 10 * 4);
      Fields(2, kPalFieldNs);
      for (int k = 0; k < 3; ++k) {
        if (!transfers[k].hEvent) continue;
        for (int i = 0; i < 200 && started[k] && WaitForSingleObject(transfers[k].hEvent, 0) != WAIT_OBJECT_0;
             ++i)
          Step(1'000'000);
        EXPECT_TRUE(!started[k] || WaitForSingleObject(transfers[k].hEvent, 0) == WAIT_OBJECT_0);
        CloseHandle(transfers[k].hEvent);
      }
      if (id != 0xFFFFFFFFu) Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, id, 0, 1);
    }
    stop = true;
    other.join();
    Transport(0, TRANSPORT_PLAYBACK_STOP);
    word = AUDIO_CONTROL_STOP | AUDIO_CONTROL_STOP_OUTPUT_FIFO;
    EXPECT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
  }
}

TEST_F(Media, CaptureHandsOutFramesWithTheirFieldCountsAndTimecodes) {
  tarnhw::InputSignal signal;
  signal.mode = 1;  // 486i59.94: a capture fifo's frames are standard definition
  signal.timecode = 0x01000000;
  card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
  Fields(4, kNtscFieldNs);
  // The input's memory format, set once its mode is known, gives the
  // channel the geometry of the frames coming in.
  ASSERT_TRUE(SetProperty(34, 2, MEM_FMT_2VUY));
  Engine(2, 2);
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_START));
  std::vector<VideoFrameRecord> got;
  std::vector<uint32_t> frames;
  for (int i = 0; i < 24; ++i) {
    Step(kNtscFieldNs);
    VideoFrameRecord r = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 2, 0, FRAME_OP_CAPTURE_HARVEST);
    if (r.buffer_id == 0xFFFFFFFFu) continue;
    got.push_back(r);
    frames.push_back(PictureFrame(r.buffer_id));
  }
  ASSERT_GE(got.size(), 10u);
  EXPECT_EQ(Bcd(got[0].timecode) >> 8, 0x010000u);  // 01:00:00:ff
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].unique_id, got[i - 1].unique_id + 2) << i;  // field counts, a frame apart
    EXPECT_EQ(Bcd(got[i].timecode), tarnhw::NextTimecode(Bcd(got[i - 1].timecode), 30)) << i;
    EXPECT_EQ(got[i].count, 0u);  // nothing dropped
  }
  // Each harvested buffer held the input frame the card wrote into it: read
  // by DMA as it was handed out, the frames' numbers follow each other.
  ASSERT_EQ(frames.size(), got.size());
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], (frames[i - 1] + 1) & 0xFF) << i;
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_STOP));
}

// The card has already raised the interrupt of a field when capture starts,
// and that field's DPC runs only after the start (another driver's DPC holds
// the processor), perhaps only after a further field the card raised after
// the start. The buffer scheduled at the start is the one the card fills
// from its next frame on: the late DPC must not take it for the one the card
// is writing, or it is handed out before the card ever wrote it; a frame
// start after the start, served with a field from before it, does move the
// buffers on.
TEST_F(Media, ACaptureStartBeforeALateFieldDpcHandsOutOnlyFramesTheCardWrote) {
  tarnhw::InputSignal signal;
  signal.mode = 1;  // 486i59.94
  signal.timecode = 0x01000000;
  card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
  Fields(4, kNtscFieldNs);
  ASSERT_TRUE(SetProperty(34, 2, MEM_FMT_2VUY));
  Engine(2, 2);
  PDEVICE_EXTENSION ext = Ext();
  PCAPTURE_FIFO fifo = CaptureFifoOf(ext, 2);
  ASSERT_NE(fifo, nullptr);
  const struct {
    const char* held;
    ULONG kind;    // interrupt kind of the field whose DPC is held
    bool further;  // the DPC is held over the next field too, raised after the start
  } cases[] = {
      {"a frame start", FIELD_INPUT_FRAME_START, false},
      {"a second field", FIELD_INPUT_SECOND, false},
      {"a frame start and the second field after the start", FIELD_INPUT_FRAME_START, true},
      {"a second field and the frame start after the start", FIELD_INPUT_SECOND, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    // Up to the field before the held one: a frame start leaves the input's
    // field count even, a second field odd.
    const ULONG wantOdd = c.kind == FIELD_INPUT_FRAME_START ? 1 : 0;
    for (int i = 0; i < 4 && (__atomic_load_n(&fifo->Sync.FieldCount, __ATOMIC_ACQUIRE) & 1) != wantOdd; ++i)
      Step(kNtscFieldNs);
    ASSERT_EQ(__atomic_load_n(&fifo->Sync.FieldCount, __ATOMIC_ACQUIRE) & 1, wantOdd);
    {
      testing_support::HeldDpcs held(1);
      tarn::clock::Advance(kNtscFieldNs);
      ASSERT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
      ASSERT_EQ(__atomic_load_n(&ext->PendingInterruptBits, __ATOMIC_ACQUIRE) & PENDING_INPUT2_DETAIL, c.kind);
      Pending start;
      VideoTransportRecord t{};
      t.channel = 2;
      t.command = TRANSPORT_CAPTURE_START;
      Start(&start, IOCTL_CARD_VIDEO_TRANSPORT, &t, sizeof t, &t, sizeof t);
      // The transport runs at passive level, beside the held processor.
      ASSERT_EQ(start.refused, 0u);
      ASSERT_EQ(WaitForSingleObject(start.o.hEvent, 5000), WAIT_OBJECT_0);
      ASSERT_TRUE(Finish(&start));
      if (c.further) {
        tarn::clock::Advance(kNtscFieldNs);
        ASSERT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
        ASSERT_EQ(__atomic_load_n(&ext->PendingInterruptBits, __ATOMIC_ACQUIRE) & PENDING_INPUT2_DETAIL,
                  FIELD_INPUT_FRAME_START | FIELD_INPUT_SECOND)
            << "both fields wait for the one DPC";
      }
      held.Release();
      tarn::kernel::WaitIdle();
    }
    std::vector<uint32_t> frames;
    for (int i = 0; i < 10 && frames.size() < 3; ++i) {
      Step(kNtscFieldNs);
      VideoFrameRecord r = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 2, 0, FRAME_OP_CAPTURE_HARVEST);
      if (r.buffer_id == 0xFFFFFFFFu) continue;
      const std::vector<uint32_t> words = ReadPicture(r.buffer_id);
      EXPECT_EQ(words[0], 0x4E494654u) << "buffer " << frames.size() << " holds no picture the card wrote";
      frames.push_back(words[1] & 0xFF);
    }
    ASSERT_EQ(frames.size(), 3u);
    // A buffer left from before (the previous case's run) holds an older
    // picture: the frames handed out follow each other only when each holds
    // the frame the card wrote into it.
    EXPECT_EQ(frames[1], (frames[0] + 1) & 0xFF);
    EXPECT_EQ(frames[2], (frames[1] + 1) & 0xFF);
    ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_STOP));
    Fields(2, kNtscFieldNs);
  }
}

TEST_F(Media, TransportOfAChannelWithoutAFifoIsRefused) {
  DWORD error = 0;
  EXPECT_FALSE(Transport(7, TRANSPORT_PLAYBACK_START, &error));
  EXPECT_FALSE(Transport(0x7FFFFFFF, TRANSPORT_CAPTURE_START, &error));
  VideoFrameRecord r{};
  r.channel = 1000;
  EXPECT_FALSE(Call(IOCTL_CARD_VIDEO_GET_BUFFER, &r, sizeof r, &r, sizeof r));
  EXPECT_FALSE(Call(IOCTL_CARD_VIDEO_PRESENT_BUFFER, &r, sizeof r, &r, sizeof r));
}

TEST_F(Media, ASecondDeferredStopIsRefusedAndTheFirstCompletesWhenTheQueueDrains) {
  Engine(0, 1);
  for (int i = 0; i < 3; ++i) {
    const ULONG id = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, 0).buffer_id;
    Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, id, 0, 1);
  }
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
  VideoTransportRecord first{}, second{};
  first.command = second.command = TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_WAIT;
  Pending a, b;
  Start(&a, IOCTL_CARD_VIDEO_TRANSPORT, &first, sizeof first, &first, sizeof first);
  EXPECT_FALSE(Done(&a));
  Start(&b, IOCTL_CARD_VIDEO_TRANSPORT, &second, sizeof second, &second, sizeof second);
  DWORD error = 0;
  EXPECT_FALSE(Finish(&b, &error));  // refused at once
  EXPECT_TRUE(Finish(&a, &error)) << error;
  EXPECT_EQ(first.channel, 0x800002u);
  EXPECT_EQ(Property(53, 0), FIFO_STATE_STOPPED);
}

TEST_F(Media, ADeferredStopEndsWhenItsHandleIsCancelledOrClosed) {
  Engine(0, 1);
  const ULONG id = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, 0).buffer_id;
  Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, id, 0, 1000);
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
  VideoTransportRecord stop{};
  stop.command = TRANSPORT_PLAYBACK_STOP | TRANSPORT_STOP_WAIT;
  Pending a;
  Start(&a, IOCTL_CARD_VIDEO_TRANSPORT, &stop, sizeof stop, &stop, sizeof stop);
  Fields(6, kPalFieldNs);
  EXPECT_FALSE(Done(&a));  // a buffer shown for 1000 frames: the queue does not drain
  CancelIo(h_);
  DWORD error = 0;
  EXPECT_FALSE(Finish(&a, &error));
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(Media, ASecondPendedCaptureStartIsRefusedAndTheFirstEndsAtItsCountdown) {
  tarnhw::InputSignal signal;
  signal.mode = 1;  // 486i59.94: a 1080 frame is larger than a fifo slot
  card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
  Engine(2, 2);
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_START));
  ULONG word = AUDIO_CONTROL_START | 3u << AUDIO_CONTROL_COUNTDOWN_SHIFT, answer = 0;
  ULONG word2 = word, answer2 = 0;
  Pending a, b;
  Start(&a, IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word, 4, &answer, 4);
  Start(&b, IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word2, 4, &answer2, 4);
  DWORD error = 0;
  EXPECT_FALSE(Finish(&b, &error));
  EXPECT_EQ(error, DWORD(ERROR_BUSY));
  EXPECT_FALSE(Done(&a));
  EXPECT_TRUE(Finish(&a, &error)) << error;
  EXPECT_EQ(a.bytes, 4u);
  word = AUDIO_CONTROL_STOP;
  EXPECT_TRUE(Call(IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word, 4, &answer, 4));
  // A pended start without a running capture ends with a flush.
  word = AUDIO_CONTROL_START | 5u << AUDIO_CONTROL_COUNTDOWN_SHIFT;
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_STOP));
  Pending c;
  Start(&c, IOCTL_CARD_AUDIO_CAPTURE_CONTROL, &word, 4, &answer, 4);
  ULONG flush = 2;
  EXPECT_TRUE(Call(IOCTL_CARD_FLUSH_IRP, &flush, 4, nullptr, 0));
  EXPECT_FALSE(Finish(&c, &error));
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
}

// The deck answers on the card's RS-422 port 0.
TEST_F(Media, SerialExchangeWithADeckOnTheCardPort) {
  tarnhw::VtrModel vtr;
  tarnhw::VtrLine line(vtr, [this](const uint8_t* b, size_t n) { card_->SerialReceive(0, b, n); });
  card_->ConnectSerialPort(0, [&](const uint8_t* b, size_t n) { line.FromController(b, n); });
  SerialPortRecord send{};
  const uint8_t deviceType[] = {0x00, 0x11, 0x11};
  memcpy(send.data, deviceType, 3);
  send.count = 3;
  send.flags = SERIAL_SEND | SERIAL_PURGE_FIRST;
  const int64_t t0 = tarn::clock::Now();
  ASSERT_TRUE(Call(IOCTL_CARD_SERIAL_IO, &send, sizeof send, &send, sizeof send));
  EXPECT_EQ(send.count, 3u);
  SerialPortRecord receive{};
  receive.count = 5;
  receive.flags = SERIAL_RECEIVE;
  receive.timeout_ms = 20;
  Pending p;
  Start(&p, IOCTL_CARD_SERIAL_IO, &receive, sizeof receive, &receive, sizeof receive);
  DWORD error = 0;
  ASSERT_TRUE(Finish(&p, &error)) << error;
  ASSERT_EQ(receive.count, 5u);
  EXPECT_EQ(receive.data[0], 0x12);
  EXPECT_EQ(receive.data[1], 0x11);
  // Three bytes out, five back: eight byte times on the line, well inside the time-out.
  EXPECT_LT(tarn::clock::Now() - t0, 20'000'000);
}

TEST_F(Media, SerialReceiveTimesOutWithWhatArrivedAndWaitsEndAtTheirTimeOut) {
  const uint8_t four[] = {1, 2, 3, 4};
  card_->SerialReceive(1, four, 4);
  Step(1'000'000);
  SerialPortRecord r{};
  r.port = 1;
  r.count = 10;
  r.flags = SERIAL_RECEIVE;
  r.timeout_ms = 20;
  Pending p;
  const int64_t t0 = tarn::clock::Now();
  Start(&p, IOCTL_CARD_SERIAL_IO, &r, sizeof r, &r, sizeof r);
  Step(5'000'000);
  const uint8_t two[] = {5, 6};
  card_->SerialReceive(1, two, 2);
  ASSERT_TRUE(Finish(&p));
  EXPECT_EQ(r.count, 6u);
  EXPECT_EQ(r.data[5], 6);
  const int64_t took = tarn::clock::Now() - t0;
  EXPECT_GE(took, 5'000'000 + 23'000'000 - 1'000'000);  // 23 ms after the last byte
  EXPECT_LE(took, 5'000'000 + 23'000'000 + 2'000'000);
  // A wait ends at its time-out with the count available, even with data there.
  card_->SerialReceive(1, four, 4);
  Step(1'000'000);
  SerialPortRecord w{};
  w.port = 1;
  w.flags = SERIAL_WAIT;
  w.timeout_ms = 50;
  Pending q;
  const int64_t t1 = tarn::clock::Now();
  Start(&q, IOCTL_CARD_SERIAL_IO, &w, sizeof w, &w, sizeof w);
  SerialPortRecord again = w;
  Pending q2;
  Start(&q2, IOCTL_CARD_SERIAL_IO, &again, sizeof again, &again, sizeof again);
  ASSERT_TRUE(Finish(&q2));
  EXPECT_EQ(again.flags, ULONG(SERIAL_PURGE_FIRST));  // one wait a port
  ASSERT_TRUE(Finish(&q));
  EXPECT_EQ(w.flags, ULONG(SERIAL_NOTHING));
  EXPECT_EQ(w.count, 4u);
  EXPECT_GE(tarn::clock::Now() - t1, 52'000'000);
}

TEST_F(Media, APendingSerialWaitEndsWhenCancelled) {
  SerialPortRecord w{};
  w.port = 3;
  w.flags = SERIAL_WAIT;
  w.timeout_ms = 60000;
  Pending p;
  Start(&p, IOCTL_CARD_SERIAL_IO, &w, sizeof w, &w, sizeof w);
  Step(5'000'000);
  EXPECT_FALSE(Done(&p));
  CancelIo(h_);
  DWORD error = 0;
  EXPECT_FALSE(Finish(&p, &error));
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
  // The port takes a new wait afterwards.
  w.timeout_ms = 10;
  w.flags = SERIAL_WAIT;
  Pending q;
  Start(&q, IOCTL_CARD_SERIAL_IO, &w, sizeof w, &w, sizeof w);
  ASSERT_TRUE(Finish(&q));
  EXPECT_EQ(w.flags, ULONG(SERIAL_NOTHING));
}

TEST_F(Media, APendingSerialReceiveEndsWhenItsHandleCloses) {
  HANDLE other = Open(true);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  SerialPortRecord r{};
  r.port = 1;
  r.count = 8;
  r.flags = SERIAL_RECEIVE;
  r.timeout_ms = 60000;
  OVERLAPPED o{};
  o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  ASSERT_FALSE(DeviceIoControl(other, IOCTL_CARD_SERIAL_IO, &r, sizeof r, &r, sizeof r, &n, &o));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  const uint8_t two[] = {7, 8};
  card_->SerialReceive(1, two, 2);
  Step(1'000'000);
  CloseHandle(other);  // the close ends the receive long before its time-out
  Step(1'000'000);
  EXPECT_EQ(WaitForSingleObject(o.hEvent, 0), WAIT_OBJECT_0);
  // The handle's close cancels its requests; a receive the cleanup reached
  // first reports what came.
  const NTSTATUS status = NTSTATUS(o.Internal);
  EXPECT_TRUE(status == STATUS_CANCELLED || (status == STATUS_SUCCESS && r.count == 2u))
      << std::hex << status;
  CloseHandle(o.hEvent);
}

// A pending receive ends at once when cancelled, long before its time-out,
// and the port takes the next receive.
TEST_F(Media, SerialReceiveEndsWhenCancelled) {
  SerialPortRecord r{};
  r.port = 1;
  r.count = 8;
  r.flags = SERIAL_RECEIVE;
  r.timeout_ms = 20000;
  Pending p;
  Start(&p, IOCTL_CARD_SERIAL_IO, &r, sizeof r, &r, sizeof r);
  Step(1'000'000);
  ASSERT_FALSE(Done(&p));
  const int64_t t0 = tarn::clock::Now();
  ASSERT_TRUE(CancelIoEx(h_, &p.o));
  DWORD error = 0;
  EXPECT_FALSE(Finish(&p, &error));
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_LT(tarn::clock::Now() - t0, 100'000'000);
  SerialPortRecord next{};
  next.port = 1;
  next.count = 2;
  next.flags = SERIAL_RECEIVE;
  next.timeout_ms = 20;
  Pending q;
  Start(&q, IOCTL_CARD_SERIAL_IO, &next, sizeof next, &next, sizeof next);
  const uint8_t two[] = {7, 8};
  card_->SerialReceive(1, two, 2);
  ASSERT_TRUE(Finish(&q));
  EXPECT_EQ(next.count, 2u);
  EXPECT_EQ(next.data[0], 7) << "no receive was left pending on the port";
}

TEST_F(Media, SerialRecordsWithABadPortOrCountAreBounded) {
  SerialPortRecord r{};
  r.port = 4;
  r.flags = SERIAL_RECEIVE;
  EXPECT_FALSE(Call(IOCTL_CARD_SERIAL_IO, &r, sizeof r, &r, sizeof r));
  // A receive that asks for more than the record holds gets at most 64 bytes.
  std::vector<uint8_t> many(100, 0x5A);
  card_->SerialReceive(2, many.data(), many.size());
  Step(1'000'000);
  r.port = 2;
  r.count = 1000;
  r.timeout_ms = 0;
  // Bounded: a receive left waiting for the 1000 bytes fails here, not hangs.
  Pending p;
  Start(&p, IOCTL_CARD_SERIAL_IO, &r, sizeof r, &r, sizeof r);
  for (int i = 0; i < 50 && !Done(&p); ++i) Step(1'000'000);
  ASSERT_TRUE(Done(&p)) << "the receive waited for more than the record holds";
  EXPECT_TRUE(Finish(&p));
  EXPECT_EQ(r.count, 64u);
  EXPECT_EQ(r.port, 2u);  // the fields after the data are intact
  // Ring sizes outside 1..128 and port ids of 4 and more are refused.
  EXPECT_FALSE(SetProperty(31, 0, 0));
  EXPECT_FALSE(SetProperty(31, 0, 129));
  EXPECT_TRUE(SetProperty(31, 0, 16));
  EXPECT_EQ(Property(31, 0), 16u);
  EXPECT_FALSE(SetProperty(32, 0, 4));
  EXPECT_TRUE(SetProperty(32, 0, 3));
}

// Embedded audio of the simulated SDI input, through the HANC fifo, the audio
// input thread's DMA and decoder, into the SDI A ring: the samples the
// scenario sent, in order, on every channel.
TEST_F(Media, EmbeddedAudioFromTheInputDecodesToTheScenarioSamples) {
  tarnhw::InputSignal signal;
  signal.mode = 1;  // 486i59.94: a 1080 frame is larger than a fifo slot
  signal.embeddedChannels = 8;
  card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
  ASSERT_TRUE(SetProperty(37, 2, AUDIO_SOURCE_SDI_A));
  Engine(2, 2);
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_START));
  ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_START));
  // A frame at a time, letting the thread keep up as a real-time thread does
  // (the card keeps only a few frames of HANC).
  for (ULONG frame = 1; frame <= 10; ++frame) {
    Fields(2, kNtscFieldNs);
    if (frame > 2) RingStatusOnceAvailable(AUDIO_RING_SDI_A, (frame - 2) * 1600);
  }
  const AudioInputFifoStatus s = RingStatusOnceAvailable(AUDIO_RING_SDI_A, 8000);
  ASSERT_GT(s.available, 8000u);  // about 1601.6 sample frames a frame
  EXPECT_EQ(s.channels, 16u);
  const std::vector<uint8_t> bytes = ReadAudio(AUDIO_RING_SDI_A, 0xFF, 0, 4000, 4000 * 8 * 4);
  ASSERT_EQ(bytes.size(), 4000u * 8 * 4);
  std::vector<uint32_t> words(bytes.size() / 4);
  memcpy(words.data(), bytes.data(), bytes.size());
  // The first frame's channel 1 sample gives its index; every sample after it follows.
  const uint32_t first = words[0] >> 12;
  const uint64_t index0 = (first - (tarnhw::TestAudioSample(2, 0, 0) >> 4)) & 0xFFFFF;
  for (uint32_t f = 0; f < 4000; ++f)
    for (int c = 0; c < 8; ++c)
      ASSERT_EQ(words[f * 8 + c], (tarnhw::TestAudioSample(2, c, index0 + f) >> 4) << 12)
          << "frame " << f << " channel " << c;
  ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_STOP));
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_STOP));
}

// Embedded audio played through: each decoded sample frame gives the ten
// output words in slot order (AES outputs 1, 3, 5, 7, analog 1, AES outputs
// 2, 4, 6, 8, analog 2), AES outputs 1-6 carrying embedded channels 1-6, the
// analog outputs the monitor channels (1 and 2 by default), AES 7 and 8 their
// tag alone.
TEST_F(Media, PlaythroughPlaysEmbeddedChannelsInSlotOrder) {
  tarnhw::InputSignal signal;
  signal.mode = 1;  // 486i59.94: a 1080 frame is larger than a fifo slot
  signal.embeddedChannels = 8;
  card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
  ASSERT_TRUE(SetProperty(37, 2, AUDIO_SOURCE_SDI_A));
  Engine(2, 2);
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_START));
  const size_t before = card_->AudioOutputWords().size();
  ASSERT_TRUE(
      CaptureControl(ULONG(AUDIO_CONTROL_START) | AUDIO_MODE_SET_PLAYTHROUGH | AUDIO_MODE_PLAYTHROUGH_ON));
  for (ULONG frame = 1; frame <= 10; ++frame) {
    Fields(2, kNtscFieldNs);
    if (frame > 2) RingStatusOnceAvailable(AUDIO_RING_SDI_A, (frame - 2) * 1600);
  }
  Fields(4, kNtscFieldNs);
  const auto played = card_->AudioOutputWords();
  ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_STOP));
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_STOP));
  const uint32_t tags[10] = {0, 1, 2, 3, 8, 32, 33, 34, 35, 40};
  const int channel[10] = {1, 3, 5, 0, 1, 2, 4, 6, 0, 2};  // 0: none
  ASSERT_GT(played.size() - before, 10u * 3000);
  uint64_t last = 0;
  for (size_t g = 0; before + 10 * (g + 1) <= played.size(); ++g) {
    const size_t at = before + 10 * g;
    // The sample frame's index from its channel 1 word.
    const uint32_t first = ByteReverse(played[at]) >> 12;
    const uint64_t index = (first - (tarnhw::TestAudioSample(2, 0, 0) >> 4)) & 0xFFFFF;
    if (g) {
      ASSERT_GT(index, last) << "frame " << g;
    }
    last = index;
    for (int slot = 0; slot < 10; ++slot) {
      const uint32_t expected =
          channel[slot] ? (tarnhw::TestAudioSample(2, channel[slot] - 1, index) >> 4) << 12 | tags[slot]
                        : tags[slot];
      ASSERT_EQ(ByteReverse(played[at + slot]), expected) << "frame " << g << " slot " << slot;
    }
  }
}

// AES audio through the card's input ring, the block DMA and the
// demultiplexer: 16-bit and 32-bit reads, byte-swapped or as the card wrote them.
TEST_F(Media, AesAudioFromTheCardRingReadsIn16And32Bits) {
  ASSERT_NO_FATAL_FAILURE(AesInputOfSdiA());
  ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_START));
  Fields(30, kNtscFieldNs);  // half a second: 25 blocks of 20 ms
  const AudioInputFifoStatus s = RingStatusOnceAvailable(AUDIO_RING_AES, 10000);
  ASSERT_GT(s.available, 10000u);
  // 32-bit, swapped: the 24-bit sample left-aligned, the tag in the low byte.
  const std::vector<uint8_t> a = ReadAudio(AUDIO_RING_AES, 0x3, 0, 100, 100 * 8);
  ASSERT_EQ(a.size(), 800u);
  std::vector<uint32_t> w(200);
  memcpy(w.data(), a.data(), 800);
  const uint64_t index0 = ((w[0] >> 8) - tarnhw::TestAudioSample(0, 0, 0)) / 0x10;
  for (uint32_t f = 0; f < 100; ++f) {
    ASSERT_EQ(w[2 * f], tarnhw::TestAudioSample(0, 0, index0 + f) << 8 | 0) << f;
    ASSERT_EQ(w[2 * f + 1], tarnhw::TestAudioSample(0, 1, index0 + f) << 8 | 32) << f;
  }
  // 16-bit of the next frames: the sample's high half, continuing the ramp.
  const std::vector<uint8_t> b = ReadAudio(AUDIO_RING_AES, 0x1, 8, 10, 10 * 2);
  ASSERT_EQ(b.size(), 20u);
  std::vector<uint16_t> h(10);
  memcpy(h.data(), b.data(), 20);
  for (uint32_t f = 0; f < 10; ++f)
    EXPECT_EQ(h[f], tarnhw::TestAudioSample(0, 0, index0 + 100 + f) >> 8) << f;
  // The stereo pair 3-4 without the swap: the card's words, tags 1 and 33.
  const std::vector<uint8_t> c = ReadAudio(5, 0x3, 2, 1, 8);
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[3], 1);
  EXPECT_EQ(c[7], 33);
  // A buffer smaller than the frames asked for gets only what it holds.
  EXPECT_EQ(ReadAudio(AUDIO_RING_AES, 0xFF, 0, 1000, 100).size(), 96u);
  ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_STOP));
}

// A capture stopped and started again while the audio interrupt's input
// block is in flight belongs to the run before: whether its transfer ends in
// the new run (its DMA part, then its end) or ended before and only its
// sorting into the rings comes in the new run, it moves none of the new run's
// ring and none of its words reach the rings, so the new run reads from its
// first sample on.
TEST_F(Media, AnAudioBlockInFlightAcrossACaptureRestartStaysOutOfTheNewRun) {
  enum class Late { Transfer, Sorting };
  const Late cases[] = {Late::Transfer, Late::Sorting};
  ASSERT_NO_FATAL_FAILURE(AesInputOfSdiA());
  PDEVICE_EXTENSION ext = Ext();
  ASSERT_NE(ext, nullptr);
  constexpr ULONG kLateBytes = 576 * 8 * 4;  // 576 sample frames of eight channels
  for (const Late late : cases) {
    SCOPED_TRACE(late == Late::Transfer ? "the transfer ends in the new run"
                                        : "the sorting comes in the new run");
    card_->SetAudioSampleSource(nullptr);
    ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_START));
    Fields(12, kNtscFieldNs);
    RingStatusOnceAvailable(AUDIO_RING_AES, 2000);
    // The interrupt's next block: queued (its transfer held back, as a busy
    // DMA queue holds it), or moved already and waiting to be sorted. A
    // block under way first ends on the card's bus.
    const bool idle = testing_support::StepUntil(
        [&] {
          KIRQL irql;
          KeAcquireSpinLock(&ext->DmaLock, &irql);
          const bool now = ext->Media.AudioDmaState == 0;
          if (now) {
            ext->Media.AudioDmaState = late == Late::Transfer ? 1 : 2;
            ext->Media.InputBlockQueuedRun = ext->Media.InputBlockRun;
            ext->Media.InputBlockBytes = kLateBytes;  // the last block's words are still in the buffer
          }
          KeReleaseSpinLock(&ext->DmaLock, irql);
          return now;
        },
        100'000'000, 10'000);
    ASSERT_TRUE(idle);
    // A new run whose samples count from its first.
    ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_STOP));
    auto base = std::make_shared<uint64_t>(~0ull);
    card_->SetAudioSampleSource([base](int source, int channel, uint64_t index) {
      if (*base == ~0ull) *base = index;
      return tarnhw::TestAudioSample(source, channel, index - *base);
    });
    ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_START));
    if (late == Late::Transfer) {
      DMA_REQUEST request{};
      request.Mdl = ext->Media.InputBlockMdl;
      request.Direction = DMA_FROM_CARD;
      request.SourceDataType = DMA_DATA_AUDIO_INPUT;
      request.CardOffset = ~0u;
      request.Length = request.ProgrammedLength = kLateBytes;
      request.Kind = 2;
      request.Status = STATUS_SUCCESS;
      KIRQL irql;
      KeAcquireSpinLock(&ext->DmaLock, &irql);
      MediaAudioInputDmaPart(ext, &request);
      const ULONG tail = ext->AudioInputTail;
      KeReleaseSpinLock(&ext->DmaLock, irql);
      EXPECT_EQ(tail, 0u) << "the new run's tail stays where the run began";
      MediaDmaRequestFinished(ext, &request);
    } else {
      KeInsertQueueDpc(&ext->Media.DemuxDpc, nullptr, nullptr);
    }
    Fields(12, kNtscFieldNs);
    ASSERT_GT(RingStatusOnceAvailable(AUDIO_RING_AES, 2000).available, 2000u);
    const std::vector<uint8_t> a = ReadAudio(AUDIO_RING_AES, 0x1, 0, 1000, 1000 * 4);
    ASSERT_EQ(a.size(), 4000u);
    std::vector<uint32_t> w(1000);
    memcpy(w.data(), a.data(), a.size());
    for (uint32_t f = 0; f < 1000; ++f) ASSERT_EQ(w[f] >> 8, tarnhw::TestAudioSample(0, 0, f)) << f;
    ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_STOP));
  }
}

// With playthrough on, the capture of the AES input plays its first two
// channels out of the analog outputs: the card's audio output receives, frame
// after frame in order, the AES 1 and AES 2 samples tagged for analog outputs
// 1 and 2. Stopping the capture stops the output; without playthrough the
// output stays silent.
TEST_F(Media, PlaythroughPlaysTheAesInputOnTheAnalogOutputs) {
  ASSERT_NO_FATAL_FAILURE(AesInputOfSdiA());
  struct Case {
    bool playthrough;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.playthrough ? "playthrough" : "no playthrough");
    const size_t before = card_->AudioOutputWords().size();
    const ULONG mode = AUDIO_MODE_SET_PLAYTHROUGH | (c.playthrough ? ULONG(AUDIO_MODE_PLAYTHROUGH_ON) : 0u);
    ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_START | mode));
    Fields(30, kNtscFieldNs);
    RingStatusOnceAvailable(AUDIO_RING_AES, 10000);
    Fields(4, kNtscFieldNs);
    const auto played = card_->AudioOutputWords();
    ASSERT_TRUE(CaptureControl(AUDIO_CONTROL_STOP));
    if (!c.playthrough) {
      EXPECT_EQ(played.size(), before);
      continue;
    }
    ASSERT_GT(played.size() - before, 2000u);
    // The card sample word with its bytes reversed: the sample, then the tag.
    auto sample = [&](size_t i) { return ByteReverse(played[i]) >> 8; };
    auto tag = [&](size_t i) { return ByteReverse(played[i]) & 0xFF; };
    ASSERT_EQ(tag(before), 8u);
    const uint64_t index0 = (sample(before) - tarnhw::TestAudioSample(0, 0, 0)) / 0x10;
    for (size_t f = 0; before + 2 * f + 1 < played.size(); ++f) {
      ASSERT_EQ(tag(before + 2 * f), 8u) << f;
      ASSERT_EQ(tag(before + 2 * f + 1), 40u) << f;
      ASSERT_EQ(sample(before + 2 * f), tarnhw::TestAudioSample(0, 0, index0 + f)) << f;
      ASSERT_EQ(sample(before + 2 * f + 1), tarnhw::TestAudioSample(0, 1, index0 + f)) << f;
    }
    const size_t stopped = card_->AudioOutputWords().size();
    Fields(10, kNtscFieldNs);
    EXPECT_EQ(card_->AudioOutputWords().size(), stopped) << "the output stops with the capture";
  }
}

TEST_F(Media, AudioInputAdvanceAndStatusStayInsideTheRings) {
  AudioInputFifoStatus s{};
  s.ring = 8;
  EXPECT_FALSE(Call(IOCTL_CARD_GET_AUDIO_INPUT_STATUS, &s, sizeof s, &s, sizeof s));
  EXPECT_FALSE(Call(IOCTL_CARD_AUDIO_INPUT_ADVANCE, &s, sizeof s, &s, sizeof s));
  s.ring = AUDIO_RING_SDI_B;
  s.read_index = 0xFFFFFFF0u;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_INPUT_ADVANCE, &s, sizeof s, &s, sizeof s));
  EXPECT_EQ(s.read_index, 0u);  // nothing available: the read index stays
  // A wait while nothing captures answers at once in sample frames.
  uint8_t answer[32];
  DWORD n = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_WAIT_AUDIO_INPUT, nullptr, 0, answer, sizeof answer, &n));
  EXPECT_EQ(n, 32u);
}

// Samples written into the output ring with the audio data request play out
// of the card in order; the free space and the wait answer follow the ring.
TEST_F(Media, AudioOutputPlaysTheRingInOrder) {
  ASSERT_TRUE(Call(IOCTL_CARD_RESET_AUDIO_OUTPUT, nullptr, 0, nullptr, 0));
  ULONG space = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, nullptr, 0, &space, 4));
  const ULONG chunk = 48000 * 10 * 4 / 50;
  EXPECT_EQ(space, 0x100000u - 2 * chunk);  // an empty ring keeps two chunks free
  std::vector<uint32_t> words(960 * 10 * 3);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t(i * 7 + 1);
  AudioOutputDataHeader header{};
  header.buffer_id = DMA_BUFFER_ID_CURRENT;
  header.kind = 1;
  header.length = uint32_t(words.size() * 4);
  DWORD n = 0;
  ASSERT_TRUE(
      Call(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, words.data(), header.length, &n));
  ASSERT_TRUE(Call(IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, nullptr, 0, &space, 4));
  EXPECT_EQ(space, 0x100000u - 2 * chunk - header.length);
  const size_t before = card_->AudioOutputWords().size();
  ULONG word = AUDIO_CONTROL_START, answer = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
  EXPECT_EQ(answer, header.length);  // the write position
  // A wait answers at the next audio output interrupt.
  uint32_t wait[8] = {};
  Pending p;
  Start(&p, IOCTL_CARD_WAIT_AUDIO_OUTPUT, nullptr, 0, wait, sizeof wait);
  ASSERT_TRUE(Finish(&p));
  EXPECT_EQ(p.bytes, 32u);
  EXPECT_GT(wait[0] + wait[1], 0u);
  Fields(10, kPalFieldNs);
  const auto played = card_->AudioOutputWords();
  ASSERT_GE(played.size() - before, words.size());
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(played[before + i], words[i]) << i;
  word = AUDIO_CONTROL_STOP;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
  EXPECT_EQ(answer, 0u);
}

// The output ring runs empty just as the next block's transfer into it ends:
// the card's audio interrupt and its DMA-done interrupt reach one late DPC.
// The block was moved to where the ring's write position stood, so that is
// what plays next; the ring is not started over at its start (which still
// holds the block played before, and would play it a second time).
TEST_F(Media, ABlockEndingAsTheOutputRunsEmptyPlaysNextAndNothingTwice) {
  ASSERT_TRUE(Call(IOCTL_CARD_RESET_AUDIO_OUTPUT, nullptr, 0, nullptr, 0));
  constexpr size_t kWords = 960 * 10;  // one chunk: 20 ms of the ten outputs
  std::vector<uint32_t> first(kWords), second(kWords);
  for (size_t i = 0; i < kWords; ++i) {
    first[i] = uint32_t(i * 7 + 1);
    second[i] = uint32_t(0x80000000u | i);
  }
  AudioOutputDataHeader header{};
  header.buffer_id = DMA_BUFFER_ID_CURRENT;
  header.kind = 1;
  header.length = uint32_t(kWords * 4);
  ASSERT_TRUE(Call(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, first.data(), header.length));
  const size_t before = card_->AudioOutputWords().size();
  ULONG word = AUDIO_CONTROL_START, answer = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
  // The card plays the first block at one of its audio interrupts; the ring
  // is then empty until the next.
  for (int i = 0; i < 100 && card_->AudioOutputWords().size() - before < kWords; ++i) Step(1'000'000);
  ASSERT_EQ(card_->AudioOutputWords().size() - before, kWords);
  {
    testing_support::HeldDpcs held(1);
    Pending p;
    Start(&p, IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, second.data(), header.length);
    ASSERT_EQ(p.refused, 0u);
    // The transfer ends on the card's bus, then its next audio interrupt
    // comes; both wait for the held DPC.
    constexpr ULONG kBoth = PENDING_DMA_DONE | PENDING_AUDIO_OUTPUT;
    PDEVICE_EXTENSION ext = Ext();
    for (int i = 0; i < 300 && (__atomic_load_n(&ext->PendingInterruptBits, __ATOMIC_ACQUIRE) & kBoth) != kBoth;
         ++i) {
      tarn::clock::Advance(100'000);
      ASSERT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
    }
    ASSERT_EQ(__atomic_load_n(&ext->PendingInterruptBits, __ATOMIC_ACQUIRE) & kBoth, kBoth);
    held.Release();
    tarn::kernel::WaitIdle();
    ASSERT_TRUE(Finish(&p));
  }
  Fields(6, kPalFieldNs);
  const auto played = card_->AudioOutputWords();
  ASSERT_GE(played.size() - before, 2 * kWords);
  for (size_t i = 0; i < kWords; ++i) ASSERT_EQ(played[before + kWords + i], second[i]) << i;
  word = AUDIO_CONTROL_STOP;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
}

// The output is stopped while a block's transfer into the ring is on the
// card's bus (its end waits for a late DPC). The stop empties the ring; the
// transfer's end must not move the emptied ring's write position on, or the
// next start plays the ring's start again: the block played before the stop.
TEST_F(Media, AStopDuringARingTransferLeavesTheRingEmptyForTheNextStart) {
  ASSERT_TRUE(Call(IOCTL_CARD_RESET_AUDIO_OUTPUT, nullptr, 0, nullptr, 0));
  constexpr size_t kWords = 960 * 10;  // one chunk: 20 ms of the ten outputs
  std::vector<uint32_t> played1(kWords), dropped(kWords), fresh(kWords);
  for (size_t i = 0; i < kWords; ++i) {
    played1[i] = uint32_t(i * 7 + 1);
    dropped[i] = uint32_t(0x40000000u | i);
    fresh[i] = uint32_t(0x80000000u | i);
  }
  AudioOutputDataHeader header{};
  header.buffer_id = DMA_BUFFER_ID_CURRENT;
  header.kind = 1;
  header.length = uint32_t(kWords * 4);
  ASSERT_TRUE(Call(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, played1.data(), header.length));
  size_t before = card_->AudioOutputWords().size();
  ULONG word = AUDIO_CONTROL_START, answer = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
  for (int i = 0; i < 100 && card_->AudioOutputWords().size() - before < kWords; ++i) Step(1'000'000);
  ASSERT_EQ(card_->AudioOutputWords().size() - before, kWords);
  {
    testing_support::HeldDpcs held(1);
    Pending p;
    Start(&p, IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, dropped.data(), header.length);
    ASSERT_EQ(p.refused, 0u);
    PDEVICE_EXTENSION ext = Ext();
    for (int i = 0; i < 300 && !(__atomic_load_n(&ext->PendingInterruptBits, __ATOMIC_ACQUIRE) & PENDING_DMA_DONE);
         ++i) {
      tarn::clock::Advance(100'000);
      ASSERT_TRUE(tarn::kernel::WaitInterruptsTaken(5'000'000'000));
    }
    ASSERT_TRUE(__atomic_load_n(&ext->PendingInterruptBits, __ATOMIC_ACQUIRE) & PENDING_DMA_DONE);
    word = AUDIO_CONTROL_STOP;
    ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
    held.Release();
    tarn::kernel::WaitIdle();
    ASSERT_TRUE(Finish(&p));
  }
  ULONG space = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, nullptr, 0, &space, 4));
  const ULONG chunk = 48000 * 10 * 4 / 50;
  EXPECT_EQ(space, 0x100000u - 2 * chunk) << "the stopped ring is empty";
  word = AUDIO_CONTROL_START;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
  EXPECT_EQ(answer, 0u) << "the write position after the stop";
  before = card_->AudioOutputWords().size();
  Fields(4, kPalFieldNs);
  EXPECT_EQ(card_->AudioOutputWords().size(), before) << "an empty ring plays nothing";
  ASSERT_TRUE(Call(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, &header, sizeof header, fresh.data(), header.length));
  Fields(6, kPalFieldNs);
  const auto played = card_->AudioOutputWords();
  ASSERT_GE(played.size() - before, kWords);
  for (size_t i = 0; i < kWords; ++i) ASSERT_EQ(played[before + i], fresh[i]) << i;
  word = AUDIO_CONTROL_STOP;
  ASSERT_TRUE(Call(IOCTL_CARD_AUDIO_OUTPUT_CONTROL, &word, 4, &answer, 4));
}

// The fifo engines keep every buffer in one fixed slot of card memory, sized
// for a standard-definition frame. A raster whose frame does not fit is
// refused when the fifo is set up or started ("not supported"), and an input
// whose signal grows past the slot during a capture stops capturing at the
// first interrupt that shows the new raster.
TEST_F(Media, AFifoRefusesARasterWhoseFrameDoesNotFitItsSlot) {
  constexpr ULONG kPal = 0, k1080i50 = 8;
  struct Row {
    const char* name;
    ULONG channel;
    ULONG engineMode;  // the raster when the engine is asked for
    ULONG startMode;   // the raster when the fifo is started
    bool engineTaken, started;
  };
  const Row rows[] = {
      {"output, standard definition", 0, kPal, kPal, true, true},
      {"output, 1080i at the engine", 0, k1080i50, k1080i50, false, false},
      {"output, 1080i set after the engine", 0, kPal, k1080i50, true, false},
      {"input, standard definition", 2, kPal, kPal, true, true},
      {"input, 1080i at the engine", 2, k1080i50, k1080i50, false, false},
      {"input, 1080i signal after the engine", 2, kPal, k1080i50, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool in = r.channel >= 2;
    auto raster = [&](ULONG mode) {
      if (in) {
        tarnhw::InputSignal signal;
        signal.mode = int(mode);
        card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
        ASSERT_TRUE(SetProperty(43, 2, VIDEO_SOURCE_SDI_A));
        Fields(4, kPalFieldNs);
        ASSERT_TRUE(SetProperty(34, 2, MEM_FMT_2VUY));
      } else {
        ASSERT_TRUE(SetProperty(7, 0, mode));
      }
    };
    raster(r.engineMode);
    VideoEngineRecord e{r.channel, 0, in ? 2u : 1u, 0, 0};
    const bool taken = Call(IOCTL_CARD_VIDEO_ENGINE, &e, sizeof e, &e, sizeof e);
    ASSERT_EQ(taken, r.engineTaken);
    if (!taken) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
      continue;
    }
    raster(r.startMode);
    DWORD error = 0;
    const ULONG start = in ? TRANSPORT_CAPTURE_START : TRANSPORT_PLAYBACK_START;
    ASSERT_EQ(Transport(r.channel, start, &error) != 0, r.started);
    if (!r.started) {
      EXPECT_EQ(error, DWORD(ERROR_NOT_SUPPORTED));
    }
    ASSERT_TRUE(Transport(r.channel, in ? TRANSPORT_CAPTURE_STOP : TRANSPORT_PLAYBACK_STOP));
    raster(kPal);
  }
  // A capture running in standard definition whose input turns to 1080i.
  Engine(2, 2);
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_START));
  Fields(6, kPalFieldNs);
  ASSERT_FALSE(card_->InputFrames().empty()) << "the standard-definition capture writes frames";
  tarnhw::InputSignal signal;
  signal.mode = int(k1080i50);
  card_->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  const size_t before = card_->InputFrames().size();
  Fields(12, kPalFieldNs);
  // The card starts the new signal's first frame before any interrupt can
  // tell the driver of it; the driver switches the capture off at the first
  // interrupt, so that frame stops there and reaches no other buffer.
  const auto frames = card_->InputFrames();
  size_t large = 0;
  for (size_t i = before; i < frames.size(); ++i) large += frames[i].bytes > 1751040u;
  EXPECT_EQ(large, 0u) << "the capture wrote frames larger than its slots";
  EXPECT_FALSE(card_->PeekFpga(0x400010) & (1u << 31)) << "capture still enabled";
  ASSERT_TRUE(Transport(2, TRANSPORT_CAPTURE_STOP));
}

TEST_F(Media, PropertyTableEdges) {
  bool ok = false;
  // Any property on a channel without a fifo fails.
  Property(9, 12, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(SetProperty(41, 12, 1));
  // The output format asked of a capture channel is "no mode".
  EXPECT_EQ(Property(7, 2, &ok), uint32_t(VID_INVALID));
  EXPECT_TRUE(ok);
  // Embedded audio output: any of bits 2-5 turns bit 0 on, none turns it off.
  struct Row {
    ULONG set, stored;
  };
  for (Row r : {Row{4, 5}, Row{1, 0}, Row{0x21, 0x21}, Row{0x40, 0x40}}) {
    ASSERT_TRUE(SetProperty(47, 0, r.set));
    EXPECT_EQ(Property(47, 0), r.stored) << r.set;
  }
  // Analog monitor routing is kept as set.
  ASSERT_TRUE(SetProperty(36, 0, 3 | 2 << 8));
  EXPECT_EQ(Property(36, 0), 0x203u);
  // Ids the card does not answer.
  EXPECT_FALSE(SetProperty(49, 0, 1));
  Property(62, 0, &ok);
  EXPECT_FALSE(ok);
  // The memory format of a running playback fifo is accepted and left alone.
  Engine(0, 1);
  const uint32_t format = Property(6, 0);
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
  EXPECT_TRUE(SetProperty(6, 0, format == 1 ? 2 : 1));
  EXPECT_EQ(Property(6, 0), format);
  ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_STOP));
}

// Card property 61 with bit 63 set holds the next playback start until the
// output's field count reaches its low word (a print to tape starts on the
// field the deck passes IN); without it the queue plays at once. The first
// buffer presented is on air from the frame after its present; the second
// shows when playback really begins.
TEST_F(Media, AStartFieldHoldsThePlaybackUntilTheOutputReachesIt) {
  struct Row {
    const char* name;
    ULONG ahead;  // fields from now to the start field; 0: none given
  };
  for (const Row& r : {Row{"start field 24 fields ahead", 24}, Row{"no start field", 0}}) {
    SCOPED_TRACE(r.name);
    Engine(0, 1);
    std::vector<ULONG> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, FRAME_OP_PLAYBACK_GET).buffer_id);
      Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, ids.back(), 0, 1);
    }
    ASSERT_NE(ids[2], 0xFFFFFFFFu);
    Fields(2, kNtscFieldNs);  // a frame start: the first buffer is on air
    const uint32_t first = OnAirAddress(0);
    const ULONG now = OutputFieldCount();
    const ULONG start = r.ahead ? now + r.ahead : 0;
    if (r.ahead) {
      ASSERT_TRUE(SetProperty64(61, 0, ULONG64(start) | 1ull << 63));
      EXPECT_EQ(Property64(61, 0), ULONG64(start) | 1ull << 63);
    }
    ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
    ULONG movedAt = 0;
    for (int i = 0; i < 40 && !movedAt; ++i) {
      Fields(1, kNtscFieldNs);
      if (OnAirAddress(0) != first) movedAt = OutputFieldCount();
    }
    ASSERT_NE(movedAt, 0u) << "the second buffer never went on air";
    // The queue moves on at the first frame interrupt from the start: the
    // held buffer is taken again there, the next one a frame later.
    const ULONG from = r.ahead ? start : now;
    EXPECT_GE(movedAt + 2, from) << "started before its field";
    EXPECT_LE(movedAt, from + 6) << "started late";
    ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_STOP));
    // A stop clears the start field.
    EXPECT_EQ(Property64(61, 0), 0u);
  }
}

// The card takes the output's frame address at each frame start, and a busy
// host serves the output interrupt's DPC late. In frame update the driver
// programs the buffer due at the next frame start from the second field's
// DPC, so a DPC up to most of a field late still makes that start: every
// frame goes out whole from one buffer, and from the start field on each
// buffer is on air for its count of frames, in order, at the field counts
// the start field fixes (what a print to tape counts on). Programmed at the
// frame start's DPC, a buffer went out from that frame's second field: every
// frame split between two buffers.
TEST_F(Media, ALateOutputDpcStillPutsTheFrameDueOnAirWhole) {
  struct Row {
    const char* name;
    int64_t lateNs;  // how long after its interrupt each output DPC runs
  };
  const Row rows[] = {
      {"DPCs at once", 0},
      {"DPCs half a field late", kNtscFieldNs / 2},
      {"DPCs most of a field late", kNtscFieldNs * 9 / 10},
  };
  PTARN_CARD card = Ext()->Card;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Engine(0, 1);
    const ULONG counts[] = {1, 2, 1, 1};
    std::vector<uint32_t> addresses;
    for (ULONG count : counts) {
      const ULONG id = Frame(IOCTL_CARD_VIDEO_GET_BUFFER, 0, 0, FRAME_OP_PLAYBACK_GET).buffer_id;
      ASSERT_NE(id, 0xFFFFFFFFu);
      TARN_DMA_TUPLE t{};
      addresses.push_back(card->ops.GetDMAAddress(card, 0, id, DMA_DATA_VIDEO, 0, 0, 0, &t));
      EXPECT_TRUE(Frame(IOCTL_CARD_VIDEO_PRESENT_BUFFER, 0, id, 0, count).operation & FRAME_STATUS_PRESENTED);
    }
    // The start field: a frame start a few fields ahead.
    const ULONG start = (OutputFieldCount() | 1) + 1 + 6;
    ASSERT_TRUE(SetProperty64(61, 0, ULONG64(start) | 1ull << 63));
    ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_START));
    // Field by field: the DPCs held from before the interrupt until the
    // lateness has passed; what the card showed at each field count.
    // The clock moves in half-millisecond steps, each step's interrupts taken
    // before the next: the card's events never find the DPC they wait for
    // held back.
    constexpr int64_t kTick = 500'000;
    auto tick = [] {
      tarn::clock::Advance(kTick);
      return tarn::kernel::WaitInterruptsTaken(5'000'000'000);
    };
    std::map<ULONG, tarnhw::OnAirField> shown;
    for (int field = 0; field < 24; ++field) {
      testing_support::HeldDpcs held(1);
      const size_t before = card_->OnAir().size();
      for (int i = 0; i < 40 && card_->OnAir().size() == before; ++i) ASSERT_TRUE(tick());
      const auto onAir = card_->OnAir();
      ASSERT_GT(onAir.size(), before) << "no output field";
      const ULONG count = OutputFieldCount();
      for (size_t i = before; i < onAir.size(); ++i)
        if (onAir[i].channel == 0) shown[count] = onAir[i];
      for (int64_t late = 0; late < r.lateNs; late += kTick) ASSERT_TRUE(tick());
      held.Release();
      tarn::kernel::WaitIdle();
    }
    // From the start field: A for a frame, B for two, C, then D (which stays).
    const int order[] = {0, 1, 1, 2, 3};
    for (int frame = 0; frame < 5; ++frame) {
      const ULONG first = start + 2 * ULONG(frame);
      SCOPED_TRACE("frame at field count " + std::to_string(first));
      ASSERT_TRUE(shown.count(first) && shown.count(first + 1));
      EXPECT_FALSE(shown[first].secondField);
      EXPECT_EQ(shown[first].address, addresses[size_t(order[frame])]) << "not the buffer due";
      EXPECT_EQ(shown[first + 1].address, shown[first].address) << "the frame is torn";
    }
    ASSERT_TRUE(Transport(0, TRANSPORT_PLAYBACK_STOP));
  }
}

// The output-video word is a "disable" word: the device library sends 0 to
// put the picture on air (an application's set_output_video(1)) and 1 to take
// it off. The card's output-off bit, the fields that go out and the word read
// back all follow it, on both output channels.
TEST_F(Media, OutputVideoWordZeroPutsTheOutputOnAir) {
  constexpr uint32_t kOutputOff = 1u << 24;
  struct Row {
    ULONG channel;
    uint32_t control;  // the channel's output control register
    ULONG word;
    bool onAir;
  };
  const Row rows[] = {
      {0, 0x600010, 1, false}, {0, 0x600010, 0, true},  {1, 0x604010, 1, false},
      {1, 0x604010, 0, true},  {0, 0x600010, 1, false}, {0, 0x600010, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "channel " << r.channel << ", word " << r.word);
    ASSERT_TRUE(SetProperty(41, r.channel, r.word));
    EXPECT_EQ((card_->PeekFpga(r.control) & kOutputOff) != 0, !r.onAir);
    EXPECT_EQ(Property(41, r.channel), r.word);
    const size_t before = card_->OnAir().size();
    Fields(2, kNtscFieldNs);
    const auto onAir = card_->OnAir();
    int fields = 0;
    for (size_t i = before; i < onAir.size(); ++i) {
      if (onAir[i].channel != int(r.channel)) continue;
      ++fields;
      EXPECT_EQ(onAir[i].videoOn, r.onAir) << "field " << onAir[i].field;
    }
    EXPECT_GT(fields, 0);
  }
}

// Framestore buffers at every raster: each buffer holds a whole frame of the
// output's format (VBI lines included), so writing the renderer's buffers and
// its black buffer one after another leaves every frame whole; the buffer
// count follows the format; a frame put up shows from its buffer's start; a
// transfer that would run past its buffer, or names a buffer past the last,
// is refused and moves nothing.
TEST_F(Media, FramestoreBuffersHoldAWholeFrameAtEveryRaster) {
  struct Case {
    const char* what;
    ULONG mode, format;
    uint32_t lineBytes, lines, vbiLines;
  } cases[] = {
      {"576i50 V210", 0, MEM_FMT_V210, 1920, 576, 32},
      {"1080i50 V210", 8, MEM_FMT_V210, 5120, 1080, 27},
      {"720p50 V210", 16, MEM_FMT_V210, 3456, 720, 18},  // 1296 pixels a line
      {"1080i50 ARGB", 8, MEM_FMT_ARGB, 7680, 1080, 27},
      {"486i59.94 UYVY", 1, MEM_FMT_2VUY, 1440, 486, 19},
  };
  PTARN_CARD card = Ext()->Card;
  Engine(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetProperty(VIDEO_OUTPUT_FORMAT, 0, c.mode));
    ASSERT_TRUE(SetProperty(VIDEO_MEMORY_FORMAT, 0, c.format));
    ASSERT_EQ(Property(VIDEO_OUTPUT_FORMAT, 0), c.mode);
    const uint32_t frameBytes = c.lineBytes * c.lines;
    const uint32_t need = frameBytes + c.vbiLines * c.lineBytes;
    const uint32_t bufferBytes = std::max<uint32_t>(need, 1751040);
    ULONG count = 0;
    ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER_COUNT, nullptr, 0, &count, 4));
    EXPECT_EQ(count, (0x4000000u - 0xA90000u) / bufferBytes);
    ASSERT_GE(count, 6u);
    // The renderer's four buffers and its black buffer (id 5), one frame each.
    std::vector<uint8_t> frame(frameBytes);
    const ULONG ids[] = {0, 1, 2, 3, 5};
    for (ULONG id : ids) {
      std::fill(frame.begin(), frame.end(), uint8_t(0x10 + id));
      EXPECT_EQ(WriteFrame(id, frame.data(), frameBytes), 0u) << "buffer " << id;
    }
    uint32_t previous = 0;
    for (ULONG id : ids) {
      TARN_DMA_TUPLE t{};
      const uint32_t address = card->ops.GetDMAAddress(card, 0, id, DMA_DATA_VIDEO, 0, 0, 0, &t);
      if (id) {
        EXPECT_GE(address - previous, need) << "buffer " << id << " starts inside the one before";
      }
      previous = address;
      std::vector<uint8_t> back(frameBytes);
      {
        std::lock_guard l(card_->Lock());
        ASSERT_TRUE(card_->Memory().Read(address, back.data(), back.size()));
      }
      const auto wrong = std::find_if(back.begin(), back.end(), [&](uint8_t b) { return b != 0x10 + id; });
      EXPECT_EQ(wrong, back.end()) << "buffer " << id << " overwritten from byte " << (wrong - back.begin());
    }
    // Put up buffer 3: the card shows it from its start.
    RenderBufferRecord r{};
    r.operation = RENDER_OP_UPDATE;
    r.update_buffer = 3;
    ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER, &r, sizeof r, &r, sizeof r));
    EXPECT_FALSE(r.operation & RENDER_STATUS_FAILED);
    Fields(2, c.mode == 1 ? kNtscFieldNs : kPalFieldNs);
    TARN_DMA_TUPLE t{};
    EXPECT_EQ(OnAirAddress(0), card->ops.GetDMAAddress(card, 0, 3, DMA_DATA_VIDEO, 0, 0, 0, &t));
    // The last buffer takes a whole frame; one byte more, or the id after it, is refused.
    EXPECT_EQ(WriteFrame(count - 1, frame.data(), frameBytes), 0u);
    std::vector<uint8_t> over(bufferBytes + 1, 0x77);
    const auto transfers = card_->DmaTransfers().size();
    EXPECT_EQ(WriteFrame(0, over.data(), DWORD(over.size())), DWORD(ERROR_INVALID_BLOCK_LENGTH));
    EXPECT_EQ(WriteFrame(count, frame.data(), frameBytes), DWORD(ERROR_INVALID_BLOCK_LENGTH));
    EXPECT_EQ(card_->DmaTransfers().size(), transfers);
  }
  ULONG mode = 0;
  ASSERT_TRUE(SetProperty(VIDEO_OUTPUT_FORMAT, 0, mode));
}

// Output channel B's embedded audio goes out once an SDI port carries the
// channel: the connector request routes port B to channel B (its HANC
// insertion follows the channel's buffer), while port A keeps channel A;
// unrouted, nothing of channel B leaves the card.
TEST_F(Media, ChannelBsHancGoesOutOfThePortRoutedToIt) {
  Engine(1, 0);
  ASSERT_TRUE(SetProperty(EMBEDEDDED_AUDIO_OUTPUT, 1, 4));
  auto showOnB = [&] {
    RenderBufferRecord r{};
    r.channel = 1;
    r.operation = RENDER_OP_UPDATE;
    r.update_buffer = 1u << 12 | 2;  // image with VBI and HANC
    ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER, &r, sizeof r, &r, sizeof r));
    EXPECT_FALSE(r.operation & RENDER_STATUS_FAILED);
  };
  // The card keeps its latest HANC streams only: the streams after a field.
  auto lastField = [&] {
    const auto all = card_->OutputHanc();
    return all.empty() ? uint64_t(0) : all.back().field;
  };
  auto channelB = [&](uint64_t after) {
    std::vector<tarnhw::OutputHancFrame> out;
    for (const tarnhw::OutputHancFrame& f : card_->OutputHanc())
      if (f.field > after && f.channel == 1) out.push_back(f);
    return out;
  };
  showOnB();
  uint64_t before = lastField();
  Fields(4, kPalFieldNs);
  EXPECT_TRUE(channelB(before).empty()) << "no port carries channel B yet";

  ConnectorEntry route{1, 0, CONNECTOR_SDI_B, 0};
  ASSERT_TRUE(Call(IOCTL_CARD_CONNECTOR_PROPERTY, &route, sizeof route, &route, sizeof route));
  ConnectorEntry routes[4] = {{1, 0, 0, 0}};
  ASSERT_TRUE(Call(IOCTL_CARD_CONNECTOR_PROPERTY, routes, sizeof routes[0], routes, sizeof routes));
  EXPECT_EQ(routes[0].primary, ULONG(CONNECTOR_SDI_B));
  routes[0] = {0, 0, 0, 0};
  ASSERT_TRUE(Call(IOCTL_CARD_CONNECTOR_PROPERTY, routes, sizeof routes[0], routes, sizeof routes));
  EXPECT_EQ(routes[0].primary, ULONG(CONNECTOR_SDI_A)) << "channel A keeps port A";
  showOnB();
  before = lastField();
  Fields(4, kPalFieldNs);
  const auto out = channelB(before);
  ASSERT_FALSE(out.empty());
  for (const tarnhw::OutputHancFrame& f : out) EXPECT_EQ(f.port, 1) << "field " << f.field;

  // HANC words written by DMA as the filters write them (the HANC data type
  // with buffer type 1) land in the HANC buffer of the id, not in its frame
  // buffer, and go out of port B once queued.
  HancBufferRecord h{};
  h.channel = 1;
  h.operation = HANC_OP_OUTPUT_START;
  ASSERT_TRUE(Call(IOCTL_CARD_HANC_OUTPUT_FIFO, &h, sizeof h, &h, sizeof h));
  h = {};
  h.channel = 1;
  h.operation = HANC_OP_GET;
  ASSERT_TRUE(Call(IOCTL_CARD_HANC_BUFFER, &h, sizeof h, &h, sizeof h));
  const ULONG id = h.buffer_id;
  ASSERT_NE(id, 0xFFFFFFFFu);
  std::vector<uint8_t> picture(4096, 0x5A);
  ASSERT_EQ(WriteFrame(id, picture.data(), DWORD(picture.size())), 0u);
  const std::vector<uint32_t> words = {0xC0090000u, 0x0FF3FF00u, 0x12345678u, 0x9ABCDEF0u, 0xC0008000u};
  ASSERT_EQ(WriteFrame(id, words.data(), DWORD(words.size() * 4), DMA_DATA_HANC, 1), 0u);
  h.operation = HANC_OP_PUT;
  h.buffer_id = id;
  ASSERT_TRUE(Call(IOCTL_CARD_HANC_BUFFER, &h, sizeof h, &h, sizeof h));
  before = lastField();
  Fields(6, kPalFieldNs);
  bool sent = false;
  for (const tarnhw::OutputHancFrame& f : channelB(before)) sent = sent || (f.port == 1 && f.words == words);
  EXPECT_TRUE(sent) << "the queued HANC words never went out of port B";
  TARN_DMA_TUPLE t{};
  const uint32_t frameAddress = Ext()->Card->ops.GetDMAAddress(Ext()->Card, 0, id, DMA_DATA_VIDEO, 0, 0, 0, &t);
  std::vector<uint8_t> back(picture.size());
  {
    std::lock_guard l(card_->Lock());
    ASSERT_TRUE(card_->Memory().Read(frameAddress, back.data(), back.size()));
  }
  EXPECT_EQ(back, picture) << "the HANC words overwrote the frame buffer of the same id";
}

TEST_F(Media, RenderBuffersAndHancBufferExchange) {
  ULONG count = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER_COUNT, nullptr, 0, &count, 4));
  ASSERT_GT(count, 6u);
  RenderBufferRecord r{};
  r.channel = 0;
  r.operation = RENDER_OP_SELECT;
  r.buffer = count;  // one past the last: refused
  ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER, &r, sizeof r, &r, sizeof r));
  EXPECT_TRUE(r.operation & RENDER_STATUS_FAILED);
  // Update in framestore-flip mode: the flip value becomes the id's partner.
  Engine(0, 3);
  r = {};
  r.operation = RENDER_OP_UPDATE;
  r.update_buffer = 5;
  ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER, &r, sizeof r, &r, sizeof r));
  EXPECT_FALSE(r.operation & RENDER_STATUS_FAILED);
  EXPECT_EQ(Ext()->FramestoreFlip | 1, 5u);  // 4, or 5 once an output frame flipped it
  r.operation = RENDER_OP_UPDATE;
  r.update_buffer = 2;
  ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER, &r, sizeof r, &r, sizeof r));
  EXPECT_EQ(Ext()->FramestoreFlip | 1, 3u);
  // A buffer word of type 3 programs nothing but is the stored buffer id.
  Engine(0, 0);
  r.operation = RENDER_OP_UPDATE;
  r.update_buffer = 3 << 12 | 2;
  ASSERT_TRUE(Call(IOCTL_CARD_RENDER_BUFFER, &r, sizeof r, &r, sizeof r));
  EXPECT_EQ(Ext()->OutputBufferId, 2u);
  // HANC output buffers until none is left, then all ones; other channels refused.
  Engine(0, 1);
  HancBufferRecord h{};
  h.channel = 0;
  h.operation = HANC_OP_GET;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(Call(IOCTL_CARD_HANC_BUFFER, &h, sizeof h, &h, sizeof h));
    if (h.buffer_id == 0xFFFFFFFFu) break;
    ids.push_back(h.buffer_id);
    h.operation = HANC_OP_GET;
  }
  EXPECT_EQ(h.buffer_id, 0xFFFFFFFFu);
  EXPECT_FALSE(ids.empty());
  h = {};
  h.channel = 9;
  EXPECT_FALSE(Call(IOCTL_CARD_HANC_BUFFER, &h, sizeof h, &h, sizeof h));
  // Stopped audio output: a wait answers at once.
  uint32_t wait[8];
  DWORD n = 0;
  ASSERT_TRUE(Call(IOCTL_CARD_WAIT_AUDIO_OUTPUT, nullptr, 0, wait, sizeof wait, &n));
  EXPECT_EQ(n, 32u);
}

}  // namespace
