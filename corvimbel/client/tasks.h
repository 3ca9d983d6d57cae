// The threads a client starts, owned and joined by it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "base/mutex.h"

namespace corvimbel {

// Runs tasks on reused worker threads. A task never waits for another to finish:
// when no worker is idle a new one starts, so long-running loops and short jobs
// (an acknowledgement, an event) share the group without starving each other. A
// worker that finished its task stays for the next one, up to a few idle workers;
// idle workers sleep without timers.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { CloseAndJoin(); }

  // Runs f on a worker; false (f not run) once the group is closed.
  bool Go(std::function<void()> f);
  // Joins the workers that have left.
  void Reap();
  // Lets the idle workers leave and joins them; the group stays open.
  void ReleaseIdle();
  // Refuses new tasks, runs the ones already accepted and joins every worker. Must
  // not run on one of the group's own workers (that one is then left to finish and
  // joined by a later call).
  void CloseAndJoin();
  // Tasks accepted and not yet finished.
  size_t Running() const;
  // Worker threads alive, busy or idle.
  size_t Workers() const;

  // Idle workers kept for reuse; one more leaves when its task ends.
  static constexpr size_t MaxIdle = 4;

 private:
  struct Worker {
    std::jthread thread;
    bool left = false;  // under mu_: the loop has returned
  };
  void loop(Worker* self, std::function<void()> f) EXCLUDES(mu_);
  // After a task: the next one for this worker, or false when it leaves (idle long
  // enough, released, or the group closed with nothing pending).
  bool nextTask(base::MutexLock& lk, std::function<void()>& f) REQUIRES(mu_);
  // Takes the workers that have left (never the calling one) out of the list.
  std::list<Worker> takeLeft() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::condition_variable work_cv_;  // idle workers wait here
  std::condition_variable left_cv_;  // a worker has left
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> pending_ GUARDED_BY(mu_);  // accepted, each promised to an idle worker
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;
  size_t release_ GUARDED_BY(mu_) = 0;  // idle workers asked to leave
  std::list<Worker> workers_ GUARDED_BY(mu_);
};

}  // namespace corvimbel
