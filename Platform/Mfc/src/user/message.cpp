// Per-thread message queues: posted and sent messages, WM_PAINT and WM_TIMER
// synthesis, the quit flag, registered messages and timers on the layer's
// clock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "tarn/clock.h"
#include "user_internal.h"

namespace tarn::ui {
namespace {

// Moves messages from any thread to the thread that owns the target window. Posting or sending
// puts an entry in the owner's ThreadQueue under that queue's mutex, raises wake_seq and notifies;
// the owner's loop reads wake_seq, calls Peek, and sleeps in Wait only if the number has not moved
// since. What Peek hands out goes through DispatchMessageW to CallProc, which also converts text
// when caller and window procedure differ in encoding. A cross-thread send blocks in Send until
// the owner, or the cleanup of its window or thread, marks the SentMessage done under the sender's
// own mutex. Where both locks are needed, the USER lock is taken before a queue's mutex.
struct QueueTable {
  std::mutex m;
  // Weak, so the table does not keep a queue alive. The strong references are the owning thread's
  // t_queue and those held by windows and waiting senders, so a queue can outlive its thread; that
  // is why it carries an alive flag.
  std::map<DWORD, std::weak_ptr<ThreadQueue>> queues;
};
QueueTable& Queues() {
  // Never freed, so a QueueHolder destructor that runs late in process exit still finds the table.
  static QueueTable* t = new QueueTable;
  return *t;
}

void WakeAll() {
  // Strong references are gathered under the table's lock and used after it is released: no queue
  // can vanish during the loop, and Wake never runs with the table locked.
  std::vector<std::shared_ptr<ThreadQueue>> all;
  {
    std::lock_guard<std::mutex> g(Queues().m);
    for (auto& [id, wq] : Queues().queues)
      if (auto q = wq.lock()) all.push_back(q);
  }
  for (auto& q : all) q->Wake();
}

// Completes the sends that wait on a queue whose thread has ended.
void Abandon(ThreadQueue& q) {
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard<std::mutex> g(q.m);
    // Cleared under the same lock Send holds when it tests alive and queues. A send therefore
    // either got in before this point and is drained by the swap, or sees false and returns 0.
    q.alive = false;
    pending.swap(q.sent);
  }
  for (auto& s : pending) {
    {
      // The sender reads done and result under its own mutex. q.m has been released by now, so two
      // queues are never locked together. The result stays at the 0 that Send put there.
      std::lock_guard<std::mutex> g(s->sender->m);
      s->done = true;
      ++s->sender->wake_seq;
    }
    s->sender->cv.notify_all();
  }
}

struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder() {
    // Null when the thread never called CurrentQueue, so there is nothing to clean up.
    if (!q) return;
    Abandon(*q);
    std::lock_guard<std::mutex> g(Queues().m);
    Queues().queues.erase(q->thread_id);
  }
};
thread_local QueueHolder t_queue;

// Both ends are inclusive. The pair 0, 0 means no limit, so a caller cannot ask for message 0
// alone.
bool InRange(UINT msg, UINT first, UINT last) {
  if (first == 0 && last == 0) return true;
  return msg >= first && msg <= last;
}

// The earliest due timer of the queue (caller holds q.m).
Timer* NextTimer(ThreadQueue& q, const std::vector<HWND>& in_filter) {
  // Points into q.timers, so the result may be used only while q.m stays held. On equal due times
  // the timer stored first wins, because the comparison is strict.
  Timer* best = nullptr;
  for (auto& t : q.timers) {
    // An empty filter admits every timer, and a timer without a window passes any filter.
    if (t.hwnd && !in_filter.empty() && !std::count(in_filter.begin(), in_filter.end(), t.hwnd)) continue;
    if (!best || t.due_ns < best->due_ns) best = &t;
  }
  return best;
}

// Where a key from the keyboard goes now: the focus, else the active
// window, when it is the queue's thread's (caller holds the USER lock).
HWND KeyTargetLocked(const ThreadQueue& q) {
  for (HWND h : {Input().focus, Input().active}) {
    auto w = RefWindowLocked(h);
    if (w && w->thread_id == q.thread_id) return h;
  }
  return nullptr;
}

