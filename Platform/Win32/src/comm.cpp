// Serial ports over termios: the port table, line settings, Windows time-outs,
// overlapped reads, writes and event waits, purging and cancellation.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "io_object.h"
#include "tarn/clock.h"
#include "tarn/comm_ports.h"
#include "tarn/registry_store.h"
#include "tarn/thread_priority.h"
#include "w2_common.h"
#include "win32/comm.h"
#include "win32/file.h"
#include "win32/registry.h"

namespace tarn::comm {

struct TrafficCounters {
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> taken{0};
  std::atomic<int> handles{0};
};
std::shared_ptr<TrafficCounters> CountersOf(int number);
}  // namespace tarn::comm
namespace tarn::win32 {
bool ReadingOn(int number);
}  // namespace tarn::win32
namespace tarn::comm {

namespace {
std::mutex g_table_lock;
std::map<int, std::string>& Table() {
  static auto* t = new std::map<int, std::string>;
  return *t;
}
std::map<int, std::shared_ptr<TrafficCounters>>& TrafficTable() {
  static auto* t = new std::map<int, std::shared_ptr<TrafficCounters>>;
  return *t;
}

std::map<int, std::string> RegistryPorts() {
  std::map<int, std::string> out;
  const char* key = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
  std::vector<std::string> names;
  if (tarn::registry::EnumValues(key, &names) != ERROR_SUCCESS) return out;
  for (const std::string& device : names) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (tarn::registry::QueryValue(key, device, &type, &data) != ERROR_SUCCESS || type != REG_SZ) continue;
    std::u16string text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      char16_t c = char16_t(data[i] | (data[i + 1] << 8));
      if (!c) break;
      text += c;
    }
    int number = 0;
    if (tarn::win32::ParseCommName(tarn::win32::Narrow(text), &number) && !device.empty() && device[0] == '/') {
      out.emplace(number, device);
    }
  }
  return out;
}
}  // namespace

namespace {
std::mutex g_modem_lock;
std::map<int, uint32_t>& ModemOverrides() {
  static std::map<int, uint32_t> lines;
  return lines;
}
}  // namespace

bool SetModemLines(int number, uint32_t lines) {
  if (number < 1 || number > kMaxPort) return false;
  std::lock_guard l(g_modem_lock);
  ModemOverrides()[number] = lines;
  return true;
}

void ClearModemLines(int number) {
  std::lock_guard l(g_modem_lock);
  ModemOverrides().erase(number);
}

// The port's modem lines as TIOCM_* bits: the test hook's when set, else the
// device's; false when the device has none.
bool ModemBits(int number, int fd, int* bits) {
  {
    std::lock_guard l(g_modem_lock);
    auto it = ModemOverrides().find(number);
    if (it != ModemOverrides().end()) {
      uint32_t v = it->second;
      *bits = ((v & MS_CTS_ON) ? TIOCM_CTS : 0) | ((v & MS_DSR_ON) ? TIOCM_DSR : 0) |
              ((v & MS_RING_ON) ? TIOCM_RNG : 0) | ((v & MS_RLSD_ON) ? TIOCM_CD : 0);
      return true;
    }
  }
  return ioctl(fd, TIOCMGET, bits) == 0;
}

bool RegisterPort(int number, const std::string& device_path) {
  if (number < 1 || number > kMaxPort || device_path.empty()) return false;
  std::lock_guard l(g_table_lock);
  Table()[number] = device_path;
  TrafficTable()[number] = std::make_shared<TrafficCounters>();
  return true;
}

std::shared_ptr<TrafficCounters> CountersOf(int number) {
  std::lock_guard l(g_table_lock);
  auto& counters = TrafficTable()[number];
  if (!counters) counters = std::make_shared<TrafficCounters>();
  return counters;
}

PortTraffic Traffic(int number) {
  std::shared_ptr<TrafficCounters> counters;
  {
    std::lock_guard l(g_table_lock);
    auto it = TrafficTable().find(number);
    if (it == TrafficTable().end() || !it->second) return {};
    counters = it->second;
  }
  // Taken first: a byte read in between counts as still on its way, never
  // as gone before it was.
  PortTraffic out;
  out.handles = counters->handles.load();
  out.reading = tarn::win32::ReadingOn(number);
  out.taken = counters->taken.load();
  out.written = counters->written.load();
  return out;
}

