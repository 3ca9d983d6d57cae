#include "base/context.h"

#include <map>
#include <set>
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
  // The deadline armed for this context, if any (0: none).
  uint64_t timer = 0;

  ~State();
  void Disarm();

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
    Disarm();
  }
};

namespace {

// One thread fires every deadline, so contexts end on time even when nobody polls.
// It runs only while a deadline is armed: a context that ends or goes away first
// disarms its own, the thread returns once none is left, and the next deadline
// starts a new one (joining the old). At exit the last one is stopped and joined.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: a context let go of during exit may still disarm its deadline.
    static DeadlineTimer* t = new DeadlineTimer();
    // Joins the thread at exit, after which deadlines are no longer fired.
    static struct Stopper {
      ~Stopper() { t->Shutdown(); }
    } stopper;
    return *t;
  }

  uint64_t Arm(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::thread old;
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(mu_);
      id = next_id_++;
      armed_.emplace(id, Entry{when, std::move(s)});
      order_.emplace(when, id);
      if (!running_ && !shut_down_) {
        // The old thread has left its loop (it returns right after clearing
        // running_), so joining it below cannot wait for long.
        old = std::move(thread_);
        running_ = true;
        thread_ = std::thread([this] { Loop(); });
      } else {
        cv_.notify_all();
      }
    }
    if (old.joinable()) old.join();
    return id;
  }

  void Disarm(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = armed_.find(id);
    if (it == armed_.end()) return;
    order_.erase({it->second.when, id});
    armed_.erase(it);
    if (armed_.empty()) cv_.notify_all();  // nothing left to wait for: the thread returns
  }

  bool Running() {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
  };

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!shut_down_ && !order_.empty()) {
      auto [when, id] = *order_.begin();
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      order_.erase(order_.begin());
      auto it = armed_.find(id);
      std::weak_ptr<Context::State> weak = std::move(it->second.state);
      armed_.erase(it);
      lk.unlock();
      // Cancelled, and the last reference dropped, with the lock released: both may
      // arm or disarm deadlines.
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
    running_ = false;
  }

  void Shutdown() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(mu_);
      shut_down_ = true;
      cv_.notify_all();
      // Exit called from a deadline's own callback: that thread cannot join itself,
      // and the process ends with it.
      if (thread_.get_id() == std::this_thread::get_id()) return;
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> armed_;
  std::set<std::pair<Context::Clock::time_point, uint64_t>> order_;
  uint64_t next_id_ = 1;
  bool running_ = false;
  bool shut_down_ = false;
  std::thread thread_;
};

}  // namespace

Context::State::~State() {
  if (timer) DeadlineTimer::Get().Disarm(timer);
}

void Context::State::Disarm() {
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(mu);
    id = std::exchange(timer, 0);
  }
  if (id) DeadlineTimer::Get().Disarm(id);
}

bool DeadlineThreadRunning() { return DeadlineTimer::Get().Running(); }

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
  auto until = Clock::now() + d;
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
    uint64_t id = DeadlineTimer::Get().Arm(deadline, ctx.state_);
    bool ended;
    {
      std::lock_guard<std::mutex> g(ctx.state_->mu);
      ended = ctx.state_->done;
      if (!ended) ctx.state_->timer = id;
    }
    // Ended in between (by its parent): the deadline goes at once.
    if (ended) DeadlineTimer::Get().Disarm(id);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

}  // namespace base