// Finds one message in a fixed order: posted, quit, paint, timer. A later source is looked at only
// when the earlier ones have nothing that fits the filter, so timers wait while a window still
// needs painting. Must run on the thread that owns q, because it runs that thread's window
// procedures.
bool Peek(ThreadQueue& q, MSG* out, HWND filter, UINT first, UINT last, UINT remove) {
  // Sent messages run here whatever the filter says; they are never returned to the caller.
  ProcessSentMessages(q);
  // The windows a window filter admits and where keys go, found before the
  // queue is locked (the USER lock is never taken under a queue's lock).
  std::vector<HWND> in_filter;
  HWND key_target = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    key_target = KeyTargetLocked(q);
  }
  // The handle value -1 asks for messages that have no window. in_filter then stays empty and the
  // loop below tests m.hwnd directly.
  if (filter && filter != reinterpret_cast<HWND>(-1)) {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    std::function<void(HWND)> add = [&](HWND h) {
      auto w = RefWindowLocked(h);
      if (!w) return;
      in_filter.push_back(h);
      for (HWND c : w->children) add(c);
    };
    add(filter);
    // An empty list means "no filter" further down. Keeping the dead handle in it stops a filter
    // on a destroyed window from admitting the messages of every window.
    if (in_filter.empty()) in_filter.push_back(filter);
  }
  {
    std::lock_guard<std::mutex> g(q.m);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      MSG m = it->msg;
      // Redirected before the filter tests, so a key posted while window A had the focus and read
      // when B has it is filtered and delivered as B's. Without a target the key keeps the window
      // it was posted to.
      if (it->to_focus && key_target) m.hwnd = key_target;
      if (filter == reinterpret_cast<HWND>(-1) && m.hwnd) continue;
      if (filter && filter != reinterpret_cast<HWND>(-1) && !m.hwnd) continue;
      if (!InRange(m.message, first, last)) continue;
      if (m.hwnd && !in_filter.empty() && !std::count(in_filter.begin(), in_filter.end(), m.hwnd)) continue;
      *out = m;
      if (remove & PM_REMOVE) {
        // Only input posts carry a key snapshot. Taking one makes the queue's key state that of
        // the moment of posting, not of now. typed_msg stores the message as handed out, with the
        // redirected window, because TypedCharOf compares against it.
        if (it->keys) {
          q.keys = *it->keys;
          q.has_keys = true;
          q.typed_msg = m;
          q.typed = it->typed;
        }
        // The iterator is invalid after this, which is harmless only because the function returns
        // without advancing it.
        q.posted.erase(it);
      }
      q.last = *out;
      return true;
    }
    // Reached only when no posted message matched, so messages posted after PostQuitMessage are
    // still delivered before WM_QUIT. A filter on a particular window never sees the flag.
    if (q.quit && (!filter || filter == reinterpret_cast<HWND>(-1)) && InRange(WM_QUIT, first, last)) {
      *out = MSG{nullptr, WM_QUIT, WPARAM(q.quit_code), 0, GetTickCount(), {0, 0}};
      if (remove & PM_REMOVE) q.quit = false;
      return true;
    }
  }
  // WM_PAINT is never stored: it is derived from a window's invalid rectangle and comes back on
  // each call, even with PM_REMOVE, until that rectangle is emptied. q.m is not held here because
  // FindPaintWindow takes the USER lock.
  if (InRange(WM_PAINT, first, last)) {
    HWND h = FindPaintWindow(q.thread_id, filter == reinterpret_cast<HWND>(-1) ? nullptr : filter);
    if (h) {
      *out = MSG{h, WM_PAINT, 0, 0, GetTickCount(), {0, 0}};
      q.last = *out;
      return true;
    }
  }
  if (InRange(WM_TIMER, first, last)) {
    std::lock_guard<std::mutex> g(q.m);
    int64_t now = clock::Now();
    Timer* t = NextTimer(q, in_filter);
    // With a period of 100 ms, a timer due at 100 and read at 350 gives one WM_TIMER and is next
    // due at 450. Without PM_REMOVE the due time stays put and the same timer is reported again.
    if (t && t->due_ns <= now) {
      *out = MSG{t->hwnd, WM_TIMER, t->id, reinterpret_cast<LPARAM>(t->proc), GetTickCount(), {0, 0}};
      // A late timer fires once and is rescheduled from now, as a queue does.
      if (remove & PM_REMOVE) t->due_ns = now + t->period_ns;
      q.last = *out;
      return true;
    }
  }
  return false;
}

