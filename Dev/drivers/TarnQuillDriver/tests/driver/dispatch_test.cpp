// The control dispatcher: every code at its record size, one byte short on
// each side and empty; and the answers of the codes the dispatcher serves
// itself.
#include <chrono>
#include <functional>
#include <future>
#include <limits>

#include "driver_fixture.h"

namespace quilldrv {
namespace {

using QuillDispatch = DriverTest;

enum Rule { READS = 1, WRITES = 2, EXACT = 4 };

struct CodeCase {
  const char* name;
  uint32_t code;
  DWORD record;
  int rule;
  // Fills a record the handler accepts.
  std::function<void(DriverTest*, uint8_t*)> fill;
  DWORD answer = 0;  // the bytes the answer needs, when fewer than the record
};

TEST_F(QuillDispatch, EveryCodeAtItsRecordSizeAndOneByteShort) {
  ASSERT_TRUE(SetEngine(VIDEO_CHANNEL_OUTPUT_A, PLAYBACK));
  const CodeCase cases[] = {
      {"WAIT_VIDEO_SYNC", IOCTL_CARD_WAIT_VIDEO_SYNC, 48, READS | WRITES,
       [](DriverTest*, uint8_t* r) {
         auto* w = reinterpret_cast<VideoSyncWaitRecord*>(r);
         w->kind = SYNC_WAIT_INPUT_FRAME | SYNC_WAIT_AT_ONCE_IF_REACHED;
         w->channel = 2;
         w->wanted_count = 0;
       },
       16},
      {"MAP_SYSTEM_BUFFER", IOCTL_CARD_MAP_SYSTEM_BUFFER, 16, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<SystemBufferMapRecord64*>(r)->index = 9; }},
      {"UNMAP_SYSTEM_BUFFER", IOCTL_CARD_UNMAP_SYSTEM_BUFFER, 12, READS,
       [](DriverTest* t, uint8_t* r) {
         SystemBufferMapRecord64 map{};
         map.index = 9;
         ASSERT_TRUE(t->Exchange(IOCTL_CARD_MAP_SYSTEM_BUFFER, &map));
         SystemBufferUnmapRecordPacked64 unmap{9, map.user_address};
         memcpy(r, &unmap, sizeof unmap);
       }},
      {"GET_AUDIO_PROPERTIES", IOCTL_CARD_GET_AUDIO_PROPERTIES, 28, WRITES, nullptr},
      {"GET_VIDEO_PROPERTIES", IOCTL_CARD_GET_VIDEO_PROPERTIES, 44, WRITES, nullptr},
      {"VIDEO_ENGINE", IOCTL_CARD_VIDEO_ENGINE, 20, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<VideoEngineRecord*>(r)->query_only = 1; }},
      {"VIDEO_TRANSPORT", IOCTL_CARD_VIDEO_TRANSPORT, 32, READS | WRITES, nullptr},
      {"VIDEO_GET_BUFFER", IOCTL_CARD_VIDEO_GET_BUFFER, 48, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<VideoFrameRecord*>(r)->channel = 31; }},
      {"VIDEO_PRESENT_BUFFER", IOCTL_CARD_VIDEO_PRESENT_BUFFER, 48, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<VideoFrameRecord*>(r)->channel = 31; }},
      {"VIDEO_RELEASE_BUFFER", IOCTL_CARD_VIDEO_RELEASE_BUFFER, 48, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<VideoFrameRecord*>(r)->channel = 31; }},
      {"RENDER_BUFFER_COUNT", IOCTL_CARD_RENDER_BUFFER_COUNT, 4, WRITES, nullptr},
      {"RENDER_BUFFER", IOCTL_CARD_RENDER_BUFFER, 32, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<RenderBufferRecord*>(r)->channel = 31; }},
      {"GET_BAR", IOCTL_CARD_GET_BAR, 32, EXACT, nullptr},
      {"PROPERTY", IOCTL_CARD_PROPERTY, 32, READS | WRITES,
       [](DriverTest*, uint8_t* r) {
         auto* p = reinterpret_cast<CardPropertyRecord*>(r);
         p->id = VIDEO_ENGINE;
         p->get = 1;
       }},
      {"SERIAL_IO", IOCTL_CARD_SERIAL_IO, 78, EXACT,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<SerialPortRecord*>(r)->flags = SERIAL_NOTHING; }},
      {"SERIAL_SETTINGS", IOCTL_CARD_SERIAL_SETTINGS, 32, READS,
       [](DriverTest* t, uint8_t* r) {
         VideoFrameRecord get{};
         ASSERT_TRUE(t->Exchange(IOCTL_CARD_VIDEO_GET_BUFFER, &get));
         auto* s = reinterpret_cast<FrameSettingsRecord*>(r);
         s->buffer_id = get.buffer_id;
         s->flags = FRAME_SETTINGS_WORD;
       }},
      {"PCI_CONFIG", IOCTL_CARD_PCI_CONFIG, 32, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<PciConfigRecord*>(r)->read = 1; }},
      {"HANC_BUFFER", IOCTL_CARD_HANC_BUFFER, 48, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<HancBufferRecord*>(r)->operation = 9; }},
      {"VIDEO_SCALER", IOCTL_CARD_VIDEO_SCALER, 48, READS | WRITES,
       [](DriverTest*, uint8_t* r) {
         auto* s = reinterpret_cast<VideoScalerRecord*>(r);
         s->read_only = 1;
         s->selector = 16;
       }},
      {"GET_VIDEO_SYNC_COUNT", IOCTL_CARD_GET_VIDEO_SYNC_COUNT, 4, READS | WRITES, nullptr},
      {"FPGA_FLASH", IOCTL_CARD_FPGA_FLASH, 21, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<FpgaFlashRequest*>(r)->operation = 7; }},
      {"REGISTER_ACCESS", IOCTL_CARD_REGISTER_ACCESS, 32, READS | WRITES,
       [](DriverTest*, uint8_t* r) { reinterpret_cast<RegisterAccessRecord*>(r)->read = 1; }},
      {"AUDIO_INPUT_FRAME", IOCTL_CARD_AUDIO_INPUT_FRAME, 88, READS | WRITES,
       [](DriverTest*, uint8_t* r) {
         auto* a = reinterpret_cast<AudioInputFrameRecord*>(r);
         a->channel = 2;
         a->operation = AUDIO_FRAME_STATUS;
       }},
      {"SCALER_COEFFICIENTS", IOCTL_CARD_SCALER_COEFFICIENTS, 72, READS | WRITES,
       [](DriverTest*, uint8_t* r) {
         auto* s = reinterpret_cast<ScalerCoefficientRecord*>(r);
         s->read_only = 1;
         s->table = 1;
       }},
  };
  struct Shape {
    const char* what;
    int dIn, dOut;  // -1: one byte short; -2: empty
  };
  const Shape shapes[] = {{"record", 0, 0},  {"input short", -1, 0}, {"output short", 0, -1},
                          {"empty", -2, -2}, {"input longer", 8, 0}, {"output of 16", 0, -3}};
  for (const CodeCase& c : cases) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(c.name) + " / " + s.what);
      std::vector<uint8_t> in(256, 0), out(256, 0xEE);
      if (c.fill) c.fill(this, in.data());
      memcpy(out.data(), in.data(), c.record);
      DWORD inLength = s.dIn == -2 ? 0 : c.record + s.dIn;
      DWORD outLength = s.dOut == -2 ? 0 : s.dOut == -3 ? 16 : c.record + s.dOut;
      bool inShort = inLength < c.record, outShort = outLength < (c.answer ? c.answer : c.record);
      bool refused = ((c.rule & READS) && inShort) || ((c.rule & WRITES) && outShort) ||
                     ((c.rule & EXACT) && (inLength != c.record || outLength != c.record));
      DWORD returned = 99, error = 0;
      bool ok = Control(c.code, in.data(), inLength, out.data(), outLength, &returned, &error);
      if (refused) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(returned, 0u);
      } else {
        EXPECT_TRUE(ok) << "error " << error;
        EXPECT_LE(returned, outLength);
      }
    }
  }
}

