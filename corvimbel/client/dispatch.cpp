/*
 * Keeps event handlers in a list behind a reader-writer lock. Adding and removing take the lock
 * for writing, while dispatch holds it for reading until the last handler returns, so several
 * threads can dispatch at once but a change to the list waits for running handlers.
 */
#include "corvimbel/client/dispatch.h"

#include <atomic>
#include <exception>

namespace corvimbel {

namespace {

// Handler ids are unique across every client of the process.
std::atomic<uint32_t> next_handler_id{0};

}  // namespace

EventDispatcher::EventDispatcher(log::LoggerPtr log) : log_(std::move(log)) {}

uint32_t EventDispatcher::Add(EventHandlerWithSuccessStatus handler) {
  // fetch_add returns the old value, so the first handler gets 0 + 1 = 1.
  uint32_t id = next_handler_id.fetch_add(1) + 1;
  base::WriteLock l(lock_);
  handlers_.push_back({std::move(handler), id});
  return id;
}

bool EventDispatcher::Remove(uint32_t id) {
  base::WriteLock l(lock_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->id == id) {
      handlers_.erase(it);
      // erase invalidates the iterator, so the loop must end here.
      return true;
    }
  }
  return false;
}

bool EventDispatcher::Dispatch(const Event& evt) const {
  base::ReadLock l(lock_);
  for (const auto& h : handlers_) {
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      log_->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.Name(), e.what(), "(no stack trace)");
      return false;
    } catch (...) {
      log_->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.Name(), "unknown exception",
                   "(no stack trace)");
      return false;
    }
  }
  return false;
}

}  // namespace corvimbel
