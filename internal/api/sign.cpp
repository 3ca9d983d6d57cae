#include "internal/api/sign.h"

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
  text.reserve(method.size() + request_uri.size() + timestamp.size() + nonce.size() + 68);
  text.append(method).append("\n").append(request_uri).append("\n").append(timestamp).append("\n");
  text.append(nonce).append("\n");
  text.append(base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An empty key is still a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(secret.data()), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

bool nonceCache::firstUse(const std::string& nonce, base::Time now) {
  std::lock_guard<std::mutex> lock(mu);
  // Expired entries are dropped once the table is big. Sweeping on every call past
  // 4096 live entries would scan the whole table per request under load, so the next
  // sweep waits until the table has doubled; look-ups ignore expired entries anyway.
  if (seen.size() >= sweep_at) {
    std::erase_if(seen, [&](const auto& e) { return e.second < now; });
    sweep_at = std::max<size_t>(4096, 2 * seen.size());
  }
  auto it = seen.find(nonce);
  if (it != seen.end() && now < it->second) return false;
  seen[nonce] = now + std::chrono::seconds(600);
  return true;
}

size_t nonceCache::size() {
  std::lock_guard<std::mutex> lock(mu);
  return seen.size();
}

}  // namespace velqor::api
