// A request fuzzer for a card driver on its simulated card, reached as any
// caller reaches it: two overlapped handles on "\\.\TarnfellCard0", each used
// by several threads at once, with every control code at a length of 0,
// short, exact or long on either side, DMA reads and writes with chosen
// buffer ids, types, flags and offsets, system buffer maps and unmaps, cancels
// and a handle's close and reopen while its other threads still use it, the
// card's clock stepped between requests.
//
// Oracles, beside the sanitizers: no kernel-layer check; no answer (a
// success, or a warning, which brings its output back too) reports more
// than the output length; nothing past the reported count changes in a
// buffered output, nothing at all in one whose request ended with an error;
// nothing reported that the driver did not write (the kernel layer's check
// on a buffered output; in a direct one, and in a read, bytes drawn afresh
// for the request still in place); every request has ended once its
// handle's requests are cancelled.
//
// Input: a run of operations, each an operation byte, a lane byte and the
// operation's bytes (zeros where the input runs out). The lane byte names the
// thread that issues the operation (kLanes threads, kLanes / 2 on each
// handle); the lanes run at once, each in its own order, so how two lanes'
// requests interleave is up to the scheduler. The family's stack gives the
// card.
//
// The card is started once a process (a start takes far longer than an
// input). Each input ends with every request ended and both handles closed:
// the card's last close, where the driver stops every engine and fifo a
// caller started and gives up its maps; then two fields pass, so that what
// the close set going has run out. The next input finds the card as the next
// program to open it would.
#pragma once

#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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
  // Plugs the card on the first call only. It is unplugged at exit, before
  // the statics its driver's threads still use go, on a thread of its own
  // (the exiting thread's thread-locals, which the kernel layer's locks
  // use, are gone by then).
  void Ready() {
    if (plugged_) return;
    Plug();
    plugged_ = true;
    static Stack* self = this;
    std::atexit([] { std::thread([] { self->Unplug(); }).join(); });
  }

 private:
  bool plugged_ = false;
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
// Threads issuing requests: half on each handle.
constexpr unsigned kLanes = 6;
// What a request's record holds until the layer has taken it: a request
// refused before it was made (a handle another lane has just closed) never
// completes, and is not judged.
constexpr ULONG_PTR kNotIssued = ~ULONG_PTR(0);

// One request in flight: its buffers live until it has ended.
struct Request {
  OVERLAPPED ov{};
  bool buffered = false;  // a control code whose output the layer copies back
  uint64_t pattern = 0;   // nonzero: the output the driver writes directly was filled from it
  DWORD outLength = 0;
  std::vector<uint8_t> in, out;
  uint8_t* page = nullptr;  // page-aligned DMA buffer
  size_t pageBytes = 0;
  Request() {
    ov.Internal = kNotIssued;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Request() {
    if (ov.hEvent) CloseHandle(ov.hEvent);
    free(page);
  }
  bool Issued() const { return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) != kNotIssued; }
};

inline void Fail() { __builtin_trap(); }

// The bytes a direct output is filled with before its request: drawn afresh
// for each request, so the driver cannot write them but by chance. Four in a
// row still in place in what a request reports were not written by the
// driver (one written byte matches its fill one time in 256).
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
inline uint64_t NewPattern() {
  static std::atomic<uint64_t> requests{0};
  return Mix(requests.fetch_add(1) ^ 0x5DEECE66Dull) | 1;
}
inline void FillPattern(uint8_t* bytes, size_t n, uint64_t pattern) {
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t word = Mix(pattern + i / 8);
    for (size_t k = 0; k < 8 && i + k < n; ++k) bytes[i + k] = uint8_t(word >> (8 * k));
  }
}
inline bool PatternRun(const uint8_t* bytes, size_t n, uint64_t pattern) {
  size_t run = 0;
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t word = Mix(pattern + i / 8);
    for (size_t k = 0; k < 8 && i + k < n; ++k)
      if ((run = bytes[i + k] == uint8_t(word >> (8 * k)) ? run + 1 : 0) == 4) return true;
  }
  return false;
}

class Run {
 public:
  explicit Run(Stack& stack) : stack_(stack) {
    tarn::kernel::SetCheckHandler([this](const std::string&) { checks_++; });
  }

  void Go(const uint8_t* data, size_t size) {
    stack_.Ready();
    for (auto& h : handles_) h.store(Open());
    Reader r(data, size);
    for (int op = 0; op < 48 && r.More(); ++op) Decode(r);
    // Every lane starts at once and runs its operations in its own order.
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (auto& lane : lanes_) {
      if (lane.empty()) continue;
      threads.emplace_back([&ready, &lane, count = unsigned(std::size(lanes_))] {
        ready.fetch_add(1);
        while (ready.load() < count) std::this_thread::yield();
        for (auto& op : lane) op();
      });
    }
    ready.fetch_add(unsigned(std::size(lanes_) - threads.size()));
    for (auto& t : threads) t.join();
    for (auto& lane : lanes_) lane.clear();
    End();
    if (checks_.load()) Fail();
  }

 private:
  using Op = std::function<void()>;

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

