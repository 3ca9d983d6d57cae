// The application's event handlers: added and removed at any time, run one after
// another in the order they were added, on the thread that raises the event. A
// handler that reports failure stops the later ones; one that throws is logged and
// ends the event's dispatch. The client owns one.
#pragma once

#include <cstdint>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/log/log.h"

namespace corvimbel {

class EventDispatcher {
 public:
  explicit EventDispatcher(log::LoggerPtr log);
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // The handler's id, unique across every client of the process.
  uint32_t Add(EventHandlerWithSuccessStatus handler) EXCLUDES(lock_);
  bool Remove(uint32_t id) EXCLUDES(lock_);
  // True when a handler reported failure. Handlers may not add or remove handlers
  // while they run: the list is held for reading meanwhile.
  bool Dispatch(const Event& evt) const EXCLUDES(lock_);

 private:
  struct WrappedHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  log::LoggerPtr log_;
  mutable base::SharedMutex lock_;
  std::vector<WrappedHandler> handlers_ GUARDED_BY(lock_);
};

}  // namespace corvimbel
