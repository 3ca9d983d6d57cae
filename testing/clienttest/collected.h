// Values that callbacks on the client's threads (event and node handlers, hooks) hand
// to a test, in arrival order, for the test to wait on and read under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "testing/testenv/wait.h"

namespace corvimbel::clienttest {

template <class T>
class Collected {
 public:
  void Add(T v) {
    base::MutexLock g(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::vector<T> Snapshot() {
    base::MutexLock g(mu_);
    return items_;
  }
  size_t Size() {
    base::MutexLock g(mu_);
    return items_.size();
  }
  // True once at least n arrived, false when the limit passed first.
  bool WaitFor(size_t n, std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return items_.size() >= n; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_ GUARDED_BY(mu_);
};

}  // namespace corvimbel::clienttest