TEST_F(QuillDispatch, UnknownCodesAndNullQuery) {
  DWORD returned = 99, error = 0;
  uint8_t buffer[32] = {};
  EXPECT_FALSE(Control(IOCTL_CARD_GET_FIELD_COUNT, buffer, 4, buffer, 4, &returned, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(Control(0x80002400u, buffer, 4, buffer, 4, &returned, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  // Nothing is written, so nothing is reported.
  EXPECT_TRUE(Control(IOCTL_CARD_NULL_QUERY, buffer, 32, buffer, 32, &returned, &error));
  EXPECT_EQ(returned, 0u);
}

TEST_F(QuillDispatch, TimingAdjustSetsAndGetsTheSameWord) {
  uint32_t word = 0x12345;
  DWORD returned = 99;
  ASSERT_TRUE(Control(IOCTL_CARD_TIMING_ADJUST, &word, 4, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  uint32_t got = 0;
  ASSERT_TRUE(Control(IOCTL_CARD_TIMING_ADJUST, nullptr, 0, &got, 4, &returned));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(got, word);
  DWORD error = 0;
  EXPECT_FALSE(Control(IOCTL_CARD_TIMING_ADJUST, nullptr, 0, nullptr, 0, &returned, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(QuillDispatch, AudioModeAnswersTheRateTheCardRuns) {
  struct Row {
    uint32_t set;
    uint32_t answer;
  } rows[] = {
      {0, AUDIO_MODE_48K | AUDIO_MODE_PLAYTHROUGH_OFF},
      // Asking for 96 kHz: the card stays at 48 kHz and says so.
      {AUDIO_MODE_SET_RATE | AUDIO_MODE_96K, AUDIO_MODE_SET_RATE | AUDIO_MODE_48K},
      {AUDIO_MODE_SET_PLAYTHROUGH | AUDIO_MODE_PLAYTHROUGH_ON,
       AUDIO_MODE_SET_PLAYTHROUGH | AUDIO_MODE_PLAYTHROUGH_ON | AUDIO_MODE_48K},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    uint32_t word = row.set;
    ASSERT_TRUE(Control(IOCTL_CARD_AUDIO_MODE, &word, row.set ? 4 : 0, &word, 4));
    EXPECT_EQ(word, row.answer);
  }
  uint32_t get = 0;
  ASSERT_TRUE(Control(IOCTL_CARD_AUDIO_MODE, nullptr, 0, &get, 4));
  EXPECT_EQ(get, AUDIO_MODE_48K | AUDIO_MODE_PLAYTHROUGH_ON);
}

TEST_F(QuillDispatch, SystemBuffersOfTheSharedRangeGoToOneOwnerEach) {
  // Each process gets a buffer of its own among 5-8 and learns which one.
  std::vector<uint32_t> chosen;
  for (uint64_t process = 7001; process < 7005; ++process) {
    tarn::kernel::ScopedProcess as(process, false);
    HANDLE h = Open(false);
    SystemBufferMapRecord64 map{};
    map.index = 6;
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, &n, nullptr));
    EXPECT_NE(map.user_address, 0u);
    chosen.push_back(map.index);
  }
  EXPECT_EQ(chosen, (std::vector<uint32_t>{5, 6, 7, 8}));
  {
    tarn::kernel::ScopedProcess as(7009, false);
    HANDLE h = Open(false);
    SystemBufferMapRecord64 map{};
    map.index = 5;
    DWORD n = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, &n, nullptr));
    map.index = 10;
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, &n, nullptr));
  }
}

// A process's last close gives its system buffers back: each later process,
// one given a recycled id included, maps all four shared buffers and buffer 9
// again, each a live view in it, while another process keeps the card open.
TEST_F(QuillDispatch, AProcessLastCloseGivesItsSystemBuffersBack) {
  Sync();  // another process keeps the card open throughout
  for (uint64_t process : {7101, 7102, 7101}) {
    tarn::kernel::ScopedProcess as(process, false);
    HANDLE h = Open(false);
    int mapped = 0;
    for (uint32_t index : {6u, 6u, 6u, 6u, 6u, 9u}) {
      SystemBufferMapRecord64 map{};
      map.index = index;
      DWORD n = 0;
      if (!DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, &n, nullptr))
        continue;
      ++mapped;
      *reinterpret_cast<volatile uint8_t*>(uintptr_t(map.user_address)) = uint8_t(process);
    }
    EXPECT_EQ(mapped, 5) << "process " << process << ": buffers 5-8 and 9, a fifth of 5-8 refused";
    Close(h);
  }
}

TEST_F(QuillDispatch, ThirtyTwoBitCallersSendTheShortRecords) {
  tarn::kernel::ScopedProcess as(7301, true);
  HANDLE h = Open(false);
  DWORD n = 0;
  BarInfoRecord32 bar{};
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_CARD_GET_BAR, &bar, sizeof bar, &bar, sizeof bar, &n, nullptr));
  EXPECT_EQ(n, sizeof bar);
  EXPECT_EQ(bar.length, 0x1000000u);
  BarInfoRecord64 wide{};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_CARD_GET_BAR, &wide, sizeof wide, &wide, sizeof wide, &n, nullptr));
  SystemBufferMapRecord32 map{9, 0};
  ASSERT_TRUE(
      DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, &n, nullptr));
  EXPECT_EQ(n, sizeof map);
  EXPECT_NE(map.user_address, 0u);
  SystemBufferMapRecord32 unmap{9, map.user_address};
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &unmap, sizeof unmap, &unmap, sizeof unmap,
                              &n, nullptr));
  EXPECT_EQ(unmap.user_address, 0u);
}

