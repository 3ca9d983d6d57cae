// A mutex whose rules clang checks: which fields it guards (GUARDED_BY), which
// functions run with it held (REQUIRES) and the order locks are taken in
// (ACQUIRED_BEFORE / ACQUIRED_AFTER). `make lint` compiles the tree with clang's
// -Wthread-safety; g++ sees the annotations as nothing.
//
// Use base::Mutex with base::MutexLock (a scope) for state several threads share;
// base::SharedMutex with ReadLock / WriteLock for readers and one writer;
// base::RecursiveMutex with RecursiveLock where the holder calls code that takes the
// same lock again. A condition variable waits through MutexLock::Native().
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#if defined(__clang__)
#define VELQOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELQOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELQOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELQOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELQOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELQOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELQOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELQOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELQOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELQOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELQOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELQOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELQOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELQOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELQOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELQOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELQOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELQOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELQOR_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock handed over
// between scopes); say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VELQOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it taken
  // (a callback run by the holder).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope; Unlock and Lock give it up and take it back within.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lk_(m.m_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }
  // The standard lock for std::condition_variable and Context::Wait, which give the
  // mutex up while they wait and hold it again when they return.
  std::unique_lock<std::mutex>& Native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A mutex its holder may take again (a database connection held for a run of
// statements, each of which takes it too). The analysis has no such kind: a function
// that takes it twice is a finding, so a holder leaves the inner takes to the
// functions it calls.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() {
    m_.lock();
    entered();
  }
  void unlock() RELEASE() {
    leaving();
    m_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
    entered();
    return true;
  }
  // As Mutex::AssertHeld: a callback run by the holder (a transaction's body).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // Whether the calling thread holds it (a run of statements or a transaction of its
  // own), so a read can tell it must see what this thread has not committed yet.
  bool HeldByThisThread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

 private:
  friend class RecursiveLock;
  // Only the holder changes these, between taking and giving up m_.
  void entered() {
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  void leaving() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_release);
  }
  std::recursive_mutex m_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// Holds a RecursiveMutex for its scope. It is handed out by value (a function
// returning `RecursiveLock(mu)`, declared ACQUIRE(mu)), and the caller keeps it in a
// variable of its own: `auto hold = db.Hold();`.
class SCOPED_CAPABILITY RecursiveLock {
 public:
  explicit RecursiveLock(RecursiveMutex& m) ACQUIRE(m) : lk_(m) {}
  ~RecursiveLock() RELEASE() {}
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

 private:
  std::unique_lock<RecursiveMutex> lk_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }
  // As Mutex::AssertHeld, for a function that runs inside a caller's WriteLock.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex alone (a writer) for its scope.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriteLock() RELEASE() { m_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex beside other readers for its scope.
class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReadLock() RELEASE() { m_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace base
