// The threads a client starts, owned and joined by it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace corvimbel {

class TaskGroup {
 public:
  ~TaskGroup() { CloseAndJoin(); }

  // Runs f on a thread of its own; false (f not run) once the group is closed.
  bool Go(std::function<void()> f);
  // Joins the threads that have finished.
  void Reap();
  // Refuses new tasks and joins every thread. Must not run on one of the group's
  // own threads (that thread is then left to finish and joined by a later call).
  void CloseAndJoin();
  size_t Running() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace corvimbel