// Waits until something may have arrived, or the next timer is due.
void Wait(ThreadQueue& q, uint64_t seen) {
  std::unique_lock<std::mutex> g(q.m);
  // seen was read before the caller's last look at the queue. If the number has moved since,
  // something arrived in between, and sleeping now would miss it.
  if (q.wake_seq != seen || !q.sent.empty()) return;
  Timer* t = NextTimer(q, {});
  if (t && !clock::IsVirtual()) {
    // On the real clock the sleep is bounded by the next due time. Ending by timeout or by a wake
    // makes no difference, since the caller looks at the queue again.
    int64_t wait = t->due_ns - clock::Now();
    if (wait <= 0) return;
    q.cv.wait_for(g, std::chrono::nanoseconds(wait), [&] { return q.wake_seq != seen; });
    return;
  }
  if (t && t->due_ns <= clock::Now()) return;
  // On a virtual clock a timer's due time says nothing about how long to sleep, so the wait has no
  // limit; the listener set up in CurrentQueue wakes the queues when that clock moves.
  q.cv.wait(g, [&] { return q.wake_seq != seen; });
}

}  // namespace

// The caller must read wake_seq before its final check for work and pass that value, as
// GetMessageW does.
void WaitForMessages(ThreadQueue& q, uint64_t seen) { Wait(q, seen); }

// Recursive, so code holding it can call helpers that lock it again. Take it before a queue's
// mutex, as PostWith does; the opposite order could deadlock.
std::recursive_mutex& UserLock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

// The caller holds the USER lock. A null handle gives null and leaves the last error alone; a
// handle to another kind of object, or to a window marked gone, also sets error 1400. The returned
// reference keeps the object in memory, but once the lock is released the window may still become
// gone.
std::shared_ptr<Window> RefWindowLocked(HWND hwnd) {
  if (!hwnd) return nullptr;
  auto w = std::dynamic_pointer_cast<Window>(win32::ReferenceObject(hwnd));
  if (!w || w->gone) {
    SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return nullptr;
  }
  return w;
}

std::shared_ptr<Window> RefWindow(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return RefWindowLocked(hwnd);
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  // A thread gets its queue on first use. Until then QueueOf finds nothing for it and posts to it
  // by thread id fail.
  if (!t_queue.q) {
    auto q = std::make_shared<ThreadQueue>();
    q->thread_id = GetCurrentThreadId();
    // Every queue wakes when the virtual clock moves, for its timers. (The
    // listener is added outside the table's lock, which it takes itself.)
    static const int listener = clock::AddAdvanceListener([](int64_t) { WakeAll(); });
    (void)listener;
    std::lock_guard<std::mutex> g(Queues().m);
    Queues().queues[q->thread_id] = q;
    t_queue.q = q;
  }
  return t_queue.q;
}

// Null for a thread that has no queue yet or whose queue is already gone.
std::shared_ptr<ThreadQueue> QueueOf(DWORD thread_id) {
  std::lock_guard<std::mutex> g(Queues().m);
  auto it = Queues().queues.find(thread_id);
  return it == Queues().queues.end() ? nullptr : it->second.lock();
}

bool IsOwnerThread(const Window& w) { return w.thread_id == GetCurrentThreadId(); }

