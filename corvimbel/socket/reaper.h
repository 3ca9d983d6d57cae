// Destruction away from a component's own threads.
//
// A socket joins the threads it started when it is destroyed. But its last
// reference may be let go by a callback running on one of those threads (a frame
// handler or a disconnect handler dropping its socket), and a thread cannot join
// itself. Such a component is made by OwnedShared: when its last reference goes on
// one of its own threads, it is destroyed on the reaper's thread instead, and that
// destructor joins every thread the component started, the one that let go of it
// included. No thread is left running without an owner that waits for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace corvimbel::socket::detail {

class Reaper {
 public:
  // The one reaper of the process, started on first use and joined at exit.
  static Reaper& Get();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Runs destroy on the reaper's thread, after every destruction handed over before.
  // False once the reaper has stopped (the process is exiting): destroy is not run.
  bool Post(std::function<void()> destroy);

 private:
  Reaper();
  void Run();

  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

// Owns p; T::OnOwnThread() tells whether the calling thread is one that p's
// destructor joins. Dropped there, p is destroyed by the reaper. Should that be
// refused because the process is exiting, p is left undestroyed rather than made to
// join the thread it runs on: its memory goes with the process.
template <class T>
std::shared_ptr<T> OwnedShared(T* p) {
  return std::shared_ptr<T>(p, [](T* q) {
    if (!q->OnOwnThread()) {
      delete q;
      return;
    }
    (void)Reaper::Get().Post([q] { delete q; });
  });
}

}  // namespace corvimbel::socket::detail
