// The time source of the client: the current time and timers. Every wait of the
// client (the handshake's answer, a query's time-out, reconnect delays, the handler
// watchdog) takes its timer from here, so tests drive time by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"

namespace corvimbel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() const = 0;
  // A child of parent that also ends once d has passed on this clock. The cancel
  // function releases the timer early; call it when done waiting.
  virtual std::pair<base::Context, base::CancelFunc> After(const base::Context& parent, base::Duration d) = 0;
};

// The system clock and base's deadlines.
std::shared_ptr<Clock> SystemClock();

// A clock that only moves when told to. Timers fire (their contexts end) in deadline
// order as Advance passes them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(base::Time start = base::Time{} + std::chrono::hours(24 * 365 * 56));
  base::Time Now() const override;
  std::pair<base::Context, base::CancelFunc> After(const base::Context& parent, base::Duration d) override;

  void Advance(base::Duration d);
  // Timers waiting to fire.
  size_t Pending() const;
  // Blocks (in real time, at most limit) until at least n timers are waiting; true
  // when they are. Lets a test advance time only once the waiter it means is asleep.
  // The wait ends as soon as the timer is there, so the limit is long enough for a
  // sanitised test on a machine whose every core is busy.
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(3);
  bool WaitPending(size_t n, std::chrono::milliseconds limit = kWaitLimit) const;
  // Login outcomes and pairing: the same for a timer that fires exactly at `at`, so a
  // test waits for the one waiter it means among others.
  bool WaitPendingAt(base::Time at, std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  struct Timer {
    uint64_t id;
    base::Time at;
    base::CancelFunc fire;
  };
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  base::Time now_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::vector<Timer> timers_ GUARDED_BY(mu_);
};

// A context that ends as soon as any of the given contexts ends; the callbacks it
// set are removed when it goes away.
class AnyOf {
 public:
  AnyOf(const base::Context& primary, std::initializer_list<base::Context> others);
  ~AnyOf();
  AnyOf(const AnyOf&) = delete;
  AnyOf& operator=(const AnyOf&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::pair<base::Context, base::Context::CallbackId>> callbacks_;
};

// A signal that is raised once: its context ends when it is raised. Reset puts a fresh
// signal in place, so a wait taken before keeps waiting on the old one.
class Signal {
 public:
  Signal() { Reset(); }
  void Raise();
  // Clears the signal (a new, unraised one replaces a raised one).
  void Reset();
  bool IsSet() const;
  base::Context Ctx() const;

 private:
  mutable base::Mutex mu_;
  base::Context ctx_ GUARDED_BY(mu_);
  base::CancelFunc cancel_ GUARDED_BY(mu_);
};

}  // namespace corvimbel