// Clears what still waits for the window: its posted messages, its timers and the sends of other
// threads, whose callers resume with result 0.
void DropWindowMessages(Window& w) {
  auto& q = *w.queue;
  std::deque<std::shared_ptr<SentMessage>> orphans;
  {
    std::lock_guard<std::mutex> g(q.m);
    // (Keys from the keyboard stay for the window that has the focus when
    // they are taken.)
    q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                  [&](const Posted& p) { return p.msg.hwnd == w.handle && !p.to_focus; }),
                   q.posted.end());
    q.timers.erase(
        std::remove_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == w.handle; }),
        q.timers.end());
    for (auto it = q.sent.begin(); it != q.sent.end();) {
      if ((*it)->hwnd == w.handle) {
        // Only collected here and completed after q.m is released. Locking a sender's queue while
        // holding this one could deadlock with a thread doing the same in the other direction.
        orphans.push_back(*it);
        it = q.sent.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : orphans) {
    {
      std::lock_guard<std::mutex> g(s->sender->m);
      s->done = true;
      ++s->sender->wake_seq;
    }
    s->sender->cv.notify_all();
  }
}

// Calls a window procedure, translating text when the caller and the procedure use different
// encodings. Only the messages recognised below are translated; others pass with lparam untouched.
LRESULT CallProc(Window* w, WNDPROC proc, bool proc_unicode, HWND hwnd, UINT msg, WPARAM wparam,
                 LPARAM lparam, bool caller_unicode) {
  if (!proc) return 0;
  if (proc_unicode == caller_unicode) return proc(hwnd, msg, wparam, lparam);
  // Text in: edit fields' replacements and combo boxes' items (when they are
  // strings, not owner-draw data).
  bool combo_text =
      w && w->cls && w->cls->name == u"ComboBox" &&
      (!(w->style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) || (w->style & CBS_HASSTRINGS));
  bool list_text = w && w->cls && w->cls->name == u"ListBox";
  bool text_in = msg == EM_REPLACESEL ||
                 (combo_text && (msg == CB_ADDSTRING || msg == CB_INSERTSTRING || msg == CB_FINDSTRING ||
                                 msg == CB_FINDSTRINGEXACT || msg == CB_SELECTSTRING)) ||
                 (list_text && (msg == LB_ADDSTRING || msg == LB_INSERTSTRING));
  if (text_in && lparam) {
    if (caller_unicode) {
      // The converted string lives only until the procedure returns, so a procedure that wants to
      // keep the text must copy it.
      std::string s = Narrow(reinterpret_cast<LPCWSTR>(lparam));
      return proc(hwnd, msg, wparam, reinterpret_cast<LPARAM>(s.c_str()));
    }
    std::u16string s = Widen(reinterpret_cast<LPCSTR>(lparam));
    return proc(hwnd, msg, wparam, reinterpret_cast<LPARAM>(s.c_str()));
  }
  if (((combo_text && msg == CB_GETLBTEXT) || (list_text && msg == LB_GETTEXT)) && lparam) {
    // The message carries no buffer size, so the length is asked for first. A negative answer is
    // an error and goes back unchanged.
    LRESULT n = proc(hwnd, msg == LB_GETTEXT ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, wparam, 0);
    if (n < 0) return n;
    if (caller_unicode) {
      std::string buf(size_t(n) * 3 + 1, '\0');
      proc(hwnd, msg, wparam, reinterpret_cast<LPARAM>(buf.data()));
      std::u16string t = Widen(buf.c_str());
      // Nothing here bounds the copy: the caller's buffer must have room for the converted text
      // and its terminator.
      std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lparam));
      reinterpret_cast<LPWSTR>(lparam)[t.size()] = 0;
      return LRESULT(t.size());
    }
    std::u16string buf(size_t(n) + 1, u'\0');
    proc(hwnd, msg, wparam, reinterpret_cast<LPARAM>(buf.data()));
    std::string t = Narrow(buf.c_str());
    std::memcpy(reinterpret_cast<LPSTR>(lparam), t.c_str(), t.size() + 1);
    return LRESULT(t.size());
  }
  switch (msg) {
    case WM_SETTEXT: {
      if (!lparam) return proc(hwnd, msg, wparam, lparam);
      if (caller_unicode) {
        std::string s = Narrow(reinterpret_cast<LPCWSTR>(lparam));
        return proc(hwnd, msg, wparam, reinterpret_cast<LPARAM>(s.c_str()));
      }
      std::u16string s = Widen(reinterpret_cast<LPCSTR>(lparam));
      return proc(hwnd, msg, wparam, reinterpret_cast<LPARAM>(s.c_str()));
    }
    case WM_GETTEXT: {
      // wparam is the caller's capacity in its own characters, terminator included. Rejecting 0
      // also keeps the subtraction of 1 below from wrapping round.
      if (!lparam || !wparam) return 0;
      if (caller_unicode) {
        // Allows three bytes for each UTF-16 unit. A capacity of 10 gives a 31-byte buffer; after
        // widening, at most 9 units and the terminator are copied back. The return value is the
        // number copied, not what the procedure answered.
        std::string buf(size_t(wparam) * 3 + 1, '\0');
        proc(hwnd, msg, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        std::u16string s = Widen(buf.c_str());
        size_t n = std::min(size_t(wparam) - 1, s.size());
        std::copy_n(s.data(), n, reinterpret_cast<LPWSTR>(lparam));
        reinterpret_cast<LPWSTR>(lparam)[n] = 0;
        return LRESULT(n);
      }
      std::u16string buf(size_t(wparam) + 1, u'\0');
      proc(hwnd, msg, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
      std::string s = Narrow(buf.c_str());
      size_t n = std::min(size_t(wparam) - 1, s.size());
      std::memcpy(reinterpret_cast<LPSTR>(lparam), s.data(), n);
      reinterpret_cast<LPSTR>(lparam)[n] = 0;
      return LRESULT(n);
    }
  }
  return proc(hwnd, msg, wparam, lparam);
}

// Runs the waiting sends on the queue's own thread until none is left, including those that arrive
// meanwhile, and tells whether there were any.
bool ProcessSentMessages(ThreadQueue& q) {
  bool any = false;
  for (;;) {
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard<std::mutex> g(q.m);
      if (q.sent.empty()) return any;
      // Popped one at a time, with the lock released before the procedure runs, because the
      // procedure may itself send, post or pump and so need q.m.
      s = q.sent.front();
      q.sent.pop_front();
    }
    any = true;
    // If the window is gone the procedure is skipped, but the send is still completed with 0 so
    // that its sender does not wait forever.
    auto w = RefWindow(s->hwnd);
    LRESULT r = 0;
    if (w) {
      // A counter rather than a flag: a procedure that pumps can run another sent message inside
      // this one, and InSendMessage must stay true until the outermost returns.
      ++q.in_send;
      r = CallProc(w.get(), w->proc, w->unicode, s->hwnd, s->msg, s->wparam, s->lparam, s->unicode);
      --q.in_send;
    }
    {
      // result and done are set together under the sender's mutex, so a sender that sees done also
      // sees the final result.
      std::lock_guard<std::mutex> g(s->sender->m);
      s->result = r;
      s->done = true;
      ++s->sender->wake_seq;
    }
    s->sender->cv.notify_all();
  }
}

