/*
 * Hands tasks to worker threads and gets those threads back. A task either goes to the pending
 * queue for an idle worker or starts a new thread, and each worker then loops between running a
 * task and waiting for the next. One mutex guards the queue, the counters and the worker list. A
 * departing worker only marks itself left; another thread later takes its entry off the list and
 * joins it.
 */
#include "corvimbel/client/tasks.h"

#include "base/check.h"

namespace corvimbel {

bool TaskGroup::Go(std::function<void()> f) {
  Reap();
  base::MutexLock g(mu_);
  if (closed_) return false;
  busy_++;
  // Every pending task has an idle worker of its own, so it starts without delay.
  if (pending_.size() < idle_ - std::min(idle_, release_)) {
    pending_.push_back(std::move(f));
    work_cv_.notify_one();
    return true;
  }
  auto& w = workers_.emplace_back();
  // List nodes keep their address when spliced, so self stays valid after the entry moves to
  // another list.
  w.thread = std::jthread([this, self = &w, f = std::move(f)]() mutable { loop(self, std::move(f)); });
  return true;
}

void TaskGroup::loop(Worker* self, std::function<void()> f) {
  while (true) {
    f();
    f = nullptr;  // the task's captures go before the worker is offered again
    base::MutexLock lk(mu_);
    CHECK(busy_ > 0, "a worker ended a task the group did not count");
    busy_--;
    if (!nextTask(lk, f)) {
      self->left = true;
      left_cv_.notify_all();
      return;
    }
  }
}

bool TaskGroup::nextTask(base::MutexLock& lk, std::function<void()>& f) {
  if (closed_ && pending_.empty()) return false;
  // Leaving here strands no pending task, since each is already matched by an idle worker.
  if (idle_ >= MaxIdle) return false;
  idle_++;
  work_cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return !pending_.empty() || closed_ || release_ > 0; });
  CHECK(idle_ > 0, "an idle worker woke that the group did not count as idle");
  idle_--;
  if (pending_.empty()) {
    if (release_ > 0) release_--;
    return false;
  }
  f = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

std::list<TaskGroup::Worker> TaskGroup::takeLeft() {
  std::list<Worker> left;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->left && it->thread.get_id() != std::this_thread::get_id()) left.splice(left.end(), workers_, it);
    it = next;
  }
  return left;
}

void TaskGroup::Reap() {
  std::list<Worker> left;
  {
    base::MutexLock g(mu_);
    left = takeLeft();
  }
  // Destroying a jthread joins it; the worker has returned from its loop already.
}

void TaskGroup::ReleaseIdle() {
  std::list<Worker> left;
  {
    base::MutexLock lk(mu_);
    // Workers owed a pending task are not released: 3 idle with 1 pending gives 2.
    release_ = idle_ - std::min(idle_, pending_.size());
    work_cv_.notify_all();
    // Every idle worker either takes a pending task or leaves, so this ends soon.
    left_cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return release_ == 0; });
    left = takeLeft();
  }
}

void TaskGroup::CloseAndJoin() {
  {
    base::MutexLock g(mu_);
    closed_ = true;
    work_cv_.notify_all();
  }
  while (true) {
    std::list<Worker> all;
    {
      base::MutexLock g(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        // Joining itself would deadlock, so the calling worker's entry stays listed.
        if (it->thread.get_id() != std::this_thread::get_id()) all.splice(all.end(), workers_, it);
        it = next;
      }
    }
    if (all.empty()) return;
    // Done without the mutex, which running workers need to finish.
    all.clear();  // joins
  }
}

size_t TaskGroup::Running() const {
  base::MutexLock g(mu_);
  return busy_;
}

size_t TaskGroup::Workers() const {
  base::MutexLock g(mu_);
  size_t n = 0;
  for (const auto& w : workers_) n += w.left ? 0 : 1;
  return n;
}

}  // namespace corvimbel
