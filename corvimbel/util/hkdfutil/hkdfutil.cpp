#include "corvimbel/util/hkdfutil/hkdfutil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace corvimbel::util::hkdfutil {

namespace {

[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

std::string Mac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
            out, &n)) {
    Fatal("failed to expand key: HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// Written over HMAC rather than OpenSSL's HKDF so that empty keying material (valid
// in RFC 5869) works the same as any other.
std::string SHA256(std::string_view key, std::string_view salt, std::string_view info, uint8_t length) {
  static const std::string kZeroSalt(32, '\0');  // an empty salt is HashLen zero bytes
  std::string prk = Mac(salt.empty() ? std::string_view(kZeroSalt) : salt, key);
  std::string out, t;
  out.reserve(length + 32u);
  std::string msg;
  for (unsigned counter = 1; out.size() < length; counter++) {
    msg.assign(t);
    msg.append(info);
    msg.push_back(static_cast<char>(counter));
    t = Mac(prk, msg);
    out += t;
  }
  out.resize(length);
  if (out.size() != length) {
    Fatal("didn't read enough bytes (got " + std::to_string(out.size()) + ", wanted " + std::to_string(length) + ")");
  }
  return out;
}

}  // namespace corvimbel::util::hkdfutil