LRESULT Send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, bool unicode) {
  auto w = RefWindow(hwnd);
  if (!w) return 0;
  if (IsOwnerThread(*w)) {
    WNDPROC proc;
    bool pu;
    {
      // The procedure and its encoding are read together so that they match, and the lock is
      // dropped before the call.
      std::lock_guard<std::recursive_mutex> g(UserLock());
      proc = w->proc;
      pu = w->unicode;
    }
    return CallProc(w.get(), proc, pu, hwnd, msg, wparam, lparam, unicode);
  }
  // Another thread's window: queued for its owner, which runs it while it
  // pumps; the sender meanwhile answers messages sent to its own windows.
  auto me = CurrentQueue();
  auto s = std::make_shared<SentMessage>();
  *s = SentMessage{hwnd, msg, wparam, lparam, unicode, 0, false, me};
  {
    std::lock_guard<std::mutex> g(w->queue->m);
    if (!w->queue->alive) return 0;
    w->queue->sent.push_back(s);
    ++w->queue->wake_seq;
  }
  w->queue->cv.notify_all();
  // There is no timeout: the loop ends when the owner runs the message, the window's messages are
  // dropped or the owner's thread ends. Answering incoming sends meanwhile avoids a deadlock: if A
  // sends to B and B's procedure sends back to A, A runs that message here, B continues, and A
  // gets its result.
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(me->m);
      if (s->done) return s->result;
      // Read before ProcessSentMessages, so a wake that comes between that call and the wait below
      // ends the wait at once.
      seen = me->wake_seq;
    }
    if (ProcessSentMessages(*me)) continue;
    std::unique_lock<std::mutex> g(me->m);
    me->cv.wait(g, [&] { return s->done || me->wake_seq != seen || !me->sent.empty(); });
  }
}

