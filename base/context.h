// Cancellation and deadlines for every blocking wait, sleep and network call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// The two texts a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Deadlines are instants of the steady clock: a wall clock set forward or back (by
  // the user, a time sync, base::SetWallClockOffset) ends no wait early and keeps
  // none waiting longer.
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  // A context that never ends.
  static Context Background();
  Context();  // same as Background()

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; the empty Error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d; returns false (early) when the context ends first.
  bool Sleep(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void WaitDone() const;

  // Waits on cv until pred holds (true), the context ends (false) or the timeout
  // passes (false). The lock must be held on entry; it is held again on return, and
  // a true result means pred holds under it.
  template <class Pred>
  // Not analysed for thread safety: it gives the caller's lock up and takes it back,
  // and pred (annotated by the caller as needing that lock) runs only while it holds.
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred,
            std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const NO_THREAD_SAFETY_ANALYSIS {
    CHECK(lk.owns_lock(), "Context::Wait called without the caller's lock");
    std::mutex* m = lk.mutex();
    // A plain instant rather than an optional one: g++ cannot tell that an optional's
    // value is set where it is read, and warns that it may not be.
    const bool timed = timeout.has_value();
    const Clock::time_point until = timed ? Clock::now() + *timeout : Clock::time_point::max();
    while (true) {
      if (pred()) return true;
      if (Done()) return false;
      if (timed && Clock::now() >= until) return false;
      // Registered without the caller's lock: a context that has already ended runs
      // the callback at once, on this thread, and the callback takes that lock.
      lk.unlock();
      auto id = OnDone([m, &cv] {
        std::lock_guard<std::mutex> g(*m);
        cv.notify_all();
      });
      lk.lock();
      while (!pred() && !Done()) {
        if (!timed) {
          cv.wait(lk);
        } else if (cv.wait_until(lk, until) == std::cv_status::timeout) {
          break;
        }
      }
      lk.unlock();
      RemoveOnDone(id);
      lk.lock();
      // The lock was given up to remove the callback: another thread may have taken
      // what pred saw (an item, a free slot), so the outcome is decided only now, under
      // the lock the caller keeps. An answer decided before would be stale.
    }
  }

  // Runs f once when the context ends (at once, on this thread, if it has ended).
  // f must not block for long; it runs on the thread that cancels.
  CallbackId OnDone(std::function<void()> f) const;
  // Removes a callback; when it is running on another thread, waits until it finished.
  void RemoveOnDone(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Context::Clock::time_point deadline);
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Whether the thread that fires deadlines runs; it does only while a deadline is
// armed (for tests).
bool DeadlineThreadRunning();

}  // namespace base