TEST_F(QuillDispatch, RegisterAccessStaysInsideTheRegisterWindow) {
  struct Row {
    uint32_t offset;
    bool ok;
  } rows[] = {{0, true},          {0x40, true},        {0xFFFFFC, true},
              {0x1000000, false}, {0xFFFFFFFC, false}, {0x42, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    RegisterAccessRecord r{};
    r.read = 1;
    r.offset = row.offset;
    DWORD error = 0;
    EXPECT_EQ(Exchange(IOCTL_CARD_REGISTER_ACCESS, &r, &error), row.ok);
    if (!row.ok) {
      EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
    }
  }
  RegisterAccessRecord id{};
  id.read = 1;
  ASSERT_TRUE(Exchange(IOCTL_CARD_REGISTER_ACCESS, &id));
  EXPECT_EQ((id.value >> 16) & 0x3FF, card_->Board().firmwareVersion);
}

// Writes to the DMA engines and the interrupt registers are refused and
// change nothing; they can still be read, other registers written, and
// transfers go on.
TEST_F(QuillDispatch, RegisterAccessNeverWritesTheDmaEnginesOrInterrupts) {
  for (uint32_t offset : {0x20u, 0x24u, 0x28u, 0x2Cu, 0x30u, 0x34u, 0x38u, 0x3Cu, 0x40u, 0x60u}) {
    SCOPED_TRACE(offset);
    RegisterAccessRecord before{};
    before.read = 1;
    before.offset = offset;
    ASSERT_TRUE(Exchange(IOCTL_CARD_REGISTER_ACCESS, &before));
    RegisterAccessRecord write{};
    write.offset = offset;
    write.value = offset == 0x40u ? 0u : 0x12345678u;
    DWORD error = 0;
    EXPECT_FALSE(Exchange(IOCTL_CARD_REGISTER_ACCESS, &write, &error));
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    RegisterAccessRecord after{};
    after.read = 1;
    after.offset = offset;
    ASSERT_TRUE(Exchange(IOCTL_CARD_REGISTER_ACCESS, &after));
    if (offset != 0x60u) {
      EXPECT_EQ(after.value, before.value);
    }
  }
  RegisterAccessRecord routing{};
  routing.offset = 0xA000;
  routing.value = 0x3;
  EXPECT_TRUE(Exchange(IOCTL_CARD_REGISTER_ACCESS, &routing));
  HostBuffer frame(64 * 1024, 0x5A);
  EXPECT_EQ(Transfer(false, frame.memory, 64 * 1024, 0, 0), 0u) << "transfers still complete";
}

// The scaler's window comes as floats for unsigned window words: a value no
// such word holds is refused and leaves the window and its registers as they
// were; a window that fits is applied and read back.
TEST_F(QuillDispatch, ScalerWindowTakesOnlyValuesItsWordsHold) {
  const float inf = std::numeric_limits<float>::infinity();
  const float kept[8] = {1080, 1920, 0, 0, 540, 960, 0, 0};
  const float fits[8] = {720, 1280, 8, 16, 360, 640, 4, 2};
  auto sourceWindowRegister = [this] {
    RegisterAccessRecord r{};
    r.read = 1;
    r.offset = 0x43020;
    EXPECT_TRUE(Exchange(IOCTL_CARD_REGISTER_ACCESS, &r));
    return r.value;
  };
  struct Row {
    const char* what;
    int index;  // the window value replaced, -1 for the whole window that fits
    float value;
    bool applied;
  } rows[] = {
      {"+inf width", 1, inf, false},   {"-inf x", 3, -inf, false},
      {"NaN height", 0, std::numeric_limits<float>::quiet_NaN(), false},
      {"5e9 destination width", 5, 5e9f, false}, {"2^32 destination y", 6, 4294967296.0f, false},
      {"-1 destination x", 7, -1.0f, false},    {"a window that fits", -1, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VideoScalerRecord set{};
    set.selector = 16;
    memcpy(set.params, kept, sizeof kept);
    set.params[8] = set.params[9] = 0.5f;
    ASSERT_TRUE(Exchange(IOCTL_CARD_VIDEO_SCALER, &set));
    const uint32_t registerBefore = sourceWindowRegister();

    VideoScalerRecord asked{};
    asked.selector = 16;
    memcpy(asked.params, row.index < 0 ? fits : kept, sizeof kept);
    if (row.index >= 0) asked.params[row.index] = row.value;
    asked.params[8] = asked.params[9] = 0.5f;
    DWORD returned = 99, error = 0;
    EXPECT_EQ(Control(IOCTL_CARD_VIDEO_SCALER, &asked, sizeof asked, &asked, sizeof asked, &returned, &error),
              row.applied);
    if (!row.applied) {
      EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(returned, 0u);
    }

    VideoScalerRecord now{};
    now.read_only = 1;
    now.selector = 16;
    ASSERT_TRUE(Exchange(IOCTL_CARD_VIDEO_SCALER, &now));
    const float* expected = row.applied ? fits : kept;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(now.params[i], expected[i]) << "window value " << i;
    if (row.applied)
      EXPECT_EQ(sourceWindowRegister(), (uint32_t(16 + 1280) << 16) | 16u);
    else
      EXPECT_EQ(sourceWindowRegister(), registerBefore);
  }
}

TEST_F(QuillDispatch, PropertiesAndVideoPropertiesOfTheCard) {
  VideoPropertiesRecord video{};
  ASSERT_TRUE(Control(IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video));
  EXPECT_EQ(video.card_type, 9u);
  EXPECT_EQ(video.layer_word, 0u);
  EXPECT_EQ(video.revision, card_->Board().firmwareVersion);
  EXPECT_EQ(video.capabilities, 0x60E1E03u);
  // Properties 49/50 are kept per playback channel; an input channel takes the set and keeps nothing.
  ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, 7680, VIDEO_CHANNEL_OUTPUT_A));
  uint32_t v = 0;
  ASSERT_TRUE(GetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, VIDEO_CHANNEL_OUTPUT_A, &v));
  EXPECT_EQ(v, 7680u);
  ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, 7680, VIDEO_CHANNEL_INPUT_A));
  v = 5;
  ASSERT_TRUE(GetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, VIDEO_CHANNEL_INPUT_A, &v));
  EXPECT_EQ(v, 5u);
  // Timing: a set of (5 << 32 | 16) reads back 5.
  ASSERT_TRUE(SetProperty(TIMING_ADJUST, 0, VIDEO_CHANNEL_OUTPUT_A, (5ull << 32) | 16));
  ASSERT_TRUE(GetProperty(TIMING_ADJUST, VIDEO_CHANNEL_OUTPUT_A, &v));
  EXPECT_EQ(v, 5u);
  // Unknown ids, ids past 72, and channels without a fifo fail.
  EXPECT_FALSE(SetProperty(73, 1, VIDEO_CHANNEL_OUTPUT_A));
  EXPECT_FALSE(SetProperty(VERTICAL_FLIP, 1, 7));
  EXPECT_FALSE(GetProperty(VIDEO_ENGINE, 30, &v));
}

}  // namespace
}  // namespace quilldrv

