// Counters kept per message (and per device) by the retry exchange. A client runs for
// months and every undecryptable message or retry request adds a key, so the counters
// forget keys that have not been touched for a while and, beyond a size limit, the
// keys touched longest ago. A forgotten key counts from zero again, which at worst
// lets one more retry through for a message nobody has asked about in a day.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "base/time.h"

namespace corvimbel {

template <class K>
class BoundedCounter {
 public:
  BoundedCounter(base::Duration retention, size_t limit) : retention_(retention), limit_(limit) {}

  // Adds one to the key's count and returns the new count.
  int Increment(const K& key, base::Time now) {
    Prune(now);
    Entry& e = entries_[key];
    e.count++;
    e.touched = now;
    return e.count;
  }
  void Set(const K& key, int count, base::Time now) {
    Entry& e = entries_[key];
    e.count = count;
    e.touched = now;
  }
  // 0 for a key that is not (or no longer) counted.
  int Get(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.count;
  }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    int count = 0;
    base::Time touched{};
  };

  void Prune(base::Time now) {
    // Look at the ages only now and then, and whenever the limit is reached.
    if (entries_.size() < limit_ && now - last_prune_ < retention_ / 24) return;
    last_prune_ = now;
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.touched > retention_; });
    if (entries_.size() < limit_) return;
    // Still full of recent keys: drop the oldest quarter so this does not run on every call.
    std::vector<std::pair<base::Time, K>> by_age;
    by_age.reserve(entries_.size());
    for (const auto& [k, e] : entries_) by_age.emplace_back(e.touched, k);
    size_t drop = entries_.size() - limit_ * 3 / 4;
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop), by_age.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < drop; i++) entries_.erase(by_age[i].second);
  }

  base::Duration retention_;
  size_t limit_;
  base::Time last_prune_{};
  std::map<K, Entry> entries_;
};

}  // namespace corvimbel
