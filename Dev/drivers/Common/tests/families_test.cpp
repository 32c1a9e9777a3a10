// What the skeleton gives every card family, run on each family's loadable
// driver and simulated card: the same behaviour, checked once for both.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/registry_store.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeCard.h"
#include "hwtest/CardTestBase.h"
#include "loomset_defs.h"
#include "quill/QuillCard.h"
#include "tarn_ioctl.h"
#include "testing/scratch.h"
#include "testing/virtual_steps.h"

namespace {

enum class Family { Bridge, Quill };

struct FamilyRow {
  Family family;
  const char* name;
  const char* library;
  const char* service;
};

const FamilyRow kFamilies[] = {
    {Family::Bridge, "Bridge", "TarnDriverMT.dll", "TarnDriverMT"},
    {Family::Quill, "Quill", "TarnQuillDriver.dll", "TarnQuillDriver"},
};

// A started kernel on virtual time, the family's simulated card on the bus
// (with the firmware file a bridge-chip card loads), its driver library
// loaded and the card started under it.
class CardFamilies : public tarnhw::CardTestBase, public ::testing::WithParamInterface<FamilyRow> {
 protected:
  CardFamilies() : CardTestBase({.processors = 2, .passingPauses = true}) {}

  void SetUp() override {
    CardTestBase::SetUp();
    static std::atomic<int> serial{0};
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/FamiliesRoot" + std::to_string(serial++));
    serviceKey_ = tarn::kernel::ServiceKeyPath(GetParam().service);
    tarn::registry::DeleteKey(serviceKey_);
    tarn::registry::CreateKey(serviceKey_);
    if (GetParam().family == Family::Bridge) {
      tarnhw::BridgeCardConfig config;
      config.slot = 1;
      bridge_ = std::make_unique<tarnhw::BridgeCard>(*scheduler_, config);
      const std::string folder = tarn::kernel::SystemRoot() + "/System32/Drivers";
      ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
      const auto design = bridge_->Board().design;
      const std::vector<uint8_t> image = tarnhw::MakeFpgaImage(design, 0x0423, 512);
      std::ofstream(folder + (design == tarnhw::FpgaDesign::Miren ? "/Miren_423.rbf" : "/Tolv_089.rbf"),
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      pci_ = bridge_->Pci().Card();
    } else {
      tarnhw::QuillCardConfig config;
      config.cardType = 9;
      config.slot = 3;
      quill_ = std::make_unique<tarnhw::QuillCard>(*scheduler_, config);
      pci_ = quill_->Pci().Card();
    }
    module_ = LoadLibraryA(GetParam().library);
    ASSERT_NE(module_, nullptr) << GetParam().library;
    FARPROC address = GetProcAddress(module_, "DriverEntry");
    ASSERT_NE(address, nullptr);
    PDRIVER_INITIALIZE entry = nullptr;
    memcpy(&entry, &address, sizeof entry);
    driver_ = tarn::kernel::LoadDriver(GetParam().service, entry);
    ASSERT_NE(driver_, nullptr);
    AddCard();
  }

  void ReleaseCard() override {
    for (HANDLE h : handles_) CloseHandle(h);
    tarn::kernel::WaitIdle();
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    if (driver_) tarn::kernel::UnloadDriver(driver_);
    tarn::kernel::WaitIdle();
    bridge_.reset();
    quill_.reset();
  }

  void TearDown() override {
    CardTestBase::TearDown();
    tarn::registry::DeleteKey(serviceKey_);
  }

  void AddCard() {
    pdo_ = tarn::kernel::AddPciDevice(pci_);
    ASSERT_NE(pdo_, nullptr);
    ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), STATUS_SUCCESS);
  }

  HANDLE Open(bool overlapped = false) {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  static bool AskProperties(HANDLE h, DWORD* error = nullptr) {
    VideoPropertiesRecord video{};
    DWORD n = 0;
    const bool ok =
        DeviceIoControl(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    return ok && n == sizeof video;
  }

  std::unique_ptr<tarnhw::BridgeCard> bridge_;
  std::unique_ptr<tarnhw::QuillCard> quill_;
  tarn::kernel::PciCard pci_{};
  std::string serviceKey_;
  HMODULE module_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::vector<HANDLE> handles_;
};

// The system shuts down while a caller keeps asking and the card keeps
// interrupting: the card is taken down behind its gate (requests under way
// finish, later ones are refused, transfers too), the remove that follows
// gives its number back, and the next card is card 0 again.
TEST_P(CardFamilies, ShutdownTakesTheCardDownBehindItsGate) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    while (!stop)
      if (AskProperties(h)) ++answered;
  });
  std::thread fields([&] {
    while (!stop) tarn::clock::Advance(1'000'000);
  });
  while (answered < 20) std::this_thread::yield();
  tarn::kernel::Shutdown();
  DWORD error = 0;
  EXPECT_FALSE(AskProperties(h, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  std::vector<uint8_t> frame(4096);
  DWORD moved = 0;
  EXPECT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &moved, nullptr));
  EXPECT_EQ(moved, 0u);
  stop = true;
  caller.join();
  fields.join();
  handles_.clear();
  CloseHandle(h);
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
  pdo_ = nullptr;
  AddCard();
  HANDLE again = Open();
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(AskProperties(again));
}

