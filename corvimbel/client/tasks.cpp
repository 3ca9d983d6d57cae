#include "corvimbel/client/tasks.h"

namespace corvimbel {

bool TaskGroup::Go(std::function<void()> f) {
  Reap();
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([f = std::move(f), done] {
                          f();
                          done->store(true, std::memory_order_release);
                        }),
                        done});
  return true;
}

void TaskGroup::Reap() {
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire) && it->thread.get_id() != std::this_thread::get_id()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Destroying a jthread joins it; the thread has finished its work already.
}

void TaskGroup::CloseAndJoin() {
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != std::this_thread::get_id()) all.splice(all.end(), tasks_, it);
        it = next;
      }
    }
    if (all.empty()) return;
    all.clear();  // joins
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace corvimbel
