// The HTTP server's limits that hold across connections or over a body's life: how
// many connections the system's descriptors allow, one memory budget for the bodies
// read before anyone knows whether they are allowed, and the pace a body must keep.
// Plain logic over numbers and times, so each rule is tested without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/mutex.h"

namespace velqor::api {

// The most connections the server ever holds open.
inline constexpr int kMaxConnections = 10000;
// Descriptors kept for everything else the service opens while its connections are
// all open: app.db with its journal and read connections, each number's session
// database and WebSocket, the logs, attachments being sent, update and support
// downloads, and the network thread's own.
inline constexpr uint64_t kReservedFiles = 256;

// The connections to allow with that many descriptors (nothing: the system sets no
// limit): the limit less the reserve, at most kMaxConnections; a limit too small to
// keep the reserve beside a useful number of connections gives them half of it.
int ConnectionCap(std::optional<uint64_t> open_files);

// One budget of memory for the bodies read ahead of their handlers, across every
// connection. Each body holds what it has taken until it is released; one that would
// pass the budget makes the others give way first, the slowest (fewest bytes a second
// since it began) before the faster, the older of two as slow, and only bodies still
// read ahead (not yet handed to a handler) give way. When that does not make room,
// the asking body is refused. Safe for several threads.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = uint64_t;

  explicit BodyBudget(int64_t limit) : limit_(limit) {}

  // A body of key that began at started; evict tells its connection to give way.
  void Open(Key key, Clock::time_point started, std::function<void()> evict) EXCLUDES(mu_);
  // Takes more bytes for key at now. True when they fit, after making room: the bodies
  // that must give way for it are taken out of the budget and their evict functions
  // added to evicted, in the order they were chosen, for the caller to run once it
  // holds no lock. False, with nothing changed, when even that does not make room,
  // when key has been evicted or was never opened.
  bool Take(Key key, int64_t more, Clock::time_point now, std::vector<std::function<void()>>& evicted) EXCLUDES(mu_);
  // The body has gone to its handler: it no longer gives way to others.
  void Pin(Key key) EXCLUDES(mu_);
  // Gives back all that key holds and forgets it.
  void Release(Key key) EXCLUDES(mu_);
  int64_t Used() const EXCLUDES(mu_);
  int64_t Limit() const { return limit_; }

 private:
  struct Body {
    Clock::time_point started;
    int64_t bytes = 0;
    bool pinned = false;
    bool evicted = false;
    std::function<void()> evict;
  };
  const int64_t limit_;
  mutable base::Mutex mu_;
  std::map<Key, Body> bodies_ GUARDED_BY(mu_);
  int64_t used_ GUARDED_BY(mu_) = 0;
};

// The pace a request body must keep. Each byte must come within the read time-out of
// the last read; after the grace time, the body as a whole must have come at the
// minimum rate. Only the body's own bytes are progress: chunk sizes, extensions and
// trailers (framing) are not, and a body whose framing passes framing_free bytes plus
// the data received is refused, so a client cannot keep a connection (and the
// server's parser) busy with framing that carries next to nothing.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds grace{5000};
    int64_t min_rate = 16 << 10;  // bytes a second; 0 or less: no floor
    std::chrono::milliseconds read_timeout{10000};
    int64_t framing_free = 64 << 10;
  };
  enum class Verdict { kGoing, kSlow, kFramingHeavy };

  BodyPace(Limits limits, Clock::time_point start) : l_(limits), start_(start) {}

  // When the read starting at now must have brought its next byte.
  Clock::time_point Due(Clock::time_point now) const;
  // One read ended at now: body bytes of data out of parsed bytes taken from the
  // connection. due is what Due said when the read began; a read that ends past it
  // is too slow even if it brought bytes (a parser that keeps finding framing in what
  // it already holds would otherwise never see its deadline).
  Verdict Count(int64_t body, int64_t parsed, Clock::time_point due, Clock::time_point now);
  int64_t Body() const { return body_; }
  int64_t Framing() const { return framing_; }

 private:
  Limits l_;
  Clock::time_point start_;
  int64_t body_ = 0;
  int64_t framing_ = 0;
};

}  // namespace velqor::api