// An overlapped request's status once it completed (the clock held still);
// its event is closed.
NTSTATUS FinalStatus(OVERLAPPED& ov) {
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  for (int i = 0; i < 100000 && __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING; ++i)
    Sleep(0);
  CloseHandle(ov.hEvent);
  return NTSTATUS(ov.Internal);
}

// A video-sync wait sent as the device library sends it, overlapped.
struct SyncWait {
  OVERLAPPED ov{};
  VideoSyncWaitRecord record{};

  void Issue(HANDLE h, uint16_t kind) {
    ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    record = {};
    record.kind = kind;
    record.wanted_count = 0xFFFFFFFF;
    DeviceIoControl(h, IOCTL_CARD_WAIT_VIDEO_SYNC, &record, sizeof record, &record, sizeof record, nullptr,
                    &ov);
  }
  bool Done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  NTSTATUS Status() { return FinalStatus(ov); }
};

// Sync waits on the output of either family: a field wait ends at the next
// field, a frame wait at a frame boundary (an even count), each exactly once
// with the whole record; a cancelled wait ends at once as cancelled, and the
// waits a stop finds pending end as cancelled.
TEST_P(CardFamilies, SyncWaitsEndAtTheirFieldAtTheirCancelOrAtTheStop) {
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const struct {
    uint16_t kind;
    bool frame;
  } kinds[] = {{SYNC_WAIT_OUTPUT_FIELD, false}, {SYNC_WAIT_OUTPUT_FRAME, true}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    uint32_t last = 0;
    for (int i = 0; i < 4; ++i) {
      SyncWait w;
      w.Issue(h, k.kind);
      for (int ms = 0; ms < 200 && !w.Done(); ++ms) Step(1'000'000);
      ASSERT_EQ(w.Status(), STATUS_SUCCESS);
      EXPECT_EQ(w.ov.InternalHigh, sizeof(VideoSyncWaitRecord));
      EXPECT_GT(w.record.field_count, last);
      if (k.frame) {
        EXPECT_EQ(w.record.field_count % 2, 0u) << w.record.field_count;
      }
      last = w.record.field_count;
    }
  }
  SyncWait cancelled;
  cancelled.Issue(h, SYNC_WAIT_OUTPUT_FRAME);
  EXPECT_FALSE(cancelled.Done());
  EXPECT_TRUE(CancelIoEx(h, &cancelled.ov));
  EXPECT_EQ(cancelled.Status(), STATUS_CANCELLED);
  SyncWait field, frame;
  field.Issue(h, SYNC_WAIT_OUTPUT_FIELD);
  frame.Issue(h, SYNC_WAIT_OUTPUT_FRAME);
  tarn::kernel::WaitIdle();
  ASSERT_FALSE(field.Done());
  ASSERT_FALSE(frame.Done());
  tarn::kernel::Shutdown();
  EXPECT_EQ(field.Status(), STATUS_CANCELLED);
  EXPECT_EQ(frame.Status(), STATUS_CANCELLED);
}

// A receive on an RS-422 port, sent overlapped as the device library sends it.
struct SerialReceive {
  OVERLAPPED ov{};
  SerialPortRecord record{};

  bool Issue(HANDLE h, uint32_t count, uint16_t timeoutMs) {
    ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    record = {};
    record.port = 1;
    record.flags = SERIAL_RECEIVE;
    record.count = count;
    record.timeout_ms = timeoutMs;
    DWORD n = 0;
    return !DeviceIoControl(h, IOCTL_CARD_SERIAL_IO, &record, sizeof record, &record, sizeof record, &n,
                            &ov) &&
           GetLastError() == ERROR_IO_PENDING;
  }
  bool Done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  NTSTATUS Status() { return FinalStatus(ov); }
};

// How a pended receive of 8 bytes (time-out 20 ms) on port 1 is ended.
enum class ReceiveEnd { Data, TimeOut, Cancel, Close };

struct ReceiveEndRow {
  ReceiveEnd end;
  const char* name;
  std::vector<uint8_t> arriving;  // bytes the far end sends while it is pended
  NTSTATUS status;
  uint32_t count;  // what the record reports, when it succeeds
};

const ReceiveEndRow kReceiveEnds[] = {
    {ReceiveEnd::Data, "its count of bytes", {1, 2, 3, 4, 5, 6, 7, 8}, STATUS_SUCCESS, 8},
    {ReceiveEnd::TimeOut, "its time-out after the last byte", {1, 2, 3}, STATUS_SUCCESS, 3},
    {ReceiveEnd::Cancel, "CancelIoEx", {1, 2}, STATUS_CANCELLED, 0},
    {ReceiveEnd::Close, "its handle's close", {1, 2}, STATUS_CANCELLED, 0},
};

