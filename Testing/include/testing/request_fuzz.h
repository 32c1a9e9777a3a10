// A request fuzzer for a card driver on its simulated card, reached as any
// caller reaches it: two overlapped handles on "\\.\TarnfellCard0", every
// control code with a length of 0, short, exact or long on either side, DMA
// reads and writes with chosen buffer ids, types, flags and offsets, system
// buffer maps and unmaps, cancels and a handle's close and reopen from another
// thread, the card's clock stepped between requests.
//
// Oracles, beside the sanitizers: no kernel-layer check; no success reports
// more than the output length; nothing past the reported count changes in a
// buffered output; every request has ended once its handle's requests are
// cancelled.
//
// Input: a run of operations, each an operation byte followed by its bytes
// (zeros where the input runs out). The family's stack gives the card.
#pragma once

#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tarn_ioctl.h"

namespace request_fuzz {

// What each family's fuzzer supplies: a card started under its driver
// (Plug) and taken away again (Unplug).
class Stack {
 public:
  virtual ~Stack() = default;
  virtual void Plug() = 0;
  virtual void Unplug() = 0;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(Byte()) << (8 * i);
    return w;
  }
  void Bytes(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr uint8_t kFill = 0xA5;
constexpr size_t kGuard = 64;

// One request in flight: its buffers live until it has ended.
struct Request {
  OVERLAPPED ov{};
  HANDLE handle = nullptr;
  bool buffered = false;  // a control code whose output the layer copies back
  DWORD outLength = 0;
  std::vector<uint8_t> in, out;
  uint8_t* page = nullptr;  // page-aligned DMA buffer
  size_t pageBytes = 0;
  ~Request() {
    if (ov.hEvent) CloseHandle(ov.hEvent);
    free(page);
  }
};

inline void Fail() { __builtin_trap(); }

class Run {
 public:
  explicit Run(Stack& stack) : stack_(stack) {
    tarn::kernel::SetCheckHandler([this](const std::string&) { checks_++; });
  }

  void Go(const uint8_t* data, size_t size) {
    stack_.Plug();
    for (HANDLE& h : handles_) h = Open();
    Reader r(data, size);
    for (int op = 0; op < 48 && r.More(); ++op) Step(r);
    End();
    stack_.Unplug();
    if (checks_.load()) Fail();
  }

 private:
  static HANDLE Open() {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail();
    return h;
  }

  static DWORD Length(uint8_t selector, uint32_t record) {
    switch (selector % 4) {
      case 0:
        return 0;
      case 1:
        return record / 2;
      case 2:
        return record;
      default:
        return record + 8;
    }
  }

  void Step(Reader& r) {
    const uint8_t op = r.Byte() % 8;
    HANDLE h = handles_[r.Byte() & 1];
    switch (op) {
      case 0:
      case 1:
        Control(r, h);
        break;
      case 2:
      case 3:
        Dma(r, h, op == 2);
        break;
      case 4: {
        // Cancel every request of a handle from another thread.
        std::thread([h] { CancelIoEx(h, nullptr); }).join();
        break;
      }
      case 5: {
        // The handle closes on another thread; a new one takes its place.
        const int which = h == handles_[0] ? 0 : 1;
        std::thread([h] { CloseHandle(h); }).join();
        handles_[which] = Open();
        break;
      }
      case 6:
        Map(r, h);
        break;
      default: {
        tarn::clock::Advance(int64_t(r.Byte() % 40 + 1) * 1'000'000);
        tarn::kernel::WaitIdle();
        break;
      }
    }
  }

  void Control(Reader& r, HANDLE h) {
    const TarnControlCodeInfo& info = kTarnControlCodes[r.Byte() % std::size(kTarnControlCodes)];
    const uint32_t record =
        info.record_bytes_64 ? info.record_bytes_64 : (info.record_bytes ? info.record_bytes : 32);
    const uint8_t lengths = r.Byte();
    auto q = std::make_unique<Request>();
    q->handle = h;
    q->in.resize(Length(lengths, record));
    r.Bytes(q->in.data(), q->in.size());
    q->outLength = Length(lengths >> 2, record);
    q->out.assign(q->outLength + kGuard, kFill);
    q->buffered = (info.code & 3) == 0;  // METHOD_BUFFERED
    q->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DeviceIoControl(h, info.code, q->in.empty() ? nullptr : q->in.data(), DWORD(q->in.size()),
                    q->outLength ? q->out.data() : nullptr, q->outLength, nullptr, &q->ov);
    requests_.push_back(std::move(q));
  }

  void Dma(Reader& r, HANDLE h, bool read) {
    DmaRequestOffset o{};
    o.card_offset = r.Word() & 0x00FFFFFF;
    o.buffer_id = r.Byte() % 16;
    const uint8_t kinds = r.Byte();
    o.buffer_type = kinds & 0x7;
    o.data_type = (kinds >> 3) & 0x7;
    o.flags = kinds >> 6;
    static constexpr size_t kLengths[] = {0, 4, 4096, 4096 * 3 + 100, 256 * 1024};
    const size_t length = kLengths[r.Byte() % std::size(kLengths)];
    auto q = std::make_unique<Request>();
    q->handle = h;
    q->pageBytes = (length + 4095) & ~size_t(4095);
    if (q->pageBytes == 0) q->pageBytes = 4096;
    q->page = static_cast<uint8_t*>(aligned_alloc(4096, q->pageBytes));
    memset(q->page, kFill, q->pageBytes);
    q->ov.Offset = o.card_offset;
    q->ov.OffsetHigh = o.HighWord();
    q->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (read)
      ReadFile(h, q->page, DWORD(length), nullptr, &q->ov);
    else
      WriteFile(h, q->page, DWORD(length), nullptr, &q->ov);
    q->outLength = DWORD(length);
    requests_.push_back(std::move(q));
  }

  void Map(Reader& r, HANDLE h) {
    SystemBufferMapRecord64 map{};
    map.index = r.Byte() % 11;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok =
        DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
    if (ok && (r.Byte() & 1)) {
      ResetEvent(ov.hEvent);
      if (!DeviceIoControl(h, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, nullptr,
                           &ov) &&
          GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(h, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
  }

  // Every request ends once its handle's requests are cancelled; then the
  // answers are judged.
  void End() {
    tarn::clock::Advance(100'000'000);
    tarn::kernel::WaitIdle();
    for (HANDLE h : handles_) CancelIoEx(h, nullptr);
    tarn::kernel::WaitIdle();
    for (auto& q : requests_) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (WaitForSingleObject(q->ov.hEvent, 0) != WAIT_OBJECT_0) {
        if (std::chrono::steady_clock::now() > deadline) Fail();  // pending after its cancel
        tarn::clock::Advance(20'000'000);
        tarn::kernel::WaitIdle();
      }
      while (__atomic_load_n(&q->ov.Internal, __ATOMIC_ACQUIRE) == 0x103 /* pending */)
        std::this_thread::yield();
      const NTSTATUS status = NTSTATUS(q->ov.Internal);
      const size_t information = q->ov.InternalHigh;
      if (status >= 0 && information > q->outLength) Fail();
      if (q->buffered) {
        const size_t from = status >= 0 ? information : 0;
        for (size_t i = from; i < q->out.size(); ++i)
          if (q->out[i] != kFill) Fail();
      }
    }
    requests_.clear();
    for (HANDLE h : handles_) CloseHandle(h);
    tarn::kernel::WaitIdle();
  }

  Stack& stack_;
  HANDLE handles_[2] = {};
  std::vector<std::unique_ptr<Request>> requests_;
  std::atomic<int> checks_{0};
};

}  // namespace request_fuzz
