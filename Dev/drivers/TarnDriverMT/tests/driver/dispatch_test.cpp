// The control dispatcher: every control code with a short, an exact and a
// long input and output. A short request is refused with Information 0; no
// answer reports more than the output holds (the kernel layer checks every
// completion against the output length and the poisoned tail of the input).
#include <algorithm>
#include <functional>

#include "driver_fixture.h"

namespace drvtest {
namespace {

struct Outcome {
  NTSTATUS status;
  ULONG_PTR information;
};

class Dispatch : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    handle_ = Open(true);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(handle_);
    DriverTest::TearDown();
  }

  // Sends a request on the overlapped handle and gives back its final
  // status and Information; a request still pending is cancelled.
  Outcome Send(DWORD code, std::vector<uint8_t> in, DWORD outLength) {
    std::vector<uint8_t> out(outLength + 16, 0xCD);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DeviceIoControl(handle_, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                    outLength ? out.data() : nullptr, outLength, nullptr, &ov);
    if (WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) {
      tarn::kernel::WaitIdle();
      if (WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) CancelIo(handle_);
    }
    WaitForSingleObject(ov.hEvent, INFINITE);
    for (int i = 0; i < 100000 && __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING; ++i)
      Sleep(0);
    CloseHandle(ov.hEvent);
    for (size_t i = outLength; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCD) << "written past the output";
    return {NTSTATUS(ov.Internal), ov.InternalHigh};
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Codes the core answers itself, with a record that asks for something the
// card can do, and the Information of the answer.
struct CoreCase {
  ULONG code;
  std::function<void(std::vector<uint8_t>&)> fill;
  ULONG information;
};

TEST_F(Dispatch, EveryCodeWithShortExactAndLongBuffers) {
  const bool is32 = false;
  const ULONG barRecord = is32 ? sizeof(BarInfoRecord32) : sizeof(BarInfoRecord64);
  const ULONG mapRecord = is32 ? sizeof(SystemBufferMapRecord32) : sizeof(SystemBufferMapRecord64);
  auto word = [](ULONG offset, ULONG value) {
    return [=](std::vector<uint8_t>& r) {
      if (r.size() >= offset + 4) memcpy(r.data() + offset, &value, 4);
    };
  };
  const std::vector<CoreCase> core = {
      {IOCTL_CARD_GET_FIELD_COUNT, word(0, 0), 4},
      {IOCTL_CARD_WAIT_VIDEO_SYNC,
       [](std::vector<uint8_t>& r) {
         if (r.size() >= 2) r[1] = 0x80;  // answer at once: wanted 0 is reached
       },
       sizeof(VideoSyncWaitRecord)},
      {IOCTL_CARD_MAP_SYSTEM_BUFFER, word(0, 9), mapRecord},
      {IOCTL_CARD_NULL_QUERY, nullptr, 0},
      {IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, sizeof(VideoPropertiesRecord)},
      {IOCTL_CARD_RENDER_BUFFER_COUNT, nullptr, 4},
      {IOCTL_CARD_GET_BAR, word(0, 1), barRecord},
      {IOCTL_CARD_EXTENDED_OPERATION, nullptr, 24},
      {IOCTL_CARD_ANALOG_PROPERTY,
       [](std::vector<uint8_t>& r) {
         if (r.size() >= 24) r[4] = ANALOG_INPUT_PEDESTAL, r[20] = 1;
       },
       sizeof(AnalogPropertyRecord)},
      {IOCTL_CARD_CONNECTOR_PROPERTY,
       [](std::vector<uint8_t>& r) {
         if (r.size() >= 16) r[0] = 2, r[8] = CONNECTOR_SDI_A;
       },
       sizeof(ConnectorEntry)},
      {IOCTL_CARD_PCI_CONFIG, word(16, 1), sizeof(PciConfigRecord)},
      {IOCTL_CARD_GET_VIDEO_SYNC_COUNT, word(0, 2), 4},
  };
  auto coreCase = [&](ULONG code) -> const CoreCase* {
    for (const CoreCase& c : core)
      if (c.code == code) return &c;
    return nullptr;
  };

  // What each code must carry, from the interface's records: the input it
  // reads and the output it answers (kByHandler: the handler checks the
  // 32- and 64-bit forms itself). Codes missing here are not this driver's.
  constexpr ULONG kByHandler = 0xFFFFFFFFu;
  struct Expected {
    ULONG code, in, out;
  };
  const Expected expected[] = {
      {IOCTL_CARD_GET_FIELD_COUNT, 4, 4},
      // The device library's asynchronous wait leaves room for the record up
      // to its field count (+12).
      {IOCTL_CARD_WAIT_VIDEO_SYNC, sizeof(VideoSyncWaitRecord), 16},
      {IOCTL_CARD_MAP_SYSTEM_BUFFER, kByHandler, kByHandler},
      {IOCTL_CARD_UNMAP_SYSTEM_BUFFER, kByHandler, kByHandler},
      {IOCTL_CARD_TIMING_ADJUST, 0, 0},
      {IOCTL_CARD_NULL_QUERY, 0, 0},
      {IOCTL_CARD_GET_AUDIO_PROPERTIES, 0, sizeof(AudioPropertiesRecord)},
      {IOCTL_CARD_AUDIO_MODE, 0, 4},
      {IOCTL_CARD_AUDIO_OUTPUT_CONTROL, 4, 4},
      {IOCTL_CARD_AUDIO_CAPTURE_CONTROL, 4, 4},
      {IOCTL_CARD_GET_VIDEO_PROPERTIES, 0, sizeof(VideoPropertiesRecord)},
      {IOCTL_CARD_VIDEO_ENGINE, sizeof(VideoEngineRecord), sizeof(VideoEngineRecord)},
      {IOCTL_CARD_VIDEO_TRANSPORT, sizeof(VideoTransportRecord), sizeof(VideoTransportRecord)},
      {IOCTL_CARD_VIDEO_GET_BUFFER, sizeof(VideoFrameRecord), sizeof(VideoFrameRecord)},
      {IOCTL_CARD_VIDEO_PRESENT_BUFFER, sizeof(VideoFrameRecord), sizeof(VideoFrameRecord)},
      {IOCTL_CARD_VIDEO_RELEASE_BUFFER, sizeof(VideoFrameRecord), sizeof(VideoFrameRecord)},
      {IOCTL_CARD_RENDER_BUFFER_COUNT, 0, 4},
      {IOCTL_CARD_RENDER_BUFFER, sizeof(RenderBufferRecord), sizeof(RenderBufferRecord)},
      {IOCTL_CARD_GET_BAR, kByHandler, kByHandler},
      {IOCTL_CARD_FLUSH_IRP, 4, 0},
      {IOCTL_CARD_EXTENDED_OPERATION, 24, 24},
      {IOCTL_CARD_WAIT_AUDIO_OUTPUT, 0, 8},
      {IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, 0, 4},
      {IOCTL_CARD_RESET_AUDIO_OUTPUT, 0, 0},
      {IOCTL_CARD_ANALOG_PROPERTY, sizeof(AnalogPropertyRecord), sizeof(AnalogPropertyRecord)},
      {IOCTL_CARD_PROPERTY, sizeof(CardPropertyRecord), sizeof(CardPropertyRecord)},
      {IOCTL_CARD_WAIT_AUDIO_INPUT, 0, 8},
      {IOCTL_CARD_RESET_AUDIO_INPUT, 0, 0},
      {IOCTL_CARD_SERIAL_IO, sizeof(SerialPortRecord), sizeof(SerialPortRecord)},
      {IOCTL_CARD_SERIAL_SETTINGS, sizeof(FrameSettingsRecord), 4},
      {IOCTL_CARD_GET_AUDIO_INPUT_STATUS, sizeof(AudioInputFifoStatus), sizeof(AudioInputFifoStatus)},
      {IOCTL_CARD_AUDIO_INPUT_ADVANCE, sizeof(AudioInputFifoStatus), sizeof(AudioInputFifoStatus)},
      {IOCTL_CARD_CONNECTOR_PROPERTY, sizeof(ConnectorEntry), sizeof(ConnectorEntry)},
      {IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, sizeof(AudioOutputDataHeader), 0},
      {IOCTL_CARD_PCI_CONFIG, sizeof(PciConfigRecord), sizeof(PciConfigRecord)},
      {IOCTL_CARD_GET_AUDIO_INPUT_DATA, sizeof(AudioInputDataRequest), 0},
      {IOCTL_CARD_HANC_BUFFER, sizeof(HancBufferRecord), sizeof(HancBufferRecord)},
      {IOCTL_CARD_HANC_INPUT_FIFO, sizeof(HancBufferRecord), sizeof(HancBufferRecord)},
      {IOCTL_CARD_HANC_OUTPUT_FIFO, sizeof(HancBufferRecord), sizeof(HancBufferRecord)},
      {IOCTL_CARD_GET_VIDEO_SYNC_COUNT, 4, 4},
  };
  auto expectedOf = [&](ULONG code) -> const Expected* {
    for (const Expected& e : expected)
      if (e.code == code) return &e;
    return nullptr;
  };

  for (const TarnControlCodeInfo& info : kTarnControlCodes) {
    SCOPED_TRACE(info.name);
    ULONG in = 0, out = 0;
    NTSTATUS tooShort = 0;
    const Expected* e = expectedOf(info.code);
    const bool known = ControlCodeLengths(info.code, &in, &out, &tooShort);
    EXPECT_EQ(known, e != nullptr);
    if (known && e) {
      // The driver's rule is the interface's; the requests below use the
      // interface's lengths.
      EXPECT_EQ(in, e->in);
      EXPECT_EQ(out, e->out);
      in = e->in;
      out = e->out;
    }
    if (!known) {
      // Not a code of this driver: refused whatever the lengths.
      for (ULONG length : {0u, info.record_bytes, info.record_bytes + 16}) {
        Outcome o = Send(info.code, std::vector<uint8_t>(length), length);
        EXPECT_EQ(o.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(o.information, 0u);
      }
      continue;
    }
    if (in == 0xFFFFFFFFu) in = out = info.code == IOCTL_CARD_GET_BAR ? barRecord : mapRecord;
    if (info.code == IOCTL_CARD_TIMING_ADJUST) {
      EXPECT_EQ(Send(info.code, {}, 0).status, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(Send(info.code, {}, 3).status, STATUS_INVALID_PARAMETER);
      Outcome set = Send(info.code, std::vector<uint8_t>(4), 0);
      EXPECT_EQ(set.status, STATUS_SUCCESS);
      EXPECT_EQ(set.information, 0u);
      Outcome get = Send(info.code, {}, 4);
      EXPECT_EQ(get.status, STATUS_SUCCESS);
      EXPECT_EQ(get.information, 4u);
      continue;
    }
    const CoreCase* c = coreCase(info.code);
    struct Lengths {
      const char* what;
      ULONG in, out;
      bool shortOne;
    };
    std::vector<Lengths> cases;
    if (in) cases.push_back({"short input", in - 1, out, true});
    if (in > 1) cases.push_back({"no input", 0, out, true});
    if (out) cases.push_back({"short output", in, out - 1, true});
    cases.push_back({"exact", in, out, false});
    cases.push_back({"long", in + 16, out + 16, false});
    for (const Lengths& l : cases) {
      SCOPED_TRACE(l.what);
      std::vector<uint8_t> record(l.in, 0);
      if (c && c->fill) c->fill(record);
      // An unmap names a view the process holds.
      if (info.code == IOCTL_CARD_UNMAP_SYSTEM_BUFFER && l.in >= mapRecord) {
        std::vector<uint8_t> map(mapRecord, 0);
        map[0] = 9;
        SystemBufferMapRecord64 mapped{};
        DWORD n = 0;
        HANDLE h = Open();
        ASSERT_TRUE(Control(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, map.data(), mapRecord, &mapped, mapRecord, &n));
        CloseHandle(h);
        memcpy(record.data(), &mapped, mapRecord);
      }
      Outcome o = Send(info.code, record, l.out);
      EXPECT_LE(o.information, l.out);
      if (l.shortOne) {
        EXPECT_EQ(o.status, tooShort);
        EXPECT_EQ(o.information, 0u);
      } else if (c) {
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        // A sync wait answers as much of its record as the output holds.
        EXPECT_EQ(o.information, std::min<ULONG_PTR>(c->information, l.out));
      } else if (info.code == IOCTL_CARD_UNMAP_SYSTEM_BUFFER) {
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.information, mapRecord);
      } else {
        // Served by the media paths (or their stand-in), which answer for the content.
        EXPECT_NE(o.status, STATUS_PENDING);
      }
    }
  }
}

TEST_F(Dispatch, VideoSyncCountChannelMapping) {
  struct Case {
    ULONG asked;
    ULONG read;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3}, {7, 2}};
  Step(200'000'000);  // some fields on the output and the inputs
  for (const Case& c : cases) {
    ULONG in = c.asked, out = 0xFFFFFFFF;
    HANDLE h = Open();
    ASSERT_TRUE(Control(h, IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &in, 4, &out, 4));
    CloseHandle(h);
    EXPECT_EQ(out, ReadFieldCount(Ext(), c.read)) << c.asked;
  }
}

// Transport, get and present name a channel of the 30-entry table.
TEST_F(Dispatch, ChannelsPastTheTableAreRefused) {
  for (DWORD code :
       {IOCTL_CARD_VIDEO_TRANSPORT, IOCTL_CARD_VIDEO_GET_BUFFER, IOCTL_CARD_VIDEO_PRESENT_BUFFER}) {
    for (uint32_t channel : {30u, 0xFFFFFFFFu}) {
      std::vector<uint8_t> record(48, 0);
      memcpy(record.data(), &channel, 4);
      const DWORD length = code == IOCTL_CARD_VIDEO_TRANSPORT ? 32 : 48;
      record.resize(length);
      Outcome o = Send(code, record, length);
      EXPECT_EQ(o.status, STATUS_INVALID_PARAMETER) << std::hex << code << " " << channel;
      EXPECT_EQ(o.information, 0u);
    }
  }
}

TEST_F(Dispatch, GetBarFromAProcessThatNeverOpenedTheCard) {
  HANDLE h = Open();
  BarInfoRecord64 record{};
  record.bar = 1;
  BarInfoRecord64 answer{};
  {
    tarn::kernel::ScopedProcess other(777, false);
    ASSERT_TRUE(Control(h, IOCTL_CARD_GET_BAR, &record, sizeof record, &answer, sizeof answer));
  }
  EXPECT_EQ(answer.user_address, 0u);
  EXPECT_EQ(answer.length, tarnhw::kFpgaWindowLength);
  record.bar = 5;
  DWORD error = 0;
  EXPECT_FALSE(
      Control(h, IOCTL_CARD_GET_BAR, &record, sizeof record, &answer, sizeof answer, nullptr, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

// Configuration space: reads answer what the access gave; writes to the base
// address registers are refused; other writes reach the card.
TEST_F(Dispatch, PciConfigAccess) {
  HANDLE h = Open();
  struct Case {
    ULONG offset;
    ULONG read;
    ULONG value;
    bool ok;
  } cases[] = {
      {0, 1, 0, true},        // vendor id
      {2, 1, 0, true},        // device id
      {0x10, 0, 0, false},    // BAR 0
      {0x26, 0, 0, false},    // last BAR word
      {0x0E, 0, 0x12, true},  // below the BARs
      {0x3C, 0, 0x0B, true},  // interrupt line
      {255, 1, 0, false},     // past the header space
  };
  for (const Case& c : cases) {
    PciConfigRecord r{};
    r.offset = c.offset;
    r.read = c.read;
    r.value = c.value;
    DWORD n = 0;
    EXPECT_EQ(Control(h, IOCTL_CARD_PCI_CONFIG, &r, sizeof r, &r, sizeof r, &n), c.ok) << c.offset;
    if (c.ok && c.read && c.offset == 0) {
      EXPECT_EQ(r.value, 0x10B5u);
    }
    if (c.ok && c.read && c.offset == 2) {
      EXPECT_EQ(r.value, 0x9056u);
    }
  }
  CloseHandle(h);
}

// A configuration access the bus does not carry out is reported as failed.
class DispatchBrokenConfig : public Dispatch {
 protected:
  tarn::kernel::PciCard PciCard() override {
    tarn::kernel::PciCard pci = card_->Pci().Card();
    auto read = pci.read_config;
    pci.read_config = [read](ULONG offset, void* buffer, ULONG length) -> ULONG {
      return offset == 0x40 ? 0 : read(offset, buffer, length);
    };
    return pci;
  }
};

TEST_F(DispatchBrokenConfig, FailedAccessIsReported) {
  HANDLE h = Open();
  PciConfigRecord r{};
  r.offset = 0x40;
  r.read = 1;
  DWORD n = 0, error = 0;
  EXPECT_FALSE(Control(h, IOCTL_CARD_PCI_CONFIG, &r, sizeof r, &r, sizeof r, &n, &error));
  EXPECT_EQ(n, 0u);
  r.offset = 0x42;
  EXPECT_TRUE(Control(h, IOCTL_CARD_PCI_CONFIG, &r, sizeof r, &r, sizeof r, &n));
  EXPECT_EQ(n, sizeof r);
  CloseHandle(h);
}

// Saving the analog settings (attribute 18) stores the genlock reference
// and the monitor channels under the service key.
TEST_F(Dispatch, AnalogSaveStoresReferenceAndMonitors) {
  PTARN_CARD card = Ext()->Card;
  card->ops.SetGenlockSource(card, GENLOCK_SDI_A);
  card->ops.SetGenLockTiming(card, 321);
  Ext()->AnalogMonitorLeft = 5;
  Ext()->AnalogMonitorRight = 6;
  HANDLE h = Open();
  AnalogPropertyRecord r{};
  r.attribute = ANALOG_ACTION_SAVE;
  DWORD n = 0;
  Control(h, IOCTL_CARD_ANALOG_PROPERTY, &r, sizeof r, &r, sizeof r, &n);
  CloseHandle(h);
  uint32_t source = 0, timing = 0, left = 0, right = 0;
  ASSERT_TRUE(GetDword("MIREN_REF_SIG_SRC", &source));
  EXPECT_EQ(source, card->ops.GetGenlockFormat(card) & 0xFFFF0000u);
  if (source == (1u << 17)) {
    ASSERT_TRUE(GetDword("MIREN_SDIA_REF_SIG_TIM", &timing));
    EXPECT_EQ(timing, 321u);
  }
  ASSERT_TRUE(GetDword("ANALOG_MONITOR_LEFT", &left));
  ASSERT_TRUE(GetDword("ANALOG_MONITOR_RIGHT", &right));
  EXPECT_EQ(left, 5u);
  EXPECT_EQ(right, 6u);
}

// The audio properties are built from zero: whatever the request's buffer held
// before (the caller's input, or the unwritten rest of the system buffer)
// never shows through in the flags word.
TEST_F(Dispatch, AudioPropertiesAnswerOnlyWhatTheDriverWrote) {
  const uint32_t known = AUDIO_PROP_INPUTS | AUDIO_PROP_OUTPUTS | AUDIO_PROP_PLAYTHROUGH;
  HANDLE h = Open();
  for (size_t in : {size_t(0), sizeof(AudioPropertiesRecord)}) {
    AudioPropertiesRecord r{};
    std::vector<uint8_t> input(in, 0xFF);
    DWORD n = 0;
    ASSERT_TRUE(Control(h, IOCTL_CARD_GET_AUDIO_PROPERTIES, in ? input.data() : nullptr, DWORD(in), &r,
                        sizeof r, &n));
    EXPECT_EQ(r.flags & ~known, 0u) << "input of " << in << " bytes";
    EXPECT_EQ(r.flags & AUDIO_PROP_INPUTS, r.input_channels ? uint32_t(AUDIO_PROP_INPUTS) : 0u);
  }
  CloseHandle(h);
}

}  // namespace
}  // namespace drvtest
