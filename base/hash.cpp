/*
 * Computes SHA-256 digests and HMAC-SHA256 codes through OpenSSL, returning raw bytes except where
 * hex is asked for. The HMAC runs as a chain of steps sharing one success flag, checked once at
 * the end after the OpenSSL objects are released.
 */
#include "base/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "base/check.h"
#include "base/encoding.h"

namespace base {

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// Only the joined bytes count, not where the parts divide: {"ab", "c"} and {"a", "bc"} give the
// same code.
std::string HMACSHA256(std::string_view key, std::initializer_list<std::string_view> parts) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  unsigned char out[SHA256_DIGEST_LENGTH];
  size_t out_len = 0;
  // Once ok is false, the && chains skip every later OpenSSL call, so a null ctx is never used.
  bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
  for (auto p : parts) {
    ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
  }
  ok = ok && EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == sizeof out;
  // Both free functions accept null, so this also serves a failed fetch.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  CHECK(ok, "HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace base