namespace quilldrv {
namespace {

// Configuration writes never move the card's windows: a write touching a
// base address register or the expansion ROM base is refused and the
// register keeps its value; other registers take the write.
TEST_F(QuillDispatch, ConfigurationWritesLeaveTheWindowsAlone) {
  auto read = [&](uint32_t offset) {
    PciConfigRecord r{};
    r.offset = offset;
    r.read = 1;
    EXPECT_TRUE(Exchange(IOCTL_CARD_PCI_CONFIG, &r));
    return r.value & 0xFFFF;
  };
  struct Case {
    uint32_t offset;
    bool refused;
  } cases[] = {
      {0x0F, true}, {0x10, true}, {0x12, true},  {0x1A, true},  {0x26, true},
      {0x30, true}, {0x32, true}, {0x0C, false}, {0x28, false}, {0x3C, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const uint32_t before = read(c.offset);
    PciConfigRecord w{};
    w.offset = c.offset;
    w.value = before ^ 0x00F0;
    DWORD error = 0;
    EXPECT_EQ(Exchange(IOCTL_CARD_PCI_CONFIG, &w, &error), !c.refused);
    if (c.refused) {
      EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
      EXPECT_EQ(read(c.offset), before);
    }
  }
}

// The first sync wait after the card starts, before any field (the layer's
// clock stands still): it goes pending at once instead of holding the
// caller's thread until a first interrupt; a field completes it.
TEST_F(QuillDispatch, TheFirstSyncWaitPendsWithoutWaitingForAField) {
  VideoSyncWaitRecord w{};
  w.kind = SYNC_WAIT_OUTPUT_FIELD;
  w.wanted_count = ~0u;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE async = Async();
  auto issued = std::async(std::launch::async, [&] {
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(async, IOCTL_CARD_WAIT_VIDEO_SYNC, &w, sizeof w, &w, sizeof w, &n, &ov);
    return ok ? DWORD(0) : GetLastError();
  });
  // Bounded in real time only to turn a hang into a failure.
  const bool returned = issued.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the request held its caller until a field came";
  if (!returned) StepFields(2);
  EXPECT_EQ(issued.get(), DWORD(ERROR_IO_PENDING));
  StepFields(2);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_OBJECT_0));
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(async, &ov, &n, FALSE));
  CloseHandle(ov.hEvent);
}

