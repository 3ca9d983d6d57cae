#include "corvimbel/client/tasks.h"

#include "base/mutex.h"
#include "testing/clienttest/collected.h"
#include "testing/testenv/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

namespace corvimbel {
namespace {

using namespace std::chrono_literals;

// Polls a condition in real time, bounded.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = testenv::kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Gate {
 public:
  // Counts the caller in and waits for the gate to open, bounded.
  bool Pass(std::chrono::milliseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    arrived_++;
    cv_.notify_all();
    return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return open_; });
  }
  bool WaitArrived(int n, std::chrono::milliseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return arrived_ >= n; });
  }
  void Open() {
    base::MutexLock g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int arrived_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

TEST(TaskGroup, TasksOneAfterAnotherReuseOneWorker) {
  TaskGroup g;
  clienttest::Collected<std::thread::id> threads;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(g.Go([&] { threads.Add(std::this_thread::get_id()); }));
    ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  }
  auto ran_on = threads.Snapshot();
  EXPECT_EQ(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), 1u);
  EXPECT_EQ(g.Workers(), 1u);
}

// Long-running loops and short jobs share the group: every accepted task runs at once,
// however many are blocked, and only a few workers stay once they are done.
TEST(TaskGroup, BlockedTasksNeverHoldBackNewOnes) {
  for (int n : {1, static_cast<int>(TaskGroup::MaxIdle), 3 * static_cast<int>(TaskGroup::MaxIdle)}) {
    SCOPED_TRACE(n);
    TaskGroup g;
    Gate gate;
    std::atomic<int> passed{0};
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(g.Go([&] {
        if (gate.Pass()) passed++;
      }));
    }
    ASSERT_TRUE(gate.WaitArrived(n));  // all of them run together
    EXPECT_EQ(g.Running(), static_cast<size_t>(n));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
    EXPECT_EQ(passed.load(), n);
    EXPECT_EQ(g.Workers(), std::min<size_t>(n, TaskGroup::MaxIdle));
    g.Reap();
    // Idle workers take the next tasks, again all at once.
    Gate again;
    for (int i = 0; i < n; i++) ASSERT_TRUE(g.Go([&] { again.Pass(); }));
    ASSERT_TRUE(again.WaitArrived(n));
    again.Open();
    // The gate goes with this round: no task may still be leaving it then.
    ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  }
}

TEST(TaskGroup, ReleaseIdleJoinsIdleWorkersAndKeepsTheGroupOpen) {
  TaskGroup g;
  Gate gate;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(g.Go([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitArrived(3));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  EXPECT_EQ(g.Workers(), 3u);
  g.ReleaseIdle();
  EXPECT_EQ(g.Workers(), 0u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.Go([&] { ran = true; }));
  // The task counts as running until its worker has taken the group's lock again.
  EXPECT_TRUE(Eventually([&] { return ran.load() && g.Running() == 0; }));

  // A busy worker stays through the release and finishes its task.
  Gate busy;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(g.Go([&] {
    busy.Pass();
    finished = true;
  }));
  ASSERT_TRUE(busy.WaitArrived(1));
  g.ReleaseIdle();
  EXPECT_EQ(g.Running(), 1u);
  busy.Open();
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
}

TEST(TaskGroup, CloseRunsWhatWasAcceptedAndRefusesTheRest) {
  std::atomic<int> ran{0};
  std::atomic<bool> nested_refused{false};
  {
    TaskGroup g;
    // Tasks started from tasks are accepted until the group closes.
    ASSERT_TRUE(g.Go([&] {
      ran++;
      EXPECT_TRUE(g.Go([&] { ran++; }));
    }));
    ASSERT_TRUE(Eventually([&] { return ran.load() == 2 && g.Running() == 0; }));
    Gate gate;
    ASSERT_TRUE(g.Go([&] {
      gate.Pass();
      ran++;
      nested_refused = !g.Go([&] { ran += 100; });
    }));
    ASSERT_TRUE(gate.WaitArrived(1));
    std::thread closer([&] { g.CloseAndJoin(); });
    ASSERT_TRUE(Eventually([&] { return !g.Go([] {}); }));
    gate.Open();
    closer.join();  // returns only once the blocked task has finished
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(g.Workers(), 0u);
  }
  EXPECT_TRUE(nested_refused.load());
  EXPECT_EQ(ran.load(), 3);
}

// A task may close its own group (a client stopped from one of its handlers): the
// call joins the others and leaves the calling worker to the group's end.
TEST(TaskGroup, CloseFromOneOfItsOwnTasks) {
  std::atomic<bool> other_done{false}, closed{false};
  {
    TaskGroup g;
    Gate gate;
    ASSERT_TRUE(g.Go([&] {
      gate.Pass();
      other_done = true;
    }));
    ASSERT_TRUE(gate.WaitArrived(1));
    ASSERT_TRUE(g.Go([&] {
      gate.Open();
      g.CloseAndJoin();
      closed = other_done.load();
    }));
    ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  }
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace corvimbel
