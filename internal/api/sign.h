// Request signing shared by the API server and its local clients, and the replay
// guard that refuses a nonce seen in the last ten minutes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"
#include "internal/api/http.h"

namespace velqor::api {

// The signature of one request: 64 lowercase hex digits of HMAC-SHA256(secret,
// method "\n" request URI "\n" timestamp "\n" nonce "\n" hex SHA-256 of the body).
// The texts are used exactly as given. Never fails.
std::string Sign(std::string_view secret, std::string_view method, std::string_view request_uri,
                 std::string_view timestamp, std::string_view nonce, std::string_view body);

// The replay guard: remembers every accepted nonce until 600 s after its first use,
// up to kMaxNonces at once. Expired nonces are dropped as time passes, the soonest
// first, so a check costs a look-up and an insertion whatever the table holds.
class NonceCache {
 public:
  // About 166 signed requests a second held up for the whole ten minutes; the table
  // then takes some 20 MiB.
  static constexpr size_t kMaxNonces = 100000;
  enum class Use {
    First,  // new (or its earlier use expired): recorded until now + 600 s
    Seen,   // used within the last 600 s
    Full,   // new, but kMaxNonces nonces are live: not recorded
  };
  Use use(const std::string& nonce, base::Time now);
  // True when use answers First.
  bool firstUse(const std::string& nonce, base::Time now);
  // Records a nonce accepted before this table began (kept in app.db) until expires;
  // false when it has expired by now or the table is full.
  bool Remember(const std::string& nonce, base::Time expires, base::Time now);
  // When the soonest live nonce expires (the zero time when none is recorded).
  base::Time NextExpiry();
  size_t size();

 private:
  void prune(base::Time now) REQUIRES(mu);
  bool record(const std::string& nonce, base::Time expires) REQUIRES(mu);

  base::Mutex mu;
  // Each nonce once, in the order of its expiry; seen looks them up by their text,
  // which lives in by_expiry's nodes.
  using ByExpiry = std::multimap<base::Time, std::string>;
  ByExpiry by_expiry GUARDED_BY(mu);
  std::unordered_map<std::string_view, ByExpiry::iterator> seen GUARDED_BY(mu);
};

// A decimal integer as Go's strconv.ParseInt(s, 10, 64) reads one: an optional sign,
// then digits only, within int64.
bool ParseTimestamp(std::string_view s, int64_t& out);

// Whether a signed request may pass: an X-VQ-Timestamp of Unix seconds within 300 s
// of now, an X-VQ-Nonce of 1 to 64 bytes, an X-VQ-Signature equal to Sign over the
// request and its body, and a nonce not used in the last 600 s. The nonce is recorded
// only when everything else holds. Full: all else held, but the replay guard is full.
enum class Verdict { Pass, Refused, Full };
Verdict Check(std::string_view secret, const Request& req, std::string_view body, base::Time now, NonceCache& nonces);
// Check's answer is Pass.
bool Verify(std::string_view secret, const Request& req, std::string_view body, base::Time now, NonceCache& nonces);

}  // namespace velqor::api