// Common path of the posting functions. input attaches a snapshot of the keyboard, next puts the
// message at the head of the queue, and typed is the character that TypedCharOf returns later.
// False means the window is gone or its thread has ended.
static bool PostWith(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, bool input, bool next = false,
                     char16_t typed = 0) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    auto w = RefWindowLocked(hwnd);
    if (!w) return false;
    q = w->queue;
    std::shared_ptr<const std::array<uint8_t, 256>> keys;
    if (input) {
      // Copied now because Input().keys may have changed by the time the message is taken.
      auto k = std::make_shared<std::array<uint8_t, 256>>();
      std::copy(std::begin(Input().keys), std::end(Input().keys), k->begin());
      keys = k;
    }
    // Queued under the USER lock so that a destruction cannot slip between the
    // check and the queueing: a post to a gone window is refused, never kept.
    std::lock_guard<std::mutex> qg(q->m);
    if (!q->alive) return false;
    POINT pt = Input().cursor;
    // Only these four key messages follow the focus; other input, such as mouse messages, stays
    // with the window it was posted to.
    const bool key = msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP;
    Posted p{MSG{hwnd, msg, wparam, lparam, GetTickCount(), pt}, keys, typed, input && key};
    if (next)
      q->posted.push_front(std::move(p));
    else
      q->posted.push_back(std::move(p));
    ++q->wake_seq;
  }
  q->cv.notify_all();
  return true;
}

bool Post(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return PostWith(hwnd, msg, wparam, lparam, false);
}
bool PostInput(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return PostWith(hwnd, msg, wparam, lparam, true);
}
// The message goes ahead of those already waiting, so two calls in a row are delivered in reverse
// order.
bool PostNext(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return PostWith(hwnd, msg, wparam, lparam, false, true);
}
bool PostTypedKey(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, char16_t typed) {
  return PostWith(hwnd, msg, wparam, lparam, true, false, typed);
}

// Gives the character of the input message last removed from this thread's queue, or 0 if msg is
// not that message. Ordinary posts leave the record alone, so the answer survives their removal.
// Call it on the thread that took the message.
char16_t TypedCharOf(const MSG& msg) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> g(q->m);
  const MSG& t = q->typed_msg;
  bool same = t.hwnd == msg.hwnd && t.message == msg.message && t.wParam == msg.wParam &&
              t.lParam == msg.lParam && t.time == msg.time;
  return same ? q->typed : 0;
}

HWND FindPaintWindow(DWORD thread_id, HWND filter) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  // Parents before children, windows of the top of the z-order first.
  std::vector<HWND> stack(TopLevelWindows().rbegin(), TopLevelWindows().rend());
  std::vector<HWND> order;
  std::function<void(HWND)> walk = [&](HWND h) {
    auto w = RefWindowLocked(h);
    // A hidden window ends the walk for its whole subtree, so a visible child of a hidden parent
    // gets no WM_PAINT.
    if (!w || !(w->style & WS_VISIBLE)) return;
    order.push_back(h);
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) walk(*it);
  };
  for (HWND h : TopLevelWindows()) walk(h);
  for (HWND h : order) {
    auto w = RefWindowLocked(h);
    // No null test is needed: the USER lock has been held since the walk, so each handle in order
    // still resolves. The walk covers windows of all threads, hence the owner test.
    if (w->thread_id != thread_id || Empty(w->invalid)) continue;
    if (filter && h != filter && !IsChild(filter, h)) continue;
    return h;
  }
  return nullptr;
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

