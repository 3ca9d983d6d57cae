/*
 * Signs requests with HMAC-SHA256 and decides whether a signed request may pass. Check reads the
 * three headers, tests the timestamp, recomputes the signature with Sign and asks the nonce cache
 * last. The cache holds each nonce in two linked containers under one mutex: a multimap in order
 * of expiry that owns the text, and a hash map whose keys are views into it. Entries must
 * therefore be added and removed in a fixed order.
 */
#include "internal/api/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/rand.h"

namespace velqor::api {

std::string Sign(std::string_view secret, std::string_view method, std::string_view request_uri,
                 std::string_view timestamp, std::string_view nonce, std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string text;
  // 68 is the 4 newlines plus the 64 hex digits of the body hash.
  text.reserve(method.size() + request_uri.size() + timestamp.size() + nonce.size() + 68);
  text.append(method).append("\n").append(request_uri).append("\n").append(timestamp).append("\n");
  text.append(nonce).append("\n");
  text.append(base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An empty key is still a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
       &mac_len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

// Go's strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits only.
bool ParseTimestamp(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Refuses an empty text and a lone sign.
  if (i == s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // The limit is 2^63, one above INT64_MAX, so that "-9223372036854775808" can be read; the test
    // after the loop refuses that size without a minus. Checking at each digit also keeps v far
    // from overflowing 128 bits, however long the text.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return false;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

Verdict Check(std::string_view secret, const Request& req, std::string_view body, base::Time now, NonceCache& nonces) {
  std::string ts = req.Header("X-VQ-Timestamp");
  std::string nonce = req.Header("X-VQ-Nonce");
  std::string sig = req.Header("X-VQ-Signature");
  int64_t secs = 0;
  if (!ParseTimestamp(ts, secs) || nonce.empty() || nonce.size() > 64) return Verdict::Refused;
  // In 128 bits because the client picks secs, and a large value times 1000000000 would overflow
  // int64. The limits are exclusive: exactly 300 s off is refused.
  __int128 diff = static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(secs) * 1000000000;
  constexpr __int128 kLimit = static_cast<__int128>(300) * 1000000000;
  if (!(diff < kLimit && diff > -kLimit)) return Verdict::Refused;
  // Signs the timestamp as sent, not the parsed number, so "+100" and "100" give different
  // signatures.
  std::string want = Sign(secret, req.method, req.RequestURI(), ts, nonce, body);
  // The lengths must match first, since CRYPTO_memcmp reads want.size() bytes from both. Its time
  // does not depend on where they differ, so it does not tell how much of a guess was right.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return Verdict::Refused;
  }
  // Last, so a request with a bad signature can neither use up a nonce nor fill the table.
  switch (nonces.use(nonce, now)) {
    case NonceCache::Use::First:
      return Verdict::Pass;
    case NonceCache::Use::Seen:
      return Verdict::Refused;
    case NonceCache::Use::Full:
      return Verdict::Full;
  }
  return Verdict::Refused;
}

bool Verify(std::string_view secret, const Request& req, std::string_view body, base::Time now, NonceCache& nonces) {
  return Check(secret, req, body, now, nonces) == Verdict::Pass;
}

void NonceCache::prune(base::Time now) {
  // A nonce whose expiry has come passes again, so it need not be kept.
  while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
    // seen goes first: its key is a view of the text that the by_expiry node owns.
    seen.erase(by_expiry.begin()->second);
    by_expiry.erase(by_expiry.begin());
  }
}

// The nonce must not be in the table yet: a second copy would get a by_expiry node that seen does
// not point to. Callers prune first, so expired entries do not count towards the limit.
bool NonceCache::record(const std::string& nonce, base::Time expires) {
  if (seen.size() >= kMaxNonces) return false;
  // Expiries mostly come in order: the hint makes the insertion constant time then.
  auto it = by_expiry.emplace_hint(by_expiry.end(), expires, nonce);
  // Multimap nodes do not move, so the view and the iterator hold until the node is erased.
  seen.emplace(std::string_view(it->second), it);
  return true;
}

NonceCache::Use NonceCache::use(const std::string& nonce, base::Time now) {
  base::MutexLock lock(mu);
  prune(now);
  // What is left expires after now.
  if (seen.contains(nonce)) return Use::Seen;
  // 600 s spans the whole time window: a request stamped almost 300 s ahead stays acceptable for
  // almost 600 s after its first use.
  return record(nonce, now + std::chrono::seconds(600)) ? Use::First : Use::Full;
}

bool NonceCache::firstUse(const std::string& nonce, base::Time now) { return use(nonce, now) == Use::First; }

bool NonceCache::Remember(const std::string& nonce, base::Time expires, base::Time now) {
  base::MutexLock lock(mu);
  prune(now);
  if (expires <= now) return false;
  if (auto it = seen.find(nonce); it != seen.end()) {
    // The later expiry wins. A nonce held until 12:05 stays as it is when 12:03 is offered; for
    // 12:08 it is removed and recorded anew, because a multimap key cannot be changed in place.
    if (expires <= it->second->first) return true;
    auto node = it->second;
    seen.erase(it);
    by_expiry.erase(node);
  }
  return record(nonce, expires);
}

// Does not prune, so the time may already have passed.
base::Time NonceCache::NextExpiry() {
  base::MutexLock lock(mu);
  return by_expiry.empty() ? base::Time{} : by_expiry.begin()->first;
}

size_t NonceCache::size() {
  base::MutexLock lock(mu);
  return seen.size();
}

}  // namespace velqor::api
