#include "base/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/time.h"
#include "testing/testenv/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(bg.Sleep(1ms));
}

TEST(Context, CancelEndsChildrenWithCanceledText) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  bool fired = false;
  child.OnDone([&] { fired = true; });
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(fired);
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(child.Err().What(), "context canceled");
  cancel();  // a second cancel changes nothing
  EXPECT_TRUE(parent.Err().Is(ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsEarly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  // Ended by the deadline, long before the sleep would have.
  EXPECT_FALSE(ctx.Sleep(testenv::kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testenv::kWait / 2);
  EXPECT_EQ(ctx.Err().What(), "context deadline exceeded");
  // A child of an ended context is ended at once with the parent's reason.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
}

// A wall clock set forward (a user, a time sync) ends no time-out early, and one set
// back keeps none waiting longer: the deadlines, armed ones and their children's
// alike, keep to the time that has really passed.
TEST(Context, SettingTheWallClockMovesNoTimeOut) {
  struct Restore {
    ~Restore() { SetWallClockOffset(Duration::zero()); }
  } restore;
  for (auto jump : {std::chrono::nanoseconds(48h), std::chrono::nanoseconds(-48h)}) {
    SCOPED_TRACE(jump.count());
    SetWallClockOffset(Duration::zero());
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 400ms);
    auto [child, child_cancel] = WithCancel(ctx);
    SetWallClockOffset(jump);
    auto [later, later_cancel] = WithTimeout(Context::Background(), 400ms);
    EXPECT_TRUE(ctx.Sleep(50ms));
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(later.Done());
    ASSERT_TRUE(child.Deadline());
    EXPECT_LE(*child.Deadline() - Context::Clock::now(), 400ms);
    EXPECT_FALSE(ctx.Sleep(testenv::kWait));
    later.WaitDone();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);
    // A deadline moved by the jump would have let the sleep run its whole length.
    EXPECT_LT(took, testenv::kWait / 2);
    EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  }
}

// The thread that fires deadlines leaves as soon as none is armed; it winds down
// on its own, so the checks wait (bounded) for it to go.
bool DeadlineThreadGone() {
  (void)testenv::WaitUntil([&] { return !DeadlineThreadRunning(); });
  return !DeadlineThreadRunning();
}

TEST(Context, TheDeadlineThreadRunsOnlyWhileADeadlineIsArmed) {
  ASSERT_TRUE(DeadlineThreadGone());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    EXPECT_TRUE(DeadlineThreadRunning());
    cancel();  // ended early: its deadline goes with it
    EXPECT_TRUE(DeadlineThreadGone());
    EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    EXPECT_TRUE(DeadlineThreadRunning());
  }  // let go of without a cancel
  EXPECT_TRUE(DeadlineThreadGone());

  // A deadline that fires; one armed from a deadline's callback (on the timer's own
  // thread) fires too; a shorter child's deadline leaves its parent's armed.
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 1h);
  auto [first, c1] = WithTimeout(outer, 20ms);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Context> second;
  first.OnDone([&, &outer = outer] {
    auto [ctx, cancel] = WithTimeout(outer, 20ms);
    std::lock_guard<std::mutex> g(mu);
    second = ctx;
    cv.notify_all();
  });
  first.WaitDone();
  EXPECT_TRUE(first.Err().Is(ErrDeadlineExceeded));
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testenv::kWait, [&] { return second.has_value(); }));
  }
  second->WaitDone();
  EXPECT_TRUE(second->Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(outer.Done());
  EXPECT_TRUE(DeadlineThreadRunning());  // the outer hour is still armed
  cancel_outer();
  EXPECT_TRUE(DeadlineThreadGone());
}

TEST(Context, WaitOnConditionEndsOnCancelOrPredicate) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(ctx.Wait(lk, cv, [&] { return ready; }));
  }
  t.join();
  std::thread t2([&] {
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(Context::Background().Wait(
        lk, cv, [&] { return ready; }, testenv::kWait));
  }
  t2.join();
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(Context::Background().Wait(
      lk, cv, [] { return false; }, 5ms));
}

}  // namespace
}  // namespace base

#include "base/chan.h"

namespace base {
namespace {

TEST(Chan, SendRecvCloseAndCancel) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));  // full
  std::thread t([&] { ch.Send(3); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 3);
  t.join();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  EXPECT_TRUE(ch.TrySend(4));
  ch.Close();
  EXPECT_EQ(ch.Recv(), 4);  // drained after close
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.Send(5));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Context, WaitOnAnEndedContextReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(ctx.Wait(lk, cv, [] { return false; }));
  EXPECT_TRUE(lk.owns_lock());
  Chan<int> ch(kUnbounded);
  EXPECT_FALSE(ch.Recv(ctx).has_value());
}

}  // namespace
}  // namespace base
