// Fixture of the driver's tests: a started kernel on virtual time, the
// simulated newest-family card on its bus, the driver loaded and the card
// started under it, and the card reached as applications reach it: CreateFile,
// DeviceIoControl, ReadFile and WriteFile on "\\.\TarnfellCard0".
#pragma once

#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/registry_store.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hwtest/CardTestBase.h"
#include "loomset_defs.h"
#include "quill/QuillCard.h"
#include "tarn_ioctl.h"
#include "testing/virtual_steps.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace quilldrv {

constexpr const char* kService = "TarnQuillDriver";

// A buffer the driver's DMA may use: whole words, page aligned.
using HostBuffer = tarnhw::HostBuffer;

class DriverTest : public tarnhw::CardTestBase {
 public:
  explicit DriverTest(uint32_t cardType = 9, int processors = 2)
      : CardTestBase({.processors = processors}), type_(cardType), processors_(processors) {}

  void SetUp() override {
    CardTestBase::SetUp();
    // As a system that grants a 16 MB transfer its map registers.
    tarn::kernel::SetMapRegisterLimit(4097);
    std::string key = tarn::kernel::ServiceKeyPath(kService);
    tarn::registry::DeleteKey(key);
    tarn::registry::CreateKey(key);
    for (auto& [name, value] : registry_) tarn::registry::SetValue(key, name, 4 /*REG_DWORD*/, &value, 4);
    tarnhw::QuillCardConfig config;
    config.cardType = type_;
    config.slot = 3;
    card_ = std::make_unique<tarnhw::QuillCard>(*scheduler_, config);
    driver_ = tarn::kernel::LoadDriver(kService, DriverEntry);
    ASSERT_NE(driver_, nullptr);
    pdo_ = tarn::kernel::AddPciDevice(card_->Pci().Card());
    ASSERT_NE(pdo_, nullptr);
    if (start_) {
      ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
    }
  }

  void ReleaseCard() override {
    for (HANDLE h : handles_) CloseHandle(h);
    handles_.clear();
    tarn::kernel::WaitIdle();
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    if (driver_) tarn::kernel::UnloadDriver(driver_);
    card_.reset();
  }

  HANDLE Open(bool overlapped = false) {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  HANDLE Sync() {
    if (!sync_) sync_ = Open(false);
    return sync_;
  }
  HANDLE Async() {
    if (!async_) async_ = Open(true);
    return async_;
  }
  void Close(HANDLE h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    }
    if (h == sync_) sync_ = nullptr;
    if (h == async_) async_ = nullptr;
    CloseHandle(h);
  }

  // One control request; false with the Win32 error in *error.
  bool Control(uint32_t code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned = nullptr,
               DWORD* error = nullptr) {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(Sync(), code, in, inLength, out, outLength, &n, nullptr);
    if (returned) *returned = n;
    if (error) *error = ok ? 0 : GetLastError();
    return ok;
  }
  template <typename T>
  bool Exchange(uint32_t code, T* record, DWORD* error = nullptr) {
    return Control(code, record, sizeof(T), record, sizeof(T), nullptr, error);
  }

  // The card address of a framestore buffer of output A or input A, as the
  // card was told to show or capture it.
  uint32_t OutputAddress(uint32_t id) {
    RenderBufferRecord r{};
    r.channel = VIDEO_CHANNEL_OUTPUT_A;
    r.operation = RENDER_OP_UPDATE;
    r.update_buffer = id;
    EXPECT_TRUE(Exchange(IOCTL_CARD_RENDER_BUFFER, &r));
    EXPECT_EQ(r.operation & RENDER_STATUS_FAILED, 0u);
    return card_->Peek(0x500000);
  }
  uint32_t InputAddress(uint32_t id) {
    RenderBufferRecord r{};
    r.channel = VIDEO_CHANNEL_INPUT_A;
    r.operation = RENDER_OP_CAPTURE;
    r.buffer = id;
    EXPECT_TRUE(Exchange(IOCTL_CARD_RENDER_BUFFER, &r));
    EXPECT_EQ(r.operation & RENDER_STATUS_FAILED, 0u);
    return card_->Peek(0x400000);
  }
  // Bytes of card memory (bit 31 of the address picks the bank).
  std::vector<uint8_t> CardBytes(uint32_t address, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    std::lock_guard l(card_->Lock());
    EXPECT_TRUE(card_->Bank((address >> 31) & 1).Read(address & 0x3FFFFFFF, out.data(), bytes));
    return out;
  }

  bool SetProperty(uint32_t id, uint32_t value, uint32_t channel, uint64_t value64 = 0) {
    CardPropertyRecord r{};
    r.id = id;
    r.value = value;
    r.value64 = value64;
    r.channel = channel;
    return Exchange(IOCTL_CARD_PROPERTY, &r);
  }
  bool GetProperty(uint32_t id, uint32_t channel, uint32_t* value, uint64_t* value64 = nullptr) {
    CardPropertyRecord r{};
    r.id = id;
    r.get = 1;
    r.channel = channel;
    if (value) r.value = *value;
    bool ok = Exchange(IOCTL_CARD_PROPERTY, &r);
    if (ok && value) *value = r.value;
    if (ok && value64) *value64 = r.value64;
    return ok;
  }
  bool SetEngine(uint32_t channel, uint32_t engine, uint32_t linked = ~0u) {
    VideoEngineRecord r{};
    r.channel = channel;
    r.engine = engine;
    if (linked != ~0u) {
      r.flags = 1;
      r.linked_channel = linked;
    }
    return Exchange(IOCTL_CARD_VIDEO_ENGINE, &r) && r.engine == engine;
  }
  bool Transport(uint32_t channel, uint32_t command) {
    VideoTransportRecord r{};
    r.channel = channel;
    r.command = command;
    return Exchange(IOCTL_CARD_VIDEO_TRANSPORT, &r);
  }

  // A DMA by ReadFile or WriteFile on the overlapped handle; the Win32 error
  // on failure, 0 on success.
  DWORD Transfer(bool read, void* buffer, DWORD length, uint32_t bufferId, uint32_t cardOffset,
                 uint32_t bufferType = 0, uint32_t dataType = 0, uint32_t flags = 0, DWORD* done = nullptr) {
    OVERLAPPED ov{};
    DmaRequestOffset r{cardOffset, bufferId, bufferType, dataType, flags};
    ov.Offset = cardOffset;
    ov.OffsetHigh = r.HighWord();
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = read ? ReadFile(Async(), buffer, length, nullptr, &ov)
                   : WriteFile(Async(), buffer, length, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      // The transfer takes its time on the card's bus, perhaps queued behind
      // one that a driver thread is still starting.
      if (!testing_support::StepUntilSignalled(ov.hEvent)) {
        ADD_FAILURE() << "the transfer did not end";
        CancelIoEx(Async(), &ov);
      }
      ok = GetOverlappedResult(Async(), &ov, &n, TRUE);
    }
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    if (done) *done = n;
    return error;
  }

  // One field (or progressive frame) of a mode at a time.
  void StepFields(int fields, int64_t fieldNs = 20'000'000) {
    for (int i = 0; i < fields; ++i) Step(fieldNs);
  }

  uint32_t type_;
  int processors_;
  bool start_ = true;
  std::vector<std::pair<std::string, uint32_t>> registry_;
  std::unique_ptr<tarnhw::QuillCard> card_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  HANDLE sync_ = nullptr;
  HANDLE async_ = nullptr;
  std::vector<HANDLE> handles_;
  std::mutex lock_;
};

}  // namespace quilldrv
