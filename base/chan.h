// A queue between threads: Send blocks while a bounded queue is full, Recv blocks
// until an item arrives, the queue is closed, or the context ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "base/check.h"
#include "base/context.h"

namespace base {

// The capacity of a channel that takes every item at once: its Send never waits.
inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

template <class T>
class Chan {
 public:
  // Holds up to capacity items (kUnbounded: any number). A channel that holds none
  // could never take an item, so 0 is a fault of the caller.
  explicit Chan(size_t capacity) : cap_(capacity) {
    CHECK(capacity > 0, "a channel holds at least one item; base::kUnbounded holds any number");
  }

  // False when the channel is closed or the context ended first.
  bool Send(T v, const Context& ctx = Context::Background()) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!ctx.Wait(lk, cv_, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // nullopt when closed and drained, or when the context ended first.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!ctx.Wait(lk, cv_, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  // Waits at most timeout.
  std::optional<T> RecvFor(std::chrono::nanoseconds timeout, const Context& ctx = Context::Background()) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!ctx.Wait(
            lk, cv_, [&] { return closed_ || !q_.empty(); }, timeout))
      return std::nullopt;
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> g(mu_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace base
