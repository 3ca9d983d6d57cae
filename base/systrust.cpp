/*
 * Sets up a client context to verify its peer: the caller's PEM certificates go into the context's
 * own store first, then the platform's AddSystemTrust adds the system's part. Any failure returns
 * early, so the context must not be used unless the status is Ok.
 */
#include "base/systrust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace base {

Status TrustSystemRoots(SSL_CTX* ctx, std::string_view extra) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!extra.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(extra.data(), static_cast<int>(extra.size())),
                                                  BIO_free);
    if (!bio) return Fail("trusted certificates: out of memory");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // The queue is read after the loop, so errors left by earlier calls on this thread must go
    // first.
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so this one is released whether or not the add
      // succeeded.
      X509_free(cert);
      if (!ok) return Fail("trusted certificates: a certificate cannot be added");
      ++added;
    }
    // The end of the text also ends the loop, with "no start line": only a
    // certificate that does not read is a failure.
    unsigned long err = ERR_peek_last_error();
    bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (err != 0 && !at_end) return Fail("trusted certificates: a certificate does not read");
    if (added == 0) return Fail("trusted certificates: no PEM certificate in the text");
  }
  return AddSystemTrust(ctx);
}

}  // namespace base