// A flash request that fails says so and still brings its record back: an
// operation the part refuses (an erase of a locked sector) with the part's
// status byte, and a raw command the controller could not take with the
// controller's ready bit clear.
TEST_F(QuillDispatch, FlashFailuresAnswerTheirRecordWithTheFailure) {
  FpgaFlashRequest erase{};
  erase.operation = FPGA_FLASH_ERASE_SECTOR;
  erase.address = 3 * 32768;  // stays locked
  DWORD returned = 0, error = 0;
  EXPECT_FALSE(Control(IOCTL_CARD_FPGA_FLASH, &erase, sizeof erase, &erase, sizeof erase, &returned, &error));
  EXPECT_EQ(returned, sizeof erase);
  EXPECT_EQ(erase.data_byte & 0x82, 0x82) << "ready, lock error";

  FpgaFlashRequest unlock{};
  unlock.operation = FPGA_FLASH_UNLOCK_SECTOR;
  unlock.address = 0x8000;
  ASSERT_TRUE(Exchange(IOCTL_CARD_FPGA_FLASH, &unlock));
  EXPECT_EQ(unlock.data_byte, 0x80);

  // The controller stays busy past the driver's bound: the raw command is
  // not written, and the request says so.
  card_->ArmFault(tarnhw::CardFault::StuckFlashController);
  FpgaFlashRequest busy{};
  busy.operation = FPGA_FLASH_COMMAND_STATUS;
  busy.command = 0x1E;
  EXPECT_FALSE(Control(IOCTL_CARD_FPGA_FLASH, &busy, sizeof busy, &busy, sizeof busy, &returned, &error));
  EXPECT_EQ(error, DWORD(ERROR_BUSY));
  EXPECT_EQ(returned, sizeof busy);
  EXPECT_EQ(busy.ready, 0) << "the controller stayed busy";
}

}  // namespace
}  // namespace quilldrv
