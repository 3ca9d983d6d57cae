#include "corvimbel/util/hkdfutil/hkdfutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvimbel::util::hkdfutil {

namespace {
[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}
}  // namespace

std::string SHA256(std::string_view key, std::string_view salt, std::string_view info, uint8_t length) {
  std::string out(length, '\0');
  if (length == 0) return out;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // An empty salt is the same as HashLen zero bytes (RFC 5869 2.2); OpenSSL wants it given.
  static const unsigned char kZeroSalt[32] = {};
  const auto* s = salt.empty() ? kZeroSalt : reinterpret_cast<const unsigned char*>(salt.data());
  size_t slen = salt.empty() ? sizeof kZeroSalt : salt.size();
  size_t got = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), s, int(slen)) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                       int(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        int(info.size())) > 0 &&
            EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &got) > 0;
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    Fatal(std::string("failed to expand key: ") + buf);
  }
  if (got != out.size()) {
    Fatal("didn't read enough bytes (got " + std::to_string(got) + ", wanted " + std::to_string(out.size()) + ")");
  }
  return out;
}

}  // namespace corvimbel::util::hkdfutil
