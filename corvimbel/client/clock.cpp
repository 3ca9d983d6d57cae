/*
 * Gives the client real time through base::Now and base::WithTimeout, or test time that moves only
 * in Advance. The manual clock keeps its unfired timers in one list under mu_: After adds an
 * entry, and Advance or the caller's cancel function takes it out. Changes to the list wake the
 * tests that wait for a sleeper before they move time. AnyOf and Signal build on the same
 * cancellable contexts.
 */
#include "corvimbel/client/clock.h"

#include <algorithm>

namespace corvimbel {

namespace {

class SysClock final : public Clock {
 public:
  base::Time Now() const override { return base::Now(); }
  std::pair<base::Context, base::CancelFunc> After(const base::Context& parent, base::Duration d) override {
    return base::WithTimeout(parent, d);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<SysClock>();
  return clock;
}

ManualClock::ManualClock(base::Time start) : now_(start) {}

base::Time ManualClock::Now() const {
  base::MutexLock g(mu_);
  return now_;
}

std::pair<base::Context, base::CancelFunc> ManualClock::After(const base::Context& parent, base::Duration d) {
  auto [ctx, cancel] = base::WithCancel(parent);
  if (d <= base::Duration::zero()) {
    cancel();
    return {ctx, cancel};
  }
  uint64_t id;
  {
    base::MutexLock g(mu_);
    id = next_id_++;
    timers_.push_back({id, now_ + d, cancel});
    cv_.notify_all();
  }
  // Cancelling after the timer has fired finds no such id and erases nothing. The lambda holds
  // this, so the clock must outlive it.
  auto release = [this, id, cancel] {
    {
      base::MutexLock g(mu_);
      std::erase_if(timers_, [&](const Timer& t) { return t.id == id; });
      cv_.notify_all();
    }
    cancel();
  };
  return {ctx, release};
}

void ManualClock::Advance(base::Duration d) {
  std::vector<Timer> due;
  {
    base::MutexLock g(mu_);
    now_ += d;
    base::Time now = now_;
    // Only later timers stay, so one set for 5 s fires on Advance(5s).
    auto split = std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.at > now; });
    due.assign(split, timers_.end());
    timers_.erase(split, timers_.end());
    cv_.notify_all();
  }
  std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
  // Fired after mu_ is released, so work that an ending context starts can call Now or After,
  // which lock it.
  for (auto& t : due) t.fire();
}

size_t ManualClock::Pending() const {
  base::MutexLock g(mu_);
  return timers_.size();
}

bool ManualClock::WaitPending(size_t n, std::chrono::milliseconds limit) const {
  base::MutexLock lk(mu_);
  return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return timers_.size() >= n; });
}

bool ManualClock::WaitPendingAt(base::Time at, std::chrono::milliseconds limit) const {
  base::MutexLock lk(mu_);
  return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) {
    return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.at == at; });
  });
}

AnyOf::AnyOf(const base::Context& primary, std::initializer_list<base::Context> others) {
  std::tie(ctx_, cancel_) = base::WithCancel(primary);
  for (const auto& o : others) {
    auto cancel = cancel_;
    auto id = o.OnDone([cancel] { cancel(); });
    callbacks_.emplace_back(o, id);
  }
}

AnyOf::~AnyOf() {
  for (auto& [c, id] : callbacks_) c.RemoveOnDone(id);
  cancel_();
}

void Signal::Raise() {
  base::CancelFunc c;
  {
    base::MutexLock g(mu_);
    c = cancel_;
  }
  c();
}

void Signal::Reset() {
  base::MutexLock g(mu_);
  // On the constructor's call cancel_ is empty, so the first context is made. An unraised signal
  // stays, which keeps its present waiters reachable by Raise.
  if (cancel_ && !ctx_.Done()) return;
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

bool Signal::IsSet() const {
  base::MutexLock g(mu_);
  return ctx_.Done();
}

base::Context Signal::Ctx() const {
  base::MutexLock g(mu_);
  return ctx_;
}

}  // namespace corvimbel
