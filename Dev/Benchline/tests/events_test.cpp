// Event delivery and reference counting.
#include "Events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the order in which Evoker delivers events, and the moment at which RefCounter and RefPtr
// delete an object. Recorder writes each delivery as "name:kind" into a log shared by the
// listeners, so one vector shows who was called and in what order. Counted reports its destruction
// to a counter outside itself, which can still be read once the object is gone.
class Recorder : public Listener {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
  void onEvent(Evoker::EventInfo* e) override { m_log->push_back(m_name + ":" + std::to_string(e->kind)); }

 private:
  std::string m_name;
  std::vector<std::string>* m_log;
};

TEST(Evoker, DeliveryDuplicatesAndRemoval) {
  struct Step {
    const char* what;
    char op;  // a add, r remove, n notify
    int who;  // 0 a, 1 b, 2 null
    bool answer;
    std::vector<std::string> delivered;  // for n
  };
  // The steps share one source and build on each other, so their order matters: the list goes from
  // a, b, a to a, a and then to a single a.
  const std::vector<Step> steps = {
      {"no listeners", 'n', 0, false, {}},
      {"add a", 'a', 0, false, {}},
      {"add null is ignored", 'a', 2, false, {}},
      {"add b", 'a', 1, false, {}},
      {"add a again", 'a', 0, false, {}},
      {"registration order, a twice", 'n', 0, false, {"a:241", "b:241", "a:241"}},
      {"remove b", 'r', 1, true, {}},
      {"remove b again", 'r', 1, false, {}},
      {"remove a: only the first entry", 'r', 0, true, {}},
      {"a still once", 'n', 0, false, {"a:241"}},
  };
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log);
  Listener* who[] = {&a, &b, nullptr};
  Evoker source;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    log.clear();
    if (s.op == 'a') source.addListener(who[s.who]);
    if (s.op == 'r') {
      EXPECT_EQ(source.removeListener(who[s.who]), s.answer);
    }
    if (s.op == 'n') {
      Evoker::EventInfo e(241);
      source.notify(&e);
    }
    // Compared after adds and removals too, which must deliver nothing.
    EXPECT_EQ(log, s.delivered);
  }
  EXPECT_TRUE(source.hasListener(&a));
  EXPECT_FALSE(source.hasListener(&b));
  EXPECT_TRUE(source.hasListeners());
  EXPECT_TRUE(source.removeListener(&a));
  EXPECT_FALSE(source.hasListeners());
}

// The counter is atomic because the last release may happen on another thread; it must outlive the
// object.
class Counted : public RefCounter {
 public:
  explicit Counted(std::atomic<int>* deaths) : m_deaths(deaths) {}
  ~Counted() override { m_deaths->fetch_add(1); }

 private:
  std::atomic<int>* m_deaths;
};

TEST(RefCounter, CountsAndDeletesOnce) {
  std::atomic<int> deaths{0};
  {
    auto* c = new Counted(&deaths);
    // A new object starts at 0, and both calls answer the count after the change: 2, then 1, then
    // 0.
    EXPECT_EQ(c->addRef(2), 2);
    EXPECT_EQ(c->release(1), 1);
    EXPECT_EQ(deaths, 0);
    // This release deletes the object, so from here on only deaths may be looked at.
    EXPECT_EQ(c->release(1), 0);
    EXPECT_EQ(deaths, 1);
  }
  // Never given to anybody: nobody deletes it.
  auto* orphan = new Counted(&deaths);
  // A count of 0 does not delete by itself; only a release that reaches 0 does, so the test
  // deletes this one.
  EXPECT_EQ(orphan->refCount(), 0);
  EXPECT_EQ(deaths, 1);
  delete orphan;
}

TEST(RefCounter, FourThreadsHammerOneObject) {
  std::atomic<int> deaths{0};
  auto* c = new Counted(&deaths);
  // Holds one reference throughout, so no release in the threads can reach 0.
  RefPtr<Counted> keeper(c);
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each round takes three references and gives three back, so after the joins only the
      // keeper's is left.
      for (int i = 0; i < kRounds; ++i) {
        RefPtr<Counted> p(keeper);
        RefPtr<Counted> q;
        q = p;
        c->addRef(1);
        c->release(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->refCount(), 1);
  EXPECT_EQ(deaths, 0);
  // The last reference goes on another thread.
  std::thread([p = std::move(keeper)]() mutable { p.reset(); }).join();
  EXPECT_EQ(deaths, 1);
}

TEST(RefPtr, SelfAssignmentKeepsTheOnlyReference) {
  std::atomic<int> deaths{0};
  RefPtr<Counted> p(new Counted(&deaths));
  RefPtr<Counted>& alias = p;
  // Releasing the old pointer before taking the new one would drop the count from 1 to 0 and
  // delete the object being assigned.
  p = alias;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->refCount(), 1);
  // The same danger through a raw pointer; a second, separate count would also show here.
  p = p.get();
  EXPECT_EQ(p->refCount(), 1);
  EXPECT_EQ(deaths, 0);
  RefPtr<Counted> q = p;
  EXPECT_EQ(p->refCount(), 2);
  // Moves q to a second object, which leaves the first with p alone; p.reset then deletes the
  // first, and clearing q the second.
  q = RefPtr<Counted>(new Counted(&deaths));
  EXPECT_EQ(p->refCount(), 1);
  p.reset();
  EXPECT_EQ(deaths, 1);
  q = nullptr;
  EXPECT_EQ(deaths, 2);
}

}  // namespace