void UnregisterPort(int number) {
  std::lock_guard l(g_table_lock);
  Table().erase(number);
}

std::string PortDevice(int number) {
  if (number < 1 || number > kMaxPort) return {};
  {
    std::lock_guard l(g_table_lock);
    auto it = Table().find(number);
    if (it != Table().end()) return it->second;
  }
  std::string var = "TARNFELL_COM" + std::to_string(number);
  if (const char* env = std::getenv(var.c_str()); env && *env == '/') return env;
  auto reg = RegistryPorts();
  auto it = reg.find(number);
  return it == reg.end() ? std::string() : it->second;
}

std::vector<std::string> ConfiguredPorts() {
  std::set<int> numbers;
  {
    std::lock_guard l(g_table_lock);
    for (auto& [n, d] : Table()) numbers.insert(n);
  }
  for (auto& [n, d] : RegistryPorts()) numbers.insert(n);
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TARNFELL_COM", 0) != 0) continue;
    size_t eq = kv.find('=');
    int n = 0;
    if (eq == std::string::npos || eq + 1 >= kv.size() || kv[eq + 1] != '/') continue;
    if (tarn::win32::ParseCommName(kv.substr(9, eq - 9), &n)) numbers.insert(n);
  }
  std::vector<std::string> out;
  for (int n : numbers) out.push_back("COM" + std::to_string(n));
  return out;
}

}  // namespace tarn::comm