  // Reads one operation and gives it to its lane.
  void Decode(Reader& r) {
    const uint8_t op = r.Byte() % 8;
    const unsigned lane = r.Byte() % kLanes;
    const unsigned which = lane & 1;  // the handle
    Op run;
    switch (op) {
      case 0:
      case 1:
        run = Control(r, which);
        break;
      case 2:
      case 3:
        run = Dma(r, which, op == 2);
        break;
      case 4:
        // Cancel every request of a handle, whichever thread made it.
        run = [this, which] { CancelIoEx(handles_[which].load(), nullptr); };
        break;
      case 5:
        // The handle closes while its other lanes may still use it; a new one
        // takes its place.
        run = [this, which] { CloseHandle(handles_[which].exchange(Open())); };
        break;
      case 6:
        run = Map(r, which);
        break;
      default: {
        const int64_t step = int64_t(r.Byte() % 40 + 1) * 1'000'000;
        run = [step] {
          tarn::clock::Advance(step);
          tarn::kernel::WaitIdle();
        };
        break;
      }
    }
    lanes_[lane].push_back(std::move(run));
  }

  Request* Keep(std::unique_ptr<Request> q) {
    std::lock_guard lock(requestsLock_);
    requests_.push_back(std::move(q));
    return requests_.back().get();
  }

  Op Control(Reader& r, unsigned which) {
    const TarnControlCodeInfo& info = kTarnControlCodes[r.Byte() % std::size(kTarnControlCodes)];
    const uint32_t record =
        info.record_bytes_64 ? info.record_bytes_64 : (info.record_bytes ? info.record_bytes : 32);
    const uint8_t lengths = r.Byte();
    auto q = std::make_unique<Request>();
    q->in.resize(Length(lengths, record));
    r.Bytes(q->in.data(), q->in.size());
    q->outLength = Length(lengths >> 2, record);
    q->out.assign(q->outLength + kGuard, kFill);
    q->buffered = (info.code & 3) == 0;  // METHOD_BUFFERED
    if ((info.code & 3) == 2) {          // METHOD_OUT_DIRECT: the driver writes the caller's pages
      q->pattern = NewPattern();
      FillPattern(q->out.data(), q->outLength, q->pattern);
    }
    Request* k = Keep(std::move(q));
    const DWORD code = info.code;
    return [this, which, k, code] {
      DeviceIoControl(handles_[which].load(), code, k->in.empty() ? nullptr : k->in.data(),
                      DWORD(k->in.size()), k->outLength ? k->out.data() : nullptr, k->outLength, nullptr,
                      &k->ov);
    };
  }

  Op Dma(Reader& r, unsigned which, bool read) {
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
    q->pageBytes = (length + 4095) & ~size_t(4095);
    if (q->pageBytes == 0) q->pageBytes = 4096;
    q->page = static_cast<uint8_t*>(aligned_alloc(4096, q->pageBytes));
    if (read) {
      q->pattern = NewPattern();
      FillPattern(q->page, q->pageBytes, q->pattern);
    } else {
      memset(q->page, kFill, q->pageBytes);
    }
    q->ov.Offset = o.card_offset;
    q->ov.OffsetHigh = o.HighWord();
    q->outLength = DWORD(length);
    Request* k = Keep(std::move(q));
    return [this, which, k, read] {
      if (read)
        ReadFile(handles_[which].load(), k->page, k->outLength, nullptr, &k->ov);
      else
        WriteFile(handles_[which].load(), k->page, k->outLength, nullptr, &k->ov);
    };
  }

  Op Map(Reader& r, unsigned which) {
    SystemBufferMapRecord64 record{};
    record.index = r.Byte() % 11;
    const bool unmap = r.Byte() & 1;
    return [this, which, record, unmap] {
      SystemBufferMapRecord64 map = record;
      const HANDLE h = handles_[which].load();
      OVERLAPPED ov{};
      ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      BOOL ok =
          DeviceIoControl(h, IOCTL_CARD_MAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, nullptr, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
      if (ok && unmap) {
        ResetEvent(ov.hEvent);
        if (!DeviceIoControl(h, IOCTL_CARD_UNMAP_SYSTEM_BUFFER, &map, sizeof map, &map, sizeof map, nullptr,
                             &ov) &&
            GetLastError() == ERROR_IO_PENDING)
          GetOverlappedResult(h, &ov, &n, TRUE);
      }
      CloseHandle(ov.hEvent);
    };
  }

  // Every request ends once its handle's requests are cancelled; then the
  // answers are judged.
  void End() {
    tarn::clock::Advance(100'000'000);
    tarn::kernel::WaitIdle();
    for (auto& h : handles_) CancelIoEx(h.load(), nullptr);
    tarn::kernel::WaitIdle();
    for (auto& q : requests_) {
      if (!q->Issued()) continue;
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
      // A request answers unless it ended with an error: a warning still
      // brings its output back (a flash request the part refused answers
      // its record with the part's status byte), as the layer copies a
      // buffered output back for any status but an error.
      const bool answered = (uint32_t(status) >> 30) != 3;
      if (answered && information > q->outLength) Fail();
      if (answered && q->pattern && PatternRun(q->page ? q->page : q->out.data(), information, q->pattern))
        Fail();  // reported bytes the driver never wrote
      if (q->buffered) {
        const size_t from = answered ? information : 0;
        for (size_t i = from; i < q->out.size(); ++i)
          if (q->out[i] != kFill) Fail();
      }
    }
    requests_.clear();
    for (auto& h : handles_) CloseHandle(h.load());
    tarn::kernel::WaitIdle();
    // What the closes set going (timers, deferred work) runs out before the
    // next input.
    tarn::clock::Advance(40'000'000);
    tarn::kernel::WaitIdle();
  }

  Stack& stack_;
  std::atomic<HANDLE> handles_[2] = {};
  std::vector<Op> lanes_[kLanes];
  std::mutex requestsLock_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::atomic<int> checks_{0};
};

}  // namespace request_fuzz