// The last argument tells CallProc how text behind lparam is encoded: true for wide, false for
// narrow.
LRESULT WINAPI SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return Send(hwnd, msg, wparam, lparam, true);
}
LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return Send(hwnd, msg, wparam, lparam, false);
}

BOOL WINAPI PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (!hwnd) return PostThreadMessageW(GetCurrentThreadId(), msg, wparam, lparam);
  return Post(hwnd, msg, wparam, lparam);
}
BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return PostMessageW(hwnd, msg, wparam, lparam);
}

BOOL WINAPI PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam) {
  // For its own thread the queue is created on demand; another thread must already have one.
  auto q = thread_id == GetCurrentThreadId() ? CurrentQueue() : QueueOf(thread_id);
  if (!q) {
    SetLastError(1444);  // ERROR_INVALID_THREAD_ID
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(q->m);
    q->posted.push_back(Posted{MSG{nullptr, msg, wparam, lparam, GetTickCount(), {0, 0}}, nullptr});
    ++q->wake_seq;
  }
  q->cv.notify_all();
  return TRUE;
}
BOOL WINAPI PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam) {
  return PostThreadMessageW(thread_id, msg, wparam, lparam);
}

BOOL WINAPI PeekMessageW(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT remove) {
  if (!msg) return FALSE;
  return Peek(*CurrentQueue(), msg, hwnd, first, last, remove);
}
BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT remove) {
  return PeekMessageW(msg, hwnd, first, last, remove);
}

BOOL WINAPI GetMessageW(LPMSG msg, HWND hwnd, UINT first, UINT last) {
  // A null pointer gives -1, which a loop that tests only for nonzero takes for a message.
  if (!msg) return -1;
  auto q = CurrentQueue();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(q->m);
      // Must come before Peek. A message that arrives after Peek has looked but before Wait sleeps
      // changes wake_seq, and Wait then returns at once.
      seen = q->wake_seq;
    }
    if (Peek(*q, msg, hwnd, first, last, PM_REMOVE)) return msg->message != WM_QUIT;
    Wait(*q, seen);
  }
}
BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT first, UINT last) {
  return GetMessageW(msg, hwnd, first, last);
}

BOOL WINAPI WaitMessage(void) {
  auto q = CurrentQueue();
  uint64_t seen;
  {
    std::lock_guard<std::mutex> g(q->m);
    // Tested under the same lock as the read of wake_seq, so a post cannot slip between the two
    // unnoticed.
    if (!q->posted.empty()) return TRUE;
    seen = q->wake_seq;
  }
  Wait(*q, seen);
  return TRUE;
}

BOOL WINAPI InSendMessage(void) { return CurrentQueue()->in_send > 0; }
BOOL WINAPI ReplyMessage(LRESULT) { return FALSE; }
// Describes the message Peek last reported, even if it was not removed. WM_QUIT taken from the
// quit flag does not update it.
DWORD WINAPI GetMessageTime(void) { return CurrentQueue()->last.time; }
DWORD WINAPI GetMessagePos(void) {
  POINT p = CurrentQueue()->last.pt;
  // x goes in the low word and y in the high word: (3, 2) gives 0x00020003.
  return DWORD(MAKELONG(p.x, p.y));
}

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  // A timer with a callback carries it in lParam. The callback is called directly and the window
  // procedure never sees the message.
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;
  auto w = RefWindow(msg->hwnd);
  if (!w) return 0;
  // The window's own encoding is passed as the caller's too, so posted messages are never
  // converted.
  LRESULT r =
      CallProc(w.get(), w->proc, w->unicode, msg->hwnd, msg->message, msg->wParam, msg->lParam, w->unicode);
  if (msg->message == WM_PAINT) {
    // A window procedure that does not validate would be asked again forever.
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // The procedure may have destroyed its window; w keeps the object in memory, and gone tells
    // whether it still counts.
    if (!w->gone) w->invalid = RECT{0, 0, 0, 0};
  }
  return r;
}
LRESULT WINAPI DispatchMessageA(const MSG* msg) { return DispatchMessageW(msg); }

