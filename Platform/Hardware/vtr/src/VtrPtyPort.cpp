// The deck's serial line: a pseudo-terminal whose master end this side serves.
#include "vtr/VtrPtyPort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#if __has_include(<tarn/comm_ports.h>)
#include <tarn/comm_ports.h>
#define TARN_HAVE_COMM_PORTS 1
#endif
#include <tarn/clock.h>
#include <tarn/thread_priority.h>

namespace tarnhw {
namespace {
// The number of "COM3" or "\\.\COM3"; 0 when the name is not a COM port.
int ComNumber(const std::string& name) {
  std::string n = name;
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (n.size() < 4 || (n[0] != 'C' && n[0] != 'c') || (n[1] != 'O' && n[1] != 'o') ||
      (n[2] != 'M' && n[2] != 'm'))
    return 0;
  int number = 0;
  for (size_t i = 3; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9' || number > 1000) return 0;
    number = number * 10 + (n[i] - '0');
  }
  return number;
}

// Bytes seen owed this long without a change went astray (a stray byte the
// line lost); the deck stops counting them.
constexpr int64_t kOwedSettlesAfterNs = 2'000'000'000;
constexpr int kOwedSettlesAfterPasses = 25;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

VtrPtyPort::VtrPtyPort(VtrModel& vtr) : m_vtr(vtr) {}

VtrPtyPort::~VtrPtyPort() { Close(); }

bool VtrPtyPort::Open(const char* comName) {
  Close();
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  termios raw{};
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    cfsetispeed(&raw, B38400);
    cfsetospeed(&raw, B38400);
    raw.c_cflag |= PARENB | PARODD | CLOCAL | CREAD;
    tcsetattr(slave, TCSANOW, &raw);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(master);
    ::close(slave);
    return false;
  }
  m_master = master;
  m_slave = slave;
  m_wake = wake;
  m_path = name;
#ifdef TARN_HAVE_COMM_PORTS
  if (comName && *comName) {
    const int number = ComNumber(comName);
    if (number < 1 || !tarn::comm::RegisterPort(number, m_path)) {
      ::close(master);
      ::close(slave);
      ::close(wake);
      m_master = m_slave = m_wake = -1;
      m_path.clear();
      return false;
    }
    m_comName = comName;
    m_comNumber = number;
    m_settledToDeck = m_settledToProgram = 0;
    m_lastToDeck = m_lastToProgram = m_lastSeenNs = 0;
    // The line keeps real time: on a virtual clock too, a time-out waits for
    // the answer it owes.
    m_workSource = tarn::clock::AddWorkInProgress([this] { return Owed(false) > 0 ? INT64_MIN : INT64_MAX; },
                                                  tarn::clock::WorkPace::kRealTime);
  }
#else
  (void)comName;
#endif
  m_running = true;
  m_server = std::thread([this] { Serve(); });
  return true;
}

void VtrPtyPort::Close() {
  if (m_workSource >= 0) tarn::clock::RemoveWorkInProgress(m_workSource);
  m_workSource = -1;
  m_running = false;
  if (m_wake >= 0) {
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
  }
  if (m_server.joinable()) m_server.join();
  if (m_clock.joinable()) m_clock.join();
#ifdef TARN_HAVE_COMM_PORTS
  if (!m_comName.empty()) tarn::comm::UnregisterPort(ComNumber(m_comName));
#endif
  m_comName.clear();
  m_comNumber = 0;
  for (int* fd : {&m_master, &m_slave, &m_wake}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  m_path.clear();
}

std::string VtrPtyPort::LineSettings() const {
  termios t{};
  if (m_slave < 0 || tcgetattr(m_slave, &t) != 0) return {};
  const speed_t speed = cfgetospeed(&t);
  const struct {
    speed_t code;
    const char* text;
  } speeds[] = {
      {B9600, "9600"}, {B19200, "19200"}, {B38400, "38400"}, {B57600, "57600"}, {B115200, "115200"}};
  std::string out = "?";
  for (const auto& s : speeds) {
    if (s.code == speed) out = s.text;
  }
  const tcflag_t size = t.c_cflag & CSIZE;
  out += ' ';
  out += size == CS5 ? '5' : size == CS6 ? '6' : size == CS7 ? '7' : '8';
  out += !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
  out += (t.c_cflag & CSTOPB) ? '2' : '1';
  return out;
}

bool VtrPtyPort::ParityChecked() const {
  termios t{};
  return m_slave >= 0 && tcgetattr(m_slave, &t) == 0 && (t.c_iflag & INPCK) != 0;
}

size_t VtrPtyPort::PendingToProgram() const {
  int pending = 0;
  if (m_slave < 0 || ioctl(m_slave, FIONREAD, &pending) != 0 || pending < 0) return 0;
  return size_t(pending);
}

bool VtrPtyPort::WaitPendingToProgram(size_t count) const {
  // Only a guard against bytes that never come: the deck's thread that
  // writes them keeps real time, and a busy host (the sanitizer stages run
  // many tests a processor) has held it off the processor for over a second.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (PendingToProgram() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool VtrPtyPort::SendNoise(const uint8_t* bytes, size_t count) {
  if (m_master < 0) return false;
  const size_t before = PendingToProgram();
  size_t done = 0;
  while (done < count) {
    // Counted before they go: the program may take them in first.
    m_sent += count - done;
    const ssize_t w = ::write(m_master, bytes + done, count - done);
    m_sent -= count - done - uint64_t(w > 0 ? w : 0);
    if (w > 0) {
      done += size_t(w);
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  // The terminal moves bytes to the program's side in the background: wait
  // until they are there, so a test knows they arrived.
  return WaitPendingToProgram(before + count);
}

int64_t VtrPtyPort::Owed(bool settle) {
#ifdef TARN_HAVE_COMM_PORTS
  if (m_comNumber <= 0) return 0;
  // Each count read before the one it is set against, so that a byte moving
  // meanwhile shows as still owed (a moment more of waiting), never as gone:
  // the deck's received bytes before the program's written ones, the
  // program's taken ones before those waiting for it and the deck's sent.
  const uint64_t received = m_received.load();
  const tarn::comm::PortTraffic traffic = tarn::comm::Traffic(m_comNumber);
  const uint64_t waiting = PendingToProgram();
  const uint64_t sent = m_sent.load();
  const int64_t toDeck = int64_t(traffic.written - received) - m_settledToDeck.load();
  // Bytes that reached the program's side are owed as well while it reads.
  const int64_t toProgram =
      int64_t(sent - traffic.taken - (traffic.reading ? 0 : waiting)) - m_settledToProgram.load();
  if (settle) {
    const int64_t now = MonotonicNs();
    if (traffic.handles == 0 || toDeck < 0 || toProgram < 0) {
      // No program here has the line (or one in another process does), or
      // bytes the counts cannot see: what stands now is the new level.
      if (toDeck != 0) m_settledToDeck += toDeck;
      if (toProgram != 0) m_settledToProgram += toProgram;
      m_lastSeenNs = 0;
    } else if (toDeck == 0 && toProgram == 0) {
      m_lastSeenNs = 0;
    } else if (m_lastSeenNs == 0 || toDeck != m_lastToDeck || toProgram != m_lastToProgram) {
      m_lastToDeck = toDeck;
      m_lastToProgram = toProgram;
      m_lastSeenNs = now;
      m_passesSeen = 0;
    } else if (++m_passesSeen >= kOwedSettlesAfterPasses && now - m_lastSeenNs > kOwedSettlesAfterNs) {
      // Long enough by the clock, and seen by this thread often enough that
      // its own lateness is not what kept the bytes back.
      m_settledToDeck += toDeck;
      m_settledToProgram += toProgram;
      m_lastSeenNs = 0;
    }
  }
  if (traffic.handles == 0) return 0;
  return std::max<int64_t>(toDeck, 0) + std::max<int64_t>(toProgram, 0);
#else
  (void)settle;
  return 0;
#endif
}

void VtrPtyPort::RunVideoClock(double framesPerSecond) {
  if (!m_running || framesPerSecond <= 0 || m_clock.joinable()) return;
  m_clock = std::thread([this, framesPerSecond] { Clock(framesPerSecond); });
}

void VtrPtyPort::Clock(double framesPerSecond) {
  const double periodNs = 1e9 / framesPerSecond;
  const int64_t start = tarn::clock::Now();
  for (uint64_t frame = 1; m_running; ++frame) {
    tarn::clock::SleepUntil(start + int64_t(double(frame) * periodNs));
    if (m_running) m_vtr.OnVideoFrame();
  }
}

void VtrPtyPort::Serve() {
  // A deck answers on the line's time whatever the host does (best effort).
  tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
  const int latencyUs = m_vtr.Config().latencyMicroseconds;
  // A deck forgets a partly received message after this much silence.
  const int64_t gapNs = int64_t(m_vtr.Config().receiveGapMs) * 1'000'000;
  int64_t lastByteNs = 0;
  uint8_t buffer[256];
  while (m_running) {
    pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 5);
    if (!m_running) break;
    if (ready < 0 && errno != EINTR) break;
    Owed(true);
    const int64_t now = MonotonicNs();
    bool input = ready > 0 && (fds[0].revents & POLLIN);
    // Only a line with nothing waiting on it is silent: bytes that came while
    // this thread was kept off the processor belong to the message under way.
    // The poll may have ended long before the gap was measured (the thread
    // held back in between), so the line is looked at once more first.
    if (lastByteNs && !input && now - lastByteNs > gapNs) {
      pollfd again{m_master, POLLIN, 0};
      input = ::poll(&again, 1, 0) > 0 && (again.revents & POLLIN);
    }
    if (lastByteNs && !input && now - lastByteNs > gapNs) {
      m_vtr.ResetReceiver();
      lastByteNs = 0;
    }
    if (!input) continue;
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n <= 0) continue;
    // Counted once the deck is done with them: answered, or the answer
    // dropped while replies are held.
    struct Taken {
      std::atomic<uint64_t>& total;
      uint64_t count;
      ~Taken() { total += count; }
    } taken{m_received, uint64_t(n)};
    lastByteNs = now;
    m_vtr.Receive(buffer, size_t(n));
    if (m_vtr.PendingOutput() == 0) continue;
    lastByteNs = 0;  // a whole message went in
    if (latencyUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(latencyUs));
    if (m_hold) {
      // Dropped: the deck never answers this one.
      while (m_vtr.Transmit(buffer, sizeof buffer) != 0) {
      }
      continue;
    }
    size_t out;
    while ((out = m_vtr.Transmit(buffer, sizeof buffer)) != 0) {
      size_t done = 0;
      while (done < out && m_running) {
        m_sent += out - done;
        const ssize_t w = ::write(m_master, buffer + done, out - done);
        m_sent -= out - done - uint64_t(w > 0 ? w : 0);
        if (w > 0) {
          done += size_t(w);
        } else if (errno == EAGAIN || errno == EINTR) {
          pollfd wfd{m_master, POLLOUT, 0};
          ::poll(&wfd, 1, 5);
        } else {
          break;
        }
      }
    }
  }
}

}  // namespace tarnhw
