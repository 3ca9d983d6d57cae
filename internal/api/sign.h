// Request signing shared by the API server and its local clients, and the replay
// guard that refuses a nonce seen in the last ten minutes.
#pragma once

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

// Remembers every accepted nonce for 600 s.
class NonceCache {
 public:
  // True when the nonce is new (or its earlier use expired); it is then recorded
  // until now + 600 s. False when it was used within the last 600 s.
  bool firstUse(const std::string& nonce, base::Time now);
  size_t size();

 private:
  base::Mutex mu;
  std::unordered_map<std::string, base::Time> seen GUARDED_BY(mu);
  size_t sweep_at GUARDED_BY(mu) = 4096;
};

// A decimal integer as Go's strconv.ParseInt(s, 10, 64) reads one: an optional sign,
// then digits only, within int64.
bool ParseTimestamp(std::string_view s, int64_t& out);

// Whether a signed request may pass: an X-VQ-Timestamp of Unix seconds within 300 s
// of now, an X-VQ-Nonce of 1 to 64 bytes, an X-VQ-Signature equal to Sign over the
// request and its body, and a nonce not used in the last 600 s. The nonce is recorded
// only when everything else holds.
bool Verify(std::string_view secret, const Request& req, std::string_view body, base::Time now, NonceCache& nonces);

}  // namespace velqor::api
