// Waiting on a condition variable until a predicate holds or a context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace corvimbel::socket::detail {

// Like base::Context::Wait, but the wake-up callback is registered while the lock is
// released: a context that has already ended runs the callback at once on this
// thread, which must not find the lock taken. Returns pred() with the lock held.
// The lock is given up again to remove the callback; when another thread took what
// pred waited for in that moment (a second writer finding the socket free), the wait
// starts over instead of reporting a failure that has no cause.
template <class Pred>
bool WaitCtx(const base::Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) {
  std::mutex* m = lk.mutex();
  while (true) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    lk.unlock();
    auto id = ctx.OnDone([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    lk.lock();
    while (!pred() && !ctx.Done()) cv.wait(lk);
    lk.unlock();
    ctx.RemoveOnDone(id);
    lk.lock();
  }
}

}  // namespace corvimbel::socket::detail
