// The lock-order checker: locks a driver (or a test) has named, the nestings
// its documentation allows, and each thread's named locks held.
#include <algorithm>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace tarn::kernel::detail {
namespace {

// Checks lock nesting by name as locks are taken. An acquire compares the new lock's name with
// that of each lock in the thread's own t_held and reports the first pair missing from g_allowed;
// a release takes the lock off t_held. The names and allowed pairs are shared between threads
// under g_lock.
std::atomic<bool> g_enabled{false};  // any lock named: the acquire paths look
std::shared_mutex g_lock;
std::unordered_map<const void*, std::string>& g_names = *new std::unordered_map<const void*, std::string>;
std::set<std::pair<std::string, std::string>>& g_allowed = *new std::set<std::pair<std::string, std::string>>;
thread_local std::vector<const void*> t_held;  // named locks, in acquisition order

}  // namespace

void LockAcquiring(const void* lock) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  std::string message;
  {
    std::shared_lock l(g_lock);
    auto it = g_names.find(lock);
    if (it == g_names.end()) return;
    const std::string& inner = it->second;
    for (const void* held : t_held) {
      auto h = g_names.find(held);
      if (h == g_names.end()) continue;
      // Pairs are not chained: with A then B and B then C allowed, taking C while holding A and B
      // is reported unless A then C is allowed too.
      if (!g_allowed.count({h->second, inner})) {
        message = Format("lock order: \"%s\" taken while \"%s\" is held, an order the driver does not allow",
                         inner.c_str(), h->second.c_str());
        break;
      }
    }
  }
  t_held.push_back(lock);
  if (!message.empty()) ReportCheck(message);
}

// Ignores g_enabled, so a lock taken before ForgetLockOrders still leaves t_held.
void LockReleased(const void* lock) {
  if (t_held.empty()) return;
  auto it = std::find(t_held.rbegin(), t_held.rend(), lock);
  // The newest entry goes: from {A, B, A}, releasing A leaves {A, B}.
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace tarn::kernel::detail

namespace tarn::kernel {

void NameLock(const void* lock, const std::string& name) {
  if (!lock) return;
  if (const void* interrupt_lock = detail::InterruptLockOf(lock)) lock = interrupt_lock;
  std::unique_lock l(detail::g_lock);
  detail::g_names[lock] = name;
  detail::g_enabled = true;
}

void AllowLockOrder(const std::string& outer, const std::string& inner) {
  std::unique_lock l(detail::g_lock);
  detail::g_allowed.insert({outer, inner});
}

void ForgetLockOrders() {
  std::unique_lock l(detail::g_lock);
  // Locks still in some thread's t_held lose their names here, and later checks skip them.
  detail::g_names.clear();
  detail::g_allowed.clear();
  detail::g_enabled = false;
}

}  // namespace tarn::kernel
