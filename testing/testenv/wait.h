// How long a test, a fake or a test helper waits for something that is bound to happen
// (a frame, an event, a log line, a state). Such a wait ends as soon as its condition
// holds, so its limit costs nothing when the test passes: it is only how long a broken
// test takes to say so. It is long, so that a machine whose every core is busy (a CI
// runner with two cores, a laptop building something else), under a sanitizer that
// slows the program several times over, still passes. A wait that is meant to run out
// (nothing more may arrive) keeps a short limit of its own; a test about a time limit
// configures that limit itself and checks the outcome against it with a wide margin.
#pragma once

#include <chrono>
#include <thread>

namespace testenv {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows the program five to fifteen times.
inline constexpr std::chrono::seconds kWait{180};
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kWait{120};
#else
inline constexpr std::chrono::seconds kWait{60};
#endif

// Polls pred until it holds or the limit has passed; whether it holds. For a state
// that no latch or condition variable reaches (a file, a row, a counter of a fake).
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::nanoseconds limit = kWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives an HTTP client of the tests (cpp-httplib's, or any with the same setters) the
// tests' limits: its own (0.3 s to connect, 5 s to read) fail a request that a busy
// machine only slows. Returns the client.
template <class Client>
Client& Patient(Client& c) {
  c.set_connection_timeout(kWait);
  c.set_read_timeout(kWait);
  c.set_write_timeout(kWait);
  return c;
}

}  // namespace testenv