void WINAPI PostQuitMessage(int exit_code) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> g(q->m);
    // A flag, not a queued message: several calls before the flag is read give one WM_QUIT with
    // the last exit code.
    q->quit = true;
    q->quit_code = exit_code;
    ++q->wake_seq;
  }
  q->cv.notify_all();
}

UINT WINAPI RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(87);
    return 0;
  }
  // A function-local table, so that registrations made during static
  // initialisation of any module find it constructed.
  static std::mutex* m = new std::mutex;
  static std::map<std::u16string, UINT>* table = new std::map<std::u16string, UINT>;
  std::u16string key(name);
  // Only a to z are folded, so "Abc" and "ABC" share an id, while names that differ in the case of
  // other letters do not.
  for (auto& c : key)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  std::lock_guard<std::mutex> g(*m);
  auto it = table->find(key);
  if (it != table->end()) return it->second;
  // Entries are never erased, so the table's size is always the next free offset: the first name
  // gets 0xC000, the second 0xC001. After 0x4000 names the range is used up and 0 is returned.
  UINT id = UINT(0xC000 + table->size());
  if (id > 0xFFFF) return 0;
  (*table)[key] = id;
  return id;
}

UINT WINAPI RegisterWindowMessageA(LPCSTR name) {
  if (!name) return RegisterWindowMessageW(nullptr);
  return RegisterWindowMessageW(Widen(name).c_str());
}

UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    // A window's timer goes to the queue of the thread that owns the window, whichever thread
    // calls.
    auto w = RefWindow(hwnd);
    if (!w) return 0;
    q = w->queue;
  } else {
    q = CurrentQueue();
  }
  // A request for 0 ms becomes 10 ms.
  elapse_ms = std::clamp<UINT>(elapse_ms, 10, 0x7FFFFFFF);  // USER_TIMER_MINIMUM
  int64_t period = int64_t(elapse_ms) * tarn::clock::kNsPerMs;
  {
    std::lock_guard<std::mutex> g(q->m);
    if (!hwnd) {
      // Thread timers get an id of their own unless an existing one is replaced.
      bool found = false;
      for (auto& t : q->timers)
        if (!t.hwnd && t.id == id && id) found = true;
      if (!found) {
        // Shared by all threads, hence atomic. It is raised before use, so the first id handed out
        // is 0x7001; the id the caller passed is dropped.
        static std::atomic<UINT_PTR> next_id{0x7000};
        id = ++next_id;
      }
    }
    // Setting an existing timer again replaces its period and callback and restarts the countdown
    // from now, without adding a second entry.
    for (auto& t : q->timers) {
      if (t.hwnd == hwnd && t.id == id) {
        t.period_ns = period;
        t.due_ns = tarn::clock::Now() + period;
        t.proc = proc;
        ++q->wake_seq;
        q->cv.notify_all();
        return hwnd ? 1 : id;
      }
    }
    q->timers.push_back(Timer{hwnd, id, period, tarn::clock::Now() + period, proc});
    ++q->wake_seq;
  }
  q->cv.notify_all();
  // Zero means failure, so a new window timer with id 0 reports 1.
  return hwnd ? (id ? id : 1) : id;
}

BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    auto w = RefWindow(hwnd);
    if (!w) return FALSE;
    q = w->queue;
  } else {
    q = CurrentQueue();
  }
  std::lock_guard<std::mutex> g(q->m);
  auto before = q->timers.size();
  // Window and id must both match. WM_TIMER is made from this list when the queue is read, so
  // removing the entry stops further ones, but a message already taken from the queue can still be
  // dispatched.
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
                  q->timers.end());
  // Messages of the killed timer still waiting are removed with it.
  return q->timers.size() != before;
}

}  // extern "C"