namespace tarn::win32 {
namespace {

// Slave ends of pseudo-terminals (the simulated decks' lines) have majors 136-143.
bool IsPseudoTerminal(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

using Clock = std::chrono::steady_clock;

enum class OpKind { Read, Write, WaitEvent };

struct CommOp {
  OpKind kind;
  char* buffer = nullptr;
  DWORD length = 0;
  DWORD* mask_out = nullptr;
  OVERLAPPED own{};
  OVERLAPPED* ov = nullptr;
  HANDLE handle = nullptr;
  std::thread::id thread = std::this_thread::get_id();
  std::atomic<bool> cancel{false};
  uint64_t mask_generation = 0;  // event waits: the mask they were issued under
  DWORD mask = 0;
  // Event waits: the modem lines when the wait was issued (a change after
  // that ends it, however late the worker takes it up); false without lines.
  bool has_modem = false;
  int modem_start = 0;
  DWORD already = 0;  // bytes moved before the worker had the request
};

class CommPort;

// One worker per kind of request, so a read that waits for bytes never holds
// up a write or an event wait.
class Lane {
 public:
  Lane(CommPort* port, OpKind kind) : port_(port), kind_(kind) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Lane() {
    Stop();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  void Submit(std::shared_ptr<CommOp> op) {
    std::lock_guard l(lock_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        // A port's transfers run on the line's time, as a UART's would,
        // whatever else the host is doing (best effort).
        tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
        Run();
      });
      thread_id_ = thread_.get_id();
    }
    queue_.push_back(std::move(op));
    cv_.notify_one();
  }
  // Runs `attempt` on the calling thread, in order with the queue, when the
  // lane has nothing queued or running; false when it is busy or `attempt`
  // declines.
  template <class Fn>
  bool TryAtOnce(Fn attempt) {
    std::lock_guard l(lock_);
    if (running_ || !queue_.empty()) return false;
    return attempt();
  }
  // Cancels requests matching `match`: queued ones complete now, the running
  // one is told to stop.
  //
  // Returns only once a cancelled running request has completed, so the
  // caller may reuse its OVERLAPPED record straight away (the deck adaptor
  // purges and issues the next read with the same record).
  template <class Pred>
  void Cancel(Pred match) {
    std::vector<std::shared_ptr<CommOp>> done;
    std::shared_ptr<CommOp> stopping;
    std::thread::id worker;
    bool head_was_next = false;
    {
      std::lock_guard l(lock_);
      worker = thread_id_;
      head_was_next = !running_ && !queue_.empty() && match(*queue_.front());
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (match(**it)) {
          done.push_back(*it);
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      if (running_ && match(*running_)) {
        running_->cancel = true;
        stopping = running_;
      }
    }
    for (size_t i = 0; i < done.size(); ++i) {
      // A read the worker had not yet taken up still gets what had arrived
      // for it, as a driver fills a pending read the moment bytes come in.
      const DWORD got = (i == 0 && head_was_next) ? TakeArrived(*done[i]) : 0;
      io::Complete(done[i]->ov, io::StatusFromError(ERROR_OPERATION_ABORTED), got);
    }
    Wake();
    if (stopping && std::this_thread::get_id() != worker) {
      std::unique_lock l(lock_);
      finished_cv_.wait(l, [&] { return running_ != stopping; });
    }
  }
  void Wake() {
    if (wake_[1] >= 0) {
      ssize_t ignored = write(wake_[1], "x", 1);
      (void)ignored;
    }
  }
  void Stop() {
    {
      std::lock_guard l(lock_);
      stop_ = true;
    }
    Cancel([](const CommOp&) { return true; });
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int wake_fd() const { return wake_[0]; }
  // A request is queued or running.
  bool Busy() {
    std::lock_guard l(lock_);
    return running_ || !queue_.empty();
  }
  bool stopping() {
    std::lock_guard l(lock_);
    return stop_;
  }

 private:
  void Run();
  DWORD TakeArrived(CommOp& op);
  CommPort* port_;
  OpKind kind_;
  int wake_[2];
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<CommOp>> queue_;
  std::shared_ptr<CommOp> running_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::condition_variable finished_cv_;
  bool stop_ = false;
};

speed_t SpeedFor(DWORD baud) {
  static const std::pair<DWORD, speed_t> table[] = {
      {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
      {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (auto& [b, s] : table) {
    if (b == baud) return s;
  }
  return B0;
}

DWORD BaudFor(speed_t s) {
  static const std::pair<DWORD, speed_t> table[] = {
      {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
      {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (auto& [b, sp] : table) {
    if (sp == s) return b;
  }
  return 0;
}

// The open ports, for the layer's clock: a port whose read or event wait has
// its bytes on the line owes the completion, however late the host runs its
// worker (a serial driver completes a read as its bytes come in), and a
// time-out waits for it, on a virtual clock too (the workers keep real time).
std::mutex g_open_lock;
std::set<CommPort*>& OpenPorts() {
  static auto* ports = new std::set<CommPort*>;
  return *ports;
}
int64_t EarliestCompletionOwed();

class CommPort : public IoObject {
 public:
  CommPort(int number, int fd, DWORD flags)
      : IoObject(ObjectKind::CommPort),
        number_(number),
        fd_(fd),
        flags_(flags),
        pseudo_terminal_(IsPseudoTerminal(fd)),
        traffic_(comm::CountersOf(number)),
        reads_(this, OpKind::Read),
        writes_(this, OpKind::Write),
        events_(this, OpKind::WaitEvent) {
    ++traffic_->handles;
    static const int source =
        tarn::clock::AddWorkInProgress(EarliestCompletionOwed, tarn::clock::WorkPace::kRealTime);
    (void)source;
    std::lock_guard l(g_open_lock);
    OpenPorts().insert(this);
  }

  ~CommPort() override {
    {
      std::lock_guard l(g_open_lock);
      OpenPorts().erase(this);
    }
    --traffic_->handles;
    reads_.Stop();
    writes_.Stop();
    events_.Stop();
    flock(fd_, LOCK_UN);
    close(fd_);
  }

  int fd() const { return fd_; }
  int number() const { return number_; }

  BOOL Read(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    return Issue(h, OpKind::Read, static_cast<char*>(buffer), length, nullptr, done, ov);
  }
  BOOL Write(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    return Issue(h, OpKind::Write, static_cast<char*>(const_cast<void*>(buffer)), length, nullptr, done, ov);
  }
  BOOL WaitEvent(HANDLE h, DWORD* mask, OVERLAPPED* ov) {
    uint64_t generation;
    DWORD current;
    {
      std::lock_guard l(lock_);
      if (!mask_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      generation = mask_generation_;
      current = mask_;
    }
    DWORD dummy;
    return Issue(h, OpKind::WaitEvent, nullptr, 0, mask, ov ? nullptr : &dummy, ov, generation, current);
  }

  BOOL Cancel(HANDLE h, const OVERLAPPED* ov, bool this_thread_only) override {
    auto id = std::this_thread::get_id();
    auto match = [&](const CommOp& op) {
      return op.handle == h && (!ov || op.ov == ov) && (!this_thread_only || op.thread == id);
    };
    reads_.Cancel(match);
    writes_.Cancel(match);
    events_.Cancel(match);
    return TRUE;
  }
  void OnHandleClosed(HANDLE h) override { Cancel(h, nullptr, false); }
  BOOL Flush() override {
    tcdrain(fd_);
    return TRUE;
  }

  BOOL Purge(DWORD flags) {
    if (!flags || (flags & ~DWORD(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto all = [](const CommOp&) { return true; };
    if (flags & PURGE_RXABORT) reads_.Cancel(all);
    if (flags & PURGE_TXABORT) writes_.Cancel(all);
    if (flags & PURGE_RXCLEAR) {
      if (pseudo_terminal_) {
        // Read off and counted, so the deck on the far end can tell bytes
        // thrown away from bytes still crossing.
        char drop[256];
        while (TakeArrived(drop, sizeof drop) == sizeof drop) {
        }
      } else {
        tcflush(fd_, TCIFLUSH);
      }
    }
    // PURGE_TXCLEAR has nothing left to drop: a write completes here only once
    // its bytes are handed to the terminal, and a completed write's bytes are
    // on their way, as they are once a serial driver completes a write. The
    // writes still pending were aborted above. Flushing the terminal's output
    // would throw away a command a pseudo-terminal has not yet moved to its
    // far end, which is late only when the machine is busy.
    return TRUE;
  }

  void SetMask(DWORD mask) {
    {
      std::lock_guard l(lock_);
      mask_ = mask;
      ++mask_generation_;
    }
    events_.Wake();
  }
  DWORD mask() {
    std::lock_guard l(lock_);
    return mask_;
  }
  COMMTIMEOUTS timeouts() {
    std::lock_guard l(lock_);
    return timeouts_;
  }
  void set_timeouts(const COMMTIMEOUTS& t) {
    std::lock_guard l(lock_);
    timeouts_ = t;
  }

  void Execute(CommOp& op, Lane& lane);

  // A read, or a wait for a received byte, is pending.
  bool Reading() { return reads_.Busy() || ((mask() & EV_RXCHAR) && events_.Busy()); }
  // Bytes wait on the port while a read or a wait for them is pending.
  bool CompletionOwed() {
    int available = 0;
    if (ioctl(fd_, FIONREAD, &available) != 0 || available <= 0) return false;
    return Reading();
  }

  // The framing last set. A pseudo-terminal keeps speed and stop bits but
  // forces 8 bits without parity in its termios; the port reports what the
  // program asked for, as a serial driver does.
  static constexpr tcflag_t kFramingBits = CSIZE | PARENB | PARODD | CMSPAR;
  void set_framing(tcflag_t bits) {
    std::lock_guard l(lock_);
    framing_ = bits & kFramingBits;
    framing_set_ = true;
  }
  tcflag_t ApplyFraming(tcflag_t cflag) {
    std::lock_guard l(lock_);
    return framing_set_ ? (cflag & ~kFramingBits) | framing_ : cflag;
  }

 private:
  BOOL Issue(HANDLE h, OpKind kind, char* buffer, DWORD length, DWORD* mask_out, DWORD* done, OVERLAPPED* ov,
             uint64_t generation = 0, DWORD mask = 0) {
    if (done) *done = 0;
    if (!buffer && length) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    bool overlapped = flags_ & FILE_FLAG_OVERLAPPED;
    if (overlapped ? !ov : !done) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto op = std::make_shared<CommOp>();
    op->kind = kind;
    op->buffer = buffer;
    op->length = length;
    op->mask_out = mask_out;
    op->mask_generation = generation;
    op->mask = mask;
    if (kind == OpKind::WaitEvent) op->has_modem = comm::ModemBits(number_, fd_, &op->modem_start);
    op->handle = h;
    op->ov = overlapped ? ov : &op->own;
    io::MarkPending(op->ov);
    // A write the terminal takes whole at once completes here, as a driver
    // completes a write it can finish straight away: its bytes do not wait
    // for the worker to be scheduled.
    if (kind == OpKind::Write && length) {
      DWORD taken = 0;
      const bool whole = writes_.TryAtOnce([&] {
        // Counted before they go: the far end may take them in first.
        traffic_->written += length;
        const ssize_t r = write(fd_, buffer, length);
        traffic_->written -= length - uint64_t(r > 0 ? r : 0);
        if (r <= 0) return false;
        taken = DWORD(r);
        return true;
      });
      if (whole || taken) {
        if (taken < length) {
          // Only part went in: the worker writes the rest.
          op->buffer = buffer + taken;
          op->length = length - taken;
          op->already = taken;
        } else {
          {
            std::lock_guard l(lock_);
            sent_since_report_ = true;
          }
          io::Complete(op->ov, io::kStatusSuccess, taken);
          events_.Wake();
          if (done) *done = taken;
          return TRUE;
        }
      }
    }
    // So does a read whose whole count is already waiting on the port.
    if (kind == OpKind::Read && length) {
      DWORD got = 0;
      const bool whole = reads_.TryAtOnce([&] {
        int available = 0;
        if (ioctl(fd_, FIONREAD, &available) != 0 || available < 0 || DWORD(available) < length) return false;
        got = TakeArrived(buffer, length);
        return got == length;
      });
      if (whole) {
        io::Complete(op->ov, io::kStatusSuccess, got);
        if (done) *done = got;
        return TRUE;
      }
      if (got) {
        op->buffer = buffer + got;
        op->length = length - got;
        op->already = got;
      }
    }
    Lane& lane = kind == OpKind::Read ? reads_ : kind == OpKind::Write ? writes_ : events_;
    lane.Submit(op);
    if (overlapped) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    io::WaitForCompletion(&op->own);
    if (done) *done = DWORD(op->own.InternalHigh);
    DWORD error = io::ErrorFromStatus(NTSTATUS(uint32_t(op->own.Internal)));
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  }

  // Waits for the port (`events` on its fd, none for a plain sleep) or a
  // wake-up of the lane; 1 ready, 0 timed out, -1 cancelled.
  int WaitReady(short events, int64_t timeout_ms, CommOp& op, Lane& lane) {
    if (op.cancel || lane.stopping()) return -1;
    pollfd fds[2] = {{lane.wake_fd(), POLLIN, 0}, {fd_, events, 0}};
    int count = events ? 2 : 1;
    int ms = timeout_ms < 0 ? -1 : int(std::min<int64_t>(timeout_ms, 1 << 30));
    int rc = poll(fds, nfds_t(count), ms);
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(lane.wake_fd(), drain, sizeof drain) > 0) {
      }
    }
    if (op.cancel || lane.stopping()) return -1;
    if (rc > 0 && count == 2 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & events & ~POLLHUP)) {
      // The other end is gone (a closed pseudo-terminal): do not spin.
      poll(fds, 1, ms < 0 ? 10 : std::min(ms, 10));
      return (op.cancel || lane.stopping()) ? -1 : 0;
    }
    return rc > 0 ? 1 : 0;
  }

  // Reads, without waiting, up to `length` bytes already on the port.
  DWORD TakeArrived(char* buffer, DWORD length) {
    DWORD n = 0;
    while (n < length) {
      const ssize_t r = read(fd_, buffer + n, length - n);
      if (r > 0) {
        n += DWORD(r);
        traffic_->taken += uint64_t(r);
      } else if (!(r < 0 && errno == EINTR)) {
        break;
      }
    }
    return n;
  }

  static int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  void ExecRead(CommOp& op, Lane& lane) {
    COMMTIMEOUTS t = timeouts();
    const bool immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    const bool first_byte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                            t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
    int64_t total_ms = -1;  // -1: no limit (all five zero: wait for the whole count)
    if (first_byte) {
      total_ms = t.ReadTotalTimeoutConstant;
    } else if (!immediate && (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant)) {
      total_ms = int64_t(t.ReadTotalTimeoutMultiplier) * op.length + t.ReadTotalTimeoutConstant;
    }
    const int64_t interval_ms =
        (!immediate && !first_byte && t.ReadIntervalTimeout && t.ReadIntervalTimeout != MAXDWORD)
            ? int64_t(t.ReadIntervalTimeout)
            : -1;
    const auto start = Clock::now();
    auto last = start;
    DWORD n = 0, error = ERROR_SUCCESS;
    bool aborted = false;
    while (n < op.length) {
      ssize_t r = read(fd_, op.buffer + n, op.length - n);
      if (r > 0) {
        n += DWORD(r);
        traffic_->taken += uint64_t(r);
        last = Clock::now();
        if (first_byte) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EIO) {
        error = ErrorFromErrno(errno);
        break;
      }
      if (immediate) break;
      auto now = Clock::now();
      int64_t wait = -1;
      if (total_ms >= 0) {
        wait = total_ms - Ms(now - start);
        if (wait <= 0) break;
      }
      if (interval_ms >= 0 && n > 0) {
        int64_t gap = interval_ms - Ms(now - last);
        if (gap <= 0) break;
        wait = wait < 0 ? gap : std::min(wait, gap);
      }
      if (WaitReady(POLLIN, wait, op, lane) < 0) {
        aborted = true;
        break;
      }
    }
    // A cancelled read keeps the bytes that had already arrived for it.
    if (aborted) n += TakeArrived(op.buffer + n, op.length - n);
    // A time-out is not an error: the read completes with what arrived.
    io::Complete(op.ov, aborted ? io::StatusFromError(ERROR_OPERATION_ABORTED) : io::StatusFromError(error),
                 op.already + n);
  }

  void ExecWrite(CommOp& op, Lane& lane) {
    COMMTIMEOUTS t = timeouts();
    int64_t total_ms = (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant)
                           ? int64_t(t.WriteTotalTimeoutMultiplier) * op.length + t.WriteTotalTimeoutConstant
                           : -1;
    const auto start = Clock::now();
    DWORD n = 0, error = ERROR_SUCCESS;
    bool aborted = false;
    while (n < op.length) {
      traffic_->written += op.length - n;
      ssize_t r = write(fd_, op.buffer + n, op.length - n);
      traffic_->written -= op.length - n - uint64_t(r > 0 ? r : 0);
      if (r > 0) {
        n += DWORD(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) {
        error = ErrorFromErrno(errno);
        break;
      }
      int64_t wait = -1;
      if (total_ms >= 0) {
        wait = total_ms - Ms(Clock::now() - start);
        if (wait <= 0) break;
      }
      if (WaitReady(POLLOUT, wait, op, lane) < 0) {
        aborted = true;
        break;
      }
    }
    if (n) {
      std::lock_guard l(lock_);
      sent_since_report_ = true;
    }
    io::Complete(op.ov, aborted ? io::StatusFromError(ERROR_OPERATION_ABORTED) : io::StatusFromError(error), op.already + n);
    events_.Wake();
  }

  void ExecWait(CommOp& op, Lane& lane) {
    const uint64_t generation = op.mask_generation;
    const DWORD mask = op.mask;
    const int modem_start = op.modem_start;
    bool has_modem = op.has_modem;
    for (;;) {
      DWORD events = 0;
      {
        std::lock_guard l(lock_);
        if (mask_generation_ != generation) {
          // SetCommMask ends a pending wait with an empty mask.
          if (op.mask_out) *op.mask_out = 0;
          break;
        }
        int queued = 0;
        if ((mask & EV_TXEMPTY) && sent_since_report_ && ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued == 0) {
          events |= EV_TXEMPTY;
          sent_since_report_ = false;
        }
      }
      int available = 0;
      if ((mask & EV_RXCHAR) && ioctl(fd_, FIONREAD, &available) == 0 && available > 0) events |= EV_RXCHAR;
      int modem = 0;
      if ((has_modem || (mask & (EV_CTS | EV_DSR | EV_RLSD | EV_RING))) && comm::ModemBits(number_, fd_, &modem)) {
        has_modem = true;  // lines set by the hook meanwhile change from none
        int changed = modem ^ modem_start;
        if ((mask & EV_CTS) && (changed & TIOCM_CTS)) events |= EV_CTS;
        if ((mask & EV_DSR) && (changed & TIOCM_DSR)) events |= EV_DSR;
        if ((mask & EV_RLSD) && (changed & TIOCM_CD)) events |= EV_RLSD;
        if ((mask & EV_RING) && (changed & TIOCM_RNG)) events |= EV_RING;
      }
      if (events) {
        if (op.mask_out) *op.mask_out = events;
        break;
      }
      if (WaitReady((mask & EV_RXCHAR) ? POLLIN : 0, 10, op, lane) < 0) {
        io::Complete(op.ov, io::StatusFromError(ERROR_OPERATION_ABORTED), 0);
        return;
      }
    }
    io::Complete(op.ov, io::kStatusSuccess, 0);
  }

  friend class Lane;
  int number_;
  int fd_;
  DWORD flags_;
  bool pseudo_terminal_;
  std::shared_ptr<comm::TrafficCounters> traffic_;  // what this process moved over the port
  std::mutex lock_;
  COMMTIMEOUTS timeouts_{};
  DWORD mask_ = 0;
  uint64_t mask_generation_ = 0;
  bool sent_since_report_ = false;
  tcflag_t framing_ = 0;
  bool framing_set_ = false;
  Lane reads_, writes_, events_;
};

void CommPort::Execute(CommOp& op, Lane& lane) {
  switch (op.kind) {
    case OpKind::Read: ExecRead(op, lane); break;
    case OpKind::Write: ExecWrite(op, lane); break;
    case OpKind::WaitEvent: ExecWait(op, lane); break;
  }
}

void Lane::Run() {
  for (;;) {
    std::shared_ptr<CommOp> op;
    {
      std::unique_lock l(lock_);
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      op = queue_.front();
      queue_.pop_front();
      running_ = op;
    }
    port_->Execute(*op, *this);
    std::lock_guard l(lock_);
    running_.reset();
    finished_cv_.notify_all();
  }
}

}  // namespace

bool ReadingOn(int number) {
  std::lock_guard l(g_open_lock);
  for (CommPort* port : OpenPorts())
    if (port->number() == number && port->Reading()) return true;
  return false;
}

namespace {

int64_t EarliestCompletionOwed() {
  std::lock_guard l(g_open_lock);
  for (CommPort* port : OpenPorts())
    if (port->CompletionOwed()) return INT64_MIN;
  return INT64_MAX;
}

DWORD Lane::TakeArrived(CommOp& op) {
  if (kind_ != OpKind::Read || !op.buffer) return 0;
  return port_->TakeArrived(op.buffer, op.length);
}

std::shared_ptr<CommPort> ReferencePort(HANDLE h) { return ReferenceObjectAs<CommPort>(h, ObjectKind::CommPort); }

}  // namespace

HANDLE OpenCommPort(int number, DWORD access, DWORD share, DWORD flags) {
  std::string device = comm::PortDevice(number);
  if (device.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (!isatty(fd)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Ports are never shared, within a process or between processes.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  termios tio;
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
  }
  HANDLE h = InsertObject(std::make_shared<CommPort>(number, fd, flags));
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace tarn::win32

using namespace tarn::win32;

BOOL WINAPI GetCommState(HANDLE h, LPDCB dcb) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!dcb) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  termios tio;
  if (tcgetattr(port->fd(), &tio) != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  tio.c_cflag = port->ApplyFraming(tio.c_cflag);
  memset(dcb, 0, sizeof *dcb);
  dcb->DCBlength = sizeof(DCB);
  dcb->BaudRate = BaudFor(cfgetospeed(&tio));
  dcb->fBinary = 1;
  dcb->fParity = (tio.c_iflag & INPCK) ? 1 : 0;
  dcb->fOutxCtsFlow = (tio.c_cflag & CRTSCTS) ? 1 : 0;
  dcb->fRtsControl = (tio.c_cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
  dcb->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
  dcb->fTXContinueOnXoff = 1;
  switch (tio.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
  }
  if (!(tio.c_cflag & PARENB)) {
    dcb->Parity = NOPARITY;
  } else if (tio.c_cflag & CMSPAR) {
    dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  dcb->StopBits = (tio.c_cflag & CSTOPB) ? (dcb->ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS) : ONESTOPBIT;
  dcb->XonChar = char(tio.c_cc[VSTART]);
  dcb->XoffChar = char(tio.c_cc[VSTOP]);
  dcb->XonLim = 2048;
  dcb->XoffLim = 512;
  return TRUE;
}

BOOL WINAPI SetCommState(HANDLE h, LPDCB dcb) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!dcb) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  speed_t speed = SpeedFor(dcb->BaudRate);
  bool stop_ok = dcb->StopBits == ONESTOPBIT || (dcb->StopBits == ONE5STOPBITS && dcb->ByteSize == 5) ||
                 (dcb->StopBits == TWOSTOPBITS && dcb->ByteSize != 5);
  if (speed == B0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY || !stop_ok) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  termios tio;
  if (tcgetattr(port->fd(), &tio) != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | sizes[dcb->ByteSize - 5];
  switch (dcb->Parity) {
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (dcb->StopBits != ONESTOPBIT) tio.c_cflag |= CSTOPB;
  if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~(INPCK | IXON | IXOFF | ISTRIP);
  if (dcb->fParity && dcb->Parity != NOPARITY) tio.c_iflag |= INPCK;
  if (dcb->fOutX) tio.c_iflag |= IXON;
  if (dcb->fInX) tio.c_iflag |= IXOFF;
  tio.c_cc[VSTART] = cc_t(dcb->XonChar ? dcb->XonChar : 0x11);
  tio.c_cc[VSTOP] = cc_t(dcb->XoffChar ? dcb->XoffChar : 0x13);
  int rc = tcsetattr(port->fd(), TCSANOW, &tio);
  if (rc != 0 && errno == EINVAL && IsPseudoTerminal(port->fd())) {
    // A pseudo-terminal that was given parity once refuses it from then on
    // (its driver keeps 8 bits without parity); apply the rest and keep the
    // framing as the port's own, as for a fresh terminal.
    termios kept = tio;
    kept.c_cflag = (kept.c_cflag & ~CommPort::kFramingBits) | CS8;
    rc = tcsetattr(port->fd(), TCSANOW, &kept);
  }
  if (rc != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  port->set_framing(tio.c_cflag);
  return TRUE;
}

BOOL WINAPI GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!t) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *t = port->timeouts();
  return TRUE;
}

BOOL WINAPI SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!t || (t->ReadIntervalTimeout == MAXDWORD && t->ReadTotalTimeoutMultiplier == MAXDWORD &&
             t->ReadTotalTimeoutConstant == MAXDWORD)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  port->set_timeouts(*t);
  return TRUE;
}

BOOL WINAPI PurgeComm(HANDLE h, DWORD flags) {
  auto port = ReferencePort(h);
  return port ? port->Purge(flags) : FALSE;
}

BOOL WINAPI ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (errors) *errors = 0;  // parity and framing errors are not reported by the line discipline
  if (stat) {
    memset(stat, 0, sizeof *stat);
    int in = 0, out = 0;
    if (ioctl(port->fd(), FIONREAD, &in) == 0) stat->cbInQue = DWORD(in);
    if (ioctl(port->fd(), TIOCOUTQ, &out) == 0) stat->cbOutQue = DWORD(out);
  }
  return TRUE;
}

BOOL WINAPI SetCommMask(HANDLE h, DWORD mask) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  port->SetMask(mask);
  return TRUE;
}

BOOL WINAPI GetCommMask(HANDLE h, LPDWORD mask) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!mask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *mask = port->mask();
  return TRUE;
}

BOOL WINAPI WaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED ov) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!mask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return port->WaitEvent(h, mask, ov);
}

BOOL WINAPI EscapeCommFunction(HANDLE h, DWORD func) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  int fd = port->fd();
  int bits = 0, rc = 0;
  switch (func) {
    case SETRTS: bits = TIOCM_RTS; rc = ioctl(fd, TIOCMBIS, &bits); break;
    case CLRRTS: bits = TIOCM_RTS; rc = ioctl(fd, TIOCMBIC, &bits); break;
    case SETDTR: bits = TIOCM_DTR; rc = ioctl(fd, TIOCMBIS, &bits); break;
    case CLRDTR: bits = TIOCM_DTR; rc = ioctl(fd, TIOCMBIC, &bits); break;
    case SETBREAK: rc = ioctl(fd, TIOCSBRK); break;
    case CLRBREAK: rc = ioctl(fd, TIOCCBRK); break;
    case SETXOFF: rc = tcflow(fd, TCOOFF); break;
    case SETXON: rc = tcflow(fd, TCOON); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  // A pseudo-terminal has no modem lines: setting them is accepted and does nothing.
  if (rc != 0 && errno != EINVAL && errno != ENOTTY && errno != 515 /* ENOIOCTLCMD */) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetCommModemStatus(HANDLE h, LPDWORD status) {
  auto port = ReferencePort(h);
  if (!port) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int bits = 0;
  *status = 0;
  if (tarn::comm::ModemBits(port->number(), port->fd(), &bits)) {
    if (bits & TIOCM_CTS) *status |= MS_CTS_ON;
    if (bits & TIOCM_DSR) *status |= MS_DSR_ON;
    if (bits & TIOCM_RNG) *status |= MS_RING_ON;
    if (bits & TIOCM_CD) *status |= MS_RLSD_ON;
  }
  return TRUE;
}

BOOL WINAPI SetupComm(HANDLE h, DWORD, DWORD) {
  auto port = ReferencePort(h);
  return port ? TRUE : FALSE;
}