// A pended RS-422 receive on either family ends exactly once: by its count,
// 23 ms after its last byte with what came, at once when cancelled or when
// its handle closes; each time the port is left free and empty for the next
// receive, which takes only the bytes that come after.
TEST_P(CardFamilies, SerialReceiveEndsByItsCountItsTimeOutItsCancelOrItsClose) {
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto arrive = [this](const std::vector<uint8_t>& bytes) {
    if (bridge_)
      bridge_->SerialReceive(1, bytes.data(), bytes.size());
    else
      quill_->SerialReceive(1, bytes.data(), bytes.size());
    Step(1'000'000);
    tarn::kernel::WaitIdle();
  };
  for (const ReceiveEndRow& row : kReceiveEnds) {
    SCOPED_TRACE(row.name);
    HANDLE own = row.end == ReceiveEnd::Close
                     ? CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)
                     : h;
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    SerialReceive r;
    ASSERT_TRUE(r.Issue(own, 8, 20));
    arrive(row.arriving);
    const int64_t lastByte = tarn::clock::Now();
    switch (row.end) {
      case ReceiveEnd::Data:
        EXPECT_TRUE(r.Done());
        break;
      case ReceiveEnd::TimeOut:
        for (int ms = 0; ms < 100 && !r.Done(); ++ms) Step(1'000'000);
        EXPECT_GE(tarn::clock::Now() - lastByte, 22'000'000);
        EXPECT_LE(tarn::clock::Now() - lastByte, 25'000'000);
        break;
      case ReceiveEnd::Cancel:
        EXPECT_FALSE(r.Done());
        EXPECT_TRUE(CancelIoEx(own, &r.ov));
        break;
      case ReceiveEnd::Close:
        EXPECT_FALSE(r.Done());
        CloseHandle(own);
        break;
    }
    ASSERT_EQ(r.Status(), row.status);
    if (row.status == STATUS_SUCCESS) {
      EXPECT_EQ(r.ov.InternalHigh, sizeof(SerialPortRecord));
      ASSERT_EQ(r.record.count, row.count);
      EXPECT_TRUE(std::equal(row.arriving.begin(), row.arriving.begin() + row.count, r.record.data));
    }
    // The port is free (a receive pended there would answer this one at
    // once) and holds nothing of the ended receive's bytes.
    SerialReceive next;
    ASSERT_TRUE(next.Issue(h, 2, 20));
    arrive({0x70, 0x71});
    ASSERT_EQ(next.Status(), STATUS_SUCCESS);
    EXPECT_EQ(next.record.count, 2u);
    EXPECT_EQ(next.record.data[0], 0x70);
  }
}

// A wait on an RS-422 port, sent overlapped as the device library sends it.
struct SerialWait {
  OVERLAPPED ov{};
  SerialPortRecord record{};

  bool Issue(HANDLE h, uint16_t timeoutMs) {
    ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    record = {};
    record.port = 1;
    record.flags = SERIAL_WAIT;
    record.timeout_ms = timeoutMs;
    DWORD n = 0;
    return !DeviceIoControl(h, IOCTL_CARD_SERIAL_IO, &record, sizeof record, &record, sizeof record, &n,
                            &ov) &&
           GetLastError() == ERROR_IO_PENDING;
  }
  bool Done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  NTSTATUS Status() { return FinalStatus(ov); }
};

// The card leaves the bus while a deck's reply is half in: the receive
// pended on its port (long time-out, some bytes come) and the wait pended
// there end at once with an error, not with a reply cut short that reads
// as a slow deck's; later serial requests are refused.
TEST_P(CardFamilies, SerialRequestsPendingWhenTheCardLeavesEndWithAnError) {
  HANDLE h = Open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SerialReceive receive;
  ASSERT_TRUE(receive.Issue(h, 8, 60000));
  const std::vector<uint8_t> half{0x20, 0x01};
  if (bridge_)
    bridge_->SerialReceive(1, half.data(), half.size());
  else
    quill_->SerialReceive(1, half.data(), half.size());
  Step(1'000'000);
  tarn::kernel::WaitIdle();
  SerialWait wait;
  ASSERT_TRUE(wait.Issue(h, 60000));
  tarn::kernel::WaitIdle();
  ASSERT_FALSE(receive.Done());
  ASSERT_FALSE(wait.Done());
  if (bridge_)
    bridge_->ArmFault(tarnhw::CardFault::SurpriseRemoval);
  else
    quill_->ArmFault(tarnhw::CardFault::SurpriseRemoval);
  ASSERT_EQ(tarn::kernel::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(receive.Status()));
  EXPECT_FALSE(NT_SUCCESS(wait.Status()));
  SerialReceive later;
  EXPECT_FALSE(later.Issue(h, 8, 20));
  CloseHandle(later.ov.hEvent);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, CardFamilies, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyRow>& info) { return info.param.name; });

}  // namespace
