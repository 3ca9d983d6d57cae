/*
 * Adds OpenSSL's default CA locations to the context's store, beside certificates already there.
 */
#include <openssl/ssl.h>

#include "base/systrust.h"

namespace base {

Status AddSystemTrust(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Fail("trusted certificates: the system's roots do not load");
  return Ok();
}

}  // namespace base
