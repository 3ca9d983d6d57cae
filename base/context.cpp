#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId running = 0;  // callback being run by the canceller, if any
  std::thread::id running_thread;
  std::condition_variable running_cv;

  // The link to the parent, removed when this context is cancelled.
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;

  void Cancel(const Error& why) {
    std::unique_lock<std::mutex> lk(mu);
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto f = std::move(it->second);
      running = it->first;
      callbacks.erase(it);
      lk.unlock();
      f();
      lk.lock();
      running = 0;
      running_cv.notify_all();
    }
    auto p = std::move(parent);
    auto pid = parent_cb;
    lk.unlock();
    if (p) Context(p).RemoveOnDone(pid);
  }
};

namespace {

// One thread fires every deadline, so contexts end on time even when nobody polls.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push({when, std::move(s)});
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = q_.top().state.lock();
      q_.pop();
      if (!s) continue;
      lk.unlock();
      s->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }
Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> lk(state_->mu);
  while (!state_->done) {
    if (state_->cv.wait_until(lk, until) == std::cv_status::timeout) return !state_->done;
  }
  return false;
}

void Context::WaitDone() const {
  if (!state_) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

Context::CallbackId Context::OnDone(std::function<void()> f) const {
  if (!state_) return 0;
  std::unique_lock<std::mutex> lk(state_->mu);
  if (state_->done) {
    lk.unlock();
    f();
    return 0;
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return id;
}

void Context::RemoveOnDone(CallbackId id) const {
  if (!state_ || id == 0) return;
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->callbacks.erase(id);
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->running_cv.wait(lk, [&] { return state_->running != id; });
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state_) {
    std::weak_ptr<Context::State> weak = s;
    {
      std::lock_guard<std::mutex> g(parent.state_->mu);
      s->deadline = parent.state_->deadline;
    }
    s->parent = parent.state_;
    std::weak_ptr<Context::State> pw = parent.state_;
    auto pid = parent.OnDone([weak, pw] {
      auto c = weak.lock();
      auto p = pw.lock();
      if (!c) return;
      Error why = ErrCanceled;
      if (p) {
        std::lock_guard<std::mutex> g(p->mu);
        if (p->err) why = p->err;
      }
      c->Cancel(why);
    });
    std::lock_guard<std::mutex> g(s->mu);
    s->parent_cb = pid;
    if (pid == 0) s->parent.reset();
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard<std::mutex> g(ctx.state_->mu);
    ctx.state_->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    ctx.state_->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

}  // namespace base
