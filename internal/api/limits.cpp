/*
 * Turns a descriptor limit into a connection cap, shares one byte budget among request bodies, and
 * judges the pace of a single body. In the budget, used_ stays the sum of the bytes held in
 * bodies_, and both change together under mu_. For pace, Due sets the deadline of a read and Count
 * judges that read against it, so the two are called in turn around each read.
 */
#include "internal/api/limits.h"

#include <algorithm>
#include <utility>

namespace velqor::api {

int ConnectionCap(std::optional<uint64_t> open_files) {
  if (!open_files) return kMaxConnections;
  const uint64_t n = *open_files;
  // The branches meet at 512, where both give 256: a limit of 300 gives 150, one of 1024 gives
  // 768. The clamp turns 0 or 1 into one connection.
  const uint64_t cap = n >= 2 * kReservedFiles ? n - kReservedFiles : n / 2;
  return static_cast<int>(std::clamp<uint64_t>(cap, 1, kMaxConnections));
}

void BodyBudget::Open(Key key, Clock::time_point started, std::function<void()> evict) {
  base::MutexLock lock(mu_);
  auto& b = bodies_[key];
  // Opening a key again starts it over, so its old bytes must leave used_ before the entry is
  // overwritten.
  used_ -= b.bytes;
  b = Body{started, 0, false, false, std::move(evict)};
}

bool BodyBudget::Take(Key key, int64_t more, Clock::time_point now, std::vector<std::function<void()>>& evicted) {
  base::MutexLock lock(mu_);
  auto self = bodies_.find(key);
  if (self == bodies_.end() || self->second.evicted) return false;
  if (more <= 0 || used_ + more <= limit_) {
    self->second.bytes += more;
    used_ += more;
    return true;
  }
  // Who gives way: every body still read ahead, this one with the bytes it asks for.
  struct Candidate {
    double rate;
    Clock::time_point started;
    std::map<Key, Body>::iterator it;
  };
  std::vector<Candidate> order;
  for (auto it = bodies_.begin(); it != bodies_.end(); ++it) {
    const Body& b = it->second;
    if (b.pinned || b.evicted) continue;
    const int64_t bytes = it == self ? b.bytes + more : b.bytes;
    if (it != self && bytes <= 0) continue;  // frees nothing
    // The floor of a millisecond keeps a body that has just begun from dividing by zero.
    const double secs = std::max(1e-3, std::chrono::duration<double>(now - b.started).count());
    order.push_back({static_cast<double>(bytes) / secs, b.started, it});
  }
  std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rate != b.rate) return a.rate < b.rate;
    return a.started < b.started;
  });
  int64_t freed = 0;
  size_t chosen = 0;
  for (; chosen < order.size(); ++chosen) {
    // With a limit of 100, 90 used and 30 asked, victims holding 15 and 10 are enough: 90 - 25 +
    // 30 is 95.
    if (used_ - freed + more <= limit_) break;
    if (order[chosen].it == self) return false;  // this body is the slowest left
    freed += order[chosen].it->second.bytes;
  }
  if (used_ - freed + more > limit_) return false;
  // Nothing changes before this point, so a refusal leaves the budget intact. Evicted entries stay
  // in the map, which makes their later Take calls fail until Release.
  for (size_t i = 0; i < chosen; ++i) {
    Body& b = order[i].it->second;
    used_ -= b.bytes;
    b.bytes = 0;
    b.evicted = true;
    if (b.evict) evicted.push_back(std::move(b.evict));
    b.evict = nullptr;
  }
  self->second.bytes += more;
  used_ += more;
  return true;
}

void BodyBudget::Pin(Key key) {
  base::MutexLock lock(mu_);
  if (auto it = bodies_.find(key); it != bodies_.end()) it->second.pinned = true;
}

void BodyBudget::Release(Key key) {
  std::function<void()> dropped;  // its captures go after the lock is let go
  base::MutexLock lock(mu_);
  auto it = bodies_.find(key);
  if (it == bodies_.end()) return;
  used_ -= it->second.bytes;
  dropped = std::move(it->second.evict);
  bodies_.erase(it);
}

int64_t BodyBudget::Used() const {
  base::MutexLock lock(mu_);
  return used_;
}

BodyPace::Clock::time_point BodyPace::Due(Clock::time_point now) const {
  auto until = now + l_.read_timeout;
  if (l_.min_rate > 0) {
    // The added one stands for the byte awaited: at 16384 bytes a second with 32767 received, it
    // is due two seconds after the grace ends.
    auto due = start_ + l_.grace + std::chrono::milliseconds((body_ + 1) * 1000 / l_.min_rate);
    until = std::min(until, due);
  }
  return until;
}

BodyPace::Verdict BodyPace::Count(int64_t body, int64_t parsed, Clock::time_point due, Clock::time_point now) {
  body_ += body;
  framing_ += std::max<int64_t>(0, parsed - body);
  if (framing_ > l_.framing_free + body_) return Verdict::kFramingHeavy;
  if (now >= due) return Verdict::kSlow;
  return Verdict::kGoing;
}

}  // namespace velqor::api
