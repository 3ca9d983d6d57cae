// The one relay of SIGINT and SIGTERM on POSIX systems, for the interrupt context and
// the stand-in service manager's stop request alike.
#pragma once

#include <functional>

namespace velqor::platform {

// Calls on_signal, on a thread of its own, for each SIGINT or SIGTERM from now on
// while it answers true (to go on), and returns the release: it restores the default
// handling and waits for that thread. One use at a time: a signal that arrived after
// a previous use stopped reading is not delivered.
std::function<void()> RelayInterrupts(std::function<bool()> on_signal);

}  // namespace velqor::platform
