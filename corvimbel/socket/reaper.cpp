#include "corvimbel/socket/reaper.h"

#include <atomic>

namespace corvimbel::socket::detail {

namespace {
// Set when the reaper's destructor has run: a socket let go of during the last
// moments of the process then finds no reaper rather than a destroyed one.
std::atomic<bool> reaper_gone{false};
}  // namespace

Reaper& Reaper::Get() {
  static Reaper r;
  return r;
}

Reaper::Reaper() : thread_([this] { Run(); }) {}

Reaper::~Reaper() {
  {
    base::MutexLock g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The thread runs what was handed over before it ends.
  thread_.join();
  reaper_gone.store(true);
}

bool Reaper::Post(std::function<void()> destroy) {
  if (reaper_gone.load()) return false;
  {
    base::MutexLock g(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(destroy));
  }
  cv_.notify_one();
  return true;
}

void Reaper::Run() {
  base::MutexLock lk(mu_);
  while (true) {
    cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto destroy = std::move(queue_.front());
    queue_.pop_front();
    lk.Unlock();
    destroy();
    // Released outside the lock too: it may hold the last reference to something.
    destroy = nullptr;
    lk.Lock();
  }
}

}  // namespace corvimbel::socket::detail
